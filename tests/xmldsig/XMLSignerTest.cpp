// The signature model, the XML signer and the loader, with a small stand-in for the XAdES side
// behind the interfaces the signature engine declares; xmlsec1 verifies what is signed.
#include "XMLDSigTestUtil.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro::xmldsigtest {
namespace {

// The same URI is written out again in the `--id-attr` argument of the first signer test, so a
// change here has to be made there too, or xmlsec1 no longer finds the signed element.
const char16_t kXAdES[] = u"http://uri.etsi.org/01903/v1.3.2#";

// QualifyingProperties with SignedProperties holding one SigningTime.
class FakeQP : public TElXMLQualifyingPropertiesIntf {
 public:
  // Takes over Target, the SignedProperties element and its Id. `fSP` points into the loaded
  // document and is not owned, so it is valid only while that document lives. Emptiness is judged
  // by SignedProperties alone: an element without one counts as empty even if it has other
  // children, and `fId` then keeps its earlier value.
  void LoadQualifyingProperties(TElXMLDOMElement* element) override {
    fTarget = element->GetAttribute(u"Target");
    fSP = FindChildElement(element, u"SignedProperties", kXAdES, u"");
    if (fSP) fId = fSP->GetAttribute(u"Id");
    fEmpty = !fSP;
  }
  // Builds a new tree in `doc` on each call and leaves `fSP` on the element just made, so that
  // GetSignedPropertiesElement afterwards names the one in the output and not an earlier one.
  // `fTarget` and `fId` are written as they stand, which means that whoever calls this has to set
  // them first. The fixed SigningTime keeps the content, and with it the digest, the same from one
  // call to the next.
  TElXMLDOMElement* SaveQualifyingProperties(TElXMLDOMDocument* doc, TElXMLCustomFormatter*) override {
    TElXMLDOMElement* qp = doc->CreateElementNS(kXAdES, u"xades:QualifyingProperties");
    AddPrefixes(qp, u"xades", kXAdES);
    qp->SetAttribute(u"Target", fTarget);
    fSP = doc->CreateElementNS(kXAdES, u"xades:SignedProperties");
    fSP->SetAttribute(u"Id", fId);
    TElXMLDOMElement* time = doc->CreateElementNS(kXAdES, u"xades:SigningTime");
    time->AppendChild(doc->CreateTextNode(u"2026-12-12T10:00:00Z"));
    fSP->AppendChild(time);
    qp->AppendChild(fSP);
    return qp;
  }
  bool IsQualifyingPropertiesEmpty() const override { return fEmpty; }
  TElXMLQualifyingPropertiesVersion GetQualifyingPropertiesVersion() const override { return fVersion; }
  UString GetQualifyingPropertiesTarget() const override { return fTarget; }
  void SetQualifyingPropertiesTarget(const UString& t) override { fTarget = t; }
  bool IsSignedPropertiesEmpty() const override { return fEmpty; }
  UString GetSignedPropertiesID() const override { return fId; }
  void SetSignedPropertiesID(const UString& id) override { fId = id; }
  TElXMLDOMElement* GetSignedPropertiesElement() const override { return fSP; }
  bool IsSignedPropertiesPartEmpty(TElXMLSignedPropertiesPart part) const override { return !fPartFilled[part]; }
  UString GetSignedPropertiesPartID(TElXMLSignedPropertiesPart part) const override { return fPartId[part]; }
  void SetSignedPropertiesPartID(TElXMLSignedPropertiesPart part, const UString& id) override { fPartId[part] = id; }

