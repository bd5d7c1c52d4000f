// A loaded PKCS#11 module and the process-wide list that shares modules by the file the loader
// opened; the module's slots, sessions and token objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dl/SelvaroDl.h"
#include "security/base/SBSharedResource.h"
#include "security/base/SBTypes.h"
#include "security/pkcs11/SBPKCS11Base.h"
#include "security/pkcs11/SBPKCS11EraLock.h"

namespace selvaro {

class TElPKCS11Module;
class TElPKCS11SlotInfo;
class TElPKCS11SessionInfo;
class TElPKCS11Object;

// A listener of a slot: holds sessions on it and hears when its login state changes.
class TElPKCS11Consumer {
 public:
  virtual ~TElPKCS11Consumer() = default;
  // The slot goes away: close the sessions on it and remove this consumer from the slot.
  virtual void CloseAllSessions(TElPKCS11SlotInfo* slot) = 0;
  // A module notification for a session; the result goes back to the module.
  virtual uint32_t HandleNotification(CK_ULONG_VALUE hSession, CK_ULONG_VALUE event) = 0;
  // The login state of the session's slot changed: list the session's objects again.
  virtual void RescanContents(TElPKCS11SessionInfo* session) = 0;
  // The session was opened again under a new handle (on-demand mode): bind the objects again.
  virtual void UpdateContents(TElPKCS11SessionInfo* session) = 0;
  virtual ByteArray GetUniqueID() = 0;
};

// One slot of a module, with the token's texts as of the last refresh. A module shared through
// the module list is refreshed by every user that loads it, so the slot's state is read and
// written under its own lock and handed out as copies.
class TElPKCS11SlotInfo {
 public:
  TElPKCS11SlotInfo(TElPKCS11Module* module, CK_ULONG_VALUE slotID);
  ~TElPKCS11SlotInfo();
  TElPKCS11SlotInfo(const TElPKCS11SlotInfo&) = delete;
  TElPKCS11SlotInfo& operator=(const TElPKCS11SlotInfo&) = delete;

  // Reads slot and token information. Token-absent answers (0x3, 0x5, 0x6, 0x30, 0x32, 0xE0,
  // 0xE1) clear TokenPresent; any other failure raises EElPKCS11Error naming C_GetSlotInfo.
  void Refresh();
  // Whether a slot or token information answer means that no usable token is in the slot.
  static bool IsTokenAbsentAnswer(CK_ULONG_VALUE rv);
  // The same reads; only TokenPresent and the slot's own data change.
  void RefreshSlot();
  // Never raises for module errors: a failed list call keeps the old lists.
  void RefreshSupportedAlgorithms();
  bool PinNeeded() const { return (TokenFlags() & CKF_PROTECTED_AUTHENTICATION_PATH) == 0; }
  // Stores the slot identifier and what CK_SLOT_INFO tells; SetTokenData what CK_TOKEN_INFO tells.
  void SetSlotData(CK_ULONG_VALUE slotID, const TPKCS11SlotInfo& info);
  void SetTokenData(const TPKCS11TokenInfo& info);

  void AddConsumer(TElPKCS11Consumer* consumer);
  void RemoveConsumer(TElPKCS11Consumer* consumer);
  int32_t ConsumerCount() const;
  TElPKCS11Consumer* Consumers(int32_t index) const;

  CK_ULONG_VALUE SlotID() const;
  TElPKCS11Module* Module() const { return FModule; }
  UString SlotManufacturerID() const;
  UString SlotDescription() const;
  uint8_t SlotHardwareVersionHi() const { return Byte(FHWVersion[0]); }
  uint8_t SlotHardwareVersionLo() const { return Byte(FHWVersion[1]); }
  uint8_t SlotFirmwareVersionHi() const { return Byte(FFWVersion[0]); }
  uint8_t SlotFirmwareVersionLo() const { return Byte(FFWVersion[1]); }
  bool TokenPresent() const;
  UString TokenLabel() const;
  UString TokenManufacturerID() const;
  UString TokenModel() const;
  UString TokenSerial() const;
  CK_ULONG_VALUE TokenFlags() const;
  uint8_t TokenHardwareVersionHi() const { return Byte(FTokenHWVersion[0]); }
  uint8_t TokenHardwareVersionLo() const { return Byte(FTokenHWVersion[1]); }
  uint8_t TokenFirmwareVersionHi() const { return Byte(FTokenFWVersion[0]); }
  uint8_t TokenFirmwareVersionLo() const { return Byte(FTokenFWVersion[1]); }
  bool LoggedIn() const { return LoginCount() > 0; }
  int32_t LoginCount() const;
  // The hold on the token's numbering of its objects, shared by every session on the slot (see
  // the lock); kept by its holders beyond the slot's end.
  const std::shared_ptr<TElPKCS11ObjectEraLock>& EraLock() const { return FEraLock; }
  bool ReadOnly() const;
  void SetReadOnly(bool v);
  bool AutoRefreshSupportedAlgorithms() const;
  void SetAutoRefreshSupportedAlgorithms(bool v);
  int32_t SupportedPKCS11MechanismCount() const;
  // 0 outside the list.
  CK_ULONG_VALUE GetSupportedPKCS11Mechanism(int32_t index) const;
  // A copy: a refresh by another user of the module replaces the records.
  TPKCS11MechanismInfo GetSupportedPKCS11MechanismInfo(int32_t index) const;

