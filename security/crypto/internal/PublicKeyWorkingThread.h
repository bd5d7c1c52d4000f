// The worker threads of the asynchronous public-key operations: one job on a thread of its own,
// its outcome kept for the owner, and a handler run on the worker once the job has ended.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "security/crypto/SBCryptoProv.h"
#include "security/crypto/SBPublicKeyCrypto.h"

namespace selvaro {

class TElPublicKeyMaterial;

class TElPublicKeyWorkingThread {
 public:
  using TJob = std::function<void()>;
  // Runs on the worker after the job, with its outcome, unless the owner abandoned the thread
  // first. An error it raises becomes the outcome.
  using TTerminateHandler = std::function<void(bool success, const std::exception_ptr& error)>;

  TElPublicKeyWorkingThread(TJob job, TTerminateHandler onTerminate);
  // Abandons a thread that still runs and joins it: nothing outlives the owner.
  ~TElPublicKeyWorkingThread();
  TElPublicKeyWorkingThread(const TElPublicKeyWorkingThread&) = delete;
  TElPublicKeyWorkingThread& operator=(const TElPublicKeyWorkingThread&) = delete;

  // Starts the thread; std::system_error when the system gives none.
  void Start();
  // Asks the job to stop: Terminated turns true and the progress handler answers "cancel". A job
  // that has not begun does not run.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Joins, so the job and the terminate handler have run. The worker must not wait for itself.
  void WaitFor();
  // Terminate; the terminate handler does not run unless it has begun; then WaitFor.
  void Abandon();
  bool Finished() const;
  // The outcome, once finished.
  bool Succeeded() const;
  std::exception_ptr Error() const;
  // Whether the caller runs on the worker (a terminate handler that would wait for itself).
  bool IsCurrentThread() const;
  // For the provider calls a job makes: it cancels once the thread is terminated.
  TSBProgressFunc ProgressHandler();

 private:
  void Execute();

  TJob FJob;
  TTerminateHandler FOnTerminate;
  std::atomic<bool> FTerminated{false};
  mutable std::mutex FLock;
  std::thread::id FWorkerID;
  bool FAbandoned = false;
  bool FFinished = false;
  bool FSucceeded = false;
  std::exception_ptr FError;
  std::thread FThread;
};

// Generates the material's key (its InternalGenerate) on the worker; the material's
// OnThreadTerminate takes the outcome.
class TElPublicKeyMaterialWorkingThread final : public TElPublicKeyWorkingThread {
 public:
  TElPublicKeyMaterialWorkingThread(TElPublicKeyMaterial& material, int32_t bits);
};

// Runs one operation of a public-key crypto object.
class TElPublicKeyCryptoWorkingThread final : public TElPublicKeyWorkingThread {
 public:
  using TElPublicKeyWorkingThread::TElPublicKeyWorkingThread;
};

// The error a terminated job stops with; it never reaches a caller, who has cancelled.
[[noreturn]] void AsyncOperationCanceled();

// The life of an owner's worker, the same for a key material and a crypto object: `slot` holds
// the worker from Begin until End, Cancel or destruction.
namespace workingthread {

// Ending or cancelling from the finished event would wait for the thread that runs it.
void RefuseFromWorker(const TElPublicKeyWorkingThread& thread);

// Starts the worker in `slot` and sets `busy`; a thread the system refuses leaves neither.
template <class Thread>
void Start(std::unique_ptr<Thread>& slot, bool& busy) {
  busy = true;
  try {
    slot->Start();
  } catch (...) {
    slot.reset();
    busy = false;
    throw;
  }
}

// Waits for the worker and forgets it; the error it failed with, none when it succeeded.
template <class Thread>
std::exception_ptr Finish(std::unique_ptr<Thread>& slot) {
  RefuseFromWorker(*slot);
  slot->WaitFor();
  std::exception_ptr error = slot->Succeeded() ? nullptr : slot->Error();
  slot.reset();
  return error;
}

// Stops the worker, waits for it (its finished event fires) and forgets it.
template <class Thread>
void Cancel(std::unique_ptr<Thread>& slot) {
  RefuseFromWorker(*slot);
  slot->Terminate();
  slot->WaitFor();
  slot.reset();
}

// For the owner's destructor: stops the worker without its finished event, joins and forgets it.
template <class Thread>
void Abandon(std::unique_ptr<Thread>& slot) noexcept {
  if (!slot) return;
  slot->Abandon();
  slot.reset();
}

// On the worker when the job has ended: the owner's finished event, then its finished flag, which
// is set even when the handler raises.
void ReportFinished(const TSBAsyncOperationFinishedEvent& event, void* sender, bool success,
                    std::atomic<bool>& finished);

// "Async operation failed", with the worker's error as its inner exception.
[[noreturn]] void Failed(const std::exception_ptr& error);

}  // namespace workingthread

}  // namespace selvaro
