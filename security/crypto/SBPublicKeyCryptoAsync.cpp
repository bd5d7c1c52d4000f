// The asynchronous forms: key generation of a public-key material and the operations of a
// public-key crypto object, each run by one worker thread that the owner ends, cancels or, at
// destruction, abandons and joins.
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/internal/ProviderErrors.h"
#include "security/crypto/internal/PublicKeyWorkingThread.h"

namespace selvaro {

namespace {

// Runs key generation and the crypto operations on a worker thread owned by the object that began
// them. Begin does its checks and input copying on the caller's thread, then starts the worker;
// the worker leaves its result in members such as FOutput and FVerificationResult, which End reads
// after joining it. FBusy marks the whole span from Begin to End or cancel and can outlast
// FWorkingThread, because a size query joins the worker but keeps the result pending. A worker's
// exception is carried across the join and raised from End.
[[noreturn]] void Fail(const char* message) { throw EElPublicKeyCryptoError(message); }

}  // namespace

// ---- Key generation -----------------------------------------------------------------------------------

void TElPublicKeyMaterial::BeginGenerate(int32_t bits) {
  if (FBusy) Fail("Async operation pending");
  // An earlier generation leaves this flag set. It is cleared before the worker starts, since
  // clearing it later could wipe out the report of a worker that ends quickly.
  FAsyncOperationFinished = false;
  FWorkingThread = std::make_unique<TElPublicKeyMaterialWorkingThread>(*this, bits);
  workingthread::Start(FWorkingThread, FBusy);
}

// The error is not used here; EndGenerate gets it from workingthread::Finish when it joins.
void TElPublicKeyMaterial::OnThreadTerminate(bool success, const std::exception_ptr&) {
  workingthread::ReportFinished(FOnAsyncOperationFinished, this, success, FAsyncOperationFinished);
}

void TElPublicKeyMaterial::EndGenerate() {
  if (!FBusy) Fail("No async operation pending");
  const std::exception_ptr error = FWorkingThread ? workingthread::Finish(FWorkingThread) : nullptr;
  // Cleared after the join but before the error is raised, so a failed generation still leaves the
  // material idle and BeginGenerate can be called again.
  FBusy = false;
  if (error) workingthread::Failed(error);
}

void TElPublicKeyMaterial::CancelAsyncOperation() {
  if (FWorkingThread) {
    workingthread::Cancel(FWorkingThread);
  } else if (FCryptoKey) {
    // With no worker the key belongs to the caller, so it can be asked directly. While a worker
    // runs, this branch is not taken and the key is left to that thread.
    FCryptoKey->CancelPreparation();
  }
  FBusy = false;
}

void TElPublicKeyMaterial::StopWorkingThread() noexcept {
  workingthread::Abandon(FWorkingThread);
  FBusy = false;
}

// Two sources count as finished: the generation flag, and the provider key's own report for work
// that did not go through this worker. Without a key, the flag alone decides.
bool TElPublicKeyMaterial::GetAsyncOperationFinished() {
  if (FAsyncOperationFinished) return true;
  return FCryptoKey && FCryptoKey->AsyncOperationFinished();
}

void TElPublicKeyMaterial::SetOnAsyncOperationFinished(TSBAsyncOperationFinishedEvent value) {
  if (!FBusy) FOnAsyncOperationFinished = std::move(value);
}

// ---- Operations ---------------------------------------------------------------------------------------

void TElPublicKeyCrypto::SetOnAsyncOperationFinished(TSBAsyncOperationFinishedEvent value) {
  if (!FBusy) FOnAsyncOperationFinished = std::move(value);
}

TSBProgressFunc TElPublicKeyCrypto::AsyncProgress() const {
  // An empty function tells the provider call that there is no progress to report, which is the
  // case for the synchronous forms.
  return FWorkingThread ? FWorkingThread->ProgressHandler() : TSBProgressFunc();
}

// A non-owning pointer, null exactly when AsyncProgress returns an empty function, so the two can
// be passed together.
void* TElPublicKeyCrypto::AsyncProgressData() const { return FWorkingThread.get(); }

// Does no busy test of its own: replacing FWorkingThread is correct only on an idle object, so
// callers run their checks first.
void TElPublicKeyCrypto::StartAsync(TSBPublicKeyOperation operation, bool streamForm, std::function<void()> job) {
  FAsyncOperationFinished = false;
  FAsyncOperation = operation;
  FAsyncStreamForm = streamForm;
  // Preset so that a verification that ends without a verdict cannot leave an earlier pkvrSuccess
  // behind.
  FVerificationResult = TSBPublicKeyVerificationResult::pkvrFailure;
  FWorkingThread = std::make_unique<TElPublicKeyCryptoWorkingThread>(
      std::move(job), [this](bool success, const std::exception_ptr& error) { OnThreadTerminate(success, error); });
  workingthread::Start(FWorkingThread, FBusy);
}

void TElPublicKeyCrypto::OnThreadTerminate(bool success, const std::exception_ptr&) {
  workingthread::ReportFinished(FOnAsyncOperationFinished, this, success, FAsyncOperationFinished);
}

void TElPublicKeyCrypto::FinishAsync(TSBPublicKeyOperation operation, bool streamForm) {
  // End must match both the operation and the form. After a buffer BeginSign, the stream EndSign()
  // raises here and leaves the worker and its result untouched for the right End. On success FBusy
  // stays set; the caller clears it.
  if (!FBusy || FAsyncOperation != operation || FAsyncStreamForm != streamForm) Fail("No async operation pending");
  // A size query of a buffer form has joined the worker already.
  if (!FWorkingThread) return;
  const std::exception_ptr error = workingthread::Finish(FWorkingThread);
  if (!error) return;
  // Output collected before the failure is dropped, so no partial result can be fetched.
  FOutput.clear();
  FBusy = false;
  workingthread::Failed(error);
}

bool TElPublicKeyCrypto::EndBuffered(TSBPublicKeyOperation operation, void* outBuffer, int32_t& outSize) {
  FinishAsync(operation, false);
  const auto needed = static_cast<int32_t>(FOutput.size());
  // With 256 bytes of output, outSize 0 becomes 256 and the result stays pending; 100 raises and
  // also keeps it; 300 copies 256 bytes and sets outSize to 256. An empty output completes at once
  // even for outSize 0, because 0 < 0 is false.
  if (outSize < needed) {
    if (outSize != 0) Fail("Output buffer is too small");
    outSize = needed;
    return false;
  }
  // The guard lets outBuffer be null for an empty output; memcpy must not be given a null pointer
  // even for zero bytes.
  if (needed > 0) std::memcpy(outBuffer, FOutput.data(), FOutput.size());
  outSize = needed;
  FOutput.clear();
  FBusy = false;
  return true;
}

void TElPublicKeyCrypto::EndStream(TSBPublicKeyOperation operation) {
  FinishAsync(operation, true);
  FBusy = false;
}

void TElPublicKeyCrypto::CancelAsyncOperation() {
  // The worker may be gone already while a size query's result is pending, hence the test. FOutput
  // is cleared after the join because the worker writes to it.
  if (FWorkingThread) workingthread::Cancel(FWorkingThread);
  FOutput.clear();
  FBusy = false;
}

void TElPublicKeyCrypto::StopAsyncOperation() noexcept {
  workingthread::Abandon(FWorkingThread);
  FBusy = false;
}

void TElPublicKeyCrypto::BeginBuffered(TSBPublicKeyOperation operation, const void* inBuffer, int32_t inSize,
                                       std::function<void()> work) {
  CheckOperation(operation);
  // A ready-made hash for a detached operation is taken as raw bytes whatever InputEncoding says;
  // attached signing, encryption and decryption still decode their input.
  const bool asIs = FInputIsHash && (operation == TSBPublicKeyOperation::pkoSignDetached ||
                                     operation == TSBPublicKeyOperation::pkoVerifyDetached);
  SpoolInput(inBuffer, inSize, asIs);
  // The estimate's checks ("Input is too long", a scheme without attached signatures) come now.
  if (operation != TSBPublicKeyOperation::pkoVerifyDetached) {
    // The returned size is ignored; the call is made for its exceptions, which thus reach the
    // caller of Begin instead of waiting for End. Detached verification is left out, as it hands
    // out no output.
    EstimateOutputSize(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size()),
                       operation == TSBPublicKeyOperation::pkoVerify ? TSBPublicKeyOperation::pkoSignDetached
                                                                     : operation);
  }
  StartAsync(operation, false, [this, work = std::move(work)] {
    // An earlier stream operation may have left this set; the buffer workers need their output in
    // FOutput, where EndBuffered looks for it.
    FOutputIsStream = false;
    work();
  });
}

