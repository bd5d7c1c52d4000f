/*
 * Models an XML signature as a tree of objects, reads it from a ds:Signature or EBICS
 * AuthSignature element and writes it back. A load also keeps a private copy of the element with
 * the place of each part. A save without a formatter, and with prefix and compliance unchanged,
 * starts from that copy and puts the model's parts in their places; otherwise the whole tree is
 * written anew. Either way SignedInfo is made after the qualifying properties, since its reference
 * to them needs their written element. The tree owns its parts, while FXMLElement pointers are
 * borrowed from the document last read or written.
 */
#include "security/xmldsig/SBXMLSig.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"
#include "security/xmldsig/internal/ElementGuard.h"

namespace selvaro {

using namespace xmldsig;

namespace {

constexpr int32_t kErrTooManyQP = 725787;
constexpr int32_t kErrSignedPropsTwice = 725788;
constexpr int32_t kErrNoSignedProps = 725789;
constexpr char16_t kCPXMLSecNamespace[] = u"urn:ietf:params:xml:ns:cpxmlsec";

// An XML-DSig element by the namespace it was read or made in (the rule of the child search).
bool IsDSig(const TElXMLDOMNode* n, UStringView localName) {
  // The local name has to match in letter case here, unlike in IsSigChild. Null and nodes other
  // than elements give false, so the sibling loops below can pass in whatever they meet.
  if (!n || n->GetNodeType() != ELEMENT_NODE) return false;
  auto* e = static_cast<const TElXMLDOMElement*>(n);
  return e->LocalNameRef() == localName && IsXMLDSigElement(e);
}

// The common entry of the element loaders.
void CheckLoad(TElXMLDOMElement* element, UStringView localName) {
  // The loaders call this after their Clear, so a refused element leaves the object empty and not
  // with its former content.
  if (!element) throw EElXMLSecurityError(kErrNoElementSig, "No XML element available.");
  if (!IsDSig(element, localName)) throw EElXMLSecurityError(kErrInvalidElement, "Invalid XML element.");
}

void CheckSave(TElXMLDOMDocument* document) {
  if (!document) throw EElXMLSecurityError(kErrNoDocument, "No XML document available.");
}

TElXMLDOMElement* NewDSig(TElXMLDOMDocument* document, UStringView name) {
  return document->CreateElementNS(kXMLDSigNamespace, name);
}

void Append(TElXMLDOMElement* parent, TElXMLDOMNode* child, TElXMLCustomFormatter* formatter) {
  // A null child is passed over, so a saver's result can be handed on untested, such as that of
  // TElXMLObjectData with nothing to write. The formatter takes elements; text, comments and other
  // nodes are appended directly.
  if (!child) return;
  if (formatter && child->GetNodeType() == ELEMENT_NODE)
    formatter->AppendElement(parent, static_cast<TElXMLDOMElement*>(child));
  else parent->AppendChild(child);
}

void SetIfNotEmpty(TElXMLDOMElement* e, UStringView name, const UString& value) {
  // Leaving the attribute out for an empty value means the model does not tell an empty attribute
  // from an absent one.
  if (!value.empty()) e->SetAttribute(name, value);
}

// Whether child is an element FindChildElementSig(parent, name) would take: that local name in any
// letter case, in the XML-DSig namespace or under a "ds" prefix bound nowhere up to the child.
bool IsSigChild(const TElXMLDOMElement* child, UStringView name) {
  if (!StringEqualsIgnoreCase(child->LocalNameRef(), name)) return false;
  return IsXMLDSigElement(child);
}

// SignedInfo's children in their one order, CanonicalizationMethod?, SignatureMethod, Reference*
// (a missing SignatureMethod or Reference is the verifier's to refuse). Out of order or twice,
// one reader may take one element and another reader the other: refused, naming the element.
void CheckSignedInfoOrder(const TElXMLDOMElement* signedInfo) {
  // The position in this table is a child's rank, and last keeps the latest child met of each
  // rank. When SignatureMethod (1) comes before CanonicalizationMethod (0), the second one finds
  // last[1] set and is refused.
  static constexpr UStringView kOrder[] = {u"CanonicalizationMethod", u"SignatureMethod", u"Reference"};
  const TElXMLDOMElement* last[3] = {};
  for (TElXMLDOMNode* n = signedInfo->GetFirstChild(); n; n = n->GetNextSibling()) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* c = static_cast<const TElXMLDOMElement*>(n);
    // Each rank is tested by the rule the loader uses for that child: the search for the first two
    // ignores letter case, the loop over the references does not. With another rule here, the
    // element checked and the element loaded could differ.
    size_t kind = 0;
    while (kind < 3 && !(kind == 2 ? IsDSig(c, kOrder[kind]) : IsSigChild(c, kOrder[kind]))) ++kind;
    if (kind == 3) continue;
    // Ranks 0 and 1 may occur once; Reference, rank 2, may repeat and is exempt.
    if (kind < 2 && last[kind])
      throw EElXMLSecurityError(kErrInvalidElement,
                                FormatErrorMessage("Invalid XML element: a second %s in SignedInfo.", {c->GetNodeName()}));
    for (size_t later = kind + 1; later < 3; ++later)
      if (last[later])
        throw EElXMLSecurityError(kErrInvalidElement,
                                  FormatErrorMessage("Invalid XML element: %s after %s in SignedInfo.",
                                                     {c->GetNodeName(), last[later]->GetNodeName()}));
    last[kind] = c;
  }
}

// The Type of a reference to XAdES SignedProperties, of any version (also the versioned form
// some signers write for 1.3.2).
bool IsSignedPropertiesType(const UString& type) {
  // The start and the end are tested and what stands between is left open, so the type without a
  // version matches as well as one with "/v1.2.2" in the middle.
  return type.starts_with(u"http://uri.etsi.org/01903") && type.ends_with(u"#SignedProperties");
}

UString ReferenceTypeOf(TElXMLQualifyingPropertiesVersion v) {
  switch (v) {
    case xqpV111: return u"http://uri.etsi.org/01903/v1.1.1#SignedProperties";
    case xqpV122: return u"http://uri.etsi.org/01903/v1.2.2#SignedProperties";
    // Versions other than 1.1.1 and 1.2.2 share the type that carries no version.
    default: return u"http://uri.etsi.org/01903#SignedProperties";
  }
}

}  // namespace

// ---- SignatureMethod -------------------------------------------------------------------------

void TElXMLSignatureMethodType::Clear() {
  TElXMLCustomElement::Clear();
  FAlgorithm.clear();
  FHMACOutputLength = 0;
  FParameters.reset();
}

void TElXMLSignatureMethodType::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  CheckLoad(element, u"SignatureMethod");
  FXMLElement = element;
  // Kept as the URI text and not mapped to a method here, so a load does not refuse an algorithm
  // that the tables lack.
  FAlgorithm = element->GetAttribute(u"Algorithm");
  if (TElXMLDOMElement* len = FindChildElementSig(element, u"HMACOutputLength")) {
    FHMACOutputLength = ReadCount(len);
    // The check takes the algorithm along with the length, so the Algorithm attribute has to be
    // read before this child.
    CheckHMACOutputLength(FAlgorithm, FHMACOutputLength);
  }
  // A single object holds the parameters, so GOST and PSS children exclude each other: with both
  // present, the first makes GOST parameters and the second then fails the type test in
  // LoadParameters.
  if (TElXMLDOMElement* p = FindChildElement(element, u"ParametersR3411", kCPXMLSecNamespace, u"cpxmlsec"))
    LoadParameters<TElXMLGOSTR3411Parameters>(p);
  if (TElXMLDOMElement* p = FindChildElement(element, u"RSAPSSParams", kXMLDSigMoreNamespace, u"pss"))
    LoadParameters<TElXMLRSAPSSParameters>(p);
}

void TElXMLSignatureMethodType::CollectElements(TElXMLElementSlots& elements) {
  elements.push_back(&FXMLElement);
  // A signature method fills two slots, its own element and the parameters or null.
  // TElXMLSignedInfo adds two nulls when it has no signature method, so the slots of the
  // references keep their positions.
  if (FParameters) FParameters->CollectElements(elements);
  else elements.push_back(nullptr);
}

template <class T>
void TElXMLSignatureMethodType::LoadParameters(TElXMLDOMElement* element) {
  if (!FParameters) FParameters = std::make_unique<T>();
  if (!dynamic_cast<T*>(FParameters.get())) throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  FParameters->LoadFromXML(element);
}

TElXMLDOMElement* TElXMLSignatureMethodType::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  CheckSave(document);
  TElXMLDOMElement* e = NewDSig(document, u"SignatureMethod");
  // The guard holds the new element until Release hands it to the caller. FXMLElement is set after
  // the children are in, so a save that throws leaves the former pointer.
  ElementGuard guard(document, e);
  e->SetAttribute(u"Algorithm", FAlgorithm);
  // Zero is the state Clear sets and means that no length was given.
  if (FHMACOutputLength > 0) {
    TElXMLDOMElement* len = NewDSig(document, u"HMACOutputLength");
    std::string d = std::to_string(FHMACOutputLength);
    len->AppendChild(document->CreateTextNode(UString(d.begin(), d.end())));
    Append(e, len, formatter);
  }
  if (FParameters) Append(e, FParameters->SaveToXML(document, formatter), formatter);
  FXMLElement = e;
  return guard.Release();
}

