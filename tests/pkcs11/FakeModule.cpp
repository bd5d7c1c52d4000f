// A scripted PKCS#11 module for the failures a real token cannot be made to give. Tests set its
// behaviour and read its counters through the fakep11_* exports. Entry points are reached only
// through C_GetFunctionList, so a gap in the list is a missing function. Every call but those of
// the function list and C_Initialize answers CKR_CRYPTOKI_NOT_INITIALIZED while the module is not
// initialised, as a real module does. The settings are guarded: the module's own threads, a
// slot-monitoring thread and the test read them at once.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using CK_ULONG = unsigned long;
using CK_RV = CK_ULONG;
using CK_NOTIFY = CK_RV (*)(CK_ULONG hSession, CK_ULONG event, void* pApplication);

#define FAKE_FN static
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::recursive_mutex& Lock() {
  static std::recursive_mutex m;
  return m;
}
// Settings also come from FAKEP11_SET ("key=value;key=value"), for a module loaded by another
// program (the probe) that no test can script through the exports.
std::map<std::string, long long>& Vars() {
  static std::map<std::string, long long> v = [] {
    std::map<std::string, long long> fromEnvironment;
    const char* text = getenv("FAKEP11_SET");
    std::string rest = text ? text : "";
    while (!rest.empty()) {
      const size_t end = std::min(rest.find(';'), rest.size());
      const std::string item = rest.substr(0, end);
      const size_t eq = item.find('=');
      if (eq != std::string::npos) fromEnvironment[item.substr(0, eq)] = std::stoll(item.substr(eq + 1), nullptr, 0);
      rest = end < rest.size() ? rest.substr(end + 1) : "";
    }
    return fromEnvironment;
  }();
  return v;
}
std::map<std::string, std::string>& Texts() {
  static std::map<std::string, std::string> t;
  return t;
}
long long Get(const char* k, long long def = 0) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  auto it = Vars().find(k);
  return it == Vars().end() ? def : it->second;
}
void Put(const char* k, long long v) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Vars()[k] = v;
}
long long Count(const char* k) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return ++Vars()[k];
}
std::string Text(const char* k, const char* def) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  auto it = Texts().find(k);
  return it == Texts().end() ? def : it->second;
}

struct Attr {
  CK_ULONG type;
  void* pValue;
  CK_ULONG ulValueLen;
};

// Slot identifiers wider than 32 bits: a caller that keeps only 32 bits loses them.
CK_ULONG SlotId(CK_ULONG i) { return 0x100000000ul + 5 + i * 7; }
CK_ULONG ObjectHandle(CK_ULONG i) { return 0x200000000ul + 1 + i; }
constexpr CK_ULONG kSessionBase = 0x300000000ul;

void Pad(unsigned char* dst, size_t n, const std::string& text) {
  memset(dst, ' ', n);
  memcpy(dst, text.data(), std::min(n, text.size()));
}

// The module's state, under Lock().
bool initialized = false;
long long findCalls = 0;
bool loggedIn = false;
std::set<CK_ULONG> sessions;
struct Notify {
  CK_NOTIFY callback;
  void* application;
};
std::map<CK_ULONG, Notify> notifiers;
std::deque<CK_ULONG> slotEvents;  // slot indexes C_WaitForSlotEvent reports, oldest first
std::vector<unsigned char> lastSignature;  // what the last C_Sign or C_SignFinal wrote
// The sessions with an operation begun: one at a time per session, as on a real token.
std::set<CK_ULONG> operations;
std::map<CK_ULONG, bool> madeObjects;      // C_CreateObject's objects: holds the token's own point

bool Ready() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return initialized;
}
bool ValidSession(CK_ULONG h) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return sessions.count(h) != 0;
}

}  // namespace

FAKE_EXPORT void fakep11_set(const char* key, long long value) { Put(key, value); }
FAKE_EXPORT long long fakep11_get(const char* key) { return Get(key); }
FAKE_EXPORT void fakep11_set_text(const char* key, const char* value) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Texts()[key] = value;
}
// A slot event for the slot at index, reported by the next C_WaitForSlotEvent.
FAKE_EXPORT void fakep11_push_slot_event(long long index) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  slotEvents.push_back(static_cast<CK_ULONG>(index));
}
FAKE_EXPORT void fakep11_reset() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Vars().clear();
  Texts().clear();
  initialized = false;
  loggedIn = false;
  sessions.clear();
  notifiers.clear();
  slotEvents.clear();
  madeObjects.clear();
  lastSignature.clear();
  operations.clear();
}

