// Counter-signing the portal's signature with the XML signer and the XAdES engine as the
// application's builder sets them up; xmlsec1 judges the result.
#include "XAdESTestUtil.h"

#include "app/SignHelper.h"
#include "security/base/SBTimeUtils.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/xades/SBXAdES.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::TempDir;

// Counter-signs sample documents whose portal signature sits under oa:Signature, either with the
// application's builder through CounterSign or step by step with the verifier and signer classes.
// Results are saved to a temporary file, where xmlsec1 checks the signatures and xmllint reads the
// structure. The step-by-step path has a fixed order: attach the XAdES verifier to the loader,
// load the signature element, prepare a signer, then pass it to AddCounterSignature. Further tests
// cover refusals that must leave no counter-signature behind, what loading alone fills in, and the
// signer's handling of qualifying properties.
const UString kOA = u"http://www.openapplications.org/oagis/9";

// The seal's certificate with its private key in the built-in provider.
std::unique_ptr<TElX509Certificate> Seal() {
  auto cert = LoadCertificate(kCountersign + "seal.pem");
  const std::string key = testsupport::ReadFileText(kCountersign + "seal.key.pem");
  cert->LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));
  return cert;
}

// Walks the tree in document order, root included, and returns the first element whose local name
// and namespace both match exactly, or null. Later elements of the same name are not reached, so a
// search for Signature in the XML signature namespace would give the outermost one that comes
// first.
TElXMLDOMElement* Find(TElXMLDOMDocument& doc, UStringView localName, UStringView ns) {
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root))
    if (n->GetNodeType() == ELEMENT_NODE && n->GetLocalName() == localName && n->GetNamespaceURI() == ns)
      return static_cast<TElXMLDOMElement*>(n);
  return nullptr;
}

// The application's counter-signature of the signature under oa:Signature, written into the
// loaded document by the builder the program ships, with Ids ending in suffix.
TElXMLDOMElement* CounterSign(TElXMLDOMDocument& doc, TElX509Certificate& cert, const UString& suffix) {
  TCounterSignatureTarget target;
  // Both builder functions answer with a text: empty means success, anything else is the reason
  // for refusing. The checks are EXPECT because the ASSERT macros cannot be used in a function
  // that returns a value.
  const UString found = FindCounterSignatureTarget(doc, target);
  EXPECT_EQ(found, u"");
  // Set after the lookup, which fills in the target.
  target.Suffix = suffix;
  // Stays null when nothing is written, which is why callers assert on the returned element before
  // using it.
  TElXMLDOMElement* written = nullptr;
  // The signing time is a constant so that the shape test can compare the written SigningTime as
  // exact text.
  const UString refused =
      WriteCounterSignature(target, cert, EncodeDate(2026, 12, 12) + EncodeTime(10, 0, 0, 0), written);
  EXPECT_EQ(refused, u"");
  return written;
}

// For each sample the new signature must verify with the seal's certificate and the portal's must
// still verify with its own. The second check shows that the inserted element lies outside what
// the portal's signature covers.
TEST(XAdESCounterSign, VerifiesWithXmlsecAndKeepsTheOriginalValid) {
  auto seal = Seal();
  ASSERT_TRUE(seal->GetPrivateKeyExists());
  TempDir dir;
  for (const char* fixture : {"service.xml", "service_unsigned_ws.xml", "service_local_ns.xml",
                              "service_xml_lang.xml", "service_sigvalue_cr_comment.xml"}) {
    TElXMLDOMDocument doc;
    doc.SetRefuseDocType(true);
    doc.LoadFromFile(kCountersign + fixture);
    ASSERT_NE(CounterSign(doc, *seal, u"1"), nullptr);
    const std::string out = dir.File(fixture);
    // Verification reads the saved file, so a change to signed content made while writing the
    // document would also be caught.
    doc.SaveToFile(out);
    Shell(XmlsecVerify(out, "Counter_Signature_1", kCountersign + "seal.pem"));
    Shell(XmlsecVerify(out, "Signature_1", kCountersign + "portal.pem"));
    // One CounterSignature, in the portal's unsigned signature properties, holding the signature.
    EXPECT_EQ(Shell("xmllint --xpath 'count(//*[local-name()=\"UnsignedSignatureProperties\"]"
                    "/*[local-name()=\"CounterSignature\"]/*[local-name()=\"Signature\"][@Id=\"Counter_Signature_1\"])' '" +
                    out + "'"),
              "1\n")
        << fixture;
  }
}

