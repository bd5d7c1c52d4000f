// Helpers for the provider-layer tests: the RSA key fixtures and a toy public-key algorithm
// registered with the built-in provider, so that the key-driven paths (contexts, size queries,
// one-shot operations) can be driven without a real RSA module.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro::testing {

using namespace ::selvaro::testsupport;

// A PEM key that tests/fixtures/rsa/make.sh made: rsa1024, rsa1024e3, rsa2048, rsa3072, rsa4096.
inline std::string RsaKeyFixture(const std::string& name = "rsa2048") {
  return std::string(SELVARO_FIXTURES_DIR) + "/rsa/" + name + ".pem";
}

// The signing set-up of the XML signer: the fixture's private key in the material, and a crypto
// object that signs a SHA-256 digest, DigestInfo prefix on, PKCS#1 v1.5, with it.
inline void SetUpAsTheXMLSigner(TElRSAPublicKeyCrypto& crypto, TElRSAKeyMaterial& material) {
  const ByteArray pem = ReadFileBytes(RsaKeyFixture());
  material.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  crypto.SetKeyMaterial(&material);
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(0x7104);
  crypto.SetUseAlgorithmPrefix(true);
  crypto.SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktPKCS1);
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

// Registers the toy algorithm under a public-key code for one scope, and puts back what the
// code had before.
class ScopedToyAlgorithm {
 public:
  explicit ScopedToyAlgorithm(int32_t algorithm, bool exportable = true, int32_t bits = 1024)
      : FAlgorithm(algorithm) {
    FindBuiltInPublicKeyAlgorithm(algorithm, FPrevious);
    TElBuiltInPublicKeyAlgorithm entry;
    entry.CreateKey = [algorithm, exportable, bits](TElCustomCryptoProvider* provider) {
      return std::unique_ptr<TElCustomCryptoKey>(std::make_unique<ToyKey>(provider, algorithm, exportable, bits));
    };
    entry.CreateOperation = [](TElCustomCryptoKey* key) {
      return std::unique_ptr<TElBuiltInPublicKeyOperation>(std::make_unique<ToyOperation>(key));
    };
    RegisterBuiltInPublicKeyAlgorithm(algorithm, std::move(entry));
  }
  ~ScopedToyAlgorithm() { RegisterBuiltInPublicKeyAlgorithm(FAlgorithm, FPrevious); }
  ScopedToyAlgorithm(const ScopedToyAlgorithm&) = delete;
  ScopedToyAlgorithm& operator=(const ScopedToyAlgorithm&) = delete;

 private:
  int32_t FAlgorithm;
  TElBuiltInPublicKeyAlgorithm FPrevious;
};

}  // namespace selvaro::testing
