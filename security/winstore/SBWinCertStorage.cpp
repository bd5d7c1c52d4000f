// The store storage: open the named stores, keep a duplicate context per certificate, build the
// certificate objects on first access bound to the store-key provider; add and remove.
#include "security/winstore/SBWinCertStorage.h"

#include "security/base/SBErrors.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/internal/WinCertStorageSupport.h"

namespace selvaro {

using winstore::SFailedToOpenStorage;

namespace {
// Holds certificate stores open and presents their contents as one indexed list. Opening
// duplicates the enumerated contexts into a list that runs parallel to the store slots and to the
// certificate objects, which stay empty until their index is first asked for. Changes to the store
// lists, the type or the location lead back to the same reopening, which drops the earlier
// contexts and objects. An add writes through a store opened for it, or the storage's own memory
// store, attaches the key and then reopens; a removal edits the parallel lists in place. A shared
// read-write lock guards those lists.
std::string ErrorSuffix(DWORD code) { return " (error code is " + std::to_string(static_cast<int32_t>(code)) + ")"; }
}  // namespace

TElWinCertStorage::TElWinCertStorage(void* owner) : TElCustomCertStorage(owner) {
  FStores.OnChange = [this](TElStringList&) { HandleStoresChange(); };
  FPhysicalStores.OnChange = [this](TElStringList&) { HandleStoresChange(); };
}

// The handlers are detached first, so that a late change to either list cannot reopen stores on an
// object that is being destroyed.
TElWinCertStorage::~TElWinCertStorage() {
  FStores.OnChange = nullptr;
  FPhysicalStores.OnChange = nullptr;
  ClearInfo();
}

void TElWinCertStorage::HandleStoresChange() { Open(); }

// Hands over the text alone; the reopening comes from the list's own OnChange handler, so a
// failure to open surfaces from this setter.
void TElWinCertStorage::SetStores(const TElStringList& value) { FStores.SetText(value.Text()); }

void TElWinCertStorage::SetPhysicalStores(const TElStringList& value) { FPhysicalStores.SetText(value.Text()); }

void TElWinCertStorage::SetStorageType(TSBStorageType value) {
  if (value == FStorageType) return;
  FStorageType = value;
  // A memory storage needs no name and opens at once. For the other types the value is just
  // recorded until a store is named.
  if (FStores.Count() > 0 || value == stMemory) Open();
}

void TElWinCertStorage::SetAccessType(TSBStorageAccessType value) {
  if (value == FAccessType) return;
  FAccessType = value;
  if (FStores.Count() > 0) Open();
}

DWORD TElWinCertStorage::SetupAccessRights() const { return winstore::LocationFlag(FAccessType); }

// Relies on the order of TSBStorageAccessType: atLocalMachine and the values after it, atServices
// and atUsers included, use the machine's key containers. For example atCurrentUserGroupPolicy (2)
// gives 0 and atLocalMachine (3) gives CRYPT_MACHINE_KEYSET.
DWORD TElWinCertStorage::KeySetFlags() const { return FAccessType >= atLocalMachine ? CRYPT_MACHINE_KEYSET : 0; }

// Read each time a store is opened, so a change of FReadOnly takes effect at the next opening and
// not on the handles already held.
DWORD TElWinCertStorage::OpenFlags() const {
  return SetupAccessRights() | (FReadOnly ? CERT_STORE_READONLY_FLAG : 0);
}

TElCustomCryptoProvider* TElWinCertStorage::GetSuitableCryptoProvider() {
  return FCryptoProvider != nullptr ? FCryptoProvider : Win32CryptoProvider();
}

// Takes the write lock itself and gives it back on return, which is why Open calls it before
// taking its own. The certificate objects go first, then the contexts, then the stores they came
// from. Null slots stand for stores that did not open and are skipped.
void TElWinCertStorage::ClearInfo() {
  TElWriteLock lock(FSharedResource);
  FList.clear();
  for (PCCERT_CONTEXT c : FCtxList) CertFreeCertificateContext(c);
  FCtxList.clear();
  FStoreIndexes.clear();
  for (HCERTSTORE s : FSystemStoresCtx)
    if (s != nullptr) CertCloseStore(s, 0);
  FSystemStoresCtx.clear();
  FOwnMemoryStore = false;
  FRebuildChains = true;
}

void TElWinCertStorage::Open() {
  CheckNotReading();
  // A memory storage keeps its one store; only a store of its own counts, never a system store
  // held from before the type changed.
  bool keepMemoryStore = FStorageType == stMemory && FOwnMemoryStore && FSystemStoresCtx.size() == 1;
  if (!keepMemoryStore) ClearInfo();
  // With no store named the storage is simply left empty: this is not an error, and clearing the
  // list of stores ends here.
  if (FStores.Count() == 0 && FStorageType != stMemory) return;
  const DWORD flags = OpenFlags();
  bool opened = false;
  {
    TElWriteLock lock(FSharedResource);
    // The contents are listed afresh but the store handle stays, since closing the last handle of
    // a memory store would lose its certificates.
    if (keepMemoryStore) {
      FList.clear();
      for (PCCERT_CONTEXT c : FCtxList) CertFreeCertificateContext(c);
      FCtxList.clear();
      FStoreIndexes.clear();
    } else if (FStorageType == stMemory) {
      HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
      if (store != nullptr) {
        FSystemStoresCtx.push_back(store);
        FOwnMemoryStore = true;
      }
    } else if (FStorageType == stSystem && FPhysicalStores.Count() > 0) {
      // A slot is pushed for each pair even when the open fails and gives null. StorageNameOf
      // works back from the slot number to the names, so leaving out a failed store would shift
      // the names of all later ones.
      for (int32_t i = 0; i < FStores.Count(); ++i)
        for (int32_t j = 0; j < FPhysicalStores.Count(); ++j) {
          UString name = FStores.Strings(i) + u"\\" + FPhysicalStores.Strings(j);
          FSystemStoresCtx.push_back(CertOpenStore(CERT_STORE_PROV_PHYSICAL_W, X509_ASN_ENCODING, 0, flags, name.c_str()));
        }
    } else {
      for (int32_t i = 0; i < FStores.Count(); ++i) {
        const UString& name = FStores.Strings(i);
        HCERTSTORE store = nullptr;
        if (FStorageType == stSystem) store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, flags, name.c_str());
        else if (FStorageType == stRegistry) store = OpenRegistryStore(name, flags);
        else store = OpenLDAPStore(name, flags);
        FSystemStoresCtx.push_back(store);
      }
    }
    for (size_t k = 0; k < FSystemStoresCtx.size(); ++k) {
      HCERTSTORE store = FSystemStoresCtx[k];
      if (store == nullptr) continue;
      opened = true;
      // The enumeration frees the context passed in as the previous one, so the list must keep a
      // duplicate of its own. Running until null leaves no context of the enumeration to free.
      for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
           c = CertEnumCertificatesInStore(store, c)) {
        FCtxList.push_back(CertDuplicateCertificateContext(c));
        FStoreIndexes.push_back(static_cast<int32_t>(k));
      }
    }
    // Gives each context an empty object slot, which GetCertificates fills on demand. FList,
    // FCtxList and FStoreIndexes must keep the same length and order.
    FList.resize(FCtxList.size());
    FRebuildChains = true;
  }
  // One store that opens is enough, even if it is empty; the error is raised when none did.
  if (!opened) throw EElCertStorageError(0, SFailedToOpenStorage);
}

