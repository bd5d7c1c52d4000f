#include "security/xml/SBXMLWriter.h"

#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLDTD.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;

namespace {
bool ParentIsDocument(const TElXMLDOMNode& n) {
  return n.GetParentNode() && n.GetParentNode()->GetNodeType() == DOCUMENT_NODE;
}
// The size of the document behind a canonical write, for the cap on expanded entity text.
size_t ExpansionInputEstimate(const TElXMLDOMDocument& doc) {
  size_t size = 0;
  if (const TElXMLDOMDocumentType* dt = doc.GetDocumentType()) size += dt->fInternalSubset.size();
  const TElXMLDOMNode* root = doc.GetDocumentElement();
  for (const TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    size += 8;
    if (auto* cd = dynamic_cast<const TElXMLDOMCharacterData*>(n))
      size += cd->GetLoaded() ? cd->Value().size() : size_t(cd->GetLenInStream());
  }
  return size;
}

bool ParentIsAttribute(const TElXMLDOMNode& n) {
  return n.GetParentNode() && n.GetParentNode()->GetNodeType() == ATTRIBUTE_NODE;
}
}  // namespace

TElXMLWriter::TElXMLWriter(TElXMLCodec& output, TElXMLCanonicalizationMethod method)
    : fCodec(output), fMethod(method) {
  fOut.reserve(32768 + 64);
}

TElXMLWriter::~TElXMLWriter() = default;

void TElXMLWriter::Flush() {
  if (!fOut.empty()) fCodec.WriteChars(fOut.data(), fOut.size());
  fOut.clear();
}

void TElXMLWriter::WriteEscaped(UStringView text, bool inAttribute, char16_t quote,
                                TElXMLCanonicalizationMethod method) {
  const bool canonical = IsCanonicalMethod(method);
  size_t runStart = 0;
  auto flushRun = [&](size_t i) {
    if (i > runStart) fOut.append(text.substr(runStart, i - runStart));
    runStart = i + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c > u'>' && c < 0xD800) continue;  // nothing from '?' to U+D7FF needs escaping
    if (c >= 0xD800) {
      if (!IsCanonicalMethod(fMethod)) CheckRawChars(text.substr(i, c <= 0xDBFF ? 2 : 1));
      if (c <= 0xDBFF && i + 1 < text.size()) ++i;  // the pair's second half
      continue;
    }
    const char16_t* rep = nullptr;
    UString hexRep;
    switch (c) {
      case u'\n':
        if (inAttribute) rep = u"&#xA;";
        break;
      case u'\t':
        if (inAttribute) rep = u"&#x9;";
        break;
      case u'\r':
        if (canonical) rep = u"&#xD;";
        break;
      case u'"':
        if (inAttribute) rep = u"&quot;";
        break;
      case u'\'':
        if (inAttribute && quote == u'\'') rep = u"&apos;";
        break;
      case u'&': rep = u"&amp;"; break;
      case u'<': rep = u"&lt;"; break;
      case u'>':
        if (!inAttribute) rep = u"&gt;";
        break;
      default:
        if (c < 0x20) {
          // A document cannot hold this character at all, not even as a reference.
          if (!IsCanonicalMethod(fMethod)) Unwritable("it holds the control character U+" + ToUTF8(HexUpper(c)));
          hexRep = u"&#x" + HexUpper(c) + u";";
          rep = hexRep.c_str();
        }
        break;
    }
    if (rep) {
      flushRun(i);
      fOut.append(rep);
    }
  }
  flushRun(text.size());
  MaybeFlush();
}

[[noreturn]] void TElXMLWriter::Unwritable(const std::string& why, const TElXMLDOMNode* node) const {
  if (!node) node = fWriting;
  std::string what = "a node";
  auto elementName = [](const TElXMLDOMNode* n) { return "\"" + ToUTF8(n->GetNodeName()) + "\""; };
  const TElXMLDOMNode* parent = node ? node->GetParentNode() : nullptr;
  std::string place = parent && parent->GetNodeType() == ELEMENT_NODE     ? " in element " + elementName(parent)
                      : parent && parent->GetNodeType() == ATTRIBUTE_NODE ? " in attribute " + elementName(parent)
                                                                          : std::string();
  switch (node ? node->GetNodeType() : 0) {
    case ATTRIBUTE_NODE: {
      what = "attribute " + elementName(node);
      const TElXMLDOMElement* owner = static_cast<const TElXMLDOMAttr*>(node)->GetHoldingElement();
      if (owner) what += " of element " + elementName(owner);
      break;
    }
    case TEXT_NODE: what = "text" + place; break;
    case CDATA_SECTION_NODE: what = "CDATA section" + place; break;
    case COMMENT_NODE: what = "comment" + place; break;
    case PROCESSING_INSTRUCTION_NODE: {
      // A parsed instruction keeps its target at the start of its value.
      const auto* pi = static_cast<const TElXMLDOMProcessingInstruction*>(node);
      UString target = pi->GetLocalName();
      if (target == u" ") target = pi->Value().substr(0, pi->Value().find_first_of(u" \t\n\r"));
      what = "processing instruction \"" + ToUTF8(target) + "\"" + place;
      break;
    }
    case ENTITY_REFERENCE_NODE: what = "character reference" + place; break;
    default: break;
  }
  throw EElXMLError("Cannot save the " + what + ": " + why);
}