struct InitArgs {
  CK_RV (*CreateMutex)(void**);
  CK_RV (*DestroyMutex)(void*);
  CK_RV (*LockMutex)(void*);
  CK_RV (*UnlockMutex)(void*);
  CK_ULONG flags;
  void* pReserved;
};

// What a threaded module does with the callbacks it was given: its own threads make, take, leave
// and free mutexes, and guard a shared count with one. The count comes out whole only when the
// callbacks really exclude each other.
static bool UseMutexCallbacks(const InitArgs& args, int threads) {
  void* shared = nullptr;
  if (args.CreateMutex(&shared) != 0 || !shared) return false;
  long long counter = 0;
  bool ok = true;
  std::mutex okLock;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        void* own = nullptr;
        bool good = args.CreateMutex(&own) == 0 && own && args.LockMutex(own) == 0 && args.LockMutex(own) == 0 &&
                    args.UnlockMutex(own) == 0 && args.UnlockMutex(own) == 0 && args.DestroyMutex(own) == 0;
        good = good && args.LockMutex(shared) == 0;
        ++counter;
        good = good && args.UnlockMutex(shared) == 0;
        if (!good) {
          std::lock_guard<std::mutex> lock(okLock);
          ok = false;
        }
      }
    });
  for (auto& w : workers) w.join();
  return ok && args.DestroyMutex(shared) == 0 && counter == threads * 200LL;
}

