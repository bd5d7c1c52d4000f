// The process-wide lock under which singletons are made, the registry that keeps them for the
// life of the process, and the readers-writer lock that guards shared objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace selvaro {

// --- Process-wide lock (re-entrant) ---
void AcquireGlobalLock();
// Must pair with an AcquireGlobalLock of the same thread.
void ReleaseGlobalLock();

class TGlobalLockGuard {
 public:
  TGlobalLockGuard() { AcquireGlobalLock(); }
  ~TGlobalLockGuard() { ReleaseGlobalLock(); }
  TGlobalLockGuard(const TGlobalLockGuard&) = delete;
  TGlobalLockGuard& operator=(const TGlobalLockGuard&) = delete;
};

// --- Global object registry ---
// Makes the registry if it does not exist (also done by the first registration).
void InitGlobalObjectList();
// Keeps obj alive until the process ends; a second registration of the same object is ignored.
void RegisterGlobalObject(std::shared_ptr<void> obj);
// Takes obj out of the registry without freeing it: the result is the registry's reference
// (null when obj was not registered), so the caller decides when it goes.
std::shared_ptr<void> UnregisterGlobalObject(const void* obj);
bool IsGlobalObjectRegistered(const void* obj);
size_t GlobalObjectCount();

// The lazy-singleton pattern: test, take the process-wide lock, test again, create, register,
// publish, release (also when the creation throws). make() returns a std::unique_ptr<T> (or
// anything a std::shared_ptr<T> adopts). Returns the published object.
template <class T, class Make>
T& GetOrCreateGlobalObject(std::atomic<T*>& slot, Make&& make) {
  if (T* p = slot.load(std::memory_order_acquire)) return *p;
  TGlobalLockGuard guard;
  if (T* p = slot.load(std::memory_order_acquire)) return *p;
  std::shared_ptr<T> obj(make());
  T* raw = obj.get();
  RegisterGlobalObject(std::move(obj));
  slot.store(raw, std::memory_order_release);
  return *raw;
}

// --- Readers-writer lock ---
// Many readers or one writer. A waiting writer goes before newly arriving readers, but a thread
// that already reads may read again at once (waiting there would deadlock against the writer that
// waits for it). The thread holding the write lock may take it again and may also ask for a read.
// Each take is counted and needs its own Done; a reader never upgrades.
// While Enabled is false every operation returns at once.
class TElSharedResource {
 public:
  TElSharedResource() = default;
  TElSharedResource(const TElSharedResource&) = delete;
  TElSharedResource& operator=(const TElSharedResource&) = delete;
  ~TElSharedResource() = default;

  void WaitToRead();
  void WaitToWrite();
  // Releases one hold of the calling thread.
  void Done();

  bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }
  void SetEnabled(bool value) { FEnabled.store(value, std::memory_order_release); }

  // State, for tests and diagnostics: 0 free, n > 0 readers, -1 a writer.
  int32_t Active() const;
  int32_t WaitingReaders() const;
  int32_t WaitingWriters() const;

 private:
  mutable std::mutex FCS;
  std::condition_variable FReadersCV;
  std::condition_variable FWritersCV;
  std::thread::id FWriterThread;     // the write holder; empty while no writer holds
  std::unordered_map<std::thread::id, int32_t> FReaders;  // read holds per reading thread
  int32_t FActive = 0;               // read holds, or -1 while written
  int32_t FWaitingReaders = 0;
  int32_t FWaitingWriters = 0;
  int32_t FWriteDepth = 0;
  uint64_t FReaderGeneration = 0;    // bumped when all waiting readers are admitted
  uint64_t FWriterTicketNext = 0;    // waiting writers are served in arrival order
  uint64_t FWriterTicketServed = 0;
  std::atomic<bool> FEnabled{true};
};

// Holds a TElSharedResource for reading or writing for one scope.
class TElReadLock {
 public:
  explicit TElReadLock(TElSharedResource& r) : FRes(r) { FRes.WaitToRead(); }
  ~TElReadLock() { FRes.Done(); }
  TElReadLock(const TElReadLock&) = delete;
  TElReadLock& operator=(const TElReadLock&) = delete;

 private:
  TElSharedResource& FRes;
};
class TElWriteLock {
 public:
  explicit TElWriteLock(TElSharedResource& r) : FRes(r) { FRes.WaitToWrite(); }
  ~TElWriteLock() { FRes.Done(); }
  TElWriteLock(const TElWriteLock&) = delete;
  TElWriteLock& operator=(const TElWriteLock&) = delete;

 private:
  TElSharedResource& FRes;
};

}  // namespace selvaro
