// Certificate copies across logins: the token dialog logs the session out and in again while the
// program keeps its copy of the chosen certificate. SoftHSM2 numbers its objects anew at each
// login, so a key that kept the handle it had before would reach another object (a DSA copy bound
// so to an RSA key crashed the module).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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

// The signature of a SHA-256 digest with the certificate's key through its provider: PKCS#1 v1.5
// for RSA, DER for EC and DSA.
ByteArray SignWith(TElX509Certificate& cert, const ByteArray& digest) {
  TElCustomCryptoKey* key = cert.GetKeyMaterial()->CryptoKey();
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  return SignOnToken(key->CryptoProvider(), key->GetAlgorithm(), key, digest, params.get());
}

// The signature files in dir that openssl does not verify under the public key file with data.
std::string Unverified(const std::string& dir, const std::string& pub, const std::string& data) {
  ToolResult r = RunShell("for f in " + ShellQuote(dir) + "/*.sig; do openssl dgst -sha256 -verify " + ShellQuote(pub) +
                          " -signature \"$f\" " + ShellQuote(data) + " >/dev/null 2>&1 || echo \"$f\"; done");
  return r.out;
}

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
  testsupport::TempDir dir;
  const std::string message = "yeniden oturum açıldı\n";
  const std::string data = dir.Write("data.txt", message);
  const ByteArray digest = Sha256(message);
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
      dir.Write(std::to_string(t) + "-0.sig", SignWith(*copies.back(), digest));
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
              dir.Write(name + ".sig", SignWith(*copies[static_cast<size_t>(t)], digest));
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
                 ShellQuote(data));
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (const auto& entry : fs::directory_iterator(dir.Path()))
      if (entry.path().extension() == ".sig") {
        EXPECT_EQ(ReadFileBytes(entry.path()), expected.out) << entry.path();
      }
  }
  EXPECT_EQ(Unverified(dir.Path().string(), pub, data), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()),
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

}  // namespace
}  // namespace selvaro
