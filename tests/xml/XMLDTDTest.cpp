// Document type declarations: what the reader keeps, what it refuses, and the cap on entity
// expansion.
#include <gtest/gtest.h>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLDTD.h"
#include "security/xml/SBXMLParser.h"

namespace selvaro {
namespace {

using xmltest::Load;
using xmltest::ParseError;

// One document carries many kinds of declaration, so the checks below also show that a declaration
// does not disturb the ones after it. The assertions read the document type's fields directly, and
// pointers are asserted non-null before use.
TEST(XMLDTD, KeepsNameIdentifiersSubsetEntitiesNotationsAndDefaults) {
  auto doc = Load(
      "<!DOCTYPE a PUBLIC \"-//X//Y\" \"a.dtd\" [\n"
      "<!-- c ]> -->\n"
      "<!ENTITY e \"one\">\n"
      "<!ENTITY e \"two\">\n"
      "<!ENTITY % pe 'CDATA'>\n"
      "<!ENTITY pic SYSTEM \"p.gif\" NDATA gif>\n"
      "<!NOTATION gif PUBLIC \"-//G\">\n"
      "<!ELEMENT a (b|c)*>\n"
      "<!ELEMENT b (#PCDATA|c)*>\n"
      "<!ELEMENT c ((b,c?)+|EMPTY2)>\n"
      "<!ATTLIST a x %pe; \"1\" y ID #IMPLIED z (p|q) #FIXED 'q'>\n"
      "<?pi in subset?>\n"
      "]><a/>");
  TElXMLDOMDocumentType* dt = doc->GetDocumentType();
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(dt->fNodeName, u"a");
  EXPECT_EQ(dt->fPublicID, u"-//X//Y");
  EXPECT_EQ(dt->fSystemID, u"a.dtd");
  // The subset text runs to the "]>" that closes it, not to the one inside the comment.
  EXPECT_EQ(dt->fInternalSubset.substr(0, 13), u"\n<!-- c ]> --");
  // The 17 characters are the processing instruction's 16 and the newline after it. Blanks before
  // the closing "]" belong to the kept text.
  EXPECT_EQ(dt->fInternalSubset.substr(dt->fInternalSubset.size() - 17), u"<?pi in subset?>\n");
  EXPECT_EQ(dt->LookupEntityByRef(u"e"), u"one");  // the first declaration binds
  // The cast is unchecked, so it relies on this map holding entity nodes. A missing name must give
  // null, which the assertion catches before the fields are read.
  auto* ent = static_cast<TElXMLDOMEntity*>(dt->GetEntities()->GetNamedItem(u"pic"));
  ASSERT_NE(ent, nullptr);
  EXPECT_EQ(ent->fSystemID, u"p.gif");
  EXPECT_EQ(ent->fNotationName, u"gif");
  auto* nota = static_cast<TElXMLDOMNotation*>(dt->GetNotations()->GetNamedItem(u"gif"));
  ASSERT_NE(nota, nullptr);
  EXPECT_EQ(nota->fPublicID, u"-//G");
  // Three attributes are declared but only two have defaults: y is #IMPLIED and leaves no entry,
  // while a #FIXED value counts as a default. Entries keep declaration order, with the attribute
  // name in s2 and the value in s3.
  ASSERT_EQ(dt->fDefAttrs.size(), 2u);
  EXPECT_EQ(dt->fDefAttrs[0].s2, u"x");
  EXPECT_EQ(dt->fDefAttrs[0].s3, u"1");
  EXPECT_EQ(dt->fDefAttrs[1].s2, u"z");
  EXPECT_EQ(XMLDeclaredAttributeType(dt, u"a", u"x"), u"CDATA");  // through the parameter entity
  EXPECT_EQ(XMLDeclaredAttributeType(dt, u"a", u"y"), u"ID");
  EXPECT_EQ(XMLDeclaredAttributeType(dt, u"a", u"z"), u"(p|q)");
  // Element b has no attribute list. The y declared for element a must not leak to it, and an
  // undeclared attribute reports CDATA.
  EXPECT_EQ(XMLDeclaredAttributeType(dt, u"b", u"y"), u"CDATA");
}

// The same tree is written in two ways. The plain save gives back the input text, with the default
// b left out of the start tag. Canonical output drops the declaration, so what it supplied has to
// appear in the text: b="1" is added and &e; becomes x.
TEST(XMLDTD, PlainSaveKeepsReferencesAndDeclarationCanonicalExpands) {
  auto doc = Load("<!DOCTYPE a [<!ENTITY e \"x\"><!ATTLIST a b CDATA \"1\">]><a>&e;</a>");
  EXPECT_EQ(xmltest::Save(*doc), "<!DOCTYPE a [<!ENTITY e \"x\"><!ATTLIST a b CDATA \"1\">]><a>&e;</a>");
  EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), u"<a b=\"1\">x</a>");
}

