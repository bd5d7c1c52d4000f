// Charset registry, conversion buffer, in-memory streams and the UTF-8/UTF-16 charsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "security/base/SBChSConv.h"
#include "security/base/SBChSUnicode.h"
#include "security/base/SBStrUtils.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using namespace ::selvaro::testsupport;

// Values are cast one by one, so each is cut to its low eight bits. Bytes above 0x7F can be
// written as plain hex numbers, as in Bytes({0xC3, 0xA9}).
ByteArray Bytes(std::initializer_list<int> values) {
  ByteArray out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Bytes that one ConvertFromUCS call puts into a fresh buffer.
struct Encoded {
  // The number of bytes written, or -1 when the charset has no encoding for the code point; the
  // tests expect no bytes in that case.
  int32_t result;
  ByteArray bytes;
};
// The charset gets a new buffer on each call, so the bytes come from this one conversion, and it
// keeps that buffer afterwards. The code point is 64 bits wide so that 0x80000000 and -1 can both
// be tried as distinct out-of-range values.
Encoded Encode(IPlCharset& charset, int64_t ch) {
  auto buffer = std::make_shared<TPlConvBuffer>();
  charset.SetBuffer(buffer);
  int32_t result = charset.ConvertFromUCS(ch);
  ByteSpan put = buffer->PutBytes();
  // PutBytes answers a view into the buffer; the copy lets the result outlive it.
  return {result, ByteArray(put.begin(), put.end())};
}

struct Decoded {
  // Bytes consumed. 0 means nothing could be decoded; a byte-order mark consumes bytes yet gives
  // PL_NO_CHAR, so used and ch have to be read together.
  int32_t used;
  int32_t ch;
};
// The charset is not reset here. Whether it still stands at the start of the text, and which byte
// order it has taken from a mark, carry over to the next call on the same object, and several
// tests depend on that.
Decoded DecodeMemory(IPlCharset& charset, const ByteArray& bytes) {
  Decoded d{0, 0};
  d.used = charset.ConvertBufferToUCS(bytes, true, d.ch);
  return d;
}

// Whole input through ConvertBufferToUTF16 with a roomy destination.
UString DecodeAll(IPlCharset& charset, const ByteArray& bytes, int32_t* consumed = nullptr) {
  // No charset tried here gives more UTF-16 units than it reads bytes: four UTF-8 bytes make at
  // most two units. The four extra units keep the destination from ever being the reason for
  // stopping.
  std::vector<char16_t> dst(bytes.size() + 4);
  int32_t count = 0;
  // Two different counts come back: the return value is in bytes consumed, count is in UTF-16
  // units written.
  int32_t used = charset.ConvertBufferToUTF16(bytes, true, dst, count);
  if (consumed) *consumed = used;
  return UString(dst.data(), static_cast<size_t>(count));
}

// Every character of a stream through ConvertToUCS; stops at the first 0 result.
std::vector<Decoded> DecodeStream(IPlCharset& charset, const ByteArray& bytes) {
  // ConvertToUCS reads through the charset's buffer, so a new one is attached first; otherwise
  // unread bytes of an earlier stream could come before this one's.
  TPlAnsiStringStream stream;
  stream.SetData(std::string(bytes.begin(), bytes.end()));
  charset.SetBuffer(std::make_shared<TPlConvBuffer>());
  std::vector<Decoded> out;
  while (true) {
    Decoded d{0, 0};
    d.used = charset.ConvertToUCS(stream, d.ch);
    // Stored before the check for 0, so the closing entry is part of the answer. A stream of a
    // mark and three characters gives five entries, and the size checks in the tests count that
    // last one.
    out.push_back(d);
    if (d.used == 0) break;
  }
  return out;
}

// ---- registry -------------------------------------------------------------------------------

TEST(CharsetRegistry, NamesAndAliasesFindTheirCharsetWhateverTheCase) {
  struct Case {
    const char16_t* name;
    // The spelling that GetName must give back, compared exactly: a lookup ignores case, but the
    // answer keeps the charset's own capitals, so "utf-16be" finds "utf-16BE".
    const char16_t* expectedName;
  } cases[] = {
      {u"UTF-8", u"utf-8"},       {u"utf-8", u"utf-8"},       {u"Utf8", u"utf-8"},
      {u"65001", u"utf-8"},       {u"UNICODE-2-0-UTF-8", u"utf-8"},
      {u"utf-16", u"utf-16"},     {u"UTF-16le", u"utf-16"},  {u"unicode", u"utf-16"},
      {u"1200", u"utf-16"},       {u"", u"utf-16"},           {u"utf-16be", u"utf-16BE"},
      {u"UnicodeFFFE", u"utf-16BE"}, {u"1201", u"utf-16BE"}, {u"latin1", u"iso-8859-1"},
      {u"no-such-charset", u"iso-8859-1"}, {u"utf-7", u"utf-7"}, {u"UNICODE-1-1-UTF-7", u"utf-7"},
      {u"utf-7-imap", u"utf-7-imap"}, {u"utf-32", u"utf-32"}, {u"UTF-32LE", u"utf-32"},
      {u"utf-32be", u"utf-32BE"}, {u"ascii", u"us-ascii"}, {u"US-ASCII", u"us-ascii"}, {u"20127", u"us-ascii"},
  };
  for (const auto& c : cases) {
    IPlCharsetPtr charset = CreateCharset(UStringView(c.name));
    // An unknown name must still give a charset, the ISO-8859-1 fall-back, so null is a failure
    // even for "no-such-charset". Stopping here also protects the dereference that follows.
    ASSERT_NE(charset, nullptr);
    // The failure message narrows the name unit by unit, which works because the names in the
    // table are plain ASCII.
    EXPECT_EQ(charset->GetName(), c.expectedName) << std::string(c.name, c.name + UString(c.name).size());
  }
}

TEST(CharsetRegistry, CreatedCharsetsBehaveAsTheirClassAndAreIndependent) {
  auto be = CreateCharset(u"UTF-16BE");
  auto le = CreateCharset(u"utf-16");
  auto unknown = CreateCharset(u"x-unknown");
  EXPECT_EQ(Encode(*be, 0x41).bytes, Bytes({0x00, 0x41}));
  EXPECT_EQ(Encode(*le, 0x41).bytes, Bytes({0x41, 0x00}));
  // The fall-back is ISO-8859-1: one byte per code point up to U+00FF, nothing beyond.
  EXPECT_EQ(Encode(*unknown, 0xE9).bytes, Bytes({0xE9}));
  EXPECT_EQ(Encode(*unknown, 0x100).result, -1);

  auto first = CreateCharset(u"utf-16");
  auto second = CreateCharset(u"utf-16");
  EXPECT_NE(first.get(), second.get());
  // A byte-order mark flips only the charset that reads it.
  EXPECT_EQ(DecodeMemory(*first, Bytes({0xFE, 0xFF})).ch, PL_NO_CHAR);
  EXPECT_EQ(DecodeMemory(*first, Bytes({0x00, 0x41})).ch, 0x41);
  // The first charset is big-endian by now and reads 00 41 as U+0041. If the two shared their
  // state, this one would read 41 00 as U+4100.
  EXPECT_EQ(DecodeMemory(*second, Bytes({0x41, 0x00})).ch, 0x41);
}

TEST(CharsetRegistry, NameByAliasAndSystemDefault) {
  EXPECT_EQ(GetCharsetNameByAlias(u"UNICODE"), u"utf-16");
  EXPECT_EQ(GetCharsetNameByAlias(u"1201"), u"utf-16BE");
  EXPECT_EQ(GetCharsetNameByAlias(u"UTF8"), u"utf-8");
  // An alias nobody registered gives the name of the fall-back charset, the same one CreateCharset
  // would build for it.
  EXPECT_EQ(GetCharsetNameByAlias(u"windows-1254"), u"iso-8859-1");
  EXPECT_EQ(GetSystemDefaultCharsetName(), u"utf-8");
}

TEST(CharsetRegistry, IdentitiesOfTheUnicodeCharsets) {
  TPlUTF16 le;
  TPlUTF16BE be;
  TPlUTF8 utf8;
  // The alias list is one comma-separated string, and its first entry is the name that GetName
  // reports for the charset, so the order of the entries matters as well as their presence.
  EXPECT_EQ(le.GetAliases(), u"utf-16,,utf-16LE,unicode,iso-10646-utf-16,utf16,1200");
  EXPECT_EQ(be.GetAliases(), u"utf-16BE,unicodeFFFE,1201");
  EXPECT_EQ(utf8.GetAliases(),
            u"utf-8,iso-10646-utf-8,utf8,unicode-1-1-utf-8,unicode-2-0-utf-8,x-unicode-2-0-utf-8,65001");
  EXPECT_EQ(le.GetDescription(), u"Unicode (UTF-16)");
  EXPECT_EQ(be.GetDescription(), u"Unicode (UTF-16 Big Endian)");
  EXPECT_EQ(utf8.GetDescription(), u"Unicode (UTF-8)");
  // The element type is spelled out because the three addresses have different types, from which a
  // braced list could not deduce a common one.
  for (IPlCharset* c : std::initializer_list<IPlCharset*>{&le, &be, &utf8}) {
    EXPECT_EQ(c->GetCategory(), u"Unicode");
    // 63 is '?', the character written in place of one that cannot be converted.
    EXPECT_EQ(c->GetDefaultChar(), 63);
  }
}

// A working charset, inherited from ISO-8859-1, whose alias list mixes a free name with one that
// UTF-8 already owns. That mix is what makes the conflict in the next test.
class TPlTestCharset : public TPlISO_8859_1 {
 public:
  UString GetAliases() const override { return u"x-selvaro-test,UTF-8"; }
  const char* ClassName() const override { return "TPlTestCharset"; }
};

TEST(CharsetRegistry, ClassRegistrationIsIdempotentAndAnAliasKeepsItsFirstOwner) {
  InitCharsets();  // the built-in charsets own their names before the test class appears
  TPlCharsetClassRef cls = CharsetClassOf<TPlTestCharset>();
  // The answer is the class's position in RegisteredCharsets. Registering the same class again
  // must give that position back and not add a second entry.
  int32_t index = RegisterCharset(cls);
  EXPECT_EQ(RegisterCharset(cls), index);
  auto classes = RegisteredCharsets();
  ASSERT_LT(static_cast<size_t>(index), classes.size());
  EXPECT_EQ(classes[static_cast<size_t>(index)], cls);
  EXPECT_STREQ(cls->ClassName, "TPlTestCharset");

  // Through the library procedure the class shares "UTF-8" with TPlUTF8, so it is skipped whole.
  RegisterCharsetLibraryProc(u"Test", u"Test", TPlTestCharset().GetAliases(), &CreateCharset, cls);
  EXPECT_EQ(CreateCharset(u"utf-8")->GetName(), u"utf-8");
  // The free alias leads to the fall-back too, so one taken name in the list keeps the other names
  // of the class out as well.
  EXPECT_EQ(GetCharsetNameByAlias(u"x-selvaro-test"), u"iso-8859-1");

  // The registry outlives this test, so the class is taken out again; the count below checks that
  // no entry of it remains.
  UnregisterCharset(cls);
  auto after = RegisteredCharsets();
  EXPECT_EQ(std::count(after.begin(), after.end(), cls), 0);
  // The cast picks the overload that takes a class reference; a bare nullptr would not say which
  // one is meant. A null class gives a null charset, unlike an unknown name.
  EXPECT_EQ(CreateCharset(static_cast<TPlCharsetClassRef>(nullptr)), nullptr);
}

// ---- base class, ISO-8859-1, errors ----------------------------------------------------------

TEST(CharsetBase, AbstractOperationsRaiseNamingClassAndMethod) {
  TPlCharset base;
  // Runs the call and compares the whole message of the std::runtime_error, class and method name
  // included. A call that returns normally is reported as a failure, and an exception of another
  // type leaves the helper and fails the test.
  auto expectAbstract = [](auto call, const char* method) {
    try {
      call();
      ADD_FAILURE() << "no error for " << method;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Abstract Error: not implemented method \"TPlCharset.") +
                                           method + "\"");
    }
  };
  expectAbstract([&] { base.ConvertFromUCS(0x41); }, "ConvertFromUCS");
  expectAbstract([&] { base.GetCategory(); }, "GetCategory");
  int32_t ch = 0;
  expectAbstract([&] { base.ConvertBufferToUCS(Bytes({0x41}), true, ch); }, "ConvertBufferToUCS");
  // ch began as 0, so this shows that the output is set to PL_INVALID_CHAR before the error is
  // raised. It is put back to 0 before the stream form is tried for the same reason.
  EXPECT_EQ(ch, PL_INVALID_CHAR);
  TPlAnsiStringStream stream;
  ch = 0;
  expectAbstract([&] { base.ConvertToUCS(stream, ch); }, "ConvertToUCS");
  EXPECT_EQ(ch, PL_INVALID_CHAR);
  EXPECT_EQ(base.GetName(), u"");
  // CanConvert and GetName do not raise: the base class answers them itself, so a derived charset
  // need not override them.
  EXPECT_TRUE(base.CanConvert(0x41));
}

