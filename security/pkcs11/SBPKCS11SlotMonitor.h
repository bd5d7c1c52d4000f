// Slot events of a module, watched on a thread of their own: a token put in, taken out or
// initialised in place.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {

enum TSBPKCS11SlotEventMonitoringMode : int32_t { semNoMonitoring, semStandard, semSynchronous };

// semStandard asks the module for its slot events (C_WaitForSlotEvent without blocking), reports
// a round's events once per slot, and waits 500 ms whenever there is none; a module without that
// function (or that answers CKR_FUNCTION_NOT_SUPPORTED) is polled as semSynchronous does, every
// 500 ms. semSynchronous reads every slot's information each round and reports the slots whose
// token came, went or was initialised since the round before, then waits the delay. Reports run
// on the monitoring thread. Ordinary errors of a round are swallowed. The module must stay loaded
// until Stop has returned, except that a module which blocks in C_WaitForSlotEvent despite
// CKF_DONT_BLOCK is left to return on its own: Stop does not wait for it (the thread keeps the
// library mapped and reports nothing more; the use of an on-demand module it held is given back),
// and such a module is polled from then on.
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

  // Asks the thread to end and waits for it; a wait between rounds ends at once, and so does a
  // module call that does not honour CKF_DONT_BLOCK.
  void Stop();
  TSBPKCS11SlotEventMonitoringMode Mode() const { return FMode; }

 private:
  struct TShared;
  TSBPKCS11SlotEventMonitoringMode FMode;
  // What the thread uses: shared, so that a thread left inside the module outlives the monitor.
  std::shared_ptr<TShared> FShared;
  std::thread FThread;
};

}  // namespace selvaro
