// A PKCS#11 module that forwards every call to SoftHSM2 and can be slow as a card and its
// middleware are. Two ways, both bounded so that a caller that blocks cannot hang the test for good:
// - one function (C_Login, C_Finalize...) held until the test releases it, so that the test looks
//   at the window while the module is inside the call;
// - every call waiting for the window: once the test names the window's thread, each call waits,
//   before it goes on, for a sign of life (a ping) from that thread given after the call began. A
//   call made on the window's thread itself, or while that thread is stuck, waits out the bound.
//   The module records the calls made on the window's thread and those that waited out the bound.
// - every call taking SELVARO_SLOW_P11_DELAY_MS milliseconds more, for a person trying the program
//   on a slow card.
// Controls are the slowp11_* exports, reached through a handle of the test's own on the same
// library.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#define SLOW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}
std::condition_variable changed;  // a release or a ping

// The held function.
std::string heldName;
long long holdBoundMs = 0;  // 0: nothing is held
bool release = false;
long long heldStarted = 0;
long long heldReturned = 0;

// Waiting for the window.
bool watching = false;
std::thread::id windowThread;
long long answerBoundMs = 0;
unsigned long long pings = 0;
long long watchedCalls = 0;
std::string onWindowThread;  // names, each followed by '\n'
std::string unanswered;

CK_FUNCTION_LIST_PTR target = nullptr;
CK_FUNCTION_LIST forwarded;

void Copy(const std::string& text, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

long long DelayMs() {
  static const long long delay = [] {
    const char* value = std::getenv("SELVARO_SLOW_P11_DELAY_MS");
    return value ? std::atoll(value) : 0;
  }();
  return delay;
}

// Runs before each forwarded call; name is the PKCS#11 function's.
void Enter(const char* name, bool& held) {
  if (DelayMs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs()));
  std::unique_lock<std::mutex> lock(Lock());
  if (watching) {
    ++watchedCalls;
    if (std::this_thread::get_id() == windowThread) onWindowThread += std::string(name) + "\n";
    const unsigned long long before = pings;
    if (!changed.wait_for(lock, std::chrono::milliseconds(answerBoundMs), [before] { return pings != before; }))
      unanswered += std::string(name) + "\n";
  }
  held = holdBoundMs > 0 && heldName == name;
  if (held) {
    ++heldStarted;
    changed.wait_for(lock, std::chrono::milliseconds(holdBoundMs), [] { return release; });
  }
}

void Leave(bool held) {
  if (!held) return;
  std::lock_guard<std::mutex> lock(Lock());
  ++heldReturned;
}

// The forwarder of one member of the function list, with the member's own signature.
template <auto Member, class F>
struct TForward;
template <auto Member, class... A>
struct TForward<Member, CK_RV (*)(A...)> {
  static inline const char* Name = nullptr;
  static CK_RV Call(A... args) {
    bool held = false;
    Enter(Name, held);
    const CK_RV rv = (target->*Member)(args...);
    Leave(held);
    return rv;
  }
};
#define SLOW_FORWARD(name)                                                                  \
  TForward<&CK_FUNCTION_LIST::name, decltype(CK_FUNCTION_LIST::name)>::Name = #name;        \
  forwarded.name = &TForward<&CK_FUNCTION_LIST::name, decltype(CK_FUNCTION_LIST::name)>::Call;