FAKE_FN CK_RV C_Initialize(void* p) {
  Count("init_calls");
  auto* args = static_cast<InitArgs*>(p);
  Put("last_init_null", args == nullptr);
  if (args) {
    Put("last_init_flags", static_cast<long long>(args->flags));
    Put("last_init_callbacks", args->CreateMutex != nullptr);
  }
  if (Get("init_calls") <= Get("init_refuse")) return static_cast<CK_RV>(Get("init_refuse_rv", 0xA));
  // "init_blocks": a module that takes its time, until "init_release" is set.
  if (Get("init_blocks")) {
    while (!Get("init_release")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Count("init_returned");
  }
  if (args && args->CreateMutex) {
    // Use the callbacks, on this thread or on threads of the module's own.
    int threads = static_cast<int>(Get("mutex_threads"));
    bool ok = threads > 0 ? UseMutexCallbacks(*args, threads) : UseMutexCallbacks(*args, 1);
    Put("mutex_ok", ok);
  }
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (initialized) return 0x191;
  initialized = true;
  // "init_already": someone else in the process initialised the module first.
  return Get("init_already") ? 0x191 : 0;
}

FAKE_FN CK_RV C_Finalize(void*) {
  Count("finalize_calls");
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (!initialized) return 0x190;
  initialized = false;
  loggedIn = false;
  sessions.clear();
  notifiers.clear();
  operations.clear();
  return 0;
}

struct Version {
  unsigned char major, minor;
};
struct Info {
  Version cryptokiVersion;
  unsigned char manufacturerID[32];
  CK_ULONG flags;
  unsigned char libraryDescription[32];
  Version libraryVersion;
};

FAKE_FN CK_RV C_GetInfo(Info* info) {
  if (!Ready()) return 0x190;
  memset(info, 0, sizeof *info);
  info->cryptokiVersion = {static_cast<unsigned char>(Get("version_major", 2)), 40};
  Pad(info->manufacturerID, 32, "Selvaro");
  Pad(info->libraryDescription, 32, "Selvaro fake module");
  return 0;
}

FAKE_FN CK_RV C_GetSlotList(unsigned char, CK_ULONG* list, CK_ULONG* count) {
  if (!Ready()) return 0x190;
  CK_ULONG n = static_cast<CK_ULONG>(Get("slot_count", 2));
  // "slot_count_claim": the size query announces this many slots (a real list follows).
  if (!list && Get("slot_count_claim")) {
    *count = static_cast<CK_ULONG>(Get("slot_count_claim"));
    return 0;
  }
  if (list) {
    if (*count < n) return 0x150;
    for (CK_ULONG i = 0; i < n; ++i) list[i] = SlotId(i);
  }
  *count = n;
  return 0;
}

long long SlotIndex(CK_ULONG id) {
  for (long long i = 0; i < Get("slot_count", 2); ++i)
    if (SlotId(static_cast<CK_ULONG>(i)) == id) return i;
  return -1;
}

struct SlotInfo {
  unsigned char slotDescription[64];
  unsigned char manufacturerID[32];
  CK_ULONG flags;
  Version hw, fw;
};

FAKE_FN CK_RV C_GetSlotInfo(CK_ULONG id, SlotInfo* info) {
  if (!Ready()) return 0x190;
  Count("slotinfo_calls");
  if (Get("slotinfo_rv")) return static_cast<CK_RV>(Get("slotinfo_rv"));
  long long i = SlotIndex(id);
  if (i < 0) return 0x3;
  memset(info, 0, sizeof *info);
  std::string d = "Fake reader " + std::to_string(i);
  Pad(info->slotDescription, 64, d);
  // NULs after blanks: both are trimmed.
  info->manufacturerID[0] = 'S';
  info->hw = {1, 2};
  info->fw = {3, 4};
  return 0;
}

struct TokenInfo {
  unsigned char label[32], manufacturerID[32], model[16], serialNumber[16];
  CK_ULONG flags, a, b, c, d, e, f, g, h, i, j;
  Version hw, fw;
  unsigned char utcTime[16];
};

// "present_mask": the slots (bit per index) that hold a token; slot 0 only by default.
FAKE_FN CK_RV C_GetTokenInfo(CK_ULONG id, TokenInfo* info) {
  if (!Ready()) return 0x190;
  long long i = SlotIndex(id);
  if (i < 0) return 0x3;
  if (!((Get("present_mask", 1) >> i) & 1)) return static_cast<CK_RV>(Get("absent_rv", 0xE0));
  memset(info, 0, sizeof *info);
  Pad(info->label, 32, Text("label", "Fake t\xc3\xb6ken"));
  Pad(info->manufacturerID, 32, "Selvaro");
  Pad(info->model, 16, Text("model", "Fake"));
  Pad(info->serialNumber, 16, "0001");
  info->flags = static_cast<CK_ULONG>(Get("token_flags", 0x40D));
  info->hw = {5, 6};
  info->fw = {7, 8};
  return 0;
}

FAKE_FN CK_RV C_GetMechanismList(CK_ULONG, CK_ULONG* list, CK_ULONG* count) {
  if (!Ready()) return 0x190;
  const CK_ULONG mechs[] = {0x1, 0x40, 0x0000000180000001ul};
  // "only_sha256_rsa": a token that signs RSA only by hashing with SHA-256 itself.
  const int first = Get("only_sha256_rsa") ? 1 : 0, n = Get("only_sha256_rsa") ? 1 : 3;
  // "mech_count_claim": the size query announces this many mechanisms.
  if (!list && Get("mech_count_claim")) {
    *count = static_cast<CK_ULONG>(Get("mech_count_claim"));
    return 0;
  }
  if (list)
    for (int i = 0; i < n; ++i) list[i] = mechs[first + i];
  *count = static_cast<CK_ULONG>(n);
  return 0;
}

struct MechInfo {
  CK_ULONG min, max, flags;
};
FAKE_FN CK_RV C_GetMechanismInfo(CK_ULONG, CK_ULONG type, MechInfo* info) {
  if (!Ready()) return 0x190;
  if (type == 0x40) return 0x70;
  *info = {1024, 4096, 0x2800};
  return 0;
}

// Each session gets a handle of its own, so a session opened again is told apart.
// "max_sessions": a token that has no more than this many open at once (CKR_SESSION_COUNT).
FAKE_FN CK_RV C_OpenSession(CK_ULONG id, CK_ULONG flags, void* app, CK_NOTIFY notify, CK_ULONG* h) {
  if (!Ready()) return 0x190;
  long long n = Count("open_calls");
  Put("last_open_flags", static_cast<long long>(flags));
  Put("last_open_notify", notify != nullptr);
  if (SlotIndex(id) != 0) return 0xE0;
  if ((flags & 2) && Get("write_protected")) return 0xE2;
  if (Get("max_sessions") && Get("open_sessions") >= Get("max_sessions")) {
    Count("open_refused");
    return 0xB1;
  }
  *h = kSessionBase + static_cast<CK_ULONG>(n);
  std::lock_guard<std::recursive_mutex> lock(Lock());
  sessions.insert(*h);
  if (notify) notifiers[*h] = {notify, app};
  Count("open_sessions");
  return 0;
}

FAKE_FN CK_RV C_CloseSession(CK_ULONG h) {
  if (!Ready()) return 0x190;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (!sessions.erase(h)) return 0xB3;
  notifiers.erase(h);
  operations.erase(h);
  Vars()["open_sessions"]--;
  return 0;
}

FAKE_FN CK_RV C_GetSessionInfo(CK_ULONG h, CK_ULONG* info) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  info[0] = SlotId(0);
  info[1] = loggedIn ? 3 : 2;
  info[2] = 6;
  info[3] = 0;
  return 0;
}

