// The canonical forms of the fixtures, whole and by Id, in every method, against libxml2; and the
// probe against xmllint.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/LibXml2C14N.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLDTD.h"
#include "tests/support/TestCases.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

namespace fs = std::filesystem;
using testsupport::LibXml2Mode;
using namespace ::selvaro::testsupport;

const fs::path kDir = fs::path(SELVARO_SOURCE_DIR) / "tests/xml/data/c14n";

TElXMLDOMElement* FindById(TElXMLDOMDocument& doc, const UString& id) {
  TElXMLDOMDocumentType* dt = doc.GetDocumentType();
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() == ELEMENT_NODE) {
      auto* e = static_cast<TElXMLDOMElement*>(n);
      for (size_t i = 0; i < e->Attributes().GetLength(); ++i) {
        auto* a = static_cast<TElXMLDOMAttr*>(e->Attributes().GetItem(i));
        UString name = a->GetNodeName();
        if ((name == u"Id" || name == u"ID" || name == u"id" || name == u"xml:id" ||
             XMLDeclaredAttributeType(dt, e->GetNodeName(), name) == u"ID") &&
            a->GetNodeValue() == id)
          return e;
      }
    }
  }
  return nullptr;
}

using testsupport::TestCase;
using testsupport::TestCaseTable;

// The fixtures, with the Ids and prefix list each is canonicalized for, in c14n.cases beside them.
std::vector<TestCase> Fixtures() {
  return TestCaseTable::Read(kDir / "c14n.cases", {"name", "file", "ids", "prefixes"}).RequireFilesIn("file", kDir).Rows();
}

struct Method {
  LibXml2Mode mode;
  bool comments;
  TElXMLCanonicalizationMethod ours;
};
const Method kMethods[] = {
    {LibXml2Mode::C14N10, false, xcmCanon},        {LibXml2Mode::C14N10, true, xcmCanonComment},
    {LibXml2Mode::C14N11, false, xcmCanon_v1_1},   {LibXml2Mode::C14N11, true, xcmCanonComment_v1_1},
    {LibXml2Mode::Exclusive, false, xcmExclCanon}, {LibXml2Mode::Exclusive, true, xcmExclCanonComment},
};

