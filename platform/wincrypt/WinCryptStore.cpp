// Certificate stores: system stores persist in their folders (internal/WinCryptStoreFolder.h);
// memory stores live in the process. Stores opened on the same name share one in-process copy,
// read again from the folder when opened and before every change, which is made under the folder
// lock so that another process's changes are never overwritten or missed.
// Certificate hashes and the DER check come from the provider module, loaded when first needed.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/internal/WinCryptStoreFolder.h"

namespace selvaro::wincrypt {

namespace fs = std::filesystem;

namespace {

struct StoreData {
  std::string name;                // empty for a memory store
  std::optional<fs::path> folder;  // where a system store persists
  StoreContents contents;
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
  bool readOnly = false;  // from a store opened read-only
  int namedByHash = -1;   // whether the id is the certificate's SHA-1; -1 until asked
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

std::shared_ptr<StoreObj> FindStore(HCERTSTORE h) { return Find<StoreObj>(reinterpret_cast<uintptr_t>(h), Kind::Store); }

PCCERT_CONTEXT NewContext(const std::shared_ptr<StoreData>& data, const std::string& id, HCERTSTORE store,
                          bool readOnly) {
  auto ctx = std::make_unique<CertCtx>();
  ctx->der = data->contents.entries.at(id).der;
  ctx->data = data;
  ctx->id = id;
  ctx->readOnly = readOnly;
  ctx->pub.dwCertEncodingType = X509_ASN_ENCODING;
  ctx->pub.pbCertEncoded = ctx->der.data();
  ctx->pub.cbCertEncoded = static_cast<DWORD>(ctx->der.size());
  ctx->pub.hCertStore = store;
  const CERT_CONTEXT* key = &ctx->pub;
  Contexts().emplace(key, std::move(ctx));
  CountContext(1);
  return key;
}

// Whether the entry's id is its certificate's SHA-1. A key record filed under another hash (a
// renamed or swapped file) names a key that is not this certificate's.
bool NamedByItsHash(CertCtx& ctx) {
  if (ctx.namedByHash < 0) {
    const ProviderTable* provider = Provider();
    BYTE sha[20];
    if (provider == nullptr) return false;  // not remembered: the module may load later
    ctx.namedByHash = provider->Sha1Digest(ctx.der.data(), static_cast<DWORD>(ctx.der.size()), sha) &&
                      Hex(sha, sizeof sha) == IdHash(ctx.id);
  }
  return ctx.namedByHash != 0;
}

// What the folder holds now; a memory store is its own truth. False (last error set) when the
// folder cannot be read: what was read before is kept, never replaced by an empty store.
bool Resync(StoreData& d) {
  if (!d.folder) return true;
  auto contents = ReadStore(*d.folder);
  if (!contents) return false;
  d.contents = std::move(*contents);
  return true;
}

std::shared_ptr<StoreData> OpenSystem(const std::string& rawName, DWORD flags) {
  if (!ValidStoreName(rawName)) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = Upper(rawName);
  FolderLock lock;
  if (!lock.Held()) return nullptr;
  RepairStores(true);
  if ((flags & CERT_STORE_CREATE_NEW_FLAG) != 0) {
    auto home = Home();
    if (!home) return nullptr;
    if (fs::exists(fs::symlink_status(*home / "stores" / name))) {
      Fail(ERROR_FILE_EXISTS);
      return nullptr;
    }
  }
  auto folder = StoreFolder(name, (flags & CERT_STORE_OPEN_EXISTING_FLAG) == 0);
  if (!folder) return nullptr;
  if (auto open = OpenSystemStores()[name].lock()) {
    if (!Resync(*open)) return nullptr;
    return open;
  }
  auto data = std::make_shared<StoreData>();
  data->name = name;
  data->folder = *folder;
  if (!Resync(*data)) return nullptr;
  OpenSystemStores()[name] = data;
  return data;
}

// CERT_STORE_DELETE_FLAG: the store's folder goes with its certificates; keys stay, as the system
// keeps them. Handles still open keep what they read.
void DeleteSystem(const std::string& rawName) {
  if (!ValidStoreName(rawName)) {
    Fail(ERROR_INVALID_PARAMETER);
    return;
  }
  std::string name = Upper(rawName);
  FolderLock lock;
  if (!lock.Held()) return;
  auto folder = StoreFolder(name, false);
  if (!folder) return;
  if (!RemoveTree(*folder)) return;
  if (auto open = OpenSystemStores()[name].lock()) open->folder.reset();
  OpenSystemStores().erase(name);
  SetLastError(ERROR_SUCCESS);
}

// "SYSTEM\PHYSICAL": a system store's one physical store, ".Default", is the system store.
std::shared_ptr<StoreData> OpenPhysical(const std::string& path, DWORD flags) {
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos || Upper(path.substr(slash + 1)) != ".DEFAULT") {
    Fail(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return OpenSystem(path.substr(0, slash), flags & ~CERT_STORE_CREATE_NEW_FLAG);
}

// The copy of these exact bytes that the store holds, if any.
std::string FindCopy(const StoreData& d, const std::string& hash, const uint8_t* der, size_t size) {
  for (const std::string& id : d.contents.order) {
    if (IdHash(id) != hash) continue;
    const Bytes& stored = d.contents.entries.at(id).der;
    if (stored.size() == size && std::equal(stored.begin(), stored.end(), der)) return id;
  }
  return {};
}

// Writes the entry and makes the in-process copy agree with the folder.
bool Store(StoreData& d, const std::string& id, const StoredEntry& entry) {
  if (d.folder) return WriteEntry(*d.folder, id, entry) && Resync(d);
  if (d.contents.entries.count(id) == 0) d.contents.order.push_back(id);
  d.contents.entries[id] = entry;
  return true;
}

BOOL AddEncoded(HCERTSTORE hStore, const uint8_t* der, size_t size, const Properties* props, DWORD disposition,
                PCCERT_CONTEXT* out) {
  if (out != nullptr) *out = nullptr;
  auto store = FindStore(hStore);
  if (!store) return Fail(ERROR_INVALID_HANDLE);
  if (store->readOnly) return Fail(ERROR_ACCESS_DENIED);
  if (der == nullptr || size == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) return Fail(ERROR_INVALID_PARAMETER);
  const ProviderTable* provider = Provider();
  if (provider == nullptr) return Fail(NTE_PROV_DLL_NOT_FOUND);
  if (size > UINT32_MAX || !provider->IsExactCertificate(der, static_cast<DWORD>(size))) return Fail(CRYPT_E_ASN1_BADTAG);
  BYTE sha[20];
  if (!provider->Sha1Digest(der, static_cast<DWORD>(size), sha)) return Fail(NTE_BAD_DATA);
  std::string hash = Hex(sha, sizeof sha);
  StoreData& d = *store->data;
  // The check and the write below are one step for every process.
  std::optional<FolderLock> lock;
  if (d.folder && !lock.emplace().Held()) return 0;
  if (!Resync(d)) return 0;
  std::string id = FindCopy(d, hash, der, size);
  StoredEntry entry;
  if (!id.empty()) entry = d.contents.entries.at(id);
  switch (disposition) {
    case CERT_STORE_ADD_NEW:
      if (!id.empty()) {
        if (out != nullptr) *out = NewContext(store->data, id, hStore, store->readOnly);
        return Fail(CRYPT_E_EXISTS);
      }
      break;
    case CERT_STORE_ADD_USE_EXISTING:
      // The copy there is kept and gains the properties it lacks.
      if (!id.empty() && props != nullptr)
        for (const auto& [prop, value] : *props) entry.props.emplace(prop, value);
      break;
    case CERT_STORE_ADD_REPLACE_EXISTING:
      // A replacement keeps the properties of the copy it replaces unless given new values.
      if (props != nullptr)
        for (const auto& [prop, value] : *props) entry.props[prop] = value;
      break;
    case CERT_STORE_ADD_ALWAYS:
      id.clear();  // a further copy, whatever is there
      break;
  }
  if (id.empty()) {
    id = NewEntryId(d.contents, hash);
    if (id.empty()) return Fail(ERROR_DISK_FULL);
    entry = StoredEntry{Bytes(der, der + size), props != nullptr ? *props : Properties{}};
  }
  if (!Store(d, id, entry)) return 0;
  if (out != nullptr) *out = NewContext(store->data, id, hStore, store->readOnly);
  return Succeed();
}

// Deletes the context's entry from its store; the context stays the caller's.
BOOL DeleteEntry(CertCtx& ctx) {
  if (ctx.readOnly) return Fail(ERROR_ACCESS_DENIED);
  StoreData& d = *ctx.data;
  std::optional<FolderLock> lock;
  if (d.folder && !lock.emplace().Held()) return 0;
  if (!Resync(d)) return 0;
  auto e = d.contents.entries.find(ctx.id);
  if (e == d.contents.entries.end()) return Fail(CRYPT_E_NOT_FOUND);
  if (d.folder) {
    if (!RemoveEntry(*d.folder, ctx.id, e->second.props)) return 0;
    Resync(d);
  } else {
    d.contents.entries.erase(e);
    auto& order = d.contents.order;
    order.erase(std::remove(order.begin(), order.end(), ctx.id), order.end());
  }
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
  auto named = [&](uintptr_t number, const char* name) {
    return kind == number || (kind > 0xFFFF && Upper(lpszStoreProvider) == name);
  };
  bool system = named(10, "SYSTEM");
  bool physical = named(14, "PHYSICAL");
  auto obj = std::make_shared<StoreObj>();
  if (named(2, "MEMORY")) {
    if ((dwFlags & CERT_STORE_DELETE_FLAG) != 0) {
      SetLastError(ERROR_SUCCESS);
      return nullptr;
    }
    obj->data = std::make_shared<StoreData>();
  } else if (system || physical) {
    DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER) {
      Fail(ERROR_ACCESS_DENIED);  // only the current user's stores exist here
      return nullptr;
    }
    if (pvPara == nullptr) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::string name = ToUtf8(static_cast<const char16_t*>(pvPara));
    if ((dwFlags & CERT_STORE_DELETE_FLAG) != 0) {
      if (physical) Fail(ERROR_ACCESS_DENIED);  // a system store's one physical store goes only with it
      else DeleteSystem(name);
      return nullptr;
    }
    obj->data = physical ? OpenPhysical(name, dwFlags) : OpenSystem(name, dwFlags);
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
  const auto& order = store->data->contents.order;
  auto it = order.begin();
  if (!prevId.empty()) {
    auto at = std::find(order.begin(), order.end(), prevId);
    it = at != order.end() ? at + 1 : order.end();
  }
  if (it == order.end()) {
    Fail(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  PCCERT_CONTEXT next = NewContext(store->data, *it, hCertStore, store->readOnly);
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
  const auto& entries = ctx->data->contents.entries;
  auto entry = entries.find(ctx->id);
  if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
    const ProviderTable* provider = Provider();
    if (provider == nullptr) return Fail(NTE_PROV_DLL_NOT_FOUND);
    value.resize(20);
    if (!provider->Sha1Digest(ctx->der.data(), static_cast<DWORD>(ctx->der.size()), value.data())) return Fail(NTE_BAD_DATA);
  } else {
    if (entry == entries.end()) return Fail(CRYPT_E_NOT_FOUND);  // deleted meanwhile
    auto prop = entry->second.props.find(dwPropId);
    if (prop == entry->second.props.end()) return Fail(CRYPT_E_NOT_FOUND);
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
      if (!NamedByItsHash(*ctx)) return Fail(CRYPT_E_NOT_FOUND);
      auto flat = FlattenKeyRecord(prop->second);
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
  Bytes value;
  if (pvData != nullptr) {
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
      value = SerializeKeyRecord(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
    } else {
      const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
      if (blob->cbData != 0 && blob->pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      value.assign(blob->pbData, blob->pbData + blob->cbData);
    }
  }
  StoreData& d = *ctx->data;
  std::optional<FolderLock> lock;
  if (d.folder && !lock.emplace().Held()) return 0;
  if (!Resync(d)) return 0;
  auto entry = d.contents.entries.find(ctx->id);
  if (entry == d.contents.entries.end()) return Fail(CRYPT_E_NOT_FOUND);
  if (d.folder) {
    bool ok = pvData == nullptr ? RemoveProperty(*d.folder, ctx->id, dwPropId)
                                : WriteProperty(*d.folder, ctx->id, dwPropId, value);
    if (!ok) return 0;
  }
  if (pvData == nullptr) entry->second.props.erase(dwPropId);
  else entry->second.props[dwPropId] = std::move(value);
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
  // The properties as the source's folder holds them now, read under the lock the add takes:
  // a certificate another process removed since the context was read names a key that may be
  // gone with it, and no copy is made of it (CRYPT_E_NOT_FOUND).
  StoreData& source = *ctx->data;
  std::optional<FolderLock> lock;
  if (source.folder && !lock.emplace().Held()) return 0;
  if (!Resync(source)) return 0;
  Properties props;
  const auto& entries = source.contents.entries;
  auto e = entries.find(ctx->id);
  if (source.folder && (e == entries.end() || e->second.der != ctx->der)) return Fail(CRYPT_E_NOT_FOUND);
  if (e != entries.end()) props = e->second.props;
  Bytes der = ctx->der;  // the source may be replaced by the add
  return AddEncoded(hCertStore, der.data(), der.size(), &props, dwAddDisposition, ppStoreContext);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  BOOL ok = DeleteEntry(*ctx);
  DWORD error = GetLastError();
  CertFreeCertificateContext(pCertContext);  // freed on every path, as callers expect
  SetLastError(error);
  return ok;
}

BOOL SelvaroWinCryptImportPfx(const BYTE* pbPfx, DWORD cbPfx, const char* pszPassword, DWORD dwFlags) {
  return SelvaroWinCryptImportPfxEx(pbPfx, cbPfx, pszPassword, dwFlags, nullptr, nullptr);
}

BOOL SelvaroWinCryptRemoveCertificate(PCCERT_CONTEXT pCertContext, DWORD* pdwKeyOutcome) {
  std::lock_guard guard(Lock());
  SetKeptKey({});
  SetUnreadNamer({});
  ClearFailedFile();
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr || pdwKeyOutcome == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *pdwKeyOutcome = SELVARO_KEY_NONE;
  StoreData& d = *ctx->data;
  if (ctx->readOnly) return Fail(ERROR_ACCESS_DENIED);
  FolderLock lock;
  if (!lock.Held()) return 0;
  if (!Resync(d)) return 0;
  auto e = d.contents.entries.find(ctx->id);
  if (e == d.contents.entries.end()) return Fail(CRYPT_E_NOT_FOUND);
  const Properties props = e->second.props;
  const Bytes der = e->second.der;
  const auto u = d.contents.unreadable.find(ctx->id);
  const std::set<DWORD> unreadable = u == d.contents.unreadable.end() ? std::set<DWORD>{} : u->second;
  // The key goes only when it is proven the certificate's own and no other certificate names it:
  // a record swapped or copied by damage, or a certificate that cannot be read, costs no key.
  std::optional<KeyRecord> record;
  if (auto prop = props.find(CERT_KEY_PROV_INFO_PROP_ID); prop != props.end()) record = ParseKeyRecord(prop->second);
  const std::optional<fs::path> location = record ? KeyLocation(*record) : std::nullopt;
  // A key folder that is refused hides the key: it stays, and the folder is what is named.
  const bool keyFolderRefused =
      record && !location && !record->container.empty() && GetLastError() == ERROR_ACCESS_DENIED;
  const bool recordUnreadable = unreadable.count(CERT_KEY_PROV_INFO_PROP_ID) != 0;
  const bool recordDamaged = RecordDamaged(props);
  // Which entries of every store name which key: without all of them, no key is known to be
  // nobody else's, and nothing is removed.
  std::optional<KeyNames> names;
  if (location || recordUnreadable || recordDamaged) {
    names = ReadKeyNames();
    if (!names) return 0;
  }
  DWORD outcome = SELVARO_KEY_NONE;
  std::string kept;
  if (location) {
    const KeyProof proof = ProveRecordKey(*record, der);
    if (proof == KeyProof::Missing) outcome = SELVARO_KEY_MISSING;
    // A record filed under another certificate's hash is not handed out as this one's, so the
    // listing shows no key for it: its key is not this removal's to take either.
    else if (!NamedByItsHash(*ctx)) outcome = SELVARO_KEY_MISFILED;
    else if (names->InUse(*record, d.folder.value_or(fs::path()), ctx->id)) outcome = SELVARO_KEY_IN_USE;
    else if (ProvenOwn(proof)) {
      // A record that cannot be read, or a store that is not read, may name it: it stays.
      const std::string unread = names->UnreadNamer(d.folder.value_or(fs::path()), ctx->id);
      SetUnreadNamer(unread);
      // Deleted once the certificate is gone, when the folders let it go whole.
      outcome = !unread.empty()            ? SELVARO_KEY_MAY_BE_NAMED
                : !KeyDeletable(*record) ? SELVARO_KEY_FOLDER_REFUSES
                                         : SELVARO_KEY_DELETED;
    }
    else if (proof == KeyProof::NotOwn) outcome = SELVARO_KEY_NOT_ITS_OWN;
    else if (proof == KeyProof::Unreadable) outcome = SELVARO_KEY_UNREADABLE;
    else if (proof == KeyProof::NoAccess) outcome = SELVARO_KEY_NO_ACCESS;
    else if (proof == KeyProof::KindNotRead) outcome = SELVARO_KEY_KIND_NOT_READ;
    else outcome = SELVARO_KEY_UNPROVEN;
    if (outcome != SELVARO_KEY_MISSING && outcome != SELVARO_KEY_IN_USE && outcome != SELVARO_KEY_DELETED)
      kept = location->string();
  } else if (keyFolderRefused) {
    outcome = SELVARO_KEY_NO_ACCESS;
    kept = SelvaroWinCryptRefusedFolder();
  } else if (recordUnreadable || recordDamaged) {
    // The key its record names cannot be known: what it may have named is the certificate's own
    // key that no certificate names, which stays and is named.
    outcome = recordUnreadable ? SELVARO_KEY_RECORD_UNREADABLE : SELVARO_KEY_RECORD_DAMAGED;
    for (const fs::path& key : UnnamedKeysOf(der, *names)) kept += (kept.empty() ? "" : ", ") + key.string();
  }
  const bool deleteKey = outcome == SELVARO_KEY_DELETED;
  // Marked first, then certificate, key, properties, mark: killed anywhere, the mark or the
  // entry is still there, and the next repair finishes the removal, key included. A key that
  // stays is said to in the mark, so that no repair deletes it, and the entry stays whole until
  // its certificate goes. A memory store's entry simply goes.
  const std::optional<fs::path> folder = d.folder;
  if (!folder) {
    if (!DeleteEntry(*ctx)) return 0;
  } else {
    if (!MarkPending(*folder, ctx->id, !deleteKey)) return 0;
    if (!RemoveFile(CertificateFile(*folder, ctx->id))) {
      DWORD error = GetLastError();
      ClearPending(*folder, ctx->id);
      Resync(d);
      return Fail(error);
    }
  }
  DWORD keyError = ERROR_SUCCESS;
  if (deleteKey) {
    switch (RemoveKey(*record)) {
      case KeyRemoval::Deleted: break;
      case KeyRemoval::Missing: outcome = SELVARO_KEY_MISSING; break;
      case KeyRemoval::Failed:
        outcome = SELVARO_KEY_NOT_DELETED;
        keyError = GetLastError();
        break;
    }
  }
  SetKeptKey(kept);
  // A key that could not go keeps its record and mark, so that a later repair tries again. Of the
  // files that could not be read, a folder stays: what it holds is not the store's to delete.
  if (folder && outcome != SELVARO_KEY_NOT_DELETED) {
    for (const auto& item : props) RemoveProperty(*folder, ctx->id, item.first);
    for (DWORD prop : unreadable) RemoveProperty(*folder, ctx->id, prop);
    ClearPending(*folder, ctx->id);
  }
  Resync(d);
  *pdwKeyOutcome = outcome;
  if (outcome == SELVARO_KEY_NOT_DELETED) {
    SetLastError(keyError);
    return 1;  // the certificate is gone; the last error says why the key is not
  }
  return Succeed();
}

const char* SelvaroWinCryptUnreadableProperty(PCCERT_CONTEXT pCertContext, DWORD dwIndex, DWORD* pdwPropId) {
  static thread_local std::string path;
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr || pdwPropId == nullptr || !ctx->data->folder) return nullptr;
  const auto& unreadable = ctx->data->contents.unreadable;
  auto found = unreadable.find(ctx->id);
  if (found == unreadable.end() || dwIndex >= found->second.size()) return nullptr;
  *pdwPropId = *std::next(found->second.begin(), dwIndex);
  path = PropertyFile(*ctx->data->folder, ctx->id, *pdwPropId).string();
  return path.c_str();
}

const char* SelvaroWinCryptDamagedKeyRecord(PCCERT_CONTEXT pCertContext) {
  static thread_local std::string path;
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr || !ctx->data->folder) return nullptr;
  const auto& entries = ctx->data->contents.entries;
  auto entry = entries.find(ctx->id);
  if (entry == entries.end() || !RecordDamaged(entry->second.props)) return nullptr;
  path = PropertyFile(*ctx->data->folder, ctx->id, CERT_KEY_PROV_INFO_PROP_ID).string();
  return path.c_str();
}

BOOL SelvaroWinCryptCertificateInStore(PCCERT_CONTEXT pCertContext) {
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  StoreData& d = *ctx->data;
  std::optional<FolderLock> lock;
  if (d.folder && !lock.emplace().Held()) return 0;
  if (!Resync(d)) return 0;
  return d.contents.entries.count(ctx->id) != 0 ? Succeed() : Fail(CRYPT_E_NOT_FOUND);
}

BOOL SelvaroWinCryptMisfiledEntry(PCCERT_CONTEXT pCertContext, BYTE* pbFiledSha1, const char** ppszRecordKey) {
  static thread_local std::string key;
  std::lock_guard guard(Lock());
  CertCtx* ctx = FindContext(pCertContext);
  if (ctx == nullptr || pbFiledSha1 == nullptr || ppszRecordKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!ctx->data->folder || NamedByItsHash(*ctx)) return Fail(CRYPT_E_NOT_FOUND);
  auto filed = FromHex(IdHash(ctx->id));
  if (!filed || filed->size() != 20) return Fail(CRYPT_E_NOT_FOUND);
  std::memcpy(pbFiledSha1, filed->data(), filed->size());
  key.clear();
  const auto& entries = ctx->data->contents.entries;
  if (auto entry = entries.find(ctx->id); entry != entries.end())
    if (auto prop = entry->second.props.find(CERT_KEY_PROV_INFO_PROP_ID); prop != entry->second.props.end())
      if (auto record = ParseKeyRecord(prop->second))
        if (auto location = KeyLocation(*record)) key = location->string();
  *ppszRecordKey = key.c_str();
  return Succeed();
}

const char* SelvaroWinCryptDamagedCertificate(HCERTSTORE hCertStore, DWORD dwIndex) {
  static thread_local std::string path;
  std::lock_guard guard(Lock());
  auto store = FindStore(hCertStore);
  if (!store || !store->data->folder) return nullptr;
  const auto& damaged = store->data->contents.damaged;
  if (dwIndex >= damaged.size()) return nullptr;
  path = (*store->data->folder / (std::next(damaged.begin(), dwIndex)->first + ".cer")).string();
  return path.c_str();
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
    DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER) return Fail(ERROR_FILE_NOT_FOUND);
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
