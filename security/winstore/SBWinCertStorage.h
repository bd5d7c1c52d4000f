// The certificates of one or more system stores ("MY" above all), their physical stores, registry
// or LDAP stores, or one memory store, as a certificate storage. Each certificate handed out is
// bound through its certificate context to a key of the store-key provider, so that one with a
// private key signs through its CSP or key storage provider. Adding can copy a certificate's
// private key into a new key container or bind the certificate to a container that already holds
// its key; the store and key-container listings, store creation and deletion and the system's
// selection and import dialogs complete the class.
// The platform stand-in has the current user's system stores only: machine locations are refused
// (access denied), registry and LDAP stores do not open, and the dialogs are not there (Select
// and ImportWizard answer false).
#pragma once

#include <memory>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBStringList.h"
#include "security/pki/SBCustomCertStorage.h"

namespace selvaro {

class TElCustomCryptoProvider;

SELVARO_DECLARE_ERROR(EElDuplicateCertError, EElCertStorageError);

enum TSBStorageType { stSystem = 0, stRegistry, stLDAP, stMemory };
enum TSBStorageAccessType {
  atCurrentService = 0,
  atCurrentUser,
  atCurrentUserGroupPolicy,
  atLocalMachine,
  atLocalMachineEnterprise,
  atLocalMachineGroupPolicy,
  atServices,
  atUsers
};
// The CSP that key containers are created, searched and listed in.
enum TSBStorageProviderType {
  ptDefault = 0,
  ptBaseDSSDH,
  ptBaseDSS,
  ptBase,
  ptRSASchannel,
  ptRSASignature,
  ptEnhancedDSSDH,
  ptEnhancedRSAAES,
  ptEnhanced,
  ptBaseSmartCard,
  ptStrong,
  ptCryptoProGOST94,
  ptCryptoProGOST2001
};

class TElWinCertStorage : public TElCustomCertStorage {
 public:
  explicit TElWinCertStorage(void* owner = nullptr);
  ~TElWinCertStorage() override;

  // Changing either list (assignment, its text, Add, Clear) reopens the storage; when no store
  // opens, EElCertStorageError "Failed to open storage".
  TElStringList& SystemStores() { return FStores; }
  void SetStores(const TElStringList& value);
  TElStringList& PhysicalStores() { return FPhysicalStores; }
  void SetPhysicalStores(const TElStringList& value);
  TSBStorageType GetStorageType() const { return FStorageType; }
  // Reopens when a store is named or the type is stMemory.
  void SetStorageType(TSBStorageType value);
  TSBStorageAccessType GetAccessType() const { return FAccessType; }
  // Reopens when a store is named.
  void SetAccessType(TSBStorageAccessType value);
  TSBStorageProviderType GetProvider() const { return FProvider; }
  void SetProvider(TSBStorageProviderType value) { FProvider = value; }
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool GetAllowDuplicates() const { return FAllowDuplicates; }
  void SetAllowDuplicates(bool value) { FAllowDuplicates = value; }
  // When a system store does not open for an add, try the current user's store of that name.
  bool GetTryCurrentUser() const { return FTryCurrentUser; }
  void SetTryCurrentUser(bool value) { FTryCurrentUser = value; }
  TElCustomCryptoProvider* GetCryptoProvider() const { return FCryptoProvider; }
  void SetCryptoProvider(TElCustomCryptoProvider* value) { FCryptoProvider = value; }

  // (Re)reads the stores; the certificate objects handed out before are freed.
  void Open();
  void Refresh() { Open(); }
  int32_t GetCount() override;
  // Built on first access (the storage owns it); null for an index outside 0..Count-1.
  TElX509Certificate* GetCertificates(int32_t index) override;
  // Builds every certificate object now.
  void PreloadCertificates();

  // Adds to the first system store (a memory storage to its store), with the private key copied
  // into a new key container when copyPrivateKey is set, exportable and user-protected. No store
  // named raises "Failed to open storage": the trusted roots are never a default target.
  // The storage is reopened afterwards, which frees the certificate objects handed out before.
  void Add(TElX509Certificate* certificate, bool copyPrivateKey = true) override;
  void Add(TElX509Certificate* certificate, const UString& storeName, bool copyPrivateKey, bool exportable,
           bool isProtected);
  // With bindToExistingPrivateKey, the certificate is bound to the key container that holds its
  // key (containerName alone, or every container of the provider), else "Matching private key
  // not found". The certificate is added without a key otherwise.
  void Add(TElX509Certificate* certificate, bool bindToExistingPrivateKey, const UString& storeName,
           const UString& privateKeyContainerName);
  // Deletes the certificate from its store and frees its object; the other objects handed out stay
  // valid. "Index out of bounds" outside 0..Count-1, "Unable to delete certificate" when the store
  // refuses.
  void Remove(int32_t index) override;

