// Loading certificates: the input forms, the size limit, TBS fields and their faults, names,
// keys, digests, copying and comparing.
#include <gtest/gtest.h>

#include <sstream>

#include "X509TestUtil.h"
#include "security/base/SBCompilerWarnings.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBX509.h"
#include "security/pki/SBX509Chain.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

// The loader takes octets, so the encoded text is handed on as bytes; no terminating zero is
// added.
ByteArray Base64Crlf(const ByteArray& der) {
  std::string text = Base64EncodeToString(der, true);
  return ByteArray(text.begin(), text.end());
}

// Each input byte becomes the low half of a UTF-16 unit with a zero high half, so "QUJ" gives 51
// 00 55 00 4A 00. This holds for ASCII input only, and no byte-order mark is written.
ByteArray Utf16Le(const ByteArray& ascii) {
  ByteArray out;
  for (uint8_t b : ascii) {
    out.push_back(b);
    out.push_back(0);
  }
  return out;
}

// Turns the outcome of a load into a number: 0 when it succeeded, otherwise the code of the
// library's own exception. An exception of another type passes through and fails the test. The
// certificate is left as the load left it, so callers can look at its state afterwards.
int32_t LoadErrorCode(TElX509Certificate& cert, const ByteArray& data) {
  try {
    cert.LoadFromBuffer(data);
  } catch (const ERadadeRadizavoError& e) {
    return e.ErrorCode();
  }
  return 0;
}

std::string Sha1Hex(const TElX509Certificate& cert) { return ToHex(DigestToArray(cert.GetHashSHA1())); }

ByteArray Sha1Of(const ByteArray& data) { return DigestToArray(HashSHA1(data)); }

// The expected digest is taken over the DER file itself, so a Base64 form passes only if it was
// decoded before the certificate was hashed and measured.
TEST(X509Load, DerBase64AndUtf16Base64GiveTheSameCertificate) {
  const ByteArray der = ReadX509Fixture("turkish_utf8.der");
  TElX509Certificate reference;
  reference.LoadFromBuffer(der);
  const std::string expected = ToHex(Sha1Of(der));
  const std::pair<const char*, ByteArray> forms[] = {
      {"DER", der},
      {"Base64 with CR LF", Base64Crlf(der)},
      {"UTF-16LE Base64", Utf16Le(Base64Crlf(der))},
  };
  for (const auto& [name, data] : forms) {
    TElX509Certificate cert;
    cert.LoadFromBuffer(data);
    EXPECT_EQ(Sha1Hex(cert), expected) << name;
    EXPECT_EQ(cert.GetCertificateSize(), static_cast<int32_t>(der.size())) << name;
    EXPECT_TRUE(cert.Equals(reference)) << name;
  }
}

// One case for each way the input can miss: wrong wrapping, undecodable text, decodable text of
// something else, and DER that is cut short or of another type. "QUJD" decodes cleanly to the
// three bytes 41 42 43, so that case fails at the certificate and not at the Base64. The last case
// is a well-formed INTEGER 5 where a SEQUENCE has to stand.
TEST(X509Load, InputThatIsNoCertificateGivesInvalidCertificateData) {
  const ByteArray der = ReadX509Fixture("two_cn.der");
  const std::string pem = "-----BEGIN CERTIFICATE-----\r\n" + Base64EncodeToString(der, true) +
                          "\r\n-----END CERTIFICATE-----\r\n";
  ByteArray oddUtf16 = Utf16Le(Base64Crlf(der));
  oddUtf16.push_back('A');  // an odd last byte: no complete UTF-16 unit
  const std::pair<const char*, ByteArray> cases[] = {
      {"PEM armour", BytesOf(pem)},
      {"Base64 that does not decode", BytesOf("QUJDRA=\r\n")},
      {"Base64 of no certificate", BytesOf("QUJD")},
      {"UTF-16 Base64 that does not decode", Utf16Le(BytesOf("QUJ"))},
      {"UTF-16 text of odd length", oddUtf16},
      {"empty input", ByteArray{}},
      {"truncated DER", ByteArray(der.begin(), der.end() - 1)},
      {"a lone INTEGER", ByteArray{0x02, 0x01, 0x05}},
  };
  for (const auto& [name, data] : cases) {
    TElX509Certificate cert;
    // All these faults share one code, so a caller can't tell from it whether the decoding or the
    // parsing failed.
    EXPECT_EQ(LoadErrorCode(cert, data), 20493) << name;
    EXPECT_EQ(cert.GetCertificateSize(), 0) << name;
  }
}