// The message is a fragment to be found anywhere in the error text, so a case need not spell out
// the position or other details around it.
struct BadDTD {
  const char* text;
  const char* message;
};

// Cases are matched on their message, so a document refused for a different reason still fails the
// test. References such as &#0;, &#x8;, &#xD800;, &#x110000; and &#xFFFE; are well spelled but
// name no XML character, and they get the same message as a bare "&". The two entities p and q
// name each other, so following %p; leads to %q; and back.
TEST(XMLDTD, RefusesMalformedDeclarations) {
  const BadDTD cases[] = {
      {"<!DOCTYPE a [<!ENTITY e>]><a/>", "TElXMLDOMDocumentType: external or public ID expected"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM>]><a/>", "quotes missed"},
      {"<!DOCTYPE a [<!ENTITY % p ' %q;'><!ENTITY % q 'x %p;'><!ATTLIST a %p; CDATA #IMPLIED>]><a/>",
       "TElXMLDOMDocumentType: parameter-entity name recursive use detected"},
      {"<!DOCTYPE a><!DOCTYPE a><a/>", "TElXMLDOMDocument: duplicate DTD"},
      {"<a/><!DOCTYPE a>", "TElXMLDOMDocument: DTD after the root element"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&f;</a>", "undefined entity [f]"},
      {"<!DOCTYPE [<!ENTITY e \"x\">]><a/>", "TElXMLDOMDocument: DTD parsing error"},
      {"<!DOCTYPE a !><a/>", "TElXMLDOMDocumentType: invalid DTD signature [1]"},
      {"<!DOCTYPE a [<!ELEMENT a FOO>]><a/>", "TElXMLDOMDocumentType: Invalid content specification"},
      {"<!DOCTYPE a [<!ELEMENT a (b,c|d)>]><a/>", "TElXMLDOMDocumentType: \"|\" or \",\" expected"},
      {"<!DOCTYPE a [<!ELEMENT a (#PCDATA b)*>]><a/>", "TElXMLDOMDocumentType: '|' expected"},
      {"<!DOCTYPE a [<!ELEMENT a (#PCDATA)+>]><a/>", "got unexpected string instead of '>'"},
      {"<!DOCTYPE a [<!ELEMENT a (#PCDATA)?>]><a/>", "got unexpected string instead of '>'"},
      {"<!DOCTYPE a [<!ATTLIST a b FOO #IMPLIED>]><a/>", "TElXMLDOMDocumentType: invalid tokenized type"},
      {"<!DOCTYPE a [<!ATTLIST a b CDATA>]><a/>", "TElXMLDOMDocumentType: default value missed"},
      {"<!DOCTYPE a [<!NOTATION n>]><a/>", "TElXMLDOMDocumentType: external or public ID expected"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">", "TElXMLDOMDocumentType: premature end of stream"},
      {"<!DOCTYPE a [<!FOO>]><a/>", "TElXMLDOMDocumentType: invalid DTD node"},
      {"<!DOCTYPE a [<!ENTITY e 'x'> ]x><a/>", "TElXMLDOMDocumentType: invalid DTD node"},
      {"<!DOCTYPE a [<!ENTITY e 'unclosed>]><a/>", "' missed"},
      {"<!DOCTYPE a [<!ENTITY e \"unclosed>]><a/>", "\" missed"},
      {"<!DOCTYPE a [<!ENTITY e 'a & b'>]><a/>", "TElXMLDOMDocumentType: \"&\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ENTITY e '&#xZ;'>]><a/>", "TElXMLDOMDocumentType: \"&\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ENTITY e '&#0;'>]><a/>", "TElXMLDOMDocumentType: \"&\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ENTITY e 'x&#x8;'>]><a/>", "TElXMLDOMDocumentType: \"&\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ENTITY e '&#xD800;'>]><a/>", "TElXMLDOMDocumentType: \"&\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ENTITY e '&#x110000;'>]><a/>", "TElXMLDOMDocumentType: \"&\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ATTLIST a b CDATA '&#xFFFE;'>]><a/>", "TElXMLDOMDocumentType: \"&\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ENTITY e '100%'>]><a/>", "TElXMLDOMDocumentType: \"%\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ATTLIST a b CDATA 'x&y'>]><a/>", "TElXMLDOMDocumentType: \"&\" in a literal must start a reference"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"x\" NDATA>]><a/>", "TElXMLDOMDocumentType: NDATA value expected"},
  };
  for (const auto& c : cases) {
    std::string msg = ParseError(c.text);
    // The document and the message it gave are both printed, because the loop alone would not show
    // which case failed.
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << "\n  gave: " << msg;
  }
}

// Where the grammar asks for blanks, at least one must stand: a declaration whose parts run
// together is no declaration. A parameter-entity reference counts as blanks on both sides.
TEST(XMLDTD, RequiresTheBlanksTheGrammarRequires) {
  // Each text lacks a single required blank, and the shared message shows that this is what was
  // refused. In "%p" the gap is between the percent sign and the name: without it the text reads
  // like the start of a reference.
  for (const char* text : {
           "<!DOCTYPEa><a/>",
           "<!DOCTYPE a SYSTEM\"x\"><a/>",
           "<!DOCTYPE a PUBLIC \"p\"\"s\"><a/>",
           "<!DOCTYPE a [<!ENTITYe \"v\">]><a/>",
           "<!DOCTYPE a [<!ENTITY e\"v\">]><a/>",
           "<!DOCTYPE a [<!ENTITY %p \"v\">]><a/>",
           "<!DOCTYPE a [<!ENTITY e SYSTEM\"x\">]><a/>",
           "<!DOCTYPE a [<!ENTITY e SYSTEM \"x\" NDATAn>]><a/>",
           "<!DOCTYPE a [<!ELEMENTa ANY>]><a/>",
           "<!DOCTYPE a [<!ELEMENT a(b)>]><a/>",
           "<!DOCTYPE a [<!ATTLISTa x CDATA #IMPLIED>]><a/>",
           "<!DOCTYPE a [<!ATTLIST a x CDATA#IMPLIED>]><a/>",
           "<!DOCTYPE a [<!ATTLIST a x CDATA \"1\"y CDATA #IMPLIED>]><a/>",
           "<!DOCTYPE a [<!ATTLIST a x CDATA #FIXED\"1\">]><a/>",
           "<!DOCTYPE a [<!ATTLIST a x NOTATION(n)>]><a/>",
           "<!DOCTYPE a [<!NOTATIONn SYSTEM \"x\">]><a/>",
           "<!DOCTYPE a [<!NOTATION n PUBLIC \"p\"'s'>]><a/>",
       }) {
    std::string msg = ParseError(text);
    EXPECT_NE(msg.find("blanks expected"), std::string::npos) << text << "\n  gave: " << msg;
  }
  // These are the counterpart, places where blanks are optional or take another form: none before
  // "[", tabs instead of spaces, blanks before the closing ">", and blanks around the parts of a
  // content model. A stricter blank check that broke valid documents would show here.
  for (const char* text : {
           "<!DOCTYPE a[<!ELEMENT a ANY>]><a/>",
           "<!DOCTYPE a SYSTEM \"x\"[<!ELEMENT a ANY>]><a/>",
           "<!DOCTYPE a PUBLIC \"p\" \"s\"><a/>",
           "<!DOCTYPE\ta\t[<!ENTITY\te\t\"v\"\t>]><a/>",
           "<!DOCTYPE a [<!NOTATION n PUBLIC \"p\"><!ENTITY e SYSTEM \"s\" NDATA n>]><a/>",
           "<!DOCTYPE a [<!ATTLIST a x CDATA #IMPLIED y CDATA \"1\"><!ELEMENT a (b , c)*>]><a/>",
           "<!DOCTYPE a [<!ELEMENT a (#PCDATA)*><!ELEMENT b ( #PCDATA ) >]><a/>",
       }) {
    EXPECT_NO_THROW(Load(text)) << text;
  }
  // The reference stands for the blanks before the type, and its text ends in them.
  auto doc = Load("<!DOCTYPE a [<!ENTITY % t \"CDATA\"><!ATTLIST a x%t;#IMPLIED>]><a/>");
  const auto& types = doc->GetDocumentType()->fAttrTypes;
  ASSERT_EQ(types.size(), 1u);
  // The blanks that stand around the expanded text must end up in neither the name nor the type,
  // so both are compared exactly.
  EXPECT_EQ(types[0].s2, u"x");
  EXPECT_EQ(types[0].s3, u"CDATA");
}

// A public identifier holds letters, digits, blanks and a few marks only.
TEST(XMLDTD, PublicIdentifiersHoldOnlyTheirCharacters) {
  // The identifier uses the permitted punctuation, including an apostrophe inside double quotes.
  // The system identifier has braces on purpose: the character limit does not apply to it.
  auto doc = Load("<!DOCTYPE a PUBLIC \"-//Ex'ample (x)//DTD A+B=1, v.2; a_b@c:d?*#$%!//EN\" \"a{b}.dtd\"><a/>");
  EXPECT_EQ(doc->GetDocumentType()->fPublicID, u"-//Ex'ample (x)//DTD A+B=1, v.2; a_b@c:d?*#$%!//EN");
  // The refused characters are braces, a double quote made possible by single-quote delimiters,
  // and a letter outside ASCII, given as its two UTF-8 bytes. The last case shows that notations
  // follow the same rule as the document type.
  for (const char* text : {"<!DOCTYPE a PUBLIC \"a{b}\" \"s\"><a/>", "<!DOCTYPE a PUBLIC '\"q\"' \"s\"><a/>",
                           "<!DOCTYPE a [<!NOTATION n PUBLIC \"\xC3\xA9\">]><a/>"}) {
    std::string msg = ParseError(text);
    EXPECT_NE(msg.find("not allowed in a public identifier"), std::string::npos) << text << "\n  gave: " << msg;
  }
}

// The option must be set before loading, since the refusal comes from the load itself. The three
// texts cover a bare declaration, one with an external identifier and one with an internal subset,
// so the refusal does not depend on what the declaration contains.
TEST(XMLDTD, ALoaderCanRefuseAnyDeclaration) {
  for (const char* text : {"<!DOCTYPE a><a/>", "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
                           "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"}) {
    TElXMLDOMDocument doc;
    doc.SetRefuseDocType(true);
    try {
      doc.LoadFromBuffer(xmltest::BytesOf(text));
      ADD_FAILURE() << "loaded " << text;
    } catch (const EXMLDOMSyntax& e) {
      EXPECT_NE(std::string(e.what()).find("document type declarations are refused"), std::string::npos);
    }
    // The same document loads without the option, and a document without one loads with it.
    TElXMLDOMDocument plain;
    EXPECT_NO_THROW(plain.LoadFromBuffer(xmltest::BytesOf(text)));
  }
  TElXMLDOMDocument doc;
  doc.SetRefuseDocType(true);
  // The XML declaration and a comment also stand before the root element. They must still pass, so
  // the option may not refuse everything that comes ahead of the root.
  EXPECT_NO_THROW(doc.LoadFromBuffer(xmltest::BytesOf("<?xml version=\"1.0\"?><!--c--><a/>")));
}

// The two calls differ in effect: SetInternalSubset discards the earlier declarations and replaces
// the kept text, while ResolveExternalDTD adds declarations and leaves that text alone. The order
// matters here, because the later checks build on the state the earlier calls left.
TEST(XMLDTD, SubsetFromTheCallerReplacesOrAddsDeclarations) {
  auto doc = Load("<!DOCTYPE a [<!ENTITY e \"x\"><!ATTLIST a b CDATA 'd'>]><a/>");
  TElXMLDOMDocumentType* dt = doc->GetDocumentType();
  dt->SetInternalSubset(u"<!ENTITY f 'y'><!NOTATION n SYSTEM 'n'>");
  EXPECT_EQ(dt->fInternalSubset, u"<!ENTITY f 'y'><!NOTATION n SYSTEM 'n'>");
  EXPECT_FALSE(dt->HasEntity(u"e"));
  EXPECT_EQ(dt->LookupEntityByRef(u"f"), u"y");
  // The default for b came from the replaced subset. If it stayed, the canonical output below
  // would carry a b attribute as well.
  EXPECT_TRUE(dt->fDefAttrs.empty());
  EXPECT_NE(dt->GetNotations()->GetNamedItem(u"n"), nullptr);
  // External text may open with its own XML declaration, which has to be passed over before the
  // first markup declaration is read.
  dt->ResolveExternalDTD(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><!ATTLIST a c NMTOKEN ' t '>");
  EXPECT_EQ(dt->fInternalSubset, u"<!ENTITY f 'y'><!NOTATION n SYSTEM 'n'>");
  // The type matters as well as the value: c is an NMTOKEN, so the default ' t ' loses its outer
  // blanks and is written as t. As CDATA it would keep them.
  EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), u"<a c=\"t\"></a>");
  EXPECT_THROW(dt->SetInternalSubset(u"<!ENTITY>"), EXMLDOMSyntax);
  // An empty subset is valid input and clears what was declared. The state between the refused
  // text above and this call is not checked.
  dt->SetInternalSubset(u"");
  EXPECT_TRUE(dt->fInternalSubset.empty());
  EXPECT_FALSE(dt->HasEntity(u"f"));
}

