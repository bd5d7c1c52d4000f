/*
 * Checks how ASN.1 trees are written to and read from standard streams, and how they are rendered
 * as text. Writing is tested first, with content whose size is not known in advance and with
 * content cut into fragments; the stream form must also match the buffer form when sizes are
 * known. Loading uses streams with octets before and after the element, so offsets and the final
 * stream position can be checked. The last tests compare dump lines and the mapping between tag
 * octets and display names.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "security/base/SBStrUtils.h"
#include "security/asn1/SBASN1Tree.h"
#include "tests/pki/PkiTestUtil.h"

namespace selvaro {
namespace {


// The stream collects raw octets as chars, zeros included, so the whole string is converted by its
// length rather than as a C string.
std::string HexOf(const std::ostringstream& out) {
  std::string s = out.str();
  return ToHex(ByteArray(s.begin(), s.end()));
}

TEST(ASN1Stream, WritesUnknownSizeChildrenWithIndefiniteParent) {
  TElASN1ConstrainedTag seq;
  seq.SetTagId(0x30);
  seq.AddSimpleField(0x02, FromHex("05"));
  seq.AddField(false);
  auto& unknown = static_cast<TElASN1SimpleTag&>(*seq.GetField(1));
  unknown.SetTagId(0x04);
  std::istringstream source(std::string("\x01\x02\x03", 3));
  // Passing true marks the size as unknown. The source is held by pointer, so the stream has to
  // live until the tree is saved.
  unknown.GetDataSource().Init(&source, true);
  std::ostringstream out;
  seq.SaveToStream(out);
  // The parent cannot announce a total it does not know, so it opens with 30 80 and closes with 00
  // 00. The unknown child gets a fixed four-octet length, 84 00 00 00 03, while the INTEGER beside
  // it keeps the short form.
  EXPECT_EQ(HexOf(out), "3080" "020105" "048400000003010203" "0000");
}

TEST(ASN1Stream, WritesUnknownSizePrimitiveWithPatchedLength) {
  TElASN1SimpleTag tag;
  tag.SetTagId(0x04);
  std::istringstream source(std::string("\x01\x02\x03", 3));
  tag.GetDataSource().Init(&source, true);
  int begins = 0, ends = 0;
  tag.OnContentWriteBegin = [&] { ++begins; };
  tag.OnContentWriteEnd = [&] { ++ends; };
  std::ostringstream out;
  out << "xy";  // the patch must land at the header, not at the stream's start
  tag.SaveToStream(out);
  // 78 79 is the prefix already in the stream. The length field has a fixed width of four octets,
  // so the real size 3 can be filled in after the content without moving it.
  EXPECT_EQ(HexOf(out), "7879" "048400000003010203");
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
}

TEST(ASN1Stream, WritesFragments) {
  TElASN1SimpleTag constructedForm;
  // 0x24 is the OCTET STRING tag 0x04 with the constructed bit 0x20. Three octets in fragments of
  // 2 give pieces of 2 and 1, inside an indefinite wrapper.
  constructedForm.SetTagId(0x24);
  constructedForm.SetContent(FromHex("010203"));
  constructedForm.SetFragmentSize(2);
  std::ostringstream out;
  constructedForm.SaveToStream(out);
  EXPECT_EQ(HexOf(out), "2480" "04020102" "040103" "0000");

  TElASN1SimpleTag plain;
  plain.SetTagId(0x04);
  plain.SetContent(FromHex("010203"));
  plain.SetFragmentSize(2);
  std::ostringstream out2;
  plain.SaveToStream(out2);
  // With the primitive tag there is no wrapper: the same two pieces stand side by side as separate
  // elements.
  EXPECT_EQ(HexOf(out2), "04020102" "040103");
}

TEST(ASN1Stream, SavesLikeTheBufferForKnownSizes) {
  const ByteArray der = FromHex("3013 3080 020105 0000 A1050403AABBCC 0500 0101FF");
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(der));
  // The tree object is a container that is not in the input. With its header on, the output would
  // start with octets the input never had.
  tree.SetWriteHeader(false);
  std::ostringstream out;
  tree.SaveToStream(out);
  EXPECT_EQ(HexOf(out), ToHex(der));
  EXPECT_EQ(ToHex(ASN1SaveToByteArray(tree)), ToHex(der));
}

TEST(ASN1Stream, LoadsLikeTheBuffer) {
  // a prefix that is not part of the load: offsets are stream positions
  const ByteArray der = FromHex("3013 3080 020105 0000 A1050403AABBCC 0500 0101FF");
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "copy");
    // Two octets come before the element and four after it. The count passed to the load keeps the
    // tail out, and the seek makes the load begin at position 2.
    std::istringstream in("zz" + TextOf(der) + "tail");
    in.seekg(2);
    TElASN1ConstrainedTag fromStream;
    ASSERT_TRUE(fromStream.LoadFromStream(in, readOnly, static_cast<int64_t>(der.size())));
    TElASN1ConstrainedTag fromBuffer;
    ASSERT_TRUE(fromBuffer.LoadFromBuffer(der));
    fromStream.SetWriteHeader(false);
    EXPECT_EQ(ToHex(ASN1SaveToByteArray(fromStream)), ToHex(der));
    auto& seq = static_cast<TElASN1ConstrainedTag&>(*fromStream.GetField(0));
    EXPECT_EQ(seq.GetTagOffset(), 2);
    auto& explicitTag = static_cast<TElASN1ConstrainedTag&>(*seq.GetField(1));
    // The SEQUENCE header ends at 4 and its indefinite first child, 30 80 02 01 05 00 00, takes 7
    // octets, so the next child starts at 11 and its own content at 13.
    EXPECT_EQ(explicitTag.GetTagOffset(), 11);
    EXPECT_EQ(explicitTag.GetField(0)->GetTagOffset(), 13);
    EXPECT_EQ(static_cast<TElASN1SimpleTag&>(*explicitTag.GetField(0)).GetContent(), FromHex("AABBCC"));
  }
}

TEST(ASN1Stream, SingleLoadAndTruncatedStreams) {
  const ByteArray two = FromHex("3003020105 3003020106");
  std::istringstream in(TextOf(two));
  TElASN1ConstrainedTag single;
  ASSERT_TRUE(single.LoadFromStreamSingle(in, 0));
  EXPECT_EQ(single.GetCount(), 1);
  EXPECT_EQ(static_cast<int64_t>(in.tellg()), 5);  // the stream stands after the first element

  std::istringstream truncated(TextOf(FromHex("30050201")));
  TElASN1ConstrainedTag tree;
  EXPECT_FALSE(tree.LoadFromStream(truncated));
  // a Count that cuts an element short fails too
  std::istringstream cut(TextOf(two));
  TElASN1ConstrainedTag partial;
  // The first element needs 5 octets and the count allows 4, so the load fails although the stream
  // itself holds enough.
  EXPECT_FALSE(partial.LoadFromStream(cut, 4));
}

TEST(ASN1Dump, LinesForContainerAndChildren) {
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("3003020105")));
  // The l column gives the size of the whole element, not its content: 5 for a SEQUENCE with 3
  // content octets. The container prints as [00] with size 0, and its children start at depth 1.
  EXPECT_EQ(tree.SaveToString(),
            u"       0:d=0  hl=0 l=       0 cons: [00]\r\n"
            u"       0:d=1  hl=2 l=       5 cons:  SEQUENCE\r\n"
            u"       2:d=2  hl=0 l=       3 prim:   INTEGER\r\n");
  TElASN1ConstrainedTag indefinite;
  ASSERT_TRUE(indefinite.LoadFromBuffer(FromHex("A0800500 0000")));
  UString text = indefinite.SaveToString();
  EXPECT_NE(text.find(u"       0:d=1  hl=2 l=inf      cons:  cont [ 0 ]\r\n"), UString::npos);
}

TEST(ASN1Dump, DisplayNames) {
  struct {
    int32_t id;
    UString name;
  } names[] = {{0x01, u"BOOLEAN"},    {0x06, u"OBJECT"},     {0x0C, u"UTF8STRING"}, {0x1E, u"BMPSTRING"},
               {0x31, u"SET"},        {0x80, u"cont [ 0 ]"}, {0xA9, u"cont [ 9 ]"}, {0xAA, u"[AA]"},
               {0x24, u"[24]"},       {0x00, u"[00]"},       {-1, u"*"}};
  // Context tags have names only up to number 9: A9 is named, AA falls back to its hex value.
  for (const auto& n : names) EXPECT_EQ(GetTagDisplayName(n.id), n.name) << n.id;
  // The way back yields the constructed form A3, so a primitive tag such as 80 does not survive a
  // trip through its name. Matching is case-sensitive, and -1 means no match.
  EXPECT_EQ(GetTagByDisplayName(u"cont [ 3 ]"), 0xA3);
  EXPECT_EQ(GetTagByDisplayName(u"SEQUENCE"), 0x30);
  EXPECT_EQ(GetTagByDisplayName(u"object"), -1);
  EXPECT_EQ(GetTagByDisplayName(u"[AA]"), -1);
  EXPECT_EQ(GetTagByDisplayName(u"*"), -1);
}

}  // namespace
}  // namespace selvaro