// ---- SignedInfo ------------------------------------------------------------------------------

TElXMLSignedInfo::TElXMLSignedInfo() = default;
TElXMLSignedInfo::~TElXMLSignedInfo() = default;

void TElXMLSignedInfo::Clear() {
  TElXMLCustomElement::Clear();
  FID.clear();
  FCanonicalizationMethod.clear();
  FInclNSPrefixList.clear();
  FSignatureMethod.reset();
  // The list may belong to a caller, so it is detached and not emptied. As a load begins with
  // Clear, a list set before it has to be set again afterwards.
  FReferences = nullptr;
  FOwnedReferences.reset();
  FSigPropRef.reset();
  FSigPropRefDigestElement = nullptr;
}

// The signature method and the reference list are asked for their content, because
// GetSignatureMethod and GetReferences create them on mere access. The SignedProperties reference
// counts by its presence.
bool TElXMLSignedInfo::IsEmpty() const {
  return FID.empty() && FCanonicalizationMethod.empty() && (!FSignatureMethod || FSignatureMethod->IsEmpty()) &&
         (!FReferences || FReferences->GetCount() == 0) && !FSigPropRef;
}

void TElXMLSignedInfo::CollectElements(TElXMLElementSlots& elements) {
  elements.push_back(&FXMLElement);
  if (FSignatureMethod) {
    FSignatureMethod->CollectElements(elements);
  } else {
    elements.push_back(nullptr);
    elements.push_back(nullptr);
  }
  if (FReferences)
    for (int32_t i = 0; i < FReferences->GetCount(); ++i) FReferences->GetReference(i)->CollectElements(elements);
  if (FSigPropRef) FSigPropRef->CollectElements(elements);
}

TElXMLSignatureMethodType& TElXMLSignedInfo::GetSignatureMethod() {
  if (!FSignatureMethod) FSignatureMethod = std::make_unique<TElXMLSignatureMethodType>();
  return *FSignatureMethod;
}

// Makes an owned list on first use when no caller has set one. Code that must not create it asks
// HasReferences first, as ReferencesSignedProperties does.
TElXMLReferenceList& TElXMLSignedInfo::GetReferences() {
  if (!FReferences) {
    FOwnedReferences = std::make_unique<TElXMLReferenceList>();
    FReferences = FOwnedReferences.get();
  }
  return *FReferences;
}

void TElXMLSignedInfo::SetReferences(TElXMLReferenceList* list) {
  // Without this return, handing back the owned list would destroy it and keep a pointer to it. A
  // list set here stays the caller's and must live as long as it is in use.
  if (list == FReferences) return;
  FOwnedReferences.reset();
  FReferences = list;
}

void TElXMLSignedInfo::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  CheckLoad(element, u"SignedInfo");
  // Checked before anything is read, since the searches below stop at the first match and would
  // not notice a second one.
  CheckSignedInfoOrder(element);
  FXMLElement = element;
  FID = element->GetAttribute(u"Id");
  if (TElXMLDOMElement* cm = FindChildElementSig(element, u"CanonicalizationMethod")) {
    FCanonicalizationMethod = cm->GetAttribute(u"Algorithm");
    // Text and comments are skipped, but an element other than InclusiveNamespaces, or one in
    // another namespace, is refused: it could be a parameter that changes the canonical form, and
    // the model has no field for it.
    for (TElXMLDOMNode* c = cm->GetFirstChild(); c; c = c->GetNextSibling()) {
      if (IsTextOrComment(c)) continue;
      auto* e = c->GetNodeType() == ELEMENT_NODE ? static_cast<TElXMLDOMElement*>(c) : nullptr;
      if (!e || e->LocalNameRef() != u"InclusiveNamespaces" || e->NamespaceURIRef() != kXMLExclC14NNamespace)
        throw EElXMLTransformError(kErrInvalidElement, "Invalid XML element.");
      FInclNSPrefixList = e->GetAttribute(u"PrefixList");
    }
  }
  if (TElXMLDOMElement* sm = FindChildElementSig(element, u"SignatureMethod")) GetSignatureMethod().LoadFromXML(sm);
  // The list is made at the first reference found, so a SignedInfo without references leaves
  // FReferences null. A reference joins the list before it is loaded, and when its load throws the
  // object stays partly filled.
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (!IsDSig(c, u"Reference")) continue;
    TElXMLReferenceList& refs = GetReferences();
    TElXMLReference* ref = refs.GetReference(refs.Add());
    ref->LoadFromXML(static_cast<TElXMLDOMElement*>(c));
  }
}

TElXMLDOMElement* TElXMLSignedInfo::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  CheckSave(document);
  TElXMLDOMElement* e = NewDSig(document, u"SignedInfo");
  ElementGuard guard(document, e);
  SetIfNotEmpty(e, u"Id", FID);
  if (!FCanonicalizationMethod.empty()) {
    TElXMLDOMElement* cm = NewDSig(document, u"CanonicalizationMethod");
    cm->SetAttribute(u"Algorithm", FCanonicalizationMethod);
    if (!FInclNSPrefixList.empty()) {
      // The prefix is declared on CanonicalizationMethod before the child is named with it. A
      // prefix "ec" gives "ec:InclusiveNamespaces"; with an empty one the name stands alone.
      AddPrefixes(cm, FExclCanonPrefix, kXMLExclC14NNamespace);
      UString qname = FExclCanonPrefix.empty() ? UString(u"InclusiveNamespaces") : FExclCanonPrefix + u":InclusiveNamespaces";
      TElXMLDOMElement* inc = document->CreateElementNS(kXMLExclC14NNamespace, qname);
      inc->SetAttribute(u"PrefixList", FInclNSPrefixList);
      Append(cm, inc, formatter);
    }
    Append(e, cm, formatter);
  }
  if (FSignatureMethod && !FSignatureMethod->IsEmpty()) Append(e, FSignatureMethod->SaveToXML(document, formatter), formatter);
  if (FReferences)
    for (int32_t i = 0; i < FReferences->GetCount(); ++i)
      Append(e, FReferences->GetReference(i)->SaveToXML(document, formatter), formatter);
  // Reset first, so that a save without a SignedProperties reference does not keep an element from
  // an earlier document.
  FSigPropRefDigestElement = nullptr;
  // This reference is held apart from the list and written after it. The DigestValue element just
  // made is remembered along with it.
  if (FSigPropRef) {
    TElXMLDOMElement* ref = FSigPropRef->SaveToXML(document, formatter);
    Append(e, ref, formatter);
    FSigPropRefDigestElement = FindChildElementSig(ref, u"DigestValue");
  }
  FXMLElement = e;
  return guard.Release();
}

// ---- SignatureValue --------------------------------------------------------------------------

void TElXMLSignatureValue::Clear() {
  TElXMLCustomElement::Clear();
  FID.clear();
  FValue.clear();
}

void TElXMLSignatureValue::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  CheckLoad(element, u"SignatureValue");
  FXMLElement = element;
  FID = element->GetAttribute(u"Id");
  FValue = Base64OfElement(element);
}

TElXMLDOMElement* TElXMLSignatureValue::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  CheckSave(document);
  TElXMLDOMElement* e = NewDSig(document, u"SignatureValue");
  SetIfNotEmpty(e, u"Id", FID);
  // With no value the element is still written, without a text node.
  if (!FValue.empty()) {
    UString text = ConvertToBase64String(FValue);
    if (formatter) formatter->AppendText(e, text, ttBase64);
    else e->AppendChild(document->CreateTextNode(text));
  }
  FXMLElement = e;
  return e;
}

// ---- Manifest and properties -----------------------------------------------------------------

void TElXMLManifest::Clear() {
  // The list's own Clear knows nothing of the element and the Id, so both are reset beside it.
  TElXMLReferenceList::Clear();
  FXMLElement = nullptr;
  FID.clear();
}

void TElXMLManifest::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  CheckLoad(element, u"Manifest");
  FXMLElement = element;
  // A reference may name the Manifest by its Id: it keeps the one it was read with.
  FID = element->GetAttribute(u"Id");
  // Children other than ds:Reference are passed over without an error.
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (!IsDSig(c, u"Reference")) continue;
    GetReference(Add())->LoadFromXML(static_cast<TElXMLDOMElement*>(c));
  }
}

void TElXMLManifest::CollectElements(TElXMLElementSlots& elements) {
  elements.push_back(&FXMLElement);
  for (int32_t i = 0; i < GetCount(); ++i) GetReference(i)->CollectElements(elements);
}

