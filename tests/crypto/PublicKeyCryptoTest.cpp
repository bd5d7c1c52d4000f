// The RSA signing front end and the public-key material: what reaches the provider that owns the
// key (calls, their order, the context properties), the two-call size rule, and the material's
// handles and key ownership.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ProviderTestSupport.h"
#include "RecordingProvider.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPKCrypto.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBHashEngine.h"

namespace selvaro {
namespace {

using namespace testing;

using testing::RsaKeyFixture;

// The fixture signs a ready-made SHA-256 digest with a key held by a recording provider. Tests
// compare the provider's call list and context properties exactly, so a change in the front end's
// call order or property order shows up here.
class RSAFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpAsTheXMLSigner(crypto, material);
    TElBuiltInHashFunction hash(0x7104);
    hash.Update("front end", 9);
    digest = hash.Finish();
    // Drops whatever the setup recorded, so that a test's list begins with its own first call.
    prov->Calls.clear();
  }

  // On entry size is the room offered, on return the length written. The buffer is allocated from
  // the first and cut to the second, so callers can pass an upper bound.
  ByteArray Sign(int32_t& size) {
    ByteArray out(static_cast<size_t>(size));
    crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), out.data(), size);
    out.resize(static_cast<size_t>(size));
    return out;
  }

  // The provider is declared first and so destroyed last, after the material has handed its key
  // back.
  std::unique_ptr<RecordingProvider> prov = TElCustomCryptoProvider::Create<RecordingProvider>();
  TElRSAKeyMaterial material{prov.get()};
  TElRSAPublicKeyCrypto crypto{0, nullptr, nullptr};
  ByteArray digest;
};

TEST_F(RSAFrontEnd, SignsThroughTheKeysProviderInTheExpectedSequence) {
  int32_t size = 0;
  crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), nullptr, size);
  EXPECT_EQ(size, 256);
  EXPECT_TRUE(prov->Calls.empty()) << "a size query makes no provider call";

  const ByteArray signature = Sign(size);
  // 29697 is 0x7401, the code this file also passes to CreateKey for RSA keys. Update and final
  // each appear twice, first asking for the size and then with a buffer, and the release closes
  // the sequence.
  EXPECT_EQ(prov->Calls, (std::vector<std::string>{"SignInit(29697,detached)", "SignUpdate(size)",
                                                    "SignUpdate(buffer)", "SignFinal(size)", "SignFinal(buffer)",
                                                    "ReleaseCryptoContext"}));
  // The vector comparison fixes the order as well as the values. The hash travels as the body of
  // its object identifier without tag and length: 0x60 stands for 2.16, and 0x86 0x48 for 6 * 128
  // + 72 = 840.
  const std::vector<std::pair<ByteArray, ByteArray>> expectedProps = {
      {SB_CTXPROP_INPUT_IS_HASH, {0x01}},
      {SB_CTXPROP_USE_ALGORITHM_PREFIX, {0x01}},
      {SB_CTXPROP_HASH_FUNC_OID, {}},
      {SB_CTXPROP_HASH_ALGORITHM, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
      {SB_CTXPROP_ALGORITHM_SCHEME, testing::BytesOf("pkcs#1")},
  };
  EXPECT_EQ(prov->SignProps, expectedProps);

  // The bytes are openssl's signature of the same digest with the DigestInfo prefix.
  TempDir dir;
  const std::string in = dir.Write("digest.bin", digest);
  const std::string theirs =
      ShellOutput("openssl pkeyutl -sign -inkey " + RsaKeyFixture() + " -pkeyopt digest:sha256 -in " + in);
  // PKCS#1 v1.5 padding has no random part, so equal bytes are the right test here.
  EXPECT_EQ(signature, ByteArray(theirs.begin(), theirs.end()));
}

