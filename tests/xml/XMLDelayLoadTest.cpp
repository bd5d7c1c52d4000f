// Delayed loading: documents loaded with only some kinds of character data in memory, their
// text read again from the input, their raw bytes, and what happens when the input is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "tests/support/LibXml2C14N.h"
#include "XmlTestUtil.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {
namespace {

using namespace xmltest;
namespace fs = std::filesystem;

// ---- fixtures in several encodings --------------------------------------------------------

enum class Enc { Utf8Bom, Utf8, Utf16LE, Utf16BE, Iso88599 };

// The names go into fixture file names as well as trace messages, so they must stay unique and
// free of characters a path cannot hold.
const char* EncName(Enc e) {
  switch (e) {
    case Enc::Utf8Bom: return "utf8bom";
    case Enc::Utf8: return "utf8";
    case Enc::Utf16LE: return "utf16le";
    case Enc::Utf16BE: return "utf16be";
    case Enc::Iso88599: return "iso88599";
  }
  return "";
}

// The Turkish letters where ISO-8859-9 differs from Latin-1.
const std::pair<char16_t, uint8_t> kTurkish[] = {{u'Ğ', 0xD0}, {u'İ', 0xDD}, {u'Ş', 0xDE},
                                                 {u'ğ', 0xF0}, {u'ı', 0xFD}, {u'ş', 0xFE}};

// Writes the text without a byte order mark; Fixture puts that in front. UTF-16 is written one
// code unit at a time, so both halves of a surrogate pair pass through unchanged.
ByteArray Encode(UStringView text, Enc e) {
  ByteArray out;
  switch (e) {
    case Enc::Utf8Bom:
    case Enc::Utf8: return StrToUTF8(text);
    case Enc::Utf16LE:
    case Enc::Utf16BE:
      for (char16_t c : text) {
        uint8_t hi = uint8_t(c >> 8), lo = uint8_t(c & 0xFF);
        if (e == Enc::Utf16LE) out.insert(out.end(), {lo, hi});
        else out.insert(out.end(), {hi, lo});
      }
      return out;
    case Enc::Iso88599:
      for (char16_t c : text) {
        uint8_t b = uint8_t(c);
        for (auto [u, t] : kTurkish)
          if (u == c) b = t;
        // A character above 0xFF fits only if the table replaced its low byte. U+011E starts as
        // 0x1E and becomes 0xD0, so it passes; a character absent from the table keeps its low
        // byte and fails the test instead of being cut short silently.
        EXPECT_TRUE(c < 0x100 || b != uint8_t(c)) << "not in ISO-8859-9: " << int(c);
        out.push_back(b);
      }
      return out;
  }
  return out;
}

// The inverse of Encode, used on raw node bytes. It does not strip a byte order mark, so callers
// passing a whole file must cut it off first.
UString Decode(const ByteArray& bytes, Enc e) {
  UString out;
  switch (e) {
    case Enc::Utf8Bom:
    case Enc::Utf8: return UTF8ToStr(bytes);
    case Enc::Utf16LE:
    case Enc::Utf16BE:
      EXPECT_EQ(bytes.size() % 2, 0u);
      // The shift binds tighter than the "or": bytes 1E 01 in little-endian order give 0x01 << 8 |
      // 0x1E, which is U+011E. With an odd count the last byte is left out, after the check above
      // has already failed the test.
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(e == Enc::Utf16LE ? char16_t(bytes[i] | bytes[i + 1] << 8) : char16_t(bytes[i] << 8 | bytes[i + 1]));
      return out;
    case Enc::Iso88599:
      for (uint8_t b : bytes) {
        char16_t c = b;
        for (auto [u, t] : kTurkish)
          if (t == b) c = u;
        out.push_back(c);
      }
      return out;
  }
  return out;
}

// A document with every kind of character data, references of each sort, a document type whose
// parameter entities are expanded (pushed text) before the content starts, CR LF line ends, and characters of
// one, two, three and four bytes.
// libxml2 refuses parameter entities inside a declaration of the internal subset (which this
// reader accepts), so the canonical-form comparison leaves them out.
ByteArray Fixture(Enc e, bool parameterEntities = true) {
  const bool wide = e == Enc::Utf16LE || e == Enc::Utf16BE;
  // The declared name has to agree with the bytes Encode produces, or the reader would decode the
  // document with the wrong charset.
  const UString decl = wide ? u"UTF-16" : e == Enc::Iso88599 ? u"ISO-8859-9" : u"UTF-8";
  // ISO-8859-9 has no code for U+1F600, so that variant spells it as a character reference. This
  // makes the node lists differ between encodings, which is why each encoding is compared with its
  // own full load.
  const UString smile = e == Enc::Iso88599 ? u"&#x1F600;" : u"\U0001F600";
  UString text = u"<?xml version=\"1.0\" encoding=\"" + decl + u"\"?>\r\n"
                 u"<!DOCTYPE doc [\r\n"
                 + UString(parameterEntities ? u"<!ENTITY % type 'CDATA'>\r\n"
                                               u"<!ATTLIST doc a %type; #IMPLIED b %type; 'dflt'>\r\n"
                                             : u"<!ATTLIST doc a CDATA #IMPLIED b CDATA 'dflt'>\r\n") +
                 u"<!ENTITY greet 'Merhaba'>\r\n"
                 u"<!ENTITY co \"Cigdem &#x131;\">\r\n"
                 u"]>\r\n"
                 u"<!-- top Ğ -->\r\n"
                 u"<doc xmlns=\"urn:d\" xmlns:p=\"urn:p\" a='x&amp;y'>\r\n"
                 u"  <p:t>Işık &amp; gölge &#x11E; &#351; &greet; &co; " + smile + u"</p:t>\r\n"
                 u"  <c><![CDATA[<raw> & ]] ş]]></c><c><![CDATA[]]></c>\r\n"
                 u"  <!-- iç\r\nyorum -->\r\n"
                 u"  <e/><?pi data ğ?>\r\n"
                 u"  <m>line1\r\nline2\rline3 " + smile + u"</m>\r\n"
                 u"</doc>\r\n"
                 u"<!-- after -->\r\n";
  ByteArray out;
  // Utf8 and Iso88599 get no mark, so their node offsets count from the first character of the
  // declaration. With a mark, offsets still count from the start of the file and so include its
  // two or three bytes.
  if (e == Enc::Utf8Bom) out = {0xEF, 0xBB, 0xBF};
  if (e == Enc::Utf16LE) out = {0xFF, 0xFE};
  if (e == Enc::Utf16BE) out = {0xFE, 0xFF};
  ByteArray body = Encode(text, e);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const Enc kEncodings[] = {Enc::Utf8Bom, Enc::Utf8, Enc::Utf16LE, Enc::Utf16BE, Enc::Iso88599};

// The suite's files, in a private folder removed when the process ends.
fs::path WriteFixture(const std::string& name, const ByteArray& bytes) {
  // A function-local static is built at the first call and shared by later ones, so files from
  // different tests stand side by side and need different names.
  static const TempDir dir;
  return dir.Write(name, bytes);
}

// ---- walking the tree ---------------------------------------------------------------------

std::vector<TElXMLDOMNode*> AllNodes(TElXMLDOMNode* root) {
  // The walk begins at the first child, so the root itself is not in the list; a root without
  // children gives an empty one.
  std::vector<TElXMLDOMNode*> out;
  for (TElXMLDOMNode* n = root->GetFirstChild(); n; n = XMLNextInSubtree(n, root)) {
    out.push_back(n);
  }
  return out;
}

// Tells which nodes can be left unloaded, and so which ones may be passed to KindOf.
bool IsCharData(const TElXMLDOMNode* n) {
  int t = n->GetNodeType();
  return t == TEXT_NODE || t == CDATA_SECTION_NODE || t == COMMENT_NODE;
}

// The cast is unchecked, so call this only after IsCharData has said yes. The result is a bit of
// the load mode and can be tested against a mask, as in KindOf(n) & mode.
TElXMLDelayLoadModeType KindOf(const TElXMLDOMNode* n) {
  return static_cast<const TElXMLDOMCharacterData*>(n)->GetDelayLoadModeType();
}

// Type and value of every node, in document order.
std::vector<std::pair<int, UString>> Values(TElXMLDOMDocument& doc) {
  // An unloaded node contributes an empty value, so two lists are comparable only when both
  // documents have the same kinds in memory.
  std::vector<std::pair<int, UString>> out;
  for (auto* n : AllNodes(&doc)) out.emplace_back(n->GetNodeType(), n->GetNodeValue());
  return out;
}

// The markup a node stands for in the input, from the values a full load gives.
UString ExpectedMarkup(const TElXMLDOMNode* n) {
  // The node has to come from a full load, since an unloaded one would give empty markup. Text
  // needs no escaping, because references are nodes of their own and not part of the text's value.
  UString v = n->GetNodeValue();
  switch (n->GetNodeType()) {
    case TEXT_NODE: return v;
    case COMMENT_NODE: return u"<!--" + v + u"-->";
    case CDATA_SECTION_NODE: return u"<![CDATA[" + v + u"]]>";
    case PROCESSING_INSTRUCTION_NODE: return u"<?" + v + u"?>";
    case ENTITY_REFERENCE_NODE:
      // The value of a character reference keeps its base: "$11E" stands for &#x11E; and "351" for
      // &#351;. A value starting with neither a dollar sign nor a digit is an entity name, so
      // "greet" gives &greet;.
      if (!v.empty() && v[0] == u'$') return u"&#x" + v.substr(1) + u";";
      if (!v.empty() && v[0] >= u'0' && v[0] <= u'9') return u"&#" + v + u";";
      return u"&" + v + u";";
    // For kinds not listed above, such as the document type, the raw data is expected to be empty.
    // Elements do not come here; the test checks their markup by its tags.
    default: return UString();
  }
}

// Brings raw input to the form a normalizing load stores, so that the two can be compared.
UString NormalizeLineEnds(UString s) {
  UString out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'\r') {
      // Skipping the line feed makes CR LF one line end: "a\r\nb\rc" becomes "a\nb\nc". Without it
      // the pair would give two.
      if (i + 1 < s.size() && s[i + 1] == u'\n') ++i;
      out.push_back(u'\n');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Returns the complete output, byte order mark included, as the literal results further down show.
std::string SaveAll(TElXMLDOMDocument& doc) {
  ByteArray out;
  doc.SaveToBuffer(out);
  return TextOf(out);
}

// The eight combinations of the three kinds. A set bit means that kind is held in memory, so 0
// leaves out all three and dlmAll none.
const TElXMLDelayLoadMode kAllModes[] = {0,
                                         dlmText,
                                         dlmCDATA,
                                         dlmComment,
                                         dlmText | dlmCDATA,
                                         dlmText | dlmComment,
                                         dlmCDATA | dlmComment,
                                         dlmAll};

// ---- every mode on every encoding ---------------------------------------------------------

TEST(XMLDelayLoad, EveryModeOnEveryEncodingMatchesAFullLoad) {
  for (Enc enc : kEncodings) {
    const ByteArray bytes = Fixture(enc);
    const fs::path file = WriteFixture(std::string("fixture-") + EncName(enc) + ".xml", bytes);
    TElXMLDOMDocument full;
    full.LoadFromBuffer(bytes);
    const auto fullValues = Values(full);
    const std::string fullSaved = SaveAll(full);
    // The variant with comments is used so that a comment left out of memory would show up as a
    // difference; plain canonical form would drop it anyway.
    const UString fullCanon = full.GetDocumentElement()->GetOuterXMLCanonical(xcmCanonComment);
    const UString fullInner = full.GetDocumentElement()->InnerText(u"");
    const UString fullTextOfM = GetTextFromXMLElement(static_cast<TElXMLDOMElement*>(full.GetDocumentElement()->FindNode(u"m")));
    const auto fullNodes = AllNodes(&full);

    for (TElXMLDelayLoadMode mode : kAllModes) {
      SCOPED_TRACE(std::string(EncName(enc)) + " mode " + std::to_string(mode));
      TElXMLDOMDocument doc;
      doc.LoadFromFile(file.string(), mode);
      auto nodes = AllNodes(&doc);
      // Must stop the test on a mismatch, because the loops below use one index for both lists.
      ASSERT_EQ(nodes.size(), fullNodes.size());

      // Kinds left out are empty and unloaded; the others hold exactly the full load's text.
      size_t unloaded = 0;
      for (size_t i = 0; i < nodes.size(); ++i) {
        ASSERT_EQ(nodes[i]->GetNodeType(), fullNodes[i]->GetNodeType());
        // Only character data can be left out. Elements, references and instructions count as
        // loaded in every mode and must carry their values at once.
        if (IsCharData(nodes[i]) && !(KindOf(nodes[i]) & mode)) {
          EXPECT_FALSE(nodes[i]->GetLoaded());
          EXPECT_TRUE(nodes[i]->GetNodeValue().empty());
          ++unloaded;
        } else {
          EXPECT_TRUE(nodes[i]->GetLoaded());
          EXPECT_EQ(nodes[i]->GetNodeValue(), fullNodes[i]->GetNodeValue());
        }
      }
      if (mode != dlmAll) {
        // Keeps the test from passing idly: the fixture has text, CDATA and comments, so every
        // mode but dlmAll must leave at least one node out.
        EXPECT_GT(unloaded, 0u);
      }

      // Raw data is the node's own markup in the input bytes.
      for (size_t i = 0; i < nodes.size(); ++i) {
        const TElXMLDOMNode* n = nodes[i];
        // Comes from the kept input, not from the node's value, so it has to work the same for
        // loaded and unloaded nodes.
        ByteArray raw = n->GetRawData();
        ASSERT_EQ(raw.size(), size_t(n->GetLenInStream()));
        ASSERT_LE(size_t(n->GetPosInStream()) + raw.size(), bytes.size());
        // Positions and lengths are counted in bytes of the input, not in characters, so they can
        // index the byte array directly even for UTF-16.
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), bytes.begin() + n->GetPosInStream()));
        UString markup = Decode(raw, enc);
        if (n->GetNodeType() == ELEMENT_NODE) {
          UString name = n->GetNodeName();
          EXPECT_EQ(markup.substr(0, name.size() + 1), u"<" + name);
          // An empty element written as a single tag has no end tag to look for, so "/>" is
          // accepted as well.
          bool closed = markup.ends_with(u"</" + name + u">") || markup.ends_with(u"/>");
          EXPECT_TRUE(closed) << ToUTF8(markup);
        } else {
          EXPECT_EQ(NormalizeLineEnds(markup), ExpectedMarkup(fullNodes[i])) << "node " << i;
        }
      }
      // Cuts off the byte order mark before decoding: three bytes for UTF-8 with a mark, none for
      // the two variants without one, two for UTF-16.
      UString input = Decode(ByteArray(bytes.begin() + (enc == Enc::Utf8Bom ? 3 : enc == Enc::Utf8 || enc == Enc::Iso88599 ? 0 : 2), bytes.end()), enc);
      // The length runs from the start of "<doc" through the end tag; 6 is the length of "</doc>".
      // The search is case-sensitive, so the document type declaration does not match first.
      UString rootMarkup = input.substr(input.find(u"<doc"), input.find(u"</doc>") + 6 - input.find(u"<doc"));
      EXPECT_EQ(Decode(doc.GetDocumentElement()->GetRawData(), enc), rootMarkup);

      // Writing, canonical output, clones and text extraction see the full text, and leave the
      // nodes unloaded.
      EXPECT_EQ(SaveAll(doc), fullSaved);
      EXPECT_EQ(doc.GetDocumentElement()->GetOuterXMLCanonical(xcmCanonComment), fullCanon);
      EXPECT_EQ(doc.GetDocumentElement()->InnerText(u""), fullInner);
      EXPECT_EQ(GetTextFromXMLElement(static_cast<TElXMLDOMElement*>(doc.GetDocumentElement()->FindNode(u"m"))),
                fullTextOfM);
      TElXMLDOMNode* clone = doc.GetDocumentElement()->CloneNode(true);
      // A clone has no place of its own in the input, so its text must be copied in full even
      // where the source node stays unloaded.
      for (auto* c : AllNodes(clone)) EXPECT_TRUE(c->GetLoaded());
      EXPECT_EQ(clone->GetOuterXML(), full.GetDocumentElement()->GetOuterXML());
      // The clone was never put into the tree, so it is given back to the document explicitly.
      doc.FreeNode(clone);
      size_t stillUnloaded = 0;
      for (auto* n : AllNodes(&doc)) stillUnloaded += n->GetLoaded() ? 0 : 1;
      // The same count as after the load shows that saving, canonicalizing, extracting and cloning
      // read the text in passing without keeping it in the nodes.
      EXPECT_EQ(stillUnloaded, unloaded);

      // Reloading restores exactly what a full load gives.
      doc.ReloadData(dlmAll);
      EXPECT_EQ(Values(doc), fullValues);
      for (auto* n : AllNodes(&doc)) EXPECT_TRUE(n->GetLoaded());
    }
  }
}

