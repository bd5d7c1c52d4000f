// The provider interface's conventions, driven through the built-in provider: owner marks,
// options, the one-shot operations over Init/Update/Final, and the symmetric key blob.
#include "security/crypto/SBCryptoProv.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/SBSHA2.h"

namespace selvaro {
namespace {

using namespace testing;

// The tests below also reach the toy operation through SB_OID_RSAENCRYPTION, so this code has to
// stay the one that OID maps to.
constexpr int32_t kToy = 0x7401;

TEST(CryptoProvider, FreshProvidersAreEnabledWithTheirOwnMark) {
  auto a = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  auto b = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  EXPECT_TRUE(a->Enabled());
  EXPECT_EQ(a->UniqueID().size(), 16u);
  EXPECT_NE(a->UniqueID(), b->UniqueID());
  EXPECT_NE(a->UniqueID(), ByteArray(16, 0));
}

// Ownership follows the provider that created the object, not its type: two keys of the same
// algorithm from different providers are told apart. Null is owned by nobody.
TEST(CryptoProvider, OwnsOnlyWhatItMade) {
  auto a = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  auto b = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  auto keyA = a->CreateKey(0x7005, 0);
  auto keyB = b->CreateKey(0x7005, 0);
  EXPECT_TRUE(a->OwnsObject(keyA.get()));
  EXPECT_FALSE(a->OwnsObject(keyB.get()));
  EXPECT_FALSE(a->OwnsObject(nullptr));
  // A context is neither a key, a key container nor a crypto object.
  auto context = a->HashInit(0x7104, nullptr);
  EXPECT_FALSE(a->OwnsObject(context.get()));
  a->ReleaseCryptoContext(context);
  // A key of another provider is left alone by release.
  TElCustomCryptoKey* raw = keyB.get();
  // ReleaseKey takes the smart pointer by reference. For a foreign key it leaves the pointer as it
  // was, and for its own key it frees the object and sets the pointer to null, so comparing with
  // the raw address shows which happened.
  a->ReleaseKey(keyB);
  EXPECT_EQ(keyB.get(), raw);
  b->ReleaseKey(keyB);
  EXPECT_EQ(keyB, nullptr);
}

// The options object is changed after the provider was created, and the provider must still report
// 1234 and true. Callers may therefore reuse or destroy their options as soon as creation returns,
// as the fixture further down does.
TEST(CryptoProvider, OptionsAreCopiedNotShared) {
  TElBuiltInCryptoProviderOptions given;
  given.SetMaxPublicKeySize(1234);
  given.SetStoreKeys(true);
  given.SetAutoGenerateKeyIDs(false);
  given.SetUseTimingAttackProtection(false);
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>(&given);
  given.SetMaxPublicKeySize(1);
  given.SetStoreKeys(false);
  EXPECT_EQ(provider->Options().MaxPublicKeySize(), 1234);
  EXPECT_TRUE(provider->Options().StoreKeys());
  EXPECT_FALSE(provider->Options().AutoGenerateKeyIDs());
  EXPECT_FALSE(provider->BuiltInOptions().UseTimingAttackProtection());
  // Not set above, so this is the default value coming through next to the changed ones.
  EXPECT_TRUE(provider->BuiltInOptions().AutoVerifyCreatedSignatures());

  auto plain = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  EXPECT_EQ(plain->Options().MaxPublicKeySize(), 8192);
  EXPECT_FALSE(plain->Options().StoreKeys());
  EXPECT_TRUE(plain->Options().AutoGenerateKeyIDs());
}

// Error codes separate the kinds of refusal: 88082 for provider properties, 88081 for algorithms,
// 88086 for a missing clone or default instance, and 88069 for key properties. The texts are
// compared exactly, so rewording a message breaks this test.
TEST(CryptoProvider, BaseRefusalsCarryTheirCodesAndTexts) {
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { provider->GetProviderProp(ByteArray{0xAB, 0x01}); }, &message),
            88082);
  EXPECT_EQ(message, "Unsupported property (AB01)");
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { provider->SetProviderProp(ByteArray{0x0F}, {}); }), 88082);
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { provider->Clone(); }), 88086);
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([] { TElCustomCryptoProvider::DefaultInstance(); }), 88086);
  // The built-in provider answers an unknown OID with the OID in dotted text.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>(
                [&] { provider->GetAlgorithmProperty(ByteArray{0x2A, 0x03}, {}, 0, SB_ALGPROP_DIGEST_SIZE); }, &message),
            88081);
  EXPECT_EQ(message, "Unsupported algorithm (1.2.3)");
  auto key = provider->CreateKey(0x7005, 0);
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { key->GetKeyObjectProp(SB_KEYPROP_ID, nullptr); }, &message),
            88069);
  EXPECT_EQ(message, "Invalid key property");
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { key->SetKeyObjectProp(SB_KEYPROP_ID, nullptr); }), 88069);
}

