/*
 * Loads PKCS#11 modules, resolves their functions, initialises them and keeps what their slots and
 * tokens report. TElPKCS11ModuleList::LoadModule drives the path: open the library,
 * GetFunctionList, Initialize, ReadSlots, then list the module under a use count; loading it again
 * shares the listed one. In on-demand mode a module is finalised after loading and initialised
 * again by BeginOnDemandUse, with FOnDemandUses deciding when it may be finalised. Unloading goes
 * sessions, slots, C_Finalize, library, since the first two may still call the module. A slot's
 * data is guarded by its FLock, initialisation by FStateLock and the list by FRes.
 */
#include "security/pkcs11/SBPKCS11Common.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/pkcs11/internal/PKCS11Functions.h"
#include "security/pkcs11/internal/PKCS11Secrets.h"

namespace selvaro {

using namespace pkcs11;

// --- Callbacks handed to the module; plain C functions over heap mutexes, so nothing of static
// duration is touched when a module calls them late. ---
extern "C" {

// Allocation can throw, and no C++ exception may pass into the module's C code, so a failure
// becomes CKR_HOST_MEMORY. The module owns the mutex until it calls DestroyMutexCallback.
static CK_RV CreateMutexCallback(void** ppMutex) {
  if (!ppMutex) return CKR_ARGUMENTS_BAD;
  try {
    *ppMutex = std::make_unique<std::recursive_mutex>().release();
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

static CK_RV DestroyMutexCallback(void* pMutex) {
  if (!pMutex) return 0x1A0;  // CKR_MUTEX_BAD
  // The temporary unique_ptr takes the mutex back and deletes it at the end of this statement.
  std::unique_ptr<std::recursive_mutex>(static_cast<std::recursive_mutex*>(pMutex));
  return CKR_OK;
}

static CK_RV LockMutexCallback(void* pMutex) {
  if (!pMutex) return 0x1A0;
  // The mutex is recursive, so a thread that locks it twice does not block itself; it has to
  // unlock it as many times.
  static_cast<std::recursive_mutex*>(pMutex)->lock();
  return CKR_OK;
}

static CK_RV UnlockMutexCallback(void* pMutex) {
  if (!pMutex) return 0x1A0;
  static_cast<std::recursive_mutex*>(pMutex)->unlock();
  return CKR_OK;
}

}  // extern "C"

// --- Slot ---

TElPKCS11SlotInfo::TElPKCS11SlotInfo(TElPKCS11Module* module, CK_ULONG_VALUE slotID)
    : FSlotID(slotID), FModule(module) {}

// Asks the consumers one by one to close their sessions on this slot. Exceptions are swallowed,
// since a destructor must not throw and the remaining consumers still need their turn.
TElPKCS11SlotInfo::~TElPKCS11SlotInfo() {
  // Each consumer removes itself; a consumer that does not is dropped so the loop ends.
  for (;;) {
    TElPKCS11Consumer* c = nullptr;
    {
      // The lock covers just the look at the front. CloseAllSessions runs without it, because a
      // consumer that removes itself comes back through RemoveConsumer, which takes the same
      // non-recursive mutex.
      std::lock_guard<std::mutex> lock(FLock);
      if (FConsumers.empty()) break;
      c = FConsumers.front();
    }
    try {
      c->CloseAllSessions(this);
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(FLock);
    if (!FConsumers.empty() && FConsumers.front() == c) FConsumers.erase(FConsumers.begin());
  }
}

void TElPKCS11SlotInfo::AddConsumer(TElPKCS11Consumer* consumer) {
  std::lock_guard<std::mutex> lock(FLock);
  // A consumer is listed once however often it is added, so a single RemoveConsumer is enough.
  if (std::find(FConsumers.begin(), FConsumers.end(), consumer) == FConsumers.end()) FConsumers.push_back(consumer);
}

void TElPKCS11SlotInfo::RemoveConsumer(TElPKCS11Consumer* consumer) {
  std::lock_guard<std::mutex> lock(FLock);
  FConsumers.erase(std::remove(FConsumers.begin(), FConsumers.end(), consumer), FConsumers.end());
}

int32_t TElPKCS11SlotInfo::ConsumerCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int32_t>(FConsumers.size());
}

TElPKCS11Consumer* TElPKCS11SlotInfo::Consumers(int32_t index) const {
  std::lock_guard<std::mutex> lock(FLock);
  // A bad index makes at() throw; a negative one becomes a huge size_t and is refused the same
  // way.
  return FConsumers.at(static_cast<size_t>(index));
}

// Returns a copy, so the caller can walk it without the lock while consumers come and go.
std::vector<TElPKCS11Consumer*> TElPKCS11SlotInfo::ConsumerList() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FConsumers;
}

// Each getter returns a copy made under FLock, so a string is not read while SetSlotData or
// SetTokenData replaces it.
#define SLOT_GETTER(type, name, field)          \
  type TElPKCS11SlotInfo::name() const {        \
    std::lock_guard<std::mutex> lock(FLock);    \
    return field;                               \
  }
SLOT_GETTER(CK_ULONG_VALUE, SlotID, FSlotID)
SLOT_GETTER(UString, SlotManufacturerID, FManufacturerID)
SLOT_GETTER(UString, SlotDescription, FSlotDescription)
SLOT_GETTER(bool, TokenPresent, FTokenPresent)
SLOT_GETTER(UString, TokenLabel, FTokenLabel)
SLOT_GETTER(UString, TokenManufacturerID, FTokenManID)
SLOT_GETTER(UString, TokenModel, FTokenModel)
SLOT_GETTER(UString, TokenSerial, FTokenSerial)
SLOT_GETTER(CK_ULONG_VALUE, TokenFlags, FTokenFlags)
SLOT_GETTER(int32_t, LoginCount, FLoggedIn)
SLOT_GETTER(bool, ReadOnly, FReadOnly)
SLOT_GETTER(bool, AutoRefreshSupportedAlgorithms, FAutoRefreshSupportedAlgorithms)
#undef SLOT_GETTER

uint8_t TElPKCS11SlotInfo::Byte(const uint8_t& b) const {
  // The byte comes in by reference so that it is read here, under the lock; passed by value it
  // would be read before the lock was taken.
  std::lock_guard<std::mutex> lock(FLock);
  return b;
}

void TElPKCS11SlotInfo::SetReadOnly(bool v) {
  std::lock_guard<std::mutex> lock(FLock);
  FReadOnly = v;
}

void TElPKCS11SlotInfo::SetAutoRefreshSupportedAlgorithms(bool v) {
  std::lock_guard<std::mutex> lock(FLock);
  FAutoRefreshSupportedAlgorithms = v;
}

int32_t TElPKCS11SlotInfo::AddLogin(int32_t delta) {
  std::lock_guard<std::mutex> lock(FLock);
  // The count does not go below 0: at 1, a delta of -3 gives max(0, -2) = 0.
  FLoggedIn = std::max(0, FLoggedIn + delta);
  return FLoggedIn;
}

// Adds a login to one that exists and refuses when there is none. Test and increment share one
// lock, so the last login cannot leave between them.
bool TElPKCS11SlotInfo::JoinLogin() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FLoggedIn < 1) return false;
  ++FLoggedIn;
  return true;
}

