// The OCSP response reader against openssl ocsp -resp_text on answers by name and by key hash,
// and on a refusal.
#include <gtest/gtest.h>

#include <sstream>

#include "ValidationTestUtil.h"
#include "security/asn1/SBDERReader.h"
#include "security/base/SBConstants.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/pki/SBX509.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

// -noverify keeps openssl from checking the signature, so the comparison is about parsing alone.
// Stderr is folded into the text, so a message is found whichever stream openssl writes it to.
std::string OpensslResponseText(const std::string& file) {
  return ShellOutput("openssl ocsp -noverify -resp_text -respin " + ShellQuote(ValidationFixture(file)) + " 2>&1");
}

// An answer the reader refuses throws out of here and fails the calling test, so use this for
// fixtures that must load.
std::unique_ptr<TElOCSPResponse> LoadResponse(const std::string& file) {
  auto response = std::make_unique<TElOCSPResponse>();
  response->LoadFromBuffer(ReadValidationFixture(file));
  return response;
}

const char* StatusText(TSBOCSPCertificateStatus status) {
  switch (status) {
    case csGood: return "good";
    case csRevoked: return "revoked";
    // Any value other than good or revoked lands here, so a wrong enumerator would still print as
    // "unknown". That is why AgreesWithOpenssl also compares the enumerators themselves.
    default: return "unknown";
  }
}

// One single response as openssl prints it (only the lines the reader gives).
std::string SingleText(const TElOCSPSingleResponse& r) {
  std::ostringstream out;
  // The labels and their order must match openssl's, because the whole block is compared as one
  // string. An algorithm other than SHA-1 prints as "?", which OpensslResponseView imitates on its
  // side.
  out << "Hash Algorithm: " << (r.HashAlgorithm == SB_ALGORITHM_DGST_SHA1 ? "sha1" : "?") << "\n"
      << "Issuer Name Hash: " << ToHex(r.IssuerNameHash) << "\n"
      << "Issuer Key Hash: " << ToHex(r.IssuerKeyHash) << "\n"
      << "Serial Number: " << SerialHex(r.SerialNumber) << "\n"
      << "Cert Status: " << StatusText(r.CertStatus) << "\n";
  if (r.CertStatus == csRevoked) out << "Revocation Time: " << OpensslTime(r.RevocationTime) << "\n";
  out << "This Update: " << OpensslTime(r.ThisUpdate) << "\n";
  // Zero stands for an absent nextUpdate, for which openssl prints no line either.
  if (r.NextUpdate != 0) out << "Next Update: " << OpensslTime(r.NextUpdate) << "\n";
  return out.str();
}

// openssl's lines of the same fields, block by block.
std::vector<std::string> OpensslSingles(const std::string& text) {
  std::vector<std::string> blocks;
  // Group 1 is the label and group 2 the value. The indentation stays outside both, so "    Cert
  // Status: good" is rebuilt as "Cert Status: good", the form SingleText writes.
  const std::regex field(
      "^\\s*(Hash Algorithm|Issuer Name Hash|Issuer Key Hash|Serial Number|Cert Status|Revocation Time|This Update|"
      "Next Update): (.*)$");
  // The single responses come before the signature. Cutting there keeps the fields of a printed
  // responder certificate, such as its own serial number, out of the last block. Without the
  // marker, find gives npos and the whole text is read.
  std::istringstream in(text.substr(0, text.find("Signature Algorithm:")));
  for (std::string line; std::getline(in, line);) {
    // Each "Certificate ID:" line opens a new block. Matching lines before the first one are
    // dropped by the empty check below, which also guards back() on an empty vector.
    if (line.find("Certificate ID:") != std::string::npos) blocks.emplace_back();
    std::smatch m;
    if (!blocks.empty() && std::regex_match(line, m, field)) blocks.back() += m[1].str() + ": " + m[2].str() + "\n";
  }
  return blocks;
}

const TestCaseTable& BasicResponses() {
  // Read once, on the first call, and shared by later ones.
  static const TestCaseTable table = [] {
    TestCaseTable t = TestCaseTable::Read(ValidationFixture("ocsp_responses.cases"),
                                          {"name", "file", "responder", "certificates", "reason"});
    // The responder column is held to two words because the test treats everything but "key_hash"
    // as "name"; a misspelt word would otherwise run the wrong branch.
    t.RequireFilesIn("file", ValidationFixture("")).RequireOneOf("responder", {"name", "key_hash"});
    return t;
  }();
  return table;
}

class OCSPBasicResponse : public ::testing::TestWithParam<TestCase> {};