// End-of-contents octets inside the definite-length Validity: openssl refuses the certificate,
// and so do we, instead of dropping them and reading the rest.
TEST(X509Load, EndOfContentsInDefiniteContentIsRefused) {
  EXPECT_NE(ShellStatus("openssl x509 -inform DER -noout -in " + X509Fixture("eoc_in_definite.der") + " 2>/dev/null"), 0);
  TElX509Certificate cert;
  EXPECT_EQ(LoadErrorCode(cert, ReadX509Fixture("eoc_in_definite.der")), 20493);
  EXPECT_EQ(cert.GetCertificateSize(), 0);
  // The object that has just refused a certificate is used again on purpose: a failed load must
  // not keep the next one from succeeding.
  cert.LoadFromBuffer(ReadX509Fixture("v1.der"));
  EXPECT_EQ(cert.GetSubjectName().CommonName, u"Version one");
}

// The limit is inclusive: 32768 bytes load and one more is refused, with a code of its own (20494)
// that keeps "too long" apart from "not a certificate" (20493). One object serves both loads, so
// that the second has something to clear.
TEST(X509Load, SizeLimitIs32768Bytes) {
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("size_32768.der"));
  EXPECT_EQ(cert.GetCertificateSize(), 32768);
  EXPECT_EQ(cert.GetSubjectName().CommonName, u"Size limit");

  try {
    cert.LoadFromBuffer(ReadX509Fixture("size_32769.der"));
    // FAIL returns from the test, so the checks on the emptied object run only after the expected
    // exception.
    FAIL() << "a certificate of 32769 bytes loaded";
  } catch (const EElX509Error& e) {
    EXPECT_EQ(e.ErrorCode(), 20494);
    EXPECT_STREQ(e.what(), "Certificate is too long");
  }
  // The failed load leaves the object empty, not holding the previous certificate.
  EXPECT_EQ(cert.GetCertificateSize(), 0);
  EXPECT_TRUE(cert.GetSubjectName().CommonName.empty());
}

TEST(X509Load, TrailingBytesAreNotPartOfTheCertificate) {
  const ByteArray der = ReadX509Fixture("ec_p384.der");
  ByteArray withTail = der;
  // The tail is no complete element itself: after a zero octet, the SEQUENCE header 30 03
  // announces three content octets and one follows. A reader that went on past the certificate
  // would stumble over it.
  withTail.insert(withTail.end(), {0x00, 0x30, 0x03, 0xFF});
  TElX509Certificate cert;
  cert.LoadFromBuffer(withTail);
  // Size and digest both have to end where the outer DER length ends, not where the buffer does.
  EXPECT_EQ(cert.GetCertificateSize(), static_cast<int32_t>(der.size()));
  EXPECT_EQ(Sha1Hex(cert), ToHex(Sha1Of(der)));
}

// A serial is its INTEGER content: the negative 85 01 (openssl: -7AFF) is not the positive
// 00 85 01 (8501), and a serial lookup tells them apart.
TEST(X509Load, SerialNumbersKeepTheirSign) {
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("negative_serial.der"));
  // As two's complement, 85 01 is 0x8501 - 0x10000 = -0x7AFF, which is the number openssl prints
  // below.
  EXPECT_EQ(cert.GetSerialNumber(), (ByteArray{0x85, 0x01}));
  EXPECT_TRUE(cert.GetNegativeSerial());
  EXPECT_EQ(ShellOutput("openssl x509 -inform DER -noout -serial -in " + X509Fixture("negative_serial.der")),
            "serial=-7AFF\n");

  TempDir dir;
  const std::string positivePath = dir.File("positive.der");
  // 34049 is 0x8501. Its top bit is set, so DER puts a zero octet in front to keep it positive,
  // and the two serials differ in that octet alone.
  ASSERT_EQ(ShellStatus("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                        dir.File("k.pem") + " -subj /CN=Negative -set_serial 34049 -days 2 -outform DER -out " +
                        positivePath + " 2>/dev/null"),
            0);
  EXPECT_EQ(ShellOutput("openssl x509 -inform DER -noout -serial -in " + positivePath), "serial=8501\n");
  TElX509Certificate positive;
  positive.LoadFromBuffer(ReadFileBytes(positivePath));
  EXPECT_EQ(positive.GetSerialNumber(), (ByteArray{0x00, 0x85, 0x01}));
  EXPECT_FALSE(positive.GetNegativeSerial());
  EXPECT_NE(positive.GetSerialNumber(), cert.GetSerialNumber());

  // One serial to look up, with the answer expected from the negative and from the positive
  // certificate. Surplus sign octets do not matter: FF 85 01 is still the negative number and 00
  // 00 85 01 still the positive one. 7A FF is the negative serial's magnitude without its sign and
  // matches neither.
  struct Lookup {
    ByteArray serial;
    bool negative, positive;
  } lookups[] = {
      {{0x85, 0x01}, true, false},       {{0xFF, 0x85, 0x01}, true, false}, {{0x00, 0x85, 0x01}, false, true},
      {{0x00, 0x00, 0x85, 0x01}, false, true}, {{0x7A, 0xFF}, false, false},
  };
  for (const Lookup& l : lookups) {
    EXPECT_EQ(cert.SerialNumberCorresponds(l.serial), l.negative) << ToHex(l.serial);
    EXPECT_EQ(positive.SerialNumberCorresponds(l.serial), l.positive) << ToHex(l.serial);
  }

  // Loading over the negative certificate also has to reset the sign flag, which the next checks
  // show.
  cert.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  EXPECT_EQ(cert.GetSerialNumber(), (ByteArray{0x12, 0x34}));
  EXPECT_FALSE(cert.GetNegativeSerial());

  // v1 certificate: the serial is the first TBS element.
  cert.LoadFromBuffer(SetPrimitive(ReadX509Fixture("v1.der"), {0, 0}, {}));
  // The serial's content was replaced by nothing; an empty INTEGER reads as the single octet 00
  // and does not fail the load.
  EXPECT_EQ(cert.GetSerialNumber(), (ByteArray{0x00}));
  EXPECT_FALSE(cert.GetNegativeSerial());
}

