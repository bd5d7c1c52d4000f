/*
 * Holds, copies, reads and writes the policy a signature was made under. The identifier is either
 * a bare marker that the policy is implied, or it owns one policy object, made on first request,
 * with the policy's identifier, hash, transforms and qualifiers. Loading fills both levels from
 * child elements that may be absent, and saving puts the parts in the order the schema lists them.
 * A flag in the identifier decides which of the two forms is written, so it must be settled before
 * SaveToXML runs.
 */
#include "security/xades/SBXMLAdESPolicy.h"

namespace selvaro {

TElXMLSignaturePolicyId::TElXMLSignaturePolicyId(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141),
      FSigPolicyId(version, u"SigPolicyId"),
      FSigPolicyHash(version, u"SigPolicyHash"),
      FTransformChain(std::make_unique<TElXMLTransformChain>(FNamespaceURI)) {}

void TElXMLSignaturePolicyId::Clear() {
  TElXMLAdESElement::Clear();
  FSigPolicyId.Clear();
  FSigPolicyHash.Clear();
  FSigPolicyQualifiers.Clear();
  // A chain read from ds:Transforms is bound to that namespace, so clearing its content would not
  // be enough: the next policy set up here would be written with ds:Transforms too. Such a chain
  // is replaced by a new one in the XAdES namespace.
  if (FTransformChain->GetNamespaceURI() == FNamespaceURI) FTransformChain->Clear();
  else FTransformChain = std::make_unique<TElXMLTransformChain>(FNamespaceURI);
}

bool TElXMLSignaturePolicyId::IsEmpty() const {
  return FSigPolicyId.IsEmpty() && FSigPolicyHash.IsEmpty() && FSigPolicyQualifiers.Count() == 0 &&
         FTransformChain->IsEmpty();
}

void TElXMLSignaturePolicyId::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLSignaturePolicyId*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  // The name is taken over but the version is not: this object keeps its own FVersion, and the
  // qualifiers are copied for that version.
  FName = s->FName;
  FSigPolicyId.Assign(s->FSigPolicyId);
  FSigPolicyHash.Assign(s->FSigPolicyHash);
  FSigPolicyQualifiers.Assign(s->FSigPolicyQualifiers, FVersion);
  // A chain that came from a ds:Transforms stays one.
  const bool ds = s->FTransformChain->GetNamespaceURI() == kXMLDSigNamespace;
  // Any other chain moves to the namespace of this object, which may differ from the source's when
  // the versions differ.
  FTransformChain = s->FTransformChain->CloneTransforms(ds ? UStringView(kXMLDSigNamespace) : UStringView(FNamespaceURI));
}

void TElXMLSignaturePolicyId::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* id = Child(element, u"SigPolicyId")) FSigPolicyId.LoadFromXML(id);
  if (TElXMLDOMElement* h = Child(element, u"SigPolicyHash")) FSigPolicyHash.LoadFromXML(h);
  if (TElXMLDOMElement* t = Child(element, u"Transforms")) {
    FTransformChain->LoadFromXML(t);
  } else if (TElXMLDOMElement* ds = FindChildElementSig(element, u"Transforms")) {
    // Policies written to the schema carry ds:Transforms; the chain writes them back in that
    // namespace, since the properties they sit in are signed.
    FTransformChain = std::make_unique<TElXMLTransformChain>(kXMLDSigNamespace);
    FTransformChain->LoadFromXML(ds);
  }
  if (TElXMLDOMElement* q = Child(element, u"SigPolicyQualifiers"))
    FSigPolicyQualifiers.LoadItems(q, u"sigpolicyqualifier",
                                   [&] { return std::make_unique<TElXMLSigPolicyQualifier>(FVersion); });
}

TElXMLDOMElement* TElXMLSignaturePolicyId::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  AppendObject(e, FSigPolicyId, document, formatter);
  if (!FTransformChain->IsEmpty()) AppendObject(e, *FTransformChain, document, formatter);
  AppendObject(e, FSigPolicyHash, document, formatter);
  if (FSigPolicyQualifiers.Count() > 0) {
    TElXMLDOMElement* w = document->CreateElementNS(FNamespaceURI, u"SigPolicyQualifiers");
    // The wrapper is not yet attached to e, so e is pushed by hand to have the qualifiers laid out
    // below it. The Pop has to follow before AppendPlain places the wrapper itself at the level of
    // e's children.
    if (formatter) formatter->Push(e);
    FSigPolicyQualifiers.SaveItems(w, u"SigPolicyQualifier", document, formatter);
    if (formatter) formatter->Pop();
    AppendPlain(e, w, formatter);
  }
  return e;
}

// Version 1.1.1 starts as implied, so a new identifier of that version is not empty. Later
// versions start with neither marker nor policy object.
TElXMLSignaturePolicyIdentifier::TElXMLSignaturePolicyIdentifier(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141), FSignaturePolicyImplied(version == XAdES_v1_1_1) {}

void TElXMLSignaturePolicyIdentifier::Clear() {
  TElXMLAdESElement::Clear();
  FSignaturePolicyId.reset();
  FSignaturePolicyImplied = FVersion == XAdES_v1_1_1;
}

bool TElXMLSignaturePolicyIdentifier::IsEmpty() const {
  // The marker is content in itself, while a policy object that was made by the getter and not
  // filled is not.
  return !(FSignaturePolicyId && !FSignaturePolicyId->IsEmpty()) && !FSignaturePolicyImplied;
}

TElXMLSignaturePolicyId* TElXMLSignaturePolicyIdentifier::GetSignaturePolicyId() {
  if (!FSignaturePolicyId) FSignaturePolicyId = std::make_unique<TElXMLSignaturePolicyId>(FVersion);
  return FSignaturePolicyId.get();
}

void TElXMLSignaturePolicyIdentifier::SetSignaturePolicyImplied(bool value) {
  FSignaturePolicyImplied = value;
  if (!value) GetSignaturePolicyId();
}

void TElXMLSignaturePolicyIdentifier::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLSignaturePolicyIdentifier*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  FSignaturePolicyImplied = s->FSignaturePolicyImplied;
  // Dropped first, so that a source without a policy object leaves none here.
  FSignaturePolicyId.reset();
  if (s->FSignaturePolicyId) GetSignaturePolicyId()->Assign(*s->FSignaturePolicyId);
}

void TElXMLSignaturePolicyIdentifier::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* id = Child(element, u"SignaturePolicyId")) GetSignaturePolicyId()->LoadFromXML(id);
  // Set directly and not through the setter, which would make an empty policy object when the
  // marker is absent. This also replaces the set flag that version 1.1.1 starts with.
  FSignaturePolicyImplied = Child(element, u"SignaturePolicyImplied") != nullptr;
}

TElXMLDOMElement* TElXMLSignaturePolicyIdentifier::SaveToXML(TElXMLDOMDocument* document,
                                                             TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  // The marker wins: a policy object held beside it is not written, though it stays in memory.
  if (FSignaturePolicyImplied) {
    AppendPlain(e, document->CreateElementNS(FNamespaceURI, u"SignaturePolicyImplied"), formatter);
  } else {
    // A policy without content writes an empty SignaturePolicyId rather than an empty identifier,
    // which no schema allows.
    AppendObject(e, *GetSignaturePolicyId(), document, formatter);
  }
  return e;
}

}  // namespace selvaro
