// The module list and the mutex callbacks under threads: a module that calls the callbacks from
// threads of its own, and eight threads loading, using and unloading one SoftHSM2 module through
// both of its spellings. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>

#include "P11TestSupport.h"
#include "security/base/SBStrUtils.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {
namespace {

using namespace p11test;

// The module's threads make, take and free mutexes through our callbacks and count under one of
// them; the count comes out whole only when the callbacks exclude each other.
TEST(ModuleThreads, MutexCallbacksServeTheModulesOwnThreads) {
  FakeModule fake;
  fake.Set("mutex_threads", 8);
  TElPKCS11ModuleList list;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path());
  EXPECT_EQ(m->InitAttempt(), 0);
  EXPECT_EQ(fake.Get("mutex_ok"), 1);
  list.UnloadModule(m);
}

// Eight threads load the module (by its path and by its bare name, found through the library
// path), read the token's public objects and unload it, round after round. No call may find the
// module finalised under it, and the list never holds the module twice.
TEST(ModuleThreads, EightThreadsLoadUseAndUnloadOneModuleThroughBothSpellings) {
  if (p11test::RanInChildWithLibraryPath()) return;
  TokenCopy token;
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  const std::string spellings[] = {kSoftHsm, "libsofthsm2.so"};
  std::atomic<int> failures{0}, notInitialized{0}, doubleEntries{0};
  std::mutex messagesLock;
  std::vector<std::string> messages;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        try {
          TElPKCS11Module* m = PKCS11ModuleList().LoadModule(spellings[(t + round) % 2]);
          if (PKCS11ModuleList().ModuleCount() != 1) ++doubleEntries;
          int32_t slot = -1;
          for (int32_t i = 0; i < m->GetSlotCount(); ++i)
            if (m->GetSlot(i)->TokenLabel() == FromUTF8(kTokenLabel)) slot = i;
          if (slot < 0) throw std::runtime_error("token not found");
          TElPKCS11SessionInfo* s = m->OpenSession(slot, true);
          s->RefreshObjects();
          const int32_t objects = s->ObjectCount();
          m->CloseSession(s);
          PKCS11ModuleList().UnloadModule(m);
          if (objects != 33) throw std::runtime_error("listed " + std::to_string(objects) + " objects");
        } catch (const std::exception& e) {
          ++failures;
          if (std::string(e.what()).find("CKR_CRYPTOKI_NOT_INITIALIZED") != std::string::npos) ++notInitialized;
          std::lock_guard<std::mutex> lock(messagesLock);
          messages.push_back(e.what());
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(notInitialized.load(), 0);
  EXPECT_EQ(doubleEntries.load(), 0);
  EXPECT_EQ(failures.load(), 0) << (messages.empty() ? "" : messages.front());
  EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0);
}

// A module that takes long in C_Initialize holds up no one loading another module: SoftHSM2
// loads on this thread while the scripted module is still inside C_Initialize on another. (A
// watchdog releases the scripted module after a minute, so a list that serialised the two fails
// here instead of hanging.)
TEST(ModuleThreads, ModuleSlowToInitialiseStallsNoOther) {
  TokenCopy token;
  FakeModule fake;
  fake.Set("init_blocks", 1);
  TElPKCS11ModuleList list;
  TElPKCS11Module* slow = nullptr;
  std::thread loader([&] { slow = list.LoadModule(FakeModule::Path()); });
  while (fake.Get("init_calls") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 60000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake.Set("init_release", 1);
  });
  TElPKCS11Module* soft = list.LoadModule(std::string(kSoftHsm));
  EXPECT_EQ(fake.Get("init_returned"), 0);
  EXPECT_GT(soft->GetSlotCount(), 0);
  // A second load of the slow module waits for the first and shares it.
  std::thread second([&] { list.UnloadModule(list.LoadModule(FakeModule::Path())); });
  done = true;
  fake.Set("init_release", 1);
  loader.join();
  second.join();
  watchdog.join();
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(fake.Get("init_calls"), 1);
  EXPECT_EQ(slow->UseCount(), 1);
  EXPECT_EQ(list.ModuleCount(), 2);
  list.UnloadModule(slow);
  list.UnloadModule(soft);
  EXPECT_EQ(list.ModuleCount(), 0);
}

}  // namespace
}  // namespace selvaro