TEST(X509Load, VersionRules) {
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("v1.der"));
  EXPECT_EQ(cert.GetVersion(), 1);
  cert.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  EXPECT_EQ(cert.GetVersion(), 3);

  const ByteArray v1WithExtensions = ReadX509Fixture("v1_with_extensions.der");
  // Extensions belong to version 3, so a version 1 certificate that carries them is refused by
  // default.
  EXPECT_EQ(LoadErrorCode(cert, v1WithExtensions), 20493);
  // The switch has to be set before the load, since the version is checked there. It lets the
  // extensions through but does not raise the reported version, which stays 1.
  cert.SetIgnoreVersion(true);
  cert.LoadFromBuffer(v1WithExtensions);
  EXPECT_EQ(cert.GetVersion(), 1);
  EXPECT_TRUE(cert.GetExtensions().IsIncluded(ceKeyUsage));
}

// Each case damages one time field of an otherwise good certificate, so the refusal can only come
// from that field.
TEST(X509Load, TimeFaultsAreInvalidCertificateData) {
  // turkish_utf8.der is v3: validity is TBS child 4, notBefore its first element.
  const ByteArray der = ReadX509Fixture("turkish_utf8.der");
  // The last argument, where given, sets the element's tag: 0x18 is GeneralizedTime and 0x04 OCTET
  // STRING. The OCTET STRING case holds the digits of a valid time, so its tag is the only thing
  // wrong.
  const std::pair<const char*, ByteArray> cases[] = {
      {"month 13", SetPrimitive(der, {0, 4, 0}, BytesOf("991301000000Z"))},
      {"not a number", SetPrimitive(der, {0, 4, 0}, BytesOf("99AB01000000Z"))},
      {"empty UTCTime", SetPrimitive(der, {0, 4, 0}, {})},
      {"empty GeneralizedTime", SetPrimitive(der, {0, 4, 1}, {}, 0x18)},
      {"OCTET STRING instead of a time", SetPrimitive(der, {0, 4, 0}, BytesOf("991201000000Z"), 0x04)},
      {"hour 25 in GeneralizedTime", SetPrimitive(der, {0, 4, 1}, BytesOf("20301201250000Z"), 0x18)},
  };
  for (const auto& [name, data] : cases) {
    TElX509Certificate cert;
    try {
      cert.LoadFromBuffer(data);
      // ADD_FAILURE does not leave the function, so the remaining cases still run after one has
      // failed.
      ADD_FAILURE() << name << " loaded";
    } catch (const EElCertificateError& e) {
      EXPECT_EQ(e.ErrorCode(), 20493) << name;
    } catch (const std::exception& e) {
      // An exception from deeper down, for instance from a failed number conversion, must not
      // reach the caller in place of the certificate error, so it counts as a failure here.
      ADD_FAILURE() << name << " raised a foreign error: " << e.what();
    }
  }
  // Both time forms read as UTC.
  TElX509Certificate cert;
  cert.LoadFromBuffer(SetPrimitive(der, {0, 4, 1}, BytesOf("20301231235958Z"), 0x18));
  TElDateTimeParts p = DecodeDateTime(cert.GetValidTo());
  // The six parts are all different numbers, so two fields read in each other's place would show.
  EXPECT_EQ((std::vector<int>{p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second}),
            (std::vector<int>{2030, 12, 31, 23, 59, 58}));
}

