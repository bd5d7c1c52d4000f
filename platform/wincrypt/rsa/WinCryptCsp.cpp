// Cryptographic service providers: contexts on containers of keys/csp (one folder per container,
// shared by every RSA provider type as the system shares them), keys, hashes and signatures.
// Signatures and encrypted data come out least significant byte first, as the system gives them.
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"
#include "platform/wincrypt/rsa/internal/WinCryptProviders.h"

namespace selvaro::wincrypt {

namespace fs = std::filesystem;

namespace {

constexpr ProvDef kProviders[] = {
    {u"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL},
    {u"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL},
    {u"Microsoft RSA Signature Cryptographic Provider", PROV_RSA_SIG},
    {u"Microsoft RSA SChannel Cryptographic Provider", PROV_RSA_SCHANNEL},
    {kAesProviderName, PROV_RSA_AES},
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", PROV_RSA_AES},
    {u"Microsoft Base DSS Cryptographic Provider", PROV_DSS},
    {u"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", PROV_DSS_DH},
    {u"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", PROV_DSS_DH},
};

struct AlgRow {
  ALG_ID alg;
  DWORD bits;
  const char* name;
};
constexpr AlgRow kRsaAlgs[] = {
    {CALG_SHA1, 160, "SHA-1"}, {CALG_MD5, 128, "MD5"}, {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"},
    {CALG_RSA_SIGN, 1024, "RSA_SIGN"}, {CALG_RSA_KEYX, 1024, "RSA_KEYX"},
};
constexpr AlgRow kAesExtra[] = {
    {CALG_SHA_256, 256, "SHA-256"}, {CALG_SHA_384, 384, "SHA-384"}, {CALG_SHA_512, 512, "SHA-512"},
};
constexpr AlgRow kDssAlgs[] = {
    {CALG_SHA1, 160, "SHA-1"}, {CALG_MD5, 128, "MD5"}, {CALG_DSS_SIGN, 1024, "DSA_SIGN"},
};

bool IsDss(DWORD type) { return type == PROV_DSS || type == PROV_DSS_DH; }

std::vector<AlgRow> Algorithms(DWORD type) {
  std::vector<AlgRow> rows;
  if (IsDss(type)) return {std::begin(kDssAlgs), std::end(kDssAlgs)};
  rows.assign(std::begin(kRsaAlgs), std::end(kRsaAlgs));
  if (type == PROV_RSA_AES) rows.insert(rows.begin() + 2, std::begin(kAesExtra), std::end(kAesExtra));
  return rows;
}

struct ProvObj : Object {
  ProvObj() : Object(Kind::Prov) {}
  const ProvDef* def = nullptr;
  std::string container;           // empty for a verify-only context
  bool machine = false;            // CRYPT_MACHINE_KEYSET: the machine's containers
  std::optional<fs::path> folder;  // the container's folder
  int refs = 1;
  size_t nextAlg = 0;
  size_t nextContainer = 0;
};

struct KeyObj : Object {
  KeyObj() : Object(Kind::Key) {}
  PKey key;
  ALG_ID alg = 0;
  bool isPrivate = false;
  bool exportable = false;
};

struct HashObj : Object {
  HashObj() : Object(Kind::Hash) {}
  ~HashObj() override { EVP_MD_CTX_free(ctx); }
  ALG_ID alg = 0;
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  Bytes value;
  bool finished = false;
  std::shared_ptr<ProvObj> prov;
};

// Copies `value` to the caller's buffer with the two-call size protocol.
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
  if (size != 0) std::memcpy(pbData, value, size);
  *pdwDataLen = needed;
  return Succeed();
}
BOOL AnswerDword(DWORD v, BYTE* pbData, DWORD* pdwDataLen) {
  return Answer(reinterpret_cast<const uint8_t*>(&v), sizeof v, pbData, pdwDataLen);
}
BOOL AnswerText(const std::string& text, BYTE* pbData, DWORD* pdwDataLen) {
  return Answer(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, pbData, pdwDataLen);
}

std::string DefaultContainer() {
  const char* user = std::getenv("USER");
  return user != nullptr && *user != 0 ? user : "default";
}

fs::path ExportMarker(const fs::path& container, DWORD keySpec) {
  return container / (std::to_string(keySpec) + ".exportable");
}

std::shared_ptr<KeyObj> LoadUserKey(const ProvObj& prov, DWORD keySpec) {
  if (!prov.folder || (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)) return nullptr;
  auto pem = ReadFile(ContainerKeyFile(*prov.folder, keySpec));
  if (!pem) return nullptr;
  auto key = std::make_shared<KeyObj>();
  key->key = ReadKeyPem(*pem);
  if (!key->key) return nullptr;
  key->isPrivate = true;
  key->alg = IsDss(prov.def->type) ? CALG_DSS_SIGN : keySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
  key->exportable = ReadFile(ExportMarker(*prov.folder, keySpec)).has_value();
  return key;
}

Bytes Reversed(const uint8_t* data, size_t size) { return Bytes(std::reverse_iterator(data + size), std::reverse_iterator(data)); }

std::optional<Bytes> BlobOf(EVP_PKEY* key, bool privatePart, ALG_ID alg) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::nullopt;
  std::optional<Bytes> out;
  int ok = privatePart ? i2b_PrivateKey_bio(bio, key) : i2b_PublicKey_bio(bio, key);
  if (ok > 0) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out = Bytes(p, p + n);
    if (out->size() >= 8)
      for (int i = 0; i < 4; ++i) (*out)[4 + i] = static_cast<uint8_t>(alg >> (8 * i));
  }
  BIO_free(bio);
  return out;
}

bool FinishHash(HashObj& h) {
  if (h.finished) return true;
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(h.ctx, out.data(), &len) != 1) return false;
  out.resize(len);
  h.value = std::move(out);
  h.finished = true;
  return true;
}

}  // namespace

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

