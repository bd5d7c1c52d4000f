/*
 * Checks the XML constants on two fronts: which spellings of a standard's URI count as that
 * standard, and how canonicalization method values and their URIs convert into each other. The
 * first test compares strings against shared version objects, the second runs a table from URI to
 * method and then takes each method out to its URI and back. Neither test changes state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include "security/xml/SBXMLDefs.h"

namespace selvaro {
namespace {

TEST(XMLDefs, VersionURIAcceptsEverySpellingOfItsStandard) {
  const auto& c14n = xmlCanonicalization();
  EXPECT_TRUE(c14n.IsEqual(u"http://www.w3.org/TR/2001/REC-xml-c14n-20010315"));
  EXPECT_TRUE(c14n.IsEqual(u"http://www.w3.org/TR/xml-c14n"));
  EXPECT_TRUE(c14n.IsEqual(u"http://www.w3.org/TR/2000/CR-xml-c14n-20001026#"));
  // One trailing number sign is tolerated, as the line above shows, but only one is taken off
  // before comparing.
  EXPECT_FALSE(c14n.IsEqual(u"http://www.w3.org/TR/2000/CR-xml-c14n-20001026##"));
  EXPECT_FALSE(c14n.IsEqual(u""));
  EXPECT_FALSE(c14n.IsEqual(u"http://www.w3.org/tr/xml-c14n"));  // case-sensitive

  const auto& withComments = xmlCanonicalizationWithComments();
  EXPECT_EQ(withComments.GetDefaultVersion(), u"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments");
  EXPECT_TRUE(withComments.IsEqual(u"http://www.w3.org/TR/xml-c14n#WithComments"));
  // The suffix alone is no match: it counts only after a known base URI.
  EXPECT_FALSE(withComments.IsEqual(u"#WithComments"));
  EXPECT_FALSE(withComments.IsEqual(u"http://www.w3.org/TR/xml-c14n"));

  // The exclusive default ends in "#": the derived form carries one number sign only.
  EXPECT_EQ(xmlCanonicalizationExclWithComments().GetDefaultVersion(),
            u"http://www.w3.org/2001/10/xml-exc-c14n#WithComments");
  EXPECT_TRUE(xmlSignature().IsEqual(u"http://www.ietf.org/rfc/rfc3275.txt"));
}

TEST(XMLDefs, CanonicalizationURIsMapBothWays) {
  struct Case {
    const char16_t* uri;
    TElXMLCanonicalizationMethod method;
  } cases[] = {
      {u"", xcmCanon},
      {u"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", xcmCanon},
      {u"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", xcmCanonComment},
      {u"http://www.w3.org/2001/10/xml-exc-c14n", xcmExclCanon},
      {u"http://www.w3.org/2001/10/xml-exc-c14n#", xcmExclCanon},
      {u"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", xcmExclCanonComment},
      {u"http://www.w3.org/2006/12/xml-c14n11", xcmCanon_v1_1},
      {u"http://www.w3.org/2006/12/xml-c14n11#WithComments", xcmCanonComment_v1_1},
      {u"http://www.w3.org/2000/09/xmldsig#minimal", xcmMinCanon},
  };
  // The empty URI selects xcmCanon, so a missing algorithm name is not an error here, unlike the
  // unknown URI below.
  for (const auto& c : cases) EXPECT_EQ(URIToCanonicalizationMethod(c.uri), c.method);
  for (auto m : {xcmCanon, xcmCanonComment, xcmExclCanon, xcmExclCanonComment, xcmMinCanon, xcmCanon_v1_1,
                 xcmCanonComment_v1_1})
    EXPECT_EQ(URIToCanonicalizationMethod(CanonicalizationMethodToURI(m)), m);

  try {
    URIToCanonicalizationMethod(u"http://example.com/c14n");
    FAIL();
  } catch (const EElXMLSecurityError& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_BAD_CANON_METHOD);
    EXPECT_STREQ(e.what(), "Bad canonicalization method.");
  }
  EXPECT_THROW(CanonicalizationMethodToURI(xcmNone), EElXMLSecurityError);
  // The cast makes a value that has no URI, which must throw rather than give back an empty
  // string.
  EXPECT_THROW(CanonicalizationMethodToURI(TElXMLCanonicalizationMethod(9)), EElXMLSecurityError);
}

}  // namespace
}  // namespace selvaro