TEST(X509Names, FieldsComeFromTheAttributesInDerOrder) {
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  const TName& s = cert.GetSubjectName();
  EXPECT_EQ(s.CommonName, u"Çağrı Öztürk");
  EXPECT_EQ(s.SN, u"TCKN12345678901");
  EXPECT_EQ(s.Locality, u"İstanbul");
  EXPECT_EQ(s.Organization, u"Örnek Şirket A.Ş.");
  EXPECT_EQ(s.Country, u"TR");
  EXPECT_EQ(cert.GetIssuerName().CommonName, u"Çağrı Öztürk");
  ASSERT_EQ(cert.GetSubjectRDN().GetCount(), 5);
  EXPECT_EQ(cert.GetSubjectRDN().GetTags(3), 0x0C);   // UTF8String
  // The group is the number of the RDN an attribute stands in, counted from 0. The fifth attribute
  // is in group 4, so none of the five shares its RDN with another.
  EXPECT_EQ(cert.GetSubjectRDN().GetGroups(4), 4);

  // Reloading with a subject that has no serialNumber empties SN.
  cert.LoadFromBuffer(ReadX509Fixture("two_cn.der"));
  EXPECT_TRUE(cert.GetSubjectName().SN.empty());
  // Attributes are applied in the order they are read, so a later common name replaces an earlier
  // one.
  EXPECT_EQ(cert.GetSubjectName().CommonName, u"second");

  cert.LoadFromBuffer(ReadX509Fixture("bmp_names.der"));
  // The text fields hold UTF-16 whatever string type the certificate used; the tag kept in the RDN
  // is what still tells a BMPString from a UTF8String.
  EXPECT_EQ(cert.GetSubjectName().CommonName, u"Işık Ğ");
  EXPECT_EQ(cert.GetSubjectName().Organization, u"Ğüşöç Örnek");
  EXPECT_EQ(cert.GetSubjectRDN().GetTags(1), 0x1E);  // BMPString
}

// RSA moduli whose length is no multiple of 8: the size is the modulus' bit length, as openssl
// prints it, not eight times its byte count.
TEST(X509Keys, RsaSizeIsTheModulusBitLength) {
  TempDir dir;
  // 1025 bits take 129 bytes, which would give 1032 if bytes were counted; 2052 bits take 257
  // bytes, which would give 2056.
  for (int bits : {1025, 2052}) {
    const std::string size = std::to_string(bits);
    const std::string key = dir.File("k" + size + ".pem");
    const std::string cert = dir.File("c" + size + ".der");
    ASSERT_EQ(ShellStatus("openssl req -x509 -newkey rsa:" + size + " -nodes -keyout " + key +
                          " -subj /CN=Odd -days 2 -outform DER -out " + cert + " 2>/dev/null"),
              0);
    const std::string text = ShellOutput("openssl x509 -inform DER -noout -text -in " + cert);
    // First make sure openssl generated a key of exactly the requested length; otherwise the
    // comparison below would prove nothing.
    ASSERT_NE(text.find("Public-Key: (" + size + " bit)"), std::string::npos) << text;
    TElX509Certificate certificate;
    certificate.LoadFromBuffer(ReadFileBytes(cert));
    EXPECT_EQ(certificate.GetPublicKeySize(), bits);
    ASSERT_NE(certificate.GetKeyMaterial(), nullptr);
    EXPECT_EQ(certificate.GetKeyMaterial()->GetBits(), bits);
  }
}

// The rows are needed while the parameterized tests are registered, before any of them runs. A
// local static reads the table on first use and does not depend on the order in which globals are
// initialised.
const TestCaseTable& KeyAlgorithms() {
  static const TestCaseTable table = [] {
    TestCaseTable t = TestCaseTable::Read(X509Fixture("key_algorithms.cases"),
                                          {"name", "file", "algorithm", "bits", "can_sign", "can_encrypt", "reason"});
    // The allowed words matter to the code that uses the rows: KeyAlgorithm takes any name it does
    // not know for EC, and the test takes anything but "yes" for no. A cell such as "Yes" would
    // otherwise quietly change the expectation.
    t.RequireFilesIn("file", X509Fixture(""))
        .RequireOneOf("algorithm", {"rsa", "rsa_pss", "ec"})
        .RequireOneOf("can_sign", {"yes", "no"})
        .RequireOneOf("can_encrypt", {"yes", "no"});
    return t;
  }();
  return table;
}

// The last return stands for "ec" without testing for it and relies on the names KeyAlgorithms
// admits.
int32_t KeyAlgorithm(const std::string& name) {
  if (name == "rsa") return SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION;
  if (name == "rsa_pss") return SB_CERT_ALGORITHM_ID_RSAPSS;
  return SB_CERT_ALGORITHM_EC;
}

// Carries no state of its own; each table row becomes one test, which loads its own certificate.
class X509KeyAlgorithm : public ::testing::TestWithParam<TestCase> {};

TEST_P(X509KeyAlgorithm, SizeAndUses) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture(c["file"]));
  EXPECT_EQ(cert.GetPublicKeyAlgorithm(), KeyAlgorithm(c["algorithm"]));
  // The size is compared as text, so the bits column has to hold a plain decimal number without
  // leading zeros or spaces.
  EXPECT_EQ(std::to_string(cert.GetPublicKeySize()), c["bits"]);
  EXPECT_EQ(cert.GetCanSign(), c["can_sign"] == "yes");
  EXPECT_EQ(cert.GetCanEncrypt(), c["can_encrypt"] == "yes");
  EXPECT_FALSE(cert.GetPrivateKeyExists());
}

INSTANTIATE_TEST_SUITE_P(Table, X509KeyAlgorithm, ::testing::ValuesIn(KeyAlgorithms().Rows()), TestCaseName());

