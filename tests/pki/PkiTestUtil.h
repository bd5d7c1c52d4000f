// Small helpers shared by the pki suites: openssl's view of DER and the system's CA roots.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "security/base/SBEncoding.h"
#include "security/base/SBTypes.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro {

using namespace ::selvaro::testsupport;

inline std::string RunOpensslAsn1Parse(const ByteArray& der) {
  TempDir dir;
  return ShellOutput("openssl asn1parse -inform DER -i -in " + ShellQuote(dir.Write("f.der", der)) + " 2>&1");
}

// The DER of every certificate the system's CA bundle folder holds, in name order; empty when
// the ca-certificates package is missing.
inline std::vector<ByteArray> CaCertificates() {
  std::vector<ByteArray> out;
  const char* dir = "/usr/share/ca-certificates/mozilla";
  if (!std::filesystem::is_directory(dir)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line, body;
    bool inside = false;
    while (std::getline(in, line)) {
      if (line.rfind("-----BEGIN", 0) == 0)
        inside = true;
      else if (line.rfind("-----END", 0) == 0)
        break;
      else if (inside)
        body += line;
    }
    ByteArray der;
    if (Base64DecodeToArray(ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()), der) ==
        BASE64_DECODE_OK)
      out.push_back(der);
  }
  return out;
}

}  // namespace selvaro
