// One open session of a module on a slot: login and logout with the slot's login count, the
// token's objects, and the search that binds a certificate to its key.
#pragma once

#include <functional>
#include <memory>
#include <vector>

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
  // to the module as UTF-8 (NULL and 0 when empty) and nowhere else. A refused PIN raises
  // EElPKCS11Error with the module's return value, naming C_Login.
  void Login(TElPKCS11UserType userType, const UString& pin);
  // Only a session that logged in logs out: it gives back its count, and the last one out calls
  // C_Logout and tells the consumers. Nothing for a session that never logged in.
  void Logout();
  // C_CloseSession (errors swallowed); false when already closed. Does not log out.
  bool Close();
  bool LoggedIn() const { return FLoggedIn; }

  // Lists every object the session can see into list (wrappers owned by list). A failing
  // C_FindObjects ends the search (C_FindObjectsFinal) and raises: a partial list is never
  // taken for the whole one.
  void RefreshObjectList(std::vector<std::unique_ptr<TElPKCS11Object>>& list);
  // Lists the session's own objects again.
  void RefreshObjects() { RefreshObjectList(FObjectList); }
  int32_t ObjectCount() const { return static_cast<int32_t>(FObjectList.size()); }
  TElPKCS11Object* Objects(int32_t index) const { return FObjectList.at(static_cast<size_t>(index)).get(); }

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

  TElPKCS11Consumer* Consumer() const { return FConsumer; }
  TElPKCS11SlotInfo* Slot() const { return FSlot; }
  TElPKCS11Module* Module() const { return FModule; }
  CK_ULONG_VALUE Handle() const { return FHandle; }
  TSBPKCS11TokenAccessMode TokenAccessMode() const { return FTokenAccessMode; }
  void SetTokenAccessMode(TSBPKCS11TokenAccessMode v) { FTokenAccessMode = v; }
  bool GetTokenProp(int32_t index) const { return index >= 0 && index < 5 && FTokenProps[index]; }
  // The provider whose keys live in this session. The session closes it (Deinit) when it ends;
  // keys that a caller still holds keep the closed provider object until they go.
  TElCustomCryptoProvider* CryptoProvider() const { return FCryptoProvider.get(); }
  void SetCryptoProvider(std::unique_ptr<TElCustomCryptoProvider> provider);
  // The on-demand bracketing of a use of the session; nothing for a session opened for good,
  // the only kind this build opens.
  void AcquireSession() {}
  void ReleaseSession() {}

 private:
  friend class TElPKCS11Module;
  TElPKCS11SessionInfo(TElPKCS11Module* module, TElPKCS11SlotInfo* slot);
  std::unique_ptr<TElPKCS11Object> WrapHandle(CK_ULONG_VALUE handle);
  void NotifyRescan();

  TElPKCS11Consumer* FConsumer = nullptr;
  std::shared_ptr<TElCustomCryptoProvider> FCryptoProvider;
  TElPKCS11SlotInfo* FSlot;
  TElPKCS11Module* FModule;
  CK_ULONG_VALUE FHandle = 0;
  std::vector<std::unique_ptr<TElPKCS11Object>> FObjectList;
  TSBPKCS11TokenAccessMode FTokenAccessMode = tamCompatible;
  bool FTokenProps[5] = {};
  bool FLoggedIn = false;
};

}  // namespace selvaro