TEST(X509Keys, UnknownKeyAlgorithmLoadsWithoutKey) {
  // turkish_utf8.der (v3): SPKI is TBS child 6, its algorithm OID at {0, 6, 0, 0}.
  const ByteArray der = SetPrimitive(ReadX509Fixture("turkish_utf8.der"), {0, 6, 0, 0}, {0x2A, 0x03, 0x04});
  TElX509Certificate cert;
  cert.LoadFromBuffer(der);
  EXPECT_EQ(cert.GetPublicKeyAlgorithm(), 0x7FFF);
  EXPECT_EQ(cert.GetPublicKeyAlgorithmIdentifier(), nullptr);
  EXPECT_EQ(cert.GetPublicKeySize(), 0);
  EXPECT_FALSE(cert.GetPrivateKeyExists());
  int32_t m = 0, e = 0;
  EXPECT_FALSE(cert.GetRSAParams(nullptr, m, e, nullptr));

  // Key bits that are not DER fail the load unless the key is EC.
  const ByteArray badBits = SetPrimitive(ReadX509Fixture("turkish_utf8.der"), {0, 6, 1}, {0x00, 0x04, 0x01});
  EXPECT_EQ(LoadErrorCode(cert, badBits), 20493);
  // An EC point is not parsed as DER, but it has to consist of whole octets: the leading 01
  // declares one unused bit, and that is refused.
  const ByteArray unusedBits = SetPrimitive(ReadX509Fixture("ec_p384.der"), {0, 6, 1}, {0x01, 0x04, 0x01});
  EXPECT_EQ(LoadErrorCode(cert, unusedBits), 20493);
}

TEST(X509Keys, RsaParamsAgreeWithOpenssl) {
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  int32_t modulusSize = 0, exponentSize = 0;
  // Asked with null buffers, the call returns false and reports the sizes needed; 256 bytes are
  // the 2048-bit modulus.
  ASSERT_FALSE(cert.GetRSAParams(nullptr, modulusSize, exponentSize, nullptr));
  ASSERT_EQ(modulusSize, 256);
  ASSERT_EQ(exponentSize, 3);
  ByteArray modulus(static_cast<size_t>(modulusSize)), exponent(static_cast<size_t>(exponentSize));
  int32_t tooSmall = 2;
  // One buffer that is too small fails the whole call, even though the modulus would fit, and the
  // size passed in is corrected from 2 to 3.
  EXPECT_FALSE(cert.GetRSAParams(modulus.data(), modulusSize, tooSmall, exponent.data()));
  EXPECT_EQ(tooSmall, 3);
  ASSERT_TRUE(cert.GetRSAParams(modulus.data(), modulusSize, exponentSize, exponent.data()));
  std::string out = ShellOutput("openssl x509 -inform DER -noout -modulus -in '" + X509Fixture("turkish_utf8.der") + "'");
  EXPECT_EQ("Modulus=" + ToHex(modulus) + "\n", out);
  EXPECT_EQ(exponent, (ByteArray{0x01, 0x00, 0x01}));

  TElX509Certificate ec;
  ec.LoadFromBuffer(ReadX509Fixture("ec_p384.der"));
  // For a key that is not RSA the sizes are left alone. The odd starting values 7 and 9 would give
  // away any write, which zeros might hide.
  int32_t m = 7, e = 9;
  EXPECT_FALSE(ec.GetRSAParams(nullptr, m, e, nullptr));
  EXPECT_EQ(m, 7);
  EXPECT_EQ(e, 9);
}

TEST(X509Keys, RsaKeyMaterialCarriesThePrivateKeyWhenAsked) {
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  ASSERT_NE(cert.GetKeyMaterial(), nullptr);
  EXPECT_EQ(cert.GetKeyMaterial()->GetBits(), 2048);
  EXPECT_FALSE(cert.GetPrivateKeyExists());
  int32_t size = 0;
  EXPECT_FALSE(cert.SaveKeyToBuffer(nullptr, size));

  const ByteArray pkcs1 = ReadX509Fixture("turkish_utf8.key.der");
  cert.LoadKeyFromBuffer(pkcs1.data(), static_cast<int32_t>(pkcs1.size()));
  EXPECT_TRUE(cert.GetPrivateKeyExists());
  // Reset, so that the size above zero further down can only come from this call.
  size = 0;
  EXPECT_FALSE(cert.SaveKeyToBuffer(nullptr, size));
  ASSERT_GT(size, 0);
  ByteArray saved(static_cast<size_t>(size));
  ASSERT_TRUE(cert.SaveKeyToBuffer(saved.data(), size));
  // The second call sets size to the number of bytes it wrote, which may be less than the first
  // call asked for, so the buffer is cut to it.
  saved.resize(static_cast<size_t>(size));
  EXPECT_EQ(ToHex(saved), ToHex(pkcs1));  // the PKCS#1 encoding openssl wrote

  TElX509Certificate withKey, withoutKey;
  cert.Clone(&withKey, true);
  cert.Clone(&withoutKey, false);
  EXPECT_TRUE(withKey.GetPrivateKeyExists());
  EXPECT_FALSE(withoutKey.GetPrivateKeyExists());
  EXPECT_TRUE(cert.GetPrivateKeyExists());  // clearing the copy's secret leaves the source alone
  ASSERT_NE(withoutKey.GetKeyMaterial(), nullptr);
  // Leaving out the private key takes only the secret part away; the copy still has its public key
  // material.
  EXPECT_EQ(withoutKey.GetPublicKeySize(), 2048);

  cert.LoadKeyFromBuffer(nullptr, 0);  // no data: only clears the secret part
  EXPECT_FALSE(cert.GetPrivateKeyExists());

  // An EC certificate's key material holds the public key only: nothing to save.
  TElX509Certificate ec;
  ec.LoadFromBuffer(ReadX509Fixture("ec_p384.der"));
  ASSERT_NE(ec.GetKeyMaterial(), nullptr);
  EXPECT_FALSE(ec.GetPrivateKeyExists());
  EXPECT_FALSE(ec.SaveKeyToBuffer(nullptr, size));
}

