// Slot-event monitoring: the scripted module reporting events through C_WaitForSlotEvent and
// changing its tokens under polling, and SoftHSM2 with a token initialised while the storage
// polls. The tests wait for what the monitoring thread does (events, the module's call counts),
// never for a time. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "P11TestSupport.h"
#include "security/base/SBStrUtils.h"
#include "security/pkcs11/SBPKCS11CertStorage.h"

namespace selvaro {
namespace {

using namespace p11test;

// Until pred holds; false after a minute (a hung monitor fails the test instead of hanging it).
bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// OnSlotEvent's calls: the slot's identifier (0 for none) and the thread each ran on.
struct TEvents {
  std::mutex Lock;
  std::vector<std::pair<CK_ULONG_VALUE, std::thread::id>> Seen;
  void Record(TElPKCS11SlotInfo* slot) {
    std::lock_guard<std::mutex> lock(Lock);
    Seen.push_back({slot ? slot->SlotID() : 0, std::this_thread::get_id()});
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(Lock);
    return Seen.size();
  }
  std::vector<std::pair<CK_ULONG_VALUE, std::thread::id>> Copy() {
    std::lock_guard<std::mutex> lock(Lock);
    return Seen;
  }
};

// A thread that runs what is posted to it, in order, as an application's GUI thread does.
class TGuiThread {
 public:
  TGuiThread() : FThread([this] { Run(); }) {}
  ~TGuiThread() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FDone = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  void Post(std::function<void()> call) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FQueue.push_back(std::move(call));
    }
    FWake.notify_all();
  }
  std::thread::id Id() const { return FThread.get_id(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      FWake.wait(lock, [this] { return FDone || !FQueue.empty(); });
      if (FQueue.empty()) return;
      std::function<void()> call = std::move(FQueue.front());
      FQueue.pop_front();
      lock.unlock();
      call();
      lock.lock();
    }
  }
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;
  bool FDone = false;
  std::thread FThread;
};

class SlotMonitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    FStorage.SetDLLName(FakeModule::Path());
    FStorage.SetOnSlotEvent([this](TElPKCS11CertStorage* sender, TElPKCS11SlotInfo* slot) {
      EXPECT_EQ(sender, &FStorage);
      FEvents.Record(slot);
    });
  }
  void TearDown() override {
    FStorage.Close();
    TElPKCS11CertStorage::SetGUIThreadPoster({});
  }
  CK_ULONG_VALUE SlotID(int32_t i) { return FStorage.Module()->GetSlot(i)->SlotID(); }

  FakeModule FFake;
  TElPKCS11CertStorage FStorage;
  TEvents FEvents;
};

// The events the module holds when a round asks are one OnSlotEvent per slot, in the order of
// their first event (slot 0, 1, 0, 0 is slot 0 and slot 1); a later round's event is another. On
// the monitoring thread when the application has no GUI thread to give.
TEST_F(SlotMonitoring, StandardModeReportsARoundsEventsOncePerSlot) {
  FStorage.SetSlotEventMonitoringMode(semStandard);
  EXPECT_TRUE(FStorage.MonitorSlotEvents());
  for (long long slot : {0, 1, 0, 0}) FFake.PushSlotEvent(slot);  // held for the first round
  FStorage.Open();
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 2; }));
  // Two more asks that find nothing: a repeated report would have shown by then.
  long long asked = FFake.Get("wait_calls");
  ASSERT_TRUE(WaitUntil([&] { return FFake.Get("wait_calls") >= asked + 2; }));
  EXPECT_EQ(FEvents.Count(), 2u);
  FFake.PushSlotEvent(0);
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 3; }));
  asked = FFake.Get("wait_calls");
  ASSERT_TRUE(WaitUntil([&] { return FFake.Get("wait_calls") >= asked + 2; }));
  auto seen = FEvents.Copy();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, SlotID(0));
  EXPECT_EQ(seen[1].first, SlotID(1));
  EXPECT_EQ(seen[2].first, SlotID(0));
  for (const auto& e : seen) EXPECT_NE(e.second, std::this_thread::get_id());
  FStorage.StopMonitoringThread();
}

// With a GUI thread, OnSlotEvent runs there; without SynchronizeGUI, on the monitoring thread.
TEST_F(SlotMonitoring, OnTheGuiThreadWhenAsked) {
  TGuiThread gui;
  TElPKCS11CertStorage::SetGUIThreadPoster([&](std::function<void()> call) { gui.Post(std::move(call)); });
  FStorage.SetSlotEventMonitoringMode(semStandard);
  FStorage.Open();
  FFake.PushSlotEvent(1);
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 1; }));
  EXPECT_EQ(FEvents.Copy()[0].second, gui.Id());
  EXPECT_EQ(FEvents.Copy()[0].first, SlotID(1));

  FStorage.SetSynchronizeGUI(false);
  FStorage.StartMonitoringThread(semStandard);
  FFake.PushSlotEvent(0);
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 2; }));
  EXPECT_NE(FEvents.Copy()[1].second, gui.Id());
  EXPECT_NE(FEvents.Copy()[1].second, std::this_thread::get_id());
  FStorage.StopMonitoringThread();
}

