// The XAdES signer's properties and the verifier bound to a loaded signature: version, form,
// signing certificates, and where a counter-signature goes.
#include "XAdESTestUtil.h"

#include "security/base/SBTimeUtils.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/xades/SBXAdES.h"
#include "security/xades/SBXMLAdESProps.h"

namespace selvaro {
namespace {

using namespace xadestest;

// Walks the tree from the document element and returns the first match, comparing the local name
// alone, so any prefix or namespace fits. An empty document or a missing name gives nullptr.
TElXMLDOMElement* FindElement(TElXMLDOMDocument& doc, UStringView localName) {
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root))
    if (n->GetNodeType() == ELEMENT_NODE && n->GetLocalName() == localName) return static_cast<TElXMLDOMElement*>(n);
  return nullptr;
}

std::string Saved(TElXMLDOMDocument& doc) {
  // Without a byte order mark the text begins with the markup itself, which suits comparing
  // snapshots and piping to xmllint. The setting stays off on the document afterwards.
  doc.SetWriteBOM(false);
  ByteArray out;
  doc.SaveToBuffer(out);
  return std::string(out.begin(), out.end());
}

// A service document with its qualifying properties loaded and a verifier bound to them.
struct Bound {
  explicit Bound(const std::string& file) {
    doc.LoadFromFile(kCountersign + file);
    TElXMLDOMElement* e = FindElement(doc, u"QualifyingProperties");
    if (e) {
      // The model is built for the version that the element's own namespace names. Without a
      // QualifyingProperties element, qp stays null and the verifier is loaded with null.
      qp = std::make_unique<TElXMLQualifyingProperties>(GetXAdESVersion(e->NamespaceURIRef()));
      qp->LoadFromXML(e);
    }
    portal = LoadCertificate(kCountersign + "portal.pem");
    seal = LoadCertificate(kCountersign + "seal.pem");
    // The seal's certificate goes in first, so taking the first candidate instead of following the
    // reference in the properties would yield the wrong signer.
    candidates.Add(seal.get());
    candidates.Add(portal.get());
    verifier.SetCertStorage(&candidates);
    verifier.Load(qp.get(), FindElement(doc, u"SignedInfo"), FindElement(doc, u"SignatureValue"), nullptr);
  }
  // Members are destroyed in reverse order: the verifier goes before the storage, the
  // certificates, the model and the document it was given pointers to. Keep the verifier last and
  // the document first.
  TElXMLDOMDocument doc;
  std::unique_ptr<TElXMLQualifyingProperties> qp;
  std::unique_ptr<TElX509Certificate> portal, seal;
  TElMemoryCertStorage candidates;
  TElXAdESVerifier verifier;
};

// Stands in for the XML signer: places a ds:Signature in the element.
void PlaceSignature(TElXMLDOMElement* counterSignature) {
  // The new element must belong to the same document as its parent, and the callback receives just
  // the parent, so the document is reached through it. The signature has no content beyond its Id,
  // which is enough to check placement.
  TElXMLDOMElement* sig =
      counterSignature->GetOwnerDocument()->CreateElementNS(u"http://www.w3.org/2000/09/xmldsig#", u"ds:Signature");
  sig->SetAttribute(u"Id", u"Counter_Signature_1");
  counterSignature->AppendChild(sig);
}

TEST(XAdESSigner, VersionMapsTheForm) {
  struct Case {
    // The form is set first and the version second, and the form is then read back. XAdES_E_T
    // becomes XAdES_T under 1.2.2 but survives 1.4.1, while under 1.1.1 the listed forms fall back
    // to plain XAdES.
    TSBXAdESForm from;
    TSBXAdESVersion version;
    TSBXAdESForm to;
  } cases[] = {
      {XAdES, XAdES_v1_3_2, XAdES_EPES},     {XAdES, XAdES_v1_1_1, XAdES},
      {XAdES_E_T, XAdES_v1_2_2, XAdES_T},    {XAdES_EPES, XAdES_v1_1_1, XAdES},
      {XAdES_E_BES, XAdES_v1_1_1, XAdES},    {XAdES_E_T, XAdES_v1_4_1, XAdES_E_T},
  };
  for (const auto& c : cases) {
    TElXAdESSigner signer;
    EXPECT_EQ(signer.GetXAdESForm(), XAdES);
    EXPECT_EQ(signer.GetXAdESVersion(), XAdES_v1_1_1);
    signer.SetXAdESForm(c.from);
    signer.SetXAdESVersion(c.version);
    EXPECT_EQ(signer.GetXAdESForm(), c.to) << int(c.from) << " " << int(c.version);
  }
}

