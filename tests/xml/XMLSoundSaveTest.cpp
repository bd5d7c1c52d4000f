// What is saved reads back as the same content, in our parser and in xmllint; valid declarations
// that read leniently elsewhere are accepted; a failed load leaves no half-built tree.
#include <gtest/gtest.h>


#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <streambuf>

#include "tests/support/BuiltTrees.h"
#include "tests/support/LibXml2C14N.h"
#include "XmlTestUtil.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {
namespace {

namespace fs = std::filesystem;
using xmltest::ExpectReadsBackEverywhere;
using xmltest::Load;
using xmltest::Utf8;
using testsupport::BytesOf;
using testsupport::TempDir;

// ---- content XML cannot carry --------------------------------------------------------------

struct Unwritable {
  const char* what;
  std::function<void(TElXMLDOMDocument&, TElXMLDOMElement&)> edit;
  const char* message;
};

TEST(XMLSoundSave, ContentXmlCannotCarryIsRefusedNamingTheNode) {
  const UString nul(1, char16_t(0));
  const Unwritable cases[] = {
      {"control character in text",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateTextNode(u"a\x01" u"b")); },
       "Cannot save the text in element \"r\": it holds the control character U+1"},
      {"NUL in an attribute value",
       [&](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetAttribute(u"a", u"x" + nul); },
       "Cannot save the attribute \"a\" of element \"r\": it holds the control character U+0"},
      {"NUL through SetTextContent",
       [&](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetTextContent(u"x" + nul + u"y"); },
       "Cannot save the character reference in element \"r\": it refers to U+0"},
      {"NUL through AddTextToXMLElement",
       [&](TElXMLDOMDocument&, TElXMLDOMElement& r) { AddTextToXMLElement(nul, &r); },
       "Cannot save the character reference in element \"r\": it refers to U+0"},
      {"U+FFFE in text",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateTextNode(u"\xFFFE")); },
       "Cannot save the text in element \"r\": it holds U+FFFE"},
      {"U+FFFF in an attribute value",
       [](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetAttribute(u"v", u"\xFFFF"); },
       "Cannot save the attribute \"v\" of element \"r\": it holds U+FFFF"},
      {"an unpaired surrogate in text",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateTextNode(u"a\xD800" u"b")); },
       "Cannot save the text in element \"r\": it holds an unpaired surrogate U+D800"},
      {"a second half alone in an attribute",
       [](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetAttribute(u"s", u"\xDC00"); },
       "Cannot save the attribute \"s\" of element \"r\": it holds an unpaired surrogate U+DC00"},
      {"control character in a CDATA section",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateCDATASection(u"\x02")); },
       "Cannot save the CDATA section in element \"r\": it holds U+2"},
      {"\"?>\" in instruction data",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateProcessingInstruction(u"p", u"a?>b")); },
       "Cannot save the processing instruction \"p\" in element \"r\": its data holds \"?>\""},
      // The default declaration is named as it is written.
      {"a control character in the default declaration",
       [](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetAttribute(u"xmlns", u"urn:\x01"); },
       "Cannot save the attribute \"xmlns\" of element \"r\": it holds the control character U+1"},
      {"\"--\" in a comment",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateComment(u"a--b")); },
       "Cannot save the comment in element \"r\": it holds \"--\""},
      {"a comment ending in \"-\"",
       [](TElXMLDOMDocument& d, TElXMLDOMElement&) { d.AppendChild(d.CreateComment(u"tail-")); },
       "Cannot save the comment: it ends with \"-\""},
      {"a control character in a comment",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateComment(u"\x1F")); },
       "Cannot save the comment in element \"r\": it holds U+1F"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = Load("<r/>");
    c.edit(*doc, *doc->GetDocumentElement());
    try {
      xmltest::Save(*doc);
      ADD_FAILURE() << "saved";
    } catch (const EElXMLError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_THROW(doc->GetOuterXML(), EElXMLError);
    // Nothing of a failed save reaches a stream or a file; an existing file keeps its bytes.
    std::ostringstream os;
    EXPECT_THROW(doc->SaveToStream(os), EElXMLError);
    EXPECT_TRUE(os.str().empty());
    fs::path file = dir.Path() / "kept.xml";
    std::ofstream(file, std::ios::binary) << "<kept/>";
    EXPECT_THROW(doc->SaveToFile(file.string()), EElXMLError);
    EXPECT_EQ(testsupport::ReadFileText(file), "<kept/>");
  }
}

// ---- trees built through the interface: saved so that they read back, or refused ------------

struct BuiltTree {
  const char* what;
  const char* start;  // the document the edit starts from
  std::function<void(TElXMLDOMDocument&, TElXMLDOMElement&)> edit;
  // The error the save raises; none when it saves and reads back.
  const char* message = nullptr;
  // The charset saved in (UTF-8 when empty), and text the saved bytes hold.
  const char16_t* charset = u"";
  const char* holds = nullptr;
  TElXMLCanonicalizationMethod method = xcmNone;
};

// lxml's reading of a saved document: each element, then its attributes, as "{namespace}local"
// in document order (declarations are not attributes); or why lxml refuses it.
std::string LxmlNames(const std::string& saved) {
  TempDir dir;
  fs::path file = dir.Path() / "saved.xml";
  std::ofstream(file, std::ios::binary) << saved;
  const char* script =
      "import sys\n"
      "from lxml import etree\n"
      "try:\n"
      "    root = etree.parse(sys.argv[1], etree.XMLParser(resolve_entities=False)).getroot()\n"
      "except etree.XMLSyntaxError as e:\n"
      "    print('refused:', e)\n"
      "    sys.exit(0)\n"
      "for el in root.iter():\n"
      "    if isinstance(el.tag, str):\n"
      "        print(el.tag)\n"
      "        for k in sorted(el.attrib.keys()):\n"
      "            print(' @' + k)\n";
  return testsupport::RunShell("/usr/bin/python3 -c " + testsupport::ShellQuote(script) + " " +
                               testsupport::ShellQuote(file.string()))
      .out;
}

