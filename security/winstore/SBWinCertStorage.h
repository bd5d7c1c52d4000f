// The certificates of the user's system stores ("MY" above all) as a certificate storage. Each
// certificate handed out is bound through its certificate context to a key of the store-key
// provider, so that one with a private key signs through its CSP or key storage provider.
// Only the current user's system stores exist here; registry, LDAP and machine stores, the
// selection and import dialogs and key-container management answer a clear error.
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

class TElWinCertStorage : public TElCustomCertStorage {
 public:
  explicit TElWinCertStorage(void* owner = nullptr);
  ~TElWinCertStorage() override;

  // Setting the list (its text, Add, Clear) reopens the storage; a store that cannot be opened
  // raises EElCertStorageError "Failed to open storage".
  TElStringList& SystemStores() { return FStores; }
  TSBStorageAccessType GetAccessType() const { return FAccessType; }
  void SetAccessType(TSBStorageAccessType value);
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool GetAllowDuplicates() const { return FAllowDuplicates; }
  void SetAllowDuplicates(bool value) { FAllowDuplicates = value; }
  TElCustomCryptoProvider* GetCryptoProvider() const { return FCryptoProvider; }
  void SetCryptoProvider(TElCustomCryptoProvider* value) { FCryptoProvider = value; }

  void Open();
  int32_t GetCount() override;
  // Built on first access (the storage owns it); null for an index at or past Count.
  TElX509Certificate* GetCertificates(int32_t index) override;
  // Adds to the first system store; an empty store list raises rather than writing to "ROOT".
  void Add(TElX509Certificate* certificate, bool copyPrivateKey = true) override;
  // Deletes the certificate from its store and reopens.
  void Remove(int32_t index) override;
  // CryptoProvider when set, else the process-wide store-key provider.
  TElCustomCryptoProvider* GetSuitableCryptoProvider();

 private:
  void ClearInfo();
  DWORD StoreFlags() const;

  TElStringList FStores;
  TSBStorageAccessType FAccessType = atCurrentUser;
  bool FReadOnly = false;
  bool FAllowDuplicates = true;
  TElCustomCryptoProvider* FCryptoProvider = nullptr;
  std::vector<std::unique_ptr<TElX509Certificate>> FList;
  std::vector<PCCERT_CONTEXT> FCtxList;
  std::vector<int32_t> FStoreIndexes;
  std::vector<HCERTSTORE> FSystemStoresCtx;
};

}  // namespace selvaro
