// The qualifying-properties tree: form detection, what each container writes, and the
// properties of a new counter-signature.
#include "XAdESTestUtil.h"

#include <functional>

#include "security/base/SBTimeUtils.h"
#include "security/xades/SBXAdES.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xmldsig/SBXMLSig.h"
#include "tests/support/LibXml2C14N.h"

namespace selvaro {
namespace {

using namespace xadestest;

// The base64 text is the single byte 0x01, not a real time-stamp token. That is enough here
// because these tests only detect, count and place time-stamps and don't verify one.
const char kTS[] = "<xades:EncapsulatedTimeStamp>AQ==</xades:EncapsulatedTimeStamp>";

// Binds the xades prefix to the namespace passed in, so the same content can be read as properties
// of different versions. The v141 prefix is always bound to the 1.4.1 namespace, which lets a case
// mix 1.4.1 elements into 1.3.2 properties, and kDSDecl supplies the ds prefix the certificate
// references use.
std::string Wrap(const std::string& ns, const std::string& content) {
  return "<xades:UnsignedSignatureProperties xmlns:xades=\"" + ns +
         "\" xmlns:v141=\"http://uri.etsi.org/01903/v1.4.1#\" " + kDSDecl + ">" + content +
         "</xades:UnsignedSignatureProperties>";
}

// The prefix picks the namespace of the outer element only. The encapsulated token from kTS stays
// under xades, so a "v141" time-stamp is a 1.4.1 element with a 1.3.2 child when Wrap is given
// that namespace.
std::string TS(const std::string& name, const std::string& prefix = "xades") {
  return "<" + prefix + ":" + name + ">" + kTS + "</" + prefix + ":" + name + ">";
}

// One certificate reference with a placeholder digest. A reference has to be present: the
// detection cases below show that a CertRefs wrapper with nothing in it doesn't raise the form.
const std::string kCertRefs =
    "<xades:CompleteCertificateRefs><xades:CertRefs><xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"a\"/>"
    "<ds:DigestValue>AQ==</ds:DigestValue></xades:CertDigest></xades:Cert></xades:CertRefs></xades:CompleteCertificateRefs>";
// Some writers leave the CertRefs wrapper out.
const std::string kCertRefsBare =
    "<xades:CompleteCertificateRefs><xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"a\"/>"
    "<ds:DigestValue>AQ==</ds:DigestValue></xades:CertDigest></xades:Cert></xades:CompleteCertificateRefs>";
// The Cert elements stay under the xades prefix while the list itself is under v141, so both
// bindings that Wrap makes are needed to read it.
const std::string kCertRefsV2 =
    "<v141:CompleteCertificateRefsV2><xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"a\"/>"
    "<ds:DigestValue>AQ==</ds:DigestValue></xades:CertDigest></xades:Cert></v141:CompleteCertificateRefsV2>";
// The schema's shape: the Cert elements in a CertRefs wrapper.
const std::string kCertRefsV2Wrapped =
    "<v141:CompleteCertificateRefsV2><v141:CertRefs><xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"a\"/>"
    "<ds:DigestValue>AQ==</ds:DigestValue></xades:CertDigest></xades:Cert></v141:CertRefs>"
    "</v141:CompleteCertificateRefsV2>";
const std::string kValues =
    "<xades:CertificateValues><xades:EncapsulatedX509Certificate>AQ==</xades:EncapsulatedX509Certificate>"
    "</xades:CertificateValues>";
// A counter-signature leaves the form where it would be without it: XAdES_EPES for 1.2.2 and
// 1.3.2, XAdES for 1.1.1.
const std::string kCounter =
    "<xades:CounterSignature><ds:Signature/></xades:CounterSignature>";

// The form isn't stored in the XML; it is derived while loading from which unsigned properties are
// present. The strongest one decides, without the lower ones having to be there: kValues alone
// gives XAdES_X_L, and a 1.4.1 ArchiveTimeStamp alone gives XAdES_A. The V2 references keep the
// level reached so far and only move it to the extended chain, so with a signature time-stamp and
// kCertRefs the result goes from XAdES_C to XAdES_E_C.
TEST(XAdESFormDetection, FromTheUnsignedProperties) {
  const std::string ns132 = ToUTF8(kNS132), ns122 = ToUTF8(kNS122), ns111 = ToUTF8(kNS111);
  struct Case {
    std::string ns, content;
    TSBXAdESForm form;
  } cases[] = {
      {ns132, "", XAdES_EPES},
      {ns132, kCounter, XAdES_EPES},
      {ns122, kCounter, XAdES_EPES},
      {ns111, kCounter, XAdES},
      {ns132, TS("SignatureTimeStamp"), XAdES_T},
      {ns132, TS("SignatureTimeStamp") + kCertRefs, XAdES_C},
      {ns132, kCertRefs + TS("RefsOnlyTimeStamp"), XAdES_X},
      {ns132, TS("SignatureTimeStamp") + kCertRefsBare, XAdES_C},
      {ns122, TS("SignatureTimeStamp") + kCertRefsBare, XAdES_C},
      {ns132, kCertRefsBare + TS("RefsOnlyTimeStamp"), XAdES_X},
      {ns132, kValues, XAdES_X_L},
      {ns132, TS("SignatureTimeStamp") + TS("ArchiveTimeStamp"), XAdES_A},
      {ns132, TS("ArchiveTimeStamp", "v141"), XAdES_A},
      // Empty validation data decides nothing.
      {ns132, "<xades:CompleteCertificateRefs><xades:CertRefs/></xades:CompleteCertificateRefs>", XAdES_EPES},
      // The version-2 references and time-stamps of 1.4.1 lift the form to the extended chain.
      {ns132, kCertRefsV2, XAdES_E_EPES},
      {ns132, kCertRefsV2Wrapped, XAdES_E_EPES},
      {ns132, TS("SignatureTimeStamp") + kCertRefs + kCertRefsV2, XAdES_E_C},
      {ns132, TS("SignatureTimeStamp") + kCertRefs + kCertRefsV2Wrapped, XAdES_E_C},
      {ns132, kValues + kCertRefsV2, XAdES_E_X_Long},
      {ns132, TS("SignatureTimeStamp") + TS("SigAndRefsTimeStampV2", "v141"), XAdES_E_X},
      {ns132, kValues + TS("SigAndRefsTimeStampV2", "v141"), XAdES_E_X_L},
      // A V2 time-stamp outside the 1.4.1 namespace is not one.
      {ns132, TS("SigAndRefsTimeStampV2"), XAdES_EPES},
      // Names in other letter case are the same properties.
      {ns132, TS("SIGNATURETIMESTAMP"), XAdES_T},
      {ns132, TS("signatureTimeStamp") + TS("archivetimestamp"), XAdES_A},
      // Unknown properties are skipped.
      {ns132, "<xades:Unknown/><other xmlns=\"urn:x\"/>", XAdES_EPES},
  };
  for (const auto& c : cases) {
    auto doc = Load(Wrap(c.ns, c.content));
    // The object's version comes from the namespace of the case, since the same content can mean
    // different forms: kCounter alone is XAdES in 1.1.1 but XAdES_EPES in 1.3.2.
    TElXMLUnsignedSignatureProperties usp(GetXAdESVersion(UTF8ToStr(ByteSpan(
        reinterpret_cast<const uint8_t*>(c.ns.data()), c.ns.size()))));
    usp.LoadFromXML(doc->GetDocumentElement());
    // The content is printed on failure because the cases have no names of their own.
    EXPECT_EQ(usp.GetXAdESForm(), c.form) << c.content;
  }
}

// The case-insensitive matching that accepts SIGNATURETIMESTAMP doesn't extend to the V2
// references. A name in the 1.4.1 namespace that differs only in its first letter is neither read
// nor skipped as unknown: the load fails with an invalid-element error.
TEST(XAdESFormDetection, VersionTwoReferencesMustBeSpelledExactly) {
  auto doc = Load(Wrap(ToUTF8(kNS132), "<v141:completeCertificateRefsV2/>"));
  TElXMLUnsignedSignatureProperties usp(XAdES_v1_3_2);
  ExpectXAdESError([&] { usp.LoadFromXML(doc->GetDocumentElement()); }, SB_XADES_ERROR_INVALID_ELEMENT);
}

// Each version accepts its own set of forms. The plain XAdES form exists in 1.1.1 but not in
// 1.2.2, 1.1.1 has neither EPES nor BES, and the extended form tried here needs 1.3.2.
TEST(XAdESUnsignedSignatureProperties, FormsAVersionHas) {
  struct Case {
    TSBXAdESVersion version;
    TSBXAdESForm form;
    bool allowed;
  } cases[] = {
      {XAdES_v1_1_1, XAdES, true},          {XAdES_v1_2_2, XAdES, false},
      {XAdES_v1_1_1, XAdES_EPES, false},    {XAdES_v1_1_1, XAdES_BES, false},
      {XAdES_v1_2_2, XAdES_E_T, false},     {XAdES_v1_3_2, XAdES_E_T, true},
      {XAdES_v1_1_1, XAdES_A, true},        {XAdES_v1_2_2, XAdES_A, true},
  };
  for (const auto& c : cases) {
    TElXMLUnsignedSignatureProperties usp(c.version);
    // A new object starts at XAdES_A, the highest standard form, before anything is loaded or set.
    // Code that builds properties from nothing has to lower the form itself, because the form
    // steers what is written.
    EXPECT_EQ(usp.GetXAdESForm(), XAdES_A);
    if (c.allowed) {
      usp.SetXAdESForm(c.form);
      EXPECT_EQ(usp.GetXAdESForm(), c.form);
    } else {
      // Both the numeric code and the text are pinned, so changing either one breaks this test.
      ExpectXAdESError([&] { usp.SetXAdESForm(c.form); }, 726280,
                       "XAdES form not supported by this XAdES version.");
    }
  }
  TElXMLUnsignedSignatureProperties v111(XAdES_v1_1_1), v122(XAdES_v1_2_2);
  // The getters of properties a version lacks throw instead of creating an object that could never
  // be written. The limits differ by version: 1.2.2 has AttributeCertificateRefs, which 1.1.1
  // lacks, but has neither AttrAuthoritiesCertValues nor an Id.
  ExpectXAdESError([&] { v111.GetAttributeCertificateRefs(); }, SB_XADES_ERROR_PROPERTY_NOT_IN_111);
  ExpectXAdESError([&] { v122.GetAttrAuthoritiesCertValues(); }, SB_XADES_ERROR_PROPERTY_NOT_IN_122);
  ExpectXAdESError([&] { v122.SetID(u"x"); }, SB_XADES_ERROR_PROPERTY_NOT_IN_122);
  EXPECT_EQ(v122.GetAttributeCertificateRefs()->GetName(), u"AttributeCertificateRefs");
  TElXMLUnsignedSignatureProperties v132(XAdES_v1_3_2);
  // A 1.3.2 object hands out its V2 references in the 1.4.1 namespace, since those elements belong
  // there whatever the version of the container.
  EXPECT_EQ(v132.GetCompleteCertificateRefsV2()->GetNamespaceURI(), kNS141);
}

TEST(XAdESUnsignedSignatureProperties, FormDecidesWhatIsWritten) {
  // A T-form object keeps its references out; once it is X-L they are written.
  auto doc = Load(Wrap(ToUTF8(kNS132), kCounter + TS("SignatureTimeStamp") + kCertRefs + kValues));
  TElXMLUnsignedSignatureProperties usp(XAdES_v1_3_2);
  usp.LoadFromXML(doc->GetDocumentElement());
  // The certificate values alone put the loaded object at XAdES_X_L, so at first everything that
  // was read is written.
  ASSERT_EQ(usp.GetXAdESForm(), XAdES_X_L);
  // Saves the object again at its current form and counts the direct children with the given local
  // name. Each call works on a new element, so the calls can be repeated between changes of the
  // form without affecting one another.
  auto count = [&](const char* name) {
    TElXMLDOMElement* e = usp.SaveToXML(doc.get());
    int n = 0;
    for (TElXMLDOMNode* c = e->GetFirstChild(); c; c = c->GetNextSibling()) n += c->GetLocalName() == UTF8ToStr(ByteSpan(reinterpret_cast<const uint8_t*>(name), strlen(name)));
    // The saved element was never attached to the document, so it is freed by hand; the count is
    // already in n by then.
    doc->FreeNode(e);
    return n;
  };
  EXPECT_EQ(count("CertificateValues"), 1);
  EXPECT_EQ(count("CounterSignature"), 1);
  // Lowering the form after a load narrows the output. At XAdES_T the signature time-stamp stays
  // while references and values drop out, and at XAdES_EPES the time-stamp goes as well. The
  // counter-signature isn't tied to a form and is written at both ends.
  usp.SetXAdESForm(XAdES_T);
  EXPECT_EQ(count("SignatureTimeStamp"), 1);
  EXPECT_EQ(count("CompleteCertificateRefs"), 0);
  EXPECT_EQ(count("CertificateValues"), 0);
  usp.SetXAdESForm(XAdES_EPES);
  EXPECT_EQ(count("SignatureTimeStamp"), 0);
  EXPECT_EQ(count("CounterSignature"), 1);

  // A form above EPES is written even when empty; an empty EPES one is not.
  TElXMLUnsignedProperties up(XAdES_v1_3_2);
  // The getter creates the inner object on demand. It would start at XAdES_A, so the form is set
  // explicitly for both halves of this check.
  up.GetUnsignedSignatureProperties()->SetXAdESForm(XAdES_T);
  TElXMLDOMElement* e = up.SaveToXML(doc.get());
  EXPECT_NE(e->GetFirstChild(), nullptr);
  doc->FreeNode(e);
  // At EPES an inner object without content counts as absent, which leaves the saved
  // UnsignedProperties with no child.
  up.GetUnsignedSignatureProperties()->SetXAdESForm(XAdES_EPES);
  e = up.SaveToXML(doc.get());
  EXPECT_EQ(e->GetFirstChild(), nullptr);
  doc->FreeNode(e);
}

// The 1.4.1 archive time-stamps and the time-stamp validation data read are written back in their
// places, but one the engine adds is not (it appends those to the document itself), and they make
// no object non-empty.
TEST(XAdESUnsignedSignatureProperties, WritesBackOnlyTheValidationDataItRead) {
  // The validation data holds a certificate inside its own element. That certificate isn't a
  // CertificateValues property of the signature, so it must not raise the form or make the
  // container non-empty.
  const std::string validationData =
      "<v141:TimeStampValidationData Id=\"v\"><xades:CertificateValues><xades:EncapsulatedX509Certificate>AQ=="
      "</xades:EncapsulatedX509Certificate></xades:CertificateValues></v141:TimeStampValidationData>";
  // The three properties stand in document order: time-stamp, validation data, archive time-stamp.
  // The written list is compared in that same order, so a move counts as a failure just as a loss
  // does.
  auto doc = Load(Wrap(ToUTF8(kNS132), TS("SignatureTimeStamp") + validationData + TS("ArchiveTimeStamp", "v141")));
  TElXMLUnsignedSignatureProperties usp(XAdES_v1_3_2);
  usp.LoadFromXML(doc->GetDocumentElement());
  // The archive time-stamp in the 1.4.1 namespace sets form A and is kept in its own list, apart
  // from the validation data.
  ASSERT_EQ(usp.GetXAdESForm(), XAdES_A);
  ASSERT_EQ(usp.GetTimeStampValidationDataList()->Count(), 1);
  ASSERT_EQ(usp.GetArchiveTimestampsV141()->Count(), 1);
  // Stands in for a time-stamp made after the load. It goes into the same list as the one that was
  // read, so the writer has to tell the two apart by where they came from and not by which list
  // holds them.
  auto added = std::make_unique<TElXMLGenericTimestamp>(XAdES_v1_4_1, u"ArchiveTimeStamp", true);
  added->SetID(u"added");
  usp.GetArchiveTimestampsV141()->Add(std::move(added));
  TElXMLDOMElement* e = usp.SaveToXML(doc.get());
  // The local names are copied out before the element is freed. Had the added time-stamp been
  // written, a second ArchiveTimeStamp would end this list.
  std::vector<UString> written;
  for (TElXMLDOMNode* c = e->GetFirstChild(); c; c = c->GetNextSibling()) written.push_back(c->GetLocalName());
  doc->FreeNode(e);
  EXPECT_EQ(written, (std::vector<UString>{u"SignatureTimeStamp", u"TimeStampValidationData", u"ArchiveTimeStamp"}));
  EXPECT_FALSE(usp.IsEmpty());  // the 1.4.1 archive time-stamp counts for form A

  // Holding only validation data, an object of any form is empty and is left out.
  auto only = Load(Wrap(ToUTF8(kNS132), validationData));
  TElXMLUnsignedProperties up(XAdES_v1_3_2);
  TElXMLUnsignedSignatureProperties* inner = up.GetUnsignedSignatureProperties();
  inner->LoadFromXML(only->GetDocumentElement());
  EXPECT_EQ(inner->GetTimeStampValidationDataList()->Count(), 1);
  // The check runs over low and high forms because the form decides which properties count as
  // content. Validation data must count for none of them, not even for XAdES_A.
  for (TSBXAdESForm form : {XAdES_EPES, XAdES_T, XAdES_X_L, XAdES_A}) {
    inner->SetXAdESForm(form);
    EXPECT_TRUE(inner->IsEmpty()) << int(form);
  }
  // Back to EPES before asking the outer object: a higher form makes UnsignedProperties write its
  // inner element even when that is empty, so only here can the whole container be left out.
  inner->SetXAdESForm(XAdES_EPES);
  EXPECT_TRUE(up.IsEmpty());
}

// Only properties of version 1.4.1 declare the 1.4.1 prefix; the elements of that namespace in
// 1.3.2 properties still come out in it.
TEST(XAdESQualifyingProperties, TheV141PrefixBelongsTo141Properties) {
  // The V2 reference needs a certificate to digest; an empty list wouldn't show which namespace
  // its elements are written in.
  auto seal = LoadCertificate(kCountersign + "seal.pem");
  for (TSBXAdESVersion version : {XAdES_v1_3_2, XAdES_v1_4_1}) {
    SCOPED_TRACE(int(version));
    TElXMLQualifyingProperties qp(version);
    qp.SetTarget(u"#S");
    TElXMLUnsignedSignatureProperties* usp = qp.GetUnsignedProperties()->GetUnsignedSignatureProperties();
    // XAdES_E_C is a form that includes the V2 references. Below that level they would stay out of
    // the output and the search further down would find nothing.
    usp->SetXAdESForm(XAdES_E_C);
    usp->GetCompleteCertificateRefsV2()->AddCertificate(seal.get(), XAdES_v1_4_1);
    TElXMLDOMDocument doc;
    doc.AppendChild(qp.SaveToXML(&doc));
    // The root declares the prefix for 1.4.1 only. For 1.3.2 the V2 element has to bring its
    // namespace by itself, which the next step checks.
    EXPECT_EQ(doc.GetDocumentElement()->HasAttribute(u"xmlns:xadesv141"), version == XAdES_v1_4_1);
    // Parses the serialized text again, because a node in memory can know its namespace although
    // the text lacks the declaration. Only a second parse shows that the written XML stands on its
    // own.
    auto reread = Load(SaveBody(doc));
    // Walks down one level at a time and requires the right namespace at each: 1.3.2 for the two
    // containers, 1.4.1 for the list itself.
    TElXMLDOMElement* refs = FindChildElementXAdES(
        FindChildElementXAdES(FindChildElementXAdES(reread->GetDocumentElement(), u"UnsignedProperties", kNS132),
                              u"UnsignedSignatureProperties", kNS132),
        u"CompleteCertificateRefsV2", kNS141);
    EXPECT_NE(refs, nullptr) << SaveBody(doc);
  }
}

// Loaded properties saved again come back as read, declarations, blanks and elements the model
// does not read included; only what changed is written anew, in its place, and what the model
// adds goes after what was there.
TEST(XAdESQualifyingProperties, SavedAsReadWithOnlyTheChangesAnew) {
  // The text is laid out to catch losses: line breaks and indents between elements, blanks inside
  // SigningTime, a declared but unused xadesv141 prefix, and unknown elements in both the signed
  // and the unsigned part. The Evidence element stands between two time-stamps, so deleting one of
  // them shows whether its neighbours stay put.
  const std::string read =
      "<xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" "
      "xmlns:xadesv141=\"http://uri.etsi.org/01903/v1.4.1#\" " + std::string(kDSDecl) + " Target=\"#S\">\n"
      " <xades:SignedProperties Id=\"SP\">\n"
      "  <xades:SignedSignatureProperties>\n"
      "   <xades:SigningTime> 2026-01-01T00:00:00Z </xades:SigningTime>\n"
      "   <ext:Note xmlns:ext=\"urn:example:ext\">not read</ext:Note>\n"
      "   <xades:SignaturePolicyIdentifier> <xades:SignaturePolicyImplied/> </xades:SignaturePolicyIdentifier>\n"
      "  </xades:SignedSignatureProperties>\n"
      " </xades:SignedProperties>\n"
      " <xades:UnsignedProperties><xades:UnsignedSignatureProperties>"
      "<xades:SignatureTimeStamp Id=\"a\">" + std::string(kTS) + "</xades:SignatureTimeStamp>"
      "<ev:Evidence xmlns:ev=\"urn:example:evidence\"/>"
      "<xades:SignatureTimeStamp Id=\"b\">" + std::string(kTS) + "</xades:SignatureTimeStamp>"
      "</xades:UnsignedSignatureProperties></xades:UnsignedProperties>\n"
      "</xades:QualifyingProperties>";
  // Builds an expected text by replacing one passage of the input, so each case states only its
  // difference. A passage that isn't found is reported as a failure and the text is returned
  // unchanged, since replacing at npos would throw.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = read;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Ends with the line break that follows the policy identifier. In the "role added" case the two
  // blanks after it are kept and the new SignerRole goes behind them, directly before the closing
  // tag.
  const std::string policy = "</xades:SignaturePolicyIdentifier>\n";
  const std::string secondStamp = "<xades:SignatureTimeStamp Id=\"b\">" + std::string(kTS) + "</xades:SignatureTimeStamp>";
  // Each case makes at most one change through the model and names the complete text expected
  // afterwards. A rewritten element loses its inner blanks, as SigningTime shows, while the
  // elements around it keep theirs. Delete(1) removes the second time-stamp, the one with Id "b",
  // because the index counts from 0 and skips the Evidence element between them.
  struct Case {
    const char* name;
    std::function<void(TElXMLQualifyingProperties&)> change;
    std::string expected;
  } cases[] = {
      {"unchanged", [](TElXMLQualifyingProperties&) {}, read},
      {"signing time", [](TElXMLQualifyingProperties& qp) {
         qp.GetSignedProperties()->GetSignedSignatureProperties()->SetSignedTime(u"2027-01-01T00:00:00Z");
       }, replaced("<xades:SigningTime> 2026-01-01T00:00:00Z </xades:SigningTime>",
                   "<xades:SigningTime>2027-01-01T00:00:00Z</xades:SigningTime>")},
      {"role added", [](TElXMLQualifyingProperties& qp) {
         qp.GetSignedProperties()->GetSignedSignatureProperties()->GetSignerRole()->GetClaimedRoles().AddText(
             XAdES_v1_3_2, u"R");
       }, replaced(policy + "  </xades:SignedSignatureProperties>",
                   policy + "  <xades:SignerRole><xades:ClaimedRoles><xades:ClaimedRole>R</xades:ClaimedRole>"
                            "</xades:ClaimedRoles></xades:SignerRole></xades:SignedSignatureProperties>")},
      {"time-stamp deleted", [](TElXMLQualifyingProperties& qp) {
         qp.GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetSignatureTimestamps()->Delete(1);
       }, replaced(secondStamp, "")},
      {"target", [](TElXMLQualifyingProperties& qp) { qp.SetTarget(u"#T"); }, replaced("\"#S\"", "\"#T\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Load(read);
    // A new document and a new model for each case, because a change would otherwise carry over
    // into the next one.
    TElXMLQualifyingProperties qp(XAdES_v1_3_2);
    qp.LoadFromXML(doc->GetDocumentElement());
    c.change(qp);
    // The saved element takes the place of the one that was read, so it stands in the same
    // surroundings and inherits the same declarations.
    doc->ReplaceChild(qp.SaveToXML(doc.get()), doc->GetDocumentElement());
    // The expected text is parsed and saved too. Both sides then pass through the same serializer,
    // and differences that it alone makes can't fail the comparison.
    EXPECT_EQ(SaveBody(*doc), SaveBody(*Load(c.expected)));
    // The element the signature model digests is the one written.
    EXPECT_EQ(qp.GetSignedPropertiesElement()->GetParentNode(), doc->GetDocumentElement());
  }
}

// Properties under a "ds" prefix that an ancestor binds to another namespace: those children are
// not XML-DSig's and are kept as read. Written out of their place they declare the prefix on
// themselves, and read again they are still not taken for XML-DSig elements (they were: a bad
// canonicalization method, or a serial number over the limit, refused what had just loaded).
TEST(XAdESQualifyingProperties, ForeignDSPrefixReadsTheSameWrittenOutOfItsPlace) {
  // The outer r element binds ds to a foreign namespace. The serial number is F followed by 7,000
  // zeros, 7,001 hexadecimal digits, which is over the 6,144 that a real ds:X509SerialNumber may
  // have, and "h" is no canonicalization algorithm. Loading succeeds only if neither element is
  // taken for an XML-DSig one.
  const std::string read =
      "<r xmlns:ds=\"urn:not-dsig\"><xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\">"
      "<xades:SignedProperties><xades:SignedSignatureProperties><xades:SigningCertificate><xades:Cert>"
      "<xades:CertDigest><ds:DigestMethod Algorithm=\"x\"/><ds:DigestValue>AQ==</ds:DigestValue></xades:CertDigest>"
      "<xades:IssuerSerial><ds:X509IssuerName>CN=a</ds:X509IssuerName><ds:X509SerialNumber>F" +
      std::string(7000, '0') +
      "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert></xades:SigningCertificate>"
      "</xades:SignedSignatureProperties></xades:SignedProperties>"
      "<xades:UnsignedProperties><xades:UnsignedSignatureProperties><xades:SignatureTimeStamp>"
      "<ds:CanonicalizationMethod Algorithm=\"h\"/>" + std::string(kTS) +
      "</xades:SignatureTimeStamp></xades:UnsignedSignatureProperties></xades:UnsignedProperties>"
      "</xades:QualifyingProperties></r>";
  auto doc = Load(read);
  // The properties are the first child of r, so the binding of ds is inherited from outside the
  // element that is loaded.
  auto* element = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  // Writes the properties as the root of an empty document, where the declaration on r is no
  // longer in reach. SetAbsentNS comes before serializing, and the element is attached by then;
  // the text has to carry each binding it uses.
  auto saved = [](TElXMLQualifyingProperties& qp) {
    TElXMLDOMDocument out;
    TElXMLDOMElement* e = qp.SaveToXML(&out);
    out.AppendChild(e);
    e->SetAbsentNS(true);
    return SaveBody(out);
  };
  TElXMLQualifyingProperties first(XAdES_v1_3_2);
  first.LoadFromXML(element);
  const std::string once = saved(first);
  // The foreign namespace now stands on the element itself. Without that declaration the text
  // would have a ds prefix bound to nothing, or bound to XML-DSig by whatever surrounds it later.
  EXPECT_NE(once.find("<ds:CanonicalizationMethod Algorithm=\"h\" xmlns:ds=\"urn:not-dsig\"/>"), std::string::npos)
      << once;
  auto again = Load(once);
  TElXMLQualifyingProperties second(XAdES_v1_3_2);
  // Reads the text that was just written. A throw here would mean that the rewritten elements are
  // now taken for XML-DSig ones and run into the limits the first load avoided.
  ASSERT_NO_THROW(second.LoadFromXML(again->GetDocumentElement()));
  // Saving a second time gives the same text, so no declarations pile up and nothing is lost from
  // one round to the next.
  EXPECT_EQ(saved(second), once);
  auto* stamps = second.GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetSignatureTimestamps();
  ASSERT_EQ(stamps->Count(), 1);
  // The method is xcmCanon although the time-stamp holds a ds:CanonicalizationMethod element
  // naming "h". That shows the foreign element wasn't read into the model.
  EXPECT_EQ(static_cast<TElXMLGenericTimestamp*>(stamps->GetTimestamp(0))->GetCanonicalizationMethod(), xcmCanon);
}

// A signature read with a QualifyingPropertiesReference and saved again writes the reference as
// read while it is unchanged (libxml2's canonical form of it is the judge); one changed since is
// written anew, as the model writes it.
TEST(XAdESQualifyingPropertiesReference, ASignatureSavedAgainKeepsItAsRead) {
  // The reference sits in the ds:Object while the QualifyingProperties it points to stand beside
  // the signature, under r. The unknown Note, the blanks and the ext declaration in the reference
  // are what a rewrite from the model would lose.
  const std::string read =
      "<r xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"><ds:Signature " + std::string(kDSDecl) +
      " Id=\"S\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#SP\">"
      "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue>AA==</ds:DigestValue>"
      "</ds:Reference></ds:SignedInfo><ds:SignatureValue>AA==</ds:SignatureValue><ds:Object>\n"
      " <xades:QualifyingPropertiesReference Id=\"R\" URI=\"#QP\" xmlns:ext=\"urn:example:ext\">\n"
      "  <ext:Note>not read</ext:Note>\n"
      " </xades:QualifyingPropertiesReference>\n"
      "</ds:Object></ds:Signature><xades:QualifyingProperties Id=\"QP\" Target=\"#S\">"
      "<xades:SignedProperties Id=\"SP\"/></xades:QualifyingProperties></r>";
  const std::string ns = ToUTF8(kNS132);
  // The canonical form is taken from the input text itself, so the "unchanged" case compares
  // output with input without a hand-written expectation.
  const std::string asRead = testsupport::LibXml2CanonicalizeElement(read, "QualifyingPropertiesReference", ns, false);
  // The changed case shows what rewriting means: the Id is kept, the Note and the blanks are gone,
  // and a Transforms element appears even though the chain is empty. It is written out as a start
  // and an end tag because canonical XML has no short form for empty elements.
  const struct {
    const char* name;
    std::function<void(TElXMLQualifyingPropertiesReference&)> change;
    std::string expected;
  } cases[] = {
      {"unchanged", [](TElXMLQualifyingPropertiesReference&) {}, asRead},
      {"URI", [](TElXMLQualifyingPropertiesReference& ref) { ref.SetURI(u"#other"); },
       "<QualifyingPropertiesReference xmlns=\"http://uri.etsi.org/01903/v1.3.2#\" "
       "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"R\" URI=\"#other\"><Transforms></Transforms>"
       "</QualifyingPropertiesReference>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Load(read);
    // The factory is declared before the signature, so it is destroyed after it; the signature is
    // given only its address. It has to be set before LoadFromXML, since it is what supplies the
    // XAdES objects for the content of ds:Object.
    TElXAdESVerifier factory;
    TElXMLSignature sig;
    sig.SetQualifyingPropertiesFactory(&factory);
    sig.LoadFromXML(FindChildElementSig(doc->GetDocumentElement(), u"Signature"));
    ASSERT_EQ(sig.GetQualifyingPropertiesReferences().size(), 1u);
    // The signature keeps its references under a general type. The cast reaches the XAdES one, and
    // the size check above makes index 0 valid.
    auto& ref = *dynamic_cast<TElXMLQualifyingPropertiesReference*>(sig.GetQualifyingPropertiesReferences()[0]);
    // What it stands for is the caller's to tell: the model reads no URI.
    ref.SetQualifyingProperties(FindChildElementXAdES(doc->GetDocumentElement(), u"QualifyingProperties", kNS132));
    // The change comes after the target has been set, so the "unchanged" case also proves that
    // SetQualifyingProperties alone doesn't count as a change to the reference.
    c.change(ref);
    // Saved into a separate document, away from the declarations on r. The canonical comparison
    // then covers the namespace context that the reference has in its new place as well.
    TElXMLDOMDocument out;
    out.AppendChild(sig.SaveToXML(&out));
    EXPECT_EQ(testsupport::LibXml2CanonicalizeElement(SaveBody(out), "QualifyingPropertiesReference", ns, false),
              c.expected);
  }
}

// A signature read with its SignedProperties reference, in the shapes signers write it, and saved
// again: SignedInfo comes back as read (libxml2's canonical form is the judge), no second
// SignedProperties reference beside it. One whose references point elsewhere only gets none
// either: a reference is made when signing, and one made here would break the signature.
TEST(XAdESSignatureModel, ASignatureSavedAgainKeepsItsSignedPropertiesReference) {
  // Builds one ds:Reference from its attributes, with the digest fixed, so that the cases differ
  // only in Type, Id and URI.
  auto reference = [](const std::string& attributes) {
    return "<ds:Reference" + attributes + "><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
           "<ds:DigestValue>AA==</ds:DigestValue></ds:Reference>";
  };
  // Points at the object with Id "D". It is no reference to the signed properties and must never
  // be mistaken for one.
  const std::string data = reference(" URI=\"#D\"");
  // The references are recognised either by Type, with or without a version in it, or by a URI
  // that names the Id "SP", plain or as an XPointer. The order varies too: the versioned case puts
  // the signed-properties reference first.
  const struct {
    const char* name;
    std::string references;
    int count;  // of the references read
  } cases[] = {
      {"the Type of 1.3.2", data + reference(" Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#SP\""), 2},
      {"a versioned Type", reference(" Type=\"http://uri.etsi.org/01903/v1.3.2#SignedProperties\" URI=\"#SP\"") + data, 2},
      {"no Type, the URI naming them", data + reference(" Id=\"R\" URI=\"#SP\""), 2},
      {"no Type, an XPointer URI naming them", data + reference(" URI=\"#xpointer(id('SP'))\""), 2},
      {"a reference to other data only", data, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Id "SP" of the SignedProperties is what the URIs in the cases name. The signature and
    // digest values are placeholders, as nothing is verified here, only loaded and saved.
    const std::string read =
        "<ds:Signature " + std::string(kDSDecl) + " Id=\"S\"><ds:SignedInfo><ds:CanonicalizationMethod "
        "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>" + c.references +
        "</ds:SignedInfo><ds:SignatureValue>AA==</ds:SignatureValue><ds:Object Id=\"D\">data</ds:Object><ds:Object>"
        "<xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" Target=\"#S\">"
        "<xades:SignedProperties Id=\"SP\"><xades:SignedSignatureProperties><xades:SigningTime>2026-12-01T09:30:00Z"
        "</xades:SigningTime></xades:SignedSignatureProperties></xades:SignedProperties></xades:QualifyingProperties>"
        "</ds:Object></ds:Signature>";
    auto doc = Load(read);
    TElXAdESVerifier factory;
    TElXMLSignature sig;
    // Set before loading, so that the QualifyingProperties in the second object are read into the
    // XAdES model. Without that the model would have no signed properties for which a reference
    // could be added.
    sig.SetQualifyingPropertiesFactory(&factory);
    sig.LoadFromXML(doc->GetDocumentElement());
    TElXMLDOMDocument out;
    out.AppendChild(sig.SaveToXML(&out));
    const std::string saved = SaveBody(out);
    const std::string ds = ToUTF8(kXMLDSigNamespace);
    // Counts start tags in the saved text, moving on by one character after each match. The
    // expected number is that of the references read: with the data reference only, it must stay 1
    // and not become 2.
    int references = 0;
    for (size_t at = saved.find("<ds:Reference"); at != std::string::npos; at = saved.find("<ds:Reference", at + 1))
      ++references;
    EXPECT_EQ(references, c.count) << saved;
    // The count shows that nothing was added; this comparison also catches a reference that was
    // altered or moved. SignedInfo is what the signature value covers, so its canonical form must
    // not change at all.
    EXPECT_EQ(testsupport::LibXml2CanonicalizeElement(saved, "SignedInfo", ds, false),
              testsupport::LibXml2CanonicalizeElement(read, "SignedInfo", ds, false));
  }
}

// The V2 reference lists read their certificates with and without the CertRefs wrapper. Read
// and unchanged, a list is written in the shape it was read (time-stamps cover it); one changed
// since is written in the wrapper (in the 1.4.1 namespace, the Cert elements in 1.3.2's), as the
// 1.4.1 schema has it; SigningCertificateV2 has no wrapper.
TEST(XAdESQualifyingProperties, VersionTwoReferencesInTheirCertRefsWrapper) {
  // Builds a wrapped list with two certificates whose digest methods are "a" and "b", so a test
  // can tell the items apart and check that their order is kept.
  auto wrapped = [](const std::string& name) {
    return "<v141:" + name + "><v141:CertRefs><xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"a\"/>"
           "<ds:DigestValue>AQ==</ds:DigestValue></xades:CertDigest></xades:Cert><xades:Cert><xades:CertDigest>"
           "<ds:DigestMethod Algorithm=\"b\"/><ds:DigestValue>Ag==</ds:DigestValue></xades:CertDigest></xades:Cert>"
           "</v141:CertRefs></v141:" + name + ">";
  };
  // The same kind of list without a wrapper, holding a single certificate with digest method "c".
  const std::string bare = "<v141:AttributeCertificateRefsV2><xades:Cert><xades:CertDigest><ds:DigestMethod "
                           "Algorithm=\"c\"/><ds:DigestValue>Aw==</ds:DigestValue></xades:CertDigest></xades:Cert>"
                           "</v141:AttributeCertificateRefsV2>";
  auto seal = LoadCertificate(kCountersign + "seal.pem");
  // The attribute references come once wrapped and once bare, while the complete references are
  // wrapped in both rounds. Each list has to remember its own shape and not take that of its
  // neighbour.
  for (const std::string& attribute : {wrapped("AttributeCertificateRefsV2"), bare}) {
    auto doc = Load(Wrap(ToUTF8(kNS132), TS("SignatureTimeStamp") + wrapped("CompleteCertificateRefsV2") + attribute));
    TElXMLUnsignedSignatureProperties usp(XAdES_v1_3_2);
    usp.LoadFromXML(doc->GetDocumentElement());
    // A count of 2 shows that the certificates were read from inside the wrapper; the wrapper
    // itself would have counted as 1.
    ASSERT_EQ(usp.GetCompleteCertificateRefsV2()->Count(), 2);
    EXPECT_EQ(usp.GetCompleteCertificateRefsV2()->GetCertIDs().GetItem(1)->GetCertDigest().GetDigestMethod(), u"b");
    // The bare text holds one certificate and the wrapped one two, and the later checks build on
    // this number.
    const int32_t attributeCount = attribute == bare ? 1 : 2;
    ASSERT_EQ(usp.GetAttributeCertificateRefsV2()->Count(), attributeCount);
    // A signature time-stamp and V2 references alone: E-T.
    EXPECT_EQ(usp.GetXAdESForm(), XAdES_E_T);

    usp.SetXAdESForm(XAdES_E_C);  // so that the references are written
    testsupport::TempDir dir;
    // Saves the object and has xmllint evaluate the count, so the shape is judged by a parser
    // other than the one under test. The expression is put in single quotes for the shell, which
    // is why the names inside it are in double quotes. The result ends in a line break, hence
    // "1\n".
    auto count = [&](const std::string& xpath) {
      TElXMLDOMDocument out;
      out.AppendChild(usp.SaveToXML(&out));
      const std::string file = dir.Write("usp.xml", SaveBody(out));
      return Shell("xmllint --xpath 'count(" + xpath + ")' '" + file + "'");
    };
    // XPath matches by local name and namespace here, because the prefixes in the written text are
    // free to differ.
    const std::string v141 = "namespace-uri()=\"http://uri.etsi.org/01903/v1.4.1#\"";
    const std::string v132 = "namespace-uri()=\"http://uri.etsi.org/01903/v1.3.2#\"";
    auto list = [&](const std::string& name) { return "/*/*[local-name()=\"" + name + "\" and " + v141 + "]"; };
    // Requires the wrapper in the 1.4.1 namespace and the certificates inside it in that of 1.3.2.
    // A Cert in the wrong namespace isn't counted.
    const std::string inWrapper = "/*[local-name()=\"CertRefs\" and " + v141 + "]/*[local-name()=\"Cert\" and " + v132 + "]";
    const std::string bareCerts = "/*[local-name()=\"Cert\" and " + v132 + "]";
    // Exactly one child means that the wrapper is the only thing directly in the list; the next
    // check finds both certificates inside it.
    EXPECT_EQ(count(list("CompleteCertificateRefsV2") + "/*"), "1\n");
    EXPECT_EQ(count(list("CompleteCertificateRefsV2") + inWrapper), "2\n");
    // As read: in the wrapper or bare.
    EXPECT_EQ(count(list("AttributeCertificateRefsV2") + (attribute == bare ? bareCerts : inWrapper)),
              std::to_string(attributeCount) + "\n");
    // Changed: every certificate in the wrapper.
    usp.GetAttributeCertificateRefsV2()->AddCertificate(seal.get(), XAdES_v1_4_1);
    // After the change one child is left directly in the list in both rounds, so a list that was
    // read bare has moved its old certificate into the wrapper too.
    EXPECT_EQ(count(list("AttributeCertificateRefsV2") + "/*"), "1\n");
    // The certificates that were read and the added one are all inside: 2 for the bare input, 3
    // for the wrapped one.
    EXPECT_EQ(count(list("AttributeCertificateRefsV2") + inWrapper), std::to_string(attributeCount + 1) + "\n");
  }
  // SigningCertificateV2 holds its Cert elements directly.
  TElXMLCertIDListV2 signing(XAdES_v1_3_2);
  // Adding a certificate marks this list as built by the model, the state in which the other V2
  // lists get a wrapper. This one must still write Cert as its first child.
  signing.AddCertificate(seal.get(), XAdES_v1_3_2);
  TElXMLDOMDocument out;
  out.AppendChild(signing.SaveToXML(&out));
  ASSERT_NE(out.GetDocumentElement()->GetFirstChild(), nullptr);
  EXPECT_EQ(out.GetDocumentElement()->GetFirstChild()->GetLocalName(), u"Cert");
}

// The reference holds its transforms in a chain that can be read, extended and cleared. They count
// as content by themselves, so IsEmpty can't be decided from the URI and the Id alone.
TEST(XAdESQualifyingPropertiesReference, HoldsATransformChain) {
  auto doc = Load("<x:QualifyingPropertiesReference xmlns:x=\"http://uri.etsi.org/01903/v1.3.2#\" " +
                  std::string(kDSDecl) + " URI=\"#q\" Id=\"r\"><x:Transforms><ds:Transform "
                  "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></x:Transforms>"
                  "</x:QualifyingPropertiesReference>");
  TElXMLQualifyingPropertiesReference ref(XAdES_v1_3_2);
  ref.LoadFromXML(doc->GetDocumentElement());
  // The Transforms element is in the XAdES namespace but its Transform children are in that of
  // XML-DSig. A count of 1 shows that both were recognised.
  ASSERT_EQ(ref.GetTransformChain().GetCount(), 1);
  EXPECT_EQ(ref.GetTransformChain().GetTransform(0)->GetTransformAlgorithmURI(), u"http://www.w3.org/2001/10/xml-exc-c14n#");
  EXPECT_FALSE(ref.IsEmpty());
  ref.SetURI(u"");
  ref.SetID(u"");
  EXPECT_FALSE(ref.IsEmpty());  // the transform alone
  // The new transform goes behind the one that was read. Order matters in a chain, because each
  // transform works on the output of the one before it.
  ref.GetTransformChain().AddEnvelopedSignatureTransform();
  TElXMLDOMDocument out;
  out.AppendChild(ref.SaveToXML(&out));
  // An empty Id is left out, while the URI is written even when empty, since URI=\"\" has a
  // meaning of its own in XML-DSig references. Without a prefix in use, each Transform has to
  // switch the default namespace to XML-DSig by itself.
  EXPECT_EQ(SaveBody(out),
            "<QualifyingPropertiesReference xmlns=\"http://uri.etsi.org/01903/v1.3.2#\" URI=\"\"><Transforms>"
            "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\" xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/>"
            "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\" "
            "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/></Transforms>"
            "</QualifyingPropertiesReference>");
  // Clear empties the chain together with the attributes; a transform left behind would keep the
  // reference from being empty.
  ref.Clear();
  EXPECT_TRUE(ref.IsEmpty());
  EXPECT_EQ(ref.GetTransformChain().GetCount(), 0);

  TElXMLQualifyingPropertiesReferenceList list;
  // A null pointer is refused with -1 and leaves no gap: the next item gets index 0.
  EXPECT_EQ(list.Add(nullptr), -1);
  ASSERT_EQ(list.Add(std::make_unique<TElXMLQualifyingPropertiesReference>(XAdES_v1_3_2)), 0);
  EXPECT_EQ(list.GetQualifyingPropertiesRef(0), list.QualifyingPropertiesRefs(0));
  // Count() is 1 here, so the index is the first one past the end, and the message names it.
  ExpectXAdESError([&] { list.GetQualifyingPropertiesRef(list.Count()); }, SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS,
                   "Index out of bounds (1).");
}

// Assign makes a deep copy: the two objects share no transform, so either one can be changed or
// cleared without touching the other.
TEST(XAdESPolicy, AssignClonesTheTransformChain) {
  TElXMLSignaturePolicyId source(XAdES_v1_3_2);
  source.GetSigPolicyId().SetIdentifier(u"urn:oid:1.2.3");
  source.GetTransformChain().AddCanonicalizationTransform(xcmExclCanon);
  TElXMLSignaturePolicyId copy(XAdES_v1_3_2);
  copy.Assign(source);
  // The source is extended only after the copy was made. A shared chain would show two transforms
  // in the copy instead of one.
  source.GetTransformChain().AddEnvelopedSignatureTransform();
  ASSERT_EQ(copy.GetTransformChain().GetCount(), 1);
  // Compares the addresses: the transform was cloned, not passed on, which also keeps two owners
  // from freeing the same object.
  EXPECT_NE(copy.GetTransformChain().GetTransform(0), source.GetTransformChain().GetTransform(0));
  EXPECT_EQ(copy.GetTransformChain().GetNamespaceURI(), kNS132);
  // Clearing the source after the copy would leave the copy empty if anything were still shared.
  source.Clear();
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_FALSE(copy.IsEmpty());  // a transform alone is content
  // With the identifier gone, the transform is the only content left, and the copy still doesn't
  // count as empty.
  copy.GetSigPolicyId().Clear();
  EXPECT_FALSE(copy.IsEmpty());

  // A chain loaded from ds:Transforms stays in that namespace through Assign and Clear.
  auto doc = Load("<xades:SignaturePolicyId xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" " +
                  std::string(kDSDecl) + "><ds:Transforms><ds:Transform "
                  "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></ds:Transforms>"
                  "</xades:SignaturePolicyId>");
  TElXMLSignaturePolicyId loaded(XAdES_v1_3_2);
  loaded.LoadFromXML(doc->GetDocumentElement());
  TElXMLSignaturePolicyId fromLoaded(XAdES_v1_3_2);
  fromLoaded.Assign(loaded);
  // The Transforms element was read in the XML-DSig namespace instead of the XAdES one. Assign has
  // to carry that over, or the copy would be written in a namespace that differs from what was
  // read.
  EXPECT_EQ(fromLoaded.GetTransformChain().GetNamespaceURI(), u"http://www.w3.org/2000/09/xmldsig#");
  loaded.Clear();
  // After Clear the chain is back in the namespace of the object's own version, as in a new
  // object, and no longer in the one that was loaded.
  EXPECT_EQ(loaded.GetTransformChain().GetNamespaceURI(), kNS132);
}

// A new 1.1.1 object writes SigningTime, SigningCertificate and an implied policy even when none
// of them was set, while a new 1.3.2 object writes nothing. Loading switches the 1.1.1 defaults
// off, so an element read without these children is saved without them.
TEST(XAdESSignedSignatureProperties, VersionDefaults) {
  auto doc = std::make_unique<TElXMLDOMDocument>();
  TElXMLSignedSignatureProperties old(XAdES_v1_1_1);
  // The root declares the xades prefix, so the properties written below it need no declaration of
  // their own and the expected text stays short.
  TElXMLDOMElement* root = doc->CreateElementNS(kNS111, u"xades:r");
  root->SetAttributeNS(u"", u"xmlns:xades", kNS111);
  doc->AppendChild(root);
  root->AppendChild(old.SaveToXML(doc.get()));
  EXPECT_EQ(SaveBody(*doc),
            "<xades:r xmlns:xades=\"http://uri.etsi.org/01903/v1.1.1#\"><xades:SignedSignatureProperties>"
            "<xades:SigningTime/><xades:SigningCertificate/><xades:SignaturePolicyIdentifier>"
            "<xades:SignaturePolicyImplied/></xades:SignaturePolicyIdentifier></xades:SignedSignatureProperties></xades:r>");
  // Read without them, it invents none of them; a signing time set since is added.
  auto bare = Load("<xades:r xmlns:xades=\"http://uri.etsi.org/01903/v1.1.1#\"><xades:SignedSignatureProperties/></xades:r>");
  TElXMLDOMElement* bareElement = FindChildElementXAdES(bare->GetDocumentElement(), u"SignedSignatureProperties", kNS111);
  // The same object is used again on purpose: it has just written its defaults, and after the load
  // they must be gone.
  old.LoadFromXML(bareElement);
  bare->GetDocumentElement()->ReplaceChild(old.SaveToXML(bare.get()), bareElement);
  EXPECT_EQ(SaveBody(*bare), "<xades:r xmlns:xades=\"http://uri.etsi.org/01903/v1.1.1#\"><xades:SignedSignatureProperties/></xades:r>");
  old.SetSignedTime(u"2026-01-01T00:00:00Z");
  // Fetched before saving, because this must be the element now in the tree. SaveToXML gives the
  // model a new element, and the order in which the arguments of one call are evaluated isn't
  // fixed, so asking inside the call could return the new one.
  TElXMLDOMElement* placed = old.GetXMLElement();
  bare->GetDocumentElement()->ReplaceChild(old.SaveToXML(bare.get()), placed);
  EXPECT_EQ(SaveBody(*bare), "<xades:r xmlns:xades=\"http://uri.etsi.org/01903/v1.1.1#\"><xades:SignedSignatureProperties>"
                             "<xades:SigningTime>2026-01-01T00:00:00Z</xades:SigningTime></xades:SignedSignatureProperties></xades:r>");
  TElXMLSignedSignatureProperties fresh(XAdES_v1_3_2);
  EXPECT_TRUE(fresh.IsEmpty());
  TElXMLDOMElement* e = fresh.SaveToXML(doc.get());
  EXPECT_EQ(e->GetFirstChild(), nullptr);
  doc->FreeNode(e);
  // The setter takes any text without checking it. The error comes only when the time is asked for
  // as a date.
  fresh.SetSignedTime(u"not a time");
  try {
    fresh.GetSignedTimeUTC();
    // Reached only when no exception was thrown. ADD_FAILURE records the failure without throwing,
    // so the handler below doesn't hide it.
    ADD_FAILURE() << "no error";
  } catch (const EElXMLError& err) {
    EXPECT_EQ(err.ErrorCode(), SB_XML_ERROR_DATETIME);
  }
}

TEST(XAdESQualifyingProperties, NameCaseNamespaceAndEmptyTarget) {
  auto doc = Load("<x:qualifyingPROPERTIES xmlns:x=\"http://uri.etsi.org/01903/v1.3.2#\" Target=\"#s\" Id=\"q\"/>");
  TElXMLQualifyingProperties qp(XAdES_v1_3_2);
  // The element name is matched without regard to case, but the namespace has to be that of the
  // object's version, as the 1.2.2 element below shows.
  qp.LoadFromXML(doc->GetDocumentElement());
  EXPECT_EQ(qp.GetTarget(), u"#s");
  EXPECT_EQ(qp.GetID(), u"q");
  EXPECT_NE(qp.GetSignedProperties(), nullptr);  // created on demand

  auto other = Load("<x:QualifyingProperties xmlns:x=\"http://uri.etsi.org/01903/v1.2.2#\"/>");
  // The object already holds data from the first load, and the namespace is still checked on each
  // further load.
  ExpectXAdESError([&] { qp.LoadFromXML(other->GetDocumentElement()); }, SB_XADES_ERROR_INVALID_ELEMENT);

  // Target is written even when it was never set, whereas an empty Id and empty signed or unsigned
  // properties are left out.
  TElXMLQualifyingProperties empty(XAdES_v1_3_2);
  TElXMLDOMDocument out;
  out.AppendChild(empty.SaveToXML(&out));
  EXPECT_EQ(SaveBody(out),
            "<xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" Target=\"\"/>");

  TElXMLQualifyingPropertiesReference ref(XAdES_v1_3_2);
  // Only the URI is set. The missing Id is omitted, but an empty Transforms element is written all
  // the same.
  ref.SetURI(u"#q");
  TElXMLDOMDocument refDoc;
  refDoc.AppendChild(ref.SaveToXML(&refDoc));
  EXPECT_EQ(SaveBody(refDoc),
            "<QualifyingPropertiesReference xmlns=\"http://uri.etsi.org/01903/v1.3.2#\" URI=\"#q\"><Transforms/>"
            "</QualifyingPropertiesReference>");
}

// The schema allows one UnsignedProperties and one UnsignedSignatureProperties: a second one,
// however spelled, is a malformed signature, so that a time-stamp in it cannot pass unseen and
// leave the signature taken for EPES.
TEST(XAdESQualifyingProperties, ASecondUnsignedPartIsMalformed) {
  // The time-stamp is put into the second part in the refused cases, so a reader that took only
  // the first part would find none and see a plain EPES signature.
  const std::string ts = "<xades:SignatureTimeStamp>" + std::string(kTS) + "</xades:SignatureTimeStamp>";
  const std::string usp = "<xades:UnsignedSignatureProperties>" + ts + "</xades:UnsignedSignatureProperties>";
  // A code of 0 means that the load has to succeed, and only then does the number of time-stamps
  // count. The last case shows the limit of the rule: an element of the same name in another
  // namespace isn't a second part, and the time-stamp inside it isn't read either, so the count is
  // 0.
  const struct {
    const char* name;
    std::string content;
    int32_t code;  // 0: loads, with that many signature time-stamps read
    int32_t timestamps;
  } cases[] = {
      {"one of each", "<xades:UnsignedProperties>" + usp + "</xades:UnsignedProperties>", 0, 1},
      {"an empty UnsignedProperties, then one with the time-stamp",
       "<xades:UnsignedProperties/><xades:UnsignedProperties>" + usp + "</xades:UnsignedProperties>",
       SB_XADES_ERROR_INVALID_ELEMENT, 0},
      {"the second in other letter case",
       "<xades:UnsignedProperties/><xades:unsignedPROPERTIES>" + usp + "</xades:unsignedPROPERTIES>",
       SB_XADES_ERROR_INVALID_ELEMENT, 0},
      {"two UnsignedSignatureProperties, the second with the time-stamp",
       "<xades:UnsignedProperties><xades:UnsignedSignatureProperties/>" + usp + "</xades:UnsignedProperties>",
       SB_XADES_ERROR_INVALID_ELEMENT, 0},
      {"text and a comment between the two",
       "<xades:UnsignedProperties><xades:UnsignedSignatureProperties/> <!-- x -->" + usp + "</xades:UnsignedProperties>",
       SB_XADES_ERROR_INVALID_ELEMENT, 0},
      {"a namesake of another namespace is no XAdES element",
       "<xades:UnsignedProperties/><o:UnsignedProperties xmlns:o=\"urn:other\">" + usp + "</o:UnsignedProperties>", 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Load("<xades:QualifyingProperties xmlns:xades=\"" + ToUTF8(kNS132) + "\" " + kDSDecl +
                    " Target=\"#S\">" + c.content + "</xades:QualifyingProperties>");
    TElXMLQualifyingProperties qp(XAdES_v1_3_2);
    if (c.code != 0) {
      // The message is compared along with the code. The loop then goes on, since an object whose
      // load has failed is of no further use.
      ExpectXAdESError([&] { qp.LoadFromXML(doc->GetDocumentElement()); }, c.code, "Invalid XML element.");
      continue;
    }
    qp.LoadFromXML(doc->GetDocumentElement());
    // The getters create what is absent, so the chain of calls also works in the case where no
    // unsigned signature property was read, and gives 0.
    EXPECT_EQ(qp.GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetSignatureTimestamps()->Count(),
              c.timestamps);
  }
}

// The properties of a new counter-signature as the signer builds them: signing time, one
// signing certificate with its SHA-1 digest and decimal serial, an implied policy, an empty
// signer role (not written); target and Id set by the caller.
TEST(XAdESQualifyingProperties, CounterSignaturePropertiesAsWritten) {
  // The properties are filled by the model from a real certificate, and the expected digest,
  // serial number and issuer are worked out separately by openssl from the same file.
  auto cert = LoadCertificate(kCountersign + "seal.pem");
  TElXMLQualifyingProperties qp(XAdES_v1_3_2);
  qp.SetTarget(u"#Counter_Signature_42");
  TElXMLSignedProperties* sp = qp.GetSignedProperties();
  sp->SetID(u"Counter_SignedProperties_42");
  TElXMLSignedSignatureProperties* ssp = sp->GetSignedSignatureProperties();
  // The time is written with milliseconds and a Z: 8:30:05 on 12 December 2026 becomes
  // 2026-12-12T08:30:05.000Z.
  ssp->SetSignedTimeUTC(EncodeDate(2026, 12, 12) + EncodeTime(8, 30, 5, 0));
  ssp->GetSigningCertificate().AddCertificate(cert.get(), XAdES_v1_3_2);
  ssp->GetSignaturePolicyIdentifier().SetSignaturePolicyImplied(true);
  ssp->GetSignerRole();  // asked for, but empty
  // Needed because a new object starts at XAdES_A, and above EPES the unsigned properties are
  // written even when empty. Without this line the output would have an UnsignedProperties element
  // that the expected text lacks.
  qp.GetUnsignedProperties()->GetUnsignedSignatureProperties()->SetXAdESForm(XAdES_EPES);

  auto doc = Load("<ds:Object xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/>");
  // The properties are placed in a ds:Object that already declares ds, so the digest and serial
  // elements use that prefix without declaring it again.
  doc->GetDocumentElement()->AppendChild(qp.SaveToXML(doc.get()));
  const std::string sha1 = Shell("openssl x509 -in '" + kCountersign + "seal.pem' -outform DER | openssl dgst -sha1 -binary | base64");
  // The output reads "serial=", the hexadecimal digits and a line break. Taking size - 8
  // characters from position 7 cuts off both ends: "serial=2A" with its line break has 10
  // characters, which leaves the 2 characters 2A, or 42 in decimal. The issuer below is cut in the
  // same way, as "issuer=" is also 7 characters long.
  const std::string serialHex = Shell("openssl x509 -in '" + kCountersign + "seal.pem' -noout -serial");
  const std::string serial =
      Shell("/usr/bin/python3 -c 'print(int(\"" + serialHex.substr(7, serialHex.size() - 8) + "\", 16), end=\"\")'");
  // The name options make openssl print the issuer in the form the model writes: last part first,
  // commas with a space, RFC 2253 escapes, and UTF-8 characters left as they are.
  const std::string issuer = Shell("openssl x509 -in '" + kCountersign + "seal.pem' -noout -issuer -nameopt sep_comma_plus_space,esc_2253,-esc_msb,utf8,sname,dn_rev");
  EXPECT_EQ(SaveBody(*doc),
            "<ds:Object xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><xades:QualifyingProperties "
            "xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" Target=\"#Counter_Signature_42\">"
            "<xades:SignedProperties Id=\"Counter_SignedProperties_42\"><xades:SignedSignatureProperties>"
            "<xades:SigningTime>2026-12-12T08:30:05.000Z</xades:SigningTime><xades:SigningCertificate><xades:Cert>"
            "<xades:CertDigest><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue>" +
                sha1.substr(0, sha1.size() - 1) +
                "</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>" +
                issuer.substr(7, issuer.size() - 8) + "</ds:X509IssuerName><ds:X509SerialNumber>" + serial +
                "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert></xades:SigningCertificate>"
                "<xades:SignaturePolicyIdentifier><xades:SignaturePolicyImplied/></xades:SignaturePolicyIdentifier>"
                "</xades:SignedSignatureProperties></xades:SignedProperties></xades:QualifyingProperties></ds:Object>");
}

// A Cert's serial number whose text is no number is written back as it was written, not as the
// value it reads as (0); a number is written in decimal, and a serial set since is written as set.
TEST(XAdESCertID, SerialNumberThatIsNoNumberKeepsItsText) {
  // The text is kept whole, blanks included, as soon as it isn't a number: \" 12x \" isn't read as
  // 12. A valid number is normalised instead, so 0042 loses its leading zeros and comes back as
  // 42.
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"...", "..."},
      {"", ""},
      {" 12x ", " 12x "},
      {"-", "-"},
      {"1234", "1234"},
      {"0042", "42"},
      {"-5", "-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Load("<xades:Cert xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" " + std::string(kDSDecl) +
                    "><xades:CertDigest><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                    "<ds:DigestValue>AQ==</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>"
                    "CN=a</ds:X509IssuerName><ds:X509SerialNumber>" + std::string(c.text) +
                    "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert>");
    TElXMLCertID id(XAdES_v1_3_2);
    id.LoadFromXML(doc->GetDocumentElement());
    // Saves anew on each call, so it can be used before and after the serial number is changed.
    // The text is compared rather than the value, because the value of an unreadable number says
    // nothing about what was written.
    auto written = [&] {
      TElXMLDOMDocument out;
      out.AppendChild(id.SaveToXML(&out));
      TElXMLDOMElement* serial =
          FindChildElementSig(FindChildElementXAdES(out.GetDocumentElement(), u"IssuerSerial", kNS132), u"X509SerialNumber");
      return serial ? ToUTF8(serial->GetTextContent()) : std::string("(none)");
    };
    EXPECT_EQ(written(), c.written);
    // The bytes are big-endian: 0x01, 0x00 is 1 * 256 + 0. A value set through the model replaces
    // the kept text, even where that text was no number.
    id.GetIssuerSerial().SetSerialNumber(ByteArray{0x01, 0x00});
    EXPECT_EQ(written(), "256");
  }
}

// One limit for the serial number of a Cert, reading and writing: a magnitude of at most 3,072
// bytes, in hexadecimal or in decimal, loads, is written back as Python writes the number in
// decimal and loads again to the same number, the sign byte before a top bit that is set
// included; a longer number is refused on reading with the big-number error.
TEST(XAdESCertID, OneSerialNumberLimitForReadingAndWriting) {
  // Python serves as the independent judge of the decimal text. Its limit on the length of
  // conversions between integers and decimal strings has to be lifted, because these numbers have
  // more than 7,000 digits.
  const auto python = [](const std::string& expression) {
    return Shell("/usr/bin/python3 -c 'import sys; sys.set_int_max_str_digits(0); print(" + expression +
                 ", end=\"\")'");
  };
  // 3,072 * 8 - 1 is 24,575, the highest bit of a number of 3,072 bytes. As a signed big-endian
  // integer it needs a zero byte in front, so its encoding has 3,073 bytes although the magnitude
  // is within the limit.
  const std::string topBitDecimal = python("2 ** (3072 * 8 - 1)");
  // The cases stand on both sides of the limit. Two hexadecimal digits make a byte, so 6,144
  // digits are 3,072 bytes and 6,145 are one digit too many. In decimal, 2 to the power 24,576 is
  // the smallest number that needs 3,073 bytes. The letters in the hexadecimal texts are what sets
  // them apart from decimal ones.
  struct Case {
    const char* what;
    std::string text;
    std::string decimal;  // as written back; empty where reading refuses
  } cases[] = {
      {"6,144 hexadecimal digits", "7" + std::string(6143, 'F'), python("int(\"7\" + \"F\" * 6143, 16)")},
      {"6,144 hexadecimal digits, the top bit set", "F" + std::string(6143, '0'),
       python("int(\"F\" + \"0\" * 6143, 16)")},
      {"3,072 bytes in decimal, the top bit set", topBitDecimal, topBitDecimal},
      {"6,145 hexadecimal digits", "A" + std::string(6144, '0'), ""},
      {"3,073 bytes in decimal", python("2 ** (3072 * 8)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cert = [](const std::string& serial) {
      return "<xades:Cert xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" " + std::string(kDSDecl) +
             "><xades:IssuerSerial><ds:X509IssuerName>CN=a</ds:X509IssuerName><ds:X509SerialNumber>" + serial +
             "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert>";
    };
    auto doc = Load(cert(c.text));
    TElXMLCertID id(XAdES_v1_3_2);
    // An empty expected text marks the numbers that must be refused.
    if (c.decimal.empty()) {
      try {
        id.LoadFromXML(doc->GetDocumentElement());
        // The failure is recorded without a throw, so a load that wrongly succeeds is reported and
        // the loop still goes on to the next case.
        ADD_FAILURE() << "loaded";
      } catch (const EElMathException& e) {
        EXPECT_STREQ(e.what(), "Number too large");
      }
      continue;
    }
    id.LoadFromXML(doc->GetDocumentElement());
    TElXMLDOMDocument out;
    out.AppendChild(id.SaveToXML(&out));
    TElXMLDOMElement* written = FindChildElementSig(
        FindChildElementXAdES(out.GetDocumentElement(), u"IssuerSerial", kNS132), u"X509SerialNumber");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(ToUTF8(written->GetTextContent()), c.decimal);
    TElXMLCertID again(XAdES_v1_3_2);
    // Loads the decimal text that was just written, which proves that the writer makes nothing the
    // reader would refuse. For the cases given in hexadecimal it also shows that both notations
    // lead to the same number.
    again.LoadFromXML(out.GetDocumentElement());
    // Compares the stored bytes, so a sign byte that was lost or doubled on the way would show up
    // here.
    EXPECT_EQ(again.GetIssuerSerial().GetSerialNumber(), id.GetIssuerSerial().GetSerialNumber());
  }
}

// A Cert read without a child, or whose child was read without one of its own, writes none of
// them while they stay empty: never an empty IssuerSerial with serial number 0, an empty issuer
// name or a digest method "" the element did not hold (libxml2's canonical form of what is written
// is that of what was read). A value set since is written.
TEST(XAdESCertID, ChildrenReadAbsentAreNotInvented) {
  const std::string digest =
      "<xades:CertDigest><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
      "<ds:DigestValue>AQ==</ds:DigestValue></xades:CertDigest>";
  const std::string name = "<ds:X509IssuerName>CN=a</ds:X509IssuerName>";
  const std::string serial = "<ds:X509SerialNumber>42</ds:X509SerialNumber>";
  // The third member is what is expected after a serial number of 256 was set, and a digest method
  // where the digest was empty. It shows two kinds of absence: a Cert read without any
  // IssuerSerial gets a complete new one, with an empty issuer name, while an IssuerSerial that
  // was read without an issuer name still has none once the number is added.
  struct Case {
    const char* what;
    std::string content;  // of the Cert
    std::string written;  // the content written back once something of each kind is set
  } cases[] = {
      {"no IssuerSerial", digest,
       digest + "<xades:IssuerSerial><ds:X509IssuerName></ds:X509IssuerName><ds:X509SerialNumber>256"
                "</ds:X509SerialNumber></xades:IssuerSerial>"},
      {"no CertDigest", "<xades:IssuerSerial>" + name + serial + "</xades:IssuerSerial>",
       "<xades:CertDigest><ds:DigestMethod Algorithm=\"urn:m\"></ds:DigestMethod><ds:DigestValue></ds:DigestValue>"
       "</xades:CertDigest><xades:IssuerSerial>" + name + "<ds:X509SerialNumber>256</ds:X509SerialNumber></xades:IssuerSerial>"},
      {"no serial number", digest + "<xades:IssuerSerial>" + name + "</xades:IssuerSerial>",
       digest + "<xades:IssuerSerial>" + name + "<ds:X509SerialNumber>256</ds:X509SerialNumber></xades:IssuerSerial>"},
      {"no issuer name", digest + "<xades:IssuerSerial>" + serial + "</xades:IssuerSerial>",
       digest + "<xades:IssuerSerial><ds:X509SerialNumber>256</ds:X509SerialNumber></xades:IssuerSerial>"},
      {"an empty IssuerSerial", digest + "<xades:IssuerSerial></xades:IssuerSerial>",
       digest + "<xades:IssuerSerial><ds:X509SerialNumber>256</ds:X509SerialNumber></xades:IssuerSerial>"},
      {"a digest without a value", "<xades:CertDigest><ds:DigestMethod Algorithm=\"urn:m\"/></xades:CertDigest>",
       "<xades:CertDigest><ds:DigestMethod Algorithm=\"urn:m\"></ds:DigestMethod></xades:CertDigest>"
       "<xades:IssuerSerial><ds:X509IssuerName></ds:X509IssuerName><ds:X509SerialNumber>256</ds:X509SerialNumber>"
       "</xades:IssuerSerial>"},
  };
  // The Cert in a parent that declares both prefixes, where the written one is placed too.
  const std::string open = "<p xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" " + std::string(kDSDecl) + "><xades:Cert>";
  const std::string close = "</xades:Cert></p>";
  // Compares canonical forms, in which a short empty tag and a start and end tag are the same. The
  // expected texts can therefore be written either way.
  auto form = [](const std::string& xml) {
    return testsupport::LibXml2CanonicalizeElement(xml, "Cert", ToUTF8(kNS132), false);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string read = open + c.content + close;
    auto doc = Load(read);
    TElXMLCertID id(XAdES_v1_3_2);
    id.LoadFromXML(FindChildElementXAdES(doc->GetDocumentElement(), u"Cert", kNS132));
    // Replaces an empty Cert in a new parent with the saved one. That parent has the same
    // declarations as the one read from, so differences in the namespace context can't disturb the
    // comparison.
    auto written = [&] {
      auto out = Load(open + close);
      out->GetDocumentElement()->ReplaceChild(id.SaveToXML(out.get()), out->GetDocumentElement()->GetFirstChild());
      return form(SaveBody(*out));
    };
    // Before any change the output must equal the input, with nothing added for the children that
    // were absent.
    EXPECT_EQ(written(), form(read));
    // Set since: written, whatever was read.
    if (id.GetCertDigest().IsEmpty()) id.GetCertDigest().SetDigestMethod(u"urn:m");
    // Sets 256 in each case, replacing the 42 of the cases that had a serial number. The digest
    // method before it is set only where the digest was empty, so the digests that were read stay
    // as they are.
    id.GetIssuerSerial().SetSerialNumber(ByteArray{0x01, 0x00});
    EXPECT_EQ(written(), form(open + c.written + close));
  }
}

}  // namespace
}  // namespace selvaro
