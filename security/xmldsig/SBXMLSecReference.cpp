/*
 * Resolves what one ds:Reference points at, digests it, reads and writes the element, and keeps
 * such references in an owning list. A caller sets a content source (octets, node, node set or
 * stream), the transform chain turns it into octets, and these go into a hash whose result becomes
 * the digest value. A load fills in the stored digest and compares nothing; a caller with its own
 * hash uses ProcessData directly. Nodes, node sets and streams are borrowed pointers and must stay
 * alive until the digest is done.
 */
#include "security/crypto/SBHashFunction.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

constexpr char16_t kCPXMLSecNamespace[] = u"urn:ietf:params:xml:ns:cpxmlsec";

// With a formatter the child goes in through it, without one directly; the element order is the
// same both ways.
void Append(TElXMLDOMElement* parent, TElXMLDOMElement* child, TElXMLCustomFormatter* formatter) {
  if (formatter) formatter->AppendElement(parent, child);
  else parent->AppendChild(child);
}

}  // namespace

// The chain exists from construction on and Clear just empties it, so the methods below use it
// without a null test.
TElXMLReference::TElXMLReference() : FTransformChain(std::make_unique<TElXMLTransformChain>()) {}

TElXMLReference::~TElXMLReference() = default;

// LoadFromXML starts with this, so a content source set before a load is forgotten and has to be
// set again after it. Nothing behind the node, node set and stream pointers is freed.
void TElXMLReference::Clear() {
  TElXMLCustomElement::Clear();
  FDigestMethod = xdmSHA1;
  FDigestValue.clear();
  FDigestMethodParameters.reset();
  FID.clear();
  FRefType.clear();
  FURI.clear();
  FURIData.clear();
  FURINode = nullptr;
  FURINodes = nullptr;
  FURIStream = nullptr;
  FURIStreamOffset = 0;
  FURIStreamCount = 0;
  FTransformChain->Clear();
  FHasURI = false;
  FURIDataFlag = false;
}

// The copy gets transforms and digest parameters of its own but shares the borrowed node, node set
// and stream, so two clones reading one stream move the same position. The element this object was
// read from or written to is not carried over.
std::unique_ptr<TElXMLReference> TElXMLReference::Clone() const {
  auto c = std::make_unique<TElXMLReference>();
  c->FTransformChain = FTransformChain->CloneTransforms(FTransformChain->GetNamespaceURI());
  c->FID = FID;
  c->FURI = FURI;
  c->FRefType = FRefType;
  c->FHasURI = FHasURI;
  c->FURIDataFlag = FURIDataFlag;
  c->FDigestMethod = FDigestMethod;
  c->FDigestValue = FDigestValue;
  c->FURIData = FURIData;
  if (FDigestMethodParameters) c->FDigestMethodParameters = FDigestMethodParameters->Clone();
  c->FURINode = FURINode;
  c->FURINodes = FURINodes;
  c->FURIStream = FURIStream;
  c->FURIStreamOffset = FURIStreamOffset;
  c->FURIStreamCount = FURIStreamCount;
  return c;
}

// Parameters belong to one digest method, so a change drops them and GOST gets an empty set.
// Setting the present method again returns early and keeps parameters already filled in.
void TElXMLReference::SetDigestMethod(TElXMLDigestMethod value) {
  if (value == FDigestMethod) return;
  FDigestMethod = value;
  FDigestMethodParameters.reset();
  if (value == xdmGOST) FDigestMethodParameters = std::make_unique<TElXMLGOSTR3411Parameters>();
}

void TElXMLReference::SetURI(UStringView value) {
  FURI = UString(value);
  FHasURI = true;
}

void TElXMLReference::SetHasURI(bool value) {
  FHasURI = value;
  if (!value) FURI.clear();
}

void TElXMLReference::SetURIData(const ByteArray& value) {
  FURIData = value;
  // Records that octets were given, even none: with an empty array IsURIResolved holds and
  // ProcessData digests empty content instead of asking for a context.
  FURIDataFlag = true;
}

bool TElXMLReference::IsURIResolved() const {
  return FURINode || !FURIData.empty() || FURIDataFlag || FURINodes || FURIStream;
}

bool TElXMLReference::IsCommentFreeURI() const {
  // An absent URI attribute gives false, while a present but empty one gives true. "#a1" gives
  // true as well, "#xpointer(/)" and "doc.xml" give false.
  if (!FHasURI) return false;
  if (FURI.empty()) return true;
  // "#xpointer(...)" keeps comments; a bare name does not.
  return FURI[0] == u'#' && !FURI.starts_with(u"#xpointer(");
}