// "notify_on_login": C_Login first tells the application that it surrenders (CKN_SURRENDER), on
// the calling thread (1) or on a thread of the module's own (2); an answer of CKR_CANCEL cancels
// the login.
static CK_RV Surrender(CK_ULONG h) {
  Notify n{};
  {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    auto it = notifiers.find(h);
    if (it == notifiers.end()) return 0;
    n = it->second;
  }
  CK_RV answer = 0;
  if (Get("notify_on_login") == 2) {
    std::thread([&] { answer = n.callback(h, 0, n.application); }).join();
  } else {
    answer = n.callback(h, 0, n.application);
  }
  Put("last_notify_answer", static_cast<long long>(answer));
  return answer;
}

FAKE_FN CK_RV C_Login(CK_ULONG h, CK_ULONG userType, const unsigned char* pin, CK_ULONG len) {
  if (!Ready()) return 0x190;
  Count("login_calls");
  Put("last_pin_null", pin == nullptr);
  Put("last_pin_len", static_cast<long long>(len));
  Put("last_user_type", static_cast<long long>(userType));
  if (!ValidSession(h)) return 0xB3;
  if (Get("notify_on_login") && Surrender(h) == 0x1) return 0x50;  // CKR_FUNCTION_CANCELED
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (loggedIn || Get("preset_login")) return 0x100;
  bool ok = (pin && len == 4 && memcmp(pin, "1234", 4) == 0) ||
            (pin && len == 6 && memcmp(pin, "\xc3\xa7" "1234", 6) == 0) || (!pin && len == 0 && Get("pinpad"));
  if (!ok) return 0xA0;
  loggedIn = true;
  return 0;
}

FAKE_FN CK_RV C_Logout(CK_ULONG h) {
  if (!Ready()) return 0x190;
  Count("logout_calls");
  if (!ValidSession(h)) return 0xB3;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (!loggedIn) return 0x101;
  loggedIn = false;
  return 0;
}

FAKE_FN CK_RV C_FindObjectsInit(CK_ULONG h, void*, CK_ULONG) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  findCalls = 0;
  if (Get("findinit_rv")) return static_cast<CK_RV>(Get("findinit_rv"));
  Put("find_active", 1);
  return 0;
}

FAKE_FN CK_RV C_FindObjects(CK_ULONG h, CK_ULONG* out, CK_ULONG max, CK_ULONG* count) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h) || !Get("find_active")) return 0x91;
  Count("find_calls");
  ++findCalls;
  if (findCalls == Get("find_fail_at")) return 0x30;
  CK_ULONG total = static_cast<CK_ULONG>(Get("object_count"));
  CK_ULONG start = static_cast<CK_ULONG>(Get("find_pos"));
  CK_ULONG n = 0;
  // "find_overcount": reports this many handles whatever room it was given (writing none).
  if (Get("find_overcount")) {
    *count = static_cast<CK_ULONG>(Get("find_overcount"));
    return 0;
  }
  // "find_endless": 1 a full batch of new handles on every call, 2 the same first batch again.
  if (Get("find_endless")) {
    for (; n < max; ++n) out[n] = ObjectHandle(Get("find_endless") == 2 ? n : start + n);
    total = start + n + 1;
  }
  while (n < max && start + n < total) {
    out[n] = ObjectHandle(start + n);
    ++n;
  }
  Put("find_pos", static_cast<long long>(start + n));
  *count = n;
  return 0;
}