// The first declaration of an entity binds, and parameter entities are named apart from general
// ones: a reference finds only its own kind, and canonical output expands what the document
// means.
TEST(XMLDTD, TheFirstDeclarationBindsAndEachKindHasItsOwnNames) {
  // Canonical output serves as the probe, because the expanded text shows which declaration a
  // reference found. In the last case it would fail if the external entity had won, since text
  // that is never fetched cannot be expanded.
  struct Case {
    const char* text;
    const char16_t* canonical;
  };
  const Case cases[] = {
      {"<!DOCTYPE a [<!ENTITY e 'one'><!ENTITY e 'two'>]><a>&e;</a>", u"<a>one</a>"},
      {"<!DOCTYPE a [<!ENTITY % e 'pe'><!ENTITY e 'ge'>]><a>&e;</a>", u"<a>ge</a>"},
      {"<!DOCTYPE a [<!ENTITY e 'ge'><!ENTITY % e 'pe'>]><a>&e;</a>", u"<a>ge</a>"},
      // A parameter entity's text reaches declarations only.
      {"<!DOCTYPE a [<!ENTITY % t 'CDATA'><!ENTITY t 'text'><!ATTLIST a x %t; 'v'>]><a>&t;</a>",
       u"<a x=\"v\">text</a>"},
      // An external entity declared after an internal one of the same name is dropped.
      {"<!DOCTYPE a [<!ENTITY e 'in'><!ENTITY e SYSTEM 'e.xml'>]><a>&e;</a>", u"<a>in</a>"},
  };
  for (const auto& c : cases) {
    auto doc = Load(c.text);
    EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), c.canonical) << c.text;
  }
  // A general reference to a name only a parameter entity has is no declared entity.
  std::string msg = ParseError("<!DOCTYPE a [<!ENTITY % e 'pe'>]><a>&e;</a>");
  // The document has no external subset that could still declare e, so the load itself can refuse
  // the reference.
  EXPECT_NE(msg.find("undefined entity [e]"), std::string::npos) << msg;
  // The external subset is read after the document's own: the document's declaration binds.
  auto doc = Load("<!DOCTYPE a [<!ENTITY e 'internal'>]><a>&e;</a>");
  TElXMLDOMDocumentType* dt = doc->GetDocumentType();
  // Each declaration tests a different outcome: e is already bound and stays "internal", f is new
  // and is added, and p is a parameter entity, which must show up neither in the entity map nor in
  // HasEntity.
  dt->ResolveExternalDTD(u"<!ENTITY e 'external'><!ENTITY f SYSTEM 'f.xml'><!ENTITY % p SYSTEM 'p.dtd'>");
  EXPECT_EQ(dt->LookupEntityByRef(u"e"), u"internal");
  EXPECT_NE(dt->GetEntities()->GetNamedItem(u"f"), nullptr);
  EXPECT_EQ(dt->GetEntities()->GetNamedItem(u"p"), nullptr);
  EXPECT_FALSE(dt->HasEntity(u"p"));
}