// Counts contexts and not built objects, so it does not trigger any loading.
int32_t TElWinCertStorage::GetCount() {
  TElReadLock lock(FSharedResource);
  return static_cast<int32_t>(FCtxList.size());
}

// Reads the lists without locking, so the caller must hold the lock. With 2 system stores and 3
// physical stores, slot 4 gives 4 / 3 = 1 and 4 % 3 = 1: the second system store joined to the
// second physical store. Without such pairs the slot number is the store's index itself. A slot
// with no name, as in an unnamed memory store, gives an empty string.
UString TElWinCertStorage::StorageNameOf(size_t index) const {
  int32_t k = FStoreIndexes[index];
  int32_t physical = FPhysicalStores.Count();
  bool pairs = FStorageType == stSystem && physical > 0;
  if (!pairs && k >= 0 && k < FStores.Count()) return FStores.Strings(k);
  // Slots count system store by system store, physical store by physical store.
  if (physical > 0 && k >= 0 && k / physical < FStores.Count())
    return FStores.Strings(k / physical) + u"\\" + FPhysicalStores.Strings(k % physical);
  return {};
}

std::unique_ptr<TElX509Certificate> TElWinCertStorage::BuildCertificate(PCCERT_CONTEXT context,
                                                                        const UString& storageName) {
  auto cert = std::make_unique<TElX509Certificate>();
  cert->SetCryptoProvider(GetSuitableCryptoProvider());
  cert->SetCertStorage(this);
  cert->SetStorageName(storageName);
  try {
    // When DefaultExceptionHandler does not ask for a rethrow, a certificate that failed to load
    // is still returned, bound to its context.
    cert->LoadFromBuffer(context->pbCertEncoded, static_cast<int32_t>(context->cbCertEncoded));
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
  // The certificate's key takes this duplicate; without key material nothing would free it.
  PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(context);
  cert->SetCertHandle(const_cast<CERT_CONTEXT*>(duplicate));
  if (cert->GetCertHandle() != duplicate) CertFreeCertificateContext(duplicate);
  cert->SetBelongsTo(1);
  return cert;
}

std::unique_ptr<TElX509Certificate> TElWinCertStorage::CertContextToZOZ(PCCERT_CONTEXT context) {
  if (context == nullptr) return nullptr;
  try {
    return BuildCertificate(context, {});
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    return nullptr;
  }
}

TElX509Certificate* TElWinCertStorage::GetCertificates(int32_t index) {
  {
    TElReadLock lock(FSharedResource);
    if (index < 0 || static_cast<size_t>(index) >= FCtxList.size()) return nullptr;
    if (FList[static_cast<size_t>(index)]) return FList[static_cast<size_t>(index)].get();
  }
  // Built and cached under the write lock, so that two readers never build one entry twice.
  TElWriteLock lock(FSharedResource);
  // The index is checked again because the list may have shrunk between releasing the read lock
  // and getting the write lock. The slot is checked again too, as another reader may have filled
  // it meanwhile.
  if (static_cast<size_t>(index) >= FCtxList.size()) return nullptr;
  auto& slot = FList[static_cast<size_t>(index)];
  if (!slot) slot = BuildCertificate(FCtxList[static_cast<size_t>(index)], StorageNameOf(static_cast<size_t>(index)));
  return slot.get();
}

void TElWinCertStorage::PreloadCertificates() {
  // The count is read anew on each pass, and an index that has gone in the meantime just yields
  // null.
  for (int32_t i = 0; i < GetCount(); ++i) GetCertificates(i);
}

void TElWinCertStorage::Add(TElX509Certificate* certificate, bool copyPrivateKey) {
  if (certificate == nullptr) return;
  // The trusted roots are never a default target: without a store named, nothing is written.
  if (FStorageType != stMemory && FStores.Count() == 0) throw EElCertStorageError(0, SFailedToOpenStorage);
  // The name can be empty here just for a memory storage, where OpenStoreForAdd does not use it.
  UString name = FStores.Count() > 0 ? FStores.Strings(0) : UString();
  InternalAdd(certificate, name, copyPrivateKey, true, true, false, {});
}

void TElWinCertStorage::Add(TElX509Certificate* certificate, const UString& storeName, bool copyPrivateKey,
                            bool exportable, bool isProtected) {
  InternalAdd(certificate, storeName, copyPrivateKey, exportable, isProtected, false, {});
}

void TElWinCertStorage::Add(TElX509Certificate* certificate, bool bindToExistingPrivateKey, const UString& storeName,
                            const UString& privateKeyContainerName) {
  // The three false values turn off key copying and the two import options; the container name
  // matters only when binding is asked for.
  InternalAdd(certificate, storeName, false, false, false, bindToExistingPrivateKey, privateKeyContainerName);
}

HCERTSTORE TElWinCertStorage::OpenStoreForAdd(const UString& storeName, bool& ownStore) {
  ownStore = false;
  const DWORD flags = OpenFlags();
  switch (FStorageType) {
    case stSystem: {
      HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, flags,
                                       storeName.c_str());
      // The fallback opens the current user's store whatever location was asked for: with
      // atLocalMachine refused, an add to "MY" goes to the user's own "MY".
      if (store == nullptr && FTryCurrentUser) store = CertOpenSystemStoreW(0, storeName.c_str());
      return store;
    }
    case stRegistry: return OpenRegistryStore(storeName, flags);
    case stLDAP: return OpenLDAPStore(storeName, flags);
    case stMemory:
      // The storage's own store, made now when it has none yet: an add never goes to a store
      // that nothing lists.
      if (!(FOwnMemoryStore && FSystemStoresCtx.size() == 1)) Open();
      // Tells the caller not to close the handle, which FSystemStoresCtx still owns.
      ownStore = true;
      return FSystemStoresCtx.empty() ? nullptr : FSystemStoresCtx.front();
  }
  return nullptr;
}

