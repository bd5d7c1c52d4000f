#include <gtest/gtest.h>

#include <sstream>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLWriter.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {
namespace {

using xmltest::BytesOf;
using testsupport::TempDir;
using xmltest::Load;
using xmltest::Save;
using xmltest::SaveBody;
using xmltest::TextOf;

TEST(XMLWriter, SavesExactlyWhatWasRead) {
  auto doc = Load("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x='1'>t</a>\n");
  ByteArray out;
  doc->SaveToBuffer(out);
  EXPECT_EQ(TextOf(out), "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a x='1'>t</a>\n");
  doc->SetWriteBOM(false);
  doc->SaveToBuffer(out);
  EXPECT_EQ(TextOf(out), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a x='1'>t</a>\n");

  auto sa = Load("<?xml version='1.0' standalone='no'?><a/>");
  EXPECT_EQ(Save(*sa), "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?><a/>");
  // A document without a declaration gets none in UTF-8, and one when saved in another encoding.
  auto bare = Load("<a>\xC3\xA7</a>");
  EXPECT_EQ(Save(*bare), "<a>\xC3\xA7</a>");
  ByteArray latin;
  bare->SaveToBuffer(latin, xcmNone, u"iso-8859-9");
  EXPECT_EQ(TextOf(latin), "<?xml version=\"1.0\" encoding=\"iso-8859-9\"?><a>\xE7</a>");
  EXPECT_THROW(bare->SaveToBuffer(latin, xcmNone, u"x-unknown"), EElXMLEncodingError);
}

TEST(XMLWriter, EscapesByPlace) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* e = doc.CreateElement(u"e");
  doc.AppendChild(e);
  const UString value = UString(u"<&>\"'\n\t\r");
  e->SetAttribute(u"a", value);
  e->AppendChild(doc.CreateTextNode(value));
  // A CR stands as a reference in text too: raw, it would read back as a line feed.
  EXPECT_EQ(SaveBody(doc), "<e a=\"&lt;&amp;>&quot;'&#xA;&#x9;&#xD;\">&lt;&amp;&gt;\"'\n\t&#xD;</e>");
  // The other control characters have no form at all, canonical or plain (a canonical form saves
  // nothing, and says so).
  e->AppendChild(doc.CreateTextNode(UString(1, char16_t(0x1F))));
  for (bool canonical : {false, true}) {
    try {
      if (canonical) e->GetLastChild()->GetOuterXMLCanonical(xcmCanon);
      else SaveBody(doc);
      ADD_FAILURE() << "written (" << canonical << ")";
    } catch (const EElXMLError& err) {
      EXPECT_EQ(std::string(err.what()), std::string(canonical ? "Cannot canonicalize" : "Cannot save") +
                                             " the text in element \"e\": it holds the control character U+1F");
    }
  }

  auto quoted = Load("<e a='x'/>");
  quoted->GetDocumentElement()->GetAttributeNode(u"a")->SetNodeValue(u"it's");
  EXPECT_EQ(Save(*quoted), "<e a='it&apos;s'/>");
}

TEST(XMLWriter, ReferencesAreWrittenAsRead) {
  auto doc = Load("<a b='&#65;&#x41;&amp;'>&#65;&#x41;&amp;&lt;</a>");
  EXPECT_EQ(Save(*doc), "<a b='&#65;&#x41;&amp;'>&#65;&#x41;&amp;&lt;</a>");
}

TEST(XMLWriter, EmptyElementsAndEmptyText) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* r = doc.CreateElement(u"r");
  doc.AppendChild(r);
  r->AppendChild(doc.CreateElement(u"x"));
  TElXMLDOMElement* y = doc.CreateElement(u"y");
  r->AppendChild(y);
  y->AppendChild(doc.CreateTextNode(u""));
  TElXMLDOMProcessingInstruction* pi = doc.CreateProcessingInstruction(u"target", u"data");
  r->AppendChild(pi);
  EXPECT_EQ(SaveBody(doc), "<r><x/><y></y><?target data?></r>");
}