// The counterpart of JoinLogin, which refuses to take away the last login: 2 becomes 1 and answers
// true, while 1 stays 1 and answers false.
bool TElPKCS11SlotInfo::LeaveLogin() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FLoggedIn < 2) return false;
  --FLoggedIn;
  return true;
}

int32_t TElPKCS11SlotInfo::SupportedPKCS11MechanismCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int32_t>(FSupportedPKCS11Mechanisms.size());
}

CK_ULONG_VALUE TElPKCS11SlotInfo::GetSupportedPKCS11Mechanism(int32_t index) const {
  std::lock_guard<std::mutex> lock(FLock);
  // An index out of range answers 0 here, while GetSupportedPKCS11MechanismInfo throws through
  // at().
  return index >= 0 && static_cast<size_t>(index) < FSupportedPKCS11Mechanisms.size()
             ? FSupportedPKCS11Mechanisms[static_cast<size_t>(index)]
             : 0;
}

TPKCS11MechanismInfo TElPKCS11SlotInfo::GetSupportedPKCS11MechanismInfo(int32_t index) const {
  std::lock_guard<std::mutex> lock(FLock);
  return *FSupportedPKCS11MechanismInfos.at(static_cast<size_t>(index));
}

void TElPKCS11SlotInfo::SetSlotData(CK_ULONG_VALUE slotID, const TPKCS11SlotInfo& info) {
  // The strings are converted before the lock, so under it they are just moved into place, and
  // readers see the old set or the new one.
  UString manufacturer = GetPKCS11String(info.manufacturerID), description = GetPKCS11String(info.slotDescription);
  std::lock_guard<std::mutex> lock(FLock);
  FSlotID = slotID;
  FManufacturerID = std::move(manufacturer);
  FSlotDescription = std::move(description);
  FHWVersion[0] = info.hardwareVersion.Major;
  FHWVersion[1] = info.hardwareVersion.Minor;
  FFWVersion[0] = info.firmwareVersion.Major;
  FFWVersion[1] = info.firmwareVersion.Minor;
}

void TElPKCS11SlotInfo::SetTokenData(const TPKCS11TokenInfo& info) {
  UString manufacturer = GetPKCS11String(info.manufacturerID), label = GetPKCS11String(info._label),
          model = GetPKCS11String(info.model), serial = GetPKCS11String(info.serialNumber);
  std::lock_guard<std::mutex> lock(FLock);
  FTokenManID = std::move(manufacturer);
  FTokenLabel = std::move(label);
  FTokenModel = std::move(model);
  FTokenSerial = std::move(serial);
  FTokenHWVersion[0] = info.hardwareVersion.Major;
  FTokenHWVersion[1] = info.hardwareVersion.Minor;
  FTokenFWVersion[0] = info.firmwareVersion.Major;
  FTokenFWVersion[1] = info.firmwareVersion.Minor;
  // The flags change under the same lock as the label and serial. One getter call is consistent in
  // itself, but two calls in a row may fall on either side of a refresh.
  FTokenFlags = info.flags;
}

void TElPKCS11SlotInfo::Refresh() { DoRefresh(true); }
void TElPKCS11SlotInfo::RefreshSlot() { DoRefresh(false); }

