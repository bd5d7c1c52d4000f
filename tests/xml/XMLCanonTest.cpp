// Canonical output of elements and documents: namespace context, attribute order, xml:*
// attributes, whole document against subtree, and declared attribute types, judged by libxml2.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLCanon.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLDTD.h"
#include "tests/support/LibXml2C14N.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

using xmltest::Load;

TElXMLDOMElement* ById(TElXMLDOMDocument& doc, UStringView id) {
  TElXMLDOMElement* root = doc.GetDocumentElement();
  if (root->GetAttribute(u"Id") == id) return root;
  return doc.GetElementByID(id);
}

using testsupport::LibXml2Mode;
using testsupport::TestCase;
using testsupport::TestCaseTable;

struct Method {
  const char* name;
  TElXMLCanonicalizationMethod ours;
  LibXml2Mode theirs;
  bool comments;
};
constexpr Method kMethods[] = {
    {"c14n", xcmCanon, LibXml2Mode::C14N10, false},          {"c14n_comments", xcmCanonComment, LibXml2Mode::C14N10, true},
    {"c14n11", xcmCanon_v1_1, LibXml2Mode::C14N11, false},   {"c14n11_comments", xcmCanonComment_v1_1, LibXml2Mode::C14N11, true},
    {"exc", xcmExclCanon, LibXml2Mode::Exclusive, false},    {"exc_comments", xcmExclCanonComment, LibXml2Mode::Exclusive, true},
};

// Small documents, each with the node and method canonicalized, in data/canon.cases; libxml2
// gives the expected form.
std::vector<TestCase> Cases() {
  return TestCaseTable::Read(std::filesystem::path(SELVARO_SOURCE_DIR) / "tests/xml/data/canon.cases",
                             {"name", "method", "node", "prefixes", "document"})
      .RequireOneOf("method", {"c14n", "c14n_comments", "c14n11", "c14n11_comments", "exc", "exc_comments"})
      .Rows();
}

class XMLCanonCase : public ::testing::TestWithParam<TestCase> {};

// Each entry point (the canonicalizer on the document, on the element with either context, and
// the DOM's own) gives libxml2's form.
TEST_P(XMLCanonCase, SameFormAsLibxml2) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  const Method* m = std::find_if(std::begin(kMethods), std::end(kMethods),
                                 [&](const Method& k) { return c["method"] == k.name; });
  ASSERT_NE(m, std::end(kMethods));
  const std::string& text = c["document"];
  const UString prefixes = FromUTF8(c["prefixes"]);
  const std::string expected = testsupport::LibXml2Canonicalize(text, m->theirs, m->comments, c["node"], c["prefixes"]);
  auto doc = Load(text);
  TElXMLDOMElement* root = doc->GetDocumentElement();
  if (c["node"].empty()) {
    EXPECT_EQ(xmltest::Utf8(XMLCanonicalizeDocument(*doc, m->ours, prefixes)), expected);
    EXPECT_EQ(xmltest::Utf8(XMLCanonicalize(*root, m->ours, prefixes, xccWholeDocument)), expected);
    EXPECT_EQ(xmltest::Utf8(root->GetOuterXMLCanonical(m->ours, prefixes, doc.get())), expected);
    return;
  }
  TElXMLDOMElement* e = ById(*doc, FromUTF8(c["node"]));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(xmltest::Utf8(XMLCanonicalize(*e, m->ours, prefixes)), expected);
  EXPECT_EQ(xmltest::Utf8(XMLCanonicalize(*e, m->ours, prefixes, xccSubtree)), expected);
  EXPECT_EQ(xmltest::Utf8(e->GetOuterXMLCanonical(m->ours, prefixes)), expected);
}

INSTANTIATE_TEST_SUITE_P(Documents, XMLCanonCase, ::testing::ValuesIn(Cases()), testsupport::TestCaseName());

// The tree holds the values its declared types normalized; CDATA values stay as read.
TEST(XMLCanon, DeclaredTypesNormalizeTheTreesValues) {
  auto doc = Load(
      "<!DOCTYPE a [<!ATTLIST b t NMTOKENS #IMPLIED i ID #IMPLIED c CDATA #IMPLIED d NMTOKEN ' x '>]>"
      "<a><b t='  x   y  ' i=' k ' c='  x   y  '/></a>");
  TElXMLDOMElement* b = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  EXPECT_EQ(b->GetAttribute(u"t"), u"x y");
  EXPECT_EQ(b->GetAttribute(u"i"), u"k");
  EXPECT_EQ(b->GetAttribute(u"c"), u"  x   y  ");
}

