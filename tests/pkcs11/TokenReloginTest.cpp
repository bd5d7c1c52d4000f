// Certificate copies across logins: the token dialog logs the session out and in again while the
// program keeps its copy of the chosen certificate. SoftHSM2 numbers its objects anew at each
// login, so a key that kept the handle it had before would reach another object (a DSA copy bound
// so to an RSA key crashed the module).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <ostream>
#include <thread>

#include "KeysTokenSupport.h"
#include "security/base/SBConstants.h"

namespace selvaro {
namespace {

using namespace p11test;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::ToolResult;

constexpr int kThreads = 4;
constexpr int kRounds = 2;
constexpr int kRelogins = 3;

struct ReloginCase {
  const char* label;
  bool onDemand;
};

void PrintTo(const ReloginCase& c, std::ostream* os) { *os << c.label << (c.onDemand ? " on demand" : ""); }

class TokenRelogin : public ::testing::TestWithParam<ReloginCase> {};

// Each thread's copy of the certificate (Assign) signs once; then, again and again, the session
// logs out and in and the threads sign with those same copies. Every signature is made: an RSA
// one is openssl's own (PKCS#1 v1.5 is deterministic), and openssl verifies every EC and DSA one
// under the certificate's public key. The token lists what it listed before.
TEST_P(TokenRelogin, CopiesSignWithTheirOwnKeyAfterLogoutAndLogin) {
  const ReloginCase& c = GetParam();
  KeysTokenCopy token;
  const std::string listedBefore = TokenObjectListing(kKeysTokenLabel);
  MessageToSign msg("yeniden oturum açıldı\n");
  const ByteArray digest = Sha256(msg.Text);
  std::atomic<int> failed{0};
  std::string firstError;
  std::mutex errorLock;
  {
    TElPKCS11CertStorage storage;
    TElPKCS11SessionInfo* session = OpenKeysToken(storage, c.onDemand);
    TElX509Certificate* own = CertificateByLabel(storage, c.label);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(own->GetPrivateKeyExists());
    std::vector<std::unique_ptr<TElX509Certificate>> copies;
    for (int t = 0; t < kThreads; ++t) {
      copies.push_back(std::make_unique<TElX509Certificate>());
      copies.back()->Assign(*own);
      msg.Dir.Write(std::to_string(t) + "-0.sig", SignWith(*copies.back(), digest));
    }
    for (int relogin = 1; relogin <= kRelogins; ++relogin) {
      session->Logout();
      session->Login(utUser, u"1234");
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int round = 0; round < kRounds; ++round) {
            const std::string name = std::to_string(t) + "-" + std::to_string(relogin) + "-" + std::to_string(round);
            try {
              msg.Dir.Write(name + ".sig", SignWith(*copies[static_cast<size_t>(t)], digest));
            } catch (const std::exception& e) {
              ++failed;
              std::lock_guard<std::mutex> lock(errorLock);
              if (firstError.empty()) firstError = name + ": " + e.what();
            }
          }
        });
      for (std::thread& th : threads) th.join();
    }
    for (auto& copy : copies) EXPECT_TRUE(copy->GetPrivateKeyExists());
    copies.clear();
    storage.Close();
  }
  EXPECT_EQ(failed.load(), 0) << firstError;
  const std::string pub = token.WorkFile(std::string(c.label) + ".pub");
  if (std::string(c.label).rfind("rsa", 0) == 0) {
    ToolResult expected =
        RunShell("openssl dgst -sha256 -sign " + ShellQuote(token.WorkFile(std::string(c.label) + ".key")) + " " +
                 ShellQuote(msg.Data));
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (const auto& entry : fs::directory_iterator(msg.Dir.Path()))
      if (entry.path().extension() == ".sig") {
        EXPECT_EQ(ReadFileBytes(entry.path()), expected.out) << entry.path();
      }
  }
  EXPECT_EQ(Unverified(msg.Dir.Path().string(), pub, msg.Data), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(msg.Dir.Path()), fs::directory_iterator()),
            1 + kThreads * (1 + kRelogins * kRounds) - failed.load());
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);
}

INSTANTIATE_TEST_SUITE_P(KeysOfEveryKind, TokenRelogin,
                         ::testing::Values(ReloginCase{"rsa2048", false}, ReloginCase{"ec256", false},
                                           ReloginCase{"dsa256", false}, ReloginCase{"rsa2048", true},
                                           ReloginCase{"ec256", true}, ReloginCase{"dsa256", true}),
                         [](const ::testing::TestParamInfo<ReloginCase>& info) {
                           return std::string(info.param.label) + (info.param.onDemand ? "OnDemand" : "");
                         });