 private:
  friend class TElPKCS11SessionInfo;
  friend class TElPKCS11Module;
  void DoRefresh(bool withToken);
  uint8_t Byte(const uint8_t& b) const;
  // The login count moves with the session that logs in or out; the new count. It passes 0 only
  // under the slot's hold alone, with the token's C_Login or C_Logout.
  int32_t AddLogin(int32_t delta);
  // A login or logout the token does not see (another session's login stays): the count moves
  // and true, or nothing and false when the count is 0 (a login) or 1 (a logout).
  bool JoinLogin();
  bool LeaveLogin();
  std::vector<TElPKCS11Consumer*> ConsumerList() const;

  mutable std::mutex FLock;
  CK_ULONG_VALUE FSlotID;
  std::vector<TElPKCS11Consumer*> FConsumers;
  std::shared_ptr<TElPKCS11ObjectEraLock> FEraLock = std::make_shared<TElPKCS11ObjectEraLock>();
  TElPKCS11Module* FModule;
  UString FManufacturerID, FSlotDescription;
  uint8_t FHWVersion[2] = {}, FFWVersion[2] = {};
  bool FTokenPresent = false;
  int32_t FLoggedIn = 0;
  UString FTokenLabel, FTokenManID, FTokenModel, FTokenSerial;
  CK_ULONG_VALUE FTokenFlags = 0;
  std::vector<CK_ULONG_VALUE> FSupportedPKCS11Mechanisms;
  std::vector<std::unique_ptr<TPKCS11MechanismInfo>> FSupportedPKCS11MechanismInfos;
  bool FAutoRefreshSupportedAlgorithms = false;
  bool FReadOnly = false;
  uint8_t FTokenHWVersion[2] = {}, FTokenFWVersion[2] = {};
};

// The library parameters that NSS's soft token reads from its initialize arguments. With Enabled
// set, the module is initialised with the record that carries them.
class TElPKCS11NSSParams {
 public:
  bool Enabled = false;
  // The database folder ("sql:/path" for the SQLite databases) and the file name prefixes.
  UString ConfigDir;
  UString CertPrefix;
  UString KeyPrefix;
  UString SecmodName;
  bool ReadOnly = false;
  bool NoCertDB = false;
  bool NoModDB = false;
  bool ForceOpen = false;
  // Added as they stand after the rest (name='value' pairs of the module's own syntax).
  UString ExtraParameters;

  void Assign(const TElPKCS11NSSParams& source) { *this = source; }
  // configdir='…' certPrefix='…' keyPrefix='…' secmod='…' flags=… (a quote or backslash inside a
  // value is escaped with a backslash).
  std::string LibraryParameters() const;
};

// How LoadModule loads a module it does not hold yet. Zero platform sizes take the host's; a
// module is only ever called with the host's ABI, so other sizes are refused.
struct TPKCS11LoadOptions {
  TSBPKCS11ProcAccess ProcAccess = ppaAuto;
  bool TrySingleThreadedMode = true;
  bool AutoRefreshSlotInfo = false;
  bool PreserveSettingsIfExists = false;
  // The module is initialised only while a session is in use (see the session's AcquireSession).
  bool OnDemandMode = false;
  // Not owned; with Enabled, C_Initialize gets the library parameters.
  const TElPKCS11NSSParams* NSSParams = nullptr;
  bool NoImplicitSlotInfoUpdates = false;
  int32_t PlatformPointerSize = 0;
  int32_t PlatformLongIntSize = 0;
  int32_t PlatformAlignment = 0;
  // A check only: the alignment the module's function list shows must be the host's.
  bool AutoDetectStructAlignment = false;
};

// The module's entry points, indexed as the function-name table.
using TPKCS11FuncArray = void* [PKCS11FunctionCount];

// A loaded module, shared through the module list.
class TElPKCS11Module {
 public:
  ~TElPKCS11Module();
  TElPKCS11Module(const TElPKCS11Module&) = delete;
  TElPKCS11Module& operator=(const TElPKCS11Module&) = delete;

