// A loaded PKCS#11 module and the process-wide list that shares modules by their real path; the
// module's slots, sessions and token objects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dl/SelvaroDl.h"
#include "security/base/SBSharedResource.h"
#include "security/base/SBTypes.h"
#include "security/pkcs11/SBPKCS11Base.h"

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
  virtual void UpdateContents(TElPKCS11SessionInfo* session) = 0;
  virtual ByteArray GetUniqueID() = 0;
};

// One slot of a module, with the token's texts as of the last refresh.
class TElPKCS11SlotInfo {
 public:
  TElPKCS11SlotInfo(TElPKCS11Module* module, CK_ULONG_VALUE slotID);
  ~TElPKCS11SlotInfo();
  TElPKCS11SlotInfo(const TElPKCS11SlotInfo&) = delete;
  TElPKCS11SlotInfo& operator=(const TElPKCS11SlotInfo&) = delete;

  // Reads slot and token information. Token-absent answers (0x3, 0x5, 0x6, 0x30, 0x32, 0xE0,
  // 0xE1) clear TokenPresent; any other failure raises EElPKCS11Error naming C_GetSlotInfo.
  void Refresh();
  void RefreshSlot();
  // Never raises for module errors: a failed list call keeps the old lists.
  void RefreshSupportedAlgorithms();
  bool PinNeeded() const { return (FTokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0; }

  void AddConsumer(TElPKCS11Consumer* consumer);
  void RemoveConsumer(TElPKCS11Consumer* consumer);
  int32_t ConsumerCount() const { return static_cast<int32_t>(FConsumers.size()); }
  TElPKCS11Consumer* Consumers(int32_t index) const { return FConsumers.at(static_cast<size_t>(index)); }

  CK_ULONG_VALUE SlotID() const { return FSlotID; }
  TElPKCS11Module* Module() const { return FModule; }
  const UString& SlotManufacturerID() const { return FManufacturerID; }
  const UString& SlotDescription() const { return FSlotDescription; }
  uint8_t SlotHardwareVersionHi() const { return FHWVersion[0]; }
  uint8_t SlotHardwareVersionLo() const { return FHWVersion[1]; }
  uint8_t SlotFirmwareVersionHi() const { return FFWVersion[0]; }
  uint8_t SlotFirmwareVersionLo() const { return FFWVersion[1]; }
  bool TokenPresent() const { return FTokenPresent; }
  const UString& TokenLabel() const { return FTokenLabel; }
  const UString& TokenManufacturerID() const { return FTokenManID; }
  const UString& TokenModel() const { return FTokenModel; }
  const UString& TokenSerial() const { return FTokenSerial; }
  CK_ULONG_VALUE TokenFlags() const { return FTokenFlags; }
  uint8_t TokenHardwareVersionHi() const { return FTokenHWVersion[0]; }
  uint8_t TokenHardwareVersionLo() const { return FTokenHWVersion[1]; }
  uint8_t TokenFirmwareVersionHi() const { return FTokenFWVersion[0]; }
  uint8_t TokenFirmwareVersionLo() const { return FTokenFWVersion[1]; }
  bool LoggedIn() const { return FLoggedIn > 0; }
  int32_t LoginCount() const { return FLoggedIn; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool v) { FReadOnly = v; }
  bool AutoRefreshSupportedAlgorithms() const { return FAutoRefreshSupportedAlgorithms; }
  void SetAutoRefreshSupportedAlgorithms(bool v) { FAutoRefreshSupportedAlgorithms = v; }
  int32_t SupportedPKCS11MechanismCount() const { return static_cast<int32_t>(FSupportedPKCS11Mechanisms.size()); }
  CK_ULONG_VALUE GetSupportedPKCS11Mechanism(int32_t index) const {
    return FSupportedPKCS11Mechanisms.at(static_cast<size_t>(index));
  }
  const TPKCS11MechanismInfo& GetSupportedPKCS11MechanismInfo(int32_t index) const {
    return *FSupportedPKCS11MechanismInfos.at(static_cast<size_t>(index));
  }

 private:
  friend class TElPKCS11SessionInfo;
  void DoRefresh(bool withToken);
  CK_ULONG_VALUE FSlotID;
  std::vector<TElPKCS11Consumer*> FConsumers;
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

// How LoadModule loads a module it does not hold yet. Zero platform sizes take the host's; a
// module is only ever called with the host's ABI, so other sizes are refused.
struct TPKCS11LoadOptions {
  TSBPKCS11ProcAccess ProcAccess = ppaAuto;
  bool TrySingleThreadedMode = true;
  bool AutoRefreshSlotInfo = false;
  bool PreserveSettingsIfExists = false;
  bool NoImplicitSlotInfoUpdates = false;
  int32_t PlatformPointerSize = 0;
  int32_t PlatformLongIntSize = 0;
  int32_t PlatformAlignment = 0;
  // A check only: the alignment the module's function list shows must be the host's.
  bool AutoDetectStructAlignment = false;
};

// A loaded module, shared through the module list.
class TElPKCS11Module {
 public:
  ~TElPKCS11Module();
  TElPKCS11Module(const TElPKCS11Module&) = delete;
  TElPKCS11Module& operator=(const TElPKCS11Module&) = delete;

  int32_t GetSlotCount() const { return static_cast<int32_t>(FSlotList.size()); }
  TElPKCS11SlotInfo* GetSlot(int32_t index) const { return FSlotList.at(static_cast<size_t>(index)).get(); }
  int32_t GetSessionCount() const { return static_cast<int32_t>(FSessionList.size()); }
  TElPKCS11SessionInfo* GetSession(int32_t index) const { return FSessionList.at(static_cast<size_t>(index)).get(); }
  TElPKCS11SessionInfo* GetSessionByHandle(CK_ULONG_VALUE handle) const;

  // Opens a serial session (read-write unless readOnly) owned by the module; see the session.
  TElPKCS11SessionInfo* OpenSession(int32_t slotIndex, bool readOnly);
  TElPKCS11SessionInfo* OpenSessionEx(int32_t slotIndex, bool readOnly, TElPKCS11Consumer* consumer,
                                      bool requestNotifications);
  // Closes the session (without logging out) and frees it.
  void CloseSession(TElPKCS11SessionInfo* session);
  void InitToken(int32_t slotIndex, const UString& pin, const UString& tokenLabel);
  void ReleaseSlots();

  // The entry point at index, or nullptr (only in relaxed access mode).
  void* Function(int32_t index) const { return FFuncArray[static_cast<size_t>(index)]; }
  template <class F>
  F Fn(int32_t index) const {
    void* p = Function(index);
    if (!p) PKCS11CheckError(index, CKR_FUNCTION_NOT_SUPPORTED);
    return reinterpret_cast<F>(p);
  }

  const UString& ProviderDescription() const { return FProviderDescription; }
  const ByteArray& UniqueID() const { return FUniqueID; }
  const std::string& Name() const { return FName; }
  const std::string& RealPath() const { return FRealPath; }
  int32_t UseCount() const { return FUseCount; }
  bool Initialized() const { return FInit; }
  TSBPKCS11ProcAccess ProcAccess() const { return FProcAccess; }
  int32_t PlatformPointerSize() const { return FPlatformPointerSize; }
  int32_t PlatformLongIntSize() const { return FPlatformLongIntSize; }
  int32_t PlatformAlignment() const { return FPlatformAlignment; }
  // What the last successful C_Initialize was given: 0 the record with callbacks and
  // CKF_OS_LOCKING_OK, 1 without callbacks, 2 the all-zero record, 3 NULL.
  int32_t InitAttempt() const { return FInitAttempt; }

 private:
  friend class TElPKCS11ModuleList;
  TElPKCS11Module();
  void GetFunctionList();
  void Initialize(bool trySingleThreaded);
  void ReadSlots(bool autoRefresh, bool noImplicitUpdates);
  void Finalize();

  std::unique_ptr<TDynamicLibrary> FLib;
  int32_t FUseCount = 0;
  std::string FName, FRealPath;
  bool FInit = false;
  std::vector<std::unique_ptr<TElPKCS11SessionInfo>> FSessionList;
  std::vector<std::unique_ptr<TElPKCS11SlotInfo>> FSlotList;
  ByteArray FUniqueID;
  bool FAutoRefreshSlotInfo = true;
  bool FNoImplicitSlotInfoUpdates = false;
  TSBPKCS11ProcAccess FProcAccess = ppaAuto;
  bool FAutoDetectStructAlignment = false;
  int32_t FPlatformPointerSize, FPlatformLongIntSize, FPlatformAlignment;
  int32_t FInitAttempt = -1;
  UString FProviderDescription;
  void* FFuncArray[PKCS11FunctionCount] = {};
};

// The process-wide registry of loaded modules. A module is shared by its canonical path, so two
// spellings of one file (a symlink, "..") load it once.
class TElPKCS11ModuleList {
 public:
  TElPKCS11ModuleList() = default;
  // Finalizes and unloads what is still listed.
  ~TElPKCS11ModuleList();
  TElPKCS11ModuleList(const TElPKCS11ModuleList&) = delete;
  TElPKCS11ModuleList& operator=(const TElPKCS11ModuleList&) = delete;

  // The shared module for moduleName (a path, or a name of the module-name table), loaded,
  // initialized and with its slots read on first use. Raises EElPKCS11ModuleError on load and
  // initialization failures; nothing stays loaded or listed then.
  TElPKCS11Module* LoadModule(const std::string& moduleName, const TPKCS11LoadOptions& options = {});
  TElPKCS11Module* LoadModule(const UString& moduleName, const TPKCS11LoadOptions& options = {});
  // One use less; the last finalizes the module and unloads it.
  void UnloadModule(TElPKCS11Module* module);
  // Unloads every module whatever its use count.
  void ClearList();
  int32_t ModuleCount();
  TElPKCS11Module* Modules(int32_t index);

 private:
  std::vector<std::unique_ptr<TElPKCS11Module>> FList;
  TElSharedResource FRes;
};

// The process's module list. It is never destroyed: at process exit a module's own globals may
// already be gone, and a C_Finalize then reads freed memory. Users unload their modules while the
// program still runs.
TElPKCS11ModuleList& PKCS11ModuleList();

}  // namespace selvaro

#include "security/pkcs11/SBPKCS11Session.h"