TElXMLDOMElement* TElXMLManifest::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  CheckSave(document);
  TElXMLDOMElement* e = NewDSig(document, u"Manifest");
  ElementGuard guard(document, e);
  SetIfNotEmpty(e, u"Id", FID);
  for (int32_t i = 0; i < GetCount(); ++i) Append(e, GetReference(i)->SaveToXML(document, formatter), formatter);
  FXMLElement = e;
  return guard.Release();
}

// The name prefix goes before "Properties" and "Property" to form the element names: "Signature"
// gives SignatureProperties with SignatureProperty children.
TElXMLProperties::TElXMLProperties(UStringView namePrefix, UStringView namespaceURI, UStringView prefix)
    : FNamePrefix(namePrefix), FNamespaceURI(namespaceURI), FPrefix(prefix) {}

void TElXMLProperties::Clear() {
  TElXMLCustomElement::Clear();
  FProperties.clear();
  FID.clear();
}

TElXMLProperty::~TElXMLProperty() { FreeOwnedNode(); }

// Frees the node when it is owned, lies outside the kept document and hangs in no tree; a node
// with a parent goes with its tree. The pointer is not reset, so a caller has to overwrite it at
// once.
void TElXMLProperty::FreeOwnedNode() {
  // A copy kept from a load goes with its document.
  if (FOwnPropertyNode && FPropertyNode && FPropertyNode->GetOwnerDocument() != FKept.get() &&
      !FPropertyNode->GetParentNode())
    FPropertyNode->GetOwnerDocument()->FreeNode(FPropertyNode);
}

// Keeps a copy of a property read, so the model does not depend on the document it came from. The
// former node is released first, while FKept still tells whose it is. The new one counts as not
// owned, because FKept frees it.
void TElXMLProperty::KeepPropertyNode(const TElXMLDOMElement& node) {
  FreeOwnedNode();
  FPropertyNode = static_cast<TElXMLDOMElement*>(KeepXMLCopy(&node, FKept));
  FOwnPropertyNode = false;
}

void TElXMLProperty::SetPropertyNode(TElXMLDOMElement* node, bool own) {
  // Setting the same node again must not free it; then just the ownership flag changes.
  if (node != FPropertyNode) FreeOwnedNode();
  FPropertyNode = node;
  FOwnPropertyNode = own;
}

int32_t TElXMLProperties::Add(std::unique_ptr<TElXMLProperty> property) {
  if (!property) return -1;
  FProperties.push_back(std::move(property));
  return GetCount() - 1;
}

void TElXMLProperties::Insert(int32_t index, std::unique_ptr<TElXMLProperty> property) {
  if (!property) return;
  if (index < 0 || index > GetCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  FProperties.insert(FProperties.begin() + index, std::move(property));
}

void TElXMLProperties::Delete(int32_t index) {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  FProperties.erase(FProperties.begin() + index);
}

TElXMLProperty& TElXMLProperties::GetPropery(int32_t index) const {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  return *FProperties[static_cast<size_t>(index)];
}

void TElXMLProperties::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLError(kErrNoElement, "No XML element available.");
  auto inNamespace = [this](const TElXMLDOMElement* e) { return InNamespaceOrUnboundPrefix(e, FNamespaceURI, FPrefix); };
  if (element->LocalNameRef() != FNamePrefix + u"Properties" || !inNamespace(element))
    throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  FXMLElement = element;
  FID = element->GetAttribute(u"Id");
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    auto* e = c->GetNodeType() == ELEMENT_NODE ? static_cast<TElXMLDOMElement*>(c) : nullptr;
    // Text and comments between the properties are skipped. An element of another namespace, a
    // processing instruction or a CDATA section is refused, and so, further down, is an element of
    // this namespace with another name.
    if (!e || !inNamespace(e)) {
      if (c->GetNodeType() != TEXT_NODE && c->GetNodeType() != COMMENT_NODE)
        throw EElXMLError(kErrInvalidNode, "Invalid XML node.");
      continue;
    }
    if (e->LocalNameRef() != FNamePrefix + u"Property") throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
    auto property = std::make_unique<TElXMLProperty>();
    property->SetID(e->GetAttribute(u"Id"));
    property->SetTarget(e->GetAttribute(u"Target"));
    property->KeepPropertyNode(*e);
    FProperties.push_back(std::move(property));
  }
}

TElXMLDOMElement* TElXMLProperties::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  CheckSave(document);
  TElXMLDOMElement* e = document->CreateElementNS(FNamespaceURI, FNamePrefix + u"Properties");
  ElementGuard guard(document, e);
  SetIfNotEmpty(e, u"Id", FID);
  for (const auto& p : FProperties) {
    TElXMLDOMElement* pe = document->CreateElementNS(FNamespaceURI, FNamePrefix + u"Property");
    SetIfNotEmpty(pe, u"Id", p->GetID());
    // Written even when empty, as the schema requires a Target on each property.
    pe->SetAttribute(u"Target", p->GetTarget());
    // The children of the kept node are cloned into a new element, so the property can be saved
    // again. Attributes other than Id and Target are not written.
    if (TElXMLDOMElement* node = p->GetPropertyNode())
      for (TElXMLDOMNode* c = node->GetFirstChild(); c; c = c->GetNextSibling())
        pe->AppendChild(c->CloneNode(true, document));
    Append(e, pe, formatter);
  }
  FXMLElement = e;
  return guard.Release();
}

// ---- Object ----------------------------------------------------------------------------------

TElXMLObjectData::TElXMLObjectData(std::unique_ptr<TElXMLSignatureProperties> v) : FProperties(std::move(v)) {}
TElXMLObjectData::TElXMLObjectData(std::unique_ptr<TElXMLManifest> v) : FManifest(std::move(v)) {}
TElXMLObjectData::TElXMLObjectData(std::unique_ptr<TElXMLSignature> v) : FSignature(std::move(v)) {}
// The node is the copy this item owns from here on; the source is the node it was made from,
// compared by address and not freed by the item.
TElXMLObjectData::TElXMLObjectData(TElXMLDOMNode* node, TElXMLDOMNode* source) : FNode(node), FSource(source) {}

// A node that has meanwhile been placed under a parent belongs to that tree and is left alone. The
// owner document does the freeing, so it must still be alive at this point.
TElXMLObjectData::~TElXMLObjectData() {
  if (FNode && !FNode->GetParentNode() && FNode->GetOwnerDocument()) FNode->GetOwnerDocument()->FreeNode(FNode);
}

// Each constructor sets one kind of content. A plain node is written as a clone, so the item keeps
// its own and can be saved again.
TElXMLDOMNode* TElXMLObjectData::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (FProperties) return FProperties->SaveToXML(document, formatter);
  if (FManifest) return FManifest->SaveToXML(document, formatter);
  if (FSignature) return FSignature->SaveToXML(document, formatter);
  return FNode ? FNode->CloneNode(true, document) : nullptr;
}

void TElXMLObjectData::CollectElements(TElXMLElementSlots& elements) {
  if (FProperties) FProperties->CollectElements(elements);
  if (FManifest) FManifest->CollectElements(elements);
  if (FSignature) FSignature->CollectElements(elements);
}

void TElXMLObject::CollectElements(TElXMLElementSlots& elements) {
  elements.push_back(&FXMLElement);
  for (auto& item : FDataList) item->CollectElements(elements);
}

namespace {

// Blank text between the items of an Object is no item; the test reads the text a piece at a
// time and stops at the first character that is not blank.
bool IsBlankText(const TElXMLDOMNode* c) {
  // Just text nodes can be blank; comments and CDATA sections count as items whatever they hold.
  if (c->GetNodeType() != TEXT_NODE) return false;
  UString scratch;
  return static_cast<const TElXMLDOMCharacterData*>(c)->ForEachPiece(
      scratch, [](UStringView text) { return std::all_of(text.begin(), text.end(), [](char16_t u) { return u <= 0x20; }); });
}

}  // namespace

void TElXMLObject::Clear() {
  TElXMLCustomElement::Clear();
  FID.clear();
  FMimeType.clear();
  FEncoding.clear();
  // The items have to go before FKept: their nodes may live in that document, and their destructor
  // asks it to free them.
  ClearData();
  FKept.reset();
}

void TElXMLObject::ClearData() {
  FDataList.clear();
  FContent = nullptr;
  FPartsAt.clear();
  FPending = false;
}

void TElXMLObject::LoadFromXML(TElXMLDOMElement* element) { Load(element, false); }

void TElXMLObject::LoadSettingAside(TElXMLDOMElement* element) { Load(element, true); }

