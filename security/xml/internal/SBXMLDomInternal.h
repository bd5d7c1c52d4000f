// Helpers the DOM, writer and utility modules share.
#pragma once

#include <iosfwd>

#include "security/xml/SBXMLCore.h"

namespace selvaro::xmlinternal {

// Appends the character an entity or character reference stands for ("lt", "amp", "10",
// "$1F600"); any other name as "&name;".
void AppendResolvedReference(UString& out, UStringView value);

// Adds text as nodes under parent (before `before`, or at the end): runs of ordinary characters
// become text nodes; each "<" and "&" an entity reference (lt, amp), each NUL a character
// reference 0.
void InsertTextNodes(TElXMLDOMNode* parent, const UString& text, TElXMLDOMNode* before);

inline bool IsCharacterData(const TElXMLDOMNode* n) {
  int t = n->GetNodeType();
  return t == TEXT_NODE || t == CDATA_SECTION_NODE || t == COMMENT_NODE;
}

// The document's type declaration when its defaults declare namespaces (which then bind like
// written declarations); none otherwise.
inline const TElXMLDOMDocumentType* NamespaceDefaultsOf(const TElXMLDOMDocument* doc) {
  const TElXMLDOMDocumentType* dt = doc ? doc->GetDocumentType() : nullptr;
  return dt && !dt->fNSDefaults.empty() ? dt : nullptr;
}

// The reserved prefixes and namespace names, as views: compared with a name, the lengths decide
// most comparisons.
inline constexpr UStringView kXmlPrefix = u"xml";
inline constexpr UStringView kXmlnsPrefix = u"xmlns";
inline constexpr UStringView kXmlURI = kXMLNamespaceURI;
inline constexpr UStringView kXmlnsURI = kXMLNSNamespaceURI;

// A namespace declaration as a save writes it: prefix "xmlns" (the default one with no local
// name), or the default one held as an attribute named "xmlns" in no namespace (or in the
// namespace of declarations), which is written as the same "xmlns".
inline bool IsDeclaration(const TElXMLDOMAttr& a) {
  const UStringView prefix = a.PrefixRef();
  if (!prefix.empty()) return prefix == kXmlnsPrefix;
  if (UStringView(a.LocalNameRef()) != kXmlnsPrefix) return false;
  const UStringView ns = a.NamespaceURIRef();
  return ns.empty() || ns == kXmlnsURI;
}
// The prefix a declaration binds (empty for the default namespace).
inline UStringView DeclaredPrefix(const TElXMLDOMAttr& a) {
  return a.PrefixRef().empty() ? UStringView() : UStringView(a.LocalNameRef());
}

// Destroys a node wherever it is: unlinked from its parent or its element first.
void DestroyAnywhere(TElXMLDOMNode* node);

// Everything from the stream's position to its end.
ByteArray ReadStreamToEnd(std::istream& stream);

}  // namespace selvaro::xmlinternal