  UString fTarget, fId;
  TElXMLDOMElement* fSP = nullptr;
  // False by default, so the object held by FakeSigner counts as filled without anything being
  // loaded. The factory's CreateEmptyQualifyingProperties turns it to true for the object it
  // makes.
  bool fEmpty = false;
  TElXMLQualifyingPropertiesVersion fVersion = xqpV132;
  // Indexed by TElXMLSignedPropertiesPart. One part is filled and the other empty, so a single
  // signing run shows both outcomes: an Id for the filled part and none for the empty one.
  bool fPartFilled[2] = {true, false};
  UString fPartId[2];
};

class FakeFactory : public virtual TElXMLQualifyingPropertiesFactory {
 public:
  // Matches by exact local name and namespace, whatever the prefix. Null means that the element is
  // not one of ours. The object comes back unloaded: its `fTarget` and `fId` stay blank until
  // LoadQualifyingProperties is called on it.
  std::unique_ptr<TElXMLQualifyingPropertiesIntf> CreateQualifyingProperties(const TElXMLDOMElement& e) override {
    if (e.LocalNameRef() != u"QualifyingProperties" || e.NamespaceURIRef() != kXAdES) return nullptr;
    return std::make_unique<FakeQP>();
  }
  std::unique_ptr<TElXMLQualifyingPropertiesReferenceIntf> CreateQualifyingPropertiesReference(
      const TElXMLDOMElement&) override {
    return nullptr;
  }
  // Ignores its argument and answers with one type for every namespace. The first signer test
  // looks for this exact string in the saved Reference.
  UString GetReferenceType(UStringView) const override { return u"http://uri.etsi.org/01903#SignedProperties"; }
  std::unique_ptr<TElXMLQualifyingPropertiesIntf> CreateEmptyQualifyingProperties() override {
    auto qp = std::make_unique<FakeQP>();
    qp->fEmpty = true;
    return qp;
  }
};

// The signer's XAdES side, which records what the signer hands over so that a test can look at it
// after Save. The signer receives a bare pointer to `qp`, which stays a member here, so tests may
// set its fields before signing and read the Ids given to it afterwards.
class FakeSigner : public TElXMLSignerExtension, public FakeFactory {
 public:
  TElXMLQualifyingPropertiesIntf* GetQualifyingProperties() override { return &qp; }
  std::vector<TElXMLQualifyingPropertiesReferenceIntf*> GetQualifyingPropertiesReferences() override { return {}; }
  TElXMLDigestMethod GetSignedPropertiesReferenceDigestMethod() const override { return xdmSHA256; }
  bool HasTimestampClient() const override { return false; }
  // The comma expression counts the call and returns 0, the result with which saving goes on.
  int32_t TimestampDataObjects(TElXMLReferenceList&, TElXMLCustomFormatter*) override { return ++timestamps, 0; }
  // Copies the signature value's text and the reference count at the moment of the call, because
  // the signer may change both later. A non-zero `unsignedResult` makes Save fail with that number
  // in its message.
  int32_t AddUnsignedObjects(TElXMLDOMElement* signedInfo, TElXMLDOMElement* signatureValue, TElXMLCustomFormatter*,
                             TElXMLObjectList&, TElXMLReferenceList& refs, TElXMLKeyInfo&) override {
    sawSignedInfo = signedInfo != nullptr;
    valueText = GetTextFromXMLElement(signatureValue);
    referencesSeen = refs.GetCount();
    return unsignedResult;
  }
  FakeQP qp;
  int timestamps = 0, referencesSeen = 0;
  int32_t unsignedResult = 0;
  bool sawSignedInfo = false;
  UString valueText;
};

class FakeVerifier : public TElXMLVerifierExtension, public FakeFactory {
 public:
  void Load(TElXMLVerifier& v) override { loadedWith = &v; }
  TElXMLVerifier* loadedWith = nullptr;
};

// Runs xmlsec1 on a temporary copy of the text; the tests take 0 as verified. `ids` carries extra
// options that tell xmlsec1 which attributes are Ids. Without a DTD it cannot know that, and a
// reference such as `#obj` would not resolve. Signatures with nothing but URI="" can leave it
// empty.
int XmlsecVerify(const std::string& text, const std::string& ids = "") {
  TempDir dir;
  return XmlsecVerifyFile(dir.Write("signed.xml", text), ids);
}

// A signer set up as the program sets one up: enveloped RSA-SHA256 over URI="".
struct ProgramSigner {
  // The order of the members matters. `keyData` holds a bare pointer to the certificate and
  // `signer` one to `keyData`; members are destroyed in reverse order, so the signer goes first
  // and the certificate last. `SignerCertificate(true)` gives a certificate that can sign, while
  // the `false` form is refused by Sign, as SettingsAndKeyErrors shows.
  std::unique_ptr<TElX509Certificate> cert = SignerCertificate(true);
  TElXMLKeyInfoX509Data keyData;
  TElXMLSigner signer;
  explicit ProgramSigner(TElXMLDOMDocument& doc) {
    keyData.SetCertificate(cert.get());
    keyData.SetIncludeDataParams(XkidBit(xkidX509SubjectName) | XkidBit(xkidX509Certificate));
    signer.SetKeyData(&keyData);
    signer.SetSignatureMethod(xsmRSA_SHA256);
    signer.SetCanonicalizationMethod(xcmCanonComment);
    TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
    ref->SetURI(u"");
    // The context is the document node and not its root element, so that comments and processing
    // instructions beside the root take part in the digest of URI="".
    ref->SetURINode(&doc);
    ref->SetDigestMethod(xdmSHA256);
    // Takes the signature itself out of what is digested. Without it, placing the signature in the
    // document would change the content the digest was made from, and verification would fail.
    ref->GetTransformChain().AddEnvelopedSignatureTransform();
  }
};

TEST(XMLSigner, WritesQualifyingPropertiesThroughTheExtension) {
  auto doc = LoadXML("<doc xml:lang='tr'>\n  <a>x</a>\n</doc>");
  ProgramSigner s(*doc);
  FakeSigner xades;
  s.signer.SetXAdESProcessor(&xades);
  s.signer.UpdateReferencesDigest();
  s.signer.Sign();
  TElXMLReference* spr = s.signer.GetSignature().GetSignedInfo().GetSigPropRef();
  ASSERT_NE(spr, nullptr);
  EXPECT_EQ(spr->GetDigestMethod(), xdmSHA256);
  // Save takes the node by reference and can replace it, so it needs a variable and not the result
  // of the call.
  TElXMLDOMNode* node = doc->GetDocumentElement();
  s.signer.Save(node);
  std::string text = SaveText(*doc);
  SCOPED_TRACE(text);
  // The properties' reference is `#SignedProperties-...`, so xmlsec1 has to be told that Id on
  // this element is an Id. Without the option the reference could not be resolved and a correct
  // signature would be reported as failing.
  EXPECT_EQ(XmlsecVerify(text, "--id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties"), 0);

  // No Id was set, so the signer made one and pointed the properties' Target at it. For
  // `Signature-N` the Target is `#Signature-N`.
  const UString sigId = s.signer.GetSignature().GetID();
  ASSERT_TRUE(sigId.starts_with(u"Signature-"));
  EXPECT_EQ(xades.qp.fTarget, u"#" + sigId);
  ASSERT_TRUE(xades.qp.fId.starts_with(u"SignedProperties-"));
  // The reference has no Id of its own (the SignedProperties' Id is not repeated).
  EXPECT_NE(text.find("<ds:Reference Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#" + ToUTF8(xades.qp.fId) +
                      "\">"),
            std::string::npos);
  // Order of the signature's children: SignedInfo, SignatureValue, KeyInfo, the properties' Object.
  size_t si = text.find("<ds:SignedInfo"), sv = text.find("<ds:SignatureValue"), ki = text.find("<ds:KeyInfo"),
         ob = text.find("<ds:Object><xades:QualifyingProperties");
  // This also proves that the four were found: `npos` is the largest size_t, so once `ob` is not
  // `npos` the three smaller positions cannot be either.
  EXPECT_TRUE(si < sv && sv < ki && ki < ob && ob != std::string::npos);
  EXPECT_EQ(xades.timestamps, 1);
  EXPECT_TRUE(xades.sawSignedInfo);
  EXPECT_EQ(ToUTF8(xades.valueText), ToUTF8(ConvertToBase64String(s.signer.GetSignature().GetSignatureValue().GetValue())));
  EXPECT_EQ(xades.referencesSeen, 2);  // the document reference and, for the call, the properties'
  // The properties' reference is in the list only while the extension is being called. Afterwards
  // the caller's list is back to its own one reference, so saving does not add to it.
  EXPECT_EQ(s.signer.GetReferences().GetCount(), 1);
}

TEST(XMLSigner, FailedUnsignedPropertiesAreReported) {
  auto doc = LoadXML("<doc/>");
  ProgramSigner s(*doc);
  FakeSigner xades;
  xades.unsignedResult = 3;
  s.signer.SetXAdESProcessor(&xades);
  // Neither UpdateReferencesDigest nor Sign was called: Save does that work itself and gets as far
  // as the unsigned properties before it fails.
  TElXMLDOMNode* node = doc->GetDocumentElement();
  ExpectError<EElXMLSecurityError>([&] { s.signer.Save(node); }, 725784, "Timestamp failed (3).");
  // The reference that is added for the call has to come out again when Save throws as well, or a
  // second attempt would start with two.
  EXPECT_EQ(s.signer.GetReferences().GetCount(), 1);
}

TEST(XMLSigner, PlacesTheSignatureAndSignsSignedInfoWhereItStands) {
  struct Case {
    const char* xml;
    // In the first case a line break stood before `</doc>` and one still stands there after the
    // signature. `<doc/>` has no white space and gets none.
    const char* tail;  // what follows the signature inside the element
  } cases[] = {{"<doc>\n  <a/>\n</doc>", "</ds:Signature>\n</doc>"}, {"<doc/>", "</ds:Signature></doc>"}};
  for (const Case& c : cases) {
    auto doc = LoadXML(c.xml);
    ProgramSigner s(*doc);
    s.signer.UpdateReferencesDigest();
    s.signer.Sign();
    // Ids set between Sign and Save are part of what is signed.
    s.signer.GetSignature().SetID(u"S1");
    // The signature made by Sign does not cover these Ids, since SignedInfo was different then.
    // Save has to sign SignedInfo as it is finally written; if it wrote the earlier value, the
    // xmlsec1 check below would fail.
    s.signer.GetSignature().GetSignedInfo().SetID(u"SI1");
    TElXMLDOMNode* node = doc->GetDocumentElement();
    s.signer.Save(node);
    std::string text = SaveText(*doc);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find(c.tail), std::string::npos);
    EXPECT_NE(text.find("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"S1\"><ds:SignedInfo Id=\"SI1\">"),
              std::string::npos);
    EXPECT_EQ(XmlsecVerify(text), 0);
    // The kept canonical SignedInfo is that of the saved document, loaded again.
    auto again = LoadXML(text);
    TElXMLVerifier loader;
    loader.Load(again->GetDocumentElement());
    // Inclusive canonicalization brings in the namespaces and xml: attributes in scope around
    // SignedInfo, so its bytes depend on where the signature stands. Equal data on both sides
    // shows that the signer canonicalized it in its final place and not as a loose element.
    EXPECT_EQ(loader.GetSignedInfoData(), s.signer.GetSignedInfoData());
  }
}

