// The Begin/End forms of the RSA operations: results on a worker judged by openssl, the two-call
// End, what a busy object allows, cancellation at the provider and between stream chunks, the
// worker's error at End, and destruction while the worker runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTestSupport.h"
#include "ProviderTestSupport.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/base/SBConstants.h"
#include "security/base/SBSizeQuery.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"

namespace selvaro {
namespace {

using namespace testing;

// Copies by range, so zero bytes inside a signature or ciphertext survive and the result compares
// directly with the output of openssl.
std::string Str(const ByteArray& b) { return std::string(b.begin(), b.end()); }

// The crypto object signs with the same key that the openssl commands read from the fixture file,
// which is what makes the two results comparable. The gates start open, so only tests that close
// SignGate hold the worker.
class AsyncPublicKeyCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpAsTheXMLSigner(*crypto, material);
    TElBuiltInHashFunction hash(0x7104);
    // The length 12 covers the letters without the terminating zero. The digest is 32 bytes long,
    // which many tests pass as a literal.
    hash.Update("asynchronous", 12);
    digest = hash.Finish();
    crypto->SetOnAsyncOperationFinished(events.Handler());
    // Drops what the setup recorded, so that the call list and the count of open contexts describe
    // the test's own operations only.
    prov->Calls.clear();
  }

  std::string OpensslSignature() {
    // Signing with this padding is deterministic, so a correct signature must equal this one byte
    // for byte. The digest option makes openssl add the SHA-256 prefix, matching the prefix
    // setting of the crypto object.
    return ShellOutput("openssl pkeyutl -sign -inkey " + RsaKeyFixture() + " -pkeyopt digest:sha256 -in " +
                       dir.Write("digest.bin", digest));
  }

  FinishedEvents events;
  std::unique_ptr<GatedProvider> prov = TElCustomCryptoProvider::Create<GatedProvider>();
  TElRSAKeyMaterial material{prov.get()};
  // Declared after the events, the provider and the material because it refers to all of them and
  // must be destroyed first. The pointer lets a test destroy it early, while the worker runs.
  std::unique_ptr<TElRSAPublicKeyCrypto> crypto = std::make_unique<TElRSAPublicKeyCrypto>(0, nullptr, nullptr);
  ByteArray digest;
  TempDir dir;
};

TEST_F(AsyncPublicKeyCrypto, SignDetachedOnTheWorkerWithATwoCallEnd) {
  crypto->BeginSignDetached(digest.data(), static_cast<int32_t>(digest.size()));
  int32_t size = 0;
  // A null buffer asks for the size only, but still waits for the worker, as the size is known
  // once the result exists.
  crypto->EndSignDetached(nullptr, size);
  EXPECT_EQ(size, 256) << "the exact size of the result";
  EXPECT_TRUE(crypto->Busy()) << "a size query leaves the result pending";
  EXPECT_TRUE(crypto->AsyncOperationFinished());
  int32_t one = 1;
  uint8_t tiny[1];
  // A buffer that is too small is refused without losing the result: the full fetch below still
  // succeeds. The separate variable keeps the 256 in size out of this call.
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->EndSignDetached(tiny, one); }, 0, "Output buffer is too small");
  ByteArray signature(static_cast<size_t>(size));
  crypto->EndSignDetached(signature.data(), size);
  EXPECT_FALSE(crypto->Busy());
  EXPECT_EQ(Str(signature), OpensslSignature());

  EXPECT_NE(prov->Signed.Thread, std::this_thread::get_id()) << "signed on the caller's thread";
  EXPECT_TRUE(prov->Signed.HadProgress) << "the worker hands the provider its progress handler";
  // The context is released after the last signing step, and the call list may be read here
  // because the worker has ended.
  EXPECT_EQ(prov->Calls.back(), "ReleaseCryptoContext");
  const auto fired = events.Entries();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].Sender, crypto.get());
  EXPECT_TRUE(fired[0].Success);
  EXPECT_EQ(fired[0].Thread, prov->Signed.Thread);

  // The fetch above consumed the result, so a second one finds nothing pending.
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->EndSignDetached(signature.data(), size); }, 0,
                                       "No async operation pending");
  // The synchronous form hands the provider no progress handler.
  int32_t again = 256;
  crypto->SignDetached(digest.data(), 32, signature.data(), again);
  EXPECT_FALSE(prov->Signed.HadProgress);
}

