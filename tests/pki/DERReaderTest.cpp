// The shared DER cursor: what it refuses in DER's strict form, in the RSA codec's lenient one,
// and in BER (the CMS wrappers of time-stamp tokens).
#include <gtest/gtest.h>

#include "PkiTestUtil.h"
#include "security/asn1/SBDERReader.h"

namespace selvaro {
namespace {

TEST(DERReader, LengthsStrictAndLenient) {
  struct Case {
    const char* name;
    const char* hex;
    bool strict, lenient;  // whether one element reads, in each form
    size_t contentSize;
  } cases[] = {
      {"short form", "04 02 AA BB", true, true, 2},
      {"long form for 200 octets", "04 81 C8", false, false, 0},  // content missing
      {"long form below 128", "04 81 02 AA BB", false, true, 2},
      {"leading zero length octet", "04 82 00 02 AA BB", false, true, 2},
      {"indefinite length", "30 80 04 00 00 00", false, false, 0},
      {"five length octets", "04 85 00 00 00 00 01 AA", false, false, 0},
      {"length past the input", "04 05 AA", false, false, 0},
      {"huge length", "04 84 FF FF FF FF AA", false, false, 0},
      {"multi-octet tag number", "1F 81 01 00", false, false, 0},
      {"identifier only", "04", false, false, 0},
      {"empty content", "05 00", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteArray data = FromHex(c.hex);
    for (bool strict : {true, false}) {
      der::Reader reader(data, strict);
      der::Element e;
      const bool read = reader.Next(e);
      EXPECT_EQ(read, strict ? c.strict : c.lenient) << (strict ? "strict" : "lenient");
      if (read) {
        EXPECT_EQ(e.content.size(), c.contentSize);
        EXPECT_TRUE(reader.AtEnd());
        EXPECT_EQ(e.encoded.size(), data.size());
      }
    }
  }
  // BER takes every definite length the lenient form takes.
  for (const Case& c : cases) {
    if (std::string(c.name) == "indefinite length") continue;
    SCOPED_TRACE(c.name);
    const ByteArray data = FromHex(c.hex);
    der::Reader reader(data, der::Rules::BER);
    der::Element e;
    EXPECT_EQ(reader.Next(e), c.lenient);
  }
  // A long form of 128 and more is DER.
  ByteArray big = FromHex("04 81 80");
  big.resize(big.size() + 0x80, 0xAB);
  der::Element e;
  ASSERT_TRUE(der::ReadOne(big, e));
  EXPECT_EQ(e.content.size(), 0x80u);
}

TEST(DERReader, OptionalAndReadOne) {
  const ByteArray data = FromHex("02 01 05 A0 03 01 01 FF");
  der::Reader reader(data);
  der::Element e;
  EXPECT_FALSE(reader.Optional(0x30, e));
  ASSERT_TRUE(reader.Optional(0x02, e));
  EXPECT_EQ(e.content[0], 5);
  EXPECT_FALSE(reader.Optional(0x02, e));
  ASSERT_TRUE(reader.Expect(0xA0, e));
  EXPECT_EQ(ByteArray(e.encoded.begin(), e.encoded.end()), FromHex("A0 03 01 01 FF"));
  EXPECT_FALSE(reader.Optional(0xA0, e));  // at the end
  std::vector<der::Element> children;
  ASSERT_TRUE(der::Children(e.content, children));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].tag, 0x01);

  EXPECT_FALSE(der::ReadOne(FromHex("05 00 00"), e));  // a byte after the element
  EXPECT_FALSE(der::ReadOne(ByteArray{}, e));
  EXPECT_TRUE(der::ReadOne(FromHex("05 00"), e));
}

// Indefinite lengths: the content runs to the end-of-contents octets of the same level, nested
// ones included; the encoding takes those octets in.
TEST(DERReader, IndefiniteLengthsInBER) {
  struct Case {
    const char* name;
    const char* hex;
    bool reads;
    const char* content;  // hex of the content when it reads
  } cases[] = {
      {"empty", "30 80 00 00", true, ""},
      {"one child", "30 80 02 01 05 00 00", true, "02 01 05"},
      {"nested", "30 80 30 80 02 01 05 00 00 04 00 00 00", true, "30 80 02 01 05 00 00 04 00"},
      {"definite inside", "A0 80 30 03 02 01 05 00 00", true, "30 03 02 01 05"},
      {"no end-of-contents", "30 80 02 01 05", false, ""},
      {"half an end-of-contents", "30 80 02 01 05 00", false, ""},
      {"primitive", "04 80 AA 00 00", false, ""},
      {"end-of-contents as an element", "00 00", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteArray data = FromHex(c.hex);
    der::Element e;
    EXPECT_EQ(der::ReadOne(data, e, der::Rules::BER), c.reads);
    if (c.reads) {
      EXPECT_EQ(ByteArray(e.content.begin(), e.content.end()), FromHex(c.content));
      EXPECT_EQ(e.encoded.size(), data.size());
    }
    // Never DER, nor the lenient definite form.
    if (data[1] == 0x80) {
      EXPECT_FALSE(der::ReadOne(data, e));
      der::Reader lenient(data, false);
      EXPECT_FALSE(lenient.Next(e));
    }
  }
  // Nesting is bounded: 40 levels of indefinite elements do not read, 20 do.
  for (int levels : {20, 40}) {
    ByteArray deep;
    for (int i = 0; i < levels; ++i) deep.insert(deep.end(), {0x30, 0x80});
    for (int i = 0; i < levels; ++i) deep.insert(deep.end(), {0x00, 0x00});
    der::Element e;
    EXPECT_EQ(der::ReadOne(deep, e, der::Rules::BER), levels == 20) << levels;
  }
}

TEST(DERReader, StringOctetsJoinSegmentsInBER) {
  struct Case {
    const char* name;
    const char* hex;
    bool ber;
    const char* octets;  // empty with ber false: refused
  } cases[] = {
      {"primitive", "04 02 AA BB", true, "AA BB"},
      {"two segments", "24 80 04 01 AA 04 02 BB CC 00 00", true, "AA BB CC"},
      {"definite constructed", "24 07 04 01 AA 04 02 BB CC", true, "AA BB CC"},
      {"segments in segments", "24 80 24 80 04 01 AA 00 00 04 01 BB 00 00", true, "AA BB"},
      {"a segment of another type", "24 80 0C 01 41 00 00", false, ""},
      {"another type", "0C 01 41", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteArray data = FromHex(c.hex);
    der::Element e;
    ASSERT_TRUE(der::ReadOne(data, e, der::Rules::BER));
    ByteArray out;
    EXPECT_EQ(der::StringOctets(e, 0x04, out, der::Rules::BER), c.ber);
    if (c.ber) {
      EXPECT_EQ(out, FromHex(c.octets));
    }
    // DER takes the primitive form only.
    EXPECT_EQ(der::StringOctets(e, 0x04, out, der::Rules::DER), e.tag == 0x04);
  }
}

}  // namespace
}  // namespace selvaro
