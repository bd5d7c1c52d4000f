// Symmetric key material: the handle on a provider's secret key, its value and IV, streamed as the
// symmetric key blob, and password-based derivation of key bytes.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"
#include "security/crypto/SBKeyMaterial.h"

namespace selvaro {

class TElCustomCryptoProviderManager;

SELVARO_DECLARE_ERROR(EElSymmetricCryptoError, ERadadeRadizavoError);
SELVARO_DECLARE_ERROR(EElBCryptException, ERadadeRadizavoError);

enum TSBKeyDerivationAlgorithm : int32_t { kdaPKCS5v2 = 0, kdaBCrypt, kdaSCrypt };

class TElSymmetricKeyMaterial : public TElKeyMaterial {
 public:
  // A new generic symmetric key on prov, or on the manager's (else the default manager's) choice
  // for the generic symmetric code.
  explicit TElSymmetricKeyMaterial(TElCustomCryptoProvider* prov);
  TElSymmetricKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);
  // A new key of the given algorithm on that provider.
  TElSymmetricKeyMaterial(int32_t algorithm, TElCustomCryptoProvider* prov);
  TElSymmetricKeyMaterial(int32_t algorithm, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);
  // Wraps an existing key (owned from now on); prov defaults to the key's own provider.
  TElSymmetricKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov);
  TElSymmetricKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProviderManager* manager,
                          TElCustomCryptoProvider* prov);
  // Releases the key through its own provider.
  ~TElSymmetricKeyMaterial() override;

  bool GetValid() override { return true; }
  int32_t GetBits() override;
  int32_t GetAlgorithm() override;
  void Generate(int32_t bits) override;
  void Persistentiate() override;

  ByteArray GetKey();
  void SetKey(const ByteArray& value);
  ByteArray GetIV();
  void SetIV(const ByteArray& value);
  void SetAlgorithm(int32_t value);

  // IV of bits / 8 random bytes; bits must be a non-negative multiple of 8.
  void GenerateIV(int32_t bits);
  // The key's blob import and export (size query with a null buffer).
  void Load(const void* buffer, int32_t size);
  void Save(void* buffer, int32_t& size);
  // One symmetric key blob from the stream (count bytes, or what is left for 0).
  void Load(std::istream& stream, int32_t count = 0) override;
  void Save(std::ostream& stream) override;

  void DeriveKey(int32_t bits, const UString& password);
  void DeriveKey(int32_t bits, const UString& password, const UString& salt);
  void DeriveKey(int32_t bits, const UString& password, const ByteArray& salt, int32_t iterations = 1000);
  // PBKDF2 with HMAC-SHA-256, scrypt (N = iterations, a power of two up to 2^18; r = 8, p = 1)
  // or bcrypt (the first bits / 8 of its 24 raw bytes, at most 192 bits; cost = iterations, 4 to
  // 31; a 16-byte salt; no NUL in the password), over the password's UTF-8 bytes.
  static ByteArray DeriveKeyMaterial(int32_t bits, const UString& password, const ByteArray& salt, int32_t iterations,
                                     TSBKeyDerivationAlgorithm algorithm);

  // CryptoAPI-wrapped keys are imported by the store provider itself: always false here.
  bool ImportEncryptedSymmetricKeyWin32(const ByteArray& encryptedKey, int32_t symAlgorithm, int32_t pkAlgorithm,
                                        const ByteArray& symAlgParams, uint32_t hProv, uint32_t hUserKey);

 private:
  TElCustomCryptoKey& Key();
};

}  // namespace selvaro