TEST_F(AsyncPublicKeyCrypto, EncryptDecryptAndVerifyAgainstOpenssl) {
  const ByteArray secret = BytesOf("a secret for the worker");
  crypto->BeginEncrypt(secret.data(), static_cast<int32_t>(secret.size()));
  const ByteArray cipher = QuerySized([&](void* b, int32_t& s) { crypto->EndEncrypt(b, s); });
  // Encryption pads with random bytes, so the ciphertext cannot be compared with a fixed value;
  // openssl decrypts it instead.
  EXPECT_EQ(ShellOutput("openssl pkeyutl -decrypt -inkey " + RsaKeyFixture() + " -in " + dir.Write("c.bin", cipher)),
            Str(secret));

  const std::string theirs =
      ShellOutput("openssl pkeyutl -encrypt -inkey " + RsaKeyFixture() + " -in " + dir.Write("p.bin", secret));
  crypto->BeginDecrypt(theirs.data(), static_cast<int32_t>(theirs.size()));
  EXPECT_EQ(QuerySized([&](void* b, int32_t& s) { crypto->EndDecrypt(b, s); }), secret);

  std::string signature = OpensslSignature();
  crypto->BeginVerifyDetached(digest.data(), 32, signature.data(), static_cast<int32_t>(signature.size()));
  EXPECT_EQ(crypto->EndVerifyDetached(), TSBPublicKeyVerificationResult::pkvrSuccess);
  // Flipping one bit must give a verdict of an invalid signature, not an error raised from End.
  signature[7] ^= 0x01;
  crypto->BeginVerifyDetached(digest.data(), 32, signature.data(), static_cast<int32_t>(signature.size()));
  EXPECT_EQ(crypto->EndVerifyDetached(), TSBPublicKeyVerificationResult::pkvrInvalidSignature);

  // The recovering form, with the whole value signed (no prefix).
  crypto->SetInputIsHash(false);
  // Together with the previous setting this matches what openssl does below without a digest
  // option: it pads the 27 bytes as they are, so verification can hand them back.
  crypto->SetUseAlgorithmPrefix(false);
  const ByteArray value = BytesOf("value the signature carries");
  const std::string carried =
      ShellOutput("openssl pkeyutl -sign -inkey " + RsaKeyFixture() + " -in " + dir.Write("v.bin", value));
  crypto->BeginVerify(carried.data(), static_cast<int32_t>(carried.size()));
  int32_t size = 0;
  // With a null buffer the returned value is no verdict on the signature; it only accompanies the
  // size, and the operation stays pending for the next call.
  EXPECT_EQ(crypto->EndVerify(nullptr, size), TSBPublicKeyVerificationResult::pkvrFailure) << "a size query";
  ByteArray recovered(static_cast<size_t>(size));
  EXPECT_EQ(crypto->EndVerify(recovered.data(), size), TSBPublicKeyVerificationResult::pkvrSuccess);
  // The second call sets size to the number of bytes recovered, so the buffer is cut to it before
  // comparing.
  recovered.resize(static_cast<size_t>(size));
  EXPECT_EQ(recovered, value);
  // One event for each Begin: encrypt, decrypt, two detached verifications and one recovering
  // verification. The size queries add none.
  EXPECT_EQ(events.Entries().size(), 5u);
}