void TElXMLWriter::CheckRawChars(UStringView text) const {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c >= 0xFFFE)
      Unwritable("it holds U+" + ToUTF8(HexUpper(c)));
    if (c >= 0xD800 && c <= 0xDFFF) {
      // No encoding can write half a pair: it would come back as another character.
      if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        Unwritable("it holds an unpaired surrogate U+" + ToUTF8(HexUpper(c)));
      ++i;
    }
  }
}

void TElXMLWriter::WriteEntityReference(const TElXMLDOMNode& node, bool inAttribute, char16_t quote,
                                        TElXMLCanonicalizationMethod method) {
  const UString value = node.GetNodeValue();
  uint32_t cp = 0;
  bool isCharRef = ParseCharRefValue(value, cp);
  if (!IsCanonicalMethod(method)) {
    if (isCharRef && !IsXmlChar(cp)) Unwritable("it refers to U+" + ToUTF8(HexUpper(cp)), &node);
    if (isCharRef && value[0] == u'$') {
      Write(u"&#x");
      Write(UStringView(value).substr(1));
    } else if (isCharRef) {
      Write(u"&#");
      Write(value);
    } else {
      Write(u'&');
      Write(value);
    }
    Write(u';');
    return;
  }
  if (isCharRef) {
    UString ch;
    AppendCodePoint(ch, cp);
    WriteEscaped(ch, inAttribute, quote, method);
    return;
  }
  if (value == u"apos") Write(u'\'');
  else if (value == u"amp") Write(u"&amp;");
  else if (value == u"lt") Write(u"&lt;");
  else if (value == u"gt") Write(inAttribute ? UStringView(u">") : UStringView(u"&gt;"));
  else if (value == u"quot") Write(inAttribute ? UStringView(u"&quot;") : UStringView(u"\""));
  else {
    const TElXMLDOMDocument* doc = node.GetOwnerDocument();
    const TElXMLDOMDocumentType* dt = doc ? doc->GetDocumentType() : nullptr;
    // An entity canonical output cannot expand must not vanish from signed data.
    if (!dt || !dt->HasEntity(value))
      throw EElXMLError("Entity reference &" + ToUTF8(value) + "; cannot be expanded");
    // Fully expanded (nested references, character references) and escaped, within the cap.
    if (!fBudget) fBudget = std::make_unique<TElXMLExpansionBudget>(ExpansionInputEstimate(*doc));
    UString text = inAttribute ? XMLExpandLiteral(dt, u"&" + value + u";", true, *fBudget)
                               : XMLExpandEntity(*dt, value, *fBudget);
    WriteEscaped(text, inAttribute, quote, method);
  }
}

void TElXMLWriter::WriteAttribute(const TElXMLDOMAttr& attr) {
  const UString& prefix = attr.PrefixRef();
  const UString& local = attr.LocalNameRef();
  if (!prefix.empty() && !local.empty()) {
    Write(prefix);
    Write(u':');
    Write(local);
  } else {
    Write(prefix);
    Write(local);
  }
  const bool canonical = IsCanonicalMethod(fMethod);
  const char16_t quote = canonical ? u'"' : attr.GetQuote();
  Write(u'=');
  Write(quote);
  // A value the program set is written so that it survives a later parse (CR as &#xD;).
  TElXMLCanonicalizationMethod valueMethod = (!canonical && attr.GetSpecified()) ? xcmCanonComment : fMethod;
  fWriting = &attr;
  for (TElXMLDOMNode* v = attr.GetFirstChild(); v; v = v->GetNextSibling()) {
    if (v->GetNodeType() == ENTITY_REFERENCE_NODE)
      WriteEntityReference(*v, true, quote, canonical ? fMethod : xcmNone);
    else
      WriteEscaped(static_cast<const TElXMLDOMCharacterData*>(v)->Value(), true, quote, valueMethod);
  }
  Write(quote);
}

