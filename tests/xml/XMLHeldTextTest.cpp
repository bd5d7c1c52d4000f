// Long plain text of a document read from a file stays where it stands in the input, which the
// document then keeps. Whatever reads, writes, edits or copies such text must see what a document
// read from a buffer sees (its text decoded into UTF-16), and the input must live as long as any
// node, in any document, holds text in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "XmlTestUtil.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/internal/SBXMLPlainRuns.h"

namespace selvaro {
namespace {

using namespace xmltest;

// Base64 in lines of 76, bytes long in all.
std::string Base64Lines(size_t bytes, uint32_t seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(seed);
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out.push_back(out.size() % 77 == 76 ? '\n' : kAlphabet[random() % 64]);
  return out;
}

// A line per node in document order: its kind, name and value.
void Describe(const TElXMLDOMNode* n, std::string& out) {
  out += std::to_string(n->GetNodeType()) + " " + ToUTF8(n->GetNodeName()) + " [" + ToUTF8(n->GetNodeValue()) + "]\n";
  if (n->GetNodeType() == ELEMENT_NODE) {
    const auto& attrs = static_cast<const TElXMLDOMElement*>(n)->Attributes();
    for (size_t i = 0; i < attrs.GetLength(); ++i) Describe(attrs.GetItem(i), out);
  }
  for (const TElXMLDOMNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) Describe(c, out);
}

bool AnyHeld(const TElXMLDOMNode* root) {
  for (const TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root))
    if (auto* cd = dynamic_cast<const TElXMLDOMCharacterData*>(n); cd && cd->HeldInInput()) return true;
  return false;
}

struct Outcome {
  std::string tree, saved, canonical, error;
  bool held = false;
};

Outcome Read(TElXMLDOMDocument& doc, bool fromFile, const std::string& text, const TempDir& dir) {
  Outcome o;
  try {
    if (fromFile) doc.LoadFromFile(dir.Write("in.xml", text));
    else doc.LoadFromBuffer(BytesOf(text));
    o.held = AnyHeld(&doc);
    Describe(&doc, o.tree);
    o.saved = Save(doc);
    ByteArray c14n;
    doc.SaveToBuffer(c14n, xcmCanon);
    o.canonical = TextOf(c14n);
  } catch (const EElXMLError& e) {
    o.error = e.what();
  }
  return o;
}

// Every text a long run may stand beside or hold: each reads, saves and canonicalizes from a file
// (text held where long and plain) as from a buffer (text decoded), or is refused alike.
TEST(XMLHeldText, ReadsWritesAndRefusesAsADecodedLoad) {
  const std::string b = Base64Lines(9000, 1), c = Base64Lines(5000, 2);
  std::string manyElements;
  for (int i = 0; i < 2000; ++i) manyElements += "<item n=\"" + std::to_string(i) + "\">x</item>";
  struct Case {
    const char* name;
    std::string document;
    bool held;  // whether text is expected to stay in the input
  } cases[] = {
      {"one long text", "<doc><data>" + b + "</data></doc>", true},
      {"the shortest text held", "<d>" + b.substr(0, 4096) + "</d>", true},
      {"one unit shorter", "<d>" + b.substr(0, 4095) + "</d>", false},
      {"a bracket inside", "<doc>" + b + "]" + c + "</doc>", true},
      {"brackets at the end", "<doc>" + b + "]]</doc>", true},
      {"the end of a CDATA section inside", "<doc>" + b + "]]>" + c + "</doc>", false},
      {"CR LF line ends", "<doc>" + b + "\r\n" + c + "</doc>", false},
      {"a lone CR", "<doc>" + b + "\r" + c + "</doc>", false},
      {"a character past ASCII", "<doc>" + b + "\xC3\xA9" + c + "</doc>", false},
      {"DEL", "<doc>" + b + "\x7F" + c + "</doc>", true},
      {"a control character", "<doc>" + b + "\x01" + c + "</doc>", false},
      {"a predefined entity between", "<doc>" + b + "&amp;" + c + "</doc>", true},
      {"a character reference between", "<doc>" + b + "&#x41;" + c + "</doc>", true},
      {"an undeclared entity after", "<doc>" + b + "&undeclared;</doc>", false},
      {"a long attribute value", "<doc a=\"" + b + c + "\"/>", false},
      {"long text under half of the input", "<doc>" + manyElements + "<t>" + c + "</t>" + manyElements + "</doc>", false},
      {"two long texts and markup", "<doc><a>" + b + "</a><!--c--><b x='1'>" + c + "</b></doc>", true},
      {"text beside the root", "<doc>" + b + "</doc>" + b, false},
      {"a namespace around", "<p:doc xmlns:p='urn:p'><p:v>" + b + "</p:v></p:doc>", true},
  };
  TempDir dir;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TElXMLDOMDocument fromFile, fromBuffer;
    const Outcome held = Read(fromFile, true, t.document, dir);
    const Outcome decoded = Read(fromBuffer, false, t.document, dir);
    EXPECT_EQ(held.error.empty(), decoded.error.empty()) << held.error << " | " << decoded.error;
    // Compared whole, not printed: the texts are long.
    EXPECT_TRUE(held.tree == decoded.tree);
    EXPECT_TRUE(held.saved == decoded.saved);
    EXPECT_TRUE(held.canonical == decoded.canonical);
    EXPECT_EQ(held.held, t.held);
    EXPECT_FALSE(decoded.held);
  }
}

