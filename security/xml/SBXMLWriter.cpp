#include "security/xml/SBXMLWriter.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLDTD.h"
#include "security/xml/internal/SBXMLContentRules.h"
#include "security/xml/internal/SBXMLNameRules.h"
#include "security/xml/internal/SBXMLScope.h"
#include "security/xml/internal/SBXMLStorage.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/xml/internal/SBXMLWellFormed.h"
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
      size += cd->GetLoaded() ? cd->GetLength() : size_t(cd->GetLenInStream());
  }
  return size;
}

bool ParentIsAttribute(const TElXMLDOMNode& n) {
  return n.GetParentNode() && n.GetParentNode()->GetNodeType() == ATTRIBUTE_NODE;
}

// The most one unit can become ("&quot;", or "&#xFFFD;" for a character an 8-bit charset lacks).
constexpr size_t kMostPerUnit = 8;

// What an ASCII unit becomes in escaped text: itself (0) or one of these.
enum : uint8_t { kAsIs, kAmp, kLt, kGt, kQuot, kApos, kLF, kTab, kCR, kControl };
struct Replacement {
  const char* text;
  size_t size;
};
constexpr Replacement kReplacements[] = {{"", 0},      {"&amp;", 5}, {"&lt;", 4},  {"&gt;", 4}, {"&quot;", 6},
                                         {"&apos;", 6}, {"&#xA;", 5}, {"&#x9;", 5}, {"&#xD;", 5}};

using EscapeTable = std::array<uint8_t, 128>;
// The escapes of one place: text or an attribute value (quoted with ' or "). Plain and canonical
// forms escape alike.
constexpr EscapeTable MakeEscapes(bool inAttribute, bool apostrophe) {
  EscapeTable t{};
  for (int c = 0; c < 0x20; ++c) t[size_t(c)] = kControl;
  t[u'\n'] = inAttribute ? kLF : kAsIs;
  t[u'\t'] = inAttribute ? kTab : kAsIs;
  // A CR written raw would read back as a line feed (or, in a value, a space).
  t[u'\r'] = kCR;
  t[u'"'] = inAttribute ? kQuot : kAsIs;
  t[u'\''] = inAttribute && apostrophe ? kApos : kAsIs;
  t[u'&'] = kAmp;
  t[u'<'] = kLt;
  t[u'>'] = inAttribute ? kAsIs : kGt;
  return t;
}
// Indexed by inAttribute * 2 + apostrophe.
constexpr std::array<EscapeTable, 4> kEscapes = {MakeEscapes(false, false), MakeEscapes(false, true),
                                                 MakeEscapes(true, false), MakeEscapes(true, true)};

// The same escapes as seen eight units at a time, each spread over eight lanes: the ASCII
// units from U+0020 on that are replaced (up to four), then the line feed and the tab where they
// stand for themselves. Unused lanes hold 0x80, which no ASCII unit matches. controls: every
// control unit stands for itself (raw text, checked apart).
struct alignas(16) StopLanes {
  uint16_t lanes[6][8];
  bool controls;
};
constexpr StopLanes MakeStopLanes(const EscapeTable* t) {
  uint16_t stop[6] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  if (t) {
    size_t k = 0;
    for (size_t c = 0x20; c < 0x80; ++c)
      if ((*t)[c] != kAsIs && k < 4) stop[k++] = uint16_t(c);
    if ((*t)[u'\n'] == kAsIs) stop[4] = u'\n';
    if ((*t)[u'\t'] == kAsIs) stop[5] = u'\t';
  }
  StopLanes l{};
  for (size_t s = 0; s < 6; ++s)
    for (size_t k = 0; k < 8; ++k) l.lanes[s][k] = stop[s];
  l.controls = t == nullptr;
  return l;
}
// The places of kEscapes, then raw text (kRawPlace).
constexpr size_t kRawPlace = 4;
constexpr std::array<StopLanes, 5> kStopLanes = {MakeStopLanes(&kEscapes[0]), MakeStopLanes(&kEscapes[1]),
                                                 MakeStopLanes(&kEscapes[2]), MakeStopLanes(&kEscapes[3]),
                                                 MakeStopLanes(nullptr)};

}  // namespace

