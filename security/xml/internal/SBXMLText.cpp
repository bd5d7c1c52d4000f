#include "security/xml/internal/SBXMLText.h"

#include "security/base/SBStrUtils.h"

namespace selvaro::xmlinternal {

namespace {
// Name-start characters after XML 1.0 (fifth edition), by their ranges in the BMP, with the
// halves of characters past the BMP (U+10000 to U+EFFFF: the high halves up to DB7F, any low
// half); then what a name may hold after its first character.
constexpr uint32_t kNameStartRanges[][2] = {
    {':', ':'},       {'A', 'Z'},       {'_', '_'},       {'a', 'z'},       {0xC0, 0xD6},
    {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},   {0x37F, 0x1FFF},  {0x200C, 0x200D},
    {0x2070, 0x218F}, {0x2C00, 0x2FEF}, {0x3001, 0xD7FF}, {0xD800, 0xDB7F}, {0xDC00, 0xDFFF},
    {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD},
};
constexpr uint32_t kNameOnlyRanges[][2] = {
    {'-', '.'}, {'0', '9'}, {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040},
};

// The table is made by the compiler and lies in the program's read-only data: a process reads
// only the pages it looks at and builds nothing. ASCII one by one, past it only by ranges (name
// characters, surrogates, and the two non-characters U+FFFE and U+FFFF are all there is to mark).
struct ClassTable {
  uint32_t flags[65536];
};

constexpr ClassTable BuildTable() {
  ClassTable t{};
  for (uint32_t c = 0; c < 0x80; ++c) {
    uint32_t f = 0;
    if (c == 9 || c == 10 || c == 13 || c == 32) f |= ccBlank;
    if (c >= '0' && c <= '9') f |= ccDecDigit;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) f |= ccHexDigit;
    bool asciiLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (asciiLetter) f |= ccLetter;
    if (asciiLetter || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') f |= ccEncodingChar;
    if (asciiLetter || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == ':') f |= ccVersionChar;
    if (c == '<' || c == '&') f |= ccContentDelim;
    if (c == '"' || c == '&' || c == '<') f |= ccAttrDelimDQ;
    if (c == '\'' || c == '&' || c == '<') f |= ccAttrDelimSQ;
    if (c < 0x20 && c != 9 && c != 10 && c != 13) f |= ccNotChar;
    if (c == 13) f |= ccCR;
    if (asciiLetter || (c >= '0' && c <= '9') || c == ' ' || c == '\r' || c == '\n') f |= ccPublicIdChar;
    for (const char* m = "-'()+,./:=?;!*#@$_%"; *m; ++m)
      if (c == uint32_t(*m)) f |= ccPublicIdChar;
    t.flags[c] = f;
  }
  auto fill = [&](uint32_t from, uint32_t to, uint32_t f) {
    for (uint32_t c = from; c <= to; ++c) t.flags[c] |= f;
  };
  for (const auto& r : kNameStartRanges) fill(r[0], r[1], ccNameStart | ccNameChar);
  for (const auto& r : kNameOnlyRanges) fill(r[0], r[1], ccNameChar);
  fill(0xD800, 0xDFFF, ccSurrogate);
  fill(0xFFFE, 0xFFFF, ccNotChar);
  return t;
}

constexpr ClassTable kClassTable = BuildTable();
}  // namespace

const uint32_t* CharClassTable() { return kClassTable.flags; }

bool IsXmlName(UStringView text) {
  const uint32_t* cls = CharClassTable();
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (!(cls[c] & (i == 0 ? ccNameStart : ccNameChar))) return false;
    // The table marks each half of a pair that makes a name character; they must stand together.
    if (IsHighSurrogate(c)) {
      if (i + 1 == text.size() || !IsLowSurrogate(text[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(c)) {
      return false;
    }
  }
  return !text.empty();
}

bool ParseCharRefValue(UStringView value, uint32_t& cp) {
  if (value.empty()) return false;
  bool hex = value[0] == u'$';
  size_t i = hex ? 1 : 0;
  if (i >= value.size()) return false;
  uint64_t v = 0;
  for (; i < value.size(); ++i) {
    char16_t c = value[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * (hex ? 16 : 10) + d;
    if (v > 0x10FFFF) return false;
  }
  cp = uint32_t(v);
  return true;
}

UString IntToUString(int64_t v) {
  std::string s = std::to_string(v);
  return UString(s.begin(), s.end());
}

UString HexUpper(uint32_t v) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  UString s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  return s;
}

}  // namespace selvaro::xmlinternal
