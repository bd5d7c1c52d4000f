// The builder's counter-signatures checked by tools that share no code with it: xmlsec1 verifies
// them and the portal's signature, openssl signs libxml2's canonical SignedInfo to the same value
// and digests the certificate to the same CertDigest.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "AppDoubles.h"
#include "app/SignHelper.h"
#include "security/base/SBErrors.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "tests/support/TestCases.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestXmlsec.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;
using namespace selvaro::testsupport;

std::string Utf8(const UString& s) {
  const ByteArray b = WideStrToUTF8(s);
  return std::string(b.begin(), b.end());
}

const std::string kDir = std::string(SELVARO_FIXTURES_DIR) + "/countersign/";

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string XmlsecCommand(const std::string& file, const std::string& nodeId, const std::string& certPem,
                          const std::string& options = "") {
  return XmlsecVerifyCommand(file, nodeId, kDir + certPem, options);
}

bool XmlsecVerifies(const std::string& file, const std::string& nodeId, const std::string& certPem) {
  const ToolResult run = RunShell(XmlsecCommand(file, nodeId, certPem));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return run.status == 0;
}

// libxml2's canonical SignedInfo of the signature, as xmlsec1 verified it.
std::string XmlsecCanonicalSignedInfo(const std::string& file, const std::string& nodeId, const std::string& certPem) {
  const ToolResult run = RunShell(XmlsecCommand(file, nodeId, certPem, "--store-signatures --print-debug"));
  const std::string start = "== PreSigned data - start buffer:\n", end = "\n== PreSigned data - end buffer";
  const size_t from = run.out.find(start);
  const size_t to = from == std::string::npos ? from : run.out.find(end, from);
  EXPECT_NE(to, std::string::npos) << run.out << run.err;
  return to == std::string::npos ? std::string() : run.out.substr(from + start.size(), to - from - start.size());
}

std::map<std::string, std::string> Facts(const std::string& file, const std::string& signatureId) {
  const ToolResult run = RunShell("/usr/bin/python3 " SELVARO_SOURCE_DIR "/tests/app/countersign_facts.py " + file + " " + signatureId);
  EXPECT_EQ(run.status, 0) << run.out;
  std::map<std::string, std::string> facts;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  return facts;
}

class CounterSignatureOracleTest : public TTempRoot {
 protected:
  int Sign(const std::string& fixture, const std::string& out, const std::string& key = kSealKey) {
    auto cert = LoadFixtureCertificate(kSealCert, key);
    return FBuilder.AppendCounterSignature(kDir + fixture, out, *cert);
  }

  // What tools that share no code with the builder say of its output: xmlsec1 verifies the new
  // counter-signature and the portal's signature, the counter reference names the portal
  // signature's own SignatureValue and the counter-signature stands in that signature's own
  // properties (lxml), openssl signs libxml2's canonical SignedInfo to the same value and digests
  // the certificate to the same CertDigest.
  void ExpectIndependentlyVerified(const std::string& out) {
    static const std::string certDigest = Trimmed(
        ShellOutput("openssl x509 -in " + kDir + "seal.pem -outform DER | openssl dgst -sha1 -binary | openssl base64 -A"));
    static const std::string serial = Trimmed(ShellOutput(
        "/usr/bin/python3 -c 'import sys; print(int(sys.argv[1], 16))' $(openssl x509 -in " + kDir +
        "seal.pem -noout -serial | cut -d= -f2)"));
    EXPECT_TRUE(XmlsecVerifies(out, "Counter_Signature_1", "seal.pem"));
    EXPECT_TRUE(XmlsecVerifies(out, "Signature_1", "portal.pem"));

    auto facts = Facts(out, "Counter_Signature_1");
    EXPECT_EQ(facts["countersigned"], "Signature_1");
    EXPECT_EQ(facts["counterreference"], "#" + facts["countersignedvalue"]);
    EXPECT_NE(facts["countersignedvalue"], "");
    const std::string signedInfo = FRoot + "/signedinfo.xml";
    WriteFile(signedInfo, XmlsecCanonicalSignedInfo(out, "Counter_Signature_1", "seal.pem"));
    const std::string expectedValue =
        Trimmed(ShellOutput("openssl dgst -sha256 -sign " + kDir + "seal.key.pem " + signedInfo + " | openssl base64 -A"));
    EXPECT_EQ(facts["signaturevalue"], expectedValue);
    EXPECT_EQ(facts["certdigest"], certDigest);
    EXPECT_EQ(facts["certdigestmethod"], "http://www.w3.org/2000/09/xmldsig#sha1");
    EXPECT_EQ(facts["serial"], serial);
    EXPECT_EQ(facts["children"], "SignedInfo SignatureValue KeyInfo Object");
    EXPECT_EQ(facts["parent"], "CounterSignature");
  }