// A storage that says when it goes.
struct WatchedStorage : TElMemoryCertStorage {
  explicit WatchedStorage(bool& gone) : gone(gone) {}
  ~WatchedStorage() override { gone = true; }
  // A reference to the caller's flag, so that the flag can still be read once the storage is gone.
  // The flag has to outlive the storage.
  bool& gone;
};

TEST(XAdESSigner, OwnsTheSigningCertificatesOnlyWhenGivenThem) {
  bool ownedGone = false, borrowedGone = false;
  TElXAdESSigner signer;
  // The argument type decides ownership: a unique_ptr hands the storage over, a plain pointer
  // lends it.
  signer.SetSigningCertificates(std::make_unique<WatchedStorage>(ownedGone));
  EXPECT_TRUE(signer.GetOwnSigningCertificates());
  {
    // The inner scope ends the borrowed storage while the signer still lives, which is what lets
    // the check after it tell a forgotten pointer from a dangling one.
    WatchedStorage borrowed(borrowedGone);
    signer.SetSigningCertificates(&borrowed);  // frees the owned one
    EXPECT_TRUE(ownedGone);
    EXPECT_FALSE(signer.GetOwnSigningCertificates());
    EXPECT_EQ(signer.GetSigningCertificates(), &borrowed);
  }
  // A borrowed storage that goes is forgotten, never freed again.
  EXPECT_TRUE(borrowedGone);
  EXPECT_EQ(signer.GetSigningCertificates(), nullptr);
  bool clearedGone = false;
  signer.SetSigningCertificates(std::make_unique<WatchedStorage>(clearedGone));
  // Clear has to do both: destroy the owned storage and drop the pointer to it.
  signer.Clear();
  EXPECT_TRUE(clearedGone);
  EXPECT_EQ(signer.GetSigningCertificates(), nullptr);
}