  int32_t GetSlotCount() const { return static_cast<int32_t>(FSlotList.size()); }
  TElPKCS11SlotInfo* GetSlot(int32_t index) const { return FSlotList.at(static_cast<size_t>(index)).get(); }
  int32_t GetSessionCount() const;
  TElPKCS11SessionInfo* GetSession(int32_t index) const;
  TElPKCS11SessionInfo* GetSessionByHandle(CK_ULONG_VALUE handle) const;

  // Opens a serial session (read-write unless readOnly) owned by the module; see the session.
  TElPKCS11SessionInfo* OpenSession(int32_t slotIndex, bool readOnly);
  TElPKCS11SessionInfo* OpenSessionEx(int32_t slotIndex, bool readOnly, TElPKCS11Consumer* consumer,
                                      bool requestNotifications);
  // Closes the session (without logging out) and frees it; what the session's Close answered
  // (false when it was closed already or not this module's).
  bool CloseSession(TElPKCS11SessionInfo* session);
  void InitToken(int32_t slotIndex, const UString& pin, const UString& tokenLabel);
  void ReleaseSlots();

  // On-demand mode: initialise the module again for a use (the same C_Initialize attempts as the
  // load, the slots read again; "Number of available slots changed" when their number differs),
  // and finalise it after. Both do nothing when the module already is in that state, and
  // FinalModule does nothing while an on-demand use is running.
  void InitModule();
  void FinalModule();
  // One use of an on-demand module: the first initialises it (as InitModule), the last to end
  // finalises it. The count and the module's state change as one step, so that no thread ever
  // finalises the module while another is inside one of its calls, and no two threads
  // initialise it at once.
  void BeginOnDemandUse();
  void EndOnDemandUse();
  // A use that begins only when the module is initialised already (someone else's use keeps it
  // so); false, and nothing to end, when it is not.
  bool TryBeginOnDemandUse();
  int32_t OnDemandUses() const;
  // Copies the platform parameters into both initialize-arguments records.
  void InitStructs();

  // The entry point at index, or nullptr (only in relaxed access mode).
  void* Function(int32_t index) const { return FFuncArray[static_cast<size_t>(index)]; }
  template <class F>
  F Fn(int32_t index) const {
    void* p = Function(index);
    if (!p) PKCS11CheckError(index, CKR_FUNCTION_NOT_SUPPORTED);
    return reinterpret_cast<F>(p);
  }

  const UString& ProviderDescription() const { return FProviderDescription; }
  void SetProviderDescription(const UString& v) { FProviderDescription = v; }
  const ByteArray& UniqueID() const { return FUniqueID; }
  const std::string& Name() const { return FName; }
  // A count the module announces (slots, mechanisms) sizes an allocation: above kMaxAnnouncedCount,
  // which no real token reaches, it is refused with an EElPKCS11Error (-1) naming the module and
  // the function. `what` names the counted things ("slots").
  static constexpr CK_ULONG_VALUE kMaxAnnouncedCount = 65536;
  void CheckAnnouncedCount(int32_t function, CK_ULONG_VALUE count, const char* what) const;
  // What the module list keys the module by: the file the loader opened ("device:inode").
  const std::string& FileIdentity() const { return FFileIdentity; }
  // The loader's handle of the library; null once it is unloaded.
  void* HLib() const;
  // Another reference to the loaded library, which keeps it mapped while held (a thread that may
  // still be inside the module after its users released it); null when that fails.
  std::shared_ptr<TDynamicLibrary> PinLibrary() const;
  int32_t UseCount() const { return FUseCount.load(); }
  bool Initialized() const { return FInit.load(); }
  bool OnDemandMode() const { return FOnDemandMode; }
  // Kept for callers that set it; ProcAccess decides where the entry points come from.
  bool UseGetFunctionList() const { return FUseGetFunctionList; }
  void SetUseGetFunctionList(bool v) { FUseGetFunctionList = v; }
  TSBPKCS11ProcAccess ProcAccess() const { return FProcAccess; }
  bool AutoDetectStructAlignment() const { return FAutoDetectStructAlignment; }
  int32_t PlatformPointerSize() const { return FPlatformPointerSize; }
  int32_t PlatformLongIntSize() const { return FPlatformLongIntSize; }
  int32_t PlatformAlignment() const { return FPlatformAlignment; }
  // The library-parameters text C_Initialize was given (empty without).
  const std::string& NSSLibraryParams() const { return FNSSLibraryParams; }
  // What the last successful C_Initialize was given: 0 the record with callbacks and
  // CKF_OS_LOCKING_OK, 1 without callbacks, 2 the all-zero record, 3 NULL.
  int32_t InitAttempt() const { return FInitAttempt; }