// Gives each one-shot test a new provider and a key for the toy algorithm. The toy operation keeps
// results predictable: encryption reverses the bytes, and a signature is the data followed by KEY.
class OneShotTest : public ::testing::Test {
 protected:
  OneShotTest() {
    TElBuiltInCryptoProviderOptions options;
    options.SetStoreKeys(true);  // so that leftover contexts would show
    FProvider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>(&options);
    FKey = FProvider->CreateKey(kToy, 0);
  }
  // Members are built in this order and destroyed in reverse, so the toy algorithm is in place
  // before the key is created and stays until both key and provider are gone. Keep it first.
  ScopedToyAlgorithm FToy{kToy};
  std::unique_ptr<TElBuiltInCryptoProvider> FProvider;
  std::unique_ptr<TElCustomCryptoKey> FKey;
};

TEST_F(OneShotTest, EncryptSizeQueryThenRealCall) {
  const ByteArray data = BytesOf("hello");
  int32_t size = 0;
  // A null output buffer makes this a size query. The answer is an upper estimate, 8 for 5 bytes
  // of input, so the real call must report the true length and the caller must trim the buffer to
  // it.
  FProvider->Encrypt(kToy, 0, FKey.get(), data.data(), 5, nullptr, size);
  EXPECT_EQ(size, 8);  // the context's estimate, nothing processed
  ByteArray out(static_cast<size_t>(size), 0xEE);
  FProvider->Encrypt(kToy, 0, FKey.get(), data.data(), 5, out.data(), size);
  EXPECT_EQ(size, 5);
  out.resize(static_cast<size_t>(size));
  EXPECT_EQ(out, BytesOf("olleh"));
  int32_t back = 8;
  ByteArray plain(8);
  // The same operation through the OID form. Reversing a second time restores the text, and the
  // size passed in is the capacity of the buffer while the size coming back is what was written.
  FProvider->Decrypt(ByteArray(SB_OID_RSAENCRYPTION), {}, 0, FKey.get(), out.data(), 5, plain.data(), back);
  plain.resize(static_cast<size_t>(back));
  EXPECT_EQ(plain, data);
  // Both the size query and the real calls open a context internally, and none may remain
  // afterwards.
  EXPECT_EQ(FProvider->TrackedContextCount(), 0);
}

TEST_F(OneShotTest, SignAndBothVerifyForms) {
  const ByteArray data = BytesOf("doc");
  int32_t size = 0;
  FProvider->Sign(kToy, FKey.get(), true, data.data(), 3, nullptr, size);
  ByteArray signature(static_cast<size_t>(size));
  FProvider->Sign(kToy, FKey.get(), true, data.data(), 3, signature.data(), size);
  signature.resize(static_cast<size_t>(size));
  EXPECT_EQ(signature, BytesOf("docKEY"));

  EXPECT_EQ(FProvider->VerifyDetached(kToy, FKey.get(), data.data(), 3, signature.data(), size), SB_VERIFY_SUCCESS);
  ByteArray forged = signature;
  // One flipped bit turns the leading d into e, which is enough to make the detached check fail.
  // The outcome arrives as a return value, not as an exception.
  forged[0] ^= 1;
  EXPECT_EQ(FProvider->VerifyDetached(ByteArray(SB_OID_RSAENCRYPTION), {}, FKey.get(), data.data(), 3, forged.data(),
                                      size),
            SB_VERIFY_INVALID_SIGNATURE);

  int32_t verifySize = 0;
  EXPECT_EQ(FProvider->Verify(kToy, FKey.get(), data.data(), 3, nullptr, verifySize), SB_VERIFY_FAILURE);
  EXPECT_EQ(FProvider->TrackedContextCount(), 0);
}

