/*
 * Presents the certificates and keys that the sessions of one loaded PKCS#11 module show as lists
 * addressed by index. Open loads the module and OpenSession turns a session's objects into
 * contexts; a certificate is parsed and bound to its keys when it is first asked for, or straight
 * away in on-demand mode. A context that goes away keeps its place, marked gone, so until the
 * storage is closed an index never passes to a different object. Locks come in one order: the
 * slot's era lock, the on-demand sessions, then FSharedResource. The session list and the handlers
 * have short locks of their own.
 */
#include "security/pkcs11/SBPKCS11CertStorage.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPKCrypto.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBSymmetricCrypto.h"
#include "security/crypto/SBRandom.h"
#include "security/pkcs11/internal/PKCS11KeyPairing.h"

namespace selvaro {

namespace {

[[noreturn]] void NotOpened() {
  throw EElCertStorageError(-1, MessageWithCode("PKCS#11 storage is not opened", -1));
}

// The application's way onto its GUI thread, process-wide as that thread is.
struct TGUIThread {
  // Guards Poster, which monitoring threads copy while the application may be replacing it.
  std::mutex Lock;
  TGUIThreadPoster Poster;
};
// Constructed on first use, which C++ makes thread-safe, so a poster can be set before the first
// storage exists.
TGUIThread& GUIThread() {
  static TGUIThread gui;
  return gui;
}

}  // namespace

// Whether the storage still listens: a slot event posted to the GUI thread may run after the
// monitoring stopped, or after the storage is gone.
struct TElPKCS11CertStorage::TLiveness {
  // Held for the whole delivery of an event, so StopMonitoringThread waits for a delivery under
  // way before it clears Storage.
  std::mutex Lock;
  // Null once monitoring has stopped; an event that arrives later then does nothing.
  TElPKCS11CertStorage* Storage = nullptr;
};

namespace {

// A session being closed (its provider closed, its last logout under way) keeps no objects.
bool BeingClosed(TElPKCS11SessionInfo* session) {
  // The cast gives null for a session without a provider or with one of another class; such a
  // session does not count as being closed.
  auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(session->CryptoProvider());
  return provider && provider->Closed();
}

}  // namespace

// The list is copied so that FSessionsLock is not held while the sessions are acquired.
TElPKCS11CertStorage::TSessionUses::TSessionUses(const TElPKCS11CertStorage& storage) {
  std::vector<TElPKCS11SessionInfo*> sessions;
  {
    std::lock_guard<std::mutex> lock(storage.FSessionsLock);
    sessions = storage.FSessionList;
  }
  Acquire(sessions);
}

TElPKCS11CertStorage::TSessionUses::TSessionUses(TElPKCS11SessionInfo* session) { Acquire({session}); }

// All or nothing: if the third of three on-demand sessions fails, the first two are released and
// the exception goes on. That has to happen here, because C++ runs no destructor for an object
// whose constructor threw.
void TElPKCS11CertStorage::TSessionUses::Acquire(const std::vector<TElPKCS11SessionInfo*>& sessions) {
  for (TElPKCS11SessionInfo* s : sessions) {
    if (!s->IsOnDemandSession()) continue;
    try {
      s->AcquireSession();
    } catch (...) {
      Release();
      throw;
    }
    // Recorded only after the acquire succeeded, so Release gives back exactly what was taken.
    FUsed.push_back(s);
  }
}

TElPKCS11CertStorage::TSessionUses::~TSessionUses() { Release(); }

// Runs from the destructor and from a failed Acquire, so ordinary errors are swallowed: one that
// escaped would leave the other sessions unreleased, or hide the error that Acquire is about to
// rethrow.
void TElPKCS11CertStorage::TSessionUses::Release() {
  for (TElPKCS11SessionInfo* s : FUsed) {
    try {
      s->ReleaseSession();
    } catch (...) {
      // Closing an on-demand session is tolerant; only a fatal error stops the program.
      if (DefaultExceptionHandler(std::current_exception())) std::terminate();
    }
  }
  FUsed.clear();
}

// The 16 random bytes tell this storage from others of the process and end up in the storage name
// of each certificate it builds.
TElPKCS11CertStorage::TElPKCS11CertStorage() : FUniqueID(16, 0) {
  SBRndGenerate(FUniqueID.data(), static_cast<uint32_t>(FUniqueID.size()));
}

// Monitoring stops first, so that no slot event runs on a storage being taken apart. Errors end
// here because a destructor must not throw.
TElPKCS11CertStorage::~TElPKCS11CertStorage() {
  try {
    StopMonitoringThread();
    Close();
  } catch (...) {
  }
}

// A new name closes an open storage together with its sessions, and the new module is loaded only
// by the next Open. Setting the same name again leaves everything open.
void TElPKCS11CertStorage::SetDLLName(const std::string& value) {
  if (value == FDLLName) return;
  Close();
  FDLLName = value;
}

void TElPKCS11CertStorage::SetDLLName(const UString& value) { SetDLLName(ToUTF8(value)); }

void TElPKCS11CertStorage::CheckOpened() const {
  if (!FOpened) NotOpened();
}

// Valid indexes are 0 to count - 1, so with a count of 0 each index raises. The flag withCode
// chooses between error code -1, repeated in the message, and code 0 with the plain text.
void TElPKCS11CertStorage::CheckIndex(int32_t index, int32_t count, bool withCode) const {
  if (index >= 0 && index < count) return;
  if (withCode) throw EElCertStorageError(-1, MessageWithCode("Index out of bounds", -1));
  throw EElCertStorageError(0, "Index out of bounds");
}

// A provider set in FCryptoProvider wins. Otherwise one is created on first need and kept until
// Close drops it, so each opening starts with a fresh one.
TElCustomCryptoProvider* TElPKCS11CertStorage::GetSuitableCryptoProvider() {
  if (FCryptoProvider) return FCryptoProvider;
  if (!FProvider) FProvider = TElCustomCryptoProvider::Create<TElPKCS11CryptoProvider>();
  return FProvider.get();
}

// Does nothing on an open storage. The load options are gathered here from the current settings,
// so a changed platform size or NSS parameter has to be set before the call.
void TElPKCS11CertStorage::Open() {
  if (FOpened) return;
  if (FDLLName.empty()) throw EElCertStorageError(0, "No PKCS#11 provider DLL has been specified");
  TPKCS11LoadOptions options;
  options.ProcAccess = HasOption(pcsoUseSystemProcAddresses) ? ppaGetProcAddress : ppaAuto;
  options.TrySingleThreadedMode = FTrySingleThreadedMode;
  options.AutoRefreshSlotInfo = HasOption(pcsoAutoRefreshSlotInfo);
  options.PreserveSettingsIfExists = false;
  options.OnDemandMode = HasOption(pcsoOnDemandMode);
  options.NSSParams = &FNSSParams;
  options.NoImplicitSlotInfoUpdates = HasOption(pcsoNoImplicitSlotInfoUpdates);
  options.PlatformPointerSize = FPlatformPointerSize;
  options.PlatformLongIntSize = FPlatformLongIntSize;
  options.PlatformAlignment = FPlatformAlignment;
  options.AutoDetectStructAlignment = HasOption(pcsoAutoDetectStructAlignment);
  FModule = PKCS11ModuleList().LoadModule(FDLLName, options);
  try {
    GetSuitableCryptoProvider()->SetProviderProp(SB_PROVPROP_DLL_PATH, ByteArray(FDLLName.begin(), FDLLName.end()));
  } catch (...) {
    // A failure undoes the loading: the module is unloaded and FOpened stays false, so a later
    // Open starts from the beginning.
    FProvider.reset();
    PKCS11ModuleList().UnloadModule(FModule);
    FModule = nullptr;
    throw;
  }
  // Set before the monitoring starts, because StartMonitoringThread does nothing on a storage that
  // is not open.
  FOpened = true;
  StartMonitoringThread(FSlotEventMonitoringMode);
}

// The order matters: the sessions are closed while FOpened is still true and FModule still set,
// since CloseSession needs both, and the module is unloaded last. Ordinary errors from the
// sessions do not stop the closing; a fatal one leaves the storage open.
void TElPKCS11CertStorage::Close() {
  if (!FOpened) return;
  StopMonitoringThread();
  try {
    CloseAllSessions(nullptr);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
  // A closed storage has no objects, certificates or keys: an index names nothing once it is.
  {
    TElWriteLock lock(FSharedResource);
    FCtxList.clear();
    FKeyCtxList.clear();
    FRebuildChains = true;
  }
  {
    std::lock_guard<std::mutex> lock(FIndexLock);
    FObjectIndex.clear();
  }
  FProvider.reset();
  // The members are cleared before the unloading, so that nothing reaches the module through this
  // storage any more.
  TElPKCS11Module* m = FModule;
  FModule = nullptr;
  FOpened = false;
  PKCS11ModuleList().UnloadModule(m);
}

namespace {
// A thread still inside a token call of the session's provider (a signature with a copied
// certificate) finishes before the session is logged out and closed; later calls raise "the
// token session is closed". Done before the storage's lock: that call may need it.
void EndTokenCalls(TElPKCS11SessionInfo* session) {
  if (auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(session->CryptoProvider())) provider->MarkClosed();
}
}  // namespace

// A null slot means the sessions on all slots. They are collected first, because CloseSession
// erases from FSessionList. All of them are marked closed before the first logout, since a logout
// rescans the other sessions on its slot and would otherwise list objects again that are about to
// go.
void TElPKCS11CertStorage::CloseAllSessions(TElPKCS11SlotInfo* slot) {
  std::vector<TElPKCS11SessionInfo*> sessions;
  {
    std::lock_guard<std::mutex> sessionsLock(FSessionsLock);
    for (TElPKCS11SessionInfo* s : FSessionList)
      if (!slot || s->Slot() == slot) sessions.push_back(s);
  }
  for (TElPKCS11SessionInfo* s : sessions) EndTokenCalls(s);
  // No lock of the storage is held over a logout: the rescans it makes take it.
  for (TElPKCS11SessionInfo* s : sessions) {
    // A failed logout does not keep the session: CloseSession still runs unless the error is
    // fatal.
    try {
      s->Logout();
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
    try {
      CloseSession(s);
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
  }
}

// Opens the session, lists it, gives it a provider of its own and then reads its objects. A
// failure with the provider closes the session again, while an ordinary failure to read the
// objects still returns it.
TElPKCS11SessionInfo* TElPKCS11CertStorage::OpenSession(int32_t slotIndex, bool readOnly) {
  CheckOpened();
  // The count is the module's own and not the size of FSessionList.
  if (HasOption(pcsoOnDemandMode) && FModule->GetSessionCount() > 0)
    throw EElCertStorageError(0, "Only one session allowed");
  // A login on the slot meanwhile finds the session either not yet listed or with its provider
  // and objects (an index out of range is the module's error below).
  const bool inRange = slotIndex >= 0 && slotIndex < FModule->GetSlotCount();
  TElPKCS11SharedEraHold hold(inRange ? FModule->GetSlot(slotIndex)->EraLock() : nullptr);
  TElPKCS11SessionInfo* s =
      FModule->OpenSessionEx(slotIndex, readOnly, &FPKCS11Consumer, !HasOption(pcsoNoSessionLevelNotifications));
  s->SetTokenAccessMode(FTokenAccessMode);
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    // Listed before the provider is set up, because the cleanup below goes through CloseSession,
    // which accepts only listed sessions.
    FSessionList.push_back(s);
  }
  s->Slot()->AddConsumer(&FPKCS11Consumer);
  try {
    // Each session works through its own clone, since the session handle is set on the provider
    // itself; the storage's provider stays free of one.
    std::unique_ptr<TElCustomCryptoProvider> clone = GetSuitableCryptoProvider()->Clone();
    clone->SetProviderProp(SB_PROVPROP_SESSION_HANDLE, GetBufferFromInt64(static_cast<int64_t>(s->Handle())));
    s->SetCryptoProvider(std::move(clone));
  } catch (...) {
    CloseSession(s);
    throw;
  }
  try {
    RefreshSessionObjects(s);
  } catch (...) {
    // The session stays usable; its objects are listed again after a login.
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
  return s;
}

// The index is resolved under FSessionsLock and the lock is let go before the other overload runs,
// which takes the same non-recursive mutex.
void TElPKCS11CertStorage::CloseSession(int32_t sessionIndex) {
  CheckOpened();
  TElPKCS11SessionInfo* session = nullptr;
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    CheckIndex(sessionIndex, static_cast<int32_t>(FSessionList.size()), true);
    session = FSessionList[static_cast<size_t>(sessionIndex)];
  }
  CloseSession(session);
}

// Membership is tested twice. The first test keeps a session of another storage from being marked
// closed; the second, under the locks, catches a session that another thread closed while this one
// waited for the era lock.
void TElPKCS11CertStorage::CloseSession(TElPKCS11SessionInfo* session) {
  CheckOpened();
  {
    std::lock_guard<std::mutex> sessionsLock(FSessionsLock);
    if (std::find(FSessionList.begin(), FSessionList.end(), session) == FSessionList.end())
      throw EElCertStorageError(
          -1, MessageWithCode("The provided PKCS11 session was created by a different storage component", -1));
  }
  EndTokenCalls(session);
  // The session and its objects go while no login on the slot rescans them.
  TElPKCS11SharedEraHold hold(session->EraLock());
  {
    TElWriteLock lock(FSharedResource);
    bool slotStillUsed = false;
    {
      std::lock_guard<std::mutex> sessionsLock(FSessionsLock);
      auto it = std::find(FSessionList.begin(), FSessionList.end(), session);
      if (it == FSessionList.end())
        throw EElCertStorageError(
            -1, MessageWithCode("The provided PKCS11 session was created by a different storage component", -1));
      FSessionList.erase(it);
      // The session is already erased, so it does not count itself: with two sessions on a slot,
      // closing the first finds the slot still used and closing the second does not.
      slotStillUsed = std::any_of(FSessionList.begin(), FSessionList.end(),
                                  [&](TElPKCS11SessionInfo* s) { return s->Slot() == session->Slot(); });
    }
    // Leave the slot's consumers only when no other session of this storage stays on the slot.
    if (!slotStillUsed) session->Slot()->RemoveConsumer(&FPKCS11Consumer);
    // Its indexes stay, gone for good.
    DropContexts(session, true);
    ForgetObjects(session, true);
  }
  // Closing an on-demand session takes its on-demand lock, which comes before the storage's.
  FModule->CloseSession(session);
}

// Contexts are marked and not erased, so the indexes behind them do not shift. Without forGood,
// PlaceContext may later put the same object back in its place. Callers such as CloseSession
// already hold the write lock, so the code relies on a thread being able to take it again.
void TElPKCS11CertStorage::DropContexts(TElPKCS11SessionInfo* session, bool forGood) {
  TElWriteLock lock(FSharedResource);
  for (auto* list : {&FCtxList, &FKeyCtxList})
    for (auto& c : *list)
      if (c->Session == session) c->MarkGone(forGood);
  FRebuildChains = true;
}

// The object was destroyed: its contexts never come back.
void TElPKCS11CertStorage::DropContextsOfHandle(TElPKCS11SessionInfo* session, CK_ULONG_VALUE handle) {
  TElWriteLock lock(FSharedResource);
  for (auto* list : {&FCtxList, &FKeyCtxList}) {
    // Only live contexts are compared, because the handle kept in a gone one may by now belong to
    // another object.
    auto it = std::find_if(list->begin(), list->end(), [&](const std::unique_ptr<TElPKCS11StgCtx>& c) {
      return !c->FGone && c->Session == session && c->Handle == handle;
    });
    if (it != list->end()) (*it)->MarkGone(true);
  }
  FRebuildChains = true;
}

// Places marked gone are passed over, since CertificateAt would raise for them. An exception from
// one certificate ends the loop and reaches the caller.
void TElPKCS11CertStorage::BuildAllCertificates() {
  for (int32_t i = 0; i < CertificateCountUnnoted(); ++i) {
    {
      TElReadLock lock(FSharedResource);
      if (FCtxList[static_cast<size_t>(i)]->FGone) continue;
    }
    CertificateAt(i);
  }
}

// Finds the place for a context in two passes. Suppose index 0 held an object with handle 5 before
// a logout. If it comes back with handle 5, the first pass returns it to index 0; if it comes back
// with handle 9, the second pass does so by identity alone. An object without a match is appended,
// so existing indexes stay as they are. A place without a session is not taken again.
void TElPKCS11CertStorage::PlaceContext(std::vector<std::unique_ptr<TElPKCS11StgCtx>>& list,
                                        std::unique_ptr<TElPKCS11StgCtx> ctx) {
  TElWriteLock lock(FSharedResource);
  // The same object seen again (by handle first, for objects that show the same things).
  for (bool byHandle : {true, false}) {
    auto it = std::find_if(list.begin(), list.end(), [&](const std::unique_ptr<TElPKCS11StgCtx>& c) {
      return c->FGone && c->Session && c->Session == ctx->Session && c->FIdentity == ctx->FIdentity &&
             (!byHandle || c->Handle == ctx->Handle);
    });
    if (it != list.end()) {
      // In place: a reference taken to the context before names it still.
      **it = std::move(*ctx);
      return;
    }
  }
  list.push_back(std::move(ctx));
}

// The caller must hold FSharedResource, since both the list and the gone mark change under it.
TElPKCS11StgCtx& TElPKCS11CertStorage::LiveContext(const std::vector<std::unique_ptr<TElPKCS11StgCtx>>& list,
                                                   const char* what, int32_t index, bool withCode) const {
  CheckIndex(index, static_cast<int32_t>(list.size()), withCode);
  TElPKCS11StgCtx& c = *list[static_cast<size_t>(index)];
  if (c.FGone)
    throw EElCertStorageError(withCode ? -1 : 0,
                              std::string("The ") + what + " at index " + std::to_string(index) +
                                  " of this PKCS#11 storage is gone from the token (hidden by a logout, removed, "
                                  "or its session closed); its index names no other " + what);
  return c;
}

// The contexts are held by pointer, so the reference stays valid when the list grows and even
// after the context is marked gone. It ends with Close, which clears the list.
const TElPKCS11StgCtx& TElPKCS11CertStorage::CertificateContext(int32_t index) const {
  TElReadLock lock(const_cast<TElSharedResource&>(FSharedResource));
  return LiveContext(FCtxList, "certificate", index, false);
}

const TElPKCS11StgCtx& TElPKCS11CertStorage::KeyContext(int32_t index) const {
  TElReadLock lock(const_cast<TElSharedResource&>(FSharedResource));
  return LiveContext(FKeyCtxList, "key", index, false);
}

void TElPKCS11CertStorage::RefreshObjectList(int32_t sessionIndex) {
  CheckOpened();
  CheckIndex(sessionIndex, SessionCount(), false);
  TElPKCS11SessionInfo* s = GetSession(sessionIndex);
  // The list is freed and made again: no operation with this storage's keys reads it meanwhile.
  TElPKCS11SessionInfo::TEraChange alone(*s, "list its objects again");
  RefreshSessionObjects(s);
}

// Contexts are marked gone and the index forgets the objects before ClearObjectInstances frees
// them. RebuildContexts then puts the objects that are still there back into their old places. The
// session is released on success and on failure alike.
void TElPKCS11CertStorage::RefreshSessionObjects(TElPKCS11SessionInfo* s) {
  // In on-demand mode the certificates are built while the session is open.
  s->AcquireSession();
  try {
    TElWriteLock lock(FSharedResource);
    DropContexts(s);
    ForgetObjects(s, false);
    s->ClearObjectInstances();
    s->RefreshObjects();
    IndexObjects(s);
    RebuildContexts(s);
    if (HasOption(pcsoOnDemandMode)) BuildAllCertificates();
  } catch (...) {
    s->ReleaseSession();
    throw;
  }
  s->ReleaseSession();
}

// Runs under the slot's era lock held alone (a login or logout through any session on the slot),
// so no operation with this storage's keys and no call of the storage uses the objects meanwhile,
// and no session of the storage on the slot is opened or closed.
void TElPKCS11CertStorage::TElPKCS11ConsumerCertStorage::RescanContents(TElPKCS11SessionInfo* session) {
  // Every session of this storage on the slot sees the changed login state.
  std::vector<TElPKCS11SessionInfo*> mine;
  {
    std::lock_guard<std::mutex> lock(FOwner->FSessionsLock);
    for (TElPKCS11SessionInfo* s : FOwner->FSessionList)
      if (s->Slot() == session->Slot()) mine.push_back(s);
  }
  // Held across all the sessions, so a reader on another thread sees the lists as they were before
  // the rescan or after it, not half rebuilt.
  TElWriteLock lock(FOwner->FSharedResource);
  for (TElPKCS11SessionInfo* s : mine) {
    FOwner->DropContexts(s);
    FOwner->ForgetObjects(s, false);
    s->ClearObjectInstances();
    // The old objects of a session being closed are dropped above, but no new ones are listed.
    if (BeingClosed(s)) continue;
    try {
      s->RefreshObjects();
    } catch (...) {
      // A session whose objects cannot be read is left with its contexts gone, and the remaining
      // sessions are still rescanned.
      if (DefaultExceptionHandler(std::current_exception())) throw;
      continue;
    }
    FOwner->IndexObjects(s);
    FOwner->RebuildContexts(s);
  }
  if (FOwner->HasOption(pcsoOnDemandMode)) FOwner->BuildAllCertificates();
}

// The lighter counterpart of RescanContents: contexts stay live and are given the new handles of
// their objects, where a rescan marks them gone and makes them again.
void TElPKCS11CertStorage::TElPKCS11ConsumerCertStorage::UpdateContents(TElPKCS11SessionInfo* session) {
  session->UpdateObjectList();
  FOwner->IndexObjects(session);
  if (BeingClosed(session)) return;  // no contexts to bind again
  FOwner->RebindContexts(session);
  if (FOwner->HasOption(pcsoOnDemandMode)) FOwner->BuildAllCertificates();
}

// Takes just the label, the ID and the identity from the object. The certificate itself stays
// unbuilt until CertificateAt or BuildAllCertificates wants it. PlaceContext compares the identity
// to find an earlier place.
void TElPKCS11CertStorage::AddCertContext(TElPKCS11SessionInfo* session, TElPKCS11Object* object) {
  auto ctx = std::make_unique<TElPKCS11StgCtx>();
  ctx->SlotInfo = session->Slot();
  ctx->Session = session;
  ctx->Handle = object->Handle();
  ctx->FCtxType = sctCertificate;
  ctx->FObjectLabel = UTF8ToStr(object->GetAttribute(CKA_LABEL));
  ctx->FID = object->GetAttribute(CKA_ID);
  ctx->FIdentity = pkcs11::ObjectIdentity(object);
  PlaceContext(FCtxList, std::move(ctx));
  TElWriteLock lock(FSharedResource);
  FRebuildChains = true;
}

// The era lock is taken before the session is acquired, the same order as in CertificateAt.
void TElPKCS11CertStorage::RefreshCertificateContexts(TElPKCS11SessionInfo* session) {
  TElPKCS11SessionInfo::TEraChange alone(*session, "make its certificates again");
  TSessionUses use(session);
  RebuildContexts(session);
}

// The session's contexts have to be marked gone first, because PlaceContext reuses only gone
// places; live ones would stay and each object would be appended a second time. A key that fails
// is left out, whereas a failure on a certificate ends the rebuild.
void TElPKCS11CertStorage::RebuildContexts(TElPKCS11SessionInfo* session) {
  TElWriteLock lock(FSharedResource);
  DropContexts(session);
  for (int32_t i = 0; i < session->ObjectCount(); ++i)
    if (session->Objects(i)->ObjectType() == otX509Certificate) AddCertContext(session, session->Objects(i));
  for (int32_t i = 0; i < session->ObjectCount(); ++i) {
    TElPKCS11Object* o = session->Objects(i);
    if (o->ObjectType() != otPublicKey && o->ObjectType() != otPrivateKey && o->ObjectType() != otSecretKey) continue;
    try {
      AddKeyContext(session, o);
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
  }
  FRebuildChains = true;
}

// Makes key material that refers to the token's object by handle. Keys of an unknown algorithm, or
// for which no material can be created, return without a context, so there may be fewer key
// contexts than key objects.
void TElPKCS11CertStorage::AddKeyContext(TElPKCS11SessionInfo* session, TElPKCS11Object* object) {
  TElCustomCryptoProvider* provider = session->GetSuitableCryptoProvider();
  std::unique_ptr<TElKeyMaterial> material;
  if (object->ObjectType() == otSecretKey) {
    std::unique_ptr<TElCustomCryptoKey> key = provider->CreateKey(SB_ALGORITHM_CNT_SYMMETRIC, 0);
    try {
      key->SetKeyProp(SB_KEYPROP_PKCS11_SESSION_HANDLE, GetBufferFromInt64(static_cast<int64_t>(session->Handle())));
      key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(object->Handle())));
    } catch (...) {
      // Until the key has moved into the material it has to be given back to the provider that
      // created it.
      provider->ReleaseKey(key);
      throw;
    }
    material = std::make_unique<TElSymmetricKeyMaterial>(std::move(key), provider);
  } else {
    // The cast relies on the caller: RebuildContexts passes only public, private and secret key
    // objects.
    const int32_t algorithm = static_cast<TElPKCS11KeyObject*>(object)->KeyType();
    if (algorithm == SB_ALGORITHM_UNKNOWN) return;
    std::unique_ptr<TElPublicKeyMaterial> pk = TElPublicKeyCryptoFactory(provider).CreateKeyInstance(algorithm);
    if (!pk || !pk->CryptoKey()) return;
    pk->CryptoKey()->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE,
                                GetBufferFromInt64(static_cast<int64_t>(object->Handle())));
    // A public key carries its handle under both properties, a private key only under the general
    // one.
    if (object->ObjectType() == otPublicKey)
      pk->CryptoKey()->SetKeyProp(SB_KEYPROP_PKCS11_PUBKEY_HANDLE,
                                  GetBufferFromInt64(static_cast<int64_t>(object->Handle())));
    material = std::move(pk);
  }
  auto ctx = std::make_unique<TElPKCS11StgCtx>();
  ctx->SlotInfo = session->Slot();
  ctx->Session = session;
  ctx->Handle = object->Handle();
  ctx->FCtxType = sctKey;
  ctx->FObjectLabel = object->ObjectLabel();
  ctx->FID = static_cast<TElPKCS11KeyObject*>(object)->KeyID();
  ctx->FIdentity = pkcs11::ObjectIdentity(object);
  ctx->Key = std::move(material);
  PlaceContext(FKeyCtxList, std::move(ctx));
}

void TElPKCS11CertStorage::UpdateCertificateContexts(TElPKCS11SessionInfo* session) {
  TElPKCS11SessionInfo::TEraChange alone(*session, "bind its certificates again");
  TSessionUses use(session);
  RebindContexts(session);
}

void TElPKCS11CertStorage::RebindContexts(TElPKCS11SessionInfo* session) {
  TElWriteLock lock(FSharedResource);
  // Each context follows its own object to the handle the session gave it: not every key object
  // has a key context, so pairing them by position would hand a context to another key.
  auto rebound = [&](TElPKCS11StgCtx& ctx) -> TElPKCS11Object* {
    if (ctx.FGone || ctx.Session != session) return nullptr;
    // Zero is read as no object: the context then keeps its old handle and is otherwise left
    // alone.
    const CK_ULONG_VALUE handle = session->ReboundHandle(ctx.Handle);
    TElPKCS11Object* o = handle ? session->GetObjectByHandle(handle) : nullptr;
    if (o) ctx.Handle = handle;
    return o;
  };
  for (auto& ctx : FCtxList) {
    TElPKCS11Object* o = rebound(*ctx);
    // A certificate not built yet needs only the new handle, which the lambda has stored; its keys
    // are bound when it is built.
    if (o && o->ObjectType() == otX509Certificate && ctx->Cert)
      BindKeys(*ctx, static_cast<TElPKCS11X509CertificateObject*>(o));
  }
  for (auto& ctx : FKeyCtxList) {
    TElPKCS11Object* o = rebound(*ctx);
    if (!o || !ctx->Key || !ctx->Key->CryptoKey()) continue;
    TElCustomCryptoKey* key = ctx->Key->CryptoKey();
    // Renews the handles that AddKeyContext set, on the same key instance, so material already
    // handed out follows its object.
    const ByteArray handle = GetBufferFromInt64(static_cast<int64_t>(o->Handle()));
    key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, handle);
    if (o->ObjectType() == otSecretKey)
      key->SetKeyProp(SB_KEYPROP_PKCS11_SESSION_HANDLE, GetBufferFromInt64(static_cast<int64_t>(session->Handle())));
    if (o->ObjectType() == otPublicKey) key->SetKeyProp(SB_KEYPROP_PKCS11_PUBKEY_HANDLE, handle);
  }
}