TEST(XMLSigner, ReferenceIntoTheNewSignatureIsDigestedOnSave) {
  auto doc = LoadXML("<doc><a>x</a></doc>");
  ProgramSigner s(*doc);
  TElXMLReference* inner = s.signer.GetReferences().GetReference(s.signer.GetReferences().Add());
  inner->SetURI(u"#obj");
  inner->SetDigestMethod(xdmSHA256);
  // The value has the length of a SHA-256 digest, 32 bytes, so neither an empty value nor a wrong
  // length gives it away as stale.
  inner->SetDigestValue(ByteArray(32, 0));  // stale: it is digested again
  s.signer.Sign();
  // Only the document reference is digested here, since `#obj` has nothing to point at until the
  // Object is added below. This digest stays right after that Object goes in, because the
  // enveloped transform leaves out the whole signature, its Objects included.
  s.signer.GetReferences().GetReference(0)->UpdateDigestValue();
  auto object = std::make_unique<TElXMLObject>();
  object->SetID(u"obj");
  auto content = LoadXML("<payload>inside</payload>");
  // The payload was parsed into a document of its own, so a deep copy is made for `doc`: a DOM
  // node belongs to the document that created it and cannot simply be put into another one's tree.
  object->GetDataList().push_back(
      std::make_unique<TElXMLObjectData>(doc->ImportNode(content->GetDocumentElement(), true), nullptr));
  s.signer.GetSignature().GetObjects().Add(std::move(object));
  TElXMLDOMNode* node = doc->GetDocumentElement();
  s.signer.Save(node);
  EXPECT_NE(inner->GetDigestValue(), ByteArray(32, 0));
  EXPECT_EQ(XmlsecVerify(SaveText(*doc), "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object"), 0);
}

