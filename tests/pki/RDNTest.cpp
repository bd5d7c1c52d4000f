/*
 * Checks distinguished names along three paths: DER to attribute list and back, list to text and
 * back, and comparison of two lists. The small helpers build DER by hand or fill a name attribute
 * by attribute, so expected bytes do not depend on the code that loads names. Each attribute has a
 * type, value octets, a string tag and a group number, and the group decides which attributes
 * share a SET when the name is saved. Text comparison works on a normalized form that the name
 * caches until the value changes. Names of installed CA certificates serve as real input where
 * that package is present.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "security/base/SBConstants.h"
#include "security/base/SBEncoding.h"
#include "security/base/SBStrUtils.h"
#include "security/asn1/SBRDN.h"
#include "tests/pki/PkiTestUtil.h"

namespace selvaro {
namespace {

const ByteArray kCN = SB_CERT_OID_COMMON_NAME.ToArray();
const ByteArray kO = SB_CERT_OID_ORGANIZATION.ToArray();
const ByteArray kC = SB_CERT_OID_COUNTRY.ToArray();
const ByteArray kSN = SB_CERT_OID_SERIAL_NUMBER.ToArray();

// Copies the octets as they are and checks or converts nothing, so it also serves for
// PrintableString and untyped values.
ByteArray Utf8(const std::string& s) { return ByteArray(s.begin(), s.end()); }

// One attribute as it stands in a SET: a SEQUENCE of the type's OID and the value under the given
// tag.
ByteArray Attr(const ByteArray& oid, uint8_t tag, const ByteArray& value) {
  return WriteArraySequence({WriteOID(oid), WritePrimitive(tag, value)});
}

// The tuples are type, text, tag. Add gives every attribute its own group, so a SET with several
// attributes cannot be made here; such a test has to start from DER.
TElRelativeDistinguishedName Name(std::initializer_list<std::tuple<ByteArray, std::string, uint8_t>> attrs) {
  TElRelativeDistinguishedName name;
  for (const auto& [oid, value, tag] : attrs) name.Add(oid, Utf8(value), tag);
  return name;
}

TEST(RDN, MultiValuedRdnKeepsItsGroup) {
  // CN and serialNumber in one SET, then O in a SET of its own
  const ByteArray der = WriteArraySequence({WriteSet({Attr(kCN, 0x0C, Utf8("a")), Attr(kSN, 0x13, Utf8("1"))}),
                                            WriteSet({Attr(kO, 0x0C, Utf8("b"))})});
  ASSERT_NE(RunOpensslAsn1Parse(der).find("commonName"), std::string::npos);  // well-formed for openssl
  TElRelativeDistinguishedName name;
  ASSERT_TRUE(name.LoadFromBuffer(der, 0, der.size()));
  ASSERT_EQ(name.GetCount(), 3);
  // CN and serialNumber share group 0 because they came from one SET; O is in the next one. Saving
  // relies on these numbers to rebuild the same two SETs.
  EXPECT_EQ(name.GetGroups(0), 0);
  EXPECT_EQ(name.GetGroups(1), 0);
  EXPECT_EQ(name.GetGroups(2), 1);
  EXPECT_EQ(name.GetTags(1), 0x13);
  EXPECT_EQ(name.GetValues(1), Utf8("1"));
  EXPECT_EQ(name.SaveToBuffer(), der);

  // built by Add: every attribute in its own SET
  TElRelativeDistinguishedName built;
  built.Add(kCN, Utf8("a"), 0x0C);
  built.Add(kSN, Utf8("1"), 0x13);
  // The same two attributes as in the first SET above, but now in groups of their own, so they are
  // written as two SETs.
  EXPECT_EQ(built.SaveToBuffer(), WriteArraySequence({WriteSet({Attr(kCN, 0x0C, Utf8("a"))}),
                                                      WriteSet({Attr(kSN, 0x13, Utf8("1"))})}));
}

TEST(RDN, ConstructedValueIsKeptAsItsContent) {
  // The value is a SEQUENCE holding INTEGER 5. The tag 0x30 and the content 02 01 05 are kept
  // apart, and saving puts the header back in front.
  const ByteArray der = WriteArraySequence({WriteSet({Attr(kO, 0x30, WriteInteger(5))})});
  TElRelativeDistinguishedName name;
  ASSERT_TRUE(name.LoadFromBuffer(der, 0, der.size()));
  EXPECT_EQ(name.GetTags(0), 0x30);
  EXPECT_EQ(ToHex(name.GetValues(0)), "020105");
  EXPECT_EQ(name.SaveToBuffer(), der);
}

TEST(RDN, MalformedNamesAreRefused) {
  const char* bad[] = {
      "3100",                          // not a SEQUENCE
      "3002 3000",                     // a SEQUENCE where a SET belongs
      "3004 3102 0500",                // a NULL where an attribute belongs
      "3007 3105 3003 060155",         // attribute without a value
      "300A 3108 3006 0C0161 060155",  // value first, type second
  };
  for (const char* hex : bad) {
    TElRelativeDistinguishedName name;
    // The name is filled beforehand, so the load has to fail on an object already in use, not just
    // on a new one.
    name.Add(kCN, Utf8("keep"));
    ByteArray der = FromHex(hex);
    EXPECT_FALSE(name.LoadFromBuffer(der, 0, der.size())) << hex;
  }
  TElRelativeDistinguishedName untouched;
  untouched.Add(kCN, Utf8("keep"));
  ByteArray set = FromHex("3100");
  EXPECT_FALSE(untouched.LoadFromBuffer(set, 0, set.size()));
  // The attribute added earlier is still there: this refused load did not clear the name.
  EXPECT_EQ(untouched.GetCount(), 1);
  // an empty SET is accepted, and the top SEQUENCE may be left unchecked on request
  TElRelativeDistinguishedName empty;
  ByteArray emptySet = FromHex("30023100");
  EXPECT_TRUE(empty.LoadFromBuffer(emptySet, 0, emptySet.size()));
  EXPECT_EQ(empty.GetCount(), 0);
  // The same content as emptySet, but under the context tag A1 in place of SEQUENCE. It is refused
  // by default and accepted with the last argument true.
  ByteArray implicitName = FromHex("A1023100");
  EXPECT_FALSE(empty.LoadFromBuffer(implicitName, 0, implicitName.size()));
  EXPECT_TRUE(empty.LoadFromBuffer(implicitName, 0, implicitName.size(), true));
  // The buffer has 4 octets, so this range must be turned down before anything is read.
  EXPECT_FALSE(empty.LoadFromBuffer(implicitName, 2, 9));  // range beyond the buffer
}

TEST(RDN, CaCertificateNamesRoundTrip) {
  std::vector<ByteArray> certs = CaCertificates();
  if (certs.empty()) GTEST_SKIP() << "no CA certificates installed";
  for (const ByteArray& der : certs) {
    TElASN1ConstrainedTag tree;
    ASSERT_TRUE(tree.LoadFromBuffer(der));
    auto& tbs = static_cast<TElASN1ConstrainedTag&>(
        *static_cast<TElASN1ConstrainedTag&>(*tree.GetField(0)).GetField(0));
    // The version field [0] is optional. After it come serial number, signature algorithm, issuer,
    // validity and subject, so issuer is at first + 2 and subject at first + 4: fields 3 and 5
    // with a version, 2 and 4 without.
    int32_t first = tbs.GetField(0)->CheckType(0xA0, true) ? 1 : 0;
    for (int32_t index : {first + 2, first + 4}) {  // issuer, subject
      auto& nameTag = static_cast<TElASN1ConstrainedTag&>(*tbs.GetField(index));
      TElRelativeDistinguishedName name;
      ASSERT_TRUE(name.LoadFromTag(nameTag));
      ASSERT_GT(name.GetCount(), 0);
      // Compared as hex so that a failure prints readable bytes.
      EXPECT_EQ(ToHex(name.SaveToBuffer()), ToHex(ASN1SaveToByteArray(nameTag)));
      EXPECT_TRUE(CompareRDN(name, name));
      EXPECT_TRUE(CompareRDNAsStrings(name, name));
    }
    // a self-issued CA certificate's issuer matches its subject
    TElRelativeDistinguishedName issuer, subject;
    issuer.LoadFromTag(static_cast<TElASN1ConstrainedTag&>(*tbs.GetField(first + 2)));
    subject.LoadFromTag(static_cast<TElASN1ConstrainedTag&>(*tbs.GetField(first + 4)));
    // Only certificates whose two names have identical DER are held to this; for others a mismatch
    // is legitimate.
    if (ASN1SaveToByteArray(*tbs.GetField(first + 2)) == ASN1SaveToByteArray(*tbs.GetField(first + 4))) {
      EXPECT_TRUE(NonstrictCompareRDNAsStrings(issuer, subject));
    }
  }
}

TEST(RDN, ComparisonsOfPreparedText) {
  // The two names differ in letter case, in the number of inner spaces and in the string tag. The
  // text comparison overlooks all three, while CompareRDN does not.
  auto utf8 = Name({{kCN, "Test  Name", 0x0C}});
  auto printable = Name({{kCN, "TEST NAME", 0x13}});
  EXPECT_TRUE(CompareRDNAsStrings(utf8, printable));
  EXPECT_FALSE(CompareRDN(utf8, printable));

  auto withOrg = Name({{kCN, "test name", 0x13}, {kO, "Org", 0x0C}});
  // The nonstrict comparison is one-sided: every attribute of the first name must be found in the
  // second, which may have more. Swapping the arguments therefore fails, and an empty first name
  // matches anything.
  EXPECT_TRUE(NonstrictCompareRDNAsStrings(utf8, withOrg));
  EXPECT_FALSE(NonstrictCompareRDNAsStrings(withOrg, utf8));
  EXPECT_FALSE(CompareRDNAsStrings(utf8, withOrg));
  EXPECT_TRUE(NonstrictCompareRDNAsStrings(TElRelativeDistinguishedName(), withOrg));
  // the type must match too
  EXPECT_FALSE(NonstrictCompareRDNAsStrings(Name({{kO, "test name", 0x0C}}), utf8));
}

TEST(RDN, ComparisonsPairAttributesOneToOne) {
  // A matched attribute is used up. Of the two equal CNs in twice, the first pairs with the CN in
  // mixed and the second finds none left. Looking up each attribute without marking it would
  // wrongly accept the pair, as both names have two attributes.
  auto twice = Name({{kCN, "a", 0x0C}, {kCN, "a", 0x0C}});
  auto mixed = Name({{kCN, "a", 0x0C}, {kO, "b", 0x0C}});
  auto once = Name({{kCN, "a", 0x0C}});
  EXPECT_FALSE(CompareRDN(twice, mixed));
  EXPECT_FALSE(CompareRDNAsStrings(twice, mixed));
  EXPECT_FALSE(NonstrictCompareRDN(twice, mixed));
  EXPECT_FALSE(NonstrictCompareRDNAsStrings(twice, mixed));
  EXPECT_FALSE(NonstrictCompareRDNAsStrings(twice, once));
  EXPECT_FALSE(mixed.Contains(twice, false));
  // The other direction holds: the single CN finds a partner, and the spare one in twice does no
  // harm.
  EXPECT_TRUE(NonstrictCompareRDNAsStrings(once, twice));
  EXPECT_TRUE(CompareRDN(twice, Name({{kCN, "a", 0x0C}, {kCN, "a", 0x0C}})));
  // order does not matter
  EXPECT_TRUE(CompareRDN(mixed, Name({{kO, "b", 0x0C}, {kCN, "a", 0x0C}})));
}

TEST(RDN, ContainsComparesOctetsAndOptionallyTags) {
  // Contains looks for the argument's attributes inside big. The flag set to true ignores the
  // string tag, but the octets must still be equal, so "B" does not match "b".
  auto big = Name({{kCN, "a", 0x0C}, {kO, "b", 0x13}});
  EXPECT_TRUE(big.Contains(Name({{kO, "b", 0x13}}), false));
  EXPECT_FALSE(big.Contains(Name({{kO, "b", 0x0C}}), false));
  EXPECT_TRUE(big.Contains(Name({{kO, "b", 0x0C}}), true));
  EXPECT_FALSE(big.Contains(Name({{kO, "B", 0x13}}), true));
}

TEST(RDN, PreparedText) {
  // The prepared form starts and ends with exactly one space and doubles each inner run of spaces:
  // "  a b  " becomes " a  b ". Text of spaces only shrinks to one space, and empty text stays
  // empty. Letters are folded to lower case.
  struct {
    UString in;
    UString out;
  } cases[] = {
      {u"", u""},
      {u"   ", u" "},
      {u"Test  Name", u" test  name "},
      {u"  a b  ", u" a  b "},
      {u"a\u00A0\u3000b", u" a  b "},       // no-break and ideographic spaces are spaces
      {u"so\u00ADft\u200B", u" soft "},     // soft hyphen and zero-width space map to nothing
      {u"\uFB01n\uFF21", u" fina "},         // compatibility forms fold under NFKC
      {u"\U0001D173x", u" x "},              // a mapped-to-nothing code point outside the BMP
      {u"\u00C7", u" \u00E7 "},
  };
  for (const auto& c : cases) EXPECT_EQ(GetNormalizedRDNString(c.in), c.out) << std::string(c.in.begin(), c.in.end());
  // These two look at single steps of the preparation. With false, the mapping turns the tab into
  // a space but leaves the letter case alone; the space handling only adds the outer spaces here.
  EXPECT_EQ(MapUnicodeString(u"A\tB", false), u"A B");
  EXPECT_EQ(InsignificantSpaceHandling(u"x"), u" x ");
}

TEST(RDN, NormalizedValuesAreCachedAndResetOnChange) {
  auto name = Name({{kCN, "ABC", 0x13}});
  // Nothing is normalized on Add; the first request for the text computes it and stores it in the
  // name.
  EXPECT_TRUE(name.GetNormValues(0).empty());
  EXPECT_EQ(GetNormalizedRDNStringValue(name, 0), u" abc ");
  EXPECT_EQ(name.GetNormValues(0), u" abc ");
  name.SetValues(0, Utf8("XY"));
  // Changing the value must drop the stored text, or later comparisons would go on using "abc" for
  // a value that is now "XY".
  EXPECT_TRUE(name.GetNormValues(0).empty());
  EXPECT_EQ(GetNormalizedRDNStringValue(name, 0), u" xy ");
}

TEST(RDN, EscapesSpecialCharacters) {
  // Spaces at the start and end become \20, so trimming on reading cannot lose them. A # is
  // escaped only in first place, where it would announce a hex value, and a line feed is written
  // as its hex code.
  struct {
    UString in;
    UString out;
  } cases[] = {{u" a,b ", u"\\20a\\,b\\20"}, {u"#x", u"\\#x"},      {u"a#", u"a#"},
               {u"a=b+c<d>e;f\"g\\", u"a\\=b\\+c\\<d\\>e\\;f\\\"g\\\\"},
               {u"a\nb", u"a\\0Ab"},           {u"   ", u"\\20\\20\\20"}, {u"", u""}};
  for (const auto& c : cases) EXPECT_EQ(RDNEncodeSpecialCharacters(c.in), c.out);
}

TEST(RDN, WritesText) {
  auto name = Name({{kC, "TR", 0x13}, {kCN, "Test Name", 0x0C}});
  // By default the separator also stands before the first attribute; the converter below turns
  // that off and uses a comma.
  EXPECT_EQ(name.SaveToDNString(), u"/C=TR/CN=Test Name");
  TElRDNConverter converter;
  converter.SetSeparator(u", ");
  converter.SetInsertSeparatorPrefix(false);
  EXPECT_EQ(converter.SaveToDNString(name), u"C=TR, CN=Test Name");

  TElRelativeDistinguishedName other;
  // This type has no short name in the output, so it is written in dotted form with its value as #
  // and the hex of the whole DER element: 0C 01 41 is a UTF8String of one octet, "A".
  other.Add(StrToOID(u"2.5.4.97"), Utf8("A"), 0x0C);
  other.Add(SB_CERT_OID_EMAIL.ToArray(), Utf8("a@b"), 0x16);
  other.Add(kSN, Utf8("1,2"), 0x13);
  EXPECT_EQ(other.SaveToDNString(), u"/2.5.4.97=#0C0141/E=a@b/SN=1\\,2");

  // BMPString and UniversalString values are big-endian
  TElRelativeDistinguishedName wide;
  wide.Add(kCN, FromHex("00C7011F"), 0x1E);
  // UniversalString takes four octets per character: 000000C7 and 0001F600. The second lies
  // outside the BMP and becomes a surrogate pair in the UTF-16 text.
  wide.Add(kO, FromHex("000000C70001F600"), 0x1C);
  EXPECT_EQ(wide.SaveToDNString(), u"/CN=\u00C7\u011F/O=\u00C7\U0001F600");
}

TEST(RDN, ReadsText) {
  TElRelativeDistinguishedName name;
  // \2C is a hex escape for a comma, so the value is the three octets 61 2C 62.
  ASSERT_TRUE(name.LoadFromDNString(u"/CN=a\\2Cb", false));
  ASSERT_EQ(name.GetCount(), 1);
  EXPECT_EQ(name.GetOIDs(0), kCN);
  EXPECT_EQ(ToHex(name.GetValues(0)), "612C62");
  // Plain ASCII text says nothing about its string type and gets tag 0x04.
  EXPECT_EQ(name.GetTags(0), 0x04);

  // Type names are read in any letter case, and spaces around names and values are trimmed. The
  // escaped \20 survives the trimming, and the escaped # does not start a hex value.
  ASSERT_TRUE(name.LoadFromDNString(u" / cn=x\\,y\\20 /o=\\#1\\", false));
  ASSERT_EQ(name.GetCount(), 2);
  EXPECT_EQ(name.GetOIDs(0), kCN);
  EXPECT_EQ(name.GetValues(0), Utf8("x,y "));
  EXPECT_EQ(name.GetValues(1), Utf8("#1\\"));  // a trailing backslash stays
  EXPECT_EQ(name.GetGroups(1), 1);

  // The flag set to true skips attributes of unknown type; with false one such attribute fails the
  // load. The zero count also shows that a load replaces the attributes read before.
  EXPECT_TRUE(name.LoadFromDNString(u"/X=1", true));
  EXPECT_EQ(name.GetCount(), 0);
  EXPECT_FALSE(name.LoadFromDNString(u"/X=1", false));

  // A part without "=" is passed over even with the flag false, and a dotted OID is accepted as a
  // type.
  ASSERT_TRUE(name.LoadFromDNString(u"/1.2.3=abc/noequals", false));
  ASSERT_EQ(name.GetCount(), 1);
  EXPECT_EQ(OIDToStr(name.GetOIDs(0)), u"1.2.3");
  EXPECT_EQ(name.GetValues(0), Utf8("abc"));
}

TEST(RDN, TextWithNonAsciiCharactersBecomesUtf8String) {
  TElRelativeDistinguishedName name;
  ASSERT_TRUE(name.LoadFromDNString(u"/CN=\u00C7a\u011F/O=Plain/2.5.4.97=\u0130", false));
  ASSERT_EQ(name.GetCount(), 3);
  EXPECT_EQ(name.GetTags(0), 0x0C);
  // Three characters become five octets: U+00C7 is C3 87, "a" is 61 and U+011F is C4 9F.
  EXPECT_EQ(ToHex(name.GetValues(0)), "C38761C49F");
  // The tag is chosen per attribute, so the ASCII-only value between the other two keeps 0x04.
  EXPECT_EQ(name.GetTags(1), 0x04);
  EXPECT_EQ(name.GetTags(2), 0x0C);
  EXPECT_EQ(ToHex(name.GetValues(2)), "C4B0");
  // and the text form reads back to the same characters
  EXPECT_EQ(GetRDNStringValue(name, 0), u"\u00C7a\u011F");
  EXPECT_EQ(name.SaveToDNString(), u"/CN=\u00C7a\u011F/O=Plain/2.5.4.97=#0C02C4B0");
}

TEST(RDN, HexValuesReadBackAsTheSameElement) {
  TElRelativeDistinguishedName name;
  ASSERT_TRUE(name.LoadFromDNString(u"/2.5.4.97=#0C0141", false));
  ASSERT_EQ(name.GetCount(), 1);
  // The hex is taken as a DER element: its header 0C 01 gives the tag and is removed, leaving "A"
  // as the value.
  EXPECT_EQ(name.GetValues(0), Utf8("A"));
  EXPECT_EQ(name.GetTags(0), 0x0C);
  EXPECT_EQ(name.SaveToDNString(), u"/2.5.4.97=#0C0141");

  // In order: a length of 1 with no content, an empty SEQUENCE, a second element after the first,
  // an odd number of digits, and characters that are not hex.
  for (const char16_t* bad : {u"/2.5.4.97=#0C01", u"/2.5.4.97=#3000", u"/2.5.4.97=#0C0141 0500",
                              u"/2.5.4.97=#0C014", u"/2.5.4.97=#ZZ"}) {
    // The converter throws, while the name's own LoadFromDNString reports the same failure as
    // false. The flag set to true does not excuse a bad value; it covers unknown types.
    TElRDNConverter converter;
    try {
      converter.LoadFromDNString(name, bad, true);
      ADD_FAILURE() << "no error";
    } catch (const EElRelativeDistinguishedNameError& e) {
      EXPECT_STREQ(e.what(), "Wrong RDN value format");
    }
    EXPECT_FALSE(name.LoadFromDNString(bad, true));
  }
}

TEST(RDN, ListOperations) {
  TElRelativeDistinguishedName name;
  name.Add(kCN, Utf8("a"), 0x0C);
  name.Add(kO, Utf8("o"));
  name.Add(kCN, Utf8("b,c"), 0x13);
  // Without a tag argument Add uses 0x04, the same as for ASCII text read from a string.
  EXPECT_EQ(name.GetTags(1), 0x04);
  EXPECT_EQ(name.IndexOf(kO), 1);
  EXPECT_EQ(name.IndexOf(kC), -1);
  EXPECT_EQ(name.GetFirstValueByOID(kCN), Utf8("a"));
  EXPECT_TRUE(name.GetFirstValueByOID(kC).empty());
  // Joined without escapes, the values "a" and "b,c" look like three. The call below uses another
  // separator and escapes the comma, which keeps them apart.
  EXPECT_EQ(name.GetStringValuesByOID(kCN), u"a,b,c");
  EXPECT_EQ(name.GetStringValuesByOID(kCN, u"; ", true), u"a; b\\,c");
  EXPECT_EQ(name.GetFirstStringValueByOID(kO), u"o");
  TElByteArrayList values;
  name.GetValuesByOID(kCN, &values);
  ASSERT_EQ(values.GetCount(), 2);
  EXPECT_EQ(values.GetItem(1), Utf8("b,c"));

  TElRelativeDistinguishedName copy;
  copy.Add(kC, Utf8("TR"));
  name.CopyTo(copy);
  // CopyTo appends: the one attribute already there plus three from name. Assign, in contrast,
  // replaces what the target held.
  EXPECT_EQ(copy.GetCount(), 4);
  copy.Assign(name);
  EXPECT_TRUE(CompareRDN(copy, name));
  // An index past the end is ignored, so of these two calls only the second removes something and
  // 3 - 1 = 2 attributes remain.
  name.Remove(7);
  name.Remove(0);
  EXPECT_EQ(name.GetCount(), 2);
  // Growing fills up with empty attributes that have the default tag and a new group each, so they
  // would not join an existing SET.
  name.SetCount(4);
  EXPECT_EQ(name.GetTags(3), 0x04);
  EXPECT_EQ(name.GetGroups(3), name.GetGroups(2) + 1);
  // Shrinking cuts from the end; what stays is O, first since the CN before it was removed.
  name.SetCount(1);
  EXPECT_EQ(name.GetCount(), 1);
  EXPECT_EQ(name.GetOIDs(0), kO);
}

}  // namespace
}  // namespace selvaro
