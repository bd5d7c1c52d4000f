// CSP encryption and decryption: one RSA block (PKCS#1 v1.5, or OAEP with SHA-1 as the system's
// CSPs have it), least significant byte first; and symmetric keys chaining across calls, the
// Final call adding or checking the PKCS#5 padding and restarting the chain from the key's IV.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/rsa/internal/WinCryptCspObjects.h"

namespace selvaro::wincrypt {

namespace {

// Each row ties a CSP algorithm to its block size in bytes, its key length range in bytes and a
// cipher name for each mode. The lookups below read these rows, so the size checks, the padding
// arithmetic and the cipher choice agree. A block of 0 marks a stream cipher, which is not padded
// and takes data of any length.
struct SymmetricAlg {
  ALG_ID alg;
  DWORD block;
  size_t minKey, maxKey;
  const char *cbc, *ecb, *cfb8;  // OpenSSL's names; null where the mode has no cipher here
};
// Two-key 3DES runs as three-key 3DES with the first key again as the third.
constexpr SymmetricAlg kSymmetric[] = {
    {CALG_DES, 8, 8, 8, "DES-CBC", "DES-ECB", "DES-CFB8"},
    {CALG_3DES_112, 8, 16, 16, "DES-EDE3-CBC", "DES-EDE3-ECB", "DES-EDE3-CFB8"},
    {CALG_3DES, 8, 24, 24, "DES-EDE3-CBC", "DES-EDE3-ECB", "DES-EDE3-CFB8"},
    {CALG_RC2, 8, 5, 16, "RC2-CBC", "RC2-ECB", nullptr},
    {CALG_RC4, 0, 5, 16, "RC4", "RC4", "RC4"},
    {CALG_AES_128, 16, 16, 16, "AES-128-CBC", "AES-128-ECB", "AES-128-CFB8"},
    {CALG_AES_192, 16, 24, 24, "AES-192-CBC", "AES-192-ECB", "AES-192-CFB8"},
    {CALG_AES_256, 16, 32, 32, "AES-256-CBC", "AES-256-ECB", "AES-256-CFB8"},
    {CALG_AES, 16, 16, 32, nullptr, nullptr, nullptr},  // by its key's length
};

const SymmetricAlg* FindSymmetric(ALG_ID alg) {
  for (const SymmetricAlg& s : kSymmetric)
    if (s.alg == alg) return &s;
  return nullptr;
}

// Gives the key in the length that the OpenSSL cipher expects. A 16-byte two-key 3DES secret K1 K2
// becomes the 24 bytes K1 K2 K1; other secrets go through unchanged. The result is key material,
// so the caller wipes it.
Bytes CipherKey(const KeyObj& key) {
  Bytes k = key.secret;
  if (key.alg == CALG_3DES_112) k.insert(k.end(), key.secret.begin(), key.secret.begin() + 8);
  return k;
}

// The key's chain in one direction, started from its IV when there is none running.
EVP_CIPHER_CTX* Chain(KeyObj& key, bool encrypt) {
  // Each direction has its own context, so encrypting and decrypting with one key handle can
  // interleave without disturbing each other's chain.
  CipherCtx& ctx = encrypt ? key.encrypting : key.decrypting;
  if (ctx) return ctx.get();
  const EVP_CIPHER* cipher = SymmetricCipher(key.alg, key.mode, key.secret.size());
  if (cipher == nullptr) return nullptr;
  CipherCtx fresh(EVP_CIPHER_CTX_new());
  Bytes k = CipherKey(key);
  // OSSL_PARAM_construct_uint stores the address of this variable, not its value, so it has to
  // live until the parameters are set.
  unsigned int rc2Bits = key.effectiveBits;
  OSSL_PARAM rc2[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits), OSSL_PARAM_construct_end()};
  // The order matters. The first init picks only the cipher, so that the key length and RC2's
  // effective bits can be set before the second init expands the key. Padding is turned off
  // because the callers add and check it themselves, and because OpenSSL would otherwise hold back
  // the last block when decrypting.
  const bool ok = fresh && EVP_CipherInit_ex2(fresh.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(fresh.get(), static_cast<int>(k.size())) == 1 &&
                  (key.alg != CALG_RC2 || EVP_CIPHER_CTX_set_params(fresh.get(), rc2) == 1) &&
                  EVP_CipherInit_ex2(fresh.get(), nullptr, k.data(), key.iv.empty() ? nullptr : key.iv.data(),
                                     encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(fresh.get(), 0) == 1;
  Wipe(k);
  if (!ok) return nullptr;
  // The context is stored only once it is fully set up. After a failure the slot stays empty, and
  // the next call starts again from the IV.
  ctx = std::move(fresh);
  return ctx.get();
}

// Puts whole blocks, or any number of stream bytes, through the context. With padding off, output
// is as long as input, so another count is treated as a failure. No EVP final call is needed, as
// nothing stays buffered.
bool Run(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out) {
  int written = 0;
  return size == 0 || (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1 &&
                       static_cast<size_t>(written) == size);
}

BOOL EncryptSymmetric(KeyObj& key, BOOL final, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
  const DWORD block = SymmetricBlockSize(key.alg);
  const DWORD length = *pdwDataLen;
  // A final call on a block cipher adds 1 to block bytes of padding. With 8-byte blocks, 13 bytes
  // become (13 / 8 + 1) * 8 = 16, and 16 become 24, since a full last block still needs padding
  // that the decrypter can remove.
  const DWORD needed = block != 0 && final ? (length / block + 1) * block : length;
  if (pbData == nullptr) {
    *pdwDataLen = needed;
    return Succeed();
  }
  // Only the final call may bring a partial block. The check comes before the chain is touched, so
  // a refused call does not advance it.
  if (block != 0 && !final && length % block != 0) return Fail(NTE_BAD_DATA);
  // A short buffer is also reported before any encryption, so the caller can repeat the call with
  // the same data and a larger buffer.
  if (dwBufLen < needed) {
    *pdwDataLen = needed;
    return Fail(ERROR_MORE_DATA);
  }
  EVP_CIPHER_CTX* ctx = Chain(key, true);
  if (ctx == nullptr) return Fail(NTE_BAD_KEY);
  Bytes in(pbData, pbData + length);
  // Each added byte holds the number of bytes added: 13 bytes padded to 16 get three bytes of
  // value 3.
  if (block != 0 && final) in.resize(needed, static_cast<uint8_t>(needed - length));
  Bytes out(in.size());
  const bool ok = Run(ctx, in.data(), in.size(), out.data());
  Wipe(in);
  // The chain is dropped even if the final call failed, so the next message starts from the IV
  // again.
  if (final) key.encrypting.reset();
  if (!ok) return Fail(NTE_BAD_DATA);
  std::memcpy(pbData, out.data(), out.size());
  *pdwDataLen = static_cast<DWORD>(out.size());
  return Succeed();
}

BOOL DecryptSymmetric(KeyObj& key, BOOL final, BYTE* pbData, DWORD* pdwDataLen) {
  const DWORD block = SymmetricBlockSize(key.alg);
  const DWORD length = *pdwDataLen;
  // Padded data has at least one whole block, so an empty final call is an error. This also
  // guarantees that out.back() and the padding loop below have bytes to read.
  if (block != 0 && (length % block != 0 || (final && length == 0))) return Fail(NTE_BAD_DATA);
  EVP_CIPHER_CTX* ctx = Chain(key, false);
  if (ctx == nullptr) return Fail(NTE_BAD_KEY);
  Bytes out(length);
  const bool ok = Run(ctx, pbData, length, out.data());
  if (final) key.decrypting.reset();
  if (!ok) return Fail(NTE_BAD_DATA);
  DWORD kept = length;
  if (block != 0 && final) {
    const uint8_t n = out.back();
    bool padded = n >= 1 && n <= block;
    // Walks back from the end and requires n bytes of value n. With 16 bytes ending in 3,
    // positions 15, 14 and 13 must all be 3, and 13 bytes are kept.
    for (DWORD i = 0; padded && i < n; ++i) padded = out[length - 1 - i] == n;
    if (!padded) {
      Wipe(out);
      return Fail(NTE_BAD_DATA);
    }
    kept = length - n;
  }
  // The caller's buffer is written only here, so after any failure above it still holds the
  // ciphertext.
  std::memcpy(pbData, out.data(), kept);
  Wipe(out);
  *pdwDataLen = kept;
  return Succeed();
}

}  // namespace

bool IsSymmetricAlgorithm(ALG_ID alg) { return FindSymmetric(alg) != nullptr; }

// Returns 0 both for a stream cipher and for an unknown algorithm; IsSymmetricAlgorithm tells the
// two apart.
DWORD SymmetricBlockSize(ALG_ID alg) {
  const SymmetricAlg* s = FindSymmetric(alg);
  return s == nullptr ? 0 : s->block;
}

bool SymmetricKeySizeFits(ALG_ID alg, size_t size) {
  const SymmetricAlg* s = FindSymmetric(alg);
  if (s == nullptr || size < s->minKey || size > s->maxKey) return false;
  // The table's range for CALG_AES, 16 to 32, would let through a length such as 20, so the three
  // real AES lengths are checked one by one.
  return alg != CALG_AES || size == 16 || size == 24 || size == 32;
}

const EVP_CIPHER* SymmetricCipher(ALG_ID alg, DWORD mode, size_t keySize) {
  // CALG_AES has no cipher names of its own and is first turned into a sized variant: 16 bytes
  // give AES-128, 24 give AES-192 and anything else AES-256. The length should therefore have
  // passed SymmetricKeySizeFits.
  if (alg == CALG_AES) alg = keySize == 16 ? CALG_AES_128 : keySize == 24 ? CALG_AES_192 : CALG_AES_256;
  const SymmetricAlg* s = FindSymmetric(alg);
  if (s == nullptr) return nullptr;
  const char* name = mode == CRYPT_MODE_CBC ? s->cbc : mode == CRYPT_MODE_ECB ? s->ecb : mode == CRYPT_MODE_CFB ? s->cfb8 : nullptr;
  return name == nullptr ? nullptr : FetchCipher(name);
}

namespace rsa {

// Holds the lock for the whole call, because a symmetric call changes the chain kept in the key
// object. Symmetric keys go to EncryptSymmetric; the rest is a single RSA block whose output is as
// long as the modulus, whatever the input length.
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen) {
  std::lock_guard guard(Lock());
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key || pdwDataLen == nullptr) return Fail(key ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  if (hHash != 0) return Fail(NTE_BAD_HASH);
  if (key->IsSymmetric()) {
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (key->hmacKey) return Fail(NTE_BAD_KEY);
    return EncryptSymmetric(*key, Final, pbData, pdwDataLen, dwBufLen);
  }
  if ((dwFlags & ~CRYPT_OAEP) != 0) return Fail(NTE_BAD_FLAGS);
  if (!Final) return Fail(NTE_BAD_DATA);  // a public-key encryption is one block
  DWORD size = static_cast<DWORD>(EVP_PKEY_get_size(key->key.get()));
  if (pbData == nullptr) {
    *pdwDataLen = size;
    return Succeed();
  }
  // For RSA the buffer must hold the whole modulus, for example 256 bytes for a 2048-bit key, even
  // when the plaintext is a few bytes.
  if (dwBufLen < size) {
    *pdwDataLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  int padding = (dwFlags & CRYPT_OAEP) != 0 ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
  auto out = RsaCrypt(key->key.get(), true, padding, pbData, *pdwDataLen, EVP_sha1());
  if (!out) return Fail(NTE_BAD_LEN);
  // OpenSSL returns the block most significant byte first, while CryptoAPI callers expect the
  // opposite order. Only the ciphertext is reversed, not the plaintext.
  Bytes le = Reversed(out->data(), out->size());
  std::memcpy(pbData, le.data(), le.size());
  *pdwDataLen = static_cast<DWORD>(le.size());
  return Succeed();
}

// Decrypts in place. Unlike CryptEncrypt it has no size query, so a null pbData is an error.
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  std::lock_guard guard(Lock());
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key || pdwDataLen == nullptr || pbData == nullptr)
    return Fail(key ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  if (hHash != 0) return Fail(NTE_BAD_HASH);
  if (key->IsSymmetric()) {
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (key->hmacKey) return Fail(NTE_BAD_KEY);
    return DecryptSymmetric(*key, Final, pbData, pdwDataLen);
  }
  if ((dwFlags & ~CRYPT_OAEP) != 0) return Fail(NTE_BAD_FLAGS);
  if (!Final) return Fail(NTE_BAD_DATA);
  if (!key->isPrivate) return Fail(NTE_NO_KEY);
  if (DWORD fault = InjectedFault("CryptDecrypt")) return Fail(fault);
  // Authorization comes after the argument checks and before the private key is used, so a
  // malformed call is turned away without asking for it.
  if (DWORD refused = AuthorizePrivateUse(*key)) return Fail(refused);
  Bytes be = Reversed(pbData, *pdwDataLen);
  int padding = (dwFlags & CRYPT_OAEP) != 0 ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
  auto out = RsaCrypt(key->key.get(), false, padding, be.data(), be.size(), EVP_sha1());
  if (!out) return Fail(NTE_BAD_DATA);
  std::memcpy(pbData, out->data(), out->size());
  *pdwDataLen = static_cast<DWORD>(out->size());
  // The recovered plaintext is cleared from the temporary buffer once the caller has its copy.
  Wipe(*out);
  return Succeed();
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