TEST(XMLSigner, DetachedSignatureWithoutNodeGetsADocumentOfItsOwn) {
  DetachedSigner detached(xsmRSA_SHA256, u"urn:data", "abc");
  TElXMLSigner& signer = detached.signer;
  // The expected value is the well-known SHA-256 digest of the three bytes "abc", so the external
  // data was digested as given, with no canonicalization.
  signer.UpdateReferencesDigest();
  EXPECT_EQ(testsupport::ToLowerHex(detached.Reference().GetDigestValue()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A null node is allowed for a detached signature. Save then builds a document for it and sets
  // `node` to the new Signature element. Sign was not called either, so the signature value
  // checked below comes from Save.
  TElXMLDOMNode* node = nullptr;
  signer.Save(node);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetLocalName(), u"Signature");
  ASSERT_NE(node->GetParentNode(), nullptr);
  EXPECT_EQ(node->GetParentNode()->GetNodeType(), DOCUMENT_NODE);
  EXPECT_FALSE(signer.GetSignature().GetSignatureValue().GetValue().empty());

  TElXMLSigner enveloped;
  enveloped.SetKeyData(&detached.keyData);
  enveloped.SetSignatureMethod(xsmRSA_SHA256);
  // This signer was not set to detached, so it needs an element to put the signature in, and null
  // is refused.
  TElXMLDOMNode* none = nullptr;
  ExpectError<EElXMLSecurityError>([&] { enveloped.Save(none); }, 725006, "No XML element available.");
}

TEST(XMLSigner, SettingsAndKeyErrors) {
  TElXMLSigner signer;
  signer.SetCanonicalizationMethod(xcmExclCanon);
  signer.SetInclusiveNamespacesPrefixList(u"a b");
  // The refused call must leave the earlier method in place, which the next line checks.
  ExpectError<EElXMLSecurityError>([&] { signer.SetCanonicalizationMethod(xcmNone); }, 725058,
                                   "No canonicalization method used.");
  EXPECT_EQ(signer.GetCanonicalizationMethod(), xcmExclCanon);
  // The prefix list belongs to exclusive canonicalization. Going to a method without one drops the
  // stored `a b`, and setting a list afterwards is an error.
  signer.SetCanonicalizationMethod(xcmCanonComment);
  EXPECT_EQ(signer.GetInclusiveNamespacesPrefixList(), u"");
  ExpectError<EElXMLError>([&] { signer.SetInclusiveNamespacesPrefixList(u"a"); }, 724996,
                           "Canonicalization method doesn't support InclusiveNamespaces PrefixList.");
  // The key is checked before the signature model is built, so a failed Sign leaves HasSignature
  // false.
  ExpectError<EElXMLSecurityError>([&] { signer.Sign(); }, 725770, "No key data available.");
  EXPECT_FALSE(signer.HasSignature());

  // This certificate has RSA signing refused for want of RSA key data. With an ECDSA method the
  // same key data gets the ECDSA message: the wording follows the method asked for and not the key
  // at hand.
  auto cert = SignerCertificate(false);
  TElXMLKeyInfoX509Data keyData;
  keyData.SetCertificate(cert.get());
  signer.SetKeyData(&keyData);
  signer.SetSignatureMethod(xsmRSA_SHA256);
  ExpectError<EElXMLSecurityError>([&] { signer.Sign(); }, 725773, "RSA key data expected.");
  signer.SetSignatureMethod(xsmECDSA_SHA256);
  ExpectError<EElXMLSecurityError>([&] { signer.Sign(); }, 725774, "ECDSA key data expected");
  signer.SetSignatureMethodType(xmtMAC);
  // A value that the signer does not know, made with a cast. The key data is still the
  // certificate, yet the complaint is about the MAC method.
  signer.SetMACMethod(static_cast<TElXMLMACMethod>(9));
  ExpectError<EElXMLSecurityError>([&] { signer.Sign(); }, 725778, "HMAC method not supported.");
}

TEST(XMLVerifier, LoadsASignatureWithItsPropertiesAndResolvesReferences) {
  auto doc = LoadXML(ReadFileText(Fixture("counter-signed.xml")));
  FakeVerifier xades;
  TElXMLVerifier loader;
  loader.SetXAdESProcessor(&xades);
  loader.Load(doc->GetDocumentElement());  // the first signature in document order
  EXPECT_EQ(xades.loadedWith, &loader);
  TElXMLSignature& sig = loader.GetSignature();
  EXPECT_EQ(sig.GetID(), u"Signature_1");
  ASSERT_NE(sig.GetQualifyingProperties(), nullptr);
  EXPECT_EQ(sig.GetQualifyingProperties()->GetSignedPropertiesID(), u"SignedProperties_1");
  EXPECT_EQ(sig.GetObjects().GetCount(), 0);  // its one Object held only the properties
  EXPECT_EQ(loader.GetSignatureMethod(), xsmRSA_SHA256);
  EXPECT_EQ(loader.GetCanonicalizationMethod(), xcmCanon);
  EXPECT_EQ(loader.GetSignatureType(), XstBit(xstEnveloped));
  ASSERT_EQ(loader.GetReferences().GetCount(), 2);
  EXPECT_EQ(loader.GetReferences().GetReference(0)->GetURINode(), doc->GetDocumentElement());
  EXPECT_EQ(loader.GetReferences().GetReference(1)->GetURINode(),
            FindElementById(doc->GetDocumentElement(), u"SignedProperties_1"));
  EXPECT_EQ(loader.GetKeyData(), nullptr);
  // The loaded references digest to what they carry.
  for (int32_t i = 0; i < 2; ++i) {
    TElXMLReference* ref = loader.GetReferences().GetReference(i);
    // A copy is taken first, because UpdateDigestValue overwrites the value that came from the
    // file. Comparing afterwards without it would compare the new digest with itself.
    ByteArray stored = ref->GetDigestValue();
    ref->UpdateDigestValue();
    EXPECT_EQ(ref->GetDigestValue(), stored) << i;
  }
  // Without a XAdES side the properties stay data of their Object.
  TElXMLVerifier plain;
  // A second loader over the same document, which also shows that the first load left the Object
  // and its properties in the tree.
  plain.Load(doc->GetDocumentElement());
  EXPECT_EQ(plain.GetSignature().GetQualifyingProperties(), nullptr);
  EXPECT_EQ(plain.GetSignature().GetObjects().GetCount(), 1);
}

// A reference the caller never digested is digested when the signature is saved; one that has
// no content to digest is an error, and no signature goes out with an empty DigestValue.
TEST(XMLSigner, SaveDigestsWhatWasNotDigested) {
  auto doc = LoadXML("<doc><a>x</a></doc>");
  ProgramSigner s(*doc);
  s.signer.Sign();  // UpdateReferencesDigest not called
  TElXMLDOMNode* node = doc->GetDocumentElement();
  s.signer.Save(node);
  std::string text = SaveText(*doc);
  EXPECT_EQ(text.find("<ds:DigestValue/>"), std::string::npos) << text;
  EXPECT_EQ(text.find("<ds:DigestValue></ds:DigestValue>"), std::string::npos) << text;
  EXPECT_EQ(XmlsecVerify(text), 0) << text;

  auto other = LoadXML("<doc/>");
  ProgramSigner t(*other);
  TElXMLReference* object = t.signer.GetReferences().GetReference(t.signer.GetReferences().Add());
  // Nothing has this Id, but neither UpdateReferencesDigest nor Sign objects: a reference may name
  // an Object that is added before Save, as in ReferenceIntoTheNewSignatureIsDigestedOnSave. Save
  // is the last moment at which it can be resolved, so the error comes there.
  object->SetURI(u"#nowhere");
  object->SetRefType(u"http://www.w3.org/2000/09/xmldsig#Object");
  t.signer.UpdateReferencesDigest();
  t.signer.Sign();
  TElXMLDOMNode* at = other->GetDocumentElement();
  ExpectError<EElXMLSecurityError>([&] { t.signer.Save(at); }, 725505, "Reference requires a context");
}

// URI="" is the whole document: a processing instruction beside the document element is part of
// what the enveloped reference digests, and a loaded reference digests it.
TEST(XMLVerifier, LoadedWholeDocumentReferenceKeepsWhatStandsBesideTheRoot) {
  for (const char* file : {"shapes/pi-outside.xml", "enveloped.xml", "shapes/several-references.xml"}) {
    SCOPED_TRACE(file);
    auto doc = LoadXML(ReadFileText(Fixture(file)));
    TElXMLVerifier loader;
    loader.Load(doc->GetDocumentElement());
    // Without this a file that loaded no references would pass, since the loop below would have
    // nothing to compare.
    ASSERT_GT(loader.GetReferences().GetCount(), 0);
    for (int32_t i = 0; i < loader.GetReferences().GetCount(); ++i) {
      TElXMLReference* ref = loader.GetReferences().GetReference(i);
      ByteArray stored = ref->GetDigestValue();
      ref->UpdateDigestValue();
      EXPECT_EQ(ToUTF8(ConvertToBase64String(ref->GetDigestValue())), ToUTF8(ConvertToBase64String(stored)))
          << ToUTF8(ref->GetURI());
    }
  }
}

TEST(XMLVerifier, ReferencesAreAnEmptyListUntilASignatureIsLoaded) {
  TElXMLVerifier loader;
  EXPECT_EQ(loader.GetReferences().GetCount(), 0);
  auto none = LoadXML("<doc/>");
  // A failed load leaves the list empty too, so callers can count references without asking first
  // whether a signature is there.
  EXPECT_THROW(loader.Load(none->GetDocumentElement()), EElXMLSecurityError);
  EXPECT_EQ(loader.GetReferences().GetCount(), 0);
}

// Signature wrapping: the signed element moved into the signature and a changed copy with the
// same Id left where the application reads it. A URI that names two elements is refused, as
// xmlsec1 refuses it.
TEST(XMLVerifier, AnIdThatNamesTwoElementsIsRefused) {
  std::string text = ReadFileText(Fixture("two-signatures.xml"));
  const std::string original = "<Data Id=\"data\">payload</Data>";
  size_t at = text.find(original);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, original.size(), "<Data Id=\"data\">forged</Data>");
  // The search comes after the replacement because that one moves the text: "forged" is one
  // character shorter than "payload", so a position behind it found earlier would be off by one.
  // The Object goes into the first signature that closes.
  size_t close = text.find("</ds:Signature>");
  text.insert(close, "<ds:Object>" + original + "</ds:Object>");
  auto doc = LoadXML(text);
  TElXMLVerifier loader;
  // The refusal comes from Load, while the reference is being resolved, and not from a digest that
  // fails to match later.
  ExpectError<EElXMLError>([&] { loader.Load(doc->GetDocumentElement()); }, 725013, "Duplicate element Id: data");
}

