// One open session of a module on a slot: login and logout with the slot's login count, PIN
// management, the token's objects and their creation, copy and removal, the search that binds a
// certificate to its key, and on-demand mode, where the real session exists only around a use.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "security/base/SBSharedResource.h"
#include "security/pkcs11/SBPKCS11AttributeList.h"
#include "security/pkcs11/SBPKCS11Common.h"
#include "security/pkcs11/SBPKCS11Object.h"

namespace selvaro {

class TElCustomCryptoProvider;

class TElPKCS11SessionInfo {
 public:
  ~TElPKCS11SessionInfo();
  TElPKCS11SessionInfo(const TElPKCS11SessionInfo&) = delete;
  TElPKCS11SessionInfo& operator=(const TElPKCS11SessionInfo&) = delete;

  // Logs in when the slot has no login yet (CKR_USER_ALREADY_LOGGED_IN is accepted), then
  // tells the slot's consumers; a slot already logged in only counts this session. The PIN goes
  // to the module as UTF-8 (NULL and 0 when empty) and nowhere else; in on-demand mode it is also
  // kept in memory for the logins of later uses, and wiped at the logout or when the session ends.
  // A refused PIN raises EElPKCS11Error with the module's return value, naming C_Login. In
  // on-demand mode a second login raises "Already logged in".
  // A login or logout the token sees (the first login on the slot, the last logout, and every one
  // in on-demand mode) holds the slot's EraLock alone: it waits for the calls in progress on the
  // token, through any session and storage (never for an operation between its calls), and raises
  // EElPKCS11Error when made from within a call of this thread on the token; the consumers of the
  // slot list their objects again before it ends.
  void Login(TElPKCS11UserType userType, const UString& pin);
  // Only a session that logged in logs out: it gives back its count, and the last one out calls
  // C_Logout and tells the consumers. Nothing for a session that never logged in (on-demand mode:
  // "Not logged in").
  void Logout();
  // C_InitPIN (the security officer's session sets the user's PIN) and C_SetPIN (the logged-in
  // user's PIN changes); each PIN as UTF-8, NULL when empty.
  void InitPIN(const UString& pin);
  void SetPIN(const UString& oldPin, const UString& newPin);
  // C_CloseSession (errors swallowed); false when already closed. Does not log out.
  bool Close();
  bool LoggedIn() const { return FLoggedIn; }

  // Lists every object the session can see into list (wrappers owned by list), replacing what
  // the list held. A failing C_FindObjects ends the search (C_FindObjectsFinal) and raises: a
  // partial list is never taken for the whole one.
  void RefreshObjectList(std::vector<std::unique_ptr<TElPKCS11Object>>& list);
  // Lists the session's own objects again.
  void RefreshObjects();
  // Frees every listed wrapper; nothing on the token changes.
  void ClearObjectInstances();
  // Gives the listed wrappers the handles of the objects the token lists now (a session opened
  // again in on-demand mode). A module may list its objects in another order after each
  // initialisation, so a wrapper whose attributes were cached takes the handle of the object that
  // shows the same attributes now; others go by position and class. Raises "Update failed (one or
  // more objects have been modified outside the application)" when no such pairing exists.
  void UpdateObjectList();
  // The handle the last UpdateObjectList gave the object that had this one; 0 when none did.
  CK_ULONG_VALUE ReboundHandle(CK_ULONG_VALUE previous) const;
  // Counts the times the token may have numbered the session's objects anew (a login or logout,
  // an on-demand opening): a handle kept from another count names no object of now.
  uint64_t ObjectEra() const { return FObjectEra.load(); }
  // The hold of the session's token (its slot's): shared by every use of object handles, alone by
  // a login or logout (see the lock).
  const std::shared_ptr<TElPKCS11ObjectEraLock>& EraLock() const { return FSlot->EraLock(); }
  // The listed objects carry the handles of the present count.
  bool ObjectListCurrent() const { return FListEra.load() == FObjectEra.load(); }
  int32_t ObjectCount() const { return static_cast<int32_t>(FObjectList.size()); }
  TElPKCS11Object* Objects(int32_t index) const { return FObjectList.at(static_cast<size_t>(index)).get(); }
  int32_t IndexOfObject(const TElPKCS11Object* object) const;
  TElPKCS11Object* GetObjectByHandle(CK_ULONG_VALUE handle) const;