// A slot event posted to the GUI thread that runs only after monitoring stopped is dropped.
TEST_F(SlotMonitoring, EventsPostedBeforeStopAreDroppedAfterIt) {
  std::mutex lock;
  std::vector<std::function<void()>> held;
  TElPKCS11CertStorage::SetGUIThreadPoster([&](std::function<void()> call) {
    std::lock_guard<std::mutex> guard(lock);
    held.push_back(std::move(call));
  });
  FStorage.SetSlotEventMonitoringMode(semStandard);
  FStorage.Open();
  FFake.PushSlotEvent(0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return held.size() == 1;
  }));
  FStorage.StopMonitoringThread();
  for (auto& call : held) call();
  EXPECT_EQ(FEvents.Count(), 0u);
}

// Polling: a token put in and taken out is one event each, with the slot refreshed before it.
TEST_F(SlotMonitoring, SynchronousModeReportsEachChangeOnce) {
  FStorage.SetSlotEventMonitoringMode(semSynchronous);
  FStorage.SetSlotEventMonitoringDelay(5);
  FStorage.Open();
  TElPKCS11SlotInfo* second = FStorage.Module()->GetSlot(1);
  EXPECT_FALSE(second->TokenPresent());
  auto rounds = [&](int n) {
    const long long start = FFake.Get("slotinfo_calls");
    return WaitUntil([&] { return FFake.Get("slotinfo_calls") >= start + 2 * n; });
  };
  ASSERT_TRUE(rounds(2));
  EXPECT_EQ(FEvents.Count(), 0u);  // nothing changed
  FFake.Set("present_mask", 3);
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 1; }));
  EXPECT_EQ(FEvents.Copy()[0].first, SlotID(1));
  EXPECT_TRUE(second->TokenPresent());
  ASSERT_TRUE(rounds(3));
  EXPECT_EQ(FEvents.Count(), 1u);
  FFake.Set("present_mask", 1);
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 2; }));
  ASSERT_TRUE(rounds(3));
  EXPECT_EQ(FEvents.Count(), 2u);
  EXPECT_FALSE(second->TokenPresent());
}

// Stopping ends a wait between polls at once, whatever the delay; changing the mode of an open
// storage restarts monitoring in it, and closing stops it.
TEST_F(SlotMonitoring, StoppingNeverWaitsForTheDelay) {
  FStorage.SetSlotEventMonitoringMode(semSynchronous);
  FStorage.SetSlotEventMonitoringDelay(24 * 3600 * 1000);
  FStorage.Open();  // the poller reads the slots once, then waits out the delay
  FStorage.SetSlotEventMonitoringMode(semStandard);  // stops the sleeping poller and starts anew
  FFake.PushSlotEvent(1);
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 1; }));
  FStorage.SetMonitorSlotEvents(false);
  EXPECT_EQ(FStorage.SlotEventMonitoringMode(), semNoMonitoring);
  FStorage.SetMonitorSlotEvents(true);
  EXPECT_EQ(FStorage.SlotEventMonitoringMode(), semStandard);
  FStorage.Close();
}

// A module without slot events (CKR_FUNCTION_NOT_SUPPORTED) is polled in standard mode: a token
// put in and taken out is one event each.
TEST_F(SlotMonitoring, StandardModePollsAModuleWithoutSlotEvents) {
  FFake.Set("wait_unsupported", 1);
  FStorage.SetSlotEventMonitoringMode(semStandard);
  FStorage.Open();
  ASSERT_TRUE(WaitUntil([&] { return FFake.Get("wait_calls") >= 1; }));
  FFake.Set("present_mask", 3);
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 1; }));
  EXPECT_EQ(FEvents.Copy()[0].first, SlotID(1));
  FFake.Set("present_mask", 1);
  ASSERT_TRUE(WaitUntil([&] { return FEvents.Count() == 2; }));
  EXPECT_EQ(FEvents.Copy()[1].first, SlotID(1));
  EXPECT_EQ(FFake.Get("wait_calls"), 1);  // asked once, polled after
  FStorage.StopMonitoringThread();
}

