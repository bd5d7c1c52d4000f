// The built-in provider's answers, its hash contexts, keys, tracking and random numbers.
#include "security/crypto/SBCryptoProvBuiltIn.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltInContext.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/internal/ProviderArithmetic.h"

namespace selvaro {
namespace {

using namespace testing;

// The test framework builds a new fixture for each test, so no test sees keys or contexts that
// another left on FProvider. Tests that need options, or a second provider to play the stranger,
// create their own beside it.
class BuiltInProviderTest : public ::testing::Test {
 protected:
  std::unique_ptr<TElBuiltInCryptoProvider> FProvider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
};

TEST_F(BuiltInProviderTest, AlgorithmSupportByFamily) {
  struct Case {
    int32_t code;
    bool supported;
  };
  const Case cases[] = {
      {0x7101, true},  {0x7104, true},  {0x7106, true},  {0x7107, true},  {0x7102, true}, {0x7308, true},
      {0x7022, true},  {0x7005, false},  // no software cipher
      {0x7FFF, false}, {0, false},
  };
  // The second argument is the mode, 0 throughout. 0x7022 is supported although no single cipher
  // is, because it is the generic symmetric code.
  for (const Case& c : cases) EXPECT_EQ(FProvider->IsAlgorithmSupported(c.code, 0), c.supported) << std::hex << c.code;
  EXPECT_TRUE(FProvider->IsAlgorithmSupported(ByteArray(SB_OID_SHA256), {}, 0));
  // An OID that the provider does not know gives a plain false, not an exception.
  EXPECT_FALSE(FProvider->IsAlgorithmSupported(ByteArray{0x2A, 0x03, 0x04}, {}, 0));
}

// Every public-key code answers the same on a provider made before any key of that kind existed,
// and each kind's key is of its own class.
TEST(BuiltInProviderPublicKeys, FreshProviderAnswersAndKeyClasses) {
  // Forget what earlier code registered: a new provider registers its kinds itself.
  for (int32_t code : {0x7402, 0x7403, 0x7404, 0x7405, 0x7407, 0x740A}) RegisterBuiltInPublicKeyAlgorithm(code, {});
  // The clearing above has to come first: done after this line it would wipe the provider's own
  // registrations as well. The registry is shared by all providers, not held in one.
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  using Is = bool (*)(TElCustomCryptoKey*);
  // Support and key creation are separate questions. 0x7406 and 0x7409 are supported and still
  // have no key class, so the table holds both answers for each code.
  struct Case {
    int32_t code;
    bool supported;
    Is isItsClass;  // null: no key class, creation raises 88081
  };
  const Case cases[] = {
      {0x7401, true, [](TElCustomCryptoKey* k) { return dynamic_cast<TElBuiltInRSACryptoKey*>(k) != nullptr; }},
      {0x7402, true, [](TElCustomCryptoKey* k) { return dynamic_cast<TElBuiltInDSACryptoKey*>(k) != nullptr; }},
      {0x7403, true, [](TElCustomCryptoKey* k) { return dynamic_cast<TElBuiltInElgamalCryptoKey*>(k) != nullptr; }},
      {0x7404, true, [](TElCustomCryptoKey* k) { return dynamic_cast<TElBuiltInGOST341094CryptoKey*>(k) != nullptr; }},
      {0x7405, true, [](TElCustomCryptoKey* k) { return dynamic_cast<TElBuiltInECCryptoKey*>(k) != nullptr; }},
      {0x7406, true, nullptr},
      {0x7407, true, [](TElCustomCryptoKey* k) { return dynamic_cast<TElBuiltInDHCryptoKey*>(k) != nullptr; }},
      {0x7408, false, nullptr},
      {0x7409, true, nullptr},
      {0x740A, true,
       [](TElCustomCryptoKey* k) { return dynamic_cast<TElBuiltInGOST34102001CryptoKey*>(k) != nullptr; }},
      {0x740B, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    EXPECT_EQ(provider->IsAlgorithmSupported(c.code, 0), c.supported);
    // The class depends on the code alone: 0x7408 and 0x740B are unsupported and still count as
    // class 3.
    EXPECT_EQ(provider->GetAlgorithmClass(c.code), 3);
    if (c.isItsClass == nullptr) {
      std::string message;
      // The message carries the code in decimal, so 0x7406 shows up as 29702.
      EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { provider->CreateKey(c.code, 0); }, &message), 88081);
      EXPECT_EQ(message, "Unsupported algorithm (" + std::to_string(c.code) + ")");
      continue;
    }
    auto key = provider->CreateKey(c.code, 0);
    EXPECT_TRUE(c.isItsClass(key.get()));
    EXPECT_EQ(key->GetAlgorithm(), c.code);
    // A key belongs to the provider that created it, and other calls refuse keys for which this is
    // false.
    EXPECT_TRUE(provider->OwnsObject(key.get()));
    // A clone is of the same class.
    auto copy = provider->CloneKey(key.get());
    EXPECT_TRUE(c.isItsClass(copy.get()));
  }
  // The kinds without a software computation refuse it rather than answer wrongly.
  auto dsa = provider->CreateKey(0x7402, 0);
  // Creating the key worked; the refusal comes only when a computation is asked for.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { dsa->Generate(1024); }), 88067);
  int32_t size = 0;
  // A null buffer with size 0 would normally ask how much room is needed. Even that question is
  // refused here.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { dsa->ExportPublic(nullptr, size); }), 88067);
  // The OID form reads the key OID the same way.
  EXPECT_TRUE(provider->IsAlgorithmSupported(ByteArray(SB_OID_DSA), {}, 0));
  EXPECT_TRUE(provider->IsAlgorithmSupported(ByteArray(SB_OID_EC_KEY), {}, 0));
}

TEST_F(BuiltInProviderTest, OperationSupportFollowsTheKey) {
  // The toy algorithm stands in for RSA only while this object lives, so it is declared before the
  // keys that rely on it.
  ScopedToyAlgorithm rsa(0x7401);
  auto softKey = FProvider->CreateKey(0x7401, 0);
  // This key names FProvider as its provider but cannot export its private part, as with a key
  // held on a token.
  ToyKey tokenKey(FProvider.get(), 0x7401, /*exportable=*/false, 2048);
  struct Case {
    const char* name;
    int32_t op, code;
    TElCustomCryptoKey* key;
    bool supported;
  };
  // Signing in software needs the private part, so the token key is refused for it. Verifying
  // needs the public part only, so the same key is accepted there. Without a key neither can work.
  const Case cases[] = {
      {"sign, non-detached", 3, 0x7401, softKey.get(), false},
      {"verify, non-detached", 5, 0x7401, softKey.get(), false},
      {"sign detached, software key", 4, 0x7401, softKey.get(), true},
      {"sign detached, token key", 4, 0x7401, &tokenKey, false},
      {"verify detached, token key", 6, 0x7401, &tokenKey, true},
      {"verify detached, no key", 6, 0x7401, nullptr, false},
      {"hash sha-256", 7, 0x7104, nullptr, true},
      {"hash md4", 7, 0x7108, nullptr, false},
      {"encrypt with dsa", 1, 0x7402, softKey.get(), false},
      {"operation 12", 12, 0x7104, nullptr, false},
      {"operation 0", 0, 0x7FFF, nullptr, true},
      {"operation 10", 10, 0x1234, nullptr, true},
  };
  for (const Case& c : cases) {
    // Operations 0 and 10 are answered with true whatever the code is, even for 0x7FFF, which is
    // no supported algorithm. Operation 12 is refused even with a supported hash code.
    EXPECT_EQ(FProvider->IsOperationSupported(c.op, c.code, 0, c.key, nullptr), c.supported) << c.name;
  }
  EXPECT_TRUE(FProvider->IsOperationSupported(7, ByteArray(SB_OID_SHA1), {}, 0, nullptr, nullptr));
}

TEST_F(BuiltInProviderTest, AlgorithmPropertiesAndClasses) {
  // Sizes come back as four big-endian bytes and count bits: 0, 0, 1, 0 is 256 for SHA-256, and
  // 0xA0 in the SHA-1 answer is 160.
  EXPECT_EQ(FProvider->GetAlgorithmProperty(0x7104, 0, SB_ALGPROP_DIGEST_SIZE), (ByteArray{0, 0, 1, 0}));
  EXPECT_EQ(FProvider->GetAlgorithmProperty(ByteArray(SB_OID_SHA1), {}, 0, SB_ALGPROP_DIGEST_SIZE),
            (ByteArray{0, 0, 0, 0xA0}));
  std::string message;
  // The algorithm is known and the property is not, which gives 88090 with the property's bytes in
  // hex. The call after it has these the other way round and gives 88081.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>(
                [&] { FProvider->GetAlgorithmProperty(0x7104, 0, ByteArray{0x01, 0xFE}); }, &message),
            88090);
  EXPECT_EQ(message, "Unknown algorithm property (01FE)");
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { FProvider->GetAlgorithmProperty(0x7FFF, 0, SB_ALGPROP_DIGEST_SIZE); }),
            88081);

  // A symmetric code's sizes are the symmetric factory's; it knows no cipher in this build.
  EXPECT_EQ(FProvider->GetAlgorithmProperty(0x7005, 0, SB_ALGPROP_DEFAULT_KEY_SIZE), (ByteArray{0, 0, 0, 0}));
  EXPECT_EQ(FProvider->GetAlgorithmProperty(0x7005, 0, SB_ALGPROP_BLOCK_SIZE), (ByteArray{0, 0, 0, 0}));
  // An empty array means the property does not apply to the code, while four zero bytes above are
  // a size of zero.
  EXPECT_EQ(FProvider->GetAlgorithmProperty(0x7005, 0, SB_ALGPROP_DIGEST_SIZE), ByteArray{});

  struct Case {
    int32_t code, algClass;
  };
  // 0x7005 has a class although this build has no cipher for it, so a class says nothing about
  // support. An unknown code gives 0 and raises nothing.
  const Case cases[] = {{0x7001, 2}, {0x700A, 2}, {0x7005, 1}, {0x7401, 3}, {0x7101, 4}, {0x7308, 4}, {0x7FFF, 0}};
  for (const Case& c : cases) EXPECT_EQ(FProvider->GetAlgorithmClass(c.code), c.algClass) << std::hex << c.code;
  EXPECT_EQ(FProvider->GetAlgorithmClass(ByteArray{0x2A}, {}), 0);
}

