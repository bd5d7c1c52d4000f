/*
 * Checks conversions between UTF-16 text and UTF-8, UTF-16 or UTF-32 bytes, the string helpers,
 * and object identifiers as dotted text and as encoded content octets. The UTF-8 encoders differ
 * on a lone surrogate: StrToUTF8 writes it as three bytes, while WideStrToUTF8 and ToUTF8 put
 * U+FFFD in its place. The decoders must agree with each other, and a random test compares them
 * with Python. Many tests walk a table of inputs and expected results, so a new case is usually
 * one more row. One test replaces the global converter, a change that outlasts the test itself.
 */
#include "security/base/SBStrUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "security/base/SBSharedResource.h"
#include "security/base/SBUtils.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using namespace ::selvaro::testsupport;

// Wraps a byte list in a call, since the preprocessor would split a bare braced list at its commas
// when it stands in an EXPECT macro.
ByteArray B(std::initializer_list<uint8_t> b) { return ByteArray(b); }

TEST(StringConverter, Utf8BothWays) {
  struct Case {
    UString text;
    ByteArray utf8;
  };
  // U+00E9 is 11101001 in binary: its top two bits go into C3 and its low six into A9. The lone
  // D800 is spread over three bytes in the same way, as if it were an ordinary character.
  const Case encode[] = {
      {u"\u00E9", B({0xC3, 0xA9})},
      {UString(1, char16_t(0xD800)), B({0xED, 0xA0, 0x80})},  // a lone surrogate, leniently
      {u"\U0001F600", B({0xF0, 0x9F, 0x98, 0x80})},
      {u"A\u20AC", B({0x41, 0xE2, 0x82, 0xAC})},
      {u"", {}},
  };
  for (const auto& c : encode) EXPECT_EQ(StrToUTF8(c.text), c.utf8);

  // The number of U+FFFD depends on how far a sequence was valid. E2 82 is a good start cut short,
  // so it gives one; C0 can't begin a character and 90 can't follow F4, so there each byte is
  // replaced by itself.
  const Case decode[] = {
      {u"\U0001F600", B({0xF0, 0x9F, 0x98, 0x80})},
      {u"\uFFFD", B({0xE2, 0x82})},                 // truncated: one replacement
      {u"A\uFFFD", B({0x41, 0xE2, 0x82})},
      {u"\uFFFD\uFFFD", B({0xC0, 0x80})},           // an overlong form is no character
      {u"\uFFFD\uFFFD\uFFFD\uFFFD", B({0xF4, 0x90, 0x80, 0x80})},  // above U+10FFFF
      {u"\uFFFD", B({0x80})},                       // a stray continuation byte
      // An invalid byte never takes the next one with it: a token label in ISO-8859-9.
      {u"T\uFFFDRK\uFFFD", B({0x54, 0xC7, 0x52, 0x4B, 0xDD})},
  };
  for (const auto& c : decode) EXPECT_EQ(UTF8ToStr(c.utf8), c.text);

  // Each unit becomes two bytes, low byte first. On the way back an odd last byte is dropped, so
  // 41 00 42 gives just "A".
  EXPECT_EQ(StrToWideStr(u"AB"), B({0x41, 0, 0x42, 0}));
  EXPECT_EQ(WideStrToStr(B({0x41, 0x00, 0x42})), u"A");
}

// The base class converts nothing and raises on each of these calls.
TEST(StringConverter, BaseConverterRefuses) {
  TElStringConverter base;
  EXPECT_THROW(base.StrToUtf8(u"a"), EElUnicodeError);
  EXPECT_THROW(base.Utf8ToStr(B({0x41})), EElUnicodeError);
  // Caught by hand rather than with EXPECT_THROW because the message is compared too; ADD_FAILURE
  // is reached only when nothing was thrown.
  try {
    base.SetDefCharset(u"65001");
    ADD_FAILURE();
  } catch (const EElUnicodeError& e) {
    EXPECT_STREQ(e.what(), SUnicodeNotInitialized);
  }
}