TEST(XMLDelayLoad, SavedPartialLoadCanonicalizesLikeTheInput) {
  for (Enc enc : kEncodings) {
    SCOPED_TRACE(EncName(enc));
    const ByteArray bytes = Fixture(enc, false);
    std::istringstream in(TextOf(bytes));
    TElXMLDOMDocument doc;
    // With mode 0 the text saved next has to be fetched from the stream, so the stream must stay
    // alive and unchanged until SaveAll returns.
    doc.LoadFromStream(in, 0);
    const std::string saved = SaveAll(doc);
    // Run with and without comments, so a comment lost or altered on the way is caught by one pass
    // and everything else by both.
    for (bool comments : {false, true})
      EXPECT_EQ(LibXml2Canonicalize(saved, LibXml2Mode::C14N10, comments, ""),
                LibXml2Canonicalize(TextOf(bytes), LibXml2Mode::C14N10, comments, ""));
  }
}

TEST(XMLDelayLoad, ReloadSelectsKindsAndNodes) {
  const ByteArray bytes = Fixture(Enc::Utf8);
  std::istringstream in(TextOf(bytes));
  TElXMLDOMDocument doc;
  doc.LoadFromStream(in, 0);
  TElXMLDOMElement* root = doc.GetDocumentElement();
  // One kind at a time.
  root->ReloadData(dlmCDATA);
  for (auto* n : AllNodes(root))
    if (IsCharData(n)) {
      // Reloading one kind must leave the others as they were: after this step exactly the CDATA
      // sections are loaded.
      EXPECT_EQ(n->GetLoaded(), KindOf(n) == dlmCDATA);
    }
  // The children of one element only.
  auto* m = static_cast<TElXMLDOMElement*>(root->FindNode(u"m"));
  ASSERT_TRUE(m->ReloadChildrenFromStream(dlmText));
  // The input holds "line1\r\nline2\rline3"; the text read later gets the same line end treatment
  // as text read during the load.
  EXPECT_EQ(m->GetFirstChild()->GetNodeValue(), u"line1\nline2\nline3 \U0001F600");
  auto* t = root->FindNode(u"p:t");
  // Shows that reloading the children of m did not spill over to text in another element.
  EXPECT_FALSE(t->GetFirstChild()->GetLoaded());
  // Then everything, the comments outside the root included.
  TElXMLDOMNode* topComment = doc.GetFirstChild();
  while (topComment->GetNodeType() != COMMENT_NODE) topComment = topComment->GetNextSibling();
  // Everything reloaded so far was below the root element, and this comment stands before it.
  ASSERT_FALSE(topComment->GetLoaded());
  EXPECT_TRUE(doc.ReloadAll());
  EXPECT_EQ(topComment->GetNodeValue(), u" top Ğ ");
  for (auto* n : AllNodes(&doc)) EXPECT_TRUE(n->GetLoaded());
}