TElXMLWriter::TElXMLWriter(TElXMLCodec& output, TElXMLCanonicalizationMethod method)
    : fCodec(output),
      fMethod(method),
      fUTF8(dynamic_cast<TElXMLUTF8Codec*>(&output) != nullptr),
      fNarrow(!fUTF8 && !output.EncodesEveryCharacter()),
      fScope(IsCanonicalMethod(method) ? nullptr : std::make_unique<xmlinternal::TElXMLDeclarationScope>()),
      fNames(std::make_unique<xmlinternal::TElXMLNameRules>()) {
  // Every unit of the block is written before it is handed on: no fill.
  if (fUTF8) fBytes = std::make_unique_for_overwrite<char[]>(kBlockSize);
  else fUnits = std::make_unique_for_overwrite<char16_t[]>(kBlockSize);
}

TElXMLWriter::~TElXMLWriter() = default;

void TElXMLWriter::FlushBlock() {
  if (fLength == 0) return;
  if (fUTF8) fCodec.WriteBytes(fBytes.get(), fLength);
  else fCodec.WriteChars(fUnits.get(), fLength);
  fLength = 0;
}

void TElXMLWriter::Flush() {
  if (fHighSurrogate) {
    // Nothing came to pair it: like any unit the output cannot carry, it becomes "?".
    fHighSurrogate = 0;
    if (fLength == kBlockSize) FlushBlock();
    fBytes[fLength++] = '?';
  }
  FlushBlock();
}

// One pass over the units: ASCII runs copied eight at a time, escapes looked up, the rest
// encoded (UTF-8) or copied (UTF-16). The caller leaves room for kMostPerUnit outputs per unit.
template <class T>
void TElXMLWriter::EmitInto(T* block, UStringView s, bool checked, int place) {
  const uint8_t* escapes = place < 0 ? nullptr : kEscapes[size_t(place)].data();
  T* o = block + fLength;
  const char16_t* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const StopLanes& stops = kStopLanes[place < 0 ? kRawPlace : size_t(place)];
  const __m128i notAscii = _mm_set1_epi16(short(0xFF80)), notControl = _mm_set1_epi16(short(0xFFE0));
  const __m128i zero = _mm_setzero_si128();
  auto lanes = [&stops](size_t k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(stops.lanes[k])); };
  const __m128i stop0 = lanes(0), stop1 = lanes(1), stop2 = lanes(2), stop3 = lanes(3);
  const __m128i lf = lanes(4), tab = lanes(5);
#endif
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Eight units that are ASCII and stand for themselves go out in one store (the store may
    // write past the units taken: the room is there, and what follows overwrites it).
    while (i + 8 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i bad = _mm_cmpeq_epi16(_mm_and_si128(v, notAscii), zero);
      bad = _mm_xor_si128(bad, _mm_set1_epi16(-1));
      if (!stops.controls) {
        __m128i control = _mm_cmpeq_epi16(_mm_and_si128(v, notControl), zero);
        control = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi16(v, lf), _mm_cmpeq_epi16(v, tab)), control);
        bad = _mm_or_si128(bad, control);
      }
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, stop0), _mm_cmpeq_epi16(v, stop1)),
                                           _mm_or_si128(_mm_cmpeq_epi16(v, stop2), _mm_cmpeq_epi16(v, stop3))));
      const unsigned badMask = unsigned(_mm_movemask_epi8(bad));
      if constexpr (sizeof(T) == 1) _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
      else _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      if (badMask == 0) {
        o += 8;
        i += 8;
        continue;
      }
      const size_t good = size_t(__builtin_ctz(badMask)) / 2;
      o += good;
      i += good;
      break;
    }
    if (i >= n) break;
