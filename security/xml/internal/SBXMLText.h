// Small text helpers shared by the XML modules: the character-class table of the reader and the
// XML character rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/base/SBStrUtils.h"
#include "security/base/SBTypes.h"

namespace selvaro::xmlinternal {

// Character classes of the reader: one flag word per UTF-16 unit.
enum : uint32_t {
  ccBlank = 1u << 0,
  ccNameChar = 1u << 7,
  ccNameStart = 1u << 8,
  ccDecDigit = 1u << 12,
  ccHexDigit = 1u << 13,
  ccLetter = 1u << 14,
  ccEncodingChar = 1u << 15,
  ccVersionChar = 1u << 16,
  ccContentDelim = 1u << 17,  // "<", "&"
  ccAttrDelimDQ = 1u << 18,   // the double quote, "&", "<"
  ccAttrDelimSQ = 1u << 19,   // the apostrophe, "&", "<"
  ccNotChar = 1u << 20,       // a unit that can never stand in an XML document (controls, FFFE, FFFF)
  ccSurrogate = 1u << 21,
  ccCR = 1u << 22,
  ccPublicIdChar = 1u << 23,  // what a public identifier may hold
};

// The shared table, made at compile time.
const uint32_t* CharClassTable();

inline bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The five entities every document knows.
inline constexpr UStringView kPredefinedEntities[] = {u"lt", u"gt", u"amp", u"apos", u"quot"};
inline bool IsPredefinedEntity(UStringView name) {
  for (UStringView known : kPredefinedEntities)
    if (name == known) return true;
  return false;
}

// Whether text is an XML Name: a name-start character, then name characters, a character past
// U+FFFF standing as a whole pair.
bool IsXmlName(UStringView text);

// The value of a character reference as the parser keeps it: decimal digits, or "$" and
// hexadecimal digits. Returns false when the text is not such a number (or overflows).
bool ParseCharRefValue(UStringView value, uint32_t& cp);

UString IntToUString(int64_t v);
UString HexUpper(uint32_t v);

}  // namespace selvaro::xmlinternal