// The same of our tree.
std::string NamesOf(TElXMLDOMDocument& doc) {
  auto name = [](const UString& ns, const UString& local) {
    return ns.empty() ? Utf8(local) : "{" + Utf8(ns) + "}" + Utf8(local);
  };
  std::string out;
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(n);
    out += name(e->NamespaceURIRef(), e->LocalNameRef()) + "\n";
    std::vector<std::string> attrs;
    for (size_t i = 0; i < e->Attributes().GetLength(); ++i) {
      auto* a = static_cast<const TElXMLDOMAttr*>(e->Attributes().GetItem(i));
      if (a->PrefixRef() == u"xmlns" ||
          (a->PrefixRef().empty() && a->LocalNameRef() == u"xmlns" &&
           (a->NamespaceURIRef().empty() || a->NamespaceURIRef() == kXMLNSNamespaceURI)))
        continue;
      attrs.push_back(" @" + name(a->NamespaceURIRef(), a->LocalNameRef()) + "\n");
    }
    std::sort(attrs.begin(), attrs.end());
    for (const auto& a : attrs) out += a;
  }
  return out;
}

TEST(XMLSoundSave, BuiltTreesSaveToWhatReadsBackOrAreRefused) {
  const BuiltTree cases[] = {
      // Names are names: nothing can be injected through one.
      {"markup in an attribute name", "<r/>",
       [](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetAttribute(u"a=\"x\" b", u"v"); },
       "Cannot save the attribute \"a=\"x\" b\" of element \"r\": its name is not an XML name"},
      {"a blank in an element name", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateElement(u"a b")); },
       "Cannot save the element \"a b\": its name is not an XML name"},
      {"an element name starting with a digit", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateElement(u"1a")); },
       "Cannot save the element \"1a\": its name is not an XML name"},
      {"a local name with a colon and no prefix", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"p:a:b");
         r.AppendChild(e);
         e->SetPrefix(u"");
       },
       "Cannot save the element \"a:b\": its local name holds a colon"},
      // Names that are not namespace-well-formed: other readers refuse them.
      {"a local name with a colon after a prefix", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateElementNS(u"urn:p", u"p:a:b")); },
       "Cannot save the element \"p:a:b\": its local name holds a colon"},
      {"a prefix bound to the XML namespace", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateElementNS(kXMLNamespaceURI, u"p:a")); },
       "Cannot save the element \"p:a\": its prefix \"p\" cannot stand for http://www.w3.org/XML/1998/namespace"},
      {"an element named xmlns:a", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateElementNS(u"urn:z", u"xmlns:a")); },
       "Cannot save the element \"xmlns:a\": the prefix \"xmlns\" only declares namespaces"},
      {"a prefixed name with no namespace", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateElement(u"p:a")); },
       "Namespace error: the prefix \"p\" of element \"p:a\" is not declared"},
      {"an instruction target with a colon", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateProcessingInstruction(u"p:q", u"d")); },
       "Cannot save the processing instruction \"p:q\" in element \"r\": its target holds a colon"},
      // Every name keeps its namespace: a prefix taken for another namespace is not redeclared
      // (least of all a declaration the caller set); the name takes a prefix of its own.
      {"an attribute under the element's prefix in another namespace", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* a = d.CreateElementNS(u"urn:y", u"p:a");
         r.AppendChild(a);
         a->SetAttributeNS(u"urn:x", u"p:x", u"v");
       },
       nullptr, u"", "<p:a ns1:x=\"v\" xmlns:p=\"urn:y\" xmlns:ns1=\"urn:x\"/>"},
      {"one prefix for two attribute namespaces", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         e->SetAttributeNS(u"urn:x", u"p:x", u"1");
         e->SetAttributeNS(u"urn:w", u"p:y", u"2");
       },
       nullptr, u"", "<e p:x=\"1\" ns1:y=\"2\" xmlns:p=\"urn:x\" xmlns:ns1=\"urn:w\"/>"},
      {"the caller's own declaration of the element's prefix", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* a = d.CreateElementNS(u"urn:y", u"p:a");
         r.AppendChild(a);
         a->SetAttributeNS(u"", u"xmlns:p", u"urn:x");
       },
       nullptr, u"", "<ns1:a xmlns:p=\"urn:x\" xmlns:ns1=\"urn:y\"/>"},
      // A default declaration of the caller's that is the element's own namespace is kept as it is.
      {"a default declaration that is the element's namespace", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElementNS(u"urn:x", u"e");
         r.AppendChild(e);
         e->SetAttribute(u"xmlns", u"urn:x");
       },
       nullptr, u"", "<e xmlns=\"urn:x\"/>"},
      // The default declaration set through SetAttribute, on an element left in no namespace:
      // written as it is, it would read back in the declared one, in a plain save or a
      // canonical one.
      {"a default declaration whose value changed under an element in no namespace", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         e->SetAttribute(u"xmlns", u"");
         static_cast<TElXMLDOMAttr*>(e->Attributes().GetItem(0))->SetNodeValue(u"urn:x");
       },
       "Cannot save the element \"e\": its namespace cannot be declared where it stands"},
      {"the same in a canonical save", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         e->SetAttribute(u"xmlns", u"");
         static_cast<TElXMLDOMAttr*>(e->Attributes().GetItem(0))->SetNodeValue(u"urn:x");
       },
       "Cannot save the element \"e\": its namespace cannot be declared where it stands", u"", nullptr, xcmCanon},
      {"an element taken out of the namespace its default declaration names, saved canonically", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         e->SetAttribute(u"xmlns", u"urn:x");
         e->SetNamespaceURI(u"");
       },
       "Cannot save the element \"e\": its namespace cannot be declared where it stands", u"", nullptr,
       xcmExclCanonComment},
      {"a default declaration moved onto an element in no namespace, saved canonically", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         TElXMLDOMElement* f = d.CreateElement(u"f");
         r.AppendChild(f);
         f->SetAttribute(u"xmlns", u"urn:x");
         TElXMLDOMNode* declaration = f->GetAttributes()->RemoveNamedItemNS(u"", u"");
         ASSERT_NE(declaration, nullptr);
         e->SetAttributeNode(static_cast<TElXMLDOMAttr*>(declaration));
       },
       "Cannot save the element \"e\": its namespace cannot be declared where it stands", u"", nullptr,
       xcmCanon_v1_1},
      {"one declaration twice", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         e->SetAttributeNS(u"", u"xmlns:p", u"urn:p");
         e->SetAttributeNS(u"urn:x", u"xmlns:p", u"urn:q");
       },
       "Cannot save the attribute \"xmlns:p\" of element \"e\": the element has another attribute of that name"},
      {"the default declaration held two ways", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         e->SetAttributeNS(u"", u"xmlns", u"urn:p");
         TElXMLDOMAttr* second = d.CreateAttribute(u"xmlns");
         second->SetNodeValue(u"urn:q");
         e->SetAttributeNodeNS(second);
       },
       "Cannot save the attribute \"xmlns\" of element \"e\": the element has another attribute of that name"},
      // An attribute named xmlns in a namespace is no declaration: it takes a prefix as any
      // attribute in a namespace does.
      {"an attribute named xmlns in a namespace", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         e->SetAttributeNS(u"", u"xmlns", u"urn:p");
         TElXMLDOMAttr* named = d.CreateAttributeNS(u"urn:q", u"xmlns");
         named->SetNodeValue(u"v");
         e->SetAttributeNodeNS(named);
       },
       nullptr, u"", "<e xmlns=\"urn:p\" ns1:xmlns=\"v\" xmlns:ns1=\"urn:q\"/>"},
      {"one local name twice in one namespace", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMElement* e = d.CreateElement(u"e");
         r.AppendChild(e);
         e->SetAttributeNS(u"urn:x", u"p:x", u"1");
         e->SetAttributeNS(u"urn:x", u"q:x", u"2");
       },
       "Cannot save the attribute \"q:x\" of element \"e\": another attribute of the element has the same name in urn:x"},
      {"a name past the BMP", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateElement(u"\U00010000x")); }},
      {"half a pair in a name", "<r/>",
       [](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetAttribute(u"a\xD800", u"v"); },
       "Cannot save the attribute \"a\xEF\xBF\xBD\" of element \"r\": its name is not an XML name"},
      {"an instruction named xml", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateProcessingInstruction(u"xml", u"v")); },
       "Cannot save the processing instruction \"xml\" in element \"r\": its target is reserved for the XML "
       "declaration"},
      {"an instruction named XmL at the top", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement&) { d.AppendChild(d.CreateProcessingInstruction(u"XmL", u"")); },
       "Cannot save the processing instruction \"XmL\": its target is reserved for the XML declaration"},
      {"an instruction target with a blank", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateProcessingInstruction(u"a b", u"")); },
       "Cannot save the processing instruction \"a b\" in element \"r\": its target is not an XML name"},
      {"a read instruction given an xml target", "<r><?p d?></r>",
       [](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.GetFirstChild()->SetNodeValue(u"xml version='1.0'"); },
       "Cannot save the processing instruction \"xml\" in element \"r\": its target is reserved for the XML "
       "declaration"},
      {"an entity name with a semicolon", "<!DOCTYPE r [<!ENTITY a 'x'>]><r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateEntityReference(u"a;b")); },
       "Cannot save the entity reference \"a;b\" in element \"r\": its name is not an XML name"},
      {"an undeclared entity", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateEntityReference(u"e")); },
       "Cannot save the entity reference \"e\" in element \"r\": undefined entity"},
      {"a declared entity", "<!DOCTYPE r [<!ENTITY e 'x'>]><r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateEntityReference(u"e")); }},
      // Content stands only where it can.
      {"text beside the root", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement&) { d.AppendChild(d.CreateTextNode(u"\nx")); },
       "Cannot save the text: only blanks can stand outside the root element"},
      // A canonical form leaves blanks beside the root out; what the save refuses there it
      // refuses too.
      {"text beside the root, saved canonically", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { d.InsertBefore(d.CreateTextNode(u"x"), &r); },
       "Cannot save the text: only blanks can stand outside the root element", u"", nullptr, xcmCanon},
      {"text beside the root, saved in an exclusive form", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement&) { d.AppendChild(d.CreateTextNode(u" \n.")); },
       "Cannot save the text: only blanks can stand outside the root element", u"", nullptr, xcmExclCanonComment},
      // An Id that is no name without a colon: other readers refuse it.
      {"an xml:id that is not a name", "<r/>",
       [](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetAttributeNS(kXMLNamespaceURI, u"xml:id", u"b/"); },
       "Cannot save the attribute \"xml:id\" of element \"r\": its value is not a name without a colon"},
      {"an xml:id between blanks", "<r/>",
       [](TElXMLDOMDocument&, TElXMLDOMElement& r) { r.SetAttributeNS(kXMLNamespaceURI, u"xml:id", u" b "); },
       nullptr, u"", "xml:id=\" b \""},
      {"blanks beside the root", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { d.InsertBefore(d.CreateTextNode(u"\n \t\r\n"), &r); }},
      {"a document type after the root", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement&) { d.AppendChild(d.CreateDocumentType(u"r")); },
       "Cannot save the document type \"r\": it stands after the root element"},
      {"a document type whose name is no name", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { d.InsertBefore(d.CreateDocumentType(u"r ["), &r); },
       "Cannot save the document type \"r [\": its name is not an XML name"},
      {"a system identifier with both quotes", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMDocumentType* dt = d.CreateDocumentType(u"r");
         dt->fSystemID = u"a'b\"c";
         d.InsertBefore(dt, &r);
       },
       "Cannot save the document type \"r\": its system identifier holds both quotes"},
      {"a public identifier with a letter it cannot hold", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMDocumentType* dt = d.CreateDocumentType(u"r");
         dt->fPublicID.assign(1, u'\u00E9');
         d.InsertBefore(dt, &r);
       },
       "Cannot save the document type \"r\": its public identifier holds U+E9"},
      {"markup after the internal subset", "<!DOCTYPE r [<!ENTITY e 'x'>]><r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement&) { d.GetDocumentType()->fInternalSubset = u"]><injected/><!--"; },
       "Cannot save the document type \"r\": its internal subset does not read as declarations (XML parse error at "
       "position 3 (0x3): TElXMLDOMDocumentType: invalid DTD node)"},
      {"identifiers in the quote they need", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         TElXMLDOMDocumentType* dt = d.CreateDocumentType(u"r");
         dt->fPublicID = u"it's";
         dt->fSystemID = u"say \"s\"";
         d.InsertBefore(dt, &r);
       },
       nullptr, u"", "<!DOCTYPE r PUBLIC \"it's\" 'say \"s\"'>"},
      // A carriage return reads back as one, or the save is refused.
      {"a CR in CDATA", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateCDATASection(u"a\rb]]>\r")); },
       nullptr, u"", "<r><![CDATA[a]]>&#xD;<![CDATA[b]]]]><![CDATA[>]]>&#xD;</r>"},
      {"a CR in a comment", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateComment(u"a\rb")); },
       "Cannot save the comment in element \"r\": it holds a CR, which would read back as a line feed"},
      {"a CR in an instruction", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateProcessingInstruction(u"p", u"a\rb")); },
       "Cannot save the processing instruction \"p\" in element \"r\": it holds a CR, which would read back as a "
       "line feed"},
      {"a CR in text", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateTextNode(u"a\r\nb\r")); },
       nullptr, u"", "a&#xD;\nb&#xD;"},
      {"a CR in a value built of nodes", "<r a='x'/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.GetAttributeNode(u"a")->AppendChild(d.CreateTextNode(u"\r")); },
       nullptr, u"", "a='x&#xD;'"},
      // A character an 8-bit charset lacks: a reference where one can stand, else an error.
      {"a letter the charset lacks in text and a value", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) {
         r.AppendChild(d.CreateTextNode(u"\u0416\u015F\U0001F600"));
         r.SetAttribute(u"v", u"\u0416");
       },
       nullptr, u"iso-8859-9", "<r v=\"&#x416;\">&#x416;\xFE&#x1F600;</r>"},
      {"a letter the charset lacks in a comment", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateComment(u"\u0416")); },
       "Cannot save the comment in element \"r\": it holds U+416, which iso-8859-9 cannot hold", u"iso-8859-9"},
      {"a letter the charset lacks in a name", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateElement(u"\u0416")); },
       "Cannot save the element \"\xD0\x96\": it holds U+416, which iso-8859-9 cannot hold", u"iso-8859-9"},
      {"a letter the charset lacks in CDATA", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateCDATASection(u"\U0001F600")); },
       "Cannot save the CDATA section in element \"r\": it holds U+1F600, which iso-8859-9 cannot hold", u"iso-8859-9"},
      {"a letter the charset lacks in an instruction", "<r/>",
       [](TElXMLDOMDocument& d, TElXMLDOMElement& r) { r.AppendChild(d.CreateProcessingInstruction(u"p", u"\u0416")); },
       "Cannot save the processing instruction \"p\" in element \"r\": it holds U+416, which iso-8859-9 cannot hold",
       u"iso-8859-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = Load(c.start);
    c.edit(*doc, *doc->GetDocumentElement());
    doc->SetWriteBOM(false);
    ByteArray out;
    if (c.message) {
      try {
        doc->SaveToBuffer(out, c.method, c.charset);
        ADD_FAILURE() << "saved: " << xmltest::TextOf(out);
      } catch (const EElXMLError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      // The same canonical form made apart from a save is refused alike.
      if (c.method != xcmNone) {
        try {
          XMLCanonicalizeDocument(*doc, c.method);
          ADD_FAILURE() << "canonicalized";
        } catch (const EElXMLError& e) {
          EXPECT_EQ(std::string(e.what()), testsupport::CanonicalFormRefusal(c.message));
        }
      }
      continue;
    }
    try {
      doc->SaveToBuffer(out, c.method, c.charset);
    } catch (const EElXMLError& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    const std::string saved = xmltest::TextOf(out);
    if (c.holds) {
      EXPECT_NE(saved.find(c.holds), std::string::npos) << saved;
    }
    auto back = ExpectReadsBackEverywhere(saved);
    if (!*c.charset) {
      EXPECT_EQ(LxmlNames(saved), NamesOf(*doc)) << saved;
    }
    const std::string form = Utf8(XMLCanonicalizeDocument(*doc, xcmCanonComment));
    EXPECT_EQ(Utf8(XMLCanonicalizeDocument(*back, xcmCanonComment)), form);
    try {
      EXPECT_EQ(testsupport::LibXml2Canonicalize(saved, testsupport::LibXml2Mode::C14N10, true, ""), form);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what() << ": " << saved;
    }
  }
}

// Trees built in memory keep every name through a save and through their canonical forms: lxml
// reads the saved file as the DOM reported before the save; every canonical form made before the
// save (of the document and of its last element) is the same form of the file read back, and
// libxml2's form of it; a tree the save refuses has no canonical form, for the same reason.
TEST(XMLSoundSave, BuiltTreesKeepTheirNamesThroughSaveAndCanonicalForms) {
  using testsupport::LibXml2Mode;
  const struct {
    TElXMLCanonicalizationMethod ours;
    LibXml2Mode theirs;
    bool comments;
  } methods[] = {{xcmCanon, LibXml2Mode::C14N10, false},          {xcmCanonComment, LibXml2Mode::C14N10, true},
                 {xcmExclCanon, LibXml2Mode::Exclusive, false},     {xcmExclCanonComment, LibXml2Mode::Exclusive, true},
                 {xcmCanon_v1_1, LibXml2Mode::C14N11, false},       {xcmCanonComment_v1_1, LibXml2Mode::C14N11, true}};
  auto lastElement = [](TElXMLDOMDocument& d) {
    TElXMLDOMElement* last = nullptr;
    for (TElXMLDOMNode* n = d.GetDocumentElement(); n; n = XMLNextInSubtree(n, d.GetDocumentElement()))
      if (n->GetNodeType() == ELEMENT_NODE) last = static_cast<TElXMLDOMElement*>(n);
    return last;
  };
  for (const testsupport::BuiltTree& tree : testsupport::BuiltTrees()) {
    SCOPED_TRACE(tree.what);
    // Every form and the save start from a tree of their own: each must bind the names itself.
    auto build = [&] {
      auto d = std::make_unique<TElXMLDOMDocument>();
      tree.build(*d);
      d->SetVersion(u"");
      return d;
    };
    auto doc = build();
    const std::string names = NamesOf(*doc);
    if (tree.names) {
      EXPECT_EQ(names, tree.names);
    }
    std::vector<std::string> forms, subtreeForms;
    for (const auto& m : methods) {
      SCOPED_TRACE(int(m.ours));
      auto fresh = build();
      if (tree.refused) {
        // The document's form, its last element's, and a save in the canonical method.
        for (int how : {0, 1, 2}) {
          // An exclusive form of the last element takes no inherited value.
          const bool made = how == 1 && tree.inheritedOnly && m.theirs == LibXml2Mode::Exclusive;
          try {
            ByteArray out;
            if (how == 0) XMLCanonicalizeDocument(*fresh, m.ours);
            else if (how == 1) XMLCanonicalize(*lastElement(*fresh), m.ours, u"");
            else fresh->SaveToBuffer(out, m.ours);
            EXPECT_TRUE(made) << "canonicalized (" << how << ")";
          } catch (const EElXMLError& e) {
            EXPECT_FALSE(made) << e.what();
            // The save in a canonical method is a save; the forms save nothing.
            EXPECT_EQ(std::string(e.what()),
                      how == 2 ? std::string(tree.refused) : testsupport::CanonicalFormRefusal(tree.refused));
          }
        }
        continue;
      }
      forms.push_back(Utf8(XMLCanonicalizeDocument(*fresh, m.ours)));
      auto again = build();
      subtreeForms.push_back(Utf8(XMLCanonicalize(*lastElement(*again), m.ours, u"")));
    }
    std::string saved;
    try {
      saved = xmltest::Save(*doc);
      EXPECT_EQ(tree.refused, nullptr) << "saved: " << saved;
    } catch (const EElXMLError& e) {
      EXPECT_EQ(std::string(e.what()), tree.refused ? tree.refused : "saved");
    }
    if (tree.refused) continue;
    EXPECT_EQ(LxmlNames(saved), names) << saved;
    EXPECT_EQ(NamesOf(*doc), names) << "the save changed the tree's names";
    auto back = ExpectReadsBackEverywhere(saved);
    for (size_t i = 0; i < std::size(methods); ++i) {
      SCOPED_TRACE(int(methods[i].ours));
      EXPECT_EQ(Utf8(XMLCanonicalizeDocument(*back, methods[i].ours)), forms[i]) << saved;
      EXPECT_EQ(Utf8(XMLCanonicalize(*lastElement(*back), methods[i].ours, u"")), subtreeForms[i]) << saved;
      try {
        EXPECT_EQ(testsupport::LibXml2Canonicalize(saved, methods[i].theirs, methods[i].comments, ""), forms[i]);
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what() << ": " << saved;
      }
    }
  }
}

// XML 1.1 reads an empty declaration of a prefix as the prefix's binding taken back: a document
// with one reads, saves as it was read, and has the forms of its save read back. XML 1.0 has no
// such declaration (the reader's and the save's refusals are rows of the tables above).
TEST(XMLSoundSave, APrefixTakenBackInXml11StaysSo) {
  const std::string body = "<r xmlns:p=\"urn:p\"><p:a/><x xmlns:p=\"\"><y/></x></r>";
  auto doc = Load("<?xml version=\"1.1\"?>" + body);
  const std::string saved = xmltest::Save(*doc);
  EXPECT_EQ(saved, "<?xml version=\"1.1\" encoding=\"utf-8\"?>" + body);
  auto back = Load(saved);
  for (const TElXMLCanonMethodInfo& row : XMLCanonMethods()) {
    if (!row.Canonical) continue;
    SCOPED_TRACE(int(row.Method));
    EXPECT_EQ(XMLCanonicalizeDocument(*back, row.Method), XMLCanonicalizeDocument(*doc, row.Method));
  }
  EXPECT_EQ(Utf8(XMLCanonicalizeDocument(*doc, xcmCanon)), body.substr(0, body.find("<p:a/>")) + "<p:a></p:a>" +
                                                               "<x xmlns:p=\"\"><y></y></x></r>");
  // Built in memory, the same declaration saves in a 1.1 document only.
  TElXMLDOMDocument built;
  TElXMLDOMElement* r = built.CreateElement(u"r");
  built.AppendChild(r);
  r->SetAttributeNS(u"", u"xmlns:p", u"");
  built.SetVersion(u"1.1");
  EXPECT_EQ(xmltest::Save(built), "<?xml version=\"1.1\" encoding=\"utf-8\"?><r xmlns:p=\"\"/>");
  built.SetVersion(u"1.0");
  EXPECT_THROW(xmltest::Save(built), EElXMLError);
  EXPECT_THROW(XMLCanonicalizeDocument(built, xcmExclCanon), EElXMLError);
}

// A save to a file is written as it is made; the file is still all or nothing.
TEST(XMLSoundSave, AFileTakesASaveWholeOrNotAtAll) {
  TempDir dir;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.Path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Far more than one block of output comes before the node that cannot be written.
  auto doc = Load("<r/>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  r->AppendChild(doc->CreateTextNode(UString(400000, u'x')));
  TElXMLDOMNode* bad = r->AppendChild(doc->CreateComment(u"a\x01b"));
  const fs::path kept = dir.Path() / "kept.xml";
  std::ofstream(kept, std::ios::binary) << "<kept/>";
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_THROW(doc->SaveToFile(kept.string()), EElXMLError);
  EXPECT_EQ(testsupport::ReadFileText(kept), "<kept/>");
  const fs::path fresh = dir.Path() / "fresh.xml";
  EXPECT_THROW(doc->SaveToFile(fresh.string()), EElXMLError);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(names(), std::vector<std::string>{"kept.xml"});

  // Once it can be written, the file holds it all and keeps its permissions; a link is replaced
  // by the file, and what it named is never written through it.
  r->RemoveChild(bad);
  const fs::path victim = dir.Path() / "victim.xml";
  std::ofstream(victim, std::ios::binary) << "<victim/>";
  const fs::path link = dir.Path() / "link.xml";
  fs::create_symlink(victim, link);
  for (const fs::path& to : {kept, link, fresh}) {
    SCOPED_TRACE(to.filename().string());
    doc->SaveToFile(to.string());
    TElXMLDOMDocument back;
    back.LoadFromFile(to.string());
    EXPECT_EQ(back.GetDocumentElement()->GetTextContent().size(), 400000u);
  }
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testsupport::ReadFileBytes(link), testsupport::ReadFileBytes(kept));
  EXPECT_EQ(testsupport::ReadFileText(victim), "<victim/>");
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh.xml", "kept.xml", "link.xml", "victim.xml"}));
}

TEST(XMLSoundSave, WhatCanBeWrittenSoundlyIsAndReadsBackTheSame) {
  // A CDATA section holding "]]>" is split in two that read back as the same text.
  auto doc = Load("<r/>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  r->AppendChild(doc->CreateCDATASection(u"a]]>b]]>"));
  r->AppendChild(doc->CreateComment(u"- a - b -x"));
  r->AppendChild(doc->CreateProcessingInstruction(u"p", u"a ? > b"));
  // Characters above the surrogates and pairs stand as they are, next to each other too.
  r->SetAttribute(u"u", u"\xE000\U0001F600\xFFFD\U0001F600");
  std::string saved = xmltest::Save(*doc);
  EXPECT_EQ(saved,
            "<r u=\"\xEE\x80\x80\xF0\x9F\x98\x80\xEF\xBF\xBD\xF0\x9F\x98\x80\">"
            "<![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>]]><!--- a - b -x--><?p a ? > b?></r>");
  auto back = ExpectReadsBackEverywhere(saved);
  EXPECT_EQ(back->GetDocumentElement()->GetTextContent(), u"a]]>b]]>");
  EXPECT_EQ(back->GetDocumentElement()->GetAttribute(u"u"), u"\xE000\U0001F600\xFFFD\U0001F600");
  EXPECT_EQ(XMLCanonicalizeDocument(*back, xcmCanonComment), XMLCanonicalizeDocument(*doc, xcmCanonComment));
  // A comment holding "--", which the parser refuses, is not written either.
  auto built = Load("<r/>");
  built->GetDocumentElement()->AppendChild(built->CreateComment(u" a -- b "));
  EXPECT_THROW(xmltest::Save(*built), EElXMLError);
  // A control character has no canonical form either: a signer must not digest what the save
  // then refuses.
  auto ctl = Load("<r/>");
  ctl->GetDocumentElement()->SetAttribute(u"a", UString(1, char16_t(1)));
  const std::string why = "the attribute \"a\" of element \"r\": it holds the control character U+1";
  for (bool canonical : {false, true}) {
    try {
      if (canonical) XMLCanonicalizeDocument(*ctl, xcmCanon);
      else xmltest::Save(*ctl);
      ADD_FAILURE() << "written (" << canonical << ")";
    } catch (const EElXMLError& e) {
      EXPECT_EQ(std::string(e.what()), (canonical ? "Cannot canonicalize " : "Cannot save ") + why);
    }
  }
}