TEST(XAdESSigner, GeneratedProperties) {
  auto seal = LoadCertificate(kCountersign + "seal.pem");
  TElMemoryCertStorage storage;
  storage.Add(seal.get());
  TElXAdESSigner signer;
  signer.SetXAdESVersion(XAdES_v1_3_2);
  // Asking for the signer role makes the role object exist although nothing has been put in it, so
  // it can be dereferenced below and found empty.
  signer.SetIncluded(XAdESIncluded(xipSignerRole));
  signer.SetSigningCertificates(&storage);
  // No form is passed, so the signer's own applies: the default XAdES became XAdES_EPES when the
  // version was set to 1.3.2. With no policy identifier given, the policy is generated as implied.
  signer.Generate();
  TElXMLSignedSignatureProperties* ssp =
      signer.GetQualifyingProperties()->GetSignedProperties()->GetSignedSignatureProperties();
  EXPECT_EQ(ssp->GetSignedTime(), u"");  // no time set, version 1.3.2: none written
  EXPECT_TRUE(ssp->GetSignaturePolicyIdentifier().GetSignaturePolicyImplied());
  ASSERT_EQ(ssp->GetSigningCertificate().Count(), 1);
  // HasCertificate returns a position, not a truth value: 0 means found in first place.
  EXPECT_EQ(ssp->GetSigningCertificate().HasCertificate(seal.get()), 0);
  EXPECT_TRUE(ssp->GetSignerRole()->IsEmpty());
  EXPECT_EQ(signer.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetXAdESForm(),
            XAdES_EPES);

  // Written, the empty role and the empty unsigned properties leave nothing behind.
  TElXMLDOMDocument doc;
  // The saved element becomes the root of an otherwise empty document, so the text searched below
  // holds nothing but the properties.
  doc.AppendChild(signer.GetQualifyingProperties()->SaveToXML(&doc));
  const std::string text = Saved(doc);
  EXPECT_EQ(text.find("SignerRole"), std::string::npos);
  EXPECT_EQ(text.find("UnsignedProperties"), std::string::npos);
  EXPECT_EQ(text.find("SigningTime"), std::string::npos);

  // Date and time of day add up to one value. It is written as UTC with milliseconds, so 9:00
  // appears as 09:00:00.000Z with no zone shift.
  signer.SetSigningTime(EncodeDate(2026, 12, 12) + EncodeTime(9, 0, 0, 0));
  // The role text is added under 1.1.1 although the signer is set to 1.3.2. After Generate the
  // role must carry the 1.3.2 namespace, as checked below.
  signer.GetSignerRole()->GetClaimedRoles().AddText(XAdES_v1_1_1, u"Yetkili");
  signer.GetPolicyId()->GetSigPolicyId().SetIdentifier(u"urn:oid:1.2.3");
  signer.Generate();
  // Fetched again after each Generate, since a pointer taken from the earlier properties need not
  // still be valid.
  ssp = signer.GetQualifyingProperties()->GetSignedProperties()->GetSignedSignatureProperties();
  EXPECT_EQ(ssp->GetSignedTime(), u"2026-12-12T09:00:00.000Z");
  EXPECT_EQ(ssp->GetSignerRole()->GetClaimedRoles().Count(), 1);
  EXPECT_EQ(ssp->GetSignerRole()->GetNamespaceURI(), kNS132);
  EXPECT_FALSE(ssp->GetSignaturePolicyIdentifier().GetSignaturePolicyImplied());
  EXPECT_EQ(ssp->GetSignaturePolicyIdentifier().GetSignaturePolicyId()->GetSigPolicyId().GetIdentifier(),
            u"urn:oid:1.2.3");

  signer.Generate(XAdES_E_EPES);  // extended forms name certificates in SigningCertificateV2
  ssp = signer.GetQualifyingProperties()->GetSignedProperties()->GetSignedSignatureProperties();
  // The older list, which held one certificate after the first Generate, must now be empty: the
  // certificate moves to the V2 list rather than appearing in both.
  EXPECT_EQ(ssp->GetSigningCertificate().Count(), 0);
  EXPECT_EQ(ssp->GetSigningCertificateV2().HasCertificate(seal.get()), 0);
}

TEST(XAdESVerifier, BindsToTheLoadedSignature) {
  Bound b("service.xml");
  EXPECT_EQ(b.verifier.GetXAdESVersion(), XAdES_v1_3_2);
  EXPECT_EQ(b.verifier.GetXAdESForm(), XAdES_EPES);
  // This counts the references in the signed properties, whereas GetSigningCertificates holds the
  // candidates that match them. Here one reference picks one of two candidates.
  EXPECT_EQ(b.verifier.GetCertIDCount(), 1);
  // Of the candidates, only the portal's certificate is named (SHA-256 digest, escaped issuer).
  ASSERT_EQ(b.verifier.GetSigningCertificates()->GetCount(), 1);
  EXPECT_TRUE(b.verifier.GetSigningCertificates()->IsPresent(*b.portal));
  EXPECT_EQ(b.verifier.GetSigningTime(), EncodeDate(2026, 12, 1) + EncodeTime(9, 30, 0, 0));
  // An implied policy has no identifier to return, yet it still makes the form EPES rather than
  // BES.
  EXPECT_EQ(b.verifier.GetPolicyId(), nullptr);  // implied

  Bound t("service_form_t.xml");
  EXPECT_EQ(t.verifier.GetXAdESForm(), XAdES_T);
}

