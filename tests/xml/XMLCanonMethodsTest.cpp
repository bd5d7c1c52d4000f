// The table of canonicalization methods: every URI names one row only, and what a row says of
// its method (exclusive, comments, 1.1) is what the method does, against libxml2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "tests/support/LibXml2C14N.h"
#include "XmlTestUtil.h"

namespace selvaro {
namespace {

using testsupport::LibXml2Mode;

// Every spelling a URI family accepts: its own, or its base's followed by its anchor.
std::vector<UString> Spellings(const TElVersionURI& family) {
  std::vector<UString> out;
  if (const TElVersionURI* base = family.GetBaseURI()) {
    for (const UString& b : Spellings(*base)) out.push_back(b + family.GetAnchor());
    out.push_back(family.GetDefaultVersion());
    return out;
  }
  out = family.GetVersions();
  out.push_back(family.GetDefaultVersion());
  out.push_back(family.GetLatestVersion());
  return out;
}

TEST(XMLCanonMethods, EachURINamesOneRowAndMapsBack) {
  for (const TElXMLCanonMethodInfo& row : XMLCanonMethods()) {
    SCOPED_TRACE(row.Name);
    if (!row.URI) {
      EXPECT_THROW(CanonicalizationMethodToURI(row.Method), EElXMLSecurityError);
      continue;
    }
    EXPECT_EQ(CanonicalizationMethodToURI(row.Method), row.URI().GetDefaultVersion());
    for (const UString& uri : Spellings(row.URI())) {
      SCOPED_TRACE(ToUTF8(uri));
      int naming = 0;
      for (const TElXMLCanonMethodInfo& other : XMLCanonMethods()) naming += other.URI && other.URI().IsEqual(uri);
      EXPECT_EQ(naming, 1);
      EXPECT_EQ(XMLCanonMethodOfURI(uri), &row);
      EXPECT_EQ(URIToCanonicalizationMethod(uri), row.Method);
    }
  }
  EXPECT_EQ(XMLCanonMethodOfURI(u""), nullptr);
  EXPECT_EQ(XMLCanonMethodOfURI(u"http://www.w3.org/TR/xml-c14n#withcomments"), nullptr);
  EXPECT_EQ(&XMLCanonMethodInfo(TElXMLCanonicalizationMethod(200)), &XMLCanonMethodInfo(xcmNone));
}

TEST(XMLCanonMethods, WithoutCommentsIsTheSameMethodLessComments) {
  for (const TElXMLCanonMethodInfo& row : XMLCanonMethods()) {
    SCOPED_TRACE(row.Name);
    const TElXMLCanonMethodInfo& less = XMLCanonMethodInfo(row.WithoutComments);
    EXPECT_EQ(less.Canonical, row.Canonical);
    if (!row.Canonical) {
      EXPECT_EQ(less.Method, row.Method);
      continue;
    }
    EXPECT_FALSE(less.Comments);
    EXPECT_EQ(less.Exclusive, row.Exclusive);
    EXPECT_EQ(less.V1_1, row.V1_1);
  }
}

// Tells the methods apart: comments inside and around the root, a namespace the subtree does
// not use (exclusive forms drop it unless listed), and inherited xml:base (1.1 joins it).
constexpr const char* kDocument =
    "<?xml version=\"1.0\"?>\n"
    "<!-- before -->\n"
    "<doc xmlns=\"urn:d\" xmlns:u=\"urn:unused\" xmlns:p=\"urn:p\" xml:lang=\"tr\" xml:base=\"http://example.org/a/\">\n"
    "  <p:item Id=\"i1\" z=\"2\" a=\"1\" p:q=\"&#xD;x\" xml:base=\"b/\">\n"
    "    <!-- inside -->\n"
    "    <inner xml:space=\"preserve\">text<?pi data?></inner>\n"
    "  </p:item>\n"
    "</doc>\n"
    "<!-- after -->\n";

LibXml2Mode ModeOf(const TElXMLCanonMethodInfo& row) {
  return row.Exclusive ? LibXml2Mode::Exclusive : row.V1_1 ? LibXml2Mode::C14N11 : LibXml2Mode::C14N10;
}

TEST(XMLCanonMethods, EachCanonicalRowCanonicalizesAsLibxml2) {
  for (const TElXMLCanonMethodInfo& row : XMLCanonMethods()) {
    SCOPED_TRACE(row.Name);
    auto doc = xmltest::Load(kDocument);
    TElXMLDOMElement* item = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild()->GetNextSibling());
    ASSERT_EQ(item->GetAttribute(u"Id"), u"i1");
    if (!row.Canonical) {
      EXPECT_THROW(XMLCanonicalizeDocument(*doc, row.Method), EElXMLError);
      continue;
    }
    for (const char* list : {"", "u"}) {
      if (*list && !row.Exclusive) continue;
      SCOPED_TRACE(list);
      const std::string whole = testsupport::LibXml2Canonicalize(kDocument, ModeOf(row), row.Comments, "", list);
      const std::string subtree = testsupport::LibXml2Canonicalize(kDocument, ModeOf(row), row.Comments, "i1", list);
      EXPECT_EQ(ToUTF8(XMLCanonicalizeDocument(*doc, row.Method, FromUTF8(list))), whole);
      EXPECT_EQ(ToUTF8(XMLCanonicalize(*item, row.Method, FromUTF8(list))), subtree);
    }
    // The writer's canonical save of the whole document writes start tags in place, as the
    // inclusive forms do.
    if (row.Exclusive) continue;
    ByteArray saved;
    doc->SetWriteBOM(false);
    doc->SaveToBuffer(saved, row.Method);
    EXPECT_EQ(testsupport::TextOf(saved), testsupport::LibXml2Canonicalize(kDocument, ModeOf(row), row.Comments, ""));
  }
}

}  // namespace
}  // namespace selvaro