// Conditional sections belong to external DTDs: there they are skipped, in a document's own
// subset they are no declaration.
TEST(XMLDTD, ConditionalSectionsStandOnlyInAnExternalDTD) {
  // Even INCLUDE, whose content would be a valid declaration by itself, is refused here: the
  // section is the error, not what it holds.
  std::string msg = ParseError("<!DOCTYPE a [<![INCLUDE[<!ELEMENT a ANY>]]>]><a/>");
  EXPECT_NE(msg.find("TElXMLDOMDocumentType: invalid DTD node"), std::string::npos) << msg;
  auto doc = Load("<!DOCTYPE a [<!ENTITY e 'x'>]><a/>");
  TElXMLDOMDocumentType* dt = doc->GetDocumentType();
  // Text handed in by the caller as the internal subset follows the same rule as text read from a
  // document.
  EXPECT_THROW(dt->SetInternalSubset(u"<![IGNORE[<!ENTITY f 'y'>]]>"), EXMLDOMSyntax);
  // The refused call above may have changed the declarations, so e is set again to give the next
  // step a known start.
  dt->SetInternalSubset(u"<!ENTITY e 'x'>");
  // The entity g after the section shows that reading resumes right behind "]]>" and that the rest
  // of the text is not lost with the skipped part.
  dt->ResolveExternalDTD(u"<![IGNORE[<!ENTITY f 'y'>]]><!ENTITY g 'z'>");
  EXPECT_FALSE(dt->HasEntity(u"f"));
  EXPECT_EQ(dt->LookupEntityByRef(u"g"), u"z");
  EXPECT_EQ(dt->LookupEntityByRef(u"e"), u"x");
}

