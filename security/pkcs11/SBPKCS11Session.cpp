/*
 * Opens, shares and closes sessions on a PKCS#11 token and keeps the list of wrappers that stand
 * for the token's objects. A plain session holds one module handle from opening to closing; an
 * on-demand session opens a real one at its first use, counts nested and parallel uses in FUses,
 * and closes it with the last. Object handles hold until a login, a logout or a reopening, which
 * FObjectEra counts; after that the list must be read anew or rebound. Logins are counted on the
 * slot, so the module sees the first login and the last logout. The era lock comes before the
 * on-demand lock wherever both are needed.
 */
#include "security/pkcs11/SBPKCS11Session.h"

#include <algorithm>
#include <unordered_set>
#include <exception>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/pkcs11/internal/PKCS11Functions.h"
#include "security/pkcs11/internal/PKCS11ObjectCalls.h"
#include "security/pkcs11/internal/PKCS11Secrets.h"

namespace selvaro {

using namespace pkcs11;

extern "C" {
// Given to C_OpenSession: the module's notifications go to the session's consumer.
static CK_RV SelvaroP11Notify(CK_ULONG hSession, CK_ULONG event, void* pApplication) {
  // Without a consumer there is nobody to ask, and CKR_OK lets the module go on with its
  // operation.
  if (!pApplication) return CKR_OK;
  try {
    return static_cast<TElPKCS11Consumer*>(pApplication)->HandleNotification(hSession, event);
  } catch (...) {
    // The caller is the module's C code, which no C++ exception may cross, so a throwing handler
    // becomes an error code.
    return CKR_GENERAL_ERROR;
  }
}
}

// --- Opening and closing, on the module ---

TElPKCS11SessionInfo* TElPKCS11Module::OpenSession(int32_t slotIndex, bool readOnly) {
  return OpenSessionEx(slotIndex, readOnly, nullptr, false);
}

// Checks the request, builds the session object, opens the real session unless the module is in
// on-demand mode, and hands the object to the module's list. Until that last step a unique_ptr
// owns it, so an exception on the way frees it. The returned pointer is borrowed: CloseSession
// ends its life.
TElPKCS11SessionInfo* TElPKCS11Module::OpenSessionEx(int32_t slotIndex, bool readOnly, TElPKCS11Consumer* consumer,
                                                     bool requestNotifications) {
  // Valid indexes run from 0 to the slot count less one: with 2 slots, 0 and 1 pass, while 2 and
  // -1 throw.
  if (slotIndex < 0 || slotIndex >= GetSlotCount())
    throw EElPKCS11Error(-1, MessageWithCode("Index out of bounds", -1));
  if (FOnDemandMode) {
    if (GetSessionCount() > 0) throw EElPKCS11Error(0, "Only one session is allowed in on-demand mode");
    // On-demand mode opens the real session again for each use: only read-only ones.
    if (!readOnly) throw EElPKCS11Error(0, "Read-only sessions are only allowed in on-demand mode");
  }
  // PKCS#11 demands CKF_SERIAL_SESSION on each C_OpenSession; the read-write flag is added only on
  // request.
  CK_ULONG flags = CKF_SERIAL_SESSION;
  if (!readOnly) flags |= CKF_RW_SESSION;
  TElPKCS11SlotInfo* slot = GetSlot(slotIndex);
  std::unique_ptr<TElPKCS11SessionInfo> s(new TElPKCS11SessionInfo(this, slot));
  const UString model = slot->TokenModel();
  // Token quirks are told by model name. Property 0 stands alone, while 1 to 4 share the one
  // answer; AddObject reads number 4 to decide whether CKA_MODIFIABLE must be sent.
  s->FTokenProps[0] = model == u"Certgate microSD" ||
                      (slot->SlotManufacturerID() == u"KOBIL Systems GmbH" && model == u"4.3B");
  bool cardOS = model.find(u"eToken CardOS") != UString::npos;
  for (int i = 1; i < 5; ++i) s->FTokenProps[i] = cardOS;
  slot->SetReadOnly(readOnly);
  s->FOnDemandMode = FOnDemandMode;
  s->FConsumer = consumer;
  if (FOnDemandMode) {
    // Nothing is opened until the first use; the handle stands for the session until then.
    s->FOpenFlags = flags;
    // Close reports a session as open by its nonzero handle, so with 1 here a session that was
    // never used still closes with true.
    s->FHandle = 1;
    s->FRequestNotifications = requestNotifications;
  } else {
    CK_ULONG handle = 0;
    // The consumer goes to the module as a bare pointer and comes back in SelvaroP11Notify, so it
    // must outlive the session when notifications are requested. Without the request the module
    // gets neither pointer nor callback, though FConsumer is still kept.
    CK_RV rv = Fn<FnOpenSession>(fiC_OpenSession)(static_cast<CK_ULONG>(slot->SlotID()), flags,
                                                  requestNotifications ? consumer : nullptr,
                                                  requestNotifications ? &SelvaroP11Notify : nullptr, &handle);
    // The slot is marked before the error is raised, so the caller who catches it finds the slot
    // already read-only.
    if (rv == CKR_TOKEN_WRITE_PROTECTED) slot->SetReadOnly(true);
    PKCS11CheckError(fiC_OpenSession, rv);
    // Stored before the next call that can fail: if C_GetSessionInfo gives an error, the
    // destructor of the session finds the handle and closes it. Only the success of that call
    // matters here, since its data is not used.
    s->FHandle = handle;
    TPKCS11SessionInfoRec info(FPlatformAlignment, FPlatformPointerSize, FPlatformLongIntSize);
    PKCS11CheckError(fiC_GetSessionInfo, Fn<FnGetSessionInfo>(fiC_GetSessionInfo)(handle, info.GetPointer()));
  }
  TElPKCS11SessionInfo* raw = s.get();
  AddSession(std::move(s));
  return raw;
}

// The taken session is destroyed when this returns, so the caller's pointer is dead whatever the
// result. Close runs here first and gives the answer; the destructor calls it again, finds the
// handle at 0 and does nothing more.
bool TElPKCS11Module::CloseSession(TElPKCS11SessionInfo* session) {
  std::unique_ptr<TElPKCS11SessionInfo> owned = TakeSession(session);
  return owned && owned->Close();
}

// --- Session ---

TElPKCS11SessionInfo::TEraChange::TEraChange(const TElPKCS11SessionInfo& session, const char* what)
    : FLock(session.EraLock()) {
  // A refusal throws from the constructor, so the destructor does not run and LeaveExclusive stays
  // paired with a successful entry. Methods here nest these holds on one thread, as RemoveObject
  // by pointer does when it calls RemoveObject by index.
  if (!FLock->TryEnterExclusive())
    throw EElPKCS11Error(0, "The session of the PKCS#11 module " + session.FModule->Name() + " cannot " + what +
                                " from within a call of this thread on its token (a call back from the module "
                                "or a handler): do it after that call has returned");
}

TElPKCS11SessionInfo::TEraChange::~TEraChange() { FLock->LeaveExclusive(); }

TElPKCS11SessionInfo::TElPKCS11SessionInfo(TElPKCS11Module* module, TElPKCS11SlotInfo* slot)
    : FSlot(slot), FModule(module) {}

void TElPKCS11SessionInfo::SetCryptoProvider(std::unique_ptr<TElCustomCryptoProvider> provider) {
  // The provider being replaced is shut down while still owned. The pointer comparison spares one
  // that is handed in again.
  if (FCryptoProvider && FCryptoProvider.get() != provider.get()) FCryptoProvider->Deinit();
  // A token provider is shared with the keys it makes (they hold it through its own type), since a
  // caller may keep a key longer than the session.
  if (auto* token = dynamic_cast<TElPKCS11CryptoProvider*>(provider.get())) {
    // Ownership leaves the unique_ptr before the shared_ptr takes it, so there is one owner at a
    // time. The shared_ptr is built from the derived type, and FOwnSession ties the provider to
    // this session.
    provider.release();
    token->FOwnSession = this;
    FCryptoProvider = std::shared_ptr<TElPKCS11CryptoProvider>(token);
  } else {
    FCryptoProvider = std::move(provider);
  }
}

TElCustomCryptoProvider* TElPKCS11SessionInfo::GetSuitableCryptoProvider() const {
  // With no provider of its own, the session falls back on the shared default instance, which
  // RebindProviderKeys does not touch.
  return FCryptoProvider ? FCryptoProvider.get() : TElPKCS11CryptoProvider::DefaultInstance();
}

// The order matters: wrappers were given a pointer to the provider, so they go before it is shut
// down and dropped, and the module handle is closed last, when nothing here uses it any more. The
// login count is given back without a C_Logout.
TElPKCS11SessionInfo::~TElPKCS11SessionInfo() {
  ForgetPIN();
  FObjectList.clear();
  FAcquiredObjects.clear();
  if (FCryptoProvider) FCryptoProvider->Deinit();
  FCryptoProvider.reset();
  // A session freed while still logged in gives its count back: the slot must not stay counted
  // for a session that no longer exists.
  if (FLoggedIn && FSlot) FSlot->AddLogin(-1);
  Close();
}

void TElPKCS11SessionInfo::ForgetPIN() { pkcs11::WipeText(FLastPIN); }

// Returns whether the session was open, so a second call gives false. In on-demand mode the real
// session may already be closed, or never have been opened, and the answer is still true the first
// time.
bool TElPKCS11SessionInfo::Close() {
  if (FOnDemandMode) {
    std::lock_guard<std::recursive_mutex> lock(FOnDemandLock);
    // A session closed in the middle of a use does not leave the real one open.
    if ((FUses.exchange(0) & ~kOpening) > 0) CloseOnDemand();
    ForgetPIN();
    const bool open = FHandle != 0;
    FHandle = 0;
    return open;
  }
  if (FHandle == 0) return false;
  if (auto close = reinterpret_cast<FnCloseSession>(FModule->Function(fiC_CloseSession))) close(FHandle);
  FHandle = 0;
  return true;
}

// Raises the era of each session on this slot first, then calls the consumers. The session lock is
// let go in between, so a consumer's rescan does not run under it. The callers hold the era lock
// exclusively for the whole of it.
void TElPKCS11SessionInfo::NotifyRescan() {
  // A login or logout: the token may number anew the objects of every session on it, whichever
  // storage opened them.
  {
    std::lock_guard<std::mutex> lock(FModule->FSessionLock);
    for (const auto& s : FModule->FSessionList)
      if (s->FSlot == FSlot) ++s->FObjectEra;
  }
  // A copy: a consumer may remove itself while it rescans.
  for (TElPKCS11Consumer* c : FSlot->ConsumerList()) c->RescanContents(this);
}

// A use of an on-demand session for the length of a scope.
class TOnDemandUse {
 public:
  // If AcquireSession throws, the destructor does not run, so AcquireSession must undo its own
  // count before it lets the exception out.
  explicit TOnDemandUse(TElPKCS11SessionInfo* s) : FSession(s) { FSession->AcquireSession(); }
  // Closing the use is tolerant; only a fatal error goes on, and not over one already on its way.
  ~TOnDemandUse() noexcept(false) {
    // Taken before the release, this tells whether the scope is being left by an exception.
    // Throwing a second one during unwinding would end the program, so an error of the release
    // goes on only when the number is 0.
    const int unwinding = std::uncaught_exceptions();
    try {
      FSession->ReleaseSession();
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception()) && std::uncaught_exceptions() == unwinding && !unwinding)
        throw;
    }
  }
  TOnDemandUse(const TOnDemandUse&) = delete;
  TOnDemandUse& operator=(const TOnDemandUse&) = delete;

 private:
  TElPKCS11SessionInfo* FSession;
};