 private:
  friend class TElPKCS11ModuleList;
  friend class TElPKCS11SessionInfo;
  TElPKCS11Module();
  void GetFunctionList();
  // The C_Initialize attempts, then C_GetInfo and the version check; raises the fatal-error
  // module error (the module finalised) on failure.
  void Initialize(bool trySingleThreaded, bool startWithNull);
  // C_GetSlotList twice; the identifiers in the module's order.
  std::vector<CK_ULONG_VALUE> ReadSlotIDs();
  void ReadSlots(bool autoRefresh, bool noImplicitUpdates);
  void Finalize();
  void AddSession(std::unique_ptr<TElPKCS11SessionInfo> session);
  std::unique_ptr<TElPKCS11SessionInfo> TakeSession(TElPKCS11SessionInfo* session);

  std::unique_ptr<TDynamicLibrary> FLib;
  std::atomic<int32_t> FUseCount{0};
  std::string FName, FFileIdentity;
  std::atomic<bool> FInit{false};
  // Guards FInit's changes, the initialisation and the slot scan that goes with it, and the
  // count of on-demand uses.
  mutable std::recursive_mutex FStateLock;
  int32_t FOnDemandUses = 0;
  // C_Initialize answered CKR_OK: the module is ours to finalise. One that answered
  // CKR_CRYPTOKI_ALREADY_INITIALIZED belongs to someone else in the process and is never finalised.
  bool FInitializedHere = false;
  mutable std::mutex FSessionLock;
  std::vector<std::unique_ptr<TElPKCS11SessionInfo>> FSessionList;
  std::vector<std::unique_ptr<TElPKCS11SlotInfo>> FSlotList;
  ByteArray FUniqueID;
  bool FAutoRefreshSlotInfo = true;
  bool FNoImplicitSlotInfoUpdates = false;
  bool FOnDemandMode = false;
  bool FUseGetFunctionList = true;
  TSBPKCS11ProcAccess FProcAccess = ppaAuto;
  bool FAutoDetectStructAlignment = false;
  int32_t FPlatformPointerSize, FPlatformLongIntSize, FPlatformAlignment;
  std::unique_ptr<TPKCS11InitializeArgs> FInitArgs;
  std::unique_ptr<TPKCS11NSSInitializeArgs> FInitArgsNSS;
  // The record C_Initialize is given; null when the module had to be initialised with NULL.
  TPKCS11InitializeArgs* FActualInitArgs = nullptr;
  std::string FNSSLibraryParams;
  int32_t FInitAttempt = -1;
  UString FProviderDescription;
  TPKCS11FuncArray FFuncArray = {};
};

// The process-wide registry of loaded modules. A module is shared by the file the loader opened,
// so every spelling of one library (a bare name found through the library path, a symlink, "..")
// is one module. Each module has a loading lock of its own, held over the search, the load and
// the initialisation, so two threads loading one module at once load it once, while a module
// slow to initialise holds up no one loading another.
class TElPKCS11ModuleList {
 public:
  TElPKCS11ModuleList() = default;
  // Finalizes and unloads what is still listed.
  ~TElPKCS11ModuleList();
  TElPKCS11ModuleList(const TElPKCS11ModuleList&) = delete;
  TElPKCS11ModuleList& operator=(const TElPKCS11ModuleList&) = delete;

  // The shared module for moduleName (a path, a bare library name, or a name of the module-name
  // table), loaded, initialized and with its slots read on first use. Raises
  // EElPKCS11ModuleError on load and initialization failures (the loader's reason appended to
  // the message); nothing stays loaded or listed then.
  TElPKCS11Module* LoadModule(const std::string& moduleName, const TPKCS11LoadOptions& options = {});
  TElPKCS11Module* LoadModule(const UString& moduleName, const TPKCS11LoadOptions& options = {});
  // One use less; the last finalizes the module and unloads it.
  void UnloadModule(TElPKCS11Module* module);
  // Unloads every module whatever its use count.
  void ClearList();
  int32_t ModuleCount();
  TElPKCS11Module* Modules(int32_t index);

 private:
  void Reuse(TElPKCS11Module* m, const TPKCS11LoadOptions& options);
  std::vector<std::unique_ptr<TElPKCS11Module>> FList;
  TElSharedResource FRes;
  // The loading lock of each module, by the identity of its file.
  std::mutex FLoadLocksLock;
  std::map<std::string, std::shared_ptr<std::mutex>> FLoadLocks;
};

// The process's module list. It is never destroyed: at process exit a module's own globals may
// already be gone, and a C_Finalize then reads freed memory. Users unload their modules while the
// program still runs.
TElPKCS11ModuleList& PKCS11ModuleList();

}  // namespace selvaro

#include "security/pkcs11/SBPKCS11Session.h"
