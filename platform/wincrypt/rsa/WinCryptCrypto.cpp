// The provider module's libcrypto helpers, and what the certificate store asks of libcrypto through
// the module's table.
#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/wincrypt/internal/WinCryptProviderTable.h"

namespace selvaro::wincrypt {

// Takes ownership of the key, which PKeyFree later frees; a null key gives an empty PKey, so a
// failed libcrypto call can be passed straight in.
PKey Adopt(EVP_PKEY* key) { return key == nullptr ? nullptr : PKey(key, PKeyFree()); }

// The legacy provider's algorithms, in a library context of the module's own so that the
// process's default context stays as its owner set it. Kept while the module is loaded, and
// freed when it is unloaded (the module's statics go with it).
OSSL_LIB_CTX* LegacyContext() {
  // The members initialise in the order they are declared, so Context exists before either
  // provider is loaded into it. The destructor goes the other way: both providers are unloaded
  // before the context they live in is freed.
  struct TOwned {
    OSSL_LIB_CTX* Context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* Legacy = Context != nullptr ? OSSL_PROVIDER_load(Context, "legacy") : nullptr;
    // Loading a provider explicitly stops libcrypto from loading the default one by itself in that
    // context, so the default provider has to be asked for by name beside the legacy one.
    OSSL_PROVIDER* Default = Context != nullptr ? OSSL_PROVIDER_load(Context, "default") : nullptr;
    ~TOwned() {
      if (Default != nullptr) OSSL_PROVIDER_unload(Default);
      if (Legacy != nullptr) OSSL_PROVIDER_unload(Legacy);
      if (Context != nullptr) OSSL_LIB_CTX_free(Context);
    }
    // Null unless both providers loaded, so callers either get a context with both or go without
    // it.
    OSSL_LIB_CTX* Usable() const { return Legacy != nullptr && Default != nullptr ? Context : nullptr; }
  };
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race for it.
  static const TOwned owned;
  return owned.Usable();
}

namespace {

// Looks an algorithm up by name once and keeps the result. Each instantiation has its own lock and
// cache, so ciphers and digests never share a map. The cache keeps ownership of what it returns:
// callers borrow the pointer and must not free it.
template <class T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*Free)(T*)>
const T* FetchCached(const char* name) {
  // The legacy context first, so that it outlives the cache of what was fetched from it.
  OSSL_LIB_CTX* legacy = LegacyContext();
  struct TCache {
    std::map<std::string, T*> Entries;
    ~TCache() {
      for (auto& [key, value] : Entries)
        if (value != nullptr) Free(value);
    }
  };
  static std::mutex lock;
  static TCache cache;  // fetched once; freed when the module is unloaded
  // Held across the fetch as well as the lookup, so two threads asking for the same new name
  // cannot both fetch it and leave one result without an owner.
  std::lock_guard guard(lock);
  auto it = cache.Entries.find(name);
  if (it != cache.Entries.end()) return it->second;
  // The process's default context is tried first and the legacy one only when that fails. MD4, for
  // example, normally comes from the legacy provider and so is found by the second fetch.
  T* found = Fetch(nullptr, name, nullptr);
  if (found == nullptr && legacy != nullptr) found = Fetch(legacy, name, nullptr);
  // A null result is stored too, so a name that neither context knows is not searched for again
  // while the module stays loaded.
  cache.Entries.emplace(name, found);
  return found;
}

}  // namespace

const EVP_CIPHER* FetchCipher(const char* name) {
  return FetchCached<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>(name);
}
const EVP_MD* FetchDigest(const char* name) { return FetchCached<EVP_MD, EVP_MD_fetch, EVP_MD_free>(name); }

// Gives null for an id without a digest here. CALG_MD2 is one of those, which is why
// HashSizeByAlgId and DigestInfoByAlgId treat it on their own.
const EVP_MD* HashByAlgId(ALG_ID alg) {
  switch (alg) {
    case CALG_MD4: return FetchDigest("MD4");
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    case CALG_SSL3_SHAMD5: return EVP_md5_sha1();
    default: return nullptr;
  }
}

size_t HashSizeByAlgId(ALG_ID alg) {
  // MD2 has a known length but no digest to ask for it, so it is answered before the lookup.
  if (alg == CALG_MD2) return 16;
  const EVP_MD* md = HashByAlgId(alg);
  return md == nullptr ? 0 : static_cast<size_t>(EVP_MD_get_size(md));
}

