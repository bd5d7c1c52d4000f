// Operations begun on one thread and handed to another to be continued and ended, while a thread
// logs the session out: the logout waits for the operations open when it came, not for those
// begun after it, and a thread that handed its operation on is not refused its own logout. Each
// test runs in a child process with a deadline: a deadlock fails it instead of holding up the
// suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeysTokenSupport.h"

namespace selvaro {
namespace {

using namespace p11test;
using std::chrono::steady_clock;

// Well beyond what the slowest build (ThreadSanitizer) takes.
constexpr std::chrono::seconds kDeadline{300};

// The two parts of the message each signature covers: the first given on the thread that begins
// the signature, the second on the thread that ends it.
const std::string kFirstPart = "birinci iş parçacığı başlatır, ";
const std::string kSecondPart = "ikincisi bitirir\n";

// Continues a signature begun by BeginTokenHashedSignature with the second part (C_SignUpdate).
void Continue(OpenSignature& open) {
  int32_t size = 1;
  uint8_t none = 0;
  open.provider->SignUpdate(open.context.get(), kSecondPart.data(), static_cast<int32_t>(kSecondPart.size()), &none,
                            size);
}

// The refusals a signature begun after the logout may meet.
bool RefusedAsLoggedOut(TElPKCS11CertStorage& storage, const std::string& error) {
  TElX509Certificate* own = CertificateByLabel(storage, "rsa2048");
  if (own == nullptr) return false;
  const Refusals r = RefusalsOf(*own, "rsa2048");
  return error == r.notLoggedIn || error == r.objectsChanged;
}

class TokenHandedPipeline : public ::testing::TestWithParam<bool> {};

// Thread P begins signatures the token hashes (C_SignInit, C_SignUpdate) one after another and
// hands each to thread F, which continues it (C_SignUpdate) and ends it (C_SignFinal) only once P
// has begun the next (or after a while): at any moment one of P's signatures is open. Once a few
// have gone through, thread C logs the session out. P would go on for kRun; the logout must get
// through long before that (it waits for the signature open when it came, and P's next waits for
// the logout), and P stops once it is done. Every signature made verifies with openssl; the only
// refusal P meets is the logged-out one, after the logout.
TEST_P(TokenHandedPipeline, ALogoutGetsThroughWhileOperationsAreHandedOn) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  // How long P goes on at most, and how long the logout may take: the logout waits while P goes
  // on unless handed operations leave it room; it takes well under a second when they do.
  constexpr std::chrono::seconds kRun{40};
  constexpr std::chrono::seconds kLogoutBound{20};
  // How long F waits for P to begin the next signature before it ends the one it holds.
  constexpr std::chrono::milliseconds kLinger{300};
  const bool onDemand = GetParam();
  KeysTokenCopy token;
  MessageToSign msg(kFirstPart + kSecondPart);
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage, onDemand);

  std::mutex lock;
  std::condition_variable changed;
  std::deque<OpenSignature> handed;
  int begun = 0, continued = 0;
  bool pStopped = false;
  std::atomic<bool> logoutBegun{false}, logoutDone{false}, fFailed{false};
  std::string pError, fError, logoutError;
  std::vector<ByteArray> made;

  const auto start = steady_clock::now();
  std::thread p([&] {
    while (!logoutDone && !fFailed && steady_clock::now() - start < kRun) {
      OpenSignature open;
      try {
        open = BeginTokenHashedSignature(storage, kFirstPart);
      } catch (const std::exception& e) {
        pError = e.what();
        break;
      }
      std::unique_lock<std::mutex> held(lock);
      handed.push_back(std::move(open));
      ++begun;
      changed.notify_all();
      // The next one begins once F has made this one its own (its first call).
      changed.wait(held, [&] { return continued == begun || fFailed; });
    }
    std::lock_guard<std::mutex> held(lock);
    pStopped = true;
    changed.notify_all();
  });
  std::thread f([&] {
    try {
      for (;;) {
        OpenSignature open;
        {
          std::unique_lock<std::mutex> held(lock);
          changed.wait(held, [&] { return !handed.empty() || pStopped; });
          if (handed.empty()) return;
          open = std::move(handed.front());
          handed.pop_front();
        }
        Continue(open);
        {
          std::unique_lock<std::mutex> held(lock);
          const int mine = ++continued;
          changed.notify_all();
          changed.wait_for(held, kLinger, [&] { return begun > mine || pStopped; });
        }
        made.push_back(open.Finish());
        open.copy.reset();
      }
    } catch (const std::exception& e) {
      fError = e.what();
      std::lock_guard<std::mutex> held(lock);
      fFailed = true;
      changed.notify_all();
    }
  });
  steady_clock::duration took{};
  std::thread c([&] {
    {
      std::unique_lock<std::mutex> held(lock);
      changed.wait(held, [&] { return begun >= 3 || pStopped; });
    }
    logoutBegun = true;
    const auto from = steady_clock::now();
    try {
      session->Logout();
    } catch (const std::exception& e) {
      logoutError = e.what();
    }
    took = steady_clock::now() - from;
    logoutDone = true;
  });
  c.join();
  p.join();
  f.join();
  const auto ran = steady_clock::now() - start;

