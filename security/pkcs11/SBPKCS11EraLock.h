// The hold on a token's numbering of its objects. A login or logout makes the token number anew
// the objects of every session on it (the login state is the token's, for the whole process), so
// there is one hold per slot: whatever uses a handle of the token's objects, or a storage's list
// of them, holds it shared from finding the handle to its last call with it; a login or logout
// holds it alone, with the rescans that follow it, and so does a storage that lists its objects
// again, so no handle found before reaches the token after, and no object list is rebuilt under
// its users.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace selvaro {

class TElPKCS11ObjectEraLock {
 public:
  // A shared hold, named by a number no other hold in the process gets. It belongs to what took
  // it (an operation, a scope), not to a thread: an operation begun on one thread may end on
  // another, and a thread's id may be given again to a new thread once it has ended.
  using THold = uint64_t;

  // What a share is taken for: a scope (used on the thread that took it, given back before it
  // returns) or an operation (kept from its Init to its end, and perhaps continued or ended on
  // another thread).
  enum class TUse { Scope, Operation };
  // How long a thread that holds an operation share of its own, not taken over by another thread,
  // waits for a writer before it takes a new share past it (see EnterShared).
  static constexpr std::chrono::milliseconds kHandOverWait{250};

  // Waits while the lock is held alone, or while a thread waits to hold it alone: a waiting writer
  // lets in no new share but those of threads that hold one already (below), so it waits for the
  // operations open when it came, and operations begun one after another (on one thread, handed
  // to others to end) cannot starve a logout. A thread passes a waiting writer at once while it
  // uses a share: holds a scope's share, or acts for an operation's (TActing); waiting there
  // would deadlock against the writer that waits for that share. The thread that holds the lock
  // alone passes too. A thread that holds an operation's share of its own but does not use it now
  // (between the operation's calls) may be about to hand the operation on: the first call of the
  // thread that continues it takes the share over, and a share handed on no longer lets this
  // thread pass. It waits up to kHandOverWait for that, and then passes (it may well end that
  // operation itself after the new one; a writer waiting for it would wait for this thread).
  THold EnterShared(TUse use = TUse::Scope);
  // From any thread.
  void LeaveShared(THold hold);
  // Waits until no share is held. False, holding nothing, when this thread holds a share: one it
  // took (for an operation, not taken over by another thread since) or acts for; it would wait for
  // itself. Re-entrant for the thread that holds it. Writers hold it alone in the order they came,
  // so a thread that logs out and in again and again cannot keep another's change waiting.
  bool TryEnterExclusive();
  void LeaveExclusive();
  // The thread a share is now held by (ThisThread's number: the one that took it, or the last that
  // acted for it); 0 once it is given back.
  uint64_t HolderOf(THold hold) const;
  // For tests and diagnostics: the threads waiting to hold it alone.
  int32_t WaitingWriters() const;
  // A number for the calling thread that no other thread of the process is given: unlike a thread
  // id, it is not given again once the thread has ended.
  static uint64_t ThisThread();

  // For a scope, this thread acts for an operation's share it may not have taken (an operation
  // continued or ended on another thread than began it), and passes a waiting writer as its holder
  // would. The share is this thread's from then on, as the operation is: the thread that took it
  // no longer passes a waiting writer for it, nor is refused the lock alone for it. Nothing for 0.
  class TActing {
   public:
    TActing(TElPKCS11ObjectEraLock* lock, THold hold);
    ~TActing();
    TActing(const TActing&) = delete;
    TActing& operator=(const TActing&) = delete;

   private:
    THold FHold;
  };

 private:
  struct TShare {
    THold Hold;
    uint64_t Thread;  // the thread that took it or took it over, by a number never given again
    TUse Use;
  };
  // FLock held for all three. Whether this thread uses a share now (a scope share of its own, or
  // one it acts for); whether it holds one of its own (in use or an operation's it has not handed
  // on); whether it holds an operation's share that it does not use now.
  bool ThisThreadUses() const;
  bool ThisThreadHolds() const;
  bool ThisThreadKeepsOperation() const;
  // Makes the share this thread's (TActing).
  void TakeOver(THold hold);

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TShare> FShares;
  uint64_t FWriter = 0;  // the thread holding it alone; 0 while none does
  int32_t FWriterDepth = 0;
  int32_t FWritersWaiting = 0;
  // Writers' turns: the next one to give, and the one whose writer holds or takes it next.
  uint64_t FNextTurn = 0;
  uint64_t FTurn = 0;
};

// A shared hold for a scope (nothing without a lock).
class TElPKCS11SharedEraHold {
 public:
  explicit TElPKCS11SharedEraHold(std::shared_ptr<TElPKCS11ObjectEraLock> lock);
  ~TElPKCS11SharedEraHold();
  TElPKCS11SharedEraHold(const TElPKCS11SharedEraHold&) = delete;
  TElPKCS11SharedEraHold& operator=(const TElPKCS11SharedEraHold&) = delete;

 private:
  std::shared_ptr<TElPKCS11ObjectEraLock> FLock;
  TElPKCS11ObjectEraLock::THold FHold = 0;
};

}  // namespace selvaro
