// Signed documents of each form, made by xmlsec1 from templates: the form the model reports,
// resaving that changes nothing canonically (xmllint is the judge), and certificate identifiers
// against openssl.
#include "XAdESTestUtil.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLUtils.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

using namespace xadestest;

using testsupport::ReadFileText;
using testsupport::TempDir;

const testsupport::TestCaseTable& Forms() {
  static const testsupport::TestCaseTable table = [] {
    auto t = testsupport::TestCaseTable::Read(kFixtures + "forms.cases", {"name", "file", "form", "reason"});
    t.RequireFilesIn("file", kFixtures);
    return t;
  }();
  return table;
}

class XAdESFixtureForm : public ::testing::TestWithParam<testsupport::TestCase> {};

TEST_P(XAdESFixtureForm, IsReported) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  EXPECT_EQ(Shell(kProbe + " xades form '" + kFixtures + c["file"] + "'"), c["form"] + "\t#Signature_1\n");
}

// Compact properties read and written back give the same canonical document.
TEST_P(XAdESFixtureForm, ResavedIsCanonicallyEqual) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  TempDir dir;
  const std::string in = kFixtures + c["file"], out = dir.File(c["file"]);
  Shell(kProbe + " xades resave '" + in + "' '" + out + "'");
  EXPECT_EQ(Shell("xmllint --c14n '" + out + "'"), Shell("xmllint --c14n '" + in + "'"));
  // The original signature, whose SignedProperties were written anew, still verifies.
  Shell(testsupport::XmlsecVerifyCommand(out, {.certPem = kCountersign + "portal.pem",
                                               .idElements = {testsupport::kXmlsecSignedPropertiesElement}}) +
        " 2>/dev/null");
}

INSTANTIATE_TEST_SUITE_P(Table, XAdESFixtureForm, ::testing::ValuesIn(Forms().Rows()), testsupport::TestCaseName());

TEST(XAdESFixtures, ResaveKeepsArchiveTimeStampsAndValidationDataOf141) {
  TempDir dir;
  const std::string in = kFixtures + "signed-a141.xml", out = dir.File("a141.xml");
  Shell(kProbe + " xades resave '" + in + "' '" + out + "'");
  const std::string xpath =
      " --xpath 'concat(count(//*[namespace-uri()=\"http://uri.etsi.org/01903/v1.4.1#\"]), \" \","
      " count(//*[local-name()=\"EncapsulatedX509Certificate\"]), \" \","
      " count(//*[namespace-uri()=\"http://uri.etsi.org/01903/v1.4.1#\"][1]/following-sibling::*))' ";
  EXPECT_EQ(Shell("xmllint" + xpath + "'" + out + "'"), Shell("xmllint" + xpath + "'" + in + "'"));
  EXPECT_EQ(Shell("xmllint" + xpath + "'" + in + "'"), "2 2 1\n");
  // Everything but where the 1.4.1 prefix is declared is the same.
  const std::string strip = " | sed 's/ xmlns:xadesv141=\"[^\"]*\"//g'";
  EXPECT_EQ(Shell("xmllint --c14n '" + out + "'" + strip), Shell("xmllint --c14n '" + in + "'" + strip));
}

