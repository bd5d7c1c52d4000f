// Canonical output of elements and documents: namespace context, attribute order, xml:*
// attributes, whole document against subtree, and declared attribute types.
#include <gtest/gtest.h>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLCanon.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLDTD.h"

namespace selvaro {
namespace {

using xmltest::Load;

TElXMLDOMElement* ById(TElXMLDOMDocument& doc, UStringView id) {
  TElXMLDOMElement* root = doc.GetDocumentElement();
  if (root->GetAttribute(u"Id") == id) return root;
  return doc.GetElementByID(id);
}

const char* kNested = "<r xmlns=\"urn:u\" xmlns:a=\"urn:v\"><a:x xml:lang=\"tr\"><y Id=\"y\" a:b=\"1\" c=\"2\"/></a:x></r>";

TEST(XMLCanon, SubtreeCarriesItsContextByMethod) {
  auto doc = Load(kNested);
  TElXMLDOMElement* y = ById(*doc, u"y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(XMLCanonicalize(*y, xcmCanon, u""),
            u"<y xmlns=\"urn:u\" xmlns:a=\"urn:v\" Id=\"y\" c=\"2\" xml:lang=\"tr\" a:b=\"1\"></y>");
  EXPECT_EQ(XMLCanonicalize(*y, xcmExclCanon, u""), u"<y xmlns=\"urn:u\" xmlns:a=\"urn:v\" Id=\"y\" c=\"2\" a:b=\"1\"></y>");
  // Through the DOM's own entry points.
  EXPECT_EQ(y->GetOuterXMLCanonical(xcmExclCanon, UStringView(u"")),
            u"<y xmlns=\"urn:u\" xmlns:a=\"urn:v\" Id=\"y\" c=\"2\" a:b=\"1\"></y>");
}

TEST(XMLCanon, ExclusiveDeclaresOnlyWhatIsUsedOrListed) {
  auto doc = Load("<r xmlns=\"urn:u\" xmlns:a=\"urn:v\" xmlns:z=\"urn:z\"><p:x xmlns:p=\"urn:p\" Id=\"x\"><q c=\"2\"/></p:x></r>");
  TElXMLDOMElement* x = ById(*doc, u"x");
  EXPECT_EQ(XMLCanonicalize(*x, xcmExclCanon, u""), u"<p:x xmlns:p=\"urn:p\" Id=\"x\"><q xmlns=\"urn:u\" c=\"2\"></q></p:x>");
  EXPECT_EQ(XMLCanonicalize(*x, xcmExclCanon, u" #default  a missing "),
            u"<p:x xmlns=\"urn:u\" xmlns:a=\"urn:v\" xmlns:p=\"urn:p\" Id=\"x\"><q c=\"2\"></q></p:x>");
}

TEST(XMLCanon, WholeDocumentKeepsTopLevelNodesSubtreeNever) {
  auto doc = Load("<?pi x?><!--before--><doc Id=\"d\"><!--in--><e/></doc><!--after-->");
  TElXMLDOMElement* root = doc->GetDocumentElement();
  EXPECT_EQ(XMLCanonicalize(*root, xcmCanonComment, u"", xccWholeDocument),
            u"<?pi x?>\n<!--before-->\n<doc Id=\"d\"><!--in--><e></e></doc>\n<!--after-->");
  // A reference by Id to the document element selects the element only.
  EXPECT_EQ(XMLCanonicalize(*root, xcmCanonComment, u"", xccSubtree), u"<doc Id=\"d\"><!--in--><e></e></doc>");
  EXPECT_EQ(XMLCanonicalize(*root, xcmCanon, u"", xccWholeDocument), u"<?pi x?>\n<doc Id=\"d\"><e></e></doc>");
  EXPECT_EQ(root->GetOuterXMLCanonical(xcmCanonComment), u"<doc Id=\"d\"><!--in--><e></e></doc>");
  EXPECT_EQ(root->GetOuterXMLCanonical(xcmCanonComment, doc.get()),
            u"<?pi x?>\n<!--before-->\n<doc Id=\"d\"><!--in--><e></e></doc>\n<!--after-->");
}

TEST(XMLCanon, XmlAttributesInheritPerVersion) {
  const char* text =
      "<a xml:base=\"http://h/d1/d2/\" xml:lang=\"en\" xml:id=\"i1\" xml:space=\"preserve\">"
      "<b xml:base=\"../x/\" xml:lang=\"de\"><c Id=\"c\" xml:base=\"y/z\"/><d Id=\"d\"/></b></a>";
  auto doc = Load(text);
  TElXMLDOMElement* c = ById(*doc, u"c");
  TElXMLDOMElement* d = ById(*doc, u"d");
  // 1.0: every xml:* attribute of the ancestors, the nearest value, xml:base as written.
  EXPECT_EQ(XMLCanonicalize(*c, xcmCanon, u""),
            u"<c Id=\"c\" xml:base=\"y/z\" xml:id=\"i1\" xml:lang=\"de\" xml:space=\"preserve\"></c>");
  // 1.1: no xml:id; xml:base joined across the omitted ancestors.
  EXPECT_EQ(XMLCanonicalize(*c, xcmCanon_v1_1, u""),
            u"<c Id=\"c\" xml:base=\"http://h/d1/x/y/z\" xml:lang=\"de\" xml:space=\"preserve\"></c>");
  EXPECT_EQ(XMLCanonicalize(*d, xcmCanon_v1_1, u""),
            u"<d Id=\"d\" xml:base=\"http://h/d1/x/\" xml:lang=\"de\" xml:space=\"preserve\"></d>");
  // Exclusive: none.
  EXPECT_EQ(XMLCanonicalize(*d, xcmExclCanon, u""), u"<d Id=\"d\"></d>");
}

TEST(XMLCanon, AttributesAndPrefixesOrderByCodePoint) {
  // U+FF21 is one unit above the surrogates that encode U+10000: by code point it comes first.
  auto doc = Load("<r xmlns:p=\"urn:\xef\xbc\xa1\" xmlns:q=\"urn:\xf0\x90\x80\x80\" q:k=\"1\" p:k=\"2\" "
                  "\xf0\x90\x80\x80=\"3\" \xef\xbc\xa1=\"4\"/>");
  EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon),
            u"<r xmlns:p=\"urn:\uFF21\" xmlns:q=\"urn:\U00010000\" \uFF21=\"4\" \U00010000=\"3\" p:k=\"2\" q:k=\"1\"></r>");
  EXPECT_LT(XMLCompareCodePoints(u"\uFF21", u"\U00010000"), 0);
  EXPECT_GT(XMLCompareCodePoints(u"\U00010000", u"\uE000"), 0);
  EXPECT_LT(XMLCompareCodePoints(u"ab", u"abc"), 0);
  EXPECT_EQ(XMLCompareCodePoints(u"ab", u"ab"), 0);
}

