// The certificates of a token as a certificate storage; each certificate's private key is the
// token key found for it, so that it signs on the token. Beside them the storage shows the
// token's key objects as key materials and every token object, writes objects and keys to the
// token and deletes them, and can watch the module's slots.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "security/crypto/SBKeyMaterial.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBX509.h"
#include "security/pkcs11/SBPKCS11Common.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"
#include "security/pkcs11/SBPKCS11Session.h"
#include "security/pkcs11/SBPKCS11SlotMonitor.h"

namespace selvaro {

class TElPKCS11CertStorage;

enum TSBPKCS11StorageOption : int32_t {
  pcsoAutoRefreshSlotInfo,
  pcsoCreatePublicKeyObjects,
  pcsoOnDemandMode,
  pcsoUniqueIDs,
  pcsoNoSessionLevelNotifications,
  pcsoWeakenedKeySearchCriteria,
  pcsoNoImplicitSlotInfoUpdates,
  pcsoInitTemplateForFind,
  pcsoUseSystemProcAddresses,
  pcsoAutoDetectStructAlignment,
};
// A set of TSBPKCS11StorageOption, one bit each.
using TSBPKCS11StorageOptions = uint16_t;
constexpr TSBPKCS11StorageOptions StorageOptionBit(TSBPKCS11StorageOption o) {
  return static_cast<TSBPKCS11StorageOptions>(1u << o);
}

enum TSBPKCS11CertStorageImportOrder : int32_t { csioAuto, csioCertificateFirst, csioKeyFirst };
enum TSBPKCS11StgCtxType : int32_t { sctCertificate, sctKey };
// CKA_KEY_TYPE's first byte (CKK_RSA ... CKK_EC, or any other the token gives).
enum TElPKCS11KeyType : uint8_t { ktRSA = 0, ktDSA = 1, ktDH = 2, ktEC = 3 };
enum TSBPKCS11NotificationFlag : int32_t { nfNone, nfSurrender };

// A module's notification for a session; setting abortOperation answers CKR_CANCEL. It may come
// on a thread of the module, during a call into it.
using TElPKCSNotifyEvent = std::function<void(TElPKCS11CertStorage* sender, TElPKCS11SessionInfo* session,
                                              TSBPKCS11NotificationFlag flag, bool& abortOperation)>;
// A slot event; slot is null when the module reported a slot it had not listed.
using TElPKCSSlotEventEvent = std::function<void(TElPKCS11CertStorage* sender, TElPKCS11SlotInfo* slot)>;
// Runs a call on the application's GUI thread, later (it must not wait for the call to run).
using TGUIThreadPoster = std::function<void(std::function<void()>)>;

// One token object seen through one session: a certificate (with the keys paired with it) or a
// key.
class TElPKCS11StgCtx {
 public:
  TElPKCS11SlotInfo* SlotInfo = nullptr;
  TElPKCS11SessionInfo* Session = nullptr;
  CK_ULONG_VALUE Handle = 0;
  CK_ULONG_VALUE PrivKeyHandle = 0;
  CK_ULONG_VALUE PubKeyHandle = 0;
  // The paired private key's CKA_KEY_TYPE, when the token let it be read.
  std::optional<TElPKCS11KeyType> KeyType;
  std::unique_ptr<TElX509Certificate> Cert;
  std::unique_ptr<TElKeyMaterial> Key;
  // 40 upper-case hexadecimal digits of the certificate's SHA-1 digest.
  UString Hash;
  TSBPKCS11StgCtxType FCtxType = sctCertificate;
  UString FObjectLabel;
  ByteArray FID;
  // What the object shows (class, label, ID, value): a context whose object came back after a
  // login or logout is known by it and takes its index again.
  ByteArray FIdentity;
  // The object is gone (a login or logout hid it, a removal, its session closed): the context
  // keeps its index, which names no other object, and is refused.
  bool FGone = false;
  // Keeps the place (and what the object showed), nothing else; forGood: the session closes.
  void MarkGone(bool forGood) {
    FGone = true;
    Cert.reset();
    Key.reset();
    Handle = PrivKeyHandle = PubKeyHandle = 0;
    if (forGood) Session = nullptr;
  }
};

class TElPKCS11CertStorage : public TElCustomCertStorage {
 public:
  TElPKCS11CertStorage();
  ~TElPKCS11CertStorage() override;

  const std::string& DLLName() const { return FDLLName; }
  // A different path (compared exactly) closes an open storage; the module is not loaded here.
  void SetDLLName(const std::string& value);
  void SetDLLName(const UString& value);