TEST(XMLDelayLoad, EdgesOfTextReadBackExactly) {
  // Each document is loaded with nothing in memory, read back, and compared with a full load.
  const UString cases[] = {
      u"<r>\uFEFFstarts with a byte order mark</r>",
      u"<r>ends in CR\r&amp;\nstarts in LF</r>",
      u"<r>\r\n</r>",
      u"<r>\U0001F600&#65;\U0001F600</r>",
      u"<r><![CDATA[]]]]><![CDATA[]>]]></r>",
      u"<r><!-- - --><!----><!-- -x- --></r>",
      u"<r>a<?p x?>b<e/>c</r>\r\n<!--end-->",
  };
  // Each case puts a delicate character right at the edge of a node's range. A leading U+FEFF must
  // come back as text and not be swallowed as a byte order mark, and the two adjacent CDATA
  // sections hold "]]" and "]>", which must not be joined into an end marker.
  for (const UString& text : cases)
    for (Enc enc : {Enc::Utf8, Enc::Utf16LE}) {
      SCOPED_TRACE(ToUTF8(text) + " " + EncName(enc));
      ByteArray bytes = Encode(text, enc);
      // These documents have no XML declaration, so the mark is what tells the reader they are
      // UTF-16.
      if (enc == Enc::Utf16LE) bytes.insert(bytes.begin(), {0xFF, 0xFE});
      TElXMLDOMDocument full;
      full.LoadFromBuffer(bytes);
      std::istringstream in(TextOf(bytes));
      TElXMLDOMDocument doc;
      doc.LoadFromStream(in, 0);
      EXPECT_EQ(SaveAll(doc), SaveAll(full));
      EXPECT_TRUE(doc.ReloadAll());
      EXPECT_EQ(Values(doc), Values(full));
    }
}