// The saved and canonical forms of a held text are xmllint's.
TEST(XMLHeldText, SavedAndCanonicalFormsAreXmllints) {
  TempDir dir;
  const std::string in = dir.Write("in.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc><data>" +
                                                 Base64Lines(200000, 3) + "]]</data><x>&gt;</x></doc>\n");
  TElXMLDOMDocument doc;
  doc.LoadFromFile(in);
  ASSERT_TRUE(AnyHeld(&doc));
  doc.SetWriteBOM(false);
  const std::string ours = dir.File("ours.xml");
  doc.SaveToFile(ours);
  ToolResult lint = RunShell("xmllint --output " + ShellQuote(dir.File("theirs.xml")) + " " + ShellQuote(in));
  ASSERT_EQ(lint.status, 0) << lint.out;
  // The declarations differ in the case of the encoding's name alone.
  const std::string a = ReadFileText(ours), b = ReadFileText(dir.File("theirs.xml"));
  EXPECT_TRUE(a.substr(a.find('\n')) == b.substr(b.find('\n')));
  ByteArray c14n;
  doc.SaveToBuffer(c14n, xcmCanon);
  ToolResult canonical = RunShell("xmllint --c14n " + ShellQuote(in));
  ASSERT_EQ(canonical.status, 0);
  EXPECT_TRUE(TextOf(c14n) == canonical.out);
}

// A copy of held text in another document, or in the same document across later loads, reads
// the text it was made from after the document it came from is gone or loaded again.
TEST(XMLHeldText, ACopyOutlivesTheDocumentAndTheLoadItCameFrom) {
  TempDir dir;
  // The first is large enough to live in pages of its own, which go back to the system with it.
  const std::string first = Base64Lines(3 << 20, 4), second = Base64Lines(70000, 5);
  const std::string file1 = dir.Write("one.xml", "<doc><data>" + first + "</data></doc>");
  const std::string file2 = dir.Write("two.xml", "<doc><data>" + second + "</data></doc>");

  TElXMLDOMDocument other;
  TElXMLDOMNode* imported = nullptr;
  {
    auto source = std::make_unique<TElXMLDOMDocument>();
    source->LoadFromFile(file1);
    ASSERT_TRUE(AnyHeld(source.get()));
    imported = other.ImportNode(source->GetDocumentElement(), true);
    other.AppendChild(imported);
    // The source is loaded again and then goes, with nodes made in between.
    source->LoadFromFile(file2);
    for (int i = 0; i < 100; ++i) source->GetDocumentElement()->AppendChild(source->CreateTextNode(u"x"));
  }
  // Compared whole, not printed: the texts are long.
  EXPECT_TRUE(ToUTF8(imported->GetFirstChild()->GetFirstChild()->GetNodeValue()) == first);
  EXPECT_TRUE(SaveBody(other) == "<doc><data>" + first + "</data></doc>");

  // In the same document: a detached copy keeps its text through two more loads.
  TElXMLDOMDocument doc;
  doc.LoadFromFile(file1);
  TElXMLDOMNode* kept = doc.GetDocumentElement()->CloneNode(true);
  doc.LoadFromFile(file2);
  EXPECT_TRUE(ToUTF8(doc.GetDocumentElement()->GetTextContent()) == second);
  doc.LoadFromBuffer(BytesOf("<small/>"));
  doc.LoadFromFile(file2);
  EXPECT_TRUE(ToUTF8(static_cast<TElXMLDOMElement*>(kept)->GetTextContent()) == first);
  doc.GetDocumentElement()->AppendChild(kept);
  EXPECT_TRUE(Save(doc) == "<doc><data>" + second + "</data><doc><data>" + first + "</data></doc></doc>");
}