  // Loads the module through the process's module list with the storage's options. Raises
  // EElCertStorageError "No PKCS#11 provider DLL has been specified" without a path and the module
  // layer's errors on failure. Starts slot monitoring in the current mode.
  void Open();
  // Stops monitoring, logs out and closes every session (errors swallowed), gives back the module.
  void Close();
  bool Opened() const { return FOpened; }
  TElPKCS11Module* Module() const { return FModule; }

  // A serial session (read-write unless readOnly) with its own provider clone; its objects are
  // listed (a listing failure leaves them unlisted, the session is still returned). With
  // pcsoOnDemandMode a module that has a session already refuses: "Only one session allowed".
  // A login or logout through any session on the token (this storage's or another's) lists the
  // objects of this storage's sessions on it again, while no call into this storage or the keys
  // of its sessions is in progress on the token; the certificates, keys and objects it handed out
  // before are then gone (copies stay: Assign).
  // Indexes: an index of ObjectCount, Count or KeyCount names one object for good. An object keeps
  // its index while the storage lives: after a login or logout every object still there keeps it,
  // one that comes back (known by its class, label, ID and value) takes it again, and new ones
  // come after the last. The index of an object that is gone (hidden by a logout, removed, its
  // session closed) stays in the count and is refused saying so (EElPKCS11Error for objects,
  // EElCertStorageError for certificates and keys: "... at index N ... is gone ..."); it is never
  // given to another object.
  TElPKCS11SessionInfo* OpenSession(int32_t slotIndex, bool readOnly);
  // Closes the session without logging out; its certificates and keys go with it.
  void CloseSession(int32_t sessionIndex);
  void CloseSession(TElPKCS11SessionInfo* session);
  // Logs out and closes every session on the slot (every session for null); errors swallowed.
  void CloseAllSessions(TElPKCS11SlotInfo* slot);
  int32_t SessionCount() const { return static_cast<int32_t>(FSessionList.size()); }
  TElPKCS11SessionInfo* GetSession(int32_t index) const { return FSessionList.at(static_cast<size_t>(index)); }
  // Lists the session's objects again and builds its certificate and key contexts again. The list
  // and the contexts are freed and made anew while the token is held alone, as a login holds it:
  // it waits for the calls in progress on the token, none with the storage's keys reads them
  // meanwhile. Objects keep their indexes as after a login.
  void RefreshObjectList(int32_t sessionIndex);
  // The session's contexts made again from its object list ("make its certificates again"), or
  // bound to the handles of its objects after the session updated its list in place in on-demand
  // mode ("bind its certificates again"); each holds the token alone as RefreshObjectList does.
  void RefreshCertificateContexts(TElPKCS11SessionInfo* session);
  void UpdateCertificateContexts(TElPKCS11SessionInfo* session);

  int32_t GetCount() override;
  // Built on first access from the token object, with its private key bound to the token key
  // paired by CKA_ID or CKA_SUBJECT (non-empty values only) whose public value, where the token
  // shows it, is the certificate's.
  TElX509Certificate* GetCertificates(int32_t index) override;
  // Null for a certificate gone from the token, whose index GetCertificates refuses.
  TElX509Certificate* PresentCertificate(int32_t index) override;
  // Writing certificates to the token is not offered.
  void Add(TElX509Certificate* certificate, bool copyPrivateKey = true) override;
  // Deletes the certificate and the keys paired with it from the token. A private key not proven
  // the certificate's own (PrivateKeyProven) stays: the rest goes, then EElCertStorageError (0)
  // says that the key stayed.
  void Remove(int32_t index) override;
  // The storage name the certificate at index got ("PKCS#11", the token serial, its SHA-1, the slot
  // ID, the module's and the storage's identifiers, each line ended by CRLF) and its hash.
  const TElPKCS11StgCtx& CertificateContext(int32_t index) const;

  // The token's key objects as key materials.
  int32_t GetKeyCount() const;
  int32_t KeyCount() const { return GetKeyCount(); }
  TElKeyMaterial* GetKeys(int32_t index);
  ByteArray GetKeyID(int32_t index);
  void SetKeyID(int32_t index, const ByteArray& value);
  // Deletes the key context's objects from the token.
  void RemoveKey(int32_t index);
  const TElPKCS11StgCtx& KeyContext(int32_t index) const;