void TElPublicKeyCrypto::BeginEncrypt(const void* inBuffer, int32_t inSize) {
  BeginBuffered(TSBPublicKeyOperation::pkoEncrypt, inBuffer, inSize, [this] { InternalEncrypt(); });
}

void TElPublicKeyCrypto::EndEncrypt(void* outBuffer, int32_t& outSize) {
  EndBuffered(TSBPublicKeyOperation::pkoEncrypt, outBuffer, outSize);
}

void TElPublicKeyCrypto::BeginDecrypt(const void* inBuffer, int32_t inSize) {
  BeginBuffered(TSBPublicKeyOperation::pkoDecrypt, inBuffer, inSize, [this] { InternalDecrypt(); });
}

void TElPublicKeyCrypto::EndDecrypt(void* outBuffer, int32_t& outSize) {
  EndBuffered(TSBPublicKeyOperation::pkoDecrypt, outBuffer, outSize);
}

void TElPublicKeyCrypto::BeginSign(const void* inBuffer, int32_t inSize) {
  BeginBuffered(TSBPublicKeyOperation::pkoSign, inBuffer, inSize, [this] { InternalSign(); });
}

void TElPublicKeyCrypto::EndSign(void* outBuffer, int32_t& outSize) {
  EndBuffered(TSBPublicKeyOperation::pkoSign, outBuffer, outSize);
}