  // The system stores of the access type's location, or "ROOT", "CA", "MY", "SPC" when they cannot
  // be listed; the physical stores of one system store (none when they cannot be listed); a
  // store's localized name (empty when it has none).
  static void GetAvailableStores(TElStringList& stores, TSBStorageAccessType accessType = atCurrentUser);
  static void GetAvailablePhysicalStores(const UString& systemStore, TElStringList& stores,
                                         TSBStorageAccessType accessType = atCurrentUser);
  static UString GetStoreFriendlyName(const UString& storeName);
  // Create or delete a system store of the storage's location; "Win32 error XXXXXXXX" on failure.
  void CreateStore(const UString& storeName);
  void DeleteStore(const UString& storeName);
  // The key containers of a provider (of Provider for the second form); "Win32 error XXXXXXXX"
  // when it cannot be asked.
  void ListKeyContainers(TElStringList& list, TSBStorageProviderType provType);
  void ListKeyContainers(TElStringList& list) { ListKeyContainers(list, FProvider); }
  // Nothing for an empty name; "Win32 error XXXXXXXX" when the container cannot be deleted.
  void DeleteKeyContainer(const UString& containerName);
  // The system's certificate selection dialog over the storage's stores: each certificate chosen
  // is added to selectedList with its private key. True when one was.
  bool Select(void* owner, TElCustomCertStorage& selectedList);
  // The system's certificate import wizard; whether it succeeded.
  bool ImportWizard(void* owner);

  // CryptoProvider when set, else the process-wide store-key provider.
  TElCustomCryptoProvider* GetSuitableCryptoProvider();
  // The CSP's name (empty for ptDefault, the type's own default) and type; a type that follows
  // the key is chosen by the certificate algorithm code: RSA 1, DSA 3, GOST R 34.10-94 71,
  // GOST R 34.10-2001 75, anything else 13.
  static UString GetProviderString(TSBStorageProviderType provType);
  static DWORD GetProviderType(TSBStorageProviderType provType, int32_t algorithm);

 private:
  void HandleStoresChange();
  void ClearInfo();
  DWORD SetupAccessRights() const;
  DWORD KeySetFlags() const;
  DWORD OpenFlags() const;
  HCERTSTORE OpenRegistryStore(const UString& storeName, DWORD flags);
  HCERTSTORE OpenLDAPStore(const UString& storeName, DWORD flags);
  // The store an add goes to, opened for this call unless it is the memory storage's own.
  HCERTSTORE OpenStoreForAdd(const UString& storeName, bool& ownStore);
  void InternalAdd(TElX509Certificate* certificate, const UString& storeName, bool copyPrivateKey, bool exportable,
                   bool isProtected, bool bindToExistingPrivateKey, const UString& privateKeyContainerName);
  bool FindMatchingPrivateKey(TElX509Certificate* certificate, const UString& containerName, UString& foundContainer,
                              UString& providerName, DWORD& provType, DWORD& keySpec);
  bool KeyMatches(HCRYPTKEY key, const ByteArray& modulus, const ByteArray& exponent);
  // Copies the certificate's private key into a new container named by a new GUID and binds the
  // context to it; the container is deleted again when a later step fails.
  void SetPrivateKeyForCertificate(PCCERT_CONTEXT context, TElX509Certificate* certificate, bool exportable,
                                   bool isProtected);
  void SetPrivateKeyForCertificate(PCCERT_CONTEXT context, const UString& providerName, const UString& containerName,
                                   DWORD provType, DWORD keySpec);
  // A certificate object for a context, built as GetCertificates builds them but not cached; null
  // when it cannot be built.
  std::unique_ptr<TElX509Certificate> CertContextToZOZ(PCCERT_CONTEXT context);
  std::unique_ptr<TElX509Certificate> BuildCertificate(PCCERT_CONTEXT context, const UString& storageName);
  UString StorageNameOf(size_t index) const;

  TElStringList FStores;
  TElStringList FPhysicalStores;
  TSBStorageType FStorageType = stSystem;
  TSBStorageAccessType FAccessType = atCurrentUser;
  TSBStorageProviderType FProvider = ptDefault;
  bool FReadOnly = false;
  bool FAllowDuplicates = true;
  std::vector<std::unique_ptr<TElX509Certificate>> FList;
  std::vector<PCCERT_CONTEXT> FCtxList;
  std::vector<int32_t> FStoreIndexes;
  std::vector<HCERTSTORE> FSystemStoresCtx;
  // The one store held is a memory store of this storage's own, kept across reopenings.
  bool FOwnMemoryStore = false;
  bool FTryCurrentUser = true;
  TElCustomCryptoProvider* FCryptoProvider = nullptr;
};

}  // namespace selvaro
