// The signature loader: reads a ds:Signature into the model and resolves its references.
#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSigner.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

// The element as an error names it: its name, and its namespace when that is not XML-DSig's.
UString Named(const TElXMLDOMElement& e) {
  if (IsXMLDSigElement(&e)) return e.GetNodeName();
  return e.GetNodeName() + (e.NamespaceURIRef().empty() ? UString(u" (in no namespace)")
                                                        : u" (in namespace \"" + e.NamespaceURIRef() + u"\")");
}

// A Signature's children in their one order: SignedInfo, SignatureValue, KeyInfo?, Object*, with
// text and comments between them. An element out of its place (one named SignedInfo in another
// namespace before the real one, say) is how a signature gets wrapped: refused, naming it and
// where it stands.
void CheckSignatureOrder(const TElXMLDOMElement& signature) {
  // Name and namespace must both match, while the prefix is free.
  auto isPart = [](const TElXMLDOMElement* e, UStringView name) {
    return e->LocalNameRef() == name && IsXMLDSigElement(e);
  };
  // What the next element may be: 0 SignedInfo, 1 SignatureValue, 2 KeyInfo or Object, 3 Object.
  int next = 0;
  const TElXMLDOMElement* last = nullptr;
  for (const TElXMLDOMNode* n = signature.GetFirstChild(); n; n = n->GetNextSibling()) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<const TElXMLDOMElement*>(n);
    // Trace for SignedInfo, SignatureValue, Object, KeyInfo: next goes 0, 1, 2, 3, and KeyInfo is
    // then refused, because after an Object only further Objects may stand. A second KeyInfo fails
    // the same way.
    const bool inPlace = next == 0   ? isPart(e, u"SignedInfo")
                         : next == 1 ? isPart(e, u"SignatureValue")
                                     : isPart(e, u"Object") || (next == 2 && isPart(e, u"KeyInfo"));
    if (!inPlace) {
      static constexpr const char16_t* kExpected[] = {u"SignedInfo", u"SignatureValue", u"KeyInfo or an Object",
                                                      u"an Object"};
      throw EElXMLSecurityError(
          kErrInvalidElement,
          FormatErrorMessage("Invalid XML element: %s stands %s in the signature, where only %s may stand.",
                             {Named(*e), last ? u"after " + last->GetNodeName() : UString(u"first"),
                              UString(kExpected[next])}));
    }
    // The cap lets any number of Objects follow and keeps next a valid index into the four entries
    // of kExpected.
    next = std::min(next + 1, 3);
    last = e;
  }
  // Here 0 means that no element was met and 1 that only SignedInfo was; KeyInfo and Objects may
  // be absent.
  if (next < 2)
    throw EElXMLSecurityError(kErrElementNotFound, next == 0 ? "The signature has no SignedInfo element."
                                                             : "The signature has no SignatureValue element.");
}

}  // namespace

TElXMLVerifier::TElXMLVerifier() = default;
TElXMLVerifier::~TElXMLVerifier() = default;

// Drops what a load produced. FKeyData, the HMAC key and the XAdES processor belong to the caller
// and stay set for the next load.
void TElXMLVerifier::Clear() {
  FOwnedReferences.reset();
  FReferences = nullptr;
  ClearModel();
  FOwnedSignatureMethodParameters.reset();
  FSignatureMethodParameters = nullptr;
  FKeyName.clear();
  FSignatureType = 0;
  FKeyDataNeeded = false;
}

