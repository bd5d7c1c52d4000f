#include <gtest/gtest.h>

#include <sstream>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {
namespace {

using xmltest::BytesOf;
using xmltest::TextOf;

TEST(XMLCodec, DetectChoosesByMarkOrPattern) {
  struct Case {
    std::string bytes;
    const char16_t* defaultEncoding;
    const char16_t* name;
    size_t bom;
  } cases[] = {
      {"\xEF\xBB\xBF<a/>", u"", u"utf-8", 3},
      {std::string("\xFF\xFE<\0a\0", 6), u"", u"utf-16", 2},
      {std::string("\xFE\xFF\0<\0a", 6), u"", u"utf-16BE", 2},
      {std::string("<\0?\0", 4), u"", u"utf-16", 0},
      {std::string("\0<\0?", 4), u"", u"utf-16BE", 0},
      {"<a/>", u"utf-8", u"utf-8", 0},
      {"<a/>", u"", u"utf-8", 0},
      {"<a/>", u"ISO-8859-9", u"iso-8859-9", 0},
      // Too short to carry a mark and a character: taken as the default encoding.
      {"\xFF\xFE", u"utf-8", u"utf-8", 0},
  };
  for (const auto& c : cases) {
    size_t bom = 99;
    auto codec = TElXMLCodec::Detect(BytesOf(c.bytes), c.defaultEncoding, bom);
    EXPECT_EQ(codec->GetCharsetName(), c.name) << c.bytes;
    EXPECT_EQ(bom, c.bom) << c.bytes;
  }
}

TEST(XMLCodec, UnknownEncodingNameIsAnError) {
  try {
    TElXMLCodec::GetCodec(u"x-klingon");
    FAIL();
  } catch (const EElXMLEncodingError& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_UNKNOWN_ENCODING);
  }
  EXPECT_EQ(TElXMLCodec::GetCodec(u"UTF8")->GetCharsetName(), u"utf-8");
  EXPECT_EQ(TElXMLCodec::GetCodec(u"utf-16le")->GetCharsetName(), u"utf-16");
  EXPECT_EQ(TElXMLCodec::GetCodec(u"UTF16BE")->GetCharsetName(), u"utf-16BE");
  EXPECT_EQ(TElXMLCodec::GetCodec(u"Windows-1254")->GetCharsetName(), u"windows-1254");
}

// Every malformed UTF-8 form is refused with the offset of its first byte.
TEST(XMLCodec, Utf8DecodingIsStrict) {
  struct Case {
    std::string bytes;
    size_t offset;
  } cases[] = {
      {"ab\xC0\xAF", 2},          // overlong "/"
      {"a\xE0\x80\xAF", 1},       // overlong 3-byte form
      {"\x80", 0},                // stray continuation byte
      {"ab\xBF", 2},              // stray continuation byte
      {"x\xED\xA0\x80", 1},       // a surrogate
      {"\xF4\x90\x80\x80", 0},    // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},    // lead byte that can never start a character
      {"abc\xE2\x82", 3},         // cut by the end of the input
      {"\xC3(", 0},               // lead byte without continuation
  };
  for (const auto& c : cases) {
    TElXMLUTF8Codec codec;
    codec.SetInput(BytesOf(c.bytes));
    UString out;
    std::vector<std::pair<uint32_t, uint32_t>> marks;
    try {
      codec.DecodeAll(0, out, marks);
      ADD_FAILURE() << "decoded " << c.bytes;
    } catch (const EElXMLEncodingError& e) {
      EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_INVALID_CHARACTER);
      EXPECT_EQ(size_t(e.SupplErrorCode()), c.offset) << c.bytes;
      EXPECT_EQ(std::string(e.what()), "Invalid character at position: " + std::to_string(c.offset));
    }
  }
}

TEST(XMLCodec, NextCharDeliversSupplementaryCharactersAsPairsAndStepsBack) {
  TElXMLUTF8Codec codec;
  codec.SetInput(BytesOf("a\xF0\x9F\x98\x80" "b\xEF\xBB\xBF" "c"));  // a U+1F600 b U+FEFF c
  EXPECT_EQ(codec.NextChar(), u'a');
  EXPECT_EQ(codec.GetSPos(), 1);
  EXPECT_EQ(codec.NextChar(), char16_t(0xD83D));
  EXPECT_EQ(codec.GetSPos(), 2);  // one byte into the character
  EXPECT_EQ(codec.NextChar(), char16_t(0xDE00));
  EXPECT_EQ(codec.GetSPos(), 5);
  codec.SetSPos(1);
  EXPECT_EQ(codec.NextChar(), char16_t(0xD83D));
  EXPECT_EQ(codec.NextChar(), char16_t(0xDE00));
  EXPECT_EQ(codec.NextChar(), u'b');
  // A byte-order mark inside the text is a character like any other.
  EXPECT_EQ(codec.NextChar(), char16_t(0xFEFF));
  EXPECT_EQ(codec.NextChar(), u'c');
  EXPECT_TRUE(codec.GetSEOF());
  try {
    codec.NextChar();
    FAIL();
  } catch (const EElXMLEncodingError& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_UNEXPECTED_EOF);
  }
}

