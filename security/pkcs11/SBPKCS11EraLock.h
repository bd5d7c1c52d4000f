// The hold on a token's numbering of its objects. A login or logout makes the token number anew
// the objects of every session on it (the login state is the token's, for the whole process), so
// there is one hold per slot: whatever uses a handle of the token's objects, or a storage's list
// of them, holds it shared from finding the handle to its last call with it; a login or logout
// holds it alone, with the rescans that follow it, and so does a storage that lists its objects
// again, so no handle found before reaches the token after, and no object list is rebuilt under
// its users.
#pragma once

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

  // Waits while the lock is held alone, or while a thread waits to hold it alone (so that
  // operations begun one after another cannot starve a logout), unless this thread holds a share
  // already: one it took and has not given back, or one it acts for (TActing); waiting there
  // would deadlock against the writer that waits for that share. The thread that holds the lock
  // alone passes too.
  THold EnterShared();
  // From any thread.
  void LeaveShared(THold hold);
  // Waits until no share is held. False, holding nothing, when this thread holds a share: it would
  // wait for itself. Re-entrant for the thread that holds it.
  bool TryEnterExclusive();
  void LeaveExclusive();
  // For tests and diagnostics: the threads waiting to hold it alone.
  int32_t WaitingWriters() const;
  // A number for the calling thread that no other thread of the process is given: unlike a thread
  // id, it is not given again once the thread has ended.
  static uint64_t ThisThread();

  // For a scope, this thread acts for a share it did not take (the share of an operation ended on
  // another thread than began it), and passes a waiting writer as its holder would. Nothing for 0.
  class TActing {
   public:
    explicit TActing(THold hold);
    ~TActing();
    TActing(const TActing&) = delete;
    TActing& operator=(const TActing&) = delete;

   private:
    THold FHold;
  };

 private:
  // Whether this thread holds a share (see EnterShared); FLock held.
  bool ThisThreadHolds() const;

  struct TShare {
    THold Hold;
    uint64_t Thread;  // the thread that took it, by a number never given to another thread
  };
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TShare> FShares;
  uint64_t FWriter = 0;  // the thread holding it alone; 0 while none does
  int32_t FWriterDepth = 0;
  int32_t FWritersWaiting = 0;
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