void TElPublicKeyCrypto::BeginSignDetached(const void* inBuffer, int32_t inSize) {
  BeginBuffered(TSBPublicKeyOperation::pkoSignDetached, inBuffer, inSize, [this] { InternalSignDetached(); });
}

void TElPublicKeyCrypto::EndSignDetached(void* outBuffer, int32_t& outSize) {
  EndBuffered(TSBPublicKeyOperation::pkoSignDetached, outBuffer, outSize);
}

void TElPublicKeyCrypto::BeginVerify(const void* inBuffer, int32_t inSize) {
  // The job returns nothing, so the verdict goes through a member. End reads it after the join, so
  // it needs no lock.
  BeginBuffered(TSBPublicKeyOperation::pkoVerify, inBuffer, inSize,
                [this] { FVerificationResult = InternalVerify(); });
}

// pkvrFailure together with a filled-in outSize calls for a second call with a buffer. An
// exception in the worker is raised, not turned into a verdict.
TSBPublicKeyVerificationResult TElPublicKeyCrypto::EndVerify(void* outBuffer, int32_t& outSize) {
  // As in the synchronous form, a size query gives no verdict.
  return EndBuffered(TSBPublicKeyOperation::pkoVerify, outBuffer, outSize) ? FVerificationResult
                                                                          : TSBPublicKeyVerificationResult::pkvrFailure;
}

