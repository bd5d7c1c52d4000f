// Operation objects of the public-key kinds this build lists and holds keys of but does not
// compute with: DSA, Diffie-Hellman, ElGamal, ECDSA and the two GOST R 34.10 kinds. Each knows its
// family's algorithms, so the factory hands out the right class, and takes only its own kind of
// key material; every signing, verifying, encrypting or decrypting call raises "Unsupported
// operation" rather than give a result.
#pragma once

#include <cstdint>

#include "security/base/SBTypes.h"
#include "security/crypto/SBPublicKeyCrypto.h"

namespace selvaro {

class TElPublicValueKindCrypto : public TElPublicKeyCrypto {
 public:
  ~TElPublicValueKindCrypto() override;

  // Nothing is computed here: both answer false, so every operation is refused up front.
  bool GetSupportsEncryption() override { return false; }
  bool GetSupportsSigning() override { return false; }
  // A key material of the family's kind, or none; another kind raises "Bad key material".
  void SetKeyMaterial(TElPublicKeyMaterial* value) override;
  // The identifier the object was made for, and its hash (0x7FFF for a key identifier).
  const ByteArray& OID() const { return FOID; }
  // The public-key code of the family's key material (0x7402 DSA, 0x7405 EC, ...).
  int32_t KindAlgorithm() const { return FKind; }

 protected:
  // alg or oid must belong to the family (supports tells), else "Unsupported algorithm: %d" or
  // "Unsupported algorithm: <dotted OID>".
  TElPublicValueKindCrypto(int32_t kind, int32_t alg, bool (*supports)(int32_t), TElCustomCryptoProviderManager* manager,
                           TElCustomCryptoProvider* prov);
  TElPublicValueKindCrypto(int32_t kind, const ByteArray& oid, bool (*supports)(const ByteArray&),
                           TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);

 private:
  int32_t FKind;
  ByteArray FOID;
};

// Declares a family's class: the four constructors of the RSA class (the ones without an
// algorithm take the family's key code), its name, and the class-level support tests.
#define SELVARO_PUBLIC_VALUE_KIND_CRYPTO(Class)                                                                 \
  class Class : public TElPublicValueKindCrypto {                                                               \
   public:                                                                                                      \
    Class(int32_t alg, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);                \
    Class(const ByteArray& oid, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);       \
    explicit Class(TElCustomCryptoProvider* prov = nullptr);                                                    \
    Class(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);                             \
    ~Class() override { StopAsyncOperation(); }                                                                 \
    UString GetName() override;                                                                                 \
    UString GetDescription() override;                                                                          \
    bool IsAlgorithmSupported(int32_t alg) override { return SupportsAlgorithm(alg); }                         \
    bool IsAlgorithmSupported(const ByteArray& oid) override { return SupportsAlgorithm(oid); }                \
    /* The class-level answers: the family's certificate ids and codes, and their OIDs. */                     \
    static bool SupportsAlgorithm(int32_t alg);                                                                 \
    static bool SupportsAlgorithm(const ByteArray& oid);                                                        \
  }

SELVARO_PUBLIC_VALUE_KIND_CRYPTO(TElDSAPublicKeyCrypto);
SELVARO_PUBLIC_VALUE_KIND_CRYPTO(TElDHPublicKeyCrypto);
SELVARO_PUBLIC_VALUE_KIND_CRYPTO(TElElGamalPublicKeyCrypto);
SELVARO_PUBLIC_VALUE_KIND_CRYPTO(TElECDSAPublicKeyCrypto);
SELVARO_PUBLIC_VALUE_KIND_CRYPTO(TElGOST94PublicKeyCrypto);
SELVARO_PUBLIC_VALUE_KIND_CRYPTO(TElGOST2001PublicKeyCrypto);

#undef SELVARO_PUBLIC_VALUE_KIND_CRYPTO

}  // namespace selvaro
