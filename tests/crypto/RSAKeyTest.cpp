// The RSA public-key DER codec and the built-in RSA key: forms, size queries, hostile input,
// properties, copies and comparisons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"

namespace selvaro {
namespace {

using testing::ErrorCodeOf;

// SEQUENCE { INTEGER 00 C1 02 03 04 05 06 07, INTEGER 03 }
const ByteArray kBare = {0x30, 0x0D, 0x02, 0x08, 0x00, 0xC1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x02, 0x01, 0x03};

ByteArray Spki(const ByteArray& oid, const ByteArray& bits) {
  const ByteArray alg = SBConcatMultipleArrays(
      {{0x30, static_cast<uint8_t>(oid.size() + 4), 0x06, static_cast<uint8_t>(oid.size())}, oid, {0x05, 0x00}});
  const ByteArray bitString = SBConcatArrays(0x03, static_cast<uint8_t>(bits.size()), bits);
  return SBConcatMultipleArrays({{0x30, static_cast<uint8_t>(alg.size() + bitString.size())}, alg, bitString});
}

ByteArray WithUnusedBits(const ByteArray& inner) { return SBConcatArrays(0x00, inner); }

struct Decoded {
  bool ok = false;
  ByteArray m, e, algID;
};

// Through the one-call form, which asks the sizes and decodes.
Decoded Decode(const ByteArray& data, bool inner) {
  Decoded d;
  d.ok = DecodePublicKeyValues(data, inner, d.m, d.e, &d.algID);
  return d;
}

TEST(RSAPublicKeyDER, DecodesBothFormsAsStored) {
  const Decoded bare = Decode(kBare, true);
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(bare.m, (ByteArray{0x00, 0xC1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));  // the 00 octet stays
  EXPECT_EQ(bare.e, ByteArray{0x03});

  const Decoded spki = Decode(Spki(SB_OID_RSAENCRYPTION, WithUnusedBits(kBare)), false);
  ASSERT_TRUE(spki.ok);
  EXPECT_EQ(spki.m, bare.m);
  EXPECT_EQ(spki.algID, ByteArray(SB_OID_RSAENCRYPTION));
}

TEST(RSAPublicKeyDER, SizeQueryFillsBothLengthsAndAlgID) {
  const ByteArray spki = Spki(SB_OID_RSAENCRYPTION, WithUnusedBits(kBare));
  int32_t mSize = 0, eSize = 0;
  ByteArray algID;
  EXPECT_FALSE(DecodePublicKey(spki.data(), static_cast<int32_t>(spki.size()), nullptr, mSize, nullptr, eSize, algID,
                               false));
  EXPECT_EQ(mSize, 8);
  EXPECT_EQ(eSize, 1);
  EXPECT_EQ(algID, ByteArray(SB_OID_RSAENCRYPTION));
  // One byte short for the modulus is still a size query.
  ByteArray m(7), e(1);
  mSize = 7;
  EXPECT_FALSE(DecodePublicKey(spki.data(), static_cast<int32_t>(spki.size()), m.data(), mSize, e.data(), eSize, algID,
                               false));
  EXPECT_EQ(mSize, 8);
}

TEST(RSAPublicKeyDER, RefusesMalformedInput) {
  const ByteArray nestedSecond = {0x30, 0x07, 0x02, 0x01, 0x05, 0x30, 0x02, 0x02, 0x00};
  ByteArray trailing = kBare;
  trailing.push_back(0x00);
  ByteArray truncated = kBare;
  truncated.pop_back();
  ByteArray threeInts = {0x30, 0x09, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x02, 0x01, 0x01};
  const ByteArray dsaOid = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
  struct Case {
    const char* name;
    ByteArray data;
    bool inner;
  } cases[] = {
      {"bare given as SubjectPublicKeyInfo", kBare, false},
      {"second element not an INTEGER", nestedSecond, true},
      {"trailing byte after the SEQUENCE", trailing, true},
      {"truncated", truncated, true},
      {"three INTEGERs", threeInts, true},
      {"empty input", {}, true},
      {"length beyond the input", {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, true},
      {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x00, 0x00}, true},
      {"another algorithm", Spki(dsaOid, WithUnusedBits(kBare)), false},
      {"empty BIT STRING", Spki(SB_OID_RSAENCRYPTION, {}), false},
      {"BIT STRING of only the unused-bits octet", Spki(SB_OID_RSAENCRYPTION, {0x00}), false},
  };
  for (const Case& c : cases) {
    int32_t mSize = 4096, eSize = 4096;
    ByteArray m(4096), e(4096), algID;
    EXPECT_FALSE(DecodePublicKey(c.data.data(), static_cast<int32_t>(c.data.size()), m.data(), mSize, e.data(), eSize,
                                 algID, c.inner))
        << c.name;
    // The one-call form refuses alike and leaves no number behind.
    ByteArray modulus{0x01}, exponent{0x01};
    EXPECT_FALSE(DecodePublicKeyValues(c.data, c.inner, modulus, exponent)) << c.name;
    EXPECT_TRUE(modulus.empty() && exponent.empty()) << c.name;
  }
}

TEST(RSAPublicKeyDER, EncodesIntegersAndRoundTrips) {
  const ByteArray m = {0x80, 0x00}, e = {0x01, 0x00, 0x01};
  int32_t size = 0;
  const ByteArray oid = SB_OID_RSAENCRYPTION;
  EXPECT_FALSE(EncodePublicKey(m.data(), 2, e.data(), 3, oid, nullptr, size, true));
  ByteArray out(static_cast<size_t>(size));
  ASSERT_TRUE(EncodePublicKey(m.data(), 2, e.data(), 3, oid, out.data(), size, true));
  EXPECT_EQ(out, (ByteArray{0x30, 0x0A, 0x02, 0x03, 0x00, 0x80, 0x00, 0x02, 0x03, 0x01, 0x00, 0x01}));

  // An empty exponent is written as INTEGER 0.
  size = 0;
  EncodePublicKey(m.data(), 2, nullptr, 0, oid, nullptr, size, true);
  out.assign(static_cast<size_t>(size), 0);
  ASSERT_TRUE(EncodePublicKey(m.data(), 2, nullptr, 0, oid, out.data(), size, true));
  EXPECT_EQ(ByteArray(out.end() - 3, out.end()), (ByteArray{0x02, 0x01, 0x00}));

  size = 0;
  EncodePublicKey(m.data(), 2, e.data(), 3, oid, nullptr, size, false);
  out.assign(static_cast<size_t>(size), 0);
  ASSERT_TRUE(EncodePublicKey(m.data(), 2, e.data(), 3, oid, out.data(), size, false));
  const Decoded back = Decode(out, false);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.m, (ByteArray{0x00, 0x80, 0x00}));
  EXPECT_EQ(back.e, e);
}

TEST(RSAPublicKeyDER, FormatAndTrim) {
  const uint8_t high[] = {0xFF};
  EXPECT_EQ(FormatIntegerValue(high, 1), (ByteArray{0x00, 0xFF}));
  EXPECT_EQ(FormatIntegerValue(nullptr, 0), ByteArray{0x00});
  EXPECT_EQ(TrimParam({0x00, 0x00, 0x05}), ByteArray{0x05});
  EXPECT_EQ(TrimParam({0x00, 0x00}), ByteArray{0x00});
  EXPECT_EQ(TrimParam({}), ByteArray{0x00});
}

class BuiltInRSAKey : public ::testing::Test {
 protected:
  void SetUp() override { RegisterBuiltInRSA(); }
  TElCustomCryptoProvider* prov = TElBuiltInCryptoProvider::DefaultInstance();
  std::unique_ptr<TElCustomCryptoKey> NewKey() { return prov->CreateKey(0x7401, 0, nullptr); }
};

TEST_F(BuiltInRSAKey, RawImportTrimsAndReportsBits) {
  auto key = NewKey();
  key->SetKeyProp(SB_KEYPROP_RSA_RAWKEY, GetBufferFromBool(true));
  key->ImportPublic(kBare.data(), static_cast<int32_t>(kBare.size()));
  EXPECT_TRUE(key->GetIsPublic());
  EXPECT_FALSE(key->GetIsSecret());
  EXPECT_EQ(key->GetBits(), 56);
  EXPECT_EQ(key->GetKeyProp(SB_KEYPROP_RSA_M).size(), 7u);
  EXPECT_EQ(key->GetAlgorithm(), 0x7401);
}

TEST_F(BuiltInRSAKey, FailedImportLeavesNoPublicPart) {
  auto key = NewKey();
  const ByteArray spki = Spki(SB_OID_RSAENCRYPTION, WithUnusedBits(kBare));
  key->ImportPublic(spki.data(), static_cast<int32_t>(spki.size()));
  ASSERT_TRUE(key->GetIsPublic());
  ByteArray trailing = kBare;
  trailing.push_back(0);
  key->SetKeyProp(SB_KEYPROP_RSA_RAWKEY, GetBufferFromBool(true));
  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElCryptoKeyError>(
                [&] { key->ImportPublic(trailing.data(), static_cast<int32_t>(trailing.size())); }, &message),
            88070);
  EXPECT_EQ(message, "Invalid public key");
  EXPECT_FALSE(key->GetIsPublic());
  // Garbage as a private key.
  EXPECT_EQ(ErrorCodeOf<EElCryptoKeyError>([&] { key->ImportSecret(kBare.data(), 15); }, &message), 88070);
  EXPECT_EQ(message, "Invalid secret key");
}

TEST_F(BuiltInRSAKey, ExportFollowsTheCurrentForm) {
  auto key = NewKey();
  key->SetKeyProp(SB_KEYPROP_RSA_RAWKEY, GetBufferFromBool(true));
  key->ImportPublic(kBare.data(), static_cast<int32_t>(kBare.size()));
  int32_t size = 0;
  key->ExportPublic(nullptr, size);
  ByteArray raw(static_cast<size_t>(size));
  key->ExportPublic(raw.data(), size);
  // The trimmed modulus has its top bit set, so it regains its one 00 octet.
  EXPECT_EQ(raw, kBare);
  key->SetKeyProp(SB_KEYPROP_RSA_RAWKEY, GetBufferFromBool(false));
  size = 0;
  key->ExportPublic(nullptr, size);
  ByteArray spki(static_cast<size_t>(size));
  key->ExportPublic(spki.data(), size);
  EXPECT_TRUE(Decode(spki, false).ok);
  int32_t one = 1;
  uint8_t tiny[1];
  EXPECT_EQ(ErrorCodeOf<EElCryptoKeyError>([&] { key->ExportPublic(tiny, one); }), 88080);
}

TEST_F(BuiltInRSAKey, PartsByPropertyAndComparisons) {
  auto pub = NewKey();
  pub->SetKeyProp(SB_KEYPROP_RSA_M, {0xC1, 0x02, 0x03});
  EXPECT_FALSE(pub->GetIsPublic());
  pub->SetKeyProp(SB_KEYPROP_RSA_E, {0x03});
  EXPECT_TRUE(pub->GetIsPublic());
  auto secret = NewKey();
  secret->SetKeyProp(SB_KEYPROP_RSA_M, {0xC1, 0x02, 0x03});
  secret->SetKeyProp(SB_KEYPROP_RSA_E, {0x03});
  secret->SetKeyProp(SB_KEYPROP_RSA_D, {0x55});
  EXPECT_TRUE(secret->GetIsSecret());
  EXPECT_FALSE(pub->Equals(secret.get(), true));
  EXPECT_FALSE(pub->Equals(secret.get(), false));
  EXPECT_TRUE(pub->Matches(secret.get()));

  auto copy = secret->ClonePublic();
  EXPECT_FALSE(copy->GetIsSecret());
  EXPECT_TRUE(copy->GetKeyProp(SB_KEYPROP_RSA_D).empty());
  EXPECT_TRUE(copy->Matches(secret.get()));
  auto full = secret->Clone();
  EXPECT_TRUE(full->Equals(secret.get(), false));
}

// Keys come from untrusted documents: degenerate numbers give a failed verification or a refused
// encryption, never arithmetic on them.
TEST_F(BuiltInRSAKey, DegenerateKeysNeitherVerifyNorEncrypt) {
  const ByteArray odd(64, 0xC7);
  ByteArray even = odd;
  even.back() = 0xC6;
  struct Case {
    const char* name;
    ByteArray m, e;
    int32_t refusal;  // a 1-bit modulus has no room for a byte: the front end refuses first
  } cases[] = {
      {"modulus 0", {0x00}, {0x01, 0x00, 0x01}, SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL},
      {"modulus 1", {0x01}, {0x01, 0x00, 0x01}, 0},
      {"even modulus", even, {0x01, 0x00, 0x01}, SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL},
      {"exponent 1", odd, {0x01}, SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL},
      {"exponent 0", odd, {0x00}, SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL},
  };
  const ByteArray digest(32, 0x11), signature(64, 0x22);
  for (const Case& c : cases) {
    TElRSAKeyMaterial material(prov);
    material.LoadPublic(c.m.data(), static_cast<int32_t>(c.m.size()), c.e.data(), static_cast<int32_t>(c.e.size()));
    TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
    crypto.SetKeyMaterial(&material);
    crypto.SetInputIsHash(true);
    crypto.SetHashAlgorithm(0x7104);
    EXPECT_EQ(crypto.VerifyDetached(digest.data(), 32, signature.data(), static_cast<int32_t>(signature.size())),
              TSBPublicKeyVerificationResult::pkvrFailure)
        << c.name;
    const ByteArray message(1, 0x42);
    ByteArray out(4096);
    int32_t size = static_cast<int32_t>(out.size());
    EXPECT_EQ(ErrorCodeOf([&] { crypto.Encrypt(message.data(), 1, out.data(), size); }), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace selvaro