// Puts the DER prefix of the hash's algorithm before the hash value. Only the algorithms in the
// table are served; a SHA-2 id, or a hash of the wrong length, gives nullopt.
std::optional<Bytes> DigestInfoByAlgId(ALG_ID alg, const uint8_t* hash, size_t hashSize) {
  // The DER before the hash value, as PKCS#1 lists it for each hash.
  struct Prefix {
    ALG_ID alg;
    Bytes der;
  };
  static const Prefix kPrefixes[] = {
      {CALG_MD2, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
      {CALG_MD5, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
      {CALG_SHA1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
  };
  for (const Prefix& p : kPrefixes) {
    // The last byte of each prefix is the length of the hash that follows it, so it doubles as the
    // length check. The MD5 row ends in 0x10 and takes only a 16-byte hash; its 18 prefix bytes
    // and the hash make 34 bytes. A new row must end in its hash length too.
    if (p.alg != alg || hashSize != p.der.back()) continue;
    Bytes out = p.der;
    out.insert(out.end(), hash, hash + hashSize);
    return out;
  }
  return std::nullopt;
}

const EVP_MD* HashByCngName(const char16_t* name) {
  // Upper-casing first makes the match ignore case, so "sha256" and "SHA256" give the same digest.
  std::string n = Upper(ToUtf8(name));
  if (n == "MD5") return EVP_md5();
  if (n == "SHA1") return EVP_sha1();
  if (n == "SHA256") return EVP_sha256();
  if (n == "SHA384") return EVP_sha384();
  if (n == "SHA512") return EVP_sha512();
  return nullptr;
}

namespace {

// Stands for the passphrase prompt libcrypto would otherwise show on the terminal: no key file
// of the store is encrypted, so none is ever asked for and an encrypted file reads as no key.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

PKey ReadKeyPem(const Bytes& pem) {
  // The BIO reads straight from the caller's bytes without copying them, so pem has to stay alive
  // and unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  // A failed parse leaves entries in the thread's error queue; they are dropped so that a later
  // libcrypto call is not blamed for them. The caller learns of the failure from the empty PKey
  // alone.
  ERR_clear_error();
  return Adopt(key);
}

bool IsUnreadKind(const ASN1_OBJECT* algorithm) {
  // A kind libcrypto names but has no key manager for (key managers are named by their OIDs
  // too); an OID it does not know at all is damage, not a kind.
  char oid[128];
  // The last argument asks for the dotted number and not the name. OBJ_obj2txt returns the length
  // the full text needs, so a result of 128 or more means the buffer holds a cut-off OID, which
  // the next line refuses.
  const int length = algorithm != nullptr ? OBJ_obj2txt(oid, sizeof oid, algorithm, 1) : 0;
  if (OBJ_obj2nid(algorithm) == NID_undef || length <= 0 || length >= static_cast<int>(sizeof oid)) return false;
  EVP_KEYMGMT* manager = EVP_KEYMGMT_fetch(nullptr, oid, nullptr);
  EVP_KEYMGMT_free(manager);
  ERR_clear_error();
  // The pointer serves only as a yes or no: null means that no loaded provider manages keys of
  // this OID.
  return manager == nullptr;
}

// Tells a sound key file of an unsupported algorithm from a damaged one. It reads only the outer
// PKCS#8 structure, which names the algorithm, and never tries to build the key. LoadKeyFile calls
// it after ReadKeyPem has failed, to choose the error code.
bool IsKeyOfUnreadKind(const Bytes& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  bool unread = false;
  // Only the unencrypted PKCS#8 label counts; with any other label the answer stays false.
  if (PEM_read_bio(bio, &name, &header, &der, &size) == 1 && std::strcmp(name, "PRIVATE KEY") == 0) {
    const unsigned char* p = der;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size);
    const ASN1_OBJECT* algorithm = nullptr;
    // The parser moves p past what it read, so p == der + size holds only if the structure fills
    // the PEM body with nothing after it. The algorithm pointer belongs to info, so it must be
    // used before info is freed.
    unread = info != nullptr && p == der + size && PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info) == 1 &&
             IsUnreadKind(algorithm);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The decoded bytes hold the private key, so they are overwritten before the memory is given
  // back.
  if (der != nullptr) OPENSSL_clear_free(der, static_cast<size_t>(size));
  BIO_free(bio);
  ERR_clear_error();
  return unread;
}

// Writes the key as unencrypted PEM, since no cipher or passphrase is passed. The result is secret
// and the caller has to wipe it, as WriteContainerKey does.
std::optional<Bytes> KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::nullopt;
  std::optional<Bytes> out;
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    // The pointer leads into memory the BIO owns, so the bytes are copied out before BIO_free.
    out = Bytes(p, p + n);
  }
  BIO_free(bio);
  return out;
}

namespace {

struct BnFree {
  // Clears the number before freeing it, because most of the numbers held this way are parts of a
  // private key.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  // With b null, libcrypto allocates the number and the caller owns it. A parameter the key does
  // not have gives an empty Bn, which RsaPairIsWhole uses to see what is present.
  return EVP_PKEY_get_bn_param(key, name, &b) == 1 ? Bn(b) : Bn();
}

// n = pq, dP = d mod (p-1), dQ = d mod (q-1), e·dP = 1 mod (p-1), e·dQ = 1 mod (q-1) and
// qInv·q = 1 mod p: every stored value checked against the others with a few multiplications
// (libcrypto's own pair check also proves the primes prime, some tens of milliseconds a key).
bool RsaPairIsWhole(EVP_PKEY* key) {
  // A small key that passes: p = 11, q = 3, n = 33, e = 3, d = 7, dP = 7 mod 10 = 7, dQ = 7 mod 2
  // = 1, qInv = 4. Then 3·7 = 21 is 1 mod 10, 3·1 = 3 is 1 mod 2, and 4·3 = 12 is 1 mod 11.
  Bn n = BnParam(key, OSSL_PKEY_PARAM_RSA_N), e = BnParam(key, OSSL_PKEY_PARAM_RSA_E),
     d = BnParam(key, OSSL_PKEY_PARAM_RSA_D), p = BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
     q = BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
     dq = BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qinv = BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // Without d there is only a public half and no pair to check, so the answer is no.
  if (!n || !e || !d) return false;
  if (!p || !q || !dp || !dq || !qinv || BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR3) != nullptr) {
    // A key without its primes, or with more than two (n = pq would refuse a whole key of three):
    // libcrypto checks what it has, every prime and its exponents included.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
  }
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn t(BN_new()), p1(BN_new()), q1(BN_new());
  // A prime of 1 would make p-1 or q-1 zero, and a prime of 0 cannot be a modulus either, so both
  // are refused before the divisions below.
  if (!ctx || !t || !p1 || !q1 || BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get()))
    return false;
  auto is = [&](const BIGNUM* value, const BIGNUM* expected) { return BN_cmp(value, expected) == 0; };
  if (BN_mul(t.get(), p.get(), q.get(), ctx.get()) != 1 || !is(t.get(), n.get())) return false;
  if (BN_sub(p1.get(), p.get(), BN_value_one()) != 1 || BN_sub(q1.get(), q.get(), BN_value_one()) != 1) return false;
  if (BN_mod(t.get(), d.get(), p1.get(), ctx.get()) != 1 || !is(t.get(), dp.get())) return false;
  if (BN_mod(t.get(), d.get(), q1.get(), ctx.get()) != 1 || !is(t.get(), dq.get())) return false;
  if (BN_mod_mul(t.get(), e.get(), dp.get(), p1.get(), ctx.get()) != 1 || !BN_is_one(t.get())) return false;
  if (BN_mod_mul(t.get(), e.get(), dq.get(), q1.get(), ctx.get()) != 1 || !BN_is_one(t.get())) return false;
  // Each step above must both compute and match, so a failed calculation counts as a broken key
  // and never as a whole one.
  return BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx.get()) == 1 && BN_is_one(t.get());
}

}  // namespace

