#include <gtest/gtest.h>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/internal/SBXMLText.h"

namespace selvaro {
namespace {

using xmltest::BytesOf;
using xmltest::Load;
using xmltest::ParseError;

TEST(XMLParser, DeclarationIsReadAndEncodingKept) {
  auto doc = Load("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes'?>\n<a/>");
  EXPECT_EQ(doc->GetVersion(), u"1.0");
  EXPECT_EQ(doc->GetOriginalEncoding(), u"UTF-8");
  EXPECT_EQ(doc->GetStandAlone(), 1);
  ASSERT_NE(doc->GetDocumentElement(), nullptr);
  EXPECT_EQ(doc->GetDocumentElement()->GetNodeName(), u"a");

  auto plain = Load("<a/>");
  EXPECT_EQ(plain->GetVersion(), u"");
  EXPECT_EQ(plain->GetOriginalEncoding(), u"");
  EXPECT_EQ(plain->GetStandAlone(), -1);

  // "<?xml-stylesheet" is a processing instruction, not a declaration.
  auto pi = Load("<?xml-stylesheet href='s'?><a/>");
  EXPECT_EQ(pi->GetVersion(), u"");
  EXPECT_EQ(pi->GetFirstChild()->GetNodeType(), PROCESSING_INSTRUCTION_NODE);
  EXPECT_EQ(pi->GetFirstChild()->GetNodeValue(), u"xml-stylesheet href='s'");

  EXPECT_NE(ParseError("<?xml version='1.0' standalone='maybe'?><a/>").find("'yes' or 'no' expected"),
            std::string::npos);
}

// The byte-order mark's encoding wins; the declaration may only agree with it.
TEST(XMLParser, EncodingRulesCompareEncodingsNotNames) {
  auto utf16 = [](const std::u16string& s, bool be) {
    std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : s) {
      char hi = char(c >> 8), lo = char(c & 0xFF);
      out += be ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  struct Case {
    std::string input;
    bool ok;
  } cases[] = {
      {utf16(u"<?xml version='1.0' encoding='UTF-16'?><a>\u0131</a>", true), true},
      {utf16(u"<?xml version='1.0' encoding='UTF-16'?><a>\u0131</a>", false), true},
      {utf16(u"<?xml version='1.0' encoding='utf-16le'?><a/>", false), true},
      {utf16(u"<?xml version='1.0' encoding='UTF-16BE'?><a/>", false), false},
      {utf16(u"<?xml version='1.0' encoding='UTF-8'?><a/>", true), false},
      {utf16(u"<?xml version='1.0' encoding='UTF-16'?><a/>", false).substr(2), true},  // no mark, "<?" pattern
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?><a/>", true},
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?><a/>", false},
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-9'?><a/>", false},
      {"<?xml version='1.0' encoding='UTF-16'?><a/>", false},
      {"<?xml version='1.0' encoding='x-unknown'?><a/>", false},
  };
  for (const auto& c : cases) {
    TElXMLDOMDocument doc;
    if (c.ok) {
      EXPECT_NO_THROW(doc.LoadFromBuffer(BytesOf(c.input))) << c.input.size();
    } else {
      EXPECT_THROW(doc.LoadFromBuffer(BytesOf(c.input)), EXMLDOMSyntax) << c.input.size();
    }
  }
  auto be = Load(utf16(u"<?xml version='1.0' encoding='UTF-16'?><a>\u0131</a>", true));
  EXPECT_EQ(be->GetDocumentElement()->GetTextContent(), u"\u0131");

  // An 8-bit declaration switches the decoding of everything after it.
  auto tr = Load("<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?><a v=\"\xDD\">\xFD\xF0\xFE</a>");
  EXPECT_EQ(tr->GetDocumentElement()->GetTextContent(), u"\u0131\u011F\u015F");
  EXPECT_EQ(tr->GetDocumentElement()->GetAttribute(u"v"), u"\u0130");
}

TEST(XMLParser, ContentKeepsReferencesAsNodes) {
  auto doc = Load("<a>x &amp; y<![CDATA[a]]]><?pi x?\?>&#x1F600;&#65;<!--c--></a>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  std::vector<std::pair<int, UString>> seen;
  for (TElXMLDOMNode* n = a->GetFirstChild(); n; n = n->GetNextSibling()) seen.emplace_back(n->GetNodeType(), n->GetNodeValue());
  std::vector<std::pair<int, UString>> expected = {
      {TEXT_NODE, u"x "},       {ENTITY_REFERENCE_NODE, u"amp"},   {TEXT_NODE, u" y"},
      {CDATA_SECTION_NODE, u"a]"}, {PROCESSING_INSTRUCTION_NODE, u"pi x?"}, {ENTITY_REFERENCE_NODE, u"$1F600"},
      {ENTITY_REFERENCE_NODE, u"65"}, {COMMENT_NODE, u"c"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(a->GetTextContent(), u"x & ya]\U0001F600A");
}

// Only a leading byte-order mark is skipped; U+FEFF inside the text is kept, read and written.
TEST(XMLParser, ByteOrderMarkInsideTextIsKept) {
  auto doc = Load("\xEF\xBB\xBF<a v='\xEF\xBB\xBF'>x\xEF\xBB\xBFy</a>");
  EXPECT_EQ(doc->GetDocumentElement()->GetTextContent(), u"x\uFEFFy");
  EXPECT_EQ(doc->GetDocumentElement()->GetAttribute(u"v"), u"\uFEFF");
  EXPECT_EQ(xmltest::Save(*doc), "<a v='\xEF\xBB\xBF'>x\xEF\xBB\xBFy</a>");
}

TEST(XMLParser, TopLevelWhitespaceBecomesTextOfTheDocument) {
  auto doc = Load("<?xml version='1.0'?>\n<!--c-->\n<a/>\n");
  std::vector<int> types;
  for (TElXMLDOMNode* n = doc->GetFirstChild(); n; n = n->GetNextSibling()) types.push_back(n->GetNodeType());
  EXPECT_EQ(types, (std::vector<int>{TEXT_NODE, COMMENT_NODE, TEXT_NODE, ELEMENT_NODE, TEXT_NODE}));
  EXPECT_EQ(doc->GetLastChild()->GetNodeValue(), u"\n");
}

TEST(XMLParser, LineEndsAreNormalized) {
  auto doc = Load("<a b=\"1\r\n2\r3\">x\r\ny\rz<!--p\r\nq--></a>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  EXPECT_EQ(a->GetFirstChild()->GetNodeValue(), u"x\ny\nz");
  EXPECT_EQ(a->GetLastChild()->GetNodeValue(), u"p\nq");
  EXPECT_EQ(a->GetAttribute(u"b"), u"1 2 3");

  TElXMLDOMDocument raw;
  raw.LoadFromBuffer(BytesOf("<a>x\r\ny</a>"), u"", false);
  EXPECT_EQ(raw.GetDocumentElement()->GetFirstChild()->GetNodeValue(), u"x\r\ny");
}

// Attribute values are normalized when read: literal blanks become spaces, references stay.
TEST(XMLParser, AttributeValuesAreNormalizedAtParseTime) {
  auto doc = Load("<a v=\"x&#9;y\tz&#10;w\nq\" s='it&apos;s \"q\" &lt;'/>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  EXPECT_EQ(a->GetAttribute(u"v"), u"x\ty z\nw q");
  EXPECT_EQ(a->GetAttribute(u"s"), u"it's \"q\" <");
  EXPECT_EQ(xmltest::Save(*doc), "<a v=\"x&#9;y z&#10;w q\" s='it&apos;s &quot;q&quot; &lt;'/>");
}

TEST(XMLParser, NamespacesResolveFromTheWholeStartTagAndAncestors) {
  auto doc = Load("<r xmlns='urn:d' xmlns:p='urn:p'><p:x p:a='1' q:b='2' xmlns:q='urn:q'><y/></p:x></r>");
  auto* x = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  EXPECT_EQ(x->GetNamespaceURI(), u"urn:p");
  EXPECT_EQ(x->GetAttributeNodeNS(u"urn:q", u"b")->GetNodeValue(), u"2");
  EXPECT_EQ(x->GetAttributeNS(u"urn:p", u"a"), u"1");
  EXPECT_EQ(x->GetFirstChild()->GetNamespaceURI(), u"urn:d");
  EXPECT_EQ(doc->GetDocumentElement()->GetAttribute(u"xmlns:"), u"urn:d");
}

TEST(XMLParser, ErrorsCarryTheByteOffset) {
  int32_t offset = -1;
  EXPECT_EQ(ParseError("<a><b></a>", &offset),
            "XML parse error at position 10 (0xA): TElXMLDOMElement: closing tag name mismatch: [b] vs [a]");
  EXPECT_EQ(offset, 10);
  // Offsets count bytes, not characters: each "ğ" is two bytes.
  std::string msg = ParseError("<a>\xC4\x9F\xC4\x9F&bad;</a>", &offset);
  EXPECT_EQ(offset, 12) << msg;
  EXPECT_NE(msg.find("undefined entity [bad]"), std::string::npos);
}

// Loading `bytes` fails with an XML error whose message holds `message`; `what` names the case.
void ExpectRefused(const std::string& bytes, const char* message, const std::string& what) {
  TElXMLDOMDocument doc;
  try {
    doc.LoadFromBuffer(BytesOf(bytes));
    ADD_FAILURE() << "loaded: " << what;
  } catch (const EElXMLError& e) {
    EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << what << " -> " << e.what();
  }
}

// Hostile and broken input: each is refused with a parse error naming the problem.
TEST(XMLParser, BrokenInputIsRefused) {
  struct Case {
    std::string input;
    const char* message;
  } cases[] = {
      {"<r>text", "end tag expected for [r]"},
      {"<r><a><b/></a>", "end tag expected for [r]"},
      {"<r", "premature end of stream"},
      {"<r a='1'", "premature end of stream"},
      {"<r a='1", "TElXMLDOMAttr: premature end of stream"},
      {"<r a=1/>", "quotes expected"},
      {"<r a/>", "missing '='"},
      {"<a/><b/>", "only one root element"},
      {"<!--c-->", "root element expected"},
      {"", "root element expected"},
      {"x<a/>", "element expected"},
      {"<a/>x", "element expected"},
      {"<a x='1' x='2'/>", "duplicate attribute [x]"},
      {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>", "duplicate attribute [q:x]"},
      {"<a xmlns='u' xmlns='v'/>", "duplicate attribute [xmlns:]"},
      {"<:a/>", "invalid qualified name [:a]"},
      {"<a:/>", "invalid qualified name [a:]"},
      {"<a xmlns:='u'/>", "invalid qualified name [xmlns:]"},
      {"<a><!-- open</a>", "unterminated comment"},
      {"<a><![CDATA[ open</a>", "unterminated CDATA section"},
      {"<a><?pi open</a>", "unterminated processing instruction"},
      {"<a>&#0;</a>", "invalid character reference"},
      {"<a>&#1;</a>", "invalid character reference"},
      {"<a>&#xD800;</a>", "invalid character reference"},
      {"<a>&#xFFFE;</a>", "invalid character reference"},
      {"<a>&#x110000;</a>", "invalid character reference"},
      {"<a>&#99999999999999999999;</a>", "invalid character reference"},
      {"<a>&#x;</a>", "entity is empty"},
      {"<a>&#65</a>", "instead of ';'"},
      {"<a>&nbsp;</a>", "undefined entity [nbsp]"},
      {"<a b='&foo;'/>", "undefined entity [foo]"},
      {"<a>\x01</a>", "invalid character U+1"},
      {"<a b='\x1F'/>", "invalid character U+1F"},
      {"<a><!--\x0B--></a>", "invalid character U+B"},
      {"<a><?xml version='1.0'?></a>", "you can't use \"<?xml\" here"},
      {"<a><!ELEMENT x></a>", "invalid markup"},
      {"<a>\xC0\xAF</a>", "Invalid character at position: 3"},
      {"<a>\xF4\x90\x80\x80</a>", "Invalid character at position: 3"},
  };
  for (const auto& c : cases) ExpectRefused(c.input, c.message, c.input);
}

// The well-formedness rules hold on both roads: a UTF-8 document goes the direct way, the same
// document in UTF-16 through the general reader; each is refused with the rule it breaks, and
// what stands next to each rule still loads.
TEST(XMLParser, WellFormednessRulesHoldOnBothReaders) {
  auto asUtf16 = [](std::string_view utf8) {
    std::string out = "\xFF\xFE";
    for (char16_t c : FromUTF8(utf8)) out += std::string{char(c & 0xFF), char(c >> 8)};
    return out;
  };
  struct Case {
    const char* input;
    const char* message;
  } refused[] = {
      {"<a x='1'y='2'/>", "blank expected between attributes"},
      {"<a xmlns:p='u'p:x='1'/>", "blank expected between attributes"},
      {"<a x='1<2'/>", "\"<\" not allowed in a value"},
      {"<a x=\"<![CDATA[x]]>\"/>", "\"<\" not allowed in a value"},
      {"<a>x]]>y</a>", "\"]]>\" not allowed in text"},
      {"<a>]]]></a>", "\"]]>\" not allowed in text"},
      {"<a><?pi# d?></a>", "blank expected after the target"},
      {"<a><?pi#?></a>", "blank expected after the target"},
      {"<a><?XmL d?></a>", "you can't use \"<?xml\" here"},
      {"<a><?xml?></a>", "you can't use \"<?xml\" here"},
      {"<a><?1pi d?></a>", "target expected"},
      {"<1a/>", "name expected"},
      {"<a 1b='x'/>", "name expected"},
      {"<\xC2\xB7" "a/>", "name expected"},
      // Past U+EFFFF no character starts or continues a name.
      {"<\xF3\xB0\x80\x80" "a/>", "name expected"},
      {"<a\xF4\x8F\xBF\xBF/>", "name expected"},
      {"<a>&1e;</a>", "entity name expected"},
      {"<a><!-- a -- b --></a>", "\"--\" not allowed in a comment"},
      {"<a><!-- a ---></a>", "\"--\" not allowed in a comment"},
      {"<a/><!----->", "\"--\" not allowed in a comment"},
      {"<!DOCTYPE a [<!-- a -- b -->]><a/>", "\"--\" not allowed in a comment"},
      {"<!DOCTYPE a [<?pi# d?>]><a/>", "blank expected after the target"},
      {"<!DOCTYPE a [<!ATTLIST a b CDATA '<'>]><a/>", "\"<\" not allowed in a default value"},
      {"<?xml version='2.0'?><a/>", "unsupported XML version"},
      {"<?xml version='1'?><a/>", "unsupported XML version"},
      {"<?xml version='1.x'?><a/>", "unsupported XML version"},
      {"<?xml version=''?><a/>", "unsupported XML version"},
  };
  for (const auto& c : refused) {
    ExpectRefused(c.input, c.message, std::string(c.input) + " (UTF-8)");
    ExpectRefused(asUtf16(c.input), c.message, std::string(c.input) + " (UTF-16)");
  }
  const char* allowed[] = {
      "<a x='1'\ty='2' z='3'\n/>",
      "<a x=\"]]> &gt; '\"/>",
      "<a>]] ]]&gt; ] ]></a>",
      "<a><?pi?><?pi\td?><?xml-stylesheet d?><?xmlfoo d?></a>",
      "<_a b.c-d\xC2\xB7" "e9='1'/>",
      "<\xF0\x90\x80\x80" "a\xF3\xAF\xBF\xBF x\xF3\xAF\xBF\xBF='\xF3\xB0\x80\x80'>\xF4\x8F\xBF\xBF</\xF0\x90\x80\x80" "a\xF3\xAF\xBF\xBF>",
      "<a><!----><!-- - x - --></a>",
      "<?xml version='1.1'?><a/>",
      "<?xml version='1.10'?><a/>",
      "<!DOCTYPE a [<!-- - --><?pi d?><!ATTLIST a b CDATA '&lt;>'>]><a/>",
  };
  for (const char* input : allowed) {
    for (const std::string& bytes : {std::string(input), asUtf16(input)}) {
      TElXMLDOMDocument doc;
      EXPECT_NO_THROW(doc.LoadFromBuffer(BytesOf(bytes))) << input;
      EXPECT_NE(doc.GetDocumentElement(), nullptr) << input;
    }
  }
}

TEST(XMLParser, NestingIsLimitedTo256Levels) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  EXPECT_NO_THROW(Load(nested(256)));
  EXPECT_NE(ParseError(nested(257)).find("nested deeper than 256"), std::string::npos);
  EXPECT_NE(ParseError(nested(100000)).find("nested deeper than 256"), std::string::npos);
}

TEST(XMLParser, NamesAreLimitedTo50000Characters) {
  std::string okName(50000, 'n'), longName(50001, 'n');
  EXPECT_NO_THROW(Load("<" + okName + "/>"));
  EXPECT_NE(ParseError("<" + longName + "/>").find("longer than 50000"), std::string::npos);
  EXPECT_NE(ParseError("<a " + longName + "='1'/>").find("longer than 50000"), std::string::npos);
}

TEST(XMLParser, ManyAttributesAreCheckedForRepeats) {
  std::string s = "<a";
  for (int i = 0; i < 5000; ++i) s += " a" + std::to_string(i) + "='1'";
  EXPECT_NO_THROW(Load(s + "/>"));
  EXPECT_NE(ParseError(s + " a4321='2'/>").find("duplicate attribute [a4321]"), std::string::npos);
}

TEST(XMLParser, FragmentsParseIntoAnElement) {
  auto doc = Load("<r/>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  r->SetInnerXML(u"<x>1</x>t<y/>");
  EXPECT_EQ(r->GetChildCount(), 3u);
  EXPECT_EQ(r->GetInnerXML(), u"<x>1</x>t<y/>");
  // An unclosed element at the end of a fragment is accepted; a closing tag of the element
  // itself ends the fragment.
  r->SetInnerXML(u"<x>open");
  EXPECT_EQ(r->GetFirstChild()->GetNodeName(), u"x");
  r->SetInnerXML(u"a</r>ignored");
  EXPECT_EQ(r->GetInnerXML(), u"a");
  EXPECT_THROW(r->SetInnerXML(u"a</q>"), EXMLDOMSyntax);
  EXPECT_THROW(r->SetInnerXML(u"&undefined;"), EXMLDOMSyntax);
  r->SetInnerXML(u"");
  EXPECT_FALSE(r->HasChildNodes());
}

// The reader's primitives for declaration readers: the token table with the longest match, the
// skipping forms and the predicate forms.
TEST(XMLParser, ReaderMatchesTokensAndSkips) {
  TElXMLDOMDocument doc;
  TElXMLParser p(&doc, true);
  EXPECT_EQ(TElXMLParser::Token(0), u"=");
  EXPECT_EQ(TElXMLParser::Token(9), u"<![CDATA[");
  EXPECT_EQ(TElXMLParser::Token(38), u"]>");
  EXPECT_EQ(TElXMLParser::Token(47), u"standalone");
  EXPECT_EQ(TElXMLParser::Token(48), u"");
  EXPECT_EQ(TElXMLParser::Token(-1), u"");
  p.ReadText(u"<![CDATA[x]]> <!--", [&] {
    // The element-content tokens: "<" and "<![CDATA[" both match, the longer wins.
    EXPECT_EQ(p.CheckForMulti({7, 8, 9, 10, 3, 4}, true), 9);
    EXPECT_EQ(p.GetSPos(), 0u);
    EXPECT_EQ(p.CheckForMulti({7, 8, 10, 3, 48, -2}), -1);
    EXPECT_EQ(p.GetSPos(), 0u);
    EXPECT_EQ(p.CheckForMulti({4, 9}), 9);
    EXPECT_EQ(p.GetSPos(), 9u);
    EXPECT_FALSE(p.UntilStringSkip(u"zz"));
    EXPECT_EQ(p.GetSPos(), 9u);
    EXPECT_TRUE(p.UntilStringSkip(u"]]>", true));
    EXPECT_EQ(p.CheckForMulti({38, 6}), -1);  // "]>" is not where the reader stands
    EXPECT_TRUE(p.UntilStringSkip(u"]]>"));
    EXPECT_TRUE(p.SkipBlank());
    EXPECT_EQ(p.CheckForMulti({35, 8, 10, 4}), 10);
    EXPECT_TRUE(p.Eof());
  });
  p.ReadText(u"abc123 rest", [&] {
    UString s;
    EXPECT_TRUE(p.GetWhile([](char16_t c) { return c >= u'a' && c <= u'z'; }, s));
    EXPECT_EQ(s, u"abc");
    EXPECT_TRUE(p.GetUntil([](char16_t c) { return c == u' '; }, s));
    EXPECT_EQ(s, u"123");
    EXPECT_FALSE(p.GetUntil([](char16_t c) { return c == u' '; }, s));
    EXPECT_TRUE(p.PushData(u"<x>"));
    EXPECT_TRUE(p.PushData(u"<y>"));  // no marker: never refused as recursion
    EXPECT_EQ(p.CheckForMulti({4, 6}), 4);
    EXPECT_TRUE(p.GetUntilSkip(xmlinternal::ccBlank | xmlinternal::ccContentDelim));
    EXPECT_EQ(p.Last(), u'<');
    EXPECT_FALSE(p.GetUntilSkip(xmlinternal::ccContentDelim));
    EXPECT_TRUE(p.GetUntilSkip(xmlinternal::ccBlank));
    EXPECT_EQ(p.Last(), u' ');
  });
}

TEST(XMLParser, LoadReplacesThePreviousContent) {
  TElXMLDOMDocument doc;
  doc.LoadFromBuffer(BytesOf("<a><b/></a>"));
  doc.LoadFromBuffer(BytesOf("<c/>"));
  EXPECT_EQ(doc.GetChildCount(), 1u);
  EXPECT_EQ(doc.GetDocumentElement()->GetNodeName(), u"c");
}

}  // namespace
}  // namespace selvaro
