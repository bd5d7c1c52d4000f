// General names: each GeneralName form, lists with and without the bare directory-name form,
// comparisons, the write-back, and the IP address text forms.
#include <gtest/gtest.h>

#include "X509TestUtil.h"
#include "security/pki/SBGeneralNames.h"

namespace selvaro {
namespace {

// The children of a SEQUENCE given as hex, as a tree whose first field is that SEQUENCE.
std::unique_ptr<TElASN1ConstrainedTag> Tree(const std::string& hex) {
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  // Throws on malformed test data, so a typing error in the hex is not mistaken for a refusal by
  // the code under test.
  if (!tree->LoadFromBuffer(FromHex(hex))) throw std::runtime_error("bad DER in test");
  return tree;
}

// Returns a reference into the tree. In calls such as Seq(*Tree(list)) the tree is a temporary
// that lives until the end of the full expression, so the reference must not be kept beyond it.
// The cast is unchecked: the first field has to be a constructed element.
const TElASN1ConstrainedTag& Seq(const TElASN1ConstrainedTag& tree) {
  return static_cast<const TElASN1ConstrainedTag&>(*tree.GetField(0));
}

TEST(IPAddressText, TextToOctets) {
  struct Case {
    std::u16string text;
    std::string octets;  // hex; empty when the text is refused
  };
  // Where "::" is allowed it stands for at least one zero group: "1:2:3:4::5:6:7" has seven
  // groups, so exactly one 0000 goes between 4 and 5. With eight groups written out nothing is
  // left for it to stand for, and the text is refused.
  const Case cases[] = {
      {u"192.168.0.1", "C0A80001"},
      {u"0.0.0.0", "00000000"},
      {u"10.0.0.256", ""},
      {u"1.2.3", ""},
      {u"1.2.3.4.5", ""},
      {u"1.2.3.x", ""},
      {u"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {u"2001:db8::1", "20010DB8000000000000000000000001"},
      {u"2001:DB8:0:0:0:0:0:1", "20010DB8000000000000000000000001"},
      {u"::", "00000000000000000000000000000000"},
      {u"::1", "00000000000000000000000000000001"},
      {u"fe80::", "FE800000000000000000000000000000"},
      {u"1:2:3:4::5:6:7", "00010002000300040000000500060007"},
      // Without "::" every group must be there: short forms are not zero-filled.
      {u"1:2", ""},
      {u"1:2:3", ""},
      {u"1:2:3:4:5:6:7", ""},
      {u"1:2:3:4:5:6:7:8:9", ""},
      {u"1::2::3", ""},
      {u"1:2:3:4:5:6:7::8", ""},
      {u":1:2:3:4:5:6:7", ""},
      {u"1:2:3:4:5:6:7:", ""},
      {u"12345::1", ""},
      {u"g::1", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToHex(IPAddressToOctets(c.text)), c.octets) << std::string(c.text.begin(), c.text.end());
}

TEST(IPAddressText, OctetsToText) {
  EXPECT_EQ(OctetsToIPAddress(FromHex("C0A80001")), u"192.168.0.1");
  // The text is always written in full, with four lower-case digits per group and no "::". Short
  // input such as "2001:db8::" therefore does not come back as it was typed.
  EXPECT_EQ(OctetsToIPAddress(FromHex("20010DB8000000000000000000000000")), u"2001:0db8:0000:0000:0000:0000:0000:0000");
  EXPECT_EQ(OctetsToIPAddress(FromHex("0A000000FF000000")), u"");  // address and mask of a name constraint
  EXPECT_EQ(OctetsToIPAddress({}), u"");
}

TEST(GeneralName, EachFormIsRead) {
  struct Case {
    std::string der;
    TSBGeneralName type;
    bool loaded;
  };
  // Each entry is one encoded name. In 8704C0A80001, 87 is context tag [7], 04 the length and the
  // rest the address. A result of gnUnknown alone does not mean failure: the x400Address loads,
  // while tag [9] does not.
  const Case cases[] = {
      {"8103612062", gnRFC822Name, true},
      {"82077777772E6F7267", gnDNSName, true},
      {"86036674 70", gnUniformResourceIdentifier, true},
      {"8704C0A80001", gnIPAddress, true},
      {"88022A03", gnRegisteredID, true},
      {"A3023000", gnUnknown, true},           // x400Address is kept, not read
      {"A40E300C310A300806035504030C0141", gnDirectoryName, true},
      {"A506800141810142", gnEdiPartyName, true},
      {"A00B06032A0304A0040C027570", gnOtherName, true},
      {"890100", gnUnknown, false},            // no GeneralName has tag [9]
      {"A0050603 2A0304", gnUnknown, false},   // otherName without its value
  };
  for (const Case& c : cases) {
    auto tree = Tree(c.der);
    TElGeneralName name;
    EXPECT_EQ(name.LoadFromTag(*tree->GetField(0)), c.loaded) << c.der;
    EXPECT_EQ(name.GetNameType(), c.type) << c.der;
  }
  // The tree is gone when the lambda returns, so the values read below must be held by the name
  // itself and not point into the tree.
  auto values = [](const std::string& der) {
    auto tree = Tree(der);
    auto name = std::make_unique<TElGeneralName>();
    name->LoadFromTag(*tree->GetField(0));
    return name;
  };
  EXPECT_EQ(values("8103612062")->GetRFC822Name(), u"a b");
  EXPECT_EQ(values("8704C0A80001")->GetIpAddress(), u"192.168.0.1");
  EXPECT_EQ(values("8704C0A80001")->GetIpAddressBytes(), FromHex("C0A80001"));
  EXPECT_EQ(values("88022A03")->GetRegisteredID(), FromHex("2A03"));
  EXPECT_EQ(GetRDNStringValue(values("A40E300C310A300806035504030C0141")->GetDirectoryName(), 0), u"A");
  auto edi = values("A506800141810142");
  EXPECT_EQ(edi->GetEdiPartyName().GetNameAssigner(), u"A");
  EXPECT_EQ(edi->GetEdiPartyName().GetPartyName(), u"B");
  auto other = values("A00B06032A0304A0040C027570");
  // Object identifiers are given as content octets, without the 06 tag and the length.
  EXPECT_EQ(other->GetOtherName().GetOID(), FromHex("2A0304"));
  EXPECT_EQ(other->GetOtherName().GetValue(), FromHex("0C027570"));  // without the [0] wrapper
}

TEST(GeneralName, PermanentIdentifierOtherName) {
  // otherName 1.3.6.1.5.5.7.8.3 { UTF8String "id1", OID 1.2.3 }
  auto tree = Tree("A01706082B06010505070803A00B30090C0369643106022A03");
  TElGeneralName name;
  ASSERT_TRUE(name.LoadFromTag(*tree->GetField(0)));
  // The encoding has the same [0] tag as any otherName; it is the object identifier inside that
  // selects this type.
  EXPECT_EQ(name.GetNameType(), gnPermanentIdentifier);
  EXPECT_EQ(name.GetPermanentIdentifier().GetPermanentIdentifier(), BytesOf("id1"));
  EXPECT_EQ(name.GetPermanentIdentifier().GetAssigner(), FromHex("2A03"));

  // Written back as the same otherName.
  TElASN1ConstrainedTag out;
  // A single name is written as a child, so the parent needs its tag beforehand; the name is then
  // field 0.
  out.SetTagId(0x30);
  ASSERT_TRUE(name.SaveToTag(out));
  EXPECT_EQ(ToHex(ASN1SaveToByteArray(*out.GetField(0))), "A01706082B06010505070803A00B30090C0369643106022A03");
}

TEST(GeneralNames, ListLoadKeepsWhatItCanRead) {
  // dNSName, x400Address, an unknown [9], a bare Name SEQUENCE.
  const std::string list = "3018 8201 61 A3023000 890100 300C310A300806035504030C0141";
  TElGeneralNames names;
  // False reports that something was skipped, but the readable names are kept. Of the four
  // entries, [9] and the bare Name drop out here, which leaves two.
  EXPECT_FALSE(names.LoadFromTag(Seq(*Tree(list)), false));
  ASSERT_EQ(names.GetCount(), 2);
  EXPECT_EQ(names.GetNames(0).GetNameType(), gnDNSName);
  EXPECT_EQ(names.GetNames(1).GetNameType(), gnUnknown);

  EXPECT_FALSE(names.LoadFromTag(Seq(*Tree(list)), true));  // [9] is still unreadable
  // Three and not five: a second load replaces the earlier content.
  ASSERT_EQ(names.GetCount(), 3);
  EXPECT_EQ(names.GetNames(2).GetNameType(), gnDirectoryName);
  EXPECT_EQ(GetRDNStringValue(names.GetNames(2).GetDirectoryName(), 0), u"A");
  EXPECT_EQ(names.FindNameByType(gnDirectoryName), 2);
  // The second argument is the index to start from. The only DNS name is at 0, so a search from 1
  // finds nothing.
  EXPECT_EQ(names.FindNameByType(gnDNSName, 1), -1);

  EXPECT_THROW(names.GetNames(3), EElCertificateError);
  EXPECT_THROW(names.Remove(-1), EElCertificateError);
}

TEST(GeneralNames, ComparisonsIgnoreOrder) {
  TElGeneralNames a, b, c;
  ASSERT_TRUE(a.LoadFromTag(Seq(*Tree("300A 8201 61 8105 6140622E63")), false));
  ASSERT_TRUE(b.LoadFromTag(Seq(*Tree("300A 8105 6140622E63 8201 61")), false));
  // Shares neither name nor type of value with the others except a DNS name that differs, "b"
  // against "a", so not even HasCommon may succeed.
  ASSERT_TRUE(c.LoadFromTag(Seq(*Tree("3003 8201 62")), false));
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(b.Equals(a));
  EXPECT_FALSE(a.Equals(c));
  EXPECT_FALSE(a.HasCommon(c));
  EXPECT_TRUE(a.Contains(TElGeneralNames()));
  EXPECT_TRUE(a.ContainsEmailAddress(u"a@B.C"));
  EXPECT_FALSE(a.ContainsEmailAddress(u"a"));  // the DNS name "a" is no e-mail address

  TElGeneralNames copy;
  copy.Assign(a);
  EXPECT_TRUE(copy.Equals(a));
  // Changes the copy only. The DNS names now differ, but the e-mail address is still in both
  // lists, so Equals fails while HasCommon holds.
  copy.GetNames(0).SetDNSName(u"z");
  EXPECT_FALSE(copy.Equals(a));
  EXPECT_TRUE(copy.HasCommon(a));
}

TEST(GeneralNames, WrittenListReadsBackEqual) {
  const std::string list =
      "3035 8103612062 82077777772E6F7267 860366747 0 8704C0A80001 88022A03 A40E300C310A300806035504030C0141 "
      "A506800141810142";
  TElGeneralNames names;
  ASSERT_TRUE(names.LoadFromTag(Seq(*Tree(list)), false));
  ASSERT_EQ(names.GetCount(), 7);
  TElASN1ConstrainedTag out;
  // No tag is set on the output beforehand, unlike for a single name: the list writes its own
  // SEQUENCE tag, as the leading 30 in the comparison shows.
  ASSERT_TRUE(names.SaveToTag(out));
  // The expected text goes through FromHex and ToHex to drop the spaces and take the same form as
  // the output.
  EXPECT_EQ(ToHex(ASN1SaveToByteArray(out)), ToHex(FromHex(list)));
}

}  // namespace
}  // namespace selvaro
