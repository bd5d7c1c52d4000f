// What the asynchronous key and operation tests need to hold a worker where they want it: a gate
// that a provider call waits at (it watches the progress function the worker hands over, as a
// provider that honours cancellation does), a provider whose RSA keys and signing pass such
// gates, and a recorder of the finished events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingProvider.h"
#include "security/crypto/SBPublicKeyCrypto.h"

namespace selvaro::testing {

class Gate {
 public:
  // Closes the gate. With stopOnCancel false a cancelled wait returns as if the gate had opened,
  // so that the caller above the provider has to notice the cancellation itself.
  void Close(bool stopOnCancel = true) {
    std::lock_guard<std::mutex> hold(FLock);
    FClosed = true;
    FStopOnCancel = stopOnCancel;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(FLock);
    FClosed = false;
    FChanged.notify_all();
  }
  // Called from the provider on the worker: reports the arrival, then waits while the gate is
  // closed. The progress function is asked between waits, as a long computation asks it between
  // steps; a cancellation raises the error a provider gives for it.
  void Pass(const TSBProgressFunc& progress, void* data) {
    std::unique_lock<std::mutex> hold(FLock);
    if (!FClosed) return;
    FArrivals++;
    FChanged.notify_all();
    while (FClosed) {
      bool cancel = false;
      if (progress) progress(0, 0, data, cancel);
      if (cancel) {
        FCancelled = true;
        FChanged.notify_all();
        if (FStopOnCancel) throw EElCryptoProviderError(0, "Operation canceled");
        return;
      }
      FChanged.wait_for(hold, std::chrono::milliseconds(1));
    }
  }
  // Blocks until a worker waits at the gate.
  void WaitArrival() {
    std::unique_lock<std::mutex> hold(FLock);
    FChanged.wait(hold, [this] { return FArrivals > 0; });
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> hold(FLock);
    return FCancelled;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FClosed = false;
  bool FStopOnCancel = true;
  bool FCancelled = false;
  int FArrivals = 0;
};

// What the provider saw of the thread that called it; written on the worker, read after the
// worker has been joined.
struct CallSite {
  std::thread::id Thread;
  bool HadProgress = false;
};

class GatedRSAKey : public RecordingRSAKey {
 public:
  GatedRSAKey(TElCustomCryptoProvider* provider, Gate& gate, CallSite& site, std::atomic<int>& cancels)
      : RecordingRSAKey(provider), FGate(gate), FSite(site), FCancels(cancels) {}
  void Generate(int32_t bits, TElRelativeDistinguishedName* params, const TSBProgressFunc& progressFunc,
                void* progressData) override {
    FSite.Thread = std::this_thread::get_id();
    FSite.HadProgress = static_cast<bool>(progressFunc);
    FGate.Pass(progressFunc, progressData);
    RecordingRSAKey::Generate(bits, params, progressFunc, progressData);
  }
  void CancelPreparation() override { ++FCancels; }

 private:
  Gate& FGate;
  CallSite& FSite;
  std::atomic<int>& FCancels;
};

class GatedProvider : public RecordingProvider {
 public:
  explicit GatedProvider(ConstructionToken token) : RecordingProvider(token) {}

  Gate GenerateGate;
  Gate SignGate;
  CallSite Generated;
  CallSite Signed;
  std::atomic<int> CancelPreparations{0};

  std::unique_ptr<TElCustomCryptoKey> CreateKey(int32_t algorithm, int32_t mode,
                                                TElRelativeDistinguishedName* params = nullptr) override {
    if (algorithm != 0x7401) return RecordingProvider::CreateKey(algorithm, mode, params);
    auto key = std::make_unique<GatedRSAKey>(this, GenerateGate, Generated, CancelPreparations);
    DoCreateObject(key.get());
    return key;
  }
  void SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                  int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                  const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override {
    if (outBuffer == nullptr) {
      Signed.Thread = std::this_thread::get_id();
      Signed.HadProgress = static_cast<bool>(progressFunc);
      SignGate.Pass(progressFunc, progressData);
    }
    RecordingProvider::SignUpdate(context, inBuffer, inSize, outBuffer, outSize, params, progressFunc, progressData);
  }
  // The contexts opened and not yet released.
  int OpenContexts() const {
    int open = 0;
    for (const std::string& call : Calls) {
      if (call.rfind("SignInit", 0) == 0) ++open;
      if (call == "ReleaseCryptoContext") --open;
    }
    return open;
  }
};

// The finished events in the order they came, with the thread that fired each.
class FinishedEvents {
 public:
  struct Entry {
    void* Sender;
    bool Success;
    std::thread::id Thread;
  };
  TSBAsyncOperationFinishedEvent Handler() {
    return [this](void* sender, bool success) {
      std::lock_guard<std::mutex> hold(FLock);
      FEntries.push_back({sender, success, std::this_thread::get_id()});
    };
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> hold(FLock);
    return FEntries;
  }

 private:
  std::mutex FLock;
  std::vector<Entry> FEntries;
};

// call must raise "Async operation failed" (code 0) whose inner error is an E with that code
// and message: the worker's error reaches the caller of End.
template <class E = ERadadeRadizavoError, class Call>
void ExpectAsyncFailure(Call&& call, int32_t innerCode, const std::string& innerMessage) {
  try {
    call();
  } catch (const EElPublicKeyCryptoError& e) {
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_STREQ(e.what(), "Async operation failed");
    ASSERT_TRUE(e.InnerException()) << "the worker's error is lost";
    try {
      std::rethrow_exception(e.InnerException());
    } catch (const E& inner) {
      EXPECT_EQ(inner.ErrorCode(), innerCode);
      EXPECT_EQ(inner.what(), innerMessage);
    } catch (const std::exception& other) {
      ADD_FAILURE() << "inner error of another class: " << other.what();
    }
    return;
  }
  ADD_FAILURE() << "no error raised";
}

}  // namespace selvaro::testing