TEST_F(BuiltInProviderTest, KeyCreation) {
  ScopedToyAlgorithm ecdsa(0x7406);
  std::string message;
  // Even a module registered for ECDSA gets no key: no key class stands behind that code.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->CreateKey(0x7406, 0); }, &message), 88081);
  EXPECT_EQ(message, "Unsupported algorithm (29702)");
  // Hash codes are supported algorithms too, but there is no key to make for them.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->CreateKey(0x7104, 0); }), 88081);

  // Creating by OID settles on the matching code, 0x7007 here, and the key also remembers the OID
  // it was made from.
  auto aes = FProvider->CreateKey(ByteArray(SB_OID_AES256_CBC), {});
  EXPECT_EQ(aes->GetAlgorithm(), 0x7007);
  EXPECT_EQ(dynamic_cast<TElBuiltInSymmetricCryptoKey*>(aes.get())->AlgOID(), ByteArray(SB_OID_AES256_CBC));
  // The second argument is the mode, which the key keeps and hands back.
  auto mac = FProvider->CreateKey(0x7303, 2);
  EXPECT_NE(dynamic_cast<TElBuiltInMACKey*>(mac.get()), nullptr);
  EXPECT_EQ(mac->GetMode(), 2);

  // Built-in keys outside a container have no properties to change.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { aes->SetKeyProp(SB_KEYPROP_ID, ByteArray{1}); }), 88124);
  // Reading a property that is not there returns the caller's default, here the single byte 7.
  // Only writing one is an error.
  EXPECT_EQ(aes->GetKeyProp(SB_KEYPROP_ID, ByteArray{7}), ByteArray{7});
  EXPECT_EQ(aes->GetKeyHandle(), u"0000000000000000");
  // The algorithm is fixed when the key is created; another one needs another key.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { aes->ChangeAlgorithm(0x7005); }), 88089);

  // A clone of a foreign key is refused.
  auto other = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  // A second provider of the same class, so what makes its key foreign is the instance and not the
  // type.
  auto foreign = other->CreateKey(0x7005, 0);
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->CloneKey(foreign.get()); }), 88070);
  // The value is set before the cloning, so that the copy can show it carried the key bytes over
  // and not just the algorithm.
  aes->SetValue(ByteArray(32, 5));
  auto copy = FProvider->CloneKey(aes.get());
  EXPECT_EQ(copy->GetValue(), ByteArray(32, 5));
  EXPECT_TRUE(FProvider->OwnsObject(copy.get()));
}

