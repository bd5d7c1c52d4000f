// The SOAP client's view of a message body: a tree of namespace-qualified elements with text,
// and the errors the SOAP layer raises.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "security/base/SBTypes.h"

namespace selvaro {

// A SOAP fault answered by the server. what() is the fault string in UTF-8.
class ERemotableException : public std::runtime_error {
 public:
  ERemotableException(const UString& faultString, const UString& faultCode);
  const UString& FaultString() const noexcept { return FFaultString; }
  const UString& FaultCode() const noexcept { return FFaultCode; }

 private:
  UString FFaultString;
  UString FFaultCode;
};

// A response that is not a readable SOAP message for the call that was made.
class ESOAPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One element of a request or response body. Elements hold either text or child elements;
// Nil marks an element sent with xsi:nil="true".
struct TSoapElement {
  UString NamespaceURI;
  UString LocalName;
  UString Text;
  bool Nil = false;
  std::vector<TSoapElement> Children;

  TSoapElement() = default;
  TSoapElement(UString namespaceURI, UString localName, UString text = UString())
      : NamespaceURI(std::move(namespaceURI)), LocalName(std::move(localName)), Text(std::move(text)) {}

  // Appends a child and returns it.
  TSoapElement& Add(UString namespaceURI, UString localName, UString text = UString());
  // The first child with this namespace and local name, or none.
  const TSoapElement* Find(UStringView namespaceURI, UStringView localName) const;
};

}  // namespace selvaro