// Character data in the canonical methods follows the canonical escaping; the element start
// tag itself needs the canonical-output module.
TEST(XMLWriter, NodesInCanonicalMethods) {
  auto doc = Load("<!--top--><a v='&#10;&#13;&gt;'>x&#13;<![CDATA[a<b]]><!--in-->&#x1F600;&quot;</a><?p?>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  auto childText = [&](TElXMLCanonicalizationMethod m) {
    UString s;
    for (TElXMLDOMNode* c = a->GetFirstChild(); c; c = c->GetNextSibling()) s += c->GetOuterXMLCanonical(m);
    return s;
  };
  EXPECT_EQ(childText(xcmCanon), u"x&#xD;a&lt;b\U0001F600\"");
  EXPECT_EQ(childText(xcmCanonComment), u"x&#xD;a&lt;b<!--in-->\U0001F600\"");
  EXPECT_EQ(childText(xcmNone), u"x&#13;<![CDATA[a<b]]><!--in-->&#x1F600;&quot;");
  TElXMLDOMAttr* v = a->GetAttributeNode(u"v");
  EXPECT_EQ(v->GetOuterXMLCanonical(xcmCanon), u"v=\"&#xA;&#xD;>\"");
  EXPECT_EQ(v->GetOuterXMLCanonical(xcmNone), u"v='&#10;&#13;&gt;'");
  // Around the document element a canonical comment gets its line feed.
  EXPECT_EQ(doc->GetFirstChild()->GetOuterXMLCanonical(xcmCanonComment), u"<!--top-->\n");
  EXPECT_EQ(doc->GetLastChild()->GetOuterXMLCanonical(xcmCanon), u"\n<?p?>");
}

TEST(XMLWriter, CanonicalOneOneNeedsAUnicodeEncoding) {
  auto doc = Load("<a/>");
  // The 1.1 methods are defined for the Unicode encodings only.
  std::ostringstream os;
  try {
    doc->SaveToStream(os, xcmCanon_v1_1, u"iso-8859-9");
    FAIL();
  } catch (const EElXMLEncodingError& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_CANON_ENCODING);
  }
}

TEST(XMLWriter, OuterAndInnerXML) {
  auto doc = Load("<r xmlns:p='urn:p'><p:a x='1'><b>t</b></p:a></r>");
  auto* a = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  EXPECT_EQ(a->GetInnerXML(), u"<b>t</b>");
  EXPECT_EQ(a->GetOuterXML(), u"<p:a x='1'><b>t</b></p:a>");
  // Detached from the declarations above it, an element must carry its own; they stay in the tree.
  TElXMLDOMElement* copy = static_cast<TElXMLDOMElement*>(a->CloneNode(true));
  TElXMLDOMElement* inner = doc->CreateElementNS(u"urn:q", u"q:c");
  inner->SetAttributeNS(u"urn:z", u"z:k", u"v");
  copy->AppendChild(inner);
  EXPECT_EQ(copy->GetOuterXML(), u"<p:a x='1' xmlns:p=\"urn:p\"><b>t</b><q:c z:k=\"v\" xmlns:q=\"urn:q\" xmlns:z=\"urn:z\"/></p:a>");
  EXPECT_EQ(copy->GetAttribute(u"xmlns:p"), u"urn:p");
  doc->FreeNode(copy);
}

// Text long enough to cross the writer's output blocks, with every kind of unit at shifting
// offsets: plain ASCII, the characters each place escapes, two- and three-byte characters and
// surrogate pairs.
UString MixedText(size_t units) {
  static const UString pieces[] = {u"plain ascii text ", u"<", u"&", u">", u"\"", u"'", u"\n", u"\t",
                                   u"\u00FC\u0131", u"\u20AC\uFFFD", u"\U0001F600", u"0123456789", u"x"};
  UString out;
  for (size_t i = 0; out.size() < units; ++i) out += pieces[(i * 7 + i / 13) % std::size(pieces)];
  return out;
}

// The plain escaping of a value, unit by unit: what the writer's block-wise output must equal.
std::string EscapedAsExpected(UStringView text, bool inAttribute, char16_t quote) {
  UString out;
  for (char16_t c : text) {
    switch (c) {
      case u'<': out += u"&lt;"; break;
      case u'&': out += u"&amp;"; break;
      case u'>': out += inAttribute ? u">" : u"&gt;"; break;
      case u'"': out += inAttribute ? u"&quot;" : u"\""; break;
      case u'\'': out += inAttribute && quote == u'\'' ? u"&apos;" : u"'"; break;
      case u'\n': out += inAttribute ? u"&#xA;" : u"\n"; break;
      case u'\t': out += inAttribute ? u"&#x9;" : u"\t"; break;
      default: out += c;
    }
  }
  return ToUTF8(out);
}