  // Every object of every session, in the order the storage first saw them (see the indexes
  // above). The calls that change the objects (RemoveObject, ClearObjects, CopyObject, AddObject,
  // RemoveKey, Remove) hold the token they change alone, as a login does, and no other: they wait
  // for the calls in progress there.
  int32_t GetObjectCount() const;
  int32_t ObjectCount() const { return GetObjectCount(); }
  TElPKCS11Object* GetPKCS11Object(int32_t index) const;
  void RemoveObject(int32_t index);
  void RemoveObject(TElPKCS11Object* obj);
  void ClearObjects();
  // Copies through the object's session; the copy's index in the storage's numbering. A copy that
  // is a certificate or a key gets its context.
  int32_t CopyObject(int32_t index, bool token, bool isPrivate, bool modifiable, TElPKCS11AttributeList* attributes);
  int32_t CopyObject(TElPKCS11Object* obj, bool token, bool isPrivate, bool modifiable,
                     TElPKCS11AttributeList* attributes);
  int32_t AddObject(TSBPKCS11ObjectType objectType, bool token, bool isPrivate, bool modifiable,
                    const TElPKCS11AttributeList* attributes) {
    return AddObject(0, objectType, token, isPrivate, modifiable, attributes);
  }
  int32_t AddObject(int32_t sessionIndex, TSBPKCS11ObjectType objectType, bool token, bool isPrivate, bool modifiable,
                    const TElPKCS11AttributeList* attributes);
  // The certificate object and the paired key objects of certificate certIndex (each null unless
  // of the class it should be).
  void GetObjects(int32_t certIndex, TElPKCS11Object*& certObject, TElPKCS11Object*& privKeyObject,
                  TElPKCS11Object*& pubKeyObject);

  // The provider whose clones the sessions get: the one set (not owned), else the storage's own.
  TElCustomCryptoProvider* CryptoProvider() const { return FCryptoProvider; }
  void SetCryptoProvider(TElCustomCryptoProvider* value) { FCryptoProvider = value; }
  TElCustomCryptoProvider* GetSuitableCryptoProvider();

  TSBPKCS11StorageOptions PKCS11Options() const { return FPKCS11Options; }
  void SetPKCS11Options(TSBPKCS11StorageOptions value) { FPKCS11Options = value; }
  bool HasOption(TSBPKCS11StorageOption o) const { return (FPKCS11Options & StorageOptionBit(o)) != 0; }
  bool TrySingleThreadedMode() const { return FTrySingleThreadedMode; }
  void SetTrySingleThreadedMode(bool v) { FTrySingleThreadedMode = v; }
  TSBPKCS11TokenAccessMode TokenAccessMode() const { return FTokenAccessMode; }
  void SetTokenAccessMode(TSBPKCS11TokenAccessMode v) { FTokenAccessMode = v; }
  TSBPKCS11CertStorageImportOrder ImportOrder() const { return FImportOrder; }
  void SetImportOrder(TSBPKCS11CertStorageImportOrder v) { FImportOrder = v; }
  // The import order the token-writing operations use on session: csioAuto follows the token
  // (keys first on tokens that need it).
  TSBPKCS11CertStorageImportOrder AdjustImportOrder(TElPKCS11SessionInfo* session) const;
  TElPKCS11NSSParams& NSSParams() { return FNSSParams; }
  int32_t PlatformPointerSize() const { return FPlatformPointerSize; }
  void SetPlatformPointerSize(int32_t v) { FPlatformPointerSize = v; }
  int32_t PlatformLongIntSize() const { return FPlatformLongIntSize; }
  void SetPlatformLongIntSize(int32_t v) { FPlatformLongIntSize = v; }
  int32_t PlatformAlignment() const { return FPlatformAlignment; }
  void SetPlatformAlignment(int32_t v) { FPlatformAlignment = v; }
  const ByteArray& UniqueID() const { return FUniqueID; }

  // Slot monitoring. Changing the mode of an open storage restarts it.
  bool MonitorSlotEvents() const { return FSlotEventMonitoringMode != semNoMonitoring; }
  void SetMonitorSlotEvents(bool v);
  TSBPKCS11SlotEventMonitoringMode SlotEventMonitoringMode() const { return FSlotEventMonitoringMode; }
  void SetSlotEventMonitoringMode(TSBPKCS11SlotEventMonitoringMode v);
  int32_t SlotEventMonitoringDelay() const { return FSlotEventMonitoringDelay; }
  void SetSlotEventMonitoringDelay(int32_t v) { FSlotEventMonitoringDelay = v; }
  // OnSlotEvent on the GUI thread, through the poster the application set; without one, on the
  // monitoring thread.
  bool SynchronizeGUI() const { return FSynchronizeGUI; }
  void SetSynchronizeGUI(bool v) { FSynchronizeGUI = v; }
  void StartMonitoringThread(TSBPKCS11SlotEventMonitoringMode mode);
  // Asks the monitoring thread to end and waits for it; slot events it had posted and that have
  // not run yet are dropped.
  void StopMonitoringThread();
  // How the application runs a call on its GUI thread (an event-loop post); none by default.
  static void SetGUIThreadPoster(TGUIThreadPoster poster);