// A form-C document with CompleteCertificateRefsV2 in either shape: resaving keeps its
// certificate reference in the shape it was read (with or without the schema's CertRefs
// wrapper); the form stays E-C.
TEST(XAdESFixtures, ResaveKeepsVersionTwoCertificateReferences) {
  TempDir dir;
  const std::string digest =
      "<xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
      "<ds:DigestValue>U3LWpx+WzcxLEkOekat4vlpV4Gse5TgtCuTg2azcSso=</ds:DigestValue></xades:CertDigest></xades:Cert>";
  const std::string open = "<xadesv141:CompleteCertificateRefsV2 xmlns:xadesv141=\"http://uri.etsi.org/01903/v1.4.1#\">";
  const std::string close = "</xadesv141:CompleteCertificateRefsV2>";
  const std::string list = "//*[local-name()=\"CompleteCertificateRefsV2\"]";
  const std::string wrapper = "/*[local-name()=\"CertRefs\" and namespace-uri()=\"http://uri.etsi.org/01903/v1.4.1#\"]";
  const std::string cert = "/*[local-name()=\"Cert\"]/*[local-name()=\"CertDigest\"]";
  struct Case {
    std::string refs, count;  // the xpath that counts one certificate digest in the shape read
  } cases[] = {
      {open + "<xadesv141:CertRefs>" + digest + "</xadesv141:CertRefs>" + close, list + wrapper + cert},
      {open + digest + close, list + cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refs);
    const std::string count = " --xpath 'concat(count(" + c.count + "), \" \", count(" + list + "/*))' ";
    std::string text = ReadFileText(kFixtures + "signed-c.xml");
    const std::string after = "</xades:CompleteCertificateRefs>";
    ASSERT_NE(text.find(after), std::string::npos);
    text.insert(text.find(after) + after.size(), c.refs);
    const std::string in = dir.Write("in.xml", text), out = dir.File("out.xml");
    EXPECT_EQ(Shell(kProbe + " xades form '" + in + "'"), "XAdES-E-C\t#Signature_1\n");
    Shell(kProbe + " xades resave '" + in + "' '" + out + "'");
    EXPECT_EQ(Shell("xmllint" + count + "'" + out + "'"), "1 1\n");
    EXPECT_EQ(Shell(kProbe + " xades form '" + out + "'"), "XAdES-E-C\t#Signature_1\n");
  }
}

// A form-C document whose CompleteCertificateRefs holds its Cert without the CertRefs wrapper:
// the reference reads (the form stays C), and a resave writes it back without the wrapper, as it
// was read, with what it held unchanged.
TEST(XAdESFixtures, ResaveKeepsVersionOneCertificateReferencesAsRead) {
  TempDir dir;
  std::string text = ReadFileText(kFixtures + "signed-c.xml");
  const std::string open = "<xades:CompleteCertificateRefs><xades:CertRefs>";
  const std::string close = "</xades:CertRefs></xades:CompleteCertificateRefs>";
  ASSERT_NE(text.find(open), std::string::npos);
  ASSERT_NE(text.find(close), std::string::npos);
  const std::string cert = text.substr(text.find(open) + open.size(), text.find(close) - text.find(open) - open.size());
  text.replace(text.find(close), close.size(), "</xades:CompleteCertificateRefs>");
  text.replace(text.find(open), open.size(), "<xades:CompleteCertificateRefs>");
  const std::string in = dir.Write("in.xml", text), out = dir.File("out.xml");
  EXPECT_EQ(Shell(kProbe + " xades form '" + in + "'"), "XAdES-C\t#Signature_1\n");
  Shell(kProbe + " xades resave '" + in + "' '" + out + "'");
  EXPECT_EQ(Shell(kProbe + " xades form '" + out + "'"), "XAdES-C\t#Signature_1\n");
  // lxml's view: the children of CompleteCertificateRefs, and the canonical form of its Cert found
  // along path (steps in the XAdES namespace).
  auto refs = [](const std::string& file, const std::string& path) {
    return Shell("/usr/bin/python3 -c 'import sys; from lxml import etree; x = \"{http://uri.etsi.org/01903/v1.3.2#}\"; "
                 "refs = etree.parse(sys.argv[1]).find(\".//\" + x + \"CompleteCertificateRefs\"); "
                 "cert = refs.find(\"/\".join(x + s for s in sys.argv[2].split(\"/\"))); "
                 "print(len(refs), etree.tostring(cert, method=\"c14n\").decode())' '" + file + "' " + path);
  };
  const std::string read = refs(in, "Cert");
  EXPECT_EQ(read.substr(0, 2), "1 ");
  EXPECT_EQ(refs(out, "Cert"), read);
  EXPECT_NE(cert.find("<xades:CertDigest>"), std::string::npos);
}

