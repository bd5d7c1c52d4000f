/*
 * Loads DER and BER octets into a tree of constructed and simple tags, checks the stored
 * positions, sizes, depths and contents, and writes the tree back. The object that receives a load
 * is a container: the parsed elements become its children, and its own header is switched off when
 * only they should be written. Many tests run in copy mode and in read-only mode, which must load
 * alike but differ in whether edits are allowed. Further tests cover refused inputs, size and
 * depth limits, building and editing trees by hand, and helpers for integers, booleans, strings
 * and single values. The last test reads content from virtual, buffer and stream sources.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "security/base/SBStrUtils.h"
#include "security/asn1/SBASN1Tree.h"
#include "tests/pki/PkiTestUtil.h"

namespace selvaro {
namespace {

// The constrained flag tells which of the two classes an element has, so it is checked before the
// static cast that relies on it.
TElASN1ConstrainedTag& AsCons(TElASN1CustomTag* tag) {
  EXPECT_NE(tag, nullptr);
  EXPECT_TRUE(tag->GetConstrained());
  return static_cast<TElASN1ConstrainedTag&>(*tag);
}

TElASN1SimpleTag& AsSimple(TElASN1CustomTag* tag) {
  EXPECT_NE(tag, nullptr);
  EXPECT_FALSE(tag->GetConstrained());
  return static_cast<TElASN1SimpleTag&>(*tag);
}

// The container's children written back, as the probe's resave does.
ByteArray Resave(TElASN1ConstrainedTag& tree) {
  // Without this the container's own header would surround the children. It is switched on again
  // afterwards so that the tree can be used further in its usual state.
  tree.SetWriteHeader(false);
  ByteArray out = ASN1SaveToByteArray(tree);
  tree.SetWriteHeader(true);
  return out;
}

TEST(ASN1Tree, LoadsPositionsSizesAndDepths) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "copy");
    TElASN1ConstrainedTag tree;
    ASSERT_TRUE(tree.LoadFromBuffer(FromHex("3003020105"), readOnly));
    ASSERT_EQ(tree.GetCount(), 1);
    auto& seq = AsCons(tree.GetField(0));
    EXPECT_TRUE(seq.CheckType(0x30, true));
    // The container itself is depth 0, so elements at the top of the input are at depth 1. Offsets
    // count from the start of the input, which puts the INTEGER at 2, right behind the SEQUENCE
    // header.
    EXPECT_EQ(seq.GetDepth(), 1);
    EXPECT_EQ(seq.GetTagOffset(), 0);
    EXPECT_EQ(seq.GetTagSize(), 5);
    EXPECT_EQ(seq.GetTagHeaderSize(), 2);
    EXPECT_EQ(seq.GetTagContentSize(), 3);
    ASSERT_EQ(seq.GetCount(), 1);
    auto& integer = AsSimple(seq.GetField(0));
    EXPECT_EQ(integer.GetDepth(), 2);
    EXPECT_EQ(integer.GetTagOffset(), 2);
    EXPECT_EQ(integer.GetTagSize(), 3);
    EXPECT_EQ(integer.GetContent(), FromHex("05"));
    EXPECT_EQ(integer.GetReadOnly(), readOnly);
  }
}

struct PrimitiveCase {
  const char* name;
  const char* input;
  uint8_t tagId;
  const char* content;
  // Size of the whole element as it stood in the input, header included, not the length of the
  // stored content.
  int64_t size;
};

class ASN1TreePrimitives : public ::testing::TestWithParam<PrimitiveCase> {};

// Contents are stored as they stand in the input, in both load modes, and save back unchanged.
TEST_P(ASN1TreePrimitives, StoresContentAsInInput) {
  const PrimitiveCase& c = GetParam();
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "copy");
    TElASN1ConstrainedTag tree;
    ASSERT_TRUE(tree.LoadFromBuffer(FromHex(c.input), readOnly));
    ASSERT_EQ(tree.GetCount(), 1);
    auto& tag = AsSimple(tree.GetField(0));
    EXPECT_EQ(tag.GetTagId(), c.tagId);
    EXPECT_EQ(ToHex(tag.GetContent()), c.content);
    EXPECT_EQ(tag.GetTagOffset(), 0);
    EXPECT_EQ(tag.GetTagSize(), c.size);
  }
}

// EmptyIntegerBecomesZero stores one 00 octet although the input had none, yet the tag size stays
// 2 as read. A BIT STRING keeps its unused-bits octet as the first content octet, so 03 02 07 80
// stores 07 80. LongLength counts the two-octet length field: 1 + 2 + 2 = 5.
INSTANTIATE_TEST_SUITE_P(
    Contents, ASN1TreePrimitives,
    ::testing::Values(PrimitiveCase{"Integer", "02020080", 0x02, "0080", 4},
                      PrimitiveCase{"EmptyIntegerBecomesZero", "0200", 0x02, "00", 2},
                      PrimitiveCase{"BitStringKeepsUnusedBits", "03020780", 0x03, "0780", 4},
                      PrimitiveCase{"BitStringOnlyUnusedBits", "030100", 0x03, "00", 3},
                      PrimitiveCase{"ContextPrimitive", "8103010203", 0x81, "010203", 5},
                      PrimitiveCase{"LongLength", "0481020A0B", 0x04, "0A0B", 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ASN1Tree, IntegerHelpersRoundTrip) {
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("02020080")));
  EXPECT_EQ(ASN1ReadInteger(AsSimple(tree.GetField(0))), 128);

  TElASN1SimpleTag tag;
  struct {
    int32_t value;
    const char* der;
  } cases[] = {{0, "020100"}, {127, "02017F"}, {128, "02020080"}, {65536, "0203010000"}, {-1, "020500FFFFFFFF"}};
  for (const auto& c : cases) {
    // 127 fits in one octet, while 128 needs a 00 in front to stay positive. Minus 1 is written as
    // 00 FF FF FF FF, and reading it back into 32 bits gives -1 again.
    ASN1WriteInteger(tag, c.value);
    EXPECT_EQ(ToHex(ASN1SaveToByteArray(tag)), c.der);
    EXPECT_EQ(ASN1ReadInteger(tag), c.value);
  }
  tag.SetContent(FromHex("FF"));
  EXPECT_EQ(ASN1ReadInteger(tag), 255);  // no sign extension
  // The first octet has its top bit set, so as an INTEGER it would turn negative. The writer puts
  // a 00 in front, giving 00 80 01.
  const uint8_t magnitude[] = {0x80, 0x01};
  asymWriteInteger(tag, magnitude, sizeof magnitude);
  EXPECT_EQ(ToHex(tag.GetContent()), "008001");
}

TEST(ASN1Tree, BooleanHelpers) {
  TElASN1SimpleTag tag;
  // Only a single FF octet reads as true in these cases: 01 is false, and so is FF FF, because the
  // length has to match as well.
  tag.SetContent(FromHex("01"));
  EXPECT_FALSE(ASN1ReadBoolean(tag));
  tag.SetContent(FromHex("FF"));
  EXPECT_TRUE(ASN1ReadBoolean(tag));
  tag.SetContent(FromHex("FFFF"));
  EXPECT_FALSE(ASN1ReadBoolean(tag));
  ASN1WriteBoolean(tag, true);
  EXPECT_EQ(ToHex(ASN1SaveToByteArray(tag)), "0101FF");
}

TEST(ASN1Tree, ReadStringByTag) {
  // For tags 1E and 1C a byte order mark chooses the order and is dropped from the text; without
  // one the units are read high octet first. Tag 1C uses four octets per character, so 00 01 00 00
  // becomes the code point U+10000. Under 0C the octets C3 A7 form one character, while under 13
  // each octet is a character of its own.
  struct {
    const char* data;
    int32_t tag;
    UString text;
  } cases[] = {
      {"FEFF0041", 0x1E, u"A"},
      {"00410042", 0x1E, u"AB"},
      {"FFFE4100", 0x1E, u"A"},
      {"0000004100010000", 0x1C, u"A\U00010000"},
      {"FFFE000041000000", 0x1C, u"A"},
      {"C3A7", 0x0C, u"\u00E7"},
      {"C3A7", 0x13, u"\u00C3\u00A7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ASN1ReadString(FromHex(c.data), c.tag), c.text);
  }
}

TEST(ASN1Tree, IndefiniteLengthLoadsAndSaves) {
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("30800201050000")));
  ASSERT_EQ(tree.GetCount(), 1);
  auto& seq = AsCons(tree.GetField(0));
  EXPECT_TRUE(seq.GetUndefSize());
  ASSERT_EQ(seq.GetCount(), 1);
  EXPECT_EQ(AsSimple(seq.GetField(0)).GetContent(), FromHex("05"));
  EXPECT_EQ(ToHex(ASN1SaveToByteArray(seq)), "30800201050000");
  // Switching to a definite length changes only the framing: the length 03 is computed on saving
  // and the closing 00 00 is no longer written.
  seq.SetUndefSize(false);
  EXPECT_EQ(ToHex(ASN1SaveToByteArray(seq)), "3003020105");
}

// End-of-contents octets close an indefinite-length element and nothing else: inside
// definite-length content they are malformed, not dropped.
TEST(ASN1Tree, EndOfContentsOnlyInIndefiniteContent) {
  // The outer length decides what a pair of zeros means. In 30 80 30 05 02 01 05 00 00 00 00 the
  // inner SEQUENCE claims the first pair as its content, which is malformed. In A0 05 30 80 00 00
  // 00 the inner element closes properly after 4 octets, and the one 00 left over is not an
  // element.
  struct Case {
    const char* der;
    bool loads;
  } cases[] = {
      {"3005 020105 0000", false},          // after the last child of a definite SEQUENCE
      {"3005 0000 020105", false},          // before it
      {"3080 020105 0000", true},
      {"3007 3080 020105 0000", true},      // an indefinite element closed inside a definite one
      {"3005 3080 020105", false},          // ... and one left open there
      {"3080 3003 020105 0000", true},
      {"3080 3005 020105 0000 0000", false}, // definite content inside indefinite content
      {"A005 3080 0000 00", false},
  };
  for (const Case& c : cases) {
    TElASN1ConstrainedTag tree;
    bool loaded = false;
    // A refused input may show itself as a false result or as an exception; the test accepts
    // either one as not loaded.
    try {
      loaded = tree.LoadFromBuffer(FromHex(c.der));
    } catch (const ERadadeRadizavoError&) {
      loaded = false;
    }
    EXPECT_EQ(loaded, c.loads) << c.der;
    // The stream form reads nested content through its own ranges.
    const ByteArray der = FromHex(c.der);
    std::istringstream in(std::string(der.begin(), der.end()));
    TElASN1ConstrainedTag streamed;
    try {
      // A count of 0 sets no limit, so the load runs to the end of the stream.
      loaded = streamed.LoadFromStream(in, false, 0);
    } catch (const ERadadeRadizavoError&) {
      loaded = false;
    }
    EXPECT_EQ(loaded, c.loads) << "stream " << c.der;
  }
}

TEST(ASN1Tree, NestedIndefiniteElementsGetTheirParentsDepth) {
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("3080 3080 020105 0000 0000")));
  auto& outer = AsCons(tree.GetField(0));
  ASSERT_EQ(outer.GetCount(), 1);
  auto& inner = AsCons(outer.GetField(0));
  // Depth follows the nesting even though no length marks where the elements end: the inner
  // SEQUENCE is at 2 and its INTEGER at 3.
  EXPECT_EQ(inner.GetDepth(), 2);
  EXPECT_EQ(inner.GetTagOffset(), 2);
  ASSERT_EQ(inner.GetCount(), 1);
  EXPECT_EQ(inner.GetField(0)->GetDepth(), 3);
  EXPECT_EQ(inner.GetField(0)->GetTagOffset(), 4);
  // Both levels stay indefinite on saving, so two end markers close the output, one for each 30
  // 80.
  EXPECT_EQ(ToHex(Resave(tree)), "30803080020105000000" "00");
}

TEST(ASN1Tree, UnterminatedIndefiniteElementFails) {
  TElASN1ConstrainedTag tree;
  // The content is complete, but the 00 00 that must close 30 80 is absent, and the end of the
  // buffer does not stand in for it.
  EXPECT_FALSE(tree.LoadFromBuffer(FromHex("3080020105")));
}

TEST(ASN1Tree, SingleLoadStopsAfterFirstConstructedElement) {
  const ByteArray two = FromHex("3003020105 3003020106");
  TElASN1ConstrainedTag all;
  ASSERT_TRUE(all.LoadFromBuffer(two));
  EXPECT_EQ(all.GetCount(), 2);
  EXPECT_EQ(all.GetField(1)->GetTagOffset(), 5);

  TElASN1ConstrainedTag single;
  // The result is the number of octets used, so a caller knows where the next element begins: 5
  // here, 7 for the indefinite form with its end marker, and -1 on failure.
  EXPECT_EQ(single.LoadFromBufferSingle(two), 5);
  EXPECT_EQ(single.GetCount(), 1);

  TElASN1ConstrainedTag indefinite;
  EXPECT_EQ(indefinite.LoadFromBufferSingle(FromHex("30800201050000 3003020106")), 7);
  EXPECT_EQ(indefinite.GetCount(), 1);

  TElASN1ConstrainedTag broken;
  EXPECT_EQ(broken.LoadFromBufferSingle(FromHex("3005020105")), -1);
}

TEST(ASN1Tree, BufferLimitRaisesOnlyAboveThirtyTwoMebibytes) {
  TElASN1ConstrainedTag tree;
  // One octet above the limit. Size is a matter for an exception, unlike malformed content, which
  // only makes the load return false.
  ByteArray big(SB_ASN1_MAX_BUFFER_LENGTH + 1, 0x05);
  try {
    tree.LoadFromBuffer(big);
    FAIL() << "no error";
  } catch (const EElASN1RestrictionViolationError& e) {
    EXPECT_EQ(e.ErrorCode(), 518);
  }
  // Shrinks the same buffer to exactly the limit, to show that the boundary value itself is still
  // let in.
  big.resize(SB_ASN1_MAX_BUFFER_LENGTH);
  big[0] = 0x04;
  big[1] = 0x80;  // an indefinite primitive: malformed at once, but within the limit a plain false
  EXPECT_FALSE(tree.LoadFromBuffer(big));
}

struct MalformedCase {
  const char* name;
  const char* input;
};

class ASN1TreeMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ASN1TreeMalformed, LoadReturnsFalse) {
  // Both modes have to refuse the same inputs; the message names the mode that let one through.
  for (bool readOnly : {false, true}) {
    TElASN1ConstrainedTag tree;
    EXPECT_FALSE(tree.LoadFromBuffer(FromHex(GetParam().input), readOnly)) << (readOnly ? "read-only" : "copy");
  }
}

// ChildPastBufferEnd announces 16 octets and has 3. LongFormTag carries number 200, which does not
// fit the five number bits of one identifier octet. LongFormSmallNumber writes number 2 in the
// long form and is refused as well, although 2 would fit, so the form alone is enough for refusal.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ASN1TreeMalformed,
    ::testing::Values(MalformedCase{"Truncated", "30050201"}, MalformedCase{"TruncatedPrimitive", "0405AABB"},
                      // the SEQUENCE holds 5 octets but its child announces 16: the child may not
                      // read on into what follows the SEQUENCE in the buffer
                      MalformedCase{"ChildPastParentEnd", "3005 0410 AABBCC 0000000000000000000000000000"},
                      MalformedCase{"ChildPastBufferEnd", "3010 020105"},
                      MalformedCase{"EmptyBitString", "3002 0300"},
                      MalformedCase{"NegativeLength", "3080 04888000000000000001 0000"},
                      // a tag number of 31 or more cannot be kept in one identifier octet
                      MalformedCase{"LongFormTag", "1F814800"},
                      MalformedCase{"LongFormTagNested", "3004 BF1F0100"},
                      MalformedCase{"LongFormSmallNumber", "1F0200"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds from the inside out: it starts with a NULL and puts a SEQUENCE header in front once per
// level. One level gives 30 02 05 00, two give 30 04 30 02 05 00.
ByteArray Nested(int levels) {
  ByteArray der = FromHex("0500");
  for (int i = 0; i < levels; ++i) {
    // The length must be taken before the header is inserted, since it covers the content only.
    // From the 64th level on the content reaches 128 octets, and the length needs more than one
    // octet.
    ByteArray header = WriteSize(der.size());
    header.insert(header.begin(), 0x30);
    der.insert(der.begin(), header.begin(), header.end());
  }
  return der;
}

TEST(ASN1Tree, DepthLimit) {
  TElASN1ConstrainedTag deep;
  EXPECT_FALSE(deep.LoadFromBuffer(Nested(300)));
  // 255 SEQUENCEs and the NULL inside: the deepest element sits at depth 256
  TElASN1ConstrainedTag ok;
  ASSERT_TRUE(ok.LoadFromBuffer(Nested(255)));
  EXPECT_EQ(Resave(ok), Nested(255));
  TElASN1ConstrainedTag over;
  // One more SEQUENCE moves the NULL to depth 257, just over the limit, so the two loads around it
  // fix the boundary exactly.
  EXPECT_FALSE(over.LoadFromBuffer(Nested(256)));
  // the limit holds for indefinite-length nesting too
  ByteArray indefinite;
  // Every level is closed properly below, so the depth is the only reason left for the refusal.
  for (int i = 0; i < 300; ++i) indefinite.insert(indefinite.end(), {0x30, 0x80});
  for (int i = 0; i < 300; ++i) indefinite.insert(indefinite.end(), {0x00, 0x00});
  TElASN1ConstrainedTag deepIndefinite;
  EXPECT_FALSE(deepIndefinite.LoadFromBuffer(indefinite));
}

TEST(ASN1Tree, MinimalLengthsOnSave) {
  // Sizes are chosen to need one, two, three and four length octets. For instance 256 is 0x0100
  // and becomes 82 01 00.
  struct {
    size_t size;
    const char* header;
  } cases[] = {{127, "047F"}, {200, "0481C8"}, {256, "04820100"}, {70000, "0483011170"}};
  for (const auto& c : cases) {
    TElASN1ConstrainedTag tree;
    tree.AddSimpleField(0x04, ByteArray(c.size, 0xAB));
    ByteArray der = ASN1SaveToByteArray(*tree.GetField(0));
    std::string header = c.header;
    // Two hex digits stand for one octet, so half the length of the expected text is the number of
    // header octets to compare.
    EXPECT_EQ(ToHex(ByteArray(der.begin(), der.begin() + static_cast<long>(header.size() / 2))), header);
    EXPECT_EQ(der.size(), header.size() / 2 + c.size);
  }
}

TEST(ASN1Tree, SaveToBufferSizeProtocol) {
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("3003020105")));
  TElASN1CustomTag& seq = *tree.GetField(0);
  // Asking with a null buffer returns false and sets size to what is needed; a buffer that is too
  // small does the same. On success size becomes the number of octets written.
  size_t size = 0;
  EXPECT_FALSE(seq.SaveToBuffer(nullptr, size));
  EXPECT_EQ(size, 5u);
  ByteArray out(4);
  size = 4;
  EXPECT_FALSE(seq.SaveToBuffer(out.data(), size));
  EXPECT_EQ(size, 5u);
  // Fills the added room with EE to show that a larger buffer is left untouched behind the 5
  // octets written.
  out.resize(8, 0xEE);
  size = 8;
  ASSERT_TRUE(seq.SaveToBuffer(out.data(), size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(ToHex(out), "3003020105EEEEEE");
}

TEST(ASN1Tree, BuildsAndEditsTrees) {
  TElASN1ConstrainedTag root;
  root.SetTagId(0x30);
  int32_t set = root.AddField(true);
  auto& s = AsCons(root.GetField(set));
  s.SetTagId(0x31);
  // The last two arguments pick a part of the array: start at index 1 and take 2 octets, so only
  // 02 03 becomes content.
  s.AddSimpleField(0x02, FromHex("0102030405"), 1, 2);
  s.AddSimpleField(0x05, {});
  root.AddSimpleField(0x04, FromHex("AA"));
  // The SET holds 4 + 2 = 6 octets and takes 8 with its header. The OCTET STRING adds 3, so the
  // outer length is 11, or 0B.
  EXPECT_EQ(ToHex(ASN1SaveToByteArray(root)), "300B3106020202030500" "0401AA");
  EXPECT_TRUE(root.RemoveField(1));
  // An index past the end is no error: RemoveField returns false and GetField returns null.
  EXPECT_FALSE(root.RemoveField(5));
  EXPECT_EQ(root.GetField(5), nullptr);
  root.SetWriteHeader(false);
  EXPECT_EQ(ToHex(ASN1SaveToByteArray(root)), "310602020203" "0500");
  size_t size = 0;
  EXPECT_FALSE(s.SaveContentToBuffer(nullptr, size));
  EXPECT_EQ(size, 2u);  // 02 03 and the empty NULL
  ByteArray content(size);
  ASSERT_TRUE(s.SaveContentToBuffer(content.data(), size));
  EXPECT_EQ(ToHex(content), "0203");
  // The content call joins the bare contents of simple children without their headers. A
  // constructed child has no such content, so the call refuses.
  EXPECT_FALSE(root.SaveContentToBuffer(nullptr, size));  // a constructed child
}

TEST(ASN1Tree, ReadOnlyTreeRefusesEdits) {
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("3003020105"), true));
  auto& seq = AsCons(tree.GetField(0));
  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the braced list needs one common type.
  for (auto edit : {+[](TElASN1ConstrainedTag& t) { t.AddField(false); },
                    +[](TElASN1ConstrainedTag& t) { t.RemoveField(0); },
                    +[](TElASN1ConstrainedTag& t) { static_cast<TElASN1SimpleTag&>(*t.GetField(0)).SetContent({}); }}) {
    try {
      edit(seq);
      FAIL() << "no error";
    } catch (const EElASN1Error& e) {
      EXPECT_EQ(e.ErrorCode(), 525);
    }
  }
  // The mode covers the container too, not just the elements that were loaded into it.
  EXPECT_THROW(tree.AddField(true), EElASN1Error);
}

TEST(ASN1Tree, ReadOnlyContentsSurviveAnotherLoadIntoTheSameContainer) {
  TElASN1ConstrainedTag tree;
  // The array passed in is a temporary that is destroyed after this statement, so read-only
  // contents must not depend on the caller keeping it alive.
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("3006 0404DEADBEEF"), true));
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("0402CAFE"), true));
  // A second load adds to the container instead of replacing what it holds, so contents from two
  // different inputs live side by side.
  ASSERT_EQ(tree.GetCount(), 2);
  EXPECT_EQ(ToHex(AsSimple(AsCons(tree.GetField(0)).GetField(0)).GetContent()), "DEADBEEF");
  EXPECT_EQ(ToHex(AsSimple(tree.GetField(1)).GetContent()), "CAFE");
  EXPECT_EQ(ToHex(Resave(tree)), "30060404DEADBEEF0402CAFE");
}

TEST(ASN1Tree, MaxSimpleTagLengthLeavesLongContentsEmpty) {
  TElASN1ConstrainedTag tree;
  // Contents longer than 2 octets are left out, except for the INTEGER, which keeps its 3. The
  // dropped octets still count for positions: 2 + 5 + 5 puts the BOOLEAN at 12.
  tree.SetMaxSimpleTagLength(2);
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("300D 0403AABBCC 0203010203 0101FF")));
  auto& seq = AsCons(tree.GetField(0));
  ASSERT_EQ(seq.GetCount(), 3);
  EXPECT_TRUE(AsSimple(seq.GetField(0)).GetContent().empty());
  EXPECT_EQ(ToHex(AsSimple(seq.GetField(1)).GetContent()), "010203");
  EXPECT_EQ(ToHex(AsSimple(seq.GetField(2)).GetContent()), "FF");
  EXPECT_EQ(seq.GetField(2)->GetTagOffset(), 12);
}

TEST(ASN1Tree, SimpleValueHelpers) {
  int32_t tagId = -1;
  EXPECT_EQ(ToHex(ASN1ReadSimpleValue(FromHex("0C0141"), tagId)), "41");
  EXPECT_EQ(tagId, 0x0C);
  // Only one primitive element counts as a simple value. A constructed element or two elements in
  // a row give an empty result and set the tag to 0, overwriting the one from the call before.
  EXPECT_TRUE(ASN1ReadSimpleValue(FromHex("3003020105"), tagId).empty());
  EXPECT_EQ(tagId, 0);
  EXPECT_TRUE(ASN1ReadSimpleValue(FromHex("05000500"), tagId).empty());
  EXPECT_EQ(tagId, 0);

  EXPECT_EQ(ToHex(ASN1WriteTagAndLength(0x30, 300)), "3082012C");
  EXPECT_EQ(ToHex(FormatAttributeValue(0x13, FromHex("5452"))), "13025452");

  EXPECT_EQ(ToHex(UnformatAttributeValue(FromHex("13025452"), tagId)), "5452");
  EXPECT_EQ(tagId, 0x13);
  // For a constructed value only the outer header is removed; the two INTEGERs inside stay
  // encoded.
  EXPECT_EQ(ToHex(UnformatAttributeValue(FromHex("3006020101020102"), tagId)), "020101020102");
  EXPECT_EQ(tagId, 0x30);
  // Octets that do not parse come back unchanged with tag 0, so the caller keeps the data and can
  // tell that no tag was found.
  EXPECT_EQ(ToHex(UnformatAttributeValue(FromHex("30FF"), tagId)), "30FF");
  EXPECT_EQ(tagId, 0);
}

TEST(ASN1Tree, DataSourceKinds) {
  TElASN1DataSource source;
  source.InitVirtual(4);
  EXPECT_TRUE(source.ToBuffer().empty());  // no handler
  // The handler yields the position itself as the value of each octet, so the result shows which
  // positions were asked for.
  source.OnVirtualDataNeeded = [](int64_t start, uint8_t* buffer, int32_t maxSize, int32_t& read) {
    for (int32_t i = 0; i < maxSize; ++i) buffer[i] = static_cast<uint8_t>(start + i);
    read = maxSize;
  };
  EXPECT_EQ(ToHex(source.ToBuffer()), "00010203");
  uint8_t two[2];
  // Starts at position 3 of 4 with room for 2, so the read is cut to the single octet that
  // remains.
  EXPECT_EQ(source.Read(two, 2, 3), 1);
  EXPECT_EQ(two[0], 3);
  TElASN1DataSource copy;
  // The clone takes over the size but not the handler: it reports 4 octets and yields none until a
  // handler is set on it.
  source.CloneVirtual(copy);
  EXPECT_EQ(copy.GetSize(), 4);
  EXPECT_TRUE(copy.ToBuffer().empty());

  auto buffer = std::make_shared<const ByteArray>(FromHex("00112233"));
  source.Init(buffer, 1, 2);
  EXPECT_EQ(ToHex(source.ToBuffer()), "1122");
  // Start 3 plus size 2 is 5, past the 4 octets held. Init accepts this, and the range is checked
  // when the content is read.
  source.Init(buffer, 3, 2);  // runs past the buffer
  try {
    source.ToBuffer();
    FAIL() << "no error";
  } catch (const EElASN1Error& e) {
    EXPECT_EQ(e.ErrorCode(), 519);
  }

  std::istringstream stream(std::string("\x01\x02\x03\x04\x05", 5));
  // The typed arguments select the form that takes a start and a size, as opposed to the one with
  // a bool for unknown size.
  source.Init(&stream, int64_t{1}, int64_t{3});
  EXPECT_EQ(ToHex(source.ToBuffer()), "020304");
  // A size of 0 means everything up to the end of the stream. The earlier read has moved the
  // stream, so the source has to return to its own start before it reads.
  source.Init(&stream, int64_t{0}, int64_t{0});
  EXPECT_EQ(ToHex(source.ToBuffer()), "0102030405");
}

}  // namespace
}  // namespace selvaro
