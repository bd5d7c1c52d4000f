// Certificates with EC and DSA keys made by openssl load with key material whose size is
// openssl's; the materials hold their values, copy, and refuse to sign with a clear error. The
// EC point codec and the DSA signature codec against openssl's encodings.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "X509TestUtil.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBPKCrypto.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/pki/SBX509.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

// "Public-Key: (N bit)" of openssl's certificate text.
int32_t OpensslKeyBits(const std::string& path) {
  const std::string text = ShellOutput("openssl x509 -inform DER -noout -text -in " + path);
  std::smatch m;
  // The -1 for text without a key size is caught by the caller's check that the expected size is
  // above zero.
  if (!std::regex_search(text, m, std::regex("Public-Key: \\((\\d+) bit\\)"))) return -1;
  return std::stoi(m[1]);
}

const TestCaseTable& KeyKinds() {
  static const TestCaseTable table = [] {
    TestCaseTable t = TestCaseTable::Read(X509Fixture("key_kinds.cases"), {"name", "file", "kind", "reason"});
    // The test takes every kind but "ec" for DSA, so the column may hold no third word.
    t.RequireFilesIn("file", X509Fixture("")).RequireOneOf("kind", {"ec", "dsa"});
    return t;
  }();
  return table;
}

class PublicKeyMaterialKind : public ::testing::TestWithParam<TestCase> {};