TEST_F(BuiltInProviderTest, StoreKeysListsWhatIsNotReleased) {
  TElBuiltInCryptoProviderOptions options;
  // Tracking is off unless asked for, as the provider without options at the end of this test
  // shows.
  options.SetStoreKeys(true);
  auto tracking = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>(&options);
  std::vector<TElCryptoProviderObject*> destroyed;
  tracking->SetOnDestroyObject([&](TElCustomCryptoProvider*, TElCryptoProviderObject* obj) { destroyed.push_back(obj); });
  auto kept = tracking->CreateKey(0x7005, 0);
  auto released = tracking->CreateKey(0x7005, 0);
  auto freedByHolder = tracking->CreateKey(0x7005, 0);
  // Three keys that leave the list by three different ways: one stays until Deinit, one is
  // released through the provider, and one is dropped by its holder.
  EXPECT_EQ(tracking->TrackedKeyCount(), 3);
  tracking->ReleaseKey(released);
  freedByHolder.reset();  // a holder dropping its key must not leave a stale entry
  EXPECT_EQ(tracking->TrackedKeyCount(), 1);
  // Forgets whatever the release and the reset have reported, so that what follows counts the
  // reports of Deinit alone.
  destroyed.clear();
  tracking->Deinit();
  ASSERT_EQ(destroyed.size(), 1u);
  // Deinit reports the key that was still listed. Comparing addresses is valid because kept still
  // owns the object.
  EXPECT_EQ(destroyed[0], kept.get());
  kept.reset();  // the key outlives the provider's list without touching it

  auto plain = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  auto untracked = plain->CreateKey(0x7005, 0);
  // The key exists and is usable; without the option it is simply not listed.
  EXPECT_EQ(plain->TrackedKeyCount(), 0);
}

