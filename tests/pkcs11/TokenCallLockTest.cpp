// A token's lock is held for one call into the library, never between a caller's calls: what a
// caller does between two calls of an operation (wait for another thread, sign on another token,
// begin its next operation) neither deadlocks nor keeps a logout waiting, and no signature is made
// under another key. Each test runs in a child process with a deadline: a deadlock fails it
// instead of holding up the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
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

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// Waits until done holds or up to limit.
template <class F>
void Until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto end = steady_clock::now() + limit;
  while (!done() && steady_clock::now() < end) Pause();
}

// The keys token and the test token in one SoftHSM2 configuration: two slots.
class TwoTokens {
 public:
  TwoTokens() {
    fs::copy(fs::path(SELVARO_TOKEN_MASTER) / "tokens", FKeys.Dir() / "tokens", fs::copy_options::recursive);
    const testsupport::ToolResult pub = testsupport::RunShell(
        "openssl pkey -in " + testsupport::ShellQuote((fs::path(SELVARO_TOKEN_MASTER) / "work" / "signer.key").string()) +
        " -pubout -out " + testsupport::ShellQuote((FKeys.Dir() / "signer.pub").string()));
    if (pub.status != 0) throw std::runtime_error("openssl pkey: " + pub.err);
  }
  const KeysTokenCopy& Keys() const { return FKeys; }
  // The public key file of the certificate labelled label (rsa2048 on the keys token, imzaci on
  // the test token).
  std::string PublicKey(const std::string& label) const {
    return label == "imzaci" ? (FKeys.Dir() / "signer.pub").string() : FKeys.WorkFile(label + ".pub");
  }

 private:
  TokenCopy FTest;      // makes the test token's master once
  KeysTokenCopy FKeys;  // its configuration is the process's
};

int32_t SlotOf(TElPKCS11CertStorage& storage, const char* label) {
  TElPKCS11Module* m = storage.Module();
  for (int32_t i = 0; i < m->GetSlotCount(); ++i)
    if (m->GetSlot(i)->TokenPresent() && m->GetSlot(i)->TokenLabel() == FromUTF8(label)) return i;
  throw std::runtime_error(std::string("no slot holds ") + label);
}

// The storage opened on both tokens, a logged-in read-write session on each (session 0 on the
// keys token, session 1 on the test token).
void OpenBoth(TElPKCS11CertStorage& storage) {
  storage.SetDLLName(kSoftHsm);
  storage.Open();
  for (const char* label : {kKeysTokenLabel, kTokenLabel})
    storage.OpenSession(SlotOf(storage, label), false)->Login(utUser, u"1234");
}

// A copy of the certificate labelled label with a signature the token hashes left open after its
// first part (C_SignInit, C_SignUpdate).
// The storage's certificate objects are shared: copies are made one at a time (the signatures run
// side by side).
std::mutex gCopying;

// A copy of the certificate labelled label, which must have its private key: it signs on whatever
// the storage does meanwhile (the storage's own certificate objects go at a login or logout).
std::unique_ptr<TElX509Certificate> CopyOf(TElPKCS11CertStorage& storage, const std::string& label) {
  std::lock_guard<std::mutex> one(gCopying);
  TElX509Certificate* own = CertificateByLabel(storage, label);
  if (own == nullptr || !own->GetPrivateKeyExists()) throw std::runtime_error("no certificate " + label);
  auto copy = std::make_unique<TElX509Certificate>();
  copy->Assign(*own);
  // The token hashes: the operation is open between its calls.
  dynamic_cast<TElPKCS11CryptoProvider*>(copy->GetKeyMaterial()->CryptoKey()->CryptoProvider())
      ->PKCS11Options()
      .ForceUseForIndirectHashingOperations = true;
  return copy;
}

// A signature the token hashes with the copy's key, left open after its first part (C_SignInit,
// C_SignUpdate); the copy stays the caller's.
OpenSignature BeginWith(TElX509Certificate& copy, const std::string& message) {
  OpenSignature open;
  TElCustomCryptoKey* key = copy.GetKeyMaterial()->CryptoKey();
  open.provider = dynamic_cast<TElPKCS11CryptoProvider*>(key->CryptoProvider());
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(false)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  open.context = open.provider->SignInit(key->GetAlgorithm(), key, true, params.get());
  int32_t size = 1;
  uint8_t none = 0;
  open.provider->SignUpdate(open.context.get(), message.data(), static_cast<int32_t>(message.size()), &none, size);
  return open;
}