TEST(XMLVerifier, LoadErrors) {
  TElXMLVerifier loader;
  ExpectError<EElXMLSecurityError>([&] { loader.Load(nullptr); }, 725003, "No XML element available.");
  auto none = LoadXML("<doc><a/></doc>");
  ExpectError<EElXMLSecurityError>([&] { loader.Load(none->GetDocumentElement()); }, 725009, "Invalid XML element.");
  std::string text = ReadFileText(Fixture("enveloped.xml"));
  // 23 is the length of `xmldsig-more#rsa-sha256`. Only the algorithm's name changes, so the
  // document still parses and Load is what refuses it.
  text.replace(text.find("xmldsig-more#rsa-sha256"), 23, "xmldsig-more#rsa-nosuch");
  auto unknown = LoadXML(text);
  ExpectError<EElXMLSecurityError>([&] { loader.Load(unknown->GetDocumentElement()); }, 725780,
                                   "Unsupported signature algorithm: \"http://www.w3.org/2001/04/xmldsig-more#rsa-nosuch\".");
  EXPECT_TRUE(loader.HasSignature());  // the model was read before the method was refused

  // Each refusal names what is missing or broken.
  struct Broken {
    const char* from;
    const char* to;
    int32_t code;
    const char* message;
  } broken[] = {
      {"<SignedInfo>", "<SignedInfoX>", 725010, "The signature has no SignedInfo element."},
      {"<SignatureMethod Algorithm", "<SignatureMethodX Algorithm", 725010,
       "SignedInfo has no SignatureMethod element."},
      {"<DigestValue>", "<DigestValue>*", 725250, "Decode from Base64 failed: DigestValue."},
      {"<SignatureValue>", "<SignatureValue>*", 725250, "Decode from Base64 failed: SignatureValue."},
      {"<X509Certificate>", "<X509Certificate>*", 725250, "Decode from Base64 failed: X509Certificate."},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.to);
    // The file is read afresh for each case, so that one case's damage does not carry over into
    // the next.
    std::string changed = ReadFileText(Fixture("enveloped.xml"));
    // Changes the first occurrence only. `*` is outside the Base64 alphabet, so putting one at the
    // start of the text is enough to make decoding fail, and the message has to name the element
    // concerned.
    changed.replace(changed.find(b.from), strlen(b.from), b.to);
    // The end tag has to be renamed with the start tag. Otherwise the text would not be
    // well-formed, and LoadXML would fail before Load could look for SignedInfo.
    if (std::string(b.from) == "<SignedInfo>") changed.replace(changed.find("</SignedInfo>"), 13, "</SignedInfoX>");
    if (std::string(b.from).starts_with("<SignatureMethod ")) changed.replace(changed.find("rsa-sha256\"/>"), 13, "rsa-sha256\"></SignatureMethodX>");
    auto doc = LoadXML(changed);
    // One loader goes through the cases in turn, so a load that failed must not leave anything
    // behind that changes the outcome of the next.
    ExpectError<ERadadeRadizavoError>([&] { loader.Load(doc->GetDocumentElement()); }, b.code, b.message);
  }
}