// PSS parameters travel in the context list after the scheme, each only when set, and the
// provider signs with them: openssl accepts the signature as PSS with salt 32.
TEST_F(RSAFrontEnd, PSSParametersFollowTheScheme) {
  crypto.SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktPSS);
  crypto.SetSaltSize(32);
  crypto.SetMGFAlgorithm(0x201);
  // The modulus length is given directly, without a size query first.
  int32_t size = 256;
  const ByteArray signature = Sign(size);
  TempDir dir;
  const std::string in = dir.Write("digest.bin", digest);
  const std::string sig = dir.Write("sig.bin", signature);
  // PSS adds a random salt, so two signatures of one digest differ. openssl therefore verifies the
  // signature, and it accepts only a salt of exactly 32 bytes.
  EXPECT_EQ(ShellOutput("openssl pkeyutl -verify -inkey " + RsaKeyFixture() +
                       " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -in " + in +
                       " -sigfile " + sig),
            "Signature Verified Successfully\n");
  // The first five entries match the PKCS#1 list except for the scheme name. The salt size follows
  // as four bytes, most significant first: 0x20 is 32.
  const std::vector<std::pair<ByteArray, ByteArray>> expectedProps = {
      {SB_CTXPROP_INPUT_IS_HASH, {0x01}},
      {SB_CTXPROP_USE_ALGORITHM_PREFIX, {0x01}},
      {SB_CTXPROP_HASH_FUNC_OID, {}},
      {SB_CTXPROP_HASH_ALGORITHM, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
      {SB_CTXPROP_ALGORITHM_SCHEME, testing::BytesOf("pss")},
      {SB_CTXPROP_SALT_SIZE, {0x00, 0x00, 0x00, 0x20}},
      {SB_CTXPROP_MGF_ALGORITHM, ByteArray(SB_OID_MGF1)},
  };
  EXPECT_EQ(prov->SignProps, expectedProps);
  EXPECT_EQ(prov->Calls.back(), "ReleaseCryptoContext");
}

TEST_F(RSAFrontEnd, SizeQueryOfAKeyWithoutSizeIsAnUpperBoundAndNeverSigns) {
  // The cast reaches the switch that only the recording provider's key has, and the assertion
  // stops the test if the material holds some other key type.
  auto* key = dynamic_cast<RecordingRSAKey*>(material.CryptoKey());
  ASSERT_NE(key, nullptr);
  key->FReportNoSize = true;
  int32_t size = 0;
  crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), nullptr, size);
  // Without a size from the key the front end may only estimate. The estimate must not fall below
  // the real 256 bytes, or a caller who allocates it would be refused.
  EXPECT_GE(size, 256);
  EXPECT_TRUE(prov->Calls.empty());
  const ByteArray signature = Sign(size);
  // Signing corrects the estimate to the length really written.
  EXPECT_EQ(size, 256);
  EXPECT_EQ(signature.size(), 256u);
}

TEST_F(RSAFrontEnd, RefusalsBeforeAnyProviderCall) {
  int32_t one = 1;
  uint8_t tiny[1];
  // One byte is offered where 256 are needed, and the call must fail rather than write past tiny.
  EXPECT_EQ(MessageOf([&] { crypto.SignDetached(digest.data(), 32, tiny, one); }), "Output buffer is too small");

  crypto.SetOutputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  int32_t size = 0;
  crypto.SignDetached(digest.data(), 32, nullptr, size);
  // With Base64 output the size counts characters: 256 bytes make 86 groups of four, 344 in all.
  EXPECT_EQ(size, 344);
  const ByteArray text = Sign(size);
  EXPECT_EQ(text.size(), 344u);

  // The Base64 signature above did go through the provider. Its calls are dropped so that the last
  // check covers only the refusals that follow.
  prov->Calls.clear();
  material.ClearSecret();
  size = 0;
  // The size query needs the secret key too, and on failure it leaves size at 0.
  EXPECT_EQ(MessageOf([&] { crypto.SignDetached(digest.data(), 32, nullptr, size); }), "Secret key not found");
  EXPECT_EQ(size, 0);

  crypto.SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktOAEP);
  EXPECT_FALSE(crypto.GetSupportsSigning());
  // The secret is still missing here, so this message also shows that the scheme is checked before
  // the key.
  EXPECT_EQ(MessageOf([&] { crypto.SignDetached(digest.data(), 32, nullptr, size); }), "Unsupported operation");
  EXPECT_TRUE(prov->Calls.empty());
}

TEST_F(RSAFrontEnd, AFailingProviderStillGetsItsContextBack) {
  // Makes the failure come at the last step, when the context is already open and has taken data.
  prov->FailSignFinal = true;
  int32_t size = 256;
  ByteArray out(256);
  // The provider's own message reaches the caller unchanged, even though the context is released
  // on the way out.
  EXPECT_EQ(MessageOf([&] { crypto.SignDetached(digest.data(), 32, out.data(), size); }), "token refused");
  ASSERT_FALSE(prov->Calls.empty());
  EXPECT_EQ(prov->Calls.back(), "ReleaseCryptoContext");
}

