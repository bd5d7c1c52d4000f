// DOM editing fuzz target: the input is a program of tree operations (create, append, insert,
// replace, remove, attribute and map operations, clone, free, text edits, fragments, writing)
// on one document. Refused operations are fine answers; what must hold after every operation is
// that each node has exactly one place (one parent, one element or one map, or none), that the
// links agree with each other, and that writing never reads a node as the wrong kind. A save
// that succeeds, plain or canonical, reads back to the same names, namespaces and text as the
// tree had before it, and to the same canonical forms.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"

namespace {

using namespace selvaro;

class Program {
 public:
  Program(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
  bool More() const { return fPos < fSize; }
  uint8_t Byte() { return fPos < fSize ? fData[fPos++] : 0; }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

const char16_t* const kNames[] = {u"a", u"b", u"p:a", u"q:b", u"xmlns", u"xmlns:p", u"Id", u"p:Id"};
const char16_t* const kURIs[] = {u"", u"urn:p", u"urn:q"};
const char16_t* const kTexts[] = {u"", u"t", u"a<b&c", u" \n", u"\U0001F600", u"a\rb", u"\r\n]]>\r"};
const char16_t* const kFragments[] = {u"<a x='1'>t</a>", u"<p:b xmlns:p='urn:p'/>text", u"&amp;<!--c--><?pi d?>",
                                      u"<a><b>", u"<![CDATA[x]]>"};

// Walks everything a node holds: children, an element's attributes, a document type's maps.
// Every node reached is checked against the place it was reached from; a node reached twice
// has two owners.
class Census {
 public:
  void Walk(TElXMLDOMNode* root) {
    std::vector<TElXMLDOMNode*> work{root};
    while (!work.empty()) {
      TElXMLDOMNode* n = work.back();
      work.pop_back();
      if (!fSeen.insert(n).second) fuzz::Fail("a node has two places");
      nodes.push_back(n);
      int32_t index = 0;
      TElXMLDOMNode* prev = nullptr;
      for (TElXMLDOMNode* c = n->GetFirstChild(); c; c = c->GetNextSibling(), ++index) {
        if (c->GetParentNode() != n) fuzz::Fail("child with another parent");
        if (c->GetPreviousSibling() != prev) fuzz::Fail("sibling links disagree");
        if (c->GetRelativeIndex() != index) fuzz::Fail("relative index is not the position");
        if (c->GetNodeType() == ATTRIBUTE_NODE) fuzz::Fail("an attribute is a child");
        if (n->GetNodeType() == ATTRIBUTE_NODE && c->GetNodeType() != TEXT_NODE &&
            c->GetNodeType() != ENTITY_REFERENCE_NODE)
          fuzz::Fail("an attribute holds something other than text and references");
        prev = c;
        work.push_back(c);
      }
      if (n->GetLastChild() != prev) fuzz::Fail("last child is not the last");
      if (n->GetChildCount() != size_t(index)) fuzz::Fail("child count is wrong");
      if (n->GetNodeType() == ELEMENT_NODE) {
        auto* e = static_cast<TElXMLDOMElement*>(n);
        TElXMLDOMNamedNodeMap* map = e->GetAttributes();
        for (size_t i = 0; i < map->GetLength(); ++i) {
          TElXMLDOMNode* item = map->GetItem(i);
          if (item->GetNodeType() != ATTRIBUTE_NODE) fuzz::Fail("an element's map holds a non-attribute");
          auto* a = static_cast<TElXMLDOMAttr*>(item);
          if (a->GetHoldingElement() != e) fuzz::Fail("attribute held by another element");
          if (a->GetParentNode()) fuzz::Fail("attribute with a parent");
          work.push_back(a);
        }
      } else if (n->GetNodeType() == DOCUMENT_TYPE_NODE) {
        auto* dt = static_cast<TElXMLDOMDocumentType*>(n);
        for (TElXMLDOMNamedNodeMap* map : {dt->GetEntities(), dt->GetNotations()})
          for (size_t i = 0; i < map->GetLength(); ++i) {
            TElXMLDOMNode* item = map->GetItem(i);
            if (item->GetNodeType() != ENTITY_NODE && item->GetNodeType() != NOTATION_NODE)
              fuzz::Fail("a document type's map holds something else");
            work.push_back(item);
          }
      }
    }
  }
  bool Seen(TElXMLDOMNode* n) const { return fSeen.count(n) != 0; }
  std::vector<TElXMLDOMNode*> nodes;

 private:
  std::set<TElXMLDOMNode*> fSeen;
};

// The character a character reference's value ("65", "$41") stands for; false for a name.
bool CharacterOf(const UString& v, uint32_t& cp) {
  const bool hex = !v.empty() && v[0] == u'$';
  if (v.size() < (hex ? 2u : 1u)) return false;
  uint64_t value = 0;
  for (size_t i = hex ? 1 : 0; i < v.size(); ++i) {
    const char16_t c = v[i];
    uint32_t d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    value = value * (hex ? 16 : 10) + d;
    if (value > 0x10FFFF) return false;
  }
  cp = uint32_t(value);
  return true;
}

UString Blankless(UStringView s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t' || s[i] == u'\n' || s[i] == u'\r')) ++i;
  return UString(s.substr(i));
}

// What a reader must find again in a save: each element with its depth, namespace and local
// name, its attributes (namespace, local name, value; declarations left out, a save may add
// them), runs of text however they are split into text, CDATA and character references,
// comments, instructions and other references.
//
// For a canonical form (canon set) what the form may legitimately change is left out as well:
// the document type, comments when the method drops them; CDATA is already read as text and
// attributes are compared sorted. A reference to a general entity is written as its expansion,
// so a tree holding one is not compared (comparable turns false).
struct CanonView {
  bool canon = false;
  bool comments = true;
  bool comparable = true;
};

std::vector<UString> Shape(TElXMLDOMDocument& doc, CanonView* canon = nullptr) {
  std::vector<UString> out;
  UString run;
  auto flush = [&] {
    if (!run.empty()) out.push_back(u"T" + run);
    run.clear();
  };
  auto depth = [&](TElXMLDOMNode* n) {
    int d = 0;
    for (TElXMLDOMNode* a = n->GetParentNode(); a && a != &doc; a = a->GetParentNode()) ++d;
    return d;
  };
  for (TElXMLDOMNode* n = doc.GetFirstChild(); n;) {
    const int type = n->GetNodeType();
    // Nodes that write nothing, with all they hold.
    if (type == DOCUMENT_FRAGMENT_NODE || type == ENTITY_NODE || type == NOTATION_NODE) {
      n = XMLNextInSubtree(n, &doc, false);
      continue;
    }
    switch (type) {
      case ELEMENT_NODE: {
        flush();
        auto* e = static_cast<TElXMLDOMElement*>(n);
        out.push_back(u"E" + FromUTF8(std::to_string(depth(n))) + u"{" + e->NamespaceURIRef() + u"}" + e->LocalNameRef());
        std::vector<UString> attrs;
        for (size_t i = 0; i < e->Attributes().GetLength(); ++i) {
          auto* a = static_cast<TElXMLDOMAttr*>(e->Attributes().GetItem(i));
          // Declarations, the default one however it is held (an attribute named xmlns in a
          // namespace is none: it is compared as any attribute).
          if (a->IsNamespaceDecl() || (a->PrefixRef().empty() && a->LocalNameRef() == u"xmlns" &&
                                       (a->NamespaceURIRef().empty() || a->NamespaceURIRef() == kXMLNSNamespaceURI)))
            continue;
          attrs.push_back(u"A{" + a->NamespaceURIRef() + u"}" + a->LocalNameRef() + u"=" + a->GetNodeValue());
        }
        std::sort(attrs.begin(), attrs.end());
        out.insert(out.end(), attrs.begin(), attrs.end());
        break;
      }
      case TEXT_NODE:
      case CDATA_SECTION_NODE:
        // Blanks beside the root element are markup, not text: a reader folds their line ends.
        if (n->GetParentNode() != &doc) run += static_cast<TElXMLDOMCharacterData*>(n)->GetNodeValue();
        break;
      case ENTITY_REFERENCE_NODE: {
        // Character references and the predefined entities are text; a save may write either.
        const UString& v = static_cast<TElXMLDOMEntityReference*>(n)->Value();
        uint32_t cp;
        if (CharacterOf(v, cp)) {
          AppendUtf16(run, cp);
        } else if (v == u"amp" || v == u"lt" || v == u"gt" || v == u"apos" || v == u"quot") {
          run += v == u"amp" ? u'&' : v == u"lt" ? u'<' : v == u"gt" ? u'>' : v == u"apos" ? u'\'' : u'"';
        } else if (canon) {
          canon->comparable = false;
        } else {
          flush();
          out.push_back(u"R" + v);
        }
        // A canonical form writes a reference's text, never what the node holds.
        if (canon) {
          n = XMLNextInSubtree(n, &doc, false);
          continue;
        }
        break;
      }
      case COMMENT_NODE:
        if (canon && !canon->comments) break;
        flush();
        out.push_back(u"C" + n->GetNodeValue());
        break;
      case PROCESSING_INSTRUCTION_NODE: {
        flush();
        // A parsed instruction holds its target in its value; a created one apart.
        auto* pi = static_cast<TElXMLDOMProcessingInstruction*>(n);
        UString target = pi->GetLocalName();
        UString data = pi->Value();
        if (target == u" ") {
          const size_t blank = data.find_first_of(u" \t\n\r");
          target = data.substr(0, blank);
          data = blank == UString::npos ? UString() : data.substr(blank);
        }
        out.push_back(u"P" + target + u"|" + Blankless(data));
        break;
      }
      case DOCUMENT_TYPE_NODE:
        if (canon) break;
        flush();
        out.push_back(u"D" + n->GetNodeName());
        break;
      default:
        break;
    }
    n = XMLNextInSubtree(n, &doc);
  }
  flush();
  return out;
}

// A canonical save reads back as the tree does, less what the form may change (see Shape). The
// method is the canonical row at turn's place in the table of canonicalization methods, so every
// canonical method is tried without taking a byte of the program. A refused save is fine.
void CheckCanonicalSave(TElXMLDOMDocument& doc, size_t turn) {
  std::vector<const TElXMLCanonMethodInfo*> rows;
  for (const TElXMLCanonMethodInfo& row : XMLCanonMethods())
    if (row.Canonical) rows.push_back(&row);
  const TElXMLCanonMethodInfo& row = *rows[turn % rows.size()];
  CanonView view{true, row.Comments, true};
  const std::vector<UString> before = Shape(doc, &view);
  if (!view.comparable) return;
  ByteArray out;
  try {
    doc.SaveToBuffer(out, row.Method);
  } catch (const ERadadeRadizavoError&) {
    return;
  }
  TElXMLDOMDocument back;
  try {
    back.LoadFromBuffer(out);
  } catch (const ERadadeRadizavoError&) {
    fuzz::Fail("a canonical save does not read back");
  }
  CanonView again{true, row.Comments, true};
  if (Shape(back, &again) != before) fuzz::Fail("a canonical save reads back to other names, namespaces or text");
}

// Every canonical form of a document, taken before it is saved: a form is that of the document
// as the save writes it, so the document read back from the save has the same forms; and what
// the save refuses for its names or its leaves' content has no form either.
class CanonicalForms {
 public:
  explicit CanonicalForms(TElXMLDOMDocument& doc) {
    if (!doc.GetDocumentElement()) return;
    CanonView view{true, true, true};
    Shape(doc, &view);
    // A general entity's expansion depends on a document type the save may not carry over.
    fComparable = view.comparable && !doc.GetDocumentType();
    for (const TElXMLCanonMethodInfo& row : XMLCanonMethods()) {
      if (!row.Canonical) continue;
      try {
        fForms.push_back(Form{row.Method, XMLCanonicalizeDocument(doc, row.Method), std::string()});
      } catch (const ERadadeRadizavoError& e) {
        fForms.push_back(Form{row.Method, UString(), e.what()});
      }
    }
  }
  // The save refused the document: a form of it that names no refusal of the save's own would
  // have been signed over a document that cannot be written.
  void ExpectRefusedToo(const ERadadeRadizavoError& e) const {
    const std::string why = e.what();
    // What the save says of names and namespaces, of what leaves hold and of what stands beside
    // the root element is refused alike; the document type has no canonical form to refuse.
    static const char* const kRules[] = {
        "its name is not an XML name", "its local name holds a colon", "is not declared",
        "cannot stand for", "names only", "only declares namespaces", "the default namespace cannot be",
        "which namespaces do not allow", "which namespaces in XML 1.0 do not allow", "cannot be declared where it stands",
        "another attribute of that name", "has the same name in", "it holds", "it ends with \"-\"", "its target",
        "its data holds", "its data begins", "it refers to U+", "undefined entity", "external entity in an attribute value",
        "unparsed entity in content", "only blanks can stand outside the root element", "its value is not a name without a colon",
        "its name is not a qualified name"};
    if (why.rfind("Cannot save the document type", 0) == 0 ||
        std::none_of(std::begin(kRules), std::end(kRules),
                     [&](const char* rule) { return why.find(rule) != std::string::npos; }))
      return;
    for (const Form& f : fForms)
      if (f.error.empty()) fuzz::Fail("a canonical form of a document the save refuses for its names or leaves");
  }
  void ExpectSameIn(TElXMLDOMDocument& back) const {
    if (!fComparable) return;
    for (const Form& f : fForms) {
      if (!f.error.empty()) continue;
      UString again;
      try {
        again = XMLCanonicalizeDocument(back, f.method);
      } catch (const ERadadeRadizavoError&) {
        fuzz::Fail("a canonical form of a saved document is refused once read back");
      }
      if (again != f.form) fuzz::Fail("a canonical form changes when the document is saved and read back");
    }
  }

 private:
  struct Form {
    TElXMLCanonicalizationMethod method;
    UString form;
    std::string error;
  };
  std::vector<Form> fForms;
  bool fComparable = false;
};

bool Free(TElXMLDOMNode* n) {
  if (n->GetParentNode()) return false;
  if (n->GetNodeType() == ATTRIBUTE_NODE) return static_cast<TElXMLDOMAttr*>(n)->GetHoldingElement() == nullptr;
  return true;
}

void Run(Program& p) {
  TElXMLDOMDocument doc;
  TElXMLDOMDocument other;
  TElXMLDOMElement* foreign = other.CreateElement(u"f");
  other.AppendChild(foreign);
  // Nodes that belong to no other node: the document and whatever was made, cloned or handed
  // back and not placed yet.
  std::vector<TElXMLDOMNode*> roots;
  std::vector<TElXMLDOMNode*> pool;
  auto census = [&] {
    // Roots that got placed somewhere are reached from another root (or the document) and stop
    // being roots; then every node must be reached exactly once.
    std::set<TElXMLDOMNode*> placed;
    for (TElXMLDOMNode* r : roots) {
      Census below;
      below.Walk(r);
      for (TElXMLDOMNode* n : below.nodes)
        if (n != r) placed.insert(n);
    }
    Census all;
    all.Walk(&doc);
    all.Walk(&other);  // clones of its element may be placed there
    std::vector<TElXMLDOMNode*> kept;
    for (TElXMLDOMNode* r : roots) {
      if (placed.count(r) || all.Seen(r)) continue;
      if (!Free(r)) fuzz::Fail("a node that nothing holds has a place");
      all.Walk(r);
      kept.push_back(r);
    }
    roots.swap(kept);
    pool = all.nodes;
  };
  auto pick = [&]() -> TElXMLDOMNode* {
    uint8_t b = p.Byte();
    if (b == 255) return nullptr;
    return pool[b % pool.size()];
  };
  auto element = [&](TElXMLDOMNode* n) -> TElXMLDOMElement* {
    return n && n->GetNodeType() == ELEMENT_NODE ? static_cast<TElXMLDOMElement*>(n) : nullptr;
  };
  auto attr = [&](TElXMLDOMNode* n) -> TElXMLDOMAttr* {
    return n && n->GetNodeType() == ATTRIBUTE_NODE ? static_cast<TElXMLDOMAttr*>(n) : nullptr;
  };
  auto name = [&] { return kNames[p.Byte() % std::size(kNames)]; };
  auto uri = [&] { return kURIs[p.Byte() % std::size(kURIs)]; };
  auto text = [&] { return UString(kTexts[p.Byte() % std::size(kTexts)]); };
  auto made = [&](TElXMLDOMNode* n) {
    if (n) roots.push_back(n);
  };

  census();
  for (int step = 0; step < 200 && p.More(); ++step) {
    const uint8_t op = p.Byte();
    try {
      switch (op % 30) {
        case 0: made(doc.CreateElement(name())); break;
        case 1: made(doc.CreateElementNS(uri(), name())); break;
        case 2: made(doc.CreateTextNode(text())); break;
        case 3: {
          TElXMLDOMAttr* a = doc.CreateAttributeNS(uri(), name());
          made(a);
          a->SetNodeValue(text());
          break;
        }
        case 4:
          switch (p.Byte() % 8) {
            case 0: made(doc.CreateComment(text())); break;
            case 1: made(doc.CreateCDATASection(text())); break;
            case 2: made(doc.CreateProcessingInstruction(u"pi", text())); break;
            case 3: made(doc.CreateEntityReference(p.Byte() % 2 ? u"amp" : u"e")); break;
            case 4: made(doc.CreateEntity(u"e")); break;
            case 5: made(doc.CreateNotation(u"n")); break;
            case 6: made(doc.CreateDocumentType(u"a")); break;
            default: made(doc.CreateDocumentFragment()); break;
          }
          break;
        case 5: {
          TElXMLDOMNode* parent = pick();
          TElXMLDOMNode* child = pick();
          if (parent) parent->AppendChild(child, p.Byte() % 2);
          break;
        }
        case 6: {
          TElXMLDOMNode* parent = pick();
          TElXMLDOMNode* child = pick();
          TElXMLDOMNode* ref = pick();
          if (parent) parent->InsertBefore(child, ref);
          break;
        }
        case 7: {
          TElXMLDOMNode* parent = pick();
          TElXMLDOMNode* child = pick();
          TElXMLDOMNode* old = pick();
          if (parent) parent->ReplaceChild(child, old);
          break;
        }
        case 8: {
          TElXMLDOMNode* parent = pick();
          TElXMLDOMNode* child = pick();
          if (parent) parent->RemoveChild(child);
          break;
        }
        case 9: {
          TElXMLDOMElement* e = element(pick());
          TElXMLDOMAttr* a = attr(pick());
          if (e) made(p.Byte() % 2 ? e->SetAttributeNode(a) : e->SetAttributeNodeNS(a));
          break;
        }
        case 10: {
          TElXMLDOMNode* owner = pick();
          TElXMLDOMNode* item = pick();
          TElXMLDOMNamedNodeMap* map = nullptr;
          if (auto* e = element(owner)) map = e->GetAttributes();
          else if (owner && owner->GetNodeType() == DOCUMENT_TYPE_NODE)
            map = p.Byte() % 2 ? static_cast<TElXMLDOMDocumentType*>(owner)->GetEntities()
                               : static_cast<TElXMLDOMDocumentType*>(owner)->GetNotations();
          if (map) made(p.Byte() % 2 ? map->SetNamedItem(item) : map->SetNamedItemNS(item));
          break;
        }
        case 11: {
          TElXMLDOMNode* owner = pick();
          if (auto* e = element(owner)) {
            if (p.Byte() % 2) made(e->GetAttributes()->RemoveNamedItem(name()));
            else made(e->GetAttributes()->RemoveNamedItemNS(uri(), name()));
          } else if (owner && owner->GetNodeType() == DOCUMENT_TYPE_NODE) {
            made(static_cast<TElXMLDOMDocumentType*>(owner)->GetEntities()->RemoveNamedItem(u"e"));
          }
          break;
        }
        case 12: {
          TElXMLDOMElement* e = element(pick());
          TElXMLDOMAttr* a = attr(pick());
          if (e) made(e->RemoveAttributeNode(a));
          break;
        }
        case 13:
          if (TElXMLDOMElement* e = element(pick())) e->SetAttribute(name(), text());
          break;
        case 14:
          if (TElXMLDOMElement* e = element(pick())) e->SetAttributeNS(uri(), name(), text());
          break;
        case 15:
          if (TElXMLDOMElement* e = element(pick())) {
            if (p.Byte() % 2) e->RemoveAttribute(name());
            else e->RemoveAttributeNS(uri(), name());
          }
          break;
        case 16:
          if (TElXMLDOMNode* n = pick()) made(n->CloneNode(p.Byte() % 2));
          break;
        case 17:
          if (TElXMLDOMNode* n = pick()) made(doc.ImportNode(n, p.Byte() % 2));
          break;
        case 18: {
          TElXMLDOMNode* n = pick();
          if (n && Free(n)) {
            doc.FreeNode(n);
            std::erase(roots, n);
          }
          break;
        }
        case 19:
          if (TElXMLDOMNode* n = pick()) n->Normalize();
          break;
        case 20:
          if (TElXMLDOMElement* e = element(pick())) e->SetTextContent(text());
          break;
        case 21:
          if (TElXMLDOMElement* e = element(pick())) e->SetInnerXML(kFragments[p.Byte() % std::size(kFragments)]);
          break;
        case 22: {
          TElXMLDOMNode* n = pick();
          if (n && n->GetNodeType() == TEXT_NODE) made(static_cast<TElXMLDOMText*>(n)->SplitText(p.Byte() % 4));
          break;
        }
        case 23: {
          ByteArray out;
          doc.SaveToBuffer(out);
          break;
        }
        case 24:
          if (TElXMLDOMNode* n = pick()) {
            n->GetOuterXML();
            n->GetOuterXMLCanonical(xcmCanonComment);
          }
          break;
        case 25:
          if (TElXMLDOMElement* e = element(pick())) {
            e->GetOuterXMLCanonical(p.Byte() % 2 ? xcmExclCanon : xcmCanon);
            e->GetInnerXML();
            e->GetTextContent();
          }
          break;
        case 26:
          if (TElXMLDOMNode* n = pick())
            if (TElXMLDOMNodeList* list = n->GetChildNodes()) list->GetItem(p.Byte() % 4);
          break;
        case 27:
          if (TElXMLDOMElement* e = element(pick())) e->UpdatePrefix(true);
          break;
        case 28:
          if (TElXMLDOMNode* n = pick()) n->ClearChilds();
          break;
        default: {
          // What the document wrote reads back the same, in a document of its own and then in
          // this one, which loses its children; free nodes stay the caller's. A refused save is a
          // fine answer, a save that does not read back is not.
          // The tree as the DOM reports it before the save: the save must not change it.
          const std::vector<UString> before = Shape(doc);
          const CanonicalForms forms(doc);
          ByteArray out;
          try {
            doc.SaveToBuffer(out);
          } catch (const ERadadeRadizavoError& e) {
            forms.ExpectRefusedToo(e);
            throw;
          }
          // Without a root element the save is no document: nothing to read back.
          if (!doc.GetDocumentElement()) break;
          TElXMLDOMDocument back;
          try {
            back.LoadFromBuffer(out);
          } catch (const ERadadeRadizavoError&) {
            fuzz::Fail("a save does not read back");
          }
          if (Shape(back) != before) fuzz::Fail("a save reads back to other names, namespaces or text");
          forms.ExpectSameIn(back);
          CheckCanonicalSave(doc, size_t(step));
          doc.LoadFromBuffer(out);
          break;
        }
      }
    } catch (const ERadadeRadizavoError&) {
      // a refused operation changes nothing that the census could not see
    }
    census();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program p(data, size);
  selvaro::fuzz::Guarded([&] { Run(p); });
  return 0;
}