int32_t TElPKCS11CertStorage::CertificateCountUnnoted() {
  TElReadLock lock(FSharedResource);
  return static_cast<int32_t>(FCtxList.size());
}

// Gone places count too. With three certificates of which one was hidden by a logout the count is
// still 3; GetCertificates raises for that index and PresentCertificate returns null.
int32_t TElPKCS11CertStorage::GetCount() {
  TElReadLock lock(FSharedResource);
  return static_cast<int32_t>(FCtxList.size());
}

int32_t TElPKCS11CertStorage::GetKeyCount() const {
  TElReadLock lock(const_cast<TElSharedResource&>(FSharedResource));
  return static_cast<int32_t>(FKeyCtxList.size());
}

TElX509Certificate* TElPKCS11CertStorage::GetCertificates(int32_t index) {
  CheckOpened();
  return CertificateAt(index);
}

// Null means gone and nothing else: an index out of range does not count as gone, so it goes on to
// CertificateAt and raises.
TElX509Certificate* TElPKCS11CertStorage::PresentCertificate(int32_t index) {
  CheckOpened();
  auto gone = [&] {
    TElReadLock lock(FSharedResource);
    return index >= 0 && index < static_cast<int32_t>(FCtxList.size()) && FCtxList[static_cast<size_t>(index)]->FGone;
  };
  if (gone()) return nullptr;
  try {
    return CertificateAt(index);
  } catch (const EElCertStorageError&) {
    // A login on the token may have taken it away since.
    if (gone()) return nullptr;
    throw;
  }
}

