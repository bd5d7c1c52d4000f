// Small helpers shared by the pki suites: hex fixtures and running openssl and the probe.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "security/base/SBEncoding.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// Hex text to bytes; spaces are ignored so fixtures can show their structure.
inline ByteArray Hex(const std::string& text) {
  ByteArray out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("bad hex fixture");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex fixture");
  return out;
}

inline std::string ToHex(const ByteArray& data) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A file in a private temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix = ".der") {
    char dir[] = "/tmp/selvaro-pki-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    FDir = dir;
    FPath = FDir + "/f" + suffix;
  }
  ~TempFile() {
    std::remove(FPath.c_str());
    rmdir(FDir.c_str());
  }
  const std::string& Path() const { return FPath; }
  void Write(const ByteArray& data) const {
    std::ofstream out(FPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

 private:
  std::string FDir, FPath;
};

// Standard output of a shell command; `status` gets its exit status.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string RunOpensslAsn1Parse(const ByteArray& der) {
  TempFile file;
  file.Write(der);
  return RunCommand("openssl asn1parse -inform DER -i -in '" + file.Path() + "' 2>&1");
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
