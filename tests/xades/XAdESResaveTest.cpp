// Properties in shapes the model does not write itself, time-stamped by the lxml oracle: a resave
// leaves the canonical form of every unsigned signature property, and of whole qualifying
// properties signed by xmlsec1, as it was (lxml's view); every time-stamp still stamps what its
// property covers (the oracle and "xades timestamps") and every signature still verifies (xmlsec1).
// The signature model saved again comes back as read: the canonical form of the whole ds:Signature
// (lxml's view), the signatures xmlsec1 verifies and the time-stamp verdicts all as they were.
#include "XAdESTestUtil.h"

#include "security/xades/SBXAdES.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSig.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::ReadFileText;
using testsupport::RunTool;
using testsupport::TempDir;
using testsupport::ToolResult;

const testsupport::TestCaseTable& ResaveCases() {
  static const testsupport::TestCaseTable table =
      testsupport::TestCaseTable::Read(kFixtures + "resave.cases", {"name", "property", "shape", "reason"});
  return table;
}

// The canonical form of each child of the unsigned signature properties, one a line.
std::string PropertyForms(const std::string& file) {
  return Shell("/usr/bin/python3 -c 'import sys; from lxml import etree; "
               "usp = etree.parse(sys.argv[1]).find(\".//{http://uri.etsi.org/01903/v1.3.2#}UnsignedSignatureProperties\"); "
               "[print(repr(etree.tostring(c, method=\"c14n\"))) for c in usp if isinstance(c.tag, str)]' '" +
               file + "'");
}

// Every verdict of the oracle, and of the probe with its exit status, over the tokens of file
// (none: nothing to judge); the oracle's lines. A token whose data the probe cannot compute (a
// transform it does not run) it leaves unchecked, and says so by its status; the oracle judges it.
std::string ExpectTokensMatch(const std::string& file) {
  const std::string oracle = Shell("'" + kFixtures + "timestamp_oracle.py' verify '" + file + "'");
  EXPECT_EQ(oracle.find("\tfailed"), std::string::npos) << oracle;
  if (oracle.empty()) return oracle;
  const ToolResult r = RunTool({kProbe, "xades", "timestamps", file});
  const bool unchecked = r.out.find("\tunchecked\t") != std::string::npos;
  EXPECT_EQ(r.status, unchecked ? 1 : 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("mismatch"), std::string::npos) << r.out;
  return oracle;
}

void ExpectEveryTokenMatches(const std::string& file) {
  const std::string oracle = ExpectTokensMatch(file);
  EXPECT_NE(oracle.find("ArchiveTimeStamp\tok"), std::string::npos) << oracle;
}

class XAdESResave : public ::testing::TestWithParam<testsupport::TestCase> {};

TEST_P(XAdESResave, KeepsEveryUnsignedPropertyAsRead) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  TempDir dir;
  std::string text = ReadFileText(kFixtures + "signed-a.xml");
  const size_t from = text.find("<xades:" + c["property"]);
  ASSERT_NE(from, std::string::npos);
  const std::string close = "</xades:" + c["property"] + ">";
  const size_t to = text.find(close, from);
  ASSERT_NE(to, std::string::npos);
  text.replace(from, to + close.size() - from, c["shape"]);
  const std::string edited = dir.Write("edited.xml", text), in = dir.File("in.xml"), out = dir.File("out.xml");
  Shell("'" + kFixtures + "timestamp_oracle.py' stamp --refs-only '" + edited + "' '" + in + "'");
  ExpectEveryTokenMatches(in);

  Shell(kProbe + " xades resave '" + in + "' '" + out + "'");
  EXPECT_EQ(PropertyForms(out), PropertyForms(in));
  EXPECT_EQ(Shell(kProbe + " xades form '" + out + "'"), Shell(kProbe + " xades form '" + in + "'"));
  ExpectEveryTokenMatches(out);
}

INSTANTIATE_TEST_SUITE_P(Table, XAdESResave, ::testing::ValuesIn(ResaveCases().Rows()), testsupport::TestCaseName());

const testsupport::TestCaseTable& DocumentCases() {
  static const testsupport::TestCaseTable table = [] {
    auto t = testsupport::TestCaseTable::Read(kFixtures + "resave_documents.cases",
                                              {"name", "qp", "countersign", "layout", "reason"});
    t.RequireOneOf("countersign", {"yes", "no"});
    t.RequireOneOf("layout", {"flat", "lines", "no_properties_reference", "object_reference",
                              "qualifying_properties_reference", "without_id"});
    return t;
  }();
  return table;
}

// The portal's signature, still to be made, around its properties (QP): on one line, or laid out
// in lines with a declaration of its own and a second Object.
const std::string kFlatSignature =
    R"(<ds:Signature Id="Signature_1"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/><ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/><ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></ds:Transforms><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference><ds:Reference Type="http://uri.etsi.org/01903#SignedProperties" URI="#SignedProperties_1"><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue Id="SignatureValue_1"/><ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo><ds:Object>QP</ds:Object></ds:Signature>)";