TEST_F(AsyncPublicKeyCrypto, StreamFormsWriteOnTheWorker) {
  std::istringstream in(Str(digest));
  std::ostringstream out;
  // The worker reads and writes the caller's streams directly, so both must stay alive and
  // untouched until End returns, and out is read only after it.
  crypto->BeginSignDetached(in, out, 0);
  crypto->EndSignDetached();
  EXPECT_EQ(out.str(), OpensslSignature());

  std::istringstream data(Str(digest)), sig(out.str());
  crypto->BeginVerifyDetached(data, sig);
  EXPECT_EQ(crypto->EndVerifyDetached(), TSBPublicKeyVerificationResult::pkvrSuccess);

  const ByteArray secret = BytesOf("streamed to the worker");
  std::istringstream plain(Str(secret));
  std::ostringstream cipher;
  crypto->BeginEncrypt(plain, cipher);
  crypto->EndEncrypt();
  EXPECT_EQ(ShellOutput("openssl pkeyutl -decrypt -inkey " + RsaKeyFixture() + " -in " +
                        dir.Write("c.bin", cipher.str())),
            Str(secret));
  // The same ciphertext that openssl has just decrypted goes back through the worker, so a fault
  // in decryption is not confused with one in encryption.
  std::istringstream cipherIn(cipher.str());
  std::ostringstream back;
  crypto->BeginDecrypt(cipherIn, back);
  crypto->EndDecrypt();
  EXPECT_EQ(back.str(), Str(secret));
}

TEST_F(AsyncPublicKeyCrypto, AnEndOfAnotherOperationOrFormLeavesItPending) {
  std::istringstream in(Str(digest));
  std::ostringstream out;
  crypto->BeginSignDetached(in, out, 0);
  int32_t size = 0;
  // The operation was begun on streams, so the buffer form of End does not match it, although the
  // operation is the same. The next two calls name another operation. Each is refused as if
  // nothing were pending, and the begun one is left for its own End.
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->EndSignDetached(nullptr, size); }, 0,
                                       "No async operation pending");
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->EndSign(); }, 0, "No async operation pending");
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->EndVerifyDetached(); }, 0, "No async operation pending");
  EXPECT_TRUE(crypto->Busy());
  crypto->EndSignDetached();
  EXPECT_EQ(out.str(), OpensslSignature());
}

TEST_F(AsyncPublicKeyCrypto, WhileBusySettersDoNothingAndOperationsAreRefused) {
  // Closed before Begin and followed by WaitArrival, so the worker is held inside SignUpdate
  // during all the checks up to Open.
  prov->SignGate.Close();
  crypto->BeginSignDetached(digest.data(), 32);
  prov->SignGate.WaitArrival();

  // Each value set below differs from the current one, for example a salt size of 20 against 0, so
  // a setter that took effect would show in the getters.
  TElRSAKeyMaterial other(prov.get());
  FinishedEvents ignored;
  crypto->SetKeyMaterial(&other);
  crypto->SetInputIsHash(false);
  crypto->SetInputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  crypto->SetOutputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  crypto->SetHashAlgorithm(0x7101);
  crypto->SetUseAlgorithmPrefix(false);
  crypto->SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktPSS);
  crypto->SetHashFuncOID(ByteArray(SB_OID_SHA1));
  crypto->SetSaltSize(20);
  crypto->SetTrailerField(2);
  crypto->SetMGFAlgorithm(0x201);
  crypto->SetStrLabel(u"label");
  crypto->SetOnAsyncOperationFinished(ignored.Handler());
  EXPECT_EQ(crypto->KeyMaterial(), &material);
  EXPECT_TRUE(crypto->InputIsHash());
  EXPECT_EQ(crypto->InputEncoding(), TSBPublicKeyCryptoEncoding::pkeBinary);
  EXPECT_EQ(crypto->OutputEncoding(), TSBPublicKeyCryptoEncoding::pkeBinary);
  // Neither the value just set nor the one in use: the getter answers differently while busy, and
  // gives 0x7104 again after End.
  EXPECT_EQ(crypto->GetHashAlgorithm(), 0x7FFF) << "the hash reads as unknown while busy";
  EXPECT_TRUE(crypto->UseAlgorithmPrefix());
  EXPECT_EQ(crypto->CryptoType(), TSBRSAPublicKeyCryptoType::rsapktPKCS1);
  EXPECT_TRUE(crypto->HashFuncOID().empty());
  EXPECT_EQ(crypto->GetSaltSize(), 0);
  EXPECT_EQ(crypto->GetTrailerField(), 0);
  EXPECT_EQ(crypto->GetMGFAlgorithm(), 0);
  EXPECT_TRUE(crypto->GetStrLabel().empty());

  uint8_t buffer[512];
  int32_t size = sizeof(buffer);
  std::istringstream in(Str(digest)), sig("x");
  std::ostringstream out;
  TElRSAAlgorithmIdentifier rsaID;
  // Both synchronous and Begin forms are listed. The refusal has to come before any argument is
  // used, so the calls can share one buffer and one pair of streams.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"SignDetached", [&] { crypto->SignDetached(digest.data(), 32, buffer, size); }},
      {"Sign", [&] { crypto->Sign(digest.data(), 32, buffer, size); }},
      {"Encrypt", [&] { crypto->Encrypt(digest.data(), 32, buffer, size); }},
      {"Decrypt", [&] { crypto->Decrypt(digest.data(), 32, buffer, size); }},
      {"Verify", [&] { crypto->Verify(digest.data(), 32, buffer, size); }},
      {"VerifyDetached", [&] { crypto->VerifyDetached(digest.data(), 32, buffer, 256); }},
      {"SignDetached (stream)", [&] { crypto->SignDetached(in, out, 0); }},
      {"VerifyDetached (stream)", [&] { crypto->VerifyDetached(in, sig); }},
      {"BeginSignDetached", [&] { crypto->BeginSignDetached(digest.data(), 32); }},
      {"BeginEncrypt (stream)", [&] { crypto->BeginEncrypt(in, out); }},
      {"DecryptKey", [&] { crypto->DecryptKey(buffer, 256, ByteArray(SB_OID_AES128_CBC), {}); }},
      {"LoadParameters", [&] { crypto->LoadParameters(&rsaID); }},
      {"SaveParameters", [&] { crypto->SaveParameters(&rsaID); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    ExpectError<EElPublicKeyCryptoError>(call, 0, "Async operation pending");
  }

  prov->SignGate.Open();
  // Needs the gate opened above, since End waits for the worker.
  ByteArray signature = QuerySized([&](void* b, int32_t& s) { crypto->EndSignDetached(b, s); });
  EXPECT_EQ(Str(signature), OpensslSignature()) << "the settings of the begun operation held";
  EXPECT_EQ(crypto->GetHashAlgorithm(), 0x7104);
  EXPECT_EQ(events.Entries().size(), 1u);
  EXPECT_TRUE(ignored.Entries().empty());
}