TEST(RSAPublicKeyCryptoCreate, AlgorithmCodes) {
  // A row with ok false must make the constructor throw, and its other fields are not looked at.
  // Code 8 also fixes the hash, 11 allows signing only and 12 encryption only; 0x7FFF is what
  // GetHashAlgorithm gives when the code names no hash.
  struct Case {
    int32_t alg;
    bool ok, signing, encryption;
    int32_t hash;
  } cases[] = {
      {0, true, true, true, 0x7FFF},       {0x7401, true, true, true, 0x7FFF}, {8, true, true, true, 0x7104},
      {11, true, true, false, 0x7FFF},     {12, true, false, true, 0x7FFF},   {5, false, false, false, 0},
      {0x7402, false, false, false, 0},
  };
  for (const Case& c : cases) {
    if (!c.ok) {
      // The message shows the code in decimal, so 0x7402 is reported as 29698.
      EXPECT_EQ(MessageOf([&] { TElRSAPublicKeyCrypto crypto(c.alg, nullptr, nullptr); }),
                "Unsupported algorithm: " + std::to_string(c.alg));
      continue;
    }
    TElRSAPublicKeyCrypto crypto(c.alg, nullptr, nullptr);
    EXPECT_EQ(crypto.GetSupportsSigning(), c.signing) << c.alg;
    EXPECT_EQ(crypto.GetSupportsEncryption(), c.encryption) << c.alg;
    EXPECT_EQ(crypto.GetHashAlgorithm(), c.hash) << c.alg;
  }
}

