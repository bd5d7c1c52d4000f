// The parser's plug-in point for document type declarations, exercised with a tiny reader that
// understands a name, an optional SYSTEM identifier and internal <!ENTITY n "v"> declarations.
#include <gtest/gtest.h>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/internal/SBXMLText.h"

namespace selvaro {
namespace {

using xmltest::Load;
using xmltest::ParseError;

bool TinyDocTypeReader(TElXMLParser& p, TElXMLDOMDocumentType& dt) {
  p.ExpectString(u"<!DOCTYPE");
  p.ExpectBlank();
  if (!p.GetNMtok(dt.fNodeName)) return false;
  p.SkipBlank();
  if (p.CheckFor(u"SYSTEM")) {
    p.ExpectBlank();
    p.ExpectString(u"\"");
    p.GetWhile(xmlinternal::ccLiteral, dt.fSystemID);  // a literal holds ASCII literal characters only
    p.ExpectString(u"\"");
    p.SkipBlank();
  }
  if (p.CheckFor(u"[")) {
    size_t start = p.GetSPos();
    if (!p.UntilString(u"]", true, dt.fInternalSubset)) p.RaiseExc("] missed");
    p.SetSPos(start);
    while (true) {
      p.SkipBlank();
      if (p.CheckFor(u"]")) break;
      p.ExpectString(u"<!ENTITY");
      p.ExpectBlank();
      tRandomData rec;
      if (!p.GetNMtok(rec.s1)) p.RaiseExc("entity name expected");
      p.ExpectBlank();
      p.ExpectString(u"\"");
      if (!p.UntilString(u"\"", false, rec.s2)) p.RaiseExc("\" missed");
      p.SkipBlank();
      p.ExpectString(u">");
      dt.fIntEnts.push_back(rec);
    }
  }
  p.SkipBlank();
  p.ExpectString(u">");
  return true;
}

// Installs a reader for one test and puts back whatever was installed before.
struct ReaderInstalled {
  explicit ReaderInstalled(TElXMLDocTypeReader reader) : previous(TElXMLParser::GetDocTypeReader()) {
    TElXMLParser::SetDocTypeReader(reader);
  }
  ~ReaderInstalled() { TElXMLParser::SetDocTypeReader(previous); }
  TElXMLDocTypeReader previous;
};

TEST(XMLDocTypeHook, WithoutAnInstalledReaderTheBuiltInOneReads) {
  ReaderInstalled none(nullptr);
  auto doc = Load("<!DOCTYPE a [<!ATTLIST a b CDATA 'd'>]><a/>");
  ASSERT_NE(doc->GetDocumentType(), nullptr);
  EXPECT_EQ(doc->GetDocumentType()->fDefAttrs.size(), 1u);
}

TEST(XMLDocTypeHook, DeclaredEntitiesAreAcceptedAndExpandedInCanonicalOutput) {
  ReaderInstalled installed(&TinyDocTypeReader);
  auto doc = Load("<!DOCTYPE a [<!ENTITY e \"x&lt;y\">]><a v='&e;'>&e;</a>");
  TElXMLDOMDocumentType* dt = doc->GetDocumentType();
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(dt->GetLocalName(), u"a");
  EXPECT_EQ(doc->LookupEntityByRef(u"e"), u"x&lt;y");
  TElXMLDOMNode* ref = doc->GetDocumentElement()->GetFirstChild();
  EXPECT_EQ(ref->GetNodeType(), ENTITY_REFERENCE_NODE);
  EXPECT_EQ(ref->GetOuterXML(), u"&e;");
  EXPECT_EQ(ref->GetOuterXMLCanonical(xcmCanon), u"x&lt;y");  // the replacement text, raw
  EXPECT_EQ(xmltest::Save(*doc), "<!DOCTYPE a [<!ENTITY e \"x&lt;y\">]><a v='&e;'>&e;</a>");
}

TEST(XMLDocTypeHook, UndeclaredEntitiesNeedAnExternalSubset) {
  ReaderInstalled installed(&TinyDocTypeReader);
  EXPECT_NE(ParseError("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&f;</a>").find("undefined entity [f]"), std::string::npos);
  // With an external subset the declaration may be there; it is never fetched.
  auto doc = Load("<!DOCTYPE a SYSTEM \"a.dtd\"><a>&f;</a>");
  EXPECT_EQ(doc->GetDocumentElement()->GetFirstChild()->GetNodeValue(), u"f");
  // Canonical output cannot expand it and says so instead of dropping it.
  EXPECT_THROW(doc->GetDocumentElement()->GetFirstChild()->GetOuterXMLCanonical(xcmCanon), EElXMLError);
  EXPECT_NE(ParseError("<!DOCTYPE a SYSTEM \"a<b\"><a/>").find("instead of '\"'"), std::string::npos);
  EXPECT_NE(ParseError("<a/><!DOCTYPE a>").find("DTD after the root element"), std::string::npos);
  EXPECT_NE(ParseError("<!DOCTYPE a><!DOCTYPE a><a/>").find("duplicate DTD"), std::string::npos);
  EXPECT_NE(ParseError("<!DOCTYPE ><a/>").find("DTD parsing error"), std::string::npos);
}

TEST(XMLDocTypeHook, PushedTextIsReadNextAndRecursionIsRefused) {
  struct Pusher {
    static bool Read(TElXMLParser& p, TElXMLDOMDocumentType&) {
      EXPECT_TRUE(p.PushData(u"<!-- pushed -->", u"pe"));
      EXPECT_TRUE(p.CheckFor(u"<!--", true));
      EXPECT_FALSE(p.PushData(u"again", u"pe"));  // its own text is still being read
      EXPECT_TRUE(p.PushData(u"x", u""));          // no marker: no check
      // Read to its last unit, a text is still being expanded: a reference there is recursion,
      // also through another entity's text.
      EXPECT_TRUE(p.PushData(u"%q;", u"q"));
      p.NextChar();
      p.NextChar();
      p.NextChar();
      EXPECT_TRUE(p.PushData(u"%r;", u"r"));
      EXPECT_FALSE(p.PushData(u"%q;", u"q"));
      p.NextChar();
      p.NextChar();
      p.NextChar();
      EXPECT_FALSE(p.PushData(u"%q;", u"q"));
      return false;
    }
  };
  ReaderInstalled installed(&Pusher::Read);
  EXPECT_THROW(Load("<!DOCTYPE a><a/>"), EXMLDOMSyntax);
}

}  // namespace
}  // namespace selvaro