TEST(XMLCanon, DeclaredTypesNormalizeValuesAndDefaultsAreAdded) {
  auto doc = Load(
      "<!DOCTYPE a [<!ATTLIST b t NMTOKENS #IMPLIED i ID #IMPLIED c CDATA #IMPLIED d NMTOKEN ' x '>]>"
      "<a><b t='  x   y  ' i=' k ' c='  x   y  '/></a>");
  EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), u"<a><b c=\"  x   y  \" d=\"x\" i=\"k\" t=\"x y\"></b></a>");
  // The tree holds the normalized values too; CDATA values stay as read.
  TElXMLDOMElement* b = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  EXPECT_EQ(b->GetAttribute(u"t"), u"x y");
  EXPECT_EQ(b->GetAttribute(u"i"), u"k");
  EXPECT_EQ(b->GetAttribute(u"c"), u"  x   y  ");
}

TEST(XMLCanon, NamespaceDeclarationsAreNotRepeated) {
  auto doc = Load("<r xmlns:a=\"urn:a\"><s xmlns:a=\"urn:a\"><t xmlns:a=\"urn:b\" xmlns=\"\"/></s></r>");
  EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), u"<r xmlns:a=\"urn:a\"><s><t xmlns:a=\"urn:b\"></t></s></r>");
}