// ---- attributes in a namespace without a prefix ---------------------------------------------

struct NamespacedAttribute {
  const char* text;
  const char* saved;
};

TEST(XMLSoundSave, AnAttributeInANamespaceGetsADeclaredPrefix) {
  const NamespacedAttribute cases[] = {
      // The default namespace never applies to attributes: a prefix is declared.
      {"<r xmlns=\"urn:d\"/>", "<r xmlns=\"urn:d\" ns1:b=\"v\" xmlns:ns1=\"urn:z\"/>"},
      // A prefix already bound to the namespace is used.
      {"<r xmlns:z=\"urn:z\"><c/></r>", "<r xmlns:z=\"urn:z\"><c z:b=\"v\"/></r>"},
      // A taken name is not reused for another namespace.
      {"<r xmlns:ns1=\"urn:other\"><c/></r>",
       "<r xmlns:ns1=\"urn:other\"><c ns2:b=\"v\" xmlns:ns2=\"urn:z\"/></r>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (TElXMLCanonicalizationMethod m : {xcmExclCanon, xcmCanon}) {
      auto doc = Load(c.text);
      TElXMLDOMElement* target = doc->GetDocumentElement();
      if (TElXMLDOMNode* child = target->GetFirstChild()) target = static_cast<TElXMLDOMElement*>(child);
      target->SetAttributeNS(u"urn:z", u"b", u"v");
      // Canonicalized before any save, as a signer would, then saved.
      UString before = XMLCanonicalizeDocument(*doc, m);
      std::string saved = xmltest::Save(*doc);
      EXPECT_EQ(saved, c.saved);
      auto back = ExpectReadsBackEverywhere(saved);
      TElXMLDOMElement* again = back->GetDocumentElement();
      if (again->GetFirstChild()) again = static_cast<TElXMLDOMElement*>(again->GetFirstChild());
      EXPECT_EQ(again->GetAttributeNS(u"urn:z", u"b"), u"v");
      // The digest input keeps the namespace, and equals libxml2's of the saved text.
      EXPECT_EQ(before, XMLCanonicalizeDocument(*back, m));
      EXPECT_EQ(Utf8(before), testsupport::LibXml2Canonicalize(saved, m == xcmExclCanon ? testsupport::LibXml2Mode::Exclusive
                                                                                      : testsupport::LibXml2Mode::C14N10,
                                                           false, ""));
    }
  }
}