// setAside decides what happens to content the model does not parse. It is either cloned into
// items at once, or just noted in FPending and made into items later from the copy that
// SetContentAsRead attaches.
void TElXMLObject::Load(TElXMLDOMElement* element, bool setAside) {
  Clear();
  CheckLoad(element, u"Object");
  FXMLElement = element;
  FID = element->GetAttribute(u"Id");
  FMimeType = element->GetAttribute(u"MimeType");
  FEncoding = element->GetAttribute(u"Encoding");
  // Counts all child nodes, blank text included. With the children blank, Manifest and a foreign
  // element, the Manifest puts 1 into FPartsAt.
  int32_t at = 0;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling(), ++at) {
    if (IsDSig(c, u"SignatureProperties")) {
      auto p = std::make_unique<TElXMLSignatureProperties>();
      p->LoadFromXML(static_cast<TElXMLDOMElement*>(c));
      FDataList.push_back(std::make_unique<TElXMLObjectData>(std::move(p)));
    } else if (IsDSig(c, u"Manifest")) {
      auto m = std::make_unique<TElXMLManifest>();
      m->LoadFromXML(static_cast<TElXMLDOMElement*>(c));
      FDataList.push_back(std::make_unique<TElXMLObjectData>(std::move(m)));
    } else if (IsDSig(c, u"Signature")) {
      auto s = std::make_unique<TElXMLSignature>();
      s->LoadFromXML(static_cast<TElXMLDOMElement*>(c));
      FDataList.push_back(std::make_unique<TElXMLObjectData>(std::move(s)));
    } else {
      if (!IsBlankText(c)) {
        if (setAside) FPending = true;
        else FDataList.push_back(std::make_unique<TElXMLObjectData>(c->CloneNode(true), c));
      }
      // Such a node gets no entry in FPartsAt, and by that absence ForEachItemNode later tells it
      // from a parsed part.
      continue;
    }
    FPartsAt.push_back(at);
  }
}

template <class F>
void TElXMLObject::ForEachItemNode(const TElXMLDOMElement* content, F take) const {
  // Repeats the sorting of the load over a copy of the Object: take gets true for a parsed part
  // and false for other content, and blanks are left out. FPartsAt ascends, so one cursor
  // suffices. The content must have the same child nodes as the Object read, or the places no
  // longer fit.
  size_t part = 0;
  int32_t at = 0;
  for (const TElXMLDOMNode* c = content->GetFirstChild(); c; c = c->GetNextSibling(), ++at) {
    if (part < FPartsAt.size() && FPartsAt[part] == at) {
      ++part;
      take(c, true);
    } else if (!IsBlankText(c)) {
      take(c, false);
    }
  }
}

void TElXMLObject::MakeItems() {
  // Does nothing before a copy is attached or once the items are made, so it can be called again
  // at no cost.
  if (!FPending || !FContent) return;
  size_t count = 0;
  ForEachItemNode(FContent, [&count](const TElXMLDOMNode*, bool) { ++count; });
  // Everything is cloned into local variables first, so a throw while cloning leaves the object as
  // it was. The items are declared after their document and so are destroyed before it.
  auto kept = std::make_unique<TElXMLDOMDocument>();
  std::vector<std::unique_ptr<TElXMLObjectData>> items;
  items.reserve(count);
  ForEachItemNode(FContent, [&](const TElXMLDOMNode* c, bool known) {
    // The source recorded is the node in the signature's copy as read, not the one in the loaded
    // document. CopyAsRead later matches the items by this address.
    if (!known)
      items.push_back(std::make_unique<TElXMLObjectData>(c->CloneNode(true, kept.get()), const_cast<TElXMLDOMNode*>(c)));
    else
      items.push_back(nullptr);
  });
  // The parts read take their places among them.
  size_t part = 0;
  for (auto& item : items)
    if (!item && part < FDataList.size()) item = std::move(FDataList[part++]);
  // A place for which FDataList had no part left is still null and is dropped here.
  items.erase(std::remove(items.begin(), items.end(), nullptr), items.end());
  FDataList = std::move(items);
  FKept = std::move(kept);
  FPending = false;
}

TElXMLDOMElement* TElXMLObject::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  CheckSave(document);
  TElXMLDOMElement* e = NewDSig(document, u"Object");
  ElementGuard guard(document, e);
  SetIfNotEmpty(e, u"Id", FID);
  SetIfNotEmpty(e, u"MimeType", FMimeType);
  SetIfNotEmpty(e, u"Encoding", FEncoding);
  if (FPending && FContent) {
    // Nothing asked for what was set aside: it is written from the copy as read.
    size_t part = 0;
    ForEachItemNode(FContent, [&](const TElXMLDOMNode* c, bool known) {
      if (!known) Append(e, c->CloneNode(true, document), formatter);
      else if (part < FDataList.size()) Append(e, FDataList[part++]->SaveToXML(document, formatter), formatter);
    });
  } else {
    for (auto& item : FDataList) Append(e, item->SaveToXML(document, formatter), formatter);
  }
  FXMLElement = e;
  return guard.Release();
}

int32_t TElXMLObjectList::Add(std::unique_ptr<TElXMLObject> object) {
  if (!object) return -1;
  FObjects.push_back(std::move(object));
  return GetCount() - 1;
}

void TElXMLObjectList::Insert(int32_t index, std::unique_ptr<TElXMLObject> object) {
  if (!object) return;
  // An index equal to the count appends. A null object has returned before this test, whatever the
  // index.
  if (index < 0 || index > GetCount()) RaiseIndexOutOfBounds<EElXMLSecurityError>(index);
  FObjects.insert(FObjects.begin() + index, std::move(object));
}

void TElXMLObjectList::Delete(int32_t index) {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLSecurityError>(index);
  FObjects.erase(FObjects.begin() + index);
}

TElXMLObject* TElXMLObjectList::GetObjects(int32_t index) const {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLSecurityError>(index);
  return FObjects[static_cast<size_t>(index)].get();
}

// ---- Signature -------------------------------------------------------------------------------

// A copy of the signature element read, in a document of its own, with the place (the index
// among its child nodes) each part was read from; -1 for none. An Object's content the model
// keeps a copy of already (what it holds as read) is not copied again: it is left out of the
// Object here, and the model's copy goes back in its place when a save asks for the Object as
// read.
struct TElXMLSignature::AsRead {
  // Owns the nodes of the copy, Element among them, so they live as long as this record.
  TElXMLDOMDocument Document;
  // Has as many children as the signature read, in the same order; the places below rely on that.
  // An Object with content left out stays as a child, with fewer children of its own.
  TElXMLDOMElement* Element = nullptr;
  // A node left out: the place of its Object, its place there, the model's item that holds its
  // copy and the node read (which tells that item from another at the same address).
  struct HeldNode {
    int32_t Object;
    int32_t Index;
    // Looked up by address among the items the model still holds before it is dereferenced, since
    // the caller may have deleted it.
    const TElXMLObjectData* Item;
    const TElXMLDOMNode* Source;
  };
  // By the place of the Object, then by the place in it.
  std::vector<HeldNode> Held;
  // The prefixes bound above the signature read: where it is put back, they are in scope.
  TElXMLBindings Above;
  // The prefix and compliance it was read with: another one asks for the model's writing.
  UString Prefix;
  TElXMLSignatureCompliance Compliance = xscDSIG;
  // This and the places below count all child nodes of the signature, blank text included.
  int32_t SignedInfo = -1;
  int32_t SignatureValue = -1;
  int32_t KeyInfo = -1;
  struct ObjectPlace {
    // Once the load is over this is just compared by address, because the Object may have been
    // deleted since.
    const TElXMLObject* Object;
    int32_t Index;
  };
  std::vector<ObjectPlace> Objects;
  // The Object the qualifying properties (or their reference) were read from, the place of that
  // element in it, which object read it, and the model's object of the Object's other content.
  int32_t QPObject = -1;
  int32_t QPSource = -1;
  const TElXMLQualifyingPropertiesIntf* QP = nullptr;
  const TElXMLQualifyingPropertiesReferenceIntf* QPReference = nullptr;
  const TElXMLObject* QPObjectContent = nullptr;
};

namespace {

// Appends (or places before before) a piece written as read or anew, keeping its prefixes until
// the whole is placed, where the declarations read are in scope again.
void PlaceAsIs(TElXMLDOMElement* parent, TElXMLDOMNode* child, TElXMLDOMNode* before = nullptr) {
  // A null child is passed over, so the result of a writer with nothing to write needs no test.
  // With a null before, the child goes last.
  if (child) parent->InsertBefore(child, before, true);
}

}  // namespace

TElXMLSignature::TElXMLSignature()
    : FSignedInfo(std::make_unique<TElXMLSignedInfo>()), FSignatureValue(std::make_unique<TElXMLSignatureValue>()) {}

TElXMLSignature::~TElXMLSignature() = default;

void TElXMLSignature::Clear() {
  TElXMLCustomElement::Clear();
  FID.clear();
  FKeyInfo.reset();
  FSignedInfo->Clear();
  FSignatureValue->Clear();
  FObjects.reset();
  // Compliance goes back to plain XML-DSig, while the signature prefix, the factory and the
  // provider manager are settings and stay.
  FSignatureCompliance = xscDSIG;
  FQualifyingProperties = nullptr;
  FOwnedQualifyingProperties.reset();
  FQualifyingPropertiesReferences.clear();
  FOwnedQualifyingPropertiesReferences.clear();
  // Without the copy the next save writes from the model, until another load makes a new one.
  FAsRead.reset();
  FRead = false;
}