TEST_F(BuiltInProviderTest, HashContextAnswers) {
  auto context = FProvider->HashInit(0x7104, nullptr);
  // The digest size counts bits and the output estimate counts bytes: 256 / 8 = 32. The estimate
  // ignores the input length, since a digest has a fixed size.
  EXPECT_EQ(context->GetDigestSize(), 256);
  EXPECT_EQ(context->EstimateOutputSize(12345), 32);
  EXPECT_EQ(context->GetAlgorithm(), 0x7104);
  EXPECT_EQ(context->GetAlgorithmClass(), 4);
  // A plain hash has no key, so this question has an answer, zero. Block size, mode and padding
  // make sense for ciphers only and raise 88092 instead.
  EXPECT_EQ(context->GetKeySize(), 0);
  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { context->GetBlockSize(); }, &message), 88092);
  EXPECT_EQ(message, "Not a symmetric cipher context");
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { context->GetMode(); }), 88092);
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { context->GetPadding(); }), 88092);
  // Setting a key size is refused with a code of its own, 88091.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { context->SetKeySize(128); }), 88091);
  // A property that is not set returns the default that was passed in, as key properties do.
  EXPECT_EQ(context->GetContextProp(SB_CTXPROP_HASH_ALGORITHM, ByteArray{3}), ByteArray{3});
  EXPECT_EQ(context->GetContextProp(SB_CTXPROP_INPUT_IS_HASH, {}), ByteArray{});
  FProvider->ReleaseCryptoContext(context);

  // A supported code that is not a hash, and a hash code the engine does not compute.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->HashInit(0x7022, nullptr); }, &message),
            88081);
  // 0x7022 is 28706 in decimal. The word "hash" in this message tells a supported code of the
  // wrong kind from 0x7108, which is 28936 and not supported at all.
  EXPECT_EQ(message, "Unsupported hash algorithm (28706)");
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { FProvider->HashInit(0x7108, nullptr); }, &message), 88081);
  EXPECT_EQ(message, "Unsupported algorithm (28936)");
}

