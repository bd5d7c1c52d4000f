// RSA keys of the built-in provider and the DER codecs of RSA keys: the public key as the bare
// PKCS#1 RSAPublicKey or as a SubjectPublicKeyInfo, and the PKCS#1 RSAPrivateKey.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/base/SBConstants.h"

namespace selvaro {

namespace rsacore {
class PrivateKey;
}

// The modulus and exponent of an RSA public key, as stored (a leading 00 octet stays). Null
// buffers or too small sizes set both sizes to the lengths needed and answer False; malformed
// input answers False with nothing copied. For a SubjectPublicKeyInfo, algID receives the OID's
// content as soon as it matches rsaEncryption.
bool DecodePublicKey(const void* buffer, int32_t size, void* modulusBuffer, int32_t& modulusSize, void* exponentBuffer,
                     int32_t& exponentSize, ByteArray& algID, bool innerValuesOnly);
// The reverse; without an output buffer, or with too small a one, False with outSize = the size
// needed.
bool EncodePublicKey(const void* modulusBuffer, int32_t modulusSize, const void* exponentBuffer, int32_t exponentSize,
                     const ByteArray& algID, void* outBuffer, int32_t& outSize, bool innerValuesOnly);
// INTEGER content for a big-endian magnitude (leading zero octets are kept).
ByteArray FormatIntegerValue(const void* buffer, int32_t size);
// The value without leading zero octets; empty or all-zero gives the single octet 00.
ByteArray TrimParam(const ByteArray& value);

// The parts of an RSA private key, big-endian magnitudes.
struct TSBRSAPrivateKeyParts {
  ByteArray N, E, D, P, Q, DP, DQ, QInv;
};
// PKCS#1 RSAPrivateKey (version 0, two primes). False for anything else or trailing bytes.
bool DecodePrivateKey(ByteSpan blob, TSBRSAPrivateKeyParts& parts);
// Needs n, e and d; with all five CRT parts the full key, with none the short form
// SEQUENCE { 0, n, e, d }; some but not all of them is no key.
bool EncodePrivateKey(const TSBRSAPrivateKeyParts& parts, ByteArray& blob);

enum class TSBBuiltInRSACryptoKeyFormat : int32_t { rsaPKCS1 = 0, rsaOAEP, rsaPSS };

class TElBuiltInRSACryptoKey : public TElBuiltInCryptoKey {
 public:
  explicit TElBuiltInRSACryptoKey(TElCustomCryptoProvider* cryptoProvider);
  ~TElBuiltInRSACryptoKey() override;

  bool GetIsPublic() override { return FPublicKey; }
  bool GetIsSecret() override { return FSecretKey; }
  bool GetIsExportable() override { return true; }
  bool GetIsPersistent() override { return false; }
  // A public key is valid; a secret key when its parts pass the arithmetic core's checks.
  bool GetIsValid() override;
  // The modulus' bit length, as openssl reports it (2052, not 2056, for a 2052-bit modulus).
  int32_t GetBits() override;
  int32_t GetAlgorithm() override { return SB_ALGORITHM_PK_RSA; }
  TElCustomCryptoKeyContainer* GetKeyContainer() override { return nullptr; }
  void Reset() override;
  // A software key with e = 65537: even sizes from 512 to 4096 bits; other sizes raise 88095
  // "Key generation failed", sizes above the provider's MaxPublicKeySize 88071.
  void Generate(int32_t bits, TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                void* progressData = nullptr) override;
  void ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  // A PKCS#1 RSAPrivateKey.
  void ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> ClonePublic(TElRelativeDistinguishedName* params = nullptr) override;
  void ClearPublic() override { Reset(); }
  void ClearSecret() override;
  ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetKeyProp(const ByteArray& propID, const ByteArray& value) override;
  bool Equals(TElCustomCryptoKey* key, bool publicOnly, TElRelativeDistinguishedName* params = nullptr) override;
  bool Matches(TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr) override;

  const ByteArray& Modulus() const { return FM; }
  const ByteArray& PublicExponent() const { return FE; }
  // The prepared private key for signing, made once; null (with no arithmetic done) when the key
  // holds no usable private part.
  std::shared_ptr<rsacore::PrivateKey> PreparedPrivateKey();

 private:
  void TrimParams();
  void RecalculatePublicKeyBlob(bool innerValuesOnly);
  bool UseRawForm(TElRelativeDistinguishedName* params) const;
  void CopyPublicStateTo(TElBuiltInRSACryptoKey& target) const;
  void DropPrepared();

  ByteArray FKeyBlob;
  ByteArray FPublicKeyBlob;
  ByteArray FM, FE, FD;
  UString FPassphrase;
  bool FPEMEncode = false;
  ByteArray FStrLabel;
  int32_t FSaltSize = 20;
  int32_t FHashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  int32_t FMGFAlgorithm = 0x201;
  int32_t FTrailerField = 1;
  bool FSecretKey = false;
  bool FPublicKey = false;
  TSBBuiltInRSACryptoKeyFormat FKeyFormat = TSBBuiltInRSACryptoKeyFormat::rsaPKCS1;
  bool FRawPublicKey = false;

  std::mutex FPreparedLock;
  std::shared_ptr<rsacore::PrivateKey> FPrepared;
  bool FPreparedTried = false;
};

// Makes the built-in provider serve RSA (0x7401): its keys, PKCS#1 v1.5 and PSS signing and
// verifying, PKCS#1 v1.5 and OAEP encryption, unless another algorithm holds that code. The RSA modules call it before they
// first need the provider.
void RegisterBuiltInRSA();

}  // namespace selvaro
