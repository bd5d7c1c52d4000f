// Key material: the layer's handle on one provider key together with the provider it belongs to.
// Public-key, MAC and symmetric key material derive from it.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProv.h"

namespace selvaro {

// Empty base of the operation objects of public-key and symmetric cryptography.
class TElCustomCrypto {
 public:
  virtual ~TElCustomCrypto() = default;
};

class TElKeyMaterial {
 public:
  TElKeyMaterial();
  // Wraps key (owned from now on); prov defaults to the key's own provider.
  TElKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov);
  virtual ~TElKeyMaterial();
  TElKeyMaterial(const TElKeyMaterial&) = delete;
  TElKeyMaterial& operator=(const TElKeyMaterial&) = delete;

  TElCustomCryptoKey* CryptoKey() const { return FCryptoKey.get(); }
  TElCustomCryptoProvider* CryptoProvider() const { return FProvider; }

  virtual bool GetValid();
  virtual int32_t GetBits();
  virtual bool GetExportable();
  // The key's algorithm; 0x7FFF without a key.
  virtual int32_t GetAlgorithm();
  virtual void Generate(int32_t bits);
  virtual void Save(std::ostream& stream);
  virtual void Load(std::istream& stream, int32_t count = 0);
  // The base has no copy, comparison or key assignment: "Not implemented".
  virtual void Assign(TElKeyMaterial* source);
  virtual bool Equals(TElKeyMaterial* source, bool publicOnly);
  virtual std::unique_ptr<TElKeyMaterial> Clone();
  virtual void AssignCryptoKey(TElCustomCryptoKey* key);
  virtual void Persistentiate();
  // Releases the key through its own provider; nothing without a key.
  virtual void Invalidate();

  bool Valid() { return GetValid(); }
  int32_t Bits() { return GetBits(); }
  bool Exportable() { return GetExportable(); }
  int32_t Algorithm() { return GetAlgorithm(); }

  // Kept as key properties: the generic id, else the token id, else the store container name.
  ByteArray GetKeyID();
  void SetKeyID(const ByteArray& value);
  ByteArray GetKeySubject();
  void SetKeySubject(const ByteArray& value);
  // Needs a key (EElCryptoKeyError otherwise).
  UString GetProviderName();
  void SetProviderName(const UString& value);

 protected:
  // Releases the key through its own provider (firing its destroy event); a key the provider
  // does not claim is freed here all the same.
  void ReleaseCryptoKey();
  // Raises when the key is not to be touched now (a public-key material whose key a worker is
  // generating); the key identifier, subject and provider name accessors ask first.
  virtual void CheckKeyAccess() {}

  std::unique_ptr<TElCustomCryptoKey> FCryptoKey;
  TElCustomCryptoProvider* FProvider = nullptr;
};

}  // namespace selvaro
