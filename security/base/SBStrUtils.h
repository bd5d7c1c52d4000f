// String conversion (the process-wide converter and the UTF codecs), small string helpers with
// 1-based positions, and the dotted text of object identifiers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

inline constexpr const char* SUnicodeNotInitialized =
    "Unicode module is not initialized. Please execute a SBUnicode.Unit.Initialize() call at the "
    "very start of your project.";
inline constexpr const char* SInvalidOID = "Invalid object identifier";

// --- The string converter ---
// The base converter converts nothing: every operation raises EElUnicodeError.
class TElStringConverter {
 public:
  virtual ~TElStringConverter() = default;
  virtual void SetDefCharset(const UString& value);
  virtual ByteArray StrToUtf8(UStringView source);
  virtual UString Utf8ToStr(ByteSpan source);
  virtual ByteArray StrToWideStr(UStringView source);
  virtual UString WideStrToStr(ByteSpan source);
  const UString& DefCharset() const { return FDefCharset; }

 protected:
  UString FDefCharset;
};

// The working converter: lenient UTF-8 both ways and UTF-16LE bytes.
class TElUnicodeConverter : public TElStringConverter {
 public:
  TElUnicodeConverter();
  void SetDefCharset(const UString& value) override;
  ByteArray StrToUtf8(UStringView source) override;
  UString Utf8ToStr(ByteSpan source) override;  // ill-formed bytes become U+FFFD
  ByteArray StrToWideStr(UStringView source) override;
  UString WideStrToStr(ByteSpan source) override;  // an odd last byte is dropped
};

std::unique_ptr<TElStringConverter> CreateUnicodeStringConverter();
// The process's converter, made on first use under the process-wide lock.
TElStringConverter& GetGlobalStringConverter();
// Replaces the process's converter. Must not run while other threads convert.
void CreateGlobalStringConverter();

// Through the process's converter.
ByteArray StrToUTF8(UStringView s);
UString UTF8ToStr(ByteSpan b);
ByteArray StrToWideStr(UStringView s);
UString WideStrToStr(ByteSpan b);

// --- The layer's own codecs ---
// The UTF-8 bytes of a code point up to U+10FFFF at o (a surrogate on its own as three bytes);
// returns the end of what it wrote, at most four bytes on.
template <class Byte>
inline Byte* PutUtf8(Byte* o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = Byte(cp);
  } else if (cp < 0x800) {
    *o++ = Byte(0xC0 | (cp >> 6));
    *o++ = Byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = Byte(0xE0 | (cp >> 12));
    *o++ = Byte(0x80 | ((cp >> 6) & 0x3F));
    *o++ = Byte(0x80 | (cp & 0x3F));
  } else {
    *o++ = Byte(0xF0 | (cp >> 18));
    *o++ = Byte(0x80 | ((cp >> 12) & 0x3F));
    *o++ = Byte(0x80 | ((cp >> 6) & 0x3F));
    *o++ = Byte(0x80 | (cp & 0x3F));
  }
  return o;
}
// The UTF-16 units of a code point up to U+10FFFF; returns their number.
inline int PutUtf16(char16_t (&u)[2], uint32_t cp) {
  if (cp < 0x10000) {
    u[0] = char16_t(cp);
    return 1;
  }
  cp -= 0x10000;
  u[0] = char16_t(0xD800 + (cp >> 10));
  u[1] = char16_t(0xDC00 + (cp & 0x3FF));
  return 2;
}
// Appends a code point up to U+10FFFF as UTF-16.
inline void AppendUtf16(UString& out, uint32_t cp) {
  char16_t u[2];
  out.append(u, size_t(PutUtf16(u, cp)));
}
// UTF-16 surrogates: a high one (U+D800..U+DBFF) and then a low one (U+DC00..U+DFFF) make a pair.
inline bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
// The code point of a high and a low surrogate.
inline uint32_t PairCodePoint(uint32_t high, uint32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }
enum TConversionFlags : int32_t { strictConversion = 0, lenientConversion = 1 };
enum TConversionResult : int32_t {
  conversionOK = 0,
  sourceExhausted = 1,  // the input ended inside a sequence (UTF-32: size not a multiple of 4)
  targetExhausted = 2,  // not produced: targets grow
  sourceIllegal = 3,    // an illegal value in strict mode
};
// Lenient mode encodes a lone surrogate on its own (3 bytes); strict mode stops with
// sourceIllegal. target holds what was converted before a stop.
TConversionResult ConvertUTF16toUTF8(UStringView source, ByteArray& target,
                                     TConversionFlags flags = lenientConversion, bool bom = false);
