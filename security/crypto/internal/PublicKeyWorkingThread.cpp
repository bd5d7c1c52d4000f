/*
 * Runs one job on its own thread and passes the outcome to a handler and to the owner. Execute
 * stores the result under FLock, calls the handler without the lock, then marks the thread
 * finished. The owner calls Start once and reads the final outcome after WaitFor, which the
 * workingthread helpers build on.
 */
#include "security/crypto/internal/PublicKeyWorkingThread.h"

#include <utility>

#include "security/crypto/SBPublicKeyCrypto.h"

namespace selvaro {

TElPublicKeyWorkingThread::TElPublicKeyWorkingThread(TJob job, TTerminateHandler onTerminate)
    : FJob(std::move(job)), FOnTerminate(std::move(onTerminate)) {}

TElPublicKeyWorkingThread::~TElPublicKeyWorkingThread() { Abandon(); }

void TElPublicKeyWorkingThread::Start() { FThread = std::thread([this] { Execute(); }); }

void TElPublicKeyWorkingThread::Terminate() { FTerminated.store(true); }

void TElPublicKeyWorkingThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

// FAbandoned is set before the join, so a job that is still running ends without its handler. The
// lock must be released first: Execute takes it too, and the join would never return.
void TElPublicKeyWorkingThread::Abandon() {
  {
    std::lock_guard<std::mutex> hold(FLock);
    FAbandoned = true;
  }
  Terminate();
  WaitFor();
}

bool TElPublicKeyWorkingThread::Finished() const {
  std::lock_guard<std::mutex> hold(FLock);
  return FFinished;
}

bool TElPublicKeyWorkingThread::Succeeded() const {
  std::lock_guard<std::mutex> hold(FLock);
  return FSucceeded;
}

std::exception_ptr TElPublicKeyWorkingThread::Error() const {
  std::lock_guard<std::mutex> hold(FLock);
  return FError;
}

// Before Execute begins and after it ends, FWorkerID is the default id, which equals no running
// thread's.
bool TElPublicKeyWorkingThread::IsCurrentThread() const {
  std::lock_guard<std::mutex> hold(FLock);
  return FWorkerID == std::this_thread::get_id();
}

TSBProgressFunc TElPublicKeyWorkingThread::ProgressHandler() {
  return [this](int64_t, int64_t, void*, bool& cancel) {
    if (Terminated()) cancel = true;
  };
}

void TElPublicKeyWorkingThread::Execute() {
  {
    std::lock_guard<std::mutex> hold(FLock);
    FWorkerID = std::this_thread::get_id();
  }
  bool succeeded = false;
  std::exception_ptr error;
  try {
    if (Terminated()) AsyncOperationCanceled();
    FJob();
    succeeded = true;
  } catch (...) {
    error = std::current_exception();
  }
  // Whether to notify is settled under the lock, but the handler runs outside it: one that calls
  // Succeeded or IsCurrentThread would otherwise lock FLock twice.
  bool notify = false;
  {
    std::lock_guard<std::mutex> hold(FLock);
    FSucceeded = succeeded;
    FError = error;
    notify = !FAbandoned && FOnTerminate;
  }
  if (notify) {
    // Nobody above this thread could catch the handler's error: the owner's End call reports it.
    try {
      FOnTerminate(succeeded, error);
    } catch (...) {
      std::lock_guard<std::mutex> hold(FLock);
      FSucceeded = false;
      FError = std::current_exception();
    }
  }
  // Finished turns true only after the handler has returned or thrown, so the outcome no longer
  // changes from then on.
  std::lock_guard<std::mutex> hold(FLock);
  FFinished = true;
  // The system may give this id to a thread made later, the owner's among them.
  FWorkerID = std::thread::id();
}

// Both functions hold the material by reference, so it must outlive the worker.
TElPublicKeyMaterialWorkingThread::TElPublicKeyMaterialWorkingThread(TElPublicKeyMaterial& material, int32_t bits)
    : TElPublicKeyWorkingThread([&material, bits] { material.InternalGenerate(bits); },
                                [&material](bool success, const std::exception_ptr& error) {
                                  material.OnThreadTerminate(success, error);
                                }) {}

void AsyncOperationCanceled() { throw EElPublicKeyCryptoError("Async operation canceled"); }

namespace workingthread {

void RefuseFromWorker(const TElPublicKeyWorkingThread& thread) {
  if (thread.IsCurrentThread()) throw EElPublicKeyCryptoError("Async operation pending");
}

// The flag is set last on both paths, so whoever sees it true knows the event handler is done.
void ReportFinished(const TSBAsyncOperationFinishedEvent& event, void* sender, bool success,
                    std::atomic<bool>& finished) {
  try {
    if (event) event(sender, success);
  } catch (...) {
    finished = true;
    throw;
  }
  finished = true;
}

void Failed(const std::exception_ptr& error) { throw EElPublicKeyCryptoError(0, "Async operation failed", error); }

}  // namespace workingthread

}  // namespace selvaro
