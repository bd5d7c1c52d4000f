/*
 * Writes a TSoapElement tree as the UTF-8 bytes of a SOAP 1.1 envelope and reads a received
 * envelope back into such a tree. Writing checks the text first, then numbers the namespaces in a
 * prefix table, declares them on the Envelope and names the body's elements from that same table.
 * Reading steps from the Envelope past an optional Header to the Body, then raises its Fault or
 * converts its content recursively. Each call works on its own document, so no state is shared
 * between calls.
 */
#include "platform/soap/SOAPEnvelope.h"

#include <cstdio>
#include <string>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {

namespace {

constexpr char16_t kXMLNSNamespace[] = u"http://www.w3.org/2000/xmlns/";
// Recognised only to give a SOAP 1.2 answer its own error message; it is refused all the same.
constexpr char16_t kSOAP12EnvelopeNamespace[] = u"http://www.w3.org/2003/05/soap-envelope";

// ---- writing

struct TPrefixTable {
  // Distinct and non-empty, in order of first appearance. Collect must finish before names are
  // built, because a position here is a prefix.
  std::vector<UString> Namespaces;  // index + 1 is the prefix number

  // Visits a parent before its children and adds a namespace only while Prefix finds none for it:
  // elements in A, B, A give A the prefix ns1 and B ns2.
  void Collect(const TSoapElement& element) {
    if (!element.NamespaceURI.empty() && Prefix(element.NamespaceURI).empty()) {
      Namespaces.push_back(element.NamespaceURI);
    }
    for (const TSoapElement& child : element.Children) Collect(child);
  }
  // Returns an empty string for the empty namespace, which is never collected; BuildElement then
  // writes the bare local name.
  UString Prefix(UStringView namespaceURI) const {
    for (size_t i = 0; i < Namespaces.size(); ++i) {
      if (Namespaces[i] == namespaceURI) {
        const std::string number = std::to_string(i + 1);
        // Decimal digits are ASCII, so widening them one by one gives valid UTF-16.
        return u"ns" + UString(number.begin(), number.end());
      }
    }
    return UString();
  }
};

// The returned element is not yet in the tree; the caller appends it. Prefixes must come from a
// table collected over the same body, or a qualified element would lose its prefix.
TElXMLDOMElement* BuildElement(TElXMLDOMDocument& document, const TPrefixTable& prefixes, const TSoapElement& source) {
  const UString prefix = prefixes.Prefix(source.NamespaceURI);
  TElXMLDOMElement* element = document.CreateElementNS(
      source.NamespaceURI, prefix.empty() ? source.LocalName : prefix + u":" + source.LocalName);
  // Nil wins over children, and children over text: an element with both children and text is
  // written without its text.
  if (source.Nil) {
    element->SetAttributeNS(kXMLSchemaInstanceNamespace, u"xsi:nil", u"true");
  } else if (!source.Children.empty()) {
    for (const TSoapElement& child : source.Children) {
      element->AppendChild(BuildElement(document, prefixes, child), true);
    }
  } else if (!source.Text.empty()) {
    // The writer sends a carriage return as a character reference, so that it reads back as one.
    element->AppendChild(document.CreateTextNode(source.Text), true);
  }
  return element;
}

// XML 1.0 cannot carry C0 controls other than TAB, LF and CR, lone surrogates, U+FFFE or
// U+FFFF, not even as character references; such a request is refused rather than sent broken.
void CheckCharacters(const TSoapElement& element) {
  const UString& text = element.Text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    bool legal = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c < 0xD800) || (c >= 0xE000 && c <= 0xFFFD);
    // Surrogates fail the range test above, so a high one passes only with a low one right after
    // it, and both are consumed: D83D DE00 is accepted, D83D followed by "A" is refused as U+D83D.
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      legal = true;
      ++i;
    }
    if (!legal) {
      char code[8];
      std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
      throw ESOAPError("The value of " + ToUTF8(element.LocalName) + " holds the character U+" + code +
                       ", which XML cannot carry");
    }
  }
  for (const TSoapElement& child : element.Children) CheckCharacters(child);
}