FAKE_FN CK_RV C_FindObjectsFinal(CK_ULONG h) {
  if (!Ready()) return 0x190;
  Count("findfinal_calls");
  Put("find_active", 0);
  Put("find_pos", 0);
  return ValidSession(h) ? 0 : 0xB3;
}

// The public values of every key object with "key_values" set: a 2048-bit RSA modulus, a DSA
// group with a 160-bit q, the P-256 curve with its base point as the key's point.
std::vector<unsigned char> Bytes(size_t n, unsigned char first, unsigned char step) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i * step);
  return v;
}
std::vector<unsigned char> Hex(const char* hex) {
  std::vector<unsigned char> v;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) v.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return v;
}
bool KeyValue(CK_ULONG type, std::vector<unsigned char>& v) {
  switch (type) {
    case 0x120: v = Bytes(256, 0xC3, 7); return true;  // CKA_MODULUS
    case 0x122: v = {1, 0, 1}; return true;           // CKA_PUBLIC_EXPONENT
    case 0x130: v = Bytes(128, 0xE1, 3); return true;  // CKA_PRIME
    case 0x131: v = Bytes(20, 0xB5, 5); return true;   // CKA_SUBPRIME
    case 0x132: v = Bytes(128, 0x21, 9); return true;  // CKA_BASE
    case 0x180: v = Hex("06082A8648CE3D030107"); return true;  // CKA_EC_PARAMS: P-256
    case 0x181:  // CKA_EC_POINT: the base point, as an OCTET STRING
      v = Hex("0441046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
      return true;
    default: return false;
  }
}

bool Operating(CK_ULONG h) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return operations.count(h) != 0;
}
void EndOperation(CK_ULONG h) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  operations.erase(h);
}

// The answer of a one-part or final operation call in session h, which ends its operation:
// "<fn>_len" bytes (when not negative; by default the natural length: the modulus for RSA, r and
// s for EC and DSA, "plain_len" for C_Decrypt), changed by "<fn>_mode": 1 reports 5,000 bytes more than it wrote,
// 2 writes and reports one byte less (a token that drops a leading zero), 3 answers
// CKR_BUFFER_TOO_SMALL for ever, 4 writes zeros, 5 writes the natural length and reports
// "<fn>_claim" bytes.
CK_RV Answer(const char* fn, CK_ULONG h, unsigned char* out, CK_ULONG* outLen) {
  const std::string f(fn);
  const long long type = Get("key_type");
  const long long natural = f == "decrypt" ? Get("plain_len", 26) : type == 3 ? 64 : type == 1 ? 40 : 256;
  const long long scripted = Get((f + "_len").c_str(), -1);
  const auto len = static_cast<CK_ULONG>(scripted >= 0 ? scripted : natural);
  const long long mode = Get((f + "_mode").c_str());
  Count((f + "_calls").c_str());
  if (mode == 3) {
    *outLen = len + static_cast<CK_ULONG>(Get((f + "_calls").c_str()));
    return 0x150;
  }
  if (!out) {
    *outLen = len;
    return 0;
  }
  if (*outLen < len) {
    *outLen = len;
    return 0x150;
  }
  const CK_ULONG written = mode == 2 ? len - 1 : len;
  for (CK_ULONG i = 0; i < written; ++i) out[i] = mode == 4 ? 0 : static_cast<unsigned char>(0x80 + i % 64);
  if (f == "sign" || f == "signfinal") {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    lastSignature.assign(out, out + written);
  }
  *outLen = mode == 1 ? written + 5000 : mode == 5 ? static_cast<CK_ULONG>(Get((f + "_claim").c_str())) : written;
  EndOperation(h);
  return 0;
}