// Asks for the slot first and, if that succeeds, for the token. C_GetTokenInfo is called even
// without withToken, because its answer decides FTokenPresent; the flag decides whether the
// token's data is stored. When the token is absent, its label and other texts keep their last
// values and just FTokenPresent changes.
void TElPKCS11SlotInfo::DoRefresh(bool withToken) {
  TElPKCS11Module* m = FModule;
  TPKCS11SlotInfo slot(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
  TPKCS11TokenInfo token(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
  const CK_ULONG_VALUE id = SlotID();
  // Read before the calls below because both getters take FLock, which is not recursive.
  const bool mechanisms = withToken && AutoRefreshSupportedAlgorithms();
  CK_RV rv = m->Fn<FnGetSlotInfo>(fiC_GetSlotInfo)(static_cast<CK_ULONG>(id), slot.GetPointer());
  if (rv == CKR_OK) {
    slot.Deserialize();
    SetSlotData(id, slot);
    // The new list replaces the old in one step: another thread asking whether the token has a
    // mechanism (an on-demand session opened again refreshes its slot) never sees it empty.
    if (mechanisms) RefreshSupportedAlgorithms();
    rv = m->Fn<FnGetTokenInfo>(fiC_GetTokenInfo)(static_cast<CK_ULONG>(id), token.GetPointer());
  } else if (mechanisms) {
    // The slot itself did not answer, so mechanisms read earlier are dropped. The two vectors are
    // cleared together because they share their indexes.
    std::lock_guard<std::mutex> lock(FLock);
    FSupportedPKCS11Mechanisms.clear();
    FSupportedPKCS11MechanismInfos.clear();
  }
  if (rv == CKR_OK) {
    if (withToken) {
      token.Deserialize();
      SetTokenData(token);
    }
    std::lock_guard<std::mutex> lock(FLock);
    FTokenPresent = true;
  } else if (IsTokenAbsentAnswer(rv)) {
    std::lock_guard<std::mutex> lock(FLock);
    FTokenPresent = false;
  } else {
    PKCS11CheckError(fiC_GetSlotInfo, rv);
  }
}

// Tells an answer that means "no token to be used" from a real error. DoRefresh turns the first
// into FTokenPresent = false and raises the second. General and device errors count as absent, so
// CKR_DEVICE_ERROR hides the token and does not fail the refresh.
bool TElPKCS11SlotInfo::IsTokenAbsentAnswer(CK_ULONG_VALUE rv) {
  switch (rv) {
    case CKR_SLOT_ID_INVALID:
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
      return true;
    default:
      return false;
  }
}

// Builds the new lists aside and swaps them in under the lock at the end. When the module has no
// C_GetMechanismList, the call fails or it announces 0, the method returns early and the previous
// lists stay.
void TElPKCS11SlotInfo::RefreshSupportedAlgorithms() {
  TElPKCS11Module* m = FModule;
  auto list = reinterpret_cast<FnGetMechanismList>(m->Function(fiC_GetMechanismList));
  auto info = reinterpret_cast<FnGetMechanismInfo>(m->Function(fiC_GetMechanismInfo));
  if (!list) return;
  const auto id = static_cast<CK_ULONG>(SlotID());
  CK_ULONG count = 0;
  if (list(id, nullptr, &count) != CKR_OK || count == 0) return;
  // Checked before the allocation, whose size comes from the module.
  m->CheckAnnouncedCount(fiC_GetMechanismList, count, "mechanisms");
  TPKCS11ULongArray types(count, m->PlatformLongIntSize());
  if (list(id, types.Data(), &count) != CKR_OK) return;
  // The second call writes count again. If 40 were announced and it now says 45, reading stops at
  // the 40 allocated; if it says 38, the last two are not read.
  count = std::min<CK_ULONG>(count, types.Count());
  std::vector<CK_ULONG_VALUE> mechanisms;
  std::vector<std::unique_ptr<TPKCS11MechanismInfo>> infos;
  for (CK_ULONG i = 0; i < count; ++i) {
    mechanisms.push_back(types[i]);
    // Every mechanism gets a record, zeroed when the module gives none, so place i in infos
    // describes place i in mechanisms.
    auto rec = std::make_unique<TPKCS11MechanismInfo>(m->PlatformAlignment(), m->PlatformPointerSize(),
                                                      m->PlatformLongIntSize());
    if (info && info(id, static_cast<CK_ULONG>(types[i]), rec->GetPointer()) == CKR_OK)
      rec->Deserialize();
    else
      rec->ulMinKeySize = rec->ulMaxKeySize = rec->flags = 0;
    infos.push_back(std::move(rec));
  }
  std::lock_guard<std::mutex> lock(FLock);
  FSupportedPKCS11Mechanisms = std::move(mechanisms);
  FSupportedPKCS11MechanismInfos = std::move(infos);
}

// --- NSS library parameters ---

std::string TElPKCS11NSSParams::LibraryParameters() const {
  // Puts a value in single quotes and a backslash before each quote or backslash in it, so it
  // cannot end the string early: it's becomes 'it\'s'.
  auto quoted = [](const UString& value) {
    std::string out = "'";
    for (char c : ToUTF8(value)) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string text = "configdir=" + quoted(ConfigDir) + " certPrefix=" + quoted(CertPrefix) +
                     " keyPrefix=" + quoted(KeyPrefix) + " secmod=" + quoted(SecmodName);
  // The flags go into one comma-separated item, left out when none is on. ReadOnly with ForceOpen
  // gives " flags=readOnly,forceOpen".
  std::string flags;
  for (auto [on, name] : {std::pair{ReadOnly, "readOnly"}, std::pair{NoCertDB, "noCertDB"},
                          std::pair{NoModDB, "noModDB"}, std::pair{ForceOpen, "forceOpen"}})
    if (on) {
      if (!flags.empty()) flags += ',';
      flags += name;
    }
  if (!flags.empty()) text += " flags=" + flags;
  // Appended as given, without quoting, so its text has to be in parameter form already.
  if (!ExtraParameters.empty()) {
    text += ' ';
    text += ToUTF8(ExtraParameters);
  }
  return text;
}

// --- Module ---

TElPKCS11Module::TElPKCS11Module()
    : FUniqueID(16, 0),
      FPlatformPointerSize(HostPointerSize()),
      FPlatformLongIntSize(HostLongIntSize()),
      FPlatformAlignment(HostStructAlignment()) {
  // Gives the module object 16 random bytes as its ID, made anew for each object.
  SBRndGenerate(FUniqueID.data(), static_cast<uint32_t>(FUniqueID.size()));
  InitStructs();
}

// Sessions go before slots, and both before the members are destroyed, so the library in FLib is
// still loaded while they are torn down.
TElPKCS11Module::~TElPKCS11Module() {
  FSessionList.clear();
  FSlotList.clear();
}

void* TElPKCS11Module::HLib() const { return FLib ? FLib->Handle() : nullptr; }

// Loads the same file once more. The loader counts loads, so the library stays in memory while the
// result lives, even after the module object is gone. The result is null when there is no library
// or it cannot be loaded again.
std::shared_ptr<TDynamicLibrary> TElPKCS11Module::PinLibrary() const {
  if (!FLib) return nullptr;
  std::string error;
  return std::shared_ptr<TDynamicLibrary>(TDynamicLibrary::TryLoad(FLib->LoadedPath(), error));
}

void TElPKCS11Module::InitStructs() {
  // The records are made again: their sizes are cached at the parameters they were made with.
  const bool nss = FActualInitArgs && FActualInitArgs == FInitArgsNSS.get();
  // Which record was chosen is noted before the records are replaced, because FActualInitArgs
  // points into one of them and would be left dangling.
  const bool actual = FActualInitArgs != nullptr;
  FInitArgs = std::make_unique<TPKCS11InitializeArgs>(FPlatformAlignment, FPlatformPointerSize, FPlatformLongIntSize);
  FInitArgsNSS =
      std::make_unique<TPKCS11NSSInitializeArgs>(FPlatformAlignment, FPlatformPointerSize, FPlatformLongIntSize);
  // The record holds a bare pointer into FNSSLibraryParams, so the pointer must be set again
  // whenever that string changes.
  FInitArgsNSS->LibraryParameters = FNSSLibraryParams.empty() ? nullptr : FNSSLibraryParams.c_str();
  // Points to the new record of the same kind as before, or stays null if none was chosen.
  FActualInitArgs = !actual ? nullptr : nss ? FInitArgsNSS.get() : FInitArgs.get();
}

int32_t TElPKCS11Module::GetSessionCount() const {
  std::lock_guard<std::mutex> lock(FSessionLock);
  return static_cast<int32_t>(FSessionList.size());
}

TElPKCS11SessionInfo* TElPKCS11Module::GetSession(int32_t index) const {
  std::lock_guard<std::mutex> lock(FSessionLock);
  // The session still belongs to the list; the pointer is good until TakeSession or an unload
  // removes it.
  return FSessionList.at(static_cast<size_t>(index)).get();
}

TElPKCS11SessionInfo* TElPKCS11Module::GetSessionByHandle(CK_ULONG_VALUE handle) const {
  std::lock_guard<std::mutex> lock(FSessionLock);
  for (const auto& s : FSessionList)
    if (s->Handle() == handle) return s.get();
  return nullptr;
}

void TElPKCS11Module::AddSession(std::unique_ptr<TElPKCS11SessionInfo> session) {
  std::lock_guard<std::mutex> lock(FSessionLock);
  FSessionList.push_back(std::move(session));
}

// Hands ownership to the caller, so the session is destroyed after FSessionLock is released. A
// session that is not listed gives null.
std::unique_ptr<TElPKCS11SessionInfo> TElPKCS11Module::TakeSession(TElPKCS11SessionInfo* session) {
  std::lock_guard<std::mutex> lock(FSessionLock);
  auto it = std::find_if(FSessionList.begin(), FSessionList.end(), [&](const auto& s) { return s.get() == session; });
  if (it == FSessionList.end()) return nullptr;
  std::unique_ptr<TElPKCS11SessionInfo> owned = std::move(*it);
  FSessionList.erase(it);
  return owned;
}

namespace {
[[noreturn]] void RaiseModuleError(const char* message, int32_t code) {
  throw EElPKCS11ModuleError(code, MessageWithCode(message, code));
}
constexpr const char* SNotAllFunctions = "PKCS#11 provider DLL doesn't export all required functions";
constexpr const char* SFatalError = "PKCS#11 provider DLL function returned fatal error";
}  // namespace

// Fills FFuncArray from two sources, the table returned by C_GetFunctionList and the library's
// exports. FProcAccess can rule out either, and where both have a function the table's entry is
// used.
void TElPKCS11Module::GetFunctionList() {
  void* fromList[PKCS11FunctionCount] = {};
  void* fromExports[PKCS11FunctionCount] = {};
  auto getList = FLib->FindFunction<FnGetFunctionList>("C_GetFunctionList");
  if (FAutoDetectStructAlignment) {
    // The first entry point follows the 2-byte version at the structure's alignment: the gap of
    // zero bytes shows it. We only run modules of the host's ABI, so this is a check.
    void* list = nullptr;
    int32_t detected = 0;
    if (getList && getList(&list) == CKR_OK && list) {
      const uint8_t* b = static_cast<const uint8_t*>(list);
      auto zero = [&](int from, int to) {
        for (int i = from; i <= to; ++i)
          if (b[i]) return false;
        return true;
      };
      // Version 2.40 is stored as the bytes 02 28. Packed, the first pointer begins at byte 2; at
      // alignment 4 bytes 2 to 3 are zero and it begins at byte 4; at alignment 8 bytes 2 to 7 are
      // zero and it begins at byte 8.
      if (b[0] && b[1] && b[2]) detected = 1;
      else if (b[0] && b[1] && zero(2, 3) && b[4]) detected = 4;
      else if (b[0] && b[1] && zero(2, 7) && b[8]) detected = 8;
      // Pointers are little-endian; a pointer's low byte may be 0 though its higher ones are not.
      if (!detected && b[0] && b[1] && zero(2, 7)) detected = 8;
    }
    // Also reached with detected at 0, when there is no list to look at, so a failed detection is
    // an error too.
    if (detected != FPlatformAlignment)
      RaiseModuleError("PKCS#11 structures alignment autodetection failed", -1);
  }
  InitStructs();
  CK_RV listRV = CKR_OK;
  if (FProcAccess != ppaGetProcAddress && getList) {
    void* list = nullptr;
    CK_RV rv = CKR_FUNCTION_FAILED;
    try {
      rv = getList(&list);
    } catch (...) {
      // An exception from the module counts as a failed call, so the exports can still be tried.
      rv = CKR_FUNCTION_FAILED;
    }
    // Kept for the message below: with a usable set of exports, a refused list does no harm.
    listRV = rv;
    if (rv == CKR_OK && list) {
      TPKCS11FunctionList fl(FPlatformAlignment, FPlatformPointerSize, FPlatformLongIntSize);
      fl.DeserializeFromPtr(list);
      std::copy(std::begin(fl.Functions), std::end(fl.Functions), fromList);
    }
  }
  if (FProcAccess != ppaGetFunctionList)
    for (int32_t i = 0; i < PKCS11FunctionCount; ++i)
      fromExports[i] = FLib->FindSymbol(GetPKCS11FunctionNameByCode(i).c_str());
  for (int32_t i = 0; i < PKCS11FunctionCount; ++i) {
    FFuncArray[i] = fromList[i] ? fromList[i] : fromExports[i];
    // In ppaAutoRelaxed mode a missing function stays null and loading goes on, so such entries
    // must be tested before use. In the other modes one missing function fails the load.
    if (!FFuncArray[i] && FProcAccess != ppaAutoRelaxed) {
      // Cleared first, so no half-filled table is left behind by the throw.
      std::fill(std::begin(FFuncArray), std::end(FFuncArray), nullptr);
      // A function list the module refused to give is what went wrong, not its exports.
      if (listRV != CKR_OK) {
        const std::string text = "PKCS#11 provider DLL function C_GetFunctionList returned " +
                                 GetPKCS11ErrorNameByCode(listRV);
        RaiseModuleError(text.c_str(), static_cast<int32_t>(static_cast<uint32_t>(listRV)));
      }
      RaiseModuleError(SNotAllFunctions, CKR_FUNCTION_FAILED);
    }
  }
}

// Offers the module its arguments in up to four forms, each tried when the one before was refused
// with CKR_CANT_LOCK or CKR_ARGUMENTS_BAD: 0 our mutex callbacks with OS locking allowed, 1 OS
// locking alone, 2 no locking, 3 a null pointer. Forms 2 and 3 are tried when trySingleThreaded is
// set; startWithNull goes straight to 3. FInitAttempt keeps the form last tried.
void TElPKCS11Module::Initialize(bool trySingleThreaded, bool startWithNull) {
  auto init = reinterpret_cast<FnInitialize>(Function(fiC_Initialize));
  // Stays at this value if the module has no C_Initialize, and so leads to the error path at the
  // end.
  CK_RV rv = static_cast<CK_RV>(-1);
  if (init) {
    auto refused = [&] { return rv == CKR_CANT_LOCK || rv == CKR_ARGUMENTS_BAD; };
    TPKCS11InitializeArgs* args = startWithNull ? nullptr : FActualInitArgs;
    if (!args) {
      FInitAttempt = 3;
      rv = init(nullptr);
    } else {
      args->CreateMutex = reinterpret_cast<void*>(&CreateMutexCallback);
      args->DestroyMutex = reinterpret_cast<void*>(&DestroyMutexCallback);
      args->LockMutex = reinterpret_cast<void*>(&LockMutexCallback);
      args->UnlockMutex = reinterpret_cast<void*>(&UnlockMutexCallback);
      args->flags = CKF_OS_LOCKING_OK;
      args->pReserved = nullptr;
      FInitAttempt = 0;
      rv = init(args->GetPointer());
      if (refused()) {
        args->CreateMutex = args->DestroyMutex = args->LockMutex = args->UnlockMutex = nullptr;
        FInitAttempt = 1;
        rv = init(args->GetPointer());
        if (refused() && trySingleThreaded) {
          args->flags = 0;
          FInitAttempt = 2;
          rv = init(args->GetPointer());
          if (refused()) {
            // Remembered for later: InitModule passes startWithNull when this pointer is null, so
            // an on-demand module does not go through the refused forms again.
            FActualInitArgs = nullptr;
            FInitAttempt = 3;
            rv = init(nullptr);
          }
        }
      }
    }
  }
  // What failed, for the message: the code alone does not say which call gave it.
  std::string failure = init ? "C_Initialize answered " + GetPKCS11ErrorNameByCode(rv) : "the module has no C_Initialize";
  // Refused with every form of arguments offered: such a module wants library parameters.
  if (init && rv == CKR_ARGUMENTS_BAD && FInitAttempt == 3)
    failure += " to every form of its arguments (a module that needs library parameters, as NSS's soft token does, "
               "answers so without them)";
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    FInit = true;
    // If someone else in the process initialised the module, it is usable but not ours to
    // finalise; Finalize checks this flag.
    FInitializedHere = rv == CKR_OK;
    // Success must now be earned by C_GetInfo; without that function the value stays a failure.
    rv = static_cast<CK_RV>(-1);
    failure = "the module has no C_GetInfo";
    if (auto getInfo = reinterpret_cast<FnGetInfo>(Function(fiC_GetInfo))) {
      TPKCS11Info info(FPlatformAlignment, FPlatformPointerSize, FPlatformLongIntSize);
      rv = getInfo(info.GetPointer());
      failure = "C_GetInfo answered " + GetPKCS11ErrorNameByCode(rv);
      if (rv == CKR_OK) {
        info.Deserialize();
        if (info.cryptokiVersion.Major < 2) {
          rv = CKR_FUNCTION_NOT_SUPPORTED;
          failure = "the module implements Cryptoki " + std::to_string(info.cryptokiVersion.Major) + "." +
                    std::to_string(info.cryptokiVersion.Minor) + ", below 2";
        } else {
          FProviderDescription = GetPKCS11String(info.libraryDescription);
        }
      }
    }
  }
  if (rv != CKR_OK) {
    // Undoes a C_Initialize that succeeded before C_GetInfo failed. If C_Initialize itself failed,
    // FInit is false and this does nothing.
    Finalize();
    const auto code = static_cast<int32_t>(static_cast<uint32_t>(rv));
    // A vendor's value (the top bit set) reads as what it is in hexadecimal, not as a negative number.
    const std::string text = std::string(SFatalError) + ": " + failure;
    // 0x80000001 would print as -2147483647. Where long has 64 bits, the -1 used for a missing
    // function lies above 0xFFFFFFFF and takes the plain path below with code -1.
    if (rv >= 0x80000000u && rv <= 0xFFFFFFFFu) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08llX", static_cast<unsigned long long>(rv));
      throw EElPKCS11ModuleError(code, text + " (error code is " + hex + ")");
    }
    RaiseModuleError(text.c_str(), code);
  }
}

// A limit on counts the module reports, to be applied before memory is allocated from them. A
// count equal to kMaxAnnouncedCount still passes.
void TElPKCS11Module::CheckAnnouncedCount(int32_t function, CK_ULONG_VALUE count, const char* what) const {
  if (count <= kMaxAnnouncedCount) return;
  throw EElPKCS11Error(-1, MessageWithCode("The PKCS#11 module " + FName + " announced " + std::to_string(count) + " " +
                                               what + " in " + GetPKCS11FunctionNameByCode(function) +
                                               ", more than any token has",
                                           -1));
}

std::vector<CK_ULONG_VALUE> TElPKCS11Module::ReadSlotIDs() {
  auto getSlots = Fn<FnGetSlotList>(fiC_GetSlotList);
  CK_ULONG count = 0;
  // The first argument, 0, asks for slots without a token too, so empty readers are listed as
  // well. This call gets the count and the next one fills the list.
  PKCS11CheckError(fiC_GetSlotList, getSlots(0, nullptr, &count));
  std::vector<CK_ULONG_VALUE> ids;
  if (count > 0) {
    CheckAnnouncedCount(fiC_GetSlotList, count, "slots");
    TPKCS11ULongArray list(count, FPlatformLongIntSize);
    PKCS11CheckError(fiC_GetSlotList, getSlots(0, list.Data(), &count));
    // The count may differ at the second call, so reading stops at the smaller of the new count
    // and the room allocated.
    for (CK_ULONG i = 0; i < std::min<CK_ULONG>(count, list.Count()); ++i) ids.push_back(list[i]);
  }
  return ids;
}

void TElPKCS11Module::ReadSlots(bool autoRefresh, bool noImplicitUpdates) {
  for (CK_ULONG_VALUE id : ReadSlotIDs()) {
    FSlotList.push_back(std::make_unique<TElPKCS11SlotInfo>(this, id));
    FSlotList.back()->SetAutoRefreshSupportedAlgorithms(autoRefresh);
    if (!noImplicitUpdates) FSlotList.back()->Refresh();
  }
}

void TElPKCS11Module::Finalize() {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  // The exchange makes a second call harmless: whoever finds FInit already false returns without
  // reaching C_Finalize.
  if (!FInit.exchange(false)) return;
  const bool ours = FInitializedHere;
  FInitializedHere = false;
  if (!ours) return;
  if (auto fin = reinterpret_cast<FnFinalize>(Function(fiC_Finalize))) fin(nullptr);
}

// Brings a finalised module back and gives its slots fresh IDs by position. The slot objects are
// reused, so pointers to them stay good; this works only while the number of slots is the same,
// and a different number is an error.
void TElPKCS11Module::InitModule() {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  if (FInit) return;
  Initialize(true, FActualInitArgs == nullptr);
  try {
    std::vector<CK_ULONG_VALUE> ids = ReadSlotIDs();
    if (!FSlotList.empty() && ids.size() != FSlotList.size())
      throw EElPKCS11Error(0, "Number of available slots changed");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i == FSlotList.size()) FSlotList.push_back(std::make_unique<TElPKCS11SlotInfo>(this, ids[i]));
      TElPKCS11SlotInfo& slot = *FSlotList[i];
      {
        // Set in a block of its own, so slot.FLock is free again before the calls below, which
        // take it themselves.
        std::lock_guard<std::mutex> lock(slot.FLock);
        slot.FSlotID = ids[i];
      }
      slot.SetAutoRefreshSupportedAlgorithms(true);
      if (!FNoImplicitSlotInfoUpdates) slot.Refresh();
    }
  } catch (...) {
    // A module left initialised by a failed use would never be finalised.
    Finalize();
    throw;
  }
}