TEST(XMLDelayLoad, StreamNotAtItsStartGivesStreamOffsets) {
  const std::string prefix = "junk before the document";
  const std::string body = "<r><!--c-->text</r>";
  std::istringstream in(prefix + body);
  in.seekg(std::streamoff(prefix.size()));
  TElXMLDOMDocument doc;
  doc.LoadFromStream(in, dlmText);
  auto* comment = doc.GetDocumentElement()->GetFirstChild();
  // The prefix is 24 bytes and "<r>" three more, so the comment is at 27. Offsets count from the
  // start of the stream, not from where the load began.
  EXPECT_EQ(comment->GetPosInStream(), int32_t(prefix.size() + 3));
  EXPECT_EQ(TextOf(comment->GetRawData()), "<!--c-->");
  EXPECT_EQ(TextOf(doc.GetDocumentElement()->GetRawData()), body);
  comment->ReloadData();
  EXPECT_EQ(comment->GetNodeValue(), u"c");
  // The reads leave the stream where the load left it.
  EXPECT_EQ(in.tellg(), std::streampos(prefix.size() + body.size()));
}

TEST(XMLDelayLoad, LineEndsFollowTheLoadsSetting) {
  for (bool normalize : {true, false}) {
    std::istringstream in("<r>a\r\nb\rc<!--d\r\ne--></r>");
    TElXMLDOMDocument doc;
    doc.LoadFromStream(in, 0, u"", normalize);
    // No setting is passed here: the document has to remember the one given to the load, or
    // reloaded text would differ from text read at first.
    doc.ReloadAll();
    auto* r = doc.GetDocumentElement();
    EXPECT_EQ(r->GetFirstChild()->GetNodeValue(), normalize ? u"a\nb\nc" : u"a\r\nb\rc");
    EXPECT_EQ(r->GetLastChild()->GetNodeValue(), normalize ? u"d\ne" : u"d\r\ne");
  }
}