  EXPECT_EQ(logoutError, "");
  EXPECT_FALSE(session->LoggedIn());
  EXPECT_LT(took, kLogoutBound) << "the logout took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms of a run of "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(ran).count() << " ms";
  // P's signature begun before the logout came between its two first calls is ended by it.
  EXPECT_TRUE(pError.empty() || (logoutBegun && (RefusedAsLoggedOut(storage, pError) ||
                                                 pError.rfind(OperationEndedByRelogin(), 0) == 0)))
      << pError;
  // The signature open when the logout came was ended by it, and its end refused saying so.
  EXPECT_TRUE(fError.empty() || (logoutBegun && fError.rfind(OperationEndedByRelogin(), 0) == 0)) << fError;
  ASSERT_GE(made.size(), 1u);
  // The first and the last ones made (a run that went on to its end made thousands).
  for (size_t i = 0; i < made.size(); ++i)
    if (i < 32 || made.size() - i <= 32) msg.Dir.Write(std::to_string(i) + ".sig", made[i]);
  session->Login(utUser, u"1234");
  {
    OpenSignature open = BeginTokenHashedSignature(storage, kFirstPart);
    Continue(open);
    msg.Dir.Write("after.sig", open.Finish());
  }
  EXPECT_EQ(Unverified(msg.Dir.Path().string(), token.WorkFile("rsa2048.pub"), msg.Data), "");
  storage.Close();
}

INSTANTIATE_TEST_SUITE_P(Session, TokenHandedPipeline, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnDemand" : "Opened");
                         });

struct HandedOnCase {
  bool release;  // the other thread releases the operation rather than end it with a signature
  bool onDemand;
};

void PrintTo(const HandedOnCase& c, std::ostream* os) {
  *os << (c.release ? "released" : "ended") << (c.onDemand ? ", on demand" : "");
}

class TokenHandedOnLogout : public ::testing::TestWithParam<HandedOnCase> {};

// Thread A begins a signature the token hashes and hands it to thread B, which continues it; A
// then logs the session out: it waits for no operation between its calls and goes through,
// ending B's on the module first; B's end of it is refused saying so (or its release goes
// through). After a login the token signs again.
TEST_P(TokenHandedOnLogout, AThreadThatHandedItsOnlyOperationOnMayLogOut) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  const HandedOnCase& c = GetParam();
  KeysTokenCopy token;
  MessageToSign msg(kFirstPart + kSecondPart);
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage, c.onDemand);
  std::mutex lock;
  std::condition_variable changed;
  OpenSignature open;
  bool begun = false, continued = false;
  std::atomic<bool> logoutReturned{false};
  std::string logoutError, bError;
  ByteArray signature;
  std::thread a([&] {
    {
      OpenSignature mine = BeginTokenHashedSignature(storage, kFirstPart);
      std::unique_lock<std::mutex> held(lock);
      open = std::move(mine);
      begun = true;
      changed.notify_all();
      changed.wait(held, [&] { return continued; });
    }
    try {
      session->Logout();
    } catch (const std::exception& e) {
      logoutError = e.what();
    }
    logoutReturned = true;
  });
  std::thread b([&] {
    {
      std::unique_lock<std::mutex> held(lock);
      changed.wait(held, [&] { return begun; });
    }
    try {
      Continue(open);
    } catch (const std::exception& e) {
      bError = e.what();
    }
    {
      std::lock_guard<std::mutex> held(lock);
      continued = true;
      changed.notify_all();
    }
    // A's logout goes through without waiting for the operation.
    while (!logoutReturned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
      if (c.release) open.provider->ReleaseCryptoContext(open.context);
      else signature = open.Finish();
    } catch (const std::exception& e) {
      bError = e.what();
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(logoutError, "");
  if (c.release) EXPECT_EQ(bError, "");
  else EXPECT_EQ(bError.rfind(OperationEndedByRelogin(), 0), 0u) << bError;
  EXPECT_FALSE(session->LoggedIn());
  if (!session->LoggedIn()) session->Login(utUser, u"1234");
  {
    OpenSignature after = BeginTokenHashedSignature(storage, kFirstPart);
    Continue(after);
    msg.Dir.Write("after.sig", after.Finish());
  }
  EXPECT_EQ(Unverified(msg.Dir.Path().string(), token.WorkFile("rsa2048.pub"), msg.Data), "");
  open.copy.reset();
  storage.Close();
}

INSTANTIATE_TEST_SUITE_P(OtherThread, TokenHandedOnLogout,
                         ::testing::Values(HandedOnCase{false, false}, HandedOnCase{true, false},
                                           HandedOnCase{false, true}, HandedOnCase{true, true}),
                         [](const ::testing::TestParamInfo<HandedOnCase>& info) {
                           return std::string(info.param.release ? "Released" : "Ended") +
                                  (info.param.onDemand ? "OnDemand" : "");
                         });

}  // namespace
}  // namespace selvaro