// The same with a copy of its own.
OpenSignature BeginOn(TElPKCS11CertStorage& storage, const std::string& label, const std::string& message) {
  std::unique_ptr<TElX509Certificate> copy = CopyOf(storage, label);
  OpenSignature open = BeginWith(*copy, message);
  open.copy = std::move(copy);
  return open;
}

// A one-shot signature of message's SHA-256 with a copy of the certificate labelled label.
ByteArray SignOnce(TElPKCS11CertStorage& storage, const std::string& label, const std::string& message) {
  TElX509Certificate copy;
  {
    std::lock_guard<std::mutex> one(gCopying);
    TElX509Certificate* own = CertificateByLabel(storage, label);
    if (own == nullptr) throw std::runtime_error("no certificate " + label);
    copy.Assign(*own);
  }
  return SignWith(copy, Sha256(message));
}

// Thread X begins a signature the token hashes on the token of the higher slot, then signs at
// once on the other token, and only then ends the first; thread O adds and removes an object on
// the lower slot's token meanwhile. O's change holds only the token it changes: neither waits for
// the other, and both signatures verify under their certificates' keys.
TEST(TokenCallLock, AChangeOnOneTokenWaitsForNoOperationOnAnother) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  TwoTokens tokens;
  MessageToSign msg("iki jeton, bir değişiklik\n");
  TElPKCS11CertStorage storage;
  OpenBoth(storage);
  const bool keysHigher = storage.GetSession(0)->Slot()->SlotID() > storage.GetSession(1)->Slot()->SlotID();
  const std::string high = keysHigher ? "rsa2048" : "imzaci", low = keysHigher ? "imzaci" : "rsa2048";
  const int32_t lowSession = keysHigher ? 1 : 0;
  const std::string keysBefore = TokenObjectListing(kKeysTokenLabel), testBefore = TokenObjectListing(kTokenLabel);

  OpenSignature open = BeginOn(storage, high, msg.Text);
  testsupport::TempDir highDir, lowDir;
  std::atomic<bool> changed{false};
  std::thread o([&] {
    TElPKCS11AttributeList data;
    data.Add(CKA_LABEL, ByteArray{'a', 'r', 'a', 'd', 'a'});
    storage.RemoveObject(storage.AddObject(lowSession, otData, false, false, true, &data));
    changed = true;
  });
  // O's change comes before X's next call (or waits for X's open operation, as it did).
  auto* highLock = storage.GetSession(keysHigher ? 0 : 1)->EraLock().get();
  Until([&] { return changed.load() || highLock->WaitingWriters() > 0; });
  testsupport::WriteFile(lowDir.Path() / "low.sig", SignOnce(storage, low, msg.Text));
  testsupport::WriteFile(highDir.Path() / "high.sig", open.Finish());
  o.join();
  EXPECT_TRUE(changed);
  open.copy.reset();
  EXPECT_EQ(Unverified(highDir.Path().string(), tokens.PublicKey(high), msg.Data), "");
  EXPECT_EQ(Unverified(lowDir.Path().string(), tokens.PublicKey(low), msg.Data), "");
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), keysBefore);
  EXPECT_EQ(TokenObjectListing(kTokenLabel), testBefore);
  storage.Close();
}

// Thread T begins a signature; U continues it and then waits for T's word before ending it; C
// logs the session out meanwhile; T signs once more and only then gives U the word. The logout
// waits for no one between calls: it gets through, T's signature is refused as logged out or
// made, and U's signature ends as the module kept it (verified under rsa2048's key) or is refused
// saying the token was logged out meanwhile.
TEST(TokenCallLock, AHandedOperationAwaitingItsBeginnerLetsALogoutThrough) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  for (bool onDemand : {false, true}) {
    SCOPED_TRACE(onDemand ? "on demand" : "session opened for good");
    KeysTokenCopy token;
    const std::string first = "devredilen imza, ", second = "ikinci parça\n";
    MessageToSign msg(first + second);
    TElPKCS11CertStorage storage;
    TElPKCS11SessionInfo* session = OpenKeysToken(storage, onDemand);
    OpenSignature open = BeginOn(storage, "rsa2048", first);
    std::promise<void> word;
    std::atomic<bool> continued{false};
    std::string ended;
    std::thread u([&, go = word.get_future()]() mutable {
      int32_t size = 1;
      uint8_t none = 0;
      // U's first call in the operation: the rest of the message.
      open.provider->SignUpdate(open.context.get(), second.data(), static_cast<int32_t>(second.size()), &none, size);
      continued = true;
      go.wait();
      try {
        msg.Dir.Write("handed.sig", open.Finish());
      } catch (const std::exception& e) {
        ended = e.what();
        if (open.context) open.provider->ReleaseCryptoContext(open.context);
      }
    });
    Until([&] { return continued.load(); });
    std::atomic<bool> loggedOut{false};
    std::thread c([&] {
      session->Logout();
      loggedOut = true;
    });
    Until([&] { return loggedOut.load() || session->EraLock()->WaitingWriters() > 0; });
    try {
      msg.Dir.Write("beginner.sig", SignOnce(storage, "rsa2048", msg.Text));
    } catch (const std::exception&) {
      // Logged out meanwhile: refused, which is what it should be.
    }
    word.set_value();
    u.join();
    c.join();
    EXPECT_TRUE(loggedOut);
    if (!ended.empty()) {
      EXPECT_TRUE(ended.rfind(OperationEndedByRelogin(), 0) == 0 ||
                  ended == RefusalsOf(*open.copy, "rsa2048").notLoggedIn)
          << ended;
    }
    session->Login(utUser, u"1234");
    msg.Dir.Write("after.sig", SignOnce(storage, "rsa2048", msg.Text));
    open.copy.reset();
    EXPECT_EQ(Unverified(msg.Dir.Path().string(), token.WorkFile("rsa2048.pub"), msg.Data), "");
    storage.Close();
  }
}