// The entity text is resolved in two steps. In the declaration &#38; becomes "&", which leaves
// x&lt;y; on expansion that means x<y, and the writer escapes it again as x&lt;y. Content and
// attribute values must agree on this.
TEST(XMLDTD, EntityReferencesStayNodesThatCanonicalOutputExpands) {
  auto doc = Load("<!DOCTYPE a [<!ENTITY e \"x&#38;lt;y\">]><a v='&e;'>&e;</a>");
  TElXMLDOMNode* ref = doc->GetDocumentElement()->GetFirstChild();
  EXPECT_EQ(ref->GetNodeType(), ENTITY_REFERENCE_NODE);
  EXPECT_EQ(ref->GetOuterXML(), u"&e;");
  EXPECT_EQ(ref->GetOuterXMLCanonical(xcmCanon), u"x&lt;y");
  EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), u"<a v=\"x&lt;y\">x&lt;y</a>");
  // With an external subset an undeclared entity may be declared there: it loads (nothing is
  // fetched), and canonical output, unable to expand it, says so instead of dropping it.
  auto ext = Load("<!DOCTYPE a SYSTEM \"a.dtd\"><a>&f;</a>");
  // The node's value is the bare name, without "&" and ";", and it is there even though nothing
  // declares the entity.
  TElXMLDOMNode* f = ext->GetDocumentElement()->GetFirstChild();
  EXPECT_EQ(f->GetNodeValue(), u"f");
  EXPECT_THROW(f->GetOuterXMLCanonical(xcmCanon), EElXMLError);
}

