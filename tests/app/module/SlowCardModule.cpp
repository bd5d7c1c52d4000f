// A PKCS#11 module that forwards every call to SoftHSM2 but can hold C_Login, as a card and its
// middleware take their time over a PIN. The tests hold the login, look at the dialog while the
// module is inside C_Login, and let it go on; a bound ends the hold even when nobody does, so a
// caller that blocks cannot hang the test for good. Controls are the slowp11_* exports, reached
// through a handle of the test's own on the same library.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#define SLOW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}
std::condition_variable released;
long long holdBoundMs = 0;  // 0: C_Login is not held
bool release = false;
long long loginsStarted = 0;
long long loginsReturned = 0;

CK_FUNCTION_LIST_PTR target = nullptr;
CK_FUNCTION_LIST forwarded;

CK_RV HeldLogin(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  {
    std::unique_lock<std::mutex> lock(Lock());
    ++loginsStarted;
    if (holdBoundMs > 0) released.wait_for(lock, std::chrono::milliseconds(holdBoundMs), [] { return release; });
  }
  const CK_RV rv = target->C_Login(session, userType, pin, pinLen);
  std::lock_guard<std::mutex> lock(Lock());
  ++loginsReturned;
  return rv;
}

}  // namespace

SLOW_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> lock(Lock());
  if (!target) {
    const char* path = std::getenv("SELVARO_SLOW_P11_TARGET");
    // Kept for the life of the process: the forwarded list points into it.
    void* library = dlopen(path && *path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) return CKR_GENERAL_ERROR;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR inner = nullptr;
    if (!getList || getList(&inner) != CKR_OK || !inner) return CKR_GENERAL_ERROR;
    target = inner;
    forwarded = *inner;
    forwarded.C_Login = &HeldLogin;
  }
  *list = &forwarded;
  return CKR_OK;
}

// Holds every following C_Login until slowp11_release or for at most boundMs; 0 holds nothing.
SLOW_EXPORT void slowp11_hold_login(long long boundMs) {
  std::lock_guard<std::mutex> lock(Lock());
  holdBoundMs = boundMs;
  release = false;
  loginsStarted = loginsReturned = 0;
}

SLOW_EXPORT void slowp11_release() {
  {
    std::lock_guard<std::mutex> lock(Lock());
    release = true;
  }
  released.notify_all();
}

SLOW_EXPORT long long slowp11_logins_started() {
  std::lock_guard<std::mutex> lock(Lock());
  return loginsStarted;
}

SLOW_EXPORT long long slowp11_logins_returned() {
  std::lock_guard<std::mutex> lock(Lock());
  return loginsReturned;
}
