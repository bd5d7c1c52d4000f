// Counter-signing the portal's signature with the XML signer and the XAdES engine, set up as the
// application sets them up; xmlsec1 judges the result.
#include "XAdESTestUtil.h"

#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/xades/SBXAdES.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::TempDir;

const UString kOA = u"http://www.openapplications.org/oagis/9";

// The seal's certificate with its private key in the built-in provider.
std::unique_ptr<TElX509Certificate> Seal() {
  auto cert = LoadCertificate(kCountersign + "seal.pem");
  const std::string key = testsupport::ReadFileText(kCountersign + "seal.key.pem");
  cert->LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));
  return cert;
}

TElXMLDOMElement* Find(TElXMLDOMDocument& doc, UStringView localName, UStringView ns) {
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root))
    if (n->GetNodeType() == ELEMENT_NODE && n->GetLocalName() == localName && n->GetNamespaceURI() == ns)
      return static_cast<TElXMLDOMElement*>(n);
  return nullptr;
}

// The application's sequence on a loaded document: the counter-signature of the signature under
// oa:Signature, with Ids ending in suffix.
void CounterSign(TElXMLDOMDocument& doc, TElX509Certificate& cert, const UString& suffix) {
  TElXMLVerifier loader;
  TElXAdESVerifier xadesVerifier;
  loader.SetXAdESProcessor(&xadesVerifier);
  loader.Load(Find(doc, u"Signature", kOA));
  TElXMLDOMElement* value = Find(doc, u"SignatureValue", kXMLDSigNamespace);
  const UString valueId = value->GetAttribute(u"Id");

  TElXMLKeyInfoX509Data keyData;
  keyData.SetCertificate(&cert);
  keyData.SetIncludeDataParams(XkidBit(xkidX509SubjectName) | XkidBit(xkidX509Certificate));
  TElXMLSigner signer;
  signer.SetSignatureType(xstEnveloped);
  signer.SetSignatureMethod(xsmRSA_SHA256);
  signer.SetCanonicalizationMethod(xcmCanonComment);
  signer.SetSignatureMethodType(xmtSig);
  signer.SetIncludeKey(true);
  signer.SetKeyData(&keyData);
  TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
  ref->SetRefType(u"http://uri.etsi.org/01903#CountersignedSignature");
  ref->SetURI(u"#" + valueId);
  ref->SetURINode(value);
  ref->SetDigestMethod(xdmSHA256);
  ref->GetTransformChain().AddEnvelopedSignatureTransform();

  TElXAdESSigner xadesSigner;
  signer.SetXAdESProcessor(&xadesSigner);
  xadesSigner.SetXAdESVersion(XAdES_v1_3_2);
  xadesSigner.SetIncluded(XAdESIncluded(xipSignerRole));
  TElMemoryCertStorage storage;
  storage.Add(&cert, true);
  xadesSigner.SetSigningCertificates(&storage);
  xadesSigner.SetSigningTime(EncodeDate(2026, 12, 12) + EncodeTime(10, 0, 0, 0));
  xadesSigner.Generate();
  TElXMLQualifyingProperties* qp = xadesSigner.GetQualifyingProperties();
  qp->SetTarget(u"#Counter_Signature_" + suffix);
  qp->GetSignedProperties()->SetID(u"Counter_SignedProperties_" + suffix);
  qp->SetXAdESPrefix(u"xades");

  signer.UpdateReferencesDigest();
  signer.Sign();
  TElXMLSignature& model = signer.GetSignature();
  model.SetSignaturePrefix(u"ds");
  model.SetID(u"Counter_Signature_" + suffix);
  model.GetSignedInfo().SetID(u"Counter_SignedInfo_" + suffix);
  TElXMLReference* spr = model.GetSignedInfo().GetSigPropRef();
  ASSERT_NE(spr, nullptr);
  spr->SetDigestMethod(xdmSHA256);
  spr->SetID(u"Counter_SignedProperties-Reference_" + suffix);
  spr->SetRefType(u"http://uri.etsi.org/01903/v1.3.2#SignedProperties");
  spr->SetURI(u"#Counter_SignedProperties_" + suffix);

  xadesVerifier.AddCounterSignature(signer);
}

std::string Verify(const std::string& file, const std::string& nodeId, const std::string& certPem) {
  return "xmlsec1 --verify --pubkey-cert-pem '" + certPem + "' --enabled-key-data key-name"
         " --id-attr:Id 'http://www.w3.org/2000/09/xmldsig#:Signature'"
         " --id-attr:Id 'http://www.w3.org/2000/09/xmldsig#:SignatureValue'"
         " --id-attr:Id 'http://uri.etsi.org/01903/v1.3.2#:SignedProperties'"
         " --node-id '" + nodeId + "' '" + file + "' 2>&1";
}