// Compares the header fields with openssl's text first, then the single responses block by block,
// then the certificates, and last the saved bytes.
TEST_P(OCSPBasicResponse, AgreesWithOpenssl) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  auto response = LoadResponse(c["file"]);
  const std::string text = OpensslResponseText(c["file"]);
  EXPECT_EQ(Capture(text, "OCSP Response Status: successful \\((0x0)\\)"), "0x0");
  EXPECT_EQ(response->GetResponseStatus(), orsSuccessful);
  EXPECT_TRUE(response->GetIsBasic());
  // This is id-pkix-ocsp-basic, the response type whose content is a BasicOCSPResponse.
  EXPECT_EQ(OidText(response->GetResponseType()), "1.3.6.1.5.5.7.48.1.1");
  const std::string responder = Capture(text, "Responder Id: (.*)\n");
  // The responder ID is a choice of name or key hash, so the form not used must stay empty in the
  // reader.
  if (c["responder"] == "key_hash") {
    EXPECT_EQ(response->GetResponderName().GetCount(), 0);
    EXPECT_EQ(ToHex(response->GetResponderKeyHash()), responder);
  } else {
    EXPECT_TRUE(response->GetResponderKeyHash().empty());
    EXPECT_EQ(OpensslName(response->GetResponderName()), responder);
  }
  EXPECT_EQ(OpensslTime(response->GetProducedAt()), Capture(text, "Produced At: (.*)\n"));
  // sha256WithRSAEncryption.
  EXPECT_EQ(OidText(response->GetSignatureAlgorithm()), "1.2.840.113549.1.1.11");

  const std::vector<std::string> expected = OpensslSingles(text);
  // The counts must agree before the loop, which indexes expected by the reader's count.
  ASSERT_EQ(response->GetResponseCount(), static_cast<int32_t>(expected.size()));
  for (int32_t i = 0; i < response->GetResponseCount(); ++i)
    EXPECT_EQ(SingleText(response->GetResponse(i)), expected[static_cast<size_t>(i)]);
  // One answer of each status, in the order asked.
  ASSERT_EQ(response->GetResponseCount(), 3);
  EXPECT_EQ(response->GetResponse(0).CertStatus, csGood);
  EXPECT_EQ(response->GetResponse(1).CertStatus, csRevoked);
  EXPECT_EQ(response->GetResponse(2).CertStatus, csUnknown);

  // The responder's certificate travels in the answer by name only.
  ASSERT_EQ(std::to_string(response->GetCertificateCount()), c["certificates"]);
  // An answer by key hash carries no certificate, so GetCertificate(0) is reached only when there
  // is one.
  if (response->GetCertificateCount() > 0) {
    // The span is copied into a ByteArray to be comparable with the fixture's bytes.
    const ByteSpan der = response->GetCertificate(0)->GetCertificateBinary();
    EXPECT_EQ(ByteArray(der.begin(), der.end()), ReadValidationFixture("ocsp.der"));
  }
  EXPECT_EQ(response->SaveToBuffer(), ReadValidationFixture(c["file"]));
}

INSTANTIATE_TEST_SUITE_P(Table, OCSPBasicResponse, ::testing::ValuesIn(BasicResponses().Rows()), TestCaseName());

// Ties two fixtures together: ocsp_key.der must name the key of ocsp.der, so replacing one of them
// means making the other again.
TEST(OCSPResponse, ResponderKeyHashIsTheResponderKeysSHA1) {
  auto response = LoadResponse("ocsp_key.der");
  TElX509Certificate responder;
  responder.LoadFromBuffer(ReadValidationFixture("ocsp.der"));
  // openssl: SHA-1 over the subjectPublicKey BIT STRING's key octets.
  const std::string keyHash = ShellOutput(
      "openssl x509 -inform DER -in " + ShellQuote(ValidationFixture("ocsp.der")) +
      " -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha1 -r");
  // dgst -r prints the digest followed by the input's name; the first 40 characters are the 20
  // octets of SHA-1 in hex.
  EXPECT_EQ(ToLowerHex(response->GetResponderKeyHash()), keyHash.substr(0, 40));
}

TEST(OCSPResponse, RefusalCarriesOnlyItsStatus) {
  auto response = LoadResponse("ocsp_unauthorized.der");
  // The capture proves that openssl sees status 6 in the fixture before the reader is held to the
  // same status.
  EXPECT_EQ(Capture(OpensslResponseText("ocsp_unauthorized.der"), "Responder Error: unauthorized \\((\\d+)\\)"), "6");
  EXPECT_EQ(response->GetResponseStatus(), orsUnauthorized);
  EXPECT_FALSE(response->GetIsBasic());
  EXPECT_TRUE(response->GetResponseType().empty());
  EXPECT_EQ(response->GetResponseCount(), 0);
  EXPECT_EQ(response->SaveToBuffer(), ReadValidationFixture("ocsp_unauthorized.der"));
}