void TElXMLWriter::WriteTopLevelBreak(const TElXMLDOMNode& node, bool before) {
  if (fMethod == xcmNone || !ParentIsDocument(node)) return;
  const TElXMLDOMElement* root = node.GetOwnerDocument()->GetDocumentElement();
  if (!root) return;
  bool afterRoot = node.GetRelativeIndex() > root->GetRelativeIndex();
  if (before && afterRoot) Write(u'\n');
  if (!before && !afterRoot) Write(u'\n');
}

void TElXMLWriter::WriteLeaf(TElXMLDOMNode& node) {
  switch (node.GetNodeType()) {
    case TEXT_NODE: {
      if (fMethod != xcmNone && ParentIsDocument(node)) return;
      const auto& t = static_cast<const TElXMLDOMCharacterData&>(node);
      fWriting = &node;
      bool inAttr = ParentIsAttribute(node);
      char16_t quote = inAttr ? static_cast<const TElXMLDOMAttr*>(node.GetParentNode())->GetQuote() : u'"';
      WriteEscaped(t.ValueOrReload(fReloaded), inAttr, IsCanonicalMethod(fMethod) ? u'"' : quote, fMethod);
      return;
    }
    case CDATA_SECTION_NODE: {
      const auto& t = static_cast<const TElXMLDOMCharacterData&>(node);
      const UStringView value = t.ValueOrReload(fReloaded);
      fWriting = &node;
      if (IsCanonicalMethod(fMethod)) {
        WriteEscaped(value, false, u'"', fMethod);
      } else {
        CheckRawChars(value);
        // "]]>" cannot stand inside a section: it is split between two, which read back as the
        // same text.
        UStringView rest(value);
        for (size_t end; (end = rest.find(u"]]>")) != UStringView::npos; rest = rest.substr(end + 2)) {
          Write(u"<![CDATA[");
          Write(rest.substr(0, end + 2));
          Write(u"]]>");
        }
        Write(u"<![CDATA[");
        Write(rest);
        Write(u"]]>");
      }
      return;
    }
    case COMMENT_NODE: {
      if (IsCommentlessMethod(fMethod)) return;
      const UStringView value = static_cast<const TElXMLDOMCharacterData&>(node).ValueOrReload(fReloaded);
      if (!IsCanonicalMethod(fMethod)) {
        fWriting = &node;
        if (value.find(u"--") != UString::npos) Unwritable("it holds \"--\"");
        if (!value.empty() && value.back() == u'-') Unwritable("it ends with \"-\"");
        CheckRawChars(value);
      }
      WriteTopLevelBreak(node, true);
      Write(u"<!--");
      Write(value);
      Write(u"-->");
      WriteTopLevelBreak(node, false);
      return;
    }
    case PROCESSING_INSTRUCTION_NODE: {
      const auto& pi = static_cast<const TElXMLDOMProcessingInstruction&>(node);
      UString target = pi.GetLocalName();
      if (!IsCanonicalMethod(fMethod)) {
        fWriting = &node;
        if (pi.Value().find(u"?>") != UString::npos) Unwritable("its data holds \"?>\"");
        CheckRawChars(pi.Value());
      }
      WriteTopLevelBreak(node, true);
      Write(u"<?");
      // A parsed instruction keeps its target inside the value; a created one apart from it.
      if (target != u" ") {
        Write(target);
        if (!pi.Value().empty()) Write(u' ');
      }
      Write(pi.Value());
      Write(u"?>");
      WriteTopLevelBreak(node, false);
      return;
    }
    case ENTITY_REFERENCE_NODE: {
      bool inAttr = ParentIsAttribute(node);
      char16_t quote = inAttr ? static_cast<const TElXMLDOMAttr*>(node.GetParentNode())->GetQuote() : u'"';
      WriteEntityReference(node, inAttr, IsCanonicalMethod(fMethod) ? u'"' : quote, fMethod);
      return;
    }
    case ATTRIBUTE_NODE:
      WriteAttribute(static_cast<const TElXMLDOMAttr&>(node));
      return;
    case DOCUMENT_TYPE_NODE: {
      if (fMethod != xcmNone) return;
      const auto& dt = static_cast<const TElXMLDOMDocumentType&>(node);
      Write(u"<!DOCTYPE ");
      Write(dt.fNodeName);
      if (!dt.fPublicID.empty()) {
        Write(u" PUBLIC \"");
        Write(dt.fPublicID);
        Write(u'"');
        if (!dt.fSystemID.empty()) {
          Write(u" \"");
          Write(dt.fSystemID);
          Write(u'"');
        }
      } else if (!dt.fSystemID.empty()) {
        Write(u" SYSTEM \"");
        Write(dt.fSystemID);
        Write(u'"');
      }
      if (!dt.fInternalSubset.empty()) {
        Write(u" [");
        Write(dt.fInternalSubset);
        Write(u']');
      }
      Write(u'>');
      return;
    }
    case DOCUMENT_NODE:
      WriteDocument(static_cast<TElXMLDOMDocument&>(node));
      return;
    default:
      return;  // fragments, entities and notations write nothing
  }
}