// The size has to agree in two places, on the certificate and on its key material, with what
// openssl prints. The class of the material is checked by dynamic_cast, since the base pointer
// does not show it.
TEST_P(PublicKeyMaterialKind, OpensslCertificateReportsOpensslsKeySize) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  const int32_t expected = OpensslKeyBits(X509Fixture(c["file"]));
  ASSERT_GT(expected, 0);
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture(c["file"]));
  EXPECT_EQ(cert.GetPublicKeyAlgorithm(), c["kind"] == "ec" ? SB_CERT_ALGORITHM_EC : SB_CERT_ALGORITHM_ID_DSA);
  EXPECT_EQ(cert.GetPublicKeySize(), expected);
  TElPublicKeyMaterial* material = cert.GetKeyMaterial();
  ASSERT_NE(material, nullptr);
  EXPECT_EQ(material->GetBits(), expected);
  EXPECT_TRUE(material->GetValid());
  EXPECT_TRUE(material->GetIsPublicKey());
  // A certificate brings the public half only.
  EXPECT_FALSE(cert.GetPrivateKeyExists());
  if (c["kind"] == "ec") {
    EXPECT_NE(dynamic_cast<TElECKeyMaterial*>(material), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<TElDSAKeyMaterial*>(material), nullptr);
  }
  // A copy carries its own key object with the same values.
  TElX509Certificate copy;
  cert.Clone(&copy, true);
  ASSERT_NE(copy.GetKeyMaterial(), nullptr);
  // Different key objects with equal values: if the two certificates shared one, a change to the
  // key through either would show in the other.
  EXPECT_NE(copy.GetKeyMaterial()->CryptoKey(), material->CryptoKey());
  EXPECT_TRUE(copy.GetKeyMaterial()->Equals(material, true));
  EXPECT_EQ(copy.GetPublicKeySize(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PublicKeyMaterialKind, ::testing::ValuesIn(KeyKinds().Rows()), TestCaseName());

// The values a material holds are openssl's: the curve, the point and DSA's P, Q, G and Y.
TEST(PublicKeyMaterials, ValuesAreThoseOfTheKey) {
  TElX509Certificate ec;
  ec.LoadFromBuffer(ReadX509Fixture("kind_ec_p256.der"));
  auto* ecm = dynamic_cast<TElECKeyMaterial*>(ec.GetKeyMaterial());
  ASSERT_NE(ecm, nullptr);
  // The named curve P-256, also called prime256v1.
  EXPECT_EQ(ecm->GetCurve(), ByteArray(MakeOid("1.2.840.10045.3.1.7")));
  // The uncompressed point ends the DER public key: 0x04, 32 octets of X and 32 of Y, together the
  // last 65 octets. od and tr turn them into one run of lowercase hex.
  const std::string pubText = ShellOutput("openssl x509 -inform DER -noout -pubkey -in " + X509Fixture("kind_ec_p256.der") +
                                          " | openssl pkey -pubin -outform DER | tail -c 65 | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(ToLowerHex(ecm->GetQ()), pubText);
  // Both coordinates have the full field width of 32 octets, which the calls to the point codec
  // below pass as their size.
  ASSERT_EQ(ecm->GetQX().size(), 32u);
  ASSERT_EQ(ecm->GetQY().size(), 32u);
  // The point codec gives back openssl's uncompressed and compressed encodings.
  ByteArray point;
  ASSERT_TRUE(PointToBuffer(ecm->GetQX(), ecm->GetQY(), 32, false, point));
  EXPECT_EQ(point, ecm->GetQ());
  // A compressed point is a sign octet, 02 or 03, and the 32 octets of X, hence the last 33 octets
  // of the key.
  const std::string compressed = ShellOutput(
      "openssl x509 -inform DER -noout -pubkey -in " + X509Fixture("kind_ec_p256.der") +
      " | openssl ec -pubin -conv_form compressed -outform DER 2>/dev/null | tail -c 33 | od -An -tx1 | tr -d ' \\n'");
  // Overwrites point with the compressed form, which the refusal check below depends on.
  ASSERT_TRUE(PointToBuffer(ecm->GetQX(), ecm->GetQY(), 32, true, point));
  EXPECT_EQ(ToLowerHex(point), compressed);
  ByteArray x, y;
  EXPECT_FALSE(BufferToPoint(point, 32, x, y));  // no square roots here
  // With a 48-octet field an uncompressed point takes 1 + 2 * 48 = 97 octets, but this one has 65.
  EXPECT_FALSE(BufferToPoint(ecm->GetQ(), 48, x, y));
  // Explicit parameters keep their field and order.
  TElX509Certificate explicitCert;
  explicitCert.LoadFromBuffer(ReadX509Fixture("kind_ec_explicit_p384.der"));
  auto* em = dynamic_cast<TElECKeyMaterial*>(explicitCert.GetKeyMaterial());
  ASSERT_NE(em, nullptr);
  // Explicit parameters carry no curve OID, so the curve is empty and the sizes have to come from
  // the domain parameters.
  EXPECT_TRUE(em->GetCurve().empty());
  const TElECDomainParameters dp = em->GetDomainParameters();
  EXPECT_EQ(dp.GetFieldType(), TSBECFieldType::eftFp);
  EXPECT_EQ(dp.GetFieldBits(), 384);
  EXPECT_EQ(dp.GetSubgroupBits(), 384);

  TElX509Certificate dsa;
  dsa.LoadFromBuffer(ReadX509Fixture("kind_dsa2048.der"));
  auto* dm = dynamic_cast<TElDSAKeyMaterial*>(dsa.GetKeyMaterial());
  ASSERT_NE(dm, nullptr);
  const std::string text = ShellOutput("openssl x509 -inform DER -noout -text -in " + X509Fixture("kind_dsa2048.der"));
  // openssl prints Q in hex with colons; compare its digits with ours.
  std::smatch m;
  // The digits run over several indented lines, so the pattern lets a colon and any white space
  // follow each pair.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Q:\\s*((?:[0-9a-f]{2}:?\\s*)+)")));
  std::string q = m[1];
  q.erase(std::remove_if(q.begin(), q.end(), [](char ch) { return ch == ':' || std::isspace(static_cast<unsigned char>(ch)); }), q.end());
  // openssl prints a leading 00 octet when the top bit of the number is set; the material holds Q
  // without it.
  if (q.rfind("00", 0) == 0) q.erase(0, 2);
  EXPECT_EQ(ToLowerHex(dm->GetQ()), q);
  // 2048 bits are 256 octets, so P too must come without a sign octet.
  EXPECT_EQ(dm->GetP().size(), 256u);
  EXPECT_FALSE(dm->GetY().empty());
  EXPECT_FALSE(dm->GetG().empty());
}

// Signing with them fails with a clear error, through the RSA front end and through the provider.
TEST(PublicKeyMaterials, SigningIsRefusedClearly) {
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("kind_ec_p256.der"));
  TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  // The digest below is handed over as a finished hash, not as data to be hashed.
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(0x7104);
  const ByteArray digest(32, 0x11);
  ByteArray out(512);
  int32_t size = static_cast<int32_t>(out.size());
  // Both calls sit in one lambda, so the test accepts the error from either of them: from setting
  // the EC material or from signing with it.
  EXPECT_EQ(MessageOf([&] {
              crypto.SetKeyMaterial(cert.GetKeyMaterial());
              crypto.SignDetached(digest.data(), 32, out.data(), size);
            }),
            "Bad key material");
  TElCustomCryptoKey* key = cert.GetKeyMaterial()->CryptoKey();
  ASSERT_NE(key, nullptr);
  // Goes around the RSA front end and asks the key's own provider, which must refuse by error
  // code.
  EXPECT_EQ(ErrorCodeOf([&] { key->CryptoProvider()->SignInit(key->GetAlgorithm(), key, true, nullptr); }),
            SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM);
  // An empty DSA material refuses to load a secret or to generate a key as well, so these
  // materials stay public only.
  TElDSAKeyMaterial dsa;
  EXPECT_EQ(MessageOf([&] { dsa.LoadSecret(digest.data(), 32); }), "Unsupported operation");
  EXPECT_EQ(MessageOf([&] { dsa.Generate(1024); }), "Unsupported operation");
}

// GOST keys (no openssl here without an engine): the sizes of their encodings.
TEST(PublicKeyMaterials, GostKeysReportTheirSize) {
  // The header is 04 81 80: the tag, a mark that one length octet follows, and the length 128.
  // That makes 3 + 128 = 131 octets, so the resize below drops the last of the 132 allocated here.
  ByteArray y(1 + 1 + 2 + 128, 0x5A);  // OCTET STRING of 128 octets
  y[0] = 0x04;
  y[1] = 0x81;
  y[2] = 0x80;
  y.resize(3 + 128);
  TElGOST94KeyMaterial g94;
  g94.LoadPublic(y.data(), static_cast<int32_t>(y.size()));
  // 128 octets of Y are 1024 bits; the three header octets do not count.
  EXPECT_EQ(g94.GetBits(), 1024);
  // Here the length 0x40 fits the short form: two header octets, then 64 octets of Q.
  ByteArray q{0x04, 0x40};
  q.resize(2 + 64, 0x33);
  TElGOST2001KeyMaterial g01;
  g01.LoadPublic(q.data(), static_cast<int32_t>(q.size()));
  // Q is made of two coordinates of 32 octets, and the key size is that of one coordinate: 256
  // bits, not 512.
  EXPECT_EQ(g01.GetBits(), 256);
  EXPECT_EQ(g01.GetQ().size(), 64u);
  // A well-formed INTEGER 5, refused because the key has to be an OCTET STRING.
  const ByteArray notOctets{0x02, 0x01, 0x05};
  EXPECT_EQ(MessageOf([&] { g01.LoadPublic(notOctets.data(), 3); }), "Invalid key material");
}

TEST(PublicKeyMaterials, FactoryMakesEveryKind) {
  TElPublicKeyCryptoFactory factory(TElBuiltInCryptoProvider::DefaultInstance());
  // Several identifiers may lead to one kind: 4 and 0x7402 both give 0x7402, and 21 and 0x7405
  // both give 0x7405. Rows with kind 0 are checked by class alone.
  struct Kind {
    int32_t alg;
    int32_t kind;  // 0: RSA
  } kinds[] = {{0, 0}, {0x7401, 0}, {4, 0x7402}, {0x7402, 0x7402}, {21, 0x7405}, {0x7405, 0x7405},
               {6, 0x7407}, {0x7403, 0x7403}, {0x7404, 0x7404}, {0x740A, 0x740A}};
  for (const Kind& k : kinds) {
    std::unique_ptr<TElPublicKeyMaterial> m = factory.CreateKeyInstance(k.alg);
    ASSERT_NE(m, nullptr) << k.alg;
    if (k.kind == 0) {
      EXPECT_NE(dynamic_cast<TElRSAKeyMaterial*>(m.get()), nullptr) << k.alg;
    } else {
      auto* v = dynamic_cast<TElPublicValueKeyMaterial*>(m.get());
      ASSERT_NE(v, nullptr) << k.alg;
      EXPECT_EQ(v->KindAlgorithm(), k.kind);
      EXPECT_EQ(m->CryptoKey()->GetAlgorithm(), k.kind);
    }
  }
  // An unknown algorithm gives null, not an exception, so callers have to check the result.
  EXPECT_EQ(factory.CreateKeyInstance(0x7FFF), nullptr);
  // A provider's key is adopted as it is, not copied.
  std::unique_ptr<TElCustomCryptoKey> key = TElBuiltInCryptoProvider::DefaultInstance()->CreateKey(0x7402, 0, nullptr);
  // The address is taken before the move empties key; comparing it afterwards shows that the
  // factory kept the same object.
  TElCustomCryptoKey* raw = key.get();
  std::unique_ptr<TElPublicKeyMaterial> adopted = factory.CreateKeyInstance(std::move(key));
  ASSERT_NE(dynamic_cast<TElDSAKeyMaterial*>(adopted.get()), nullptr);
  EXPECT_EQ(adopted->CryptoKey(), raw);
  // A SubjectPublicKeyInfo of unknown kind: openssl's EC public key loads as EC.
  const std::string spki = ShellOutput("openssl x509 -inform DER -noout -pubkey -in " + X509Fixture("kind_ec_p256.der") +
                                       " | openssl pkey -pubin -outform DER");
  // The string holds binary DER, so its size is passed along; a zero octet inside must not end it.
  std::unique_ptr<TElPublicKeyMaterial> loaded = factory.CreateKeyInstance(spki.data(), static_cast<int32_t>(spki.size()), u"");
  ASSERT_NE(dynamic_cast<TElECKeyMaterial*>(loaded.get()), nullptr);
  EXPECT_EQ(loaded->GetBits(), 256);
  const ByteArray junk{0x01, 0x02, 0x03};
  // Unreadable bytes also give null and do not throw.
  EXPECT_EQ(factory.CreateKeyInstance(junk.data(), 3, u""), nullptr);
}

// Dss-Sig-Value of an openssl DSA signature: decoded to r and s, encoded back byte for byte.
TEST(DSASignatureCodec, RoundTripsOpensslSignatures) {
  TempDir dir;
  const std::string param = dir.File("p.pem"), key = dir.File("k.pem");
  // The parameters are made first, then a key from them; both steps have to succeed for the status
  // to be 0.
  ASSERT_EQ(ShellStatus("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + param +
                        " 2>/dev/null && openssl genpkey -paramfile " + param + " -out " + key + " 2>/dev/null"),
            0);
  const std::string data = dir.Write("d.bin", BytesOf("data"));
  // DSA picks a fresh random number for each signature, so the rounds see different r and s
  // values, whose encoded lengths may differ too.
  for (int i = 0; i < 4; ++i) {
    const std::string sigText = ShellOutput("openssl dgst -sha256 -sign " + key + " " + data);
    const ByteArray sig(sigText.begin(), sigText.end());
    int32_t rSize = 0, sSize = 0;
    // Null buffers make this a size query: it returns false, yet fills in both sizes for the
    // second call. The encoder below works in the same two steps.
    EXPECT_FALSE(DecodeSignature(sig.data(), static_cast<int32_t>(sig.size()), nullptr, rSize, nullptr, sSize));
    ASSERT_GT(rSize, 0);
    ByteArray r(static_cast<size_t>(rSize)), s(static_cast<size_t>(sSize));
    ASSERT_TRUE(DecodeSignature(sig.data(), static_cast<int32_t>(sig.size()), r.data(), rSize, s.data(), sSize));
    // asn1parse prints the value of each INTEGER in hex, which gives an independent view of r and
    // s.
    const std::string parsed = RunOpensslAsn1Parse(sig);
    EXPECT_NE(parsed.find(ToHex(r)), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(ToHex(s)), std::string::npos) << parsed;
    int32_t blobSize = 0;
    EXPECT_FALSE(EncodeSignature(r.data(), rSize, s.data(), sSize, nullptr, blobSize));
    ByteArray blob(static_cast<size_t>(blobSize));
    ASSERT_TRUE(EncodeSignature(r.data(), rSize, s.data(), sSize, blob.data(), blobSize));
    EXPECT_EQ(blob, sig);
  }
  // In order: no data; r without s; an s with its length in the long form, in a SEQUENCE whose
  // stated 6 octets end before the 7 that follow; an s of 81, negative because its top bit is set;
  // and an r of 80, negative likewise.
  for (const char* bad : {"", "3003020101", "300602010102810100", "3006020101020181", "3006020180020101"}) {
    const ByteArray b = FromHex(bad);
    // The sizes start at 7 to show that a failed decode resets them. Since a size query on good
    // input returns false as well, the zero size is what tells bad input apart.
    int32_t rSize = 7, sSize = 7;
    EXPECT_FALSE(DecodeSignature(b.data(), static_cast<int32_t>(b.size()), nullptr, rSize, nullptr, sSize)) << bad;
    EXPECT_EQ(rSize, 0) << bad;
  }
}

}  // namespace
}  // namespace selvaro
