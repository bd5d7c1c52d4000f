// The hold on a token's numbering of its objects. A login or logout makes the token number anew
// the objects of every session on it (the login state is the token's, for the whole process), so
// there is one hold per slot: each call into the library that uses a handle of the token's
// objects, or a storage's list of them, holds it shared for the length of that call, never
// between a caller's calls; a login or logout holds it alone, with the rescans that follow it, and
// so does a change of the objects, so no handle found in a call reaches the token after such a
// change, and no object list is rebuilt under a call that reads it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace selvaro {

class TElPKCS11ObjectEraLock {
 public:
  // A shared hold, named by a number no other hold in the process gets.
  using THold = uint64_t;

  // Waits while the lock is held alone, or while a thread waits to hold it alone, so a writer
  // waits only for the calls in progress when it came. A thread that holds a share already (a
  // call nested in its own call) or holds the lock alone passes at once: waiting there would
  // deadlock against the writer that waits for that share.
  THold EnterShared();
  // From the thread that took it.
  void LeaveShared(THold hold);
  // Waits until no share is held. False, holding nothing, when this thread holds a share (one of
  // its calls on the token is in progress): it would wait for itself. Re-entrant for the thread
  // that holds it. Writers hold it alone in the order they came, so a thread that logs out and in
  // again and again cannot keep another's change waiting.
  bool TryEnterExclusive();
  void LeaveExclusive();
  // The operations open on the token between their calls, each with what ends it on the module: a
  // login or logout ends them while it holds the lock alone (EndEnlisted), before the token's key
  // material changes under them, and their next call is refused. Delist waits while the
  // operation is being ended.
  void Enlist(const void* operation, std::function<void()> end);
  void Delist(const void* operation);
  void EndEnlisted();
  // For tests and diagnostics: the threads waiting to hold it alone, and the shares held.
  int32_t WaitingWriters() const;
  int32_t SharesHeld() const;
  // A number for the calling thread that no other thread of the process is given: unlike a thread
  // id, it is not given again once the thread has ended.
  static uint64_t ThisThread();

 private:
  struct TShare {
    THold Hold;
    uint64_t Thread;
  };
  // FLock held.
  bool ThisThreadHolds() const;

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TShare> FShares;
  uint64_t FWriter = 0;  // the thread holding it alone; 0 while none does
  int32_t FWriterDepth = 0;
  int32_t FWritersWaiting = 0;
  // Writers' turns: the next one to give, and the one whose writer holds or takes it next.
  uint64_t FNextTurn = 0;
  uint64_t FTurn = 0;
  std::mutex FEnlistLock;
  std::map<const void*, std::function<void()>> FEnlisted;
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
