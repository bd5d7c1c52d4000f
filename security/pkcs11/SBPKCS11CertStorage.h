// The certificates of a token as a certificate storage; each certificate's private key is the
// token key found for it, so that it signs on the token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBX509.h"
#include "security/pkcs11/SBPKCS11Common.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"

namespace selvaro {

class TElPKCS11CertStorage : public TElCustomCertStorage {
 public:
  TElPKCS11CertStorage();
  ~TElPKCS11CertStorage() override;

  const std::string& DLLName() const { return FDLLName; }
  // A different path closes an open storage; the module is not loaded here.
  void SetDLLName(const std::string& value);
  void SetDLLName(const UString& value);

  // Loads the module through the process's module list. Raises EElCertStorageError "No PKCS#11
  // provider DLL has been specified" without a path and the module layer's errors on failure.
  void Open();
  // Logs out and closes every session (errors swallowed), then gives back the module.
  void Close();
  bool Opened() const { return FOpened; }
  TElPKCS11Module* Module() const { return FModule; }

  // A serial session (read-write unless readOnly) with its own provider clone; its certificates
  // are listed (a listing failure leaves them unlisted, the session is still returned).
  TElPKCS11SessionInfo* OpenSession(int32_t slotIndex, bool readOnly);
  // Closes the session without logging out; its certificates go with it.
  void CloseSession(int32_t sessionIndex);
  void CloseSession(TElPKCS11SessionInfo* session);
  int32_t SessionCount() const { return static_cast<int32_t>(FSessionList.size()); }
  TElPKCS11SessionInfo* GetSession(int32_t index) const { return FSessionList.at(static_cast<size_t>(index)); }
  void RefreshObjectList(int32_t sessionIndex);

  int32_t GetCount() override { return static_cast<int32_t>(FCtxList.size()); }
  // Built on first access from the token object, with its private key bound to the token key
  // paired by CKA_ID or CKA_SUBJECT (non-empty values only) whose public value, where the token
  // shows it, is the certificate's.
  TElX509Certificate* GetCertificates(int32_t index) override;
  // Writing to or deleting from the token is not offered.
  void Add(TElX509Certificate* certificate, bool copyPrivateKey = true) override;
  void Remove(int32_t index) override;

  const ByteArray& UniqueID() const { return FUniqueID; }

 private:
  struct TStgCtx {
    TElPKCS11SlotInfo* SlotInfo = nullptr;
    TElPKCS11SessionInfo* Session = nullptr;
    CK_ULONG_VALUE Handle = 0, PrivKeyHandle = 0, PubKeyHandle = 0;
    std::unique_ptr<TElX509Certificate> Cert;
    UString ObjectLabel;
    ByteArray ID;
  };
  class TConsumer : public TElPKCS11Consumer {
   public:
    explicit TConsumer(TElPKCS11CertStorage* owner) : FOwner(owner) {}
    void CloseAllSessions(TElPKCS11SlotInfo* slot) override { FOwner->CloseAllSessions(slot); }
    uint32_t HandleNotification(CK_ULONG_VALUE, CK_ULONG_VALUE) override { return 0; }
    void RescanContents(TElPKCS11SessionInfo* session) override;
    void UpdateContents(TElPKCS11SessionInfo* session) override { RescanContents(session); }
    ByteArray GetUniqueID() override { return FOwner->FUniqueID; }

   private:
    TElPKCS11CertStorage* FOwner;
  };

  void CheckOpened() const;
  void CloseAllSessions(TElPKCS11SlotInfo* slot);
  void RefreshCertificateContexts(TElPKCS11SessionInfo* session);
  void DropContexts(TElPKCS11SessionInfo* session);
  void UpdateCertificate(TStgCtx& ctx);

  std::string FDLLName;
  TElPKCS11Module* FModule = nullptr;
  bool FOpened = false;
  std::vector<TElPKCS11SessionInfo*> FSessionList;
  std::vector<std::unique_ptr<TStgCtx>> FCtxList;
  ByteArray FUniqueID;
  TConsumer FConsumer{this};
  // The provider whose clones the sessions get: the storage's own, so that Close gives back every
  // use of the module it made.
  std::unique_ptr<TElPKCS11CryptoProvider> FProvider;
};

}  // namespace selvaro
