// Slot events of a module, watched on a thread of their own: a token put in, taken out or
// initialised in place.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {

enum TSBPKCS11SlotEventMonitoringMode : int32_t { semNoMonitoring, semStandard, semSynchronous };

// semStandard asks the module for its slot events (C_WaitForSlotEvent without blocking) and waits
// 500 ms whenever there is none; semSynchronous reads every slot's information each round and
// reports the slots whose token came, went or was initialised since the round before, then waits
// the delay. Reports run on the monitoring thread. Ordinary errors of a round are swallowed.
// The module must stay loaded until Stop has returned.
class TElPKCS11SlotEventMonitor {
 public:
  using TReport = std::function<void(CK_ULONG_VALUE slotID)>;
  // The slots of semSynchronous are compared with what they show now, read on the caller's thread.
  TElPKCS11SlotEventMonitor(TElPKCS11Module* module, TSBPKCS11SlotEventMonitoringMode mode, int32_t delayMs,
                            TReport report);
  // Stops.
  ~TElPKCS11SlotEventMonitor();
  TElPKCS11SlotEventMonitor(const TElPKCS11SlotEventMonitor&) = delete;
  TElPKCS11SlotEventMonitor& operator=(const TElPKCS11SlotEventMonitor&) = delete;

  // Asks the thread to end and waits for it; a wait between rounds ends at once.
  void Stop();
  TSBPKCS11SlotEventMonitoringMode Mode() const { return FMode; }

 private:
  // What tells one token from another in a slot.
  struct TTokenState {
    bool Present = false;
    UString Label, Serial;
    bool Initialized = false;
    bool operator==(const TTokenState&) const = default;
  };
  bool ReadState(CK_ULONG_VALUE slotID, TTokenState& state);
  void Run();
  void PollStandard();
  void PollSynchronous();
  // Waits for the time or for Stop; false when stopping.
  bool Wait(int32_t ms);

  TElPKCS11Module* FModule;
  TSBPKCS11SlotEventMonitoringMode FMode;
  int32_t FDelay;
  TReport FReport;
  std::vector<CK_ULONG_VALUE> FSlotIDs;
  std::map<CK_ULONG_VALUE, TTokenState> FStates;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopping = false;
  std::thread FThread;
};

}  // namespace selvaro
