// The lock on a token's numbering of its objects, alone: who passes a writer that waits, who waits
// for it, and whose an operation's share is once another thread continues the operation. Each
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
using TUse = TElPKCS11ObjectEraLock::TUse;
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

// Thread P takes an operation's share and hands the operation to thread F, whose first call (acting
// for the share) makes the share F's. A writer comes and waits for that share. P asks for a new
// share: it waits for the writer to have been and gone, as the share it took and handed on no
// longer lets it pass.
TEST(ObjectEraLockHanded, AShareHandedOnNoLongerLetsItsTakerPassAWaitingWriter) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  TLock lock;
  Party p, f, w;
  const THold handed = p.Run([&] { return lock.EnterShared(TUse::Operation); });
  f.Run([&] { TLock::TActing acting(&lock, handed); });
  std::atomic<bool> granted{false};
  std::future<WriterEntry> entry = WriteOn(w, lock, granted);
  UntilAWriterWaits(lock);
  std::future<THold> next = p.Post([&] {
    const THold h = lock.EnterShared(TUse::Operation);
    granted = true;
    return h;
  });
  // P's request comes before F ends the operation (it waits, or passes at once where the share
  // handed on still lets it).
  for (int i = 0; i < 500 && !granted; ++i) Pause();
  f.Run([&] { lock.LeaveShared(handed); });
  while (!Ready(entry) && !granted) Pause();
  if (Ready(entry)) {
    EXPECT_TRUE(entry.get().entered);
    EXPECT_FALSE(Ready(next));
    w.Run([&] { lock.LeaveExclusive(); });
    p.Run([&] { lock.LeaveShared(next.get()); });
  } else {
    ADD_FAILURE() << "the thread that handed its operation on passed the waiting writer";
    p.Run([&] { lock.LeaveShared(next.get()); });
    EXPECT_TRUE(entry.get().entered);
    w.Run([&] { lock.LeaveExclusive(); });
  }
}

// P, which took an operation's share, is refused the lock alone while the operation is its own
// (it would wait for itself); once F has continued the operation, P's request waits for F to end
// it and then gets the lock: F continues the operation past the waiting writer meanwhile. F, which
// holds the share from its first call on, is refused the lock alone in turn.
TEST(ObjectEraLockHanded, TheThreadThatHandedItsShareOnMayHoldTheLockAloneAndTheOneThatContinuesMayNot) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  TLock lock;
  Party p, f;
  THold handed = p.Run([&] { return lock.EnterShared(TUse::Operation); });
  EXPECT_FALSE(p.Run([&] { return lock.TryEnterExclusive(); }));
  f.Run([&] { TLock::TActing acting(&lock, handed); });
  std::future<bool> alone = p.Post([&] { return lock.TryEnterExclusive(); });
  while (!Ready(alone) && lock.WaitingWriters() == 0) Pause();
  if (Ready(alone)) {
    ADD_FAILURE() << "the thread that handed its operation on was refused the lock alone";
    lock.LeaveShared(handed);
  } else {
    f.Run([&] {
      TLock::TActing acting(&lock, handed);
      lock.LeaveShared(lock.EnterShared());
    });
    EXPECT_FALSE(Ready(alone));
    f.Run([&] { lock.LeaveShared(handed); });
    EXPECT_TRUE(alone.get());
    p.Run([&] { lock.LeaveExclusive(); });
  }
  // F's turn: it continues another of P's operations, and asks for the lock alone after.
  handed = p.Run([&] { return lock.EnterShared(TUse::Operation); });
  f.Run([&] { TLock::TActing acting(&lock, handed); });
  std::future<bool> own = f.Post([&] { return lock.TryEnterExclusive(); });
  // Refused at once; a request that waited would wait for F itself, and is let through here.
  if (own.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the thread that continues an operation waits for itself";
    lock.LeaveShared(handed);
    EXPECT_TRUE(own.get());
    f.Run([&] { lock.LeaveExclusive(); });
    return;
  }
  EXPECT_FALSE(own.get());
  f.Run([&] { lock.LeaveShared(handed); });
}

struct OwnCase {
  const char* name;
  TUse held;     // what the thread holds when the writer comes
  TUse asked;    // what it asks for then
};

class ObjectEraLockOwn : public ::testing::TestWithParam<OwnCase> {};

// A thread that holds a share of its own (a scope's, or an operation's it has not handed on)
// asks for another while a writer waits for the first: it gets it (at once for a scope; an
// operation's after waiting a while for another thread to take the first over) rather than wait
// for a writer that waits for it; the writer gets the lock once both are given back. The thread
// is refused the lock alone while it holds the share.
TEST_P(ObjectEraLockOwn, AThreadHoldingAShareOfItsOwnPassesAWaitingWriter) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  const OwnCase& c = GetParam();
  TLock lock;
  Party t, w;
  const THold first = t.Run([&] { return lock.EnterShared(c.held); });
  EXPECT_FALSE(t.Run([&] { return lock.TryEnterExclusive(); }));
  std::atomic<bool> granted{false};
  std::future<WriterEntry> entry = WriteOn(w, lock, granted);
  UntilAWriterWaits(lock);
  const THold second = t.Run([&] {
    const THold h = lock.EnterShared(c.asked);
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

INSTANTIATE_TEST_SUITE_P(Shares, ObjectEraLockOwn,
                         ::testing::Values(OwnCase{"ScopeThenScope", TUse::Scope, TUse::Scope},
                                           OwnCase{"ScopeThenOperation", TUse::Scope, TUse::Operation},
                                           OwnCase{"OperationThenScope", TUse::Operation, TUse::Scope},
                                           OwnCase{"OperationThenOperation", TUse::Operation, TUse::Operation}),
                         [](const ::testing::TestParamInfo<OwnCase>& info) { return std::string(info.param.name); });

// A thread that holds no share waits for a writer that waits for another thread's share, and gets
// its share only once the writer has held the lock and left it.
TEST(ObjectEraLockOwn, AThreadHoldingNoShareWaitsForAWaitingWriter) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  for (TUse held : {TUse::Scope, TUse::Operation}) {
    SCOPED_TRACE(held == TUse::Scope ? "a scope's share held" : "an operation's share held");
    TLock lock;
    Party h, t, w;
    const THold share = h.Run([&] { return lock.EnterShared(held); });
    std::atomic<bool> granted{false};
    std::future<WriterEntry> entry = WriteOn(w, lock, granted);
    UntilAWriterWaits(lock);
    std::future<THold> late = t.Post([&] {
      const THold got = lock.EnterShared(TUse::Operation);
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
