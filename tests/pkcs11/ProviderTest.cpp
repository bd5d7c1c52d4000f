// The token provider's own answers: options, properties, refusals with their codes, and the
// support queries against a slot's mechanism list (the scripted module's).
#include <gtest/gtest.h>

#include "KeysTokenSupport.h"
#include "security/base/SBConstants.h"

namespace selvaro {
namespace {

using namespace p11test;

// The defaults are read first, then two options and the session handle are changed so that a clone
// can show it carries the changed values and not fresh defaults.
TEST(PKCS11Provider, OptionsDefaultToALockedTokenAndCopy) {
  auto provider = TElCustomCryptoProvider::Create<TElPKCS11CryptoProvider>();
  // A reference to the live options, so these checks must come before the assignments below that
  // change them.
  const auto& o = provider->PKCS11Options();
  EXPECT_TRUE(o.ThreadSafe);
  EXPECT_TRUE(o.DelayedPublicKeyImport);
  EXPECT_TRUE(o.NormalizeSourceLength);
  EXPECT_TRUE(o.UseForPublicKeyOperations);
  EXPECT_FALSE(o.UseForNonPrivateOperations);
  EXPECT_TRUE(o.OperationPIN.empty());
  // Big-endian bytes: 1 * 65536 + 0 * 256 + 1 = 65537.
  EXPECT_EQ(o.DefaultRSAPublicExponent, (ByteArray{1, 0, 1}));
  provider->PKCS11Options().OperationPIN = u"4321";
  provider->PKCS11Options().ThreadSafe = false;
  provider->SetProviderProp(SB_PROVPROP_SESSION_HANDLE, GetBufferFromInt64(7));  // no module needed
  std::unique_ptr<TElCustomCryptoProvider> clone = provider->Clone();
  // The reference points into the clone, so the clone must stay alive while it is used.
  auto& copied = static_cast<TElPKCS11CryptoProvider&>(*clone).PKCS11Options();
  EXPECT_EQ(copied.OperationPIN, u"4321");
  EXPECT_FALSE(copied.ThreadSafe);
  EXPECT_EQ(clone->GetProviderProp(SB_PROVPROP_SESSION_HANDLE), GetBufferFromInt64(7));
  // Init puts the defaults back over the copied values: the PIN goes from 4321 to empty and
  // ThreadSafe from false to true.
  copied.Init();
  EXPECT_TRUE(copied.OperationPIN.empty());
  EXPECT_TRUE(copied.ThreadSafe);
}

// Each refusal with its code and exact message.
TEST(PKCS11Provider, RefusalsCarryTheirCodes) {
  auto provider = TElCustomCryptoProvider::Create<TElPKCS11CryptoProvider>();
  // A borrowed pointer for the lambdas; the provider above keeps ownership and outlives the table.
  TElPKCS11CryptoProvider* p = provider.get();
  std::vector<UString> ids;
  std::unique_ptr<TElCustomCryptoContext> none;
  struct Case {
    const char* what;
    // Held as a callable so that the exception is raised inside ErrorCodeOf, not while the table
    // is being built.
    std::function<void()> call;
    int32_t code;
    // Null where only the code is checked.
    const char* message;
  } cases[] = {
      {"unknown property", [&] { p->GetProviderProp(SB_PROVPROP_WINDOW_HANDLE); }, 88082, nullptr},
      {"container id", [&] { p->OpenKeyContainer(u"x", kcamDefault, false); }, 88114, "Key container not found"},
      {"container mode", [&] { p->OpenKeyContainer(u"", kcamTransactional, false); }, 88115,
       "Unsupported key container access mode"},
      {"new container", [&] { p->CreateKeyContainer(true, u"", kcamDefault); }, 88066, "Feature not available"},
      {"random number", [&] { p->RandomGenerate(10); }, 88067, "Unsupported operation"},
      {"random without session", [&] { uint8_t b[4]; p->RandomGenerate(b, 4); }, 88104, "PKCS#11 session not found"},
      {"foreign key", [&] { p->CloneKey(nullptr); }, 88070, "Invalid key material"},
      {"foreign context", [&] { p->ReleaseCryptoContext(none); }, 88074,
       "Invalid context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>(c.call, &message), c.code);
    // A std::string must not be compared with a null pointer, so the row without a message stops
    // at its code.
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
  }
  // With 1 as the second argument nothing is listed, with 0 there is one entry. The empty check on
  // ids sits between the two calls because the second may fill it.
  EXPECT_EQ(p->ListKeyContainers(ids, 1, 5), 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(p->ListKeyContainers(ids, 0, 5), 1);
  // The ID is text, not raw bytes: 16 uppercase hexadecimal characters, which can hold 64 bits.
  ByteArray id = p->GenerateKeyID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(std::string(id.begin(), id.end()).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Without a module a token operation has no driver.
  p->PKCS11Options().IgnoreReportedSupportedAlgorithms = true;
  // The same call is made twice with one option changed in between: while hashing is not enabled
  // it stops at 88067, and once enabled it gets as far as looking for the driver and stops at
  // 88106.
  EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>([&] { p->HashInit(SB_ALGORITHM_DGST_SHA256, nullptr); }), 88067);
  p->PKCS11Options().UseForHashingOperations = true;
  ExpectError<EElPKCS11CryptoProviderError>([&] { p->HashInit(SB_ALGORITHM_DGST_SHA256, nullptr); }, 88106,
                                            "Driver not found");
}

// A slot that signs RSA only by hashing with SHA-256 itself: signing is supported for data that
// is not a hash yet and names SHA-256, and for nothing else.
TEST(PKCS11Provider, SupportQueriesFollowTheSlotsMechanisms) {
  // Declared before the storage, so it is destroyed after it, and configured before the module is
  // opened.
  FakeModule fake;
  fake.Set("only_sha256_rsa", 1);
  TElPKCS11CertStorage storage;
  storage.SetDLLName(FakeModule::Path());
  storage.Open();
  // The provider is borrowed from the storage's session. The cast gives null for another provider
  // type, and the assertion then ends the test before it is dereferenced.
  auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(storage.OpenSession(0, true)->CryptoProvider());
  ASSERT_NE(provider, nullptr);
  // Each call returns a temporary owner that lives until the end of the full expression, so the
  // pointer from get() is valid for the query it is passed to and must not be kept.
  auto props = [](bool inputIsHash, int32_t hash) {
    return Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(inputIsHash)},
                  {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(hash)}});
  };
  EXPECT_TRUE(provider->IsOperationSupported(4, SB_ALGORITHM_PK_RSA, 0, nullptr,
                                             props(false, SB_ALGORITHM_DGST_SHA256).get()));
  // Only the input flag differs from the accepted query: a mechanism that hashes for itself would
  // hash a ready digest a second time.
  EXPECT_FALSE(provider->IsOperationSupported(4, SB_ALGORITHM_PK_RSA, 0, nullptr,
                                              props(true, SB_ALGORITHM_DGST_SHA256).get()));
  EXPECT_FALSE(provider->IsOperationSupported(4, SB_ALGORITHM_PK_RSA, 0, nullptr,
                                              props(false, SB_ALGORITHM_DGST_SHA1).get()));
  // With no properties no hash is named, so the operation is refused, although the plain algorithm
  // query below, which takes no properties, accepts RSA.
  EXPECT_FALSE(provider->IsOperationSupported(4, SB_ALGORITHM_PK_RSA, 0, nullptr, nullptr));
  EXPECT_TRUE(provider->IsAlgorithmSupported(SB_ALGORITHM_PK_RSA, 0));
  EXPECT_FALSE(provider->IsAlgorithmSupported(SB_ALGORITHM_PK_EC, 0));
  EXPECT_FALSE(provider->IsAlgorithmSupported(0x7005, 0));  // AES stays off without its option
  EXPECT_EQ(provider->GetAlgorithmClass(SB_ALGORITHM_PK_RSA), 3);
  // Set only after the refusal of 0x7005 above, which depends on this option still being off.
  provider->PKCS11Options().UseForSymmetricKeyOperations = true;
  provider->PKCS11Options().IgnoreReportedSupportedAlgorithms = true;
  EXPECT_EQ(provider->GetAlgorithmClass(0x7005), 3);  // a supported algorithm is "public key" whatever it is
  // Comes last because the provider pointer belongs to a session of this storage.
  storage.Close();
}

}  // namespace
}  // namespace selvaro
