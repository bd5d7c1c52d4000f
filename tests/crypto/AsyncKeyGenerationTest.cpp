// Key generation on a worker thread: the key it makes (judged by openssl), the finished event,
// what a busy material allows, cancellation through the provider's progress function, the
// worker's error at EndGenerate, and destruction while the worker runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTestSupport.h"
#include "ProviderTestSupport.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBPublicKeyMaterials.h"

namespace selvaro {
namespace {

using namespace testing;

// Each test gets its own provider and an RSA material bound to it. The provider's gates start
// open, so a test that never closes GenerateGate lets the worker run straight through; one that
// closes it can hold the worker inside the key's Generate for as long as it needs.
class AsyncKeyGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock lets an object be recorded from whichever thread releases it. The stored pointers
    // serve only as addresses to compare, since the objects behind them are going away.
    prov->SetOnDestroyObject([this](TElCustomCryptoProvider*, TElCryptoProviderObject* object) {
      std::lock_guard<std::mutex> hold(destroyedLock);
      destroyed.push_back(object);
    });
    material->SetOnAsyncOperationFinished(events.Handler());
  }

  // openssl's verdict on the material's private key.
  std::string OpensslCheck(TElRSAKeyMaterial& key) {
    // PEM output stays switched on for the material afterwards. The setter does nothing on a busy
    // material, so this helper belongs after EndGenerate.
    key.SetPEMEncode(true);
    std::ostringstream pem;
    key.SaveSecret(pem);
    // Folding stderr into the output makes an openssl complaint part of the compared text, so a
    // bad key shows its reason in the failed comparison.
    return ShellOutput("openssl rsa -check -noout -in " + dir.Write("key.pem", pem.str()) + " 2>&1");
  }

  // Declared before the provider and the material, whose destruction they record.
  std::mutex destroyedLock;
  std::vector<TElCryptoProviderObject*> destroyed;
  // The handler given to the material points into this object, so it is declared before the
  // material and outlives it.
  FinishedEvents events;
  std::unique_ptr<GatedProvider> prov = TElCustomCryptoProvider::Create<GatedProvider>();
  // Holds a raw pointer to the provider; members are destroyed in reverse order, so the material
  // goes first.
  std::unique_ptr<TElRSAKeyMaterial> material = std::make_unique<TElRSAKeyMaterial>(prov.get());
  TempDir dir;
};

TEST_F(AsyncKeyGeneration, GeneratesOnTheWorkerAndReportsOnce) {
  material->BeginGenerate(1024);
  // The gate is open and the worker may already be done here. The check counts on Busy lasting
  // until EndGenerate collects the result.
  EXPECT_TRUE(material->Busy());
  material->EndGenerate();
  EXPECT_FALSE(material->Busy());

  EXPECT_TRUE(material->SecretKey());
  EXPECT_EQ(material->Bits(), 1024);
  EXPECT_EQ(OpensslCheck(*material), "RSA key ok\n");

  EXPECT_NE(prov->Generated.Thread, std::this_thread::get_id()) << "generated on the caller's thread";
  EXPECT_TRUE(prov->Generated.HadProgress) << "the worker hands the provider its progress handler";
  const auto fired = events.Entries();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].Sender, material.get());
  EXPECT_TRUE(fired[0].Success);
  // The same thread id for both shows that the event is fired by the worker itself and not by
  // EndGenerate on the caller's thread.
  EXPECT_EQ(fired[0].Thread, prov->Generated.Thread);
  EXPECT_TRUE(material->AsyncOperationFinished());

  // A synchronous generation has no worker and hands the provider no progress handler.
  material->Generate(1024);
  // Generate overwrote the record left by the worker, so this reads the synchronous call. The
  // event count below stays at 1 because only the asynchronous form reports.
  EXPECT_FALSE(prov->Generated.HadProgress);
  EXPECT_EQ(events.Entries().size(), 1u);
}