void TElPublicKeyCrypto::BeginVerifyDetached(const void* inBuffer, int32_t inSize, const void* sigBuffer,
                                             int32_t sigSize) {
  const ByteSpan sig = providererrors::SpanOf(sigBuffer, sigSize);
  // Copied so the caller may release sigBuffer once Begin returns. The shared pointer lets copies
  // of the job share one signature.
  auto signature = std::make_shared<const ByteArray>(sig.begin(), sig.end());
  BeginBuffered(TSBPublicKeyOperation::pkoVerifyDetached, inBuffer, inSize, [this, signature] {
    FVerificationResult = InternalVerifyDetached(signature->data(), static_cast<int32_t>(signature->size()));
  });
}

TSBPublicKeyVerificationResult TElPublicKeyCrypto::EndVerifyDetached() {
  // Passing the stored form back makes the form test match itself, so this End serves both forms
  // and just the operation is checked.
  FinishAsync(TSBPublicKeyOperation::pkoVerifyDetached, FAsyncStreamForm);
  FBusy = false;
  return FVerificationResult;
}

void TElPublicKeyCrypto::BeginEncrypt(std::istream& inStream, std::ostream& outStream, int32_t count) {
  // PrepareStream is an argument, so it runs before StartAsync changes any state; if it raises, no
  // worker is started.
  StartAsync(TSBPublicKeyOperation::pkoEncrypt, true,
             PrepareStream(TSBPublicKeyOperation::pkoEncrypt, inStream, outStream, count));
}

void TElPublicKeyCrypto::EndEncrypt() { EndStream(TSBPublicKeyOperation::pkoEncrypt); }

void TElPublicKeyCrypto::BeginDecrypt(std::istream& inStream, std::ostream& outStream, int32_t count) {
  StartAsync(TSBPublicKeyOperation::pkoDecrypt, true,
             PrepareStream(TSBPublicKeyOperation::pkoDecrypt, inStream, outStream, count));
}

void TElPublicKeyCrypto::EndDecrypt() { EndStream(TSBPublicKeyOperation::pkoDecrypt); }

void TElPublicKeyCrypto::BeginSign(std::istream& inStream, std::ostream& outStream, int32_t count) {
  StartAsync(TSBPublicKeyOperation::pkoSign, true,
             PrepareStream(TSBPublicKeyOperation::pkoSign, inStream, outStream, count));
}

void TElPublicKeyCrypto::EndSign() { EndStream(TSBPublicKeyOperation::pkoSign); }

void TElPublicKeyCrypto::BeginSignDetached(std::istream& inStream, std::ostream& outStream, int32_t count) {
  StartAsync(TSBPublicKeyOperation::pkoSignDetached, true,
             PrepareStream(TSBPublicKeyOperation::pkoSignDetached, inStream, outStream, count));
}

void TElPublicKeyCrypto::EndSignDetached() { EndStream(TSBPublicKeyOperation::pkoSignDetached); }

void TElPublicKeyCrypto::BeginVerify(std::istream& inStream, std::ostream& outStream, int32_t count) {
  // Called outside the lambda so that its checks raise on the caller's thread; the worker runs
  // just the returned function.
  auto verify = PrepareVerify(inStream, outStream, count);
  StartAsync(TSBPublicKeyOperation::pkoVerify, true, [this, verify] { FVerificationResult = verify(); });
}

TSBPublicKeyVerificationResult TElPublicKeyCrypto::EndVerify() {
  EndStream(TSBPublicKeyOperation::pkoVerify);
  // Reached when the worker ended without an error. The verdict stays in the member until the next
  // StartAsync resets it.
  return FVerificationResult;
}

void TElPublicKeyCrypto::BeginVerifyDetached(std::istream& inStream, std::istream& sigStream, int32_t sigCount,
                                             int32_t inCount) {
  // The signature is read from sigStream here, before the worker starts, so the worker needs
  // inStream alone. Mind the order of the counts: 256, 0 means 256 signature bytes and all the
  // remaining input.
  auto verify = PrepareVerifyDetached(inStream, sigStream, sigCount, inCount);
  StartAsync(TSBPublicKeyOperation::pkoVerifyDetached, true, [this, verify] { FVerificationResult = verify(); });
}

}  // namespace selvaro