TEST(XMLWriter, LongTextCrossesOutputBlocksIntact) {
  // Lengths around the block size and far past it, so that escapes, multi-byte characters and
  // pairs fall on every boundary the writer has.
  for (size_t units : {size_t(7), size_t(8), size_t(9), size_t(10921), size_t(65536), size_t(200003)}) {
    SCOPED_TRACE(units);
    const UString text = MixedText(units);
    auto doc = Load("<r a='x' b=\"y\">t</r>");
    TElXMLDOMElement* r = doc->GetDocumentElement();
    r->GetFirstChild()->SetNodeValue(text);
    // Values set through the attribute's text keep the quote and the plain escaping.
    r->GetAttributeNode(u"a")->GetFirstChild()->SetNodeValue(text);
    r->GetAttributeNode(u"b")->GetFirstChild()->SetNodeValue(text);
    EXPECT_EQ(Save(*doc), "<r a='" + EscapedAsExpected(text, true, u'\'') + "' b=\"" +
                              EscapedAsExpected(text, true, u'"') + "\">" + EscapedAsExpected(text, false, u'"') +
                              "</r>");
    // The same document through a codec that encodes UTF-16 units reads back the same.
    ByteArray utf16;
    doc->SaveToBuffer(utf16, xcmNone, u"utf-16");
    TElXMLDOMDocument back;
    back.LoadFromBuffer(utf16);
    EXPECT_EQ(back.GetDocumentElement()->GetTextContent(), text);
    EXPECT_EQ(back.GetDocumentElement()->GetAttribute(u"a"), text);
  }
}

TEST(XMLWriter, SurrogatesInEveryOutputPath) {
  // A pair is one character in canonical output, through the UTF-8 writer and through a UTF-16
  // codec alike; a pair split between two text nodes, or a surrogate left alone, is refused there
  // as the plain save refuses it.
  TElXMLDOMDocument doc;
  TElXMLDOMElement* e = doc.CreateElement(u"e");
  doc.AppendChild(e);
  e->AppendChild(doc.CreateTextNode(u"a"));
  e->AppendChild(doc.CreateTextNode(u"\U0001F600b"));
  e->AppendChild(doc.CreateTextNode(u"d"));
  doc.SetWriteBOM(false);
  ByteArray utf8, utf16;
  doc.SaveToBuffer(utf8, xcmCanon);
  EXPECT_EQ(TextOf(utf8), "<e>a\xF0\x9F\x98\x80" "bd</e>");
  doc.SetWriteBOM(true);  // canonical output has no declaration: the mark names the encoding
  doc.SaveToBuffer(utf16, xcmCanon, u"utf-16");
  TElXMLDOMDocument back;
  back.LoadFromBuffer(utf16);
  EXPECT_EQ(back.GetDocumentElement()->GetTextContent(), u"a\U0001F600bd");
  const struct {
    UString first, second;
    const char* refused;
  } unpaired[] = {{UString(u"a") + char16_t(0xD83D), UString(1, char16_t(0xDE00)), "U+D83D"},
                  {u"a", UString(u"b") + char16_t(0xDC00) + u"c", "U+DC00"},
                  {u"a", UString(u"c") + char16_t(0xD800), "U+D800"}};
  for (const auto& u : unpaired) {
    e->ClearChilds();
    e->AppendChild(doc.CreateTextNode(u.first));
    e->AppendChild(doc.CreateTextNode(u.second));
    const std::string refused = std::string("Cannot save the text in element \"e\": it holds an unpaired surrogate ") + u.refused;
    for (const char16_t* charset : {u"utf-8", u"utf-16"}) {
      for (TElXMLCanonicalizationMethod m : {xcmNone, xcmCanon}) {
        ByteArray out;
        try {
          doc.SaveToBuffer(out, m, charset);
          ADD_FAILURE() << "saved " << u.refused << " in method " << m;
        } catch (const EElXMLError& err) {
          EXPECT_EQ(std::string(err.what()), refused);
        }
      }
    }
  }
  // A plain save refuses a lone surrogate wherever it stands in a long text.
  e->ClearChilds();
  UString text = MixedText(70000);
  text[66000] = char16_t(0xDC01);
  e->AppendChild(doc.CreateTextNode(text));
  try {
    Save(doc);
    ADD_FAILURE() << "saved an unpaired surrogate";
  } catch (const EElXMLError& err) {
    EXPECT_NE(std::string(err.what()).find("unpaired surrogate U+DC01"), std::string::npos) << err.what();
  }
}

