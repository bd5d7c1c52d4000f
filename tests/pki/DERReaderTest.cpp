// The shared DER cursor: what it refuses in DER's strict form and in the RSA codec's lenient one.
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

}  // namespace
}  // namespace selvaro