TEST(XAdESVerifier, SignatureWithoutPolicyIsBES) {
  TElXMLDOMDocument doc;
  doc.LoadFromFile(kCountersign + "service.xml");
  TElXMLDOMElement* policy = FindElement(doc, u"SignaturePolicyIdentifier");
  // The policy has to go before LoadFromXML, because the model takes its content from the tree at
  // that point.
  policy->GetParentNode()->RemoveChild(policy);
  TElXMLQualifyingProperties qp(XAdES_v1_3_2);
  qp.LoadFromXML(FindElement(doc, u"QualifyingProperties"));
  TElXAdESVerifier verifier;
  // The properties alone are enough here: both the form and the placing of a counter-signature
  // work without SignedInfo, SignatureValue or a certificate storage.
  verifier.Load(&qp, nullptr, nullptr, nullptr);
  EXPECT_EQ(verifier.GetXAdESForm(), XAdES_BES);
  // BES accepts a counter-signature like EPES.
  verifier.AddCounterSignature(PlaceSignature);
  EXPECT_EQ(qp.GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetCounterSignatures().Count(), 1);
}

TEST(XAdESCounterSigning, FormAboveEPESIsRefusedBeforeAnythingChanges) {
  Bound t("service_form_t.xml");
  // A snapshot of the whole document, so that even an empty UnsignedProperties created before the
  // refusal would show up as a difference.
  const std::string before = Saved(t.doc);
  bool called = false;
  ExpectXAdESError([&] { t.verifier.AddCounterSignature([&](TElXMLDOMElement*) { called = true; }); },
                   SB_XADES_ERROR_LOWER_FORM,
                   "Failed to add unsigned signature property from a lower XAdES form to existent signature with a "
                   "higher XAdES form.");
  EXPECT_FALSE(called);
  EXPECT_EQ(Saved(t.doc), before);
}

TEST(XAdESCounterSigning, MissingUnsignedPropertiesAreAppendedLast) {
  Bound b("service.xml");
  TElXMLDOMElement* placed = nullptr;
  TElXMLDOMElement* returned = b.verifier.AddCounterSignature([&](TElXMLDOMElement* e) {
    placed = e;
    PlaceSignature(e);
  });
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(returned, placed->GetFirstChild());
  TElXMLDOMElement* qpElement = FindElement(b.doc, u"QualifyingProperties");
  // The XAdES schema puts UnsignedProperties after SignedProperties, so the created element has to
  // be the last child.
  auto* up = static_cast<TElXMLDOMElement*>(qpElement->GetLastChild());
  EXPECT_EQ(up->GetNodeName(), u"xades:UnsignedProperties");
  auto* usp = static_cast<TElXMLDOMElement*>(up->GetFirstChild());
  ASSERT_NE(usp, nullptr);
  EXPECT_EQ(usp->GetNodeName(), u"xades:UnsignedSignatureProperties");
  EXPECT_EQ(usp->GetLastChild(), placed);
  EXPECT_EQ(placed->GetNodeName(), u"xades:CounterSignature");
  // The model was reloaded: it lists the counter-signature and the form is still EPES.
  TElXMLUnsignedSignatureProperties* model = b.qp->GetUnsignedProperties()->GetUnsignedSignatureProperties();
  ASSERT_EQ(model->GetCounterSignatures().Count(), 1);
  // The model must refer to the very element in the tree, not to a copy of it.
  EXPECT_EQ(model->GetCounterSignatures()[0]->GetSignature(), returned);
  EXPECT_EQ(returned->GetAttribute(u"Id"), u"Counter_Signature_1");
  EXPECT_EQ(b.verifier.GetXAdESForm(), XAdES_EPES);
  // A second counter-signature follows the first.
  b.verifier.AddCounterSignature(PlaceSignature);
  EXPECT_EQ(model->GetCounterSignatures().Count(), 2);
  // Counted by xmllint, apart from the library's own model. A result of 1 shows that the second
  // call reused the container made by the first; local-name() avoids having to bind the prefix.
  EXPECT_EQ(Shell("printf '%s' '" + Saved(b.doc) + "' | xmllint --xpath 'count(//*[local-name()=\"UnsignedProperties\"])' -"),
            "1\n");
}

