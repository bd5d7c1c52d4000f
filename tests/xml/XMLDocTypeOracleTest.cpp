// Documents with a document type declaration against libxml2: each canonicalizes as libxml2
// does (inclusive and exclusive, the whole document and a subtree) and saves to a document that
// loads again, in ours and in xmllint, with the same canonical forms; or both refuse it as not
// well-formed.
#include <gtest/gtest.h>

#include <cstring>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLCanon.h"
#include "tests/support/LibXml2C14N.h"

namespace selvaro {
namespace {

using testsupport::LibXml2Canonicalize;
using testsupport::LibXml2Mode;
using xmltest::Load;
using xmltest::Utf8;

enum class Expect {
  Same,      // libxml2's canonical forms, and a save that loads again to them
  Lenient,   // libxml2 refuses what we read on purpose: the save still loads again to ours
  Refused,   // not well-formed: both refuse it, ours with this message
};

struct DocTypeCase {
  const char* what;
  const char* text;
  Expect expect;
  // Refused: part of our message. Otherwise the saved text when it differs from the input.
  const char* detail = nullptr;
  // The Id of an element whose subtree is compared too.
  const char* id = nullptr;
};

const DocTypeCase kCases[] = {
    // The internal subset is saved as it stood: what a reference brought in stays out of it.
    {"a parameter entity inside a declaration", "<!DOCTYPE d [<!ENTITY % t 'CDATA'><!ATTLIST d a %t; #IMPLIED>]><d/>",
     Expect::Lenient},
    {"a parameter entity between declarations", "<!DOCTYPE d [<!ENTITY % t '<!ENTITY e \"x\">'>%t;]><d>&e;</d>",
     Expect::Same},
    // External identifiers: the system literal always follows PUBLIC, each literal in a quote
    // it does not hold, and an empty SYSTEM literal is kept.
    {"an empty system literal after PUBLIC", "<!DOCTYPE d PUBLIC \"p\" \"\"><d/>", Expect::Same},
    {"a system literal holding a double quote", "<!DOCTYPE d PUBLIC 'p' 'x\"y'><d/>", Expect::Same,
     "<!DOCTYPE d PUBLIC \"p\" 'x\"y'><d/>"},
    {"a public literal holding an apostrophe", "<!DOCTYPE d PUBLIC \"it's\" 's'><d/>", Expect::Same,
     "<!DOCTYPE d PUBLIC \"it's\" \"s\"><d/>"},
    {"an empty SYSTEM literal", "<!DOCTYPE d SYSTEM \"\"><d/>", Expect::Same},
    {"an empty public literal", "<!DOCTYPE d PUBLIC '' \"s\"><d/>", Expect::Same, "<!DOCTYPE d PUBLIC \"\" \"s\"><d/>"},
    // A defaulted namespace declaration is one like a written one.
    {"a written declaration beats the default",
     "<!DOCTYPE b [<!ATTLIST a xmlns CDATA \"urn:d\">]><b xmlns=\"urn:x\"><a xmlns=\"urn:x\" Id=\"i\"><c/></a></b>",
     Expect::Same, nullptr, "i"},
    {"the default gives the element and its children a namespace",
     "<!DOCTYPE a [<!ATTLIST a xmlns CDATA \"urn:d\">]><a><c/></a>", Expect::Same},
    {"a defaulted namespace on a subtree",
     "<!DOCTYPE r [<!ATTLIST a xmlns CDATA \"urn:d\">]><r><a Id=\"i\"><c/></a></r>", Expect::Same, nullptr, "i"},
    {"a defaulted prefix from an ancestor",
     "<!DOCTYPE r [<!ATTLIST r xmlns:p CDATA \"urn:p\">]><r><p:a Id=\"i\" p:x=\"1\"/></r>", Expect::Same, nullptr, "i"},
    // The element's own defaulted declaration binds its defaulted attribute's prefix, also in
    // the exclusive form.
    {"an element's defaulted declaration of its attribute's prefix",
     "<!DOCTYPE a [<!ATTLIST c xmlns:p CDATA \"urn:d\" p:x CDATA \"1\">]><a xmlns:p=\"urn:q\"><c Id=\"i\"/></a>",
     Expect::Same, nullptr, "i"},
    {"the same, the attribute declared first",
     "<!DOCTYPE a [<!ATTLIST c p:x CDATA \"1\" xmlns:p CDATA \"urn:d\">]><a xmlns:p=\"urn:q\"><c Id=\"i\"/></a>",
     Expect::Same, nullptr, "i"},
    {"a defaulted empty declaration undeclares",
     "<!DOCTYPE b [<!ATTLIST a xmlns CDATA \"\">]><b xmlns=\"urn:x\"><a><c/></a></b>", Expect::Same},
    {"a default through an entity", "<!DOCTYPE a [<!ENTITY u \"urn:e\"><!ATTLIST a xmlns CDATA \"&u;\">]><a/>",
     Expect::Same},
    // The first declaration of an attribute binds.
    {"a later default after one without", "<!DOCTYPE b [<!ATTLIST b x CDATA #IMPLIED><!ATTLIST b x CDATA \"d\">]><b/>",
     Expect::Same},
    {"a later default after another",
     "<!DOCTYPE b [<!ATTLIST b x CDATA \"1\"><!ATTLIST b x CDATA \"2\" y CDATA \"3\">]><b/>", Expect::Same},
    {"a later namespace default",
     "<!DOCTYPE a [<!ATTLIST a xmlns CDATA \"urn:1\"><!ATTLIST a xmlns CDATA \"urn:2\">]><a/>", Expect::Same},
    // Declarations a reference between declarations brings in are read.
    {"an attribute list from a parameter entity", "<!DOCTYPE d [<!ENTITY % t '<!ATTLIST d y CDATA \"v\">'>%t;]><d/>",
     Expect::Same},
    {"character references in the entity's text",
     "<!DOCTYPE d [<!ENTITY % t \"<!ENTITY e &#34;x&#34;>\"> %t;]><d>&e;</d>", Expect::Same},
    {"comments, instructions and a second reference",
     "<!DOCTYPE a [<!ENTITY % t '<!ENTITY e \"x\"> <!-- c --> <?p x?>'> %t; %t;]><a>&e;</a>", Expect::Same},
    {"an external parameter entity is not read",
     "<!DOCTYPE a [<!ENTITY % x SYSTEM \"x.dtd\"> %x; <!ENTITY e \"v\">]><a>&e;</a>", Expect::Same},
    {"a declaration that leaves the entity's text",
     "<!DOCTYPE a [<!ENTITY % t '<!ATTLIST a b CDATA \"1\"'> %t; >]><a/>", Expect::Refused,
     "a declaration must end in the parameter entity it starts in"},
    {"the subset's end in an entity's text", "<!DOCTYPE a [<!ENTITY % t ']>'>%t;<a/>", Expect::Refused,
     "TElXMLDOMDocumentType: invalid DTD node"},
    {"an entity that refers to itself", "<!DOCTYPE a [<!ENTITY % t '%t;'> %t;]><a/>", Expect::Refused,
     "parameter-entity name recursive use detected"},
    // The entity-declared rules.
    {"a standalone document refers to an undeclared entity",
     "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE a SYSTEM \"a.dtd\"><a>&u;</a>", Expect::Refused,
     "undefined entity [u]"},
    {"a standalone document with a parameter-entity reference",
     "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE a [<!ENTITY % pe \"<!ENTITY e 'x'>\"> %pe;]><a>&u;</a>",
     Expect::Refused, "undefined entity [u]"},
    {"a parameter entity declared but never referenced",
     "<!DOCTYPE a [<!ENTITY % pe \"<!ENTITY e 'x'>\">]><a>&u;</a>", Expect::Refused, "undefined entity [u]"},
    {"a standalone document with the entity declared",
     "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE a [<!ENTITY u \"x\">]><a>&u;</a>", Expect::Same,
     "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><!DOCTYPE a [<!ENTITY u \"x\">]><a>&u;</a>"},
    {"an external entity in an attribute value", "<!DOCTYPE a [<!ENTITY e SYSTEM \"e.xml\">]><a v=\"&e;\"/>",
     Expect::Refused, "external entity in an attribute value [e]"},
    {"an external entity in a default value", "<!DOCTYPE a [<!ENTITY e SYSTEM \"e.xml\"><!ATTLIST a v CDATA \"&e;\">]><a/>",
     Expect::Refused, "external entity in an attribute value [e]"},
    {"a default value refers to an entity declared after it",
     "<!DOCTYPE a [<!ATTLIST a v CDATA \"&e;\"><!ENTITY e \"x\">]><a/>", Expect::Refused, "undefined entity [e]"},
    {"an unparsed entity in an attribute value",
     "<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY e SYSTEM \"e.gif\" NDATA n>]><a v=\"&e;\"/>", Expect::Refused,
     "external entity in an attribute value [e]"},
    {"an unparsed entity in content",
     "<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY e SYSTEM \"e.gif\" NDATA n>]><a>&e;</a>", Expect::Refused,
     "unparsed entity in content [e]"},
};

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

TEST(XMLDocTypeOracle, CanonicalizesSavesAndRefusesAsLibxml2) {
  if (testsupport::RunShell("command -v xmllint >/dev/null 2>&1").status != 0) GTEST_SKIP() << "xmllint missing";
  for (const DocTypeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.expect == Expect::Refused) {
      std::string msg = xmltest::ParseError(c.text);
      EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
      EXPECT_THROW(LibXml2Canonicalize(c.text, LibXml2Mode::C14N10, false, ""), std::runtime_error);
      continue;
    }
    std::unique_ptr<TElXMLDOMDocument> doc;
    try {
      doc = Load(c.text);
    } catch (const EElXMLError& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    const std::vector<std::string> ours = OurForms(*doc, c.id);
    if (c.expect == Expect::Same) {
      EXPECT_EQ(ours, TheirForms(c.text, c.id));
    }
    const std::string saved = xmltest::Save(*doc);
    EXPECT_EQ(saved, c.detail ? c.detail : c.text);
    std::unique_ptr<TElXMLDOMDocument> back;
    if (c.expect == Expect::Same) {
      back = xmltest::ExpectReadsBackEverywhere(saved);
      EXPECT_EQ(TheirForms(saved, c.id), TheirForms(c.text, c.id));
    } else {
      back = std::make_unique<TElXMLDOMDocument>();
      EXPECT_NO_THROW(back->LoadFromBuffer(xmltest::BytesOf(saved))) << saved;
    }
    EXPECT_EQ(OurForms(*back, c.id), ours);
  }
}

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
