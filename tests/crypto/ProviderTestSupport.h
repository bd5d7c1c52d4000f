// Helpers for the provider-layer tests: error-code matchers, running tools, temporary files, and
// a toy public-key algorithm registered with the built-in provider so that the key-driven paths
// (contexts, size queries, one-shot operations) can be driven without a real RSA module.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/SBCryptoProvUtils.h"

namespace selvaro::testing {

// Runs fn and returns the error code of the ERadadeRadizavoError it raised (or fails).
template <class E = ERadadeRadizavoError, class Fn>
int32_t ErrorCodeOf(Fn&& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const E& e) {
    if (message != nullptr) *message = e.what();
    return e.ErrorCode();
  }
  ADD_FAILURE() << "no error raised";
  return -12345;
}

// A PEM key that tests/fixtures/rsa/make.sh made: rsa1024, rsa1024e3, rsa2048, rsa3072, rsa4096.
inline std::string RsaKeyFixture(const std::string& name = "rsa2048") {
  return std::string(SELVARO_FIXTURES_DIR) + "/rsa/" + name + ".pem";
}

inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "selvaro-prov-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) FPath = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  const std::filesystem::path& Path() const { return FPath; }
  std::string Write(const std::string& name, const ByteArray& data) const {
    std::filesystem::path p = FPath / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p.string();
  }

 private:
  std::filesystem::path FPath;
};

inline std::string Hex(const ByteArray& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

inline ByteArray Bytes(std::string_view s) { return ByteArray(s.begin(), s.end()); }

inline ByteArray ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string data = s.str();
  return ByteArray(data.begin(), data.end());
}

// The exit status of a shell command whose output is thrown away; -1 when it did not exit.
inline int Status(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The text of the error fn raises, or "(no error)".
inline std::string MessageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- A toy public-key algorithm ----------------------------------------------------------------
// "Encryption" reverses the bytes, "decryption" reverses them back, a "signature" is the data
// followed by the key's value, verification compares. Enough to watch what the provider does.

class ToyKey : public TElBuiltInValueCryptoKey {
 public:
  ToyKey(TElCustomCryptoProvider* provider, int32_t algorithm, bool exportable, int32_t bits)
      : TElBuiltInValueCryptoKey(provider, algorithm), FExportable(exportable), FToyBits(bits) {
    FValue = {0x4B, 0x45, 0x59};
  }
  bool GetIsPublic() override { return true; }
  bool GetIsExportable() override { return FExportable; }
  int32_t GetBits() override { return FToyBits; }
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* = nullptr) override {
    auto copy = std::make_unique<ToyKey>(FCryptoProvider, FAlgorithm, FExportable, FToyBits);
    CopyStateTo(*copy);
    return copy;
  }

 private:
  bool FExportable;
  int32_t FToyBits;
};

class ToyOperation : public TElBuiltInPublicKeyOperation {
 public:
  explicit ToyOperation(TElCustomCryptoKey* key) : FKey(key) {}
  void SignInit(bool) override { FData.clear(); }
  void VerifyInit(const ByteArray& signature) override {
    FData.clear();
    FSignature = signature;
  }
  void SignUpdate(const void* buffer, int32_t size) override { Append(buffer, size); }
  void VerifyUpdate(const void* buffer, int32_t size) override { Append(buffer, size); }
  ByteArray SignFinal() override {
    ++SignFinalCalls;
    ByteArray out = FData;
    ByteArray value = FKey->GetValue();
    out.insert(out.end(), value.begin(), value.end());
    return out;
  }
  int32_t VerifyFinal() override {
    ByteArray expected = FData;
    ByteArray value = FKey->GetValue();
    expected.insert(expected.end(), value.begin(), value.end());
    return expected == FSignature ? SB_VERIFY_SUCCESS : SB_VERIFY_INVALID_SIGNATURE;
  }
  ByteArray Encrypt(const ByteArray& input) override { return ByteArray(input.rbegin(), input.rend()); }
  ByteArray Decrypt(const ByteArray& input) override { return ByteArray(input.rbegin(), input.rend()); }
  int64_t EstimateOutputSize(int64_t inSize, TSBBuiltInCryptoContextOperation) override { return inSize + 3; }
  ByteArray GetProp(const ByteArray& propID, const ByteArray& defaultValue) override {
    return propID == SB_CTXPROP_INPUT_IS_HASH ? GetBufferFromBool(FInputIsHash) : defaultValue;
  }
  void SetProp(const ByteArray& propID, const ByteArray& value) override {
    if (propID == SB_CTXPROP_INPUT_IS_HASH) FInputIsHash = GetBoolFromBuffer(value, false);
  }

  static inline int SignFinalCalls = 0;

 private:
  void Append(const void* buffer, int32_t size) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    FData.insert(FData.end(), p, p + size);
  }
  TElCustomCryptoKey* FKey;
  ByteArray FData;
  ByteArray FSignature;
  bool FInputIsHash = false;
};

// Registers the toy algorithm under a public-key code for one scope.
class ScopedToyAlgorithm {
 public:
  explicit ScopedToyAlgorithm(int32_t algorithm, bool exportable = true, int32_t bits = 1024)
      : FAlgorithm(algorithm) {
    TElBuiltInPublicKeyAlgorithm entry;
    entry.CreateKey = [algorithm, exportable, bits](TElCustomCryptoProvider* provider) {
      return std::unique_ptr<TElCustomCryptoKey>(std::make_unique<ToyKey>(provider, algorithm, exportable, bits));
    };
    entry.CreateOperation = [](TElCustomCryptoKey* key) {
      return std::unique_ptr<TElBuiltInPublicKeyOperation>(std::make_unique<ToyOperation>(key));
    };
    RegisterBuiltInPublicKeyAlgorithm(algorithm, std::move(entry));
  }
  ~ScopedToyAlgorithm() { RegisterBuiltInPublicKeyAlgorithm(FAlgorithm, {}); }
  ScopedToyAlgorithm(const ScopedToyAlgorithm&) = delete;
  ScopedToyAlgorithm& operator=(const ScopedToyAlgorithm&) = delete;

 private:
  int32_t FAlgorithm;
};

}  // namespace selvaro::testing