TEST(StringConverter, GlobalInstanceIsRegisteredAndReplaceable) {
  TElStringConverter& first = GetGlobalStringConverter();
  EXPECT_EQ(&GetGlobalStringConverter(), &first);
  EXPECT_TRUE(IsGlobalObjectRegistered(&first));
  EXPECT_EQ(first.DefCharset(), u"65001");
  // Nothing below uses first again, so the test makes no claim about that reference after the
  // replacement.
  CreateGlobalStringConverter();
  TElStringConverter& second = GetGlobalStringConverter();
  EXPECT_TRUE(IsGlobalObjectRegistered(&second));
  EXPECT_EQ(StrToUTF8(u"\u00E9"), B({0xC3, 0xA9}));
}

TEST(Codecs, StrictModesStopOnIllegalValues) {
  ByteArray out;
  EXPECT_EQ(ConvertUTF16toUTF8(UString(u"a\xDC00"), out, strictConversion), sourceIllegal);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xD800 escape.
  EXPECT_EQ(ConvertUTF16toUTF8(UString(u"a\xD800" u"b"), out, strictConversion), sourceIllegal);
  // Strict mode refuses a high surrogate followed by the wrong unit, but one at the very end of
  // the text has no follower to check and is encoded as ED A0 80.
  EXPECT_EQ(ConvertUTF16toUTF8(UString(u"a\xD800"), out, strictConversion), conversionOK);  // last unit alone
  EXPECT_EQ(out, B({0x61, 0xED, 0xA0, 0x80}));
  UString text;
  EXPECT_EQ(ConvertUTF8toUTF16(B({0xF4, 0x90, 0x80, 0x80}), text, strictConversion), sourceIllegal);
  // A truncated tail is reported as sourceExhausted in both modes, and what was decoded before it
  // is kept. Strict mode stops at "A"; the default mode also adds one U+FFFD for the tail.
  EXPECT_EQ(ConvertUTF8toUTF16(B({0x41, 0xF0, 0x9F}), text, strictConversion), sourceExhausted);
  EXPECT_EQ(text, u"A");
  EXPECT_EQ(ConvertUTF8toUTF16(B({0x41, 0xF0, 0x9F}), text), sourceExhausted);
  EXPECT_EQ(text, u"A\uFFFD");
  EXPECT_EQ(ConvertUTF8toUTF16(B({0x41, 0xC3, 0x41}), text, strictConversion), sourceIllegal);
  EXPECT_EQ(text, u"A");
  // The second argument is the sequence length to test: E2 announces three bytes, so a length of 2
  // fails, as does a length of 4 with no bytes at all.
  EXPECT_TRUE(isLegalUTF8(B({0xE2, 0x82, 0xAC}), 3));
  EXPECT_FALSE(isLegalUTF8(B({0xE2, 0x82, 0xAC}), 2));
  EXPECT_FALSE(isLegalUTF8({}, 4));
}

TEST(Codecs, Utf32) {
  UString text = u"keep";
  // Three bytes are no whole UTF-32 unit, so the call fails before it writes to text.
  EXPECT_EQ(ConvertUTF32toUTF16(B({0x41, 0, 0}), text, lenientConversion), sourceExhausted);
  EXPECT_EQ(text, u"keep");  // untouched
  // Units are little-endian: 00 F6 01 00 is 0x1F600, and 00 00 11 00 is 0x110000, one past the
  // last code point. Lenient mode replaces the latter, strict mode refuses it.
  EXPECT_EQ(ConvertUTF32toUTF16(B({0x00, 0xF6, 0x01, 0x00, 0x00, 0x00, 0x11, 0x00}), text, lenientConversion),
            conversionOK);
  EXPECT_EQ(text, u"\U0001F600\uFFFD");
  EXPECT_EQ(ConvertUTF32toUTF16(B({0x00, 0x00, 0x11, 0x00}), text, strictConversion), sourceIllegal);

  // A leading FF FE 00 00 is removed only when more text follows it. With the flag false, data
  // without a mark is still read as UTF-32, and a length that is no multiple of four gives an
  // empty string.
  EXPECT_EQ(ConvertFromUTF32String(B({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}), false), u"A");
  EXPECT_EQ(ConvertFromUTF32String(B({0xFF, 0xFE, 0, 0}), false), u"\uFEFF");  // a lone mark stays
  EXPECT_EQ(ConvertFromUTF32String(B({0x41, 0, 0, 0, 0x42}), false), u"");
  // Data not taken as UTF-32 comes back with each byte widened to one unit. That happens for the
  // surrogate value D800 here, and below for unmarked data when the flag is true. The explicit
  // length 4 keeps the zero units, at which a plain literal would end.
  EXPECT_EQ(ConvertFromUTF32String(B({0x00, 0xD8, 0x00, 0x00}), false), UString(u"\0\xD8\0\0", 4));
  EXPECT_EQ(ConvertFromUTF32String(B({0x41, 0, 0, 0}), true), UString(u"A\0\0\0", 4));  // no mark
  EXPECT_EQ(ConvertFromUTF32String(B({0xFF, 0xFE, 0, 0, 0x42, 0, 0, 0}), true), u"B");
}