// Looks twice. The first look, under the read lock, returns a certificate already built or learns
// which era lock is needed. That lock comes before the storage's, so the read lock is dropped, the
// locks are taken in order and the context is looked up again.
TElX509Certificate* TElPKCS11CertStorage::CertificateAt(int32_t index) {
  std::shared_ptr<TElPKCS11ObjectEraLock> era;
  {
    TElReadLock lock(FSharedResource);
    TElPKCS11StgCtx& ctx = LiveContext(FCtxList, "certificate", index, false);
    if (TElX509Certificate* built = ctx.Cert.get()) return built;
    // The shared pointer keeps the era lock alive after the read lock is released.
    era = ctx.SlotInfo->EraLock();
  }
  // Building binds the key to the token's objects: no login on its token renumbers them meanwhile.
  TElPKCS11SharedEraHold hold(era);
  // Acquires all on-demand sessions of this storage, not just the one the certificate belongs to.
  TSessionUses uses(*this);
  TElWriteLock lock(FSharedResource);
  // Its index still names it, or it went (a logout came first).
  TElPKCS11StgCtx& ctx = LiveContext(FCtxList, "certificate", index, false);
  // Another thread may have built it while this one waited for the locks.
  if (!ctx.Cert) UpdateCertificate(ctx);
  return ctx.Cert.get();
}