// A module whose C_WaitForSlotEvent has an event on every call, of a slot it never listed or of
// the same listed slot: the monitor takes a bounded number of them at a time and rests between,
// never reports a slot the module did not list, and a token put in meanwhile is reported once.
TEST_F(SlotMonitoring, AFloodOfEventsIsBoundedAndTheRealChangeStillReported) {
  struct Case {
    long long flood;
    const char* what;
  } cases[] = {{1, "a slot never listed"}, {2, "slot 0 on every call"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FFake.Set("present_mask", 1);
    FFake.Set("wait_flood", c.flood);
    FFake.Set("wait_burst_max", 0);
    FStorage.SetSlotEventMonitoringMode(semStandard);
    FStorage.Open();
    const size_t before = FEvents.Count();
    const auto askedAtLeast = [&](long long calls) {
      const long long start = FFake.Get("wait_calls");
      return WaitUntil([&] { return FFake.Get("wait_calls") >= start + calls; });
    };
    ASSERT_TRUE(askedAtLeast(40));
    FFake.Set("present_mask", 3);
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& e : FEvents.Copy())
        if (e.first == SlotID(1)) return true;
      return false;
    }));
    ASSERT_TRUE(askedAtLeast(40));
    FStorage.StopMonitoringThread();
    auto seen = FEvents.Copy();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    size_t none = 0, second = 0;
    for (const auto& e : seen) {
      none += e.first == 0;
      second += e.first == SlotID(1);
    }
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(second, 1u);
    if (c.flood == 2) {
      // The listed slot's events are reported, once a round (a round takes 32 of them), not
      // once an event.
      EXPECT_GT(seen.size(), second);
      EXPECT_LE(seen.size() - second, static_cast<size_t>(FFake.Get("wait_calls") / 32 + 1));
    }
    // Without a rest the flood is one unbroken run of calls (hundreds of thousands a second).
    EXPECT_LE(FFake.Get("wait_burst_max"), 64);
    EXPECT_TRUE(FStorage.Module()->GetSlot(1)->TokenPresent());
    FStorage.Close();
  }
}

// A module that blocks in C_WaitForSlotEvent although asked not to: stopping does not wait for
// the call to return, and the call returns later without reporting anything.
TEST_F(SlotMonitoring, StoppingDoesNotWaitForAModuleThatBlocks) {
  FFake.Set("wait_blocks", 1);
  FStorage.SetSlotEventMonitoringMode(semStandard);
  FStorage.Open();
  ASSERT_TRUE(WaitUntil([&] { return FFake.Get("wait_calls") >= 1; }));
  FStorage.StopMonitoringThread();
  EXPECT_EQ(FFake.Get("wait_returned"), 0);
  FFake.Set("wait_release", 1);
  ASSERT_TRUE(WaitUntil([&] { return FFake.Get("wait_returned") == 1; }));
  EXPECT_EQ(FEvents.Count(), 0u);
}

// An on-demand module whose C_WaitForSlotEvent blocks: a monitor stopped while inside it gives
// back the use of the module it held, so the module is finalised as it would be without the
// monitor (which also ends the blocked call, as PKCS#11 has it) instead of staying initialised
// until the storage closes.
TEST_F(SlotMonitoring, StoppedInsideABlockingWaitLeavesNoUseCounted) {
  FFake.Set("wait_blocks", 1);
  FStorage.SetPKCS11Options(FStorage.PKCS11Options() | StorageOptionBit(pcsoOnDemandMode));
  FStorage.SetSlotEventMonitoringMode(semStandard);
  FStorage.Open();
  TElPKCS11SessionInfo* session = FStorage.OpenSession(0, true);
  // The monitor asks the module only while a use keeps it initialised.
  session->AcquireSession();
  ASSERT_TRUE(WaitUntil([&] { return FFake.Get("wait_calls") >= 1; }));
  session->ReleaseSession();
  EXPECT_EQ(FStorage.Module()->OnDemandUses(), 1);  // the monitor's, inside the module
  EXPECT_TRUE(FStorage.Module()->Initialized());
  const long long finalized = FFake.Get("finalize_calls");
  FStorage.StopMonitoringThread();
  EXPECT_EQ(FStorage.Module()->OnDemandUses(), 0);
  EXPECT_FALSE(FStorage.Module()->Initialized());
  EXPECT_EQ(FFake.Get("finalize_calls"), finalized + 1);
  ASSERT_TRUE(WaitUntil([&] { return FFake.Get("wait_returned") == 1; }));
  EXPECT_EQ(FEvents.Count(), 0u);
  // The storage goes on: a use opens the module again.
  session->AcquireSession();
  EXPECT_TRUE(FStorage.Module()->Initialized());
  session->ReleaseSession();
}

// SoftHSM2 with a token initialised in its free slot while the storage polls.
TEST(SlotMonitoringSoftHsm, TokenInitialisedWhilePolling) {
  TokenCopy token;
  TElPKCS11CertStorage storage;
  TEvents events;
  storage.SetOnSlotEvent([&](TElPKCS11CertStorage*, TElPKCS11SlotInfo* slot) { events.Record(slot); });
  storage.SetDLLName(std::string(kSoftHsm));
  storage.SetSlotEventMonitoringMode(semSynchronous);
  storage.SetSlotEventMonitoringDelay(5);
  storage.Open();
  int32_t free = -1;
  for (int32_t i = 0; i < storage.Module()->GetSlotCount(); ++i)
    if (!(storage.Module()->GetSlot(i)->TokenFlags() & CKF_TOKEN_INITIALIZED)) free = i;
  ASSERT_GE(free, 0);
  storage.Module()->InitToken(free, u"5678", u"Yeni Jeton");
  ASSERT_TRUE(WaitUntil([&] { return events.Count() >= 1; }));
  auto seen = events.Copy();
  EXPECT_EQ(seen[0].first, storage.Module()->GetSlot(free)->SlotID());
  EXPECT_EQ(storage.Module()->GetSlot(free)->TokenLabel(), u"Yeni Jeton");
  storage.Close();
  EXPECT_EQ(events.Count(), 1u);
}

}  // namespace
}  // namespace selvaro
