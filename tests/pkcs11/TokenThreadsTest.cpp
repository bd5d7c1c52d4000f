// Signatures from several threads at once, on one session and on separate storages, with every
// mechanism, on demand and not: each comes back as openssl makes it for that thread's message and
// key, or verifies with openssl under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "KeysTokenSupport.h"
#include "security/base/SBConstants.h"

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

// Every mechanism from several threads, each thread signing a message of its own with a copy of
// the certificate of its own (Assign), on demand and with the session opened for good: every
// signature is made and verifies with openssl under the certificate's key. With sha256-rsa-pkcs
// the token hashes: each signature runs from C_SignInit through C_SignUpdate to C_SignFinal in
// calls of their own, while the other threads sign.
TEST(TokenThreads, EveryMechanismSignsFromSeveralThreads) {
  constexpr int kMechanismRounds = 5;
  KeysTokenCopy copy;
  testsupport::TempDir dir;
  std::vector<std::string> messages;
  for (int i = 0; i < kThreads; ++i)
    messages.push_back(dir.Write("m" + std::to_string(i), "iş parçacığı " + std::to_string(i) + " imzalıyor\n"));
  struct Mechanism {
    const char* name;
    const char* label;
    bool tokenHashes;
  } mechanisms[] = {
      {"rsa-pkcs", "rsa2048", false}, {"sha256-rsa-pkcs", "rsa2048", true}, {"ecdsa", "ec256", false},
      {"dsa", "dsa224", false}};
  const ByteArray sha256 = GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256);
  for (bool onDemand : {false, true}) {
    for (const Mechanism& m : mechanisms) {
      SCOPED_TRACE(std::string(m.name) + (onDemand ? " on demand" : ""));
      TElPKCS11CertStorage storage;
      storage.SetDLLName(std::string(kSoftHsm));
      if (onDemand) storage.SetPKCS11Options(storage.PKCS11Options() | StorageOptionBit(pcsoOnDemandMode));
      storage.Open();
      const int32_t slot = KeysTokenSlot(storage);
      ASSERT_GE(slot, 0);
      storage.OpenSession(slot, true)->Login(utUser, u"1234");
      TElX509Certificate* found = nullptr;
      for (int32_t i = 0; i < storage.GetCount() && !found; ++i)
        if (storage.GetCertificates(i)->FPKCS11Label == FromUTF8(m.label)) found = storage.GetCertificates(i);
      ASSERT_NE(found, nullptr);
      ASSERT_TRUE(found->GetPrivateKeyExists());
      std::vector<std::unique_ptr<TElX509Certificate>> copies;
      for (int i = 0; i < kThreads; ++i) {
        copies.push_back(std::make_unique<TElX509Certificate>());
        copies.back()->Assign(*found);
      }
      auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(found->GetKeyMaterial()->CryptoKey()->CryptoProvider());
      ASSERT_NE(provider, nullptr);
      provider->PKCS11Options().ForceUseForIndirectHashingOperations = m.tokenHashes;
      auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(!m.tokenHashes)},
                           {&SB_CTXPROP_HASH_ALGORITHM, sha256}});
      std::vector<std::vector<ByteArray>> made(kThreads);
      std::mutex errorsLock;
      std::vector<std::string> errors;
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
          const std::string message = ReadFileBytes(messages[static_cast<size_t>(i)]);
          const ByteArray input = m.tokenHashes ? ByteArray(message.begin(), message.end()) : Sha256(message);
          TElCustomCryptoKey* key = copies[static_cast<size_t>(i)]->GetKeyMaterial()->CryptoKey();
          for (int round = 0; round < kMechanismRounds; ++round) {
            try {
              made[static_cast<size_t>(i)].push_back(
                  SignOnToken(key->CryptoProvider(), key->GetAlgorithm(), key, input, params.get()));
            } catch (const std::exception& e) {
              std::lock_guard<std::mutex> lock(errorsLock);
              errors.push_back(e.what());
            }
          }
        });
      for (std::thread& t : threads) t.join();
      EXPECT_TRUE(errors.empty()) << errors.size() << " failed, first: " << errors.front();
      // openssl's verdict on each, four at a time: the signatures it refuses are named.
      std::string pairs;
      for (int i = 0; i < kThreads; ++i)
        for (size_t round = 0; round < made[static_cast<size_t>(i)].size(); ++round)
          pairs += dir.Write(std::to_string(i) + "-" + std::to_string(round) + ".sig", made[static_cast<size_t>(i)][round]) +
                   "\n" + messages[static_cast<size_t>(i)] + "\n";
      const testsupport::ToolResult verdicts = RunShell(
          "xargs -d '\\n' -n 2 -P 4 sh -c 'openssl dgst -sha256 -verify \"$0\" -signature \"$1\" \"$2\" "
          ">/dev/null 2>&1 || echo \"$1\"' " +
          ShellQuote(copy.WorkFile(std::string(m.label) + ".pub")) + " < " + ShellQuote(dir.Write("pairs", pairs)));
      EXPECT_EQ(verdicts.status, 0) << verdicts.err;
      EXPECT_EQ(verdicts.out, "");
      copies.clear();
      storage.Close();
    }
  }
  EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0);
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