  void SetOnNotification(TElPKCSNotifyEvent handler);
  void SetOnSlotEvent(TElPKCSSlotEventEvent handler);
  // Raises OnNotification.
  virtual void DoNotification(TElPKCS11SessionInfo* session, TSBPKCS11NotificationFlag flag, bool& abortOperation);
  // The module's notification for a session handle: 0 for a session of no one here, else 1
  // (CKR_CANCEL) when the handler asked to abort.
  uint32_t HandleNotification(CK_ULONG_VALUE sessionHandle, CK_ULONG_VALUE event);
  // The module's slot with that ID, refreshed, to OnSlotEvent.
  void HandleSlotEvent(CK_ULONG_VALUE slotID);

  // The storage's listener on the slots of its sessions.
  class TElPKCS11ConsumerCertStorage : public TElPKCS11Consumer {
   public:
    explicit TElPKCS11ConsumerCertStorage(TElPKCS11CertStorage* owner) : FOwner(owner) {}
    void CloseAllSessions(TElPKCS11SlotInfo* slot) override { FOwner->CloseAllSessions(slot); }
    uint32_t HandleNotification(CK_ULONG_VALUE hSession, CK_ULONG_VALUE event) override {
      return FOwner->HandleNotification(hSession, event);
    }
    void RescanContents(TElPKCS11SessionInfo* session) override;
    void UpdateContents(TElPKCS11SessionInfo* session) override;
    ByteArray GetUniqueID() override { return FOwner->FUniqueID; }

   private:
    TElPKCS11CertStorage* FOwner;
  };

 private:
  // One index of the storage's objects: the session and object it names (null once gone, and
  // the session null once closed), the handle and what the object showed when last listed.
  struct TObjectEntry {
    TElPKCS11SessionInfo* Session;
    TElPKCS11Object* Object;
    CK_ULONG_VALUE Handle;
    ByteArray Identity;
  };
  // The session's listed objects take their indexes: one still indexed keeps it, one that came
  // back takes its old one, a new one comes after the last; an index whose object is no longer
  // listed is gone. Called after every change of the session's list: relisted, the list was made
  // anew (a login or logout, a refresh) and objects may come back; otherwise the storage changed
  // the objects itself, and what went was destroyed and never comes back.
  void IndexObjects(TElPKCS11SessionInfo* session, bool relisted = true);
  // Indexes the session's objects again when it goes, after the storage changed them: a change
  // that failed half way may have changed something.
  struct TReindexAfterChange {
    TElPKCS11CertStorage* Storage;
    TElPKCS11SessionInfo* Session;
    ~TReindexAfterChange();
  };
  // Before the session's wrappers are freed: its indexes name no wrapper (forGood: the session
  // closes, they never come back).
  void ForgetObjects(TElPKCS11SessionInfo* session, bool forGood);
  // The live entry at index (EElPKCS11Error: out of bounds, or gone).
  TObjectEntry ObjectEntryAt(int32_t index) const;
  // The index of a listed wrapper; -1 when none.
  int32_t IndexOfListed(const TElPKCS11Object* object) const;
  // The context at index, live (the index errors, or gone); FSharedResource held.
  TElPKCS11StgCtx& LiveContext(const std::vector<std::unique_ptr<TElPKCS11StgCtx>>& list, const char* what,
                               int32_t index, bool withCode) const;
  // Places a new context: it takes the index of a gone context of the session for the object that
  // came back, or comes after the last.
  void PlaceContext(std::vector<std::unique_ptr<TElPKCS11StgCtx>>& list, std::unique_ptr<TElPKCS11StgCtx> ctx);
  struct TLiveness;
  // A key context's session and handles (its object, private and public key), read with its token
  // held shared for as long as the answer lives.
  struct THeldKeyObjects;
  std::unique_ptr<THeldKeyObjects> HoldKeyObjects(int32_t index);
  // On-demand uses of sessions (the storage's, or one) for a call that reaches the token under the
  // storage's own lock: taken before that lock, so that the session is open for the call and a use
  // made under the lock only counts, never waiting for the session's on-demand lock, which an
  // opening holds while it has this storage bind its objects anew. Nothing for sessions opened
  // for good.
  class TSessionUses {
   public:
    explicit TSessionUses(const TElPKCS11CertStorage& storage);
    explicit TSessionUses(TElPKCS11SessionInfo* session);
    ~TSessionUses();
    TSessionUses(const TSessionUses&) = delete;
    TSessionUses& operator=(const TSessionUses&) = delete;