// Here %t; stands for the type and %r; for the default declaration. Because %r; gives #REQUIRED, w
// has no default value and only v is listed.
TEST(XMLDTD, ParameterEntitiesExpandInsideDeclarations) {
  auto doc = Load("<!DOCTYPE a [<!ENTITY % t 'NMTOKENS'><!ENTITY % r '#REQUIRED'><!ATTLIST a v %t; 'x  y' w CDATA %r;>]><a/>");
  TElXMLDOMDocumentType* dt = doc->GetDocumentType();
  ASSERT_EQ(dt->fDefAttrs.size(), 1u);
  // The stored default keeps both blanks. They shrink to one only in canonical output, where the
  // type NMTOKENS asks for it, so the type has to be recorded along with the value.
  EXPECT_EQ(dt->fDefAttrs[0].s3, u"x  y");
  EXPECT_EQ(XMLDeclaredAttributeType(dt, u"a", u"v"), u"NMTOKENS");
  EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), u"<a v=\"x y\"></a>");
}

// Entities that double at every level: refused by the cap, quickly, wherever they expand.
std::string Laughs(int levels, bool useInAttributeDefault) {
  // The base text has 3 characters and each level refers ten times to the one below, so level n
  // stands for 3 * 10^n characters: 3,000 at level 3 and 3,000,000,000 at level 9. The document
  // itself grows by only a short declaration per level.
  std::string s = "<!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
  for (int i = 1; i <= levels; ++i) {
    s += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) s += "&lol" + std::to_string(i - 1) + ";";
    s += "\">";
  }
  // The default is declared for the root element lolz, so canonical output has to add it there.
  // The reference in the content is written in either case.
  if (useInAttributeDefault) s += "<!ATTLIST lolz a CDATA \"&lol" + std::to_string(levels) + ";\">";
  s += "]><lolz>&lol" + std::to_string(levels) + ";</lolz>";
  return s;
}

