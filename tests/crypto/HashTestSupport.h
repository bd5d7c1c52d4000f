// Shared by the hash tests: deterministic test data and openssl as the digest oracle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro::testing {

using namespace ::selvaro::testsupport;

inline std::vector<uint8_t> PseudoRandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Lower-case hex of a digest record's bytes.
template <class Record>
std::string HexOfRecord(const Record& r) {
  static_assert(std::is_trivially_copyable_v<Record>, "a record is plain bytes");
  return ToLowerHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&r), sizeof(r)));
}

// openssl dgst over many files in one run: the lower-case hex digests, in the order given.
// Output lines read "ALG(path)= hex".
inline std::vector<std::string> OpensslDigests(const std::string& alg, const std::vector<std::filesystem::path>& files) {
  std::string cmd = "openssl dgst -" + alg;
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  std::string out = ShellOutput(cmd + " 2>/dev/null");
  std::vector<std::string> digests;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(pos, eol - pos);
    size_t eq = line.rfind("= ");
    if (eq != std::string::npos) digests.push_back(line.substr(eq + 2));
    pos = eol + 1;
  }
  return digests;
}

}  // namespace selvaro::testing
