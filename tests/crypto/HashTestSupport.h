// Shared by the hash tests: deterministic test data, hex text and running openssl as the oracle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace selvaro::testing {

inline std::vector<uint8_t> PseudoRandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

inline std::string Hex(const void* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

template <class Record>
std::string Hex(const Record& r) {
  return Hex(&r, sizeof(r));
}

inline std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe.get())) > 0) out.append(buf, n);
  return out;
}

// A folder of its own under the system temp folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "selvaro-hash-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// openssl dgst over many files in one run: the lower-case hex digests, in the order given.
// Output lines read "ALG(path)= hex".
inline std::vector<std::string> OpensslDigests(const std::string& alg, const std::vector<std::filesystem::path>& files) {
  std::string cmd = "openssl dgst -" + alg;
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  std::string out = RunCommand(cmd + " 2>/dev/null");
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