// A login or logout the token sees waits for the operations in flight, before the on-demand lock
// their calls may need, and holds the numbering of the objects until the consumers have rescanned.
// One the token does not see (the slot stays logged in) only counts.
void TElPKCS11SessionInfo::Login(TElPKCS11UserType userType, const UString& pin) {
  if (!FOnDemandMode) {
    if (FLoggedIn) return;  // this session's login is already counted
    if (FSlot->JoinLogin()) {
      FLoggedIn = true;
      return;
    }
    TEraChange change(*this, "log in");
    DoLogin(userType, pin);
    return;
  }
  TEraChange change(*this, "log in");
  std::lock_guard<std::recursive_mutex> lock(FOnDemandLock);
  if (FLoggedIn) throw EElPKCS11Error(0, "Already logged in");
  // Opened while FLoggedIn is still false, so AcquireSession does not log in by itself and the one
  // login is made by DoLogin below.
  TOnDemandUse use(this);
  FLastPIN = pin;
  FUserType = userType;
  try {
    DoLogin(userType, pin);
  } catch (...) {
    // A PIN the token did not take must not stay in memory for later openings.
    ForgetPIN();
    throw;
  }
}

// Expects the era lock to be held exclusively by the caller. The slot's count is looked at again
// here, because another session may have logged in between the failed JoinLogin and the grant of
// the lock; in that case this login is only counted.
void TElPKCS11SessionInfo::DoLogin(TElPKCS11UserType userType, const UString& pin) {
  if (FSlot->LoginCount() == 0) {
    CK_RV rv = CKR_OK;
    // Operations open between their calls end before the token's login state changes under them.
    EraLock()->EndEnlisted();
    {
      // The inner scope ends the life of the PIN's bytes right after the call, before the result
      // is judged and may throw.
      pkcs11::TPinBytes pinBytes(pin);
      rv = FModule->Fn<FnLogin>(fiC_Login)(FHandle, static_cast<CK_ULONG>(userType), pinBytes.Data(), pinBytes.Size());
    }
    // PKCS#11 keeps one login state for all sessions an application has on a token, so being
    // logged in already is the wanted state, not a failure.
    if (rv != CKR_USER_ALREADY_LOGGED_IN) PKCS11CheckError(fiC_Login, rv);
    TPKCS11SessionInfoRec info(FModule->PlatformAlignment(), FModule->PlatformPointerSize(),
                               FModule->PlatformLongIntSize());
    PKCS11CheckError(fiC_GetSessionInfo, FModule->Fn<FnGetSessionInfo>(fiC_GetSessionInfo)(FHandle, info.GetPointer()));
    // The login is counted and flagged before the consumers rescan: a plain session asked to log
    // in again from within a rescan returns at once and is not counted twice.
    FSlot->AddLogin(1);
    FLoggedIn = true;
    NotifyRescan();
    return;
  }
  FSlot->AddLogin(1);
  FLoggedIn = true;
}