// The element the verifier returns is the counter-signature it wrote: the one in the document
// below the new CounterSignature, the one its reloaded model lists, and the one xmlsec1 verifies
// by its Id, with the same SignatureValue. The reference is resolved by the engine within the
// bound signature.
TEST(XAdESCounterSign, TheVerifierReturnsTheSignatureItWrote) {
  auto seal = Seal();
  TempDir dir;
  for (const char* fixture : {"service.xml", "service_unsigned_ws.xml"}) {
    SCOPED_TRACE(fixture);
    TElXMLDOMDocument doc;
    doc.LoadFromFile(kCountersign + fixture);
    TElXMLVerifier loader;
    TElXAdESVerifier verifier;
    // Has to come before Load, because loading is the step that fills the attached verifier with
    // the signature's qualifying properties.
    loader.SetXAdESProcessor(&verifier);
    loader.Load(Find(doc, u"Signature", kOA));
    // The signers are given only the address of this object, so it is declared before them and
    // destroyed after them.
    TElXMLKeyInfoX509Data keyData(false);
    keyData.SetCertificate(seal.get());
    keyData.SetIncludeDataParams(XkidBit(xkidX509Certificate));
    std::vector<TElXMLDOMElement*> returned;
    // The signers are kept until the round ends, since the elements they wrote are still compared
    // and read after the loop.
    std::vector<std::unique_ptr<TElXMLSigner>> signers;
    for (const char16_t* id : {u"Counter-A", u"Counter-B"}) {
      auto& signer = *signers.emplace_back(std::make_unique<TElXMLSigner>());
      signer.SetCanonicalizationMethod(xcmCanon);
      signer.SetSignatureMethodType(xmtSig);
      signer.SetSignatureMethod(xsmRSA_SHA256);
      signer.SetKeyData(&keyData);
      TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
      // A counter-signature signs the value of another signature, so the reference points at the
      // portal's SignatureValue element by its Id and not at the document.
      ref->SetURI(u"#SignatureValue_1");
      ref->SetDigestMethod(xdmSHA256);
      ref->GetTransformChain().AddEnvelopedSignatureTransform();
      signer.Sign();
      // The Id can still be set after Sign() because it is an attribute of the Signature element,
      // outside the SignedInfo that the signature value covers.
      signer.GetSignature().SetID(id);
      TElXMLDOMElement* written = verifier.AddCounterSignature(signer);
      ASSERT_NE(written, nullptr);
      // Compares addresses: the returned element must be the signer's own node in the tree, not an
      // equal copy.
      EXPECT_EQ(written, signer.GetSignature().GetXMLElement());
      EXPECT_EQ(written->GetAttribute(u"Id"), id);
      returned.push_back(written);
    }
    // Each below its own CounterSignature in the bound signature's unsigned properties, in order.
    const auto& listed = verifier.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties()
                             ->GetCounterSignatures();
    ASSERT_EQ(listed.Count(), 2);
    TElXMLDOMElement* usp = Find(doc, u"UnsignedSignatureProperties", kNS132);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(listed[i]->GetSignature(), returned[i]);
      TElXMLDOMNode* holder = returned[i]->GetParentNode();
      ASSERT_NE(holder, nullptr);
      EXPECT_EQ(holder->GetLocalName(), u"CounterSignature");
      EXPECT_EQ(holder->GetParentNode(), usp);
    }
    const std::string out = dir.File(fixture);
    doc.SaveToFile(out);
    // Both are verified after the second one was added, so adding Counter-B must not have
    // disturbed Counter-A.
    for (TElXMLDOMElement* written : returned) {
      const std::string id = ToUTF8(written->GetAttribute(u"Id"));
      Shell(XmlsecVerify(out, id, kCountersign + "seal.pem"));
      TElXMLDOMElement* value = FindChildElementNS(written, u"SignatureValue", kXMLDSigNamespace);
      ASSERT_NE(value, nullptr);
      std::string text = Shell("xmllint --xpath 'string(//*[@Id=\"" + id +
                               "\"]/*[local-name()=\"SignatureValue\"])' '" + out + "'");
      // Line breaks inside base64 are only layout, and xmllint ends its output with one, so both
      // texts are compared without them.
      std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
      std::string ours = ToUTF8(value->GetTextContent());
      std::erase_if(ours, [](char c) { return c == '\n' || c == '\r'; });
      // Without this check two empty values would count as equal.
      EXPECT_FALSE(ours.empty());
      EXPECT_EQ(ours, text);
    }
    Shell(XmlsecVerify(out, "Signature_1", kCountersign + "portal.pem"));
  }
}

// The XAdES signer writes nothing when a counter-signer is queued: it returns none.
TEST(XAdESCounterSign, QueuedCounterSignerReturnsNone) {
  TElXAdESSigner xades;
  TElXMLSigner counter;
  EXPECT_EQ(xades.AddCounterSignature(counter), nullptr);
  EXPECT_EQ(xades.GetCounterSignerCount(), 1);
}