void TElXMLVerifier::Load(TElXMLDOMElement* element) {
  // Nothing of an earlier signature survives, even if this load fails. A throw further down leaves
  // the new model partly filled, so HasSignature does not tell that a load succeeded.
  Clear();
  if (!element) throw EElXMLSecurityError(kErrNoElement, "No XML element available.");
  TElXMLDOMElement* sigElement = element;
  bool isSignature = element->LocalNameRef() == u"Signature" && IsXMLDSigElement(element);
  if (!isSignature) {
    // A ds:Signature below the element is preferred; only without one does an EBICS AuthSignature
    // count, either the element itself or one below it.
    sigElement = FindElementByName(element, u"Signature", kXMLDSigNamespace);
    if (!sigElement && !(element->LocalNameRef() == u"AuthSignature" && element->NamespaceURIRef() == kEBICSH003Namespace))
      sigElement = FindElementByName(element, u"AuthSignature", kEBICSH003Namespace);
    else if (!sigElement)
      sigElement = element;
    if (!sigElement) throw EElXMLSecurityError(kErrInvalidElement, "Invalid XML element.");
  }
  TElXMLSignature& sig = GetSignature();
  // Must be set before LoadFromXML, so that the model has the factory while it reads.
  sig.SetQualifyingPropertiesFactory(FXAdESProcessor);
  sig.LoadFromXML(sigElement);
  TElXMLSignedInfo& si = sig.GetSignedInfo();
  FCanonicalizationMethod = DocumentCanonicalizationMethod(si.GetCanonicalizationMethod());
  FInclNSPrefixList = si.GetInclusiveNamespacesPrefixList();
  FSignatureCompliance = sig.GetSignatureCompliance();
  // Canonicalizes the element where it stands in the document, because the namespaces in scope
  // there can be part of the signed bytes; output rebuilt from the model could differ. With
  // xcmNone the bytes are made with xcmCanon, while FCanonicalizationMethod keeps xcmNone.
  if (TElXMLDOMElement* siElement = FindChildElementSig(sigElement, u"SignedInfo"))
    FSignedInfo = WideStrToUTF8(XMLCanonicalize(*siElement, FCanonicalizationMethod == xcmNone ? xcmCanon : FCanonicalizationMethod,
                                                FInclNSPrefixList));
  if (!FindChildElementSig(sigElement, u"SignedInfo"))
    throw EElXMLSecurityError(kErrElementNotFound, "The signature has no SignedInfo element.");
  CheckSignatureOrder(*sigElement);
  if (!si.GetXMLElement() || !FindChildElementSig(si.GetXMLElement(), u"SignatureMethod"))
    throw EElXMLSecurityError(kErrElementNotFound, "SignedInfo has no SignatureMethod element.");
  // A signature over no Reference would verify while it covers nothing.
  if (si.GetReferences().GetCount() == 0)
    throw EElXMLSecurityError(kErrElementNotFound, "SignedInfo has no Reference element.");
  const UString& algorithm = si.GetSignatureMethod().GetAlgorithm();
  // The exception of the MAC lookup is the sign to try the signature methods; only when both fail
  // is the algorithm refused. The field of the other kind keeps its old value, so
  // FSignatureMethodType must be read first.
  try {
    FMACMethod = URIToMACMethod(algorithm);
    FSignatureMethodType = xmtMAC;
  } catch (const EElXMLSecurityError&) {
    try {
      FSignatureMethod = URIToSignatureMethod(algorithm);
      FSignatureMethodType = xmtSig;
    } catch (const EElXMLSecurityError&) {
      throw EElXMLSecurityError(kErrUnsupportedAlgorithm,
                                FormatErrorMessage("Unsupported signature algorithm: \"%s\".", {algorithm}));
    }
  }
  if (TElXMLAlgorithmParameters* p = si.GetSignatureMethod().GetParameters()) {
    // A copy of its own, so that the parameters do not depend on the lifetime of the model.
    FOwnedSignatureMethodParameters = p->Clone();
    FSignatureMethodParameters = FOwnedSignatureMethodParameters.get();
  }
  FKeyName = sig.GetKeyInfo().GetKeyName();
  // Borrowed from the model, so the list is valid only until the next Clear or Load.
  FReferences = &si.GetReferences();
  // The extension sees method, parameters, key name and references already set, but no URI nodes
  // and no signature type, which follow below.
  if (FXAdESProcessor) FXAdESProcessor->Load(*this);

  static const UString kNoPlacement[] = {
      u"http://www.w3.org/2000/09/xmldsig#Manifest", u"http://www.w3.org/2000/09/xmldsig#SignatureProperties",
      u"http://www.w3.org/2000/02/xmldsig#SignatureProperty", u"http://uri.etsi.org/01903/v1.1.1#SignedProperties",
      u"http://uri.etsi.org/01903/v1.2.2#SignedProperties", u"http://uri.etsi.org/01903#SignedProperties"};
  TElXMLDOMDocument* document = sigElement->GetOwnerDocument();
  for (int32_t i = 0; i < FReferences->GetCount(); ++i) {
    TElXMLReference& ref = *FReferences->GetReference(i);
    UString id;
    // A reference with no URI attribute is kept apart from URI="", which means the whole document
    // and gets the document element as its node.
    if (ref.GetHasURI() && ref.GetURI().empty()) {
      ref.SetURINode(document->GetDocumentElement());
      // Bits add up over the references: one to the whole document (4) and one to an Object inside
      // the signature (2) give 6.
      FSignatureType |= XstBit(xstEnveloped);
    } else if (ExtractIdFromLocalURI(ref.GetURI(), id) && !id.empty()) {
      // Looked up in the whole document, so that a copy inside the signature cannot stand in
      // for the element the application reads (signature wrapping).
      TElXMLDOMElement* target = FindElementById(document->GetDocumentElement(), id);
      TElXMLDOMElement* inside = target && IsInside(target, sigElement) ? target : nullptr;
      ref.SetURINode(inside);
      // References of these types point to parts that say nothing about where the signature
      // stands. They leave the type bits alone and keep a node only when the target is inside the
      // signature.
      bool noPlacement = false;
      for (const UString& t : kNoPlacement) noPlacement |= ref.GetRefType() == t;
      if (noPlacement) continue;
      if (inside) {
        FSignatureType |= XstBit(xstEnveloping);
      } else {
        // Whatever is not inside the signature counts as enveloped, even when the target does not
        // contain the signature.
        FSignatureType |= XstBit(xstEnveloped);
        ref.SetURINode(target);
      }
    }
  }
  // Detached is reported only if no reference set a bit and the signature is the document element;
  // otherwise the type stays 0.
  if (FSignatureType == 0 && sigElement->GetParentNode() && sigElement->GetParentNode()->GetNodeType() == DOCUMENT_NODE)
    FSignatureType = XstBit(xstDetached);
}

