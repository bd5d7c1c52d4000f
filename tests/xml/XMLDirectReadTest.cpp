// UTF-8 documents are read straight from their bytes; delayed loads (and every other encoding)
// go through the general reader. Both must build the same tree from the same bytes, and refuse
// the same input with the same error.
#include <gtest/gtest.h>
#include <malloc.h>

#include <sstream>
#include <string>
#include <vector>

#include "XmlTestUtil.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCore.h"

namespace selvaro {
namespace {

using namespace xmltest;

// A line per node, in document order, with everything a reader decides about it.
void Describe(const TElXMLDOMNode* n, int depth, std::string& out) {
  out += std::string(size_t(depth) * 2, ' ') + std::to_string(n->GetNodeType()) + " [" + ToUTF8(n->GetNodeName()) +
         "] ns=[" + ToUTF8(n->GetNamespaceURI()) + "] prefix=[" + ToUTF8(n->GetPrefix()) + "] local=[" +
         ToUTF8(n->GetLocalName()) + "] value=[" + ToUTF8(n->GetNodeValue()) + "]";
  if (n->GetNodeType() == ATTRIBUTE_NODE) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(n);
    out += " quote=" + std::string(1, char(a->GetQuote())) + " index=" + std::to_string(a->GetRelativeIndex());
  }
  out += " children=" + std::to_string(n->GetChildCount()) + "\n";
  if (n->GetNodeType() == ELEMENT_NODE) {
    const auto& attrs = static_cast<const TElXMLDOMElement*>(n)->Attributes();
    for (size_t i = 0; i < attrs.GetLength(); ++i) Describe(attrs.GetItem(i), depth + 1, out);
  }
  if (n->GetNodeType() == ELEMENT_NODE || n->GetNodeType() == ATTRIBUTE_NODE || n->GetNodeType() == DOCUMENT_NODE)
    for (const TElXMLDOMNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) Describe(c, depth + 1, out);
}

struct Outcome {
  std::string tree;
  std::string error;
};

Outcome Direct(const std::string& text, bool normalizeNEL) {
  Outcome o;
  TElXMLDOMDocument doc;
  try {
    doc.LoadFromBuffer(BytesOf(text), UString(), normalizeNEL);
    Describe(&doc, 0, o.tree);
  } catch (const EElXMLError& e) {
    o.error = e.what();
  }
  return o;
}

// A delayed load keeping every kind of text: the general reader, recording positions.
Outcome General(const std::string& text, bool normalizeNEL) {
  Outcome o;
  TElXMLDOMDocument doc;
  std::istringstream in(text);
  try {
    doc.LoadFromStream(in, dlmAll, UString(), normalizeNEL);
    Describe(&doc, 0, o.tree);
  } catch (const EElXMLError& e) {
    o.error = e.what();
  }
  return o;
}

void ExpectSameReading(const std::string& text) {
  for (bool nel : {true, false}) {
    SCOPED_TRACE(std::string(nel ? "line ends normalized: " : "line ends kept: ") + text.substr(0, 120));
    Outcome direct = Direct(text, nel), general = General(text, nel);
    EXPECT_EQ(direct.error, general.error);
    EXPECT_EQ(direct.tree, general.tree);
  }
}

// Long runs of plain ASCII are copied many bytes at a time; a byte that needs care may stand
// anywhere in such a run, in text and in values of either quote.
TEST(XMLDirectRead, RunsWithOneByteThatNeedsCareAnywhere) {
  const std::string specials[] = {"\r", "\r\n", "\t", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x01", "\x7F"};
  const std::string run(40, 'x');
  for (const std::string& special : specials) {
    for (size_t at = 0; at <= 34; ++at) {
      const std::string value = run.substr(0, at) + special + run.substr(at);
      ExpectSameReading("<a v='" + value + "' w=\"" + value + "\">" + value + "</a>");
    }
  }
}

TEST(XMLDirectRead, BuildsTheTreeTheGeneralReaderBuilds) {
  const std::vector<std::string> documents = {
      "<a/>",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x</a>\n",
      "<?xml version='1.0' standalone='yes'?><a b='1' c=\"2\"/>",
      // Namespaces: default, prefixed, redeclared, undeclared again, the xml prefix, attributes.
      "<r xmlns='urn:d' xmlns:p='urn:p'><p:e p:a='1' a='2' xml:lang='tr'><e xmlns=''><p:f xmlns:p='urn:q'/></e>"
      "</p:e><x:y xmlns:x='urn:&amp;x'/></r>",
      "<p:r xmlns:p='urn:p' xmlns:q='urn:p'><p:e p:a='1' q:b='2'/></p:r>",
      "<r xmlns:xml='http://www.w3.org/XML/1998/namespace'><xml:e/></r>",
      // Namespace errors both refuse: an undeclared prefix, an empty declaration of one in XML 1.0
      // (in XML 1.1 the prefix's binding taken back), an xml:id that is no name.
      "<u:r/>", "<r u:a='1'/>", "<r xmlns:p=''/>", "<?xml version='1.1'?><r xmlns:p='urn:p'><x xmlns:p=''><y/></x></r>",
      "<?xml version='1.1'?><r xmlns:p='urn:p'><x xmlns:p=''><p:y/></x></r>", "<r xml:id=' b '/>", "<r xml:id='b/'/>",
      // References in text and in attribute values, character references in both forms.
      "<a t='&lt;&amp;&gt;&apos;&quot;'>1 &lt; 2 &amp;&amp; &#65;&#x42;&#x1F600;</a>",
      "<a v='x&#10;y&#x9;z'>&#xD;</a>",
      // Line ends and blanks: CR LF, lone CR, tabs and line feeds in attribute values.
      "<a\r\n b='1\r\n2\r3\t4\n5'>one\r\ntwo\rthree\n</a>\r\n",
      // Text past ASCII, in names too: Turkish, CJK, characters outside the BMP.
      "<\xC3\x9Cr\xC3\xBCn \xC4\xB0sim='\xC5\x9E\xC3\xB6len'>\xC3\xA7\xC4\xB1\xC4\x9F \xE6\xBC\xA2\xE5\xAD\x97 "
      "\xF0\x9F\x98\x80</\xC3\x9Cr\xC3\xBCn>",
      "<\xF0\x90\x80\x80 a='\xF0\x9F\x98\x80'/>",
      // Comments, instructions, CDATA, at the top level and inside.
      "<!-- before --><?pi data?>\n<a><!--in--><?t   x ?><![CDATA[<not> &markup;]]><![CDATA[]]></a><!--after-->\n",
      "<a><?t?><!----></a>",
      // What the general reader accepts although XML would not: keep accepting it.
      "<a x='1'y='2' z='<'/>",
      "<a>]]></a>",
      "<a><!-- a -- b --></a>",
      // End tags: the open name as a prefix of another, and the other way round.
      "<ab></a>", "<a></ab>", "<a></a\t>", "<a></a:b>", "<a.b></a.b>", "<a\xC3\xA9></a\xC3\xA9>", "<a\xC3\xA9></a>",
      "<a></a\xC3\xA9>",
      // Quotes of the other kind inside values, spaces around "=" and before ">".
      "<a b = \"it's\" c\t=\n'say \"hi\"' ></a >",
  };
  for (const std::string& d : documents) ExpectSameReading(d);
  // Many attributes, with a repeat far apart.
  std::string many = "<a";
  for (int i = 0; i < 40; ++i) many += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
  ExpectSameReading(many + "/>");
  ExpectSameReading(many + " n3='again'/>");
  // Deep nesting, up to the limit.
  std::string deep;
  for (int i = 0; i < kXMLMaxLoadDepth; ++i) deep += "<e>";
  for (int i = 0; i < kXMLMaxLoadDepth; ++i) deep += "</e>";
  ExpectSameReading(deep);
}

TEST(XMLDirectRead, RefusesWhatTheGeneralReaderRefusesWithItsMessage) {
  std::string tooDeep;
  for (int i = 0; i <= kXMLMaxLoadDepth; ++i) tooDeep += "<e>";
  for (int i = 0; i <= kXMLMaxLoadDepth; ++i) tooDeep += "</e>";
  const std::vector<std::string> documents = {
      "",
      "<a>",
      "<a></b>",
      "<a/><b/>",
      "text<a/>",
      "<a/>text",
      "<a b='1' b='2'/>",
      "<a xmlns:p='urn:x' xmlns:q='urn:x' p:b='1' q:b='2'/>",
      "<a>&undeclared;</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&#X41;</a>",
      "<a>&#;</a>",
      "<a>&amp</a>",
      "<a b=1/>",
      "<a b/>",
      "<:a/>",
      "<a:/>",
      "<a\x01/>",
      "<a>\x01</a>",
      "<a b='\x02'/>",
      "<a><![CDATA[open</a>",
      "<a><!-- open</a>",
      "<a><?pi open</a>",
      "<a><?xml version='1.0'?></a>",
      "<a><?></a>",
      "<![CDATA[x]]><a/>",
      "<a><!DOCTYPE a></a>",
      "<a>\xEF\xBF\xBE</a>",              // U+FFFE
      tooDeep,
      // Bytes that are not UTF-8: overlong forms, surrogates, past U+10FFFF, cut short.
      "<a>\xC0\x80</a>",
      "<a>\xE0\x80\x80</a>",
      "<a>\xED\xA0\x80</a>",
      "<a>\xF4\x90\x80\x80</a>",
      "<a>\xF8\x88\x80\x80\x80</a>",
      "<a>\xC3</a>",
      "<a \xC3='1'/>",
      "<a>\xE2\x82",
  };
  for (const std::string& d : documents) {
    SCOPED_TRACE(d.substr(0, 80));
    for (bool nel : {true, false}) {
      Outcome direct = Direct(d, nel), general = General(d, nel);
      EXPECT_FALSE(direct.error.empty());
      EXPECT_EQ(direct.error, general.error);
    }
  }
}

// Documents in the 8-bit charsets are read directly too: Turkish letters in text, values and
// names, and a byte the charset leaves undefined (refused alike).
TEST(XMLDirectRead, EightBitCharsetsReadAsTheGeneralReaderReadsThem) {
  const std::string body =
      "<\xDCr\xFCn \xDDsim='\xDE\xF6len \xD0\xFD'>\xE7\xFD\xF0 &amp; \xFE\r\n<b c='\xC7\t\xE7'/></\xDCr\xFCn>";
  for (const char* charset : {"ISO-8859-9", "windows-1254", "iso-8859-1", "cp1252"}) {
    ExpectSameReading(std::string("<?xml version='1.0' encoding='") + charset + "'?>" + body);
    ExpectSameReading(std::string("<?xml version='1.0' encoding='") + charset + "'?><a>\x81\x8D\x90</a>");
  }
  ExpectSameReading("<?xml version='1.0' encoding='US-ASCII'?><a b='c'>text</a>");
  ExpectSameReading("<?xml version='1.0' encoding='US-ASCII'?><a>\xE7</a>");
  auto doc = Load("<?xml version='1.0' encoding='ISO-8859-9'?>" + body);
  EXPECT_EQ(doc->GetDocumentElement()->GetNodeName(), u"\u00DCr\u00FCn");
  EXPECT_EQ(doc->GetDocumentElement()->GetAttribute(u"\u0130sim"), u"\u015E\u00F6len \u011E\u0131");
}

// With a document type declaration the general reader reads the whole document: entities it
// declares are used in the content.
TEST(XMLDirectRead, DocumentTypeDeclarationsGoToTheGeneralReader) {
  auto doc = Load("<!DOCTYPE a [<!ENTITY e 'declared'>]><a>&e;</a>");
  ASSERT_NE(doc->GetDocumentType(), nullptr);
  EXPECT_EQ(doc->GetDocumentElement()->GetFirstChild()->GetNodeType(), ENTITY_REFERENCE_NODE);
  ExpectSameReading("<!DOCTYPE a [<!ENTITY e 'declared'><!ATTLIST a t NMTOKEN #IMPLIED>]><a t=' x  y '>&e;</a>");
}

// Text read from the bytes lives in the document's arena: edits, merges and clones of it hold
// their own copies, and the tree stays usable after the edits.
TEST(XMLDirectRead, LoadedTextCanBeEditedClonedAndMerged) {
  auto doc = Load("<a>one<b>two</b>three</a>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  auto* one = static_cast<TElXMLDOMText*>(a->GetFirstChild());
  one->AppendData(u" more");
  EXPECT_EQ(one->GetNodeValue(), u"one more");
  TElXMLDOMNode* clone = a->CloneNode(true);
  a->RemoveChild(a->GetFirstChild()->GetNextSibling());  // <b>
  a->Normalize();
  EXPECT_EQ(a->GetTextContent(), u"one morethree");
  one->SetNodeValue(u"");
  EXPECT_EQ(static_cast<TElXMLDOMElement*>(clone)->GetTextContent(), u"one moretwothree");
  doc->FreeNode(clone);
  EXPECT_EQ(SaveBody(*doc), "<a></a>");
}

// A loaded attribute's value of one run of text is read without a node; the node appears,
// with that text, whenever anything asks for the attribute's children.
TEST(XMLDirectRead, AttributeValuesAreTheSameAsTextOrAsNodes) {
  auto doc = Load("<r a='v1' b=\"x&amp;y\" c='' d='1'><e f='&#x41;z'/></r>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  EXPECT_EQ(r->GetAttribute(u"a"), u"v1");
  EXPECT_EQ(r->GetAttribute(u"b"), u"x&y");
  EXPECT_EQ(SaveBody(*doc), "<r a='v1' b=\"x&amp;y\" c='' d='1'><e f='&#x41;z'/></r>");
  TElXMLDOMAttr* a = r->GetAttributeNode(u"a");
  EXPECT_EQ(a->GetChildCount(), 1u);
  auto* text = static_cast<TElXMLDOMText*>(a->GetFirstChild());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetNodeType(), TEXT_NODE);
  EXPECT_EQ(text->GetNodeValue(), u"v1");
  EXPECT_EQ(text->GetParentNode(), a);
  EXPECT_EQ(a->GetLastChild(), text);
  text->SetNodeValue(u"v2");
  EXPECT_EQ(r->GetAttribute(u"a"), u"v2");
  EXPECT_EQ(r->GetAttributeNode(u"c")->GetFirstChild(), nullptr);
  // A value set by the program replaces the loaded one, node or not.
  r->GetAttributeNode(u"d")->SetNodeValue(u"2");
  EXPECT_EQ(r->GetAttributeNode(u"d")->GetChildCount(), 1u);
  EXPECT_EQ(SaveBody(*doc), "<r a='v2' b=\"x&amp;y\" c='' d='2'><e f='&#x41;z'/></r>");
  // An attribute moved to another element keeps its value, and so do copies in another
  // document once the document they came from is gone.
  TElXMLDOMDocument other;
  auto* copy = static_cast<TElXMLDOMElement*>(other.ImportNode(r, true));
  other.AppendChild(copy);
  TElXMLDOMElement* e = static_cast<TElXMLDOMElement*>(r->GetFirstChild());
  TElXMLDOMAttr* f = e->RemoveAttributeNode(e->GetAttributeNode(u"f"));
  r->SetAttributeNode(f);
  EXPECT_EQ(r->GetAttribute(u"f"), u"Az");
  doc.reset();
  EXPECT_EQ(SaveBody(other), "<r a='v2' b=\"x&amp;y\" c='' d='2'><e f='&#x41;z'/></r>");
}

// A large load (megabytes) has its memory brought in beside the parse, or below that size its
// chunks asked on huge pages. Whatever the source, the tree is the one the general reader
// builds, a failed load leaves nothing behind, and loads follow one another in one document.
TEST(XMLDirectRead, LargeLoadsBuildTheTreeTheGeneralReaderBuilds) {
  for (const size_t size : {size_t(1) << 20, size_t(3) << 20}) {
    SCOPED_TRACE(size);
    std::string big = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r xmlns:p=\"urn:p\">\n";
    for (int i = 0; big.size() < size; ++i)
      big += "  <p:e id=\"e" + std::to_string(i) + "\" n='" + std::to_string(i % 7) + "'>\xC3\xA7\xC4\xB1 &amp; " +
             std::to_string(i) + "<!-- c --><f/></p:e>\n";
    big += "</r>";
    const Outcome general = General(big, true);
    ASSERT_TRUE(general.error.empty()) << general.error;
    auto tree = [](TElXMLDOMDocument& doc) {
      std::string out;
      Describe(&doc, 0, out);
      return out;
    };
    TempDir dir;
    const std::string file = dir.Write("big.xml", big);
    TElXMLDOMDocument doc;
    doc.LoadFromBuffer(BytesOf(big));
    EXPECT_EQ(tree(doc), general.tree);
    doc.LoadFromFile(file);
    EXPECT_EQ(tree(doc), general.tree);
    std::istringstream stream(big);
    doc.LoadFromStream(stream);
    EXPECT_EQ(tree(doc), general.tree);

    // Broken at its very end: refused, and the document is left empty.
    const std::string broken = big.substr(0, big.size() - 2);
    EXPECT_THROW(doc.LoadFromBuffer(BytesOf(broken)), EXMLDOMSyntax);
    EXPECT_EQ(doc.GetFirstChild(), nullptr);
    dir.Write("big.xml", broken);
    EXPECT_THROW(doc.LoadFromFile(file), EXMLDOMSyntax);
    EXPECT_EQ(doc.GetFirstChild(), nullptr);
    doc.LoadFromBuffer(BytesOf(big));
    EXPECT_EQ(tree(doc), general.tree);
  }
}

// The text of a load lives as long as a node holds it; once none does, the next load into the
// same document starts afresh instead of keeping every earlier text.
TEST(XMLDirectRead, LoadingAgainIntoOneDocumentKeepsWhatIsHeldAndNothingElse) {
  auto doc = Load("<a x='kept value'>text</a>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  TElXMLDOMAttr* x = a->RemoveAttributeNode(a->GetAttributeNode(u"x"));
  ASSERT_NE(x, nullptr);
  doc->LoadFromBuffer(BytesOf("<b y='other'/>"));
  EXPECT_EQ(x->GetNodeValue(), u"kept value");
  doc->FreeNode(x);

  std::string big = "<r>";
  for (int i = 0; i < 3000; ++i)
    big += "<e a='value " + std::to_string(i) + "'>\xC3\xA7\xC4\xB1\xC4\x9F text " + std::to_string(i) + "</e>\n";
  big += "</r>";
  TElXMLDOMDocument again;
  auto heldBytes = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Two loads first: the second fills the free lists the first load's nodes leave behind.
  again.LoadFromBuffer(BytesOf(big));
  again.LoadFromBuffer(BytesOf(big));
  const size_t settled = heldBytes();
  if (settled == 0) GTEST_SKIP() << "this allocator gives no statistics";
  for (int i = 0; i < 30; ++i) again.LoadFromBuffer(BytesOf(big));
  EXPECT_LT(heldBytes(), settled + big.size()) << "memory kept growing over 30 loads of " << big.size() << " bytes";
  EXPECT_EQ(again.GetDocumentElement()->GetChildCount(), 6000u);
}

}  // namespace
}  // namespace selvaro