const std::string kSignatureInLines = R"(<ds:Signature xmlns:ext="urn:example:ext" Id="Signature_1">
      <ds:SignedInfo>
        <ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
        <ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
        <ds:Reference URI="">
          <ds:Transforms>
            <ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
          </ds:Transforms>
          <ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
          <ds:DigestValue/>
        </ds:Reference>
        <ds:Reference Type="http://uri.etsi.org/01903#SignedProperties" URI="#SignedProperties_1">
          <ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
          <ds:DigestValue/>
        </ds:Reference>
      </ds:SignedInfo>
      <ds:SignatureValue Id="SignatureValue_1"/>
      <ds:KeyInfo>
        <ds:X509Data>
          <ds:X509Certificate/>
        </ds:X509Data>
      </ds:KeyInfo>
      <ds:Object Id="Object_QualifyingProperties">QP</ds:Object>
      <ds:Object Id="Object_1">
        <ext:Data>not signed</ext:Data>
      </ds:Object>
    </ds:Signature>)";

// The reference of the flat signature to its SignedProperties.
const std::string kSignedPropertiesReference =
    R"(<ds:Reference Type="http://uri.etsi.org/01903#SignedProperties" URI="#SignedProperties_1"><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference>)";

void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The signature of a layout: flat, in lines, or flat with its properties covered otherwise (not
// at all, through the Object that holds them, through the Id of the QualifyingProperties), or
// flat without an Id nor a reference to them.
std::string SignatureOfLayout(const std::string& layout) {
  if (layout == "lines") return kSignatureInLines;
  std::string signature = kFlatSignature;
  const std::string through =
      R"(<ds:Reference URI="#ID"><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference>)";
  if (layout == "no_properties_reference") {
    Replace(signature, kSignedPropertiesReference, "");
  } else if (layout == "object_reference") {
    std::string reference = through;
    Replace(reference, "ID", "Object_QualifyingProperties");
    Replace(signature, kSignedPropertiesReference, reference);
    Replace(signature, "<ds:Object>", R"(<ds:Object Id="Object_QualifyingProperties">)");
  } else if (layout == "qualifying_properties_reference") {
    std::string reference = through;
    Replace(reference, "ID", "QualifyingProperties_1");
    Replace(signature, kSignedPropertiesReference, reference);
  } else if (layout == "without_id") {
    Replace(signature, R"( Id="Signature_1")", "");
    Replace(signature, kSignedPropertiesReference, "");
  }
  return signature;
}

// The Id of the portal's signature in that layout.
std::string PortalSignatureId(const std::string& layout) { return layout == "without_id" ? "" : "Signature_1"; }

// A service document whose portal signature, still to be made, carries qp.
std::string ServiceDocument(const std::string& qp, const std::string& layout) {
  std::string signature = SignatureOfLayout(layout);
  signature.replace(signature.find("QP"), 2, qp);
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<HizmetAktivasyonu xmlns="urn:selvaro:test:hizmet" xmlns:oa="http://www.openapplications.org/oagis/9" )" +
         std::string(kDSDecl) + R"(>
  <oa:ApplicationArea>
    <oa:Sender><oa:LogicalID>portal</oa:LogicalID></oa:Sender>
    <oa:Signature>)" +
         signature + R"(</oa:Signature>
  </oa:ApplicationArea>
  <DataArea><Hizmet tur="PROCESS">e-Fatura Aktivasyonu</Hizmet></DataArea>
</HizmetAktivasyonu>
)";
}

// The inclusive canonical form of each element of that local name, one a line, in document order.
std::string Forms(const std::string& file, const std::string& localName) {
  return Shell("/usr/bin/python3 -c 'import sys; from lxml import etree; "
               "[print(repr(etree.tostring(e, method=\"c14n\"))) for e in etree.parse(sys.argv[1]).iter() "
               "if isinstance(e.tag, str) and etree.QName(e).localname == sys.argv[2]]' '" +
               file + "' '" + localName + "'");
}

// The Ids of the SignedProperties of the versions before 1.3.2, for xmlsec1.
const std::string kOlderSignedPropertiesIds =
    " --id-attr:Id 'http://uri.etsi.org/01903/v1.1.1#:SignedProperties'"
    " --id-attr:Id 'http://uri.etsi.org/01903/v1.2.2#:SignedProperties'";

// xmlsec1 verifies the portal's signature (by its Id; without one, the document's only one) and
// the seal's counter-signature; every token, if any, stamps what its property covers. The
// oracle's verdicts.
std::string ExpectVerdicts(const std::string& file, bool counterSigned, const std::string& portalId = "Signature_1") {
  Shell(testsupport::XmlsecVerifyCommand(file, portalId, kCountersign + "portal.pem", kOlderSignedPropertiesIds) +
        " 2>&1");
  if (counterSigned) Shell(xadestest::XmlsecVerify(file, "Counter_Signature_1", kCountersign + "seal.pem"));
  return ExpectTokensMatch(file);
}