// A copy whose private key another program deleted while the session was logged out: after the
// login it has no private key, and a signature with it is refused saying the token's objects
// changed, naming the certificate; no token call reaches the handle it had before.
TEST_P(TokenRelogin, CopyWhoseKeyIsGoneSaysTheObjectsChanged) {
  const ReloginCase& c = GetParam();
  KeysTokenCopy token;
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage, c.onDemand);
  TElX509Certificate* own = CertificateByLabel(storage, c.label);
  ASSERT_NE(own, nullptr);
  auto copy = std::make_unique<TElX509Certificate>();
  copy->Assign(*own);
  const ByteArray digest = Sha256("silinmiş anahtar");
  SignWith(*copy, digest);
  session->Logout();
  ToolResult deleted = RunShell(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label " +
                                ShellQuote(kKeysTokenLabel) + " --login --pin 1234 --delete-object --type privkey --label " +
                                ShellQuote(c.label) + " 2>&1");
  ASSERT_EQ(deleted.status, 0) << deleted.out;
  session->Login(utUser, u"1234");
  EXPECT_FALSE(CertificateByLabel(storage, c.label)->GetPrivateKeyExists());
  EXPECT_FALSE(copy->GetPrivateKeyExists());
  const std::string hash = ToUTF8(BinaryToString(DigestToBinary(copy->GetHashSHA1())));
  ExpectError<EElPKCS11CryptoProviderError>([&] { SignWith(*copy, digest); }, 88097,
                                            "The token's objects changed: the private key of certificate \"" +
                                                std::string(c.label) + "\" (SHA-1 " + hash +
                                                ") is not found again among them");
  copy.reset();
  storage.Close();
}

// A copy signs while the session is logged out: it is refused, saying the session is logged
// out, before any call reaches the token with a handle of before; after the login it signs
// again, and openssl verifies that signature under the certificate's key.
TEST_P(TokenRelogin, LoggedOutCopyIsRefusedUntilTheLogin) {
  const ReloginCase& c = GetParam();
  KeysTokenCopy token;
  MessageToSign msg("oturum kapalıyken\n");
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage, c.onDemand);
  TElX509Certificate* own = CertificateByLabel(storage, c.label);
  ASSERT_NE(own, nullptr);
  auto copy = std::make_unique<TElX509Certificate>();
  copy->Assign(*own);
  SignWith(*copy, Sha256(msg.Text));
  session->Logout();
  ExpectError<EElPKCS11Error>([&] { SignWith(*copy, Sha256(msg.Text)); }, 0x101,
                              RefusalsOf(*copy, c.label).notLoggedIn);
  session->Login(utUser, u"1234");
  msg.Dir.Write("after.sig", SignWith(*copy, Sha256(msg.Text)));
  EXPECT_EQ(Unverified(msg.Dir.Path().string(), token.WorkFile(std::string(c.label) + ".pub"), msg.Data), "");
  copy.reset();
  storage.Close();
}

// One mechanism of the signatures made while another thread logs the session out and in.
struct ConcurrentCase {
  const char* mechanism;
  const char* label;
  bool tokenHashes;  // the token's hash-and-sign mechanism: C_SignInit, C_SignUpdate, C_SignFinal
  bool onDemand;
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.mechanism << (c.onDemand ? " on demand" : ""); }

class TokenReloginWhileSigning : public ::testing::TestWithParam<ConcurrentCase> {};