TEST(XAdESCounterSign, WrittenCounterSignatureHasTheApplicationsShape) {
  auto seal = Seal();
  TElXMLDOMDocument doc;
  doc.LoadFromFile(kCountersign + "service.xml");
  // Suffix 7, unlike the 1 used in the other tests, makes sure that the Ids read below really come
  // from the suffix.
  ASSERT_NE(CounterSign(doc, *seal, u"7"), nullptr);
  TElXMLDOMElement* sig = Find(doc, u"CounterSignature", kNS132);
  ASSERT_NE(sig, nullptr);
  TempDir dir;
  // The empty file is written only to obtain a path; saving the document replaces its content.
  const std::string out = dir.Write("cs.xml", "");
  doc.SaveToFile(out);
  // Evaluates an expression with xmllint and drops one trailing line break. The expression goes to
  // the shell in single quotes, so it may contain double quotes but no single ones.
  auto xpath = [&](const std::string& expr) {
    std::string r = Shell("xmllint --xpath '" + expr + "' '" + out + "'");
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  };
  // Matching by local-name() spares xmllint from having prefixes registered. The portal's own
  // signature is not a child of a CounterSignature, so it is not selected.
  const std::string cs = "//*[local-name()=\"CounterSignature\"]/*[local-name()=\"Signature\"]";
  // References: the counter reference first, the SignedProperties one last, SHA-256 both.
  EXPECT_EQ(xpath("string(" + cs + "//*[local-name()=\"Reference\"][1]/@Type)"),
            "http://uri.etsi.org/01903#CountersignedSignature");
  EXPECT_EQ(xpath("string(" + cs + "//*[local-name()=\"Reference\"][1]/@URI)"), "#SignatureValue_1");
  // Counted because string() would give the same empty text for a missing Id and for an empty one.
  EXPECT_EQ(xpath("count(" + cs + "//*[local-name()=\"Reference\"][1]/@Id)"), "0");
  EXPECT_EQ(xpath("string(" + cs + "//*[local-name()=\"Reference\"][2]/@Id)"),
            "Counter_SignedProperties-Reference_7");
  // One for each of the two references. The certificate digest in the properties has a
  // DigestMethod too, but with SHA-1, so it is not counted.
  EXPECT_EQ(xpath("count(" + cs + "//*[local-name()=\"DigestMethod\"][@Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"])"),
            "2");
  // The properties: Target, signing time, one certificate with a SHA-1 digest, implied policy,
  // no signer role, no unsigned properties.
  const std::string qp = cs + "//*[local-name()=\"QualifyingProperties\"]";
  EXPECT_EQ(xpath("string(" + qp + "/@Target)"), "#Counter_Signature_7");
  EXPECT_EQ(xpath("string(" + qp + "//*[local-name()=\"SigningTime\"])"), "2026-12-12T10:00:00.000Z");
  const std::string sha1 = Shell("openssl x509 -in '" + kCountersign + "seal.pem' -outform DER | openssl dgst -sha1 -binary | base64");
  // The xpath helper removed its line break while the output of base64 still ends with one, so one
  // is put back before comparing.
  EXPECT_EQ(xpath("string(" + qp + "//*[local-name()=\"CertDigest\"]/*[local-name()=\"DigestValue\"])") + "\n", sha1);
  EXPECT_EQ(xpath("count(" + qp + "//*[local-name()=\"SignaturePolicyImplied\"])"), "1");
  EXPECT_EQ(xpath("count(" + qp + "//*[local-name()=\"SignerRole\"])"), "0");
  EXPECT_EQ(xpath("count(" + qp + "//*[local-name()=\"UnsignedProperties\"])"), "0");
  // name() includes the prefix, so this check fixes the prefix as well, which the local-name()
  // checks leave open.
  EXPECT_EQ(xpath("name(" + qp + ")"), "xades:QualifyingProperties");
}

// The refusal arrives as an exception, not as the text the builder returns. It has to come before
// the tree is touched: the document is serialised before and after, and the bytes must be equal.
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

// The certificate has no private key, so the attempt has to fail. This sample has an
// UnsignedSignatureProperties element; it must survive the failure and must not be left with a
// half-made CounterSignature inside.
TEST(XAdESCounterSign, AKeyThatCannotSignLeavesNoCounterSignature) {
  auto cert = LoadCertificate(kCountersign + "seal.pem");  // no private key
  TElXMLDOMDocument doc;
  doc.LoadFromFile(kCountersign + "service_unsigned_ws.xml");
  EXPECT_ANY_THROW(CounterSign(doc, *cert, u"1"));
  EXPECT_EQ(Find(doc, u"CounterSignature", kNS132), nullptr);
  EXPECT_NE(Find(doc, u"UnsignedSignatureProperties", kNS132), nullptr);
}