// The standard codec against Python's UTF-8 decoder with replacement, on random byte strings
// rich in lead bytes, continuation bytes and boundary values.
TEST(Codecs, StandardUtf8DecoderAgreesWithPython) {
  // The fixed seed makes each run test the same 300 inputs, so a failure can be repeated. Lengths
  // run from 0 to 8 bytes.
  std::mt19937 rng(2026);
  const uint8_t pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                          0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  std::vector<ByteArray> inputs;
  for (int i = 0; i < 300; ++i) {
    ByteArray b(rng() % 9);
    for (auto& x : b) x = pool[rng() % sizeof pool];
    inputs.push_back(b);
  }
  TempDir dir;
  std::string hexLines;
  // One line of hex per input. An empty input still writes its line break, which keeps the answers
  // in step with the inputs.
  for (const auto& b : inputs) {
    for (char16_t c : BinaryToString(b)) hexLines += static_cast<char>(c);
    hexLines += "\n";
  }
  const std::string path = dir.Write("utf8_inputs.txt", hexLines);
  // Python decodes each line and prints the result as UTF-16LE in hex, the same form WideBytesOf
  // and BinaryToString give below. Its hex digits are lower case, hence the tolower on our side.
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys\nfor l in open(sys.argv[1]):\n"
      " print(bytes.fromhex(l.strip()).decode('utf-8','replace').encode('utf-16-le').hex())\" " + path;
  const ToolResult py = RunShell(cmd);
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream answers(py.out);
  std::string line;
  for (const auto& b : inputs) {
    // Stops the test when an answer is missing, since line would no longer belong to this input.
    ASSERT_TRUE(std::getline(answers, line));
    // Every entry: bytes, text held in a std::string, and the converter (token labels, DER text).
    for (const UString& decoded : {UTF8ToWideStr(b), FromUTF8(TextOf(b)), UTF8ToStr(b)}) {
      std::string mine;
      for (char16_t c : BinaryToString(WideBytesOf(decoded))) mine += static_cast<char>(std::tolower(c));
      EXPECT_EQ(mine, line) << "input " << std::string(BinaryToString(b).begin(), BinaryToString(b).end());
    }
  }
}