// The sources are tried in a fixed order: non-empty octets, node, node set, stream, then octets
// set as empty. The first one present wins, so octets left from earlier hide a node set later;
// SetURIData with an empty array uncovers it.
void TElXMLReference::ProcessData(TElHashFunction& hashFunc, TElXMLCanonicalizationMethod method) {
  ByteArray result;
  if (!FURIData.empty()) {
    result = FTransformChain->TransformData(FURIData, method);
  } else if (FURINode) {
    // Only a whole-document reference (URI="") lets its transforms take in what stands beside
    // the document element; any other names the node alone, in the context of its parent.
    TElXMLDOMNode* context = FHasURI && FURI.empty() ? nullptr : FURINode->GetParentNode();
    // Digested as the form is made: a large node's form is never held whole.
    FTransformChain->TransformData(FURINode, context, method, IsCommentFreeURI(), [&hashFunc](ByteSpan piece) {
      hashFunc.Update(piece.data(), static_cast<int32_t>(piece.size()));
    });
    return;
  } else if (FURINodes) {
    for (size_t i = 0; i < FURINodes->GetCount(); ++i) {
      ByteArray part = FTransformChain->TransformData(FURINodes->GetNode(i), nullptr, method, IsCommentFreeURI());
      if (!part.empty()) hashFunc.Update(part.data(), static_cast<int32_t>(part.size()));
    }
    return;
  } else if (FURIStream) {
    // A read past the end leaves the stream failed, and seekg does nothing on a failed stream.
    // Clearing the state first lets the same stream be digested again.
    FURIStream->clear();
    FURIStream->seekg(FURIStreamOffset);
    if (FTransformChain->IsEmpty()) {
      hashFunc.UpdateStream(*FURIStream, 0);
      return;
    }
    std::streampos here = FURIStream->tellg();
    FURIStream->seekg(0, std::ios::end);
    int64_t left = static_cast<int64_t>(FURIStream->tellg() - here);
    FURIStream->seekg(here);
    // For the transforms, a count limits the read when it is positive and smaller than what is
    // left. From offset 10 of 100 octets, a count of 20 gives 20 octets, a count of 0 or 200 gives
    // 90.
    int64_t count = FURIStreamCount > 0 && FURIStreamCount < left ? FURIStreamCount : left;
    // An offset past the end can make the count negative; it becomes an empty buffer and not a
    // huge size.
    ByteArray bytes(static_cast<size_t>(count < 0 ? 0 : count));
    FURIStream->read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // After a short read the unread tail is cut off, so no zero padding gets into the digest.
    bytes.resize(static_cast<size_t>(FURIStream->gcount()));
    result = FTransformChain->TransformData(bytes, method);
  } else if (FURIDataFlag) {
    result = FTransformChain->TransformData(ByteArray(), method);
  } else {
    throw EElXMLSecurityError(kErrNoContext, "Reference requires a context");
  }
  if (result.empty() && !FURIDataFlag && !FURINode && !FURIStream)
    throw EElXMLSecurityError(kErrNoData, "Transform chain returned no data");
  if (!result.empty()) hashFunc.Update(result.data(), static_cast<int32_t>(result.size()));
}

void TElXMLReference::UpdateDigestValue(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* provider) {
  // The hash is given a bare pointer to these parameters; declared before it, they are destroyed
  // after it.
  std::unique_ptr<TElRelativeDistinguishedName> params;
  if (FDigestMethodParameters) params = FDigestMethodParameters->GetCryptoProviderParameters();
  auto hash = NamingAlgorithm(DigestMethodToURI(FDigestMethod), [&] {
    return std::make_unique<TElHashFunction>(DigestMethodToHashAlgorithm(FDigestMethod), params.get(), manager, provider);
  });
  ProcessData(*hash);
  // Assigned last, so the former digest value stays when the content cannot be resolved or
  // transformed.
  FDigestValue = hash->Finish();
}

