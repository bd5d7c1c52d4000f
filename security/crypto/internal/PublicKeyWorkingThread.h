// The worker threads of the asynchronous public-key operations: one job on a thread of its own,
// its outcome kept for the owner, and a handler run on the worker once the job has ended.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "security/crypto/SBCryptoProv.h"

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

}  // namespace selvaro