// ---- declarations that are valid XML ----------------------------------------------------------

struct ValidDTD {
  const char* what;
  const char* text;
  // False: a reference stays unexpanded, so neither we nor libxml2 canonicalize it.
  bool canonicalizes = true;
};

TEST(XMLSoundSave, ValidDeclarationsLoadSaveAndCanonicalizeAsLibxml2) {
  const ValidDTD cases[] = {
      {"non-ASCII letters", "<!DOCTYPE a [<!ENTITY n '\xC3\x96rnek A.\xC5\x9E.'>]><a>&n;</a>"},
      {"markup characters and brackets",
       "<!DOCTYPE a [<!ENTITY e \"1 &lt; 2 > 0 ] x\"><!ENTITY m '&#60;b/>'>]><a>&e;</a>"},
      {"the other quote", "<!DOCTYPE a [<!ENTITY e \"it's\"><!ENTITY f 'say \"hi\"'>]><a v='&f;'>&e;&f;</a>"},
      {"a default with non-ASCII text and a reference",
       "<!DOCTYPE a [<!ENTITY s '\xC5\x9E'><!ATTLIST a t CDATA '&s;\xC3\xA7 > ] &#38;'>]><a/>"},
      {"an external parsed entity, never referenced", "<!DOCTYPE a [<!ENTITY x SYSTEM 'x.ent'>]><a/>"},
      {"a blank before the closing >", "<!DOCTYPE a [<!ENTITY e 'x'> ]  \n><a>&e;</a>"},
      {"line ends in an attribute default", "<!DOCTYPE a [<!ATTLIST a b CDATA 'x\r\ny\rz'>]><a/>"},
      {"line ends in an entity", "<!DOCTYPE a [<!ENTITY e 'x\r\ny'>]><a>&e;</a>"},
      // After a parameter-entity reference an undeclared entity may have been declared where
      // nothing is read: not declaring it breaks validity only.
      {"an undeclared entity after a parameter-entity reference",
       "<!DOCTYPE foo [<!ENTITY % pe \"<!ENTITY ent1 'text'>\"> %pe; <!ELEMENT foo ANY>]><foo>&ent2;</foo>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectReadsBackEverywhere(c.text);  // a valid fixture, and we read it
    auto doc = Load(c.text);
    std::string saved = xmltest::Save(*doc);
    auto back = ExpectReadsBackEverywhere(saved);
    for (auto* d : {doc.get(), back.get()}) {
      if (!c.canonicalizes) {
        EXPECT_EQ(d->GetDocumentElement()->GetFirstChild()->GetNodeType(), ENTITY_REFERENCE_NODE);
        EXPECT_THROW(XMLCanonicalizeDocument(*d, xcmCanon), EElXMLError);
        EXPECT_THROW(testsupport::LibXml2Canonicalize(c.text, testsupport::LibXml2Mode::C14N10, false, ""),
                     std::runtime_error);
        continue;
      }
      EXPECT_EQ(Utf8(XMLCanonicalizeDocument(*d, xcmCanon)),
                testsupport::LibXml2Canonicalize(c.text, testsupport::LibXml2Mode::C14N10, false, ""));
    }
  }
  // The declaration is kept: the entity is known, and its reference stays a node.
  auto ext = Load("<!DOCTYPE a [<!ENTITY x SYSTEM 'x.ent'>]><a>&x;</a>");
  EXPECT_TRUE(ext->GetDocumentType()->HasEntity(u"x"));
  EXPECT_EQ(xmltest::Save(*ext), "<!DOCTYPE a [<!ENTITY x SYSTEM 'x.ent'>]><a>&x;</a>");
  EXPECT_THROW(XMLCanonicalizeDocument(*ext, xcmCanon), EElXMLError);  // never read, never expanded
}

TEST(XMLSoundSave, AnAttributeDefaultWithALineBreakCanonicalizesAsXmllint) {
  const std::string text = "<!DOCTYPE doc [<!ATTLIST doc a CDATA \"x\r\ny\">]><doc/>";
  TempDir dir;
  fs::path file = dir.Path() / "default.xml";
  std::ofstream(file, std::ios::binary) << text;
  testsupport::ToolResult lint = testsupport::RunShell("xmllint --nonet --c14n " + testsupport::ShellQuote(file.string()));
  ASSERT_EQ(lint.status, 0);
  EXPECT_EQ(lint.out, "<doc a=\"x y\"></doc>");
  EXPECT_EQ(Utf8(XMLCanonicalizeDocument(*Load(text), xcmCanon)), lint.out);
}

// A stream whose end, as it tells it, lies before its last bytes (a file still being written).
class ShortSizeBuf : public std::stringbuf {
 public:
  explicit ShortSizeBuf(const std::string& s) : std::stringbuf(s) {}

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (dir == std::ios_base::end) return std::stringbuf::seekoff(off_type(str().size() / 2) + off, std::ios_base::beg, which);
    return std::stringbuf::seekoff(off, dir, which);
  }
};

