// The module list and the mutex callbacks under threads: a module that calls the callbacks from
// threads of its own, and eight threads loading, using and unloading one SoftHSM2 module through
// both of its spellings. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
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

}  // namespace
}  // namespace selvaro
