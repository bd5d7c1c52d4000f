// One token, several storages and threads. The login state is the token's for the whole process:
// a login or logout through any session makes SoftHSM2 number the objects of every session on the
// token anew, so it waits for the operations of every storage on the token, and each storage's
// objects are listed again while none of its own operations runs. An operation begun on one thread
// may be ended on another, also while a logout waits for it. Each test runs in a child process with
// a deadline: a deadlock fails it instead of holding up the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "KeysTokenSupport.h"

namespace selvaro {
namespace {

using namespace p11test;

// Well beyond what the slowest build (ThreadSanitizer) takes.
constexpr std::chrono::seconds kDeadline{300};

// What the second storage's thread does while the first storage's thread logs out and in.
enum class TOther { Relogs, Signs, Reopens };

struct SharedCase {
  const char* name;
  TOther other;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class TokenSharedLogin : public ::testing::TestWithParam<SharedCase> {};

// Storage A's session logs out and in again and again on one thread. Storage B, on the same module
// and token, logs out and in on another (Relogs), or only lends its copy to the signers with its
// session never logged in itself (Signs), or opens, logs in and closes again and again (Reopens).
// Meanwhile threads sign with copies of A's RSA certificate and of B's EC certificate (Reopens: A's
// only, B's session goes with each close). Nothing hangs or crashes; every signature made verifies
// with openssl under its certificate's key; the only refusal is the logged-out one naming the
// certificate; the token lists what it listed before.
TEST_P(TokenSharedLogin, LoginsFromTwoStoragesNeitherHangNorCrash) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  constexpr int kCycles = 12;
  constexpr int kSignersPerCopy = 2;
  const SharedCase& c = GetParam();
  KeysTokenCopy token;
  const std::string listedBefore = TokenObjectListing(kKeysTokenLabel);
  MessageToSign msg("iki depo, bir jeton\n");
  TElPKCS11CertStorage a, b;
  TElPKCS11SessionInfo* sessionA = OpenKeysToken(a);
  TElPKCS11SessionInfo* sessionB = c.other == TOther::Reopens ? nullptr : OpenKeysToken(b, false, c.other == TOther::Relogs);
  const int32_t certificates = a.GetCount();
  ASSERT_GT(certificates, 0);
  CopySigners signers(Sha256(msg.Text));
  signers.Lend(a, "rsa2048", kSignersPerCopy);
  if (sessionB) signers.Lend(b, "ec256", kSignersPerCopy);

  signers.Start();
  StepLoop relogA(kCycles, [&] {
    sessionA->Logout();
    sessionA->Login(utUser, u"1234");
  });
  std::unique_ptr<StepLoop> other;
  if (c.other == TOther::Relogs) {
    other = std::make_unique<StepLoop>(kCycles, [&] {
      sessionB->Logout();
      sessionB->Login(utUser, u"1234");
    });
  } else if (c.other == TOther::Reopens) {
    other = std::make_unique<StepLoop>(kCycles, [&] {
      OpenKeysToken(b);
      if (b.GetCount() != certificates)
        throw std::runtime_error("storage B lists " + std::to_string(b.GetCount()) + " certificates");
      b.Close();
    });
  }
  EXPECT_EQ(relogA.Join(), "");
  if (other) {
    EXPECT_EQ(other->Join(), "");
  }
  signers.Stop();

  // Both sessions are logged in again: every copy signs once more.
  signers.SignOnceMore();
  signers.DropCopies();
  a.Close();
  b.Close();
  signers.ExpectVerified(token, msg);
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);
}

INSTANTIATE_TEST_SUITE_P(SecondStorage, TokenSharedLogin,
                         ::testing::Values(SharedCase{"Relogs", TOther::Relogs}, SharedCase{"Signs", TOther::Signs},
                                           SharedCase{"Reopens", TOther::Reopens}),
                         [](const ::testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.name); });

struct HandedCase {
  bool firstThreadAlive;  // the thread that began the signature lives on until the end
  bool onDemand;
};

void PrintTo(const HandedCase& c, std::ostream* os) {
  *os << (c.firstThreadAlive ? "first thread alive" : "first thread gone") << (c.onDemand ? ", on demand" : "");
}

class TokenHandedOperation : public ::testing::TestWithParam<HandedCase> {};

// A signature the token hashes is begun on thread A (C_SignInit, C_SignUpdate); thread C logs the
// session out: it waits for no operation between its calls (whatever thread began it, alive or
// gone) and goes through, ending the operation on the module first. Thread B's end of the
// operation is then refused saying the token was logged out meanwhile, and after a login the copy
// signs again under its own key.
TEST_P(TokenHandedOperation, ALogoutEndsItAndItsEndOnAnotherThreadIsRefusedSayingSo) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  const HandedCase& c = GetParam();
  KeysTokenCopy token;
  MessageToSign msg("işlem bir iş parçacığından ötekine\n");
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage, c.onDemand);
  OpenSignature open;
  std::mutex lock;
  std::condition_variable changed;
  bool begun = false, release = false;
  std::thread first([&] {
    open = BeginTokenHashedSignature(storage, msg.Text);
    std::unique_lock<std::mutex> held(lock);
    begun = true;
    changed.notify_all();
    if (c.firstThreadAlive) changed.wait(held, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return begun; });
  }
  if (!c.firstThreadAlive) first.join();
  std::string logoutError;
  std::thread logout([&] {
    try {
      session->Logout();
    } catch (const std::exception& e) {
      logoutError = e.what();
    }
  });
  logout.join();
  EXPECT_EQ(logoutError, "");
  EXPECT_FALSE(session->LoggedIn());
  std::string ended;
  std::thread second([&] {
    try {
      open.Finish();
    } catch (const EElPKCS11Error& e) {
      ended = e.what();
      open.provider->ReleaseCryptoContext(open.context);
    }
  });
  second.join();
  EXPECT_EQ(ended.rfind(OperationEndedByRelogin(), 0), 0u) << ended;
  session->Login(utUser, u"1234");
  msg.Dir.Write("after.sig", SignWith(*open.copy, Sha256(msg.Text)));
  EXPECT_EQ(Unverified(msg.Dir.Path().string(), token.WorkFile("rsa2048.pub"), msg.Data), "");
  {
    std::lock_guard<std::mutex> held(lock);
    release = true;
    changed.notify_all();
  }
  if (first.joinable()) first.join();
  open.copy.reset();
  storage.Close();
}

INSTANTIATE_TEST_SUITE_P(FirstThread, TokenHandedOperation,
                         ::testing::Values(HandedCase{true, false}, HandedCase{false, false}, HandedCase{true, true},
                                           HandedCase{false, true}),
                         [](const ::testing::TestParamInfo<HandedCase>& info) {
                           return std::string(info.param.firstThreadAlive ? "Alive" : "Gone") +
                                  (info.param.onDemand ? "OnDemand" : "");
                         });

}  // namespace
}  // namespace selvaro