// RSA keys take the quick arithmetic check; the other kinds go to libcrypto's pairwise check. A
// null key is not whole.
bool KeyPairIsWhole(EVP_PKEY* key) {
  if (key == nullptr) return false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return RsaPairIsWhole(key);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

// Reads a key file and hands it out only if both halves belong together. On success error is 0;
// otherwise the result is empty and error tells the cases apart: NTE_PERM for no access,
// NTE_NO_KEY for no file, NTE_BAD_ALGID for an unsupported kind and NTE_BAD_KEY for the rest.
PKey LoadKeyFile(const std::filesystem::path& path, DWORD& error) {
  error = 0;
  std::error_code ec;
  // symlink_status looks at the entry itself and does not follow a link, so a link whose target is
  // gone still counts as present here.
  const auto status = std::filesystem::symlink_status(path, ec);
  // A container the user may not search hides its keys: they are not missing.
  if (ec && IsPermissionError(ec.value())) {
    NoteInaccessible(path.parent_path(), ec.value(), false);
    error = NTE_PERM;
    return nullptr;
  }
  if (ec || !std::filesystem::exists(status)) {
    error = NTE_NO_KEY;
    return nullptr;
  }
  PKey key;
  bool unreadKind = false;
  int readError = 0;
  if (auto pem = ReadFile(path, &readError)) {
    key = ReadKeyPem(*pem);
    // Asked only when the key did not parse, and before Wipe, since it needs the same bytes.
    unreadKind = !key && IsKeyOfUnreadKind(*pem);
    Wipe(*pem);
  } else if (IsPermissionError(readError)) {
    NoteInaccessible(path, readError, false);
    error = NTE_PERM;
    return nullptr;
  } else if (readError == ENOENT) {
    error = NTE_NO_KEY;  // removed since it was looked at: gone, not damaged
    return nullptr;
  }
  // A read error that is neither a permission nor a missing file also ends up here with an empty
  // key, and is noted as damage with NTE_BAD_KEY.
  if (!key || !KeyPairIsWhole(key.get())) {
    NoteDamagedKeyFile(path);
    error = unreadKind ? NTE_BAD_ALGID : NTE_BAD_KEY;
    return nullptr;
  }
  return key;
}

bool KeyIsCertificates(EVP_PKEY* key, const uint8_t* certDer, size_t certSize) {
  // The size is bounded before it is cast to the long that d2i_X509 takes.
  if (key == nullptr || certDer == nullptr || certSize == 0 || certSize > kMaxStoreFileSize) return false;
  const unsigned char* p = certDer;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certSize)), X509_free);
  if (!cert) return false;
  // Borrowed from the certificate, so it is not freed here and is valid only while cert lives.
  EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
  // EVP_PKEY_eq compares the public halves (and the domain parameters) only.
  return certKey != nullptr && EVP_PKEY_eq(certKey, key) == 1;
}

