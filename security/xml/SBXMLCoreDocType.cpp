// The document type declaration node; its declarations are read by SBXMLDTD.
#include "security/xml/SBXMLCore.h"
#include "security/xml/internal/SBXMLDocTypeIndex.h"
#include "security/xml/internal/SBXMLStorage.h"

namespace selvaro {

using namespace xmlinternal;

// ---- document type -----------------------------------------------------------------------

TElXMLDOMDocumentType::TElXMLDOMDocumentType(TElXMLDOMDocument* owner)
    : TElXMLDOMNode(owner), fIndex(std::make_unique<TElXMLDocTypeIndex>()) {}
// Defined here, where the index's header is included, because the unique_ptr needs the complete
// type to destroy it.
TElXMLDOMDocumentType::~TElXMLDOMDocumentType() = default;

// The index refers to entries by their place in these lists, so lists and index must be emptied
// together.
void TElXMLDOMDocumentType::ClearDefAttributes() {
  fDefAttrs.clear();
  fNSDefaults.clear();
  fIndex->ClearDefaults();
}

void TElXMLDOMDocumentType::ClearAttrTypes() {
  fAttrTypes.clear();
  fIndex->ClearTypes();
}

// The size before the push is the new entry's place: with two types stored, the third gets place
// 2. The index must be told before the strings are moved away. If it refuses the pair, the list
// stays unchanged.
bool TElXMLDOMDocumentType::AddAttrType(UString element, UString attribute, UString type) {
  if (!fIndex->AddType(element, attribute, fAttrTypes.size())) return false;
  fAttrTypes.push_back(tRandomData2{{std::move(element), std::move(attribute)}, std::move(type)});
  return true;
}

void TElXMLDOMDocumentType::AddDefAttribute(UString element, UString attribute, UString value) {
  fIndex->AddDefault(element, fDefAttrs.size());
  fDefAttrs.push_back(tRandomData2{{std::move(element), std::move(attribute)}, std::move(value)});
}

void TElXMLDOMDocumentType::AddNamespaceDefault(UString element, UString prefix, UString uri) {
  fIndex->AddNamespaceDefault(element, prefix, fNSDefaults.size());
  fNSDefaults.push_back(tRandomData2{{std::move(element), std::move(prefix)}, std::move(uri)});
}

// Made on first request, so the other methods must allow for a null fEntities.
TElXMLDOMNamedNodeMap* TElXMLDOMDocumentType::GetEntities() {
  if (!fEntities) fEntities = std::make_unique<TElXMLDOMNamedNodeMap>(Doc(), this);
  return fEntities.get();
}

TElXMLDOMNamedNodeMap* TElXMLDOMDocumentType::GetNotations() {
  if (!fNotations) fNotations = std::make_unique<TElXMLDOMNamedNodeMap>(Doc(), this);
  return fNotations.get();
}

// An empty result can mean an unknown name or an empty value; HasEntity tells them apart.
UString TElXMLDOMDocumentType::LookupEntityByRef(UStringView name) const {
  for (const auto& e : fIntEnts)
    if (e.s1 == name) return e.s2;
  return UString();
}

bool TElXMLDOMDocumentType::HasEntity(UStringView name) const {
  for (const auto& e : fIntEnts)
    if (e.s1 == name) return true;
  return fEntities && fEntities->GetNamedItem(name) != nullptr;
}

// A name in fIntEnts hides an entity of that name in the map, so it yields null even when both
// exist.
const TElXMLDOMEntity* TElXMLDOMDocumentType::FindExternalEntity(UStringView name) const {
  for (const auto& e : fIntEnts)
    if (e.s1 == name) return nullptr;
  return fEntities ? static_cast<const TElXMLDOMEntity*>(fEntities->GetNamedItem(name)) : nullptr;
}

// A public ID outranks the recorded kind; a system ID alone decides only when no kind was
// recorded.
TElXMLDOMDocumentType::TExternalID TElXMLDOMDocumentType::ExternalIDKind() const {
  if (!fPublicID.empty()) return TExternalID::Public;
  if (!fSystemID.empty() && fExternalID == TExternalID::None) return TExternalID::System;
  return fExternalID;
}

// Null means no default was found, which differs from a pointer to an empty URI. The pointer leads
// into fNSDefaults and may dangle once that list is added to or cleared.
const UString* TElXMLDOMDocumentType::DefaultNamespace(const TElXMLDOMElement& e, UStringView prefix) const {
  if (fNSDefaults.empty()) return nullptr;
  const int64_t place = fIndex->NamespaceDefault(e.GetNodeName(), prefix);
  return place < 0 ? nullptr : &fNSDefaults[size_t(place)].s3;
}

// The depth flag is ignored: declarations, entities and notations are always copied.
TElXMLDOMNode* TElXMLDOMDocumentType::CloneNode(bool, TElXMLDOMDocument* owner) const {
  auto* d = owner->Store().NewNode<TElXMLDOMDocumentType>(owner);
  d->fNodeName = fNodeName;
  d->fPublicID = fPublicID;
  d->fSystemID = fSystemID;
  d->fExternalID = fExternalID;
  d->fInternalSubset = fInternalSubset;
  d->fIntEnts = fIntEnts;
  d->fDefAttrs = fDefAttrs;
  d->fAttrTypes = fAttrTypes;
  // The lists keep their order, so the places in the copied index fit the clone as well.
  d->fNSDefaults = fNSDefaults;
  *d->fIndex = *fIndex;
  d->fHasPEReferences = fHasPEReferences;
  // Append bypasses the checks of SetNamedItem and sets no links, so each copy's map slot is
  // filled by hand.
  auto copyMap = [&](const TElXMLDOMNamedNodeMap& from, TElXMLDOMNamedNodeMap* to) {
    for (size_t i = 0; i < from.GetLength(); ++i) {
      TElXMLDOMNode* c = from.GetItem(i)->CloneNode(true, owner);
      *InMapSlot(c) = to;
      to->Append(c);
    }
  };
  // Testing the source first keeps GetEntities from creating an empty map in the clone.
  if (fEntities) copyMap(*fEntities, d->GetEntities());
  if (fNotations) copyMap(*fNotations, d->GetNotations());
  return d;
}

}  // namespace selvaro