// A Cert whose X509SerialNumber is no number: resaving writes it as it was, not as 0.
TEST(XAdESFixtures, ResaveKeepsASerialNumberThatIsNoNumber) {
  // Empty, written either way, is no number either: it stays empty rather than becoming 0.
  struct Case {
    const char* element;
    const char* text;  // as lxml reads it back ("None" for no text)
  } cases[] = {
      {"<ds:X509SerialNumber>...</ds:X509SerialNumber>", "..."},
      {"<ds:X509SerialNumber></ds:X509SerialNumber>", "None"},
      {"<ds:X509SerialNumber/>", "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    TempDir dir;
    std::string text = ReadFileText(kFixtures + "signed-epes.xml");
    const std::string from = "<ds:X509SerialNumber>42</ds:X509SerialNumber>";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), c.element);
    const std::string in = dir.Write("in.xml", text), out = dir.File("out.xml");
    Shell(kProbe + " xades resave '" + in + "' '" + out + "'");
    EXPECT_EQ(Shell("/usr/bin/python3 -c 'import sys; from lxml import etree; "
                    "print(etree.parse(sys.argv[1]).find(\".//{http://www.w3.org/2000/09/xmldsig#}X509SerialNumber\").text)' '" +
                    out + "'"),
              std::string(c.text) + "\n");
    EXPECT_EQ(Shell("xmllint --c14n '" + out + "'"), Shell("xmllint --c14n '" + in + "'"));
  }
}

// The probe ends by itself on every fixture, whatever it holds: counter-signatures (whose
// QualifyingProperties sit inside the portal's), nested or malformed properties. Where a
// counter-signed document is resaved, every signature in it still verifies.
TEST(XAdESFixtures, ResaveEndsByItselfAndKeepsCounterSignaturesValid) {
  TempDir dir;
  std::vector<std::filesystem::path> inputs;
  for (const std::string& folder : {kCountersign, kCountersign + "hostile/", kFixtures})
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().extension() == ".xml") inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_GE(inputs.size(), 20u);
  // The signatures of each counter-signed fixture, with the certificate that made them.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> signatures = {
      {"golden_countersigned.xml", {{"Signature_1", "portal.pem"}, {"Counter_Signature_1", "seal.pem"}}},
      {"service_countersigned.xml", {{"Signature_1", "portal.pem"}, {"Counter_Signature_1", "seal.pem"}}},
      {"service_countersigned_other.xml", {{"Signature_1", "portal.pem"}, {"Other_Signature_1", "seal.pem"}}},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.string());
    const std::string out = dir.File("resaved.xml");
    std::filesystem::remove(out);
    testsupport::ToolResult r = testsupport::RunTool({kProbe, "xades", "resave", in.string(), out});
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status << " " << r.err;
    auto counterSigned = signatures.find(in.filename().string());
    if (counterSigned == signatures.end()) continue;
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [id, cert] : counterSigned->second)
      Shell(XmlsecVerify(out, id, kCountersign + cert));
  }
}

TEST(XAdESFixtures, SigningCertificateMatchesTheSigner) {
  auto doc = std::make_unique<TElXMLDOMDocument>();
  doc->LoadFromFile(kFixtures + "signed-c.xml");
  TElXMLDOMElement* root = doc->GetDocumentElement();
  TElXMLDOMElement* qpElement = nullptr;
  for (TElXMLDOMNode* n = root; n && !qpElement; n = XMLNextInSubtree(n, root))
    if (n->GetLocalName() == u"QualifyingProperties") qpElement = static_cast<TElXMLDOMElement*>(n);
  ASSERT_NE(qpElement, nullptr);
  TElXMLQualifyingProperties qp(XAdES_v1_3_2);
  qp.LoadFromXML(qpElement);
  auto portal = LoadCertificate(kCountersign + "portal.pem");
  auto ca = LoadCertificate(kCountersign + "ca.pem");
  auto seal = LoadCertificate(kCountersign + "seal.pem");
  TElXMLCertIDList& signing = qp.GetSignedProperties()->GetSignedSignatureProperties()->GetSigningCertificate();
  EXPECT_EQ(signing.HasCertificate(portal.get()), 0);
  EXPECT_EQ(signing.HasCertificate(ca.get()), -1);
  EXPECT_EQ(signing.HasCertificate(seal.get()), -1);
  // The complete references name the CA by a SHA-256 digest.
  TElXMLCertIDList& refs = qp.GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetCompleteCertificateRefs()->GetCertRefs();
  EXPECT_EQ(refs.HasCertificate(ca.get()), 0);
  EXPECT_EQ(refs.HasCertificate(portal.get()), -1);
}