TEST(XMLDTD, BillionLaughsIsRefusedByTheExpansionCap) {
  // Loading keeps references unexpanded; canonical output refuses past the cap, in content and in
  // a default attribute value alike.
  for (bool inDefault : {false, true}) {
    // The load must succeed, and the exception is expected only from the call inside the try
    // block. An exception here would fail the test.
    auto doc = Load(Laughs(9, inDefault));
    try {
      XMLCanonicalizeDocument(*doc, xcmCanon);
      FAIL() << "expanded";
    } catch (const EElXMLSecurityError& e) {
      // The cap in the message is 1024 * 1024 characters. Level 5 stands for 300,000 characters
      // and is below it, level 6 for 3,000,000 and is above it, so nine levels are far past the
      // limit.
      EXPECT_NE(std::string(e.what()).find("Entity expansion exceeds 1048576 characters"), std::string::npos);
    }
  }
  // Parameter entities pushed into declarations are bounded too.
  std::string pe = "<!DOCTYPE a [<!ENTITY % p0 \" b CDATA #IMPLIED\">";
  // This has the same tenfold shape, built from parameter entities: %p9; would stand for 10^9
  // copies of one attribute definition.
  for (int i = 1; i <= 9; ++i) {
    pe += "<!ENTITY % p" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) pe += "%p" + std::to_string(i - 1) + ";";
    pe += "\">";
  }
  pe += "<!ATTLIST a %p9;>]><a/>";
  // Unlike general entities, these are needed to read the attribute list, so the limit has to act
  // during the load and not at output.
  EXPECT_NE(ParseError(pe).find("too many parameter-entity references"), std::string::npos);
  // A reference that is the whole text of its own entity.
  EXPECT_NE(ParseError("<!DOCTYPE a [<!ENTITY % p '%p;'><!ATTLIST a %p; CDATA #IMPLIED>]><a/>")
                .find("TElXMLDOMDocumentType: parameter-entity name recursive use detected"),
            std::string::npos);
}

// Besides XMLCanonicalizeDocument, canonical text can come from saving a document and from a
// single node. Both routes must keep the same cap and resolve entity text in the same way.
TEST(XMLDTD, TheWriterCapsAndResolvesEntityTextToo) {
  auto doc = Load(Laughs(9, false));
  ByteArray out;
  EXPECT_THROW(doc->SaveToBuffer(out, xcmCanon), EElXMLSecurityError);
  EXPECT_THROW(doc->GetDocumentElement()->GetOuterXMLCanonical(xcmCanon), EElXMLSecurityError);
  // The declaration turns &#38; into "&", so the entity's text is a lone ampersand. It is taken as
  // a character and must be written as &amp;, never as a bare "&".
  auto refs = Load("<!DOCTYPE a [<!ENTITY e \"&#38;\">]><a v='&e;'>&e;</a>");
  EXPECT_EQ(refs->GetDocumentElement()->GetFirstChild()->GetOuterXMLCanonical(xcmCanon), u"&amp;");
  refs->SetWriteBOM(false);
  // The same buffer went to the refused save above. The exact comparison below therefore also
  // requires that nothing from that attempt is left in front of this output.
  refs->SaveToBuffer(out, xcmCanon);
  EXPECT_EQ(xmltest::TextOf(out), "<a v=\"&amp;\">&amp;</a>");
}