// A plain session that is not logged in returns quietly, while an on-demand one throws. LeaveLogin
// settles the case where other sessions keep the slot logged in, with no need to stop running
// operations.
void TElPKCS11SessionInfo::Logout() {
  if (!FOnDemandMode) {
    if (!FLoggedIn) return;
    if (FSlot->LeaveLogin()) {
      FLoggedIn = false;
      return;
    }
    TEraChange change(*this, "log out");
    DoLogout();
    return;
  }
  TEraChange change(*this, "log out");
  std::lock_guard<std::recursive_mutex> lock(FOnDemandLock);
  if (!FLoggedIn) throw EElPKCS11Error(0, "Not logged in");
  // Opening the real session logs in with the stored PIN while FLoggedIn is set. The PIN may
  // therefore be wiped only after this use has begun.
  TOnDemandUse use(this);
  ForgetPIN();
  DoLogout();
}

void TElPKCS11SessionInfo::DoLogout() {
  if (!FLoggedIn) return;
  // Cleared before the module is called, so the session counts as logged out even if C_Logout
  // gives an error.
  FLoggedIn = false;
  if (FSlot->LoginCount() <= 0) return;
  // With two sessions logged in, the first logout brings the count from 2 to 1 and stops here; the
  // second brings it to 0 and goes on to C_Logout.
  if (FSlot->AddLogin(-1) > 0) return;
  // Operations open between their calls end while their keys are still the token's: a module may
  // wipe a key an operation still uses at the logout.
  EraLock()->EndEnlisted();
  PKCS11CheckError(fiC_Logout, FModule->Fn<FnLogout>(fiC_Logout)(FHandle));
  NotifyRescan();
}

void TElPKCS11SessionInfo::InitPIN(const UString& pin) {
  // The use comes before FHandle is read: in on-demand mode the handle of the real session is
  // known only once it is open.
  TOnDemandUse use(this);
  pkcs11::TPinBytes pinBytes(pin);
  PKCS11CheckError(fiC_InitPIN, FModule->Fn<FnInitPIN>(fiC_InitPIN)(FHandle, pinBytes.Data(), pinBytes.Size()));
}

void TElPKCS11SessionInfo::SetPIN(const UString& oldPin, const UString& newPin) {
  TOnDemandUse use(this);
  pkcs11::TPinBytes oldBytes(oldPin), newBytes(newPin);
  // An error throws here, before the stored PIN is touched, so after a refused change the old PIN
  // still serves the next opening.
  PKCS11CheckError(fiC_SetPIN, FModule->Fn<FnSetPIN>(fiC_SetPIN)(FHandle, oldBytes.Data(), oldBytes.Size(),
                                                                 newBytes.Data(), newBytes.Size()));
  // The next on-demand use logs in with the PIN that now opens the token.
  std::lock_guard<std::recursive_mutex> lock(FOnDemandLock);
  if (FOnDemandMode && FLoggedIn) {
    ForgetPIN();
    FLastPIN = newPin;
  }
}

// --- On-demand use ---

int32_t TElPKCS11SessionInfo::AcquiredCount() const { return static_cast<int32_t>(FUses.load() & ~kOpening); }

