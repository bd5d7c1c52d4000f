// The time-stamp token decoder against openssl ts -reply -text, on tokens over SHA-1, SHA-256
// and SHA-512 imprints, a reply that carries one and a rejection, and the SHA-256 token and reply
// in BER (indefinite lengths, the TSTInfo in segments), which openssl reads and verifies too.
#include <gtest/gtest.h>

#include "ValidationTestUtil.h"
#include "security/base/SBConstants.h"
#include "security/pki/SBTSPInfo.h"
#include "security/pki/SBX509.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

const TestCaseTable& Tokens() {
  static const TestCaseTable table = [] {
    TestCaseTable t =
        TestCaseTable::Read(ValidationFixture("tsp_tokens.cases"), {"name", "file", "form", "digest", "token", "reason"});
    t.RequireFilesIn("file", ValidationFixture(""))
        .RequireFilesIn("token", ValidationFixture(""))
        .RequireOneOf("form", {"token", "reply"})
        .RequireOneOf("digest", {"sha1", "sha256", "sha512"});
    return t;
  }();
  return table;
}

int32_t DigestAlgorithm(const std::string& digest) {
  if (digest == "sha1") return SB_ALGORITHM_DGST_SHA1;
  if (digest == "sha256") return SB_ALGORITHM_DGST_SHA256;
  return SB_ALGORITHM_DGST_SHA512;
}

std::string OpensslTokenText(const TestCase& t) {
  return ShellOutput("openssl ts -reply -text -in " + ShellQuote(ValidationFixture(t["file"])) +
                     (t["form"] == "reply" ? "" : " -token_in") + " 2>/dev/null");
}