struct OverlapCase {
  const char* name;
  int threads;      // threads that each keep one of their own signatures open
  bool pipeline;    // one thread begins, another ends each only after the next began
  bool onDemand;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class TokenCallLockOverlap : public ::testing::TestWithParam<OverlapCase> {};

// Signatures the token hashes, each begun before the last one ended (by the same thread, or in a
// pipeline whose finisher makes its first call in a signature only once the next has begun): at
// every moment signatures are open between their calls. Once some have gone through, thread C
// logs the session out: it waits only for the calls in progress, so it gets through within a few
// seconds although the signers would go on for a minute; they stop once it is done. Every
// signature made is openssl's own under rsa2048's key (PKCS#1 v1.5 is deterministic); the
// refusals met are those of a token logged out, and none before the logout.
TEST_P(TokenCallLockOverlap, ALogoutGetsThroughWithinABound) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  const OverlapCase& c = GetParam();
  constexpr auto kRun = std::chrono::seconds(60);
  constexpr auto kBound = std::chrono::seconds(15);
  KeysTokenCopy token;
  MessageToSign msg("üst üste imzalar\n");
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage, c.onDemand);
  std::atomic<bool> stop{false}, loggedOut{false}, logoutBegun{false};
  std::atomic<int> made{0};
  std::mutex lock;
  std::vector<ByteArray> signatures;
  std::vector<std::string> unexpected;
  const auto keep = [&](ByteArray s) {
    std::lock_guard<std::mutex> held(lock);
    signatures.push_back(std::move(s));
    ++made;
  };
  const auto refused = [&](const std::string& e) {
    if (logoutBegun) return;  // a token logged out, or being logged out, may refuse anything
    std::lock_guard<std::mutex> held(lock);
    unexpected.push_back(e);
  };
  const auto end = steady_clock::now() + kRun;
  const auto running = [&] { return !stop && steady_clock::now() < end; };
  // One copy per signing thread, made before the logout can take the storage's certificates.
  std::vector<std::unique_ptr<TElX509Certificate>> copies;
  for (int i = 0; i < std::max(c.threads, 1); ++i) copies.push_back(CopyOf(storage, "rsa2048"));
  std::vector<std::thread> threads;
  // A pipeline: P begins and hands each signature over; F ends signature n only after P began n+1.
  std::mutex handLock;
  std::condition_variable handed;
  std::vector<std::shared_ptr<OpenSignature>> queue;
  bool pDone = false;
  if (c.pipeline) {
    threads.emplace_back([&] {
      while (running()) {
        try {
          auto open = std::make_shared<OpenSignature>(BeginWith(*copies[0], msg.Text));
          std::lock_guard<std::mutex> held(handLock);
          queue.push_back(std::move(open));
          handed.notify_all();
        } catch (const std::exception& e) {
          refused(e.what());
          Pause();
        }
      }
      std::lock_guard<std::mutex> held(handLock);
      pDone = true;
      handed.notify_all();
    });
    threads.emplace_back([&] {
      for (;;) {
        std::shared_ptr<OpenSignature> open;
        {
          std::unique_lock<std::mutex> held(handLock);
          handed.wait(held, [&] { return queue.size() >= 2 || pDone; });
          if (queue.empty()) return;
          open = queue.front();
          queue.erase(queue.begin());
        }
        try {
          keep(open->Finish());
        } catch (const std::exception& e) {
          refused(e.what());
          if (open->context) open->provider->ReleaseCryptoContext(open->context);
        }
      }
    });
  } else {
    for (int i = 0; i < c.threads; ++i)
      threads.emplace_back([&, i] {
        std::unique_ptr<OpenSignature> last;
        const auto finish = [&](std::unique_ptr<OpenSignature>& open) {
          try {
            keep(open->Finish());
          } catch (const std::exception& e) {
            refused(e.what());
            if (open->context) open->provider->ReleaseCryptoContext(open->context);
          }
          open.reset();
        };
        while (running()) {
          try {
            auto next = std::make_unique<OpenSignature>(BeginWith(*copies[static_cast<size_t>(i)], msg.Text));
            if (last) finish(last);
            last = std::move(next);
          } catch (const std::exception& e) {
            refused(e.what());
            Pause();
          }
        }
        if (last) finish(last);
      });
  }
  Until([&] { return made.load() >= 4 * std::max(c.threads, 1); }, std::chrono::seconds(30));
  logoutBegun = true;
  const auto began = steady_clock::now();
  std::thread logout([&] {
    session->Logout();
    loggedOut = true;
  });
  Until([&] { return loggedOut.load(); }, std::chrono::seconds(kRun));
  const auto took = steady_clock::now() - began;
  stop = true;
  for (std::thread& t : threads) t.join();
  logout.join();
  EXPECT_TRUE(loggedOut);
  EXPECT_LT(took, kBound) << "the logout took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " refusals before the logout, first: " << unexpected.front();
  const testsupport::ToolResult rsa = testsupport::RunShell("openssl dgst -sha256 -sign " +
                                                            testsupport::ShellQuote(token.WorkFile("rsa2048.key")) +
                                                            " " + testsupport::ShellQuote(msg.Data));
  ASSERT_EQ(rsa.status, 0) << rsa.err;
  EXPECT_GT(signatures.size(), 0u);
  for (const ByteArray& s : signatures) EXPECT_EQ(std::string(s.begin(), s.end()), rsa.out);
  copies.clear();
  storage.Close();
}

