/*
 * Checks the XML helper functions against small documents parsed by Load or built in memory: name
 * and reference checks, element lookup, text in and out, fragment parsing, and conversion of
 * Base64, big integers and dates. Most tests run a table of inputs or a short chain of calls and
 * compare exact results, including error codes. Several check that a pair of helpers agrees, so
 * that what one writes the other reads back. No state passes between tests, but within one test
 * later checks often depend on nodes that earlier lines added to the tree.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "XmlTestUtil.h"
#include "security/base/SBTimeUtils.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {
namespace {

using xmltest::Load;
using xmltest::Save;

// A digit or hyphen may follow the first character but not be it, and a colon is refused anywhere.
// Names are judged by whole characters: the pair for U+10000 passes, while half a pair, such as
// 0xD800 alone, fails.
TEST(XMLUtils, IsXMLNCNameAcceptsXmlNamesWithoutColons) {
  const struct {
    std::u16string name;
    bool ok;
  } cases[] = {
      {u"Counter_Signature_1", true}, {u"_x", true},      {u"Ğüş-1.2", true}, {u"a\U00010000", true},
      {u"", false},                   {u"1abc", false},   {u"-a", false},     {u"a:b", false},
      {u"#Signature", false},         {u"a b", false},    {u"a\xD800", false}, {u"\xDC00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsXMLNCName(c.name), c.ok) << ::testing::PrintToString(c.name);
}

TEST(XMLUtils, ExtractIdFromLocalURI) {
  struct Case {
    const char16_t* uri;
    bool ok;
    const char16_t* id;
  } cases[] = {
      {u"#abc", true, u"abc"},
      {u"abc", false, u""},
      {u"", false, u""},
      {u"#", true, u""},
      {u"#xpointer(id('x1'))", true, u"x1"},
      {u"#xpointer(id(\"x2\"))", true, u"x2"},
      {u"#xpointer(id())", false, u""},
      {u"#xpointer(/)", true, u"xpointer(/)"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty value shows that a refused URI clears the output and does not
    // leave the caller's old id there. A bare "#" is different: it succeeds with an empty id, for
    // which FindElementById finds nothing.
    UString id = u"junk";
    EXPECT_EQ(ExtractIdFromLocalURI(c.uri, id), c.ok);
    EXPECT_EQ(id, c.id);
  }
}

TEST(XMLUtils, FindElementByIdSearchesInDocumentOrderAndRefusesDuplicates) {
  auto doc = Load("<r><a><x/></a><b><c ID='k'/></b><d id='m'/></r>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  // The id attribute is matched as ID, id or Id, and the search includes the starting element
  // itself, as the rooted case below shows.
  EXPECT_EQ(FindElementById(r, u"k")->GetNodeName(), u"c");
  EXPECT_EQ(FindElementById(r, u"m")->GetNodeName(), u"d");
  EXPECT_EQ(FindElementById(r, u""), nullptr);
  EXPECT_EQ(FindElementById(nullptr, u"k"), nullptr);
  auto rooted = Load("<r Id='k'><c Id='j'/></r>");
  EXPECT_EQ(FindElementById(rooted->GetDocumentElement(), u"k"), rooted->GetDocumentElement());

  // Two elements with one Id: a reference to it cannot be resolved safely.
  auto wrapped = Load("<r><s Id='sp'/><o><s Id='sp'/></o></r>");
  // The exception is caught by hand because the error code must be checked, which EXPECT_THROW
  // cannot do.
  try {
    FindElementById(wrapped->GetDocumentElement(), u"sp");
    FAIL();
  } catch (const EElXMLError& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_DUPLICATE_ID);
  }
  // Spelling does not separate ids: Id and id with the same value still count as a duplicate.
  auto mixed = Load("<r><s Id='sp'/><t id='sp'/></r>");
  EXPECT_THROW(FindElementById(mixed->GetDocumentElement(), u"sp"), EElXMLError);
}

TEST(XMLUtils, ChildSearches) {
  auto doc = Load("<r xmlns:ds='urn:ds'><ds:KeyInfo/><keyinfo xmlns='urn:other'/><x/></r>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  // A prefix no declaration binds: only a tree built in memory holds one (the reader refuses it).
  r->InsertBefore(doc->CreateElement(u"q:KeyInfo"), r->GetLastChild());
  // The local name search ignores the namespace but not letter case, so "keyInfo" finds nothing
  // although both KeyInfo and keyinfo are present.
  EXPECT_EQ(FindChildElementByLocalName(r, u"KeyInfo")->GetNodeName(), u"ds:KeyInfo");
  EXPECT_EQ(FindChildElementByLocalName(r, u"keyInfo"), nullptr);
  // With a namespace given, case is ignored and the namespace decides: the element matches through
  // urn:other although it has no ds prefix. The prefix argument counts as a fallback when the
  // element's prefix is bound to nothing, as with q below.
  EXPECT_EQ(FindChildElement(r, u"KEYINFO", u"urn:other", u"ds")->GetNodeName(), u"keyinfo");
  EXPECT_EQ(FindChildElement(r, u"KeyInfo", u"urn:none", u"q")->GetNodeName(), u"q:KeyInfo");
  EXPECT_EQ(FindChildElement(r, u"KeyInfo", u"urn:none", u"ds"), nullptr);  // ds is bound elsewhere
  // Unbound above, but the child binds the prefix itself: what an element written out of its
  // place looks like, and no more ours than where it came from.
  auto own = Load("<r><ds:KeyInfo xmlns:ds='urn:ds'/></r>");
  EXPECT_EQ(FindChildElement(own->GetDocumentElement(), u"KeyInfo", u"urn:none", u"ds"), nullptr);
  // Built in memory: an element made in a namespace (CreateElementNS) under the prefix is in that
  // namespace, as it is once written and read back; one made without a namespace takes the one
  // an element above made under the same prefix gives it.
  TElXMLDOMDocument built;
  TElXMLDOMElement* top = built.CreateElementNS(u"urn:ds", u"ds:Signature");
  built.AppendChild(top);
  top->AppendChild(built.CreateElementNS(u"urn:other", u"ds:KeyInfo"));
  // The prefix is right but the element was created in urn:other, so it must not pass for one in
  // urn:ds. The bare element appended next does match, as it takes urn:ds from top.
  EXPECT_EQ(FindChildElement(top, u"KeyInfo", u"urn:ds", u"ds"), nullptr);
  TElXMLDOMElement* bare = built.CreateElement(u"ds:KeyInfo");
  top->AppendChild(bare);
  EXPECT_EQ(FindChildElement(top, u"KeyInfo", u"urn:ds", u"ds"), bare);
  EXPECT_EQ(FindChildElement(top, u"KeyInfo", u"urn:other", u"ds")->GetNamespaceURI(), u"urn:other");
  EXPECT_EQ(FindElementByName(r, u"keyinfo", u"urn:other")->GetNodeName(), u"keyinfo");
  EXPECT_EQ(FindElementByName(r, u"r", u""), r);
}

TEST(XMLUtils, TextInAndOut) {
  auto doc = Load("<r/>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  AddTextToXMLElement(u"a<b&c", r);
  // The two special characters become nodes of their own, giving five children: "a", the reference
  // for "<", "b", the reference for "&", and "c".
  EXPECT_EQ(r->GetChildCount(), 5u);
  EXPECT_EQ(GetTextFromXMLElement(r), u"a<b&c");
  TElXMLDOMElement* x = doc->CreateElement(u"x");
  r->AppendChild(x);
  InsertTextBeforeXMLElement(u"!", r, x);
  EXPECT_EQ(Save(*doc), "<r>a&lt;b&amp;c!<x/></r>");
  EXPECT_EQ(GetTextFromXMLElement(r), u"a<b&c!");
  // The empty child x is now among the children. The lenient reader passes over it, but the strict
  // one refuses an element inside text. A comment does not trouble the strict reader, as the last
  // case here shows.
  EXPECT_THROW(GetStrictTextFromXMLElement(r), EElXMLError);
  EXPECT_EQ(GetTextFromXMLElement(nullptr), u"");
  try {
    AddTextToXMLElement(u"x", nullptr);
    FAIL();
  } catch (const EElXMLError& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_NO_ELEMENT);
    EXPECT_STREQ(e.what(), "No XML element available.");
  }
  auto mixed = Load("<r>a<!--c-->&#x1F600;</r>");
  EXPECT_EQ(GetStrictTextFromXMLElement(mixed->GetDocumentElement()), u"a\U0001F600");
}

// A Base64 or number text split by an entity the internal subset declares reads whole, as the
// canonical form writes it; an external entity is never read and stays a reference.
TEST(XMLUtils, TextReadsDeclaredEntities) {
  auto doc = Load(
      "<!DOCTYPE r [<!ENTITY head \"QUJD\"><!ENTITY both \"&head;&#x44;RU\"><!ENTITY lt \"&#38;#60;\">"
      "<!ENTITY ext SYSTEM \"file:///etc/hostname\">]>"
      "<r><a>x&head;y</a><b>&both;=</b><c>&lt;&ext;</c><d>&head;<![CDATA[&head;]]>&amp;</d></r>");
  // Expected results: "both" becomes QUJD, then D from &#x44;, then RU, and the "=" in the element
  // completes it. Inside CDATA "&head;" is literal text, so d keeps it unexpanded.
  TElXMLDOMElement* r = doc->GetDocumentElement();
  struct {
    const char16_t* name;
    const char16_t* text;
  } cases[] = {
      {u"a", u"xQUJDy"},
      {u"b", u"QUJDDRU="},
      {u"c", u"<&ext;"},
      {u"d", u"QUJD&head;&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUTF8(c.name));
    TElXMLDOMElement* e = FindChildElementByLocalName(r, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetTextFromXMLElement(e), c.text);
    EXPECT_EQ(GetStrictTextFromXMLElement(e), c.text);
  }
  // QUJD decodes to ABC, and DRU= to the two bytes 0x0D 0x15, so a lost or misplaced entity would
  // change the bytes.
  EXPECT_EQ(ConvertFromBase64String(GetTextFromXMLElement(FindChildElementByLocalName(r, u"b"))),
            ByteArray({'A', 'B', 'C', 0x0D, 0x15}));

  // Expansion is capped as the canonical form caps it.
  std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"0123456789\">";
  // Each level repeats the one below ten times: l0 has 10 characters, l1 has 100, and l7 would
  // reach 100,000,000. Loading succeeds because the reference is kept as a node; the cap applies
  // when the text is read.
  for (int i = 1; i <= 7; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><r>&l7;</r>";
  auto bomb = Load(laughs);
  EXPECT_THROW(GetTextFromXMLElement(bomb->GetDocumentElement()), EElXMLSecurityError);
}

TEST(XMLUtils, FragmentsFromStrings) {
  auto doc = Load("<r/>");
  TElXMLDOMElement* e = ParseElementFromXMLString(u"<a x='1'><b/></a>", doc.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetParentNode(), nullptr);
  // A parsed fragment belongs to the document but has no parent, so it has to be attached, as
  // here, or released with FreeNode, as below.
  doc->GetDocumentElement()->AppendChild(e);
  EXPECT_EQ(Save(*doc), "<r><a x='1'><b/></a></r>");
  // Fragments keep their leniency: an element left open at the end of the text is accepted.
  TElXMLDOMElement* open = ParseElementFromXMLString(u"<a><b>t", doc.get());
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->GetOuterXML(), u"<a><b>t</b></a>");
  doc->FreeNode(open);
  // Anything other than one single element gives null, not an exception. The node list variant
  // takes mixed top-level content, but it too returns null for empty text. Broken syntax, such as
  // an undeclared entity, still throws.
  EXPECT_EQ(ParseElementFromXMLString(u"<a/><b/>", doc.get()), nullptr);
  EXPECT_EQ(ParseElementFromXMLString(u"text", doc.get()), nullptr);
  auto list = ParseNodeListFromXMLString(u"<a/>t<b/>", doc.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetLength(), 3u);
  EXPECT_EQ(list->GetItem(2)->GetNodeName(), u"b");
  EXPECT_EQ(ParseNodeListFromXMLString(u"", doc.get()), nullptr);
  EXPECT_THROW(ParseElementFromXMLString(u"<a>&bad;</a>", doc.get()), EXMLDOMSyntax);
}

TEST(XMLUtils, Base64Text) {
  EXPECT_EQ(ConvertToBase64String(ByteArray{}), u"");
  EXPECT_EQ(ConvertToBase64String(ByteArray{'M', 'a', 'n', 'y'}), u"TWFueQ==");
  // White space is skipped wherever it stands, since Base64 in XML is often wrapped over lines.
  EXPECT_EQ(ConvertFromBase64String(u" TWFu\r\neQ==\t"), (ByteArray{'M', 'a', 'n', 'y'}));
  EXPECT_TRUE(ConvertFromBase64String(u"").empty());
  // A character outside ASCII is an error, not its low byte ("\u0154" would read as "T").
  for (const char16_t* bad : {u"\u0154WFueQ==", u"TWFueQ=\uFF1D", u"TW!ueQ=="}) {
    try {
      ConvertFromBase64String(bad);
      ADD_FAILURE() << "decoded";
    } catch (const EElXMLError& e) {
      EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_BASE64_DECODE);
      EXPECT_STREQ(e.what(), "Decode from Base64 failed.");
    }
  }
}

TEST(XMLUtils, BigIntegerText) {
  // Bytes are read most significant first, so this is 2 to the power 32, one more than a 32-bit
  // word holds.
  EXPECT_EQ(ConvertBinaryToBigInt(ByteArray{1, 0, 0, 0, 0}), u"4294967296");
  EXPECT_EQ(ConvertBinaryToBigInt(ByteArray{}), u"0");
  EXPECT_EQ(ConvertBinaryToBigInt(ByteArray{0, 0}), u"0");
  EXPECT_EQ(ConvertBinaryToBigInt(ByteArray{0x80}), u"128");
  EXPECT_EQ(ConvertBinaryToBigInt(ByteArray{0x3B, 0x9A, 0xCA, 0x00}), u"1000000000");
  // A zero byte is put in front when the top bit would be set, so that 128 does not read as a
  // negative number in signed form. The sign of a negative input is dropped, as -65537 shows.
  EXPECT_EQ(ConvertBigIntToBinary(u"128"), (ByteArray{0x00, 0x80}));
  EXPECT_EQ(ConvertBigIntToBinary(u"0"), (ByteArray{0x00}));
  EXPECT_EQ(ConvertBigIntToBinary(u"-65537"), (ByteArray{0x01, 0x00, 0x01}));
  EXPECT_EQ(ConvertBigIntToBinary(u"0A", true), (ByteArray{0x0A}));
  EXPECT_EQ(ConvertBigIntToBinary(u"1A", true), (ByteArray{0x1A}));
  EXPECT_THROW(ConvertBigIntToBinary(u"1A", false), EConvertError);
  // Hex conversion pads on the left to a multiple of four bytes here, unlike
  // ConvertBigIntToBinary, which gives 0x1A as one byte.
  EXPECT_EQ(ConvertHexToBinary(u"1A2"), (ByteArray{0, 0, 0x01, 0xA2}));
  // Round trip of a 2048-bit modulus-sized number.
  ByteArray big(256);
  // The first byte is 1, so there is neither a leading zero to lose nor a top bit that would add
  // one, and the round trip can return exactly 256 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 1);
  ByteArray back = ConvertBigIntToBinary(ConvertBinaryToBigInt(big));
  EXPECT_EQ(back, big);
  EXPECT_THROW(ConvertBinaryToBigInt(ByteArray(3073, 1)), EElMathException);
}

TEST(XMLUtils, DateTimeText) {
  TElDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(7, 8, 9, 10);
  EXPECT_EQ(DateTimeToXMLString(t), u"2024-03-05T07:08:09.010Z");
  EXPECT_EQ(DateTimeToXMLString(EncodeDate(999, 1, 2)).substr(0, 10), u"0999-01-02");

  // Offsets are subtracted to reach UTC: 10:00 at +03:00 is 07:00, and 10:00 at -01:30 is 11:30.
  // Values are in days, so the tolerance of 1e-9 is under 0.1 ms, tight enough to show that
  // .123456 is cut to 123 ms.
  struct Case {
    const char16_t* text;
    TElDateTime value;
  } cases[] = {
      {u"2024-03-05T10:00:00+03:00", EncodeDate(2024, 3, 5) + EncodeTime(7, 0, 0, 0)},
      {u"2024-03-05T10:00:00-01:30", EncodeDate(2024, 3, 5) + EncodeTime(11, 30, 0, 0)},
      {u"2024-03-05", EncodeDate(2024, 3, 5)},
      {u"2024-03-05T07:08:09.5Z", EncodeDate(2024, 3, 5) + EncodeTime(7, 8, 9, 500)},
      {u"2024-03-05T07:08:09.123456Z", EncodeDate(2024, 3, 5) + EncodeTime(7, 8, 9, 123)},
      {u"", 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(XMLStringToDateTime(c.text), c.value, 1e-9) << std::string(c.text, c.text + 10);
  for (const char16_t* bad : {u"2024-13-05", u"2024-03-05T25:00:00Z", u"yesterday"}) {
    try {
      XMLStringToDateTime(bad);
      ADD_FAILURE();
    } catch (const EElXMLError& e) {
      EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_DATETIME);
      EXPECT_EQ(std::string(e.what()).rfind("Failed to parse XML date time: ", 0), 0u);
    }
  }
}

// A signing time is now in UTC, written with "Z": compare with the system's UTC clock.
TEST(XMLUtils, SigningTimeIsCurrentUTC) {
  std::time_t before = std::time(nullptr);
  UString text = DateTimeToXMLString(UTCNow());
  // Rounding to the millisecond may carry into the next second.
  std::time_t after = std::time(nullptr) + 1;
  char lo[32], hi[32];
  // std::gmtime returns a shared buffer, so each time is formatted before the next call overwrites
  // it.
  std::strftime(lo, sizeof lo, "%Y-%m-%dT%H:%M:%S", std::gmtime(&before));
  std::strftime(hi, sizeof hi, "%Y-%m-%dT%H:%M:%S", std::gmtime(&after));
  std::string s(text.begin(), text.end());
  EXPECT_EQ(s.back(), 'Z');
  // The first 19 characters run from the year to the seconds. With fixed-width fields, largest
  // unit first, comparing strings is the same as comparing times.
  std::string secs = s.substr(0, 19);
  EXPECT_TRUE(secs >= lo && secs <= hi) << s << " not in [" << lo << ", " << hi << "]";
  EXPECT_NEAR(XMLStringToDateTime(text), UTCNow(), 5.0 / 86400);
}

TEST(XMLUtils, AddPrefixesDeclaresEachToken) {
  auto doc = Load("<r/>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  // Repeated spaces make no empty tokens. "#default" declares the default namespace, read back
  // below under "xmlns:", which also moves the unprefixed r itself into urn:x.
  AddPrefixes(r, u"  ds  #default xades ", u"urn:x");
  EXPECT_EQ(r->GetAttribute(u"xmlns:ds"), u"urn:x");
  EXPECT_EQ(r->GetAttribute(u"xmlns:xades"), u"urn:x");
  EXPECT_EQ(r->GetAttribute(u"xmlns:"), u"urn:x");
  EXPECT_EQ(r->GetNamespaceURI(), u"urn:x");
  EXPECT_THROW(AddPrefixes(nullptr, u"a", u"u"), EElXMLError);
}

}  // namespace
}  // namespace selvaro