TEST_F(OneShotTest, FailuresReleaseTheContext) {
  const ByteArray data = BytesOf("too long for the buffer");
  int32_t size = 3;
  ByteArray out(3);
  // The input has 23 bytes and the buffer holds 3, so the call throws 88080 halfway through. The
  // context must be released on that path too, or the count below would not be 0.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>(
                [&] { FProvider->Encrypt(kToy, 0, FKey.get(), data.data(), 23, out.data(), size); }),
            88080);
  EXPECT_EQ(FProvider->TrackedContextCount(), 0);
}

// Follows a single signing context through queries and real calls. The result of the final step
// has to be kept in the context, since a caller may ask for the size, offer too small a buffer and
// then try again.
TEST_F(OneShotTest, SizeQueriesRunTheFinalStepOnce) {
  // The counter is static and keeps its value between tests, so it is reset first.
  ToyOperation::SignFinalCalls = 0;
  auto context = FProvider->SignInit(kToy, FKey.get(), true);
  const ByteArray data = BytesOf("abc");
  int32_t updateSize = 0;
  // A query must not consume its input. If it did, the real update with the same bytes would sign
  // abcabc, and the signature would not be abcKEY.
  FProvider->SignUpdate(context.get(), data.data(), 3, nullptr, updateSize);
  EXPECT_EQ(updateSize, 1);  // a size query never answers 0
  ByteArray scratch(1);
  updateSize = 1;
  FProvider->SignUpdate(context.get(), data.data(), 3, scratch.data(), updateSize);
  // The toy signer writes nothing until the final step, so the real update reports 0 although the
  // query asked for 1 byte.
  EXPECT_EQ(updateSize, 0);
  int32_t size = 0;
  FProvider->SignFinal(context.get(), nullptr, size);
  EXPECT_EQ(size, 6);
  ByteArray small(5);
  int32_t smallSize = 5;
  // A buffer of 5 is one byte short of the 6 needed. The error must leave the finished signature
  // available for the next call.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { FProvider->SignFinal(context.get(), small.data(), smallSize); }),
            88080);
  ByteArray signature(6);
  FProvider->SignFinal(context.get(), signature.data(), size);
  EXPECT_EQ(signature, BytesOf("abcKEY"));
  // Three SignFinal calls were made, but the operation's own final step ran once. Running it again
  // on each call could add to or alter the result.
  EXPECT_EQ(ToyOperation::SignFinalCalls, 1);
  FProvider->ReleaseCryptoContext(context);
  EXPECT_EQ(context, nullptr);
}

// ---- Symmetric key blob -------------------------------------------------------------------------

ByteArray Blob(TElCustomCryptoKey& key) {
  // The usual two calls: the first, with no buffer, yields the size, and the second fills a buffer
  // of that size.
  int32_t size = 0;
  key.ExportSecret(nullptr, size);
  ByteArray blob(static_cast<size_t>(size));
  key.ExportSecret(blob.data(), size);
  return blob;
}

ByteArray Sha256(const ByteArray& data) {
  TMessageDigest256 d = HashSHA256(data.data(), static_cast<uint32_t>(data.size()));
  ByteArray out(32);
  // Copies the digest as it lies in memory, which relies on the structure holding its 32 bytes in
  // output order.
  std::memcpy(out.data(), &d, 32);
  return out;
}

// Builds a blob independently of the export code: algorithm code, key length, key, IV length, IV,
// then a SHA-256 digest over everything before it. Codes and lengths take two bytes with the high
// byte first, so 0x7005 with a 16-byte key starts 70 05 00 10. The total is 38 bytes plus key and
// IV.
ByteArray MakeBlob(uint16_t algorithm, const ByteArray& value, const ByteArray& iv) {
  const ByteArray blob = SBConcatMultipleArrays(
      {{static_cast<uint8_t>(algorithm >> 8), static_cast<uint8_t>(algorithm), static_cast<uint8_t>(value.size() >> 8),
        static_cast<uint8_t>(value.size())},
       value,
       {static_cast<uint8_t>(iv.size() >> 8), static_cast<uint8_t>(iv.size())},
       iv});
  return SBConcatArrays(blob, Sha256(blob));
}