void TElXMLSignature::CollectElements(TElXMLElementSlots& elements) {
  elements.push_back(&FXMLElement);
  FSignedInfo->CollectElements(elements);
  FSignatureValue->CollectElements(elements);
  if (FKeyInfo) FKeyInfo->CollectElements(elements);
  else elements.push_back(nullptr);
  if (FObjects)
    for (int32_t i = 0; i < FObjects->GetCount(); ++i) FObjects->GetObjects(i)->CollectElements(elements);
}

bool TElXMLSignature::IsEmpty() const {
  return FID.empty() && (!FKeyInfo || FKeyInfo->IsEmpty()) && FSignedInfo->IsEmpty() && FSignatureValue->IsEmpty() &&
         (!FObjects || FObjects->GetCount() == 0);
}

TElXMLKeyInfo& TElXMLSignature::GetKeyInfo() {
  if (!FKeyInfo) {
    FKeyInfo = std::make_unique<TElXMLKeyInfo>();
    FKeyInfo->SetCryptoProviderManager(FCryptoProviderManager);
  }
  return *FKeyInfo;
}

TElXMLObjectList& TElXMLSignature::GetObjects() {
  if (!FObjects) FObjects = std::make_unique<TElXMLObjectList>();
  return *FObjects;
}

TElXMLQualifyingPropertiesIntf* TElXMLSignature::GetQualifyingProperties() {
  // Without a factory the result can be null. With one, the first request makes an empty set that
  // counts as present from then on: a save then writes an Object for it.
  if (!FQualifyingProperties && FFactory) {
    FOwnedQualifyingProperties = FFactory->CreateEmptyQualifyingProperties();
    FQualifyingProperties = FOwnedQualifyingProperties.get();
  }
  return FQualifyingProperties;
}

void TElXMLSignature::SetQualifyingProperties(TElXMLQualifyingPropertiesIntf* value) {
  // Returning early keeps the owned object alive when it is handed back. Another value stays the
  // caller's property.
  if (value == FQualifyingProperties) return;
  FOwnedQualifyingProperties.reset();
  FQualifyingProperties = value;
}

void TElXMLSignature::SetQualifyingPropertiesReferences(std::vector<TElXMLQualifyingPropertiesReferenceIntf*> refs) {
  // The objects read by a load are destroyed here, so none of them may be in the new list, whose
  // objects stay the caller's.
  FOwnedQualifyingPropertiesReferences.clear();
  FQualifyingPropertiesReferences = std::move(refs);
}

// Takes the first qualifying properties, or reference to them, out of the Object's items and
// returns the node they were read from, null for none. It needs a factory and items that know
// their source, so the Object must have been loaded without setting content aside.
TElXMLDOMNode* TElXMLSignature::ScanObjectForQualifyingProperties(TElXMLObject& object) {
  auto& data = object.GetDataList();
  TElXMLDOMNode* taken = nullptr;
  for (size_t i = 0; i < data.size();) {
    // Once either kind is held the search ends, so one call takes one element at most.
    if (FQualifyingProperties || !FQualifyingPropertiesReferences.empty()) break;
    TElXMLDOMNode* source = data[i]->GetSource();
    if (!source || source->GetNodeType() != ELEMENT_NODE) {
      ++i;
      continue;
    }
    auto& element = static_cast<TElXMLDOMElement&>(*source);
    if (auto qp = FFactory->CreateQualifyingProperties(element)) {
      qp->LoadQualifyingProperties(&element);
      FOwnedQualifyingProperties = std::move(qp);
      FQualifyingProperties = FOwnedQualifyingProperties.get();
    } else if (auto ref = FFactory->CreateQualifyingPropertiesReference(element)) {
      ref->LoadQualifyingPropertiesReference(&element);
      FQualifyingPropertiesReferences.push_back(ref.get());
      FOwnedQualifyingPropertiesReferences.push_back(std::move(ref));
    } else {
      ++i;
      continue;
    }
    taken = source;
    // The properties object now stands for this content; left among the items, it would be written
    // twice. The source stays valid because it belongs to the loaded document and not to the item.
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(i));
    // A second non-empty QualifyingProperties in the same Object.
    for (size_t k = i; k < data.size(); ++k) {
      TElXMLDOMNode* other = data[k]->GetSource();
      if (!other || other->GetNodeType() != ELEMENT_NODE) continue;
      auto again = FFactory->CreateQualifyingProperties(static_cast<TElXMLDOMElement&>(*other));
      if (!again) continue;
      again->LoadQualifyingProperties(static_cast<TElXMLDOMElement*>(other));
      if (!again->IsQualifyingPropertiesEmpty() && !FQualifyingProperties->IsQualifyingPropertiesEmpty())
        throw EElXMLSecurityError(kErrTooManyQP, "Too many QualifyingProperties elements.");
    }
  }
  return taken;
}

// Reads the parts first and then makes the copy as read, noting in it the place of each part. The
// copy is handed to FAsRead at the very end, so a load that throws leaves none behind.
void TElXMLSignature::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLSecurityError(kErrNoElementSig, "No XML element available.");
  if (IsDSig(element, u"Signature")) {
    FSignatureCompliance = xscDSIG;
  } else if (element->LocalNameRef() == u"AuthSignature" && element->NamespaceURIRef() == kEBICSH003Namespace) {
    FSignatureCompliance = xscEBICS;
  } else {
    throw EElXMLSecurityError(kErrInvalidElement, "Invalid XML element.");
  }
  FXMLElement = element;
  FRead = true;
  FID = element->GetAttribute(u"Id");
  auto read = std::make_unique<AsRead>();
  // A missing SignedInfo, SignatureValue or KeyInfo is not refused here. Its place stays -1, which
  // tells SaveAsRead to write the part just when the model has since gained content for it.
  if (TElXMLDOMElement* si = FindChildElementSig(element, u"SignedInfo")) {
    FSignedInfo->LoadFromXML(si);
    read->SignedInfo = XMLChildIndex(element, si);
  }
  if (TElXMLDOMElement* sv = FindChildElementSig(element, u"SignatureValue")) {
    FSignatureValue->LoadFromXML(sv);
    read->SignatureValue = XMLChildIndex(element, sv);
  }
  if (TElXMLDOMElement* ki = FindChildElementSig(element, u"KeyInfo")) {
    GetKeyInfo().LoadFromXML(ki);
    read->KeyInfo = XMLChildIndex(element, ki);
  }
  int32_t index = 0;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling(), ++index) {
    if (!IsDSig(c, u"Object")) continue;
    auto object = std::make_unique<TElXMLObject>();
    // What the model does not read of an Object stays in the copy as read below, made into items
    // only when asked for; the qualifying properties are looked for among items made at once.
    const bool scan = FFactory && !FQualifyingProperties && FQualifyingPropertiesReferences.empty();
    if (scan) object->LoadFromXML(static_cast<TElXMLDOMElement*>(c));
    else object->LoadSettingAside(static_cast<TElXMLDOMElement*>(c));
    if (scan) {
      if (TElXMLDOMNode* source = ScanObjectForQualifyingProperties(*object)) {
        read->QPObject = index;
        // Counted in the Object that was loaded; the copy fits it once CopyAsRead has put the
        // left-out nodes back.
        read->QPSource = XMLChildIndex(c, source);
        if (FQualifyingProperties) read->QP = FQualifyingProperties;
        else read->QPReference = FQualifyingPropertiesReferences.front();
        if (!object->IsEmpty()) read->QPObjectContent = object.get();
      }
    }
    // An Object left with nothing, for instance when its whole content was the qualifying
    // properties, gets no model object. Its element is in the copy all the same.
    if (object->IsEmpty()) continue;
    read->Objects.push_back({object.get(), index});
    GetObjects().Add(std::move(object));
  }
  // The content of each Object the model holds a copy of, by the Object's place (the other content
  // of the qualifying properties' Object among them).
  std::vector<std::pair<int32_t, const TElXMLObject*>> holders;
  for (const AsRead::ObjectPlace& o : read->Objects) holders.emplace_back(o.Index, o.Object);
  // Held has to come out sorted by the place of the Object: the copying loop below walks it with a
  // single cursor, and CopyAsRead uses a binary search on it.
  std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, object] : holders) {
    // The items are in the order of the nodes they were read from.
    const TElXMLDOMNode* objectElement = XMLChildAt(element, at);
    const auto& data = object->ItemsMade();
    // Items and child nodes are walked together. Parsed parts have no node and are stepped over.
    // With the children blank, A, Manifest and B, where A and B are foreign elements, the items
    // are A, Manifest and B, and Held gets the places 1 and 3.
    size_t k = 0;
    int32_t i = 0;
    for (const TElXMLDOMNode* c = objectElement->GetFirstChild(); c && k < data.size(); c = c->GetNextSibling(), ++i) {
      while (k < data.size() && !(data[k]->GetNode() && data[k]->GetSource())) ++k;
      if (k < data.size() && data[k]->GetSource() == c) {
        read->Held.push_back({at, i, data[k].get(), c});
        ++k;
      }
    }
  }
  // A shallow clone brings the attributes along; the children follow one at a time so that held
  // nodes can be left out.
  read->Element = static_cast<TElXMLDOMElement*>(element->CloneNode(false, &read->Document));
  auto held = read->Held.begin();
  int32_t at = 0;
  for (const TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling(), ++at) {
    // The front of Held names the next Object with content to leave out; a child before or after
    // it is cloned whole.
    if (held == read->Held.end() || held->Object != at) {
      read->Element->AppendChild(c->CloneNode(true, &read->Document), true);
      continue;
    }
    TElXMLDOMNode* object = c->CloneNode(false, &read->Document);
    read->Element->AppendChild(object, true);
    for (const TElXMLDOMNode* d = c->GetFirstChild(); d; d = d->GetNextSibling()) {
      if (held != read->Held.end() && held->Object == at && held->Source == d) ++held;
      else object->AppendChild(d->CloneNode(true, &read->Document), true);
    }
  }
  // The model's list and read->Objects run in step here, since the loop above adds an Object to
  // both or to neither. Objects with content set aside are pointed at their element in the copy,
  // which therefore has to be complete by now.
  for (int32_t i = 0; FObjects && i < FObjects->GetCount(); ++i) {
    TElXMLObject* o = FObjects->GetObjects(i);
    if (o->FPending)
      o->SetContentAsRead(static_cast<const TElXMLDOMElement*>(XMLChildAt(read->Element, read->Objects[i].Index)));
  }
  // Taken from the element that was loaded, because the copy has no ancestors from which bindings
  // could be in scope.
  read->Above = XMLBindingsInScope(element);
  read->Prefix = FSignaturePrefix;
  read->Compliance = FSignatureCompliance;
  FAsRead = std::move(read);
}