// Does nothing while on-demand uses are open, so a caller cannot finalise the module under another
// one.
void TElPKCS11Module::FinalModule() {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  if (FOnDemandUses == 0) Finalize();
}

void TElPKCS11Module::BeginOnDemandUse() {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  // Comes before the count goes up: if it throws, no use is recorded and no EndOnDemandUse is
  // owed. FStateLock is recursive because InitModule takes it again.
  InitModule();
  ++FOnDemandUses;
}

void TElPKCS11Module::EndOnDemandUse() {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  // The last use to end finalises the module. A call without an open use is ignored, so the count
  // does not go negative.
  if (FOnDemandUses > 0 && --FOnDemandUses == 0) Finalize();
}

// Joins a module that is already initialised and does not initialise one. After true the caller
// owes an EndOnDemandUse; after false it owes nothing.
bool TElPKCS11Module::TryBeginOnDemandUse() {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  if (!FInit) return false;
  ++FOnDemandUses;
  return true;
}

int32_t TElPKCS11Module::OnDemandUses() const {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  return FOnDemandUses;
}

// Destroying a slot has its consumers close their sessions, so this belongs before Finalize.
void TElPKCS11Module::ReleaseSlots() { FSlotList.clear(); }

void TElPKCS11Module::InitToken(int32_t slotIndex, const UString& pin, const UString& tokenLabel) {
  if (slotIndex < 0 || slotIndex >= GetSlotCount())
    throw EElPKCS11Error(-1, MessageWithCode("Index out of bounds", -1));
  TPinBytes pinBytes(pin);
  ByteArray label = StrToUTF8(tokenLabel);
  // C_InitToken takes a label of exactly 32 bytes, padded with blanks and without a terminator. A
  // label of 5 bytes gets 27 blanks; a longer one is cut after byte 32.
  label.resize(32, ' ');
  PKCS11CheckError(fiC_InitToken, Fn<FnInitToken>(fiC_InitToken)(static_cast<CK_ULONG>(GetSlot(slotIndex)->SlotID()),
                                                                  pinBytes.Data(), pinBytes.Size(), label.data()));
}

