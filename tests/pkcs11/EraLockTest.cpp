// The lock on a token's numbering of its objects, alone: who passes a writer that waits, who waits
// for it, and in which order writers hold it. Each
// test runs in a child process with a deadline: a deadlock fails it instead of holding up the
// suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "security/pkcs11/SBPKCS11EraLock.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using TLock = TElPKCS11ObjectEraLock;
using THold = TElPKCS11ObjectEraLock::THold;

constexpr std::chrono::seconds kDeadline{120};

// A thread that runs what it is given, in order: the lock tells threads apart, so each step of a
// party to a test runs on that party's one thread.
class Party {
 public:
  Party() : FThread([this] { Loop(); }) {}
  ~Party() {
    {
      std::lock_guard<std::mutex> held(FLock);
      FQuit = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  template <class F>
  auto Post(F f) -> std::future<decltype(f())> {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard<std::mutex> held(FLock);
      FSteps.push_back([task] { (*task)(); });
    }
    FChanged.notify_all();
    return result;
  }
  template <class F>
  auto Run(F f) -> decltype(f()) {
    return Post(std::move(f)).get();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock<std::mutex> held(FLock);
        FChanged.wait(held, [&] { return FQuit || !FSteps.empty(); });
        if (FSteps.empty()) return;
        step = std::move(FSteps.front());
        FSteps.pop_front();
      }
      step();
    }
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FSteps;
  bool FQuit = false;
  std::thread FThread;  // last: it starts once the rest is made
};

template <class T>
bool Ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

void UntilAWriterWaits(TLock& lock) {
  while (lock.WaitingWriters() == 0) Pause();
}

// A writer on a party's thread: the lock alone, and whether the share raced with had been granted
// when it got it.
struct WriterEntry {
  bool entered = false;
  bool grantedBefore = false;
};

std::future<WriterEntry> WriteOn(Party& writer, TLock& lock, const std::atomic<bool>& granted) {
  return writer.Post([&lock, &granted] {
    WriterEntry e;
    e.entered = lock.TryEnterExclusive();
    e.grantedBefore = granted.load();
    return e;
  });
}

// A thread that holds a share (a call nested in its own call) asks for another while a writer
// waits for the first: it gets it at once rather than wait for a writer that waits for it; the
// writer gets the lock once both are given back. The thread is refused the lock alone while it
// holds the share.
TEST(ObjectEraLockOwn, AThreadHoldingAShareOfItsOwnPassesAWaitingWriter) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  TLock lock;
  Party t, w;
  const THold first = t.Run([&] { return lock.EnterShared(); });
  EXPECT_FALSE(t.Run([&] { return lock.TryEnterExclusive(); }));
  std::atomic<bool> granted{false};
  std::future<WriterEntry> entry = WriteOn(w, lock, granted);
  UntilAWriterWaits(lock);
  const THold second = t.Run([&] {
    const THold h = lock.EnterShared();
    granted = true;
    return h;
  });
  EXPECT_FALSE(Ready(entry));
  t.Run([&] { lock.LeaveShared(second); });
  EXPECT_FALSE(Ready(entry));
  t.Run([&] { lock.LeaveShared(first); });
  EXPECT_TRUE(entry.get().entered);
  w.Run([&] { lock.LeaveExclusive(); });
}

// A thread that holds no share waits for a writer that waits for another thread's share, and gets
// its share only once the writer has held the lock and left it.
TEST(ObjectEraLockOwn, AThreadHoldingNoShareWaitsForAWaitingWriter) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  {
    TLock lock;
    Party h, t, w;
    const THold share = h.Run([&] { return lock.EnterShared(); });
    std::atomic<bool> granted{false};
    std::future<WriterEntry> entry = WriteOn(w, lock, granted);
    UntilAWriterWaits(lock);
    std::future<THold> late = t.Post([&] {
      const THold got = lock.EnterShared();
      granted = true;
      return got;
    });
    h.Run([&] { lock.LeaveShared(share); });
    const WriterEntry e = entry.get();
    EXPECT_TRUE(e.entered);
    EXPECT_FALSE(e.grantedBefore);
    w.Run([&] { lock.LeaveExclusive(); });
    t.Run([&] { lock.LeaveShared(late.get()); });
  }
}

// Writers hold the lock alone in the order they came: a thread that takes it alone again and again
// (a storage logging out and in in a loop) lets a writer that came meanwhile (another thread's
// change of the objects) in at its next turn, instead of taking it back before that writer wakes.
TEST(ObjectEraLockWriters, HoldItAloneInTheOrderTheyCame) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  TLock lock;
  Party r, w;
  ASSERT_TRUE(r.Run([&] { return lock.TryEnterExclusive(); }));
  std::atomic<bool> wIn{false};
  std::future<bool> other = w.Post([&] {
    const bool entered = lock.TryEnterExclusive();
    wIn = true;
    if (entered) lock.LeaveExclusive();
    return entered;
  });
  UntilAWriterWaits(lock);
  // Before the writer that waits: how often the first thread took the lock alone again.
  const int before = r.Run([&] {
    int n = 0;
    for (int i = 0; i < 200 && !wIn; ++i) {
      lock.LeaveExclusive();
      EXPECT_TRUE(lock.TryEnterExclusive());
      if (!wIn) ++n;
    }
    lock.LeaveExclusive();
    return n;
  });
  EXPECT_TRUE(other.get());
  EXPECT_EQ(before, 0) << "the writer that waited came in only after the other had taken the lock alone " << before
                       << " more times";
}

}  // namespace
}  // namespace selvaro