TEST(OCSPResponse, StatusAndResponseBytesMustAgree) {
  // Each sample is a SEQUENCE starting with the status. In 30 03 0A 01 03 that is ENUMERATED 3 and
  // nothing more; A0 opens the optional responseBytes. In the last sample, 30 08 holds the type
  // 1.2.3 (06 02 2A 03) and an OCTET STRING with an empty SEQUENCE.
  struct Case {
    const char* name;
    ByteArray der;
    bool loads;
  } cases[] = {
      {"try later, no bytes", FromHex("30 03 0A 01 03"), true},
      {"successful without bytes", FromHex("30 03 0A 01 00"), false},
      {"status 4 is not used", FromHex("30 03 0A 01 04"), false},
      {"status as INTEGER", FromHex("30 03 02 01 06"), false},
      {"refusal with bytes", FromHex("30 0B 0A 01 06 A0 06 30 04 06 02 2A 03"), false},
      // Another response type keeps its type and no basic fields.
      {"other type", FromHex("30 0F 0A 01 00 A0 0A 30 08 06 02 2A 03 04 02 30 00"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TElOCSPResponse response;
    if (c.loads) {
      response.LoadFromBuffer(c.der);
      EXPECT_FALSE(response.GetIsBasic());
      EXPECT_EQ(response.SaveToBuffer(), c.der);
    } else {
      ExpectError<EElOCSPError>([&] { response.LoadFromBuffer(c.der); }, 0, SInvalidOCSPResponseData);
      // A refused load must leave nothing behind that could be saved.
      EXPECT_TRUE(response.SaveToBuffer().empty());
    }
  }
}

// What an answer tells, in openssl's words and order.
std::string ResponseView(const TElOCSPResponse& response) {
  // A name wins when it has at least one attribute; otherwise the key hash is printed. The layout
  // must stay equal to that of OpensslResponseView, since the two strings are compared whole.
  std::string out = "Responder Id: " +
                    (response.GetResponderName().GetCount() > 0 ? OpensslName(response.GetResponderName())
                                                                 : ToHex(response.GetResponderKeyHash())) +
                    "\nProduced At: " + OpensslTime(response.GetProducedAt()) + "\n";
  for (int32_t i = 0; i < response.GetResponseCount(); ++i) out += SingleText(response.GetResponse(i));
  return out;
}

std::string OpensslResponseView(const std::string& text) {
  std::string out = "Responder Id: " + Capture(text, "Responder Id: (.*)\n") +
                    "\nProduced At: " + Capture(text, "Produced At: (.*)\n") + "\n";
  // The reader names SHA-1 only: openssl's name of any other algorithm reads as "?".
  static const std::regex other("Hash Algorithm: (?!sha1\n).*\n");
  // The lookahead leaves "Hash Algorithm: sha1" alone, while a line such as "Hash Algorithm:
  // sha256" becomes "Hash Algorithm: ?".
  for (const std::string& single : OpensslSingles(text)) out += std::regex_replace(single, other, "Hash Algorithm: ?\n");
  return out;
}

// The structure and fields of an answer's signed part, octet by octet flipped: what the reader
// takes, openssl takes too and reads the same; what openssl refuses, the reader refuses.
TEST(OCSPResponse, FlippedOctetsAgreeWithOpenssl) {
  // The answer by name is used, so flips also reach the attributes of the responder's name.
  const ByteArray original = ReadValidationFixture("ocsp_name.der");
  // OCSPResponse > responseBytes > SEQUENCE > OCTET STRING > BasicOCSPResponse > tbsResponseData
  der::Element response, status, bytes, sequence, type, octets, basic, tbs;
  ASSERT_TRUE(der::ReadOne(original, response));
  // Steps over the status and enters the [0] wrapper, whose content is the SEQUENCE of type and
  // octets.
  der::Reader top(response.content);
  ASSERT_TRUE(top.Next(status) && top.Expect(0xA0, bytes) && der::ReadOne(bytes.content, sequence));
  der::Reader inner(sequence.content);
  ASSERT_TRUE(inner.Next(type) && inner.Expect(0x04, octets) && der::ReadOne(octets.content, basic));
  // tbsResponseData is the first element of BasicOCSPResponse; the signature algorithm, signature
  // and certificates that follow it are left out of the flipping.
  ASSERT_TRUE(der::Reader(basic.content).Next(tbs));
  ExpectFlippedOctetsAgreeWithOpenssl(
      original, tbs.encoded, "openssl ocsp -noverify -resp_text -respin {}",
      [](const ByteArray& copy) -> std::optional<std::string> {
        TElOCSPResponse loaded;
        try {
          loaded.LoadFromBuffer(copy);
        } catch (const EElOCSPError&) {
          // No value means "refused". Only the reader's own error counts as that; another kind of
          // exception leaves the lambda.
          return std::nullopt;
        }
        // An accepted copy must save with its flipped octet still in place, not normalized.
        EXPECT_EQ(loaded.SaveToBuffer(), copy);
        return ResponseView(loaded);
      },
      OpensslResponseView);
}

}  // namespace
}  // namespace selvaro