#endif
    const char16_t c = p[i];
    if (c < 0x80) {
      const uint8_t e = escapes ? escapes[c] : uint8_t(kAsIs);
      if (e == kAsIs) {
        *o++ = T(c);
      } else if (e != kControl) {
        const Replacement& r = kReplacements[e];
        for (size_t k = 0; k < r.size; ++k) o[k] = T(r.text[k]);
        o += r.size;
      } else {
        // A document cannot hold this character at all, not even as a reference.
        fLength = size_t(o - block);
        XMLUnwritableUnit(s, i, fWriting);
      }
      ++i;
      continue;
    }
    if (c < 0xD800 || (c >= 0xE000 && c < 0xFFFE)) {
      if constexpr (sizeof(T) == 1) {
        o = PutUtf8(o, c);
      } else if (fNarrow && !fCodec.CanEncode(c)) {
        fLength = size_t(o - block);
        o = block + WriteUnencodable(block, c, place);
      } else {
        *o++ = c;
      }
      ++i;
      continue;
    }
    // Surrogates, U+FFFE and U+FFFF.
    const bool paired = IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(p[i + 1]);
    if (checked && !paired) {
      fLength = size_t(o - block);
      XMLUnwritableUnit(s, i, fWriting);
    }
    if constexpr (sizeof(T) == 2) {
      if (paired && fNarrow && !fCodec.CanEncode(PairCodePoint(c, p[i + 1]))) {
        fLength = size_t(o - block);
        o = block + WriteUnencodable(block, PairCodePoint(c, p[i + 1]), place);
        i += 2;
        continue;
      }
    }
    if constexpr (sizeof(T) == 1) {
      if (paired) {
        o = PutUtf8(o, PairCodePoint(c, p[i + 1]));
        ++i;
      } else if (c >= 0xFFFE) {
        o = PutUtf8(o, c);
      } else if (IsHighSurrogate(c) && i + 1 == n) {
        fHighSurrogate = c;  // the next write may start with its pair
      } else {
        *o++ = T('?');
      }
    } else {
      // The codec pairs the units, also across blocks.
      *o++ = c;
      if (paired) *o++ = p[++i];
    }
    ++i;
  }
  fLength = size_t(o - block);
}

template <class T>
size_t TElXMLWriter::WriteUnencodable(T* block, uint32_t cp, int place) {
  // Text and values take a character reference; markup written as it stands cannot.
  if (place < 0)
    Unwritable("it holds U+" + ToUTF8(HexUpper(cp)) + ", which " + ToUTF8(fCodec.GetCharsetName()) + " cannot hold");
  T* o = block + fLength;
  for (char16_t u : u"&#x" + HexUpper(cp) + u";") *o++ = T(u);
  return size_t(o - block);
}

void TElXMLWriter::Emit(UStringView s, bool checked, int place) {
  if (fHighSurrogate) {
    const char16_t high = fHighSurrogate;
    fHighSurrogate = 0;
    if (fLength + 4 > kBlockSize) FlushBlock();
    if (!s.empty() && IsLowSurrogate(s[0])) {
      char* o = fBytes.get() + fLength;
      fLength += size_t(PutUtf8(o, PairCodePoint(high, s[0])) - o);
      s.remove_prefix(1);
    } else {
      fBytes[fLength++] = '?';
    }
  }
  // Most writes are short and fit the block whatever their escapes.
  if (fLength + s.size() * kMostPerUnit <= kBlockSize && s.size() <= kShortWrite) {
    if (fUTF8) EmitInto(fBytes.get(), s, checked, place);
    else EmitInto(fUnits.get(), s, checked, place);
    return;
  }
  while (!s.empty()) {
    size_t room = (kBlockSize - fLength) / kMostPerUnit;
    if (room < 64) {
      FlushBlock();
      room = kBlockSize / kMostPerUnit;
    }
    size_t take = std::min(room, s.size());
    // A pair stays in one piece.
    if (take < s.size() && IsHighSurrogate(s[take - 1])) --take;
    if (fUTF8) EmitInto(fBytes.get(), s.substr(0, take), checked, place);
    else EmitInto(fUnits.get(), s.substr(0, take), checked, place);
    s.remove_prefix(take);
  }
}

void TElXMLWriter::WriteEscaped(UStringView text, bool inAttribute, char16_t quote) {
  const size_t table = (inAttribute ? 2 : 0) + (inAttribute && quote == u'\'' ? 1 : 0);
  Emit(text, true, int(table));
}

[[noreturn]] void TElXMLWriter::Unwritable(const std::string& why, const TElXMLDOMNode* node) const {
  XMLUnwritable(why, node ? node : fWriting);
}

void TElXMLWriter::CheckRawChars(UStringView text) const { XMLCheckRawChars(text, fWriting); }