// XAdES 1.1.1 and 1.2.2 point at the signed parts by Id: the signer gives Ids to those without;
// 1.1.1 also to the non-empty parts of SignedProperties. 1.3.2 gets none of them.
TEST(XMLSigner, OlderXAdESVersionsGetIdsForWhatTheySign) {
  for (TElXMLQualifyingPropertiesVersion version : {xqpV111, xqpV122, xqpV132}) {
    SCOPED_TRACE(static_cast<int>(version));
    auto doc = LoadXML("<doc/>");
    ProgramSigner s(*doc);
    FakeSigner xades;
    xades.qp.fVersion = version;
    xades.qp.fId = u"SP";
    s.signer.SetXAdESProcessor(&xades);
    s.signer.Sign();
    TElXMLSignedInfo& si = s.signer.GetSignature().GetSignedInfo();
    // The comparisons below work in both directions: an older version must have the generated
    // prefix, and 1.3.2 must not have it.
    const bool older = version != xqpV132;
    EXPECT_EQ(si.GetID().starts_with(u"SignedInfo-"), older) << ToUTF8(si.GetID());
    EXPECT_EQ(s.signer.GetReferences().GetReference(0)->GetID().starts_with(u"Ref-"), older);
    EXPECT_EQ(si.GetSigPropRef()->GetID().starts_with(u"Ref-"), older);
    EXPECT_EQ(xades.qp.fPartId[xsppSignedSignatureProperties].starts_with(u"SignedSignatureProperties-"),
              version == xqpV111);
    EXPECT_EQ(xades.qp.fPartId[xsppSignedDataObjectProperties], u"");  // an empty part gets none
    if (older) {
      // `SignedInfo-` has 11 characters, so the rest is the generated number. It has to be plain
      // decimal and at most 2147483646, which is two less than 2 to the power of 31 and so fits a
      // signed 32-bit integer.
      const std::string digits = ToUTF8(si.GetID().substr(11));
      EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
      EXPECT_LE(std::stoll(digits), 2147483646LL);
    }
  }
  // Ids set by the caller are kept.
  auto doc = LoadXML("<doc/>");
  ProgramSigner s(*doc);
  FakeSigner xades;
  xades.qp.fVersion = xqpV111;
  xades.qp.fPartId[xsppSignedSignatureProperties] = u"mine";
  s.signer.GetReferences().GetReference(0)->SetID(u"ref-mine");
  s.signer.SetXAdESProcessor(&xades);
  s.signer.Sign();
  EXPECT_EQ(xades.qp.fPartId[xsppSignedSignatureProperties], u"mine");
  EXPECT_EQ(s.signer.GetReferences().GetReference(0)->GetID(), u"ref-mine");
}

// DSA, ECDSA and GOST signing is not built: their key check runs (an RSA key is refused), and a
// signature that passes it (a remote handler standing in for the key) is refused clearly.
TEST(XMLSigner, SigningFamiliesWithoutARoutineAreRefused) {
  auto doc = LoadXML("<doc/>");
  ProgramSigner s(*doc);
  struct Case {
    TElXMLSignatureMethod method;
    int32_t code;
    const char* message;
  } cases[] = {
      {xsmDSS, 725772, "DSA key data expected."},
      {xsmDSA_SHA256, 725772, "DSA key data expected."},
      {xsmGOST1994, 725775, "GOST R 34.10-94 key data expected."},
      {xsmGOST2001, 725776, "GOST R 34.10-2001 key data expected."},
      {xsmECDSA_SHA256, 725774, "ECDSA key data expected"},
  };
  for (const Case& c : cases) {
    s.signer.SetSignatureMethod(c.method);
    ExpectError<EElXMLSecurityError>([&] { s.signer.Sign(); }, c.code, c.message);

    TElXMLSigner remote;
    bool called = false;
    // With a handler the signer needs no key data, so the key check that refused the RSA key above
    // does not stop it. The flag shows whether the handler was reached.
    remote.SetOnRemoteSign([&](TElXMLSigner&, const ByteArray&, ByteArray&) { called = true; });
    remote.SetSignatureMethod(c.method);
    // A detached signature over data given directly needs neither a document nor a node, which
    // leaves the method as the one thing to refuse.
    remote.SetSignatureType(xstDetached);
    remote.GetReferences().GetReference(remote.GetReferences().Add())->SetURIData(testsupport::BytesOf("x"));
    remote.UpdateReferencesDigest();
    TElXMLDOMNode* node = nullptr;
    ExpectError<EElXMLSecurityError>([&] { remote.Save(node); }, 725779, "Signature method not supported.");
    // The refusal has to come before the handler is asked, so that no remote signature is made and
    // then thrown away.
    EXPECT_FALSE(called);
  }
}