// --- Module list ---

TElPKCS11ModuleList::~TElPKCS11ModuleList() {
  // Unloading calls into modules and may throw, which a destructor must not pass on.
  try {
    ClearList();
  } catch (...) {
  }
}

TElPKCS11Module* TElPKCS11ModuleList::LoadModule(const UString& moduleName, const TPKCS11LoadOptions& options) {
  return LoadModule(ToUTF8(moduleName), options);
}

void TElPKCS11ModuleList::Reuse(TElPKCS11Module* m, const TPKCS11LoadOptions& options) {
  // A use of its own: another thread may be signing in the module's session right now, and the
  // module must stay initialised under it.
  if (m->FOnDemandMode) m->BeginOnDemandUse();
  try {
    for (auto& slot : m->FSlotList) {
      // With PreserveSettingsIfExists the slots keep the setting of the earlier load.
      if (!options.PreserveSettingsIfExists) slot->SetAutoRefreshSupportedAlgorithms(options.AutoRefreshSlotInfo);
      // An on-demand module is not refreshed here; if BeginOnDemandUse had to initialise it,
      // InitModule has done so.
      if (!m->FNoImplicitSlotInfoUpdates && !m->FOnDemandMode) slot->Refresh();
    }
  } catch (...) {
    if (m->FOnDemandMode) m->EndOnDemandUse();
    throw;
  }
  if (m->FOnDemandMode) m->EndOnDemandUse();
}