// Edits of held text give what the same edits of decoded text give, and leave the input as read.
TEST(XMLHeldText, EditsGiveWhatTheyGiveOnDecodedText) {
  TempDir dir;
  const std::string text = Base64Lines(20000, 6);
  const std::string document = "<doc><a>" + text + "</a><b>" + text + "</b></doc>";
  const std::string file = dir.Write("in.xml", document);
  using Edit = void (*)(TElXMLDOMDocument&, TElXMLDOMText*);
  const std::pair<const char*, Edit> edits[] = {
      {"append", [](TElXMLDOMDocument&, TElXMLDOMText* t) { t->AppendData(u"<&>"); }},
      {"insert", [](TElXMLDOMDocument&, TElXMLDOMText* t) { t->InsertData(10000, u"\u00E9"); }},
      {"delete", [](TElXMLDOMDocument&, TElXMLDOMText* t) { t->DeleteData(5, 19000); }},
      {"replace", [](TElXMLDOMDocument&, TElXMLDOMText* t) { t->ReplaceData(100, 100, u"]]>"); }},
      {"split", [](TElXMLDOMDocument&, TElXMLDOMText* t) { t->SplitText(12345); }},
      {"set", [](TElXMLDOMDocument&, TElXMLDOMText* t) { t->SetNodeValue(u"new"); }},
      {"split and normalize", [](TElXMLDOMDocument& d, TElXMLDOMText* t) {
         t->SplitText(777)->SplitText(4000);
         d.GetDocumentElement()->Normalize();
       }},
      {"substring into a new node", [](TElXMLDOMDocument& d, TElXMLDOMText* t) {
         t->GetParentNode()->AppendChild(d.CreateTextNode(t->SubstringData(19990, 100)));
       }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    TElXMLDOMDocument held, decoded;
    held.LoadFromFile(file);
    decoded.LoadFromBuffer(BytesOf(document));
    auto* heldText = static_cast<TElXMLDOMText*>(held.GetDocumentElement()->GetFirstChild()->GetFirstChild());
    ASSERT_TRUE(heldText->HeldInInput());
    edit(held, heldText);
    edit(decoded, static_cast<TElXMLDOMText*>(decoded.GetDocumentElement()->GetFirstChild()->GetFirstChild()));
    EXPECT_TRUE(Save(held) == Save(decoded));
    // The other text still reads from the input, which the edit left as it was.
    const auto* other = static_cast<const TElXMLDOMCharacterData*>(held.GetDocumentElement()->GetLastChild()->GetFirstChild());
    EXPECT_TRUE(other->HeldInInput());
    EXPECT_TRUE(ToUTF8(other->GetNodeValue()) == text);
  }
}

// The runs noted while an input is read a piece at a time are the runs a byte-by-byte look finds,
// whatever the pieces.
TEST(XMLHeldText, RunsNotedPieceByPieceAreTheRunsOfTheWholeInput) {
  std::mt19937 random(7);
  const char kNotPlain[] = {'<', '&', ']', '\r', '\x01', '\x80', '\xC3', '\0'};
  for (int round = 0; round < 40; ++round) {
    std::string input = Base64Lines(size_t(random() % 60000) + 1, uint32_t(round));
    const size_t stops = random() % 12;
    for (size_t i = 0; i < stops; ++i) input[random() % input.size()] = kNotPlain[random() % sizeof kNotPlain];
    const auto* base = reinterpret_cast<const uint8_t*>(input.data());
    // Byte by byte: the end of the plain run holding each position.
    auto plain = [](unsigned char c) { return (c >= 0x20 && c < 0x80 && c != '<' && c != '&' && c != ']') || c == '\t' || c == '\n'; };
    std::vector<size_t> runEnd(input.size() + 1, 0);
    std::vector<size_t> runStart(input.size() + 1, 0);
    for (size_t i = input.size(); i-- > 0;)
      runEnd[i] = !plain(static_cast<unsigned char>(input[i])) ? 0 : (runEnd[i + 1] ? runEnd[i + 1] : i + 1);
    for (size_t i = 0; i < input.size(); ++i) runStart[i] = !runEnd[i] ? 0 : (i && runEnd[i - 1] ? runStart[i - 1] : i);
    ASSERT_EQ(xmlinternal::PlainRunEnd(base, base + input.size()) - base,
              std::find_if_not(input.begin(), input.end(), plain) - input.begin());
    xmlinternal::PlainRunIndex runs;
    for (size_t at = 0; at < input.size();) {
      const size_t piece = std::min(input.size() - at, size_t(random() % 9000) + 1);
      at += piece;
      runs.Scan(base, at);
    }
    runs.Finish();
    for (size_t i = 0; i < input.size(); i += 1 + random() % 50) {
      const size_t expected = runEnd[i] && runEnd[i] - runStart[i] >= xmlinternal::kHeldTextBytes ? runEnd[i] : 0;
      ASSERT_EQ(runs.RunEndAt(i), expected) << "round " << round << " at " << i;
    }
  }
}

}  // namespace
}  // namespace selvaro