TEST_F(AsyncPublicKeyCrypto, CancelStopsTheProviderAndReleasesTheContext) {
  prov->SignGate.Close();
  crypto->BeginSignDetached(digest.data(), 32);
  prov->SignGate.WaitArrival();
  // Returns once the worker has stopped, which is why the provider's records can be read right
  // after it.
  crypto->CancelAsyncOperation();

  EXPECT_TRUE(prov->SignGate.Cancelled());
  EXPECT_FALSE(crypto->Busy());
  // The gate threw in the middle of signing, so a count of zero shows that the context is released
  // on the error path as well.
  EXPECT_EQ(prov->OpenContexts(), 0);
  const auto fired = events.Entries();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_FALSE(fired[0].Success);
  int32_t size = 256;
  uint8_t buffer[256];
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->EndSignDetached(buffer, size); }, 0,
                                       "No async operation pending");

  // The object is its caller's again.
  prov->SignGate.Open();
  ByteArray signature(256);
  // This relies on size still being 256 after the refused End. The synchronous form passes the
  // same gate without a progress function, so it would wait forever had the gate stayed closed.
  crypto->SignDetached(digest.data(), 32, signature.data(), size);
  EXPECT_EQ(Str(signature), OpensslSignature());
}

// A provider that goes on after the cancellation leaves the stop to the stream loop: no chunk
// after the current one reaches it, and nothing is written.
TEST_F(AsyncPublicKeyCrypto, CancelStopsAStreamBetweenChunks) {
  // The stream is now data to be hashed rather than a ready digest, so it may be of any length.
  crypto->SetInputIsHash(false);
  // Three pieces of 0x40000 bytes, 786432 in all, so that input is left after the piece the worker
  // is held on.
  const std::string data(3 * 0x40000, 'd');
  std::istringstream in(data);
  std::ostringstream out;
  // With false the gate returns normally after noticing the cancellation, so the provider finishes
  // the current update and does not raise an error itself.
  prov->SignGate.Close(/*stopOnCancel=*/false);
  crypto->BeginSignDetached(in, out, 0);
  prov->SignGate.WaitArrival();
  crypto->CancelAsyncOperation();

  EXPECT_TRUE(prov->SignGate.Cancelled());
  // The one recorded update is the piece that was waiting at the gate; the later ones were never
  // handed over.
  EXPECT_EQ(std::count(prov->Calls.begin(), prov->Calls.end(), "SignUpdate(buffer)"), 1);
  EXPECT_EQ(prov->OpenContexts(), 0);
  EXPECT_TRUE(out.str().empty());
  EXPECT_FALSE(crypto->Busy());
}