class XMLCanonOracleFixture : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLCanonOracleFixture, SameBytesAsLibxml2) {
  const TestCase& f = GetParam();
  SCOPED_TRACE(f.where);
  std::string text = ReadFileText(kDir / f["file"]);
  ASSERT_FALSE(text.empty()) << f["file"];
  std::vector<std::string> ids;
  std::istringstream words(f["ids"]);
  for (std::string id; words >> id;) ids.push_back(id);
  TElXMLDOMDocument doc;
  doc.LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  for (const Method& m : kMethods) {
    for (const std::string& list : {std::string(), f["prefixes"]}) {
      if (m.mode != LibXml2Mode::Exclusive && !list.empty()) continue;
      std::string whole = testsupport::LibXml2Canonicalize(text, m.mode, m.comments, "", list);
      EXPECT_EQ(ToUTF8(XMLCanonicalizeDocument(doc, m.ours, FromUTF8(list))), whole)
          << "method " << m.ours << " list '" << list << "'";
      for (const std::string& id : ids) {
        TElXMLDOMElement* e = FindById(doc, FromUTF8(id));
        ASSERT_NE(e, nullptr) << id;
        std::string expected = testsupport::LibXml2Canonicalize(text, m.mode, m.comments, id, list);
        EXPECT_EQ(ToUTF8(XMLCanonicalize(*e, m.ours, FromUTF8(list), xccSubtree)), expected)
            << "#" << id << " method " << m.ours << " list '" << list << "'";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XMLCanonOracleFixture, ::testing::ValuesIn(Fixtures()), testsupport::TestCaseName());

TEST(XMLCanonOracle, AnExternalParsedEntityLoadsButIsNeverExpanded) {
  TElXMLDOMDocument doc;
  doc.LoadFromFile((kDir / "c14n10-35-external-entity.xml").string());
  ASSERT_NE(doc.GetDocumentType(), nullptr);
  EXPECT_TRUE(doc.GetDocumentType()->HasEntity(u"ent2"));
  try {
    XMLCanonicalizeDocument(doc, xcmCanon);
    ADD_FAILURE() << "expanded an entity that was never read";
  } catch (const EElXMLError& e) {
    EXPECT_EQ(std::string(e.what()), "Entity reference &ent2; cannot be expanded");
  }
}

// Canonical XML has no form for a relative namespace URI: libxml2 fails the operation, and so
// do we, naming the URI; an absolute or empty one is canonicalized. A subtree (by Id) fails as
// well when the relative URI is declared above it, used there or not.
TEST(XMLCanonOracle, RelativeNamespaceURIsFailTheOperation) {
  struct Case {
    const char* text;
    const char* uri;  // the relative URI named; none: canonicalized as libxml2 does
    const char* id = "";  // the subtree canonicalized; empty: the whole document
  } cases[] = {
      {"<r xmlns=\"rel\"/>", "rel"},
      {"<r xmlns:p=\"../x\"><p:a/></r>", "../x"},
      {"<r><a xmlns:q=\"q\"/></r>", "q"},
      {"<r xmlns=\"urn:x\"><a xmlns=\"\" xmlns:p=\"http://h/p\"/></r>", nullptr},
      {"<r xmlns:p=\"rel/x\"><p:e Id=\"x\"/></r>", "rel/x", "x"},
      {"<r xmlns:p=\"rel/x\"><s><e Id=\"x\"/></s></r>", "rel/x", "x"},
      {"<r xmlns:p=\"http://h/p\"><s><p:e Id=\"x\"/></s></r>", nullptr, "x"},
  };
  const struct {
    TElXMLCanonicalizationMethod ours;
    LibXml2Mode theirs;
  } methods[] = {{xcmCanon, LibXml2Mode::C14N10}, {xcmCanon_v1_1, LibXml2Mode::C14N11}, {xcmExclCanon, LibXml2Mode::Exclusive}};
  for (const Case& c : cases) {
    for (const auto& m : methods) {
      SCOPED_TRACE(std::string(c.text) + " " + std::to_string(int(m.ours)));
      TElXMLDOMDocument doc;
      doc.LoadFromBuffer(testsupport::BytesOf(c.text));
      auto ours = [&] {
        return *c.id ? XMLCanonicalize(*FindById(doc, FromUTF8(c.id)), m.ours, u"") : XMLCanonicalizeDocument(doc, m.ours);
      };
      if (!c.uri) {
        EXPECT_EQ(ToUTF8(ours()), testsupport::LibXml2Canonicalize(c.text, m.theirs, false, c.id));
        continue;
      }
      EXPECT_THROW(testsupport::LibXml2Canonicalize(c.text, m.theirs, false, c.id), std::runtime_error);
      try {
        ours();
        ADD_FAILURE() << "canonicalized";
      } catch (const EElXMLError& e) {
        EXPECT_NE(std::string(e.what()).find("the namespace URI \"" + std::string(c.uri) + "\" is relative"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// A tree built in memory, with elements in namespaces nothing declares (one of them inside a
// subtree left out): every inclusive form is libxml2's form of the plain save, and the
// declarations the form needed stay in the tree, also where the form left the element out.
TEST(XMLCanonOracleExcluded, BuiltTreesAsTheirPlainSave) {
  for (const Method& m : kMethods) {
    if (m.mode == LibXml2Mode::Exclusive) continue;
    TElXMLDOMDocument doc;
    doc.LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>("<r xmlns:p='urn:p'><s Id='out'/></r>"), 36));
    TElXMLDOMElement* r = doc.GetDocumentElement();
    TElXMLDOMElement* kept = doc.CreateElementNS(u"urn:q", u"q:a");
    kept->SetAttributeNS(u"urn:z", u"z:k", u"v");
    r->AppendChild(kept);
    kept->AppendChild(doc.CreateElementNS(u"urn:p", u"p:b"));
    TElXMLDOMElement* left = doc.CreateElementNS(u"urn:w", u"w:c");
    r->GetFirstChild()->AppendChild(left);
    TElXMLDOMNode* excluded[] = {r->GetFirstChild()};
    const UString ours = XMLCanonicalizeDocument(doc, m.ours, UStringView(), excluded);
    EXPECT_EQ(left->GetAttribute(u"xmlns:w"), u"urn:w");
    EXPECT_EQ(kept->GetAttribute(u"xmlns:q"), u"urn:q");
    EXPECT_EQ(kept->GetAttribute(u"xmlns:z"), u"urn:z");
    doc.SetWriteBOM(false);
    ByteArray saved;
    doc.SaveToBuffer(saved);
    const std::string text(saved.begin(), saved.end());
    EXPECT_EQ(ToUTF8(ours), testsupport::LibXml2Canonicalize(text, m.mode, m.comments, "", "", {"out"})) << text;
  }
}

// The same tree in the exclusive forms, of the document and of an element by Id: each is libxml2's
// form of the plain save, and the tree is left as it was (no declaration added, no prefix moved).
TEST(XMLCanonOracleExcluded, ExclusiveFormsOfBuiltTreesLeaveThemAsTheyAre) {
  for (const Method& m : kMethods) {
    if (m.mode != LibXml2Mode::Exclusive) continue;
    for (const char* list : {"", "q #default"}) {
      TElXMLDOMDocument doc;
      doc.LoadFromBuffer(BytesOf("<r xmlns:p='urn:p'><s Id='s'/></r>"));
      TElXMLDOMElement* r = doc.GetDocumentElement();
      TElXMLDOMElement* a = doc.CreateElementNS(u"urn:q", u"q:a");
      a->SetAttributeNS(u"urn:z", u"z:k", u"v");
      a->SetAttributeNode(doc.CreateAttributeNS(u"urn:w", u"w"));
      r->GetFirstChild()->AppendChild(a);
      a->AppendChild(doc.CreateElementNS(u"urn:p", u"p:b"))->AppendChild(doc.CreateElementNS(u"urn:q", u"c"));
      auto shape = [&] {
        std::string out;
        for (TElXMLDOMNode* n = r; n; n = XMLNextInSubtree(n, r)) {
          if (n->GetNodeType() != ELEMENT_NODE) continue;
          auto* e = static_cast<TElXMLDOMElement*>(n);
          out += ToUTF8(e->GetNodeName()) + "{";
          for (size_t i = 0; i < e->Attributes().GetLength(); ++i)
            out += ToUTF8(e->Attributes().GetItem(i)->GetNodeName()) + " ";
          out += "}";
        }
        return out;
      };
      const std::string before = shape();
      const UString whole = XMLCanonicalizeDocument(doc, m.ours, FromUTF8(list));
      const UString byId = XMLCanonicalize(*FindById(doc, u"s"), m.ours, FromUTF8(list));
      EXPECT_EQ(shape(), before);
      doc.SetWriteBOM(false);
      ByteArray saved;
      doc.SaveToBuffer(saved);
      const std::string text(saved.begin(), saved.end());
      EXPECT_EQ(ToUTF8(whole), testsupport::LibXml2Canonicalize(text, m.mode, m.comments, "", list)) << text;
      EXPECT_EQ(ToUTF8(byId), testsupport::LibXml2Canonicalize(text, m.mode, m.comments, "s", list)) << text;
    }
  }
}

// The enveloped-signature node set: a document or subtree less the subtrees of the named elements,
// canonicalized where the nodes stand, against libxml2 given the same node set.
TEST(XMLCanonOracleExcluded, SubtreesLeftOutInPlaceAsLibxml2) {
  const char* file = "enveloped-signature.xml";
  std::string text = ReadFileText(kDir / file);
  ASSERT_FALSE(text.empty());
  TElXMLDOMDocument doc;
  doc.LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const UString before = XMLCanonicalizeDocument(doc, xcmCanonComment);
  const std::vector<std::vector<std::string>> exclusions = {{"sig"}, {"sig", "sig2"}, {"part"}, {"doc"}};
  for (const auto& excludedIds : exclusions) {
    std::vector<TElXMLDOMNode*> excluded;
    for (const auto& x : excludedIds) excluded.push_back(FindById(doc, FromUTF8(x)));
    for (const Method& m : kMethods) {
      for (const char* list : {"", "ds #default"}) {
        if (m.mode != LibXml2Mode::Exclusive && *list) continue;
        for (const char* id : {"", "doc", "part", "props"}) {
          std::string expected = testsupport::LibXml2Canonicalize(text, m.mode, m.comments, id, list, excludedIds);
          UString ours = *id ? XMLCanonicalize(*FindById(doc, FromUTF8(id)), m.ours, FromUTF8(list),
                                               xccSubtree, excluded)
                             : XMLCanonicalizeDocument(doc, m.ours, FromUTF8(list), excluded);
          EXPECT_EQ(ToUTF8(ours), expected) << "#" << id << " without " << excludedIds.size() << " from "
                                          << excludedIds[0] << ", method " << int(m.ours) << " list '" << list << "'";
          if (excludedIds[0] == "sig") {
            EXPECT_EQ(expected.find("SignedInfo"), std::string::npos);
          }
          // The document element named with the whole document as context gives the document's
          // form, which keeps what stands around an excluded document element.
          if (std::string(id) == "doc") {
            EXPECT_EQ(ToUTF8(XMLCanonicalize(*doc.GetDocumentElement(), m.ours, FromUTF8(list), xccWholeDocument, excluded)),
                      testsupport::LibXml2Canonicalize(text, m.mode, m.comments, "", list, excludedIds));
          }
        }
      }
    }
  }
  // The tree was canonicalized where it stands, not changed.
  EXPECT_EQ(XMLCanonicalizeDocument(doc, xcmCanonComment), before);
  EXPECT_NE(ToUTF8(before).find("SignedInfo"), std::string::npos);
}

TEST(XMLCanonProbe, WholeDocumentsMatchXmllint) {
  const char* files[] = {"c14n10-32-whitespace.xml", "c14n10-33-tags.xml", "c14n10-34-chars.xml",
                         "exc-2-apex-context.xml", "ns-order-codepoints.xml"};
  for (const char* f : files) {
    std::string path = std::string("'").append((kDir / f).string()).append("'");
    ToolResult ours = RunShell(std::string(SELVARO_PROBE) + " c14n --comments " + path);
    ToolResult lint = RunShell("xmllint --nonet --c14n " + path + " 2>/dev/null");
    ASSERT_EQ(ours.status, 0) << f;
    ASSERT_EQ(lint.status, 0) << f;
    EXPECT_EQ(ours.out, lint.out) << f;
    ours = RunShell(std::string(SELVARO_PROBE) + " c14n --exclusive --comments " + path);
    lint = RunShell("xmllint --nonet --exc-c14n " + path + " 2>/dev/null");
    EXPECT_EQ(ours.out, lint.out) << f;
  }
}

TEST(XMLCanonProbe, SubtreeByIdAndErrors) {
  std::string path = std::string("'").append((kDir / "exc-1-unused-ns.xml").string()).append("'");
  ToolResult ours = RunShell(std::string(SELVARO_PROBE) + " c14n --exclusive --id elem2 " + path);
  ASSERT_EQ(ours.status, 0);
  EXPECT_EQ(ours.out, testsupport::LibXml2Canonicalize(ReadFileText(kDir / "exc-1-unused-ns.xml"), LibXml2Mode::Exclusive,
                                                   false, "elem2"));
  EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " c14n --id nosuch " + path + " 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " c14n 2>/dev/null").status, 2);
}

}  // namespace
}  // namespace selvaro