// The hex of openssl's "Message data:" dump.
std::string MessageData(const std::string& text) {
  std::string hex;
  const size_t from = text.find("Message data:");
  for (const std::string& row : CaptureAll(text.substr(from, text.find("Serial number:") - from),
                                           "\n +[0-9a-f]{4} - ([0-9a-f -]+?)   "))
    for (char c : row)
      if (c != ' ' && c != '-') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

class TSPInfoToken : public ::testing::TestWithParam<TestCase> {};

TEST_P(TSPInfoToken, AgreesWithOpenssl) {
  const TestCase& t = GetParam();
  SCOPED_TRACE(t.Trace());
  auto info = TElClientTSPInfo::Decode(ReadValidationFixture(t["file"]));
  ASSERT_NE(info, nullptr);
  const std::string text = OpensslTokenText(t);
  EXPECT_EQ(OidText(info->GetPolicy()), Capture(text, "Policy OID: (.*)\n"));
  EXPECT_EQ(Capture(text, "Hash Algorithm: (.*)\n"), t["digest"]);
  EXPECT_EQ(info->GetHashAlgorithm(), DigestAlgorithm(t["digest"]));
  EXPECT_EQ(ToHex(info->GetHashedMessage()), MessageData(text));
  EXPECT_EQ("0x" + SerialHex(info->GetSerialNumber()), Capture(text, "Serial number: (.*)\n"));
  EXPECT_EQ(OpensslTime(info->GetTime()), Capture(text, "Time stamp: (.*)\n"));
  const std::string nonce = Capture(text, "Nonce: (.*)\n");
  EXPECT_EQ(info->GetNonce().empty() ? "unspecified" : "0x" + SerialHex(info->GetNonce()), nonce);

  // The imprint is the digest openssl makes of the stamped message.
  const std::string digest = ShellOutput("openssl dgst -" + t["digest"] + " -r " +
                                         ShellQuote(ValidationFixture("tsp_data.txt")));
  EXPECT_EQ(ToLowerHex(info->GetHashedMessage()), digest.substr(0, digest.find(' ')));
  // The imprint's DER as openssl reads it: the hash's OID, NULL parameters and the digest.
  TempDir dir;
  const std::string dump =
      ShellOutput("openssl asn1parse -inform DER -in " + ShellQuote(dir.Write("imprint.der", info->GetMessageImprint())));
  EXPECT_EQ(Capture(dump, "OBJECT +:(\\w+)"), t["digest"]);
  EXPECT_NE(dump.find("NULL"), std::string::npos);
  EXPECT_EQ(Capture(dump, "OCTET STRING +\\[HEX DUMP\\]:([0-9A-F]+)"), ToHex(info->GetHashedMessage()));

  // The token's certificates: the TSA's and the CA's, as openssl lists them.
  const std::string subjects = ShellOutput("openssl pkcs7 -inform DER -print_certs -noout -in " +
                                           ShellQuote(ValidationFixture(t["token"])));
  const std::vector<std::string> names = CaptureAll(subjects, "subject=(.*)\n");
  ASSERT_EQ(info->GetCertificateCount(), static_cast<int32_t>(names.size()));
  for (int32_t i = 0; i < info->GetCertificateCount(); ++i)
    EXPECT_EQ(OpensslName(info->GetCertificate(i)->GetSubjectRDN()), names[static_cast<size_t>(i)]);
  const ByteSpan tsa = info->GetCertificate(0)->GetCertificateBinary();
  EXPECT_EQ(ByteArray(tsa.begin(), tsa.end()), ReadValidationFixture("tsa.der"));

  // Also out of a reply, SaveToBuffer gives the token as it came (in BER, too).
  EXPECT_EQ(info->SaveToBuffer(), ReadValidationFixture(t["token"]));
}

INSTANTIATE_TEST_SUITE_P(Table, TSPInfoToken, ::testing::ValuesIn(Tokens().Rows()), TestCaseName());

// The BER token says what the DER one it was made from says; its imprint reads as DER.
TEST(TSPInfo, BERTokenReadsAsItsDERForm) {
  auto der = TElClientTSPInfo::Decode(ReadValidationFixture("tsp_sha256.tst"));
  auto ber = TElClientTSPInfo::Decode(ReadValidationFixture("tsp_sha256_ber.tst"));
  ASSERT_NE(der, nullptr);
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(ReadValidationFixture("tsp_sha256_ber.tst").at(1), 0x80);
  EXPECT_EQ(ber->GetMessageImprint(), der->GetMessageImprint());
  EXPECT_EQ(ber->GetSerialNumber(), der->GetSerialNumber());
  EXPECT_EQ(ber->GetTime(), der->GetTime());
  EXPECT_EQ(ber->GetNonce(), der->GetNonce());
  EXPECT_EQ(ber->GetPolicy(), der->GetPolicy());
  ASSERT_EQ(ber->GetCertificateCount(), der->GetCertificateCount());
  // Truncated anywhere, the BER token reads as nothing, never past its end.
  const ByteArray bytes = ReadValidationFixture("tsp_sha256_ber.tst");
  for (size_t size = 0; size < bytes.size(); ++size)
    EXPECT_EQ(TElClientTSPInfo::Decode(ByteSpan(bytes.data(), size)), nullptr) << size;
}

TEST(TSPInfo, MillisecondsOfTheGenerationTime) {
  auto info = TElClientTSPInfo::Decode(ReadValidationFixture("tsp_sha512.tst"));
  ASSERT_NE(info, nullptr);
  const std::string stamped = Capture(OpensslTokenText(Tokens().Row("sha512_token")), "Time stamp: (.*)\n");
  ASSERT_NE(stamped.find('.'), std::string::npos) << "the fixture's TSA writes milliseconds";
  EXPECT_EQ(OpensslTime(info->GetTime()), stamped);
}

TEST(TSPInfo, RejectionGivesNil) {
  const ByteArray reply = ReadValidationFixture("tsp_rejected.tsr");
  EXPECT_NE(ShellOutput("openssl ts -reply -text -in " + ShellQuote(ValidationFixture("tsp_rejected.tsr")))
                .find("Status: Rejected."),
            std::string::npos);
  EXPECT_EQ(TElClientTSPInfo::Decode(reply), nullptr);
  TElClientTSPInfo info;
  ASSERT_TRUE(info.LoadFromBuffer(ReadValidationFixture("tsp_sha1.tst")));
  EXPECT_FALSE(info.LoadFromBuffer(reply));
  EXPECT_TRUE(info.SaveToBuffer().empty());
  EXPECT_TRUE(info.GetMessageImprint().empty());
  EXPECT_EQ(info.GetCertificateCount(), 0);
}

}  // namespace
}  // namespace selvaro