int KeyBits(EVP_PKEY* key) { return key == nullptr ? 0 : EVP_PKEY_get_bits(key); }

bool KeyHasPrivate(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key, "d", &d) != 1) return false;
  // Only the presence of the number matters; the copy libcrypto allocated is cleared at once.
  BN_clear_free(d);
  return true;
}

namespace {
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// saltLength chooses the scheme: zero or more means PSS with that many salt bytes, and a negative
// value means PKCS#1 v1.5. Zero is therefore PSS without salt, not a default.
bool SetupSignature(EVP_PKEY_CTX* ctx, const EVP_MD* md, int saltLength) {
  if (saltLength >= 0) {
    // The order matters: libcrypto refuses a salt length until PSS padding is set. PSS also needs
    // a digest, so a null md fails here.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 && md != nullptr &&
           EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLength) == 1;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) return false;
  // With PKCS#1 v1.5 a null md is allowed: libcrypto then pads the input as it is, without adding
  // a DigestInfo, so the caller must have put one in front if the signature needs it.
  return md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
}
}  // namespace

std::optional<Bytes> RsaSign(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, int saltLength) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !SetupSignature(ctx.get(), md, saltLength)) return std::nullopt;
  size_t len = 0;
  // The call without a buffer only reports the largest size, 256 bytes for a 2048-bit key; the
  // second call signs and sets the length really used.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, hash, hashSize) != 1) return std::nullopt;
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash, hashSize) != 1) return std::nullopt;
  sig.resize(len);
  return sig;
}

// A signature that does not match and a failure to set up the check both give false, and the
// caller cannot tell them apart.
bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, const uint8_t* sig, size_t sigSize,
               int saltLength) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || !SetupSignature(ctx.get(), md, saltLength)) return false;
  return EVP_PKEY_verify(ctx.get(), sig, sigSize, hash, hashSize) == 1;
}

// libcrypto returns an ECDSA signature as a DER structure of two integers. This turns it into r
// followed by s, each at the fixed width of the curve, the form EcVerify takes back.
std::optional<Bytes> EcSign(EVP_PKEY* key, const uint8_t* hash, size_t hashSize) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &len, hash, hashSize) != 1)
    return std::nullopt;
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, hash, hashSize) != 1) return std::nullopt;
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                          ECDSA_SIG_free);
  if (!sig) return std::nullopt;
  // Rounds the bits up to whole bytes: 256 bits give 32 and a 64-byte signature, 521 bits give 66
  // and a 132-byte one.
  const int half = (EVP_PKEY_get_bits(key) + 7) / 8;
  Bytes out(static_cast<size_t>(2 * half));
  // Pads with zeros on the left, because r or s can be shorter than the field; without that, s
  // would not start at the middle.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), half) != half ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + half, half) != half)
    return std::nullopt;
  return out;
}