// A cap that also refused ordinary nesting would be of no use. Three levels give 3 * 10^3
// characters, and the empty element's tags add 13.
TEST(XMLDTD, ExpansionUnderTheCapStillWorks) {
  auto doc = Load(Laughs(3, false));  // 3,000 characters
  UString out = XMLCanonicalizeDocument(*doc, xcmCanon);
  EXPECT_EQ(out.size(), std::string("<lolz></lolz>").size() + 3000);
}

// Refused at load, or loaded without the entity's text ever being read.
void ExpectRefusedOrHarmless(const std::string& text) {
  TElXMLDOMDocument doc;
  try {
    doc.LoadFromBuffer(xmltest::BytesOf(text));
  } catch (const EXMLDOMSyntax&) {
    return;
  }
  // A document that did load still holds a reference with no text to put in its place, so
  // canonical output must throw and not write it as empty.
  EXPECT_THROW(XMLCanonicalizeDocument(doc, xcmCanon), EElXMLError) << text;
}

TEST(XMLDTD, ExternalEntitiesAreNeverRead) {
  // The three forms are an external parsed entity, an unparsed one naming a notation that is not
  // declared, and a name that could only be declared in the external subset.
  ExpectRefusedOrHarmless("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>");
  ExpectRefusedOrHarmless("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\" NDATA n>]><a>&x;</a>");
  ExpectRefusedOrHarmless("<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>&x;</a>");
  // A parameter entity at the top of the subset is never expanded, so its file is never read.
  auto doc = Load("<!DOCTYPE a [<!ENTITY % x SYSTEM \"file:///etc/passwd\"> %x;]><a/>");
  EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), u"<a></a>");
}

// Each declaration is read once when declared and its text again on use. "&#38;#38;" becomes &#38;
// and then "&". A tab written as &#x9; is already a plain tab on use, so an attribute value turns
// it into a space; "&#38;#x9;" still holds a reference then, so the tab survives and is written as
// &#x9;. The entity f is declared after e refers to it, which works because names are looked up on
// use.
TEST(XMLDTD, EntityTextResolvesCharacterReferencesAndNestedEntities) {
  struct Case {
    const char* decls;
    const char* body;
    const char16_t* canonical;
  } cases[] = {
      {"<!ENTITY e \"&#38;\">", "<a>&e;</a>", u"<a>&amp;</a>"},
      {"<!ENTITY e \"&#38;#38;\">", "<a>&e;</a>", u"<a>&amp;</a>"},
      {"<!ENTITY e \"1&#x9;2\">", "<a v='&e;'>&e;</a>", u"<a v=\"1 2\">1\t2</a>"},
      {"<!ENTITY e \"&f;&#x41;\"><!ENTITY f \"(&#62;)\">", "<a>&e;</a>", u"<a>(&gt;)A</a>"},
      {"<!ENTITY e \"&#38;#x9;\">", "<a v='&e;'/>", u"<a v=\"&#x9;\"></a>"},
  };
  for (const auto& c : cases) {
    auto doc = Load(std::string("<!DOCTYPE a [") + c.decls + "]>" + c.body);
    EXPECT_EQ(XMLCanonicalizeDocument(*doc, xcmCanon), c.canonical) << c.decls;
  }
  // The two entities name each other. Loading does not expand them, so the loop can only be found
  // when output follows the references.
  auto rec = Load("<!DOCTYPE a [<!ENTITY e \"&f;\"><!ENTITY f \"&e;\">]><a>&e;</a>");
  EXPECT_THROW(XMLCanonicalizeDocument(*rec, xcmCanon), EElXMLError);
  // The character references leave <b/> as the entity's text. Read again on use, that is markup
  // and not characters, and canonical output refuses it instead of writing either form.
  auto markup = Load("<!DOCTYPE a [<!ENTITY e \"&#60;b/&#62;\">]><a>&e;</a>");
  EXPECT_THROW(XMLCanonicalizeDocument(*markup, xcmCanon), EElXMLError);
}

}  // namespace
}  // namespace selvaro