TEST(XAdESCounterSign, VerifiesWithXmlsecAndKeepsTheOriginalValid) {
  auto seal = Seal();
  ASSERT_TRUE(seal->GetPrivateKeyExists());
  TempDir dir;
  for (const char* fixture : {"service.xml", "service_unsigned_ws.xml", "service_local_ns.xml",
                              "service_xml_lang.xml", "service_sigvalue_cr_comment.xml"}) {
    TElXMLDOMDocument doc;
    doc.SetRefuseDocType(true);
    doc.LoadFromFile(kCountersign + fixture);
    CounterSign(doc, *seal, u"1");
    const std::string out = dir.File(fixture);
    doc.SaveToFile(out);
    Shell(Verify(out, "Counter_Signature_1", kCountersign + "seal.pem"));
    Shell(Verify(out, "Signature_1", kCountersign + "portal.pem"));
    // One CounterSignature, in the portal's unsigned signature properties, holding the signature.
    EXPECT_EQ(Shell("xmllint --xpath 'count(//*[local-name()=\"UnsignedSignatureProperties\"]"
                    "/*[local-name()=\"CounterSignature\"]/*[local-name()=\"Signature\"][@Id=\"Counter_Signature_1\"])' '" +
                    out + "'"),
              "1\n")
        << fixture;
  }
}

TEST(XAdESCounterSign, WrittenCounterSignatureHasTheApplicationsShape) {
  auto seal = Seal();
  TElXMLDOMDocument doc;
  doc.LoadFromFile(kCountersign + "service.xml");
  CounterSign(doc, *seal, u"7");
  TElXMLDOMElement* sig = Find(doc, u"CounterSignature", kNS132);
  ASSERT_NE(sig, nullptr);
  TempDir dir;
  const std::string out = dir.Write("cs.xml", "");
  doc.SaveToFile(out);
  auto xpath = [&](const std::string& expr) {
    std::string r = Shell("xmllint --xpath '" + expr + "' '" + out + "'");
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  };
  const std::string cs = "//*[local-name()=\"CounterSignature\"]/*[local-name()=\"Signature\"]";
  // References: the counter reference first, the SignedProperties one last, SHA-256 both.
  EXPECT_EQ(xpath("string(" + cs + "//*[local-name()=\"Reference\"][1]/@Type)"),
            "http://uri.etsi.org/01903#CountersignedSignature");
  EXPECT_EQ(xpath("string(" + cs + "//*[local-name()=\"Reference\"][1]/@URI)"), "#SignatureValue_1");
  EXPECT_EQ(xpath("count(" + cs + "//*[local-name()=\"Reference\"][1]/@Id)"), "0");
  EXPECT_EQ(xpath("string(" + cs + "//*[local-name()=\"Reference\"][2]/@Id)"),
            "Counter_SignedProperties-Reference_7");
  EXPECT_EQ(xpath("count(" + cs + "//*[local-name()=\"DigestMethod\"][@Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"])"),
            "2");
  // The properties: Target, signing time, one certificate with a SHA-1 digest, implied policy,
  // no signer role, no unsigned properties.
  const std::string qp = cs + "//*[local-name()=\"QualifyingProperties\"]";
  EXPECT_EQ(xpath("string(" + qp + "/@Target)"), "#Counter_Signature_7");
  EXPECT_EQ(xpath("string(" + qp + "//*[local-name()=\"SigningTime\"])"), "2026-12-12T10:00:00.000Z");
  const std::string sha1 = Shell("openssl x509 -in '" + kCountersign + "seal.pem' -outform DER | openssl dgst -sha1 -binary | base64");
  EXPECT_EQ(xpath("string(" + qp + "//*[local-name()=\"CertDigest\"]/*[local-name()=\"DigestValue\"])") + "\n", sha1);
  EXPECT_EQ(xpath("count(" + qp + "//*[local-name()=\"SignaturePolicyImplied\"])"), "1");
  EXPECT_EQ(xpath("count(" + qp + "//*[local-name()=\"SignerRole\"])"), "0");
  EXPECT_EQ(xpath("count(" + qp + "//*[local-name()=\"UnsignedProperties\"])"), "0");
  EXPECT_EQ(xpath("name(" + qp + ")"), "xades:QualifyingProperties");
}

TEST(XAdESCounterSign, FormTIsRefusedAndTheDocumentStaysAsItWas) {
  auto seal = Seal();
  TElXMLDOMDocument doc;
  doc.LoadFromFile(kCountersign + "service_form_t.xml");
  ByteArray before, after;
  doc.SaveToBuffer(before);
  ExpectXAdESError([&] { CounterSign(doc, *seal, u"1"); }, SB_XADES_ERROR_LOWER_FORM);
  doc.SaveToBuffer(after);
  EXPECT_EQ(before, after);
}

TEST(XAdESCounterSign, AKeyThatCannotSignLeavesNoCounterSignature) {
  auto cert = LoadCertificate(kCountersign + "seal.pem");  // no private key
  TElXMLDOMDocument doc;
  doc.LoadFromFile(kCountersign + "service_unsigned_ws.xml");
  EXPECT_ANY_THROW(CounterSign(doc, *cert, u"1"));
  EXPECT_EQ(Find(doc, u"CounterSignature", kNS132), nullptr);
  EXPECT_NE(Find(doc, u"UnsignedSignatureProperties", kNS132), nullptr);
}

}  // namespace
}  // namespace selvaro