bool EcVerify(EVP_PKEY* key, const uint8_t* hash, size_t hashSize, const uint8_t* sig, size_t sigSize) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  const size_t half = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
  // Both halves must have the full width. A shorter or longer signature is refused before anything
  // is read from it.
  if (sigSize != 2 * half) return false;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> value(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(sig, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(sig + half, static_cast<int>(half), nullptr);
  // On success ECDSA_SIG_set0 makes value the owner of r and s, so they are freed by hand only on
  // this failing path.
  if (!value || r == nullptr || s == nullptr || ECDSA_SIG_set0(value.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(value.get(), &der);
  if (derLen <= 0) return false;
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), hash, hashSize) == 1;
  OPENSSL_free(der);
  return ok;
}

PKey EcPublic(const char* group, const uint8_t* x, const uint8_t* y, size_t coordinateSize) {
  // The point in uncompressed form: the byte 0x04, then x, then y. With 32-byte coordinates that
  // makes 65 bytes. Both coordinates must already be padded to coordinateSize.
  Bytes point{0x04};
  point.insert(point.end(), x, x + coordinateSize);
  point.insert(point.end(), y, y + coordinateSize);
  // The parameters only point at group and point, so both have to outlive the EVP_PKEY_fromdata
  // call. A length of 0 for the group name lets libcrypto measure the string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  return Adopt(key);
}

std::string EcCurveName(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return {};
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return {};
  std::string group(name, len);
  // Only these three curves are named; a key on another curve gives the same empty string as a
  // null key or one that is not EC.
  for (const char* known : {"prime256v1", "secp384r1", "secp521r1"})
    if (group == known) return group;
  return {};
}

bool IsHashLength(size_t size) {
  // The 36 bytes of the joined MD5 and SHA-1 hash, which HashByAlgId knows, are not in this list.
  for (size_t known : {16u, 20u, 28u, 32u, 48u, 64u})
    if (size == known) return true;
  return false;
}

std::optional<Bytes> RsaCrypt(EVP_PKEY* key, bool encrypt, int padding, const uint8_t* in, size_t inSize,
                              const EVP_MD* oaepMd, const Bytes& label) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return std::nullopt;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return std::nullopt;
  // For other paddings oaepMd and label are ignored. A null oaepMd leaves libcrypto's default
  // digest in place; a given one is used for both the label hash and the mask generation.
  if (padding == RSA_PKCS1_OAEP_PADDING) {
    if (oaepMd != nullptr &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaepMd) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaepMd) != 1))
      return std::nullopt;
    if (!label.empty()) {
      // On success the context takes the label over and frees it itself, so it is given a copy
      // from libcrypto's allocator; only a failure leaves the copy to be freed here.
      auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
      if (copy == nullptr || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) != 1) {
        OPENSSL_free(copy);
        return std::nullopt;
      }
    }
  }
  size_t len = 0;
  auto run = [&](uint8_t* out, size_t* outLen) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, outLen, in, inSize) : EVP_PKEY_decrypt(ctx.get(), out, outLen, in, inSize);
  };
  if (run(nullptr, &len) != 1) return std::nullopt;
  Bytes out(len);
  if (run(out.data(), &len) != 1) return std::nullopt;
  // The first run reports an upper bound. A decrypted text is shorter than the modulus because the
  // padding is gone, so the buffer is cut to the length the second run gave.
  out.resize(len);
  return out;
}

namespace rsa {

BOOL IsExactCertificate(const BYTE* pbDer, DWORD cbDer) {
  const unsigned char* p = pbDer;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cbDer));
  // d2i_X509 stops after one certificate and is content with bytes behind it. Comparing p with the
  // end refuses input that has such a tail.
  bool exact = x != nullptr && p == pbDer + cbDer;
  X509_free(x);
  return exact ? 1 : 0;
}

BOOL Sha1Digest(const BYTE* pbData, DWORD cbData, BYTE* pbSha1) {
  unsigned int len = 0;
  // pbSha1 must have room for the 20 bytes of a SHA-1 hash; no length is passed in to check that.
  return EVP_Digest(pbData, cbData, pbSha1, &len, EVP_sha1(), nullptr) == 1 ? 1 : 0;
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