TEST(CharsetBase, WriteStringShiftsBytesAndDefaultCharIsQuestionMark) {
  // The shift is added to each byte that WriteString puts out and wraps at 256: with 1, 'A' (0x41)
  // becomes 0x42 and 0xFF becomes 0x00.
  TPlISO_8859_1 shifted(1);
  auto buffer = std::make_shared<TPlConvBuffer>();
  shifted.SetBuffer(buffer);
  EXPECT_EQ(shifted.WriteString(std::string("AB\xFF", 3)), 3);
  EXPECT_EQ(ByteArray(buffer->PutBytes().begin(), buffer->PutBytes().end()), Bytes({0x42, 0x43, 0x00}));

  TPlUTF16BE be;
  auto out = std::make_shared<TPlConvBuffer>();
  be.SetBuffer(out);
  // The default character goes through the charset's own encoding: '?' is 0x3F, which takes two
  // bytes in UTF-16, high byte first here.
  EXPECT_EQ(be.WriteDefaultChar(), 2);
  EXPECT_EQ(ByteArray(out->PutBytes().begin(), out->PutBytes().end()), Bytes({0x00, 0x3F}));
  // These charsets need no bytes around a line, and 0 is the count of bytes written.
  EXPECT_EQ(be.WriteLineBegin(), 0);
  EXPECT_EQ(be.WriteLineEnd(), 0);
}