TElXMLDOMElement* TElXMLSignature::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  CheckSave(document);
  // A formatter, another prefix or another compliance asks for a different form than the one read,
  // so these cases write the whole tree from the model.
  if (FAsRead && !formatter && FSignaturePrefix == FAsRead->Prefix && FSignatureCompliance == FAsRead->Compliance)
    return SaveAsRead(document);
  TElXMLDOMElement* e = FSignatureCompliance == xscEBICS
                            ? document->CreateElementNS(kEBICSH003Namespace, u"AuthSignature")
                            : document->CreateElementNS(kXMLDSigNamespace,
                                                        FSignaturePrefix.empty() ? UString(u"Signature")
                                                                                 : FSignaturePrefix + u":Signature");
  ElementGuard guard(document, e);
  AddPrefixes(e, FSignaturePrefix, kXMLDSigNamespace);
  SetIfNotEmpty(e, u"Id", FID);
  // Set before the parts are written, because SetSignaturePropertiesReference puts a newly made Id
  // on FXMLElement. Set later, the Id would land on the element of an earlier load or save.
  FXMLElement = e;
  Append(e, FSignatureValue->SaveToXML(document, formatter), formatter);
  if (FKeyInfo && !FKeyInfo->IsEmpty()) Append(e, FKeyInfo->SaveToXML(document, formatter), formatter);
  if (FQualifyingProperties || !FQualifyingPropertiesReferences.empty()) {
    // Just a signature that was not read gets this reference: adding one to SignedInfo would break
    // a signature value already made over it. It comes before the properties are written, as it
    // can give them an Id and a target.
    if (!FRead && !FSignedInfo->GetSigPropRef() && !ReferencesSignedProperties()) SetSignaturePropertiesReference();
    TElXMLDOMElement* object = NewDSig(document, u"Object");
    Append(e, object, formatter);
    if (FQualifyingProperties && !FQualifyingProperties->IsQualifyingPropertiesEmpty())
      Append(object, FQualifyingProperties->SaveQualifyingProperties(document, formatter), formatter);
    for (auto* ref : FQualifyingPropertiesReferences)
      Append(object, ref->SaveQualifyingPropertiesReference(document, formatter), formatter);
    PointSignedPropertiesReference();
  }
  if (FObjects)
    for (int32_t i = 0; i < FObjects->GetCount(); ++i) {
      TElXMLObject* o = FObjects->GetObjects(i);
      if (o && !o->IsEmpty()) Append(e, o->SaveToXML(document, formatter), formatter);
    }
  // Written last, placed first: its SignedProperties reference needed the properties written.
  if (formatter) formatter->InsertBefore(e, e->GetFirstChild(), FSignedInfo.get(), document);
  else e->InsertBefore(FSignedInfo->SaveToXML(document, nullptr), e->GetFirstChild());
  // Comes last because it finds the written transforms by walking up from them to this element, so
  // SignedInfo must already be in place.
  DeclareTransformScopes(e);
  return guard.Release();
}

// Declares on written transforms the prefixes that were in scope where they were read. A prefix
// used inside the text of an XPath expression shows in no element or attribute name, so copying
// the nodes alone would not keep its meaning.
void TElXMLSignature::DeclareTransformScopes(const TElXMLDOMElement* written) {
  const TElXMLBindings none;
  const TElXMLBindings& above = FAsRead ? FAsRead->Above : none;
  // A transform that was not written this time still points into the loaded document or an earlier
  // result. It does not lead up to the new element and is left untouched.
  auto inWritten = [written](const TElXMLDOMNode* n) {
    while (n && n != written) n = n->GetParentNode();
    return n != nullptr;
  };
  auto declare = [&](TElXMLReference* ref) {
    TElXMLTransformChain& chain = ref->GetTransformChain();
    for (int32_t i = 0; i < chain.GetCount(); ++i) {
      const TElXMLTransform* t = chain.GetTransform(i);
      const TElXMLBindings* scope = t->GetScopeAsRead();
      if (scope && !scope->empty() && inWritten(t->GetXMLElement())) XMLDeclareBindings(*t->GetXMLElement(), *scope, above);
    }
  };
  // Asked first because GetReferences would create a list.
  if (FSignedInfo->HasReferences()) {
    TElXMLReferenceList& refs = FSignedInfo->GetReferences();
    for (int32_t i = 0; i < refs.GetCount(); ++i) declare(refs.GetReference(i));
  }
  if (FSignedInfo->GetSigPropRef()) declare(FSignedInfo->GetSigPropRef());
  if (FObjects)
    for (int32_t i = 0; i < FObjects->GetCount(); ++i)
      for (const auto& item : FObjects->GetObjects(i)->ItemsMade())
        if (TElXMLManifest* manifest = item->GetManifest())
          for (int32_t r = 0; r < manifest->GetCount(); ++r) declare(manifest->GetReference(r));
}