TElPKCS11Module* TElPKCS11ModuleList::LoadModule(const std::string& moduleName, const TPKCS11LoadOptions& options) {
  // A size of 0 means the caller did not give one. Any other value must equal the host's, so 4 for
  // the pointer size is refused in a 64-bit program.
  auto check = [](int32_t given, int32_t host, const char* what) {
    if (given != 0 && given != host)
      throw EElPKCS11ModuleError(
          -1, MessageWithCode(FormatErrorMessage("PKCS#11 module %s %d differs from this program's %d",
                                                 {what, given, host}), -1));
  };
  check(options.PlatformPointerSize, HostPointerSize(), "pointer size");
  check(options.PlatformLongIntSize, HostLongIntSize(), "long size");
  check(options.PlatformAlignment, HostStructAlignment(), "structure alignment");

  const std::string path = MapModuleName(moduleName);
  std::string loadError;
  std::unique_ptr<TDynamicLibrary> lib = TDynamicLibrary::TryLoad(path, loadError);
  if (!lib) {
    // The loader's own error travels inside the module error, so a caller can still get at the
    // path and the reason.
    EDlError inner(path, loadError, "Cannot load module \"" + path + "\": " + loadError);
    throw EElPKCS11ModuleError(
        -1, MessageWithCode("PKCS#11 provider DLL could not be found or loaded", -1) + ": " + loadError,
        std::make_exception_ptr(inner));
  }
  // A library already loaded comes back as the same loaded object, whatever the spelling: the
  // file the loader opened is what identifies a module.
  const std::string identity = lib->FileIdentity();
  // One loader per module from the search to the listing: two threads loading one module at once
  // would otherwise both initialise it, and the first to unload would finalise it under the
  // other. The list's own lock is held only to search and change the list, so that a module
  // that takes long in C_Initialize stalls no one loading another module.
  std::shared_ptr<std::mutex> moduleLock;
  {
    std::lock_guard<std::mutex> guard(FLoadLocksLock);
    auto& entry = FLoadLocks[identity];
    if (!entry) entry = std::make_shared<std::mutex>();
    // The shared pointer is copied out, so the mutex can be waited for after the lock on the map
    // is released.
    moduleLock = entry;
  }
  std::lock_guard<std::mutex> loading(*moduleLock);
  TElPKCS11Module* listed = nullptr;
  {
    TElWriteLock lock(FRes);
    for (auto& m : FList)
      if (m->FFileIdentity == identity) {
        listed = m.get();
        ++listed->FUseCount;  // held while its slots are refreshed outside the list's lock
      }
  }
  if (listed) {
    try {
      Reuse(listed, options);
    } catch (...) {
      // Gives back the use counted above, so a failed reuse leaves the count as it was.
      UnloadModule(listed);
      throw;
    }
    return listed;  // our extra reference to the library goes with lib
  }

  std::unique_ptr<TElPKCS11Module> m(new TElPKCS11Module());
  m->FLib = std::move(lib);
  m->FProcAccess = options.ProcAccess;
  m->FAutoDetectStructAlignment = options.AutoDetectStructAlignment;
  m->FAutoRefreshSlotInfo = options.AutoRefreshSlotInfo;
  m->FNoImplicitSlotInfoUpdates = options.NoImplicitSlotInfoUpdates;
  m->FOnDemandMode = options.OnDemandMode;
  m->FName = moduleName;  // the load's own errors name the module
  try {
    m->GetFunctionList();
    if (options.NSSParams && options.NSSParams->Enabled) {
      m->FNSSLibraryParams = options.NSSParams->LibraryParameters();
      // Points into the module's own string, which therefore has to stay unchanged while the
      // record is in use.
      m->FInitArgsNSS->LibraryParameters = m->FNSSLibraryParams.c_str();
      m->FActualInitArgs = m->FInitArgsNSS.get();
    } else {
      m->FActualInitArgs = m->FInitArgs.get();
    }
    m->Initialize(options.TrySingleThreadedMode, false);
    m->ReadSlots(options.AutoRefreshSlotInfo, options.NoImplicitSlotInfoUpdates);
  } catch (...) {
    // The slots go first because their teardown may still call the module, which Finalize ends.
    m->ReleaseSlots();
    m->Finalize();
    throw;  // m and its library go with it
  }
  m->FFileIdentity = identity;
  m->FUseCount = 1;
  // An on-demand module was initialised just to read its slots; from here it stays finalised until
  // its first use.
  if (m->FOnDemandMode) m->FinalModule();
  // Listed as the last step, so other threads find the module only when it is fully set up.
  TElWriteLock lock(FRes);
  FList.push_back(std::move(m));
  return FList.back().get();
}