  TCounterSignatureBuilder FBuilder;
};

const TestCaseTable& Cases(const std::string& file, std::initializer_list<std::string_view> columns) {
  static std::map<std::string, TestCaseTable> tables;
  auto it = tables.find(file);
  if (it == tables.end()) it = tables.emplace(file, TestCaseTable::Read(kDir + file, columns)).first;
  return it->second;
}

const TestCaseTable& Variants() {
  return Cases("variants.cases", {"name", "fixture", "also_verifies", "reason"}).RequireFilesIn("fixture", kDir);
}

const TestCaseTable& HostileDocuments() {
  return Cases("hostile.cases", {"name", "fixture", "outcome", "error", "reason"})
      .RequireFilesIn("fixture", kDir)
      .RequireOneOf("outcome", {"signed", "refused", "malformed"});
}

const TestCaseTable& SigningErrors() {
  return Cases("signing_errors.cases", {"name", "fixture", "key", "error", "reason"})
      .RequireFilesIn("fixture", kDir)
      .RequireFilesIn("key", kDir);
}

int32_t ErrorCode(const TestCase& c) {
  const std::string& text = c["error"];
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error(c.where + ": the error is no code: " + text);
  return std::stoi(text);
}

class CounterSignatureVariant : public CounterSignatureOracleTest, public ::testing::WithParamInterface<TestCase> {};