fs::path ContainerKeyFile(const fs::path& container, DWORD keySpec) {
  return container / (std::to_string(keySpec) + ".pem");
}

bool MakeContainer(const fs::path& container) { return MakeFolder(container) && IsPlainFolder(container); }

bool WriteContainerKey(const fs::path& container, DWORD keySpec, EVP_PKEY* key, bool exportable) {
  auto pem = KeyPem(key);
  if (!pem || !WriteFile(ContainerKeyFile(container, keySpec), pem->data(), pem->size())) return false;
  if (exportable && !WriteFile(ExportMarker(container, keySpec), nullptr, 0)) return false;
  return true;
}

namespace rsa {

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phProv = 0;
  if (DWORD fault = InjectedFault("CryptAcquireContextW")) return Fail(fault);
  constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
  if ((dwFlags & ~kKnown) != 0) return Fail(NTE_BAD_FLAGS);
  const ProvDef* def = nullptr;
  std::u16string provName = szProvider == nullptr ? u"" : szProvider;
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
  if ((dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    if (!container.empty() || (dwFlags & CRYPT_DELETEKEYSET) != 0) return Fail(NTE_BAD_FLAGS);
    *phProv = AddHandle(prov);
    return Succeed();
  }
  if (container.empty()) container = DefaultContainer();
  // Creating or deleting a container is a change of the store folder.
  FolderLock lock;
  if (!lock.Held()) return 0;
  auto folder = CspContainerPath(container, machine);
  if (!folder) return 0;
  bool exists = IsPlainFolder(*folder);
  if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
    if (!exists) return Fail(NTE_BAD_KEYSET);
    if (!RemoveTree(*folder)) return Fail(NTE_PERM);
    return Succeed();
  }
  if ((dwFlags & CRYPT_NEWKEYSET) != 0) {
    if (exists) return Fail(NTE_EXISTS);
    if (!MakeContainer(*folder)) return Fail(NTE_PERM);
  } else if (!exists) {
    return Fail(NTE_BAD_KEYSET);
  }
  prov->container = container;
  prov->folder = *folder;
  *phProv = AddHandle(prov);
  return Succeed();
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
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
      auto rows = Algorithms(prov->def->type);
      size_t index = (dwFlags & CRYPT_FIRST) != 0 ? 0 : prov->nextAlg;
      if (index >= rows.size()) return Fail(ERROR_NO_MORE_ITEMS);
      PROV_ENUMALGS record{};
      record.aiAlgid = rows[index].alg;
      record.dwBitLen = rows[index].bits;
      record.dwNameLen = static_cast<DWORD>(std::strlen(rows[index].name) + 1);
      std::memcpy(record.szName, rows[index].name, record.dwNameLen);
      BOOL ok = Answer(reinterpret_cast<const uint8_t*>(&record), sizeof record, pbData, pdwDataLen);
      if (ok && pbData != nullptr) prov->nextAlg = index + 1;
      return ok;
    }
    case PP_ENUMCONTAINERS: {
      auto keys = SubFolder({"keys", prov->machine ? "csp-machine" : "csp"});
      if (!keys) return 0;
      std::vector<std::string> names;
      std::error_code ec;
      for (const auto& item : fs::directory_iterator(*keys, ec))
        if (auto name = FromHex(item.path().filename().string()); name && IsPlainFolder(item.path()))
          names.push_back(*name);  // a folder not named as containers are is no container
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
      if (prov->container.empty()) return Fail(NTE_BAD_KEYSET);
      return AnswerText(prov->container, pbData, pdwDataLen);
    case PP_PROVTYPE:
      return AnswerDword(prov->def->type, pbData, pdwDataLen);
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* /*pbData*/, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  if (dwParam == PP_CLIENT_HWND && hProv == 0) return Succeed();  // no dialogs here to parent
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (DWORD fault = InjectedFault("CryptSetProvParam")) return Fail(fault);
  // Keys here carry no PIN: a PIN given is accepted and not kept.
  if (dwParam == PP_KEYEXCHANGE_PIN || dwParam == PP_SIGNATURE_PIN) return Succeed();
  return Fail(NTE_BAD_TYPE);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  std::lock_guard guard(Lock());
  if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phUserKey = 0;
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (DWORD fault = InjectedFault("CryptGetUserKey")) return Fail(fault);
  auto key = LoadUserKey(*prov, dwKeySpec);
  if (!key) return Fail(NTE_NO_KEY);
  *phUserKey = AddHandle(key);
  return Succeed();
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key) return Fail(ERROR_INVALID_HANDLE);
  switch (dwParam) {
    case KP_ALGID: return AnswerDword(key->alg, pbData, pdwDataLen);
    case KP_KEYLEN:
    case KP_BLOCKLEN: return AnswerDword(static_cast<DWORD>(KeyBits(key->key.get())), pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD /*dwParam*/, const BYTE* /*pbData*/, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  if (!Find<KeyObj>(hKey, Kind::Key)) return Fail(ERROR_INVALID_HANDLE);
  return Fail(NTE_BAD_TYPE);  // public-key keys have no IV, mode or padding to set
}

BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
  std::lock_guard guard(Lock());
  if (phKey == nullptr || pdwReserved != nullptr || dwFlags != 0) return Fail(ERROR_INVALID_PARAMETER);
  *phKey = 0;
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key) return Fail(ERROR_INVALID_HANDLE);
  *phKey = AddHandle(std::make_shared<KeyObj>(*key));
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
  if ((dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED)) != 0) return Fail(NTE_BAD_FLAGS);
  if (dwDataLen < 8 || pbData[1] != 2 || pbData[2] != 0 || pbData[3] != 0) return Fail(NTE_BAD_DATA);
  ALG_ID alg = pbData[4] | (pbData[5] << 8) | (pbData[6] << 16) | (static_cast<ALG_ID>(pbData[7]) << 24);
  if (pbData[0] == PLAINTEXTKEYBLOB || pbData[0] == SIMPLEBLOB) return Fail(NTE_BAD_ALGID);  // no symmetric keys here
  if (pbData[0] != PUBLICKEYBLOB && pbData[0] != PRIVATEKEYBLOB) return Fail(NTE_BAD_TYPE);
  if (hPubKey != 0) return Fail(NTE_BAD_KEY);
  bool dssKey = alg == CALG_DSS_SIGN;
  if (dssKey != IsDss(prov->def->type) || (!dssKey && alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN))
    return Fail(NTE_BAD_ALGID);
  const unsigned char* p = pbData;
  bool isPrivate = pbData[0] == PRIVATEKEYBLOB;
  PKey pkey = Adopt(isPrivate ? b2i_PrivateKey(&p, dwDataLen) : b2i_PublicKey(&p, dwDataLen));
  if (!pkey) return Fail(NTE_BAD_DATA);
  auto key = std::make_shared<KeyObj>();
  key->key = pkey;
  key->alg = alg;
  key->isPrivate = isPrivate;
  key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  if (isPrivate && prov->folder) {
    FolderLock lock;
    if (!lock.Held()) return 0;
    DWORD keySpec = alg == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE;
    if (!WriteContainerKey(*prov->folder, keySpec, pkey.get(), key->exportable)) return Fail(NTE_PERM);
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
  std::optional<Bytes> blob;
  if (dwBlobType == PUBLICKEYBLOB) {
    blob = BlobOf(key->key.get(), false, key->alg);
  } else if (dwBlobType == PRIVATEKEYBLOB) {
    if (!key->isPrivate || !key->exportable) return Fail(NTE_BAD_KEY_STATE);
    blob = BlobOf(key->key.get(), true, key->alg);
  } else {
    return Fail(NTE_BAD_TYPE);
  }
  if (!blob) return Fail(NTE_BAD_KEY);
  return Answer(blob->data(), blob->size(), pbData, pdwDataLen);
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  std::lock_guard guard(Lock());
  if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phHash = 0;
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (DWORD fault = InjectedFault("CryptCreateHash")) return Fail(fault);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (hKey != 0) return Fail(NTE_BAD_ALGID);  // keyed hashes need the symmetric keys we do not have
  auto rows = Algorithms(prov->def->type);
  bool offered = std::any_of(rows.begin(), rows.end(), [&](const AlgRow& r) { return r.alg == Algid; });
  const EVP_MD* md = HashByAlgId(Algid);
  if (!offered || md == nullptr) return Fail(NTE_BAD_ALGID);
  auto hash = std::make_shared<HashObj>();
  hash->alg = Algid;
  hash->md = md;
  hash->prov = prov;
  hash->ctx = EVP_MD_CTX_new();
  if (hash->ctx == nullptr || EVP_DigestInit_ex(hash->ctx, md, nullptr) != 1) return Fail(NTE_NO_MEMORY);
  *phHash = AddHandle(hash);
  return Succeed();
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  if (!hash) return Fail(ERROR_INVALID_HANDLE);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (hash->finished) return Fail(NTE_BAD_HASH_STATE);
  if (dwDataLen != 0 && (pbData == nullptr || EVP_DigestUpdate(hash->ctx, pbData, dwDataLen) != 1))
    return Fail(NTE_BAD_DATA);
  return Succeed();
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  if (!hash) return Fail(ERROR_INVALID_HANDLE);
  if (dwParam != HP_HASHVAL) return Fail(NTE_BAD_TYPE);
  if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The system reads exactly the algorithm's hash size from the buffer.
  hash->value.assign(pbData, pbData + EVP_MD_get_size(hash->md));
  hash->finished = true;
  return Succeed();
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  if (!hash) return Fail(ERROR_INVALID_HANDLE);
  switch (dwParam) {
    case HP_ALGID: return AnswerDword(hash->alg, pbData, pdwDataLen);
    case HP_HASHSIZE: return AnswerDword(static_cast<DWORD>(EVP_MD_get_size(hash->md)), pbData, pdwDataLen);
    case HP_HASHVAL:
      if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      if (pbData == nullptr) {  // a size query does not finish the hash
        *pdwDataLen = static_cast<DWORD>(EVP_MD_get_size(hash->md));
        return Succeed();
      }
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

BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID /*Algid*/, HCRYPTHASH hBaseData, DWORD /*dwFlags*/, HCRYPTKEY* phKey) {
  std::lock_guard guard(Lock());
  if (phKey != nullptr) *phKey = 0;
  if (!Find<ProvObj>(hProv, Kind::Prov) || !Find<HashObj>(hBaseData, Kind::Hash)) return Fail(ERROR_INVALID_HANDLE);
  return Fail(NTE_BAD_ALGID);  // derived keys are symmetric keys, which have no stand-in
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR /*szDescription*/, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
  std::lock_guard guard(Lock());
  if (pdwSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  if (!hash) return Fail(ERROR_INVALID_HANDLE);
  if ((dwFlags & ~CRYPT_NOHASHOID) != 0) return Fail(NTE_BAD_FLAGS);
  auto key = LoadUserKey(*hash->prov, dwKeySpec);
  if (!key) return Fail(NTE_NO_KEY);
  if (EVP_PKEY_get_base_id(key->key.get()) != EVP_PKEY_RSA) return Fail(NTE_BAD_KEY);
  DWORD size = static_cast<DWORD>(EVP_PKEY_get_size(key->key.get()));
  if (pbSignature == nullptr) {
    *pdwSigLen = size;
    return Succeed();
  }
  if (*pdwSigLen < size) {
    *pdwSigLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  if (DWORD fault = InjectedFault("CryptSignHashW")) return Fail(fault);
  if (!FinishHash(*hash)) return Fail(NTE_BAD_HASH_STATE);
  const EVP_MD* md = (dwFlags & CRYPT_NOHASHOID) != 0 ? nullptr : hash->md;
  auto sig = RsaSign(key->key.get(), md, hash->value.data(), hash->value.size());
  if (!sig) return Fail(NTE_BAD_HASH);
  Bytes le = Reversed(sig->data(), sig->size());
  std::memcpy(pbSignature, le.data(), le.size());
  *pdwSigLen = static_cast<DWORD>(le.size());
  return Succeed();
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR /*szDescription*/, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto hash = Find<HashObj>(hHash, Kind::Hash);
  auto key = Find<KeyObj>(hPubKey, Kind::Key);
  if (!hash || !key) return Fail(ERROR_INVALID_HANDLE);
  if ((dwFlags & ~CRYPT_NOHASHOID) != 0) return Fail(NTE_BAD_FLAGS);
  if (pbSignature == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!FinishHash(*hash)) return Fail(NTE_BAD_HASH_STATE);
  Bytes be = Reversed(pbSignature, dwSigLen);
  const EVP_MD* md = (dwFlags & CRYPT_NOHASHOID) != 0 ? nullptr : hash->md;
  if (!RsaVerify(key->key.get(), md, hash->value.data(), hash->value.size(), be.data(), be.size()))
    return Fail(NTE_BAD_SIGNATURE);
  return Succeed();
}

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen) {
  std::lock_guard guard(Lock());
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key || pdwDataLen == nullptr) return Fail(key ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  if (hHash != 0) return Fail(NTE_BAD_HASH);
  if ((dwFlags & ~CRYPT_OAEP) != 0) return Fail(NTE_BAD_FLAGS);
  if (!Final) return Fail(NTE_BAD_DATA);  // a public-key encryption is one block
  DWORD size = static_cast<DWORD>(EVP_PKEY_get_size(key->key.get()));
  if (pbData == nullptr) {
    *pdwDataLen = size;
    return Succeed();
  }
  if (dwBufLen < size) {
    *pdwDataLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  int padding = (dwFlags & CRYPT_OAEP) != 0 ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
  auto out = RsaCrypt(key->key.get(), true, padding, pbData, *pdwDataLen, EVP_sha1());
  if (!out) return Fail(NTE_BAD_LEN);
  Bytes le = Reversed(out->data(), out->size());
  std::memcpy(pbData, le.data(), le.size());
  *pdwDataLen = static_cast<DWORD>(le.size());
  return Succeed();
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  std::lock_guard guard(Lock());
  auto key = Find<KeyObj>(hKey, Kind::Key);
  if (!key || pdwDataLen == nullptr || pbData == nullptr)
    return Fail(key ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  if (hHash != 0) return Fail(NTE_BAD_HASH);
  if ((dwFlags & ~CRYPT_OAEP) != 0) return Fail(NTE_BAD_FLAGS);
  if (!Final) return Fail(NTE_BAD_DATA);
  if (!key->isPrivate) return Fail(NTE_NO_KEY);
  if (DWORD fault = InjectedFault("CryptDecrypt")) return Fail(fault);
  Bytes be = Reversed(pbData, *pdwDataLen);
  int padding = (dwFlags & CRYPT_OAEP) != 0 ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
  auto out = RsaCrypt(key->key.get(), false, padding, be.data(), be.size(), EVP_sha1());
  if (!out) return Fail(NTE_BAD_DATA);
  std::memcpy(pbData, out->data(), out->size());
  *pdwDataLen = static_cast<DWORD>(out->size());
  return Succeed();
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
