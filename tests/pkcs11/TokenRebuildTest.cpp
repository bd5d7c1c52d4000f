// A storage makes its object list or its certificates again while copies of its certificates sign
// from other threads. The list is freed and made anew only while none of the storage's operations
// reads it, and in on-demand mode a storage call that builds certificates and an opening of the
// session by an operation take their locks in one order. Each test runs in a child process with a
// deadline: a deadlock fails it instead of holding up the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "KeysTokenSupport.h"

namespace selvaro {
namespace {

using namespace p11test;

// Well beyond what the slowest build (ThreadSanitizer) takes.
constexpr std::chrono::seconds kDeadline{300};
constexpr int kCycles = 12;
constexpr int kSignersPerCopy = 2;

struct RefreshCase {
  const char* name;
  bool onDemand;
  // The login state changes through another storage's session on the token, storage A's own
  // session never logged in; else through A's session.
  bool otherStorage;
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class TokenRefreshWhileSigning : public ::testing::TestWithParam<RefreshCase> {};

// Storage A lists its session's objects again and again on one thread, while threads sign with
// copies of its RSA and EC certificates and another thread logs out and in (so that the copies
// look for their keys among A's objects again). Nothing crashes or hangs; every signature made
// verifies with openssl under its certificate's key; the only refusal is the logged-out one; A
// lists what it listed before.
TEST_P(TokenRefreshWhileSigning, ListMadeAgainOnlyWhileNoOperationReadsIt) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  const RefreshCase& c = GetParam();
  KeysTokenCopy token;
  MessageToSign msg("nesneler yeniden listelenirken imza\n");
  TElPKCS11CertStorage a, b;
  TElPKCS11SessionInfo* sessionA = OpenKeysToken(a, c.onDemand, !c.otherStorage);
  TElPKCS11SessionInfo* relogged = c.otherStorage ? OpenKeysToken(b) : sessionA;
  const int32_t certificates = a.GetCount();
  const int32_t objects = a.GetObjectCount();
  ASSERT_GT(certificates, 0);
  CopySigners signers(Sha256(msg.Text));
  signers.Lend(a, "rsa2048", kSignersPerCopy);
  signers.Lend(a, "ec256", kSignersPerCopy);

  signers.Start();
  StepLoop refresh(0, [&] { a.RefreshObjectList(0); });
  StepLoop relog(kCycles, [&] {
    relogged->Logout();
    relogged->Login(utUser, u"1234");
  });
  EXPECT_EQ(relog.Join(), "");
  refresh.Stop();
  EXPECT_EQ(refresh.Join(), "");
  signers.Stop();

  signers.SignOnceMore();
  a.RefreshObjectList(0);
  EXPECT_EQ(a.GetCount(), certificates);
  EXPECT_EQ(a.GetObjectCount(), objects);
  signers.DropCopies();
  a.Close();
  b.Close();
  signers.ExpectVerified(token, msg);
}

INSTANTIATE_TEST_SUITE_P(Relogins, TokenRefreshWhileSigning,
                         ::testing::Values(RefreshCase{"OwnSession", false, false},
                                           RefreshCase{"OwnSessionOnDemand", true, false},
                                           RefreshCase{"OtherStorage", false, true}),
                         [](const ::testing::TestParamInfo<RefreshCase>& info) { return std::string(info.param.name); });

// Each built certificate's label, with "+key" when its private key was found: what a storage
// shows of its certificates.
std::string BuiltCertificates(TElPKCS11CertStorage& storage) {
  std::string shown;
  for (int32_t i = 0; i < storage.GetCount(); ++i) {
    TElX509Certificate* cert = storage.GetCertificates(i);
    shown += ToUTF8(cert->FPKCS11Label) + (cert->GetPrivateKeyExists() ? "+key" : "") + "\n";
  }
  return shown;
}

// In on-demand mode each signature opens the session when no other use holds it open, and the
// opening binds the storage's certificates to the token's objects anew. Meanwhile one thread has
// the storage make its certificate contexts again and build every certificate (which binds its key
// to the token's objects), again and again. Neither waits for the other for good; every
// certificate is built with the key it had; every signature verifies with openssl.
TEST(TokenOnDemandBuild, CertificatesBuiltWhileCopiesOpenTheSession) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  KeysTokenCopy token;
  MessageToSign msg("sertifikalar kurulurken oturum yeniden açılır\n");
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage, true);
  const std::string built = BuiltCertificates(storage);
  ASSERT_NE(built.find("rsa2048+key\n"), std::string::npos) << built;
  CopySigners signers(Sha256(msg.Text));
  signers.Lend(storage, "rsa2048", kSignersPerCopy);
  signers.Lend(storage, "ec256", kSignersPerCopy);

  signers.Start();
  StepLoop build(kCycles, [&] {
    storage.RefreshCertificateContexts(session);
    const std::string now = BuiltCertificates(storage);
    if (now != built) throw std::runtime_error("built:\n" + now + "instead of:\n" + built);
  });
  EXPECT_EQ(build.Join(), "");
  signers.Stop();

  signers.SignOnceMore();
  signers.DropCopies();
  storage.Close();
  signers.ExpectVerified(token, msg);
}

}  // namespace
}  // namespace selvaro