TEST_F(AsyncKeyGeneration, WhileBusyTheKeyIsTheWorkers) {
  const ByteArray pem = ReadFileBytes(RsaKeyFixture("rsa1024"));
  // A second, idle material with a key of its own, so that a refusal of Equals or Assign below can
  // only come from the busy one, whether it is the target or the source.
  TElRSAKeyMaterial other(prov.get());
  other.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  // The gate has to be closed before BeginGenerate, or the worker could slip through. WaitArrival
  // then makes sure that the worker is inside the provider before anything is checked.
  prov->GenerateGate.Close();
  material->BeginGenerate(1024);
  prov->GenerateGate.WaitArrival();

  // The setters do nothing.
  FinishedEvents ignored;
  material->SetOnAsyncOperationFinished(ignored.Handler());
  material->SetPassphrase(u"secret");
  material->SetPEMEncode(true);
  material->SetKeyFormat(TSBRSAKeyFormat::rsaPSS);
  material->SetStoreFormat(TSBKeyStoreFormat::ksfPKCS8);
  material->SetHashAlgorithm(0x7104);
  material->SetSaltSize(32);
  material->SetRawPublicKey(true);
  EXPECT_TRUE(material->Passphrase().empty());
  EXPECT_FALSE(material->PEMEncode());
  EXPECT_EQ(material->KeyFormat(), TSBRSAKeyFormat::rsaPKCS1);
  EXPECT_EQ(material->StoreFormat(), TSBKeyStoreFormat::ksfRaw);

  // The size and kind queries answer as for a material without a key.
  EXPECT_FALSE(material->SecretKey());
  EXPECT_FALSE(material->PublicKey());
  EXPECT_FALSE(material->Valid());
  EXPECT_FALSE(material->Exportable());
  EXPECT_EQ(material->Bits(), 0);
  EXPECT_EQ(material->Algorithm(), 0x7FFF);

  // Everything else that touches the key is refused, and so is a second generation.
  TElRSAAlgorithmIdentifier rsaID;
  // The calls capture locals by reference and run in the loop below, while the worker is still
  // held. Unlike the setters above, which return quietly, each of these must raise an error.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"BeginGenerate", [&] { material->BeginGenerate(1024); }},
      {"PrepareForSigning", [&] { material->PrepareForSigning(); }},
      {"SavePublic", [&] { std::ostringstream out; material->SavePublic(out); }},
      {"Save", [&] { std::ostringstream out; material->Save(out); }},
      {"LoadSecret", [&] { material->LoadSecret(pem.data(), static_cast<int32_t>(pem.size())); }},
      {"Load", [&] { std::istringstream in(std::string(pem.begin(), pem.end())); material->Load(in); }},
      {"LoadParameters", [&] { material->LoadParameters(&rsaID); }},
      {"SaveToXML", [&] { material->SaveToXML(true); }},
      {"GetHashAlgorithm", [&] { material->GetHashAlgorithm(); }},
      {"PublicModulus", [&] { material->PublicModulus(); }},
      {"GetKeyHandle", [&] { material->GetKeyHandle(); }},
      {"SetKeyHandle", [&] { material->SetKeyHandle(5); }},
      {"GetKeyID", [&] { material->GetKeyID(); }},
      {"ClearSecret", [&] { material->ClearSecret(); }},
      {"Invalidate", [&] { material->Invalidate(); }},
      {"Clone", [&] { material->Clone(); }},
      {"Equals", [&] { material->Equals(&other, true); }},
      {"Assign to it", [&] { material->Assign(&other); }},
      {"Assign from it", [&] { other.Assign(material.get()); }},
      {"AssignCryptoKey", [&] { material->AssignCryptoKey(other.CryptoKey()); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    ExpectError<EElPublicKeyCryptoError>(call, 0, "Async operation pending");
  }
  // Had this reached the gated key, the test would hang: without a progress function the closed
  // gate never sees a cancellation, and this thread is the one that opens it.
  material->Generate(512);  // a no-op, not a second generation

  prov->GenerateGate.Open();
  // EndGenerate waits for the worker, so the gate must be open by now.
  material->EndGenerate();
  // 1024 and not 512 shows that the synchronous call made while busy left no trace.
  EXPECT_EQ(material->Bits(), 1024);
  EXPECT_EQ(OpensslCheck(*material), "RSA key ok\n");
  EXPECT_EQ(material->GetKeyHandle(), 0u) << "the handle set while busy was dropped";
  EXPECT_EQ(events.Entries().size(), 1u);
  EXPECT_TRUE(ignored.Entries().empty()) << "the handler set while busy was dropped";
}

TEST_F(AsyncKeyGeneration, CancelStopsTheProviderThroughItsProgressFunction) {
  prov->GenerateGate.Close();
  material->BeginGenerate(1024);
  prov->GenerateGate.WaitArrival();
  // The gate asks the progress function about every millisecond; once that answers with a
  // cancellation, Pass throws, and the worker ends without reaching the real generation.
  material->CancelAsyncOperation();

  EXPECT_TRUE(prov->GenerateGate.Cancelled());
  EXPECT_FALSE(material->Busy());
  EXPECT_FALSE(material->SecretKey()) << "a cancelled generation makes no key";
  EXPECT_EQ(prov->CancelPreparations.load(), 0) << "a running worker is stopped, not the key's preparation";
  const auto fired = events.Entries();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_FALSE(fired[0].Success);
  // Cancelling also consumes the operation, so the provider's cancellation error is not kept for a
  // later EndGenerate.
  ExpectError<EElPublicKeyCryptoError>([&] { material->EndGenerate(); }, 0, "No async operation pending");

  // The material is its caller's again.
  prov->GenerateGate.Open();
  // Cancelling does not open the gate, so without the Open above this second worker would be held
  // too.
  material->BeginGenerate(1024);
  material->EndGenerate();
  EXPECT_EQ(OpensslCheck(*material), "RSA key ok\n");
}

TEST_F(AsyncKeyGeneration, WithoutAWorkerCancelAsksTheKeyAndEndRefuses) {
  ExpectError<EElPublicKeyCryptoError>([&] { material->EndGenerate(); }, 0, "No async operation pending");
  // With no worker to stop, the request goes to the key's CancelPreparation, which the gated key
  // merely counts. It raises no error and fires no event.
  material->CancelAsyncOperation();
  EXPECT_EQ(prov->CancelPreparations.load(), 1);
  EXPECT_FALSE(material->Busy());
  EXPECT_TRUE(events.Entries().empty());
}

TEST_F(AsyncKeyGeneration, TheWorkersErrorReachesEndGenerate) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TElPublicKeyMaterial>()> make;
    int32_t bits;
    int32_t innerCode;
    const char* innerMessage;
  };
  const std::vector<Case> cases = {
      {"the generator refuses the size", [&] { return std::make_unique<TElRSAKeyMaterial>(prov.get()); }, 100,
       88095, "Key generation failed"},
      {"the provider's size limit", [&] { return std::make_unique<TElRSAKeyMaterial>(prov.get()); }, 16384, 88071,
       "Public key is too long"},
      {"a kind without a generator", [&] { return std::make_unique<TElDSAKeyMaterial>(prov.get()); }, 1024, 0,
       "Unsupported operation"},
  };
  // BeginGenerate itself must not throw in these cases: the refusal happens on the worker and
  // surfaces at EndGenerate, wrapped in the general failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TElPublicKeyMaterial> subject = c.make();
    // Destroyed before subject, so the operation has to be over by the end of the loop body, as
    // the handler points into this object.
    FinishedEvents fired;
    subject->SetOnAsyncOperationFinished(fired.Handler());
    subject->BeginGenerate(c.bits);
    ExpectAsyncFailure([&] { subject->EndGenerate(); }, c.innerCode, c.innerMessage);
    EXPECT_FALSE(subject->Busy());
    ASSERT_EQ(fired.Entries().size(), 1u);
    EXPECT_FALSE(fired.Entries()[0].Success);
  }
}