TEST(CharsetBase, ACharsetWithoutAnAttachedBufferStillConverts) {
  TPlUTF8 fresh;
  TPlAnsiStringStream stream;
  stream.SetData("\xC3\xA9");
  int32_t ch = 0;
  EXPECT_EQ(fresh.ConvertToUCS(stream, ch), 2);
  EXPECT_EQ(ch, 0xE9);
  // Detaching the buffer must not break the next conversion: the charset makes one for itself, and
  // Buffer() then gives access to the bytes it holds.
  fresh.SetBuffer(nullptr);
  EXPECT_EQ(fresh.ConvertFromUCS(0xE9), 2);
  ASSERT_NE(fresh.Buffer(), nullptr);
  TPlAnsiStringStream out;
  // Encoded bytes stay in the buffer until Flush moves them to a stream, so without this call the
  // output stream would remain empty.
  fresh.Buffer()->Flush(out);
  EXPECT_EQ(out.GetData(), "\xC3\xA9");
}

TEST(CharsetBase, ConvErrorMessageNamesTheCharset) {
  TPlUTF8 utf8;
  // The message starts with the description of the charset, not its name or an alias; the first
  // argument chooses between encoding and decoding.
  EXPECT_STREQ(CreateConvError(false, utf8, "bad byte").what(), "Unicode (UTF-8) decoding error: bad byte");
  EXPECT_STREQ(CreateConvError(true, utf8, "x").what(), "Unicode (UTF-8) ecoding error: x");
}

TEST(CharsetBase, SwapHelpers) {
  EXPECT_EQ(SwapWord(0x1234), 0x3412);
  EXPECT_EQ(SwapLong(0x12345678u), 0x78563412u);
}

// ---- UTF-8 ----------------------------------------------------------------------------------

