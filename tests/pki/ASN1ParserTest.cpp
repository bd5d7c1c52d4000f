/*
 * Drives the streaming ASN.1 parser with short hex inputs and checks the events, errors and limits
 * it yields, then checks the pool that lends parsers out and the functions that write DER octets.
 * A recorder feeds the parser through its read and skip callbacks and stores what the tag callback
 * reports, so a test sets limits, calls Parse and compares the list of events. Some tests replace
 * a callback after the recorder has installed its own. Malformed inputs and encodings run as
 * parameter tables, one row per case. The encoder tests use no parser: they compare written octets
 * with fixed hex, and one has openssl read the result back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/asn1/SBASN1.h"
#include "tests/pki/PkiTestUtil.h"

namespace selvaro {
namespace {

struct Event {
  asn1TagType type;
  bool constrained;
  uint32_t tag;
  int64_t size;
  ByteArray data;
  int32_t bitRest;
  int32_t depthAfter;
};

// Runs a parser from the pool over `input` and records every OnTag.
struct Recorder {
  // The callbacks below capture this, so a Recorder has to stay where it was constructed; a copy
  // would still feed from the first object.
  ByteArray input;
  // Counts the octets consumed so far, whether read or skipped, which lets a test tell how far the
  // parser got before it stopped.
  size_t pos = 0;
  std::vector<Event> events;
  TElASN1PooledParser parser;

  explicit Recorder(ByteArray in, bool raiseOnEOC = true) : input(std::move(in)) {
    // The size argument works both ways: it holds the number of octets wanted on entry and the
    // number delivered on return. At the end of the input it becomes 0, which is how the parser
    // learns that nothing is left.
    parser->OnRead = [this](uint8_t* buffer, int32_t& size) {
      size_t n = std::min<size_t>(static_cast<size_t>(size), input.size() - pos);
      if (n) std::memcpy(buffer, input.data() + pos, n);
      pos += n;
      size = static_cast<int32_t>(n);
    };
    // Follows the same rule as OnRead: count returns what was really skipped, so a skip past the
    // end comes back smaller than asked and the parser can notice it.
    parser->OnSkip = [this](int64_t& count) {
      int64_t n = std::min<int64_t>(count, static_cast<int64_t>(input.size() - pos));
      pos += static_cast<size_t>(n);
      count = n;
    };
    parser->OnTag = [this](asn1TagType t, bool c, uint32_t tag, int64_t size, const uint8_t* data, int32_t bitRest,
                           bool&) {
      // A null data pointer is stored as an empty array while size keeps the reported length. The
      // octets are copied here, so a test can look at them after Parse has returned.
      events.push_back({t, c, tag, size, data ? ByteArray(data, data + size) : ByteArray{}, bitRest, 0});
    };
    parser->RaiseOnEOC = raiseOnEOC;
    // A pooled parser keeps this limit from its last user, so it is set for each recorder. The
    // input size is a natural ceiling: no well-formed element can announce more content than the
    // whole input holds.
    parser->MaxDataLength = static_cast<int64_t>(input.size());
  }
};

TEST(ASN1Parser, EmptyInputFiresNothing) {
  Recorder r({});
  r.parser->Parse();
  EXPECT_TRUE(r.events.empty());
}

TEST(ASN1Parser, DefiniteSequenceReportsChildrenAndEndMarker) {
  Recorder r(FromHex("3003020105"));
  // The result counts header and content together: 2 octets of 30 03 plus 3 octets of content make
  // 5.
  EXPECT_EQ(r.parser->DecodeField(true), 5);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].type, asn1tUniversal);
  EXPECT_TRUE(r.events[0].constrained);
  EXPECT_EQ(r.events[0].tag, 16u);
  EXPECT_EQ(r.events[0].size, 3);
  EXPECT_EQ(r.events[1].tag, 2u);
  EXPECT_EQ(r.events[1].data, FromHex("05"));
  // end of the constructed element: universal, primitive, tag 0, size 0
  EXPECT_FALSE(r.events[2].constrained);
  EXPECT_EQ(r.events[2].tag, 0u);
  EXPECT_EQ(r.events[2].size, 0);
}

TEST(ASN1Parser, EmptySequenceHasNoEndMarker) {
  Recorder r(FromHex("3000"));
  r.parser->Parse();
  // RaiseOnEOC is on here, yet the SEQUENCE is the sole event: with no content there is no end to
  // report.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(r.events[0].constrained);
}

TEST(ASN1Parser, IndefiniteSequenceTracksDepth) {
  Recorder r(FromHex("30800201050000"));
  std::vector<int32_t> depths;
  // Replaces the recorder's handler because the depth must be sampled during the callback. The
  // SEQUENCE is reported before the depth rises, so it sees 0; the INTEGER and the end marker both
  // see 1, and the depth falls back to 0 only after the marker.
  r.parser->OnTag = [&](asn1TagType t, bool, uint32_t tag, int64_t, const uint8_t*, int32_t, bool&) {
    r.events.push_back({t, false, tag, 0, {}, 0, 0});
    depths.push_back(r.parser->CurrDepth);
  };
  r.parser->Parse();
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].tag, 16u);
  EXPECT_EQ(r.events[1].tag, 2u);
  EXPECT_EQ(r.events[2].type, asn1tEOC);
  EXPECT_EQ(depths, (std::vector<int32_t>{0, 1, 1}));
  EXPECT_EQ(r.parser->CurrDepth, 0);
}

TEST(ASN1Parser, LongFormsOfTagAndLength) {
  {
    // Tag bits 1F announce a long-form number, built from 7 bits per octet: 81 gives 1 and says
    // more follows, 48 gives 72, so the number is 1 * 128 + 72 = 200. The final 00 is the length.
    Recorder r(FromHex("1F814800"));
    r.parser->Parse();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].tag, 200u);
  }
  {
    // eight length octets, non-minimal, are accepted
    Recorder r(FromHex("0288000000000000000105"));
    r.parser->Parse();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].data, FromHex("05"));
  }
}

TEST(ASN1Parser, BitStringUnusedBitsReportedApart) {
  // The length octet says 3, but the first content octet, 06, is the count of unused bits. It goes
  // to bitRest, leaving a size of 2 and the data 6E 5D.
  Recorder r(FromHex("0303066E5D"));
  r.parser->Parse();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].size, 2);
  EXPECT_EQ(r.events[0].bitRest, 6);
  EXPECT_EQ(r.events[0].data, FromHex("6E5D"));
}

TEST(ASN1Parser, UniversalIntegerDeliveredLeastSignificantFirst) {
  // The value 256 stands as 01 00 in the input and arrives as 00 01. A handler that wants the
  // input order has to turn universal INTEGER content round again.
  Recorder r(FromHex("02020100"));
  r.parser->Parse();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].data, FromHex("0001"));
  // a context-specific primitive [2] is not an INTEGER and stays as it is
  Recorder c(FromHex("82020100"));
  c.parser->Parse();
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].data, FromHex("0100"));
}

TEST(ASN1Parser, MaxSimpleTagLengthSkipsAllButIntegers) {
  // The SEQUENCE holds 5 octets of OCTET STRING and 4 of context element, 9 in all. The limit of 2
  // drops the three content octets AA BB CC, but they still count as consumed, which the last
  // check on pos confirms.
  Recorder r(FromHex("3009 0403AABBCC 8202 0102"));
  r.parser->MaxSimpleTagLength = 2;
  r.parser->Parse();
  // At least three, not exactly three, because an end marker for the SEQUENCE may follow the two
  // children.
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_TRUE(r.events[1].data.empty());  // OCTET STRING of 3 skipped
  EXPECT_EQ(r.events[2].data, FromHex("0102"));  // [2] carries tag number 2: never skipped
  EXPECT_EQ(r.pos, r.input.size());
}

TEST(ASN1Parser, AsyncModeDeliversContentInBlocks) {
  Recorder r(FromHex("0405 0102030405"));
  r.parser->AsyncDataMode = true;
  r.parser->DataBlockSize = 2;
  ByteArray got;
  int completed = 0;
  r.parser->OnDataAvailable = [](uint8_t tagId, int64_t len, bool& returnData, void*&) {
    EXPECT_EQ(tagId, 0x04);
    EXPECT_EQ(len, 5);
    // Asks for the content through OnData. The bool is an output, so without this line the test
    // would leave the choice to the parser's default.
    returnData = true;
  };
  r.parser->OnData = [&](void*, const uint8_t* buffer, int32_t count, bool&) {
    // Five octets with a block size of 2 cannot arrive in fewer than three calls. The test fixes
    // the upper bound and the joined result, not the exact split.
    EXPECT_LE(count, 2);
    got.insert(got.end(), buffer, buffer + count);
  };
  r.parser->OnDataCompleted = [&](void*) { ++completed; };
  r.parser->Parse();
  EXPECT_EQ(got, FromHex("0102030405"));
  EXPECT_EQ(completed, 1);
  ASSERT_EQ(r.events.size(), 1u);
  // The element is still reported through OnTag, but without data, since its octets already went
  // out through OnData.
  EXPECT_TRUE(r.events[0].data.empty());
}

struct ErrorCase {
  const char* name;
  const char* hex;
  int32_t code;
  bool readError;  // EElASN1ReadError rather than EElASN1Error
  const char* message;
};

class ASN1ParserErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each row must fail with its own code, text and exception class. The readError flag is checked in
// both handlers, so an error of the right code but the wrong class fails too.
TEST_P(ASN1ParserErrors, RaisesCodeAndClass) {
  const ErrorCase& c = GetParam();
  Recorder r(FromHex(c.hex));
  // Lifts the limit the recorder set from the input size. Otherwise a truncated input such as 30
  // 06 02 01 05, which announces 6 octets in a 5-octet input, could fail on the length limit
  // before the truncation is reached.
  r.parser->MaxDataLength = 1 << 20;
  try {
    r.parser->Parse();
    FAIL() << "no error";
  } catch (const EElASN1ReadError& e) {
    EXPECT_TRUE(c.readError);
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_STREQ(e.what(), c.message);
  } catch (const EElASN1Error& e) {
    EXPECT_FALSE(c.readError);
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_STREQ(e.what(), c.message);
  }
}

// Where the input ends decides the code. In 30 05 02 01 05 02 a second child has begun with tag 02
// and lacks its length, so the read fails with 513. In 30 06 02 01 05 the stream ends after a
// whole child with 3 of 6 octets used, which gives 517. In 30 03 02 02 05 AA the child takes 4
// octets where 3 were announced, which gives 516. LengthAboveMaximum announces 0x01000000, or
// 16,777,216, against a limit of 1,048,576.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ASN1ParserErrors,
    ::testing::Values(
        ErrorCase{"IndefinitePrimitive", "0480010200 00", 513, false, "Invalid ASN1 sequence"},
        ErrorCase{"EocSecondOctetNonZero", "0001", 513, false, "Invalid ASN1 Sequence"},
        ErrorCase{"NineLengthOctets", "0289000000000000000001", 514, false, "Block size too large"},
        ErrorCase{"FiveTagOctets", "1F818080800100", 514, false, "Tag size too large"},
        ErrorCase{"TruncatedInsideChild", "300502010502", 513, true, "Invalid ASN1 sequence"},
        ErrorCase{"TruncatedBetweenChildren", "3006020105", 517, false, "Unexpected stream end"},
        ErrorCase{"ChildrenPastLength", "3003020205AA", 516, false, "Invalid stream data"},
        ErrorCase{"LengthAboveMaximum", "0484010000000102", 514, true, "Invalid size"},
        // eight length octets with the top bit set: a negative size must not pass
        ErrorCase{"NegativeLength", "04888000000000000001", 514, true, "Invalid size"},
        ErrorCase{"AllOnesLength", "0488FFFFFFFFFFFFFFFF", 514, true, "Invalid size"},
        // a BIT STRING needs its unused-bits octet
        ErrorCase{"EmptyBitString", "03000500", 514, true, "Invalid size"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ASN1Parser, DepthLimitOnNestedIndefiniteElements) {
  ByteArray deep;
  // Each 30 80 opens one more indefinite level, so this is one level above the 1000 that the
  // second half of the test shows to be accepted.
  for (int i = 0; i < 1001; ++i) deep.insert(deep.end(), {0x30, 0x80});
  {
    Recorder r(deep);
    try {
      r.parser->Parse();
      FAIL() << "no error";
    } catch (const EElASN1Error& e) {
      EXPECT_EQ(e.ErrorCode(), 515);
    }
  }
  // 1000 levels and their end markers pass
  ByteArray ok;
  for (int i = 0; i < 1000; ++i) ok.insert(ok.end(), {0x30, 0x80});
  for (int i = 0; i < 1000; ++i) ok.insert(ok.end(), {0x00, 0x00});
  Recorder r(ok);
  EXPECT_NO_THROW(r.parser->Parse());
  EXPECT_EQ(r.parser->CurrDepth, 0);
}

TEST(ASN1Parser, LengthLimitIsCheckedBeforeContentIsRead) {
  Recorder r(FromHex("0405 0102030405"));
  r.parser->MaxDataLength = 4;
  EXPECT_THROW(r.parser->Parse(), EElASN1ReadError);
  // Only the two header octets were consumed: 5 is compared with the limit of 4 before any content
  // is asked for, so an oversized length causes no read of that size.
  EXPECT_EQ(r.pos, 2u);
}

TEST(ASN1Parser, SkipHandlerThatFallsShortIsAnError) {
  Recorder r(FromHex("3005 0403"));  // the SEQUENCE's content is announced but missing
  r.parser->OnTag = [](asn1TagType, bool c, uint32_t, int64_t, const uint8_t*, int32_t, bool& valid) {
    // Rejecting the constructed element makes the parser skip its content. It wants 5 octets,
    // OnSkip can supply only the 2 that remain, and the shortfall must raise an error rather than
    // pass as a finished element.
    if (c) valid = false;
  };
  EXPECT_THROW(r.parser->Parse(), EElASN1ReadError);
}

TEST(ASN1ParserPool, ReusesIdleParsersAndRefusesStrangers) {
  TElASN1ParserFactory pool;
  TElASN1Parser* a = pool.GetASN1Parser();
  TElASN1Parser* b = pool.GetASN1Parser();
  EXPECT_NE(a, b);
  a->RaiseOnEOC = true;
  a->MaxDataLength = 77;
  // ReleaseASN1Parser sets the caller's pointer to null, so the address is kept here to prove that
  // the next request gets the same object back.
  TElASN1Parser* keep = a;
  pool.ReleaseASN1Parser(a);
  EXPECT_EQ(a, nullptr);
  TElASN1Parser* c = pool.GetASN1Parser();
  EXPECT_EQ(c, keep);
  EXPECT_FALSE(c->RaiseOnEOC);       // reset on release
  EXPECT_EQ(c->MaxDataLength, 77);  // kept across users
  // The size covers lent parsers as well as idle ones: both are in use at this point.
  EXPECT_EQ(pool.GetSize(), 2u);

  TElASN1ParserFactory other;
  TElASN1Parser* stranger = other.GetASN1Parser();
  try {
    // A parser may return only to the pool that made it. The refusal leaves the pointer usable, so
    // the stranger can go back to its own pool below.
    pool.ReleaseASN1Parser(stranger);
    FAIL() << "no error";
  } catch (const EElASN1Error& e) {
    EXPECT_EQ(e.ErrorCode(), 520);
  }
  other.ReleaseASN1Parser(stranger);
  pool.ReleaseASN1Parser(b);
  // Clearing frees the idle parsers only: one still in use stays in the pool and goes back to it.
  pool.Clear(false);
  // b was idle and is gone, while c is still lent out and counted. It can be cleared only once it
  // has been released.
  EXPECT_EQ(pool.GetSize(), 1u);
  pool.ReleaseASN1Parser(c);
  EXPECT_EQ(c, nullptr);
  pool.Clear(false);
  EXPECT_EQ(pool.GetSize(), 0u);
}

struct EncodeCase {
  const char* name;
  // Filled while the table of cases is built, so the encoder has already run before the test body
  // compares the octets.
  ByteArray actual;
  const char* expected;
};

class ASN1FlatEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ASN1FlatEncoding, WritesExpectedOctets) { EXPECT_EQ(ToHex(GetParam().actual), GetParam().expected); }

// Lengths up to 127 take one octet; above that a first octet counts those that follow, so 200
// becomes 81 C8 and 70,000, which is 0x011170, becomes 83 01 11 70. Integer 128 gets a leading 00
// because 80 alone would read as negative. Minus 1 is written as its 32-bit pattern behind a 00
// octet, hence a length of 5. The set writes its two elements in the order they were passed.
INSTANTIATE_TEST_SUITE_P(
    Der, ASN1FlatEncoding,
    ::testing::Values(EncodeCase{"Size127", WriteSize(127), "7F"}, EncodeCase{"Size200", WriteSize(200), "81C8"},
                      EncodeCase{"Size300", WriteSize(300), "82012C"},
                      // lengths past 16 bits keep every octet
                      EncodeCase{"Size70000", WriteSize(70000), "83011170"},
                      EncodeCase{"Size2Pow32", WriteSize(0x100000000ull), "850100000000"},
                      EncodeCase{"Integer128", WriteInteger(128, 0x02), "02020080"},
                      EncodeCase{"Integer0", WriteInteger(0, 0x02), "020100"},
                      EncodeCase{"IntegerMinus1", WriteInteger(-1, 0x02), "020500FFFFFFFF"},
                      EncodeCase{"IntegerBytesLeadingZeros", WriteInteger(FromHex("000001"), 0x02), "020101"},
                      EncodeCase{"IntegerBytesEmpty", WriteInteger(ByteArray{}, 0x02), "020100"},
                      EncodeCase{"BitString", WriteBitString(FromHex("80")), "03020080"},
                      EncodeCase{"Null", WriteNULL(), "0500"}, EncodeCase{"True", WriteBoolean(true), "0101FF"},
                      EncodeCase{"Explicit", WriteExplicit(WriteNULL()), "A0020500"},
                      EncodeCase{"Set", WriteSet({FromHex("0201FF"), FromHex("020101")}), "31060201FF020101"},
                      EncodeCase{"Printable", WritePrintableString(u"TR"), "13025452"},
                      EncodeCase{"Visible", WriteVisibleString(u"ab"), "1A026162"},
                      EncodeCase{"Utf8String", WriteUTF8String(u"\u00E7"), "0C02C3A7"},
                      EncodeCase{"ListSequence",
                                 [] {
                                   // The list holds 05 00 and 01 01 00, so the SEQUENCE wraps 5
                                   // octets and keeps the order in which they were added.
                                   TElByteArrayList list;
                                   list.Add(WriteNULL());
                                   list.Add(WriteBoolean(false));
                                   return WriteListSequence(list);
                                 }(),
                                 "30050500010100"},
                      // 1 January 2000 12:34:56 is 36526.524259... days after 30 December 1899
                      EncodeCase{"GeneralizedTime", WriteGeneralizedTime(36526.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0),
                                 "180F32303030303130313132333435365A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ASN1FlatEncoding, LongContentLengthMatchesOpenssl) {
  // 70,000 octets of OCTET STRING: openssl reads back header length 5 and the whole content.
  ByteArray der = WriteOctetString(ByteArray(70000, 0x5A));
  // The header takes 5 octets: the tag, 83, and the three length octets 01 11 70.
  ASSERT_EQ(der.size(), 70005u);
  std::string out = RunOpensslAsn1Parse(der);
  EXPECT_NE(out.find("hl=5 l=70000 prim: OCTET STRING"), std::string::npos) << out;
}

}  // namespace
}  // namespace selvaro