TEST_P(CounterSignatureVariant, VerifiesAndMatchesOpenssl) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  const std::string out = FRoot + "/" + c.name + ".xml";
  ASSERT_EQ(Sign(c["fixture"], out), 1) << Utf8(FBuilder.GetRefusal());
  ExpectIndependentlyVerified(out);
  if (!c["also_verifies"].empty()) {
    EXPECT_TRUE(XmlsecVerifies(out, c["also_verifies"], "seal.pem"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CounterSignatureVariant, ::testing::ValuesIn(Variants().Rows()), TestCaseName());

// Portal documents edited by hand and signed again (make_hostile.sh), so that the portal's
// signature still verifies: each is counter-signed over the portal signature's own SignatureValue,
// or refused (-1 with a reason, or an error) with the earlier target file left as it was.
class CounterSignatureHostile : public CounterSignatureOracleTest, public ::testing::WithParamInterface<TestCase> {};

TEST_P(CounterSignatureHostile, SignedSoundlyOrRefused) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  ASSERT_TRUE(XmlsecVerifies(kDir + c["fixture"], "Signature_1", "portal.pem"));
  const std::string out = FRoot + "/" + c.name + ".xml";
  WriteFile(out, "earlier");
  int result = 0;
  int32_t code = 0;
  try {
    result = Sign(c["fixture"], out);
  } catch (const ERadadeRadizavoError& e) {
    code = e.ErrorCode();
  }
  if (c["outcome"] == "signed") {
    ASSERT_EQ(result, 1) << Utf8(FBuilder.GetRefusal());
    ExpectIndependentlyVerified(out);
  } else if (c["outcome"] == "refused") {
    EXPECT_EQ(result, -1);
    EXPECT_NE(FBuilder.GetRefusal(), u"");
    EXPECT_TRUE(ReadFileText(out) == "earlier") << "the target file was written";
  } else {
    EXPECT_EQ(code, ErrorCode(c));
    EXPECT_TRUE(ReadFileText(out) == "earlier") << "the target file was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CounterSignatureHostile, ::testing::ValuesIn(HostileDocuments().Rows()),
                         TestCaseName());

// The shape of what is written, beyond what a verifier checks.
TEST_F(CounterSignatureOracleTest, WritesTheIdsAndElementsInTheirPlaces) {
  const std::string out = FRoot + "/signed.xml";
  ASSERT_EQ(Sign("service_unsigned_ws.xml", out), 1) << Utf8(FBuilder.GetRefusal());
  const ByteArray bytes = TServiceHelper::FileToByteArray(out);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF<?xml", 0), 0u);
  const char* present[] = {
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"Counter_Signature_1\">",
      "<ds:SignedInfo Id=\"Counter_SignedInfo_1\">",
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments\"",
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"",
      "<ds:Reference Type=\"http://uri.etsi.org/01903#CountersignedSignature\" URI=\"#SignatureValue_1\">",
      "<ds:Reference Id=\"Counter_SignedProperties-Reference_1\" "
      "Type=\"http://uri.etsi.org/01903/v1.3.2#SignedProperties\" URI=\"#Counter_SignedProperties_1\">",
      "<ds:SignatureValue>",
      "<ds:KeyInfo><ds:KeyValue>",
      "<ds:Object><xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" "
      "Target=\"#Counter_Signature_1\"><xades:SignedProperties Id=\"Counter_SignedProperties_1\">",
      "<xades:SignaturePolicyImplied",
  };
  for (const char* piece : present) EXPECT_NE(text.find(piece), std::string::npos) << piece;
  const char* absent[] = {"SignerRole", "X509IssuerSerial", "<ds:SignatureValue Id="};
  const std::string counter = text.substr(text.find("Id=\"Counter_Signature_1\""));
  for (const char* piece : absent) EXPECT_EQ(counter.find(piece), std::string::npos) << piece;
  // The whitespace inside the existing unsigned properties stays before the new element.
  EXPECT_NE(text.find("<xades:UnsignedSignatureProperties>\n  <xades:CounterSignature>"), std::string::npos);
}

// Errors of the signing leave the builder as exceptions with their codes, and nothing is written.
class CounterSignatureError : public CounterSignatureOracleTest, public ::testing::WithParamInterface<TestCase> {};

TEST_P(CounterSignatureError, CarriesItsCodeAndWritesNothing) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  const std::string out = FRoot + "/signed.xml";
  try {
    Sign(c["fixture"], out, c["key"].empty() ? "" : "countersign/" + c["key"]);
    ADD_FAILURE() << "no error";
  } catch (const ERadadeRadizavoError& e) {
    EXPECT_EQ(e.ErrorCode(), ErrorCode(c)) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Table, CounterSignatureError, ::testing::ValuesIn(SigningErrors().Rows()), TestCaseName());

// A certificate paired with a key that is not its own signs without complaint; the builder
// refuses to hand on what no verifier would accept.
TEST_F(CounterSignatureOracleTest, AKeyThatIsNotTheCertificatesIsRefused) {
  const std::string out = FRoot + "/signed.xml";
  EXPECT_EQ(Sign("service.xml", out, "countersign/other.key.pem"), -1);
  EXPECT_NE(FBuilder.GetRefusal().find(u"does not verify"), UString::npos);
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Without a fixed time the SigningTime is the current UTC time, whatever the local zone.
TEST_F(CounterSignatureOracleTest, SigningTimeIsTheCurrentUtcTime) {
  const char* oldZone = std::getenv("TZ");
  const std::string savedZone = oldZone ? oldZone : "";
  setenv("TZ", "JST-9", 1);  // nine hours ahead of UTC (POSIX form, no zone files needed)
  tzset();
  // The signer reads the precise clock; time() may lag it by a tick across a second's turn.
  auto utcText = [] {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(text);
  };
  const std::string before = utcText();
  const std::string out = FRoot + "/signed.xml";
  const int result = Sign("service.xml", out);
  const std::string after = utcText();
  if (oldZone) setenv("TZ", savedZone.c_str(), 1); else unsetenv("TZ");
  tzset();
  ASSERT_EQ(result, 1) << Utf8(FBuilder.GetRefusal());
  const std::string text = ReadFileText(out);
  const std::string tag = "<xades:SigningTime>";
  const size_t at = text.find(tag, text.find("Id=\"Counter_Signature_1\""));
  ASSERT_NE(at, std::string::npos);
  const std::string written = text.substr(at + tag.size(), 19);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
  EXPECT_EQ(text[text.find('<', at + tag.size()) - 1], 'Z');
}

// A fixed signing time makes the whole output fixed: it equals the golden file, which only shows
// a change; the same output is judged by the tools that share no code with the builder.
TEST_F(CounterSignatureOracleTest, FixedTimeOutputEqualsItsGoldenFile) {
  const std::string out = FRoot + "/signed.xml";
  FBuilder.SetSigningTime(EncodeDate(2026, 12, 2) + EncodeTime(8, 0, 0, 0));
  ASSERT_EQ(Sign("service.xml", out), 1) << Utf8(FBuilder.GetRefusal());
  EXPECT_EQ(TServiceHelper::FileToByteArray(out), TServiceHelper::FileToByteArray(kDir + "golden_countersigned.xml"));
  ExpectIndependentlyVerified(out);
  const ByteArray golden = TServiceHelper::FileToByteArray(kDir + "golden_countersigned.xml");
  EXPECT_NE(std::string(golden.begin(), golden.end()).find("<xades:SigningTime>2026-12-02T08:00:00"),
            std::string::npos);
}

}  // namespace
}  // namespace selvaro