// ---- a failed load leaves an empty document -------------------------------------------------

// A stream that cannot tell its size: seeking fails, as on a pipe.
class UnseekableBuf : public std::stringbuf {
 public:
  explicit UnseekableBuf(const std::string& s) : std::stringbuf(s) {}

 protected:
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
};

// A stream that claims an absurd size at its end.
class HugeSizeBuf : public std::stringbuf {
 public:
  explicit HugeSizeBuf(const std::string& s) : std::stringbuf(s) {}

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (dir == std::ios_base::end) return pos_type(off_type(1) << 60);
    return std::stringbuf::seekoff(off, dir, which);
  }
};

TEST(XMLSoundSave, AFailedLoadLeavesNoPartialDocument) {
  TempDir dir;
  const std::string bad = "<?xml version=\"1.0\" standalone=\"yes\"?><a><b>";
  fs::path badFile = dir.Path() / "bad.xml";
  std::ofstream(badFile, std::ios::binary) << bad;
  struct Load {
    const char* how;
    std::function<void(TElXMLDOMDocument&)> load;
  } loads[] = {
      {"buffer", [&](TElXMLDOMDocument& d) { d.LoadFromBuffer(BytesOf(bad)); }},
      {"stream", [&](TElXMLDOMDocument& d) {
         std::istringstream in(bad);
         d.LoadFromStream(in);
       }},
      {"delayed stream", [&](TElXMLDOMDocument& d) {
         std::istringstream in(bad);
         d.LoadFromStream(in, dlmAll);
       }},
      {"file", [&](TElXMLDOMDocument& d) { d.LoadFromFile(badFile.string()); }},
      {"delayed file", [&](TElXMLDOMDocument& d) { d.LoadFromFile(badFile.string(), dlmAll); }},
      {"missing file", [&](TElXMLDOMDocument& d) { d.LoadFromFile((dir.Path() / "none.xml").string()); }},
      {"folder", [&](TElXMLDOMDocument& d) { d.LoadFromFile(dir.Path().string()); }},
      {"folder, delayed", [&](TElXMLDOMDocument& d) { d.LoadFromFile(dir.Path().string(), dlmAll); }},
      {"folder opened as a stream", [&](TElXMLDOMDocument& d) {
         std::ifstream in(dir.Path(), std::ios::binary);
         d.LoadFromStream(in);
       }},
  };
  for (const auto& l : loads) {
    SCOPED_TRACE(l.how);
    TElXMLDOMDocument doc;
    doc.LoadFromBuffer(BytesOf("<?xml version=\"1.0\"?><keep/>"));
    EXPECT_THROW(l.load(doc), EElXMLError);
    EXPECT_EQ(doc.GetFirstChild(), nullptr);
    EXPECT_EQ(doc.GetDocumentElement(), nullptr);
    EXPECT_EQ(doc.GetStandAlone(), -1);
    EXPECT_EQ(xmltest::Save(doc), "");
  }
  TElXMLDOMDocument doc;
  try {
    doc.LoadFromFile(dir.Path().string());
    ADD_FAILURE() << "a folder loaded";
  } catch (const EElXMLError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + dir.Path().string());
  }
}