void TElXMLWriter::WriteEntityReference(const TElXMLDOMNode& node, bool inAttribute, char16_t quote,
                                        TElXMLCanonicalizationMethod method) {
  UStringView value = static_cast<const TElXMLDOMEntityReference&>(node).Value();
  uint32_t cp = 0;
  bool isCharRef = ParseCharRefValue(value, cp);
  XMLCheckReference(node, inAttribute);
  if (!IsCanonicalMethod(method)) {
    if (isCharRef && value[0] == u'$') {
      Write(u"&#x");
      Write(value.substr(1));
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
    char16_t units[2];
    WriteEscaped(UStringView(units, size_t(PutUtf16(units, cp))), inAttribute, quote);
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
      throw EElXMLError("Entity reference &" + ToUTF8(UString(value)) + "; cannot be expanded");
    // Fully expanded (nested references, character references) and escaped, within the cap.
    if (!fBudget) fBudget = std::make_unique<TElXMLExpansionBudget>(ExpansionInputEstimate(*doc));
    UString text = inAttribute ? XMLExpandLiteral(dt, u"&" + UString(value) + u";", true, *fBudget)
                               : XMLExpandEntity(*dt, value, *fBudget);
    WriteEscaped(text, inAttribute, quote);
  }
}

void TElXMLWriter::WriteAttribute(const TElXMLDOMAttr& attr) {
  if (!IsCanonicalMethod(fMethod)) fNames->CheckAttribute(attr);
  WriteAttributeAsChecked(attr);
}

void TElXMLWriter::WriteAttributeAsChecked(const TElXMLDOMAttr& attr) {
  const UString& prefix = attr.PrefixRef();
  const UString& local = attr.LocalNameRef();
  const bool canonical = IsCanonicalMethod(fMethod);
  fWriting = &attr;
  if (!prefix.empty() && !local.empty()) {
    Write(prefix);
    Write(u':');
    Write(local);
  } else {
    Write(prefix);
    Write(local);
  }
  const char16_t quote = canonical ? u'"' : attr.GetQuote();
  Write(u'=');
  Write(quote);
  UStringView inlineValue;
  if (attr.InlineValue(inlineValue)) {
    WriteEscaped(inlineValue, true, quote);
  } else {
    for (TElXMLDOMNode* v = attr.GetFirstChild(); v; v = v->GetNextSibling()) {
      if (v->GetNodeType() == ENTITY_REFERENCE_NODE)
        WriteEntityReference(*v, true, quote, canonical ? fMethod : xcmNone);
      else
        static_cast<const TElXMLDOMCharacterData*>(v)->ForEachPiece(fReloaded, [&](UStringView piece) {
          WriteEscaped(piece, true, quote);
          return true;
        });
    }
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
      const auto& t = static_cast<const TElXMLDOMCharacterData&>(node);
      fWriting = &node;
      if (ParentIsDocument(node)) {
        // Beside the root element only blanks can stand, and only as they are (a canonical form
        // leaves them out).
        const UStringView blanks = t.ValueOrReload(fReloaded);
        if (blanks.find_first_not_of(u" \t\n\r") != UStringView::npos)
          Unwritable("only blanks can stand outside the root element");
        if (fMethod == xcmNone) Write(blanks);
        return;
      }
      bool inAttr = ParentIsAttribute(node);
      char16_t quote = inAttr ? static_cast<const TElXMLDOMAttr*>(node.GetParentNode())->GetQuote() : u'"';
      const char16_t q = IsCanonicalMethod(fMethod) ? u'"' : quote;
      // Long text held in 8 bits goes out a piece at a time, never widened whole.
      t.ForEachPiece(fReloaded, [&](UStringView piece) {
        WriteEscaped(piece, inAttr, q);
        return true;
      });
      return;
    }
    case CDATA_SECTION_NODE: {
      const auto& t = static_cast<const TElXMLDOMCharacterData&>(node);
      const UStringView value = t.ValueOrReload(fReloaded);
      fWriting = &node;
      if (IsCanonicalMethod(fMethod)) {
        WriteEscaped(value, false, u'"');
      } else {
        if (ParentIsDocument(node)) Unwritable("only blanks can stand outside the root element");
        CheckRawChars(value);
        // "]]>" cannot stand inside a section: it is split between two, which read back as the
        // same text.
        auto section = [this](UStringView rest) {
          for (size_t end; (end = rest.find(u"]]>")) != UStringView::npos; rest = rest.substr(end + 2)) {
            Write(u"<![CDATA[");
            Write(rest.substr(0, end + 2));
            Write(u"]]>");
          }
          Write(u"<![CDATA[");
          Write(rest);
          Write(u"]]>");
        };
        // A CR inside a section would read back as a line feed: it stands between sections as
        // a reference.
        size_t start = 0;
        for (size_t cr; (cr = value.find(u'\r', start)) != UStringView::npos; start = cr + 1) {
          if (cr > start) section(value.substr(start, cr - start));
          Write(u"&#xD;");
        }
        if (start < value.size() || start == 0) section(value.substr(start));
      }
      return;
    }
    case COMMENT_NODE: {
      const UStringView value = static_cast<const TElXMLDOMCharacterData&>(node).ValueOrReload(fReloaded);
      fWriting = &node;
      // Checked also where the form leaves it out: the plain save of the same tree refuses it.
      XMLCheckComment(value, node);
      if (IsCommentlessMethod(fMethod)) return;
      WriteTopLevelBreak(node, true);
      Write(u"<!--");
      Write(value);
      Write(u"-->");
      WriteTopLevelBreak(node, false);
      return;
    }
    case PROCESSING_INSTRUCTION_NODE: {
      const auto& pi = static_cast<const TElXMLDOMProcessingInstruction&>(node);
      const UString target = pi.GetLocalName();
      const UStringView data = pi.Value();
      fWriting = &node;
      XMLCheckProcessingInstruction(pi);
      WriteTopLevelBreak(node, true);
      Write(u"<?");
      // A parsed instruction keeps its target inside the value; a created one apart from it.
      if (target != u" ") {
        Write(target);
        if (!data.empty()) Write(u' ');
      }
      Write(data);
      Write(u"?>");
      WriteTopLevelBreak(node, false);
      return;
    }
    case ENTITY_REFERENCE_NODE: {
      fWriting = &node;
      if (fMethod == xcmNone && ParentIsDocument(node)) Unwritable("only blanks can stand outside the root element");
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
      fWriting = &node;
      if (!IsXmlName(dt.fNodeName)) Unwritable("its name is not an XML name");
      if (node.GetParentNode() && !ParentIsDocument(node)) Unwritable("it stands inside an element");
      if (ParentIsDocument(node)) {
        const TElXMLDOMElement* root = node.GetOwnerDocument()->GetDocumentElement();
        if (root && root->GetRelativeIndex() < node.GetRelativeIndex()) Unwritable("it stands after the root element");
        if (node.GetOwnerDocument()->GetDocumentType() != &dt) Unwritable("the document has another document type");
      }
      Write(u"<!DOCTYPE ");
      Write(dt.fNodeName);
      using TExternalID = TElXMLDOMDocumentType::TExternalID;
      const TExternalID external = dt.ExternalIDKind();
      if (external == TExternalID::Public) {
        const uint32_t* cls = CharClassTable();
        for (char16_t c : dt.fPublicID)
          if (!(cls[c] & ccPublicIdChar)) Unwritable("its public identifier holds U+" + ToUTF8(HexUpper(c)));
        Write(u" PUBLIC ");
        WriteLiteral(dt.fPublicID, "public identifier");
        // After a public identifier the system literal always follows, empty or not.
        Write(u' ');
        WriteLiteral(dt.fSystemID, "system identifier");
      } else if (external == TExternalID::System) {
        Write(u" SYSTEM ");
        WriteLiteral(dt.fSystemID, "system identifier");
      }
      if (!dt.fInternalSubset.empty()) {
        // Only declarations: the text is read as SetInternalSubset reads it, so that nothing
        // after it can stand outside the declaration.
        try {
          TElXMLDOMDocument scratch;
          scratch.CreateDocumentType(dt.fNodeName)->SetInternalSubset(dt.fInternalSubset);
        } catch (const EElXMLError& e) {
          Unwritable(std::string("its internal subset does not read as declarations (") + e.what() + ")");
        }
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

void TElXMLWriter::WriteLiteral(UStringView text, const char* what) {
  // Quoted with a quote it does not hold: a literal has no way to escape one.
  const bool apostrophe = text.find(u'"') != UStringView::npos;
  if (apostrophe && text.find(u'\'') != UStringView::npos)
    Unwritable(std::string("its ") + what + " holds both quotes");
  CheckRawChars(text);
  Write(apostrophe ? u'\'' : u'"');
  Write(text);
  Write(apostrophe ? u'\'' : u'"');
}

void TElXMLWriter::WriteStartTag(TElXMLDOMElement& e, bool hasChildren) {
  fWriting = &e;
  if (fTags) {
    // A canonical save is a document too: its names are checked and bound as the plain save's.
    Write(fTags->Enter(e));
    return;
  }
  fNames->CheckElement(e, &fScope->Names(), fScope->Bindings());
  Write(u'<');
  if (!e.PrefixRef().empty()) {
    Write(e.PrefixRef());
    Write(u':');
  }
  Write(e.LocalNameRef());
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  for (size_t i = 0; i < attrs.GetLength(); ++i) {
    Write(u' ');
    WriteAttributeAsChecked(*static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i)));
  }
  Write(hasChildren ? UStringView(u">") : UStringView(u"/>"));
}

void TElXMLWriter::WriteNode(TElXMLDOMNode& root) {
  if (root.GetNodeType() != ELEMENT_NODE) {
    WriteLeaf(root);
    return;
  }
  const bool canonical = IsCanonicalMethod(fMethod);
  if (canonical) {
    if (!fTags) fTags = std::make_unique<TElXMLCanonicalTags>(root.GetOwnerDocument());
    fTags->Reset(root.GetParentNode());
  } else {
    fScope->Reset(root.GetParentNode());
  }
  auto closeScope = [&] {
    if (fTags) fTags->Leave();
    else fScope->Leave();
  };
  auto endTag = [&](TElXMLDOMElement& e) {
    fWriting = &e;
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
    const int type = n->GetNodeType();
    if (type == ELEMENT_NODE) {
      auto& e = static_cast<TElXMLDOMElement&>(*n);
      if (!fTags) fScope->Enter(e);
      bool hasChildren = e.GetFirstChild() != nullptr;
      WriteStartTag(e, hasChildren);
      if (hasChildren) {
        n = e.GetFirstChild();
        descended = true;
      } else {
        if (canonical) endTag(e);
        closeScope();
      }
    } else if (n != &root && type == TEXT_NODE) {
      // Text below an element: its place is known, no look at the parent.
      fWriting = n;
      static_cast<const TElXMLDOMCharacterData&>(*n).ForEachPiece(fReloaded, [this](UStringView piece) {
        WriteEscaped(piece, false, u'"');
        return true;
      });
    } else {
      WriteLeaf(*n);
    }
    if (descended) continue;
    // Climb while there is no next sibling, closing the elements left behind.
    while (n != &root && !n->GetNextSibling()) {
      n = n->GetParentNode();
      endTag(static_cast<TElXMLDOMElement&>(*n));
      closeScope();
    }
    if (n == &root) break;
    n = n->GetNextSibling();
  }
}

void TElXMLWriter::WriteChildren(TElXMLDOMNode& node) {
  for (TElXMLDOMNode* c = node.GetFirstChild(); c; c = c->GetNextSibling()) WriteNode(*c);
}

// The output a document will take in UTF-8: about the size it was loaded from (and a little
// more), or for a document built in memory, from its text and a typical size per element. Room
// not written stays untouched.
size_t TElXMLWriter::EstimateOutput(const TElXMLDOMDocument& doc) const {
  if (const size_t loaded = doc.Store().LoadedBytes(); loaded > 0) return loaded + loaded / 16 + 4096;
  size_t units = 64;
  for (const TElXMLDOMNode* n = doc.GetFirstChild(); n; n = XMLNextInSubtree(n, &doc)) {
    const int type = n->GetNodeType();
    if (type == TEXT_NODE || type == CDATA_SECTION_NODE || type == COMMENT_NODE) {
      const auto* cd = static_cast<const TElXMLDOMCharacterData*>(n);
      units += (cd->GetLoaded() ? cd->GetLength() : size_t(cd->GetLenInStream())) + 8;
    } else {
      units += 48;
    }
  }
  return units + units / 2;
}

void TElXMLWriter::WriteDocument(TElXMLDOMDocument& doc) {
  fCodec.WriteStartup();
  // Reserved once: growing by doubling would copy the output and touch twice its memory.
  if (fUTF8 && fCodec.HasOutputBuffer()) fCodec.ReserveOutput(EstimateOutput(doc));
  UString name = fCodec.GetCharsetName();
  const UString lower = StringToLower(name);
  if (XMLCanonMethodInfo(fMethod).V1_1 && lower != u"utf-8" && lower != u"utf-16")
    throw EElXMLEncodingError(SB_XML_ERROR_CANON_ENCODING, "Canonical form must be encoded in UTF-8");
  UString version = doc.GetVersion();
  const UString orig = StringToLower(doc.GetOriginalEncoding());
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