bool TElXMLVerifier::MACValueMatches() {
  // Needs a completed Load, since the method type, the SignedInfo bytes and the expected value all
  // come from it.
  if (FSignatureMethodType != xmtMAC) throw EElXMLSecurityError(kErrHMACMethod, "HMAC method not supported.");
  if (!FHMACKey) throw EElXMLSecurityError(kErrHMACKeyExpected, "HMAC key data expected.");
  auto mac = NamingAlgorithm(MACMethodToURI(FMACMethod), [&] {
    return std::make_unique<TElHashFunction>(MACMethodToAlgorithm(FMACMethod), &FHMACKey->GetKey(), FCryptoProviderManager,
                                             nullptr);
  });
  if (!FSignedInfo.empty()) mac->Update(FSignedInfo.data(), static_cast<int32_t>(FSignedInfo.size()));
  ByteArray full = mac->Finish();
  // The leading HMACOutputLength bits (checked at load), else all of them; the value holds
  // exactly the bytes those bits need.
  int32_t bits = GetSignature().GetSignedInfo().GetSignatureMethod().GetHMACOutputLength();
  if (bits <= 0 || bits > static_cast<int32_t>(full.size()) * 8) bits = static_cast<int32_t>(full.size()) * 8;
  const ByteArray& value = GetSignature().GetSignatureValue().GetValue();
  // Rounded up to whole bytes: 160 bits need 20 bytes, 20 bits need 3. A value that is longer or
  // shorter is refused outright, never cut or padded.
  const size_t bytes = static_cast<size_t>(bits + 7) / 8;
  if (value.size() != bytes) return false;
  // Differences are gathered over all bytes instead of returning at the first one, so the time
  // taken does not show how many leading bytes were right.
  uint8_t diff = 0;
  for (size_t i = 0; i + 1 < bytes; ++i) diff |= static_cast<uint8_t>(full[i] ^ value[i]);
  // Keeps the leading bits of the last byte: for 20 bits, 20 % 8 = 4 shifts by 4 and gives 0xF0;
  // for 160 bits the outer % 8 turns the shift of 8 into 0 and gives 0xFF.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF << ((8 - bits % 8) % 8));
  diff |= static_cast<uint8_t>((full[bytes - 1] ^ value[bytes - 1]) & lastMask);
  return diff == 0;
}

}  // namespace selvaro