  // The first listed object of objectType whose non-empty CKA_SUBJECT or CKA_ID equals the given
  // non-empty one (empty values never match), and whose other value does not differ where it
  // must match. nullptr when none.
  TElPKCS11Object* GetObjectBySubjectOrID(TSBPKCS11ObjectType objectType, const ByteArray& subject,
                                          const ByteArray& id, bool subjectMustMatch, bool idMustMatch);
  // The same, among the objects that also pass accept.
  TElPKCS11Object* GetObjectBySubjectOrID(TSBPKCS11ObjectType objectType, const ByteArray& subject,
                                          const ByteArray& id, bool subjectMustMatch, bool idMustMatch,
                                          const std::function<bool(TElPKCS11Object*)>& accept);
  // The same over the token's objects when the session's own list has no match; the result is
  // then the caller's.
  std::unique_ptr<TElPKCS11Object> AcquireObjectBySubjectOrID(TSBPKCS11ObjectType objectType,
                                                              const ByteArray& subject, const ByteArray& id,
                                                              bool subjectMustMatch, bool idMustMatch,
                                                              TElPKCS11Object*& listed);
  // The listed object with the handle, else a new wrapper the session keeps until ReleaseObject.
  TElPKCS11Object* AcquireObject(CK_ULONG_VALUE handle);
  // Sets obj to nullptr; a wrapper from AcquireObject that is not listed is freed.
  void ReleaseObject(TElPKCS11Object*& obj);

  // The calls that change the list of the session's objects (AddObject and AddGeneratedObject
  // listing what they made, RemoveObject, ClearObjects, CopyObject) hold the token alone, as a
  // login does (TEraChange): nothing that reads the list (a key finding its objects again during
  // a call, a storage's call) runs meanwhile.
  static constexpr const char* kChangeObjects = "change its objects";

  // A new object on the token (C_CreateObject, retried once on CKR_FUNCTION_FAILED): the given
  // template with CKA_CLASS and CKA_TOKEN in front, CKA_CERTIFICATE_TYPE for certificates, and in
  // the long form CKA_PRIVATE and, when the token needs it or the object is to be read-only,
  // CKA_MODIFIABLE. Listed; its index (-1 when no object was made). Types that are no object one
  // creates raise EElPKCS11ModuleError "Unsupported object type".
  int32_t AddObject(TSBPKCS11ObjectType objectType, bool token, const TElPKCS11AttributeList* attributes);
  int32_t AddObject(TSBPKCS11ObjectType objectType, bool token, bool isPrivate, bool modifiable,
                    const TElPKCS11AttributeList* attributes);
  // The same, the new wrapper handed to the caller instead of listed.
  void AddObject(TSBPKCS11ObjectType objectType, bool token, bool isPrivate, bool modifiable,
                 const TElPKCS11AttributeList* attributes, std::unique_ptr<TElPKCS11Object>& newObject);
  // Lists a wrapper for an object the module made (its class read from the token); its index.
  int32_t AddGeneratedObject(CK_ULONG_VALUE handle);
  // C_DestroyObject, then the wrapper goes. An object that is not listed but belongs to this
  // session is destroyed on the token (its wrapper freed when the session kept it from
  // AcquireObject, else left to its owner); any other object is left alone.
  void RemoveObject(int32_t index);
  void RemoveObject(TElPKCS11Object* obj);
  void RemoveObjectByHandle(CK_ULONG_VALUE handle);
  // Destroys every listed object on the token.
  void ClearObjects();
  // A copy of the listed object on the token (Clone), listed; its index.
  int32_t CopyObject(int32_t index, bool token, bool isPrivate, bool modifiable, TElPKCS11AttributeList* attributes);
  // An object that is not listed raises EElPKCS11ModuleError "Object not found".
  int32_t CopyObject(TElPKCS11Object* obj, bool token, bool isPrivate, bool modifiable,
                     TElPKCS11AttributeList* attributes);
  // A listed object's copy is listed and returned; any other object's copy is handed over in
  // unlisted (and returned as well).
  TElPKCS11Object* CopyObject(TElPKCS11Object* obj, bool token, bool isPrivate, bool modifiable,
                              TElPKCS11AttributeList* attributes, std::unique_ptr<TElPKCS11Object>& unlisted);

  TElPKCS11Consumer* Consumer() const { return FConsumer; }
  TElPKCS11SlotInfo* Slot() const { return FSlot; }
  TElPKCS11Module* Module() const { return FModule; }
  CK_ULONG_VALUE Handle() const { return FHandle.load(); }
  TSBPKCS11TokenAccessMode TokenAccessMode() const { return FTokenAccessMode; }
  void SetTokenAccessMode(TSBPKCS11TokenAccessMode v) { FTokenAccessMode = v; }
  bool GetTokenProp(int32_t index) const { return index >= 0 && index < 5 && FTokenProps[index]; }
  // The provider whose keys live in this session. The session closes it (Deinit) when it ends;
  // keys that a caller still holds keep the closed provider object until they go.
  TElCustomCryptoProvider* CryptoProvider() const { return FCryptoProvider.get(); }
  void SetCryptoProvider(std::unique_ptr<TElCustomCryptoProvider> provider);
  // CryptoProvider when set, else the token provider's default instance.
  TElCustomCryptoProvider* GetSuitableCryptoProvider() const;