void TElWinCertStorage::InternalAdd(TElX509Certificate* certificate, const UString& storeName, bool copyPrivateKey,
                                    bool exportable, bool isProtected, bool bindToExistingPrivateKey,
                                    const UString& privateKeyContainerName) {
  if (certificate == nullptr) return;
  CheckNotReading();
  UString foundContainer, providerName;
  DWORD provType = 0, keySpec = 0;
  // The search comes before the store is opened, so a missing key ends the add with nothing
  // written.
  if (bindToExistingPrivateKey &&
      !FindMatchingPrivateKey(certificate, privateKeyContainerName, foundContainer, providerName, provType, keySpec))
    throw ERadadeRadizavoError(0, "Matching private key not found");
  FRebuildChains = true;
  // A key that cannot be had is found out before anything is written.
  const bool copyKey = copyPrivateKey && certificate->GetPrivateKeyExists();
  if (copyKey) {
    int32_t size = 0;
    // A null buffer asks just for the size; a size of zero or less means the key exists but cannot
    // be exported.
    certificate->SaveKeyToBuffer(nullptr, size);
    if (size <= 0) throw EElCertStorageError(0, winstore::SFailedToRetrievePrivateKey);
  }
  bool ownStore = false;
  HCERTSTORE store = OpenStoreForAdd(storeName, ownStore);
  if (store == nullptr) throw ERadadeRadizavoError(0, SFailedToOpenStorage);
  auto closeStore = [&] {
    if (!ownStore) CertCloseStore(store, 0);
  };
  ByteSpan der = certificate->GetCertificateBinary();
  PCCERT_CONTEXT added = nullptr;
  // CERT_STORE_ADD_ALWAYS stores a second copy of a certificate already present, while
  // CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS, which becomes the duplicate error below.
  if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                        FAllowDuplicates ? CERT_STORE_ADD_ALWAYS : CERT_STORE_ADD_NEW, &added)) {
    // Saved before the cleanup calls, which may overwrite the thread's last error.
    DWORD error = GetLastError();
    CertFreeCertificateContext(added);
    closeStore();
    if (error == CRYPT_E_EXISTS)
      throw EElDuplicateCertError(static_cast<int32_t>(error), "Certificate already exists" + ErrorSuffix(error));
    throw EElCertStorageError(static_cast<int32_t>(error),
                              "Failed to add certificate to Windows storage due to error " + ErrorSuffix(error));
  }
  try {
    if (copyKey) SetPrivateKeyForCertificate(added, certificate, exportable, isProtected);
    else if (bindToExistingPrivateKey)
      SetPrivateKeyForCertificate(added, providerName, foundContainer, provType, keySpec);
  } catch (...) {
    // The copy just added does not stay without the key it was added with.
    CertDeleteCertificateFromStore(CertDuplicateCertificateContext(added));
    // The deletion consumed the duplicate; the reference obtained from the add still has to be
    // released.
    CertFreeCertificateContext(added);
    closeStore();
    throw;
  }
  certificate->SetStorageName(storeName);
  CertFreeCertificateContext(added);
  closeStore();
  // Comes last because reopening frees the objects this storage handed out, and the certificate
  // passed in may be one of them.
  HandleStoresChange();
}