TEST_F(BuiltInProviderTest, ClonedHashContextContinuesFromTheSameState) {
  const ByteArray head = BytesOf("The quick brown fox "), tail = BytesOf("jumps over the lazy dog");
  auto context = FProvider->HashInit(0x7101, nullptr);
  // These 20 bytes do not fill one 64-byte block of SHA-1, so they are still waiting in the
  // context when it is cloned. The clone has to carry this buffered input as well as the chaining
  // state.
  FProvider->HashUpdate(context.get(), head.data(), static_cast<int32_t>(head.size()));
  auto copy = context->Clone();
  FProvider->HashUpdate(context.get(), tail.data(), static_cast<int32_t>(tail.size()));
  // With shared state this second tail would land behind the first, and with a fresh state the
  // copy would miss the head. Either would give another digest.
  FProvider->HashUpdate(copy.get(), tail.data(), static_cast<int32_t>(tail.size()));
  const ByteArray a = FProvider->HashFinal(context.get());
  const ByteArray b = FProvider->HashFinal(copy.get());
  // The known SHA-1 of the whole sentence. Comparing the two results with each other would not
  // notice if both were wrong in the same way.
  EXPECT_EQ(testing::ToLowerHex(a), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  EXPECT_EQ(a, b);
  FProvider->ReleaseCryptoContext(context);
  FProvider->ReleaseCryptoContext(copy);
}

TEST_F(BuiltInProviderTest, ContextsBelongToTheirProvider) {
  TElBuiltInCryptoProviderOptions options;
  options.SetStoreKeys(true);
  auto tracking = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>(&options);
  auto context = tracking->HashInit(0x7104, nullptr);
  EXPECT_EQ(tracking->TrackedContextCount(), 1);
  // The digest is finished by the provider that made the context. The context itself lives on
  // until it is released.
  tracking->HashFinal(context.get());
  // The other provider refuses with 88074 and leaves the caller's pointer alone, so the context
  // can still go back to its owner.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->ReleaseCryptoContext(context); }), 88074);
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->HashUpdate(context.get(), "x", 1); }), 88074);
  EXPECT_NE(context, nullptr);
  tracking->ReleaseCryptoContext(context);
  // Releasing takes the pointer by reference and clears it, which keeps the caller from using the
  // context again.
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(tracking->TrackedContextCount(), 0);
}

