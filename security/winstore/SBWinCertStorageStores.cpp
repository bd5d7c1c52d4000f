// The store storage's stores: listing and naming them, creating and deleting system stores,
// registry and LDAP stores, and the system's selection and import dialogs.
#include <vector>

#include "security/base/SBStrUtils.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWinCertStorage.h"
#include "security/winstore/SBWinCrypt.h"
#include "security/winstore/internal/WinCertStorageSupport.h"

namespace selvaro {

using winstore::RaiseLastWin32Error;

namespace {

// Lists, names, creates and deletes certificate stores, opens stores kept in the registry or in
// LDAP, and runs the system's selection and import dialogs. The two enumerations gather names in a
// local vector through callbacks, which return 1 to keep the enumeration going, and Fill then
// replaces the caller's list. Calls written with selvaro:: go to wrappers bound at run time, whose
// 0 or null for a missing library is handled here like any other failure. Creating and deleting a
// store raise the last error, while a failed open gives null.
BOOL CollectSystemStore(const void* store, DWORD, CERT_SYSTEM_STORE_INFO*, void*, void* arg) {
  static_cast<std::vector<UString>*>(arg)->push_back(static_cast<const char16_t*>(store));
  return 1;
}

BOOL CollectPhysicalStore(const void*, DWORD, LPCWSTR name, CERT_PHYSICAL_STORE_INFO*, void*, void* arg) {
  static_cast<std::vector<UString>*>(arg)->push_back(name);
  return 1;
}

void Fill(TElStringList& list, const std::vector<UString>& names) {
  list.Clear();
  for (const UString& name : names) list.Add(name);
}

}  // namespace

void TElWinCertStorage::GetAvailableStores(TElStringList& stores, TSBStorageAccessType accessType) {
  std::vector<UString> names;
  // A failure, which includes an unbound crypt32.dll, drops any names gathered so far and puts
  // these four in their place.
  if (!selvaro::CertEnumSystemStore(winstore::LocationFlag(accessType), nullptr, &names, CollectSystemStore))
    names = {u"ROOT", u"CA", u"MY", u"SPC"};
  Fill(stores, names);
}

void TElWinCertStorage::GetAvailablePhysicalStores(const UString& systemStore, TElStringList& stores,
                                                   TSBStorageAccessType accessType) {
  std::vector<UString> names;
  // There is no default set here: a failure discards what was already collected, so the caller
  // gets an empty list and not a partial one.
  if (!selvaro::CertEnumPhysicalStore(systemStore.c_str(), winstore::LocationFlag(accessType), &names, CollectPhysicalStore))
    names.clear();
  Fill(stores, names);
}

UString TElWinCertStorage::GetStoreFriendlyName(const UString& storeName) {
  LPCWSTR name = selvaro::CryptFindLocalizedName(storeName.c_str());
  return name != nullptr ? UString(name) : UString();
}

void TElWinCertStorage::CreateStore(const UString& storeName) {
  // The create-new flag makes the open fail when the store already exists, so an existing store
  // raises an error and is not reused.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                   OpenFlags() | CERT_STORE_CREATE_NEW_FLAG, storeName.c_str());
  if (store == nullptr) RaiseLastWin32Error();
  CertCloseStore(store, 0);
}

void TElWinCertStorage::DeleteStore(const UString& storeName) {
  // With the delete flag the call returns null even on success, so there is no handle to close and
  // only the last error tells the outcome.
  CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                OpenFlags() | CERT_STORE_DELETE_FLAG, storeName.c_str());
  if (GetLastError() != 0) RaiseLastWin32Error();
}

HCERTSTORE TElWinCertStorage::OpenRegistryStore(const UString& storeName, DWORD flags) {
  static const std::pair<const char16_t*, HKEY> kRoots[] = {
      {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
      {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER}, {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {u"HKEY_USERS", HKEY_USERS},
  };
  for (const auto& [prefix, root] : kRoots) {
    UStringView rootName(prefix);
    // HKEY_CURRENT_USER has 17 characters, so HKEY_CURRENT_USER\Software\Certs gives the sub-key
    // from index 18, Software\Certs. The root name alone gives an empty sub-key, which opens the
    // root itself.
    if (!UStringView(storeName).starts_with(rootName)) continue;
    // One separator between the root and the sub-key.
    UString subKey = storeName.size() > rootName.size() ? storeName.substr(rootName.size() + 1) : UString();
    HKEY key = 0;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != 0) return nullptr;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_REG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     flags | CERT_STORE_OPEN_EXISTING_FLAG, reinterpret_cast<const void*>(key));
    RegCloseKey(key);
    return store;
  }
  return nullptr;
}

HCERTSTORE TElWinCertStorage::OpenLDAPStore(const UString& storeName, DWORD flags) {
  return CertOpenStore(CERT_STORE_PROV_LDAP_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                       flags | CERT_STORE_OPEN_EXISTING_FLAG, storeName.c_str());
}

bool TElWinCertStorage::Select(void* owner, TElCustomCertStorage& selectedList) {
  HCERTSTORE chosen = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (chosen == nullptr) return false;
  std::vector<HCERTSTORE> stores;
  {
    TElReadLock lock(FSharedResource);
    // Null slots are left out, so the counts given to the dialog match the handles in the array.
    for (HCERTSTORE s : FSystemStoresCtx)
      if (s != nullptr) stores.push_back(s);
  }
  CRYPTUI_SELECTCERTIFICATE_STRUCTW params{};
  params.dwSize = sizeof params;
  params.hwndParent = owner;
  params.dwFlags = CRYPTUI_SELECTCERT_MULTISELECT;
  params.cDisplayStores = static_cast<DWORD>(stores.size());
  params.rghDisplayStores = stores.data();
  // The display stores supply the certificates shown; this second set is searched when the dialog
  // builds their chains.
  params.cStores = static_cast<DWORD>(stores.size());
  params.rghStores = stores.data();
  params.hSelectedCertStore = chosen;
  // With several certificates allowed, the choice is what lands in the memory store.
  CertFreeCertificateContext(selvaro::CryptUIDlgSelectCertificate(&params));
  bool added = false;
  // Each call frees the context passed in, so the loop must not free c itself, and skipping an
  // unconverted certificate leaks nothing.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(chosen, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(chosen, c)) {
    std::unique_ptr<TElX509Certificate> cert = CertContextToZOZ(c);
    if (!cert) continue;
    selectedList.Add(cert.get(), true);
    added = true;
  }
  CertCloseStore(chosen, 0);
  return added;
}

bool TElWinCertStorage::ImportWizard(void* owner) {
  // With no source or destination given, the user picks both in the wizard. False also covers a
  // cryptui.dll that could not be bound.
  return selvaro::CryptUIWizImport(0, owner, nullptr, nullptr, nullptr) != 0;
}

}  // namespace selvaro
