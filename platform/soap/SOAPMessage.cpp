/*
 * Builds and searches the element tree, and fills the fault exception.
 */
#include "platform/soap/SOAPMessage.h"

#include "security/base/SBStrUtils.h"

namespace selvaro {

ERemotableException::ERemotableException(const UString& faultString, const UString& faultCode)
    : std::runtime_error(ToUTF8(faultString)), FFaultString(faultString), FFaultCode(faultCode) {}

// The reference holds only until the next Add on this element, which may move its children.
TSoapElement& TSoapElement::Add(UString namespaceURI, UString localName, UString text) {
  Children.push_back(TSoapElement(std::move(namespaceURI), std::move(localName), std::move(text)));
  return Children.back();
}

// Looks at direct children only, not deeper; null means no match.
const TSoapElement* TSoapElement::Find(UStringView namespaceURI, UStringView localName) const {
  for (const TSoapElement& child : Children) {
    if (child.LocalName == localName && child.NamespaceURI == namespaceURI) return &child;
  }
  return nullptr;
}

}  // namespace selvaro