void TElXMLWriter::WriteStartTag(TElXMLDOMElement& e, bool hasChildren) {
  if (IsCanonicalMethod(fMethod)) {
    XMLWriteCanonicalStartTag(*this, e);
    return;
  }
  if (!e.GetExclCanon()) e.SetAbsentNS(false);
  Write(u'<');
  if (!e.PrefixRef().empty()) {
    Write(e.PrefixRef());
    Write(u':');
  }
  Write(e.LocalNameRef());
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  for (size_t i = 0; i < attrs.GetLength(); ++i) {
    Write(u' ');
    WriteAttribute(*static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i)));
  }
  Write(hasChildren ? UStringView(u">") : UStringView(u"/>"));
}

void TElXMLWriter::WriteNode(TElXMLDOMNode& root) {
  if (root.GetNodeType() != ELEMENT_NODE) {
    WriteLeaf(root);
    return;
  }
  const bool canonical = IsCanonicalMethod(fMethod);
  auto endTag = [&](TElXMLDOMElement& e) {
    Write(u"</");
    if (!e.PrefixRef().empty()) {
      Write(e.PrefixRef());
      Write(u':');
    }
    Write(e.LocalNameRef());
    Write(u'>');
  };
  TElXMLDOMNode* n = &root;
  while (true) {
    bool descended = false;
    if (n->GetNodeType() == ELEMENT_NODE) {
      auto& e = static_cast<TElXMLDOMElement&>(*n);
      bool hasChildren = e.GetFirstChild() != nullptr;
      WriteStartTag(e, hasChildren);
      if (hasChildren) {
        n = e.GetFirstChild();
        descended = true;
      } else if (canonical) {
        endTag(e);
      }
    } else {
      WriteLeaf(*n);
    }
    if (descended) continue;
    // Climb while there is no next sibling, closing the elements left behind.
    while (n != &root && !n->GetNextSibling()) {
      n = n->GetParentNode();
      endTag(static_cast<TElXMLDOMElement&>(*n));
    }
    if (n == &root) break;
    n = n->GetNextSibling();
  }
}

void TElXMLWriter::WriteChildren(TElXMLDOMNode& node) {
  for (TElXMLDOMNode* c = node.GetFirstChild(); c; c = c->GetNextSibling()) WriteNode(*c);
}

void TElXMLWriter::WriteDocument(TElXMLDOMDocument& doc) {
  fCodec.WriteStartup();
  UString name = fCodec.GetCharsetName();
  UString lower = name;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
  if ((fMethod == xcmCanon_v1_1 || fMethod == xcmCanonComment_v1_1) && lower != u"utf-8" && lower != u"utf-16")
    throw EElXMLEncodingError(SB_XML_ERROR_CANON_ENCODING, "Canonical form must be encoded in UTF-8");
  UString version = doc.GetVersion();
  UString orig = doc.GetOriginalEncoding();
  for (auto& c : orig)
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
  if (version.empty() && orig != lower && (!orig.empty() || lower != u"utf-8")) version = u"1.0";
  // Canonical forms carry no declaration.
  if (!version.empty() && !IsCanonicalMethod(fMethod)) {
    Write(u"<?xml version=\"");
    Write(version);
    Write(u'"');
    if (!name.empty()) {
      Write(u" encoding=\"");
      Write(name);
      Write(u'"');
    }
    if (doc.GetStandAlone() != -1) {
      Write(u" standalone=\"");
      Write(doc.GetStandAlone() == 1 ? UStringView(u"yes") : UStringView(u"no"));
      Write(u'"');
    }
    Write(u"?>");
  }
  WriteChildren(doc);
}

}  // namespace selvaro
