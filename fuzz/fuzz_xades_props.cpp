// The XAdES qualifying properties on arbitrary XML. The first QualifyingProperties element of a
// XAdES namespace is loaded into the model (a number too large for the big-number type is refused
// with the math error, which stands outside our error family); what loads saves (as read), and the
// saved element loads to a model that saves to the same bytes (save -> load -> save is stable) and
// keeps its form. Every
// time-stamp token decodes or is refused, and one that decodes is checked against the data its
// Include (HashDataInfo) children name, which may only raise our own errors. A ds:Signature in the input is loaded with the XAdES
// verifier, which gathers and checks its tokens.
#include <cstddef>
#include <cstdint>

#include "FuzzDriver.h"
#include "security/pki/SBTSPInfo.h"
#include "security/xades/SBXAdES.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSigner.h"

using namespace selvaro;

namespace {

bool IsXAdESNamespace(const UString& ns) {
  for (auto v : {XAdES_v1_1_1, XAdES_v1_2_2, XAdES_v1_3_2, XAdES_v1_4_1})
    if (ns == GetXAdESNamespaceURI(v, true)) return true;
  return false;
}

TElXMLDOMElement* FindFirst(TElXMLDOMDocument& doc, UStringView localName, bool xades) {
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(n);
    if (e->LocalNameRef() != localName) continue;
    if (xades ? IsXAdESNamespace(e->NamespaceURIRef()) : e->NamespaceURIRef() == kXMLDSigNamespace) return e;
  }
  return nullptr;
}

TSBXAdESForm FormOf(TElXMLQualifyingProperties& qp) {
  if (!qp.HasUnsignedProperties() || !qp.GetUnsignedProperties()->HasUnsignedSignatureProperties()) return XAdES;
  return qp.GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetXAdESForm();
}

ByteArray Saved(TElXMLQualifyingProperties& qp) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* saved = qp.SaveToXML(&doc);
  doc.AppendChild(saved);
  // Written as read, the properties take prefixes their ancestors declared: out of their place
  // they declare them themselves.
  saved->SetAbsentNS(true);
  ByteArray bytes;
  doc.SaveToBuffer(bytes);
  return bytes;
}

void CheckTokens(TElXMLCustomTimestampList* list) {
  for (int32_t i = 0; list && i < list->Count(); ++i) {
    auto* timestamp = dynamic_cast<TElXMLGenericTimestamp*>(list->GetTimestamp(i));
    if (!timestamp) continue;
    for (int32_t k = 0; k < timestamp->GetTimestampInfoCount(); ++k) {
      std::unique_ptr<TElClientTSPInfo> info = timestamp->GetTimestampInfo(k);
      if (!info) continue;
      try {
        timestamp->CheckTimestamp(info.get());
      } catch (const ERadadeRadizavoError&) {
      }
    }
  }
}

void Properties(TElXMLDOMElement* element) {
  const TSBXAdESVersion version = GetXAdESVersion(element->NamespaceURIRef());
  TElXMLQualifyingProperties qp(version);
  try {
    qp.LoadFromXML(element);
  } catch (const ERadadeRadizavoError&) {
    return;
  } catch (const EElMathException&) {
    return;
  }
  if (qp.HasUnsignedProperties() && qp.GetUnsignedProperties()->HasUnsignedSignatureProperties()) {
    for (TElXMLCustomTimestampList* list : qp.GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetTimestampLists())
      CheckTokens(list);
  }
  ByteArray first;
  try {
    first = Saved(qp);
  } catch (const ERadadeRadizavoError&) {
    return;  // content loaded that the writer cannot put into a document
  }
  TElXMLDOMDocument doc;
  TElXMLQualifyingProperties again(version), third(version);
  try {
    doc.LoadFromBuffer(first);
    again.LoadFromXML(doc.GetDocumentElement());
  } catch (const ERadadeRadizavoError&) {
    fuzz::Fail("saved properties do not load again");
  }
  ByteArray second;
  try {
    second = Saved(again);
  } catch (const ERadadeRadizavoError&) {
    fuzz::Fail("reloaded properties do not save");
  }
  if (second != first) fuzz::Fail("reloaded properties save differently");
  TElXMLDOMDocument doc2;
  doc2.LoadFromBuffer(second);
  third.LoadFromXML(doc2.GetDocumentElement());
  if (FormOf(third) != FormOf(again)) fuzz::Fail("a resave changes the form");
}

void Signature(TElXMLDOMElement* element) {
  TElXMLVerifier loader;
  TElXAdESVerifier xades;
  loader.SetXAdESProcessor(&xades);
  try {
    loader.Load(element);
  } catch (const ERadadeRadizavoError&) {
    return;
  } catch (const EElMathException&) {
    return;
  }
  TElXMLQualifyingProperties* qp = xades.GetQualifyingProperties();
  if (!qp || !qp->HasUnsignedProperties() || !qp->GetUnsignedProperties()->HasUnsignedSignatureProperties()) return;
  TElXMLUnsignedSignatureProperties* usp = qp->GetUnsignedProperties()->GetUnsignedSignatureProperties();
  for (TElXMLCustomTimestampList* list : {usp->GetSignatureTimestamps(), usp->GetArchiveTimestamps()}) {
    for (int32_t i = 0; list && i < list->Count(); ++i) {
      auto* timestamp = dynamic_cast<TElXMLGenericTimestamp*>(list->GetTimestamp(i));
      if (!timestamp) continue;
      std::unique_ptr<TElClientTSPInfo> info = timestamp->GetTimestampInfo();
      try {
        xades.CheckTimestamp(*timestamp, info.get());
      } catch (const ERadadeRadizavoError&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Guarded([&] {
    TElXMLDOMDocument doc;
    doc.SetRefuseDocType(true);
    try {
      doc.LoadFromBuffer(ByteSpan(data, size));
    } catch (const ERadadeRadizavoError&) {
      return;
    }
    if (TElXMLDOMElement* e = FindFirst(doc, u"QualifyingProperties", true)) Properties(e);
    if (TElXMLDOMElement* e = FindFirst(doc, u"Signature", false)) Signature(e);
  });
  return 0;
}
