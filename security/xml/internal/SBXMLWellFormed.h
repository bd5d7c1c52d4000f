// The well-formedness rules both readers check, one function each: the direct road (the bytes of
// UTF-8 or of an 8-bit charset) and the general reader (decoded units) refuse the same documents
// because they ask the same questions here. The declaration reader asks some of them too.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "security/xml/SBXMLCore.h"
#include "security/xml/internal/SBXMLText.h"

namespace selvaro::xmlinternal {

// A qualified name of `length` units whose first colon stands at `colon` (npos: none): the colon
// may neither begin nor end it.
inline bool IsQualifiedNameSplit(size_t colon, size_t length) {
  return colon == std::string::npos || (colon > 0 && colon + 1 < length);
}

// A name of this many UTF-16 units is no longer than a load accepts.
inline bool NameLengthAllowed(size_t units) { return units <= kXMLMaxNameLength; }

// An element may open inside `open` elements that are still open.
inline bool NestingAllowed(size_t open) { return open < size_t(kXMLMaxLoadDepth); }

// The character a character reference names, from its value as the parser keeps it (decimal
// digits, or "$" and hexadecimal digits); false when it names none XML allows.
inline bool CharacterReferenceValue(UStringView value, uint32_t& cp) {
  return ParseCharRefValue(value, cp) && IsXmlChar(cp);
}

// What keeps a text from standing in markup (the parse error's message), or null: the text of a
// comment (between "<!--" and "-->") may hold no "--" and not end with "-"; a processing
// instruction's (between "<?" and "?>") starts with a name, not "xml" in any case, and goes on,
// if at all, after a blank.
const char* CommentFault(UStringView text);
const char* ProcessingInstructionFault(UStringView text);
// A processing instruction's target that only the XML declaration may use: "xml" in any case.
bool IsReservedTarget(UStringView target);

// One unit of character data taken at q (a byte that is its own unit, or a unit), as a load keeps
// it: CR LF and a lone CR become LF with normalizeNEL, and in an attribute value every blank
// becomes a space. The caller has checked that the unit may stand in a document.
template <class Unit>
inline char16_t TakeNormalizedUnit(const Unit*& q, const Unit* end, bool normalizeNEL, bool attributeValue,
                                   const uint32_t* classes) {
  const char16_t c = char16_t(*q++);
  const bool lineEnd = c == u'\r' && normalizeNEL;
  if (lineEnd && q < end && *q == Unit('\n')) ++q;
  if (attributeValue && (classes[c] & ccBlank)) return u' ';
  return lineEnd ? u'\n' : c;
}

// Character data as a load keeps it (TakeNormalizedUnit over the text); false when a unit can
// never stand in an XML document.
bool NormalizeCharacterData(const uint32_t* classes, UStringView in, bool normalizeNEL, UString& out);

// An element's attributes (the items of its map): the first, in document order, that holds the
// qualified name of an attribute before it; none when no name repeats. Names are interned, so
// they compare by address.
const TElXMLDOMAttr* RepeatedQualifiedName(std::span<TElXMLDOMNode* const> items);
// The same for the expanded name (namespace and local name) of attributes in a namespace, once
// prefixes are resolved: two prefixes of one namespace name one attribute twice.
const TElXMLDOMAttr* RepeatedExpandedName(std::span<TElXMLDOMNode* const> items);

}  // namespace selvaro::xmlinternal
