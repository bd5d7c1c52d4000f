#include "security/pkcs11/SBPKCS11SlotMonitor.h"

#include <algorithm>
#include <chrono>

#include "platform/dl/SelvaroDl.h"
#include "security/pkcs11/internal/PKCS11Functions.h"

namespace selvaro {

using namespace pkcs11;

namespace {

// What tells one token from another in a slot.
struct TTokenState {
  bool Present = false;
  UString Label, Serial;
  bool Initialized = false;
  bool operator==(const TTokenState&) const = default;
};

// A C_WaitForSlotEvent that takes this long did not honour CKF_DONT_BLOCK.
constexpr auto kBlockingCall = std::chrono::seconds(2);

// The events taken from the module in one round at most; a module with more (one that answers
// every call with an event) is asked again after the rest between rounds.
constexpr int kEventsPerRound = 32;

}  // namespace

struct TElPKCS11SlotEventMonitor::TShared {
  TElPKCS11Module* Module = nullptr;
  TSBPKCS11SlotEventMonitoringMode Mode = semNoMonitoring;
  int32_t Delay = 0;
  TReport Report;
  FnWaitForSlotEvent WaitFn = nullptr;
  // Polled as semSynchronous does (a module without usable slot events).
  bool Polling = false;
  std::vector<CK_ULONG_VALUE> SlotIDs;
  std::map<CK_ULONG_VALUE, TTokenState> States;
  std::shared_ptr<TDynamicLibrary> Pin;

  std::mutex Lock;
  std::condition_variable Wake;
  bool Stopping = false;
  bool InModuleWait = false;
  // The thread holds a use of an on-demand module for the call it is in.
  bool HoldsUse = false;
  bool Reporting = false;
  // Stop went on without the thread, which was inside the module: the module is not ours to
  // touch any more.
  bool Left = false;

  bool ReadState(CK_ULONG_VALUE slotID, TTokenState& state);
  bool Known(CK_ULONG_VALUE slotID) const;
  // Reports the slots whose token changed since they were last read, except those in skip.
  void PollSlots(const std::vector<CK_ULONG_VALUE>& skip = {});
  // An on-demand module is called only within a use that keeps it initialised; false when it is
  // not initialised now (a round with nothing to ask).
  bool BeginModuleUse();
  void EndModuleUse();
  // False when stopping; the call of the module runs outside the lock.
  bool PollEvents();
  // Runs the report unless stopping; false when stopping.
  bool Deliver(CK_ULONG_VALUE slotID);
  bool Rest(int32_t ms);
  static void Run(std::shared_ptr<TShared> self);
};

// Read into records of the thread's own: the slot objects belong to the module's users.
bool TElPKCS11SlotEventMonitor::TShared::ReadState(CK_ULONG_VALUE slotID, TTokenState& state) {
  TElPKCS11Module* m = Module;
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

bool TElPKCS11SlotEventMonitor::TShared::Deliver(CK_ULONG_VALUE slotID) {
  {
    std::lock_guard<std::mutex> lock(Lock);
    if (Stopping) return false;
    Reporting = true;
  }
  try {
    Report(slotID);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Reporting = false;
    }
    Wake.notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(Lock);
    Reporting = false;
  }
  Wake.notify_all();
  return true;
}

bool TElPKCS11SlotEventMonitor::TShared::Known(CK_ULONG_VALUE slotID) const {
  return std::find(SlotIDs.begin(), SlotIDs.end(), slotID) != SlotIDs.end();
}

bool TElPKCS11SlotEventMonitor::TShared::BeginModuleUse() {
  return !Module->OnDemandMode() || Module->TryBeginOnDemandUse();
}

void TElPKCS11SlotEventMonitor::TShared::EndModuleUse() {
  if (Module->OnDemandMode()) Module->EndOnDemandUse();
}

void TElPKCS11SlotEventMonitor::TShared::PollSlots(const std::vector<CK_ULONG_VALUE>& skip) {
  if (!BeginModuleUse()) return;
  struct TEnd {
    TShared* Self;
    ~TEnd() { Self->EndModuleUse(); }
  } end{this};
  for (CK_ULONG_VALUE id : SlotIDs) {
    TTokenState now;
    if (!ReadState(id, now)) continue;
    auto known = States.find(id);
    const bool changed = known != States.end() && !(known->second == now);
    States[id] = now;
    if (changed && std::find(skip.begin(), skip.end(), id) == skip.end() && !Deliver(id)) return;
  }
}

bool TElPKCS11SlotEventMonitor::TShared::PollEvents() {
  // The events the module holds are taken before the thread rests, up to a round's worth, and
  // reported once per slot when the round ends (a slot the module names again and again is one
  // report, made after its last event). A slot the module never listed is no event of ours; a
  // round that met one, or that the module filled to the bound, may hide a real change among
  // what it skipped, so the slots are read too and a change not reported yet is reported from
  // what they show.
  std::vector<CK_ULONG_VALUE> events;
  bool doubtful = false;
  for (int taken = 0;; ++taken) {
    if (taken == kEventsPerRound) {
      doubtful = true;
      break;
    }
    if (!BeginModuleUse()) break;
    {
      std::lock_guard<std::mutex> lock(Lock);
      if (Stopping) {
        EndModuleUse();
        return false;
      }
      InModuleWait = true;
      HoldsUse = Module->OnDemandMode();
    }
    CK_ULONG slot = 0;
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = WaitFn(CKF_DONT_BLOCK, &slot, nullptr);
    const bool blocked = std::chrono::steady_clock::now() - start >= kBlockingCall;
    {
      std::lock_guard<std::mutex> lock(Lock);
      InModuleWait = false;
      // Stop went on without this thread, and gave its use back: nothing here may be used but
      // what it shares.
      if (Left) return false;
      HoldsUse = false;
      if (Stopping) {
        EndModuleUse();
        return false;
      }
    }
    EndModuleUse();
    Wake.notify_all();
    if (rv == CKR_FUNCTION_NOT_SUPPORTED || blocked) Polling = true;
    if (rv != CKR_OK) break;
    if (!Known(slot)) {
      doubtful = true;
      continue;
    }
    if (std::find(events.begin(), events.end(), slot) == events.end()) events.push_back(slot);
    if (Polling) break;
  }
  for (CK_ULONG_VALUE id : events)
    if (!Deliver(id)) return false;
  // What the reported slots show now is the baseline a later reading compares with.
  if (doubtful) {
    PollSlots(events);
  } else if (!events.empty() && BeginModuleUse()) {
    for (CK_ULONG_VALUE id : events) {
      TTokenState now;
      if (ReadState(id, now)) States[id] = now;
    }
    EndModuleUse();
  }
  return true;
}

bool TElPKCS11SlotEventMonitor::TShared::Rest(int32_t ms) {
  std::unique_lock<std::mutex> lock(Lock);
  Wake.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)), [this] { return Stopping; });
  return !Stopping;
}