// Searches the whole tree, since xsi:nil may be written at any depth while its prefix is declared
// once, on the Envelope.
bool HasNil(const TSoapElement& element) {
  if (element.Nil) return true;
  for (const TSoapElement& child : element.Children) {
    if (HasNil(child)) return true;
  }
  return false;
}

// ---- reading

bool IsElement(const TElXMLDOMNode* node) { return node->GetNodeType() == ELEMENT_NODE; }

// Steps over white space, comments and other non-element nodes, so an indented response reads like
// a compact one.
const TElXMLDOMElement* FirstChildElement(const TElXMLDOMNode* parent) {
  for (const TElXMLDOMNode* node = parent->GetFirstChild(); node; node = node->GetNextSibling()) {
    if (IsElement(node)) return static_cast<const TElXMLDOMElement*>(node);
  }
  return nullptr;
}

const TElXMLDOMElement* NextSiblingElement(const TElXMLDOMNode* node) {
  for (node = node->GetNextSibling(); node; node = node->GetNextSibling()) {
    if (IsElement(node)) return static_cast<const TElXMLDOMElement*>(node);
  }
  return nullptr;
}

// Compares the namespace rather than the prefix, so the server may choose any prefix for the
// envelope's elements.
bool Is(const TElXMLDOMElement* element, UStringView namespaceURI, UStringView localName) {
  return element->LocalNameRef() == localName && element->NamespaceURIRef() == namespaceURI;
}

// "true" and "1" are the two XML Schema spellings of true; an attribute named nil outside the xsi
// namespace does not count.
bool IsNil(const TElXMLDOMElement* element) {
  const TElXMLDOMAttr* attribute = element->GetAttributeNodeNS(kXMLSchemaInstanceNamespace, u"nil");
  if (!attribute) return false;
  const UString value = StringTrim(attribute->GetNodeValue());
  return value == u"true" || value == u"1";
}

// The document model keeps a name whose prefix nothing declares, in no namespace; a SOAP message
// must be namespace-well-formed, so such a response is refused rather than read under a guess.
void CheckName(const TElXMLDOMElement* element) {
  const UString& prefix = element->PrefixRef();
  const UString name = prefix.empty() ? element->LocalNameRef() : prefix + u":" + element->LocalNameRef();
  // The lenient reader takes any XML name; a local name or prefix that is no NCName ("b:5x")
  // could never be written back, so it is no qualified name either.
  if (!IsXMLNCName(element->LocalNameRef()) || (!prefix.empty() && !IsXMLNCName(prefix))) {
    throw ESOAPError("The response element name \"" + ToUTF8(name) + "\" is not a qualified name");
  }
  // An element without a prefix may be in no namespace; only a prefix that resolved to nothing is
  // an error.
  if (!prefix.empty() && element->NamespaceURIRef().empty()) {
    throw ESOAPError("The response uses the undeclared prefix \"" + ToUTF8(prefix) + "\"");
  }
}

TSoapElement ConvertElement(const TElXMLDOMElement* element) {
  CheckName(element);
  TSoapElement result(element->NamespaceURIRef(), element->LocalNameRef());
  result.Nil = IsNil(element);
  for (const TElXMLDOMElement* child = FirstChildElement(element); child; child = NextSiblingElement(child)) {
    result.Children.push_back(ConvertElement(child));
  }
  // Only a leaf keeps text, so the white space between child elements does not end up in the
  // result.
  if (result.Children.empty()) result.Text = element->GetTextContent();
  return result;
}

