// Documents with a document type declaration against libxml2: each canonicalizes as libxml2
// does (inclusive and exclusive, the whole document and a subtree) and saves to a document that
// loads again, in ours and in xmllint, with the same canonical forms; or both refuse it as not
// well-formed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLCanon.h"
#include "tests/support/LibXml2C14N.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

using testsupport::LibXml2Canonicalize;
using testsupport::LibXml2Mode;
using xmltest::Load;
using xmltest::Utf8;

using testsupport::TestCase;
using testsupport::TestCaseTable;

// The documents and what each is expected to do, in data/doctype.cases.
std::vector<TestCase> Cases() {
  return TestCaseTable::Read(std::filesystem::path(SELVARO_SOURCE_DIR) / "tests/xml/data/doctype.cases",
                             {"name", "document", "expect", "id", "saved", "message"})
      .RequireOneOf("expect", {"same", "lenient", "refused"})
      .Rows();
}

TElXMLDOMElement* ById(TElXMLDOMDocument& doc, UStringView id) {
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root))
    if (n->GetNodeType() == ELEMENT_NODE && static_cast<TElXMLDOMElement*>(n)->GetAttribute(u"Id") == id)
      return static_cast<TElXMLDOMElement*>(n);
  return nullptr;
}

struct Form {
  TElXMLCanonicalizationMethod ours;
  LibXml2Mode theirs;
  bool comments;
};
constexpr Form kForms[] = {{xcmCanonComment, LibXml2Mode::C14N10, true},
                           {xcmCanon, LibXml2Mode::C14N10, false},
                           {xcmExclCanonComment, LibXml2Mode::Exclusive, true}};

// Our canonical forms of the document and, with an id, of that subtree.
std::vector<std::string> OurForms(TElXMLDOMDocument& doc, const char* id) {
  std::vector<std::string> out;
  for (const Form& f : kForms) {
    out.push_back(Utf8(XMLCanonicalizeDocument(doc, f.ours)));
    if (!id) continue;
    TElXMLDOMElement* e = ById(doc, UString(id, id + std::strlen(id)));
    EXPECT_NE(e, nullptr);
    out.push_back(e ? Utf8(XMLCanonicalize(*e, f.ours, UStringView())) : std::string());
  }
  return out;
}

// libxml2's forms; a document it refuses gives that as its form, which no form equals.
std::vector<std::string> TheirForms(const std::string& text, const char* id) {
  std::vector<std::string> out;
  auto form = [&](const Form& f, const char* subtree) {
    try {
      return LibXml2Canonicalize(text, f.theirs, f.comments, subtree);
    } catch (const std::runtime_error& e) {
      return std::string("(") + e.what() + ")";
    }
  };
  for (const Form& f : kForms) {
    out.push_back(form(f, ""));
    if (id) out.push_back(form(f, id));
  }
  return out;
}

class XMLDocTypeOracleCase : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLDocTypeOracleCase, CanonicalizesSavesAndRefusesAsLibxml2) {
  if (testsupport::RunShell("command -v xmllint >/dev/null 2>&1").status != 0) GTEST_SKIP() << "xmllint missing";
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  const std::string& text = c["document"];
  const char* id = c["id"].empty() ? nullptr : c["id"].c_str();
  if (c["expect"] == "refused") {
    ASSERT_FALSE(c["message"].empty());
    std::string msg = xmltest::ParseError(text);
    EXPECT_NE(msg.find(c["message"]), std::string::npos) << msg;
    EXPECT_THROW(LibXml2Canonicalize(text, LibXml2Mode::C14N10, false, ""), std::runtime_error);
    return;
  }
  ASSERT_TRUE(c["message"].empty()) << "only a refused document has a message";
  std::unique_ptr<TElXMLDOMDocument> doc;
  try {
    doc = Load(text);
  } catch (const EElXMLError& e) {
    FAIL() << "refused: " << e.what();
  }
  const std::vector<std::string> ours = OurForms(*doc, id);
  const bool same = c["expect"] == "same";
  if (same) {
    EXPECT_EQ(ours, TheirForms(text, id));
  }
  const std::string saved = xmltest::Save(*doc);
  EXPECT_EQ(saved, c["saved"].empty() ? text : c["saved"]);
  std::unique_ptr<TElXMLDOMDocument> back;
  if (same) {
    back = xmltest::ExpectReadsBackEverywhere(saved);
    EXPECT_EQ(TheirForms(saved, id), TheirForms(text, id));
  } else {
    back = std::make_unique<TElXMLDOMDocument>();
    EXPECT_NO_THROW(back->LoadFromBuffer(xmltest::BytesOf(saved))) << saved;
  }
  EXPECT_EQ(OurForms(*back, id), ours);
}

INSTANTIATE_TEST_SUITE_P(Documents, XMLDocTypeOracleCase, ::testing::ValuesIn(Cases()), testsupport::TestCaseName());

// An empty SYSTEM literal still names an external subset, which may declare what the document
// refers to; a document that says it stands alone may not rely on it.
TEST(XMLDocTypeOracle, AnEmptySystemLiteralNamesAnExternalSubset) {
  std::unique_ptr<TElXMLDOMDocument> doc;
  ASSERT_NO_THROW(doc = Load("<!DOCTYPE d SYSTEM \"\"><d>&u;</d>"));
  EXPECT_TRUE(doc->GetDocumentType()->HasExternalSubset());
  EXPECT_EQ(xmltest::Save(*doc), "<!DOCTYPE d SYSTEM \"\"><d>&u;</d>");
  std::string msg = xmltest::ParseError("<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE d SYSTEM \"\"><d>&u;</d>");
  EXPECT_NE(msg.find("undefined entity [u]"), std::string::npos) << msg;
}

}  // namespace
}  // namespace selvaro