TEST(CharsetUTF8, EncodesShortestFormsUpToSixBytes) {
  // The rows stand on both sides of the length limits: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
  // 0x10000. For 0x20AC the bits split into 2, 0x02 and 0x2C, which gives E2 82 AC. The encoder
  // goes past Unicode's last code point up to 31 bits, and -1 begins at 0x80000000.
  struct Case {
    int64_t ch;
    int32_t result;
    ByteArray bytes;
  } cases[] = {
      {0x00, 1, Bytes({0x00})},
      {0x7F, 1, Bytes({0x7F})},
      {0x80, 2, Bytes({0xC2, 0x80})},
      {0x7FF, 2, Bytes({0xDF, 0xBF})},
      {0x800, 3, Bytes({0xE0, 0xA0, 0x80})},
      {0x20AC, 3, Bytes({0xE2, 0x82, 0xAC})},
      {0xFFFF, 3, Bytes({0xEF, 0xBF, 0xBF})},
      {0x10000, 4, Bytes({0xF0, 0x90, 0x80, 0x80})},
      {0x1F600, 4, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {0x10FFFF, 4, Bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {0x200000, 5, Bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
      {0x4000000, 6, Bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
      {0x7FFFFFFF, 6, Bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
      {0x80000000LL, -1, {}},
      {-1, -1, {}},
  };
  TPlUTF8 utf8;
  for (const auto& c : cases) {
    // One charset serves all the rows because Encode attaches an empty buffer each time.
    Encoded e = Encode(utf8, c.ch);
    EXPECT_EQ(e.result, c.result) << std::hex << c.ch;
    EXPECT_EQ(e.bytes, c.bytes) << std::hex << c.ch;
  }
  auto buffer = std::make_shared<TPlConvBuffer>();
  utf8.SetBuffer(buffer);
  EXPECT_EQ(utf8.WriteFileHeader(), 3);
  EXPECT_EQ(ByteArray(buffer->PutBytes().begin(), buffer->PutBytes().end()), Bytes({0xEF, 0xBB, 0xBF}));
}

// Each case decodes the first character from memory and from a stream; a refused sequence
// consumes nothing and answers U+FFFD, and the stream form leaves its bytes to be read again.
TEST(CharsetUTF8, DecodesValidSequencesAndRefusesImitations) {
  // An over-long form is refused because its value fits in fewer bytes: C0 BC would be 0x3C, a
  // one-byte character, and E0 9F BF would be 0x7FF, which takes two. ED A0 BD would be 0xD83D, a
  // surrogate, which is no character in UTF-8.
  struct Case {
    const char* what;
    ByteArray bytes;
    int32_t used;
    int32_t ch;
  } cases[] = {
      {"ascii", Bytes({0x41}), 1, 0x41},
      {"two bytes", Bytes({0xC3, 0xA9}), 2, 0xE9},
      {"three bytes", Bytes({0xE2, 0x82, 0xAC}), 3, 0x20AC},
      {"four bytes", Bytes({0xF0, 0x9F, 0x98, 0x80}), 4, 0x1F600},
      {"largest code point", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), 4, 0x10FFFF},
      {"five-byte form", Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), 5, 0x200000},
      {"byte-order mark at the start", Bytes({0xEF, 0xBB, 0xBF, 0x41}), 3, PL_NO_CHAR},
      {"U+FFFE at the start", Bytes({0xEF, 0xBF, 0xBE}), 3, PL_NO_CHAR},
      {"truncated two-byte", Bytes({0xC3}), 0, PL_INVALID_CHAR},
      {"truncated four-byte", Bytes({0xF0, 0x9F, 0x98}), 0, PL_INVALID_CHAR},
      {"over-long '<' (C0 BC)", Bytes({0xC0, 0xBC}), 0, PL_INVALID_CHAR},
      {"over-long '/' (C0 AF)", Bytes({0xC0, 0xAF}), 0, PL_INVALID_CHAR},
      {"over-long 3-byte '<'", Bytes({0xE0, 0x80, 0xBC}), 0, PL_INVALID_CHAR},
      {"over-long 4-byte '<'", Bytes({0xF0, 0x80, 0x80, 0xBC}), 0, PL_INVALID_CHAR},
      {"over-long U+07FF", Bytes({0xE0, 0x9F, 0xBF}), 0, PL_INVALID_CHAR},
      {"over-long U+FFFF", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), 0, PL_INVALID_CHAR},
      {"stray continuation 80", Bytes({0x80, 0x41}), 0, PL_INVALID_CHAR},
      {"stray continuation BC", Bytes({0xBC}), 0, PL_INVALID_CHAR},
      {"lead then ascii", Bytes({0xC3, 0x3C}), 0, PL_INVALID_CHAR},
      {"lead C0 then '<'", Bytes({0xC0, 0x3C}), 0, PL_INVALID_CHAR},
      {"encoded surrogate", Bytes({0xED, 0xA0, 0xBD}), 0, PL_INVALID_CHAR},
      {"byte FE", Bytes({0xFE, 0x80}), 0, PL_INVALID_CHAR},
      {"byte FF", Bytes({0xFF}), 0, PL_INVALID_CHAR},
  };
  for (const auto& c : cases) {
    // A new charset for each row: the two rows about marks hold only at the start of a text, and a
    // reused object would already be past it.
    TPlUTF8 memory;
    Decoded d = DecodeMemory(memory, c.bytes);
    EXPECT_EQ(d.used, c.used) << c.what;
    EXPECT_EQ(d.ch, c.ch) << c.what;

    TPlUTF8 streamed;
    auto buffer = std::make_shared<TPlConvBuffer>();
    streamed.SetBuffer(buffer);
    TPlAnsiStringStream stream;
    stream.SetData(std::string(c.bytes.begin(), c.bytes.end()));
    Decoded s{0, 0};
    s.used = streamed.ConvertToUCS(stream, s.ch);
    EXPECT_EQ(s.used, c.used) << c.what << " (stream)";
    EXPECT_EQ(s.ch, c.ch) << c.what << " (stream)";
    if (c.used == 0) {
      bool exists = false;
      // The next byte is read through the same buffer and must be the first byte of the row again.
      // A decoder that had swallowed part of the sequence would show a later byte, or none.
      EXPECT_EQ(buffer->GetByte(stream, exists), c.bytes[0]) << c.what << ": bytes not stepped back";
      EXPECT_TRUE(exists);
    }
  }
}

TEST(CharsetUTF8, EveryScalarValueRoundTrips) {
  TPlUTF8 utf8;
  auto buffer = std::make_shared<TPlConvBuffer>();
  utf8.SetBuffer(buffer);
  int32_t ch = 0;
  utf8.ConvertBufferToUCS(Bytes({0x20}), true, ch);  // past the start, so U+FEFF comes back as text
  for (int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are left out because the decoder refuses them, so they cannot make the round
    // trip.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Empties the buffer, so PutBytes below holds the encoding of this code point alone. The span
    // taken from it is used before the next Clear.
    buffer->Clear(false);
    int32_t n = utf8.ConvertFromUCS(cp);
    ByteSpan bytes = buffer->PutBytes();
    int32_t back = -1;
    int32_t used = utf8.ConvertBufferToUCS(bytes, true, back);
    // Three things must agree: the bytes decoded with the bytes encoded, the code point with
    // itself, and the reported length with what is really in the buffer.
    if (used != n || back != cp || static_cast<size_t>(n) != bytes.size()) {
      ADD_FAILURE() << "U+" << std::hex << cp << " encoded in " << n << " bytes, decoded " << used << " to " << back;
      // Stops at the first mismatch, since a broken range could otherwise print a message for each
      // of more than a million code points.
      break;
    }
  }
}

// ---- byte-order marks ------------------------------------------------------------------------

TEST(CharsetBOM, OnlyTheFirstCharacterIsAMarkEvenAcrossCalls) {
  // UTF-8: a second EF BB BF is the character U+FEFF.
  {
    TPlUTF8 utf8;
    EXPECT_EQ(DecodeAll(utf8, Bytes({0xEF, 0xBB, 0xBF, 0x41, 0xEF, 0xBB, 0xBF, 0x42})), u"A\uFEFFB");
  }
  {
    TPlUTF8 utf8;  // block by block, as the XML reader decodes
    EXPECT_EQ(DecodeAll(utf8, Bytes({0xEF, 0xBB, 0xBF})), u"");
    EXPECT_EQ(DecodeAll(utf8, Bytes({0xEF, 0xBB, 0xBF, 0x41})), u"\uFEFFA");
    // Reset puts the charset back at the start of a text, so the same bytes that gave U+FEFF a
    // moment ago are a mark again.
    utf8.Reset();
    EXPECT_EQ(DecodeAll(utf8, Bytes({0xEF, 0xBB, 0xBF, 0x41})), u"A");
  }
  // UTF-16: a mid-text FE FF is U+FFFE as text and does not turn the rest big-endian.
  {
    TPlUTF16 le;
    EXPECT_EQ(DecodeAll(le, Bytes({0xFF, 0xFE, 0x41, 0x00, 0xFE, 0xFF, 0x42, 0x00})), u"A\uFFFEB");
  }
  {
    TPlUTF16 le;
    EXPECT_EQ(DecodeAll(le, Bytes({0x41, 0x00, 0xFF, 0xFE, 0x42, 0x00})), u"A\uFEFFB");
  }
  {
    TPlUTF16 le;  // block by block
    EXPECT_EQ(DecodeAll(le, Bytes({0xFE, 0xFF, 0x00, 0x41})), u"A");
    // The first block left the charset big-endian, so FF FE is the unit 0xFFFE. Taken as a mark it
    // would have turned the order round, and 00 42 would have come out as U+4200.
    EXPECT_EQ(DecodeAll(le, Bytes({0xFF, 0xFE, 0x00, 0x42})), u"\uFFFEB");
    EXPECT_TRUE(le.ByteOrderBE());
  }
  // The same through the stream decoder.
  {
    TPlUTF16 le;
    auto got = DecodeStream(le, Bytes({0xFE, 0xFF, 0x00, 0x41, 0xFF, 0xFE, 0x00, 0x42}));
    // The mark, three characters and the closing 0 entry.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].ch, PL_NO_CHAR);
    EXPECT_EQ(got[1].ch, 0x41);
    EXPECT_EQ(got[2].ch, 0xFFFE);  // big-endian FF FE, kept as text
    EXPECT_EQ(got[3].ch, 0x42);
    EXPECT_EQ(got[4].used, 0);
  }
  {
    TPlUTF8 utf8;
    auto got = DecodeStream(utf8, Bytes({0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ch, PL_NO_CHAR);
    EXPECT_EQ(got[1].ch, 0xFEFF);
    EXPECT_EQ(got[1].used, 3);
  }
}

// ---- UTF-16 ---------------------------------------------------------------------------------

TEST(CharsetUTF16, EncodesUnitsAndPairsInItsByteOrder) {
  TPlUTF16 le;
  TPlUTF16BE be;
  // 0x1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, make the high surrogate D83D, and
  // its lower ten, 0x200, make the low one DE00; each unit is then written low byte first.
  EXPECT_EQ(Encode(le, 0x1F600).bytes, Bytes({0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(Encode(le, 0x1F600).result, 4);
  EXPECT_EQ(Encode(be, 0x1F600).bytes, Bytes({0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(Encode(le, 0x20AC).bytes, Bytes({0xAC, 0x20}));
  EXPECT_EQ(Encode(be, 0x20AC).result, 2);
  EXPECT_EQ(Encode(le, 0x10FFFF).bytes, Bytes({0xFF, 0xDB, 0xFF, 0xDF}));
  // 0x10FFFF is the last value that a surrogate pair can hold, so the next one is refused and
  // nothing is put into the buffer.
  EXPECT_EQ(Encode(le, 0x110000).result, -1);
  EXPECT_TRUE(Encode(be, 0x110000).bytes.empty());

  auto header = [](IPlCharset& c) {
    auto buffer = std::make_shared<TPlConvBuffer>();
    c.SetBuffer(buffer);
    // EXPECT and not ASSERT, because the lambda returns a value and an ASSERT may only be used
    // where the function returns void.
    EXPECT_EQ(c.WriteFileHeader(), 2);
    return ByteArray(buffer->PutBytes().begin(), buffer->PutBytes().end());
  };
  EXPECT_EQ(header(le), Bytes({0xFF, 0xFE}));
  EXPECT_EQ(header(be), Bytes({0xFE, 0xFF}));
}

TEST(CharsetUTF16, MemoryDecodingOfPairsAndBrokenSurrogates) {
  // Two failures are told apart although both consume nothing: input that ends too early gives
  // PL_INVALID_CHAR, while a high surrogate followed by something else gives PL_NO_CHAR. A low
  // surrogate alone passes through as its own value.
  struct Case {
    const char* what;
    ByteArray bytes;
    int32_t used;
    int32_t ch;
  } cases[] = {
      {"pair", Bytes({0x3D, 0xD8, 0x00, 0xDE}), 4, 0x1F600},
      {"one byte", Bytes({0x41}), 0, PL_INVALID_CHAR},
      {"high surrogate cut", Bytes({0x3D, 0xD8, 0x00}), 0, PL_INVALID_CHAR},
      {"high surrogate then letter", Bytes({0x3D, 0xD8, 0x41, 0x00}), 0, PL_NO_CHAR},
      {"lone low surrogate", Bytes({0x00, 0xDE}), 2, 0xDE00},
      {"mark at the start", Bytes({0xFF, 0xFE, 0x41, 0x00}), 2, PL_NO_CHAR},
  };
  for (const auto& c : cases) {
    TPlUTF16 le;
    Decoded d = DecodeMemory(le, c.bytes);
    EXPECT_EQ(d.used, c.used) << c.what;
    EXPECT_EQ(d.ch, c.ch) << c.what;
  }
  TPlUTF16BE be;
  EXPECT_EQ(DecodeMemory(be, Bytes({0xD8, 0x3D, 0xDE, 0x00})).ch, 0x1F600);
}

TEST(CharsetUTF16, StreamDecodingDropsAnUnpairedHighSurrogateAndKeepsTheNextUnit) {
  TPlUTF16 le;
  auto got = DecodeStream(le, Bytes({0x3D, 0xD8, 0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x42}));
  // D83D has no low surrogate after it, so its two bytes are consumed without a character and 41
  // 00 is read as the next unit. Decoding the first six bytes from memory instead would stop with
  // 0 at that point.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].used, 2);
  EXPECT_EQ(got[0].ch, PL_NO_CHAR);
  EXPECT_EQ(got[1].ch, 0x41);
  EXPECT_EQ(got[2].used, 4);
  EXPECT_EQ(got[2].ch, 0x1F600);
  EXPECT_EQ(got[3].used, 0);  // a lone trailing byte is no character
  EXPECT_EQ(got[3].ch, PL_INVALID_CHAR);

  TPlUTF16 cut;
  auto partial = DecodeStream(cut, Bytes({0x3D, 0xD8, 0x00}));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].ch, PL_INVALID_CHAR);
  // The stream is empty, so the byte read below can come only from what the charset's buffer still
  // holds. DecodeStream's own stream is gone by now, but the buffer it attached stays with the
  // charset.
  TPlAnsiStringStream empty;
  bool exists = false;
  EXPECT_EQ(cut.Buffer()->GetByte(empty, exists), 0x3D);  // stepped back to the high surrogate
  EXPECT_TRUE(exists);
}

TEST(CharsetUTF16, ResetRestoresTheDefaultByteOrderAndEmptiesTheBuffer) {
  TPlUTF16 le;
  DecodeMemory(le, Bytes({0xFE, 0xFF}));
  EXPECT_TRUE(le.ByteOrderBE());
  le.Reset();
  EXPECT_FALSE(le.ByteOrderBE());
  EXPECT_EQ(DecodeMemory(le, Bytes({0x41, 0x00})).ch, 0x41);

  TPlUTF16BE be;
  auto buffer = std::make_shared<TPlConvBuffer>();
  be.SetBuffer(buffer);
  // Puts two bytes into the buffer, so that the zero position and size after Reset prove that it
  // was emptied.
  be.ConvertFromUCS(0x41);
  DecodeMemory(be, Bytes({0xFF, 0xFE}));  // the mark turns it little-endian
  EXPECT_FALSE(be.ByteOrderBE());
  be.Reset();
  EXPECT_TRUE(be.ByteOrderBE());
  EXPECT_EQ(buffer->Position(), 0);
  EXPECT_EQ(buffer->Size(), 0);
  EXPECT_EQ(DecodeMemory(be, Bytes({0xFE, 0xFF})).ch, PL_NO_CHAR);  // at the start again
}

// ---- ConvertBufferToUTF16 --------------------------------------------------------------------

TEST(CharsetToUTF16, StopsBeforeACharacterThatDoesNotFit) {
  TPlUTF8 utf8;
  const ByteArray smile = Bytes({0xF0, 0x9F, 0x98, 0x80});
  char16_t one[1];
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int32_t count = -1;
  // The character needs two units and there is room for one. Nothing is consumed and half a pair
  // is never written, so the caller can offer the same bytes again with more room, as the next
  // call does.
  EXPECT_EQ(utf8.ConvertBufferToUTF16(smile, true, one, count), 0);
  EXPECT_EQ(count, 0);

  char16_t two[2];
  EXPECT_EQ(utf8.ConvertBufferToUTF16(smile, true, two, count), 4);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(UString(two, 2), u"\U0001F600");

  TPlUTF8 mixed;
  const ByteArray text = Bytes({0x41, 0xF0, 0x9F, 0x98, 0x80});
  // 'A' takes one of the two units, which leaves too little for the pair: one byte is consumed and
  // the other four wait for the next call.
  EXPECT_EQ(mixed.ConvertBufferToUTF16(text, true, two, count), 1);
  EXPECT_EQ(count, 1);

  EXPECT_EQ(mixed.ConvertBufferToUTF16(ByteSpan(), true, two, count), 0);
  EXPECT_EQ(count, 0);
}

TEST(CharsetToUTF16, StopsAtInvalidBytesAndReplacesCodePointsBeyondUnicode) {
  TPlUTF8 utf8;
  int32_t used = 0;
  EXPECT_EQ(DecodeAll(utf8, Bytes({0x41, 0xC0, 0xBC, 0x42}), &used), u"A");
  // The count stops in front of C0, which tells the caller where the invalid bytes begin.
  EXPECT_EQ(used, 1);
  TPlUTF8 wide;
  // The five-byte form decodes to 0x200000, which UTF-16 cannot express, so '?' takes its place.
  // Its bytes still count as consumed: 1 + 5 + 1 = 7.
  EXPECT_EQ(DecodeAll(wide, Bytes({0x61, 0xF8, 0x88, 0x80, 0x80, 0x80, 0x62}), &used), u"a?b");
  EXPECT_EQ(used, 7);
  TPlISO_8859_1 latin;
  // ISO-8859-1 knows no mark: EF BB BF are three ordinary characters, even at the start.
  EXPECT_EQ(DecodeAll(latin, Bytes({0xEF, 0xBB, 0xBF, 0xE9})), u"\u00EF\u00BB\u00BF\u00E9");
}

// Independent oracle: Python's codecs on a sample of the whole code space.
TEST(CharsetOracle, EncodingsAgreeWithPythonCodecs) {
  if (ShellStatus("/usr/bin/python3 -c ''") != 0) GTEST_SKIP() << "no /usr/bin/python3";
  for (const char* codec : {"utf-8", "utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be"}) {
    std::unique_ptr<IPlCharset> charset;
    if (std::string(codec) == "utf-8") charset = std::make_unique<TPlUTF8>();
    else if (std::string(codec) == "utf-16-le") charset = std::make_unique<TPlUTF16>();
    else if (std::string(codec) == "utf-16-be") charset = std::make_unique<TPlUTF16BE>();
    else if (std::string(codec) == "utf-32-le") charset = std::make_unique<TPlUTF32>();
    else charset = std::make_unique<TPlUTF32BE>();
    auto buffer = std::make_shared<TPlConvBuffer>();
    charset->SetBuffer(buffer);
    // Python joins the same code points as the loop below, from 1 in steps of 97 without the
    // surrogates. The codec names state their byte order, so Python writes no mark, and
    // ConvertFromUCS adds none either. Both sequences have to change together.
    std::string command = std::string("/usr/bin/python3 -c \"import sys; sys.stdout.buffer.write(''.join("
                                      "chr(c) for c in range(1, 0x110000, 97) if not 0xD800 <= c <= 0xDFFF)"
                                      ".encode('") + codec + "'))\"";
    const ToolResult py = RunShell(command);
    ASSERT_EQ(py.status, 0) << py.err;
    const ByteArray expected = BytesOf(py.out);
    for (int32_t c = 1; c < 0x110000; c += 97)
      if (c < 0xD800 || c > 0xDFFF) charset->ConvertFromUCS(c);
    // The buffer has gathered the output of the whole loop, so one comparison covers the full
    // sample, order included.
    EXPECT_EQ(ByteArray(buffer->PutBytes().begin(), buffer->PutBytes().end()), expected) << codec;

    // And back: the oracle's bytes decode to the same code points.
    charset->Reset();
    // As many units as there are bytes is always enough in these encodings, so the conversion
    // cannot stop for lack of room.
    std::vector<char16_t> dst(expected.size());
    int32_t count = 0;
    int32_t used = charset->ConvertBufferToUTF16(expected, true, dst, count);
    EXPECT_EQ(static_cast<size_t>(used), expected.size()) << codec;
    UString decoded(dst.data(), static_cast<size_t>(count));
    size_t i = 0;
    // i may reach the size of the text: indexing there gives the terminating zero, which differs
    // from any c, so a decoding that is too short is reported instead of ending the loop quietly.
    for (int32_t c = 1; c < 0x110000 && i <= decoded.size(); c += 97) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      int32_t got = decoded[i];
      // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i passes over the low half.
      if (got >= 0xD800 && got <= 0xDBFF) got = 0x10000 + ((got - 0xD800) << 10) + (decoded[i + 1] - 0xDC00), ++i;
      ++i;
      if (got != c) {
        ADD_FAILURE() << codec << ": U+" << std::hex << c << " decoded as U+" << got;
        break;
      }
    }
  }
}

// ---- conversion buffer and streams -----------------------------------------------------------

// Python's bytes for an expression over data, the input given on its standard input.
ByteArray PythonBytes(const std::string& expression, const ByteArray& input = {}) {
  // The input travels on standard input, so it needs no quoting. The exit status is not looked at
  // here: an expression that raises writes nothing, and the caller sees an empty array.
  ToolOptions options;
  options.input = std::string(input.begin(), input.end());
  const ToolResult r = RunTool({"/usr/bin/python3", "-c",
                                "import sys; data = sys.stdin.buffer.read(); sys.stdout.buffer.write(" + expression + ")"},
                               options);
  return ByteArray(r.out.begin(), r.out.end());
}

// UTF-7 against Python's codec: a text with direct characters, '+', the characters RFC 2152
// leaves out of the direct sets, runs of several encoded characters and a supplementary one.
TEST(CharsetOracle, UTF7AgreesWithPythonBothWays) {
  if (std::system("/usr/bin/python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::u16string text = u"Hi Mom -\u263A-! A+B=C \\ ~ \u65E5\u672C\u8A9E x\U0001F600y \u00E9-\u00E9";
  ByteArray utf8;
  for (uint8_t c : ToUTF8(text)) utf8.push_back(c);
  const ByteArray theirs = PythonBytes("data.decode('utf-8').encode('utf-7')", utf8);
  // An empty answer means that Python failed, and comparing against it would say nothing about the
  // decoder.
  ASSERT_FALSE(theirs.empty());
  TPlUTF7 decoder;
  int32_t used = 0;
  EXPECT_EQ(DecodeAll(decoder, theirs, &used), text);
  EXPECT_EQ(static_cast<size_t>(used), theirs.size());

  TPlUTF7 encoder;
  auto buffer = std::make_shared<TPlConvBuffer>();
  encoder.SetBuffer(buffer);
  for (size_t i = 0; i < text.size(); ++i) {
    int32_t c = text[i];
    // ConvertFromUCS takes code points, so the two halves of a pair are joined first and i moves
    // past the second.
    if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    ASSERT_GT(encoder.ConvertFromUCS(c), 0);
  }
  const ByteArray ours(buffer->PutBytes().begin(), buffer->PutBytes().end());
  // UTF-7 allows more than one spelling of the same text, so our bytes are not compared with
  // Python's. Python decodes them, and the texts are compared.
  EXPECT_EQ(PythonBytes("data.decode('utf-7').encode('utf-8')", ours), utf8);
  // Consecutive encoded characters share one run: the three CJK characters are one.
  const std::string oursText(ours.begin(), ours.end());
  // Three characters of 16 bits are 48 bits, exactly eight base64 digits. Separate runs would need
  // three '+' signs and more digits.
  EXPECT_NE(oursText.find("+ZeVnLIqe-"), std::string::npos) << oursText;
  // Through the stream form the same bytes give the same text.
  TPlUTF7 streamed;
  UString fromStream;
  for (const Decoded& d : DecodeStream(streamed, ours)) {
    if (d.used == 0) break;
    // Some steps consume bytes without giving a character; they are passed over, while a 0 result
    // ends the text.
    if (d.ch == PL_NO_CHAR) continue;
    if (d.ch >= 0x10000) {
      // The way back into UTF-16: 0x1F600 becomes D83D and DE00.
      fromStream += static_cast<char16_t>(0xD800 + ((d.ch - 0x10000) >> 10));
      fromStream += static_cast<char16_t>(0xDC00 + ((d.ch - 0x10000) & 0x3FF));
    } else {
      fromStream += static_cast<char16_t>(d.ch);
    }
  }
  EXPECT_EQ(fromStream, text);
}

// Mailbox names in modified UTF-7, with the example of RFC 3501 both ways.
TEST(CharsetUTF7IMAP, EncodesAndDecodesMailboxNames) {
  const std::u16string name = u"~peter/mail/\u53F0\u5317/\u65E5\u672C\u8A9E & co";
  // Runs open with '&' and not '+', a literal '&' is written "&-", and ',' stands where base64 has
  // '/'. The units 53F0 5317 are 32 bits, padded to six digits: U,BTFw.
  const std::string expected = "~peter/mail/&U,BTFw-/&ZeVnLIqe- &- co";
  TPlUTF7IMAP charset;
  auto buffer = std::make_shared<TPlConvBuffer>();
  charset.SetBuffer(buffer);
  // Feeding single units is enough because the name has no surrogate pairs. It ends in direct
  // characters, so no run is still open when the bytes are compared.
  for (char16_t c : name) ASSERT_GT(charset.ConvertFromUCS(c), 0);
  EXPECT_EQ(std::string(buffer->PutBytes().begin(), buffer->PutBytes().end()), expected);
  TPlUTF7IMAP decoder;
  EXPECT_EQ(DecodeAll(decoder, ByteArray(expected.begin(), expected.end())), name);
  // A run must end with '-': an implicit return to ASCII, or a byte above 0x7F, is invalid.
  for (const char* bad : {"&ZeVnLIqe x", "a\xE9"}) {
    TPlUTF7IMAP strict;
    int32_t used = 0;
    const std::string text = bad;
    DecodeAll(strict, ByteArray(text.begin(), text.end()), &used);
    // The decoder must stop in front of the fault, not skip or replace it, so fewer bytes are
    // consumed than were given.
    EXPECT_LT(static_cast<size_t>(used), text.size()) << bad;
  }
}

TEST(CharsetASCII, SevenBitsOnly) {
  TPlASCII ascii;
  EXPECT_EQ(Encode(ascii, 0x41).bytes, Bytes({0x41}));
  EXPECT_EQ(Encode(ascii, 0x7F).bytes, Bytes({0x7F}));
  EXPECT_EQ(Encode(ascii, 0x80).result, -1);
  EXPECT_EQ(DecodeMemory(ascii, Bytes({0x7A})).ch, 0x7A);
  // A byte above 0x7F is refused, not masked down to seven bits: 0xE9 must not turn into 0x69.
  EXPECT_EQ(DecodeMemory(ascii, Bytes({0xE9})).used, 0);
  const auto streamed = DecodeStream(ascii, Bytes({0x41, 0x80}));
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0].ch, 0x41);
  EXPECT_EQ(streamed[1].used, 0);
  EXPECT_EQ(streamed[1].ch, PL_INVALID_CHAR);
}

TEST(CharsetUTF32, MarksSurrogatesAndByteOrder) {
  TPlUTF32 le;
  EXPECT_EQ(Encode(le, 0x1F600).bytes, Bytes({0x00, 0xF6, 0x01, 0x00}));
  EXPECT_EQ(Encode(le, 0xD800).result, -1);
  EXPECT_EQ(Encode(le, 0x110000).result, -1);
  TPlUTF32BE be;
  EXPECT_EQ(Encode(be, 0x1F600).bytes, Bytes({0x00, 0x01, 0xF6, 0x00}));
  // A big-endian mark switches a little-endian reader; a surrogate value is no character.
  TPlUTF32 reader;
  // Without the switch the last four bytes, read low byte first, would be 0x41000000, which is no
  // code point.
  EXPECT_EQ(DecodeAll(reader, Bytes({0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x41})), u"A");
  TPlUTF32 surrogate;
  EXPECT_EQ(DecodeMemory(surrogate, Bytes({0x00, 0xD8, 0x00, 0x00})).used, 0);
  TPlUTF32 shortInput;
  // A character takes four bytes, so three are refused as a whole and nothing is consumed.
  EXPECT_EQ(DecodeMemory(shortInput, Bytes({0x41, 0x00, 0x00})).used, 0);
}

TEST(CharsetConvBuffer, ReadsAheadStepsBackAndKeepsUnreadBytes) {
  TPlAnsiStringStream stream;
  stream.SetData(std::string("\x01\x02\x03\x04\x05", 5));
  TPlConvBuffer buffer;
  bool exists = false;
  // Numbers are put together low byte first: 01 02 03 04 gives 0x04030201.
  EXPECT_EQ(buffer.GetLong(stream, exists), 0x04030201u);
  EXPECT_TRUE(exists);
  EXPECT_EQ(buffer.GetWide(stream, exists), 0);  // only one byte left
  EXPECT_FALSE(exists);
  // The failed two-byte read left the position alone, so the one byte it found, 05, is still there
  // for the next GetByte.
  EXPECT_EQ(buffer.Position(), 4);
  EXPECT_EQ(buffer.GetByte(stream, exists), 0x05);
  EXPECT_EQ(buffer.GetByte(stream, exists), 0);
  EXPECT_FALSE(exists);

  // Bytes already read stay in the buffer until it is cleared, which is why stepping back can
  // reach the very first one.
  buffer.ReturnBytes(100);  // clamped at the window's start
  EXPECT_EQ(buffer.Position(), 0);
  EXPECT_EQ(buffer.GetByte(stream, exists), 0x01);
  // Steps back one place and stores the given byte there, so 0x7F replaces the 0x01 just read and
  // comes out next.
  buffer.ReturnByte(0x7F);
  EXPECT_EQ(buffer.GetByte(stream, exists), 0x7F);
  buffer.GetByte(stream, exists);  // now at 2 of 5
  // With true the two bytes already read are dropped and the three unread ones stay; with false,
  // further down, the unread ones go as well.
  buffer.Clear(true);
  EXPECT_EQ(buffer.Size(), 3);
  EXPECT_EQ(buffer.GetByte(stream, exists), 0x03);
  buffer.Clear(false);
  EXPECT_EQ(buffer.Size(), 0);

  TPlAnsiStringStream cut;
  cut.SetData(std::string("\x01\x02\x03", 3));
  TPlConvBuffer longBuffer;
  EXPECT_EQ(longBuffer.GetLong(cut, exists), 0u);
  EXPECT_FALSE(exists);
  EXPECT_EQ(longBuffer.Position(), 0);
}

TEST(CharsetConvBuffer, CheckStringMatchesShiftedBytesWithoutConsumingOnMismatch) {
  TPlAnsiStringStream stream;
  stream.SetData("BCD-tail");
  TPlConvBuffer buffer;
  EXPECT_FALSE(buffer.CheckString(stream, "", 0));
  // The mismatch shows at the third byte, after two that agree, so the position check that follows
  // proves that a partial match is given back.
  EXPECT_FALSE(buffer.CheckString(stream, "BCX", 0));
  EXPECT_EQ(buffer.Position(), 0);
  // The shift is added to the text before comparing: "ABC" with 1 stands for "BCD". Only a full
  // match moves the position.
  EXPECT_TRUE(buffer.CheckString(stream, "ABC", 1));
  EXPECT_EQ(buffer.Position(), 3);
  EXPECT_FALSE(buffer.CheckString(stream, "-tail-and-more", 0));  // the stream ends first
  EXPECT_TRUE(buffer.CheckString(stream, "-tail", 0));
}

TEST(CharsetConvBuffer, PutFlushAndRevoke) {
  TPlConvBuffer buffer;
  buffer.Put(Bytes({1, 2, 3}));
  buffer.PutWordLE(0x0504);
  buffer.PutByte(6);
  // Takes back the last byte put, the 6, which leaves 3 + 2 bytes for Flush to write.
  EXPECT_EQ(buffer.RevokeByte(), 6);
  EXPECT_EQ(buffer.Size(), 5);
  TPlAnsiStringStream out;
  buffer.Flush(out);
  EXPECT_EQ(out.GetData(), std::string("\x01\x02\x03\x04\x05", 5));
  EXPECT_EQ(buffer.Size(), 0);
  buffer.Flush(out);  // nothing buffered: nothing written
  EXPECT_EQ(out.GetSize(), 5);
  // With nothing to take back the answer is 0, the same value as a revoked zero byte, so a caller
  // that must tell them apart has to look at Size first.
  EXPECT_EQ(TPlConvBuffer().RevokeByte(), 0);
}

TEST(CharsetStreams, StringStreamsSeekGrowAndClamp) {
  TPlAnsiStringStream s;
  s.SetData("abc");
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 3);
  EXPECT_EQ(s.Read(buf, 8), 0);
  EXPECT_EQ(s.Seek(5, TPlSeekOrigin::soBeginning), 5);  // beyond the end: extends
  EXPECT_EQ(s.GetSize(), 5);
  // Written at position 5, behind the two zero bytes that the seek added, which makes seven bytes
  // in all.
  EXPECT_EQ(s.Write("xy", 2), 2);
  EXPECT_EQ(s.GetData(), std::string("abc\0\0xy", 7));
  // Three back from the end of seven bytes is position 4.
  EXPECT_EQ(s.Seek(-3, TPlSeekOrigin::soEnd), 4);
  EXPECT_EQ(s.Seek(-1, TPlSeekOrigin::soCurrent), 3);
  s.SetSize(2);
  // The position was 3, beyond the new end, so shortening the stream pulls it back to 2.
  EXPECT_EQ(s.GetPosition(), 2);
  // A negative size counts as zero, and a seek to before the start likewise ends at 0.
  s.SetSize(-7);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.Seek(-4, TPlSeekOrigin::soCurrent), 0);
  s.SetData("z");
  // SetData also rewinds, so reading starts with the new content.
  EXPECT_EQ(s.GetPosition(), 0);
  s.Clear();
  EXPECT_EQ(s.GetData(), "");

  TPlWideStringStream w;
  w.SetData(u"A\u20AC");
  // Size and position are in bytes even for the wide stream: two units are four bytes.
  EXPECT_EQ(w.GetSize(), 4);
  EXPECT_EQ(w.GetData(), u"A\u20AC");
  w.Seek(0, TPlSeekOrigin::soEnd);
  w.Write("\x42", 1);  // odd size: the last unit is completed with a zero byte
  EXPECT_EQ(w.GetData(), UString(u"A\u20ACB"));
}

}  // namespace
}  // namespace selvaro