  // On-demand mode: the first AcquireSession initialises the module when it must, opens the
  // session, logs in again with the kept PIN when the session is logged in, and has the consumers
  // bind their objects to the new handle; nested uses only count. The last ReleaseSession closes
  // the session and finalises the module. Both do nothing for a session opened for good. Each is
  // one step for every thread: the opening with its login and rebinding, and the closing with the
  // module's finalisation, happen under the session's on-demand lock, and a use of a session that
  // is open and bound is counted without that lock. So a thread that holds a use never sees its
  // session closed or its handles renumbered under it, and never waits for the on-demand lock
  // again: the uses it makes and gives back within its own, under whatever lock it holds meanwhile
  // (a storage's, a provider's token lock), only count. The lock order is the slot's EraLock, the
  // on-demand lock, a storage's lock, a provider's token lock.
  void AcquireSession();
  void ReleaseSession();
  bool IsOnDemandSession() const { return FOnDemandMode; }
  int32_t AcquiredCount() const;

  // The slot's EraLock held alone for a scope, as a login or logout the token sees holds it: it
  // waits for the calls in progress on the token, through any session and storage. Raises
  // EElPKCS11Error "The session of the PKCS#11 module M cannot <what> from within a call of this
  // thread on its token ..." when made from within such a call, rather than wait for itself.
  class TEraChange {
   public:
    TEraChange(const TElPKCS11SessionInfo& session, const char* what);
    ~TEraChange();
    TEraChange(const TEraChange&) = delete;
    TEraChange& operator=(const TEraChange&) = delete;

   private:
    std::shared_ptr<TElPKCS11ObjectEraLock> FLock;
  };

 private:
  friend class TElPKCS11Module;
  TElPKCS11SessionInfo(TElPKCS11Module* module, TElPKCS11SlotInfo* slot);
  // The wrapper of the class for a PKCS#11 object class (and certificate type).
  std::unique_ptr<TElPKCS11Object> NewWrapper(CK_ULONG_VALUE objectClass, CK_ULONG_VALUE certificateType,
                                              CK_ULONG_VALUE handle);
  std::unique_ptr<TElPKCS11Object> WrapHandle(CK_ULONG_VALUE handle);
  void Rebind(TElPKCS11Object& object, CK_ULONG_VALUE handle);
  // The provider's keys whose handles were of the list's count follow the objects to their new
  // handles; others find their objects again when next used.
  void RebindProviderKeys(uint64_t fromEra, uint64_t toEra);
  std::vector<CK_ULONG_VALUE> FindAllHandles();
  // The search begun in session (C_FindObjectsInit answered rv).
  std::vector<CK_ULONG_VALUE> FindAllHandles(CK_ULONG_VALUE session, CK_ULONG_VALUE rv);
  void NotifyRescan();
  // Counts a use of a session that is open and bound, without the on-demand lock; false when the
  // session is closed or being opened.
  bool CountUse();
  // Closes the real session and ends the module's use (on-demand lock held, no use left).
  void CloseOnDemand();
  void DoLogin(TElPKCS11UserType userType, const UString& pin);
  void DoLogout();
  int32_t Append(std::unique_ptr<TElPKCS11Object> obj);
  void Destroy(CK_ULONG_VALUE objectHandle);
  void ForgetPIN();

  TElPKCS11Consumer* FConsumer = nullptr;
  TElPKCS11SlotInfo* FSlot;
  TElPKCS11Module* FModule;
  // Read by other threads looking a session up by its handle while an on-demand use renews it.
  std::atomic<CK_ULONG_VALUE> FHandle{0};
  std::shared_ptr<TElCustomCryptoProvider> FCryptoProvider;
  std::vector<std::unique_ptr<TElPKCS11Object>> FObjectList;
  std::map<CK_ULONG_VALUE, CK_ULONG_VALUE> FReboundHandles;
  std::atomic<uint64_t> FObjectEra{1};
  // The count the listed objects' handles belong to; 0 while nothing is listed.
  std::atomic<uint64_t> FListEra{0};
  // Wrappers of unlisted objects handed out by AcquireObject.
  std::vector<std::unique_ptr<TElPKCS11Object>> FAcquiredObjects;
  TElSharedResource FSharedResource;
  TSBPKCS11TokenAccessMode FTokenAccessMode = tamCompatible;
  bool FTokenProps[5] = {};
  bool FOnDemandMode = false;
  // Held over on-demand opening (login, rebinding) and closing and over an on-demand login or
  // logout; re-entered by the nested uses the rebinding makes.
  mutable std::recursive_mutex FOnDemandLock;
  // The on-demand uses counted, with kOpening beside them while the first one opens the session
  // (the opening thread's nested uses count under the on-demand lock, others wait for it there).
  static constexpr int64_t kOpening = int64_t{1} << 40;
  std::atomic<int64_t> FUses{0};
  // Read by operations of other threads (is a key hidden, or gone?).
  std::atomic<bool> FLoggedIn{false};
  UString FLastPIN;
  TElPKCS11UserType FUserType = utUser;
  CK_ULONG_VALUE FOpenFlags = 0;
  bool FRequestNotifications = true;
};

}  // namespace selvaro
