#include "security/base/SBSharedResource.h"

#include <algorithm>
#include <new>
#include <vector>

namespace selvaro {

namespace {

// Storage that is built on first use and never destroyed: the lock and the registry must outlive
// every static that might still use them while the process ends.
template <class T>
class NeverDestroyed {
 public:
  NeverDestroyed() { std::construct_at(reinterpret_cast<T*>(FStorage)); }
  T& Get() { return *std::launder(reinterpret_cast<T*>(FStorage)); }

 private:
  alignas(T) unsigned char FStorage[sizeof(T)];
};

std::recursive_mutex& GlobalLockSection() {
  static NeverDestroyed<std::recursive_mutex> section;
  return section.Get();
}

struct GlobalObjectList {
  std::mutex cs;
  std::vector<std::shared_ptr<void>> objects;
};

GlobalObjectList& Registry() {
  // A function-local static is made once even when two threads register their first objects
  // at the same moment.
  static NeverDestroyed<GlobalObjectList> list;
  return list.Get();
}

}  // namespace

void AcquireGlobalLock() { GlobalLockSection().lock(); }
void ReleaseGlobalLock() { GlobalLockSection().unlock(); }

void InitGlobalObjectList() { (void)Registry(); }

void RegisterGlobalObject(std::shared_ptr<void> obj) {
  if (!obj) return;
  auto& r = Registry();
  std::lock_guard<std::mutex> guard(r.cs);
  for (const auto& o : r.objects)
    if (o.get() == obj.get()) return;
  r.objects.push_back(std::move(obj));
}

std::shared_ptr<void> UnregisterGlobalObject(const void* obj) {
  auto& r = Registry();
  std::lock_guard<std::mutex> guard(r.cs);
  auto it = std::find_if(r.objects.begin(), r.objects.end(), [obj](const auto& o) { return o.get() == obj; });
  if (it == r.objects.end()) return nullptr;
  std::shared_ptr<void> taken = std::move(*it);
  r.objects.erase(it);
  return taken;
}

bool IsGlobalObjectRegistered(const void* obj) {
  auto& r = Registry();
  std::lock_guard<std::mutex> guard(r.cs);
  return std::any_of(r.objects.begin(), r.objects.end(), [obj](const auto& o) { return o.get() == obj; });
}

size_t GlobalObjectCount() {
  auto& r = Registry();
  std::lock_guard<std::mutex> guard(r.cs);
  return r.objects.size();
}

// The readers-writer lock. Hand-overs in Done grant the lock before the waiter wakes: a writer
// is made holder (FActive -1, its ticket served) and readers are counted into FActive, so no
// newcomer can slip in between the grant and the waiter's return.

void TElSharedResource::WaitToRead() {
  if (!Enabled()) return;
  std::unique_lock<std::mutex> lock(FCS);
  const auto self = std::this_thread::get_id();
  if (FActive < 0 && FWriterThread == self) {
    ++FWriteDepth;  // the writer reads under its own hold
    return;
  }
  if (FActive > 0) {
    auto held = FReaders.find(self);
    if (held != FReaders.end()) {
      ++held->second;
      ++FActive;
      return;
    }
  }
  if (FActive < 0 || FWaitingWriters > 0) {
    ++FWaitingReaders;
    const uint64_t generation = FReaderGeneration;
    FReadersCV.wait(lock, [&] { return FReaderGeneration != generation; });
    ++FReaders[self];  // Done has counted this reader in FActive
    return;
  }
  ++FActive;
  ++FReaders[self];
}

void TElSharedResource::WaitToWrite() {
  if (!Enabled()) return;
  std::unique_lock<std::mutex> lock(FCS);
  const auto self = std::this_thread::get_id();
  if (FActive == 0 && FWaitingWriters == 0) {
    FActive = -1;
    FWriteDepth = 1;
    FWriterThread = self;
    return;
  }
  if (FActive < 0 && FWriterThread == self) {
    ++FWriteDepth;
    return;
  }
  ++FWaitingWriters;
  const uint64_t ticket = FWriterTicketNext++;
  FWritersCV.wait(lock, [&] { return FWriterTicketServed > ticket; });
  FWriterThread = self;
}

void TElSharedResource::Done() {
  if (!Enabled()) return;
  bool wakeWriters = false;
  bool wakeReaders = false;
  {
    std::lock_guard<std::mutex> lock(FCS);
    if (FActive > 0) {
      auto held = FReaders.find(std::this_thread::get_id());
      if (held != FReaders.end() && --held->second == 0) FReaders.erase(held);
      --FActive;
    } else if (FActive < 0) {
      if (--FWriteDepth == 0) {
        FActive = 0;
        FWriterThread = std::thread::id();
      }
    } else {
      return;  // nothing held: an unmatched Done changes nothing
    }
    if (FActive == 0) {
      if (FWaitingWriters > 0) {
        FActive = -1;
        FWriteDepth = 1;
        --FWaitingWriters;
        ++FWriterTicketServed;
        wakeWriters = true;
      } else if (FWaitingReaders > 0) {
        FActive = FWaitingReaders;
        FWaitingReaders = 0;
        ++FReaderGeneration;
        wakeReaders = true;
      }
    }
  }
  // Woken after the lock is left; every writer checks its own ticket.
  if (wakeWriters) FWritersCV.notify_all();
  if (wakeReaders) FReadersCV.notify_all();
}

int32_t TElSharedResource::Active() const {
  std::lock_guard<std::mutex> lock(FCS);
  return FActive;
}

int32_t TElSharedResource::WaitingReaders() const {
  std::lock_guard<std::mutex> lock(FCS);
  return FWaitingReaders;
}

int32_t TElSharedResource::WaitingWriters() const {
  std::lock_guard<std::mutex> lock(FCS);
  return FWaitingWriters;
}

}  // namespace selvaro
