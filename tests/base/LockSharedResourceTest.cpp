/*
 * Checks a reentrant read/write lock, the global lock and the registry of global objects, using
 * real threads. Active() is the number of read holds, or -1 while a writer holds the lock, and the
 * waiting counts show who is queued. Tests bring threads into a known state by polling these
 * counts, the Holder flags or a step counter, and only then make the next move. Short sleeps come
 * before checks that something has not happened: they give a wrong grant time to show.
 */
#include "security/base/SBSharedResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace selvaro {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds; fails the test after a generous limit instead of hanging.
template <class Pred>
void WaitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    // A failed ASSERT returns from this helper only, so the calling test goes on unless it checks
    // for the failure itself.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never became true";
    std::this_thread::sleep_for(1ms);
  }
}

// A thread that takes the lock one way, reports it, and releases it when told.
class Holder {
 public:
  enum Kind { Read, Write };
  Holder(TElSharedResource& r, Kind kind) : FThread([this, &r, kind] {
      kind == Read ? r.WaitToRead() : r.WaitToWrite();
      // Set after the lock is taken and cleared after Done, so it may still read true for a moment
      // once the lock is free.
      FHolding = true;
      while (!FRelease) std::this_thread::sleep_for(1ms);
      r.Done();
      FHolding = false;
    }) {}
  // Releases and then joins, so destroying or resetting a Holder means its Done has finished. If
  // its thread is still queued, the join waits until the lock is granted, so whatever blocks it
  // must be able to let go.
  ~Holder() {
    FRelease = true;
    FThread.join();
  }
  bool Holding() const { return FHolding; }
  void Release() { FRelease = true; }

 private:
  std::atomic<bool> FHolding{false};
  std::atomic<bool> FRelease{false};
  // Declared last because members are initialized in order: the thread starts at once and uses
  // both flags.
  std::thread FThread;
};

TEST(SharedResource, WriterReentryNeedsOneDonePerTake) {
  TElSharedResource r;
  std::atomic<int> step{0};
  std::thread writer([&] {
    r.WaitToWrite();
    r.WaitToWrite();
    r.WaitToWrite();
    r.WaitToRead();  // the writer may also read under its own hold
    step = 1;
    while (step != 2) std::this_thread::sleep_for(1ms);
    // Three of the four takes are given back, and the hold must survive until the fourth Done,
    // whether a take was a read or a write.
    r.Done();
    r.Done();
    r.Done();
    step = 3;
    while (step != 4) std::this_thread::sleep_for(1ms);
    r.Done();
  });
  WaitUntil([&] { return step == 1; });
  Holder other(r, Holder::Write);
  WaitUntil([&] { return r.WaitingWriters() == 1; });
  step = 2;
  WaitUntil([&] { return step == 3; });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(other.Holding());  // one take still outstanding
  // Stays -1 however deeply the writer has nested its takes.
  EXPECT_EQ(r.Active(), -1);
  step = 4;
  WaitUntil([&] { return other.Holding(); });
  writer.join();
}

TEST(SharedResource, WaitingWriterGoesBeforeNewReaders) {
  TElSharedResource r;
  auto reader1 = std::make_unique<Holder>(r, Holder::Read);
  auto reader2 = std::make_unique<Holder>(r, Holder::Read);
  WaitUntil([&] { return reader1->Holding() && reader2->Holding(); });
  EXPECT_EQ(r.Active(), 2);
  auto writer = std::make_unique<Holder>(r, Holder::Write);
  // The writer must be queued before reader3 starts, or reader3 could simply join the two readers.
  WaitUntil([&] { return r.WaitingWriters() == 1; });
  auto reader3 = std::make_unique<Holder>(r, Holder::Read);
  WaitUntil([&] { return r.WaitingReaders() == 1; });
  EXPECT_FALSE(reader3->Holding());
  // One of two readers is gone, so the writer must still wait; the second reset lets it in ahead
  // of reader3.
  reader1.reset();
  EXPECT_FALSE(writer->Holding());
  reader2.reset();
  WaitUntil([&] { return writer->Holding(); });
  EXPECT_EQ(r.Active(), -1);
  EXPECT_FALSE(reader3->Holding());
  writer.reset();
  WaitUntil([&] { return reader3->Holding(); });
  EXPECT_EQ(r.Active(), 1);
}