TEST(X509Keys, PrivateKeyThroughStreams) {
  const ByteArray pkcs1 = ReadX509Fixture("turkish_utf8.key.der");
  const std::string keyBytes(pkcs1.begin(), pkcs1.end());
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));

  std::ostringstream none;
  EXPECT_FALSE(cert.SaveKeyToStream(none));  // no private key: nothing written
  EXPECT_TRUE(none.str().empty());

  // Count 0: the rest of the stream, from where it stands.
  std::istringstream whole("skip" + keyBytes);
  // Moves past the four letters of "skip". The load has to begin at the stream's current position
  // and not rewind.
  whole.seekg(4);
  cert.LoadKeyFromStream(whole);
  ASSERT_TRUE(cert.GetPrivateKeyExists());
  std::ostringstream saved;
  ASSERT_TRUE(cert.SaveKeyToStream(saved));
  EXPECT_EQ(saved.str(), keyBytes);

  // An empty rest hands nothing on, so the secret part stays.
  cert.LoadKeyFromStream(whole);
  // This differs from LoadKeyFromBuffer with null and 0, which clears the private key: a stream
  // already at its end leaves the key as it was.
  EXPECT_TRUE(cert.GetPrivateKeyExists());

  // A count reads that many bytes and leaves what follows in the stream.
  TElX509Certificate counted;
  counted.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  std::istringstream withTail(keyBytes + "tail");
  // The count is exactly the key's length. Reading more would swallow the tail, and running into
  // the end of the stream would make the extraction below fail.
  counted.LoadKeyFromStream(withTail, static_cast<int32_t>(pkcs1.size()));
  EXPECT_TRUE(counted.GetPrivateKeyExists());
  std::string rest;
  withTail >> rest;
  EXPECT_EQ(rest, "tail");

  // Base64 text through a stream, with a count beyond its end: only what remains is read.
  const std::string base64 = Base64EncodeToString(pkcs1, true);
  TElX509Certificate fromText;
  fromText.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  std::istringstream text(base64);
  fromText.LoadKeyFromStream(text, static_cast<int32_t>(base64.size()) + 100);
  std::ostringstream again;
  ASSERT_TRUE(fromText.SaveKeyToStream(again));
  EXPECT_EQ(again.str(), keyBytes);

  // An EC certificate's key material takes no private key: an RSA key is refused, clearly.
  TElX509Certificate ec;
  ec.LoadFromBuffer(ReadX509Fixture("ec_p384.der"));
  std::istringstream forEc(keyBytes);
  // The refusal comes as an exception and the certificate stays without a private key, so saving
  // afterwards returns false.
  EXPECT_EQ(MessageOf([&] { ec.LoadKeyFromStream(forEc); }), "Unsupported operation");
  EXPECT_FALSE(ec.GetPrivateKeyExists());
  std::ostringstream ecOut;
  EXPECT_FALSE(ec.SaveKeyToStream(ecOut));
}