TEST(XMLCanon, CommentsCdataAndEscaping) {
  auto doc = Load("<a v='x&#13;y\"&lt;>'><!--c--><![CDATA[a<b]]>&#13;&gt;&amp;</a>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  EXPECT_EQ(XMLCanonicalize(*a, xcmCanon, u""), u"<a v=\"x&#xD;y&quot;&lt;>\">a&lt;b&#xD;&gt;&amp;</a>");
  EXPECT_EQ(XMLCanonicalize(*a, xcmExclCanonComment, u""), u"<a v=\"x&#xD;y&quot;&lt;>\"><!--c-->a&lt;b&#xD;&gt;&amp;</a>");
}

TEST(XMLCanon, BuiltElementsGetTheirDeclarations) {
  auto doc = Load("<r/>");
  TElXMLDOMElement* x = doc->CreateElementNS(u"urn:ds", u"ds:X");
  doc->GetDocumentElement()->AppendChild(x);
  EXPECT_EQ(XMLCanonicalize(*x, xcmExclCanon, u""), u"<ds:X xmlns:ds=\"urn:ds\"></ds:X>");
  EXPECT_EQ(XMLCanonicalize(*x, xcmCanon, u""), u"<ds:X xmlns:ds=\"urn:ds\"></ds:X>");
  EXPECT_NE(xmltest::SaveBody(*doc).find("<ds:X xmlns:ds=\"urn:ds\"/>"), std::string::npos);
}

TEST(XMLCanon, FormInPiecesIsTheWholeForm) {
  // Enough elements for several pieces, and a pair split between two text nodes right where a
  // piece is full.
  std::string text = "<r>";
  for (int i = 0; i < 3000; ++i)
    text += "<e n='" + std::to_string(i) + "'>" + std::string(size_t(i % 41), 'x') + "\xF0\x9F\x98\x80</e><!--c-->";
  text += "<s/></r>";
  auto doc = Load(text);
  auto* s = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetLastChild());
  s->AppendChild(doc->CreateTextNode(UString(70000, u'y') + char16_t(0xD83D)));
  s->AppendChild(doc->CreateTextNode(UString(1, char16_t(0xDE00)) + u"z"));
  for (auto method : {xcmCanonComment, xcmExclCanon}) {
    const UString whole = XMLCanonicalizeDocument(*doc, method);
    ASSERT_NE(whole.find(u"\U0001F600z"), UString::npos);
    UString joined;
    size_t pieces = 0;
    XMLCanonicalizeDocument(*doc, method, [&](UStringView piece) {
      ++pieces;
      EXPECT_FALSE(!piece.empty() && piece.back() >= 0xD800 && piece.back() <= 0xDBFF) << "a pair split after piece " << pieces;
      joined += piece;
    });
    EXPECT_GT(pieces, 2u);
    EXPECT_EQ(joined, whole);
  }
}

TEST(XMLCanon, NonCanonicalMethodsAreRefused) {
  auto doc = Load("<r/>");
  EXPECT_THROW(XMLCanonicalize(*doc->GetDocumentElement(), xcmNone, u""), EElXMLError);
  EXPECT_THROW(XMLCanonicalizeDocument(*doc, xcmMinCanon), EElXMLError);
}

TEST(XMLCanon, PrefixListParsing) {
  EXPECT_EQ(XMLParsePrefixList(u"  a #default  b a "), (std::vector<UString>{u"a", u"", u"b"}));
  EXPECT_TRUE(XMLParsePrefixList(u"   ").empty());
}

}  // namespace
}  // namespace selvaro

namespace selvaro {
namespace {

TEST(XMLCanon, CanonicalSaveOfADocumentMatchesTheCanonicalizer) {
  auto doc = Load("<!DOCTYPE r [<!ATTLIST e d CDATA 'v'>]><!--c--><r xmlns:b=\"urn:b\" z='1' a='&#9;'>"
                  "<e xmlns:b=\"urn:b\" b:k=\"2\"/><f xmlns=\"\"/></r>");
  for (auto m : {xcmCanon, xcmCanonComment, xcmCanon_v1_1}) {
    ByteArray saved;
    doc->SetWriteBOM(false);
    doc->SaveToBuffer(saved, m);
    ByteArray expected = StrToUTF8(XMLCanonicalizeDocument(*doc, m));
    EXPECT_EQ(xmltest::TextOf(saved), xmltest::TextOf(expected)) << m;
  }
}

}  // namespace
}  // namespace selvaro