TEST(XAdESCertID, DigestAndSerialAgreeWithOpenssl) {
  const std::string pem = kCountersign + "seal.pem";
  auto seal = LoadCertificate(pem);
  TElXMLCertIDList list;
  ASSERT_EQ(list.AddCertificate(seal.get(), xdmSHA256, false, XAdES_v1_3_2), 0);
  ASSERT_EQ(list.AddCertificate(seal.get(), XAdES_v1_3_2), 1);
  EXPECT_EQ(list.AddCertificate(nullptr, XAdES_v1_3_2), -1);
  auto b64 = [](const ByteArray& b) {
    return Shell("printf '%s' '" + ToUTF8(ConvertToBase64String(b)) + "'");
  };
  const std::string der = "openssl x509 -in '" + pem + "' -outform DER | openssl dgst -binary ";
  EXPECT_EQ(b64(list[0]->GetCertDigest().GetDigestValue()) + "\n", Shell(der + "-sha256 | base64"));
  EXPECT_EQ(b64(list[1]->GetCertDigest().GetDigestValue()) + "\n", Shell(der + "-sha1 | base64"));
  EXPECT_EQ(list[1]->GetCertDigest().GetDigestMethod(), u"http://www.w3.org/2000/09/xmldsig#sha1");
  EXPECT_EQ(list.HasCertificate(seal.get()), 0);  // the first match

  // A stored serial compares after cutting a run of leading zeros to one.
  struct Case {
    ByteArray stored;
    bool liberal, match;
  } cases[] = {
      {{}, true, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    TElXMLCertID id(XAdES_v1_3_2);
    id.GetCertDigest().SetDigestMethod(u"http://www.w3.org/2000/09/xmldsig#sha1");
    id.GetCertDigest().SetDigestValue(list[1]->GetCertDigest().GetDigestValue());
    id.GetIssuerSerial().SetSerialNumber(c.stored);
    EXPECT_EQ(id.IsMatch(seal.get(), c.liberal), c.match);
  }
  ByteArray serial = seal->GetSerialNumber();
  ASSERT_FALSE(serial.empty());
  ByteArray padded = serial, doublePadded = serial, stripped = serial;
  if (serial[0] == 0) {
    doublePadded.insert(doublePadded.begin(), 0);
    stripped.erase(stripped.begin());
  } else {
    padded.insert(padded.begin(), 0);
    doublePadded.insert(doublePadded.begin(), 2, 0);
  }
  TElXMLCertID id(XAdES_v1_3_2);
  id.GetCertDigest().SetDigestMethod(u"http://www.w3.org/2000/09/xmldsig#sha1");
  id.GetCertDigest().SetDigestValue(list[1]->GetCertDigest().GetDigestValue());
  id.GetIssuerSerial().SetSerialNumber(doublePadded);
  EXPECT_EQ(id.IsMatch(seal.get()), serial[0] == 0);  // 00 00 8F equals 00 8F
  // An unknown digest method makes no match, without an error.
  id.GetCertDigest().SetDigestMethod(u"urn:unknown");
  EXPECT_FALSE(id.IsMatch(seal.get()));
}

}  // namespace
}  // namespace selvaro