TEST_F(BuiltInProviderTest, PublicKeyContexts) {
  ScopedToyAlgorithm rsa(0x7401);
  auto key = FProvider->CreateKey(0x7401, 0);
  auto context = FProvider->SignInit(0x7401, key.get(), true);
  // Hash contexts can be cloned, but a signing context cannot.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { context->Clone(); }), 88093);
  EXPECT_EQ(context->GetKeySize(), 1024);
  // Context properties reach the algorithm.
  context->SetContextProp(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
  EXPECT_EQ(context->GetContextProp(SB_CTXPROP_INPUT_IS_HASH, {}), GetBufferFromBool(true));
  FProvider->ReleaseCryptoContext(context);
  // A hash context is not a signing context.
  auto hash = FProvider->HashInit(0x7104, nullptr);
  int32_t size = 0;
  // The code is the one a foreign context gets: the provider checks the kind of a context as well
  // as its owner. The refused context is unharmed and is released normally.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->SignFinal(hash.get(), nullptr, size); }), 88074);
  FProvider->ReleaseCryptoContext(hash);

  // A toy key of 9000 bits, which is above the size a provider with default options accepts.
  // Creating it works; the limit applies when an operation starts.
  ScopedToyAlgorithm big(0x7403, true, 9000);
  auto bigKey = FProvider->CreateKey(0x7403, 0);
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->SignInit(0x7403, bigKey.get(), true); }),
            88071);
  TElBuiltInCryptoProviderOptions unlimited;
  // Zero switches the limit off and does not mean that no size is allowed: the same 9000 bits now
  // pass.
  unlimited.SetMaxPublicKeySize(0);
  auto noLimit = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>(&unlimited);
  auto bigKey2 = noLimit->CreateKey(0x7403, 0);
  auto ok = noLimit->SignInit(0x7403, bigKey2.get(), true);
  noLimit->ReleaseCryptoContext(ok);
}

TEST_F(BuiltInProviderTest, KeyUnwrapping) {
  ScopedToyAlgorithm rsa(0x7401);
  auto unwrapping = FProvider->CreateKey(0x7401, 0);
  const ByteArray wrapped = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};  // the toy "encrypts" by reversing
  // The first OID says what the unwrapped key is for, and the second how it was wrapped. AES-128
  // in CBC mode gives the new key the code 0x7005, and its 16 bytes are the input reversed.
  auto key = FProvider->DecryptKey(wrapped.data(), 16, ByteArray(SB_OID_AES128_CBC), {}, unwrapping.get(),
                                   ByteArray(SB_OID_RSAENCRYPTION), {});
  EXPECT_EQ(key->GetAlgorithm(), 0x7005);
  EXPECT_EQ(key->GetValue(), (ByteArray{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_TRUE(FProvider->OwnsObject(key.get()));

  // A key whose private part stays on its token cannot unwrap here.
  ToyKey tokenKey(FProvider.get(), 0x7401, /*exportable=*/false, 2048);
  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>(
                [&] {
                  // The toy algorithm is still registered, so the refusal comes from the key,
                  // which cannot give up its private part.
                  FProvider->DecryptKey(wrapped.data(), 16, ByteArray(SB_OID_AES128_CBC), {}, &tokenKey,
                                        ByteArray(SB_OID_RSAENCRYPTION), {});
                },
                &message),
            88067);
  EXPECT_EQ(message, "Decryption failed");
}

TEST(BuiltInContextCodes, ModeAndPaddingConverters) {
  struct Case {
    int32_t code;
    TSBBuiltInSymmetricCryptoMode mode;
  };
  // These codes convert both ways without loss. 5 is left out because no mode belongs to it: it
  // turns into cmDefault, as the unknown 99 does, and cmDefault goes back to 0.
  const Case cases[] = {{1, cmECB}, {2, cmCBC}, {3, cmCFB8}, {4, cmCTR}, {6, cmCCM}, {7, cmGCM},
                        {8, cmAEADChaCha20Poly1305}, {0, cmDefault}};
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertSymmetricCipherMode(c.code), c.mode);
    EXPECT_EQ(ConvertSymmetricCipherMode(c.mode), c.code);
  }
  EXPECT_EQ(ConvertSymmetricCipherMode(5), cmDefault);
  EXPECT_EQ(ConvertSymmetricCipherMode(99), cmDefault);
  EXPECT_EQ(ConvertSymmetricCipherPadding(1), cpPKCS5);
  EXPECT_EQ(ConvertSymmetricCipherPadding(2), cpANSIX923);
  EXPECT_EQ(ConvertSymmetricCipherPadding(3), cpNone);
  EXPECT_EQ(ConvertSymmetricCipherPadding(cpANSIX923), 2);
  // Padding does not survive the round trip: code 3 becomes cpNone, but cpNone becomes 0. Hence
  // single checks here instead of a loop in both directions.
  EXPECT_EQ(ConvertSymmetricCipherPadding(cpNone), 0);
}