struct Mechanism {
  CK_ULONG mechanism;
  void* pParameter;
  CK_ULONG ulParameterLen;
};
FAKE_FN CK_RV C_OperationInit(CK_ULONG h, Mechanism* m, CK_ULONG key) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  Put("op_mechanism", static_cast<long long>(m ? m->mechanism : ~0ul));
  Put("op_key", static_cast<long long>(key));
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (!operations.insert(h).second) return 0x90;  // CKR_OPERATION_ACTIVE
  return 0;
}
FAKE_FN CK_RV C_OnePart(const char* fn, CK_ULONG h, const unsigned char*, CK_ULONG inLen, unsigned char* out,
                        CK_ULONG* outLen) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  if (!Operating(h)) return 0x91;
  Put("op_input_len", static_cast<long long>(inLen));
  return Answer(fn, h, out, outLen);
}
FAKE_FN CK_RV C_Sign(CK_ULONG h, const unsigned char* in, CK_ULONG inLen, unsigned char* out, CK_ULONG* outLen) {
  return C_OnePart("sign", h, in, inLen, out, outLen);
}
FAKE_FN CK_RV C_Encrypt(CK_ULONG h, const unsigned char* in, CK_ULONG inLen, unsigned char* out, CK_ULONG* outLen) {
  return C_OnePart("encrypt", h, in, inLen, out, outLen);
}
FAKE_FN CK_RV C_Decrypt(CK_ULONG h, const unsigned char* in, CK_ULONG inLen, unsigned char* out, CK_ULONG* outLen) {
  return C_OnePart("decrypt", h, in, inLen, out, outLen);
}
FAKE_FN CK_RV C_SignUpdate(CK_ULONG h, const unsigned char*, CK_ULONG) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  Count("signupdate_calls");
  return Operating(h) ? 0 : 0x91;
}
FAKE_FN CK_RV C_SignFinal(CK_ULONG h, unsigned char* out, CK_ULONG* outLen) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  if (!Operating(h)) return 0x91;
  return Answer("signfinal", h, out, outLen);
}

// Public key objects made by C_CreateObject: whether each holds the point of the token's own EC
// key (KeyValue). C_Verify accepts, on such an object only, exactly what the last signature call
// wrote: a token that verifies its own signatures under its own key and nothing else.
constexpr CK_ULONG kMadeBase = 0x400000000ul;

FAKE_FN CK_RV C_CreateObject(CK_ULONG h, Attr* t, CK_ULONG n, CK_ULONG* object) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  Count("create_calls");
  if (Get("create_rv")) return static_cast<CK_RV>(Get("create_rv"));
  std::vector<unsigned char> own;
  KeyValue(0x181, own);
  bool holdsOwn = false;
  for (CK_ULONG k = 0; k < n; ++k)
    if (t[k].type == 0x181 && t[k].ulValueLen == own.size())
      holdsOwn = memcmp(t[k].pValue, own.data(), own.size()) == 0;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  *object = kMadeBase + madeObjects.size();
  madeObjects[*object] = holdsOwn;
  return 0;
}
FAKE_FN CK_RV C_DestroyObject(CK_ULONG h, CK_ULONG object) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  Count("destroy_calls");
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return madeObjects.erase(object) ? 0 : 0x82;
}
FAKE_FN CK_RV C_VerifyInit(CK_ULONG h, Mechanism* m, CK_ULONG key) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  Count("verifyinit_calls");
  Put("verify_mechanism", static_cast<long long>(m ? m->mechanism : ~0ul));
  Put("verify_key", static_cast<long long>(key));
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return operations.insert(h).second ? 0 : 0x90;
}
FAKE_FN CK_RV C_Verify(CK_ULONG h, const unsigned char*, CK_ULONG, const unsigned char* sig, CK_ULONG sigLen) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (!operations.erase(h)) return 0x91;
  auto it = madeObjects.find(static_cast<CK_ULONG>(Get("verify_key")));
  const bool same = sigLen == lastSignature.size() && memcmp(sig, lastSignature.data(), sigLen) == 0;
  return it != madeObjects.end() && it->second && same ? 0 : 0xC0;
}