// Written by hand: libxml2 refuses a namespace URI outside ASCII as an invalid URI, and the order
// by code point of such URIs is what this checks (data/c14n's ns-order-codepoints.xml holds the
// attribute names libxml2 judges).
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

// Written by hand: a tree built in memory has no document libxml2 could be given.
TEST(XMLCanon, BuiltElementsGetTheirDeclarations) {
  auto doc = Load("<r/>");
  TElXMLDOMElement* x = doc->CreateElementNS(u"urn:ds", u"ds:X");
  doc->GetDocumentElement()->AppendChild(x);
  EXPECT_EQ(XMLCanonicalize(*x, xcmExclCanon, u""), u"<ds:X xmlns:ds=\"urn:ds\"></ds:X>");
  EXPECT_EQ(XMLCanonicalize(*x, xcmCanon, u""), u"<ds:X xmlns:ds=\"urn:ds\"></ds:X>");
  EXPECT_NE(xmltest::SaveBody(*doc).find("<ds:X xmlns:ds=\"urn:ds\"/>"), std::string::npos);
}

TEST(XMLCanon, FormInPiecesIsTheWholeForm) {
  // Enough elements for several pieces, and a pair right where a piece is full.
  std::string text = "<r>";
  for (int i = 0; i < 3000; ++i)
    text += "<e n='" + std::to_string(i) + "'>" + std::string(size_t(i % 41), 'x') + "\xF0\x9F\x98\x80</e><!--c-->";
  text += "<s/></r>";
  auto doc = Load(text);
  auto* s = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetLastChild());
  s->AppendChild(doc->CreateTextNode(UString(70000, u'y') + u"\U0001F600"));
  s->AppendChild(doc->CreateTextNode(u"z"));
  // One text over several pieces, a pair across the first piece's end.
  s->AppendChild(doc->CreateTextNode(UString(65535, u'w') + u"\U0001F600" + UString(140000, u'v')));
  for (auto method : {xcmCanonComment, xcmExclCanon}) {
    SCOPED_TRACE(int(method));
    UString subtree;
    XMLCanonicalize(*s, method, [&](UStringView piece) { subtree += piece; }, u"");
    EXPECT_EQ(subtree, XMLCanonicalize(*s, method, u""));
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
  // A pair split between two text nodes has no form, whole or in pieces: the save refuses it, and
  // the forms refuse it for the same reason.
  s->AppendChild(doc->CreateTextNode(UString(1, char16_t(0xD83D))));
  s->AppendChild(doc->CreateTextNode(UString(1, char16_t(0xDE00))));
  const std::string why = "the text in element \"s\": it holds an unpaired surrogate U+D83D";
  ByteArray out;
  for (int how : {0, 1, 2}) {
    try {
      if (how == 0) doc->SaveToBuffer(out);
      else if (how == 1) XMLCanonicalizeDocument(*doc, xcmCanonComment);
      else XMLCanonicalizeDocument(*doc, xcmExclCanon, [](UStringView) {});
      ADD_FAILURE() << "written (" << how << ")";
    } catch (const EElXMLError& e) {
      EXPECT_EQ(std::string(e.what()), (how == 0 ? "Cannot save " : "Cannot canonicalize ") + why);
    }
  }
}

// A text a sink takes in pieces is checked unit by unit as a whole one is: a lone surrogate just
// before a piece's end is still refused.
TEST(XMLCanon, LoneSurrogateAtAPiecesEndIsRefused) {
  for (char16_t unit : {char16_t(0xD83D), char16_t(0xDE00)}) {
    auto doc = Load("<r/>");
    doc->GetDocumentElement()->AppendChild(doc->CreateTextNode(UString(65535, u'q') + UString(1, unit) + u"q"));
    EXPECT_THROW(XMLCanonicalizeDocument(*doc, xcmCanon, [](UStringView) {}), EElXMLError) << int(unit);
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
