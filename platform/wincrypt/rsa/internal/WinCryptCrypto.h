// The libcrypto helpers of the provider module (libcrypto plays the operating system's
// cryptography here); only the module links libcrypto.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "platform/wincrypt/internal/WinCryptCore.h"

namespace selvaro::wincrypt {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::shared_ptr<EVP_PKEY>;
PKey Adopt(EVP_PKEY* key);
const EVP_MD* HashByAlgId(ALG_ID alg);
const EVP_MD* HashByCngName(const char16_t* name);  // "SHA1", "SHA256", ...; null for null
PKey ReadKeyPem(const Bytes& pem);
std::optional<Bytes> KeyPem(EVP_PKEY* key);
int KeyBits(EVP_PKEY* key);
bool KeyHasPrivate(EVP_PKEY* key);

// Signature by the private key over a finished hash: PKCS#1 v1.5 with the hash's DigestInfo when
// md is set, without one when it is null; PSS when saltLength >= 0. Most significant byte first.
std::optional<Bytes> RsaSign(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, int saltLength = -1);
bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, const uint8_t* sig, size_t sigSize,
               int saltLength = -1);
// padding: RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING (oaepMd, label) or RSA_NO_PADDING.
std::optional<Bytes> RsaCrypt(EVP_PKEY* key, bool encrypt, int padding, const uint8_t* in, size_t inSize,
                              const EVP_MD* oaepMd = nullptr, const Bytes& label = {});

}  // namespace selvaro::wincrypt
