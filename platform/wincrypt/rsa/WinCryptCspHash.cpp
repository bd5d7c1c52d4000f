// CSP hashes (plain hashes and HMACs) and the signatures made and checked over them. Signatures
// come out and go in least significant byte first, as the system gives and takes them.
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/rsa/internal/WinCryptCspObjects.h"

namespace selvaro::wincrypt {

namespace {

// An HMAC object keeps CALG_HMAC as its algorithm for life; the hash it runs on is recorded in md
// by StartHmac. Until then mac is empty, and the functions below use that to tell a keyed but
// unstarted HMAC from a running one.
bool IsHmac(const HashObj& h) { return h.alg == CALG_HMAC; }

// Closes the running hash or HMAC once and keeps the result in value. Later calls return at once,
// so a hash can be read, signed and verified in turn, although an OpenSSL context can be finalized
// only once. A value set through HP_HASHVAL takes the same early return.
bool FinishHash(HashObj& h) {
  if (h.finished) return true;
  // Sized for the largest digest, then cut to the length OpenSSL reports, so SHA-1 leaves 20
  // bytes.
  Bytes out(EVP_MAX_MD_SIZE);
  if (h.mac) {
    size_t len = 0;
    if (EVP_MAC_final(h.mac.get(), out.data(), &len, out.size()) != 1) return false;
    out.resize(len);
  } else {
    unsigned int len = 0;
    // A hash without a context has no value until one is set, so finishing it fails.
    if (!h.ctx || EVP_DigestFinal_ex(h.ctx.get(), out.data(), &len) != 1) return false;
    out.resize(len);
  }
  h.value = std::move(out);
  h.finished = true;
  return true;
}

// HP_HMAC_INFO: the HMAC's hash; only the standard inner and outer pads are computed here.
BOOL StartHmac(HashObj& h, const BYTE* pbData) {
  HMAC_INFO info;
  // Copying the structure out avoids relying on the alignment of the caller's byte pointer. The
  // buffer must hold a whole HMAC_INFO.
  std::memcpy(&info, pbData, sizeof info);
  if ((info.pbInnerString != nullptr && info.cbInnerString != 0) || (info.pbOuterString != nullptr && info.cbOuterString != 0))
    return Fail(NTE_BAD_DATA);
  const EVP_MD* md = HashByAlgId(info.HashAlgid);
  // The MD5 and SHA-1 pair is refused as an HMAC hash, and the chosen hash must also be one that
  // the provider offers, just as in CryptCreateHash.
  if (md == nullptr || info.HashAlgid == CALG_SSL3_SHAMD5 || !OffersAlgorithm(*h.prov->def, info.HashAlgid))
    return Fail(NTE_BAD_ALGID);
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (!mac) return Fail(NTE_NO_MEMORY);
  // The new context holds its own reference to the fetched MAC, so mac can be released when this
  // function returns.
  h.mac.reset(EVP_MAC_CTX_new(mac.get()));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (!h.mac || EVP_MAC_init(h.mac.get(), h.hmacKey.data(), h.hmacKey.size(), params) != 1) {
    // Clearing the context keeps the object in its unstarted state: data is still refused, and
    // HP_HMAC_INFO can be set again.
    h.mac.reset();
    return Fail(NTE_BAD_KEY);
  }
  h.md = md;
  // The size becomes known only now, which is why CryptGetHashParam refuses a size query on an
  // HMAC before this point.
  h.size = static_cast<size_t>(EVP_MD_get_size(md));
  return Succeed();
}

// The signed value of a hash: its DigestInfo (or the bare value with CRYPT_NOHASHOID, or for
// SSL3's MD5 and SHA-1 pair, which has no OID) as a PKCS#1 v1.5 block's content.
struct SignedValue {
  const EVP_MD* md = nullptr;  // openssl builds the DigestInfo of this hash
  Bytes input;                 // the hash, or the DigestInfo we built (MD2)
};
// Reads hash.value, so the hash must be finished first. With md set, input is the bare hash and
// the RSA step adds the DigestInfo. With md null, input goes into the block as it stands, either
// because the caller asked for no OID or because the DigestInfo was already built here. Signing
// and verifying share this function, so both sides treat the same flags alike.
std::optional<SignedValue> ValueToSign(const HashObj& hash, DWORD flags) {
  SignedValue v;
  v.input = hash.value;
  if ((flags & CRYPT_NOHASHOID) != 0) return v;
  if (hash.md != nullptr) {
    v.md = hash.md;
    return v;
  }
  auto info = DigestInfoByAlgId(hash.alg, hash.value.data(), hash.value.size());
  if (!info) return std::nullopt;
  v.input = std::move(*info);
  return v;
}

}  // namespace

namespace rsa {

// Creates either a plain hash, ready for data at once, or an HMAC that holds only its key and
// waits for HP_HMAC_INFO. The output handle is zeroed before the other checks, so a later failure
// leaves 0 in it.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  std::lock_guard guard(Lock());
  if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phHash = 0;
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (DWORD fault = InjectedFault("CryptCreateHash")) return Fail(fault);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!OffersAlgorithm(*prov->def, Algid)) return Fail(NTE_BAD_ALGID);
  auto hash = std::make_shared<HashObj>();
  hash->alg = Algid;
  hash->prov = prov;
  if (Algid == CALG_HMAC) {
    // Keyed by a session key; the hash it runs on comes with HP_HMAC_INFO.
    auto key = Find<KeyObj>(hKey, Kind::Key);
    if (!key || !key->IsSymmetric()) return Fail(NTE_BAD_KEY);
    // The secret is stored now because the HMAC is started by a later call, which gets only the
    // hash handle.
    hash->hmacKey = key->secret;
    *phHash = AddHandle(hash);
    return Succeed();
  }
  if (hKey != 0) return Fail(NTE_BAD_KEY);
  hash->md = HashByAlgId(Algid);
  hash->size = HashSizeByAlgId(Algid);
  if (hash->size == 0) return Fail(NTE_BAD_ALGID);  // announced, but nothing this libcrypto computes
  // A known size without an OpenSSL digest is allowed: such an object gets no context and can only
  // be given a finished value through HP_HASHVAL.
  if (hash->md != nullptr) {
    hash->ctx.reset(EVP_MD_CTX_new());
    if (!hash->ctx || EVP_DigestInit_ex(hash->ctx.get(), hash->md, nullptr) != 1) return Fail(NTE_NO_MEMORY);
  }
  *phHash = AddHandle(hash);
  return Succeed();
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  if (!hash) return Fail(ERROR_INVALID_HANDLE);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  // OpenSSL cannot add data after finalizing, and a value set by the caller has no running state
  // behind it, so both cases end hashing.
  if (hash->finished) return Fail(NTE_BAD_HASH_STATE);
  if (IsHmac(*hash) && !hash->mac) return Fail(NTE_BAD_HASH_STATE);  // HP_HMAC_INFO comes first
  if (!IsHmac(*hash) && !hash->ctx) return Fail(NTE_BAD_ALGID);     // MD2: a value only
  // Empty input succeeds even with a null pointer, but only after the handle, flag and state
  // checks have passed.
  if (dwDataLen == 0) return Succeed();
  if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  int ok = hash->mac ? EVP_MAC_update(hash->mac.get(), pbData, dwDataLen) : EVP_DigestUpdate(hash->ctx.get(), pbData, dwDataLen);
  if (ok != 1) return Fail(NTE_BAD_DATA);
  return Succeed();
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  if (!hash) return Fail(ERROR_INVALID_HANDLE);
  if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (dwParam == HP_HMAC_INFO) {
    // An HMAC can be started only once; a second HP_HMAC_INFO would throw away the data already
    // hashed.
    if (!IsHmac(*hash) || hash->mac) return Fail(NTE_BAD_TYPE);
    return StartHmac(*hash, pbData);
  }
  if (dwParam != HP_HASHVAL || IsHmac(*hash)) return Fail(NTE_BAD_TYPE);
  // The system reads exactly the algorithm's hash size from the buffer: the caller sees to it.
  hash->value.assign(pbData, pbData + hash->size);
  // Marking the hash finished makes FinishHash return this value instead of finalizing the
  // context, and makes CryptHashData refuse more data. This is how a digest computed elsewhere
  // gets signed or verified.
  hash->finished = true;
  return Succeed();
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  if (!hash) return Fail(ERROR_INVALID_HANDLE);
  // Before HP_HMAC_INFO an HMAC has neither a size nor a value, so only its algorithm can be asked
  // for.
  if (IsHmac(*hash) && !hash->mac && dwParam != HP_ALGID) return Fail(NTE_BAD_HASH_STATE);
  switch (dwParam) {
    case HP_ALGID: return AnswerDword(hash->alg, pbData, pdwDataLen);
    case HP_HASHSIZE: return AnswerDword(static_cast<DWORD>(hash->size), pbData, pdwDataLen);
    case HP_HASHVAL:
      if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      if (pbData == nullptr) {  // a size query does not finish the hash
        *pdwDataLen = static_cast<DWORD>(hash->size);
        return Succeed();
      }
      // Finishing comes before Answer looks at the caller's buffer, so hashing is over even if the
      // answer cannot be delivered. The value is kept, and a repeated call gets the same one.
      if (!FinishHash(*hash)) return Fail(NTE_BAD_HASH_STATE);
      return Answer(hash->value.data(), hash->value.size(), pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  std::lock_guard guard(Lock());
  if (!RemoveHandle(hHash, Kind::Hash)) return Fail(ERROR_INVALID_HANDLE);
  return Succeed();
}

// Derives nothing: it checks the handles, so that a bad one gets its own error, and then refuses
// every algorithm. The key handle, if given, is set to 0.
BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID /*Algid*/, HCRYPTHASH hBaseData, DWORD /*dwFlags*/, HCRYPTKEY* phKey) {
  std::lock_guard guard(Lock());
  if (phKey != nullptr) *phKey = 0;
  if (!Find<ProvObj>(hProv, Kind::Prov) || !Find<HashObj>(hBaseData, Kind::Hash)) return Fail(ERROR_INVALID_HANDLE);
  return Fail(NTE_BAD_ALGID);  // keys come from key blobs here, never from passwords
}

// Signs with the private key that dwKeySpec selects in the provider the hash was created with; the
// caller passes no key handle. Checks that can fail without side effects come first, then
// authorization, and only then is the hash finished.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR /*szDescription*/, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
  std::lock_guard guard(Lock());
  if (pdwSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  if (!hash) return Fail(ERROR_INVALID_HANDLE);
  if ((dwFlags & ~CRYPT_NOHASHOID) != 0) return Fail(NTE_BAD_FLAGS);
  if (IsHmac(*hash)) return Fail(NTE_BAD_ALGID);
  DWORD error = 0;
  auto key = LoadUserKey(hash->prov, dwKeySpec, &error);
  if (!key) return Fail(error);
  if (EVP_PKEY_get_base_id(key->key.get()) != EVP_PKEY_RSA) return Fail(NTE_BAD_KEY);
  DWORD size = static_cast<DWORD>(EVP_PKEY_get_size(key->key.get()));
  // A size query returns here, before authorization and before the hash is finished, so the caller
  // can ask for the size and go on adding data.
  if (pbSignature == nullptr) {
    *pdwSigLen = size;
    return Succeed();
  }
  if (*pdwSigLen < size) {
    *pdwSigLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  if (DWORD fault = InjectedFault("CryptSignHashW")) return Fail(fault);
  if (DWORD refused = AuthorizePrivateUse(*key)) return Fail(refused);
  // Finishing this late means that a refused or failed authorization leaves the hash open for more
  // data.
  if (!FinishHash(*hash)) return Fail(NTE_BAD_HASH_STATE);
  auto value = ValueToSign(*hash, dwFlags);
  if (!value) return Fail(NTE_BAD_ALGID);
  auto sig = RsaSign(key->key.get(), value->md, value->input.data(), value->input.size());
  if (!sig) return Fail(NTE_BAD_HASH);
  // OpenSSL gives the signature most significant byte first; the caller gets it reversed, and
  // CryptVerifySignatureW turns it back.
  Bytes le = Reversed(sig->data(), sig->size());
  std::memcpy(pbSignature, le.data(), le.size());
  *pdwSigLen = static_cast<DWORD>(le.size());
  return Succeed();
}

// Checks a signature with a key handle passed by the caller. Only the public half is needed, so
// there is no authorization step. The flags must match those used for signing, as CRYPT_NOHASHOID
// changes the content of the signed block.
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR /*szDescription*/, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  auto key = Find<KeyObj>(hPubKey, Kind::Key);
  if (!hash || !key) return Fail(ERROR_INVALID_HANDLE);
  if ((dwFlags & ~CRYPT_NOHASHOID) != 0) return Fail(NTE_BAD_FLAGS);
  if (pbSignature == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (IsHmac(*hash) || key->IsSymmetric()) return Fail(NTE_BAD_ALGID);
  // Verifying also finishes the hash, whether or not the signature matches. Another signature can
  // then be checked against the same value, but no data can be added.
  if (!FinishHash(*hash)) return Fail(NTE_BAD_HASH_STATE);
  auto value = ValueToSign(*hash, dwFlags);
  if (!value) return Fail(NTE_BAD_ALGID);
  Bytes be = Reversed(pbSignature, dwSigLen);
  if (!RsaVerify(key->key.get(), value->md, value->input.data(), value->input.size(), be.data(), be.size()))
    return Fail(NTE_BAD_SIGNATURE);
  return Succeed();
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
