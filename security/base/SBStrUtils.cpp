#include "security/base/SBStrUtils.h"

#include <atomic>
#include <cwctype>

#include "security/base/SBSharedResource.h"
#include "security/base/SBUtils.h"
#include "security/base/internal/BigArc.h"

namespace selvaro {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kMaxLegal = 0x10FFFF;

// Trailing bytes announced by a lead byte (0x80..0xBF stand for themselves).
int TrailingBytes(uint8_t b) {
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 1;
  if (b < 0xF0) return 2;
  if (b < 0xF8) return 3;
  if (b < 0xFC) return 4;
  return 5;
}

// Into a ByteArray or a std::string.
template <class Bytes>
void AppendUtf8(Bytes& out, uint32_t cp) {
  uint8_t buf[4];
  out.insert(out.end(), buf, PutUtf8(buf, cp));
}

std::atomic<TElStringConverter*> gConverter{nullptr};

}  // namespace

// --- Converters ---

void TElStringConverter::SetDefCharset(const UString&) { throw EElUnicodeError(SUnicodeNotInitialized); }
ByteArray TElStringConverter::StrToUtf8(UStringView) { throw EElUnicodeError(SUnicodeNotInitialized); }
UString TElStringConverter::Utf8ToStr(ByteSpan) { throw EElUnicodeError(SUnicodeNotInitialized); }
ByteArray TElStringConverter::StrToWideStr(UStringView) { throw EElUnicodeError(SUnicodeNotInitialized); }
UString TElStringConverter::WideStrToStr(ByteSpan) { throw EElUnicodeError(SUnicodeNotInitialized); }

// The system's 8-bit code page is UTF-8 here.
TElUnicodeConverter::TElUnicodeConverter() { FDefCharset = u"65001"; }

void TElUnicodeConverter::SetDefCharset(const UString& value) { FDefCharset = value; }

ByteArray TElUnicodeConverter::StrToUtf8(UStringView source) {
  ByteArray r;
  ConvertUTF16toUTF8(source, r, lenientConversion, false);
  return r;
}

UString TElUnicodeConverter::Utf8ToStr(ByteSpan source) {
  UString r;
  ConvertUTF8toUTF16(source, r, lenientConversion, false);
  return r;
}

ByteArray TElUnicodeConverter::StrToWideStr(UStringView source) { return WideBytesOf(source); }

UString TElUnicodeConverter::WideStrToStr(ByteSpan source) {
  return WideStringOf(source.first(source.size() & ~size_t{1}));
}

std::unique_ptr<TElStringConverter> CreateUnicodeStringConverter() { return std::make_unique<TElUnicodeConverter>(); }

TElStringConverter& GetGlobalStringConverter() {
  return GetOrCreateGlobalObject(gConverter, [] { return CreateUnicodeStringConverter(); });
}

void CreateGlobalStringConverter() {
  TGlobalLockGuard guard;
  std::shared_ptr<TElStringConverter> fresh = CreateUnicodeStringConverter();
  TElStringConverter* old = gConverter.exchange(fresh.get(), std::memory_order_acq_rel);
  RegisterGlobalObject(std::move(fresh));
  if (old) UnregisterGlobalObject(old);  // the returned reference goes, freeing the old one
}

ByteArray StrToUTF8(UStringView s) { return GetGlobalStringConverter().StrToUtf8(s); }
UString UTF8ToStr(ByteSpan b) { return GetGlobalStringConverter().Utf8ToStr(b); }
ByteArray StrToWideStr(UStringView s) { return GetGlobalStringConverter().StrToWideStr(s); }
UString WideStrToStr(ByteSpan b) { return GetGlobalStringConverter().WideStrToStr(b); }

// --- Codecs ---

