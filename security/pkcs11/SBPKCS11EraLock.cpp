/*
 * Lets many calls share a token's object numbering or one writer hold it alone, with the holds
 * kept under FLock and every wait on FChanged. A thread's shares are found by its number, which is
 * how nested calls pass and how a writer that would wait for itself is refused. Open operations
 * sit behind a separate mutex until EndEnlisted ends them.
 */
#include "security/pkcs11/SBPKCS11EraLock.h"

#include <algorithm>
#include <atomic>

namespace selvaro {

namespace {

// One counter for every lock in the process, atomic because each lock has its own FLock. The first
// hold is 1, so 0 names none.
std::atomic<TElPKCS11ObjectEraLock::THold> gLastHold{0};

}  // namespace

uint64_t TElPKCS11ObjectEraLock::ThisThread() {
  static std::atomic<uint64_t> last{0};
  thread_local const uint64_t self = ++last;
  return self;
}

bool TElPKCS11ObjectEraLock::ThisThreadHolds() const {
  const uint64_t self = ThisThread();
  return std::any_of(FShares.begin(), FShares.end(), [&](const TShare& s) { return s.Thread == self; });
}

TElPKCS11ObjectEraLock::THold TElPKCS11ObjectEraLock::EnterShared() {
  const uint64_t self = ThisThread();
  std::unique_lock<std::mutex> lock(FLock);
  if (FWriter != self && !ThisThreadHolds())
    FChanged.wait(lock, [&] { return FWriter == 0 && FWritersWaiting == 0; });
  const THold hold = ++gLastHold;
  FShares.push_back({hold, self});
  return hold;
}

void TElPKCS11ObjectEraLock::LeaveShared(THold hold) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = std::find_if(FShares.begin(), FShares.end(), [&](const TShare& s) { return s.Hold == hold; });
  if (it != FShares.end()) FShares.erase(it);
  FChanged.notify_all();
}

bool TElPKCS11ObjectEraLock::TryEnterExclusive() {
  const uint64_t self = ThisThread();
  std::unique_lock<std::mutex> lock(FLock);
  if (FWriter == self) {
    ++FWriterDepth;
    return true;
  }
  if (ThisThreadHolds()) return false;
  const uint64_t turn = FNextTurn++;
  ++FWritersWaiting;
  // With turns 0 and 1 given out, the second writer sleeps until the first has moved FTurn to 1
  // and left. While it sleeps, FWritersWaiting keeps new sharers out.
  FChanged.wait(lock, [&] { return FWriter == 0 && FShares.empty() && FTurn == turn; });
  --FWritersWaiting;
  ++FTurn;
  FWriter = self;
  FWriterDepth = 1;
  return true;
}

void TElPKCS11ObjectEraLock::LeaveExclusive() {
  std::lock_guard<std::mutex> lock(FLock);
  if (--FWriterDepth > 0) return;
  FWriter = 0;
  FChanged.notify_all();
}

void TElPKCS11ObjectEraLock::Enlist(const void* operation, std::function<void()> end) {
  std::lock_guard<std::mutex> lock(FEnlistLock);
  FEnlisted[operation] = std::move(end);
}

void TElPKCS11ObjectEraLock::Delist(const void* operation) {
  std::lock_guard<std::mutex> lock(FEnlistLock);
  FEnlisted.erase(operation);
}

void TElPKCS11ObjectEraLock::EndEnlisted() {
  std::lock_guard<std::mutex> lock(FEnlistLock);
  std::map<const void*, std::function<void()>> ending;
  ending.swap(FEnlisted);
  // Runs under FEnlistLock, so an end function must not call Enlist or Delist: it would wait for
  // its own thread.
  for (auto& [operation, end] : ending) end();
}

int32_t TElPKCS11ObjectEraLock::WaitingWriters() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWritersWaiting;
}

int32_t TElPKCS11ObjectEraLock::SharesHeld() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int32_t>(FShares.size());
}

TElPKCS11SharedEraHold::TElPKCS11SharedEraHold(std::shared_ptr<TElPKCS11ObjectEraLock> lock) : FLock(std::move(lock)) {
  if (FLock) FHold = FLock->EnterShared();
}

TElPKCS11SharedEraHold::~TElPKCS11SharedEraHold() {
  if (FLock) FLock->LeaveShared(FHold);
}

}  // namespace selvaro