// ---- unloading --------------------------------------------------------------------------

TEST(XMLDelayLoad, UnloadThenSaveGivesTheSameBytes) {
  const ByteArray bytes = Fixture(Enc::Utf16LE);
  TElXMLDOMDocument full;
  full.LoadFromBuffer(bytes);
  const std::string fullSaved = SaveAll(full);

  std::istringstream in(TextOf(bytes));
  TElXMLDOMDocument doc;
  // Everything is in memory, but unlike a load from a buffer this one keeps the stream, which is
  // what allows unloading afterwards.
  doc.LoadFromStream(in, dlmAll);
  for (auto* n : AllNodes(&doc)) ASSERT_TRUE(n->GetLoaded());
  doc.UnloadData(dlmText | dlmComment);
  for (auto* n : AllNodes(&doc))
    if (IsCharData(n)) {
      // CDATA was not in the mask, so it alone stays in memory.
      EXPECT_EQ(n->GetLoaded(), KindOf(n) == dlmCDATA);
      if (!n->GetLoaded()) {
        EXPECT_TRUE(n->GetNodeValue().empty());
      }
    }
  EXPECT_EQ(SaveAll(doc), fullSaved);
  // Called on an element, it reaches the nodes below it. After this no character data inside the
  // root is in memory, and the save has to read all of it from the stream.
  doc.GetDocumentElement()->UnloadData(dlmCDATA);
  EXPECT_EQ(SaveAll(doc), fullSaved);
  doc.ReloadAll();
  EXPECT_EQ(Values(doc), Values(full));
}

