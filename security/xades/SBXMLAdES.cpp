#include "security/xades/SBXMLAdES.h"

#include "security/base/SBStrUtils.h"
#include "security/base/SBUnicode.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {

namespace {

const char16_t* const kNamespacePaths[] = {u"/01903/v1.1.1#", u"/01903/v1.2.2#", u"/01903/v1.3.2#", u"/01903/v1.4.1#"};

}  // namespace

TSBXAdESVersion GetXAdESVersion(UStringView namespaceURI) {
  for (uint8_t v = 0; v < 4; ++v)
    if (namespaceURI == UString(kXAdESURIRoot) + kNamespacePaths[v]) return static_cast<TSBXAdESVersion>(v);
  return XAdES_v1_1_1;
}

UString GetXAdESNamespaceURI(TSBXAdESVersion version, bool v141) {
  switch (version) {
    case XAdES_v1_2_2: return UString(kXAdESURIRoot) + kNamespacePaths[1];
    case XAdES_v1_3_2: return UString(kXAdESURIRoot) + kNamespacePaths[2];
    case XAdES_v1_4_1: return UString(kXAdESURIRoot) + kNamespacePaths[v141 ? 3 : 2];
    default: return UString(kXAdESURIRoot) + kNamespacePaths[0];
  }
}

UString GetXAdESReferenceType(TSBXAdESVersion version) {
  switch (version) {
    case XAdES_v1_2_2: return UString(kXAdESURIRoot) + u"/01903/v1.2.2#SignedProperties";
    case XAdES_v1_3_2:
    case XAdES_v1_4_1: return UString(kXAdESURIRoot) + u"/01903#SignedProperties";
    default: return UString(kXAdESURIRoot) + u"/01903/v1.1.1#SignedProperties";
  }
}

bool IsExtendedXAdESForm(TSBXAdESForm form) { return form >= XAdES_E_BES && form <= XAdES_E_A; }

TSBXAdESForm XAdESFormToExtendedForm(TSBXAdESForm form) {
  switch (form) {
    case XAdES:
    case XAdES_EPES: return XAdES_E_EPES;
    case XAdES_BES: return XAdES_E_BES;
    case XAdES_T: return XAdES_E_T;
    case XAdES_C: return XAdES_E_C;
    case XAdES_X: return XAdES_E_X;
    case XAdES_X_L: return XAdES_E_X_L;
    case XAdES_A: return XAdES_E_A;
    default: return form;
  }
}

TSBXAdESForm XAdESFormToStandardForm(TSBXAdESForm form) {
  switch (form) {
    case XAdES_E_BES: return XAdES_BES;
    case XAdES_E_EPES: return XAdES_EPES;
    case XAdES_E_T: return XAdES_T;
    case XAdES_E_C: return XAdES_C;
    case XAdES_E_X: return XAdES_X;
    case XAdES_E_X_Long:
    case XAdES_E_X_L: return XAdES_X_L;
    case XAdES_E_A: return XAdES_A;
    default: return form;
  }
}

bool XAdESFormGreaterThan(TSBXAdESForm a, TSBXAdESForm b) {
  return XAdESFormToExtendedForm(a) > XAdESFormToExtendedForm(b);
}

bool XAdESFormGreaterOrEqual(TSBXAdESForm a, TSBXAdESForm b) {
  TSBXAdESForm e = XAdESFormToExtendedForm(b);
  if (e == XAdES_E_X_L) e = XAdES_E_X_Long;
  return XAdESFormToExtendedForm(a) >= e;
}

void RaiseXAdESError(int32_t code, const char* message) { throw EElXMLAdESError(code, message); }

void RaiseXAdESIndexError(int32_t index) {
  throw EElXMLAdESError(SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS, FormatErrorMessage("Index out of bounds (%d).", {index}));
}

void ForEachChildElement(const TElXMLDOMElement* element,
                         const std::function<void(TElXMLDOMElement*, const UString& lowerName)>& visit) {
  if (!element) return;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c;) {
    // The next sibling is taken first: a visitor may not remove c, but must not lose the walk either.
    TElXMLDOMNode* next = c->GetNextSibling();
    if (c->GetNodeType() == ELEMENT_NODE) {
      auto* e = static_cast<TElXMLDOMElement*>(c);
      visit(e, StringToLower(e->LocalNameRef()));
    }
    c = next;
  }
}

TElXMLAdESElement::TElXMLAdESElement(TSBXAdESVersion version, UString name, bool v141)
    : FName(std::move(name)), FNamespaceURI(GetXAdESNamespaceURI(version, v141)), FVersion(version) {}

void TElXMLAdESElement::Assign(const TElXMLAdESElement& source) { FName = source.FName; }

void TElXMLAdESElement::LoadHead(TElXMLDOMElement* element) {
  Clear();
  if (!element) RaiseXAdESError(SB_XADES_ERROR_NO_ELEMENT, "No XML element available.");
  if (!StringEqualsIgnoreCase(element->LocalNameRef(), FName) || element->NamespaceURIRef() != FNamespaceURI)
    RaiseXAdESError(SB_XADES_ERROR_INVALID_ELEMENT, "Invalid XML element.");
  FXMLElement = element;
}

TElXMLDOMElement* TElXMLAdESElement::SaveHead(TElXMLDOMDocument* document) {
  if (!document) RaiseXAdESError(SB_XADES_ERROR_NO_DOCUMENT, "No XML document available.");
  FXMLElement = document->CreateElementNS(FNamespaceURI, FName);
  return FXMLElement;
}

TElXMLDOMElement* TElXMLAdESElement::Child(const TElXMLDOMElement* element, UStringView name) const {
  return FindChildElementXAdES(element, name, FNamespaceURI);
}

TElXMLDOMElement* TElXMLAdESElement::OnlyChild(const TElXMLDOMElement* element, UStringView name) const {
  TElXMLDOMElement* first = Child(element, name);
  if (!first) return nullptr;
  // Names compared as Child compares them, so that no spelling it takes escapes the check.
  const UString lower = WideLowerCase(name);
  for (TElXMLDOMNode* c = first->GetNextSibling(); c; c = c->GetNextSibling()) {
    if (c->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(c);
    if (e->NamespaceURIRef() == FNamespaceURI && WideLowerCase(e->LocalNameRef()) == lower)
      RaiseXAdESError(SB_XADES_ERROR_INVALID_ELEMENT, "Invalid XML element.");
  }
  return first;
}

TElXMLDOMElement* TElXMLAdESElement::AppendTextChild(TElXMLDOMElement* parent, UStringView name, const UString& text,
                                                     TElXMLCustomFormatter* formatter) const {
  TElXMLDOMElement* e = parent->GetOwnerDocument()->CreateElementNS(FNamespaceURI, name);
  if (formatter) {
    formatter->AppendElementWithText(parent, e, text, ttNormal);
  } else {
    AddTextToXMLElement(text, e);
    parent->AppendChild(e);
  }
  return e;
}

void TElXMLAdESElement::AppendObject(TElXMLDOMElement* parent, TElXMLCustomElement& child,
                                     TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (formatter) {
    formatter->AppendElement(parent, &child, document);
    return;
  }
  TElXMLDOMElement* e = child.SaveToXML(document, nullptr);
  if (e) parent->AppendChild(e);
}

void TElXMLAdESElement::AppendPlain(TElXMLDOMElement* parent, TElXMLDOMElement* child,
                                    TElXMLCustomFormatter* formatter) {
  if (formatter) formatter->AppendElement(parent, child);
  else parent->AppendChild(child);
}

}  // namespace selvaro