// A reading thread that reads again while a writer waits gets its nested read at once (waiting
// would deadlock: the writer waits for it); other threads' new reads still wait for the writer.
TEST(SharedResource, NestedReadPassesAWaitingWriter) {
  TElSharedResource r;
  std::atomic<int> step{0};
  std::thread reader([&] {
    r.WaitToRead();
    step = 1;
    while (step != 2) std::this_thread::sleep_for(1ms);
    r.WaitToRead();
    r.WaitToRead();
    step = 3;
    while (step != 4) std::this_thread::sleep_for(1ms);
    r.Done();
    r.Done();
    step = 5;
    while (step != 6) std::this_thread::sleep_for(1ms);
    r.Done();
  });
  WaitUntil([&] { return step == 1; });
  auto writer = std::make_unique<Holder>(r, Holder::Write);
  WaitUntil([&] { return r.WaitingWriters() == 1; });
  auto latecomer = std::make_unique<Holder>(r, Holder::Read);
  WaitUntil([&] { return r.WaitingReaders() == 1; });
  // By now both a writer and a foreign reader are queued, so the nested reads must pass the writer
  // without letting the latecomer through.
  step = 2;
  WaitUntil([&] { return step == 3; });
  // A lock that deadlocked cannot be unwound; leave at once rather than hang in the joins.
  if (::testing::Test::HasFatalFailure()) std::_Exit(1);
  // Counts holds, not threads: one thread has read three times.
  EXPECT_EQ(r.Active(), 3);
  EXPECT_FALSE(latecomer->Holding());
  step = 4;
  WaitUntil([&] { return step == 5; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writer->Holding());  // one read hold is still out
  EXPECT_EQ(r.Active(), 1);
  step = 6;
  reader.join();
  WaitUntil([&] { return writer->Holding(); });
  EXPECT_FALSE(latecomer->Holding());
  writer.reset();
  WaitUntil([&] { return latecomer->Holding(); });
  EXPECT_EQ(r.Active(), 1);
}

TEST(SharedResource, DoneHandsToOneWriterThenToAllReaders) {
  TElSharedResource r;
  auto first = std::make_unique<Holder>(r, Holder::Write);
  WaitUntil([&] { return first->Holding(); });
  Holder readerA(r, Holder::Read);
  Holder readerB(r, Holder::Read);
  WaitUntil([&] { return r.WaitingReaders() == 2; });
  auto second = std::make_unique<Holder>(r, Holder::Write);
  WaitUntil([&] { return r.WaitingWriters() == 1; });
  // The readers queued before the second writer, yet the writer goes first. Its own release then
  // admits both readers together, giving an active count of 2.
  first.reset();
  WaitUntil([&] { return second->Holding(); });
  EXPECT_EQ(r.WaitingReaders(), 2);
  EXPECT_FALSE(readerA.Holding() || readerB.Holding());
  second.reset();
  WaitUntil([&] { return readerA.Holding() && readerB.Holding(); });
  EXPECT_EQ(r.Active(), 2);
}

// A thread that read earlier and released must not get the write lock while another still reads.
TEST(SharedResource, FormerReaderCannotWriteBesideAReader) {
  TElSharedResource r;
  Holder stillReading(r, Holder::Read);
  WaitUntil([&] { return stillReading.Holding(); });
  std::atomic<bool> writing{false};
  std::thread former([&] {
    r.WaitToRead();
    r.Done();
    r.WaitToWrite();
    writing = true;
    r.Done();
  });
  // A queued writer proves that the request was not granted on the strength of the earlier read,
  // which Done has already given up.
  WaitUntil([&] { return r.WaitingWriters() == 1; });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(writing);
  stillReading.Release();
  former.join();
  EXPECT_TRUE(writing);
  EXPECT_EQ(r.Active(), 0);
}

TEST(SharedResource, DisabledLockDoesNothing) {
  TElSharedResource r;
  Holder writer(r, Holder::Write);
  WaitUntil([&] { return writer.Holding(); });
  r.SetEnabled(false);
  std::thread other([&] {
    r.WaitToWrite();  // returns at once
    // Must not give back the hold of the other thread, so the count is still -1 afterwards.
    r.Done();
  });
  other.join();
  EXPECT_EQ(r.Active(), -1);
  // Enabled again before the Holder is destroyed, so that its Done really releases the lock.
  r.SetEnabled(true);
}

// Writers are exclusive and readers never see a write half done.
TEST(SharedResource, StressKeepsWritersExclusive) {
  TElSharedResource r;
  long long a = 0, b = 0;  // guarded only by r: ThreadSanitizer reports any gap
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // About a third of the turns write, shifted by t so that threads mix reads and writes.
        if ((i + t) % 3 == 0) {
          TElWriteLock w(r);
          TElWriteLock again(r);  // re-entry
          ++a;
          // Yields while a and b differ, which makes it likelier that a reader let in by mistake
          // sees them unequal.
          std::this_thread::yield();
          ++b;
        } else {
          TElReadLock rd(r);
          if (a != b) ++torn;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(r.Active(), 0);
  EXPECT_EQ(r.WaitingReaders() + r.WaitingWriters(), 0);
}

TEST(GlobalLock, ReentrantAndExclusive) {
  std::atomic<bool> entered{false};
  AcquireGlobalLock();
  AcquireGlobalLock();
  std::thread other([&] {
    TGlobalLockGuard guard;
    entered = true;
  });
  // Gives back one of two takes, so the other thread must stay outside until the second release.
  ReleaseGlobalLock();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(entered);  // still held once
  ReleaseGlobalLock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(GlobalLock, LazySingletonIsMadeOnce) {
  struct Singleton {
    int value = 7;
  };
  static std::atomic<Singleton*> slot{nullptr};
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes its own element, so the vector needs no
  // lock.
  std::vector<Singleton*> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // All eight threads race on the empty slot. The factory must run in one of them, and the
      // rest get the object it made.
      seen[t] = &GetOrCreateGlobalObject(slot, [&] {
        ++made;
        return std::make_unique<Singleton>();
      });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(made, 1);
  for (auto* p : seen) EXPECT_EQ(p, slot.load());
  EXPECT_TRUE(IsGlobalObjectRegistered(slot.load()));
}

TEST(GlobalRegistry, RegisterOnceUnregisterHandsBack) {
  InitGlobalObjectList();
  auto obj = std::make_shared<int>(5);
  // Other tests in the same process may have registered objects, so counts are compared with this
  // starting value.
  const size_t before = GlobalObjectCount();
  RegisterGlobalObject(obj);
  RegisterGlobalObject(obj);
  EXPECT_EQ(GlobalObjectCount(), before + 1);
  int other = 0;
  // Lookup goes by address: an unknown pointer yields null and leaves the list alone.
  EXPECT_EQ(UnregisterGlobalObject(&other), nullptr);
  EXPECT_EQ(GlobalObjectCount(), before + 1);
  // Hands back the shared pointer the list held, so removing an entry does not destroy the object.
  std::shared_ptr<void> back = UnregisterGlobalObject(obj.get());
  EXPECT_EQ(back.get(), obj.get());
  EXPECT_EQ(GlobalObjectCount(), before);
  EXPECT_EQ(*obj, 5);  // not freed
}

}  // namespace
}  // namespace selvaro