void ForwardAll() {
  SLOW_FORWARD(C_Initialize) SLOW_FORWARD(C_Finalize) SLOW_FORWARD(C_GetInfo) SLOW_FORWARD(C_GetSlotList)
  SLOW_FORWARD(C_GetSlotInfo) SLOW_FORWARD(C_GetTokenInfo) SLOW_FORWARD(C_GetMechanismList)
  SLOW_FORWARD(C_GetMechanismInfo) SLOW_FORWARD(C_InitToken) SLOW_FORWARD(C_InitPIN) SLOW_FORWARD(C_SetPIN)
  SLOW_FORWARD(C_OpenSession) SLOW_FORWARD(C_CloseSession) SLOW_FORWARD(C_CloseAllSessions)
  SLOW_FORWARD(C_GetSessionInfo) SLOW_FORWARD(C_GetOperationState) SLOW_FORWARD(C_SetOperationState)
  SLOW_FORWARD(C_Login) SLOW_FORWARD(C_Logout) SLOW_FORWARD(C_CreateObject) SLOW_FORWARD(C_CopyObject)
  SLOW_FORWARD(C_DestroyObject) SLOW_FORWARD(C_GetObjectSize) SLOW_FORWARD(C_GetAttributeValue)
  SLOW_FORWARD(C_SetAttributeValue) SLOW_FORWARD(C_FindObjectsInit) SLOW_FORWARD(C_FindObjects)
  SLOW_FORWARD(C_FindObjectsFinal) SLOW_FORWARD(C_EncryptInit) SLOW_FORWARD(C_Encrypt)
  SLOW_FORWARD(C_EncryptUpdate) SLOW_FORWARD(C_EncryptFinal) SLOW_FORWARD(C_DecryptInit) SLOW_FORWARD(C_Decrypt)
  SLOW_FORWARD(C_DecryptUpdate) SLOW_FORWARD(C_DecryptFinal) SLOW_FORWARD(C_DigestInit) SLOW_FORWARD(C_Digest)
  SLOW_FORWARD(C_DigestUpdate) SLOW_FORWARD(C_DigestKey) SLOW_FORWARD(C_DigestFinal) SLOW_FORWARD(C_SignInit)
  SLOW_FORWARD(C_Sign) SLOW_FORWARD(C_SignUpdate) SLOW_FORWARD(C_SignFinal) SLOW_FORWARD(C_SignRecoverInit)
  SLOW_FORWARD(C_SignRecover) SLOW_FORWARD(C_VerifyInit) SLOW_FORWARD(C_Verify) SLOW_FORWARD(C_VerifyUpdate)
  SLOW_FORWARD(C_VerifyFinal) SLOW_FORWARD(C_VerifyRecoverInit) SLOW_FORWARD(C_VerifyRecover)
  SLOW_FORWARD(C_DigestEncryptUpdate) SLOW_FORWARD(C_DecryptDigestUpdate) SLOW_FORWARD(C_SignEncryptUpdate)
  SLOW_FORWARD(C_DecryptVerifyUpdate) SLOW_FORWARD(C_GenerateKey) SLOW_FORWARD(C_GenerateKeyPair)
  SLOW_FORWARD(C_WrapKey) SLOW_FORWARD(C_UnwrapKey) SLOW_FORWARD(C_DeriveKey) SLOW_FORWARD(C_SeedRandom)
  SLOW_FORWARD(C_GenerateRandom) SLOW_FORWARD(C_GetFunctionStatus) SLOW_FORWARD(C_CancelFunction)
  SLOW_FORWARD(C_WaitForSlotEvent)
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
    ForwardAll();
    forwarded.C_GetFunctionList = &C_GetFunctionList;
  }
  *list = &forwarded;
  return CKR_OK;
}

// Holds every following call of the function name (as "C_Login") until slowp11_release or for at
// most boundMs; 0 holds nothing.
SLOW_EXPORT void slowp11_hold(const char* name, long long boundMs) {
  std::lock_guard<std::mutex> lock(Lock());
  heldName = name ? name : "";
  holdBoundMs = boundMs;
  release = false;
  heldStarted = heldReturned = 0;
}

SLOW_EXPORT void slowp11_release() {
  {
    std::lock_guard<std::mutex> lock(Lock());
    release = true;
  }
  changed.notify_all();
}

SLOW_EXPORT long long slowp11_held_started() {
  std::lock_guard<std::mutex> lock(Lock());
  return heldStarted;
}

SLOW_EXPORT long long slowp11_held_returned() {
  std::lock_guard<std::mutex> lock(Lock());
  return heldReturned;
}

// From now on every call waits for a ping given after it began, at most boundMs; the calling
// thread is the window's. The records start empty.
SLOW_EXPORT void slowp11_watch_this_thread(long long boundMs) {
  std::lock_guard<std::mutex> lock(Lock());
  watching = true;
  windowThread = std::this_thread::get_id();
  answerBoundMs = boundMs;
  watchedCalls = 0;
  onWindowThread.clear();
  unanswered.clear();
}

SLOW_EXPORT void slowp11_unwatch() {
  std::lock_guard<std::mutex> lock(Lock());
  watching = false;
}

// A sign of life from the window's thread.
SLOW_EXPORT void slowp11_ping() {
  {
    std::lock_guard<std::mutex> lock(Lock());
    ++pings;
  }
  changed.notify_all();
}

// The calls made while watching; the names (one a line) of those made on the window's thread, and
// of those no ping answered within the bound.
SLOW_EXPORT long long slowp11_watched_calls() {
  std::lock_guard<std::mutex> lock(Lock());
  return watchedCalls;
}

SLOW_EXPORT void slowp11_window_thread_calls(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(Lock());
  Copy(onWindowThread, buffer, size);
}

SLOW_EXPORT void slowp11_unanswered_calls(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(Lock());
  Copy(unanswered, buffer, size);
}