TEST(XMLWriter, DeclarationsInScopeAreNotRepeated) {
  // Prefixes bound above, rebound on the element itself, and the default namespace: a parsed
  // tree saves as it was read, also written from an element below its declarations.
  const std::string text =
      "<r xmlns='urn:d' xmlns:p='urn:p'><p:a xmlns:p='urn:q' p:k='1'><b xmlns=''><p:c/></b></p:a>"
      "<p:a p:k='2'/></r>";
  auto doc = Load(text);
  EXPECT_EQ(Save(*doc), text);
  auto* a = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  auto* b = static_cast<TElXMLDOMElement*>(a->GetFirstChild());
  EXPECT_EQ(b->GetOuterXML(), u"<b xmlns=''><p:c/></b>");
  // A built element in a namespace its place binds otherwise gets its own declaration.
  b->AppendChild(doc->CreateElementNS(u"urn:p", u"p:x"));
  EXPECT_EQ(b->GetOuterXML(), u"<b xmlns=''><p:c/><p:x xmlns:p=\"urn:p\"/></b>");
  // What was bound inside an element is not bound after it.
  b->AppendChild(doc->CreateElementNS(u"urn:q", u"p:y"));
  doc->GetDocumentElement()->InsertBefore(doc->CreateElementNS(u"urn:q", u"p:z"), a->GetNextSibling());
  EXPECT_EQ(Save(*doc),
            "<r xmlns='urn:d' xmlns:p='urn:p'><p:a xmlns:p='urn:q' p:k='1'><b xmlns=''><p:c/><p:x xmlns:p=\"urn:p\"/>"
            "<p:y/></b></p:a><p:z xmlns:p=\"urn:q\"/><p:a p:k='2'/></r>");
}

TEST(XMLWriter, StreamsAndCallerCodecs) {
  auto doc = Load("<a>\xC4\xB1</a>");
  std::ostringstream os;
  doc->SaveToStream(os);
  EXPECT_EQ(os.str(), "\xEF\xBB\xBF<a>\xC4\xB1</a>");
  TElXMLUnicodeCodec be(true);
  be.SetWriteBOM(false);
  std::ostringstream os16;
  doc->SaveToStream(os16, xcmNone, &be);
  EXPECT_EQ(os16.str().substr(0, 10), std::string("\0<\0?\0x\0m\0l", 10));
  // Saved as UTF-16 the declaration names it, and it loads back to the same text.
  TElXMLDOMDocument back;
  back.LoadFromBuffer(BytesOf("\xFE\xFF" + os16.str()));
  EXPECT_EQ(back.GetDocumentElement()->GetTextContent(), u"\u0131");
  EXPECT_EQ(back.GetOriginalEncoding(), u"utf-16BE");
}

TEST(XMLWriter, FilesAreWrittenAndReadBack) {
  TempDir dir;
  const std::string path = dir.File("xml_writer_file.xml");
  auto doc = Load("<a>\xC3\xBC</a>");
  doc->SaveToFile(path);
  TElXMLDOMDocument back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.GetDocumentElement()->GetTextContent(), u"\u00FC");
  EXPECT_THROW(back.LoadFromFile(path + ".missing"), EElXMLError);
  EXPECT_THROW(doc->SaveToFile("/nonexistent-dir/x.xml"), EElXMLError);
  // A file takes the same bytes a stream does, in a named charset and through a caller's codec,
  // over a file that was there before too.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new file" : "file replaced");
    std::ostringstream os;
    doc->SaveToStream(os, xcmNone, u"utf-16");
    doc->SaveToFile(path, xcmNone, u"utf-16");
    EXPECT_EQ(testsupport::ReadFileText(path), os.str());
    TElXMLUnicodeCodec be(true);
    std::ostringstream osBE;
    doc->SaveToStream(osBE, xcmNone, &be);
    doc->SaveToFile(path + ".be", xcmNone, &be);
    EXPECT_EQ(testsupport::ReadFileText(path + ".be"), osBE.str());
  }
}

}  // namespace
}  // namespace selvaro
