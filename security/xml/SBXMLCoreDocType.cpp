// The document type declaration node; its declarations are read by SBXMLDTD.
#include "security/xml/SBXMLCore.h"
#include "security/xml/internal/SBXMLStorage.h"

namespace selvaro {

using namespace xmlinternal;

// ---- document type -----------------------------------------------------------------------

TElXMLDOMDocumentType::TElXMLDOMDocumentType(TElXMLDOMDocument* owner) : TElXMLDOMNode(owner) {}
TElXMLDOMDocumentType::~TElXMLDOMDocumentType() = default;

TElXMLDOMNamedNodeMap* TElXMLDOMDocumentType::GetEntities() {
  if (!fEntities) fEntities = std::make_unique<TElXMLDOMNamedNodeMap>(Doc(), this);
  return fEntities.get();
}

TElXMLDOMNamedNodeMap* TElXMLDOMDocumentType::GetNotations() {
  if (!fNotations) fNotations = std::make_unique<TElXMLDOMNamedNodeMap>(Doc(), this);
  return fNotations.get();
}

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

const TElXMLDOMEntity* TElXMLDOMDocumentType::FindExternalEntity(UStringView name) const {
  for (const auto& e : fIntEnts)
    if (e.s1 == name) return nullptr;
  return fEntities ? static_cast<const TElXMLDOMEntity*>(fEntities->GetNamedItem(name)) : nullptr;
}

TElXMLDOMDocumentType::TExternalID TElXMLDOMDocumentType::ExternalIDKind() const {
  if (!fPublicID.empty()) return TExternalID::Public;
  if (!fSystemID.empty() && fExternalID == TExternalID::None) return TExternalID::System;
  return fExternalID;
}

const UString* TElXMLDOMDocumentType::DefaultNamespace(const TElXMLDOMElement& e, UStringView prefix) const {
  for (const auto& d : fNSDefaults)
    if (d.s2 == prefix && e.NameIs(d.s1)) return &d.s3;
  return nullptr;
}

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
  d->fNSDefaults = fNSDefaults;
  d->fHasPEReferences = fHasPEReferences;
  auto copyMap = [&](const TElXMLDOMNamedNodeMap& from, TElXMLDOMNamedNodeMap* to) {
    for (size_t i = 0; i < from.GetLength(); ++i) {
      TElXMLDOMNode* c = from.GetItem(i)->CloneNode(true, owner);
      *InMapSlot(c) = to;
      to->Append(c);
    }
  };
  if (fEntities) copyMap(*fEntities, d->GetEntities());
  if (fNotations) copyMap(*fNotations, d->GetNotations());
  return d;
}

}  // namespace selvaro