TEST(XMLDelayLoad, UnloadKeepsTextThatExistsOnlyInMemory) {
  // A plain load keeps no input: unloading would lose the text for good.
  auto plain = Load("<r>keep<!--me--></r>");
  // Does nothing here, and without an error: the nodes keep their text because nothing could bring
  // it back.
  plain->UnloadData(dlmAll);
  EXPECT_EQ(plain->GetDocumentElement()->GetFirstChild()->GetNodeValue(), u"keep");
  EXPECT_EQ(plain->GetDocumentElement()->GetLastChild()->GetNodeValue(), u"me");

  std::istringstream in("<r>one<a>two</a><b>three</b></r>");
  TElXMLDOMDocument doc;
  doc.LoadFromStream(in, dlmAll);
  auto* r = doc.GetDocumentElement();
  // After this the node no longer matches its bytes in the input, so unloading it would bring back
  // "one" in place of the change.
  r->GetFirstChild()->SetNodeValue(u"changed");
  r->AppendChild(doc.CreateTextNode(u"added"));
  static_cast<TElXMLDOMElement*>(r->FindNode(u"b"))->SetInnerXML(u"fragment");
  doc.UnloadData(dlmAll);
  EXPECT_EQ(r->GetFirstChild()->GetNodeValue(), u"changed");
  // Only "two" is still the same as in the input, so it is the only text given up. The changed,
  // added and fragment texts have no source but memory.
  EXPECT_FALSE(r->FindNode(u"a")->GetFirstChild()->GetLoaded());
  EXPECT_EQ(r->FindNode(u"b")->GetFirstChild()->GetNodeValue(), u"fragment");
  EXPECT_EQ(r->GetLastChild()->GetNodeValue(), u"added");
  EXPECT_EQ(SaveAll(doc), "\xEF\xBB\xBF<r>changed<a>two</a><b>fragment</b>added</r>");
}

TEST(XMLDelayLoad, EditsOfUnloadedTextKeepTheInputText) {
  std::istringstream in("<r>abc&amp;def<!--note--></r>");
  TElXMLDOMDocument doc;
  doc.LoadFromStream(in, 0);
  auto* r = doc.GetDocumentElement();
  auto* first = static_cast<TElXMLDOMText*>(r->GetFirstChild());
  auto* comment = static_cast<TElXMLDOMCharacterData*>(r->GetLastChild());
  // The edit has to fetch "note" first; appending to the empty value of the unloaded node would
  // leave just "!".
  comment->AppendData(u"!");
  EXPECT_EQ(comment->GetNodeValue(), u"note!");
  // Splitting also loads first, so offset 1 counts within "abc" and gives "a" and "bc".
  auto* second = first->SplitText(1);
  EXPECT_EQ(first->GetNodeValue(), u"a");
  EXPECT_EQ(second->GetNodeValue(), u"bc");
  // Removing the reference leaves an unloaded text beside a loaded one; merging keeps both.
  r->RemoveChild(second->GetNextSibling());
  // The "def" after the removed reference has not been touched, so the merge below must read it
  // from the input before joining it to "a" and "bc".
  ASSERT_FALSE(second->GetNextSibling()->GetLoaded());
  r->Normalize();
  EXPECT_EQ(r->GetFirstChild()->GetNodeValue(), u"abcdef");
  // The merged text and the edited comment exist only in memory, so the save must still show both
  // after this call.
  doc.UnloadData(dlmAll);
  EXPECT_EQ(SaveAll(doc), "\xEF\xBB\xBF<r>abcdef<!--note!--></r>");
}