// By identifier: rsaEncryption and RSA with a hash (the ISO 9796 RIPEMD-160 identifier too) sign
// and encrypt with the hash the identifier names; PSS only signs, OAEP only encrypts.
TEST(RSAPublicKeyCryptoCreate, ObjectIdentifiers) {
  struct Case {
    const char* name;
    ByteArray oid;
    bool signing, encryption;
    int32_t hash;
  } cases[] = {
      {"rsaEncryption", SB_OID_RSAENCRYPTION, true, true, 0x7FFF},
      {"sha256WithRSA", SB_OID_SHA256_RSAENCRYPTION, true, true, 0x7104},
      {"OIW sha1WithRSA", SB_OID_SHA1_RSAENCRYPTION2, true, true, 0x7101},
      {"RIPEMD-160 ISO 9796", SB_OID_RSASIGNATUREWITHRIPEMD160, true, true, 0x7109},
      {"RSA-PSS", SB_OID_RSAPSS, true, false, 0x7FFF},
      {"RSA-OAEP", SB_OID_RSAOAEP, false, true, 0x7FFF},
  };
  // The cast gives the null a type, so that the constructor taking a provider is the one chosen.
  TElPublicKeyCryptoFactory factory(static_cast<TElCustomCryptoProvider*>(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TElRSAPublicKeyCrypto crypto(c.oid, nullptr, nullptr);
    EXPECT_EQ(crypto.GetSupportsSigning(), c.signing);
    EXPECT_EQ(crypto.GetSupportsEncryption(), c.encryption);
    EXPECT_EQ(crypto.GetHashAlgorithm(), c.hash);
    EXPECT_TRUE(crypto.IsAlgorithmSupported(c.oid));
    // The factory must pick the RSA class from the identifier alone. The created object lives
    // until the end of this statement, long enough for the cast and the comparison.
    EXPECT_NE(dynamic_cast<TElRSAPublicKeyCrypto*>(factory.CreateInstance(c.oid).get()), nullptr);
  }
  // The second value is the dotted form expected in the message, which the front end has to work
  // out from the encoded bytes.
  const std::pair<ByteArray, std::string> others[] = {{SB_OID_DSA, "1.2.840.10040.4.1"},
                                                      {SB_OID_ECDSA_SHA256, "1.2.840.10045.4.3.2"},
                                                      {ByteArray{}, ""}};
  for (const auto& other : others) {
    EXPECT_EQ(MessageOf([&] { TElRSAPublicKeyCrypto crypto(other.first, nullptr, nullptr); }),
              "Unsupported algorithm: " + other.second);
    // Another family's identifier is no RSA object from the factory either.
    EXPECT_EQ(dynamic_cast<TElRSAPublicKeyCrypto*>(factory.CreateInstance(other.first).get()), nullptr);
  }
}

TEST(PublicKeyMaterialHandles, KeepAllSixtyFourBits) {
  auto prov = TElCustomCryptoProvider::Create<RecordingProvider>();
  TElRSAKeyMaterial material(prov.get());
  // Eight different bytes, so a lost half or a wrong byte order would be visible in the stored
  // property.
  const uint64_t handle = 0x1122334455667788ULL;
  material.SetKeyHandle(handle);
  // The upper half is all ones and the lower half is 1, so cutting the handle to 32 bits would
  // read back as 1.
  material.SetSessionHandle(0xFFFFFFFF00000001ULL);
  material.SetPublicKeyHandle(7);
  EXPECT_EQ(material.GetKeyHandle(), handle);
  EXPECT_EQ(material.GetSessionHandle(), 0xFFFFFFFF00000001ULL);
  EXPECT_EQ(material.GetPublicKeyHandle(), 7u);
  // The handle is kept as a key property of eight bytes, most significant first, so 0x11 leads.
  EXPECT_EQ(material.CryptoKey()->GetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE),
            (ByteArray{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  // A value of another length reads as no handle.
  material.CryptoKey()->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, {0x01, 0x02, 0x03, 0x04});
  // Four bytes are not widened to a handle. The getter gives 0 unless the length is right.
  EXPECT_EQ(material.GetKeyHandle(), 0u);
}

TEST(PublicKeyMaterialOwnership, KeysGoBackToTheProviderThatMadeThem) {
  // Declared before every material in this test, so it is still alive when the last of them
  // returns its key.
  auto token = TElCustomCryptoProvider::Create<RecordingProvider>();
  TElCustomCryptoProvider* builtIn = TElBuiltInCryptoProvider::DefaultInstance();
  {
    // A material bound to the built-in provider that holds a key of another provider.
    TElRSAKeyMaterial material(token->CreateKey(0x7401, 0, nullptr), builtIn);
    EXPECT_EQ(material.CryptoProvider(), builtIn);
  }
  // The material was bound to the built-in provider, yet its destructor returned the key to the
  // token that created it, exactly once.
  EXPECT_EQ(token->Calls, std::vector<std::string>{"ReleaseKey"});

  token->Calls.clear();
  const ByteArray pem = ReadFileBytes(RsaKeyFixture());
  TElRSAKeyMaterial source(builtIn);
  source.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  TElRSAKeyMaterial target(token->CreateKey(0x7401, 0, nullptr), builtIn);
  // Assign gives the old token key back to the token, then makes the copy with the built-in
  // provider.
  target.Assign(&source);
  EXPECT_EQ(token->Calls, std::vector<std::string>{"ReleaseKey"});
  EXPECT_EQ(target.CryptoKey()->CryptoProvider(), builtIn);
  EXPECT_NE(target.CryptoKey(), source.CryptoKey()) << "a copy holds a key object of its own";
  EXPECT_TRUE(target.Equals(&source, false));

  // A clone of a token key is made by the token.
  token->Calls.clear();
  TElRSAKeyMaterial onToken(token.get());
  onToken.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  auto copy = onToken.Clone();
  EXPECT_EQ(copy->CryptoKey()->CryptoProvider(), token.get());
  // Loading the secret may have recorded calls of its own, so the test looks for CloneKey anywhere
  // in the list instead of comparing the whole list.
  EXPECT_NE(std::find(token->Calls.begin(), token->Calls.end(), "CloneKey"), token->Calls.end());
}

// Assigning a material to itself must not release the key it would then copy.
TEST(PublicKeyMaterialOwnership, AssigningToItselfKeepsTheKey) {
  const ByteArray pem = ReadFileBytes(RsaKeyFixture());
  TElRSAKeyMaterial rsa;
  rsa.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  // Dss-Parms p = 0xC5, q = 11, g = 2 and the public value y = 5 in one SEQUENCE.
  const ByteArray dsaKey = {0x30, 0x0D, 0x02, 0x02, 0x00, 0xC5, 0x02, 0x01, 0x0B,
                            0x02, 0x01, 0x02, 0x02, 0x01, 0x05};
  TElDSAKeyMaterial dsa;
  // The SEQUENCE holds 13 bytes: four for p, where the leading 00 keeps 0xC5 from reading as
  // negative, and three each for q, g and y.
  dsa.LoadPublic(dsaKey.data(), static_cast<int32_t>(dsaKey.size()));
  // Going through the base class pointer puts an RSA material with a secret and a DSA material
  // with only a public key through the same checks.
  for (TElPublicKeyMaterial* material : std::initializer_list<TElPublicKeyMaterial*>{&rsa, &dsa}) {
    const int32_t bits = material->Bits();
    ASSERT_GT(bits, 0);
    material->Assign(material);
    // The size is read from the key again after the assignment, so a key released or emptied on
    // the way would show here.
    EXPECT_EQ(material->Bits(), bits);
    EXPECT_TRUE(material->PublicKey());
  }
}

}  // namespace
}  // namespace selvaro
