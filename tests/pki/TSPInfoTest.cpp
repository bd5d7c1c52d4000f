// The time-stamp token decoder against openssl ts -reply -text, on tokens over SHA-1, SHA-256
// and SHA-512 imprints, a reply that carries one and a rejection, and the SHA-256 token and reply
// in BER (indefinite lengths, the TSTInfo in segments), which openssl reads and verifies too.
#include <gtest/gtest.h>

#include "ValidationTestUtil.h"
#include "security/base/SBConstants.h"
#include "security/pki/SBTSPInfo.h"
#include "security/pki/SBX509.h"

namespace selvaro {
namespace {

struct Token {
  const char* file;
  bool isReply;  // a TimeStampResp, not the bare token
  const char* digest;
  int32_t algorithm;
  const char* token;  // the fixture holding the bare token
};

const Token kTokens[] = {
    {"tsp_sha1.tst", false, "sha1", SB_ALGORITHM_DGST_SHA1, "tsp_sha1.tst"},
    {"tsp_sha256.tst", false, "sha256", SB_ALGORITHM_DGST_SHA256, "tsp_sha256.tst"},
    {"tsp_sha512.tst", false, "sha512", SB_ALGORITHM_DGST_SHA512, "tsp_sha512.tst"},
    {"tsp_sha256.tsr", true, "sha256", SB_ALGORITHM_DGST_SHA256, "tsp_sha256.tst"},
    {"tsp_sha256_ber.tst", false, "sha256", SB_ALGORITHM_DGST_SHA256, "tsp_sha256_ber.tst"},
    {"tsp_sha256_ber.tsr", true, "sha256", SB_ALGORITHM_DGST_SHA256, "tsp_sha256_ber.tst"},
};

std::string OpensslTokenText(const Token& t) {
  return ShellOutput("openssl ts -reply -text -in " + ShellQuote(ValidationFixture(t.file)) +
                     (t.isReply ? "" : " -token_in") + " 2>/dev/null");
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

TEST(TSPInfo, TokensAgreeWithOpenssl) {
  for (const Token& t : kTokens) {
    SCOPED_TRACE(t.file);
    auto info = TElClientTSPInfo::Decode(ReadValidationFixture(t.file));
    ASSERT_NE(info, nullptr);
    const std::string text = OpensslTokenText(t);
    EXPECT_EQ(OidText(info->GetPolicy()), Capture(text, "Policy OID: (.*)\n"));
    EXPECT_EQ(Capture(text, "Hash Algorithm: (.*)\n"), t.digest);
    EXPECT_EQ(info->GetHashAlgorithm(), t.algorithm);
    EXPECT_EQ(ToHex(info->GetHashedMessage()), MessageData(text));
    EXPECT_EQ("0x" + SerialHex(info->GetSerialNumber()), Capture(text, "Serial number: (.*)\n"));
    EXPECT_EQ(OpensslTime(info->GetTime()), Capture(text, "Time stamp: (.*)\n"));
    const std::string nonce = Capture(text, "Nonce: (.*)\n");
    EXPECT_EQ(info->GetNonce().empty() ? "unspecified" : "0x" + SerialHex(info->GetNonce()), nonce);

    // The imprint is the digest openssl makes of the stamped message.
    const std::string digest = ShellOutput("openssl dgst -" + std::string(t.digest) + " -r " +
                                           ShellQuote(ValidationFixture("tsp_data.txt")));
    EXPECT_EQ(ToLowerHex(info->GetHashedMessage()), digest.substr(0, digest.find(' ')));
    // The imprint's DER as openssl reads it: the hash's OID, NULL parameters and the digest.
    TempDir dir;
    const std::string dump =
        ShellOutput("openssl asn1parse -inform DER -in " + ShellQuote(dir.Write("imprint.der", info->GetMessageImprint())));
    EXPECT_EQ(Capture(dump, "OBJECT +:(\\w+)"), t.digest);
    EXPECT_NE(dump.find("NULL"), std::string::npos);
    EXPECT_EQ(Capture(dump, "OCTET STRING +\\[HEX DUMP\\]:([0-9A-F]+)"), ToHex(info->GetHashedMessage()));

    // The token's certificates: the TSA's and the CA's, as openssl lists them.
    const std::string subjects = ShellOutput("openssl pkcs7 -inform DER -print_certs -noout -in " +
                                             ShellQuote(ValidationFixture(t.token)));
    const std::vector<std::string> names = CaptureAll(subjects, "subject=(.*)\n");
    ASSERT_EQ(info->GetCertificateCount(), static_cast<int32_t>(names.size()));
    for (int32_t i = 0; i < info->GetCertificateCount(); ++i)
      EXPECT_EQ(OpensslName(info->GetCertificate(i)->GetSubjectRDN()), names[static_cast<size_t>(i)]);
    const ByteSpan tsa = info->GetCertificate(0)->GetCertificateBinary();
    EXPECT_EQ(ByteArray(tsa.begin(), tsa.end()), ReadValidationFixture("tsa.der"));

    // Also out of a reply, SaveToBuffer gives the token as it came (in BER, too).
    EXPECT_EQ(info->SaveToBuffer(), ReadValidationFixture(t.token));
  }
}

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
  const std::string stamped = Capture(OpensslTokenText(kTokens[2]), "Time stamp: (.*)\n");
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