void TElWinCertStorage::Remove(int32_t index) {
  CheckNotReading();
  PCCERT_CONTEXT doomed = nullptr;
  {
    TElReadLock lock(FSharedResource);
    if (index < 0 || static_cast<size_t>(index) >= FCtxList.size()) throw EElCertStorageError(0, "Index out of bounds");
    // Deleting releases the context it is given, so it gets a duplicate and the reference in
    // FCtxList stays valid until it is freed below.
    doomed = CertDuplicateCertificateContext(FCtxList[static_cast<size_t>(index)]);
  }
  // The call takes the duplicate whatever it answers; the system's reason goes with the error.
  if (!CertDeleteCertificateFromStore(doomed))
    throw EElCertStorageError(0, static_cast<int32_t>(GetLastError()), "Unable to delete certificate");
  // Only this entry goes: the other certificate objects handed out stay as they are.
  TElWriteLock lock(FSharedResource);
  size_t i = static_cast<size_t>(index);
  CertFreeCertificateContext(FCtxList[i]);
  // The three parallel lists lose the same position together; otherwise later indexes would pair a
  // context with another certificate's object or store name.
  FCtxList.erase(FCtxList.begin() + index);
  FList.erase(FList.begin() + index);
  FStoreIndexes.erase(FStoreIndexes.begin() + index);
  FRebuildChains = true;
}

}  // namespace selvaro
