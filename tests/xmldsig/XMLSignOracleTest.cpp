// Documents signed by the probe's "xmldsig sign": xmlsec1 verifies them, and the SignatureValue is
// openssl's RSA-SHA256 signature over libxml2's canonical SignedInfo.
#include "tests/support/LibXml2C14N.h"
#include "XMLDSigTestUtil.h"

namespace selvaro::xmldsigtest {
namespace {

const char kDSig[] = "http://www.w3.org/2000/09/xmldsig#";

std::string SignedValueB64(const std::string& text) {
  size_t a = text.find("SignatureValue>", text.rfind("<ds:SignedInfo>")) + 15;
  return text.substr(a, text.find('<', a) - a);
}

struct Input {
  const char* name;
  std::string xml;
  bool firstStillVerifies;  // an older signature that does not cover the new one
};

TEST(XMLSignOracle, SignedDocumentsVerifyAndMatchOpenssl) {
  const Input inputs[] = {
      {"plain", "<?xml version=\"1.0\"?>\n<doc><a x=\"1\">text &amp; more</a></doc>\n", false},
      {"xml-lang on the root",
       "<doc xmlns=\"urn:d\" xmlns:p=\"urn:p\" xml:lang=\"tr\" xml:space=\"preserve\">\n  <p:a>Şirket<!-- c --></p:a>\n</doc>",
       false},
      {"already signed", ReadFileText(Fixture("two-signatures.xml")), true},
      // Its signature covers the whole document, which the new signature now changes.
      {"portal document", ReadFileText(Fixture("portal.xml")), false},
  };
  const std::string key = Fixture("signer.key"), cert = Fixture("signer.pem");
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    TempDir dir;
    std::string src = dir.Write("in.xml", in.xml), out = dir.File("out.xml");
    testsupport::ToolResult sign = RunShell(std::string(SELVARO_PROBE) + " xmldsig sign --key " + ShellQuote(key) + " --cert " +
                                ShellQuote(cert) + " " + ShellQuote(src) + " " + ShellQuote(out));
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
    if (in.firstStillVerifies) {
      // The new signature covers the old ones as content; one over "#data" still verifies.
      EXPECT_EQ(verify("1"), 0);
    }

    std::string text = ReadFileText(out);
    int count = 0;
    for (size_t at = text.find("SignedInfo>"); at != std::string::npos; at = text.find("SignedInfo>", at + 1)) ++count;
    std::string canonical = testsupport::LibXml2CanonicalizeElement(text, "SignedInfo", kDSig, true, count / 2 - 1);
    std::string expected =
        RunShell("printf %s " + ShellQuote(canonical) + " | openssl dgst -sha256 -sign " + ShellQuote(key) +
                 " | base64 -w0")
            .out;
    EXPECT_EQ(SignedValueB64(text), expected);
  }
}

TEST(XMLSignOracle, RefusesBadArguments) {
  EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " xmldsig sign --key k in 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " xmldsig nosuch 2>/dev/null").status, 2);
}

}  // namespace
}  // namespace selvaro::xmldsigtest