TEST_F(BuiltInProviderTest, RandomNumbers) {
  std::vector<uint8_t> a(64), b(64);
  FProvider->RandomGenerate(a.data(), 64);
  FProvider->RandomGenerate(b.data(), 64);
  // Two independent draws of 64 bytes agree once in 2^512, so a match means that the generator
  // repeats itself.
  EXPECT_NE(a, b);
  // Two providers seeded at the same moment still differ: the system's randomness is mixed in.
  auto other = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  other->RandomGenerate(b.data(), 64);
  FProvider->RandomInit("base", 4);
  FProvider->RandomGenerate(a.data(), 64);
  // b still holds the other provider's bytes. This compares the two again after one of them was
  // given fixed base data.
  EXPECT_NE(a, b);

  bool sawNegative = false;
  // If the drawn values are spread evenly over all 32-bit integers, about 45 in 100 remainders are
  // negative, so 400 draws without one are practically impossible.
  for (int i = 0; i < 400; ++i) {
    int32_t v = FProvider->RandomGenerate(10);
    EXPECT_GE(v, -9);
    EXPECT_LE(v, 9);
    sawNegative |= v < 0;
  }
  EXPECT_TRUE(sawNegative);  // the remainder keeps the sign of the drawn value
  // Every integer leaves remainder 0 when divided by -1. The one value for which this is hard to
  // compute has its own test below.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(FProvider->RandomGenerate(-1), 0);
}

TEST(BuiltInProviderArithmetic, RemainderOfTheSmallestValueByMinusOne) {
  struct Case {
    int32_t value, max, expected;
  };
  // INT32_MIN % -1 is undefined in C++, because the quotient does not fit, and it traps on x86, so
  // the helper has to treat it apart. Otherwise the sign follows the value and not the divisor: -7
  // by 3 gives -1, and 7 by -3 gives 1. INT32_MAX is smaller in magnitude than INT32_MIN and comes
  // back whole.
  const Case cases[] = {{INT32_MIN, -1, 0}, {INT32_MIN, 10, -8}, {-7, 3, -1}, {7, -3, 1}, {INT32_MAX, INT32_MIN, INT32_MAX}};
  for (const Case& c : cases) EXPECT_EQ(providerarith::SignedRemainder(c.value, c.max), c.expected);
}

TEST_F(BuiltInProviderTest, KeyContainersAndObjectsAreNotKept) {
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>(
                [&] { FProvider->CreateKeyContainer(false, u"x", static_cast<TSBKeyContainerAccessMode>(2)); }),
            88115);
  // Opening fails with the general refusal 88067, while creating has its own code, 88115.
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { FProvider->OpenKeyContainer(u"x", kcamDefault, true); }),
            88067);
  std::vector<UString> ids;
  // Listing is no error: the answer is an empty list with a count of zero.
  EXPECT_EQ(FProvider->ListKeyContainers(ids), 0);
  EXPECT_TRUE(ids.empty());
  const ByteArray id = FProvider->GenerateKeyID();
  ASSERT_EQ(id.size(), 16u);
  // The identifier is text: 16 characters, each an uppercase hex digit, and not 16 arbitrary
  // bytes.
  for (uint8_t c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
}