TConversionResult ConvertUTF16toUTF8(UStringView source, ByteArray& target, TConversionFlags flags, bool) {
  target.clear();
  const bool strict = flags == strictConversion;
  // The exact length first, then every byte written in place: texts of megabytes (canonical
  // forms) are converted here. A strict conversion meeting an unpaired surrogate takes the
  // loop below, which stops there.
  size_t length = 0;
  bool unpaired = false;
  for (size_t i = 0; i < source.size(); ++i) {
    const uint32_t u = source[i];
    if (u < 0x80) {
      ++length;
    } else if (u < 0x800) {
      length += 2;
    } else if (IsHighSurrogate(u) && i + 1 < source.size() && IsLowSurrogate(source[i + 1])) {
      length += 4;
      ++i;
    } else {
      unpaired |= IsHighSurrogate(u) || IsLowSurrogate(u);
      length += 3;
    }
  }
  if (!(strict && unpaired)) {
    target.resize(length);
    uint8_t* o = target.data();
    for (size_t i = 0; i < source.size(); ++i) {
      uint32_t u = source[i];
      if (u < 0x80) {
        *o++ = static_cast<uint8_t>(u);
        continue;
      }
      if (IsHighSurrogate(u) && i + 1 < source.size() && IsLowSurrogate(source[i + 1])) {
        u = PairCodePoint(u, source[i + 1]);
        ++i;
      }
      o = PutUtf8(o, u);
    }
    return conversionOK;
  }
  target.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    uint32_t u = source[i];
    if (IsHighSurrogate(u) && i + 1 < source.size()) {
      uint32_t next = source[i + 1];
      if (IsLowSurrogate(next)) {
        u = PairCodePoint(u, next);
        ++i;
      } else if (strict) {
        return sourceIllegal;
      }
    } else if (IsLowSurrogate(u) && strict) {
      return sourceIllegal;
    }
    AppendUtf8(target, u);
  }
  return conversionOK;
}

namespace {

// The length of the well-formed sequence at b[i] and its code point; 0 for an ill-formed one,
// whose maximal subpart (the bytes that could still begin a well-formed sequence, at least one)
// is then in `skip`. `truncated` tells that the input ended inside a sequence that was well
// formed so far. This is the Unicode "maximal subpart" practice: every ill-formed subpart is one
// U+FFFD, and decoding resumes at the first byte that does not belong to it.
size_t DecodeUtf8At(ByteSpan b, size_t i, uint32_t& cp, size_t& skip, bool& truncated) {
  truncated = false;
  const uint8_t c = b[i];
  int need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    skip = 1;  // a stray continuation byte, C0, C1 or F5..FF
    return 0;
  }
  size_t j = i + 1;
  for (int got = 0; got < need; ++got, ++j) {
    if (j == b.size()) {
      truncated = true;
      skip = j - i;
      return 0;
    }
    const uint8_t t = b[j];
    if (t < (got == 0 ? lo : 0x80) || t > (got == 0 ? hi : 0xBF)) {
      skip = j - i;
      return 0;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  return j - i;
}

}  // namespace

TConversionResult ConvertUTF8toUTF16(ByteSpan source, UString& target, TConversionFlags flags, bool) {
  target.clear();
  target.reserve(source.size());
  const bool strict = flags == strictConversion;
  size_t i = 0;
  while (i < source.size()) {
    if (source[i] < 0x80) {
      target += static_cast<char16_t>(source[i++]);
      continue;
    }
    uint32_t cp = 0;
    size_t skip = 0;
    bool truncated = false;
    const size_t length = DecodeUtf8At(source, i, cp, skip, truncated);
    if (length > 0) {
      AppendUtf16(target, cp);
      i += length;
      continue;
    }
    if (strict) return truncated ? sourceExhausted : sourceIllegal;
    target += static_cast<char16_t>(kReplacement);
    if (truncated) return sourceExhausted;
    i += skip;
  }
  return conversionOK;
}

bool isLegalUTF8(ByteSpan b, int32_t length) {
  return !b.empty() && TrailingBytes(b[0]) + 1 <= length;
}

TConversionResult ConvertUTF32toUTF16(ByteSpan source, UString& target, TConversionFlags flags, bool) {
  if (source.size() % 4 != 0) return sourceExhausted;
  target.clear();
  const bool strict = flags == strictConversion;
  for (size_t i = 0; i < source.size(); i += 4) {
    uint32_t v = source[i] | (source[i + 1] << 8) | (source[i + 2] << 16) | (static_cast<uint32_t>(source[i + 3]) << 24);
    if (v > kMaxLegal) {
      if (strict) return sourceIllegal;
      v = kReplacement;
    } else if (strict && (IsHighSurrogate(v) || IsLowSurrogate(v))) {
      return sourceIllegal;
    }
    AppendUtf16(target, v);
  }
  return conversionOK;
}

UString ConvertFromUTF32String(ByteSpan b, bool checkBOM) {
  if (checkBOM && (b.size() < 4 || b[0] != 0xFF || b[1] != 0xFE || b[2] != 0 || b[3] != 0)) return StringOfBytes(b);
  UString r;
  switch (ConvertUTF32toUTF16(b, r, strictConversion, false)) {
    case sourceIllegal:
      return StringOfBytes(b);
    case sourceExhausted:
      return {};
    default:
      break;
  }
  if (r.size() > 1 && r[0] == 0xFEFF) r.erase(0, 1);
  return r;
}

UString UTF8ToWideStr(ByteSpan b) {
  UString r;
  ConvertUTF8toUTF16(b, r, lenientConversion, false);
  return r;
}

namespace {
template <class Bytes>
Bytes EncodeUTF8(UStringView s) {
  Bytes r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t u = s[i];
    if (IsHighSurrogate(u) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
      u = PairCodePoint(u, s[i + 1]);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      u = kReplacement;
    }
    AppendUtf8(r, u);
  }
  return r;
}
}  // namespace