// The case's service document in dir: signed by xmlsec1 with the portal's key, its time-stamps
// given tokens over what they cover, counter-signed by the seal when the case says so.
std::string MadeDocument(const testsupport::TestCase& c, const TempDir& dir) {
  std::string toSign = dir.Write("template.xml", ServiceDocument(c["qp"], c["layout"]));
  const std::string stamp = "'" + kFixtures + "timestamp_oracle.py' stamp ";
  // A data-object time-stamp is signed with the properties; the others stamp the signature.
  const bool signedStamps = c["qp"].find("AllDataObjectsTimeStamp") != std::string::npos;
  if (signedStamps) {
    Shell(stamp + "'" + toSign + "' '" + dir.File("stamped-template.xml") + "'");
    toSign = dir.File("stamped-template.xml");
  }
  const std::string signedFile = dir.File("signed.xml");
  Shell("xmlsec1 --sign --privkey-pem '" + kCountersign + "portal.key.pem','" + kCountersign +
        "portal.pem' --id-attr:Id 'http://uri.etsi.org/01903/v1.3.2#:SignedProperties'" + kOlderSignedPropertiesIds +
        " --output '" + signedFile + "' '" + toSign + "'");
  std::string in = signedFile;
  if (!signedStamps) {
    in = dir.File("stamped.xml");
    Shell(stamp + "'" + signedFile + "' '" + in + "'");
  }
  if (c["countersign"] == "yes") {
    const std::string host = in;
    in = dir.File("countersigned.xml");
    Shell(kProbe + " countersign --key '" + kCountersign + "seal.key.pem' --cert '" + kCountersign + "seal.pem' '" +
          host + "' '" + in + "'");
  }
  return in;
}

class XAdESResaveDocument : public ::testing::TestWithParam<testsupport::TestCase> {};

TEST_P(XAdESResaveDocument, ComesBackAsRead) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  TempDir dir;
  const std::string in = MadeDocument(c, dir);
  const bool counterSigned = c["countersign"] == "yes";
  const std::string portalId = PortalSignatureId(c["layout"]);
  const std::string verdicts = ExpectVerdicts(in, counterSigned, portalId);
  // A token the oracle passed over would be judged by nobody.
  if (c["qp"].find("EncapsulatedTimeStamp") != std::string::npos) {
    EXPECT_NE(verdicts, "");
  }

  const std::string out = dir.File("out.xml");
  Shell(kProbe + " xades resave '" + in + "' '" + out + "'");
  EXPECT_EQ(Forms(out, "QualifyingProperties"), Forms(in, "QualifyingProperties"));
  EXPECT_EQ(Shell(kProbe + " xades form '" + out + "'"), Shell(kProbe + " xades form '" + in + "'"));
  EXPECT_EQ(ExpectVerdicts(out, counterSigned, portalId), verdicts);
}

// The portal's signature loaded into the signature model (its qualifying properties with it) and
// saved again in its place without a change comes back as read: every Signature element has the
// canonical form it had (lxml's view; a counter-signature's in the properties included), xmlsec1
// verifies each signature as before, and every time-stamp keeps its verdict (the oracle's and the
// probe's): its SignedInfo, SignatureValue, KeyInfo and Objects are the ones read.
TEST_P(XAdESResaveDocument, SignatureModelSavedAgainComesBackAsRead) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  TempDir dir;
  const std::string in = MadeDocument(c, dir), out = dir.File("out.xml");
  const bool counterSigned = c["countersign"] == "yes";
  const std::string portalId = PortalSignatureId(c["layout"]);
  const std::string verdicts = ExpectVerdicts(in, counterSigned, portalId);
  {
    TElXMLDOMDocument doc;
    doc.LoadFromFile(in);
    TElXMLDOMElement* read = FindElementByName(doc.GetDocumentElement(), u"Signature", kXMLDSigNamespace);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(ToUTF8(read->GetAttribute(u"Id")), portalId);
    TElXAdESVerifier factory;
    TElXMLSignature signature;
    signature.SetQualifyingPropertiesFactory(&factory);
    signature.LoadFromXML(read);
    TElXMLDOMNode* parent = read->GetParentNode();
    parent->InsertBefore(signature.SaveToXML(&doc), read);
    parent->RemoveChild(read);
    doc.SetWriteBOM(false);
    doc.SaveToFile(out);
  }
  EXPECT_EQ(Forms(out, "Signature"), Forms(in, "Signature"));
  EXPECT_EQ(ExpectVerdicts(out, counterSigned, portalId), verdicts);
}

INSTANTIATE_TEST_SUITE_P(Table, XAdESResaveDocument, ::testing::ValuesIn(DocumentCases().Rows()),
                         testsupport::TestCaseName());

}  // namespace
}  // namespace selvaro
