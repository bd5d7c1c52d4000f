#include "security/pkcs11/SBPKCS11EraLock.h"

#include <algorithm>
#include <atomic>

namespace selvaro {

namespace {

std::atomic<TElPKCS11ObjectEraLock::THold> gLastHold{0};

// The shares this thread acts for, innermost last.
thread_local std::vector<TElPKCS11ObjectEraLock::THold> tActing;

}  // namespace

uint64_t TElPKCS11ObjectEraLock::ThisThread() {
  static std::atomic<uint64_t> last{0};
  thread_local const uint64_t self = ++last;
  return self;
}

namespace {

bool ActingFor(TElPKCS11ObjectEraLock::THold hold) {
  return std::find(tActing.begin(), tActing.end(), hold) != tActing.end();
}

}  // namespace

bool TElPKCS11ObjectEraLock::ThisThreadUses() const {
  const uint64_t self = ThisThread();
  return std::any_of(FShares.begin(), FShares.end(), [&](const TShare& s) {
    return (s.Thread == self && s.Use == TUse::Scope) || ActingFor(s.Hold);
  });
}

bool TElPKCS11ObjectEraLock::ThisThreadHolds() const {
  const uint64_t self = ThisThread();
  return std::any_of(FShares.begin(), FShares.end(), [&](const TShare& s) { return s.Thread == self || ActingFor(s.Hold); });
}

bool TElPKCS11ObjectEraLock::ThisThreadKeepsOperation() const {
  const uint64_t self = ThisThread();
  return std::any_of(FShares.begin(), FShares.end(), [&](const TShare& s) {
    return s.Thread == self && s.Use == TUse::Operation && !ActingFor(s.Hold);
  });
}

void TElPKCS11ObjectEraLock::TakeOver(THold hold) {
  const uint64_t self = ThisThread();
  std::lock_guard<std::mutex> lock(FLock);
  auto it = std::find_if(FShares.begin(), FShares.end(), [&](const TShare& s) { return s.Hold == hold; });
  if (it == FShares.end() || it->Thread == self) return;
  it->Thread = self;
  // The thread that took it may wait for this (EnterShared).
  FChanged.notify_all();
}

TElPKCS11ObjectEraLock::THold TElPKCS11ObjectEraLock::EnterShared(TUse use) {
  const uint64_t self = ThisThread();
  std::unique_lock<std::mutex> lock(FLock);
  const auto admitted = [&] { return FWriter == 0 && FWritersWaiting == 0; };
  if (FWriter != self && !ThisThreadUses()) {
    bool pass = false;
    if (!admitted() && ThisThreadKeepsOperation()) {
      // An operation of this thread's own is open: handed on, the thread that continues it takes
      // its share over on its first call; or this thread ends it after the new one, and a writer
      // waiting for it would wait for ever for this thread.
      FChanged.wait_for(lock, kHandOverWait, [&] { return admitted() || !ThisThreadKeepsOperation(); });
      pass = ThisThreadKeepsOperation();
    }
    if (!pass) FChanged.wait(lock, admitted);
  }
  const THold hold = ++gLastHold;
  FShares.push_back({hold, self, use});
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

uint64_t TElPKCS11ObjectEraLock::HolderOf(THold hold) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = std::find_if(FShares.begin(), FShares.end(), [&](const TShare& s) { return s.Hold == hold; });
  return it == FShares.end() ? 0 : it->Thread;
}

int32_t TElPKCS11ObjectEraLock::WaitingWriters() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWritersWaiting;
}

TElPKCS11ObjectEraLock::TActing::TActing(TElPKCS11ObjectEraLock* lock, THold hold) : FHold(lock ? hold : 0) {
  if (!FHold) return;
  lock->TakeOver(FHold);
  tActing.push_back(FHold);
}

TElPKCS11ObjectEraLock::TActing::~TActing() {
  if (!FHold) return;
  auto it = std::find(tActing.rbegin(), tActing.rend(), FHold);
  if (it != tActing.rend()) tActing.erase(std::next(it).base());
}

TElPKCS11SharedEraHold::TElPKCS11SharedEraHold(std::shared_ptr<TElPKCS11ObjectEraLock> lock) : FLock(std::move(lock)) {
  if (FLock) FHold = FLock->EnterShared();
}

TElPKCS11SharedEraHold::~TElPKCS11SharedEraHold() {
  if (FLock) FLock->LeaveShared(FHold);
}

}  // namespace selvaro