// Rebuilds the signature from the copy in two passes. The first writes the parts, SignedInfo last,
// and sorts them into lists by place; the second walks the children as read and puts down either
// the model's part or a clone.
TElXMLDOMElement* TElXMLSignature::SaveAsRead(TElXMLDOMDocument* document) {
  const AsRead& read = *FAsRead;
  std::vector<const TElXMLDOMNode*> children;
  // The index in this vector is the place as read, and put, after and parts below use the same
  // index.
  for (const TElXMLDOMNode* c = read.Element->GetFirstChild(); c; c = c->GetNextSibling()) children.push_back(c);
  auto copyOf = [&](int32_t index) { return CopyAsRead(index, document); };
  auto* e = static_cast<TElXMLDOMElement*>(read.Element->CloneNode(false, document));
  ElementGuard guard(document, e);
  FXMLElement = e;
  // The attribute is touched just when the Id has changed, so an unchanged one stays as it was
  // read.
  if (read.Element->GetAttribute(u"Id") != FID) {
    if (FID.empty()) e->RemoveAttribute(u"Id");
    else e->SetAttribute(u"Id", FID);
  }
  // What goes in the place of each child read (a part's place holds what it writes now, nothing
  // when it writes nothing), and what goes before the first child and after each one.
  std::vector<std::vector<TElXMLDOMNode*>> put(children.size()), after(children.size());
  std::vector<bool> parts(children.size());
  // Parts for which no earlier part has a place collect in front; Objects made since the load
  // collect in added and go behind all children.
  std::vector<TElXMLDOMNode*> front, added;
  // A child marked here is not cloned in the last loop, so a part the model no longer has
  // disappears instead of coming back from the copy.
  for (int32_t i : {read.SignedInfo, read.SignatureValue, read.KeyInfo, read.QPObject})
    if (i >= 0) parts[static_cast<size_t>(i)] = true;
  for (const AsRead::ObjectPlace& o : read.Objects) parts[static_cast<size_t>(o.Index)] = true;

  // A signature read is written without a SignedProperties reference it did not have.
  bool unchanged = false;
  // A part not read is written when the model holds something for it: a signature read without
  // one stays without.
  TElXMLDOMElement* value =
      read.SignatureValue >= 0
          ? WriteAsRead(*FSignatureValue, std::make_unique<TElXMLSignatureValue>(), copyOf(read.SignatureValue), document,
                        unchanged)
      : FSignatureValue->IsEmpty() ? nullptr
                                   : FSignatureValue->SaveToXML(document, nullptr);
  TElXMLDOMElement* keyInfo = nullptr;
  if (FKeyInfo && read.KeyInfo >= 0) {
    auto fresh = std::make_unique<TElXMLKeyInfo>();
    // The new key info gets the same provider manager as the model's, so the two do not differ in
    // that setting.
    fresh->SetCryptoProviderManager(FKeyInfo->GetCryptoProviderManager());
    keyInfo = WriteAsRead(*FKeyInfo, std::move(fresh), copyOf(read.KeyInfo), document, unchanged);
    // Read and unchanged, it stays even empty.
    if (!unchanged && FKeyInfo->IsEmpty()) keyInfo = nullptr;
  } else if (FKeyInfo && !FKeyInfo->IsEmpty()) {
    keyInfo = FKeyInfo->SaveToXML(document, nullptr);
  }

  // Properties that were read go back into the Object they came from; properties set since the
  // load get a new Object behind the other children.
  if (read.QPObject >= 0) {
    if (TElXMLDOMElement* object = SaveQualifyingObjectAsRead(document))
      put[static_cast<size_t>(read.QPObject)].push_back(object);
  } else if (FQualifyingProperties || !FQualifyingPropertiesReferences.empty()) {
    TElXMLDOMElement* object = NewDSig(document, u"Object");
    added.push_back(object);
    if (FQualifyingProperties && !FQualifyingProperties->IsQualifyingPropertiesEmpty())
      PlaceAsIs(object, FQualifyingProperties->SaveQualifyingProperties(document, nullptr));
    for (auto* ref : FQualifyingPropertiesReferences)
      PlaceAsIs(object, ref->SaveQualifyingPropertiesReference(document, nullptr));
  }
  // Has to stand between writing the properties, which gives them their new element, and writing
  // SignedInfo, which holds the reference to it.
  PointSignedPropertiesReference();
  if (FObjects)
    for (int32_t i = 0; i < FObjects->GetCount(); ++i) {
      TElXMLObject* o = FObjects->GetObjects(i);
      // This Object was already written above, together with the qualifying properties it was read
      // with.
      if (!o || o == read.QPObjectContent) continue;
      auto place = std::find_if(read.Objects.begin(), read.Objects.end(),
                                [o](const AsRead::ObjectPlace& p) { return p.Object == o; });
      // An Object without a place was added after the load.
      if (place == read.Objects.end()) {
        if (!o->IsEmpty()) added.push_back(o->SaveToXML(document, nullptr));
        continue;
      }
      // A copy that cannot be made (content read is gone from the model) leaves the model's writing.
      TElXMLDOMElement* copy = CopyAsRead(place->Index, document, o);
      // Reset for each Object: without a copy WriteAsRead is not called, and the result of the
      // round before would decide whether this one is placed.
      unchanged = false;
      TElXMLDOMElement* written = copy ? WriteAsRead(*o, std::make_unique<TElXMLObject>(), copy, document, unchanged)
                                       : o->SaveToXML(document, nullptr);
      if (unchanged || !o->IsEmpty()) put[static_cast<size_t>(place->Index)].push_back(written);
    }
  // Written last: its SignedProperties reference needed the properties written.
  TElXMLDOMElement* signedInfo =
      read.SignedInfo >= 0 ? WriteAsRead(*FSignedInfo, std::make_unique<TElXMLSignedInfo>(), copyOf(read.SignedInfo),
                                         document, unchanged)
      : FSignedInfo->IsEmpty() ? nullptr
                               : FSignedInfo->SaveToXML(document, nullptr);

  // SignedInfo, SignatureValue and KeyInfo in their places; one not read goes after the one
  // before it in the schema's order (first of all when none was read).
  std::vector<TElXMLDOMNode*>* next = &front;
  // next moves along behind the last part that has a place. If SignedInfo was read at 1 and
  // KeyInfo at 3 with no SignatureValue, a value set since goes into after[1], directly behind
  // SignedInfo and before whatever stood at 2.
  for (auto [written, index] : {std::pair{signedInfo, read.SignedInfo}, std::pair{value, read.SignatureValue},
                                std::pair{keyInfo, read.KeyInfo}}) {
    if (index >= 0) {
      if (written) put[static_cast<size_t>(index)].push_back(written);
      next = &after[static_cast<size_t>(index)];
    } else if (written) {
      next->push_back(written);
    }
  }
  for (TElXMLDOMNode* n : front) PlaceAsIs(e, n);
  for (size_t i = 0; i < children.size(); ++i) {
    if (parts[i]) {
      for (TElXMLDOMNode* n : put[i]) PlaceAsIs(e, n);
    } else {
      // What the model does not read (blanks, comments, other elements) stays where it was.
      PlaceAsIs(e, children[i]->CloneNode(true, document));
    }
    for (TElXMLDOMNode* n : after[i]) PlaceAsIs(e, n);
  }
  for (TElXMLDOMNode* n : added) PlaceAsIs(e, n);
  DeclareTransformScopes(e);
  return guard.Release();
}

// Gives the child at index as it was read, but with the model's present nodes for the content the
// model holds, or null when some of that content has been removed. The first branch serves an
// Object whose items were made after the load, the rest one whose nodes were left out of the copy
// during it.
TElXMLDOMElement* TElXMLSignature::CopyAsRead(int32_t index, TElXMLDOMDocument* document, const TElXMLObject* object) {
  const AsRead& read = *FAsRead;
  if (const TElXMLDOMElement* content = object ? object->ContentItemsAsRead() : nullptr) {
    // The content set aside at the load and made into items since: each goes back from the
    // model's item in its place, as it is now.
    std::unordered_map<const TElXMLDOMNode*, const TElXMLDOMNode*> items;
    for (const auto& item : object->ItemsMade())
      if (item->GetNode() && item->GetSource()) items.emplace(item->GetSource(), item->GetNode());
    // A content node without an item means the caller deleted that item. Cloning the copy would
    // bring it back, so null sends the caller to its other way of writing.
    bool gone = false;
    object->ForEachItemNode(content, [&](const TElXMLDOMNode* c, bool known) {
      if (!known && !items.count(c)) gone = true;
    });
    if (gone) return nullptr;
    auto* copy = static_cast<TElXMLDOMElement*>(content->CloneNode(false, document));
    ElementGuard guard(document, copy);
    for (const TElXMLDOMNode* c = content->GetFirstChild(); c; c = c->GetNextSibling()) {
      auto item = items.find(c);
      // Parsed parts and blanks have no entry in the map and are cloned from the copy itself.
      copy->AppendChild((item == items.end() ? c : item->second)->CloneNode(true, document), true);
    }
    return guard.Release();
  }
  auto* copy = static_cast<TElXMLDOMElement*>(XMLChildAt(read.Element, index)->CloneNode(true, document));
  auto held = std::lower_bound(read.Held.begin(), read.Held.end(), index,
                               [](const AsRead::HeldNode& h, int32_t object) { return h.Object < object; });
  // Without left-out nodes the clone is already complete.
  if (held == read.Held.end() || held->Object != index) return copy;
  ElementGuard guard(document, copy);
  // The items the model holds now: one read and since removed is not asked for its copy.
  std::unordered_set<const TElXMLObjectData*> live;
  auto collect = [&live](const TElXMLObject* o) {
    for (const auto& item : o->ItemsMade()) live.insert(item.get());
  };
  if (FObjects)
    for (int32_t i = 0; i < FObjects->GetCount(); ++i) collect(FObjects->GetObjects(i));
  // In the order of their places, each goes where it was read: next is the child at place.
  TElXMLDOMNode* next = copy->GetFirstChild();
  // Counts places as read while next walks the clone. If 1 and 3 of the places 0 to 3 were left
  // out, the clone holds 0 and 2: next passes 0, node 1 goes in before 2, next passes 2, and node
  // 3 goes to the end.
  int32_t place = 0;
  for (; held != read.Held.end() && held->Object == index; ++held) {
    // The order of the tests matters: a removed item is destroyed, so it must be found among the
    // live ones before its source and node are read.
    if (!live.count(held->Item) || held->Item->GetSource() != held->Source || !held->Item->GetNode()) return nullptr;
    for (; place < held->Index && next; ++place) next = next->GetNextSibling();
    copy->InsertBefore(held->Item->GetNode()->CloneNode(true, document), next, true);
    ++place;
  }
  return guard.Release();
}

