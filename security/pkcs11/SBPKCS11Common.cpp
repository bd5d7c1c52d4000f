#include "security/pkcs11/SBPKCS11Common.h"

#include <algorithm>
#include <mutex>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/pkcs11/internal/PKCS11Functions.h"

namespace selvaro {

using namespace pkcs11;

// --- Callbacks handed to the module; plain C functions over heap mutexes, so nothing of static
// duration is touched when a module calls them late. ---
extern "C" {

static CK_RV SelvaroP11CreateMutex(void** ppMutex) {
  if (!ppMutex) return CKR_ARGUMENTS_BAD;
  try {
    *ppMutex = std::make_unique<std::recursive_mutex>().release();
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

static CK_RV SelvaroP11DestroyMutex(void* pMutex) {
  if (!pMutex) return 0x1A0;  // CKR_MUTEX_BAD
  std::unique_ptr<std::recursive_mutex>(static_cast<std::recursive_mutex*>(pMutex));
  return CKR_OK;
}

static CK_RV SelvaroP11LockMutex(void* pMutex) {
  if (!pMutex) return 0x1A0;
  static_cast<std::recursive_mutex*>(pMutex)->lock();
  return CKR_OK;
}

static CK_RV SelvaroP11UnlockMutex(void* pMutex) {
  if (!pMutex) return 0x1A0;
  static_cast<std::recursive_mutex*>(pMutex)->unlock();
  return CKR_OK;
}

}  // extern "C"

// --- Slot ---

TElPKCS11SlotInfo::TElPKCS11SlotInfo(TElPKCS11Module* module, CK_ULONG_VALUE slotID)
    : FSlotID(slotID), FModule(module) {}

TElPKCS11SlotInfo::~TElPKCS11SlotInfo() {
  // Each consumer removes itself; a consumer that does not is dropped so the loop ends.
  while (!FConsumers.empty()) {
    TElPKCS11Consumer* c = FConsumers.front();
    try {
      c->CloseAllSessions(this);
    } catch (...) {
    }
    if (!FConsumers.empty() && FConsumers.front() == c) FConsumers.erase(FConsumers.begin());
  }
}

void TElPKCS11SlotInfo::AddConsumer(TElPKCS11Consumer* consumer) {
  if (std::find(FConsumers.begin(), FConsumers.end(), consumer) == FConsumers.end()) FConsumers.push_back(consumer);
}

void TElPKCS11SlotInfo::RemoveConsumer(TElPKCS11Consumer* consumer) {
  FConsumers.erase(std::remove(FConsumers.begin(), FConsumers.end(), consumer), FConsumers.end());
}

void TElPKCS11SlotInfo::Refresh() { DoRefresh(true); }
void TElPKCS11SlotInfo::RefreshSlot() { DoRefresh(false); }

void TElPKCS11SlotInfo::DoRefresh(bool withToken) {
  TElPKCS11Module* m = FModule;
  TPKCS11SlotInfo slot(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
  TPKCS11TokenInfo token(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
  if (withToken && FAutoRefreshSupportedAlgorithms) {
    FSupportedPKCS11Mechanisms.clear();
    FSupportedPKCS11MechanismInfos.clear();
  }
  CK_RV rv = m->Fn<FnGetSlotInfo>(fiC_GetSlotInfo)(static_cast<CK_ULONG>(FSlotID), slot.GetPointer());
  if (rv == CKR_OK) {
    slot.Deserialize();
    FManufacturerID = GetPKCS11String(slot.manufacturerID);
    FSlotDescription = GetPKCS11String(slot.slotDescription);
    FHWVersion[0] = slot.hardwareVersion.Major;
    FHWVersion[1] = slot.hardwareVersion.Minor;
    FFWVersion[0] = slot.firmwareVersion.Major;
    FFWVersion[1] = slot.firmwareVersion.Minor;
    if (withToken && FAutoRefreshSupportedAlgorithms) RefreshSupportedAlgorithms();
    rv = m->Fn<FnGetTokenInfo>(fiC_GetTokenInfo)(static_cast<CK_ULONG>(FSlotID), token.GetPointer());
  }
  switch (rv) {
    case CKR_OK:
      FTokenPresent = true;
      if (withToken) {
        token.Deserialize();
        FTokenManID = GetPKCS11String(token.manufacturerID);
        FTokenLabel = GetPKCS11String(token._label);
        FTokenModel = GetPKCS11String(token.model);
        FTokenSerial = GetPKCS11String(token.serialNumber);
        FTokenHWVersion[0] = token.hardwareVersion.Major;
        FTokenHWVersion[1] = token.hardwareVersion.Minor;
        FTokenFWVersion[0] = token.firmwareVersion.Major;
        FTokenFWVersion[1] = token.firmwareVersion.Minor;
        FTokenFlags = token.flags;
      }
      break;
    case CKR_SLOT_ID_INVALID:
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
      FTokenPresent = false;
      break;
    default:
      PKCS11CheckError(fiC_GetSlotInfo, rv);
  }
}

void TElPKCS11SlotInfo::RefreshSupportedAlgorithms() {
  TElPKCS11Module* m = FModule;
  auto list = reinterpret_cast<FnGetMechanismList>(m->Function(fiC_GetMechanismList));
  auto info = reinterpret_cast<FnGetMechanismInfo>(m->Function(fiC_GetMechanismInfo));
  if (!list) return;
  CK_ULONG count = 0;
  if (list(static_cast<CK_ULONG>(FSlotID), nullptr, &count) != CKR_OK || count == 0) return;
  TPKCS11ULongArray types(count, m->PlatformLongIntSize());
  if (list(static_cast<CK_ULONG>(FSlotID), types.Data(), &count) != CKR_OK) return;
  count = std::min<CK_ULONG>(count, types.Count());
  FSupportedPKCS11Mechanisms.clear();
  FSupportedPKCS11MechanismInfos.clear();
  for (CK_ULONG i = 0; i < count; ++i) {
    FSupportedPKCS11Mechanisms.push_back(types[i]);
    auto rec = std::make_unique<TPKCS11MechanismInfo>(m->PlatformAlignment(), m->PlatformPointerSize(),
                                                      m->PlatformLongIntSize());
    if (info && info(static_cast<CK_ULONG>(FSlotID), static_cast<CK_ULONG>(types[i]), rec->GetPointer()) == CKR_OK)
      rec->Deserialize();
    else
      rec->ulMinKeySize = rec->ulMaxKeySize = rec->flags = 0;
    FSupportedPKCS11MechanismInfos.push_back(std::move(rec));
  }
}

// --- Module ---

TElPKCS11Module::TElPKCS11Module()
    : FUniqueID(16, 0),
      FPlatformPointerSize(HostPointerSize()),
      FPlatformLongIntSize(HostLongIntSize()),
      FPlatformAlignment(HostStructAlignment()) {
  SBRndGenerate(FUniqueID.data(), static_cast<uint32_t>(FUniqueID.size()));
}

TElPKCS11Module::~TElPKCS11Module() {
  FSessionList.clear();
  FSlotList.clear();
}

TElPKCS11SessionInfo* TElPKCS11Module::GetSessionByHandle(CK_ULONG_VALUE handle) const {
  for (const auto& s : FSessionList)
    if (s->Handle() == handle) return s.get();
  return nullptr;
}

namespace {
[[noreturn]] void RaiseModuleError(const char* message, int32_t code) {
  throw EElPKCS11ModuleError(code, MessageWithCode(message, code));
}
constexpr const char* SNotAllFunctions = "PKCS#11 provider DLL doesn't export all required functions";
}  // namespace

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
      if (b[0] && b[1] && b[2]) detected = 1;
      else if (b[0] && b[1] && zero(2, 3) && b[4]) detected = 4;
      else if (b[0] && b[1] && zero(2, 7) && b[8]) detected = 8;
      // Pointers are little-endian; a pointer's low byte may be 0 though its higher ones are not.
      if (!detected && b[0] && b[1] && zero(2, 7)) detected = 8;
    }
    if (detected != FPlatformAlignment)
      RaiseModuleError("PKCS#11 structures alignment autodetection failed", -1);
  }
  if (FProcAccess != ppaGetProcAddress && getList) {
    void* list = nullptr;
    CK_RV rv = CKR_FUNCTION_FAILED;
    try {
      rv = getList(&list);
    } catch (...) {
      rv = CKR_FUNCTION_FAILED;
    }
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
    if (!FFuncArray[i] && FProcAccess != ppaAutoRelaxed) {
      std::fill(std::begin(FFuncArray), std::end(FFuncArray), nullptr);
      RaiseModuleError(SNotAllFunctions, CKR_FUNCTION_FAILED);
    }
  }
}

void TElPKCS11Module::Initialize(bool trySingleThreaded) {
  auto init = reinterpret_cast<FnInitialize>(Function(fiC_Initialize));
  CK_RV rv = static_cast<CK_RV>(-1);
  if (init) {
    TPKCS11InitializeArgs args(FPlatformAlignment, FPlatformPointerSize, FPlatformLongIntSize);
    args.CreateMutex = reinterpret_cast<void*>(&SelvaroP11CreateMutex);
    args.DestroyMutex = reinterpret_cast<void*>(&SelvaroP11DestroyMutex);
    args.LockMutex = reinterpret_cast<void*>(&SelvaroP11LockMutex);
    args.UnlockMutex = reinterpret_cast<void*>(&SelvaroP11UnlockMutex);
    args.flags = CKF_OS_LOCKING_OK;
    FInitAttempt = 0;
    rv = init(args.GetPointer());
    auto refused = [&] { return rv == CKR_CANT_LOCK || rv == CKR_ARGUMENTS_BAD; };
    if (refused()) {
      args.CreateMutex = args.DestroyMutex = args.LockMutex = args.UnlockMutex = nullptr;
      FInitAttempt = 1;
      rv = init(args.GetPointer());
      if (refused() && trySingleThreaded) {
        args.flags = 0;
        FInitAttempt = 2;
        rv = init(args.GetPointer());
        if (refused()) {
          FInitAttempt = 3;
          rv = init(nullptr);
        }
      }
    }
  }
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    FInit = true;
    rv = static_cast<CK_RV>(-1);
    if (auto getInfo = reinterpret_cast<FnGetInfo>(Function(fiC_GetInfo))) {
      TPKCS11Info info(FPlatformAlignment, FPlatformPointerSize, FPlatformLongIntSize);
      rv = getInfo(info.GetPointer());
      if (rv == CKR_OK) {
        info.Deserialize();
        if (info.cryptokiVersion.Major < 2) rv = CKR_FUNCTION_NOT_SUPPORTED;
        else FProviderDescription = GetPKCS11String(info.libraryDescription);
      }
    }
  }
  if (rv != CKR_OK) {
    Finalize();
    RaiseModuleError("PKCS#11 provider DLL function returned fatal error",
                     static_cast<int32_t>(static_cast<uint32_t>(rv)));
  }
}

void TElPKCS11Module::ReadSlots(bool autoRefresh, bool noImplicitUpdates) {
  auto getSlots = Fn<FnGetSlotList>(fiC_GetSlotList);
  CK_ULONG count = 0;
  PKCS11CheckError(fiC_GetSlotList, getSlots(0, nullptr, &count));
  std::vector<CK_ULONG_VALUE> ids;
  if (count > 0) {
    TPKCS11ULongArray list(count, FPlatformLongIntSize);
    PKCS11CheckError(fiC_GetSlotList, getSlots(0, list.Data(), &count));
    for (CK_ULONG i = 0; i < std::min<CK_ULONG>(count, list.Count()); ++i) ids.push_back(list[i]);
  }
  for (CK_ULONG_VALUE id : ids) {
    FSlotList.push_back(std::make_unique<TElPKCS11SlotInfo>(this, id));
    FSlotList.back()->SetAutoRefreshSupportedAlgorithms(autoRefresh);
    if (!noImplicitUpdates) FSlotList.back()->Refresh();
  }
}

void TElPKCS11Module::Finalize() {
  if (!FInit) return;
  FInit = false;
  if (auto fin = reinterpret_cast<FnFinalize>(Function(fiC_Finalize))) fin(nullptr);
}

void TElPKCS11Module::ReleaseSlots() { FSlotList.clear(); }

void TElPKCS11Module::InitToken(int32_t slotIndex, const UString& pin, const UString& tokenLabel) {
  if (slotIndex < 0 || slotIndex >= GetSlotCount())
    throw EElPKCS11Error(-1, MessageWithCode("Index out of bounds", -1));
  ByteArray pinBytes = StrToUTF8(pin);
  ByteArray label = StrToUTF8(tokenLabel);
  label.resize(32, ' ');
  CK_RV rv = Fn<FnInitToken>(fiC_InitToken)(static_cast<CK_ULONG>(GetSlot(slotIndex)->SlotID()),
                                            pinBytes.empty() ? nullptr : pinBytes.data(), pinBytes.size(),
                                            label.data());
  std::fill(pinBytes.begin(), pinBytes.end(), 0);
  PKCS11CheckError(fiC_InitToken, rv);
}

// --- Module list ---

TElPKCS11ModuleList::~TElPKCS11ModuleList() {
  try {
    ClearList();
  } catch (...) {
  }
}

TElPKCS11Module* TElPKCS11ModuleList::LoadModule(const UString& moduleName, const TPKCS11LoadOptions& options) {
  return LoadModule(ToUTF8(moduleName), options);
}

TElPKCS11Module* TElPKCS11ModuleList::LoadModule(const std::string& moduleName, const TPKCS11LoadOptions& options) {
  std::string path = MapModuleName(moduleName);
  std::string key = CanonicalModulePath(path);
  if (key.empty()) key = path;
  {
    TElWriteLock lock(FRes);
    for (auto& m : FList)
      if (m->FRealPath == key) {
        for (auto& slot : m->FSlotList) {
          if (!options.PreserveSettingsIfExists) slot->SetAutoRefreshSupportedAlgorithms(options.AutoRefreshSlotInfo);
          if (!m->FNoImplicitSlotInfoUpdates) slot->Refresh();
        }
        ++m->FUseCount;
        return m.get();
      }
  }

  auto check = [](int32_t given, int32_t host, const char* what) {
    if (given != 0 && given != host)
      throw EElPKCS11ModuleError(
          -1, MessageWithCode(FormatErrorMessage("PKCS#11 module %s %d differs from this program's %d",
                                                 {what, given, host}), -1));
  };
  check(options.PlatformPointerSize, HostPointerSize(), "pointer size");
  check(options.PlatformLongIntSize, HostLongIntSize(), "long size");
  check(options.PlatformAlignment, HostStructAlignment(), "structure alignment");

  std::string loadError;
  auto lib = TDynamicLibrary::TryLoad(path, loadError);
  if (!lib) {
    EDlError inner(path, loadError, "Cannot load module \"" + path + "\": " + loadError);
    throw EElPKCS11ModuleError(-1, MessageWithCode("PKCS#11 provider DLL could not be found or loaded", -1),
                               std::make_exception_ptr(inner));
  }
  std::unique_ptr<TElPKCS11Module> m(new TElPKCS11Module());
  m->FLib = std::move(lib);
  m->FProcAccess = options.ProcAccess;
  m->FAutoDetectStructAlignment = options.AutoDetectStructAlignment;
  m->FAutoRefreshSlotInfo = options.AutoRefreshSlotInfo;
  m->FNoImplicitSlotInfoUpdates = options.NoImplicitSlotInfoUpdates;
  try {
    m->GetFunctionList();
    m->Initialize(options.TrySingleThreadedMode);
    m->ReadSlots(options.AutoRefreshSlotInfo, options.NoImplicitSlotInfoUpdates);
  } catch (...) {
    m->ReleaseSlots();
    m->Finalize();
    throw;  // m and its library go with it
  }
  m->FName = moduleName;
  m->FRealPath = key;
  m->FUseCount = 1;
  TElWriteLock lock(FRes);
  FList.push_back(std::move(m));
  return FList.back().get();
}

void TElPKCS11ModuleList::UnloadModule(TElPKCS11Module* module) {
  if (!module) return;
  TElWriteLock lock(FRes);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& m) { return m.get() == module; });
  if (it == FList.end()) return;
  if (--module->FUseCount > 0) return;
  std::unique_ptr<TElPKCS11Module> owned = std::move(*it);
  FList.erase(it);
  // Sessions and slots go first, while the module can still answer their calls.
  owned->FSessionList.clear();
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
  static TElPKCS11ModuleList* list = std::make_unique<TElPKCS11ModuleList>().release();
  return *list;
}

}  // namespace selvaro
