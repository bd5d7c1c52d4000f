// Documents signed by the probe's "xmldsig sign": xmlsec1 and the probe's "xmldsig verify" verify
// them, and the SignatureValue is openssl's RSA-SHA256 signature over libxml2's canonical SignedInfo.
#include <filesystem>

#include "tests/support/LibXml2C14N.h"
#include "XMLDSigTestUtil.h"

namespace selvaro::xmldsigtest {
namespace {

const char kDSig[] = "http://www.w3.org/2000/09/xmldsig#";

std::string SignedValueB64(const std::string& text) {
  size_t a = text.find("SignatureValue>", text.rfind("<ds:SignedInfo>")) + 15;
  return text.substr(a, text.find('<', a) - a);
}

using testsupport::TestCase;
using testsupport::TestCaseTable;

// The documents signed, in sign.cases beside the fixtures.
std::vector<TestCase> Inputs() {
  const TestCaseTable table = TestCaseTable::Read(Fixture("sign.cases"), {"name", "file", "document", "older"});
  table.RequireOneOf("older", {"none", "verifies", "broken"}).RequireFilesIn("file", Fixture(""));
  for (const TestCase& c : table.Rows())
    if (c["file"].empty() == c["document"].empty())
      throw std::runtime_error(c.where + ": a case names a file or writes a document, not both");
  return table.Rows();
}

class XMLSignOracleInput : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLSignOracleInput, SignedDocumentsVerifyAndMatchOpenssl) {
  const TestCase& in = GetParam();
  SCOPED_TRACE(in.where);
  const std::string key = Fixture("signer.key"), cert = Fixture("signer.pem");
  TempDir dir;
  std::string src = dir.Write("in.xml", in["file"].empty() ? in["document"] : ReadFileText(Fixture(in["file"])));
  std::string out = dir.File("out.xml");
  testsupport::ToolResult sign = RunShell(std::string(SELVARO_PROBE) + " xmldsig sign --key " + ShellQuote(key) +
                                          " --cert " + ShellQuote(cert) + " " + ShellQuote(src) + " " + ShellQuote(out));
  ASSERT_EQ(sign.status, 0);
  const auto verify = [&](const std::string& signature) {
    return RunShell(testsupport::XmlsecVerifyCommand(
                        out, {.certPem = cert,
                              .idElements = {"Data", testsupport::kXmlsecSignedPropertiesElement},
                              .options = "--node-xpath \"(//*[local-name()='Signature'])[" + signature + "]\""}) +
                    " >/dev/null 2>&1")
        .status;
  };
  EXPECT_EQ(verify("last()"), 0);
  // The loader reads the new signature back as it was made: its line, the last, says verified.
  testsupport::ToolResult ours = RunShell(std::string(SELVARO_PROBE) + " xmldsig verify " + ShellQuote(out) +
                                          " --cert " + ShellQuote(cert));
  ASSERT_FALSE(ours.out.empty()) << ours.err;
  std::string lastLine = ours.out.substr(0, ours.out.size() - 1);
  lastLine = lastLine.substr(lastLine.rfind('\n') + 1);
  EXPECT_TRUE(lastLine.ends_with(": verified")) << ours.out << ours.err;
  if (in["older"] == "verifies") {
    // The new signature covers the old ones as content; one over "#data" still verifies.
    EXPECT_EQ(verify("1"), 0);
  } else if (in["older"] == "broken") {
    EXPECT_NE(verify("1"), 0);
  }

  std::string text = ReadFileText(out);
  int count = 0;
  for (size_t at = text.find("SignedInfo>"); at != std::string::npos; at = text.find("SignedInfo>", at + 1)) ++count;
  std::string canonical = testsupport::LibXml2CanonicalizeElement(text, "SignedInfo", kDSig, true, count / 2 - 1);
  std::string expected =
      RunShell("printf %s " + ShellQuote(canonical) + " | openssl dgst -sha256 -sign " + ShellQuote(key) + " | base64 -w0")
          .out;
  EXPECT_EQ(SignedValueB64(text), expected);
}

INSTANTIATE_TEST_SUITE_P(Documents, XMLSignOracleInput, ::testing::ValuesIn(Inputs()), testsupport::TestCaseName());

// A key that is not the certificate's makes a signature no one can verify with the certificate:
// the probe refuses it and writes nothing.
TEST(XMLSignOracle, AKeyThatIsNotTheCertificatesSignsNothing) {
  TempDir dir;
  const std::string in = dir.Write("in.xml", "<doc><a>text</a></doc>\n"), out = dir.File("out.xml");
  testsupport::ToolResult r = RunShell(std::string(SELVARO_PROBE) + " xmldsig sign --key " +
                                       ShellQuote(Fixture("chain.key")) + " --cert " + ShellQuote(Fixture("signer.pem")) +
                                       " " + ShellQuote(in) + " " + ShellQuote(out));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not verify with the certificate's public key"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(XMLSignOracle, RefusesBadArguments) {
  EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " xmldsig sign --key k in 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " xmldsig nosuch 2>/dev/null").status, 2);
}

}  // namespace
}  // namespace selvaro::xmldsigtest