TEST(XMLCodec, Utf16DecodingChecksSurrogates) {
  TElXMLUnicodeCodec le(false);
  le.SetInput(ByteArray{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0});
  UString out;
  std::vector<std::pair<uint32_t, uint32_t>> marks;
  le.DecodeAll(0, out, marks);
  EXPECT_EQ(out, UString(u"a\U0001F600b"));
  EXPECT_EQ(le.UnitToByte(marks, 2), 3);  // the high surrogate ends one byte into its pair
  EXPECT_EQ(le.UnitToByte(marks, 3), 6);

  for (ByteArray bad : {ByteArray{0x00, 0xDC}, ByteArray{0x3D, 0xD8, 'a', 0}, ByteArray{'a'}}) {
    TElXMLUnicodeCodec c(false);
    c.SetInput(bad);
    EXPECT_THROW(c.DecodeAll(0, out, marks), EElXMLEncodingError);
  }
}

TEST(XMLCodec, WritingEncodesPairsAndMarksBadUnits) {
  ByteArray out;
  TElXMLUTF8Codec codec;
  codec.SetOutput(&out);
  codec.WriteStartup();
  const UString text = u"\u00E7\U0001F600\uFEFF";
  codec.WriteChars(text.data(), 2);  // a pair split across calls
  codec.WriteChars(text.data() + 2, 2);
  codec.WriteChar(char16_t(0xDC00));  // unpaired low surrogate
  codec.Flush();
  EXPECT_EQ(TextOf(out), "\xEF\xBB\xBF\xC3\xA7\xF0\x9F\x98\x80\xEF\xBB\xBF?");

  ByteArray noBom;
  TElXMLUnicodeCodec be(true);
  be.SetWriteBOM(false);
  be.SetOutput(&noBom);
  be.WriteStartup();
  be.WriteChar(u'A');
  be.Flush();
  EXPECT_EQ(noBom, (ByteArray{0x00, 0x41}));
  // In UTF-16 the mark for a bad unit is a whole unit too, so that the text after it stays aligned.
  noBom.clear();
  be.WriteStartup();
  const UString lone = UString(1, char16_t(0xDC00)) + u"B" + char16_t(0xD800) + u"C";
  be.WriteChars(lone.data(), lone.size());
  be.Flush();
  EXPECT_EQ(noBom, (ByteArray{0x00, 0x3F, 0x00, 0x42, 0x00, 0x3F, 0x00, 0x43}));

  ByteArray latin;
  TElXML8BitCodec tr(u"iso-8859-9");
  tr.SetOutput(&latin);
  tr.WriteStartup();
  const UString turkish = u"\u011F\u0130\u4E00";  // ğ İ and a character the charset lacks
  tr.WriteChars(turkish.data(), turkish.size());
  tr.Flush();
  EXPECT_EQ(latin, (ByteArray{0xF0, 0xDD, '?'}));
}

TEST(XMLCodec, EightBitCharsetsWriteBackEveryByteTheyRead) {
  for (const char16_t* name : {u"iso-8859-9", u"windows-1254", u"windows-1252", u"us-ascii"}) {
    TElXML8BitCodec codec(name);
    ByteArray all;
    for (int b = 0; b < 256; ++b) {
      TElXML8BitCodec probe(name);
      probe.SetInput(ByteArray{uint8_t(b)});
      size_t pos = 0;
      try {
        probe.DecodeAt(pos);
        all.push_back(uint8_t(b));
      } catch (const EElXMLEncodingError&) {
        // not a character of this charset
      }
    }
    codec.SetInput(all);
    UString text;
    std::vector<std::pair<uint32_t, uint32_t>> marks;
    codec.DecodeAll(0, text, marks);
    ASSERT_EQ(text.size(), all.size());
    ByteArray back;
    codec.SetWriteBOM(false);
    codec.SetOutput(&back);
    codec.WriteStartup();
    codec.WriteChars(text.data(), text.size());
    // U+FFFF marks the table's undefined bytes: it is no character of any charset.
    codec.WriteChar(char16_t(0xFFFF));
    codec.Flush();
    all.push_back('?');
    EXPECT_EQ(back, all) << ToUTF8(name);
  }
}

TEST(XMLCodec, StringCodecGrowsByDoublingAndTruncatesOnRewrite) {
  TElXMLStringCodec codec;
  UString block(1000, u'x');
  codec.WriteChars(block.data(), block.size());
  EXPECT_EQ(codec.Capacity(), 1024u);
  codec.WriteChars(block.data(), 100);
  EXPECT_EQ(codec.Capacity(), 2048u);
  codec.WriteChars(block.data(), 1000);
  codec.WriteChars(block.data(), 1000);
  EXPECT_EQ(codec.Capacity(), 4096u);
  codec.SetSPos(3);
  codec.WriteChar(u'y');
  EXPECT_EQ(codec.GetData(), u"xxxy");

  codec.SetData(u"ab");
  codec.SetSPos(0);
  EXPECT_EQ(codec.NextChar(), u'a');
  EXPECT_EQ(codec.NextChar(), u'b');
  try {
    codec.NextChar();
    FAIL();
  } catch (const EElXMLEncodingError& e) {
    EXPECT_STREQ(e.what(), "TElXMLStringCodec: unexpected end of file");
  }
}

}  // namespace
}  // namespace selvaro