// Adds a use without a lock, but only to a session that is fully open. At 0 someone must open it
// first, and while the opening flag is set the handle, login and object list are not ready; both
// cases give false and send the caller to the lock. A failed exchange reloads n, and the
// conditions are tested again.
bool TElPKCS11SessionInfo::CountUse() {
  int64_t n = FUses.load();
  while (n > 0 && !(n & kOpening))
    if (FUses.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

// The first use opens the real session, binds the provider, logs in again if needed and lets
// consumers renew their handles; further uses only count. If a step fails, the session is closed,
// the count goes back to 0 and the exception goes on, so a failed call must not be paired with
// ReleaseSession.
void TElPKCS11SessionInfo::AcquireSession() {
  if (!FOnDemandMode) return;
  // Opening the session again renumbers its objects: never while a login or logout changes them,
  // and the era lock always before the on-demand lock.
  TElPKCS11SharedEraHold era(EraLock());
  if (CountUse()) return;
  std::lock_guard<std::recursive_mutex> lock(FOnDemandLock);
  // Opened meanwhile, or being opened by this very thread (its nested uses).
  if (FUses.load() > 0) {
    FUses.fetch_add(1);
    return;
  }
  // Paired with EndOnDemandUse, called either in the catch below or by CloseOnDemand after the
  // last use.
  FModule->BeginOnDemandUse();
  bool opened = false;
  try {
    CK_ULONG handle = 0;
    CK_RV rv = FModule->Fn<FnOpenSession>(fiC_OpenSession)(
        static_cast<CK_ULONG>(FSlot->SlotID()), static_cast<CK_ULONG>(FOpenFlags),
        FRequestNotifications ? FConsumer : nullptr, FRequestNotifications ? &SelvaroP11Notify : nullptr, &handle);
    if (rv == CKR_TOKEN_WRITE_PROTECTED) FSlot->SetReadOnly(true);
    PKCS11CheckError(fiC_OpenSession, rv);
    opened = true;
    FHandle = handle;
    ++FObjectEra;
    // The use is counted before the consumers are called. UpdateObjectList takes a use of its own:
    // it finds the count at 1, raises it to 2 and lowers it again, where a count of 0 would make
    // it open a second session. The flag keeps other threads waiting at the lock meanwhile.
    FUses.store(kOpening | 1);
    if (FCryptoProvider)
      FCryptoProvider->SetProviderProp(SB_PROVPROP_SESSION_HANDLE, GetBufferFromInt64(static_cast<int64_t>(handle)));
    if (FLoggedIn) {
      CK_RV login = CKR_OK;
      {
        pkcs11::TPinBytes pinBytes(FLastPIN);
        login = FModule->Fn<FnLogin>(fiC_Login)(FHandle, static_cast<CK_ULONG>(FUserType), pinBytes.Data(),
                                                pinBytes.Size());
      }
      PKCS11CheckError(fiC_Login, login);
      // Comes after the login, since PKCS#11 shows private objects only to a logged-in user;
      // before it the consumers would find objects missing.
      for (TElPKCS11Consumer* c : FSlot->ConsumerList()) c->UpdateContents(this);
    }
  } catch (...) {
    if (opened) {
      if (auto close = reinterpret_cast<FnCloseSession>(FModule->Function(fiC_CloseSession))) close(FHandle);
    }
    FUses.store(0);
    FModule->EndOnDemandUse();
    throw;
  }
  // Open and bound: other threads' uses count without the lock from here on.
  FUses.fetch_and(~kOpening);
}

// With two uses, the first release takes the count from 2 to 1 without the lock, and the second
// takes it from 1 to 0 under the lock and closes. During the opening the flag sends nested
// releases to the lock as well, which their own thread holds and may take again.
void TElPKCS11SessionInfo::ReleaseSession() {
  if (!FOnDemandMode) return;
  // One of several uses goes without the lock; the last closes the session under it.
  int64_t n = FUses.load();
  while (n >= 2 && !(n & kOpening))
    if (FUses.compare_exchange_weak(n, n - 1)) return;
  std::lock_guard<std::recursive_mutex> lock(FOnDemandLock);
  // Uses counted meanwhile without the lock keep the session open.
  for (n = FUses.load();;) {
    const int64_t uses = n & ~kOpening;
    if (uses == 0) return;
    if (uses >= 2) {
      if (FUses.compare_exchange_weak(n, n - 1)) return;
    } else if (FUses.compare_exchange_weak(n, 0)) {
      break;
    }
  }
  CloseOnDemand();
}

// Called under the on-demand lock with FUses already at 0. FHandle keeps its old number until the
// next opening replaces it or Close clears it.
void TElPKCS11SessionInfo::CloseOnDemand() {
  // The module's use ends whatever closing the session gives.
  struct TEndUse {
    TElPKCS11Module* Module;
    ~TEndUse() { Module->EndOnDemandUse(); }
  } endUse{FModule};
  try {
    PKCS11CheckError(fiC_CloseSession, FModule->Fn<FnCloseSession>(fiC_CloseSession)(FHandle));
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
}

// --- Objects ---

std::unique_ptr<TElPKCS11Object> TElPKCS11SessionInfo::NewWrapper(CK_ULONG_VALUE objectClass,
                                                                  CK_ULONG_VALUE certificateType,
                                                                  CK_ULONG_VALUE handle) {
  const bool compat = FTokenAccessMode == tamCompatible;
  TElCustomCryptoProvider* provider = GetSuitableCryptoProvider();
  switch (objectClass) {
    case CKO_DATA:
      return std::make_unique<TElPKCS11DataObject>(FModule, this, FSlot, handle, compat, provider);
    case CKO_CERTIFICATE:
      switch (certificateType) {
        case CKC_X_509:
          return std::make_unique<TElPKCS11X509CertificateObject>(FModule, this, FSlot, handle, compat, provider);
        case CKC_X_509_ATTR_CERT:
          return std::make_unique<TElPKCS11X509AttributeCertificateObject>(FModule, this, FSlot, handle, compat,
                                                                           provider);
        case CKC_WTLS:
          return std::make_unique<TElPKCS11WTLSCertificateObject>(FModule, this, FSlot, handle, compat, provider);
        default:
          return std::make_unique<TElPKCS11CertificateObject>(FModule, this, FSlot, handle, compat, provider);
      }
    case CKO_PUBLIC_KEY:
      return std::make_unique<TElPKCS11PublicKeyObject>(FModule, this, FSlot, handle, compat, provider);
    case CKO_PRIVATE_KEY:
      return std::make_unique<TElPKCS11PrivateKeyObject>(FModule, this, FSlot, handle, compat, provider);
    case CKO_SECRET_KEY:
      return std::make_unique<TElPKCS11SecretKeyObject>(FModule, this, FSlot, handle, compat, provider);
    case CKO_DOMAIN_PARAMETERS:
      return std::make_unique<TElPKCS11DomainParametersObject>(FModule, this, FSlot, handle, compat, provider);
    default:
      return std::make_unique<TElPKCS11Object>(FModule, this, FSlot, handle, compat, provider);
  }
}

// Asks the token what the handle is and wraps it accordingly. The handle must belong to the
// session now open, so callers hold a use around both finding and wrapping.
std::unique_ptr<TElPKCS11Object> TElPKCS11SessionInfo::WrapHandle(CK_ULONG_VALUE handle) {
  ByteArray cls = TElPKCS11Utils::GetBufferTypeAttribute(FModule, FHandle, handle, CKA_CLASS, {});
  // The module's CK_ULONG is 4 or 8 bytes by platform; another length, 0 included, is no class
  // value.
  if (cls.size() != 4 && cls.size() != 8) throw EElPKCS11Error(0, "Invalid object attribute value");
  CK_ULONG_VALUE objectClass = TElPKCS11Utils::DecodeULong(cls, static_cast<int32_t>(cls.size()), 0);
  CK_ULONG_VALUE certificateType =
      objectClass == CKO_CERTIFICATE
          ? TElPKCS11Utils::GetULongAttribute(FModule, FHandle, handle, CKA_CERTIFICATE_TYPE, CKC_X_509)
          : 0;
  std::unique_ptr<TElPKCS11Object> obj = NewWrapper(objectClass, certificateType, handle);
  obj->SetObjectClass(objectClass);
  obj->Load();
  // An on-demand handle is good for this use only: everything is read now.
  if (FOnDemandMode) obj->ReadProperties();
  return obj;
}

// Searches with no template, which in PKCS#11 matches every object the session can see. The result
// of C_FindObjectsInit is passed on unchecked, so that the overload judges it in one place for
// both sessions.
std::vector<CK_ULONG_VALUE> TElPKCS11SessionInfo::FindAllHandles() {
  CK_RV rv = FModule->Fn<FnFindObjectsInit>(fiC_FindObjectsInit)(FHandle, nullptr, 0);
  if (rv != CKR_OPERATION_ACTIVE) return FindAllHandles(FHandle, rv);
  // An operation of another thread runs in the session between its calls (no lock is held
  // there): the search runs in a session of its own, which sees the same objects.
  CK_ULONG own = 0;
  PKCS11CheckError(fiC_OpenSession, FModule->Fn<FnOpenSession>(fiC_OpenSession)(
                                        static_cast<CK_ULONG>(FSlot->SlotID()), CKF_SERIAL_SESSION, nullptr,
                                        nullptr, &own));
  // Closes the extra session on return and on exceptions alike, after the search in it has ended.
  struct TClose {
    TElPKCS11Module* Module;
    CK_ULONG Handle;
    ~TClose() {
      if (auto close = reinterpret_cast<FnCloseSession>(Module->Function(fiC_CloseSession))) close(Handle);
    }
  } closeOwn{FModule, own};
  return FindAllHandles(own, FModule->Fn<FnFindObjectsInit>(fiC_FindObjectsInit)(own, nullptr, 0));
}

// Takes a search that was already started, with the result of starting it, and collects its
// handles. Two attribute errors count as an empty answer; since the start failed, there is no
// search to end on that path.
std::vector<CK_ULONG_VALUE> TElPKCS11SessionInfo::FindAllHandles(CK_ULONG_VALUE session, CK_ULONG_VALUE rv) {
  std::vector<CK_ULONG_VALUE> handles;
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID) return handles;
  PKCS11CheckError(fiC_FindObjectsInit, rv);
  auto find = FModule->Fn<FnFindObjects>(fiC_FindObjects);
  auto final = FModule->Fn<FnFindObjectsFinal>(fiC_FindObjectsFinal);
  try {
    constexpr CK_ULONG kBatch = 16;
    // A search that hands back a handle again, or more objects than any token holds, would never
    // end: the module's answers are input.
    constexpr size_t kMaxObjects = 100000;
    std::unordered_set<CK_ULONG_VALUE> seen;
    const auto endless = [this] {
      throw EElPKCS11Error(-1, MessageWithCode("The PKCS#11 module " + FModule->Name() +
                                                   " does not end its object search (C_FindObjects)",
                                               -1));
    };
    for (;;) {
      // The array is laid out for the module's integer size, which may differ from this program's.
      TPKCS11ULongArray batch(kBatch, FModule->PlatformLongIntSize());
      CK_ULONG count = 0;
      PKCS11CheckError(fiC_FindObjects, find(session, batch.Data(), kBatch, &count));
      // More handles than the room given were written past it, or never written: no search goes on from there.
      if (count > kBatch)
        throw EElPKCS11Error(-1, MessageWithCode("The PKCS#11 module " + FModule->Name() + " reported " +
                                                     std::to_string(count) + " objects for room for " +
                                                     std::to_string(kBatch) + " in C_FindObjects",
                                                 -1));
      for (CK_ULONG i = 0; i < count; ++i) {
        // The 100000th handle is still taken and the next one throws, as does a repeated handle at
        // whatever point it comes.
        if (!seen.insert(batch[i]).second || handles.size() >= kMaxObjects) endless();
        handles.push_back(batch[i]);
      }
      // A batch that is not full is the last: 35 objects come as 16, 16 and 3, while 32 come as
      // 16, 16 and 0.
      if (count < kBatch) break;
    }
  } catch (...) {
    // A search left active would make the next C_FindObjectsInit in this session fail with
    // CKR_OPERATION_ACTIVE, so it is ended before the exception goes on.
    final(session);
    throw;
  }
  final(session);
  return handles;
}

// Fills a separate vector first, so an error leaves the caller's list as it was. One use spans the
// search and the wrapping; without it the on-demand session could be reopened in between and the
// found handles would be void.
void TElPKCS11SessionInfo::RefreshObjectList(std::vector<std::unique_ptr<TElPKCS11Object>>& list) {
  TOnDemandUse use(this);
  std::vector<std::unique_ptr<TElPKCS11Object>> found;
  for (CK_ULONG_VALUE h : FindAllHandles()) found.push_back(WrapHandle(h));
  list = std::move(found);
}

void TElPKCS11SessionInfo::RefreshObjects() {
  TOnDemandUse use(this);
  // Read after the use has begun, because opening the session raises the era. The outer use also
  // keeps RefreshObjectList in this same opening, so the era fits the handles it finds.
  const uint64_t era = FObjectEra;
  std::vector<std::unique_ptr<TElPKCS11Object>> found;
  RefreshObjectList(found);
  TElWriteLock lock(FSharedResource);
  FObjectList = std::move(found);
  FListEra = era;
}

// Drops the wrappers only; the token keeps its objects, unlike after ClearObjects. Pointers to
// listed wrappers are dead afterwards.
void TElPKCS11SessionInfo::ClearObjectInstances() {
  TElWriteLock lock(FSharedResource);
  FObjectList.clear();
  FListEra = 0;
}

// Gives the existing wrappers their new handles, so pointers held by callers stay good. The token
// must hold as many objects as the list. A plain session pairs them by position and checks the
// class; an on-demand one pairs them by cached properties. Each pair is settled before the first
// handle changes, so a failed update leaves the old handles in place.
void TElPKCS11SessionInfo::UpdateObjectList() {
  TOnDemandUse use(this);
  const uint64_t listed = FListEra, era = FObjectEra;
  std::vector<CK_ULONG_VALUE> handles = FindAllHandles();
  const size_t n = handles.size();
  // Old numbers may be given to other objects later, so pairs from an earlier update must not be
  // found in this one.
  FReboundHandles.clear();
  const auto fail = [] {
    throw EElPKCS11Error(0, "Update failed (one or more objects have been modified outside the application)");
  };
  if (n != FObjectList.size()) fail();
  if (!FOnDemandMode) {
    for (size_t i = 0; i < n; ++i) {
      ByteArray cls = TElPKCS11Utils::GetBufferTypeAttribute(FModule, FHandle, handles[i], CKA_CLASS, {});
      if ((cls.size() != 4 && cls.size() != 8) ||
          TElPKCS11Utils::DecodeULong(cls, static_cast<int32_t>(cls.size()), 0) != FObjectList[i]->ObjectClass())
        fail();
    }
    for (size_t i = 0; i < n; ++i) Rebind(*FObjectList[i], handles[i]);
    FListEra = era;
    RebindProviderKeys(listed, era);
    return;
  }
  // Equal attributes are an equivalence, so taking the first unclaimed match (its own position
  // first) pairs every object whenever any pairing exists.
  std::vector<std::unique_ptr<TElPKCS11Object>> now;
  for (CK_ULONG_VALUE h : handles) now.push_back(WrapHandle(h));
  std::vector<bool> claimed(n, false);
  // The value n is no valid index and stands for "no match yet".
  std::vector<size_t> pair(n, n);
  // If the list holds A and B and the token now gives B as 7 and A as 9, A finds no match at its
  // own position and takes position 1, and B takes position 0. The loop below then gives A handle
  // 9 and B handle 7.
  for (size_t i = 0; i < n; ++i) {
    if (FObjectList[i]->SameCachedProperties(*now[i]) && !claimed[i]) pair[i] = i;
    for (size_t j = 0; pair[i] == n && j < n; ++j)
      if (!claimed[j] && FObjectList[i]->SameCachedProperties(*now[j])) pair[i] = j;
    if (pair[i] == n) fail();
    claimed[pair[i]] = true;
  }
  // The attributes were just read again through the new wrappers, and they are the cached ones.
  for (size_t i = 0; i < n; ++i) Rebind(*FObjectList[i], handles[pair[i]]);
  FListEra = era;
  RebindProviderKeys(listed, era);
}

void TElPKCS11SessionInfo::RebindProviderKeys(uint64_t fromEra, uint64_t toEra) {
  // Only a token provider owned by this session has keys to rebind; for another kind, or none, the
  // cast gives null and nothing happens.
  if (auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(FCryptoProvider.get()))
    provider->RebindKeys([this](CK_ULONG_VALUE previous) { return ReboundHandle(previous); }, FHandle, fromEra,
                         toEra);
}

void TElPKCS11SessionInfo::Rebind(TElPKCS11Object& object, CK_ULONG_VALUE handle) {
  // Recorded before SetHandle overwrites the old number, which is the key here. Keys are looked up
  // once by old handle, so two objects that swap 7 and 9 do not get mixed up.
  FReboundHandles[object.Handle()] = handle;
  object.SetHandle(handle);
}

CK_ULONG_VALUE TElPKCS11SessionInfo::ReboundHandle(CK_ULONG_VALUE previous) const {
  // 0 means no pair is known; PKCS#11 does not use 0 as a valid object handle.
  auto it = FReboundHandles.find(previous);
  return it == FReboundHandles.end() ? 0 : it->second;
}

int32_t TElPKCS11SessionInfo::IndexOfObject(const TElPKCS11Object* object) const {
  for (size_t i = 0; i < FObjectList.size(); ++i)
    if (FObjectList[i].get() == object) return static_cast<int32_t>(i);
  return -1;
}

TElPKCS11Object* TElPKCS11SessionInfo::GetObjectByHandle(CK_ULONG_VALUE handle) const {
  for (const auto& o : FObjectList)
    if (o->Handle() == handle) return o.get();
  return nullptr;
}

// A listed wrapper is returned as it is; otherwise a new one is made and kept by the session until
// ReleaseObject or the session's end. Acquired wrappers are not searched, so two calls for the
// same unlisted handle give two wrappers, each to be released by its own pointer.
TElPKCS11Object* TElPKCS11SessionInfo::AcquireObject(CK_ULONG_VALUE handle) {
  if (TElPKCS11Object* listed = GetObjectByHandle(handle)) return listed;
  TOnDemandUse use(this);
  FAcquiredObjects.push_back(WrapHandle(handle));
  return FAcquiredObjects.back().get();
}

// Frees the wrapper only if AcquireObject made it. A listed one stays, and just the caller's
// pointer is cleared.
void TElPKCS11SessionInfo::ReleaseObject(TElPKCS11Object*& obj) {
  auto it = std::find_if(FAcquiredObjects.begin(), FAcquiredObjects.end(),
                         [&](const auto& o) { return o.get() == obj; });
  if (it != FAcquiredObjects.end()) FAcquiredObjects.erase(it);
  obj = nullptr;
}

int32_t TElPKCS11SessionInfo::Append(std::unique_ptr<TElPKCS11Object> obj) {
  TElWriteLock lock(FSharedResource);
  FObjectList.push_back(std::move(obj));
  return static_cast<int32_t>(FObjectList.size()) - 1;
}

int32_t TElPKCS11SessionInfo::AddObject(TSBPKCS11ObjectType objectType, bool token,
                                        const TElPKCS11AttributeList* attributes) {
  return AddObject(objectType, token, false, true, attributes);
}

int32_t TElPKCS11SessionInfo::AddObject(TSBPKCS11ObjectType objectType, bool token, bool isPrivate, bool modifiable,
                                        const TElPKCS11AttributeList* attributes) {
  // Keeps logins, logouts and reopenings out until the new object is in the list, so its handle
  // cannot be renumbered in between.
  TEraChange alone(*this, kChangeObjects);
  std::unique_ptr<TElPKCS11Object> made;
  AddObject(objectType, token, isPrivate, modifiable, attributes, made);
  // -1 tells that the module gave no handle and nothing was listed.
  return made ? Append(std::move(made)) : -1;
}

// Creates the object on the token and gives its wrapper to the caller, outside the list. A handle
// of 0 leaves newObject empty. An unsupported type throws before the session is used at all.
void TElPKCS11SessionInfo::AddObject(TSBPKCS11ObjectType objectType, bool token, bool isPrivate, bool modifiable,
                                     const TElPKCS11AttributeList* attributes,
                                     std::unique_ptr<TElPKCS11Object>& newObject) {
  CK_ULONG_VALUE objectClass = 0, certificateType = 0;
  bool certificate = false;
  switch (objectType) {
    case otData: objectClass = CKO_DATA; break;
    case otCertificate:
    case otX509Certificate: objectClass = CKO_CERTIFICATE, certificateType = CKC_X_509, certificate = true; break;
    case otWTLSCertificate: objectClass = CKO_CERTIFICATE, certificateType = CKC_WTLS, certificate = true; break;
    case otX509AttributeCertificate:
      objectClass = CKO_CERTIFICATE, certificateType = CKC_X_509_ATTR_CERT, certificate = true;
      break;
    case otPublicKey: objectClass = CKO_PUBLIC_KEY; break;
    case otPrivateKey: objectClass = CKO_PRIVATE_KEY; break;
    case otSecretKey: objectClass = CKO_SECRET_KEY; break;
    case otDomainParameters: objectClass = CKO_DOMAIN_PARAMETERS; break;
    default: throw EElPKCS11ModuleError(0, "Unsupported object type");
  }
  TElPKCS11AttributeList list;
  if (attributes) list = *attributes;
  if (certificate && list.IndexOf(CKA_CERTIFICATE_TYPE) < 0) list.AddULong(CKA_CERTIFICATE_TYPE, certificateType);
  // Both inserts go to the front, so the class, inserted last, comes first: CKA_CLASS, CKA_TOKEN,
  // the caller's attributes, then certificate type if absent, CKA_PRIVATE and perhaps
  // CKA_MODIFIABLE. The caller's own list is not changed.
  list.Insert(0, CKA_TOKEN, ByteArray{static_cast<uint8_t>(token ? 1 : 0)});
  list.InsertULong(0, CKA_CLASS, objectClass);
  list.AddBool(CKA_PRIVATE, isPrivate);
  // Some tokens need CKA_MODIFIABLE said; a read-only object must say it on every token, since
  // the default is a modifiable one.
  if (GetTokenProp(4) || !modifiable) list.AddBool(CKA_MODIFIABLE, modifiable);
  TOnDemandUse use(this);
  CK_ULONG_VALUE handle = pkcs11::CreateTokenObject(FModule, FHandle, list);
  newObject = handle ? NewWrapper(objectClass, certificateType, handle) : nullptr;
  if (newObject) {
    newObject->SetObjectClass(objectClass);
    if (FOnDemandMode) newObject->ReadProperties();
  }
}

// The handle must come from the opening still in use: in on-demand mode the caller has to hold its
// own use from making the object until this returns, or the handle may mean nothing in the session
// opened here.
int32_t TElPKCS11SessionInfo::AddGeneratedObject(CK_ULONG_VALUE handle) {
  TEraChange alone(*this, kChangeObjects);
  TOnDemandUse use(this);
  return Append(WrapHandle(handle));
}

// Removes the object from the token only; dropping the wrapper is left to the caller.
void TElPKCS11SessionInfo::Destroy(CK_ULONG_VALUE objectHandle) {
  TOnDemandUse use(this);
  pkcs11::DestroyTokenObject(FModule, FHandle, objectHandle);
}

void TElPKCS11SessionInfo::RemoveObject(int32_t index) {
  TEraChange alone(*this, kChangeObjects);
  TElPKCS11Object* obj = Objects(index);
  // The token comes first: if the module refuses, the exception leaves the wrapper listed, in step
  // with the object that still exists.
  Destroy(obj->Handle());
  TElWriteLock lock(FSharedResource);
  FObjectList.erase(FObjectList.begin() + index);
}

void TElPKCS11SessionInfo::RemoveObject(TElPKCS11Object* obj) {
  if (!obj) return;
  TEraChange alone(*this, kChangeObjects);
  const int32_t index = IndexOfObject(obj);
  if (index >= 0) {
    RemoveObject(index);
    return;
  }
  // An unlisted object is destroyed only if it belongs to this session or to one with the same
  // handle; otherwise the call does nothing.
  if (obj->Session() != this && !(obj->Session() && obj->Session()->Handle() == FHandle)) return;
  Destroy(obj->Handle());
  // A copy, because ReleaseObject clears the pointer it is given. A wrapper from AcquireObject is
  // freed here and the caller's pointer dies with it; one the caller owns is left to the caller.
  TElPKCS11Object* acquired = obj;
  ReleaseObject(acquired);
}

void TElPKCS11SessionInfo::RemoveObjectByHandle(CK_ULONG_VALUE handle) {
  TEraChange alone(*this, kChangeObjects);
  // Only listed objects are removed; a handle not in the list is ignored.
  if (TElPKCS11Object* obj = GetObjectByHandle(handle)) RemoveObject(IndexOfObject(obj));
}

void TElPKCS11SessionInfo::ClearObjects() {
  // Destroys the listed objects on the token itself, front to back. If one cannot be destroyed the
  // exception ends the loop, and that object and those after it stay listed.
  TEraChange alone(*this, kChangeObjects);
  while (ObjectCount() > 0) RemoveObject(0);
}

int32_t TElPKCS11SessionInfo::CopyObject(int32_t index, bool token, bool isPrivate, bool modifiable,
                                         TElPKCS11AttributeList* attributes) {
  TEraChange alone(*this, kChangeObjects);
  TElPKCS11Object* source = Objects(index);
  TOnDemandUse use(this);
  // The copy is a new object made from the source with the given flags and attributes; it joins
  // the end of the list, and the source keeps its index.
  std::unique_ptr<TElPKCS11Object> copy = source->Clone(token, isPrivate, modifiable, attributes);
  if (FOnDemandMode) copy->ReadProperties();
  return Append(std::move(copy));
}

int32_t TElPKCS11SessionInfo::CopyObject(TElPKCS11Object* obj, bool token, bool isPrivate, bool modifiable,
                                         TElPKCS11AttributeList* attributes) {
  TEraChange alone(*this, kChangeObjects);
  const int32_t index = IndexOfObject(obj);
  if (index < 0) throw EElPKCS11ModuleError(0, "Object not found");
  return CopyObject(index, token, isPrivate, modifiable, attributes);
}

// Who owns the result depends on the source: the copy of a listed object is listed and owned by
// the session, with unlisted left empty, while the copy of an unlisted one is owned by the caller
// through unlisted. The returned pointer is borrowed in both cases.
TElPKCS11Object* TElPKCS11SessionInfo::CopyObject(TElPKCS11Object* obj, bool token, bool isPrivate, bool modifiable,
                                                  TElPKCS11AttributeList* attributes,
                                                  std::unique_ptr<TElPKCS11Object>& unlisted) {
  TEraChange alone(*this, kChangeObjects);
  unlisted.reset();
  const int32_t index = IndexOfObject(obj);
  if (index >= 0) return Objects(CopyObject(index, token, isPrivate, modifiable, attributes));
  TOnDemandUse use(this);
  unlisted = obj->Clone(token, isPrivate, modifiable, attributes);
  return unlisted.get();
}

namespace {

// Counts as no value: nothing at all, a single zero byte, or 30 00, which is an empty SEQUENCE in
// DER and so a name without parts.
bool NoneValue(const ByteArray& v) {
  return v.empty() || (v.size() == 1 && v[0] == 0) || (v.size() == 2 && v[0] == 0x30 && v[1] == 0);
}

ByteArray ReadOrNone(TElPKCS11Object* o, bool subject) {
  try {
    ByteArray v = subject ? o->SubjectForSearch() : o->IDForSearch();
    // Reducing the three forms of "no value" to an empty array lets Matches test with empty()
    // alone.
    return NoneValue(v) ? ByteArray() : v;
  } catch (const ERadadeRadizavoError&) {
    return {};
  }
}

// At least one of subject and ID must be equal, and a "must match" flag rejects an object only if
// it has that value and it differs. With an equal subject and idMustMatch set, an object without
// an ID matches, and one with another ID does not. A flag set for an empty search value rejects
// objects that carry that value.
bool Matches(TElPKCS11Object* o, TSBPKCS11ObjectType type, const ByteArray& subject, const ByteArray& id,
             bool subjectMustMatch, bool idMustMatch) {
  if (o->ObjectType() != type) return false;
  ByteArray os = ReadOrNone(o, true), oi = ReadOrNone(o, false);
  // Empty values carry nothing to compare: two of them are not a match.
  bool subjectEqual = !os.empty() && !NoneValue(subject) && os == subject;
  bool idEqual = !oi.empty() && !id.empty() && oi == id;
  return (os.empty() || subjectEqual || !subjectMustMatch) && (oi.empty() || idEqual || !idMustMatch) &&
         (subjectEqual || idEqual);
}

}  // namespace

TElPKCS11Object* TElPKCS11SessionInfo::GetObjectBySubjectOrID(TSBPKCS11ObjectType objectType, const ByteArray& subject,
                                                              const ByteArray& id, bool subjectMustMatch,
                                                              bool idMustMatch) {
  return GetObjectBySubjectOrID(objectType, subject, id, subjectMustMatch, idMustMatch, {});
}

TElPKCS11Object* TElPKCS11SessionInfo::GetObjectBySubjectOrID(TSBPKCS11ObjectType objectType, const ByteArray& subject,
                                                              const ByteArray& id, bool subjectMustMatch,
                                                              bool idMustMatch,
                                                              const std::function<bool(TElPKCS11Object*)>& accept) {
  // The first match in list order wins; an accept function that says no lets the search go on to
  // the next one.
  for (auto& o : FObjectList)
    if (Matches(o.get(), objectType, subject, id, subjectMustMatch, idMustMatch) && (!accept || accept(o.get())))
      return o.get();
  return nullptr;
}

// Looks in the list first and then among all objects on the token. A listed hit comes back through
// listed, owned by the session, with a null result; a fresh one is the result and belongs to the
// caller. If both are null, nothing matched. The session's own list is not changed.
std::unique_ptr<TElPKCS11Object> TElPKCS11SessionInfo::AcquireObjectBySubjectOrID(
    TSBPKCS11ObjectType objectType, const ByteArray& subject, const ByteArray& id, bool subjectMustMatch,
    bool idMustMatch, TElPKCS11Object*& listed) {
  listed = GetObjectBySubjectOrID(objectType, subject, id, subjectMustMatch, idMustMatch);
  if (listed) return nullptr;
  std::vector<std::unique_ptr<TElPKCS11Object>> temp;
  RefreshObjectList(temp);
  for (auto& o : temp)
    if (Matches(o.get(), objectType, subject, id, subjectMustMatch, idMustMatch)) return std::move(o);
  return nullptr;
}

}  // namespace selvaro
