// The libcrypto helpers of the provider module (libcrypto plays the operating system's
// cryptography here); only the module links libcrypto.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/wincrypt/internal/WinCryptCore.h"

namespace selvaro::wincrypt {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::shared_ptr<EVP_PKEY>;
PKey Adopt(EVP_PKEY* key);
// A library context of the module's own with the default and the legacy providers (DES, RC2, RC4,
// MD4, the older PKCS#12 encryptions); null when the legacy provider cannot be loaded.
OSSL_LIB_CTX* LegacyContext();
// The hash of an ALG_ID; null for one this libcrypto does not compute (MD2 among them).
const EVP_MD* HashByAlgId(ALG_ID alg);
// The length of the hash of an ALG_ID (MD2's too), 0 for one that is no hash.
size_t HashSizeByAlgId(ALG_ID alg);
const EVP_MD* HashByCngName(const char16_t* name);  // "SHA1", "SHA256", ...; null for null
// The DER DigestInfo of a hash value for an ALG_ID (MD2 included); nullopt for one without an OID.
std::optional<Bytes> DigestInfoByAlgId(ALG_ID alg, const uint8_t* hash, size_t hashSize);
// A cipher or hash by name: the default provider's, else the legacy provider's (DES, RC2, RC4,
// MD4), which is loaded into a library context of the module's own. Null when neither has it.
const EVP_CIPHER* FetchCipher(const char* name);
const EVP_MD* FetchDigest(const char* name);
// A private key from PEM; null for anything else, an encrypted key included: no passphrase is
// ever asked for, so no read waits on a terminal.
PKey ReadKeyPem(const Bytes& pem);
// Whether a key algorithm is one libcrypto knows by name but cannot read keys of here (GOST
// without its engine).
bool IsUnreadKind(const ASN1_OBJECT* algorithm);
// Whether PEM that ReadKeyPem refused is a PKCS#8 private key of such a kind: whole as far as can
// be told, but of no use here.
bool IsKeyOfUnreadKind(const Bytes& pem);
// Whether a private key's halves belong together: for a two-prime RSA key the primes make the
// modulus and the exponents agree with them, for RSA keys of more primes and for other kinds
// libcrypto's pair check (an EC public point is the private scalar times the generator). A key
// failing it would sign what its public half refuses.
bool KeyPairIsWhole(EVP_PKEY* key);
// Reads a stored private key (PKCS#8 PEM): null and `error` NTE_NO_KEY when the file is not there,
// NTE_BAD_KEY when it is there but damaged (refused by ReadFile, not a private key, encrypted, or
// not a whole pair), NTE_BAD_ALGID when it holds a key of a kind libcrypto does not read; either
// file is then remembered as this thread's damaged key file. NTE_PERM when the file or its folder
// is not open to the user, which SelvaroWinCryptRefusedFolder then names.
PKey LoadKeyFile(const std::filesystem::path& path, DWORD& error);
// The one proof that a key is a certificate's own: its public half equals the public key of the
// certificate (one X.509 certificate's DER). False for a certificate that does not decode.
bool KeyIsCertificates(EVP_PKEY* key, const uint8_t* certDer, size_t certSize);
std::optional<Bytes> KeyPem(EVP_PKEY* key);
int KeyBits(EVP_PKEY* key);
bool KeyHasPrivate(EVP_PKEY* key);

// Signature by the private key over a finished hash: PKCS#1 v1.5 with the hash's DigestInfo when
// md is set, without one when it is null; PSS when saltLength >= 0. Most significant byte first.
std::optional<Bytes> RsaSign(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, int saltLength = -1);
bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, const uint8_t* sig, size_t sigSize,
               int saltLength = -1);
// ECDSA over a finished hash: r then s, each the length of the curve's order (most significant
// byte first).
std::optional<Bytes> EcSign(EVP_PKEY* key, const uint8_t* hash, size_t hashSize);
bool EcVerify(EVP_PKEY* key, const uint8_t* hash, size_t hashSize, const uint8_t* sig, size_t sigSize);
// An EC public key on a named curve (OpenSSL's group name) from its coordinates.
PKey EcPublic(const char* group, const uint8_t* x, const uint8_t* y, size_t coordinateSize);
// The OpenSSL group name of an EC key's curve when it is P-256, P-384 or P-521; empty otherwise.
std::string EcCurveName(EVP_PKEY* key);
// The length of the hash values ECDSA takes here: those of the hashes a signature may use.
bool IsHashLength(size_t size);

// padding: RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING (oaepMd, label) or RSA_NO_PADDING.
std::optional<Bytes> RsaCrypt(EVP_PKEY* key, bool encrypt, int padding, const uint8_t* in, size_t inSize,
                              const EVP_MD* oaepMd = nullptr, const Bytes& label = {});

}  // namespace selvaro::wincrypt
