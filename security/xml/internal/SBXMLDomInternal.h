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

// Destroys a node wherever it is: unlinked from its parent or its element first.
void DestroyAnywhere(TElXMLDOMNode* node);

// Everything from the stream's position to its end.
ByteArray ReadStreamToEnd(std::istream& stream);

}  // namespace selvaro::xmlinternal
