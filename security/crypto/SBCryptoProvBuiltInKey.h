// Keys of the built-in provider: the base every built-in key derives from, and the value keys of
// symmetric ciphers and MACs (secret bytes, an IV, exported as the symmetric key blob).
#pragma once

#include <cstdint>
#include <memory>

#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProv.h"

namespace selvaro {

class TElBuiltInCryptoKey : public TElCustomCryptoKey {
 public:
  explicit TElBuiltInCryptoKey(TElCustomCryptoProvider* cryptoProvider);
  ~TElBuiltInCryptoKey() override;

  int32_t GetMode() override { return FMode; }
  void SetMode(int32_t value) override { FMode = value; }
  ByteArray GetIV() override { return FIV; }
  void SetIV(const ByteArray& value) override { FIV = value; }
  ByteArray GetValue() override { return FValue; }
  void SetValue(const ByteArray& value) override { FValue = value; }
  TElCustomCryptoKeyContainer* GetKeyContainer() override { return FKeyContainer; }
  UString GetKeyHandle() override;
  void Reset() override { FHandle = 0; }
  void ChangeAlgorithm(int32_t algorithm) override;
  void PrepareForEncryption(bool multiUse = false) override;
  void PrepareForSigning(bool multiUse = false) override;
  void CancelPreparation() override {}
  bool AsyncOperationFinished() override { return false; }
  bool Equals(TElCustomCryptoKey* key, bool publicOnly, TElRelativeDistinguishedName* params = nullptr) override;
  bool Matches(TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr) override;
  void Persistentiate(TElRelativeDistinguishedName* = nullptr) override {}
  void Update(TElRelativeDistinguishedName* = nullptr) override {}
  void Commit(TElRelativeDistinguishedName* = nullptr) override {}
  // Properties and attributes live in the key's container element; a key outside any container
  // has none: reads give the default and a property write is refused (88124).
  ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetKeyProp(const ByteArray& propID, const ByteArray& value) override;
  ByteArray GetKeyAttribute(const ByteArray& attrID, bool& isProtected, const ByteArray& defaultValue = {}) override;
  void SetKeyAttribute(const ByteArray& attrID, const ByteArray& attrValue, bool isProtected) override;

 protected:
  int32_t FMode = 0;
  ByteArray FIV;
  ByteArray FValue;
  TElCustomCryptoKeyContainer* FKeyContainer = nullptr;
  int64_t FHandle = 0;
};

// A secret value key: a symmetric cipher key or a MAC key.
class TElBuiltInValueCryptoKey : public TElBuiltInCryptoKey {
 public:
  TElBuiltInValueCryptoKey(TElCustomCryptoProvider* cryptoProvider, int32_t algorithm);

  bool GetIsPublic() override { return false; }
  bool GetIsSecret() override { return !FValue.empty(); }
  bool GetIsExportable() override { return true; }
  bool GetIsPersistent() override { return false; }
  bool GetIsValid() override { return !FValue.empty(); }
  int32_t GetBits() override { return static_cast<int32_t>(FValue.size() * 8); }
  int32_t GetAlgorithm() override { return FAlgorithm; }
  // Random key bytes; bits must be a positive multiple of 8.
  void Generate(int32_t bits, TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                void* progressData = nullptr) override;
  // Both forms read and write the symmetric key blob (algorithm, value, IV, SHA-256 check).
  void ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> ClonePublic(TElRelativeDistinguishedName* params = nullptr) override;
  void ClearPublic() override {}
  void ClearSecret() override { FValue.clear(); }

 protected:
  void CopyStateTo(TElBuiltInValueCryptoKey& target) const;
  int32_t FAlgorithm;
};

class TElBuiltInSymmetricCryptoKey : public TElBuiltInValueCryptoKey {
 public:
  TElBuiltInSymmetricCryptoKey(TElCustomCryptoProvider* cryptoProvider, int32_t algorithm, const ByteArray& algOID,
                               const ByteArray& algParams);
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  const ByteArray& AlgOID() const { return FAlgOID; }
  const ByteArray& AlgParams() const { return FAlgParams; }

 private:
  ByteArray FAlgOID;
  ByteArray FAlgParams;
};

class TElBuiltInMACKey : public TElBuiltInValueCryptoKey {
 public:
  TElBuiltInMACKey(TElCustomCryptoProvider* cryptoProvider, int32_t algorithm);
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) override;
};

}  // namespace selvaro