void TElPKCS11CertStorage::UpdateCertificate(TElPKCS11StgCtx& ctx) {
  TElWriteLock lock(FSharedResource);
  TElPKCS11SessionInfo* s = ctx.Session;
  if (!ctx.Cert) {
    ctx.Cert = std::make_unique<TElX509Certificate>();
    ctx.Cert->SetCryptoProvider(s->CryptoProvider());
  }
  TElX509Certificate& cert = *ctx.Cert;
  auto* object = dynamic_cast<TElPKCS11X509CertificateObject*>(s->GetObjectByHandle(ctx.Handle));
  if (!object) throw EElCertStorageError(0, "Unsupported certificate type");
  ByteArray value = object->Value();
  if (!value.empty()) cert.LoadFromBuffer(value);
  cert.FBelongsTo = 2;
  cert.FCertStorage = this;
  // The storage name: where the certificate lives, line by line.
  ctx.Hash = BinaryToString(DigestToBinary(cert.GetHashSHA1()));
  const UString crlf = u"\r\n";
  // Six lines, each ended by CRLF: the fixed word, the token serial, the SHA-1 hash, the slot ID
  // in decimal, the module's ID and this storage's ID. As the last is random for each storage
  // object, the same certificate gets another name in another storage.
  cert.SetStorageName(u"PKCS#11" + crlf + ctx.SlotInfo->TokenSerial() + crlf + ctx.Hash + crlf +
                      FromUTF8(std::to_string(ctx.SlotInfo->SlotID())) + crlf + BinaryToString(FModule->UniqueID()) +
                      crlf + BinaryToString(FUniqueID) + crlf);
  cert.FPKCS11Label = ctx.FObjectLabel;
  cert.FPKCS11Handle = ctx.Handle;
  cert.SetPKCS11ObjectID(ctx.FID);
  // Comes last, because binding needs the key material of the loaded certificate and names the
  // certificate by ctx.Hash.
  BindKeys(ctx, object);
}

