/*
 * Tests the PKCS#7 attribute list and the two helpers that write and read an algorithm identifier.
 * An attribute is a SEQUENCE of a type OID and a SET of values, and the list gives access to type,
 * values and raw encoding under one index. The tests load a list from DER or fill it with
 * SetCount, SetAttribute and GetValues, then save, sort, copy or shrink it. The helper tests run
 * tables of hex cases through SaveAlgorithmIdentifier and ProcessAlgorithmIdentifier.
 */
#include <gtest/gtest.h>

#include <string>

#include "security/asn1/SBAttributes.h"
#include "tests/pki/PkiTestUtil.h"

namespace selvaro {
namespace {

// contentType (1.2.840.113549.1.9.3) with one value, and a made-up type with two values
const ByteArray kContentType = FromHex("2A864886F70D010903");
// 2A is 42 = 1 * 40 + 2, so these two bytes are the OID 1.2.3.
const ByteArray kOther = FromHex("2A03");

ByteArray TwoAttributes() {
  return WriteSet({WriteArraySequence({WriteOID(kContentType), WriteSet({WriteOID(FromHex("2A864886F70D010701"))})}),
                   WriteArraySequence({WriteOID(kOther), WriteSet({WriteInteger(1), WriteUTF8String(FromHex("6869"))})})});
}

TEST(Attributes, LoadsAndSavesTheSameDer) {
  const ByteArray der = TwoAttributes();
  // Has openssl read the input first, so a mistake in the helpers that build it does not pass for
  // one in the list.
  ASSERT_NE(RunOpensslAsn1Parse(der).find("contentType"), std::string::npos);
  TElPKCS7Attributes attrs;
  ASSERT_TRUE(attrs.LoadFromBuffer(der));
  ASSERT_EQ(attrs.GetCount(), 2);
  // Loading keeps the stored order: this attribute starts with 3018 and would sort behind the 300D
  // of the other. Sorting takes a separate call.
  EXPECT_EQ(attrs.GetAttribute(0), kContentType);
  ASSERT_EQ(attrs.GetValues(1)->GetCount(), 2);
  EXPECT_EQ(ToHex(attrs.GetValues(1)->GetItem(0)), "020101");
  EXPECT_EQ(ToHex(attrs.GetValues(1)->GetItem(1)), "0C026869");
  // The lengths add up as 3 + 4 = 7 for the SET and 4 + 2 + 7 = 13, or 0D, for the SEQUENCE.
  EXPECT_EQ(ToHex(attrs.GetRawAttributeSequence(1)), "300D" "06022A03" "3107" "020101" "0C026869");
  EXPECT_EQ(attrs.FindAttribute(kOther), 1);
  EXPECT_EQ(attrs.FindAttribute(FromHex("2A04")), -1);

  size_t size = 0;
  // False here means that the buffer is too small, not that saving failed; size now holds the
  // length needed.
  EXPECT_FALSE(attrs.SaveToBuffer(nullptr, size));
  ASSERT_EQ(size, der.size());
  ByteArray out(size);
  ASSERT_TRUE(attrs.SaveToBuffer(out.data(), size));
  EXPECT_EQ(out, der);
}

TEST(Attributes, LoadRules) {
  TElPKCS7Attributes attrs;
  EXPECT_TRUE(attrs.LoadFromBuffer(FromHex("3100")));
  EXPECT_EQ(attrs.GetCount(), 0);
  // Refused in turn: a SEQUENCE in place of the SET, a second element after the SET, and a length
  // of 3 with no content.
  EXPECT_FALSE(attrs.LoadFromBuffer(FromHex("3000")));
  EXPECT_FALSE(attrs.LoadFromBuffer(FromHex("31003100")));
  EXPECT_FALSE(attrs.LoadFromBuffer(FromHex("3103")));
  // the second attribute lacks its SET: the first one read stays
  EXPECT_FALSE(attrs.LoadFromBuffer(FromHex("310C" "3005 06012A 3100" "3003 06012B")));
  // A false return therefore does not promise an empty or untouched list.
  EXPECT_EQ(attrs.GetCount(), 1);
  EXPECT_EQ(ToHex(attrs.GetAttribute(0)), "2A");
}

TEST(Attributes, ProcessAttributesCodes) {
  TElASN1ConstrainedTag tree;
  // Three elements side by side become fields 0 to 2: a NULL, an empty SET, and a SET whose only
  // SEQUENCE holds a NULL instead of a type and its values.
  ASSERT_TRUE(tree.LoadFromBuffer(FromHex("0500 3100 3104 3002 0500")));
  TElPKCS7Attributes attrs;
  EXPECT_EQ(ProcessAttributes(*tree.GetField(0), attrs), SB_PKCS7_ERROR_INVALID_ATTRIBUTES);
  EXPECT_EQ(ProcessAttributes(*tree.GetField(1), attrs), 0);
  EXPECT_EQ(ProcessAttributes(*tree.GetField(2), attrs), SB_PKCS7_ERROR_INVALID_ATTRIBUTES);
}

TEST(Attributes, CompareLexPadsWithZeros) {
  EXPECT_LT(CompareLex(FromHex("3003060101"), FromHex("3003060102")), 0);
  EXPECT_LT(CompareLex(FromHex("30020600"), FromHex("3003060100")), 0);
  // The shorter input counts as 01 00, so a result of 0 does not prove equal lengths.
  EXPECT_EQ(CompareLex(FromHex("01"), FromHex("0100")), 0);
  // The result is the difference of the first unequal bytes, 5 - 2 = 3, so callers should test its
  // sign and not compare with 1 or -1.
  EXPECT_EQ(CompareLex(FromHex("05"), FromHex("02")), 3);
}

TEST(Attributes, SortsIntoDerSetOrder) {
  TElPKCS7Attributes attrs;
  attrs.SetCount(3);
  const ByteArray types[] = {FromHex("2A05"), FromHex("2A03"), FromHex("2A04")};
  for (int32_t i = 0; i < 3; ++i) {
    attrs.SetAttribute(i, types[i]);
    // The value records the original index: 2A05 gets 0, 2A03 gets 1 and 2A04 gets 2. After
    // sorting, the 1 must be found beside 2A03.
    attrs.GetValues(i)->Add(WriteInteger(i));
  }
  attrs.SortLexicographically();
  EXPECT_EQ(ToHex(attrs.GetAttribute(0)), "2A03");
  EXPECT_EQ(ToHex(attrs.GetAttribute(1)), "2A04");
  EXPECT_EQ(ToHex(attrs.GetAttribute(2)), "2A05");
  // values travel with their type
  EXPECT_EQ(ToHex(attrs.GetValues(0)->GetItem(0)), "020101");
  // No raw sequence was set in this test, yet one that fits the type and value is there after the
  // sort.
  EXPECT_EQ(ToHex(attrs.GetRawAttributeSequence(0)), "3009" "06022A03" "3103" "020101");

  // a raw sequence that is already present decides, even when it no longer fits the values
  TElPKCS7Attributes stale;
  stale.SetCount(2);
  stale.SetAttribute(0, FromHex("2A01"));
  stale.SetRawAttributeSequence(0, FromHex("3003060102"));
  stale.SetAttribute(1, FromHex("2A02"));
  stale.SetRawAttributeSequence(1, FromHex("3003060101"));
  stale.SortLexicographically();
  // By type 2A01 would stay first, but its raw bytes end in 02 and those of 2A02 end in 01.
  EXPECT_EQ(ToHex(stale.GetAttribute(0)), "2A02");
}

TEST(Attributes, SortHandlesManyEqualAndReversedKeys) {
  TElPKCS7Attributes attrs;
  attrs.SetCount(40);
  for (int32_t i = 0; i < 40; ++i) {
    // The last byte runs 5, 4, 3, 2, 1, 0, 6, 5 and so on: falling runs over seven keys, each
    // occurring five or six times. Equal keys give identical encodings.
    attrs.SetAttribute(i, {0x2A, static_cast<uint8_t>((40 - i) % 7)});
    attrs.GetValues(i)->Add(WriteNULL());
  }
  attrs.SortLexicographically();
  for (int32_t i = 1; i < 40; ++i)
    EXPECT_LE(CompareLex(attrs.GetRawAttributeSequence(i - 1), attrs.GetRawAttributeSequence(i)), 0) << i;
}

TEST(Attributes, ListEditing) {
  TElPKCS7Attributes attrs;
  ASSERT_TRUE(attrs.LoadFromBuffer(TwoAttributes()));
  // With two attributes, index 2 is already out of range. Reads then give null or an empty array,
  // and a write does not grow the list.
  EXPECT_EQ(attrs.GetValues(2), nullptr);
  EXPECT_TRUE(attrs.GetAttribute(5).empty());
  attrs.SetAttribute(5, kOther);  // ignored
  EXPECT_EQ(attrs.GetCount(), 2);

  TElPKCS7Attributes copy;
  attrs.Copy(&copy);
  // Copy appends to its target instead of replacing the content, so two calls leave 2 + 2 = 4
  // attributes.
  attrs.Copy(&copy);
  EXPECT_EQ(copy.GetCount(), 4);
  EXPECT_EQ(copy.GetValues(3)->GetItem(1), attrs.GetValues(1)->GetItem(1));
  attrs.Copy(nullptr);

  EXPECT_FALSE(attrs.Remove(2));
  EXPECT_TRUE(attrs.Remove(0));
  // The remaining attribute has moved down to index 0, so the same index removes it too.
  EXPECT_TRUE(attrs.Remove(0));
  EXPECT_EQ(attrs.GetCount(), 0);
  EXPECT_EQ(attrs.GetValues(0), nullptr);
  size_t size = 0;
  attrs.SaveToBuffer(nullptr, size);
  EXPECT_EQ(size, 2u);  // 31 00
}

TEST(AlgorithmIdentifierHelpers, SaveForms) {
  const ByteArray sha256 = FromHex("608648016503040201");
  struct {
    const char* name;
    ByteArray params;
    // 0 gives the usual SEQUENCE tag 30; another value takes its place, as A0 does in the
    // OtherIdentifier case.
    uint8_t tagId;
    bool writeNull;
    const char* der;
  } cases[] = {
      {"NullWhenAsked", {}, 0, true, "300D0609608648016503040201" "0500"},
      {"OidAlone", {}, 0, false, "300B0609608648016503040201"},
      {"GivenParameters", FromHex("020105"), 0, false, "300E0609608648016503040201" "020105"},
      {"OtherIdentifier", {}, 0xA0, false, "A00B0609608648016503040201"},
  };
  for (const auto& c : cases) {
    TElASN1ConstrainedTag tag;
    SaveAlgorithmIdentifier(tag, sha256, c.params, c.tagId, c.writeNull);
    EXPECT_EQ(ToHex(ASN1SaveToByteArray(tag)), c.der) << c.name;
  }
}

TEST(AlgorithmIdentifierHelpers, ProcessForms) {
  struct {
    const char* name;
    const char* der;
    // Lets a context tag such as A0 stand where the SEQUENCE tag would be.
    bool implicit;
    int32_t result;
    const char* oid;
    // The whole encoding including tag and length, so a NULL parameter is 0500 and an absent one
    // is empty.
    const char* params;
  } cases[] = {
      {"WithNull", "300406000500", false, 0, "", "0500"},
      {"OidAlone", "3003 06012A", false, 0, "2A", ""},
      {"ConstructedParameters", "3008 06012A 3003020101", false, 0, "2A", "3003020101"},
      {"ImplicitRefused", "A003 06012A", false, 7694, "", ""},
      {"ImplicitAccepted", "A003 06012A", true, 0, "2A", ""},
      {"Empty", "3000", false, 7694, "", ""},
      {"ThreeChildren", "3007 06012A 0500 0500", false, 7694, "", ""},
      {"FirstNotOid", "3005 0500 06012A", false, 7694, "", ""},
      {"Primitive", "0400", false, 7694, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TElASN1ConstrainedTag tree;
    ASSERT_TRUE(tree.LoadFromBuffer(FromHex(c.der)));
    ByteArray oid, params;
    EXPECT_EQ(ProcessAlgorithmIdentifier(*tree.GetField(0), oid, params, c.implicit), c.result);
    // After a refusal the contents of oid and params are left unchecked.
    if (c.result == 0) {
      EXPECT_EQ(ToHex(oid), c.oid);
      EXPECT_EQ(ToHex(params), c.params);
    }
  }
}

}  // namespace
}  // namespace selvaro
