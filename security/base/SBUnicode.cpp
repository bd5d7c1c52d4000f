/*
 * Normalizes, filters and lower-cases UTF-16 text from static Unicode tables. Normalization
 * decodes the units into a vector of code points, expands each one, sorts the combining marks and
 * encodes the result; the composition step then decodes that text again and joins pairs into
 * single characters. The one-character queries read the same tables through Record and Compose.
 * Nothing is kept between calls, but composition yields a normalized result only for text that is
 * already decomposed and ordered.
 */
#include "security/base/SBUnicode.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "security/base/SBStrUtils.h"
#include "security/base/internal/UnicodeTables.h"

namespace selvaro {

namespace ut = unicode_tables;

namespace {

// Syllables are computed, not looked up: U+AC00 + (l * 21 + v) * 28 + t, where t = 0 means no
// trailing consonant.
constexpr int32_t kHangulSBase = 0xAC00;
constexpr int32_t kHangulLBase = 0x1100;
constexpr int32_t kHangulVBase = 0x1161;
constexpr int32_t kHangulTBase = 0x11A7;  // one below the first trailing consonant
constexpr int32_t kHangulLCount = 19;
constexpr int32_t kHangulVCount = 21;
constexpr int32_t kHangulTCount = 28;
constexpr int32_t kHangulNCount = kHangulVCount * kHangulTCount;  // 588
constexpr int32_t kHangulSCount = kHangulLCount * kHangulNCount;  // 11172

bool IsHangulSyllable(int32_t c) { return c >= kHangulSBase && c < kHangulSBase + kHangulSCount; }

// Two-stage lookup: the bits above the low 8 pick a block, the low 8 bits pick a record number
// inside it. Values outside the table, negative ones included, share record 0.
const ut::CharRecord& Record(int32_t c) {
  if (c < 0 || static_cast<size_t>(c >> 8) >= ut::kPageCount) return ut::kRecords[0];
  return ut::kRecords[ut::kBlocks[ut::kPageIndex[c >> 8]][c & 0xFF]];
}

int32_t CombiningClass(int32_t c) { return Record(c).combiningClass; }

using CodePoints = std::vector<int32_t>;

// Code points of s; a broken surrogate is -1 when strict, else the unit itself.
CodePoints ToCodePoints(UStringView s, bool strict) {
  CodePoints out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int32_t c = GetCharCode(s.substr(i));
    if (c < 0) {
      if (strict) throw ERadadeRadizavoError("Invalid code sequence");
      // A lone surrogate goes through as its own value. It is below 0x10000, so the step below
      // still moves on by one unit.
      c = s[i];
    }
    out.push_back(c);
    i += c >= 0x10000 ? 2 : 1;
  }
  return out;
}

UString FromCodePoints(const CodePoints& cps) {
  UString out;
  out.reserve(cps.size());
  for (int32_t c : cps) AppendUtf16(out, c);
  return out;
}

// Appends the full decomposition of c. Mappings are at most a few levels deep, and each level
// replaces a code point by different ones, so the recursion ends.
void DecomposeInto(int32_t c, bool compat, CodePoints& out) {
  // U+D55C has s = 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 / 28 = 0 gives U+1161,
  // and 10588 % 28 = 4 gives U+11AB.
  if (IsHangulSyllable(c)) {
    int32_t s = c - kHangulSBase;
    out.push_back(kHangulLBase + s / kHangulNCount);
    out.push_back(kHangulVBase + (s % kHangulNCount) / kHangulTCount);
    if (s % kHangulTCount != 0) out.push_back(kHangulTBase + s % kHangulTCount);
    return;
  }
  const ut::CharRecord& r = Record(c);
  // Type 0 is followed in both modes, positive types only with compat. A code point with type -1,
  // or with a compatibility mapping that was not asked for, falls through and is kept as it is.
  if (r.decompType == 0 || (compat && r.decompType > 0)) {
    for (size_t i = 0; i < r.decompLength; ++i)
      DecomposeInto(static_cast<int32_t>(ut::kDecompData[r.decompOffset + i]), compat, out);
    return;
  }
  out.push_back(c);
}

// Stable ordering of each run of non-starters by combining class.
void CanonicalOrder(CodePoints& cps) {
  size_t i = 0;
  while (i < cps.size()) {
    // A starter (class 0) ends a run and is never moved, so marks cannot pass from one base
    // character to another.
    if (CombiningClass(cps[i]) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < cps.size() && CombiningClass(cps[end]) != 0) ++end;
    // The sort must be stable: marks of equal class keep their order, which carries meaning.
    // Classes 230, 220, 230 become 220, 230, 230 with the two 230s as they stood.
    std::stable_sort(cps.begin() + static_cast<std::ptrdiff_t>(i), cps.begin() + static_cast<std::ptrdiff_t>(end),
                     [](int32_t a, int32_t b) { return CombiningClass(a) < CombiningClass(b); });
    i = end;
  }
}

// The composite of (first, second), or -1 when absent or excluded.
int32_t Compose(int32_t first, int32_t second) {
  const ut::CompositionEntry* begin = ut::kCompositions;
  const ut::CompositionEntry* end = ut::kCompositions + ut::kCompositionCount;
  // The binary search needs the table sorted by first, then second.
  auto it = std::lower_bound(begin, end, std::pair<uint32_t, uint32_t>(first, second),
                             [](const ut::CompositionEntry& e, const std::pair<uint32_t, uint32_t>& key) {
                               return std::pair<uint32_t, uint32_t>(e.first, e.second) < key;
                             });
  // lower_bound only gives the first entry not below the key, so both halves are compared again.
  // Excluded pairs are in the table but must stay decomposed.
  if (it == end || it->first != static_cast<uint32_t>(first) || it->second != static_cast<uint32_t>(second) ||
      it->excluded)
    return -1;
  return static_cast<int32_t>(it->composite);
}

// One pass that tries to merge each code point into the last starter already in out. highestClass
// is the highest class kept since that starter, or -1 when nothing stands between. A merged code
// point is not appended and leaves highestClass alone: a, U+0323, U+0302 becomes U+1EA1 + U+0302
// and then U+1EAD.
CodePoints ComposeCodePoints(const CodePoints& in) {
  CodePoints out;
  out.reserve(in.size());
  ptrdiff_t starterPos = -1;
  int32_t highestClass = -1;
  for (int32_t b : in) {
    const int32_t c = CombiningClass(b);
    // A mark is blocked by a kept mark of equal or higher class. Another starter (class 0) can
    // merge only when it directly follows, since only -1 is below 0.
    if (starterPos >= 0 && highestClass < c) {
      int32_t& starter = out[static_cast<size_t>(starterPos)];
      if (starter >= kHangulLBase && starter < kHangulLBase + kHangulLCount && b >= kHangulVBase &&
          b < kHangulVBase + kHangulVCount) {
        starter = kHangulSBase + ((starter - kHangulLBase) * kHangulVCount + (b - kHangulVBase)) * kHangulTCount;
        // The new syllable stays the current starter, so a trailing consonant that follows can
        // still join it: U+1100 U+1161 gives U+AC00, and U+11A8 then makes it U+AC01.
        continue;
      }
      // Trailing consonants are U+11A8..U+11C2; U+11A7 is no consonant and stays in the text.
      if (IsHangulSyllable(starter) && (starter - kHangulSBase) % kHangulTCount == 0 && b > kHangulTBase &&
          b < kHangulTBase + kHangulTCount) {
        starter += b - kHangulTBase;
        continue;
      }
      const ut::CharRecord& r = Record(starter);
      // isComp spares the search for starters that begin no pair. It also counts excluded pairs,
      // so Compose can still answer -1.
      if (r.combiningClass == 0 && r.isComp) {
        int32_t composite = Compose(starter, b);
        if (composite >= 0) {
          starter = composite;
          continue;
        }
      }
    }
    out.push_back(b);
    if (c == 0) {
      starterPos = static_cast<ptrdiff_t>(out.size() - 1);
      highestClass = -1;
    } else if (c > highestClass) {
      highestClass = c;
    }
  }
  return out;
}

// The ranges must be sorted and must not overlap. upper_bound finds the first range starting after
// c, so only the one before it can hold c; if there is none, c lies below them all.
bool InRanges(const ut::CodePointRange* begin, size_t count, int32_t c) {
  const ut::CodePointRange* end = begin + count;
  auto it = std::upper_bound(begin, end, static_cast<uint32_t>(c),
                             [](uint32_t v, const ut::CodePointRange& r) { return v < r.first; });
  return it != begin && static_cast<uint32_t>(c) <= std::prev(it)->last;
}

bool IsProhibited(int32_t c) {
  static const ut::CodePointRange kFixed[] = {
      {0x0340, 0x0341}, {0x200E, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F},  // change display
      {0xD800, 0xDFFF},                                                        // surrogates
      {0xE000, 0xF8FF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},              // private use
      {0xFDD0, 0xFDEF},                                                        // non-characters
      {0xFFFD, 0xFFFD},
  };
  for (const auto& r : kFixed)
    if (static_cast<uint32_t>(c) >= r.first && static_cast<uint32_t>(c) <= r.last) return true;
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
  return InRanges(ut::kUnassigned32, ut::kUnassigned32Count, c);
}

// All these controls are below U+10000 and outside the surrogates, so testing single units cannot
// split a pair.
bool IsBidiControl(char16_t u) {
  switch (u) {
    case 0x200E: case 0x200F: case 0x061C: case 0x202A: case 0x202B: case 0x202C:
    case 0x202D: case 0x202E: case 0x2066: case 0x2067: case 0x2068: case 0x2069:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Decomposing first makes different spellings of a character meet before they are composed. It
// also rejects broken surrogates, so the lenient decoding in CompositionString meets none here.
UString Normalize_NFKC(UStringView s) { return CompositionString(DecompositionString(s, true)); }

UString DecompositionString(UStringView s, bool compat) {
  CodePoints in = ToCodePoints(s, true);
  CodePoints out;
  out.reserve(in.size());
  for (int32_t c : in) DecomposeInto(c, compat, out);
  // Ordering waits until everything is expanded, because marks from one mapping may have to be
  // sorted among marks that follow in the text.
  CanonicalOrder(out);
  return FromCodePoints(out);
}

UString CompositionString(UStringView s) { return FromCodePoints(ComposeCodePoints(ToCodePoints(s, false))); }

// Except for Hangul, this expands one level only: U+1EAD gives U+1EA1 U+0302, where
// DecompositionString goes on to three code points. Without a usable mapping the result is c
// itself.
UString DecompositionChar(int32_t c, bool compat) {
  if (IsHangulSyllable(c)) {
    int32_t s = c - kHangulSBase;
    UString out;
    out += static_cast<char16_t>(kHangulLBase + s / kHangulNCount);
    out += static_cast<char16_t>(kHangulVBase + (s % kHangulNCount) / kHangulTCount);
    if (s % kHangulTCount != 0) out += static_cast<char16_t>(kHangulTBase + s % kHangulTCount);
    return out;
  }
  const ut::CharRecord& r = Record(c);
  if (r.decompType == 0 || (compat && r.decompType > 0)) {
    UString out;
    for (size_t i = 0; i < r.decompLength; ++i)
      AppendUtf16(out, ut::kDecompData[r.decompOffset + i]);
    return out;
  }
  return GetCharValue(c);
}

// Reports the table record alone, with its mapping whatever the type; the Hangul arithmetic is not
// applied.
TDecompositionProperty GetProperty(int32_t ch) {
  const ut::CharRecord& r = Record(ch);
  TDecompositionProperty p;
  p.combining_class = r.combiningClass;
  p.decomp_type = r.decompType;
  p.is_comp = r.isComp;
  for (size_t i = 0; i < r.decompLength; ++i)
    AppendUtf16(p.decomp_value, ut::kDecompData[r.decompOffset + i]);
  return p;
}

UString GetComposition(UStringView pair) {
  int32_t first = GetCharCode(pair);
  if (first < 0) return UString();
  UStringView rest = pair.substr(first >= 0x10000 ? 2 : 1);
  int32_t second = GetCharCode(rest);
  // The rest must be exactly one code point, so a third one makes the result empty. Only the table
  // is searched, without the Hangul arithmetic of ComposeCodePoints.
  if (second < 0 || rest.size() != static_cast<size_t>(second >= 0x10000 ? 2 : 1)) return UString();
  int32_t composite = Compose(first, second);
  return composite < 0 ? UString() : GetCharValue(composite);
}

// Callers derive the units consumed from the value: two from 0x10000 up, otherwise one.
int32_t GetCharCode(UStringView s) {
  if (s.empty()) return -1;
  char16_t u = s[0];
  if (IsHighSurrogate(u) && s.size() > 1 && IsLowSurrogate(s[1])) return static_cast<int32_t>(PairCodePoint(u, s[1]));
  return IsHighSurrogate(u) || IsLowSurrogate(u) ? -1 : u;
}

UString GetCharValue(int32_t ch) {
  UString out;
  if (ch >= 0 && ch <= 0x10FFFF) AppendUtf16(out, ch);
  return out;
}

UString CheckProhibit(UStringView s) {
  UString out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int32_t c = GetCharCode(s.substr(i));
    // A broken surrogate (-1) counts as one unit, so the character after it is examined on its
    // own.
    size_t len = c >= 0x10000 ? 2 : 1;
    if (c < 0) c = s[i];  // a broken surrogate is itself prohibited
    if (!IsProhibited(c)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

UString CheckBidi(UStringView s) {
  UString out;
  out.reserve(s.size());
  for (char16_t u : s)
    if (!IsBidiControl(u)) out += u;
  return out;
}

// Needs the table sorted by from. One unit maps to one unit, so the text never changes length.
void WideLowerCase(char16_t& c) {
  const ut::LowerCaseEntry* begin = ut::kLowerCase;
  const ut::LowerCaseEntry* end = ut::kLowerCase + ut::kLowerCaseCount;
  auto it = std::lower_bound(begin, end, c, [](const ut::LowerCaseEntry& e, char16_t v) { return e.from < v; });
  if (it != end && it->from == c) c = it->to;
}

UString WideLowerCase(UStringView s) {
  UString out(s);
  for (auto& c : out) WideLowerCase(c);
  return out;
}

int32_t ConvertChar(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  throw EElCharsetError(145409, "String contains non-hexadecimal characters");
}

void HexToInt(UStringView hex, UString& buffer) {
  int32_t value = 0;
  for (char16_t c : hex) {
    // Testing the limit after each digit also keeps the next multiplication within int32_t.
    // "1F600" gives U+1F600; empty hex would give U+0000.
    value = value * 16 + ConvertChar(c);
    // Beyond the code space the text names no character.
    if (value > 0x10FFFF) throw EElCharsetError(145409, "String contains non-hexadecimal characters");
  }
  AppendUtf16(buffer, value);
}

UString UnicodeValue(UStringView s) {
  UString out;
  try {
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == u' ') ++i;
      size_t start = i;
      while (i < s.size() && s[i] != u' ') ++i;
      // Trailing spaces leave an empty word, which must not reach HexToInt, where it would append
      // U+0000.
      if (i > start) HexToInt(s.substr(start, i - start), out);
    }
  } catch (const EElCharsetError&) {
    // One bad word discards what the earlier words produced.
    return u"-1";
  }
  return out;
}

}  // namespace selvaro
