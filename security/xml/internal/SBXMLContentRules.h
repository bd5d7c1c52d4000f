// The rules the leaves of a tree keep for it to read back as it stands, whatever the charset it
// is written in: what comments, processing instructions, text, values and references may hold.
// The plain save and canonical output ask them alike, so that what one refuses the other refuses
// with the same message (XMLUnwritable's).
#pragma once

#include <string>

#include "security/xml/SBXMLCore.h"

namespace selvaro::xmlinternal {

// Raw text (a comment, an instruction, a CDATA section, a literal) holds only characters XML
// allows, each surrogate in a pair.
void XMLCheckRawChars(UStringView text, const TElXMLDOMNode* node);
// The unit at s[i] of text or a value cannot stand in a document (a control character other than
// tab, line feed and CR; half a pair; U+FFFE or U+FFFF): raises naming it. A CDATA section names it
// as its raw text does.
[[noreturn]] void XMLUnwritableUnit(UStringView s, size_t i, const TElXMLDOMNode* node);
// The unit at s[i] of text or a value is one XMLUnwritableUnit refuses (a low surrogate is
// judged by the unit before it, a high one by the unit after it).
inline bool IsUnwritableUnit(UStringView s, size_t i) {
  const char16_t c = s[i];
  if (c < 0x20) return c != u'\t' && c != u'\n' && c != u'\r';
  if (c < 0xD800 || (c >= 0xE000 && c < 0xFFFE)) return false;
  if (c >= 0xFFFE) return true;
  if (c < 0xDC00) return i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF;
  return i == 0 || s[i - 1] < 0xD800 || s[i - 1] > 0xDBFF;
}
// Text or a value (escaped where it is written) holds only units that can stand in a document.
void XMLCheckTextChars(UStringView text, const TElXMLDOMNode* node);
// The same for a value the tree does not hold as a node (a declaration a save adds), raising
// with "Cannot save the <what>: ..." as XMLUnwritableAs.
void XMLCheckTextCharsAs(UStringView text, const std::string& what);

// A comment's text: no "--", no "-" at the end, no CR, only XML characters.
void XMLCheckComment(UStringView value, const TElXMLDOMNode& node);
// An instruction: its target an XML name without a colon and not "xml", its data without "?>" or
// a CR, only XML characters.
void XMLCheckProcessingInstruction(const TElXMLDOMProcessingInstruction& pi);
// A reference (in an attribute value with inAttribute): a character reference to a character XML
// allows, an entity reference by an XML name to an entity the reader would take there.
void XMLCheckReference(const TElXMLDOMNode& ref, bool inAttribute);
// An attribute's value: its text as XMLCheckTextChars, references as XMLCheckReference.
void XMLCheckAttributeValue(const TElXMLDOMAttr& attr);
// The values of an element's attributes, attribute by attribute in the order they are written.
void XMLCheckAttributeValues(const TElXMLDOMElement& e);

}  // namespace selvaro::xmlinternal
