// The certificate's own signature checks: self-signed detection and signature verification with
// a given key, RSA PKCS#1 v1.5 and PSS, and the "cannot tell" answer for other algorithms.
#include <gtest/gtest.h>

#include "X509TestUtil.h"
#include "security/base/SBTimeUtils.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBX509.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

std::unique_ptr<TElX509Certificate> Load(const std::string& name) { return LoadX509Fixture(name); }

std::unique_ptr<TElX509Certificate> FromDer(const ByteArray& der) {
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(der);
  return cert;
}

const char* VerdictName(TSBX509SignatureVerdict v) {
  switch (v) {
    case svValid: return "valid";
    case svInvalid: return "invalid";
    default: return "unsupported";
  }
}

const TestCaseTable& SignatureCases() {
  static const TestCaseTable table = [] {
    TestCaseTable t = TestCaseTable::Read(X509Fixture("signature_verdicts.cases"),
                                          {"name", "certificate", "signer", "verdict", "reason"});
    t.RequireFilesIn("certificate", X509Fixture(""))
        .RequireFilesIn("signer", X509Fixture(""))
        .RequireOneOf("verdict", {"valid", "invalid", "unsupported"});
    return t;
  }();
  return table;
}

class X509SignatureVerdict : public ::testing::TestWithParam<TestCase> {};

TEST_P(X509SignatureVerdict, ForEachAlgorithmAndKey) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  auto cert = Load(c["certificate"]);
  auto signer = Load(c["signer"]);
  EXPECT_STREQ(VerdictName(cert->VerifySignature(*signer)), c["verdict"].c_str());
  EXPECT_EQ(cert->ValidateWithCA(*signer), c["verdict"] == "valid");
}

INSTANTIATE_TEST_SUITE_P(Table, X509SignatureVerdict, ::testing::ValuesIn(SignatureCases().Rows()), TestCaseName());

TEST(X509Signature, ValidateUsesTheCertificatesOwnKey) {
  EXPECT_TRUE(Load("chain_rsa_root.der")->Validate());
  EXPECT_TRUE(Load("turkish_utf8.der")->Validate());
  EXPECT_FALSE(Load("chain_rsa_leaf.der")->Validate());      // signed by the intermediate
  EXPECT_FALSE(Load("chain_ec_root.der")->Validate());       // cannot be checked: not valid
  EXPECT_FALSE(TElX509Certificate().Validate());             // nothing loaded
}

// Each edit changes the signed part or the algorithm while the signature bytes stay.
TEST(X509Signature, AnyChangeToTheSignedPartOrAlgorithmFails) {
  const ByteArray leaf = ReadX509Fixture("chain_rsa_leaf.der");
  auto inter = Load("chain_rsa_inter.der");
  const ByteArray sha384Oid = FromHex("2A864886F70D01010C");
  struct Edit {
    const char* what;
    ByteArray der;
  } edits[] = {
      {"serial", SetPrimitive(leaf, {0, 1}, FromHex("7D1F"))},
      {"outer algorithm only", SetPrimitive(leaf, {1, 0}, sha384Oid)},
      {"both algorithms", SetPrimitive(SetPrimitive(leaf, {1, 0}, sha384Oid), {0, 2, 0}, sha384Oid)},
      {"signature one octet short", EditDer(leaf, [](TElASN1ConstrainedTag& root) {
         auto* bits = static_cast<TElASN1SimpleTag*>(ElementAt(root, {2}));
         ByteArray content = bits->GetContent();
         content.pop_back();
         bits->SetContent(content);
       })},
  };
  ASSERT_EQ(FromDer(leaf)->VerifySignature(*inter), svValid);
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    EXPECT_STREQ(VerdictName(FromDer(e.der)->VerifySignature(*inter)), "invalid");
  }
}

// A signature algorithm the library does not know (RSA and ECDSA with SHA3-256, made by
// make_unknown_sigalg.sh) leaves the certificate readable, as openssl reads it; only its own
// signature cannot be checked. The identifier parsed on its own still raises.
const TestCaseTable& UnknownSignatureAlgorithms() {
  static const TestCaseTable table = [] {
    TestCaseTable t = TestCaseTable::Read(X509Fixture("unknown_sigalg.cases"),
                                          {"name", "file", "common_name", "serial", "key_algorithm", "reason"});
    t.RequireFilesIn("file", X509Fixture("")).RequireOneOf("key_algorithm", {"rsa", "ec"});
    return t;
  }();
  return table;
}