INSTANTIATE_TEST_SUITE_P(Signers, TokenCallLockOverlap,
                         ::testing::Values(OverlapCase{"OneThread", 1, false, false},
                                           OverlapCase{"EightThreads", 8, false, false},
                                           OverlapCase{"EightThreadsOnDemand", 8, false, true},
                                           OverlapCase{"LateFinisherPipeline", 0, true, false},
                                           OverlapCase{"LateFinisherPipelineOnDemand", 0, true, true}),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// The storage's lists read by index on one thread while others change them: a second session
// opened (its objects listed) and closed again, and the first logged out and in (its contexts
// made again). Nothing but a gone index is refused, and under ThreadSanitizer no read races with
// a change.
TEST(TokenStorageLists, ReadWhileOtherThreadsChangeThem) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  KeysTokenCopy token;
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage);
  const int32_t slot = KeysTokenSlot(storage);
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<std::string> unexpected;
  const auto note = [&](const std::exception& e) {
    const std::string what = e.what();
    if (what.find("is gone from the token") != std::string::npos) return;
    std::lock_guard<std::mutex> held(lock);
    unexpected.push_back(what);
  };
  std::thread reader([&] {
    while (!stop) {
      for (int32_t i = 0; i < storage.GetObjectCount(); ++i) try {
          storage.GetPKCS11Object(i);
        } catch (const std::exception& e) {
          note(e);
        }
      for (int32_t i = 0; i < storage.GetKeyCount(); ++i) try {
          storage.KeyContext(i);
        } catch (const std::exception& e) {
          note(e);
        }
      for (int32_t i = 0; i < storage.GetCount(); ++i) try {
          storage.CertificateContext(i);
        } catch (const std::exception& e) {
          note(e);
        }
    }
  });
  StepLoop opener(20, [&] { storage.CloseSession(storage.OpenSession(slot, false)); });
  StepLoop relog(20, [&] {
    session->Logout();
    session->Login(utUser, u"1234");
  });
  EXPECT_EQ(opener.Join(), "");
  EXPECT_EQ(relog.Join(), "");
  stop = true;
  reader.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected, first: " << unexpected.front();
  EXPECT_EQ(storage.SessionCount(), 1);
  storage.Close();
}

}  // namespace
}  // namespace selvaro
