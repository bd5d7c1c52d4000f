// The objects behind the CSP handles (contexts, keys, hashes), shared by the CSP modules of the
// provider module: contexts and keys (WinCryptCsp.cpp), hashes and signatures
// (WinCryptCspHash.cpp), encryption (WinCryptCspCipher.cpp) and container PINs (WinCryptPin.cpp).
#pragma once

#include <openssl/evp.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"
#include "platform/wincrypt/rsa/internal/WinCryptProviders.h"

namespace selvaro::wincrypt {

struct ProvObj : Object {
  ProvObj() : Object(Kind::Prov) {}
  ~ProvObj() override {
    Wipe(pins[0]);
    Wipe(pins[1]);
  }
  const ProvDef* def = nullptr;
  std::string container;           // empty for a verify-only context
  bool machine = false;            // CRYPT_MACHINE_KEYSET: the machine's containers
  bool silent = false;             // CRYPT_SILENT: no prompt may be shown
  std::optional<std::filesystem::path> folder;  // the container's folder
  int refs = 1;
  size_t nextAlg = 0;
  size_t nextContainer = 0;
  // PINs of the container's keys, as given (PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN) or as the
  // prompt answered: [0] the key exchange key's, [1] the signature key's.
  Bytes pins[2];
  // The container's keys proven a certificate's own on this context (SelvaroWinCryptKeyIsCertificates),
  // in the same order: from then on they are the context's keys of their kinds, so that what signs
  // is the very key proven and never a file replaced since.
  struct ProvenKey {
    PKey key;
    bool exportable = false;
  };
  ProvenKey proven[2];
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KeyObj : Object {
  KeyObj() : Object(Kind::Key) {}
  ~KeyObj() override { Wipe(secret); }
  // A second key with the same value and settings; a running chain starts afresh in the copy.
  std::shared_ptr<KeyObj> Duplicate() const;
  bool IsSymmetric() const { return !key; }

  // Public-key keys.
  PKey key;
  ALG_ID alg = 0;
  bool isPrivate = false;
  bool exportable = false;
  std::shared_ptr<ProvObj> prov;  // the context whose container holds a private key
  DWORD keySpec = 0;              // AT_KEYEXCHANGE or AT_SIGNATURE for a container's key

  // Symmetric keys.
  Bytes secret;
  Bytes iv;
  DWORD mode = CRYPT_MODE_CBC;
  DWORD padding = PKCS5_PADDING;
  DWORD effectiveBits = 0;  // RC2
  bool hmacKey = false;     // imported with CRYPT_IPSEC_HMAC_KEY: keys an HMAC only
  CipherCtx encrypting, decrypting;  // chains in progress
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

struct HashObj : Object {
  HashObj() : Object(Kind::Hash) {}
  ALG_ID alg = 0;
  const EVP_MD* md = nullptr;  // null for MD2, whose value can only be given
  size_t size = 0;             // the hash's length
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  // An HMAC: its key's bytes until HP_HMAC_INFO names the hash, then the running MAC.
  Bytes hmacKey;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mac;
  Bytes value;
  bool finished = false;
  std::shared_ptr<ProvObj> prov;
};

// The symmetric algorithms keys can be imported for: DES, 3DES (two and three keys), RC2, RC4, AES.
bool IsSymmetricAlgorithm(ALG_ID alg);
// The cipher of a symmetric algorithm in a KP_MODE for a key of keySize bytes; null when it has
// none here.
const EVP_CIPHER* SymmetricCipher(ALG_ID alg, DWORD mode, size_t keySize);
// The block length of a symmetric algorithm in bytes (0 for RC4, a stream cipher).
DWORD SymmetricBlockSize(ALG_ID alg);
// Whether a key of `size` bytes suits the algorithm.
bool SymmetricKeySizeFits(ALG_ID alg, size_t size);

// A container's key of the kind keySpec (AT_KEYEXCHANGE or AT_SIGNATURE): the key proven on this
// context when there is one, else its file as it is now; null when it has none (*error
// NTE_NO_KEY) or when its file is damaged or of a kind not read (LoadKeyFile).
std::shared_ptr<KeyObj> LoadUserKey(const std::shared_ptr<ProvObj>& prov, DWORD keySpec, DWORD* error = nullptr);
// Makes a key the context's key of its kind for the context's life, once it is proven a
// certificate's own.
void KeepProvenKey(ProvObj& prov, const KeyObj& key);

// Copies `value` to the caller's buffer with the two-call size protocol (the size alone without
// a buffer; ERROR_MORE_DATA and the size needed for one too small).
BOOL Answer(const uint8_t* value, size_t size, BYTE* pbData, DWORD* pdwDataLen);
inline BOOL AnswerDword(DWORD v, BYTE* pbData, DWORD* pdwDataLen) {
  return Answer(reinterpret_cast<const uint8_t*>(&v), sizeof v, pbData, pdwDataLen);
}
inline DWORD ReadDword(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }
// The system's little-endian numbers and our big-endian ones are each other's reverse.
inline Bytes Reversed(const uint8_t* data, size_t size) {
  return Bytes(std::reverse_iterator(data + size), std::reverse_iterator(data));
}

// Whether the private key of a container may be used now: 0, or the last error to fail with (a
// missing, cancelled or wrong PIN).
DWORD AuthorizePrivateUse(const KeyObj& key);

}  // namespace selvaro::wincrypt