TEST_F(AsyncKeyGeneration, AnErrorOfTheFinishedHandlerReachesEndGenerate) {
  // The generation succeeds here; the handler's exception alone turns the result into a failure,
  // with code 7 carried as the inner error.
  material->SetOnAsyncOperationFinished(
      [](void*, bool) { throw EElPublicKeyCryptoError(7, "handler failed"); });
  material->BeginGenerate(1024);
  ExpectAsyncFailure([&] { material->EndGenerate(); }, 7, "handler failed");
  EXPECT_TRUE(material->AsyncOperationFinished());
  EXPECT_FALSE(material->Busy());
}

TEST_F(AsyncKeyGeneration, EndingFromTheFinishedHandlerIsRefusedNotADeadlock) {
  std::string fromHandler;
  TElRSAKeyMaterial* subject = material.get();
  // The handler runs on the worker, which cannot wait for its own end. MessageOf turns both
  // refusals into text, so nothing escapes the handler and the generation still succeeds. The
  // string needs no lock because it is read after EndGenerate.
  material->SetOnAsyncOperationFinished([&fromHandler, subject](void*, bool) {
    fromHandler = MessageOf([&] { subject->EndGenerate(); });
    fromHandler += " / " + MessageOf([&] { subject->CancelAsyncOperation(); });
  });
  material->BeginGenerate(1024);
  material->EndGenerate();
  EXPECT_EQ(fromHandler, "Async operation pending / Async operation pending");
  EXPECT_TRUE(material->SecretKey());
}

TEST_F(AsyncKeyGeneration, DestructionWhileBusyStopsAndJoinsTheWorker) {
  prov->GenerateGate.Close();
  material->BeginGenerate(1024);
  prov->GenerateGate.WaitArrival();
  // Taken before the reset, as the material cannot be asked afterwards. From then on the pointer
  // dangles and is only compared with the recorded addresses.
  TElCustomCryptoKey* key = material->CryptoKey();
  material.reset();

  EXPECT_TRUE(prov->GenerateGate.Cancelled());
  // This differs from CancelAsyncOperation, which does fire an event, with Success false.
  EXPECT_TRUE(events.Entries().empty()) << "no event for a material that is going away";
  std::lock_guard<std::mutex> hold(destroyedLock);
  EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), key), destroyed.end()) << "the key was not released";
}

}  // namespace
}  // namespace selvaro