// Writes anew the Object the qualifying properties were read from. The old properties are taken
// out of the copy, the Object's other content is settled, and the present properties go in where
// the old ones stood. Null means there is nothing left to write.
TElXMLDOMElement* TElXMLSignature::SaveQualifyingObjectAsRead(TElXMLDOMDocument* document) {
  const AsRead& read = *FAsRead;
  // The Object as read without the element the properties were read from: the place they go.
  TElXMLDOMElement* copy = CopyAsRead(read.QPObject, document);
  if (!copy) {
    // Content read is gone from the model: the Object holds what the model holds.
    copy = static_cast<TElXMLDOMElement*>(XMLChildAt(read.Element, read.QPObject)->CloneNode(false, document));
  }
  // The place was counted in the Object as read and fits because CopyAsRead has put the left-out
  // nodes back. The next sibling has to be fetched before the removal. In an Object cloned without
  // children both are null, and the properties go last.
  TElXMLDOMNode* at = XMLChildAt(copy, read.QPSource);
  TElXMLDOMNode* before = at ? at->GetNextSibling() : nullptr;
  if (at) copy->RemoveChild(at);

  TElXMLObject* content = nullptr;
  // The remembered address is looked for among the present Objects before use, since the caller
  // may have deleted that Object.
  if (FObjects)
    for (int32_t i = 0; i < FObjects->GetCount(); ++i)
      if (FObjects->GetObjects(i) == read.QPObjectContent) content = FObjects->GetObjects(i);
  TElXMLDOMElement* object = copy;
  // Tells whether the Object is still the copy as read. The sibling found above is a child of that
  // copy and can serve as a position just then.
  bool inPlace = true;
  if (content) {
    object = WriteAsRead(*content, std::make_unique<TElXMLObject>(), copy, document, inPlace);
  } else if (read.QPObjectContent) {
    // Its other content is gone from the model: the Object holds what the model holds.
    document->FreeNode(copy);
    object = NewDSig(document, u"Object");
    inPlace = false;
  }
  // The content's element, now or changed, stays the content's even when nothing is placed.
  const bool contentWritten = content && (inPlace || !content->IsEmpty());
  ElementGuard guard(document, content ? nullptr : object);

  // The properties (or reference) read go where they were read, anything the model holds
  // besides after the Object's content.
  std::vector<TElXMLDOMElement*> inOrder;
  TElXMLDOMElement* atPlace = nullptr;
  // The properties that were read are written back even when they are now empty; others have to
  // hold something.
  if (FQualifyingProperties && (FQualifyingProperties == read.QP || !FQualifyingProperties->IsQualifyingPropertiesEmpty())) {
    TElXMLDOMElement* qp = FQualifyingProperties->SaveQualifyingProperties(document, nullptr);
    // Any properties the model holds now take this place when properties were read, even if the
    // caller has set another object instead.
    if (read.QP) atPlace = qp;
    else inOrder.push_back(qp);
  }
  for (auto* ref : FQualifyingPropertiesReferences) {
    TElXMLDOMElement* written = ref->SaveQualifyingPropertiesReference(document, nullptr);
    if (ref == read.QPReference) atPlace = written;
    else inOrder.push_back(written);
  }
  if (!atPlace && inOrder.empty() && !contentWritten) return nullptr;
  // In an Object written anew the place read is gone: they go after what it holds.
  PlaceAsIs(object, atPlace, inPlace ? before : nullptr);
  for (TElXMLDOMElement* written : inOrder) PlaceAsIs(object, written);
  guard.Release();
  return object;
}

void TElXMLSignature::PointSignedPropertiesReference() {
  TElXMLReference* spr = FSignedInfo->GetSigPropRef();
  // Without non-empty properties of the signature's own, the reference keeps its source, such as
  // the external element SetSignaturePropertiesReference gave it.
  if (!spr || !FQualifyingProperties || FQualifyingProperties->IsQualifyingPropertiesEmpty()) return;
  if (TElXMLDOMElement* sp = FQualifyingProperties->GetSignedPropertiesElement()) {
    spr->SetURINode(sp);
    // ProcessData prefers octets to a node, so octets left from earlier are emptied; from here on
    // the digest is that of the SignedProperties as just written.
    spr->SetURIData(ByteArray());
  }
}

// A reference counts by its Type, or by a local URI naming the Id of a SignedProperties element
// held here or in a referenced QualifyingProperties. The second way finds references that carry no
// Type. SaveToXML relies on this to avoid adding a second one.
bool TElXMLSignature::ReferencesSignedProperties() const {
  if (!FSignedInfo->HasReferences()) return false;
  std::vector<UString> ids;
  // Empty Ids are not collected, so they cannot match.
  if (FQualifyingProperties && !FQualifyingProperties->GetSignedPropertiesID().empty())
    ids.push_back(FQualifyingProperties->GetSignedPropertiesID());
  for (auto* ref : FQualifyingPropertiesReferences)
    if (TElXMLDOMElement* sp = FindChildElementByLocalName(ref->GetReferencedQualifyingProperties(), u"SignedProperties"))
      if (!sp->GetAttribute(u"Id").empty()) ids.push_back(sp->GetAttribute(u"Id"));
  TElXMLReferenceList& refs = FSignedInfo->GetReferences();
  for (int32_t i = 0; i < refs.GetCount(); ++i) {
    const TElXMLReference& ref = *refs.GetReference(i);
    if (IsSignedPropertiesType(ref.GetRefType())) return true;
    UString id;
    if (ExtractIdFromLocalURI(ref.GetURI(), id) && std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
  }
  return false;
}

void TElXMLSignature::SetSignaturePropertiesReference() {
  if (!FQualifyingProperties && FQualifyingPropertiesReferences.empty()) return;
  // Tells whether the signature's own properties supply the SignedProperties. A version other than
  // 1.1.1 counts even when they are empty, 1.1.1 just when they hold something.
  bool own = FQualifyingProperties && (FQualifyingProperties->GetQualifyingPropertiesVersion() != xqpV111 ||
                                       !FQualifyingProperties->IsSignedPropertiesEmpty());
  TElXMLDOMElement* external = nullptr;
  TElXMLDOMElement* externalQP = nullptr;
  // One SignedProperties element has to exist over all sources together. With own properties the
  // count starts at 1, so a single external element makes it 2 and is refused, as are two external
  // ones without own properties.
  int found = own ? 1 : 0;
  for (auto* ref : FQualifyingPropertiesReferences) {
    TElXMLDOMElement* qp = ref->GetReferencedQualifyingProperties();
    if (TElXMLDOMElement* sp = FindChildElementByLocalName(qp, u"SignedProperties")) {
      if (++found > 1)
        throw EElXMLSecurityError(kErrSignedPropsTwice,
                                  "SignatureProperties element exist in more than one QualifyingProperties.");
      external = sp;
      externalQP = qp;
    }
  }
  if (found == 0)
    throw EElXMLSecurityError(kErrNoSignedProps, "SignatureProperties element doesn't exist in QualifyingProperties.");

  if (FQualifyingProperties && !FQualifyingProperties->IsQualifyingPropertiesEmpty()) {
    // QualifyingProperties name their signature by its Id in Target, so the signature needs one.
    // SaveToXML has written its Id attribute before this runs, which is why a new Id also goes
    // onto the element. A target already set stays.
    if (FID.empty()) {
      FID = u"Signature-" + RandomDigits();
      if (FXMLElement) FXMLElement->SetAttribute(u"Id", FID);
    }
    if (FQualifyingProperties->GetQualifyingPropertiesTarget().empty())
      FQualifyingProperties->SetQualifyingPropertiesTarget(MakeLocalURI(FID));
  }
  auto ref = std::make_unique<TElXMLReference>();
  // The external element already exists, so it becomes the content source at once. When it lacks
  // an Id, one is made and set on that element itself, which changes the document it lives in.
  if (!own) {
    ref->SetRefType(FFactory ? FFactory->GetReferenceType(externalQP->GetNamespaceURI()) : UString());
    ref->SetURINode(external);
    UString id = external->GetAttribute(u"Id");
    if (id.empty()) {
      id = u"SignedProperties-" + RandomDigits();
      external->SetAttribute(u"Id", id);
    }
    ref->SetURI(MakeLocalURI(id));
  } else {
    // The reference carries no Id of its own: taking the SignedProperties' Id would give two
    // elements of the signature the same Id.
    UString id = FQualifyingProperties->GetSignedPropertiesID();
    // A new Id is stored in the properties before they are written, so their element carries it
    // and the URI finds it. The content source is still open here; PointSignedPropertiesReference
    // sets it once the element exists.
    if (id.empty()) {
      id = u"SignedProperties-" + RandomDigits();
      FQualifyingProperties->SetSignedPropertiesID(id);
    }
    ref->SetRefType(ReferenceTypeOf(FQualifyingProperties->GetQualifyingPropertiesVersion()));
    ref->SetURI(MakeLocalURI(id));
  }
  // Held apart from the list of references, so a list that belongs to the caller is not changed.
  FSignedInfo->SetSigPropRef(std::move(ref));
}

}  // namespace selvaro
