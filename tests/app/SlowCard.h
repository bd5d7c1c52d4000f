// Driving the slow card module (tests/app/module/SlowCardModule.cpp) from a test.
#pragma once

#include <QString>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace selvaro::testing {

// SoftHSM2 behind a module that is slow as a card is: one function held until released (or a
// generous bound passed), or every call waiting for a ping from the window's thread (at most the
// bound the test gives); reached through a handle of the test's own on the same library.
class SlowCardModule {
 public:
  SlowCardModule() : FHandle(dlopen(SELVARO_SLOW_CARD_PKCS11, RTLD_NOW | RTLD_LOCAL)) {
    if (!FHandle) throw std::runtime_error(dlerror());
    Bind(FHold, "slowp11_hold");
    Bind(FRelease, "slowp11_release");
    Bind(FStarted, "slowp11_held_started");
    Bind(FReturned, "slowp11_held_returned");
    Bind(FWatch, "slowp11_watch_this_thread");
    Bind(FUnwatch, "slowp11_unwatch");
    Bind(FPing, "slowp11_ping");
    Bind(FWatched, "slowp11_watched_calls");
    Bind(FWindowCalls, "slowp11_window_thread_calls");
    Bind(FUnanswered, "slowp11_unanswered_calls");
  }
  ~SlowCardModule() {
    FUnwatch();
    FHold("", 0);
    dlclose(FHandle);
  }
  SlowCardModule(const SlowCardModule&) = delete;
  SlowCardModule& operator=(const SlowCardModule&) = delete;
  static QString Path() { return QString::fromLatin1(SELVARO_SLOW_CARD_PKCS11); }
  // Holds every following call of the function (as "C_Login").
  void Hold(const char* function, long long boundMs) { FHold(function, boundMs); }
  void Release() { FRelease(); }
  bool InHeldCall() { return FStarted() == 1 && FReturned() == 0; }
  long long HeldReturned() { return FReturned(); }
  // Called on the window's thread: every call from now on waits for a ping given after it began.
  void WatchThisThread(std::chrono::milliseconds bound) { FWatch(bound.count()); }
  void Unwatch() { FUnwatch(); }
  void Ping() { FPing(); }
  long long WatchedCalls() { return FWatched(); }
  // The calls made on the window's thread, and those no ping answered within the bound.
  std::string WindowThreadCalls() { return Text(FWindowCalls); }
  std::string UnansweredCalls() { return Text(FUnanswered); }

 private:
  template <class F>
  void Bind(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(FHandle, name));
    if (!function) throw std::runtime_error(std::string("no ") + name);
  }
  static std::string Text(void (*read)(char*, size_t)) {
    std::vector<char> buffer(1 << 16);
    read(buffer.data(), buffer.size());
    return buffer.data();
  }
  void* FHandle;
  void (*FHold)(const char*, long long);
  void (*FRelease)();
  long long (*FStarted)();
  long long (*FReturned)();
  void (*FWatch)(long long);
  void (*FUnwatch)();
  void (*FPing)();
  long long (*FWatched)();
  void (*FWindowCalls)(char*, size_t);
  void (*FUnanswered)(char*, size_t);
};

// The longest a test holds a module call: reached only when the test cannot release it.
inline constexpr auto kHoldBound = std::chrono::seconds(30);

// Runs release once the bound has passed unless disarmed first: a held module call that the test
// cannot reach (its thread blocked) still ends, and the test fails instead of hanging.
class TReleaseAfter {
 public:
  TReleaseAfter(std::chrono::seconds bound, std::function<void()> release)
      : FThread([this, bound, release = std::move(release)] {
          std::unique_lock<std::mutex> lock(FLock);
          if (!FDone.wait_for(lock, bound, [this] { return FDisarmed; })) release();
        }) {}
  ~TReleaseAfter() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FDisarmed = true;
    }
    FDone.notify_all();
    FThread.join();
  }
  TReleaseAfter(const TReleaseAfter&) = delete;
  TReleaseAfter& operator=(const TReleaseAfter&) = delete;

 private:
  std::mutex FLock;
  std::condition_variable FDone;
  bool FDisarmed = false;
  std::thread FThread;
};

}  // namespace selvaro::testing
