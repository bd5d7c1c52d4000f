#include "security/xades/SBXMLAdESPolicy.h"

namespace selvaro {

TElXMLSignaturePolicyId::TElXMLSignaturePolicyId(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141),
      FSigPolicyId(version, u"SigPolicyId"),
      FSigPolicyHash(version, u"SigPolicyHash"),
      FTransforms(version, u"Transforms") {}

void TElXMLSignaturePolicyId::Clear() {
  TElXMLAdESElement::Clear();
  FSigPolicyId.Clear();
  FSigPolicyHash.Clear();
  FSigPolicyQualifiers.Clear();
  FTransforms.Clear();
  FTransforms.SetName(u"Transforms");
}

int32_t TElXMLSignaturePolicyId::TransformCount() const {
  int32_t n = 0;
  if (TElXMLDOMNode* t = FTransforms.GetValue())
    for (TElXMLDOMNode* c = t->GetFirstChild(); c; c = c->GetNextSibling())
      if (c->GetNodeType() == ELEMENT_NODE && c->GetLocalName() == u"Transform" &&
          c->GetNamespaceURI() == kXMLDSigNamespace)
        ++n;
  return n;
}

bool TElXMLSignaturePolicyId::IsEmpty() const {
  return FSigPolicyId.IsEmpty() && FSigPolicyHash.IsEmpty() && FSigPolicyQualifiers.Count() == 0 &&
         TransformCount() == 0;
}

void TElXMLSignaturePolicyId::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLSignaturePolicyId*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  FSigPolicyId.Assign(s->FSigPolicyId);
  FSigPolicyHash.Assign(s->FSigPolicyHash);
  FSigPolicyQualifiers.Assign(s->FSigPolicyQualifiers, FVersion);
  FTransforms.Assign(s->FTransforms);
}

void TElXMLSignaturePolicyId::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* id = Child(element, u"SigPolicyId")) FSigPolicyId.LoadFromXML(id);
  if (TElXMLDOMElement* h = Child(element, u"SigPolicyHash")) FSigPolicyHash.LoadFromXML(h);
  if (TElXMLDOMElement* t = Child(element, u"Transforms")) {
    FTransforms.LoadFromXML(t);
  } else if (TElXMLDOMElement* ds = FindChildElementSig(element, u"Transforms")) {
    // Policies written to the schema carry ds:Transforms; kept whole (without a name the element
    // is written back as it came), so that a resave does not lose them.
    FTransforms.SetName(UString());
    FTransforms.SetValue(ds);
  }
  if (TElXMLDOMElement* q = Child(element, u"SigPolicyQualifiers"))
    FSigPolicyQualifiers.LoadItems(q, u"sigpolicyqualifier",
                                   [&] { return std::make_unique<TElXMLSigPolicyQualifier>(FVersion); });
}

TElXMLDOMElement* TElXMLSignaturePolicyId::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  AppendObject(e, FSigPolicyId, document, formatter);
  if (TransformCount() > 0) AppendObject(e, FTransforms, document, formatter);
  AppendObject(e, FSigPolicyHash, document, formatter);
  if (FSigPolicyQualifiers.Count() > 0) {
    TElXMLDOMElement* w = document->CreateElementNS(FNamespaceURI, u"SigPolicyQualifiers");
    if (formatter) formatter->Push(e);
    FSigPolicyQualifiers.SaveItems(w, u"SigPolicyQualifier", document, formatter);
    if (formatter) formatter->Pop();
    AppendPlain(e, w, formatter);
  }
  return e;
}

TElXMLSignaturePolicyIdentifier::TElXMLSignaturePolicyIdentifier(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141), FSignaturePolicyImplied(version == XAdES_v1_1_1) {}

void TElXMLSignaturePolicyIdentifier::Clear() {
  TElXMLAdESElement::Clear();
  FSignaturePolicyId.reset();
  FSignaturePolicyImplied = FVersion == XAdES_v1_1_1;
}

bool TElXMLSignaturePolicyIdentifier::IsEmpty() const {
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
  FSignaturePolicyId.reset();
  if (s->FSignaturePolicyId) GetSignaturePolicyId()->Assign(*s->FSignaturePolicyId);
}

void TElXMLSignaturePolicyIdentifier::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* id = Child(element, u"SignaturePolicyId")) GetSignaturePolicyId()->LoadFromXML(id);
  FSignaturePolicyImplied = Child(element, u"SignaturePolicyImplied") != nullptr;
}

TElXMLDOMElement* TElXMLSignaturePolicyIdentifier::SaveToXML(TElXMLDOMDocument* document,
                                                             TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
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