TEST(XAdESCounterSigning, ExistingPropertiesKeepTheirWhitespace) {
  Bound b("service_unsigned_ws.xml");
  TElXMLDOMElement* usp = FindElement(b.doc, u"UnsignedSignatureProperties");
  TElXMLDOMNode* trailing = usp->GetLastChild();
  ASSERT_EQ(trailing->GetNodeType(), TEXT_NODE);
  b.verifier.AddCounterSignature(PlaceSignature);
  EXPECT_EQ(usp->GetLastChild()->GetLocalName(), u"CounterSignature");
  // The new element goes after the trailing whitespace, which stays where it was. Whitespace is
  // part of canonical XML, so moving or dropping it would alter the canonical form of what was
  // already there.
  EXPECT_EQ(usp->GetLastChild()->GetPreviousSibling(), trailing);
  EXPECT_EQ(FindElement(b.doc, u"UnsignedSignatureProperties"), usp);
}

// What is returned is the element saveInto placed, past text before it; none when it placed none.
TEST(XAdESCounterSigning, ReturnsTheElementPlacedInTheCounterSignature) {
  Bound b("service.xml");
  TElXMLDOMElement* returned = b.verifier.AddCounterSignature([](TElXMLDOMElement* e) {
    // With text in front, the first child is no longer the signature, so returning the first child
    // unchecked would be wrong here.
    e->AppendChild(e->GetOwnerDocument()->CreateTextNode(u"\n  "));
    PlaceSignature(e);
  });
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->GetLocalName(), u"Signature");
  EXPECT_EQ(returned->GetParentNode()->GetLocalName(), u"CounterSignature");
  EXPECT_EQ(b.verifier.AddCounterSignature([](TElXMLDOMElement*) {}), nullptr);
  // The callback that placed nothing still left its CounterSignature behind: nullptr is returned,
  // but the model counts two.
  EXPECT_EQ(b.qp->GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetCounterSignatures().Count(), 2);
}

TEST(XAdESCounterSigning, FailedSigningRemovesTheCounterSignatureOnly) {
  Bound b("service.xml");
  struct SigningFailed {};
  EXPECT_THROW(b.verifier.AddCounterSignature([](TElXMLDOMElement* e) {
    // The signature is placed before the throw, so the removal has to cope with a CounterSignature
    // that already has content. The local exception type shows that the caller's own exception
    // passes through unchanged.
    PlaceSignature(e);
    throw SigningFailed();
  }),
               SigningFailed);
  TElXMLDOMElement* usp = FindElement(b.doc, u"UnsignedSignatureProperties");
  ASSERT_NE(usp, nullptr);  // created, and left in place
  EXPECT_EQ(usp->GetFirstChild(), nullptr);
  EXPECT_EQ(FindElement(b.doc, u"CounterSignature"), nullptr);
}

TEST(XAdESCounterSigning, NoQualifyingProperties) {
  TElXAdESVerifier verifier;
  // Loading null properties is accepted; the error comes when a counter-signature is added. The
  // signer below reaches the same error with properties that exist but have no element in a
  // document.
  verifier.Load(nullptr, nullptr, nullptr, nullptr);
  ExpectXAdESError([&] { verifier.AddCounterSignature(PlaceSignature); }, SB_XADES_ERROR_QP_NOT_FOUND,
                   "QualifyingProperties object not found (or signature is not calculated).");
  TElXAdESSigner signer;
  signer.SetXAdESVersion(XAdES_v1_3_2);
  signer.Generate();  // generated, but not written anywhere yet
  ExpectXAdESError([&] { signer.AddCounterSignature(PlaceSignature); }, SB_XADES_ERROR_QP_NOT_FOUND);
}

}  // namespace
}  // namespace selvaro