void TElXMLReference::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLError(kErrNoElement, "No XML element available.");
  if (element->LocalNameRef() != u"Reference") throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  FXMLElement = element;
  FID = element->GetAttribute(u"Id");
  FRefType = element->GetAttribute(u"Type");
  FURI = element->GetAttribute(u"URI");
  // Presence is asked for separately, because the text alone does not tell an empty URI from a
  // missing one, and both IsCommentFreeURI and SaveToXML depend on the difference.
  FHasURI = element->HasAttribute(u"URI");
  if (TElXMLDOMElement* transforms = FindChildElementSig(element, u"Transforms")) FTransformChain->LoadFromXML(transforms);
  TElXMLDOMElement* dm = FindChildElementSig(element, u"DigestMethod");
  if (!dm) throw EElXMLError(kErrElementNotFound, FormatErrorMessage("XML element '%s' not found.", {"Reference\\DigestMethod"}));
  FDigestMethod = URIToDigestMethod(dm->GetAttribute(u"Algorithm"));
  // The method is assigned without SetDigestMethod, so the GOST parameters are made here; without
  // them the child looked for next would be refused.
  if (FDigestMethod == xdmGOST) FDigestMethodParameters = std::make_unique<TElXMLGOSTR3411Parameters>();
  if (TElXMLDOMElement* p = FindChildElement(dm, u"ParametersR3411", kCPXMLSecNamespace, u"cpxmlsec")) {
    // The cast also fails for null, so this child under a digest method other than GOST is an
    // invalid element.
    if (!dynamic_cast<TElXMLGOSTR3411Parameters*>(FDigestMethodParameters.get()))
      throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
    FDigestMethodParameters->LoadFromXML(p);
  }
  TElXMLDOMElement* dv = FindChildElementSig(element, u"DigestValue");
  if (!dv) throw EElXMLError(kErrElementNotFound, FormatErrorMessage("XML element '%s' not found.", {"Reference\\DigestValue"}));
  FDigestValue = Base64OfElement(dv, false);
}

// Writes Transforms, DigestMethod and DigestValue in the order the XML-DSig schema prescribes. The
// element returned has no parent yet; on failure it is freed and FXMLElement keeps its former
// value.
TElXMLDOMElement* TElXMLReference::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = document->CreateElementNS(kXMLDSigNamespace, u"Reference");
  try {
    if (!FID.empty()) e->SetAttribute(u"Id", FID);
    if (!FRefType.empty()) e->SetAttribute(u"Type", FRefType);
    if (FHasURI) e->SetAttribute(u"URI", FURI);
    if (!FTransformChain->IsEmpty()) Append(e, FTransformChain->SaveToXML(document, formatter), formatter);
    TElXMLDOMElement* dm = document->CreateElementNS(kXMLDSigNamespace, u"DigestMethod");
    dm->SetAttribute(u"Algorithm", DigestMethodToURI(FDigestMethod));
    Append(e, dm, formatter);
    if (FDigestMethodParameters) {
      if (TElXMLDOMElement* p = FDigestMethodParameters->SaveToXML(document, formatter)) Append(dm, p, formatter);
    }
    TElXMLDOMElement* dv = document->CreateElementNS(kXMLDSigNamespace, u"DigestValue");
    UString text = ConvertToBase64String(FDigestValue);
    if (formatter) {
      formatter->AppendElementWithText(e, dv, text, ttBase64);
    } else {
      if (!text.empty()) dv->AppendChild(document->CreateTextNode(text));
      e->AppendChild(dv);
    }
  } catch (...) {
    document->FreeNode(e);
    throw;
  }
  FXMLElement = e;
  return e;
}

void TElXMLReference::CollectElements(TElXMLElementSlots& elements) {
  elements.push_back(&FXMLElement);
  FTransformChain->CollectElements(elements);
  // Parameters fill one slot, and a null slot stands in for missing ones, so the positions after
  // it stay the same.
  if (FDigestMethodParameters) FDigestMethodParameters->CollectElements(elements);
  else elements.push_back(nullptr);
}

// ---- list ------------------------------------------------------------------------------------

int32_t TElXMLReferenceList::Add() { return Add(std::make_unique<TElXMLReference>()); }

int32_t TElXMLReferenceList::Add(std::unique_ptr<TElXMLReference> reference) {
  if (!reference) return -1;
  FRefs.push_back(std::move(reference));
  return GetCount() - 1;
}

void TElXMLReferenceList::Insert(int32_t index, std::unique_ptr<TElXMLReference> reference) {
  if (!reference) return;
  // The index may equal the count, which appends: with 3 references 0 to 3 are accepted and 4
  // raises.
  if (index < 0 || index > GetCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  FRefs.insert(FRefs.begin() + index, std::move(reference));
}

void TElXMLReferenceList::Delete(int32_t index) {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  FRefs.erase(FRefs.begin() + index);
}

TElXMLReference* TElXMLReferenceList::GetReference(int32_t index) const {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  return FRefs[static_cast<size_t>(index)].get();
}

// Compares addresses, not content, so a clone of a listed reference is not found.
int32_t TElXMLReferenceList::IndexOf(const TElXMLReference* reference) const {
  for (size_t i = 0; i < FRefs.size(); ++i)
    if (FRefs[i].get() == reference) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace selvaro