// faultcode and faultstring are unqualified in SOAP 1.1; some servers qualify them anyway.
UString FaultPart(const TElXMLDOMElement* fault, UStringView localName) {
  // The first match wins; a missing part gives an empty string, so an incomplete fault is still
  // raised as a fault.
  for (const TElXMLDOMElement* child = FirstChildElement(fault); child; child = NextSiblingElement(child)) {
    if (child->LocalNameRef() == localName &&
        (child->NamespaceURIRef().empty() || child->NamespaceURIRef() == kSOAPEnvelopeNamespace)) {
      return child->GetTextContent();
    }
  }
  return UString();
}

}  // namespace

// The check runs before any node is created, so a refused body produces no output.
ByteArray WriteSOAPEnvelope(const TSoapElement& body) {
  CheckCharacters(body);
  TPrefixTable prefixes;
  prefixes.Collect(body);

  TElXMLDOMDocument document;
  document.SetWriteBOM(false);
  TElXMLDOMElement* envelope = document.CreateElementNS(kSOAPEnvelopeNamespace, u"soap:Envelope");
  document.AppendChild(envelope);
  // The fixed prefix cannot clash with the body's, which are all "ns" and a number.
  envelope->SetAttributeNS(kXMLNSNamespace, u"xmlns:soap", kSOAPEnvelopeNamespace);
  if (HasNil(body)) envelope->SetAttributeNS(kXMLNSNamespace, u"xmlns:xsi", kXMLSchemaInstanceNamespace);
  for (const UString& namespaceURI : prefixes.Namespaces) {
    envelope->SetAttributeNS(kXMLNSNamespace, u"xmlns:" + prefixes.Prefix(namespaceURI), namespaceURI);
  }
  TElXMLDOMElement* bodyElement = document.CreateElementNS(kSOAPEnvelopeNamespace, u"soap:Body");
  envelope->AppendChild(bodyElement, true);
  bodyElement->AppendChild(BuildElement(document, prefixes, body), true);

  ByteArray out;
  document.SaveToBuffer(out, xcmNone, u"UTF-8");
  return out;
}

TSoapElement ReadSOAPEnvelope(ByteSpan data) {
  TElXMLDOMDocument document;
  try {
    document.LoadFromBuffer(data);
  } catch (const ERadadeRadizavoError& e) {
    // Only the reader's own refusals: anything else is no verdict on the response.
    throw ESOAPError(std::string("The response is not well-formed XML: ") + e.what());
  }
  if (document.GetDocumentType()) {
    throw ESOAPError("The response carries a document type declaration, which SOAP forbids");
  }
  const TElXMLDOMElement* envelope = document.GetDocumentElement();
  if (!envelope || envelope->LocalNameRef() != u"Envelope") {
    throw ESOAPError("The response is not a SOAP envelope");
  }
  if (envelope->NamespaceURIRef() != kSOAPEnvelopeNamespace) {
    if (envelope->NamespaceURIRef() == kSOAP12EnvelopeNamespace) {
      throw ESOAPError("The response is a SOAP 1.2 envelope; the service speaks SOAP 1.1");
    }
    throw ESOAPError("The response envelope has the namespace \"" + ToUTF8(envelope->NamespaceURIRef()) +
                     "\", not SOAP 1.1's");
  }
  const TElXMLDOMElement* body = FirstChildElement(envelope);
  // A Header is optional and skipped unread; any other element ahead of the Body makes the
  // response fail the next test.
  if (body && Is(body, kSOAPEnvelopeNamespace, u"Header")) body = NextSiblingElement(body);
  if (!body || !Is(body, kSOAPEnvelopeNamespace, u"Body")) {
    throw ESOAPError("The response envelope has no Body");
  }
  const TElXMLDOMElement* content = FirstChildElement(body);
  if (!content) throw ESOAPError("The response body is empty");
  // Tested before conversion so that a fault never returns as an ordinary result; THTTPRIO::Invoke
  // relies on the exception type to tell a fault from other error bodies.
  if (Is(content, kSOAPEnvelopeNamespace, u"Fault")) {
    throw ERemotableException(FaultPart(content, u"faultstring"), StringTrim(FaultPart(content, u"faultcode")));
  }
  return ConvertElement(content);
}

}  // namespace selvaro
