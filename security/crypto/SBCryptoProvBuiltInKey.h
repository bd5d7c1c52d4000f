// Keys of the built-in provider: the base every built-in key derives from, the value keys of
// symmetric ciphers and MACs (secret bytes, an IV, exported as the symmetric key blob), and the
// keys of the public-key kinds it holds values for without computing with them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "security/base/SBTypes.h"
#include "security/base/SBUtils.h"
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

// A key of a public-key kind the provider does not compute with (DSA, ElGamal, GOST R 34.10, EC,
// Diffie-Hellman): the public values as properties, the size from them, public only. Every
// operation raises "Unsupported operation" (88067).
class TElBuiltInPublicValueKey : public TElBuiltInCryptoKey {
 public:
  bool GetIsPublic() override;
  bool GetIsSecret() override { return false; }
  bool GetIsExportable() override { return false; }
  bool GetIsPersistent() override { return false; }
  bool GetIsValid() override;
  int32_t GetAlgorithm() override { return FAlgorithm; }
  // As openssl counts: the bit length of P, of the EC group order, of the GOST key.
  int32_t GetBits() override;

  void Generate(int32_t, TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) override;
  void ImportPublic(const void*, int32_t, TElRelativeDistinguishedName*) override;
  void ImportSecret(const void*, int32_t, TElRelativeDistinguishedName*) override;
  void ExportPublic(void*, int32_t&, TElRelativeDistinguishedName*) override;
  void ExportSecret(void*, int32_t&, TElRelativeDistinguishedName*) override;
  // A key of the same class with the same values.
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> ClonePublic(TElRelativeDistinguishedName* params = nullptr) override;
  void ClearPublic() override { FValues.clear(); }
  void ClearSecret() override {}

  // Every property is the key's own: values and the token or store bindings alike.
  ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetKeyProp(const ByteArray& propID, const ByteArray& value) override { FValues[propID] = value; }

  // The same kind with the same public values (bindings such as handles do not count).
  bool Equals(TElCustomCryptoKey* key, bool publicOnly, TElRelativeDistinguishedName* params = nullptr) override;
  bool Matches(TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr) override;

 protected:
  TElBuiltInPublicValueKey(TElCustomCryptoProvider* provider, int32_t algorithm)
      : TElBuiltInCryptoKey(provider), FAlgorithm(algorithm) {}

 private:
  ByteArray Prop(const ByteArray& id) const;
  ByteArray PublicValue() const;
  std::map<ByteArray, ByteArray, ByteArrayLess> PublicValues() const;

  int32_t FAlgorithm;
  std::map<ByteArray, ByteArray, ByteArrayLess> FValues;
};

class TElBuiltInDSACryptoKey final : public TElBuiltInPublicValueKey {
 public:
  explicit TElBuiltInDSACryptoKey(TElCustomCryptoProvider* provider) : TElBuiltInPublicValueKey(provider, 0x7402) {}
};

class TElBuiltInElgamalCryptoKey final : public TElBuiltInPublicValueKey {
 public:
  explicit TElBuiltInElgamalCryptoKey(TElCustomCryptoProvider* provider) : TElBuiltInPublicValueKey(provider, 0x7403) {}
};

class TElBuiltInGOST341094CryptoKey final : public TElBuiltInPublicValueKey {
 public:
  explicit TElBuiltInGOST341094CryptoKey(TElCustomCryptoProvider* provider)
      : TElBuiltInPublicValueKey(provider, 0x7404) {}
};

class TElBuiltInECCryptoKey final : public TElBuiltInPublicValueKey {
 public:
  explicit TElBuiltInECCryptoKey(TElCustomCryptoProvider* provider) : TElBuiltInPublicValueKey(provider, 0x7405) {}
};

class TElBuiltInDHCryptoKey final : public TElBuiltInPublicValueKey {
 public:
  explicit TElBuiltInDHCryptoKey(TElCustomCryptoProvider* provider) : TElBuiltInPublicValueKey(provider, 0x7407) {}
};

class TElBuiltInGOST34102001CryptoKey final : public TElBuiltInPublicValueKey {
 public:
  explicit TElBuiltInGOST34102001CryptoKey(TElCustomCryptoProvider* provider)
      : TElBuiltInPublicValueKey(provider, 0x740A) {}
};

// The key class of a public-key code: 0x7402 DSA, 0x7403 ElGamal, 0x7404 GOST R 34.10-94, 0x7405
// EC, 0x7407 Diffie-Hellman, 0x740A GOST R 34.10-2001; null for any other code.
std::unique_ptr<TElBuiltInPublicValueKey> CreateBuiltInPublicValueKey(TElCustomCryptoProvider* provider,
                                                                      int32_t algorithm);

}  // namespace selvaro