FAKE_FN CK_RV C_GetAttributeValue(CK_ULONG h, CK_ULONG obj, Attr* t, CK_ULONG n) {
  if (!Ready()) return 0x190;
  if (!ValidSession(h)) return 0xB3;
  if (obj < ObjectHandle(0) || (obj >= ObjectHandle(static_cast<CK_ULONG>(Get("object_count"))) && !Get("find_endless")))
    return 0x82;
  CK_ULONG index = obj - ObjectHandle(0);
  CK_RV rv = 0;
  for (CK_ULONG k = 0; k < n; ++k) {
    std::vector<unsigned char> v;
    // "class_<i>" and "id_<i>" script object i; "object_class" is every other object's class.
    const std::string own = std::to_string(index);
    const CK_ULONG cls = static_cast<CK_ULONG>(Get(("class_" + own).c_str(), Get("object_class", 0)));
    // "huge_attr": the size query of that attribute announces a gigabyte.
    // "huge_attr_len" sets that size instead (~0: CK_UNAVAILABLE_INFORMATION, answered CKR_OK).
    if (static_cast<long long>(t[k].type) == Get("huge_attr", -1) && !t[k].pValue) {
      t[k].ulValueLen = static_cast<CK_ULONG>(Get("huge_attr_len", 0x3FFFFFFF));
      continue;
    }
    // "overfill_attr": the fill of that attribute answers CKR_OK with a length past the buffer.
    if (static_cast<long long>(t[k].type) == Get("overfill_attr", -1) && t[k].pValue) {
      memset(t[k].pValue, 0x41, t[k].ulValueLen);
      t[k].ulValueLen += 100;
      continue;
    }
    if (t[k].type == 0x0) {  // CKA_CLASS, written at the module's long size
      v.assign(reinterpret_cast<const unsigned char*>(&cls), reinterpret_cast<const unsigned char*>(&cls) + sizeof cls);
    } else if (t[k].type == 0x3) {  // CKA_LABEL
      std::string l = index == 0 ? "" : "obj " + own;
      v.assign(l.begin(), l.end());
    } else if (t[k].type == 0x101) {  // CKA_SUBJECT: none
    } else if (t[k].type == 0x102 && index > 0) {  // CKA_ID; object 0 has none
      v.assign(1, static_cast<unsigned char>(Get(("id_" + own).c_str(), static_cast<long long>(index))));
    } else if (t[k].type == 0x100 && (cls == 2 || cls == 3)) {  // CKA_KEY_TYPE: RSA, or "keytype_rv"
      if (Get("keytype_rv")) {
        t[k].ulValueLen = ~0ul;
        rv = static_cast<CK_RV>(Get("keytype_rv"));
        continue;
      }
      const CK_ULONG type = static_cast<CK_ULONG>(Get("key_type"));  // RSA unless scripted (DSA 1, EC 3)
      v.assign(reinterpret_cast<const unsigned char*>(&type), reinterpret_cast<const unsigned char*>(&type) + sizeof type);
    } else if (Get("key_values") && (cls == 2 || cls == 3) && KeyValue(t[k].type, v)) {  // "key_values": see KeyValue
    } else if (t[k].type == 0x11 && cls == 1 && !Text("cert_der", "").empty()) {  // a certificate's DER, as hex
      const std::string hex = Text("cert_der", "");
      for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    } else if (t[k].type == 0x11) {  // CKA_VALUE: 1,200 bytes
      for (int i = 0; i < 1200; ++i) v.push_back(static_cast<unsigned char>(i * 7 + index));
    } else if (t[k].type == 0x110) {  // CKA_START_DATE
      const char* d = index == 1 ? "20240131" : index == 2 ? "20240230" : "        ";
      v.assign(d, d + 8);
    } else if (t[k].type == 0x103) {  // CKA_SENSITIVE answered as unavailable
      t[k].ulValueLen = ~0ul;
      rv = 0x11;
      continue;
    } else {
      t[k].ulValueLen = ~0ul;
      rv = 0x12;
      continue;
    }
    if (t[k].pValue) {
      if (t[k].ulValueLen < v.size()) {
        t[k].ulValueLen = ~0ul;
        rv = 0x150;
        continue;
      }
      memcpy(t[k].pValue, v.data(), v.size());
    }
    t[k].ulValueLen = v.size();
  }
  Count("getattr_calls");
  return rv;
}