TEST(X509Digests, KeyDigestsAgreeWithOpenssl) {
  for (const char* file : {"turkish_utf8.der", "ec_p384.der"}) {
    TElX509Certificate cert;
    cert.LoadFromBuffer(ReadX509Fixture(file));
    std::string path = X509Fixture(file);
    // openssl extracts the public key as PEM, turns it into DER and hashes that, so the expected
    // value covers the whole SubjectPublicKeyInfo, algorithm identifier included.
    std::string spkiSha1 = ShellOutput("openssl x509 -inform DER -in '" + path +
                                      "' -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha1 -r");
    EXPECT_EQ(ToHex(DigestToArray(cert.GetZIPCertIdentifier())), [&] {
      // With -r the digest comes first on the line, as 40 hex digits in lower case. ToHex writes
      // upper case, so they are converted before the comparison.
      std::string h = spkiSha1.substr(0, 40);
      for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return h;
    }()) << file;
  }
  // RSA: the digest of the modulus without leading zeros; EC: of the BIT STRING content.
  TElX509Certificate rsa;
  rsa.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  int32_t m = 0, e = 0;
  // The result is ignored because this call is expected to return false; only the sizes it sets
  // are used, to allocate the buffers for the second call.
  rsa.GetRSAParams(nullptr, m, e, nullptr);
  ByteArray modulus(static_cast<size_t>(m)), exponent(static_cast<size_t>(e));
  rsa.GetRSAParams(modulus.data(), m, e, exponent.data());
  EXPECT_EQ(DigestToArray(rsa.GetKeyHashSHA1()), Sha1Of(modulus));
  TElX509Certificate ec;
  ec.LoadFromBuffer(ReadX509Fixture("ec_p384.der"));
  // The zero is the octet that counts unused bits at the start of the BIT STRING. The public key
  // blob leaves it out but the digest covers it, so it is put back here.
  ByteArray raw{0x00};
  ByteArray blob = ec.GetPublicKeyBlob();
  raw.insert(raw.end(), blob.begin(), blob.end());
  EXPECT_EQ(DigestToArray(ec.GetKeyHashSHA1()), Sha1Of(raw));
  // One format octet and two coordinates of 48 bytes each: 1 + 2 * 48 = 97. The leading 04 marks
  // the uncompressed form.
  EXPECT_EQ(blob.size(), 97u);  // uncompressed P-384 point
  EXPECT_EQ(blob[0], 0x04);
}

TEST(X509Compare, SameCertificateComparesTheWholeToBeSignedPart) {
  const ByteArray der = ReadX509Fixture("turkish_utf8.der");
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(der));
  const TElASN1CustomTag* tbs = ElementAt(tree, {0});
  // Offset plus size is the position just behind the to-be-signed part, so the octet at tbsEnd - 1
  // is the last one the comparison has to cover.
  const size_t tbsEnd = static_cast<size_t>(tbs->GetTagOffset() + tbs->GetTagSize());

  ByteArray lastTbsByte = der;  // the last octet of the authority key identifier
  lastTbsByte[tbsEnd - 1] ^= 0x01;
  ByteArray lastSignatureByte = der;
  SELVARO_GCC_IGNORE("-Wstringop-overflow")  // GCC 12 at -O3 loses that this copy of der is not empty
  lastSignatureByte.back() ^= 0x01;
  SELVARO_GCC_IGNORE_END

  TElX509Certificate a, b, c;
  a.LoadFromBuffer(der);
  // The altered certificate still loads although its signature no longer fits: loading parses the
  // certificate and does not verify it.
  b.LoadFromBuffer(lastTbsByte);
  c.LoadFromBuffer(lastSignatureByte);
  EXPECT_FALSE(a.SameCertificate(b));
  EXPECT_FALSE(a.Equals(b));
  // Another signature over the same TBS is the same certificate, but not an equal one.
  EXPECT_TRUE(a.SameCertificate(c));
  EXPECT_FALSE(a.Equals(c));

  TElX509Certificate empty;
  // An object with nothing loaded is not the same certificate as a loaded one.
  EXPECT_FALSE(empty.SameCertificate(a));
}

// FBelongsTo follows the second argument of Clone, and Assign behaves like Clone with true. No
// private key is loaded here, so it is the request for the key that decides, not its presence. The
// storage name is copied either way and the PKCS#11 label in none of the copies.
TEST(X509Copy, CloneCarriesTheOriginOnlyWithThePrivateKey) {
  TElX509Certificate source;
  source.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  source.FBelongsTo = 2;
  source.FStorageName = u"token";
  source.FPKCS11Label = u"label";

  TElX509Certificate withKey, withoutKey, assigned;
  source.Clone(&withKey, true);
  source.Clone(&withoutKey, false);
  assigned.Assign(source);
  for (TElX509Certificate* copy : {&withKey, &withoutKey, &assigned}) {
    EXPECT_TRUE(copy->Equals(source));
    EXPECT_TRUE(copy->SameCertificate(source));
    EXPECT_EQ(copy->GetStorageName(), u"token");
    EXPECT_TRUE(copy->GetPKCS11Label().empty());
  }
  EXPECT_EQ(withKey.GetBelongsTo(), 2);
  EXPECT_EQ(assigned.GetBelongsTo(), 2);
  EXPECT_EQ(withoutKey.GetBelongsTo(), 0);

  TElX509Certificate empty, target;
  target.LoadFromBuffer(ReadX509Fixture("two_cn.der"));
  empty.Clone(&target, true);  // nothing loaded: nothing happens
  // Cloning from an empty object is no way to clear the target: it keeps the certificate it had.
  EXPECT_EQ(target.GetSubjectName().CommonName, u"second");
}