TEST(SymmetricKeyBlob, LayoutOfAnAES128Key) {
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  auto key = provider->CreateKey(0x7005, 0);
  ByteArray value(16);
  // Differing bytes make a swapped or shifted key visible, and the largest, 15 times 7 or 105,
  // still fits in a byte.
  for (int i = 0; i < 16; ++i) value[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  key->SetValue(value);
  ByteArray blob = Blob(*key);
  // 2 for the code, 2 for the key length, 16 for the key, 2 for the empty IV's length and 32 for
  // the digest make 54. The digest therefore starts at offset 22.
  ASSERT_EQ(blob.size(), 54u);
  ByteArray head = {0x70, 0x05, 0x00, 0x10};
  head.insert(head.end(), value.begin(), value.end());
  head.insert(head.end(), {0x00, 0x00});
  EXPECT_EQ(ByteArray(blob.begin(), blob.begin() + 22), head);
  EXPECT_EQ(ByteArray(blob.begin() + 22, blob.end()), Sha256(head));

  int32_t tooSmall = 53;
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { key->ExportSecret(blob.data(), tooSmall); }), 88080);
}

TEST(SymmetricKeyBlob, ImportChecksEveryField) {
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  struct Case {
    const char* name;
    ByteArray blob;
    bool accepted;
  };
  ByteArray corrupted = MakeBlob(0x7005, ByteArray(16, 1), {});
  // The last byte belongs to the digest, so the fields stay valid and only the digest comparison
  // can reject this blob.
  corrupted.back() ^= 0x01;
  ByteArray trailing = MakeBlob(0x7002, ByteArray(8, 2), ByteArray(8, 3));
  // The blob proper is 54 bytes long and 3 are added. Import must find the digest from the stored
  // lengths, not by counting back from the end.
  trailing.insert(trailing.end(), {9, 9, 9});
  // Apart from the altered digest, the wrongly sized keys and IVs carry a correct digest, so the
  // length rules alone reject them. 37 bytes is one less than the smallest possible blob. The last
  // case is longer than that minimum but announces a 16-byte key, which would need at least 54
  // bytes.
  const Case cases[] = {
      {"aes-128 with iv", MakeBlob(0x7005, ByteArray(16, 1), ByteArray(16, 2)), true},
      {"digest changed", corrupted, false},
      {"aes-256 with a 16-byte key", MakeBlob(0x7007, ByteArray(16, 1), {}), false},
      {"des with a 16-byte iv", MakeBlob(0x7002, ByteArray(8, 1), ByteArray(16, 1)), false},
      {"rc4 with a 40-byte key", MakeBlob(0x7001, ByteArray(40, 1), {}), false},
      {"other code, 40-byte key", MakeBlob(0x7009, ByteArray(40, 1), {}), true},
      {"other code, 57-byte key", MakeBlob(0x7009, ByteArray(57, 1), {}), false},
      {"extra bytes after the blob", trailing, true},
      {"37 bytes", ByteArray(37, 0), false},
      {"key length past the end", ByteArray{0x70, 0x05, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = provider->CreateKey(0x7005, 0);
    // A marker value that matches no key in the table, so a failed import that had already
    // overwritten the key would show.
    key->SetValue(ByteArray{0xCC});
    if (c.accepted) {
      key->ImportSecret(c.blob.data(), static_cast<int32_t>(c.blob.size()));
      // The expected values are read from the blob itself. The key was created as 0x7005, so the
      // cases with other codes also show that import replaces the key's algorithm along with its
      // value.
      const int32_t code = (c.blob[0] << 8) | c.blob[1];
      const size_t keyLength = static_cast<size_t>((c.blob[2] << 8) | c.blob[3]);
      EXPECT_EQ(key->GetAlgorithm(), code);
      EXPECT_EQ(key->GetValue(), ByteArray(c.blob.begin() + 4, c.blob.begin() + 4 + static_cast<long>(keyLength)));
    } else {
      EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>(
                    [&] { key->ImportSecret(c.blob.data(), static_cast<int32_t>(c.blob.size())); }),
                88070);
      EXPECT_EQ(key->GetValue(), ByteArray{0xCC});  // a failed import changes nothing
    }
  }
}

}  // namespace
}  // namespace selvaro