// Runs when a certificate is built and again for each rebinding. It searches the session for the
// private and the public key that belong to the certificate and puts their handles on its key. A
// certificate without key material is left unbound.
void TElPKCS11CertStorage::BindKeys(TElPKCS11StgCtx& ctx, TElPKCS11X509CertificateObject* object) {
  TElX509Certificate& cert = *ctx.Cert;
  TElPKCS11SessionInfo* s = ctx.Session;
  TElPublicKeyMaterial* material = cert.GetKeyMaterial();
  if (!material || !material->CryptoKey()) return;
  // Every signature with the key is checked against the certificate's own values, kept before
  // the key reads anything from the token.
  if (auto* tokenKey = dynamic_cast<TElPKCS11CryptoKey*>(material->CryptoKey()))
    tokenKey->TakeCertificateValues("certificate \"" + ToUTF8(ctx.FObjectLabel) + "\" (SHA-1 " + ToUTF8(ctx.Hash) + ")");
  // Cleared before the search, so that a rebinding that finds no key does not leave old handles in
  // the context.
  ctx.PrivKeyHandle = ctx.PubKeyHandle = 0;
  ctx.KeyType.reset();
  const ByteArray id = object->GetAttribute(CKA_ID);
  const ByteArray subject = object->GetAttribute(CKA_SUBJECT);
  // With neither an ID nor a subject there is nothing to search by.
  if (id.empty() && subject.empty()) return;
  TElCustomCryptoKey* key = material->CryptoKey();
  // One option loosens the search: the flag is passed for both criteria switches of
  // FindKeyOfCertificate, for the private and the public key alike.
  const bool must = !HasOption(pcsoWeakenedKeySearchCriteria);
  const ByteArray session = GetBufferFromInt64(static_cast<int64_t>(s->Handle()));
  if (TElPKCS11Object* priv = pkcs11::FindKeyOfCertificate(s, otPrivateKey, subject, id, cert, must, must)) {
    key->SetKeyProp(SB_KEYPROP_PKCS11_SESSION_HANDLE, session);
    key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(priv->Handle())));
    ctx.PrivKeyHandle = priv->Handle();
    // Some tokens refuse to show a key's type; the key binds all the same.
    try {
      // The attribute is a CK_ULONG in the module's long size, and a value of another size is
      // ignored. On a little-endian module the first byte is the lowest: with a 4-byte long,
      // CKK_EC arrives as 03 00 00 00 and gives 3.
      ByteArray type = priv->GetAttribute(CKA_KEY_TYPE);
      if (static_cast<int32_t>(type.size()) == FModule->PlatformLongIntSize() && !type.empty())
        ctx.KeyType = static_cast<TElPKCS11KeyType>(type[0]);
    } catch (const EElPKCS11Error& e) {
      // Only these two codes leave the type unset and let the binding go on; other module errors
      // end it.
      if (e.ErrorCode() != 0x6A && e.ErrorCode() != CKR_ATTRIBUTE_SENSITIVE) throw;
    }
  }
  if (TElPKCS11Object* pub = pkcs11::FindKeyOfCertificate(s, otPublicKey, subject, id, cert, must, must)) {
    ctx.PubKeyHandle = pub->Handle();
    // Beside a private key, the public key's handle goes into a property of its own. Without one,
    // the public key takes the general key handle, so the certificate's key still refers to an
    // object on the token.
    if (ctx.PrivKeyHandle) {
      key->SetKeyProp(SB_KEYPROP_PKCS11_PUBKEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(pub->Handle())));
    } else {
      key->SetKeyProp(SB_KEYPROP_PKCS11_SESSION_HANDLE, session);
      key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(pub->Handle())));
    }
  }
}