TEST_F(AsyncPublicKeyCrypto, TheWorkersErrorReachesEnd) {
  // The provider refuses at the last step: the context is released all the same.
  prov->FailSignFinal = true;
  crypto->BeginSignDetached(digest.data(), 32);
  // A size query is enough to receive the error. Unlike a good result, which stays pending after
  // such a query, a failure ends the operation at once.
  ExpectAsyncFailure([&] {
    int32_t size = 0;
    crypto->EndSignDetached(nullptr, size);
  }, 88094, "token refused");
  EXPECT_EQ(prov->OpenContexts(), 0);
  EXPECT_FALSE(crypto->Busy());
  prov->FailSignFinal = false;

  // A scheme whose estimate allows an attached signature fails in the worker's Init.
  crypto->SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktSSL3);
  // Begin lets this type through, whereas it refuses an attached signature with PKCS1 on the
  // caller's thread; here the same message arrives as the inner error at End.
  crypto->BeginSign(digest.data(), 32);
  ExpectAsyncFailure([&] {
    int32_t size = 0;
    crypto->EndSign(nullptr, size);
  }, 0, "Only detached signatures are supported");
  EXPECT_FALSE(crypto->Busy());

  const auto fired = events.Entries();
  // One event for each failed operation, both reporting no success.
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_FALSE(fired[0].Success);
  EXPECT_FALSE(fired[1].Success);
}

TEST_F(AsyncPublicKeyCrypto, BeginMakesTheSynchronousChecksFirst) {
  crypto->SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktPKCS1);
  // The error comes straight from Begin, not wrapped as an asynchronous failure, because no worker
  // has been started.
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->BeginSign(digest.data(), 32); }, 0,
                                       "Only detached signatures are supported");
  // 300 bytes cannot fit a key whose signatures are 256 bytes long.
  const ByteArray tooLong(300, 1);
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->BeginEncrypt(tooLong.data(), 300); }, 0, "Input is too long");
  // Cleared last, so that the two refusals above cannot be due to a missing secret key.
  material.ClearSecret();
  ExpectError<EElPublicKeyCryptoError>([&] { crypto->BeginSignDetached(digest.data(), 32); }, 0,
                                       "Secret key not found");
  EXPECT_FALSE(crypto->Busy());
  // The provider saw no call and no event was fired, so a refused Begin leaves nothing to end or
  // cancel.
  EXPECT_TRUE(prov->Calls.empty());
  EXPECT_TRUE(events.Entries().empty());
}

TEST_F(AsyncPublicKeyCrypto, DestructionWhileBusyStopsAndJoinsTheWorker) {
  prov->SignGate.Close();
  crypto->BeginSignDetached(digest.data(), 32);
  prov->SignGate.WaitArrival();
  // The destructor must cancel and wait for the worker, which still uses the object, the material
  // and the provider. The gate belongs to the fixture's provider and can be queried afterwards.
  crypto.reset();

  EXPECT_TRUE(prov->SignGate.Cancelled());
  // No End is ever called here, so the context has to be released by the worker on its way out.
  EXPECT_EQ(prov->OpenContexts(), 0);
  EXPECT_TRUE(events.Entries().empty()) << "no event for an object that is going away";
}

}  // namespace
}  // namespace selvaro