// Loads without signing anything, to show what the attached verifier knows from the document
// alone: version, form, the properties' target and the signing certificate.
TEST(XAdESCounterSign, TheLoaderBindsTheVerifier) {
  TElXMLDOMDocument doc;
  doc.LoadFromFile(kCountersign + "service.xml");
  TElXMLVerifier loader;
  TElXAdESVerifier verifier;
  loader.SetXAdESProcessor(&verifier);
  loader.Load(Find(doc, u"Signature", kOA));
  EXPECT_EQ(verifier.GetXAdESVersion(), XAdES_v1_3_2);
  EXPECT_EQ(verifier.GetXAdESForm(), XAdES_EPES);
  ASSERT_NE(verifier.GetQualifyingProperties(), nullptr);
  EXPECT_EQ(verifier.GetQualifyingProperties()->GetTarget(), u"#Signature_1");
  // The certificate of the KeyInfo is the one the signing-certificate identifier names.
  auto portal = LoadCertificate(kCountersign + "portal.pem");
  ASSERT_EQ(verifier.GetSigningCertificates()->GetCount(), 1);
  EXPECT_TRUE(verifier.GetSigningCertificates()->IsPresent(*portal));
}

TEST(XAdESSignerExtension, FactoryAndUnsignedObjects) {
  TElXAdESSigner signer;
  // The factories look at name and namespace together. A known XAdES namespace is accepted
  // whichever of the listed versions it belongs to; a foreign namespace or another element name
  // gives null, not an exception.
  struct Case {
    const char* xml;
    bool properties, reference;
  } cases[] = {
      {"<QualifyingProperties xmlns=\"http://uri.etsi.org/01903/v1.3.2#\"/>", true, false},
      {"<QualifyingProperties xmlns=\"http://uri.etsi.org/01903/v1.4.1#\"/>", true, false},
      {"<QualifyingPropertiesReference xmlns=\"http://uri.etsi.org/01903/v1.2.2#\"/>", false, true},
      {"<QualifyingProperties xmlns=\"urn:other\"/>", false, false},
      {"<SignedProperties xmlns=\"http://uri.etsi.org/01903/v1.3.2#\"/>", false, false},
  };
  for (const auto& c : cases) {
    auto doc = Load(c.xml);
    EXPECT_EQ(signer.CreateQualifyingProperties(*doc->GetDocumentElement()) != nullptr, c.properties) << c.xml;
    EXPECT_EQ(signer.CreateQualifyingPropertiesReference(*doc->GetDocumentElement()) != nullptr, c.reference) << c.xml;
  }
  // The type is the version's namespace followed by SignedProperties; an unknown namespace gives
  // an empty text.
  EXPECT_EQ(signer.GetReferenceType(kNS122), u"http://uri.etsi.org/01903/v1.2.2#SignedProperties");
  EXPECT_EQ(signer.GetReferenceType(u"urn:other"), u"");

  TElXMLObjectList objects;
  TElXMLReferenceList references;
  TElXMLKeyInfo keyInfo;
  signer.SetXAdESVersion(XAdES_v1_3_2);
  // Generate builds the properties in memory only. Until SaveToXML has given them an element,
  // AddUnsignedObjects refuses because it has nothing to add to.
  signer.Generate();  // not written yet
  ExpectXAdESError([&] { signer.AddUnsignedObjects(nullptr, nullptr, nullptr, objects, references, keyInfo); },
                   SB_XADES_ERROR_QP_NOT_FOUND);
  TElXMLDOMDocument doc;
  doc.AppendChild(signer.GetQualifyingProperties()->SaveToXML(&doc));
  EXPECT_EQ(signer.AddUnsignedObjects(nullptr, nullptr, nullptr, objects, references, keyInfo), 0);
  signer.Generate(XAdES_C);
  // Generating again makes new properties, which must be written again; they replace the old root
  // because a document can have only one root element.
  doc.ReplaceChild(signer.GetQualifyingProperties()->SaveToXML(&doc), doc.GetDocumentElement());
  // Without signing certificates or trusted ones nothing can be validated: refused before the
  // authority is asked.
  TestTSPClient client;
  signer.SetTSPClient(&client);
  ExpectXAdESError([&] { signer.AddUnsignedObjects(nullptr, nullptr, nullptr, objects, references, keyInfo); },
                   SB_XADES_ERROR_VALIDATION_INCOMPLETE, "Collected validation information is not complete");
  EXPECT_TRUE(client.Digests.empty());
}

}  // namespace
}  // namespace selvaro
