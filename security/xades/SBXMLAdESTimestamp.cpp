#include "security/xades/SBXMLAdESTimestamp.h"

#include "security/base/SBStrUtils.h"

namespace selvaro {

void TElXMLInclude::Clear() {
  TElXMLAdESElement::Clear();
  FURI.clear();
  FURIData.clear();
  FURINode = nullptr;
  FReferencedData = false;
}

void TElXMLInclude::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  UString rd = StringToLower(StringTrim(element->GetAttribute(u"referencedData")));
  FReferencedData = rd == u"true" || rd == u"1";
  FURI = element->GetAttribute(u"URI");
  if (FURI.empty()) FURI = element->GetAttribute(u"uri");
}

TElXMLDOMElement* TElXMLInclude::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* /*formatter*/) {
  TElXMLDOMElement* e = SaveHead(document);
  e->SetAttribute(u"URI", FURI);
  if (FReferencedData) {
    e->SetAttribute(u"referencedData", u"true");
  } else if (FURINode && FURINode->GetNodeType() == ELEMENT_NODE && FURINode->GetNamespaceURI() == kXMLDSigNamespace &&
             StringToLower(FURINode->GetLocalName()) == u"reference") {
    e->SetAttribute(u"referencedData", u"false");
  }
  return e;
}

void TElXMLGenericTimestamp::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FCanonicalizationMethod = xcmCanon;
  FEncapsulatedTimestamps.Clear();
  FXMLTimestamps.Clear();
  FIncludes.Clear();
}

bool TElXMLGenericTimestamp::IsEmpty() const {
  return FID.empty() && FEncapsulatedTimestamps.Count() == 0 && FXMLTimestamps.Count() == 0 && FIncludes.Count() == 0;
}

void TElXMLGenericTimestamp::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  if (TElXMLDOMElement* c = FindChildElementSig(element, u"CanonicalizationMethod"))
    FCanonicalizationMethod = URIToCanonicalizationMethod(c->GetAttribute(u"Algorithm"));
  // Items live in the time-stamp's namespace without the 1.4.1 flag.
  ForEachChildElement(element, [&](TElXMLDOMElement* c, const UString& lower) {
    if (lower == u"include") {
      auto item = std::make_unique<TElXMLInclude>(FVersion);
      item->LoadFromXML(c);
      FIncludes.Add(std::move(item));
    } else if (lower == u"encapsulatedtimestamp") {
      auto item = std::make_unique<TElXMLEncapsulatedPKIData>(FVersion, u"EncapsulatedTimeStamp");
      item->LoadFromXML(c);
      FEncapsulatedTimestamps.Add(std::move(item));
    } else if (lower == u"xmltimestamp") {
      auto item = std::make_unique<TElXMLAnyType>(FVersion, u"XMLTimeStamp");
      item->LoadFromXML(c);
      FXMLTimestamps.Add(std::move(item));
    }
  });
}

TElXMLDOMElement* TElXMLGenericTimestamp::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  for (int32_t i = 0; i < FIncludes.Count(); ++i) AppendObject(e, *FIncludes.GetItem(i), document, formatter);
  TElXMLDOMElement* cm = document->CreateElementNS(kXMLDSigNamespace, u"CanonicalizationMethod");
  cm->SetAttribute(u"Algorithm", CanonicalizationMethodToURI(FCanonicalizationMethod));
  AppendPlain(e, cm, formatter);
  for (int32_t i = 0; i < FEncapsulatedTimestamps.Count(); ++i) {
    TElXMLEncapsulatedPKIData* t = FEncapsulatedTimestamps.GetItem(i);
    if (t->IsEmpty()) continue;
    t->SetName(u"EncapsulatedTimeStamp");
    AppendObject(e, *t, document, formatter);
  }
  for (int32_t i = 0; i < FXMLTimestamps.Count(); ++i) {
    TElXMLAnyType* t = FXMLTimestamps.GetItem(i);
    if (t->IsEmpty()) continue;
    t->SetName(u"XMLTimeStamp");
    AppendObject(e, *t, document, formatter);
  }
  return e;
}

void LoadTimestamp(TElXMLCustomTimestampList& list, TElXMLDOMElement* element, TSBXAdESVersion version,
                   const UString& name) {
  if (version > XAdES_v1_4_1) RaiseXAdESError(SB_XADES_ERROR_VERSION_NOT_SUPPORTED, "XAdES version not supported.");
  bool v141 = false;
  if (version >= XAdES_v1_3_2 && element &&
      (name == u"ArchiveTimeStamp" || name == u"SigAndRefsTimeStampV2" || name == u"RefsOnlyTimeStampV2"))
    v141 = element->NamespaceURIRef() == GetXAdESNamespaceURI(XAdES_v1_4_1, true);
  auto ts = std::make_unique<TElXMLGenericTimestamp>(version, name, v141);
  ts->LoadFromXML(element);
  list.Add(std::move(ts));
}

void SaveTimestamps(TElXMLCustomTimestampList& list, TElXMLDOMElement* parent, const UString& name,
                    TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    list.GetItem(i)->SetName(name);
    TElXMLAdESElement::AppendObject(parent, *list.GetItem(i), document, formatter);
  }
}

}  // namespace selvaro
