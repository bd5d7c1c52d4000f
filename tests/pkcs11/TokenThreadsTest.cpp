// Signatures from several threads at once, on one session and on separate storages: each comes
// back as openssl makes it for that thread's message and key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KeysTokenSupport.h"

namespace selvaro {
namespace {

using namespace p11test;
using testsupport::RunShell;
using testsupport::ShellQuote;

constexpr int kThreads = 8;
constexpr int kRounds = 25;

struct Work {
  std::string label;
  std::string message;
  ByteArray expected;
};

// One message per thread and the PKCS#1 v1.5 signature openssl makes of it (deterministic).
std::vector<Work> Plan(const TokenCopy& token, const std::vector<std::string>& labels) {
  testsupport::TempDir dir;
  std::vector<Work> plan;
  for (int i = 0; i < kThreads; ++i) {
    Work w{labels[static_cast<size_t>(i) % labels.size()], "iş parçacığı " + std::to_string(i) + "\n", {}};
    auto r = RunShell("openssl dgst -sha256 -sign " + ShellQuote(token.WorkFile(w.label + ".key")) + " " +
                      ShellQuote(dir.Write(std::string("m").append(std::to_string(i)), w.message)));
    if (r.status != 0) throw std::runtime_error(r.err);
    w.expected.assign(r.out.begin(), r.out.end());
    plan.push_back(std::move(w));
  }
  return plan;
}

// Runs each thread's rounds; the number of signatures that differ from openssl's or failed.
int RunThreads(const std::vector<Work>& plan, const std::function<TElX509Certificate*(int)>& certOf) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const Work& w = plan[static_cast<size_t>(i)];
      const ByteArray digest = Sha256(w.message);
      for (int round = 0; round < kRounds; ++round) {
        try {
          if (SignDigest(*certOf(i), digest) != w.expected) ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  return wrong.load();
}

// Many signatures on one session from several threads, with three keys: the token lock keeps
// every call into the session whole.
TEST(TokenThreads, ManySignaturesOnOneSession) {
  KeysTokenStorage token;
  ASSERT_TRUE(token.Provider()->PKCS11Options().ThreadSafe);  // the default
  std::vector<Work> plan = Plan(token.Token, {"rsa1024", "rsa2048", "twin-b"});
  // The certificates are built before the threads start: the storage is the caller's.
  std::vector<TElX509Certificate*> certs;
  for (const Work& w : plan) certs.push_back(token.Cert(w.label));
  EXPECT_EQ(RunThreads(plan, [&](int i) { return certs[static_cast<size_t>(i)]; }), 0);
}

// A storage per thread, each with its own session on the shared module.
TEST(TokenThreads, ManySignaturesOnSeparateStorages) {
  KeysTokenCopy copy;
  std::vector<Work> plan = Plan(copy, {"rsa2048", "rsa1024"});
  std::vector<std::unique_ptr<TElPKCS11CertStorage>> storages;
  std::vector<TElX509Certificate*> certs;
  for (const Work& w : plan) {
    auto storage = std::make_unique<TElPKCS11CertStorage>();
    storage->SetDLLName(std::string(kSoftHsm));
    storage->Open();
    const int32_t slot = KeysTokenSlot(*storage);
    ASSERT_GE(slot, 0);
    storage->OpenSession(slot, true)->Login(utUser, u"1234");
    TElX509Certificate* found = nullptr;
    for (int32_t i = 0; i < storage->GetCount() && !found; ++i)
      if (storage->GetCertificates(i)->FPKCS11Label == FromUTF8(w.label)) found = storage->GetCertificates(i);
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->GetPrivateKeyExists());
    certs.push_back(found);
    storages.push_back(std::move(storage));
  }
  EXPECT_EQ(RunThreads(plan, [&](int i) { return certs[static_cast<size_t>(i)]; }), 0);
  for (auto& s : storages) s->Close();
}

// On-demand mode (the token's session opened only around each use), each thread signing with a
// copy of a certificate of its own, as an application hands one to each worker: every signature
// is openssl's, the module is finalised again once no one uses it, and SoftHSM2 still lists the
// token's objects as before (threads that opened, closed and finalised under each other left
// its token file empty).
TEST(TokenThreads, OnDemandCopiesSignFromSeveralThreads) {
  KeysTokenCopy copy;
  std::vector<Work> plan = Plan(copy, {"rsa2048", "rsa1024", "twin-b"});
  const std::string listedBefore = TokenObjectListing(kKeysTokenLabel);
  ASSERT_NE(listedBefore.find("Private Key Object"), std::string::npos) << listedBefore;
  {
    TElPKCS11CertStorage storage;
    storage.SetDLLName(std::string(kSoftHsm));
    storage.SetPKCS11Options(storage.PKCS11Options() | StorageOptionBit(pcsoOnDemandMode));
    storage.Open();
    const int32_t slot = KeysTokenSlot(storage);
    ASSERT_GE(slot, 0);
    TElPKCS11SessionInfo* session = storage.OpenSession(slot, true);
    session->Login(utUser, u"1234");
    std::vector<std::unique_ptr<TElX509Certificate>> copies;
    for (const Work& w : plan) {
      TElX509Certificate* found = nullptr;
      for (int32_t i = 0; i < storage.GetCount() && !found; ++i)
        if (storage.GetCertificates(i)->FPKCS11Label == FromUTF8(w.label)) found = storage.GetCertificates(i);
      ASSERT_NE(found, nullptr) << w.label;
      ASSERT_TRUE(found->GetPrivateKeyExists()) << w.label;
      copies.push_back(std::make_unique<TElX509Certificate>());
      copies.back()->Assign(*found);
    }
    EXPECT_EQ(RunThreads(plan, [&](int i) { return copies[static_cast<size_t>(i)].get(); }), 0);
    EXPECT_EQ(session->AcquiredCount(), 0);
    EXPECT_FALSE(storage.Module()->Initialized());
    copies.clear();
    storage.Close();
  }
  EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0);
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);
}

// A storage closed while another thread signs with a copy of one of its certificates (the
// program's pattern): Close waits for a token call under way, every signature made is openssl's,
// and the first one after the close ends with "the token session is closed". Run after run.
TEST(TokenThreads, CloseWhileAnotherThreadSigns) {
  std::vector<Work> plan;
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    auto token = std::make_unique<KeysTokenStorage>();
    if (plan.empty()) plan = Plan(token->Token, {"rsa2048"});
    auto copy = std::make_unique<TElX509Certificate>();
    copy->Assign(*token->Cert("rsa2048"));
    std::atomic<int> made{0}, wrong{0};
    std::atomic<bool> ended{false};
    std::string error;
    std::thread signer([&] {
      const ByteArray digest = Sha256(plan[0].message);
      for (;;) {
        try {
          if (SignDigest(*copy, digest) != plan[0].expected) ++wrong;
          ++made;
        } catch (const std::exception& e) {
          error = e.what();
          break;
        }
      }
      ended = true;
    });
    while (made < 3 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token->Storage.Close();
    signer.join();
    EXPECT_GE(made.load(), 3);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(error, "the token session is closed");
    copy.reset();
    token.reset();
  }
  EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0);
}

}  // namespace
}  // namespace selvaro