// ---- when the input is gone ---------------------------------------------------------------

TEST(XMLDelayLoad, WithoutKeptInputReloadAndRawDataFail) {
  auto doc = Load("<r>t</r>");
  TElXMLDOMNode* text = doc->GetDocumentElement()->GetFirstChild();
  // Reloading throws even though the text is in memory: a document loaded without kept input has
  // nothing to read again, whether the request is for a node, the document or an element's
  // children.
  EXPECT_EQ(ErrorCodeOf([&] { text->ReloadData(); }), SB_XML_ERROR_RELOAD_FAILED);
  EXPECT_EQ(ErrorCodeOf([&] { doc->ReloadAll(); }), SB_XML_ERROR_RELOAD_FAILED);
  EXPECT_EQ(ErrorCodeOf([&] { doc->GetDocumentElement()->ReloadChildrenFromStream(dlmAll); }), SB_XML_ERROR_RELOAD_FAILED);
  EXPECT_EQ(ErrorCodeOf([&] { (void)text->GetRawData(); }), SB_XML_ERROR_RAWDATA_FAILED);
  try {
    doc->ReloadData();
    ADD_FAILURE() << "reloaded";
  } catch (const EElXMLError& e) {
    EXPECT_STREQ(e.what(), "Failed to reload node data.");
  }
  try {
    (void)text->GetRawData();
    ADD_FAILURE() << "read";
  } catch (const EElXMLError& e) {
    EXPECT_STREQ(e.what(), "Failed to load RawData.");
  }

  // A later plain load lets the kept input go.
  TElXMLDOMDocument delayed;
  std::istringstream in("<r>t</r>");
  delayed.LoadFromStream(in, 0);
  // Kept input belongs to the latest load. The plain load below must drop it, since offsets into
  // the old stream would mean nothing for the new tree.
  EXPECT_TRUE(delayed.HasKeptInput());
  delayed.LoadFromBuffer(BytesOf("<s>u</s>"));
  EXPECT_FALSE(delayed.HasKeptInput());
  EXPECT_EQ(delayed.GetDocumentElement()->GetFirstChild()->GetNodeValue(), u"u");
}