// The processor forgets a provider manager that is destroyed before it.
TEST(XMLSigner, ForgetsADestroyedProviderManager) {
  TElXMLSigner signer;
  {
    // Destroyed at the closing brace while the signer still holds it. The signer has to be told,
    // or GetCryptoProviderManager would return a dangling pointer.
    TElCustomCryptoProviderManager manager;
    signer.SetCryptoProviderManager(&manager);
    EXPECT_EQ(signer.GetCryptoProviderManager(), &manager);
  }
  EXPECT_EQ(signer.GetCryptoProviderManager(), nullptr);
  TElCustomCryptoProviderManager kept;
  {
    // The other order: the loader goes first and has to withdraw from `kept`, which would
    // otherwise still know a dead object when it is destroyed at the end of the test.
    TElXMLVerifier loader;
    loader.SetCryptoProviderManager(&kept);
  }
  // The manager outlives a processor that watched it.
  TElXMLSigner again;
  again.SetCryptoProviderManager(&kept);
  again.SetCryptoProviderManager(nullptr);
  EXPECT_EQ(again.GetCryptoProviderManager(), nullptr);
}

TEST(XMLSignatureModel, QualifyingPropertiesAreMadeWhenAskedFor) {
  TElXMLSignature sig;
  // Asking with HasQualifyingProperties makes nothing, whereas GetQualifyingProperties creates the
  // object on first use if there is a factory.
  EXPECT_FALSE(sig.HasQualifyingProperties());
  EXPECT_EQ(sig.GetQualifyingProperties(), nullptr);  // no factory: none can be made
  FakeFactory factory;
  sig.SetQualifyingPropertiesFactory(&factory);
  TElXMLQualifyingPropertiesIntf* qp = sig.GetQualifyingProperties();
  ASSERT_NE(qp, nullptr);
  EXPECT_TRUE(sig.HasQualifyingProperties());
  EXPECT_EQ(qp->GetQualifyingPropertiesVersion(), xqpV132);
  EXPECT_TRUE(qp->IsQualifyingPropertiesEmpty());
  EXPECT_EQ(sig.GetQualifyingProperties(), qp);  // made once
  // `qp` belonged to the signature and must not be used from here on. The check below uses
  // HasQualifyingProperties because GetQualifyingProperties might make a new one.
  sig.Clear();
  EXPECT_FALSE(sig.HasQualifyingProperties());
}

// A property owns its element only when told to; an owned element in no tree goes with it, one
// placed in a tree stays there.
TEST(XMLSignatureModel, SignaturePropertiesOwnTheirElementWhenTold) {
  TElXMLDOMDocument doc;
  TElXMLSignatureProperties props;
  auto owned = std::make_unique<TElXMLProperty>();
  TElXMLDOMElement* free = doc.CreateElement(u"Free");
  free->AppendChild(doc.CreateTextNode(u"kept until the property goes"));
  owned->SetTarget(u"#sig");
  // `true` hands the element over to the property. It was never put into a tree, so nothing else
  // would free it before its document goes.
  owned->SetPropertyNode(free, true);
  EXPECT_TRUE(owned->GetOwnPropertyNode());
  EXPECT_EQ(props.Add(std::move(owned)), 0);
  // Add returns the new index, or -1 for null, which is not stored: the next property still
  // becomes the second one in the output.
  EXPECT_EQ(props.Add(nullptr), -1);
  TElXMLDOMElement* root = doc.CreateElement(u"root");
  doc.AppendChild(root);
  TElXMLDOMElement* placed = doc.CreateElement(u"Placed");
  root->AppendChild(placed);
  auto borrowed = std::make_unique<TElXMLProperty>();
  // Ownership is asked for here as well, but the element already has a parent, and that decides
  // when the property is destroyed.
  borrowed->SetPropertyNode(placed, true);
  props.Add(std::move(borrowed));

  TElXMLDOMDocument out;
  // What is written is the content of the property's element and not the element itself: the text
  // of `Free` appears directly in SignatureProperty, and `Placed`, which is empty, leaves nothing.
  // A Target that was never set is still written, as an empty attribute.
  out.AppendChild(props.SaveToXML(&out));
  EXPECT_EQ(ToUTF8(XMLCanonicalizeDocument(out, xcmCanon)),
            "<SignatureProperties xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignatureProperty Target=\"#sig\">kept "
            "until the property goes</SignatureProperty><SignatureProperty Target=\"\"></SignatureProperty>"
            "</SignatureProperties>");
  EXPECT_EQ(props.GetPropery(0).GetTarget(), u"#sig");
  props.ClearProperties();
  EXPECT_EQ(placed->GetParentNode(), root);  // placed in a tree: not freed
  ExpectError<EElXMLError>([&] { props.GetPropery(0); }, 724995, "Index out of bounds (0).");
}