TEST(XMLSoundSave, StreamsOfUnknownSizeAreReadToTheirEnd) {
  // Small, and large enough (megabytes) for the input to be read in pieces beside a helper.
  for (size_t length : {size_t(200000), size_t(5) << 20}) {
    const std::string text = "<r>" + std::string(length, 'x') + "</r>";
    for (int kind : {0, 1, 2}) {
      SCOPED_TRACE(kind == 0 ? "cannot seek" : kind == 1 ? "claims a huge size" : "claims too small a size");
      std::unique_ptr<std::stringbuf> buf;
      if (kind == 0) buf = std::make_unique<UnseekableBuf>(text);
      else if (kind == 1) buf = std::make_unique<HugeSizeBuf>(text);
      else buf = std::make_unique<ShortSizeBuf>(text);
      std::istream in(buf.get());
      TElXMLDOMDocument doc;
      doc.LoadFromStream(in);
      EXPECT_EQ(doc.GetDocumentElement()->GetTextContent().size(), length);
    }
  }
  // A stream already read in part gives the rest of its bytes.
  std::istringstream in("garbage<r>tail</r>");
  in.seekg(7);
  TElXMLDOMDocument doc;
  doc.LoadFromStream(in);
  EXPECT_EQ(doc.GetDocumentElement()->GetTextContent(), u"tail");
}

// ---- encoding detection -------------------------------------------------------------------------

TEST(XMLSoundSave, UTF7IsDetectedAndNamed) {
  // "<a/>" in UTF-7; no charset table reads UTF-7, so the load names the encoding.
  const ByteArray utf7 = BytesOf("+ADw-a/+AD4-");
  size_t bom = 0;
  try {
    TElXMLCodec::Detect(utf7, u"utf-8", bom);
    ADD_FAILURE() << "detected as something readable";
  } catch (const EElXMLEncodingError& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_UNKNOWN_ENCODING);
    EXPECT_EQ(std::string(e.what()), "Unknown encoding: utf-7");
  }
  TElXMLDOMDocument doc;
  try {
    doc.LoadFromBuffer(utf7);
    ADD_FAILURE() << "loaded";
  } catch (const EXMLDOMSyntax& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown encoding: utf-7"), std::string::npos) << e.what();
  }
  // Close but not the signature: the default encoding applies.
  EXPECT_EQ(TElXMLCodec::Detect(BytesOf("+ADx"), u"utf-8", bom)->GetCharsetName(), u"utf-8");
}

}  // namespace
}  // namespace selvaro