void TElPKCS11ModuleList::UnloadModule(TElPKCS11Module* module) {
  if (!module) return;
  TElWriteLock lock(FRes);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& m) { return m.get() == module; });
  if (it == FList.end()) return;
  // Each successful LoadModule counts one use, so the teardown below happens at the last matching
  // call. A module that is null or not listed is ignored.
  if (--module->FUseCount > 0) return;
  std::unique_ptr<TElPKCS11Module> owned = std::move(*it);
  FList.erase(it);
  // Sessions and slots go first, while the module can still answer their calls.
  {
    std::vector<std::unique_ptr<TElPKCS11SessionInfo>> sessions;
    {
      std::lock_guard<std::mutex> sessionLock(owned->FSessionLock);
      // The sessions are swapped out under the lock and destroyed after it is released, when the
      // outer block ends, so a session that turns to the module's session list then does not
      // block.
      sessions.swap(owned->FSessionList);
    }
  }
  owned->ReleaseSlots();
  owned->Finalize();
}

void TElPKCS11ModuleList::ClearList() {
  for (;;) {
    TElPKCS11Module* first = nullptr;
    {
      TElWriteLock lock(FRes);
      if (FList.empty()) return;
      first = FList.front().get();
      // Overrides the count, so one UnloadModule is enough however many loads are open, and the
      // loop comes to an end.
      first->FUseCount = 1;
    }
    UnloadModule(first);
  }
}

int32_t TElPKCS11ModuleList::ModuleCount() {
  TElReadLock lock(FRes);
  return static_cast<int32_t>(FList.size());
}

TElPKCS11Module* TElPKCS11ModuleList::Modules(int32_t index) {
  TElReadLock lock(FRes);
  return FList.at(static_cast<size_t>(index)).get();
}

TElPKCS11ModuleList& PKCS11ModuleList() {
  // Created at first use, which C++ makes thread-safe, and deliberately not destroyed: its
  // destructor does not run at exit, when other static objects may already be gone.
  static TElPKCS11ModuleList* list = std::make_unique<TElPKCS11ModuleList>().release();
  return *list;
}

}  // namespace selvaro
