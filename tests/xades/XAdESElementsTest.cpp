// Loading and writing the XAdES element objects: the common heads, letter case, namespaces, and
// each element's own rules.
#include "XAdESTestUtil.h"

#include "security/xades/SBXMLAdESProps.h"

namespace selvaro {
namespace {

using namespace xadestest;

// Loads XAdES element objects from short XML snippets, writes them back and compares the exact
// text. InRoot wraps a snippet in a root that declares the prefixes, First picks the element to
// load, and Written saves an object into a fresh root and returns what stands inside it. Objects
// are mostly created for a XAdES version, which bears on the namespace they accept and the
// properties they allow. Reading is more tolerant than writing, so expected output can differ from
// the input in letter case, added defaults and dropped children.
const std::string kRootOpen =
    "<r xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
    "xmlns:v141=\"http://uri.etsi.org/01903/v1.4.1#\">";

// A document whose root declares the prefixes, with the given content.
std::unique_ptr<TElXMLDOMDocument> InRoot(const std::string& content) { return Load(kRootOpen + content + "</r>"); }

// Returns the root's first child that is an element, or null if there is none. Tests reach later
// elements with GetNextSibling() and a cast, which holds only because their snippets have no text
// between the top elements.
TElXMLDOMElement* First(TElXMLDOMDocument& doc) {
  for (TElXMLDOMNode* n = doc.GetDocumentElement()->GetFirstChild(); n; n = n->GetNextSibling())
    if (n->GetNodeType() == ELEMENT_NODE) return static_cast<TElXMLDOMElement*>(n);
  return nullptr;
}

// The object written into a fresh root that declares the prefixes; the root's content as text.
std::string Written(TElXMLAdESElement& object) {
  auto doc = InRoot("");
  TElXMLDOMElement* e = object.SaveToXML(doc.get());
  // SaveToXML may give null; the root then stays empty and the result is an empty text.
  if (e) doc->GetDocumentElement()->AppendChild(e);
  std::string all = SaveBody(*doc);
  // Cuts out what lies between the end of the root's start tag and the last </r>, so "<r
  // ...><a/></r>" gives "<a/>". This needs SaveBody's text to begin with the root and no ">"
  // inside the root's attribute values.
  size_t open = all.find('>') + 1;
  return all.substr(open, all.rfind("</r>") - open);
}

// The element name matches in any letter case, but the namespace must be the one of the object's
// version: an element in the 1.2.2 namespace is refused by a 1.3.2 object. A null element and a
// null document each have an error of their own, distinct from a wrong element.
TEST(XAdESElementHead, NameIgnoresCaseButNamespaceIsExact) {
  TElXMLSignaturePolicyIdentifier policy(XAdES_v1_3_2);
  auto doc = InRoot("<xades:signaturepolicyIDENTIFIER><xades:SignaturePolicyImplied/></xades:signaturepolicyIDENTIFIER>");
  policy.LoadFromXML(First(*doc));
  EXPECT_TRUE(policy.GetSignaturePolicyImplied());
  // The object remembers the very node it was loaded from, not a copy.
  EXPECT_EQ(policy.GetXMLElement(), First(*doc));

  auto other = Load("<SignaturePolicyIdentifier xmlns=\"http://uri.etsi.org/01903/v1.2.2#\"/>");
  ExpectXAdESError([&] { policy.LoadFromXML(other->GetDocumentElement()); }, SB_XADES_ERROR_INVALID_ELEMENT,
                   "Invalid XML element.");
  auto wrongName = InRoot("<xades:SignaturePolicy/>");
  ExpectXAdESError([&] { policy.LoadFromXML(First(*wrongName)); }, SB_XADES_ERROR_INVALID_ELEMENT);
  ExpectXAdESError([&] { policy.LoadFromXML(nullptr); }, SB_XADES_ERROR_NO_ELEMENT, "No XML element available.");
  ExpectXAdESError([&] { policy.SaveToXML(nullptr); }, SB_XADES_ERROR_NO_DOCUMENT, "No XML document available.");
}

TEST(XAdESElementHead, NamesThatMustMatchInExactCase) {
  // SigningCertificateV2 and its Cert items compare in exact case; SigningCertificate does not.
  auto doc = InRoot(
      "<xades:SignedSignatureProperties><xades:signingcertificate><xades:CERT><xades:CertDigest>"
      "<ds:DigestMethod Algorithm=\"a\"/><ds:DigestValue>AQI=</ds:DigestValue></xades:CertDigest></xades:CERT>"
      "</xades:signingcertificate></xades:SignedSignatureProperties>");
  TElXMLSignedSignatureProperties ssp(XAdES_v1_3_2);
  ssp.LoadFromXML(First(*doc));
  ASSERT_EQ(ssp.GetSigningCertificate().Count(), 1);
  // AQI= is base64 for the bytes 1 and 2, so the digest was read although "signingcertificate" and
  // "CERT" are in the wrong case.
  EXPECT_EQ(ssp.GetSigningCertificate()[0]->GetCertDigest().GetDigestValue(), (ByteArray{1, 2}));

  TElXMLCertIDListV2 v2(XAdES_v1_3_2);
  auto lower = InRoot("<xades:signingCertificateV2/>");
  ExpectXAdESError([&] { v2.LoadFromXML(First(*lower)); }, SB_XADES_ERROR_INVALID_ELEMENT);
  // A wrongly cased name on the list itself raises an error, while a wrongly cased item is passed
  // over: of "cert" and "Cert" only the second is counted.
  auto items = InRoot("<xades:SigningCertificateV2><xades:cert/><xades:Cert/></xades:SigningCertificateV2>");
  v2.LoadFromXML(First(*items));
  EXPECT_EQ(v2.Count(), 1);

  // In SignerRoleV2 the item names are exact; in SignerRole they are not.
  auto roles = InRoot(
      "<xades:SignerRoleV2><xades:ClaimedRoles><xades:claimedrole>a</xades:claimedrole>"
      "<xades:ClaimedRole>b</xades:ClaimedRole></xades:ClaimedRoles></xades:SignerRoleV2>"
      "<xades:SignerRole><xades:ClaimedRoles><xades:claimedrole>a</xades:claimedrole>"
      "<xades:ClaimedRole>b</xades:ClaimedRole></xades:ClaimedRoles></xades:SignerRole>");
  TElXMLSignerRoleV2 roleV2(XAdES_v1_3_2);
  roleV2.LoadFromXML(First(*roles));
  // Both elements hold the same two roles. SignerRoleV2 skips "claimedrole" and keeps one;
  // SignerRole below takes both.
  EXPECT_EQ(roleV2.GetClaimedRoles().Count(), 1);
  TElXMLSignerRole role(XAdES_v1_3_2);
  role.LoadFromXML(static_cast<TElXMLDOMElement*>(First(*roles)->GetNextSibling()));
  EXPECT_EQ(role.GetClaimedRoles().Count(), 2);
}

// Adding null gives -1 and leaves the list as it was; otherwise Add returns the new item's index.
// With one item only index 0 is valid, so 1 and -1 both raise an error that names the index.
TEST(XAdESLists, NoneIsNotAddedAndIndexesAreChecked) {
  TElXMLCertIDList list;
  EXPECT_EQ(list.Add(nullptr), -1);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Add(std::make_unique<TElXMLCertID>(XAdES_v1_3_2)), 0);
  ExpectXAdESError([&] { list.GetItem(1); }, SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (1).");
  ExpectXAdESError([&] { list.Delete(-1); }, SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (-1).");
  list.Delete(0);
  EXPECT_EQ(list.Count(), 0);
}

TEST(XAdESAnyType, NamedCopyDropsAttributesAndOutlivesItsSource) {
  TElXMLAnyType any(XAdES_v1_3_2, u"ClaimedRole");
  {
    auto doc = InRoot("<xades:ClaimedRole a=\"1\">text<b/>&amp;</xades:ClaimedRole>");
    any.LoadFromXML(First(*doc));
  }  // the source document is gone; the held copy is the object's own
  EXPECT_EQ(Written(any), "<xades:ClaimedRole>text<b/>&amp;</xades:ClaimedRole>");
  // With a name set, the held children are written under a new element of that name. With the name
  // cleared, the held element itself is written, so the attribute that seemed lost comes back.
  any.SetName(u"");
  EXPECT_EQ(Written(any), "<xades:ClaimedRole a=\"1\">text<b/>&amp;</xades:ClaimedRole>");
}

TEST(XAdESObjectIdentifier, Qualifiers) {
  // The qualifier is read without regard to case or surrounding spaces: " oidASurn " becomes
  // xqtOIDAsURN and is written back as "OIDAsURN". Among the documentation references the unknown
  // Other is skipped and the lower-case name is accepted, which leaves two.
  auto doc = InRoot(
      "<xades:SigPolicyId><xades:Identifier Qualifier=\" oidASurn \">urn:oid:1.2</xades:Identifier>"
      "<xades:Description>d</xades:Description><xades:DocumentationReferences><xades:DocumentationReference>u1"
      "</xades:DocumentationReference><xades:Other/><xades:documentationreference>u2</xades:documentationreference>"
      "</xades:DocumentationReferences></xades:SigPolicyId>");
  TElXMLObjectIdentifier id(XAdES_v1_3_2, u"SigPolicyId");
  id.LoadFromXML(First(*doc));
  EXPECT_EQ(id.GetIdentifierQualifier(), xqtOIDAsURN);
  EXPECT_EQ(id.GetIdentifier(), u"urn:oid:1.2");
  ASSERT_EQ(id.GetDocumentationReferences().Count(), 2);
  EXPECT_EQ(id.GetDocumentationReferences().Strings(1), u"u2");
  EXPECT_EQ(Written(id),
            "<xades:SigPolicyId><xades:Identifier Qualifier=\"OIDAsURN\">urn:oid:1.2</xades:Identifier>"
            "<xades:Description>d</xades:Description><xades:DocumentationReferences><xades:DocumentationReference>u1"
            "</xades:DocumentationReference><xades:DocumentationReference>u2</xades:DocumentationReference>"
            "</xades:DocumentationReferences></xades:SigPolicyId>");
  // An unknown qualifier is an error and is not quietly treated as if none were given.
  auto bad = InRoot("<xades:SigPolicyId><xades:Identifier Qualifier=\"OID\">x</xades:Identifier></xades:SigPolicyId>");
  ExpectXAdESError([&] { id.LoadFromXML(First(*bad)); }, 726276, "Qualifier type not supported.");
}

TEST(XAdESEncapsulatedPKIData, EncodingIsReadFromTheOlderNamespaceOnly) {
  auto doc = InRoot(
      "<xades:EncapsulatedTimeStamp Encoding=\"http://uri.etsi.org/01903/v1.3.2#BER\">AQID</xades:EncapsulatedTimeStamp>"
      "<xades:EncapsulatedTimeStamp Encoding=\" http://uri.etsi.org/01903/v1.2.2#BER \">AQID</xades:EncapsulatedTimeStamp>");
  // The encoding is recognised only under the 1.2.2 address, even in a 1.3.2 object. The first
  // snippet's "v1.3.2#BER" is therefore not taken as BER and the encoding is DER; the second, with
  // spaces around the 1.2.2 address, is BER. Writing uses the 1.2.2 address too.
  TElXMLEncapsulatedPKIData data(XAdES_v1_3_2, u"EncapsulatedTimeStamp");
  data.LoadFromXML(First(*doc));
  EXPECT_EQ(data.GetEncoding(), xemDER);
  EXPECT_EQ(data.GetData(), (ByteArray{1, 2, 3}));
  EXPECT_EQ(Written(data),
            "<xades:EncapsulatedTimeStamp Encoding=\"http://uri.etsi.org/01903/v1.2.2#DER\">AQID"
            "</xades:EncapsulatedTimeStamp>");
  // The same object is loaded a second time, so the DER of the first load must give way.
  data.LoadFromXML(static_cast<TElXMLDOMElement*>(First(*doc)->GetNextSibling()));
  EXPECT_EQ(data.GetEncoding(), xemBER);

  TElXMLEncapsulatedPKIData idOnly(XAdES_v1_3_2);
  idOnly.SetID(u"i");
  // An Id alone is enough to make the object count as not empty, even without data.
  EXPECT_FALSE(idOnly.IsEmpty());
  TElXMLEncapsulatedPKIData old(XAdES_v1_1_1);
  ExpectXAdESError([&] { old.SetEncoding(xemBER); }, 726278);
}

// Being empty does not stop an object from being written: the caller has to ask IsEmpty first if
// it wants no element. A missing algorithm becomes an empty attribute.
TEST(XAdESDigestAlgAndValue, EmptyStillWritesBothChildren) {
  TElXMLDigestAlgAndValue d(XAdES_v1_3_2, u"CertDigest");
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(Written(d), "<xades:CertDigest><ds:DigestMethod Algorithm=\"\"/><ds:DigestValue/></xades:CertDigest>");
}

TEST(XAdESValidationData, IdentifiersAndValues) {
  auto doc = InRoot(
      "<xades:CRLIdentifier><xades:Issuer>CN=a</xades:Issuer><xades:Number> 12 </xades:Number></xades:CRLIdentifier>"
      "<xades:CRLIdentifier><xades:Number>x12</xades:Number></xades:CRLIdentifier>"
      "<xades:OCSPIdentifier><xades:ResponderID><xades:ByKey>a2V5</xades:ByKey></xades:ResponderID></xades:OCSPIdentifier>"
      "<xades:OCSPIdentifier><xades:ResponderID>CN=r</xades:ResponderID></xades:OCSPIdentifier>");
  // Returns the i-th top element, counting from 0, by stepping over siblings; it has no check for
  // going past the last one.
  auto at = [&](int i) {
    TElXMLDOMElement* e = First(*doc);
    while (i-- > 0) e = static_cast<TElXMLDOMElement*>(e->GetNextSibling());
    return e;
  };
  TElXMLCRLIdentifier crl(XAdES_v1_3_2);
  crl.LoadFromXML(at(0));
  // The spaces around 12 are ignored.
  EXPECT_EQ(crl.GetNumber(), 12);
  crl.LoadFromXML(at(1));
  // A text that is not a number, such as "x12", gives -1, and the output below then has no Number
  // element.
  EXPECT_EQ(crl.GetNumber(), -1);
  // The issuer CN=a of the first load is gone as well, so loading starts from a cleared object and
  // does not merge.
  EXPECT_EQ(Written(crl), "<xades:CRLIdentifier><xades:Issuer/><xades:IssueTime/></xades:CRLIdentifier>");

  TElXMLOCSPIdentifier ocsp(XAdES_v1_3_2);
  ocsp.LoadFromXML(at(2));
  // The kind of responder follows from the content: a ByKey child means a key, while plain text
  // directly inside ResponderID, as in the last snippet, is taken as a name.
  EXPECT_EQ(ocsp.GetResponderIDType(), xrtByKey);
  EXPECT_EQ(Written(ocsp),
            "<xades:OCSPIdentifier><xades:ResponderID><xades:ByKey>a2V5</xades:ByKey></xades:ResponderID>"
            "<xades:ProducedAt/></xades:OCSPIdentifier>");
  ocsp.LoadFromXML(at(3));
  EXPECT_EQ(ocsp.GetResponderIDType(), xrtByName);
  EXPECT_EQ(ocsp.GetResponderID(), u"CN=r");
  TElXMLOCSPIdentifier old(XAdES_v1_2_2);
  // The 1.2.2 object refuses a responder named by key, a property that version does not have.
  ExpectXAdESError([&] { old.SetResponderIDType(xrtByKey); }, SB_XADES_ERROR_PROPERTY_NOT_IN_122);

  TElXMLCompleteCertificateRefs refs(XAdES_v1_3_2);
  auto emptyRefs = InRoot("<xades:CompleteCertificateRefs><xades:CertRefs/></xades:CompleteCertificateRefs>");
  refs.LoadFromXML(First(*emptyRefs));
  EXPECT_TRUE(refs.IsEmpty());
  // The CertRefs child is written even though the object reports itself empty.
  EXPECT_EQ(Written(refs), "<xades:CompleteCertificateRefs><xades:CertRefs/></xades:CompleteCertificateRefs>");
}

// Unknown children are an error here, unlike in the lists above, where they are skipped. The
// second snippet has a known name in the 1.4.1 namespace, so the namespace alone is enough to
// refuse it.
TEST(XAdESValidationData, CertificateValuesRefuseUnknownChildren) {
  TElXMLCertificateValues values(XAdES_v1_3_2);
  for (const char* content : {
           "<xades:CertificateValues><ds:X509Certificate>AA==</ds:X509Certificate></xades:CertificateValues>",
           "<xades:CertificateValues><v141:EncapsulatedX509Certificate>AA==</v141:EncapsulatedX509Certificate>"
           "</xades:CertificateValues>",
       }) {
    auto doc = InRoot(content);
    ExpectXAdESError([&] { values.LoadFromXML(First(*doc)); }, SB_XADES_ERROR_INVALID_ELEMENT);
  }
}

// CRLValue is accepted when reading but written as EncapsulatedCRLValue, with the default DER
// encoding spelled out. Loading and writing therefore changes the text, and a digest taken over
// the original element would no longer match.
TEST(XAdESValidationData, RevocationValuesAreWrittenUnderTheEncapsulatedNames) {
  auto doc = InRoot(
      "<xades:RevocationValues><xades:CRLValues><xades:CRLValue>AQ==</xades:CRLValue><xades:CRLValue>Ag==</xades:CRLValue>"
      "</xades:CRLValues></xades:RevocationValues>");
  TElXMLRevocationValues values(XAdES_v1_3_2);
  values.LoadFromXML(First(*doc));
  EXPECT_EQ(Written(values),
            "<xades:RevocationValues><xades:CRLValues>"
            "<xades:EncapsulatedCRLValue Encoding=\"http://uri.etsi.org/01903/v1.2.2#DER\">AQ==</xades:EncapsulatedCRLValue>"
            "<xades:EncapsulatedCRLValue Encoding=\"http://uri.etsi.org/01903/v1.2.2#DER\">Ag==</xades:EncapsulatedCRLValue>"
            "</xades:CRLValues></xades:RevocationValues>");
}

// The outer element belongs to 1.4.1, but its values are looked for in the 1.3.2 namespace. The
// first CertificateValues, in 1.4.1 with one certificate, is passed over; the second is taken,
// hence the Id "cv" and no certificates.
TEST(XAdESValidationData, TimeStampValidationDataReadsValuesFromTheOlderNamespace) {
  auto doc = InRoot(
      "<v141:TimeStampValidationData><v141:CertificateValues><v141:EncapsulatedX509Certificate>AA==</v141:EncapsulatedX509Certificate>"
      "</v141:CertificateValues><xades:CertificateValues Id=\"cv\"/></v141:TimeStampValidationData>");
  TElXMLTimeStampValidationData data(XAdES_v1_4_1);
  EXPECT_EQ(data.GetNamespaceURI(), kNS141);
  data.LoadFromXML(First(*doc));
  EXPECT_EQ(data.GetCertificateValues()->GetID(), u"cv");
  EXPECT_EQ(data.GetCertificateValues()->GetEncapsulatedX509Certificates().Count(), 0);
}

TEST(XAdESPolicy, ImpliedAndExplicit) {
  TElXMLSignaturePolicyIdentifier fresh(XAdES_v1_3_2);
  EXPECT_TRUE(fresh.IsEmpty());
  fresh.SetSignaturePolicyImplied(true);
  EXPECT_EQ(Written(fresh),
            "<xades:SignaturePolicyIdentifier><xades:SignaturePolicyImplied/></xades:SignaturePolicyIdentifier>");
  TElXMLSignaturePolicyIdentifier old(XAdES_v1_1_1);
  // Unlike a new 1.3.2 object, a new 1.1.1 one is not empty.
  EXPECT_FALSE(old.IsEmpty());

  auto both = InRoot(
      "<xades:SignaturePolicyIdentifier><xades:SignaturePolicyId><xades:SigPolicyId><xades:Identifier>x</xades:Identifier>"
      "</xades:SigPolicyId></xades:SignaturePolicyId><xades:SignaturePolicyImplied/></xades:SignaturePolicyIdentifier>");
  // With both children present both are loaded and can be read, but only the implied policy is
  // written. Saving such an element again loses the explicit identifier "x".
  TElXMLSignaturePolicyIdentifier loaded(XAdES_v1_3_2);
  loaded.LoadFromXML(First(*both));
  EXPECT_TRUE(loaded.GetSignaturePolicyImplied());
  EXPECT_EQ(loaded.GetSignaturePolicyId()->GetSigPolicyId().GetIdentifier(), u"x");
  EXPECT_EQ(Written(loaded),
            "<xades:SignaturePolicyIdentifier><xades:SignaturePolicyImplied/></xades:SignaturePolicyIdentifier>");
}

// The input is also the expected output, which fixes the order of the children: identifier,
// transforms, hash. Without transforms the Transforms element is left out, while the identifier
// and the hash are written even when they hold nothing.
TEST(XAdESPolicy, PolicyTransformsSurviveAResave) {
  const std::string policy =
      "<xades:SignaturePolicyId><xades:SigPolicyId><xades:Identifier>x</xades:Identifier></xades:SigPolicyId>"
      "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></ds:Transforms>"
      "<xades:SigPolicyHash><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
      "<ds:DigestValue>AQ==</ds:DigestValue></xades:SigPolicyHash></xades:SignaturePolicyId>";
  auto doc = InRoot(policy);
  TElXMLSignaturePolicyId id(XAdES_v1_3_2);
  id.LoadFromXML(First(*doc));
  EXPECT_EQ(id.GetTransformChain().GetCount(), 1);
  EXPECT_EQ(Written(id), policy);

  TElXMLSignaturePolicyId empty(XAdES_v1_3_2);
  EXPECT_EQ(Written(empty),
            "<xades:SignaturePolicyId><xades:SigPolicyId><xades:Identifier/></xades:SigPolicyId><xades:SigPolicyHash>"
            "<ds:DigestMethod Algorithm=\"\"/><ds:DigestValue/></xades:SigPolicyHash></xades:SignaturePolicyId>");
}

TEST(XAdESTimestamps, GenericTimeStamp) {
  auto doc = InRoot(
      "<xades:SignatureTimeStamp Id=\"t\"><xades:Include URI=\"#a\" referencedData=\"TRUE \"/>"
      "<xades:Include uri=\"#b\" referencedData=\"yes\"/>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "<xades:EncapsulatedTimeStamp>AQ==</xades:EncapsulatedTimeStamp><xades:Unknown/>"
      "<xades:EncapsulatedTimeStamp>Ag==</xades:EncapsulatedTimeStamp></xades:SignatureTimeStamp>"
      "<xades:SignatureTimeStamp><xades:EncapsulatedTimeStamp>AQ==</xades:EncapsulatedTimeStamp>"
      "</xades:SignatureTimeStamp>");
  TElXMLCustomTimestampList list;
  // Appends one entry to the list for each element loaded. This one has two tokens with an unknown
  // element between them, which is skipped, so the token count is 2.
  LoadTimestamp(list, First(*doc), XAdES_v1_3_2, u"SignatureTimeStamp");
  LoadTimestamp(list, static_cast<TElXMLDOMElement*>(First(*doc)->GetNextSibling()), XAdES_v1_3_2,
                u"SignatureTimeStamp");
  auto* ts = dynamic_cast<TElXMLGenericTimestamp*>(list[0]);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->GetTimestampInfoCount(), 2);
  EXPECT_EQ(ts->GetCanonicalizationMethod(), xcmExclCanon);
  ASSERT_EQ(ts->GetIncludes().Count(), 2);
  // "TRUE " counts as true despite its case and trailing space; "yes" is no accepted value and
  // gives false. The second Include also shows that the attribute may be spelled "uri".
  EXPECT_TRUE(ts->GetIncludes()[0]->GetReferencedData());
  EXPECT_FALSE(ts->GetIncludes()[1]->GetReferencedData());
  EXPECT_EQ(ts->GetIncludes()[1]->GetURI(), u"#b");

  auto* plain = dynamic_cast<TElXMLGenericTimestamp*>(list[1]);
  // Without a CanonicalizationMethod child, inclusive canonicalisation is assumed, and the output
  // below states it explicitly.
  EXPECT_EQ(plain->GetCanonicalizationMethod(), xcmCanon);
  EXPECT_EQ(Written(*plain),
            "<xades:SignatureTimeStamp><ds:CanonicalizationMethod "
            "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><xades:EncapsulatedTimeStamp "
            "Encoding=\"http://uri.etsi.org/01903/v1.2.2#DER\">AQ==</xades:EncapsulatedTimeStamp>"
            "</xades:SignatureTimeStamp>");

  // An Id makes a time-stamp count as not empty; a canonicalisation method without a token does
  // not.
  TElXMLGenericTimestamp onlyId(XAdES_v1_3_2), onlyMethod(XAdES_v1_3_2);
  onlyId.SetID(u"x");
  onlyMethod.SetCanonicalizationMethod(xcmExclCanon);
  EXPECT_FALSE(onlyId.IsEmpty());
  EXPECT_TRUE(onlyMethod.IsEmpty());

  TElXMLInclude include(XAdES_v1_3_2);
  // The URI attribute is written even when empty, while referencedData is left out if it was not
  // set.
  EXPECT_EQ(Written(include), "<xades:Include URI=\"\"/>");
}

// A time-stamp of version 1.1.1 reads what its HashDataInfo children name (the uri, and Transforms
// in the XAdES namespace as the schema has them or in the ds one); changed since it was read, it
// is written anew with them as read, before its tokens. A time-stamp of a later version has none.
TEST(XAdESTimestamps, HashDataInfoOfVersion111) {
  const std::string hashDataInfos =
      "<xades:HashDataInfo uri=\"#a\"><xades:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></xades:Transforms></xades:HashDataInfo>"
      "<xades:HashDataInfo uri=\"#b\"><ds:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></ds:Transforms></xades:HashDataInfo>"
      "<xades:HashDataInfo uri=\"\"/>";
  // Binds the same prefix to the 1.1.1 namespace, so kRootOpen and Written, which declare 1.3.2,
  // cannot be used in this test.
  const std::string root = "<r xmlns:xades=\"http://uri.etsi.org/01903/v1.1.1#\" " + std::string(kDSDecl) + ">";
  auto doc = Load(root + "<xades:SignatureTimeStamp>" + hashDataInfos +
                  "<xades:EncapsulatedTimeStamp>AQ==</xades:EncapsulatedTimeStamp></xades:SignatureTimeStamp></r>");
  TElXMLCustomTimestampList list;
  LoadTimestamp(list, First(*doc), XAdES_v1_1_1, u"SignatureTimeStamp");
  auto* ts = dynamic_cast<TElXMLGenericTimestamp*>(list[0]);
  ASSERT_NE(ts, nullptr);
  ASSERT_EQ(ts->GetHashDataInfos().Count(), 3);
  EXPECT_TRUE(ts->NamesItsData());
  // The values expected from each HashDataInfo in order. The third has no transforms at all: its
  // chain is empty and keeps the namespace of its version.
  const struct {
    UString uri, transformsNamespace;
    int32_t transforms;
  } read[] = {{u"#a", kNS111, 1}, {u"#b", kXMLDSigNamespace, 1}, {u"", kNS111, 0}};
  for (int32_t i = 0; i < 3; ++i) {
    TElXMLHashDataInfo& h = *ts->GetHashDataInfos()[i];
    EXPECT_EQ(h.GetURI(), read[i].uri);
    EXPECT_EQ(h.GetTransformChain().GetCount(), read[i].transforms);
    EXPECT_EQ(h.GetTransformChain().GetNamespaceURI(), read[i].transformsNamespace);
  }

  // The second token is the change that makes the time-stamp be written anew instead of being left
  // as it was read.
  auto token = std::make_unique<TElXMLEncapsulatedPKIData>(XAdES_v1_1_1, u"EncapsulatedTimeStamp");
  token->SetData(ByteArray{2});
  ts->GetEncapsulatedTimestamps().Add(std::move(token));
  auto out = Load(root + "</r>");
  out->GetDocumentElement()->AppendChild(ts->SaveToXML(out.get()));
  const std::string written = SaveBody(*out);
  // The searched text runs from the start tag to the canonicalisation method, so it is found only
  // if the HashDataInfo elements come first, in their old order and with their text unchanged.
  EXPECT_NE(written.find("<xades:SignatureTimeStamp>" + hashDataInfos + "<ds:CanonicalizationMethod"),
            std::string::npos)
      << written;

  auto later = InRoot("<xades:SignatureTimeStamp><xades:HashDataInfo uri=\"#a\"/></xades:SignatureTimeStamp>");
  LoadTimestamp(list, First(*later), XAdES_v1_3_2, u"SignatureTimeStamp");
  // The list still holds the time-stamp loaded first, so the new one is at index 1.
  EXPECT_EQ(dynamic_cast<TElXMLGenericTimestamp*>(list[1])->GetHashDataInfos().Count(), 0);
}

TEST(XAdESTimestamps, ArchiveTimeStampNamespaceFollowsTheElement) {
  auto doc = InRoot("<v141:ArchiveTimeStamp/><xades:ArchiveTimeStamp/><v141:SignatureTimeStamp/>");
  TElXMLDOMElement* in141 = First(*doc);
  auto* in132 = static_cast<TElXMLDOMElement*>(in141->GetNextSibling());
  TElXMLCustomTimestampList list;
  // Both are loaded with version 1.4.1, yet each object ends up with the namespace its own element
  // has.
  LoadTimestamp(list, in141, XAdES_v1_4_1, u"ArchiveTimeStamp");
  LoadTimestamp(list, in132, XAdES_v1_4_1, u"ArchiveTimeStamp");
  EXPECT_EQ(list[0]->GetNamespaceURI(), kNS141);
  EXPECT_EQ(list[1]->GetNamespaceURI(), kNS132);
  // A signature time-stamp never lives in the 1.4.1 namespace, so one written there does not load.
  ExpectXAdESError([&] { LoadTimestamp(list, static_cast<TElXMLDOMElement*>(in132->GetNextSibling()), XAdES_v1_4_1,
                                       u"SignatureTimeStamp"); },
                   SB_XADES_ERROR_INVALID_ELEMENT);
  // The refused load must not leave a half-read entry: the list still has the two archive
  // time-stamps.
  EXPECT_EQ(list.Count(), 2);
  // A version value the loader does not know raises an error of its own, not the one for an
  // invalid element.
  ExpectXAdESError([&] { LoadTimestamp(list, in141, static_cast<TSBXAdESVersion>(4), u"ArchiveTimeStamp"); },
                   SB_XADES_ERROR_VERSION_NOT_SUPPORTED, "XAdES version not supported.");
}

TEST(XAdESRoles, EmptyRolesAndText) {
  TElXMLSignerRole role(XAdES_v1_3_2);
  EXPECT_TRUE(role.IsEmpty());
  // The ampersand is escaped on writing and the Turkish letters are kept as they are.
  role.GetClaimedRoles().AddText(XAdES_v1_3_2, u"Müdür & Yönetici");
  EXPECT_EQ(Written(role),
            "<xades:SignerRole><xades:ClaimedRoles><xades:ClaimedRole>Müdür &amp; Yönetici</xades:ClaimedRole>"
            "</xades:ClaimedRoles></xades:SignerRole>");

  TElXMLDataObjectFormat format(XAdES_v1_3_2);
  format.SetMimeType(u"text/xml");
  // ObjectReference is written even when empty, whereas children that were not set are left out.
  EXPECT_EQ(Written(format),
            "<xades:DataObjectFormat ObjectReference=\"\"><xades:MimeType>text/xml</xades:MimeType>"
            "</xades:DataObjectFormat>");

  TElXMLCommitmentTypeIndication commitment(XAdES_v1_3_2);
  commitment.SetAllSignedDataObjects(true);
  commitment.GetObjectReference().Add(u"#a");
  commitment.GetObjectReference().Add(u"#b");
  // The indication for all data objects wins: the two references stay in the object but are not
  // written. The commitment identifier appears although nothing was set.
  EXPECT_EQ(Written(commitment),
            "<xades:CommitmentTypeIndication><xades:CommitmentTypeId><xades:Identifier/></xades:CommitmentTypeId>"
            "<xades:AllSignedDataObjects/></xades:CommitmentTypeIndication>");
}

// The signature is copied when it is set: the held node differs from the source node and can still
// be written after the source document has gone at the end of the inner block.
TEST(XAdESCounterSignature, HeldSignatureIsAPrivateCopy) {
  TElXMLCounterSignature cs(XAdES_v1_3_2);
  EXPECT_TRUE(cs.IsEmpty());
  {
    auto doc = InRoot("<ds:Signature Id=\"s\"><ds:SignatureValue>AA==</ds:SignatureValue></ds:Signature>");
    cs.SetSignature(First(*doc));
    TElXMLDOMElement* held = cs.GetSignature();
    EXPECT_NE(held, First(*doc));
    // Because the held node is kept and not copied again, a pointer obtained earlier from
    // GetSignature stays valid.
    cs.SetSignature(held);  // the same element again changes nothing
    EXPECT_EQ(cs.GetSignature(), held);
  }
  EXPECT_FALSE(cs.IsEmpty());
  EXPECT_EQ(Written(cs),
            "<xades:CounterSignature><ds:Signature Id=\"s\"><ds:SignatureValue>AA==</ds:SignatureValue>"
            "</ds:Signature></xades:CounterSignature>");
  cs.Clear();
  EXPECT_TRUE(cs.IsEmpty());
}

}  // namespace
}  // namespace selvaro