TEST(X509Copy, ACertificateWithoutKeyMaterialCopiesWithoutOrigin) {
  // A key of unknown kind gets no key material: a copy has none either, and so carries no origin.
  TElX509Certificate source;
  source.LoadFromBuffer(SetPrimitive(ReadX509Fixture("turkish_utf8.der"), {0, 6, 0, 0}, {0x2A, 0x03, 0x04}));
  ASSERT_EQ(source.GetKeyMaterial(), nullptr);
  source.FBelongsTo = 2;
  TElX509CertificateChain chain;
  source.SetChain(&chain);

  TElX509Certificate withKey, assigned;
  // The copy starts with an origin of its own, so the 0 expected below shows that Clone resets the
  // field and does not merely leave it untouched.
  withKey.FBelongsTo = 1;
  source.Clone(&withKey, true);
  assigned.Assign(source);
  for (TElX509Certificate* copy : {&withKey, &assigned}) {
    EXPECT_EQ(copy->GetBelongsTo(), 0);
    EXPECT_EQ(copy->GetKeyMaterial(), nullptr);
    EXPECT_EQ(copy->GetPublicKeySize(), 0);
    // The chain is shared by pointer: the copies refer to the same object and do not duplicate it,
    // with or without key material.
    EXPECT_EQ(copy->GetChain(), &chain);
    EXPECT_TRUE(copy->Equals(source));
  }

  // An RSA copy keeps the origin with the private-key binding, and the chain reference.
  TElX509Certificate rsa, rsaCopy;
  rsa.LoadFromBuffer(ReadX509Fixture("turkish_utf8.der"));
  rsa.FBelongsTo = 1;
  rsa.Clone(&rsaCopy, true);
  EXPECT_EQ(rsaCopy.GetBelongsTo(), 1);
  EXPECT_EQ(rsaCopy.GetChain(), nullptr);
  ASSERT_NE(rsaCopy.GetKeyMaterial(), nullptr);
  // The copy gets a key object of its own, so that changing the private part of one certificate
  // does not reach the other.
  EXPECT_NE(rsaCopy.GetKeyMaterial(), rsa.GetKeyMaterial());
}

TEST(X509Copy, SaveToBufferUsesTheTwoCallProtocol) {
  const ByteArray der = ReadX509Fixture("ec_p384.der");
  TElX509Certificate cert;
  cert.LoadFromBuffer(der);
  int32_t size = 0;
  EXPECT_FALSE(cert.SaveToBuffer(nullptr, size));
  EXPECT_EQ(size, static_cast<int32_t>(der.size()));
  ByteArray out(static_cast<size_t>(size));
  EXPECT_TRUE(cert.SaveToBuffer(out.data(), size));
  EXPECT_EQ(out, der);
  int32_t blobSize = 1;
  uint8_t one = 0;
  // A buffer that is too small is handled like a missing one: the call returns false and puts the
  // needed size, 97, into blobSize.
  EXPECT_FALSE(cert.GetPublicKeyBlob(&one, blobSize));
  EXPECT_EQ(blobSize, 97);
}

// The sniff looks at characters only. Line breaks may stand even between two padding signs, and
// zero octets may follow complete padding, but a space, a third "=" or data after a "=" ends it.
// Empty text passes here, although loading an empty buffer fails.
TEST(X509Sniff, Base64Rules) {
  struct Case {
    std::string text;
    bool base64;
  };
  // The texts with zero octets need the explicit length; built from the bare literal, the string
  // would end at the first zero.
  const Case cases[] = {
      {"", true},           {"QUJD", true},       {"QQ==\r\n", true},  {std::string("QQ==\0\0", 6), true},
      {"QQ=\r\n=", true},   {"QQ===", false},     {"QQ=A", false},     {std::string("QQ\0", 3), false},
      {"QU JD", false},     {"QUJD-", false},     {"\x80QUJD", false}, {"a+/9", true},
  };
  for (const Case& c : cases) {
    ByteArray bytes = BytesOf(c.text);
    EXPECT_EQ(TElX509Certificate::IsBase64Sequence(bytes.data(), bytes.size()), c.base64) << c.text;
    // The UTF-16 check has to give the same verdict for the same characters, so each text is
    // widened and tried again.
    ByteArray wide = Utf16Le(bytes);
    EXPECT_EQ(TElX509Certificate::IsBase64UnicodeSequence(wide.data(), wide.size()), c.base64) << c.text;
  }
  // The first unit is 0x0151: its low byte is a Base64 letter, but its high byte is not zero, so
  // looking at every second byte is not enough.
  const ByteArray highByte{'Q', 0x01, 'Q', 0x00};
  EXPECT_FALSE(TElX509Certificate::IsBase64UnicodeSequence(highByte.data(), highByte.size()));
  // Three bytes are one whole unit and half of another, so the length alone rules this input out.
  const ByteArray odd{'Q', 0x00, 'Q'};
  EXPECT_FALSE(TElX509Certificate::IsBase64UnicodeSequence(odd.data(), odd.size()));
}

}  // namespace
}  // namespace selvaro