TEST(XMLSignatureModel, ElementsAndTheirRules) {
  // "Signature" in another namespace is refused, under the prefix ds bound to it too.
  TElXMLSignature sig;
  for (const char* other : {"<ds:Signature xmlns:ds='urn:other'/>", "<Signature xmlns='urn:other'/>"}) {
    auto foreign = LoadXML(other);
    ExpectError<EElXMLSecurityError>([&] { sig.LoadFromXML(foreign->GetDocumentElement()); }, 725009,
                                     "Invalid XML element.");
  }
  ExpectError<EElXMLSecurityError>([&] { sig.LoadFromXML(nullptr); }, 725006, "No XML element available.");
  EXPECT_TRUE(sig.IsEmpty());

  // Two non-empty QualifyingProperties in one Object.
  auto two = LoadXML(
      "<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#' xmlns:x='http://uri.etsi.org/01903/v1.3.2#'>"
      "<ds:Object><x:QualifyingProperties><x:SignedProperties Id='a'/></x:QualifyingProperties>"
      "<x:QualifyingProperties><x:SignedProperties Id='b'/></x:QualifyingProperties></ds:Object></ds:Signature>");
  // With no factory the two elements would stay plain data of the Object and nothing would be
  // refused. Both have a SignedProperties child, so FakeQP reports them as not empty, which is
  // what makes the second one too many.
  FakeFactory factory;
  sig.SetQualifyingPropertiesFactory(&factory);
  ExpectError<EElXMLSecurityError>([&] { sig.LoadFromXML(two->GetDocumentElement()); }, 725787,
                                   "Too many QualifyingProperties elements.");

  // An empty SignatureValue is an empty element; a value is Base64 on one line.
  TElXMLDOMDocument out;
  TElXMLSignatureValue value;
  out.AppendChild(value.SaveToXML(&out));
  EXPECT_EQ(ToUTF8(XMLCanonicalizeDocument(out, xcmCanon)),
            "<SignatureValue xmlns=\"http://www.w3.org/2000/09/xmldsig#\"></SignatureValue>");
  // 100 bytes give 136 Base64 characters (34 groups of four), longer than the usual line lengths
  // of 64 and 76, so an encoder that wraps its lines would show a line break here.
  value.SetValue(ByteArray(100, 0x41));
  // A second document is needed because the first already has its document element, and a document
  // can have just one.
  TElXMLDOMDocument out2;
  out2.AppendChild(value.SaveToXML(&out2));
  EXPECT_EQ(ToUTF8(XMLCanonicalizeDocument(out2, xcmCanon)).find('\n'), std::string::npos);

  TElXMLObjectList objects;
  // The code and message are those of the properties' list in the test above, but the exception is
  // EElXMLSecurityError here and EElXMLError there.
  ExpectError<EElXMLSecurityError>([&] { objects.GetObjects(0); }, 724995, "Index out of bounds (0).");
}

// SignedInfo's children in their one order, matched as the model finds them (any letter case, the
// namespace or an unbound "ds" prefix): a second or a misplaced one is refused by its name, while
// what the model never takes (other elements, comments) and a missing CanonicalizationMethod pass.
TEST(XMLSignatureModel, SignedInfoChildrenInTheirOrder) {
  const std::string c14n = "<CanonicalizationMethod Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>";
  const std::string method = "<SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>";
  const std::string ref = "<Reference URI=''><DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/>"
                          "<DigestValue/></Reference>";
  struct Case {
    // The text goes into a SignedInfo that declares the XML signature namespace as the default, so
    // names without a prefix belong to it. The error for a second element repeats the name as that
    // element spells it: `canonicalizationmethod` in one case, and `SignatureMethod` in another
    // where the lower-case one came first.
    std::string children;
    const char* refused;  // nullptr: loads
  } cases[] = {
      {c14n + method + ref + ref, nullptr},
      {method + ref, nullptr},
      {"<!-- c -->" + c14n + "<x:Other xmlns:x='urn:x'/>" + method + "<Foo/>" + ref, nullptr},
      {c14n + "<canonicalizationmethod Algorithm=''/>" + method + ref,
       "Invalid XML element: a second canonicalizationmethod in SignedInfo."},
      // Another namespace's element of that name is not the model's, whatever its prefix (a
      // "ds" prefix counts only where it is bound nowhere, the element itself included).
      {c14n + "<o:SignatureMethod xmlns:o='urn:other'/>" + method + ref, nullptr},
      {c14n + "<ds:SignatureMethod xmlns:ds='urn:other' Algorithm=''/>" + method + ref, nullptr},
      {"<ds:signaturemethod xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Algorithm=''/>" + method + ref,
       "Invalid XML element: a second SignatureMethod in SignedInfo."},
      {c14n + ref + method, "Invalid XML element: SignatureMethod after Reference in SignedInfo."},
      {ref + c14n + method, "Invalid XML element: CanonicalizationMethod after Reference in SignedInfo."},
      {method + ref + c14n, "Invalid XML element: CanonicalizationMethod after SignatureMethod in SignedInfo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    auto doc = LoadXML("<SignedInfo xmlns='http://www.w3.org/2000/09/xmldsig#'>" + c.children + "</SignedInfo>");
    // A new object for each case, so that children read in one do not count as a first occurrence
    // in the next.
    TElXMLSignedInfo si;
    if (!c.refused) {
      si.LoadFromXML(doc->GetDocumentElement());
      // Shows that the real SignatureMethod was the one taken. In the cases with a namesake from
      // another namespace, taking that one would leave a different algorithm here.
      EXPECT_EQ(si.GetSignatureMethod().GetAlgorithm(), u"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
      continue;
    }
    ExpectError<EElXMLSecurityError>([&] { si.LoadFromXML(doc->GetDocumentElement()); }, 725009, c.refused);
  }
}

}  // namespace
}  // namespace selvaro::xmldsigtest