void TElPKCS11SlotEventMonitor::TShared::Run(std::shared_ptr<TShared> self) {
  for (;;) {
    try {
      if (self->Polling) {
        self->PollSlots();
      } else if (!self->PollEvents()) {
        return;
      }
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
    if (!self->Rest(self->Mode == semSynchronous ? self->Delay : 500)) return;
  }
}

TElPKCS11SlotEventMonitor::TElPKCS11SlotEventMonitor(TElPKCS11Module* module, TSBPKCS11SlotEventMonitoringMode mode,
                                                     int32_t delayMs, TReport report)
    : FMode(mode), FShared(std::make_shared<TShared>()) {
  TShared& s = *FShared;
  s.Module = module;
  s.Mode = mode;
  s.Delay = delayMs;
  s.Report = std::move(report);
  for (int32_t i = 0; i < module->GetSlotCount(); ++i) s.SlotIDs.push_back(module->GetSlot(i)->SlotID());
  if (mode == semStandard) {
    s.WaitFn = reinterpret_cast<FnWaitForSlotEvent>(module->Function(fiC_WaitForSlotEvent));
    s.Pin = module->PinLibrary();
  }
  s.Polling = mode == semSynchronous || !s.WaitFn;
  // The baseline is read now, also for a standard monitor that may have to poll later.
  for (CK_ULONG_VALUE id : s.SlotIDs) {
    TTokenState state;
    if (s.ReadState(id, state)) s.States[id] = state;
  }
  FThread = std::thread(&TShared::Run, FShared);
}

TElPKCS11SlotEventMonitor::~TElPKCS11SlotEventMonitor() { Stop(); }

void TElPKCS11SlotEventMonitor::Stop() {
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    // Stopped from one of its own reports: the thread ends when the report returns.
    std::lock_guard<std::mutex> lock(FShared->Lock);
    FShared->Stopping = true;
    FThread.detach();
    return;
  }
  bool leave = false, giveBack = false;
  {
    std::unique_lock<std::mutex> lock(FShared->Lock);
    FShared->Stopping = true;
    FShared->Wake.notify_all();
    // A report under way ends first; a module call that ignores CKF_DONT_BLOCK is not waited for.
    FShared->Wake.wait(lock, [&] { return !FShared->Reporting; });
    leave = FShared->InModuleWait && FShared->Pin;
    FShared->Left = leave;
    giveBack = leave && FShared->HoldsUse;
    FShared->HoldsUse = false;
  }
  // The use the thread holds inside the module ends here, so an on-demand module is finalised as
  // it would be without the monitor (which is also how PKCS#11 ends a blocking wait). Outside
  // the lock: the thread takes it when the call returns.
  if (giveBack) FShared->Module->EndOnDemandUse();
  if (leave)
    FThread.detach();
  else
    FThread.join();
}

}  // namespace selvaro