// Threads sign, each with a copy of its own (Assign), while this thread logs the session out and
// in again, each time after the threads have tried to sign in the state it left. A signature
// reported as made verifies with openssl under the certificate's key; a refusal is the logged-out
// one or the objects-changed one, never a call that reached the token with a handle of another
// login; while the session is logged in, every try begun after the login signs. The token lists
// what it listed before, and each copy signs once more at the end.
TEST_P(TokenReloginWhileSigning, EverySignatureMadeVerifiesAndEveryRefusalIsClean) {
  constexpr int kSigners = 4;
  constexpr int kCycles = 6;
  const ConcurrentCase& c = GetParam();
  KeysTokenCopy token;
  const std::string listedBefore = TokenObjectListing(kKeysTokenLabel);
  MessageToSign msg("oturum açılıp kapanırken imza\n");
  const ByteArray input = c.tokenHashes ? ByteArray(msg.Text.begin(), msg.Text.end()) : Sha256(msg.Text);
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(!c.tokenHashes)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  std::vector<std::vector<ByteArray>> made(kSigners);
  std::vector<std::string> unexpected;
  int notLoggedIn = 0, objectsChanged = 0;
  std::mutex lock;
  std::condition_variable tried;
  int tries = 0;
  // Waits until the signers have ended `more` tries after this call: at least more - kSigners of
  // them began after it (each signer's first one may have begun before).
  const auto awaitTries = [&](int more) {
    std::unique_lock<std::mutex> held(lock);
    const int target = tries + more;
    tried.wait(held, [&] { return tries >= target; });
  };
  // Even while the session is logged in, odd from just before a logout to just after the login.
  std::atomic<int> phase{0};
  int madeWhileLoggedIn = 0, refusedWhileLoggedIn = 0;
  {
    TElPKCS11CertStorage storage;
    TElPKCS11SessionInfo* session = OpenKeysToken(storage, c.onDemand);
    TElX509Certificate* own = CertificateByLabel(storage, c.label);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(own->GetPrivateKeyExists());
    auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(own->GetKeyMaterial()->CryptoKey()->CryptoProvider());
    ASSERT_NE(provider, nullptr);
    provider->PKCS11Options().ForceUseForIndirectHashingOperations = c.tokenHashes;
    std::vector<std::unique_ptr<TElX509Certificate>> copies;
    for (int t = 0; t < kSigners; ++t) {
      copies.push_back(std::make_unique<TElX509Certificate>());
      copies.back()->Assign(*own);
    }
    const Refusals refusals = RefusalsOf(*own, c.label);
    std::atomic<bool> stop{false};
    std::vector<std::thread> signers;
    for (int t = 0; t < kSigners; ++t)
      signers.emplace_back([&, t] {
        TElCustomCryptoKey* key = copies[static_cast<size_t>(t)]->GetKeyMaterial()->CryptoKey();
        while (!stop) {
          const int began = phase;
          ByteArray signature;
          std::string refused;
          try {
            signature = SignOnToken(key->CryptoProvider(), key->GetAlgorithm(), key, input, params.get());
          } catch (const std::exception& e) {
            refused = e.what();
          }
          std::lock_guard<std::mutex> held(lock);
          if (refused.empty()) {
            made[static_cast<size_t>(t)].push_back(std::move(signature));
          } else if (refused == refusals.notLoggedIn) {
            ++notLoggedIn;
          } else if (refused == refusals.objectsChanged) {
            ++objectsChanged;
          } else if (refused.rfind(OperationEndedByRelogin(), 0) == 0 && phase != began) {
            // A signature the token hashes open across the logout or login, ended by it.
            ++objectsChanged;
          } else {
            unexpected.push_back(refused);
          }
          if (began % 2 == 0 && phase == began) ++(refused.empty() ? madeWhileLoggedIn : refusedWhileLoggedIn);
          ++tries;
          tried.notify_all();
        }
      });
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      awaitTries(2 * kSigners);
      ++phase;
      session->Logout();
      awaitTries(2 * kSigners);
      session->Login(utUser, u"1234");
      ++phase;
    }
    awaitTries(2 * kSigners);
    stop = true;
    for (std::thread& th : signers) th.join();
    for (int t = 0; t < kSigners; ++t) {
      TElCustomCryptoKey* key = copies[static_cast<size_t>(t)]->GetKeyMaterial()->CryptoKey();
      msg.Dir.Write("final-" + std::to_string(t) + ".sig",
                SignOnToken(key->CryptoProvider(), key->GetAlgorithm(), key, input, params.get()));
    }
    copies.clear();
    storage.Close();
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected refusals, first: " << unexpected.front();
  // Each logged-out and each logged-in span saw at least kSigners tries begun within it.
  EXPECT_GE(notLoggedIn + objectsChanged, kCycles * kSigners);
  EXPECT_GE(madeWhileLoggedIn, (kCycles + 1) * kSigners);
  EXPECT_EQ(refusedWhileLoggedIn, 0);
  for (int t = 0; t < kSigners; ++t)
    for (size_t i = 0; i < made[static_cast<size_t>(t)].size(); ++i)
      msg.Dir.Write(std::to_string(t) + "-" + std::to_string(i) + ".sig", made[static_cast<size_t>(t)][i]);
  EXPECT_EQ(Unverified(msg.Dir.Path().string(), token.WorkFile(std::string(c.label) + ".pub"), msg.Data), "");
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);
}

INSTANTIATE_TEST_SUITE_P(KeysOfEveryKind, TokenReloginWhileSigning,
                         ::testing::Values(ConcurrentCase{"rsa-pkcs", "rsa2048", false, false},
                                           ConcurrentCase{"sha256-rsa-pkcs", "rsa2048", true, false},
                                           ConcurrentCase{"ecdsa", "ec256", false, false},
                                           ConcurrentCase{"dsa", "dsa256", false, false},
                                           ConcurrentCase{"rsa-pkcs", "rsa2048", false, true},
                                           ConcurrentCase{"sha256-rsa-pkcs", "rsa2048", true, true},
                                           ConcurrentCase{"ecdsa", "ec256", false, true},
                                           ConcurrentCase{"dsa", "dsa256", false, true}),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
                           std::string name;
                           for (const char* p = info.param.mechanism; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name + (info.param.onDemand ? "OnDemand" : "");
                         });