// The standard decoder. Lenient mode turns each ill-formed subpart (a stray or invalid byte, an
// overlong form, a surrogate, a value above U+10FFFF, a sequence cut short) into one U+FFFD and goes
// on at the next byte that does not belong to it, as Unicode recommends; strict mode stops there
// with sourceIllegal. Input that ends inside a sequence gives sourceExhausted (lenient mode has
// appended its U+FFFD).
TConversionResult ConvertUTF8toUTF16(ByteSpan source, UString& target,
                                     TConversionFlags flags = lenientConversion, bool bom = false);
// true when b is not empty and the sequence its first byte announces fits in length.
bool isLegalUTF8(ByteSpan b, int32_t length);
// Little-endian 32-bit values.
TConversionResult ConvertUTF32toUTF16(ByteSpan source, UString& target, TConversionFlags flags,
                                      bool bom = false);
// UTF-32LE bytes to text; see the module for the fallbacks to one character per byte.
UString ConvertFromUTF32String(ByteSpan b, bool checkBOM);

// The standard codec: invalid or overlong sequences and lone surrogates become U+FFFD.
UString UTF8ToWideStr(ByteSpan b);
ByteArray WideStrToUTF8(UStringView s);
// The same codec for text held in a std::string (messages, file names, what goes on the wire).
std::string ToUTF8(UStringView s);
UString FromUTF8(std::string_view s);

// --- String helpers (positions 1-based, lengths in code units) ---
bool StringEquals(UStringView s1, UStringView s2);
int32_t StringIndexOf(UStringView s, char16_t c);
int32_t StringIndexOf(UStringView s, UStringView subStr);
UString StringInsert(UStringView s, int32_t index, char16_t c);
UString StringInsert(UStringView s, int32_t index, UStringView subStr);
inline bool StringIsEmpty(UStringView s) { return s.empty(); }
UString StringRemove(UStringView s, int32_t index, int32_t count);
UString StringToLower(UStringView s);  // "A".."Z" only
std::string StringToLower(std::string_view s);  // "A".."Z" only
// Equal but for the case of "A".."Z" (any other character must be the same).
bool StringEqualsIgnoreCase(UStringView a, UStringView b);
bool StringEqualsIgnoreCase(std::string_view a, std::string_view b);
UString StringToUpper(UStringView s);
UString StringTrim(UStringView s);  // drops leading and trailing characters <= U+0020
bool StringStartsWith(UStringView s, UStringView prefix);
UString StringSubstring(UStringView s, int32_t startIndex);
UString StringSubstring(UStringView s, int32_t startIndex, int32_t count);
bool StringSplitPV(UStringView s, UString& name, UString& value);
std::vector<UString> StringSplit(UStringView s, char16_t separator, bool removeEmptyEntries = false);
UString StringReplace(UStringView s, UStringView oldPattern, UStringView newPattern);
// The first count characters of s: a surrogate pair is one character and is never split.
UStringView FirstCharacters(UStringView s, size_t count);

// --- Object identifiers as text ---
// Arcs of any size are printed exactly (a 128-bit UUID arc included).
// Dotted decimal; an arc longer than 64 encoded bytes (none is in real use) is written in
// hexadecimal with a "0x" prefix, as decimal text of it would take quadratic time.
UString OIDToStr(ByteSpan b);
// Dotted decimal text to content bytes; a malformed text raises EElOIDError "Invalid object
// identifier" (first arc above 2, second above 39 under arcs 0 and 1, a non-numeric arc).
ByteArray StrToOID(UStringView s);

}  // namespace selvaro