   private:
    void Acquire(const std::vector<TElPKCS11SessionInfo*>& sessions);
    void Release();
    std::vector<TElPKCS11SessionInfo*> FUsed;
  };
  void CheckOpened() const;
  void CheckIndex(int32_t index, int32_t count, bool withCode) const;
  void UpdateCertificate(TElPKCS11StgCtx& ctx);
  // Steps 5 to 8 of building a certificate: its key material bound to the paired key objects.
  void BindKeys(TElPKCS11StgCtx& ctx, TElPKCS11X509CertificateObject* object);
  void AddCertContext(TElPKCS11SessionInfo* session, TElPKCS11Object* object);
  void AddKeyContext(TElPKCS11SessionInfo* session, TElPKCS11Object* object);
  // RefreshCertificateContexts and UpdateCertificateContexts, for callers that hold the token
  // alone or an on-demand opening.
  void RebuildContexts(TElPKCS11SessionInfo* session);
  void RebindContexts(TElPKCS11SessionInfo* session);
  // The session's contexts are gone (forGood: the session closes; they never come back).
  void DropContexts(TElPKCS11SessionInfo* session, bool forGood = false);
  void DropContextsOfHandle(TElPKCS11SessionInfo* session, CK_ULONG_VALUE handle);
  void BuildAllCertificates();
  // The certificate at index, built when it was not.
  TElX509Certificate* CertificateAt(int32_t index);
  int32_t CertificateCountUnnoted();
  // RemoveObject and CopyObject of the object an index names, its token held alone.
  void RemoveObjectAt(int32_t index);
  int32_t CopyObjectAt(int32_t index, bool token, bool isPrivate, bool modifiable, TElPKCS11AttributeList* attributes);
  // Lists the session's objects again and builds its contexts again.
  void RefreshSessionObjects(TElPKCS11SessionInfo* session);
  // Deletes the objects of the context from the token through its session.
  void DestroyContextObjects(const TElPKCS11StgCtx& ctx, bool withPrivateKey = true);
  // The context's private key is the certificate's own: a signature made with it verified under
  // the certificate's public key, or the key object shows that public value itself.
  bool PrivateKeyProven(const TElPKCS11StgCtx& ctx);
  // A context for an object the storage just made or copied.
  void AddContextOf(TElPKCS11SessionInfo* session, TElPKCS11Object* object);

  std::string FDLLName;
  TElPKCS11Module* FModule = nullptr;
  bool FOpened = false;
  std::vector<TElPKCS11SessionInfo*> FSessionList;
  // Guards FSessionList against a notification from a module thread.
  mutable std::mutex FSessionsLock;
  std::vector<std::unique_ptr<TElPKCS11StgCtx>> FCtxList;
  std::vector<std::unique_ptr<TElPKCS11StgCtx>> FKeyCtxList;
  // The storage's indexes of its objects, in the order it first saw them.
  mutable std::mutex FIndexLock;
  std::vector<TObjectEntry> FObjectIndex;
  ByteArray FUniqueID;
  TElPKCSNotifyEvent FOnNotification;
  TElPKCSSlotEventEvent FOnSlotEvent;
  std::mutex FHandlersLock;
  int32_t FPlatformPointerSize = 0, FPlatformLongIntSize = 0, FPlatformAlignment = 0;
  TElPKCS11ConsumerCertStorage FPKCS11Consumer{this};
  TElCustomCryptoProvider* FCryptoProvider = nullptr;
  // The provider when none is set: the storage's own, so that Close gives back every use of the
  // module it made.
  std::unique_ptr<TElPKCS11CryptoProvider> FProvider;
  bool FTrySingleThreadedMode = true;
  TSBPKCS11SlotEventMonitoringMode FSlotEventMonitoringMode = semNoMonitoring;
  int32_t FSlotEventMonitoringDelay = 1000;
  std::unique_ptr<TElPKCS11SlotEventMonitor> FMonitoringThread;
  std::shared_ptr<TLiveness> FLiveness;
  bool FSynchronizeGUI = true;
  TSBPKCS11StorageOptions FPKCS11Options = StorageOptionBit(pcsoCreatePublicKeyObjects) |
                                           StorageOptionBit(pcsoUniqueIDs) |
                                           StorageOptionBit(pcsoAutoDetectStructAlignment);
  TSBPKCS11TokenAccessMode FTokenAccessMode = tamCompatible;
  TSBPKCS11CertStorageImportOrder FImportOrder = csioAuto;
  TElPKCS11NSSParams FNSSParams;
};

}  // namespace selvaro