// A factory that knows one cipher: the provider's symmetric answers are the factory's.
class OneCipherFactory : public TElBuiltInSymmetricCryptoFactory {
 public:
  // The mode is ignored, so 0x7005 is supported in any of them.
  bool IsAlgorithmSupported(int32_t algorithm, int32_t) const override { return algorithm == 0x7005; }
  int32_t GetDefaultKeyLength(int32_t algorithm) const override { return algorithm == 0x7005 ? 16 : 0; }
  // The block length differs from the key length, so an answer that mixed the two up would show in
  // the property checks.
  int32_t GetDefaultBlockLength(int32_t algorithm) const override { return algorithm == 0x7005 ? 8 : 0; }
};

class OneCipherProvider : public TElBuiltInCryptoProvider {
 public:
  using TElBuiltInCryptoProvider::TElBuiltInCryptoProvider;
  // The provider calls this virtual method whenever it needs a factory. Counting the calls shows
  // when it asks for one and when it answers by itself.
  std::unique_ptr<TElBuiltInSymmetricCryptoFactory> CreateSymmetricCryptoFactory() override {
    ++created;
    return std::make_unique<OneCipherFactory>();
  }
  int created = 0;
};

TEST(BuiltInProviderSymmetricFactory, AnswersComeFromAFreshFactory) {
  auto provider = TElCustomCryptoProvider::Create<OneCipherProvider>();
  EXPECT_TRUE(provider->IsAlgorithmSupported(0x7005, 0));
  EXPECT_FALSE(provider->IsAlgorithmSupported(0x7001, 0));
  EXPECT_TRUE(provider->IsAlgorithmSupported(0x7022, 0));  // the generic code needs no factory
  EXPECT_EQ(provider->GetAlgorithmProperty(0x7005, 0, SB_ALGPROP_DEFAULT_KEY_SIZE), (ByteArray{0, 0, 0, 16}));
  EXPECT_EQ(provider->GetAlgorithmProperty(0x7005, 0, SB_ALGPROP_BLOCK_SIZE), (ByteArray{0, 0, 0, 8}));
  // One factory for each of the two support questions about 0x7005 and 0x7001 and one for each
  // property make four. The question about 0x7022 adds none, and a factory kept between calls
  // would leave the count at 1.
  EXPECT_EQ(provider->created, 4);

  auto plain = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  auto extended = TElCustomCryptoProvider::Create<TElBuiltInExtendedCryptoProvider>();
  auto plainFactory = plain->CreateSymmetricCryptoFactory();
  auto extendedFactory = extended->CreateSymmetricCryptoFactory();
  // Both directions matter: the plain provider must not hand out the extended factory, and the
  // extended one must.
  EXPECT_EQ(dynamic_cast<TElBuiltInExtendedSymmetricCryptoFactory*>(plainFactory.get()), nullptr);
  EXPECT_NE(dynamic_cast<TElBuiltInExtendedSymmetricCryptoFactory*>(extendedFactory.get()), nullptr);
}

TEST(BuiltInProviderSymmetricFactory, TheAdapterSetWinsOverTheDefault) {
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  EXPECT_EQ(provider->GetFileSystemAdapter(), nullptr);  // nothing sets a default
  TElCustomFileSystemAdapter adapter;
  provider->SetFileSystemAdapter(&adapter);
  // The provider returns the very object it was given, so the caller's adapter has to outlive its
  // use there.
  EXPECT_EQ(provider->GetFileSystemAdapter(), &adapter);
  // Null takes the adapter away again, and this also happens before the local adapter goes out of
  // scope.
  provider->SetFileSystemAdapter(nullptr);
  EXPECT_EQ(provider->GetFileSystemAdapter(), nullptr);
}

}  // namespace
}  // namespace selvaro