TEST(Codecs, StandardUtf8EncoderReplacesLoneSurrogates) {
  EXPECT_EQ(WideStrToUTF8(UString(u"a\xD800" u"b")), B({0x61, 0xEF, 0xBF, 0xBD, 0x62}));
  EXPECT_EQ(WideStrToUTF8(u"\U0001F600\u00E9"), B({0xF0, 0x9F, 0x98, 0x80, 0xC3, 0xA9}));
  EXPECT_EQ(UTF8ToWideStr({}), u"");
  EXPECT_EQ(ToUTF8(UString(u"a\xD800" u"b\xDC00")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(ToUTF8(u"\U0001F600\u00E9"), "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(ToUTF8(u""), "");
}

// Every code point past U+FFFF goes out as a high and a low surrogate and comes back whole; the
// units just outside either range are no surrogates.
TEST(Codecs, SurrogatePairsRoundTrip) {
  // For example, U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower
  // ten, 0x200, give DE00. The ASSERTs end the loop at the first bad value instead of reporting up
  // to a million.
  for (uint32_t cp = 0x10000; cp <= 0x10FFFF; ++cp) {
    char16_t u[2];
    ASSERT_EQ(PutUtf16(u, cp), 2);
    ASSERT_TRUE(IsHighSurrogate(u[0]) && !IsLowSurrogate(u[0])) << std::hex << cp;
    ASSERT_TRUE(IsLowSurrogate(u[1]) && !IsHighSurrogate(u[1])) << std::hex << cp;
    ASSERT_EQ(PairCodePoint(u[0], u[1]), cp);
  }
  // 0x1D800 has the low 16 bits of a high surrogate; it must be judged by its full value and not
  // cut to 16 bits first.
  const struct {
    uint32_t unit;
    bool high, low;
  } edges[] = {{0xD7FF, false, false}, {0xD800, true, false}, {0xDBFF, true, false}, {0xDC00, false, true},
               {0xDFFF, false, true},  {0xE000, false, false}, {0x1D800, false, false}};
  for (const auto& e : edges) {
    EXPECT_EQ(IsHighSurrogate(e.unit), e.high) << std::hex << e.unit;
    EXPECT_EQ(IsLowSurrogate(e.unit), e.low) << std::hex << e.unit;
  }
}

TEST(StringHelpers, FirstCharactersNeverSplitAPair) {
  const UString pair = u"\U0001F600";
  const UString highAlone(1, char16_t(0xD83D)), lowAlone(1, char16_t(0xDE00));
  // The count is in characters, not units: two characters of "a", pair, "b" are three units. A
  // count past the end returns the whole text, and a low surrogate before a high one forms no
  // pair.
  const struct {
    UString text;
    size_t count;
    UString expected;
  } cases[] = {
      {u"abc", 2, u"ab"},
      {u"abc", 9, u"abc"},
      {u"abc", 0, u""},
      {u"a" + pair + u"b", 2, u"a" + pair},
      {u"a" + pair + u"b", 1, u"a"},
      {pair + pair, 1, pair},
      // A surrogate without its partner is one character of its own.
      {highAlone + u"x", 1, highAlone},
      {lowAlone + highAlone + u"y", 2, lowAlone + highAlone},
      {u"ab" + highAlone, 3, u"ab" + highAlone},
  };
  for (const auto& c : cases) EXPECT_EQ(UString(FirstCharacters(c.text, c.count)), c.expected) << c.count;
}

// Only "A".."Z" fold: the neighbours of both letter ranges, Latin-1 letters, bytes of UTF-8 and the
// Turkish dotted capital keep their case.
TEST(StringHelpers, AsciiCaseIgnoredInBothKindsOfText) {
  EXPECT_EQ(StringToLower(std::string_view("HTTP/1.1 @[`{ Z\xC3\x87")), "http/1.1 @[`{ z\xC3\x87");
  // "@" and "`", and "[" and "{", differ by 0x20 just as "A" and "a" do, so a comparison that
  // merely ignored that bit would wrongly match them. The same holds for the last bytes 87 and A7.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-TYPE", true}, {"AZ", "az", true},   {"@", "`", false}, {"[", "{", false},
      {"\xC3\x87", "\xC3\xA7", false},       {"ab", "abc", false}, {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringEqualsIgnoreCase(std::string_view(c.a), std::string_view(c.b)), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(StringEqualsIgnoreCase(FromUTF8(c.a), FromUTF8(c.b)), c.equal) << c.a << " " << c.b;
  }
  EXPECT_FALSE(StringEqualsIgnoreCase(u"\u0130", u"i"));
  EXPECT_FALSE(StringEqualsIgnoreCase(u"\u00C7", u"\u00E7"));
  EXPECT_TRUE(StringEqualsIgnoreCase(u"\u00C7A", u"\u00C7a"));
}

TEST(StringHelpers, PositionsAreOneBased) {
  // The first character is at position 1, which leaves 0 free to mean not found; a search for
  // empty text gives 0 as well.
  EXPECT_EQ(StringIndexOf(u"abcabc", u'c'), 3);
  EXPECT_EQ(StringIndexOf(u"abcabc", u"ca"), 3);
  EXPECT_EQ(StringIndexOf(u"abc", u'x'), 0);
  EXPECT_EQ(StringIndexOf(u"abc", u""), 0);
  // Insertion goes before the given position, and a position outside the text is moved to the
  // nearer end.
  EXPECT_EQ(StringInsert(u"abc", 2, u'X'), u"aXbc");
  EXPECT_EQ(StringInsert(u"abc", 0, u"<"), u"<abc");
  EXPECT_EQ(StringInsert(u"abc", 99, u">"), u"abc>");
  // A count that runs past the end is cut there, but a start position outside the text removes
  // nothing.
  EXPECT_EQ(StringRemove(u"abcdef", 2, 3), u"aef");
  EXPECT_EQ(StringRemove(u"abcdef", 5, 10), u"abcd");
  EXPECT_EQ(StringRemove(u"abc", 0, 1), u"abc");
  EXPECT_EQ(StringRemove(u"abc", 4, 1), u"abc");
  EXPECT_EQ(StringSubstring(u"abcdef", 3), u"cdef");
  EXPECT_EQ(StringSubstring(u"abcdef", 3, 2), u"cd");
  EXPECT_EQ(StringSubstring(u"abcdef", 5, 10), u"ef");
  EXPECT_EQ(StringSubstring(u"abc", 4), u"");
}

TEST(StringHelpers, CaseTrimAndPrefix) {
  EXPECT_EQ(StringToLower(u"AbC\u00C7"), u"abc\u00C7");  // "A".."Z" only
  EXPECT_EQ(StringToUpper(u"abc"), u"ABC");
  EXPECT_EQ(StringTrim(u"\t a b \r\n"), u"a b");
  // Trimming takes control characters such as 01 along with spaces, so nothing is left here.
  EXPECT_EQ(StringTrim(u" \x01 "), u"");
  EXPECT_TRUE(StringStartsWith(u"abc", u"ab"));
  // An empty prefix does not count as a match, unlike in the standard library's starts_with.
  EXPECT_FALSE(StringStartsWith(u"abc", u""));
  EXPECT_FALSE(StringStartsWith(u"", u"a"));
  EXPECT_FALSE(StringStartsWith(u"ab", u"abc"));
  EXPECT_FALSE(StringStartsWith(u"abc", u"aB"));
  EXPECT_TRUE(StringEquals(u"x", u"x"));
  EXPECT_FALSE(StringEquals(u"x", u"X"));
}

TEST(StringHelpers, SplitAndReplace) {
  EXPECT_EQ(StringSplit(u"a,,b", u','), (std::vector<UString>{u"a", u"", u"b"}));
  EXPECT_EQ(StringSplit(u"a,,b", u',', true), (std::vector<UString>{u"a", u"b"}));
  // Empty text is one empty item, unless empty items are dropped, which leaves no items at all.
  EXPECT_EQ(StringSplit(u"", u','), (std::vector<UString>{u""}));
  EXPECT_TRUE(StringSplit(u"", u',', true).empty());
  EXPECT_EQ(StringReplace(u"abcd", u"de", u"X"), u"abcd");
  EXPECT_EQ(StringReplace(u"a-b-c", u"-", u"+"), u"a+b+c");
  EXPECT_EQ(StringReplace(u"aaa", u"aa", u"b"), u"ba");  // left to right, no overlap
  EXPECT_EQ(StringReplace(u"abc", u"", u"x"), u"abc");

  UString name = u"old", value = u"old";
  // An empty value counts as failure and clears both outputs, so their old contents don't survive.
  // On success the split is at the first "=", and later ones belong to the value.
  EXPECT_FALSE(StringSplitPV(u"name=", name, value));
  EXPECT_TRUE(name.empty() && value.empty());
  EXPECT_FALSE(StringSplitPV(u"novalue", name, value));
  EXPECT_TRUE(StringSplitPV(u"k=v=w", name, value));
  EXPECT_EQ(name, u"k");
  EXPECT_EQ(value, u"v=w");
}

TEST(OidText, BothWays) {
  struct Case {
    const char16_t* text;
    ByteArray der;
  };
  // The first two arcs share one number, 40 times the first plus the second: 1.2 is 42, or 2A, and
  // 2.999 is 1079, or 8 * 128 + 55, written 88 37. Numbers use seven bits a byte, with the top bit
  // set on each byte but the last.
  const Case cases[] = {
      {u"1.2.840.113549", B({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D})},
      {u"2.5.4.3", B({0x55, 0x04, 0x03})},
      {u"2.48", B({0x81, 0x00})},
      {u"0.0", B({0x00})},
      {u"1.39", B({0x4F})},
      {u"2.999.3", B({0x88, 0x37, 0x03})},  // second arc 40 or more under 2
      {u"2.100000000000000000000", B({0x8A, 0xEB, 0xE3, 0xD7, 0xC5, 0xD6, 0x98, 0xC0, 0x80, 0x50})},
      {u"1.2.4294967296", B({0x2A, 0x90, 0x80, 0x80, 0x80, 0x00})},  // past 32 bits
      {u"1.2.0.127.128", B({0x2A, 0x00, 0x7F, 0x81, 0x00})},
      // A 128-bit UUID arc.
      {u"2.25.329800735698586629295641978511506172918",
       B({0x69, 0x83, 0xF0, 0x9D, 0xA7, 0xEB, 0xCF, 0xDE, 0xE0, 0xC7, 0xA1, 0xA7, 0xB2, 0xC0, 0x94, 0x8C, 0xC8, 0xF9,
          0xD7, 0x76})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToOID(c.text), c.der) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    EXPECT_EQ(OIDToStr(c.der), c.text);
  }
  EXPECT_EQ(OIDToStr({}), u"");
}

// Arcs up to 64 encoded bytes are written in decimal; longer ones (no real identifier has them,
// and decimal text costs time quadratic in the size) in hexadecimal, still one text per value.
TEST(OidText, LongArcsPastTheDecimalCap) {
  // n bytes of all-ones groups: 2^(7n) - 1.
  const auto ones = [](size_t n) {
    // FF holds seven one bits and the continuation bit; the last byte drops that bit to end the
    // arc.
    ByteArray arc(n, 0xFF);
    arc.back() = 0x7F;
    return arc;
  };
  const auto oid = [](const ByteArray& arc) { return SBConcatArrays(0x2A, arc); };
  // 2^448 - 1, as python prints it.
  EXPECT_EQ(OIDToStr(oid(ones(64))),
            u"1.2.726838724295606890549323807888004534353641360687318060281490199180639288113397923326191050713763"
            u"565560762521606266177933534601628614655");
  // 2^455 - 1: 455 one bits are one 7 then 113 f's.
  EXPECT_EQ(OIDToStr(oid(ones(65))), u"1.2.0x7" + std::u16string(113, u'f'));
  // 2^(7*4095) = 2^28665: a 2 and 7166 zero digits in hex.
  ByteArray power(4096, 0x80);
  // 81 carries a single one bit above 4095 groups of seven zeros, and 80 is a zero group that
  // continues.
  power[0] = 0x81;
  power.back() = 0x00;
  const std::u16string text = OIDToStr(oid(power));
  EXPECT_EQ(text, u"1.2.0x2" + std::u16string(7166, u'0'));
  // The arcs around a long one are unaffected, and a long first subidentifier loses its 80.
  ByteArray mixed = oid(ones(65));
  mixed.push_back(0x05);
  EXPECT_EQ(OIDToStr(mixed), u"1.2.0x7" + std::u16string(113, u'f') + u".5");
  // With no 2A in front, the long number holds the first two arcs, so 80, or 0x50, is taken off:
  // the final ff becomes af and 111 of the 113 f's remain.
  ByteArray firstLong = ones(65);
  EXPECT_EQ(OIDToStr(firstLong), u"2.0x7" + std::u16string(111, u'f') + u"af");
}

TEST(OidText, RejectsMalformedText) {
  // An identifier needs at least two arcs, a first arc of 0 to 2, a second below 40 under 0 or 1,
  // and plain digits with no empty arc, sign or space.
  for (const char16_t* text : {u"3.1", u"1.40", u"0.40", u"1.x", u"1", u"", u"1..2", u"1.2.", u".1.2", u"1.2.-3",
                               u"1.2.+3", u" 1.2", u"1.2.3a"}) {
    try {
      StrToOID(text);
      ADD_FAILURE() << std::string(text, text + std::char_traits<char16_t>::length(text));
    } catch (const EElOIDError& e) {
      EXPECT_STREQ(e.what(), "Invalid object identifier");
    }
  }
}

}  // namespace
}  // namespace selvaro