void TElPKCS11CertStorage::Add(TElX509Certificate*, bool) {
  throw EElCertStorageError(0, "Adding certificates to a token is not supported");
}

// Never returns csioAuto. An explicit setting is returned as it is; otherwise the token property
// decides, and a null session gives csioCertificateFirst.
TSBPKCS11CertStorageImportOrder TElPKCS11CertStorage::AdjustImportOrder(TElPKCS11SessionInfo* session) const {
  if (FImportOrder != csioAuto) return FImportOrder;
  return session && session->GetTokenProp(1) ? csioKeyFirst : csioCertificateFirst;
}

// --- Notifications and slot events ---

void TElPKCS11CertStorage::SetOnNotification(TElPKCSNotifyEvent handler) {
  std::lock_guard<std::mutex> lock(FHandlersLock);
  FOnNotification = std::move(handler);
}

void TElPKCS11CertStorage::SetOnSlotEvent(TElPKCSSlotEventEvent handler) {
  std::lock_guard<std::mutex> lock(FHandlersLock);
  FOnSlotEvent = std::move(handler);
}

// The handler is copied under the lock and called without it, so it may itself set another
// handler. Without a handler abortOperation keeps the caller's value.
void TElPKCS11CertStorage::DoNotification(TElPKCS11SessionInfo* session, TSBPKCS11NotificationFlag flag,
                                          bool& abortOperation) {
  TElPKCSNotifyEvent handler;
  {
    std::lock_guard<std::mutex> lock(FHandlersLock);
    handler = FOnNotification;
  }
  if (handler) handler(this, session, flag, abortOperation);
}