// The thread that holds an operation open on the token (the token hashes: C_SignInit has run,
// C_SignFinal has not) logs the session out, has the storage list its objects again, or adds an
// object through the storage or the session, between two calls of the operation: no lock is held
// between them, so the change goes through at once (it waits for no one, itself included). The
// operation then ends with a signature openssl verifies under its own key, or, where the logout
// made the module end it, is refused saying so; a later signature verifies too.
TEST(TokenReloginOwnOperation, ChangeWhileThisThreadHoldsAnOperationOpenGoesThrough) {
  if (testsupport::RanInChildProcess(std::chrono::seconds(300))) return;
  struct Change {
    const char* name;
    bool loggedInAfter;  // the session, once the change went through
    bool onDemandToo;    // also in on-demand mode (a session object lives there for one use only)
    std::function<void(TElPKCS11CertStorage&, TElPKCS11SessionInfo*)> make;
  };
  // A session data object added and removed again: the object list changes twice.
  const auto addAndRemove = [](auto& owner) {
    TElPKCS11AttributeList data;
    data.Add(CKA_LABEL, ByteArray{'g', 'e', 'l', 'i', 'p', 'g', 'i', 'd', 'e', 'n'});
    owner.RemoveObject(owner.AddObject(otData, false, false, true, &data));
  };
  const Change changes[] = {
      {"log out", false, true, [](TElPKCS11CertStorage&, TElPKCS11SessionInfo* session) { session->Logout(); }},
      {"list its objects again", true, true,
       [](TElPKCS11CertStorage& storage, TElPKCS11SessionInfo*) { storage.RefreshObjectList(0); }},
      {"change its objects through the storage", true, false,
       [&](TElPKCS11CertStorage& storage, TElPKCS11SessionInfo*) { addAndRemove(storage); }},
      {"change its objects through the session", true, false,
       [&](TElPKCS11CertStorage&, TElPKCS11SessionInfo* session) { addAndRemove(*session); }},
  };
  for (const Change& change : changes)
    for (bool onDemand : {false, true}) {
      if (onDemand && !change.onDemandToo) continue;
      SCOPED_TRACE(std::string(change.name) + (onDemand ? ", on demand" : ", session opened for good"));
      KeysTokenCopy token;
      MessageToSign msg("işlem açıkken oturum kapatma\n");
      TElPKCS11CertStorage storage;
      TElPKCS11SessionInfo* session = OpenKeysToken(storage, onDemand);
      OpenSignature open = BeginTokenHashedSignature(storage, msg.Text);
      std::unique_ptr<TElX509Certificate>& copy = open.copy;
      change.make(storage, session);
      EXPECT_EQ(session->LoggedIn(), change.loggedInAfter);
      try {
        msg.Dir.Write("open.sig", open.Finish());
      } catch (const EElPKCS11Error& e) {
        // Only a logout may end it, and the refusal says so.
        EXPECT_FALSE(change.loggedInAfter) << e.what();
        const std::string what = e.what();
        EXPECT_TRUE(what.rfind(OperationEndedByRelogin(), 0) == 0 ||
                    what == RefusalsOf(*copy, "rsa2048").notLoggedIn)
            << what;
        if (open.context) open.provider->ReleaseCryptoContext(open.context);
      }
      if (!session->LoggedIn()) session->Login(utUser, u"1234");
      msg.Dir.Write("after.sig", SignWith(*copy, Sha256(msg.Text)));
      EXPECT_EQ(Unverified(msg.Dir.Path().string(), token.WorkFile("rsa2048.pub"), msg.Data), "");
      copy.reset();
      storage.Close();
    }
}

// The storage closes, from another thread, while this thread holds an operation open on the
// token: the close does not wait for the operation (once the session is closed it reaches the
// token no more), and the operation's end is refused as the session closed.
TEST(TokenReloginOwnOperation, CloseDoesNotWaitForAnOperationLeftOpen) {
  for (bool onDemand : {false, true}) {
    SCOPED_TRACE(onDemand ? "on demand" : "session opened for good");
    KeysTokenCopy token;
    TElPKCS11CertStorage storage;
    OpenKeysToken(storage, onDemand);
    OpenSignature open = BeginTokenHashedSignature(storage, "kapanırken açık işlem\n");
    std::unique_ptr<TElX509Certificate>& copy = open.copy;
    TElPKCS11CryptoProvider* provider = open.provider;
    std::unique_ptr<TElCustomCryptoContext>& context = open.context;
    int32_t size = 0;
    std::thread closer([&] { storage.Close(); });
    closer.join();
    ExpectError<EElPKCS11CryptoProviderError>(
        [&] {
          ByteArray signature(1024);
          size = static_cast<int32_t>(signature.size());
          provider->SignFinal(context.get(), signature.data(), size);
        },
        88104, "the token session is closed");
    provider->ReleaseCryptoContext(context);
    copy.reset();
  }
}

}  // namespace
}  // namespace selvaro