// An unloaded node's value looks empty, so when its text cannot be fetched every path that needs
// it has to report an error; otherwise a save would quietly drop content.
TEST(XMLDelayLoad, UnreadableOrChangedStreamIsAnErrorNotEmptyText) {
  struct Case {
    const char* name;
    std::function<void(std::stringstream&)> spoil;
  };
  // The cast in the first case is needed because the string stream's own rdbuf hides the one that
  // replaces the buffer. In the last case "texts" becomes "te<ts", the same length, so the range
  // still fits and only a look at the content can tell that it is no longer plain text.
  const Case cases[] = {
      {"stream detached", [](std::stringstream& s) { static_cast<std::ios&>(s).rdbuf(nullptr); }},
      {"stream emptied", [](std::stringstream& s) { s.str(""); }},
      {"bytes changed", [](std::stringstream& s) { s.str("<r><x>te<ts<!--c--></x></r>"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stringstream in("<r><x>texts<!--c--></x></r>");
    TElXMLDOMDocument doc;
    // Leaves "texts" unloaded but holds the comment in memory, so one node depends on the stream
    // and its sibling does not.
    doc.LoadFromStream(in, dlmComment);
    c.spoil(in);
    auto* x = doc.GetDocumentElement()->GetFirstChild();
    EXPECT_EQ(ErrorCodeOf([&] { x->GetFirstChild()->ReloadData(); }), SB_XML_ERROR_RELOAD_FAILED);
    EXPECT_EQ(ErrorCodeOf([&] { SaveAll(doc); }), SB_XML_ERROR_RELOAD_FAILED);
    EXPECT_EQ(ErrorCodeOf([&] { (void)x->CloneNode(true); }), SB_XML_ERROR_RELOAD_FAILED);
    EXPECT_EQ(ErrorCodeOf([&] { (void)static_cast<TElXMLDOMElement*>(x)->InnerText(u""); }), SB_XML_ERROR_RELOAD_FAILED);
    // Reports failure by its result here, while in a document that keeps no input at all the same
    // call throws.
    EXPECT_FALSE(x->ReloadChildrenFromStream(dlmAll));
    // A failed reload must not mark the node as loaded, or its empty value would pass for the real
    // text from then on.
    EXPECT_FALSE(x->GetFirstChild()->GetLoaded());
    try {
      // On an element the failure arrives as a syntax error that names the element whose children
      // could not be read, not as the reload error of a single node.
      x->ReloadData();
      ADD_FAILURE() << "reloaded";
    } catch (const EXMLDOMSyntax& e) {
      EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_PARSE);
      EXPECT_NE(std::string(e.what()).find("Can't reload children of \"x\""), std::string::npos) << e.what();
    }
    // The loaded comment still saves on its own.
    EXPECT_EQ(x->GetLastChild()->GetOuterXML(), u"<!--c-->");
  }
}

TEST(XMLDelayLoad, OwnedStreamLivesWithTheDocument) {
  const fs::path file = WriteFixture("owned.xml", BytesOf("<r>owned text</r>"));
  TElXMLDOMDocument doc;
  {
    auto stream = std::make_unique<std::ifstream>(file, std::ios::binary);
    // Ownership moves into the document. The local pointer ends with this block, yet the reads
    // below still need the stream.
    doc.LoadFromStream(std::move(stream), 0);
  }
  EXPECT_EQ(doc.GetDocumentElement()->InnerText(u""), u"owned text");
  EXPECT_EQ(TextOf(doc.GetDocumentElement()->GetFirstChild()->GetRawData()), "owned text");

  // The owned stream, rewound and loaded again by reference, stays alive and owned.
  auto again = std::make_unique<std::istringstream>("<r>first</r>");
  // The plain pointer stays valid after the move because the document keeps the stream object
  // alive.
  std::istringstream* raw = again.get();
  doc.LoadFromStream(std::move(again), 0);
  // The first load may have left end-of-file flags set, and they would block the next read; str
  // then supplies new content to be read from its start.
  raw->clear();
  raw->str("<s>second</s>");
  // The argument is the very stream the document owns. Letting the old input go before taking the
  // new one would destroy it in the middle of the load.
  doc.LoadFromStream(*raw, 0);
  EXPECT_EQ(doc.GetDocumentElement()->InnerText(u""), u"second");
}

TEST(XMLDelayLoad, StreamThatCannotSeekIsRefused) {
  // A stream buffer that reads but cannot tell its position.
  struct NoSeek : std::streambuf {
    // The read area must point into the member and not into the parameter, which is gone once the
    // constructor returns.
    explicit NoSeek(std::string s) : data(std::move(s)) { setg(data.data(), data.data(), data.data() + data.size()); }
    // The stream asks for its position through this call, and -1 is the standard answer for
    // failure.
    pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return pos_type(off_type(-1)); }
    std::string data;
  } buf("<r>t</r>");
  std::istream in(&buf);
  TElXMLDOMDocument doc;
  // Later reads have to go back to recorded offsets, so a stream without positions is refused at
  // load time, before a tree exists that could not be completed.
  EXPECT_THROW(doc.LoadFromStream(in, 0), EElXMLError);
  EXPECT_FALSE(doc.HasKeptInput());
}

// ---- the load's checks hold for text it leaves out -------------------------------------------

TEST(XMLDelayLoad, HostileInputIsRefusedInEveryMode) {
  // 300 start tags with no end tags.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  struct Case {
    const char* name;
    std::string text;
    int32_t code;
  };
  const Case cases[] = {
      {"control character in text", "<r>a\x01</r>", SB_XML_ERROR_PARSE},
      {"control character in a comment", "<r><!--\x02--></r>", SB_XML_ERROR_PARSE},
      {"control character in CDATA", "<r><![CDATA[\x03]]></r>", SB_XML_ERROR_PARSE},
      {"control character in top-level text", "<r/>\x04", SB_XML_ERROR_PARSE},
      {"overlong UTF-8 in text", "<r>\xC0\xAF</r>", SB_XML_ERROR_INVALID_CHARACTER},
      {"unterminated comment", "<r><!-- x</r>", SB_XML_ERROR_PARSE},
      {"unterminated CDATA", "<r><![CDATA[ x</r>", SB_XML_ERROR_PARSE},
      {"missing end tag", "<r>text", SB_XML_ERROR_PARSE},
      {"two roots", "<r/><s/>", SB_XML_ERROR_PARSE},
      {"duplicate attribute", "<r a='1' a='2'>t</r>", SB_XML_ERROR_PARSE},
      {"undeclared entity", "<r>&nope;</r>", SB_XML_ERROR_PARSE},
      {"nesting too deep", deep, SB_XML_ERROR_PARSE},
  };
  // Text that is left out must still be checked while it is skipped, so the error code may not
  // depend on the mode. Otherwise bad input would surface only at a later reload or save.
  for (TElXMLDelayLoadMode mode : kAllModes)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      std::istringstream in(c.text);
      TElXMLDOMDocument doc;
      EXPECT_EQ(ErrorCodeOf([&] { doc.LoadFromStream(in, mode); }), c.code);
    }
}

}  // namespace
}  // namespace selvaro
