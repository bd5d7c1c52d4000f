// The store storage: open the named stores, keep a duplicate context per certificate, build the
// certificate objects on first access bound to the store-key provider.
#include "security/winstore/SBWinCertStorage.h"

#include "security/base/SBErrors.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"

namespace selvaro {

namespace {
constexpr DWORD kLocationFlags[] = {0x40000, 0x10000, 0x70000, 0x20000, 0x90000, 0x80000, 0x50000, 0x60000};

std::string ErrorSuffix(DWORD code) { return " (error code is " + std::to_string(static_cast<int32_t>(code)) + ")"; }
}  // namespace

TElWinCertStorage::TElWinCertStorage(void* owner) : TElCustomCertStorage(owner) {
  FStores.OnChange = [this](TElStringList&) { Open(); };
}

TElWinCertStorage::~TElWinCertStorage() {
  FStores.OnChange = nullptr;
  ClearInfo();
}

void TElWinCertStorage::SetAccessType(TSBStorageAccessType value) {
  if (value == FAccessType) return;
  FAccessType = value;
  if (FStores.Count() > 0) Open();
}

DWORD TElWinCertStorage::StoreFlags() const {
  return kLocationFlags[FAccessType] | (FReadOnly ? CERT_STORE_READONLY_FLAG : 0);
}

TElCustomCryptoProvider* TElWinCertStorage::GetSuitableCryptoProvider() {
  return FCryptoProvider != nullptr ? FCryptoProvider : Win32CryptoProvider();
}

void TElWinCertStorage::ClearInfo() {
  TElWriteLock lock(FSharedResource);
  FList.clear();
  for (PCCERT_CONTEXT c : FCtxList) CertFreeCertificateContext(c);
  FCtxList.clear();
  FStoreIndexes.clear();
  for (HCERTSTORE s : FSystemStoresCtx)
    if (s != nullptr) CertCloseStore(s, 0);
  FSystemStoresCtx.clear();
  FRebuildChains = true;
}

void TElWinCertStorage::Open() {
  ClearInfo();
  if (FStores.Count() == 0) return;
  bool opened = false;
  {
    TElWriteLock lock(FSharedResource);
    for (int32_t i = 0; i < FStores.Count(); ++i) {
      HCERTSTORE store =
          CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, StoreFlags(), FStores.Strings(i).c_str());
      FSystemStoresCtx.push_back(store);
      if (store == nullptr) continue;
      opened = true;
      for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
           c = CertEnumCertificatesInStore(store, c)) {
        FCtxList.push_back(CertDuplicateCertificateContext(c));
        FStoreIndexes.push_back(i);
      }
    }
    FList.resize(FCtxList.size());
    FRebuildChains = true;
  }
  if (!opened) throw EElCertStorageError(0, "Failed to open storage");
}

int32_t TElWinCertStorage::GetCount() {
  TElReadLock lock(FSharedResource);
  return static_cast<int32_t>(FCtxList.size());
}

TElX509Certificate* TElWinCertStorage::GetCertificates(int32_t index) {
  {
    TElReadLock lock(FSharedResource);
    if (index < 0 || static_cast<size_t>(index) >= FCtxList.size()) return nullptr;
    if (FList[static_cast<size_t>(index)]) return FList[static_cast<size_t>(index)].get();
  }
  // Built and cached under the write lock.
  TElWriteLock lock(FSharedResource);
  auto& slot = FList[static_cast<size_t>(index)];
  if (slot) return slot.get();
  PCCERT_CONTEXT context = FCtxList[static_cast<size_t>(index)];
  auto cert = std::make_unique<TElX509Certificate>();
  cert->SetCryptoProvider(GetSuitableCryptoProvider());
  cert->SetCertStorage(this);
  cert->SetStorageName(FStores.Strings(FStoreIndexes[static_cast<size_t>(index)]));
  try {
    cert->LoadFromBuffer(context->pbCertEncoded, static_cast<int32_t>(context->cbCertEncoded));
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
  // The certificate's key takes this duplicate; without key material nothing would free it.
  PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(context);
  cert->SetCertHandle(const_cast<CERT_CONTEXT*>(duplicate));
  if (cert->GetCertHandle() != duplicate) CertFreeCertificateContext(duplicate);
  cert->SetBelongsTo(1);
  slot = std::move(cert);
  return slot.get();
}

void TElWinCertStorage::Add(TElX509Certificate* certificate, bool copyPrivateKey) {
  if (certificate == nullptr) return;
  // The trusted roots are never a default target.
  if (FStores.Count() == 0) throw EElCertStorageError(0, "Failed to open storage");
  if (copyPrivateKey && certificate->GetPrivateKeyExists() && certificate->GetBelongsTo() != 1)
    throw EElCertStorageError(0, "Failed to retrieve certificate private key");
  const UString& name = FStores.Strings(0);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, StoreFlags(),
                                   name.c_str());
  if (store == nullptr) store = CertOpenSystemStoreW(0, name.c_str());
  if (store == nullptr) throw EElCertStorageError(0, "Failed to open storage");
  ByteSpan der = certificate->GetCertificateBinary();
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             FAllowDuplicates ? CERT_STORE_ADD_ALWAYS : CERT_STORE_ADD_NEW, nullptr);
  DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) {
    if (error == CRYPT_E_EXISTS)
      throw EElDuplicateCertError(static_cast<int32_t>(error), "Certificate already exists" + ErrorSuffix(error));
    throw EElCertStorageError(static_cast<int32_t>(error),
                              "Failed to add certificate to Windows storage due to error " + ErrorSuffix(error));
  }
  Open();
}

void TElWinCertStorage::Remove(int32_t index) {
  PCCERT_CONTEXT doomed = nullptr;
  {
    TElReadLock lock(FSharedResource);
    if (index < 0 || static_cast<size_t>(index) >= FCtxList.size()) return;
    doomed = CertDuplicateCertificateContext(FCtxList[static_cast<size_t>(index)]);
  }
  BOOL ok = CertDeleteCertificateFromStore(doomed);  // frees doomed
  DWORD error = GetLastError();
  Open();
  if (!ok) throw EElCertStorageError(static_cast<int32_t>(error), "Failed to remove certificate" + ErrorSuffix(error));
}

}  // namespace selvaro
