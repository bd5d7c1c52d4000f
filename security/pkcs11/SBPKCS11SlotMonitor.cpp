#include "security/pkcs11/SBPKCS11SlotMonitor.h"

#include <chrono>

#include "security/pkcs11/internal/PKCS11Functions.h"

namespace selvaro {

using namespace pkcs11;

TElPKCS11SlotEventMonitor::TElPKCS11SlotEventMonitor(TElPKCS11Module* module, TSBPKCS11SlotEventMonitoringMode mode,
                                                     int32_t delayMs, TReport report)
    : FModule(module), FMode(mode), FDelay(delayMs), FReport(std::move(report)) {
  for (int32_t i = 0; i < module->GetSlotCount(); ++i) FSlotIDs.push_back(module->GetSlot(i)->SlotID());
  if (FMode == semSynchronous)
    for (CK_ULONG_VALUE id : FSlotIDs) {
      TTokenState state;
      if (ReadState(id, state)) FStates[id] = state;
    }
  FThread = std::thread([this] { Run(); });
}

TElPKCS11SlotEventMonitor::~TElPKCS11SlotEventMonitor() { Stop(); }

void TElPKCS11SlotEventMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

bool TElPKCS11SlotEventMonitor::Wait(int32_t ms) {
  std::unique_lock<std::mutex> lock(FLock);
  FWake.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)), [this] { return FStopping; });
  return !FStopping;
}

// Read into records of the thread's own: the slot objects belong to the module's users.
bool TElPKCS11SlotEventMonitor::ReadState(CK_ULONG_VALUE slotID, TTokenState& state) {
  TElPKCS11Module* m = FModule;
  TPKCS11SlotInfo slot(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
  TPKCS11TokenInfo token(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
  CK_RV rv = m->Fn<FnGetSlotInfo>(fiC_GetSlotInfo)(static_cast<CK_ULONG>(slotID), slot.GetPointer());
  if (rv == CKR_OK) rv = m->Fn<FnGetTokenInfo>(fiC_GetTokenInfo)(static_cast<CK_ULONG>(slotID), token.GetPointer());
  if (rv == CKR_OK) {
    token.Deserialize();
    state.Present = true;
    state.Label = GetPKCS11String(token._label);
    state.Serial = GetPKCS11String(token.serialNumber);
    state.Initialized = (token.flags & CKF_TOKEN_INITIALIZED) != 0;
    return true;
  }
  if (TElPKCS11SlotInfo::IsTokenAbsentAnswer(rv)) {
    state = TTokenState{};
    return true;
  }
  return false;  // nothing known this round (a module finalised between on-demand uses)
}

void TElPKCS11SlotEventMonitor::PollSynchronous() {
  for (CK_ULONG_VALUE id : FSlotIDs) {
    TTokenState now;
    if (!ReadState(id, now)) continue;
    auto known = FStates.find(id);
    const bool changed = known != FStates.end() && !(known->second == now);
    FStates[id] = now;
    if (changed) FReport(id);
  }
}

void TElPKCS11SlotEventMonitor::PollStandard() {
  auto wait = reinterpret_cast<FnWaitForSlotEvent>(FModule->Function(fiC_WaitForSlotEvent));
  // Every event the module holds is reported before the thread rests.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FStopping) return;
    }
    CK_ULONG slot = 0;
    if (!wait || wait(CKF_DONT_BLOCK, &slot, nullptr) != CKR_OK) return;
    FReport(slot);
  }
}

void TElPKCS11SlotEventMonitor::Run() {
  for (;;) {
    try {
      if (FMode == semSynchronous)
        PollSynchronous();
      else
        PollStandard();
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
    if (!Wait(FMode == semSynchronous ? FDelay : 500)) return;
  }
}

}  // namespace selvaro
