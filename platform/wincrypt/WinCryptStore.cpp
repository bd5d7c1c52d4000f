// Certificate stores: system stores are folders stores/<NAME> of the store folder holding each
// certificate as <sha1>.cer and its properties as <sha1>.p<id>; memory stores live in the process.
// Stores opened on the same name share one in-process copy, written through to the folder.
// Certificate hashes and the DER check come from the provider module, loaded when first needed.
#include <algorithm>
#include <cstring>
#include <set>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"

namespace selvaro::wincrypt {

namespace fs = std::filesystem;

namespace {

struct Entry {
  Bytes der;
  std::map<DWORD, Bytes> props;
};

struct StoreData {
  std::string name;                    // empty for a memory store
  std::optional<fs::path> folder;      // where a system store persists
  std::vector<std::string> order;      // certificate ids in enumeration order
  std::map<std::string, Entry> entries;
};

struct StoreObj : Object {
  StoreObj() : Object(Kind::Store) {}
  std::shared_ptr<StoreData> data;
  bool readOnly = false;
};

struct CertCtx {
  CERT_CONTEXT pub{};
  Bytes der;
  int refs = 1;
  std::shared_ptr<StoreData> data;
  std::string id;
};

std::map<const CERT_CONTEXT*, std::unique_ptr<CertCtx>>& Contexts() {
  static std::map<const CERT_CONTEXT*, std::unique_ptr<CertCtx>> contexts;
  return contexts;
}

std::map<std::string, std::weak_ptr<StoreData>>& OpenSystemStores() {
  static std::map<std::string, std::weak_ptr<StoreData>> stores;
  return stores;
}

CertCtx* FindContext(PCCERT_CONTEXT ctx) {
  auto it = Contexts().find(ctx);
  return it == Contexts().end() ? nullptr : it->second.get();
}

PCCERT_CONTEXT NewContext(const std::shared_ptr<StoreData>& data, const std::string& id, HCERTSTORE store) {
  auto ctx = std::make_unique<CertCtx>();
  ctx->der = data->entries.at(id).der;
  ctx->data = data;
  ctx->id = id;
  ctx->pub.dwCertEncodingType = X509_ASN_ENCODING;
  ctx->pub.pbCertEncoded = ctx->der.data();
  ctx->pub.cbCertEncoded = static_cast<DWORD>(ctx->der.size());
  ctx->pub.hCertStore = store;
  const CERT_CONTEXT* key = &ctx->pub;
  Contexts().emplace(key, std::move(ctx));
  CountContext(1);
  return key;
}

bool ValidStoreName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
bool GetU32(const Bytes& b, size_t& pos, uint32_t& v) {
  if (pos + 4 > b.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[pos + i]) << (8 * i);
  pos += 4;
  return true;
}

// The key-provider record is kept as provider type, flags, key kind, then container and provider
// names as length-prefixed UTF-8.
Bytes SerializeProvInfo(const CRYPT_KEY_PROV_INFO& info) {
  Bytes b;
  PutU32(b, info.dwProvType);
  PutU32(b, info.dwFlags);
  PutU32(b, info.dwKeySpec);
  for (const char16_t* s : {info.pwszContainerName, info.pwszProvName}) {
    std::string u = ToUtf8(s);
    PutU32(b, static_cast<uint32_t>(u.size()));
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}

// The flat record a caller receives: the structure followed by its two strings.
std::optional<Bytes> FlattenProvInfo(const Bytes& stored) {
  size_t pos = 0;
  uint32_t type, flags, keySpec, n;
  if (!GetU32(stored, pos, type) || !GetU32(stored, pos, flags) || !GetU32(stored, pos, keySpec)) return std::nullopt;
  std::u16string names[2];
  for (auto& name : names) {
    if (!GetU32(stored, pos, n) || pos + n > stored.size()) return std::nullopt;
    name = ToUtf16(std::string_view(reinterpret_cast<const char*>(stored.data() + pos), n));
    pos += n;
  }
  size_t head = sizeof(CRYPT_KEY_PROV_INFO);
  size_t size = head + (names[0].size() + 1 + names[1].size() + 1) * sizeof(char16_t);
  Bytes flat(size, 0);
  CRYPT_KEY_PROV_INFO info{};
  info.dwProvType = type;
  info.dwFlags = flags;
  info.dwKeySpec = keySpec;
  // Pointers are fixed up by the caller's copy; here only the offsets are laid out.
  size_t off0 = head, off1 = head + (names[0].size() + 1) * sizeof(char16_t);
  std::memcpy(flat.data() + off0, names[0].data(), names[0].size() * sizeof(char16_t));
  std::memcpy(flat.data() + off1, names[1].data(), names[1].size() * sizeof(char16_t));
  info.pwszContainerName = reinterpret_cast<LPWSTR>(off0);
  info.pwszProvName = reinterpret_cast<LPWSTR>(off1);
  std::memcpy(flat.data(), &info, head);
  return flat;
}

fs::path CertFile(const StoreData& d, const std::string& id) { return *d.folder / (id + ".cer"); }
fs::path PropFile(const StoreData& d, const std::string& id, DWORD prop) {
  return *d.folder / (id + ".p" + std::to_string(prop));
}

void LoadFolder(StoreData& d) {
  std::error_code ec;
  std::vector<std::string> ids;
  for (const auto& item : fs::directory_iterator(*d.folder, ec)) {
    std::string file = item.path().filename().string();
    if (file.size() == 44 && file.ends_with(".cer")) ids.push_back(file.substr(0, 40));
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    auto der = ReadFile(CertFile(d, id));
    if (!der) continue;
    Entry e;
    e.der = std::move(*der);
    for (const auto& item : fs::directory_iterator(*d.folder, ec)) {
      std::string file = item.path().filename().string();
      if (file.size() > 42 && file.compare(0, 42, id + ".p") == 0) {
        DWORD prop = static_cast<DWORD>(std::strtoul(file.c_str() + 42, nullptr, 10));
        if (auto value = ReadFile(item.path())) e.props[prop] = std::move(*value);
      }
    }
    d.order.push_back(id);
    d.entries.emplace(id, std::move(e));
  }
}

std::shared_ptr<StoreData> OpenSystem(const std::string& rawName, bool mustExist) {
  if (!ValidStoreName(rawName)) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = Upper(rawName);
  if (auto open = OpenSystemStores()[name].lock()) return open;
  auto stores = SubFolder({"stores"});
  if (!stores) return nullptr;
  fs::path folder = *stores / name;
  if (mustExist && !IsPlainFolder(folder)) {
    Fail(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto safe = SubFolder({"stores", name});
  if (!safe) return nullptr;
  auto data = std::make_shared<StoreData>();
  data->name = name;
  data->folder = *safe;
  LoadFolder(*data);
  OpenSystemStores()[name] = data;
  return data;
}

bool Persist(StoreData& d, const std::string& id) {
  if (!d.folder) return true;
  const Entry& e = d.entries.at(id);
  if (!WriteFile(CertFile(d, id), e.der.data(), e.der.size())) return false;
  for (const auto& [prop, value] : e.props)
    if (!WriteFile(PropFile(d, id, prop), value.data(), value.size())) return false;
  return true;
}

void Unpersist(StoreData& d, const std::string& id, const Entry& e) {
  if (!d.folder) return;
  std::error_code ec;
  for (const auto& [prop, value] : e.props) fs::remove(PropFile(d, id, prop), ec);
  fs::remove(CertFile(d, id), ec);
}

std::shared_ptr<StoreObj> FindStore(HCERTSTORE h) {
  return Find<StoreObj>(reinterpret_cast<uintptr_t>(h), Kind::Store);
}

BOOL AddEncoded(HCERTSTORE hStore, const uint8_t* der, size_t size, const std::map<DWORD, Bytes>* props,
                DWORD disposition, PCCERT_CONTEXT* out) {
  if (out != nullptr) *out = nullptr;
  auto store = FindStore(hStore);
  if (!store) return Fail(ERROR_INVALID_HANDLE);
  if (store->readOnly) return Fail(ERROR_ACCESS_DENIED);
  if (der == nullptr || size == 0) return Fail(ERROR_INVALID_PARAMETER);
  const ProviderTable* provider = Provider();
  if (provider == nullptr) return Fail(NTE_PROV_DLL_NOT_FOUND);
  if (size > UINT32_MAX || !provider->IsExactCertificate(der, static_cast<DWORD>(size))) return Fail(CRYPT_E_ASN1_BADTAG);
  BYTE sha[20];
  if (!provider->Sha1Digest(der, static_cast<DWORD>(size), sha)) return Fail(NTE_BAD_DATA);
  std::string id = Hex(sha, sizeof sha);
  StoreData& d = *store->data;
  bool exists = d.entries.count(id) != 0;
  switch (disposition) {
    case CERT_STORE_ADD_NEW:
      if (exists) {
        if (out != nullptr) *out = NewContext(store->data, id, hStore);
        return Fail(CRYPT_E_EXISTS);
      }
      break;
    case CERT_STORE_ADD_USE_EXISTING:
      if (exists) {
        if (out != nullptr) *out = NewContext(store->data, id, hStore);
        return Succeed();
      }
      break;
    case CERT_STORE_ADD_REPLACE_EXISTING:
    case CERT_STORE_ADD_ALWAYS:
      break;  // one copy per certificate here: "always" replaces as well
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  Entry e;
  e.der.assign(der, der + size);
  if (props != nullptr) e.props = *props;
  if (exists) {
    Unpersist(d, id, d.entries.at(id));
    d.entries[id] = std::move(e);
  } else {
    d.entries.emplace(id, std::move(e));
    d.order.push_back(id);
  }
  if (!Persist(d, id)) {
    Unpersist(d, id, d.entries.at(id));
    d.entries.erase(id);
    d.order.erase(std::remove(d.order.begin(), d.order.end(), id), d.order.end());
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (out != nullptr) *out = NewContext(store->data, id, hStore);
  return Succeed();
}

}  // namespace

}  // namespace selvaro::wincrypt

using namespace selvaro::wincrypt;

extern "C" {

HCERTSTORE CertOpenStore(const char* lpszStoreProvider, DWORD /*dwEncodingType*/, HCRYPTPROV /*hCryptProv*/,
                         DWORD dwFlags, const void* pvPara) {
  std::lock_guard guard(Lock());
  if (DWORD fault = InjectedFault("CertOpenStore")) {
    Fail(fault);
    return nullptr;
  }
  uintptr_t kind = reinterpret_cast<uintptr_t>(lpszStoreProvider);
  bool system = kind == 10 || (kind > 0xFFFF && Upper(lpszStoreProvider) == "SYSTEM");
  bool memory = kind == 2 || (kind > 0xFFFF && Upper(lpszStoreProvider) == "MEMORY");
  auto obj = std::make_shared<StoreObj>();
  if (memory) {
    obj->data = std::make_shared<StoreData>();
  } else if (system) {
    DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER) {
      Fail(ERROR_ACCESS_DENIED);  // only the current user's stores exist here
      return nullptr;
    }
    if (pvPara == nullptr) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    obj->data = OpenSystem(ToUtf8(static_cast<const char16_t*>(pvPara)), (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0);
    if (!obj->data) return nullptr;
  } else {
    Fail(ERROR_NOT_SUPPORTED);  // registry, file, LDAP and collection stores have no stand-in
    return nullptr;
  }
  obj->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
  HCERTSTORE h = reinterpret_cast<HCERTSTORE>(AddHandle(obj));
  Succeed();
  return h;
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV hProv, LPCWSTR szSubsystemProtocol) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, hProv,
                       CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  if (hCertStore == nullptr) return Succeed();
  if (!RemoveHandle(reinterpret_cast<uintptr_t>(hCertStore), Kind::Store)) return Fail(ERROR_INVALID_HANDLE);
  return Succeed();
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  std::lock_guard guard(Lock());
  auto store = FindStore(hCertStore);
  std::string prevId;
  if (pPrevCertContext != nullptr) {
    CertCtx* prev = FindContext(pPrevCertContext);
    if (prev == nullptr) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    prevId = prev->id;
    CertFreeCertificateContext(pPrevCertContext);
  }
  if (!store) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto& order = store->data->order;
  auto it = order.begin();
  if (!prevId.empty()) {
    it = std::find(order.begin(), order.end(), prevId);
    if (it != order.end()) ++it;
  }
  if (it == order.end()) {
    Fail(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  PCCERT_CONTEXT next = NewContext(store->data, *it, hCertStore);
  Succeed();
  return next;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr) return nullptr;
  ++ctx->refs;
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  std::lock_guard guard(Lock());
  if (pCertContext == nullptr) return Succeed();
  auto it = Contexts().find(pCertContext);
  if (it == Contexts().end()) return Fail(ERROR_INVALID_PARAMETER);
  if (--it->second->refs == 0) {
    Contexts().erase(it);
    CountContext(-1);
  }
  return 1;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr || pcbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (DWORD fault = InjectedFault("CertGetCertificateContextProperty")) return Fail(fault);
  Bytes value;
  auto entry = ctx->data->entries.find(ctx->id);
  if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
    const ProviderTable* provider = Provider();
    if (provider == nullptr) return Fail(NTE_PROV_DLL_NOT_FOUND);
    value.resize(20);
    if (!provider->Sha1Digest(ctx->der.data(), static_cast<DWORD>(ctx->der.size()), value.data())) return Fail(NTE_BAD_DATA);
  } else {
    if (entry == ctx->data->entries.end()) return Fail(CRYPT_E_NOT_FOUND);  // deleted meanwhile
    auto prop = entry->second.props.find(dwPropId);
    if (prop == entry->second.props.end()) return Fail(CRYPT_E_NOT_FOUND);
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
      auto flat = FlattenProvInfo(prop->second);
      if (!flat) return Fail(CRYPT_E_NOT_FOUND);
      value = std::move(*flat);
    } else {
      value = prop->second;
    }
  }
  DWORD needed = static_cast<DWORD>(value.size());
  if (pvData == nullptr) {
    *pcbData = needed;
    return Succeed();
  }
  if (*pcbData < needed) {
    *pcbData = needed;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(pvData, value.data(), value.size());
  if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(pvData);
    auto* base = static_cast<uint8_t*>(pvData);
    info->pwszContainerName = reinterpret_cast<LPWSTR>(base + reinterpret_cast<uintptr_t>(info->pwszContainerName));
    info->pwszProvName = reinterpret_cast<LPWSTR>(base + reinterpret_cast<uintptr_t>(info->pwszProvName));
  }
  *pcbData = needed;
  return Succeed();
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD /*dwFlags*/,
                                       const void* pvData) {
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (dwPropId == CERT_SHA1_HASH_PROP_ID || dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID || dwPropId == 5)
    return Fail(ERROR_NOT_SUPPORTED);  // derived or handle-bound properties are not kept
  StoreData& d = *ctx->data;
  auto entry = d.entries.find(ctx->id);
  if (entry == d.entries.end()) return Fail(CRYPT_E_NOT_FOUND);
  if (pvData == nullptr) {
    if (entry->second.props.erase(dwPropId) != 0 && d.folder) {
      std::error_code ec;
      fs::remove(PropFile(d, ctx->id, dwPropId), ec);
    }
    return Succeed();
  }
  Bytes value;
  if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
    value = SerializeProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
  } else {
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
    if (blob->cbData != 0 && blob->pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    value.assign(blob->pbData, blob->pbData + blob->cbData);
  }
  if (d.folder && !WriteFile(PropFile(d, ctx->id, dwPropId), value.data(), value.size()))
    return Fail(ERROR_ACCESS_DENIED);
  entry->second.props[dwPropId] = std::move(value);
  return Succeed();
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  std::lock_guard guard(Lock());
  return AddEncoded(hCertStore, pbCertEncoded, cbCertEncoded, nullptr, dwAddDisposition, ppCertContext);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::map<DWORD, Bytes> props;
  if (auto e = ctx->data->entries.find(ctx->id); e != ctx->data->entries.end()) props = e->second.props;
  Bytes der = ctx->der;  // the source may be replaced by the add
  return AddEncoded(hCertStore, der.data(), der.size(), &props, dwAddDisposition, ppStoreContext);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<StoreData> data = ctx->data;
  std::string id = ctx->id;
  CertFreeCertificateContext(pCertContext);  // freed on every path, as callers expect
  auto e = data->entries.find(id);
  if (e == data->entries.end()) return Fail(CRYPT_E_NOT_FOUND);
  Unpersist(*data, id, e->second);
  data->entries.erase(e);
  data->order.erase(std::remove(data->order.begin(), data->order.end(), id), data->order.end());
  return Succeed();
}

BOOL CertEnumSystemStore(DWORD dwFlags, void* /*pvSystemStoreLocationPara*/, void* pvArg,
                         PFN_CERT_ENUM_SYSTEM_STORE pfnEnum) {
  std::vector<std::u16string> names;
  {
    std::lock_guard guard(Lock());
    DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER) return Fail(ERROR_FILE_NOT_FOUND);
    if (pfnEnum == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto stores = SubFolder({"stores"});
    if (!stores) return 0;
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(*stores, ec))
      if (IsPlainFolder(item.path()) && ValidStoreName(item.path().filename().string()))
        found.push_back(item.path().filename().string());
    std::sort(found.begin(), found.end());
    for (const auto& n : found) names.push_back(ToUtf16(n));
  }
  // The callback may call back into the stand-in, so it runs without the lock.
  for (const auto& name : names) {
    CERT_SYSTEM_STORE_INFO info{sizeof(CERT_SYSTEM_STORE_INFO)};
    if (!pfnEnum(name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER, &info, nullptr, pvArg)) return 0;
  }
  return Succeed();
}

BOOL CertEnumPhysicalStore(const void* pvSystemStore, DWORD dwFlags, void* pvArg, PFN_CERT_ENUM_PHYSICAL_STORE pfnEnum) {
  {
    std::lock_guard guard(Lock());
    if (pvSystemStore == nullptr || pfnEnum == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string name = ToUtf8(static_cast<const char16_t*>(pvSystemStore));
    auto stores = SubFolder({"stores"});
    if (!stores) return 0;
    if (!ValidStoreName(name) || !IsPlainFolder(*stores / Upper(name))) return Fail(ERROR_FILE_NOT_FOUND);
  }
  static const char16_t kDefault[] = u".Default";
  static char kSystem[] = "System";
  CERT_PHYSICAL_STORE_INFO info{};
  info.cbSize = sizeof info;
  info.pszOpenStoreProvider = kSystem;
  if (!pfnEnum(pvSystemStore, dwFlags, kDefault, &info, nullptr, pvArg)) return 0;
  return Succeed();
}

LPCWSTR CryptFindLocalizedName(LPCWSTR pwszCryptName) {
  static const std::pair<const char*, const char16_t*> kNames[] = {
      {"MY", u"Personal"},
      {"ROOT", u"Trusted Root Certification Authorities"},
      {"CA", u"Intermediate Certification Authorities"},
      {"TRUST", u"Enterprise Trust"},
      {"ADDRESSBOOK", u"Other People"},
      {"TRUSTEDPEOPLE", u"Trusted People"},
      {"TRUSTEDPUBLISHER", u"Trusted Publishers"},
      {"DISALLOWED", u"Untrusted Certificates"},
      {".DEFAULT", u"Registry"},
  };
  std::string name = Upper(ToUtf8(pwszCryptName));
  for (const auto& [key, text] : kNames)
    if (name == key) return text;
  return nullptr;
}

}  // extern "C"