class X509UnknownSignatureAlgorithm : public ::testing::TestWithParam<TestCase> {};

TEST_P(X509UnknownSignatureAlgorithm, StillLoads) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  const ByteArray der = ReadX509Fixture(c["file"]);
  auto cert = FromDer(der);
  EXPECT_EQ(cert->GetCertificateSize(), static_cast<int32_t>(der.size()));
  EXPECT_EQ(cert->GetSignatureAlgorithm(), SB_ALGORITHM_UNKNOWN);
  EXPECT_EQ(ToHex(cert->GetSerialNumber()), c["serial"]);
  const std::string subject = ShellOutput("openssl x509 -inform DER -noout -subject -nameopt RFC2253 -in " +
                                          ShellQuote(X509Fixture(c["file"])));
  EXPECT_EQ(subject, "subject=CN=" + c["common_name"] + ",O=Selvaro Test\n");
  EXPECT_EQ(cert->GetPublicKeyAlgorithm(),
            c["key_algorithm"] == "rsa" ? SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION : SB_CERT_ALGORITHM_EC);
  EXPECT_STREQ(VerdictName(cert->VerifySignature(*cert)), "unsupported");
  EXPECT_FALSE(cert->Validate());
  // A copy loads the same way.
  TElX509Certificate copy;
  cert->Clone(&copy, false);
  EXPECT_EQ(copy.GetCertificateSize(), cert->GetCertificateSize());

  // The signed part names another algorithm than the outside: invalid, known or not.
  const ByteArray sha384Oid = FromHex("2A864886F70D01010C");
  EXPECT_STREQ(VerdictName(FromDer(SetPrimitive(der, {0, 2, 0}, sha384Oid))->VerifySignature(*cert)), "invalid");
  EXPECT_STREQ(VerdictName(FromDer(SetPrimitive(der, {1, 0}, FromHex("2B0601040186FF1F0101")))->VerifySignature(*cert)),
               "invalid");
}

INSTANTIATE_TEST_SUITE_P(Table, X509UnknownSignatureAlgorithm,
                         ::testing::ValuesIn(UnknownSignatureAlgorithms().Rows()), TestCaseName());

// The RSA one's key is read whatever signs it; the identifier parsed on its own raises.
TEST(X509Signature, UnknownSignatureAlgorithmKeepsTheKeyAndRaisesOnItsOwn) {
  auto rsa = FromDer(ReadX509Fixture("sigalg_rsa_sha3_256.der"));
  EXPECT_EQ(rsa->GetPublicKeySize(), 2048);
  // 2.16.840.1.101.3.4.3.14 (RSA with SHA3-256) as an identifier of its own.
  try {
    TElAlgorithmIdentifier::CreateFromBuffer(FromHex("300D 0609 60864801650304030E 0500"));
    ADD_FAILURE() << "an unknown identifier parsed";
  } catch (const EElAlgorithmIdentifierError& e) {
    EXPECT_STREQ(e.what(), SUnknownAlgorithmIdentifier);
  }
}

TEST(X509Signature, LastOctetOfTheSignedPartCounts) {
  // Flip the final octet of the to-be-signed part (inside the last extension's value).
  ByteArray leaf = ReadX509Fixture("chain_rsa_leaf.der");
  auto inter = Load("chain_rsa_inter.der");
  TElASN1ConstrainedTag root;
  ASSERT_TRUE(root.LoadFromBuffer(leaf));
  auto* tbs = ElementAt(root, {0});
  const size_t last = static_cast<size_t>(tbs->GetTagOffset() + tbs->GetTagSize() - 1);
  leaf[last] ^= 0x01;
  EXPECT_STREQ(VerdictName(FromDer(leaf)->VerifySignature(*inter)), "invalid");
}