// Answers the module's notification callback. Event 0 is passed on as nfSurrender and other values
// as nfNone. A handle that no session of this storage has returns 0, which is CKR_OK; a handler
// that sets the abort flag makes the result CKR_CANCEL.
uint32_t TElPKCS11CertStorage::HandleNotification(CK_ULONG_VALUE sessionHandle, CK_ULONG_VALUE event) {
  TElPKCS11SessionInfo* session = nullptr;
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    for (TElPKCS11SessionInfo* s : FSessionList)
      if (s->Handle() == sessionHandle) session = s;
  }
  if (!session) return 0;
  bool abortOperation = false;
  DoNotification(session, event == 0 ? nfSurrender : nfNone, abortOperation);
  return abortOperation ? static_cast<uint32_t>(CKR_CANCEL) : 0u;
}

// Slots are matched by ID, which need not equal their index. The handler is told even when the
// refresh fails with an ordinary error, and gets a null slot when no slot has the ID.
void TElPKCS11CertStorage::HandleSlotEvent(CK_ULONG_VALUE slotID) {
  TElPKCS11SlotInfo* slot = nullptr;
  if (FModule)
    for (int32_t i = 0; i < FModule->GetSlotCount() && !slot; ++i)
      if (FModule->GetSlot(i)->SlotID() == slotID) slot = FModule->GetSlot(i);
  if (slot) {
    try {
      slot->Refresh();
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
  }
  TElPKCSSlotEventEvent handler;
  {
    std::lock_guard<std::mutex> lock(FHandlersLock);
    handler = FOnSlotEvent;
  }
  if (handler) handler(this, slot);
}

// Read anew for each event, so a change takes effect with the next one. An empty poster makes
// events run on the monitoring thread again.
void TElPKCS11CertStorage::SetGUIThreadPoster(TGUIThreadPoster poster) {
  std::lock_guard<std::mutex> lock(GUIThread().Lock);
  GUIThread().Poster = std::move(poster);
}

// A running monitor is stopped first, so a storage has at most one. With semNoMonitoring, or on a
// storage that is not open, stopping is all that happens.
void TElPKCS11CertStorage::StartMonitoringThread(TSBPKCS11SlotEventMonitoringMode mode) {
  StopMonitoringThread();
  if (mode == semNoMonitoring || !FOpened || !FModule) return;
  // The callback holds this by shared pointer and does not capture the storage itself, so an event
  // still queued after the storage is gone has something valid to ask.
  auto liveness = std::make_shared<TLiveness>();
  liveness->Storage = this;
  FLiveness = liveness;
  // Copied here, so a later change of FSynchronizeGUI counts only from the next start of the
  // monitoring.
  const bool synchronize = FSynchronizeGUI;
  FMonitoringThread = std::make_unique<TElPKCS11SlotEventMonitor>(
      FModule, mode, FSlotEventMonitoringDelay, [liveness, synchronize](CK_ULONG_VALUE slotID) {
        auto deliver = [liveness, slotID] {
          std::lock_guard<std::mutex> lock(liveness->Lock);
          if (liveness->Storage) liveness->Storage->HandleSlotEvent(slotID);
        };
        // Copied so that the process-wide lock is not held while the poster runs. It stays empty
        // when synchronizing is off, and the event is then delivered on the monitoring thread.
        TGUIThreadPoster poster;
        if (synchronize) {
          std::lock_guard<std::mutex> lock(GUIThread().Lock);
          poster = GUIThread().Poster;
        }
        if (poster)
          poster(deliver);
        else
          deliver();
      });
}

// The thread is stopped first, so no new events arise; clearing Storage then disarms those already
// posted to the GUI thread.
void TElPKCS11CertStorage::StopMonitoringThread() {
  if (FMonitoringThread) {
    FMonitoringThread->Stop();
    FMonitoringThread.reset();
  }
  if (FLiveness) {
    std::lock_guard<std::mutex> lock(FLiveness->Lock);
    FLiveness->Storage = nullptr;
  }
  // Done after the guard's scope has ended, because this may be the last reference and a mutex
  // must not be destroyed while it is locked.
  FLiveness.reset();
}

// On a closed storage the mode is only kept, for the next Open. Setting the same mode again does
// not restart the thread.
void TElPKCS11CertStorage::SetSlotEventMonitoringMode(TSBPKCS11SlotEventMonitoringMode v) {
  if (v == FSlotEventMonitoringMode) return;
  FSlotEventMonitoringMode = v;
  if (FOpened) StartMonitoringThread(v);
}

// Acts only when on and off differ from the present state, so asking for monitoring that
// MonitorSlotEvents already reports does not replace its mode with semStandard.
void TElPKCS11CertStorage::SetMonitorSlotEvents(bool v) {
  if (v != MonitorSlotEvents()) SetSlotEventMonitoringMode(v ? semStandard : semNoMonitoring);
}

}  // namespace selvaro