// CKF_DONT_BLOCK only: the oldest scripted event, or CKR_NO_EVENT.
// "wait_unsupported": CKR_FUNCTION_NOT_SUPPORTED. "wait_blocks": blocks whatever the flags say,
// until "wait_release" is set or the module is finalised (then counts "wait_returned").
// "wait_flood": an event on every call, 1 of a slot the module never listed, 2 of slot 0.
// "wait_burst_max": the most calls that came with less than 100 ms between each and the next.
FAKE_FN CK_RV C_WaitForSlotEvent(CK_ULONG flags, CK_ULONG* slot, void*) {
  if (!Ready()) return 0x190;
  Count("wait_calls");
  {
    static std::chrono::steady_clock::time_point last;
    std::lock_guard<std::recursive_mutex> lock(Lock());
    const auto now = std::chrono::steady_clock::now();
    long long& burst = Vars()["wait_burst"];
    burst = now - last < std::chrono::milliseconds(100) ? burst + 1 : 1;
    last = now;
    Vars()["wait_burst_max"] = std::max(Vars()["wait_burst_max"], burst);
  }
  if (Get("wait_unsupported")) return 0x54;
  if (Get("wait_flood")) {
    *slot = SlotId(Get("wait_flood") == 1 ? 1000 : 0);
    return 0;
  }
  if (Get("wait_blocks")) {
    while (!Get("wait_release") && Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Count("wait_returned");
    return Ready() ? 0x8 : 0x190;
  }
  if (!(flags & 1)) return 0x54;  // a blocking wait would never end here
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (slotEvents.empty()) return 0x8;
  *slot = SlotId(slotEvents.front());
  slotEvents.pop_front();
  return 0;
}

FAKE_FN CK_RV C_NotUsed() { return 0x54; }

namespace {
struct FunctionList {
  Version version;
  void* f[68];
};
FunctionList list;
}  // namespace

FAKE_EXPORT CK_RV C_GetFunctionList(FunctionList** pp) {
  if (Get("getlist_fail")) return 0x5;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  list.version = {2, 40};
  for (void*& p : list.f) p = reinterpret_cast<void*>(&C_NotUsed);
  list.f[0] = reinterpret_cast<void*>(&C_Initialize);
  list.f[1] = reinterpret_cast<void*>(&C_Finalize);
  list.f[2] = reinterpret_cast<void*>(&C_GetInfo);
  list.f[3] = reinterpret_cast<void*>(&C_GetFunctionList);
  list.f[4] = reinterpret_cast<void*>(&C_GetSlotList);
  list.f[5] = reinterpret_cast<void*>(&C_GetSlotInfo);
  list.f[6] = reinterpret_cast<void*>(&C_GetTokenInfo);
  list.f[7] = reinterpret_cast<void*>(&C_GetMechanismList);
  list.f[8] = reinterpret_cast<void*>(&C_GetMechanismInfo);
  list.f[12] = reinterpret_cast<void*>(&C_OpenSession);
  list.f[13] = reinterpret_cast<void*>(&C_CloseSession);
  list.f[15] = reinterpret_cast<void*>(&C_GetSessionInfo);
  list.f[18] = reinterpret_cast<void*>(&C_Login);
  list.f[19] = reinterpret_cast<void*>(&C_Logout);
  list.f[20] = reinterpret_cast<void*>(&C_CreateObject);
  list.f[22] = reinterpret_cast<void*>(&C_DestroyObject);
  list.f[24] = reinterpret_cast<void*>(&C_GetAttributeValue);
  list.f[26] = reinterpret_cast<void*>(&C_FindObjectsInit);
  list.f[27] = reinterpret_cast<void*>(&C_FindObjects);
  list.f[28] = reinterpret_cast<void*>(&C_FindObjectsFinal);
  list.f[29] = reinterpret_cast<void*>(&C_OperationInit);  // C_EncryptInit
  list.f[30] = reinterpret_cast<void*>(&C_Encrypt);
  list.f[33] = reinterpret_cast<void*>(&C_OperationInit);  // C_DecryptInit
  list.f[34] = reinterpret_cast<void*>(&C_Decrypt);
  list.f[42] = reinterpret_cast<void*>(&C_OperationInit);  // C_SignInit
  list.f[43] = reinterpret_cast<void*>(&C_Sign);
  list.f[44] = reinterpret_cast<void*>(&C_SignUpdate);
  list.f[45] = reinterpret_cast<void*>(&C_SignFinal);
  list.f[48] = reinterpret_cast<void*>(&C_VerifyInit);
  list.f[49] = reinterpret_cast<void*>(&C_Verify);
  list.f[67] = reinterpret_cast<void*>(&C_WaitForSlotEvent);
  long long gap = Get("null_entry", -1);
  if (gap >= 0 && gap < 68) list.f[gap] = nullptr;
  *pp = &list;
  return 0;
}