ByteArray Tlv(uint8_t tag, const ByteArray& content) {
  ByteArray out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    ByteArray length;
    for (size_t n = content.size(); n; n >>= 8) length.insert(length.begin(), static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// `signer` with its RSA public exponent replaced (big-endian, without a sign octet).
std::unique_ptr<TElX509Certificate> WithExponent(const std::string& signer, const ByteArray& exponent) {
  auto original = Load(signer);
  int32_t modulusSize = 0, exponentSize = 0;
  original->GetRSAParams(nullptr, modulusSize, exponentSize, nullptr);
  ByteArray modulus(static_cast<size_t>(modulusSize)), e(static_cast<size_t>(exponentSize));
  if (!original->GetRSAParams(modulus.data(), modulusSize, exponentSize, e.data()))
    throw std::runtime_error("no RSA key");
  modulus.insert(modulus.begin(), 0);
  ByteArray key = Tlv(0x30, [&] {
    ByteArray body = Tlv(0x02, modulus);
    ByteArray exp = Tlv(0x02, exponent);
    body.insert(body.end(), exp.begin(), exp.end());
    return body;
  }());
  key.insert(key.begin(), 0);  // no unused bits
  return FromDer(SetPrimitive(ReadX509Fixture(signer), {0, 6, 1}, key));
}

// The key comes from the certificate: an exponent beyond 64 bits is not worked with.
TEST(X509Signature, OversizedExponentIsNotComputed) {
  auto pss = Load("chain_rsa_leaf_pss.der");
  EXPECT_STREQ(VerdictName(pss->VerifySignature(*WithExponent("chain_rsa_inter.der", FromHex("010001")))), "valid");
  ByteArray huge(64, 0xFF);
  huge.back() = 0x01;
  EXPECT_STREQ(VerdictName(pss->VerifySignature(*WithExponent("chain_rsa_inter.der", huge))), "unsupported");
  EXPECT_STREQ(VerdictName(pss->VerifySignature(*WithExponent("chain_rsa_inter.der", FromHex("010000000000000001")))),
               "unsupported");
}

// Two same-named candidates: one whose key fails the signature, one whose key cannot be used.
// The certificate may well be the second one's: its validity stays open, with no reason given.
TEST(X509Signature, StorageLeavesAnUncheckableIssuerOpen) {
  auto leaf = Load("chain_rsa_leaf_pss.der");
  ByteArray huge(64, 0xFF);
  auto uncheckable = WithExponent("chain_rsa_inter.der", huge);
  ASSERT_EQ(leaf->VerifySignature(*uncheckable), svUnsupported);
  TElMemoryCertStorage storage;
  storage.Add(Load("chain_rsa_inter_impostor.der").get());
  storage.Add(uncheckable.get());
  TSBCertificateValidityReasons reasons = 0;
  EXPECT_EQ(storage.Validate(leaf.get(), reasons, EncodeDate(2030, 1, 1)), cvChainUnvalidated);
  EXPECT_EQ(reasons, 0);
  storage.Remove(1);
  EXPECT_EQ(storage.Validate(leaf.get(), reasons, EncodeDate(2030, 1, 1)), cvInvalid);
  EXPECT_EQ(reasons, ReasonBit(vrInvalidSignature));
}

// Replaces the key identifier inside the authority key identifier extension.
ByteArray WithAuthorityKeyId(const ByteArray& der, const ByteArray& keyId) {
  return EditDer(der, [&](TElASN1ConstrainedTag& root) {
    auto* list = static_cast<TElASN1ConstrainedTag*>(ElementAt(root, {0, 7, 0}));
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      auto* ext = static_cast<TElASN1ConstrainedTag*>(list->GetField(i));
      auto* oid = static_cast<TElASN1SimpleTag*>(ext->GetField(0));
      if (oid->GetContent() != FromHex("551D23")) continue;
      ByteArray value = FromHex("3016 8014");
      value.insert(value.end(), keyId.begin(), keyId.end());
      static_cast<TElASN1SimpleTag*>(ext->GetField(ext->GetCount() - 1))->SetContent(value);
      return;
    }
    throw std::runtime_error("no authority key identifier");
  });
}

TEST(X509Signature, SelfSignedNeedsEqualNamesAndOwnKeyIdentifier) {
  struct Case {
    const char* name;
    bool selfSigned;
  } cases[] = {
      {"chain_rsa_root.der", true},    {"chain_ec_root.der", true},   {"v1.der", true},
      {"turkish_utf8.der", true},      {"rich_ext.der", true},        {"chain_rsa_inter.der", false},
      {"chain_rsa_leaf.der", false},   {"chain_rsa_inter_impostor.der", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.name)->GetCertificateSelfSigned(), c.selfSigned);
  }
  // Same names, but the authority key identifier names another key: issued by a twin.
  auto twin = FromDer(WithAuthorityKeyId(ReadX509Fixture("rich_ext.der"), ByteArray(20, 0xAB)));
  EXPECT_FALSE(twin->GetCertificateSelfSigned());
  EXPECT_FALSE(TElX509Certificate().GetCertificateSelfSigned());
}

}  // namespace
}  // namespace selvaro