ByteArray WideStrToUTF8(UStringView s) { return EncodeUTF8<ByteArray>(s); }

std::string ToUTF8(UStringView s) { return EncodeUTF8<std::string>(s); }

UString FromUTF8(std::string_view s) {
  return UTF8ToWideStr(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// --- String helpers ---

bool StringEquals(UStringView s1, UStringView s2) { return s1 == s2; }

int32_t StringIndexOf(UStringView s, char16_t c) {
  auto p = s.find(c);
  return p == UStringView::npos ? 0 : static_cast<int32_t>(p) + 1;
}

int32_t StringIndexOf(UStringView s, UStringView subStr) {
  if (subStr.empty()) return 0;
  auto p = s.find(subStr);
  return p == UStringView::npos ? 0 : static_cast<int32_t>(p) + 1;
}

UString StringInsert(UStringView s, int32_t index, UStringView subStr) {
  const size_t at = index < 1 ? 0 : std::min(static_cast<size_t>(index - 1), s.size());
  // Built in order, not by inserting into a copy: no move of the tail, and no false -Wrestrict
  // from GCC 12 at -O3 inside basic_string::insert.
  UString r;
  r.reserve(s.size() + subStr.size());
  r.append(s.substr(0, at)).append(subStr).append(s.substr(at));
  return r;
}

UString StringInsert(UStringView s, int32_t index, char16_t c) { return StringInsert(s, index, UStringView(&c, 1)); }

UString StringRemove(UStringView s, int32_t index, int32_t count) {
  UString r(s);
  if (index < 1 || count <= 0 || static_cast<size_t>(index) > r.size()) return r;
  r.erase(static_cast<size_t>(index - 1), static_cast<size_t>(count));
  return r;
}

namespace {
template <class Char>
Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

template <class View>
std::basic_string<typename View::value_type> AsciiLowerString(View s) {
  std::basic_string<typename View::value_type> r(s);
  for (auto& c : r) c = AsciiLower(c);
  return r;
}

template <class View>
bool AsciiEqualsIgnoreCase(View a, View b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}
}  // namespace

UString StringToLower(UStringView s) { return AsciiLowerString(s); }
std::string StringToLower(std::string_view s) { return AsciiLowerString(s); }
bool StringEqualsIgnoreCase(UStringView a, UStringView b) { return AsciiEqualsIgnoreCase(a, b); }
bool StringEqualsIgnoreCase(std::string_view a, std::string_view b) { return AsciiEqualsIgnoreCase(a, b); }

UString StringToUpper(UStringView s) {
  UString r(s);
  for (auto& c : r) {
    if (c >= u'a' && c <= u'z') {
      c = static_cast<char16_t>(c - 32);
    } else if (c >= 0x80 && !IsHighSurrogate(c) && !IsLowSurrogate(c)) {
      auto up = std::towupper(static_cast<wint_t>(c));
      if (up <= 0xFFFF) c = static_cast<char16_t>(up);
    }
  }
  return r;
}

UString StringTrim(UStringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= 0x20) ++b;
  while (e > b && s[e - 1] <= 0x20) --e;
  return UString(s.substr(b, e - b));
}

bool StringStartsWith(UStringView s, UStringView prefix) {
  if (s.empty() || prefix.empty() || s.size() < prefix.size()) return false;
  return s.substr(0, prefix.size()) == prefix;
}

UString StringSubstring(UStringView s, int32_t startIndex) {
  size_t from = startIndex < 1 ? 0 : static_cast<size_t>(startIndex - 1);
  if (from >= s.size()) return {};
  return UString(s.substr(from));
}

UString StringSubstring(UStringView s, int32_t startIndex, int32_t count) {
  if (count <= 0) return {};
  size_t from = startIndex < 1 ? 0 : static_cast<size_t>(startIndex - 1);
  if (from >= s.size()) return {};
  return UString(s.substr(from, static_cast<size_t>(count)));
}

bool StringSplitPV(UStringView s, UString& name, UString& value) {
  auto p = s.find(u'=');
  if (p != UStringView::npos && p > 0 && p + 1 < s.size()) {
    name = UString(s.substr(0, p));
    value = UString(s.substr(p + 1));
    return true;
  }
  name.clear();
  value.clear();
  return false;
}

std::vector<UString> StringSplit(UStringView s, char16_t separator, bool removeEmptyEntries) {
  std::vector<UString> r;
  size_t start = 0;
  while (true) {
    auto p = s.find(separator, start);
    UStringView piece = s.substr(start, p == UStringView::npos ? UStringView::npos : p - start);
    if (!(removeEmptyEntries && piece.empty())) r.emplace_back(piece);
    if (p == UStringView::npos) break;
    start = p + 1;
  }
  return r;
}

UString StringReplace(UStringView s, UStringView oldPattern, UStringView newPattern) {
  if (oldPattern.empty()) return UString(s);
  UString r;
  size_t start = 0;
  while (true) {
    auto p = s.find(oldPattern, start);
    if (p == UStringView::npos) break;
    r.append(s.substr(start, p - start));
    r.append(newPattern);
    start = p + oldPattern.size();
  }
  r.append(s.substr(start));
  return r;
}

UStringView FirstCharacters(UStringView s, size_t count) {
  size_t end = 0;
  for (size_t n = 0; n < count && end < s.size(); ++n)
    end += IsHighSurrogate(s[end]) && end + 1 < s.size() && IsLowSurrogate(s[end + 1]) ? 2 : 1;
  return s.substr(0, end);
}

// --- Object identifiers as text ---

namespace {
constexpr size_t kMaxDecimalArcBytes = 64;
}  // namespace

UString OIDToStr(ByteSpan b) {
  if (b.empty()) return {};
  std::string text;
  size_t i = 0;
  bool first = true;
  while (i < b.size()) {
    // A run ends at a byte without the continuation bit, or at the last byte.
    const size_t start = i;
    while ((b[i++] & 0x80) && i < b.size()) {
    }
    internal::BigArc arc = internal::BigArc::FromBase128(b.data() + start, i - start);
    if (first) {
      first = false;
      uint32_t top = arc.LessThan(40) ? 0 : arc.LessThan(80) ? 1 : 2;
      arc.Sub(40 * top);
      text += static_cast<char>('0' + top);
    }
    text += '.';
    // Decimal text costs time quadratic in the arc's size, and OID text is made from certificate
    // data. No real arc comes near the cap (UUID arcs take 19 bytes); one beyond it is written in
    // hexadecimal, which keeps different identifiers apart.
    if (i - start <= kMaxDecimalArcBytes) {
      text += arc.ToDecimal();
    } else {
      text += "0x";
      text += arc.ToHex();
    }
  }
  UString r;
  r.reserve(text.size());
  for (char c : text) r += static_cast<char16_t>(c);
  return r;
}

namespace {

// One arc: decimal digits only; anything else is not an arc.
internal::BigArc ParseArc(UStringView s) {
  if (s.empty()) throw EElOIDError(SInvalidOID);
  internal::BigArc v;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') throw EElOIDError(SInvalidOID);
    v.MulAdd(10, static_cast<uint32_t>(c - u'0'));
  }
  return v;
}

void AppendArc(ByteArray& out, internal::BigArc v) {
  ByteArray rev;  // 7-bit groups, least significant first
  do {
    rev.push_back(v.PopLow7());
  } while (!v.IsZero());
  for (size_t k = rev.size(); k-- > 0;) out.push_back(static_cast<uint8_t>(rev[k] | (k ? 0x80 : 0)));
}

}  // namespace

ByteArray StrToOID(UStringView s) {
  std::vector<UStringView> arcs;
  size_t start = 0;
  while (true) {
    auto p = s.find(u'.', start);
    arcs.push_back(s.substr(start, p == UStringView::npos ? UStringView::npos : p - start));
    if (p == UStringView::npos) break;
    start = p + 1;
  }
  if (arcs.size() < 2) throw EElOIDError(SInvalidOID);
  internal::BigArc first = ParseArc(arcs[0]);
  internal::BigArc second = ParseArc(arcs[1]);
  if (!first.LessThan(3)) throw EElOIDError(SInvalidOID);
  uint32_t top = first.LessThan(1) ? 0 : first.LessThan(2) ? 1 : 2;
  // Under arcs 0 and 1 the second arc is below 40; under 2 it may be any size.
  if (top < 2 && !second.LessThan(40)) throw EElOIDError(SInvalidOID);
  ByteArray out;
  // 40 * top + second, exactly, for a second arc of any size.
  internal::BigArc head = second;
  head.MulAdd(1, 40 * top);
  AppendArc(out, head);
  for (size_t i = 2; i < arcs.size(); ++i) AppendArc(out, ParseArc(arcs[i]));
  return out;
}

}  // namespace selvaro
