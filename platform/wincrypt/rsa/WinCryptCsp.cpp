// Cryptographic service providers: the providers and what each announces, contexts on containers
// of keys/csp (one folder per container, shared by every provider type as the system shares
// them), and keys: a container's own, imported public keys, and symmetric keys.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/rsa/internal/WinCryptCspObjects.h"

namespace selvaro::wincrypt {

namespace fs = std::filesystem;

namespace {

// These two names are constants of their own because Algorithms compares against them to tell a
// base provider from the enhanced ones of the same type.
constexpr char16_t kBaseName[] = u"Microsoft Base Cryptographic Provider v1.0";
constexpr char16_t kBaseDssDhName[] = u"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider";

// The order is part of the behaviour: DefaultProvider returns the first row of a type. An empty
// name with PROV_RSA_FULL therefore gives the base provider with its 40-bit RC2 and RC4 rows, and
// moving a row can change what callers get by default.
constexpr ProvDef kProviders[] = {
    {kBaseName, PROV_RSA_FULL},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL},
    {u"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL},
    {u"Microsoft RSA Signature Cryptographic Provider", PROV_RSA_SIG},
    {u"Microsoft RSA SChannel Cryptographic Provider", PROV_RSA_SCHANNEL},
    {kAesProviderName, PROV_RSA_AES},
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", PROV_RSA_AES},
    {u"Microsoft Base DSS Cryptographic Provider", PROV_DSS},
    {kBaseDssDhName, PROV_DSS_DH},
    {u"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", PROV_DSS_DH},
    {u"Microsoft DH SChannel Cryptographic Provider", PROV_DH_SCHANNEL},
};

// The rows do more than answer PP_ENUMALGS: OffersAlgorithm searches them when a symmetric key is
// imported, so adding or removing a row also changes which keys a provider accepts. A name and its
// terminator must fit szName of PROV_ENUMALGS, since CryptGetProvParam copies by the name's
// length.
struct AlgRow {
  ALG_ID alg;
  DWORD bits;  // the default key length of a cipher, the hash length, a key pair's default size
  const char* name;
};
// What the providers announce (PP_ENUMALGS), by kind. The base providers keep to the short
// export-era key lengths; only the AES providers hash with SHA-2.
constexpr AlgRow kBaseRsa[] = {
    {CALG_RC2, 40, "RC2"},     {CALG_RC4, 40, "RC4"},           {CALG_DES, 56, "DES"},
    {CALG_SHA1, 160, "SHA-1"}, {CALG_MD2, 128, "MD2"},          {CALG_MD4, 128, "MD4"},
    {CALG_MD5, 128, "MD5"},    {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"}, {CALG_HMAC, 0, "HMAC"},
    {CALG_RSA_SIGN, 512, "RSA_SIGN"}, {CALG_RSA_KEYX, 512, "RSA_KEYX"},
};
// Compared with the base table, RC2 and RC4 go from 40 to 128 bits, the two triple DES rows are
// added and the key pairs go from 512 to 1024 bits.
constexpr AlgRow kEnhancedRsa[] = {
    {CALG_RC2, 128, "RC2"},          {CALG_RC4, 128, "RC4"},       {CALG_DES, 56, "DES"},
    {CALG_3DES_112, 112, "3DES TWO KEY"}, {CALG_3DES, 168, "3DES"}, {CALG_SHA1, 160, "SHA-1"},
    {CALG_MD2, 128, "MD2"},          {CALG_MD4, 128, "MD4"},       {CALG_MD5, 128, "MD5"},
    {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"}, {CALG_HMAC, 0, "HMAC"}, {CALG_RSA_SIGN, 1024, "RSA_SIGN"},
    {CALG_RSA_KEYX, 1024, "RSA_KEYX"},
};
constexpr AlgRow kAesRsa[] = {
    {CALG_RC2, 128, "RC2"},          {CALG_RC4, 128, "RC4"},       {CALG_DES, 56, "DES"},
    {CALG_3DES_112, 112, "3DES TWO KEY"}, {CALG_3DES, 168, "3DES"}, {CALG_SHA1, 160, "SHA-1"},
    {CALG_SHA_256, 256, "SHA-256"},  {CALG_SHA_384, 384, "SHA-384"}, {CALG_SHA_512, 512, "SHA-512"},
    {CALG_MD2, 128, "MD2"},          {CALG_MD4, 128, "MD4"},       {CALG_MD5, 128, "MD5"},
    {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"}, {CALG_HMAC, 0, "HMAC"}, {CALG_RSA_SIGN, 1024, "RSA_SIGN"},
    {CALG_RSA_KEYX, 1024, "RSA_KEYX"}, {CALG_AES_128, 128, "AES 128"}, {CALG_AES_192, 192, "AES 192"},
    {CALG_AES_256, 256, "AES 256"},
};
// There is no cipher row, so importing a cipher key into a context of this provider ends in
// NTE_BAD_ALGID.
constexpr AlgRow kSignatureRsa[] = {
    {CALG_SHA1, 160, "SHA-1"}, {CALG_MD2, 128, "MD2"}, {CALG_MD4, 128, "MD4"}, {CALG_MD5, 128, "MD5"},
    {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"}, {CALG_RSA_SIGN, 1024, "RSA_SIGN"},
};
// A length of 0 marks entries that have no fixed size of their own. The two master secrets are
// listed with 384 bits, which is 48 bytes.
constexpr AlgRow kSchannelRsa[] = {
    {CALG_RC2, 128, "RC2"}, {CALG_RC4, 128, "RC4"}, {CALG_DES, 56, "DES"}, {CALG_3DES_112, 112, "3DES TWO KEY"},
    {CALG_3DES, 168, "3DES"}, {CALG_SHA1, 160, "SHA-1"}, {CALG_MD5, 128, "MD5"},
    {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"}, {CALG_HMAC, 0, "HMAC"}, {CALG_RSA_SIGN, 1024, "RSA_SIGN"},
    {CALG_RSA_KEYX, 1024, "RSA_KEYX"}, {CALG_SSL3_MASTER, 384, "SSL3 MASTER"},
    {CALG_SCHANNEL_MASTER_HASH, 0, "SCH MASTER HASH"}, {CALG_SCHANNEL_MAC_KEY, 0, "SCH MAC KEY"},
    {CALG_SCHANNEL_ENC_KEY, 0, "SCH ENC KEY"}, {CALG_TLS1_MASTER, 384, "TLS1 MASTER"}, {CALG_TLS1PRF, 0, "TLS1 PRF"},
};
constexpr AlgRow kDss[] = {
    {CALG_SHA1, 160, "SHA-1"}, {CALG_MD5, 128, "MD5"}, {CALG_DSS_SIGN, 1024, "DSA_SIGN"},
};
// Static and ephemeral Diffie-Hellman are separate ids that carry the same name, so a caller has
// to tell them apart by aiAlgid.
constexpr AlgRow kBaseDssDh[] = {
    {CALG_RC2, 40, "RC2"},     {CALG_RC4, 40, "RC4"},           {CALG_DES, 56, "DES"},
    {CALG_SHA1, 160, "SHA-1"}, {CALG_MD5, 128, "MD5"},          {CALG_DSS_SIGN, 1024, "DSA_SIGN"},
    {CALG_DH_SF, 512, "DH_KEYX"}, {CALG_DH_EPHEM, 512, "DH_KEYX"},
};
constexpr AlgRow kEnhancedDssDh[] = {
    {CALG_RC2, 128, "RC2"},    {CALG_RC4, 128, "RC4"},     {CALG_DES, 56, "DES"},
    {CALG_3DES_112, 112, "3DES TWO KEY"}, {CALG_3DES, 168, "3DES"}, {CALG_SHA1, 160, "SHA-1"},
    {CALG_MD5, 128, "MD5"},    {CALG_DSS_SIGN, 1024, "DSA_SIGN"}, {CALG_DH_SF, 1024, "DH_KEYX"},
    {CALG_DH_EPHEM, 1024, "DH_KEYX"},
};
constexpr AlgRow kDhSchannel[] = {
    {CALG_RC2, 128, "RC2"}, {CALG_RC4, 128, "RC4"}, {CALG_DES, 56, "DES"}, {CALG_3DES, 168, "3DES"},
    {CALG_SHA1, 160, "SHA-1"}, {CALG_MD5, 128, "MD5"}, {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"},
    {CALG_DSS_SIGN, 1024, "DSA_SIGN"}, {CALG_DH_EPHEM, 1024, "DH_KEYX"},
};

// Picks the table by type, and by name only where one type has both a base and an enhanced
// provider. The spans point at constants, so they stay valid for good; an unknown type gives an
// empty span, which offers nothing.
std::span<const AlgRow> Algorithms(const ProvDef& def) {
  // Copied into a string so that == compares the text; comparing the two pointers would not.
  const std::u16string name = def.name;
  switch (def.type) {
    case PROV_RSA_FULL: return name == kBaseName ? std::span<const AlgRow>(kBaseRsa) : std::span<const AlgRow>(kEnhancedRsa);
    case PROV_RSA_SIG: return kSignatureRsa;
    case PROV_RSA_SCHANNEL: return kSchannelRsa;
    case PROV_RSA_AES: return kAesRsa;
    case PROV_DSS: return kDss;
    case PROV_DSS_DH: return name == kBaseDssDhName ? std::span<const AlgRow>(kBaseDssDh) : std::span<const AlgRow>(kEnhancedDssDh);
    case PROV_DH_SCHANNEL: return kDhSchannel;
    default: return {};
  }
}

// Decides which family of key pairs a provider works with: LoadUserKey labels keys by it, and
// CryptImportKey refuses blobs of the other family.
bool IsDss(DWORD type) { return type == PROV_DSS || type == PROV_DSS_DH || type == PROV_DH_SCHANNEL; }

BOOL AnswerText(const std::string& text, BYTE* pbData, DWORD* pdwDataLen) {
  // The size counts the terminating null, so "default" needs 8 bytes.
  return Answer(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, pbData, pdwDataLen);
}

// The container used when the caller names none: the USER environment variable, or "default" if
// that is unset or empty.
std::string DefaultContainer() {
  const char* user = std::getenv("USER");
  return user != nullptr && *user != 0 ? user : "default";
}

}  // namespace

// The usual two-step answer of this API. Without a buffer it reports the size and succeeds; with
// one that is too small it reports the size and fails with ERROR_MORE_DATA; otherwise it copies.
// For an 8-byte value and a 5-byte buffer nothing is copied and *pdwDataLen becomes 8.
BOOL Answer(const uint8_t* value, size_t size, BYTE* pbData, DWORD* pdwDataLen) {
  if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD needed = static_cast<DWORD>(size);
  if (pbData == nullptr) {
    *pdwDataLen = needed;
    return Succeed();
  }
  if (*pdwDataLen < needed) {
    *pdwDataLen = needed;
    return Fail(ERROR_MORE_DATA);
  }
  // An empty value may come with a null pointer, as for KP_CERTIFICATE, and memcpy must not be
  // given one.
  if (size != 0) std::memcpy(pbData, value, size);
  *pdwDataLen = needed;
  return Succeed();
}

// Gives the container's key for one of the two key specs, from the context's proven keys if it is
// there and otherwise from disk. Each call makes a new KeyObj, so settings on one handle do not
// reach another. A null error pointer is allowed.
std::shared_ptr<KeyObj> LoadUserKey(const std::shared_ptr<ProvObj>& prov, DWORD keySpec, DWORD* error) {
  DWORD failure = NTE_NO_KEY;
  if (error != nullptr) *error = failure;
  // A context opened with CRYPT_VERIFYCONTEXT has no folder, so it answers NTE_NO_KEY here, as
  // does a key spec other than the two known ones.
  if (!prov->folder || (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)) return nullptr;
  auto key = std::make_shared<KeyObj>();
  // AT_KEYEXCHANGE is 1 and AT_SIGNATURE is 2, so subtracting 1 gives slots 0 and 1. The check
  // above must come first, or this index could leave the array.
  const ProvObj::ProvenKey& proven = prov->proven[keySpec - 1];
  if (proven.key) {
    key->key = proven.key;
    key->exportable = proven.exportable;
    failure = 0;
  } else {
    key->key = LoadKeyFile(ContainerKeyFile(*prov->folder, keySpec), failure);
    // Exportable is not stored in the key file: the marker file beside it says so by being
    // readable, whatever it contains.
    key->exportable = key->key && ReadFile(ContainerExportMarker(*prov->folder, keySpec)).has_value();
  }
  if (error != nullptr) *error = failure;
  if (!key->key) return nullptr;
  key->isPrivate = true;
  // In a DSS provider both key specs are signing keys; in an RSA provider the spec decides between
  // key exchange and signing.
  key->alg = IsDss(prov->def->type) ? CALG_DSS_SIGN : keySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
  key->prov = prov;
  key->keySpec = keySpec;
  return key;
}

void KeepProvenKey(ProvObj& prov, const KeyObj& key) {
  // An imported key that belongs to no container has no valid key spec and is passed over. For the
  // others the slot is replaced, and LoadUserKey then answers from it without reading the file.
  if (key.keySpec == AT_KEYEXCHANGE || key.keySpec == AT_SIGNATURE) prov.proven[key.keySpec - 1] = {key.key, key.exportable};
}

namespace {

// Writes a public or private key in the Microsoft blob layout. A private blob is secret;
// CryptExportKey wipes it after copying it out.
std::optional<Bytes> BlobOf(EVP_PKEY* key, bool privatePart, ALG_ID alg) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::nullopt;
  std::optional<Bytes> out;
  int ok = privatePart ? i2b_PrivateKey_bio(bio, key) : i2b_PublicKey_bio(bio, key);
  if (ok > 0) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out = Bytes(p, p + n);
    // libcrypto chooses the algorithm id from the kind of key alone and cannot know whether an RSA
    // key is for signing or for exchange. Bytes 4 to 7 are therefore overwritten with the key's
    // own id, lowest byte first: CALG_RSA_SIGN, 0x2400, becomes 00 24 00 00.
    if (out->size() >= 8)
      for (int i = 0; i < 4; ++i) (*out)[4 + i] = static_cast<uint8_t>(alg >> (8 * i));
  }
  BIO_free_all(bio);
  return out;
}

// A symmetric key from a PLAINTEXTKEYBLOB body (its length, then the key).
BOOL ImportPlainKey(const ProvObj& prov, ALG_ID alg, const BYTE* body, DWORD size, DWORD flags,
                    std::shared_ptr<KeyObj>& out) {
  if (size < 4) return Fail(NTE_BAD_DATA);
  DWORD length = ReadDword(body);
  // Written as a subtraction because length comes from the blob: length + 4 could wrap around for
  // a huge value, while size - 4 cannot after the check above. Bytes beyond length are ignored.
  if (length == 0 || length > size - 4) return Fail(NTE_BAD_DATA);
  if (!OffersAlgorithm(*prov.def, alg) || !IsSymmetricAlgorithm(alg)) return Fail(NTE_BAD_ALGID);
  const bool hmac = (flags & CRYPT_IPSEC_HMAC_KEY) != 0;
  // With CRYPT_IPSEC_HMAC_KEY the blob carries an HMAC secret under the name of an RC2 key, and
  // such a secret may have any length but zero. Without the flag the length must suit the cipher.
  if (hmac ? alg != CALG_RC2 : !SymmetricKeySizeFits(alg, length)) return Fail(NTE_BAD_DATA);
  auto key = std::make_shared<KeyObj>();
  key->alg = alg;
  key->secret.assign(body + 4, body + 4 + length);
  // The chain starts from a block of zeros until the caller sets KP_IV.
  key->iv.assign(SymmetricBlockSize(alg), 0);
  key->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  // All bits of the key count at first, 128 for a 16-byte key; for RC2, KP_EFFECTIVE_KEYLEN can
  // change this later.
  key->effectiveBits = length * 8;
  key->hmacKey = hmac;
  out = std::move(key);
  return Succeed();
}

// A symmetric key wrapped (PKCS#1 v1.5, least significant byte first) under a key exchange key
// of a container: the SIMPLEBLOB body after its header.
BOOL ImportWrappedKey(const ProvObj& prov, ALG_ID alg, const BYTE* body, DWORD size, const KeyObj& unwrapper,
                      DWORD flags, std::shared_ptr<KeyObj>& out) {
  // The body opens with the id of the algorithm that wrapped the key, and only RSA key exchange is
  // taken.
  if (size < 4 || ReadDword(body) != CALG_RSA_KEYX) return Fail(NTE_BAD_DATA);
  if (!unwrapper.isPrivate || unwrapper.IsSymmetric() || unwrapper.alg != CALG_RSA_KEYX) return Fail(NTE_BAD_KEY);
  if (!OffersAlgorithm(*prov.def, alg) || !IsSymmetricAlgorithm(alg)) return Fail(NTE_BAD_ALGID);
  // Asked after the blob, the unwrapping key and the algorithm have passed, and before the private
  // key is used, so a request that would fail anyway never gets as far as authorization.
  if (DWORD refused = AuthorizePrivateUse(unwrapper)) return Fail(refused);
  // The blob holds the number with its lowest byte first and libcrypto expects the highest first,
  // so the bytes are turned round before decryption.
  Bytes wrapped = Reversed(body + 4, size - 4);
  auto plain = RsaCrypt(unwrapper.key.get(), false, RSA_PKCS1_PADDING, wrapped.data(), wrapped.size());
  // A failed decryption and a key of the wrong length give the same error. In the second case the
  // recovered bytes are still key material and are wiped.
  if (!plain || !SymmetricKeySizeFits(alg, plain->size())) {
    if (plain) Wipe(*plain);
    return Fail(NTE_BAD_DATA);
  }
  auto key = std::make_shared<KeyObj>();
  key->alg = alg;
  key->secret = std::move(*plain);
  key->iv.assign(SymmetricBlockSize(alg), 0);
  key->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  key->effectiveBits = static_cast<DWORD>(key->secret.size() * 8);
  out = std::move(key);
  return Succeed();
}

BOOL SymmetricKeyParam(const KeyObj& key, DWORD param, BYTE* pbData, DWORD* pdwDataLen) {
  switch (param) {
    case KP_ALGID: return AnswerDword(key.alg, pbData, pdwDataLen);
    case KP_KEYLEN: {
      // DES keys carry parity bits, which the system does not count.
      DWORD bits = static_cast<DWORD>(key.secret.size() * 8);
      // Each byte of a DES key has 7 key bits and 1 parity bit. 8 bytes give 64 / 8 * 7 = 56, 16
      // bytes give 112 and 24 bytes give 168, the same figures the algorithm tables announce.
      if (key.alg == CALG_DES || key.alg == CALG_3DES || key.alg == CALG_3DES_112) bits = bits / 8 * 7;
      return AnswerDword(bits, pbData, pdwDataLen);
    }
    // Reported in bits, while SymmetricBlockSize counts bytes.
    case KP_BLOCKLEN: return AnswerDword(SymmetricBlockSize(key.alg) * 8, pbData, pdwDataLen);
    case KP_IV: return Answer(key.iv.data(), key.iv.size(), pbData, pdwDataLen);
    case KP_MODE: return AnswerDword(key.mode, pbData, pdwDataLen);
    case KP_PADDING: return AnswerDword(key.padding, pbData, pdwDataLen);
    case KP_EFFECTIVE_KEYLEN:
      if (key.alg != CALG_RC2) return Fail(NTE_BAD_TYPE);
      return AnswerDword(key.effectiveBits, pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

// Each failing path returns before the resets at the end, so a refused setting leaves the key and
// any encryption in progress as they were.
BOOL SetSymmetricKeyParam(KeyObj& key, DWORD param, const BYTE* pbData) {
  if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  switch (param) {
    case KP_IV:
      // The IV is one block, read from the caller's buffer as the system reads it.
      key.iv.assign(pbData, pbData + SymmetricBlockSize(key.alg));
      break;
    case KP_MODE: {
      DWORD mode = ReadDword(pbData);
      // A mode is taken only if there is a cipher for this algorithm, mode and key length
      // together, so an unusable mode is refused here and not at the first encryption.
      if (SymmetricCipher(key.alg, mode, key.secret.size()) == nullptr) return Fail(NTE_BAD_DATA);
      key.mode = mode;
      break;
    }
    case KP_PADDING:
      // PKCS5_PADDING is the only padding accepted, so there is nothing to store.
      if (ReadDword(pbData) != PKCS5_PADDING) return Fail(NTE_BAD_DATA);
      break;
    case KP_EFFECTIVE_KEYLEN: {
      DWORD bits = ReadDword(pbData);
      // Only RC2 has an effective length apart from its real one; the range accepted is 1 to 1024
      // bits.
      if (key.alg != CALG_RC2 || bits < 1 || bits > 1024) return Fail(NTE_BAD_DATA);
      key.effectiveBits = bits;
      break;
    }
    default: return Fail(NTE_BAD_TYPE);
  }
  // A changed setting starts the chains afresh.
  key.encrypting.reset();
  key.decrypting.reset();
  return Succeed();
}

}  // namespace

// Copies the key and its settings field by field but leaves out the encrypting and decrypting
// states, so the duplicate has no operation in progress. A new field in KeyObj has to be added
// here as well, or duplicates will lose it.
std::shared_ptr<KeyObj> KeyObj::Duplicate() const {
  auto copy = std::make_shared<KeyObj>();
  copy->key = key;
  copy->alg = alg;
  copy->isPrivate = isPrivate;
  copy->exportable = exportable;
  copy->prov = prov;
  copy->keySpec = keySpec;
  copy->secret = secret;
  copy->iv = iv;
  copy->mode = mode;
  copy->padding = padding;
  copy->effectiveBits = effectiveBits;
  copy->hmacKey = hmacKey;
  return copy;
}

// The whole name must match, including case. The result points into the constant table, so it
// needs no freeing and stays valid; null means no such provider.
const ProvDef* FindProvider(const std::u16string& name) {
  for (const ProvDef& def : kProviders)
    if (name == def.name) return &def;
  return nullptr;
}

const ProvDef* DefaultProvider(DWORD type) {
  for (const ProvDef& def : kProviders)
    if (def.type == type) return &def;
  return nullptr;
}

bool OffersAlgorithm(const ProvDef& def, ALG_ID alg) {
  for (const AlgRow& row : Algorithms(def))
    if (row.alg == alg) return true;
  return false;
}

bool MakeContainer(const fs::path& container) { return MakeFolder(container) && IsPlainFolder(container); }

// Saves the key as PEM and, if it may be exported, adds the marker that LoadUserKey looks for.
// Both callers' needs meet in the result: false means that at least one of the files needed was
// not written.
bool WriteContainerKey(const fs::path& container, DWORD keySpec, EVP_PKEY* key, bool exportable) {
  auto pem = KeyPem(key);
  bool ok = pem && WriteFile(ContainerKeyFile(container, keySpec), pem->data(), pem->size());
  // Wiped whether or not the write succeeded, since the PEM holds the private key in clear.
  if (pem) Wipe(*pem);
  if (!ok) return false;
  // The marker is an empty file; its existence is all that is read. It is written after the key,
  // so a failed key write never leaves a new marker behind.
  if (exportable && !WriteFile(ContainerExportMarker(container, keySpec), nullptr, 0)) return false;
  return true;
}

namespace rsa {

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phProv = 0;
  // A nonzero answer ends the call with that error before the flags, the provider or the store
  // folder are looked at.
  if (DWORD fault = InjectedFault("CryptAcquireContextW")) return Fail(fault);
  constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
  // Flags outside the known set are refused and not ignored, so a caller is not left believing
  // that an unsupported option took effect.
  if ((dwFlags & ~kKnown) != 0) return Fail(NTE_BAD_FLAGS);
  const ProvDef* def = nullptr;
  std::u16string provName = szProvider == nullptr ? u"" : szProvider;
  // A null and an empty name mean the same: the default provider of the type. A given name must
  // exist and also be of the type asked for, and each of these failures has its own error code.
  if (provName.empty()) {
    def = DefaultProvider(dwProvType);
    if (def == nullptr) return Fail(NTE_PROV_TYPE_NOT_DEF);
  } else {
    def = FindProvider(provName);
    if (def == nullptr) return Fail(NTE_KEYSET_NOT_DEF);
    if (def->type != dwProvType) return Fail(NTE_PROV_TYPE_NO_MATCH);
  }
  auto prov = std::make_shared<ProvObj>();
  prov->def = def;
  std::string container = ToUtf8(szContainer);
  bool machine = (dwFlags & CRYPT_MACHINE_KEYSET) != 0;
  prov->machine = machine;
  prov->silent = (dwFlags & CRYPT_SILENT) != 0;
  // CRYPT_VERIFYCONTEXT is made of several bits, so the whole mask is compared; testing for
  // nonzero would be true with only one of them set. Such a context has no container and returns
  // before the store folder is locked.
  if ((dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    if (!container.empty() || (dwFlags & CRYPT_DELETEKEYSET) != 0) return Fail(NTE_BAD_FLAGS);
    *phProv = AddHandle(prov);
    return Succeed();
  }
  if (container.empty()) container = DefaultContainer();
  // Creating or deleting a container is a change of the store folder.
  FolderLock lock;
  // The lock is taken before the existence check and kept until the function returns, so that
  // checking and then creating or deleting happen as one step for others who take the same lock.
  if (!lock.Held()) return 0;
  auto folder = CspContainerPath(container, machine);
  if (!folder) return 0;
  bool exists = IsPlainFolder(*folder);
  // Deleting gives no context back: *phProv stays 0 even on success, and there is nothing to
  // release.
  if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
    if (!exists) return Fail(NTE_BAD_KEYSET);
    if (!RemoveContainer(*folder)) return Fail(NTE_PERM);
    return Succeed();
  }
  if ((dwFlags & CRYPT_NEWKEYSET) != 0) {
    // A new key set never takes over an existing container; without the flag the reverse holds and
    // a missing container is the error.
    if (exists) return Fail(NTE_EXISTS);
    if (!MakeContainer(*folder)) return Fail(NTE_PERM);
  } else if (!exists) {
    return Fail(NTE_BAD_KEYSET);
  } else if (faccessat(AT_FDCWD, folder->c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    // A container the user may not read would answer that it holds no key.
    const int error = errno;
    if (IsPermissionError(error)) NoteInaccessible(*folder, error, false);
    return Fail(FileError(error));
  }
  prov->container = container;
  // The folder is what marks a context as having a container: LoadUserKey and CryptImportKey look
  // at it before they touch key files.
  prov->folder = *folder;
  *phProv = AddHandle(prov);
  return Succeed();
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  // The handle goes only when the last reference is released. After one CryptContextAddRef the
  // first release leaves it usable and the second removes it. Nonzero flags fail above without
  // giving up a reference.
  if (--prov->refs == 0) RemoveHandle(hProv, Kind::Prov);
  return Succeed();
}

BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (pdwReserved != nullptr || dwFlags != 0) return Fail(ERROR_INVALID_PARAMETER);
  ++prov->refs;
  return Succeed();
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  switch (dwParam) {
    case PP_ENUMALGS: {
      auto rows = Algorithms(*prov->def);
      // The context remembers where its enumeration stands, separately for algorithms and
      // containers. CRYPT_FIRST starts again from the top.
      size_t index = (dwFlags & CRYPT_FIRST) != 0 ? 0 : prov->nextAlg;
      if (index >= rows.size()) return Fail(ERROR_NO_MORE_ITEMS);
      // Zeroed first, because the whole record is copied out and the part of szName behind a short
      // name would otherwise hold leftover bytes.
      PROV_ENUMALGS record{};
      record.aiAlgid = rows[index].alg;
      record.dwBitLen = rows[index].bits;
      record.dwNameLen = static_cast<DWORD>(std::strlen(rows[index].name) + 1);
      std::memcpy(record.szName, rows[index].name, record.dwNameLen);
      BOOL ok = Answer(reinterpret_cast<const uint8_t*>(&record), sizeof record, pbData, pdwDataLen);
      // Moves on only when a record was really delivered. A size query or a buffer that is too
      // small leaves the position alone, so the next call gives the same entry and none is
      // skipped.
      if (ok && pbData != nullptr) prov->nextAlg = index + 1;
      return ok;
    }
    case PP_ENUMCONTAINERS: {
      auto keys = SubFolder({"keys", prov->machine ? "csp-machine" : "csp"});
      if (!keys) return 0;
      std::vector<std::string> names;
      std::error_code ec;
      // The error code form does not throw if the folder cannot be opened; the loop then finds
      // nothing and the caller gets ERROR_NO_MORE_ITEMS.
      for (const auto& item : fs::directory_iterator(*keys, ec))
        if (auto name = FromHex(item.path().filename().string()); name && IsPlainFolder(item.path()))
          names.push_back(*name);  // a folder not named as containers are is no container
      // The directory gives its entries in no fixed order and is read anew on each call, so the
      // names are sorted to make an index mean the same container from one call to the next.
      std::sort(names.begin(), names.end());
      size_t index = (dwFlags & CRYPT_FIRST) != 0 ? 0 : prov->nextContainer;
      if (index >= names.size()) return Fail(ERROR_NO_MORE_ITEMS);
      BOOL ok = AnswerText(names[index], pbData, pdwDataLen);
      if (ok && pbData != nullptr) prov->nextContainer = index + 1;
      return ok;
    }
    case PP_NAME:
      return AnswerText(ToUtf8(prov->def->name), pbData, pdwDataLen);
    case PP_CONTAINER:
      // Only a context opened with CRYPT_VERIFYCONTEXT has no container name; the others carry at
      // least the default one.
      if (prov->container.empty()) return Fail(NTE_BAD_KEYSET);
      return AnswerText(prov->container, pbData, pdwDataLen);
    case PP_PROVTYPE:
      return AnswerDword(prov->def->type, pbData, pdwDataLen);
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  // The one parameter that works without a context, so it is handled before the handle is looked
  // up; with a handle it falls through to NTE_BAD_TYPE.
  if (dwParam == PP_CLIENT_HWND && hProv == 0) {
    // The parent of every PIN prompt of the process from now on.
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD fault = InjectedFault("CryptSetProvParam")) return Fail(fault);
    SetClientWindow(ReadDword(pbData));
    return Succeed();
  }
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (DWORD fault = InjectedFault("CryptSetProvParam")) return Fail(fault);
  if (dwParam == PP_KEYEXCHANGE_PIN || dwParam == PP_SIGNATURE_PIN) {
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Kept for the context's life and checked when a private key is used; an empty PIN clears.
    Bytes& pin = prov->pins[dwParam == PP_SIGNATURE_PIN ? 1 : 0];
    // The old PIN is overwritten before the new one is assigned, since assign alone could leave
    // parts of it in memory.
    Wipe(pin);
    // The PIN arrives as text ended by a null, which is not stored. An empty text gives length 0
    // and so an empty PIN.
    pin.assign(pbData, pbData + std::strlen(reinterpret_cast<const char*>(pbData)));
    return Succeed();
  }
  return Fail(NTE_BAD_TYPE);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  std::lock_guard guard(Lock());
  if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phUserKey = 0;
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (DWORD fault = InjectedFault("CryptGetUserKey")) return Fail(fault);
  DWORD error = 0;
  // Opening the key does not ask for authorization; the error code comes straight from
  // LoadUserKey, so a missing, forbidden or damaged key file can be told apart by the caller.
  auto key = LoadUserKey(prov, dwKeySpec, &error);
  if (!key) return Fail(error);
  *phUserKey = AddHandle(key);
  return Succeed();
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key) return Fail(ERROR_INVALID_HANDLE);
  if (key->IsSymmetric()) return SymmetricKeyParam(*key, dwParam, pbData, pdwDataLen);
  switch (dwParam) {
    case KP_ALGID: return AnswerDword(key->alg, pbData, pdwDataLen);
    case KP_KEYLEN:
    // For a key pair both questions have the same answer, the size of the key in bits.
    case KP_BLOCKLEN: return AnswerDword(static_cast<DWORD>(KeyBits(key->key.get())), pbData, pdwDataLen);
    // Succeeds with a length of 0, so a caller sees an absent certificate and not an error.
    case KP_CERTIFICATE: return Answer(nullptr, 0, pbData, pdwDataLen);  // keys here carry no certificate
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key) return Fail(ERROR_INVALID_HANDLE);
  if (key->IsSymmetric()) return SetSymmetricKeyParam(*key, dwParam, pbData);
  return Fail(NTE_BAD_TYPE);  // public-key keys have no IV, mode or padding to set
}

BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
  std::lock_guard guard(Lock());
  if (phKey == nullptr || pdwReserved != nullptr || dwFlags != 0) return Fail(ERROR_INVALID_PARAMETER);
  *phKey = 0;
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key) return Fail(ERROR_INVALID_HANDLE);
  *phKey = AddHandle(key->Duplicate());
  return Succeed();
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  std::lock_guard guard(Lock());
  if (!RemoveHandle(hKey, Kind::Key)) return Fail(ERROR_INVALID_HANDLE);
  return Succeed();
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey) {
  std::lock_guard guard(Lock());
  if (phKey == nullptr || pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phKey = 0;
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (DWORD fault = InjectedFault("CryptImportKey")) return Fail(fault);
  if ((dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_NO_SALT | CRYPT_IPSEC_HMAC_KEY)) != 0)
    return Fail(NTE_BAD_FLAGS);
  // The 8-byte blob header: type, version 2, two reserved zero bytes, then the algorithm id. The
  // length is checked first so that the bytes read here and just below exist.
  if (dwDataLen < 8 || pbData[1] != 2 || pbData[2] != 0 || pbData[3] != 0) return Fail(NTE_BAD_DATA);
  ALG_ID alg = ReadDword(pbData + 4);
  std::shared_ptr<KeyObj> key;
  if (pbData[0] == PLAINTEXTKEYBLOB) {
    // A plain key is not wrapped, so naming a key to unwrap it with is an error and not something
    // to ignore.
    if (hPubKey != 0) return Fail(NTE_BAD_KEY);
    if (!ImportPlainKey(*prov, alg, pbData + 8, dwDataLen - 8, dwFlags, key)) return 0;
    *phKey = AddHandle(key);
    return Succeed();
  }
  if (pbData[0] == SIMPLEBLOB) {
    auto unwrapper = Find<KeyObj>(hPubKey, Kind::Key);
    // No handle at all means the caller forgot the unwrapping key; a handle that is not a key is
    // reported as invalid.
    if (!unwrapper) return Fail(hPubKey == 0 ? NTE_BAD_KEY : ERROR_INVALID_HANDLE);
    if (!ImportWrappedKey(*prov, alg, pbData + 8, dwDataLen - 8, *unwrapper, dwFlags, key)) return 0;
    *phKey = AddHandle(key);
    return Succeed();
  }
  if (pbData[0] != PUBLICKEYBLOB && pbData[0] != PRIVATEKEYBLOB) return Fail(NTE_BAD_TYPE);
  if (hPubKey != 0) return Fail(NTE_BAD_KEY);
  bool dssKey = alg == CALG_DSS_SIGN;
  // The blob's family must match the provider's: a DSS key is refused by an RSA provider and an
  // RSA key by a DSS one, with the same error as an algorithm that is neither.
  if (dssKey != IsDss(prov->def->type) || (!dssKey && alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN))
    return Fail(NTE_BAD_ALGID);
  // The parser gets the whole blob, header included, and moves p along, so a copy of the pointer
  // is passed and pbData stays as it was.
  const unsigned char* p = pbData;
  bool isPrivate = pbData[0] == PRIVATEKEYBLOB;
  PKey pkey = Adopt(isPrivate ? b2i_PrivateKey(&p, dwDataLen) : b2i_PublicKey(&p, dwDataLen));
  if (!pkey) return Fail(NTE_BAD_DATA);
  key = std::make_shared<KeyObj>();
  key->key = pkey;
  key->alg = alg;
  key->isPrivate = isPrivate;
  key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  // A private key imported into a context with a container is saved there. Without a container it
  // lives only in the KeyObj behind the handle, and a public key is never written.
  if (isPrivate && prov->folder) {
    FolderLock lock;
    if (!lock.Held()) return 0;
    DWORD keySpec = alg == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE;
    // The key proven before is no longer the container's: the new one must be proven anew.
    prov->proven[keySpec - 1] = {};
    // By now the old proven key has been dropped, so even if this write fails LoadUserKey has to
    // go back to the files and cannot answer from the earlier key.
    if (!WriteContainerKey(*prov->folder, keySpec, pkey.get(), key->exportable)) return Fail(NTE_PERM);
    // Ties the key to its context and slot, as LoadUserKey does for a key read from disk.
    key->prov = prov;
    key->keySpec = keySpec;
  }
  *phKey = AddHandle(key);
  return Succeed();
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD /*dwFlags*/, BYTE* pbData,
                    DWORD* pdwDataLen) {
  std::lock_guard guard(Lock());
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key) return Fail(ERROR_INVALID_HANDLE);
  if (hExpKey != 0) return Fail(NTE_BAD_KEY);
  if (key->IsSymmetric()) return Fail(NTE_BAD_TYPE);  // a symmetric key leaves only wrapped, which has no need here
  std::optional<Bytes> blob;
  if (dwBlobType == PUBLICKEYBLOB) {
    // The key's own algorithm id is passed on, so an exported signing key still says that it
    // signs.
    blob = BlobOf(key->key.get(), false, key->alg);
  } else if (dwBlobType == PRIVATEKEYBLOB) {
    // Two conditions: the handle must hold a private half, and the key must have been marked
    // exportable when it was imported or loaded.
    if (!key->isPrivate || !key->exportable) return Fail(NTE_BAD_KEY_STATE);
    // A size query reveals nothing; the key itself needs the container's PIN.
    if (pbData != nullptr)
      if (DWORD refused = AuthorizePrivateUse(*key)) return Fail(refused);
    blob = BlobOf(key->key.get(), true, key->alg);
  } else {
    return Fail(NTE_BAD_TYPE);
  }
  if (!blob) return Fail(NTE_BAD_KEY);
  BOOL ok = Answer(blob->data(), blob->size(), pbData, pdwDataLen);
  // Answer has already copied what the caller may have, so this copy is wiped whether or not the
  // buffer was large enough.
  Wipe(*blob);
  return ok;
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
