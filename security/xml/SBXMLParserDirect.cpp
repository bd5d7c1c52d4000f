// The reader's direct road for UTF-8 documents and for those in an 8-bit charset that keeps
// ASCII as it is: one pass over the bytes builds the tree. ASCII bytes are classed by a
// 256-entry table; anything else takes one branch to a strict UTF-8 decoder or to the charset's
// table. Text and attribute values are decoded (line ends and blanks normalized) straight into
// the document's text arena, names are interned once per document through a cache keyed by
// their bytes, and namespaces resolve through a stack of the declarations in scope.
//
// The road accepts exactly what the general reader accepts and builds the same nodes. Whatever
// it does not handle itself (a document type declaration, an undeclared entity, any error)
// sends the input back to the general reader, which builds or refuses it with its own messages.
#include <algorithm>
#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/internal/SBXMLStorage.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/xml/internal/SBXMLNameRules.h"
#include "security/xml/internal/SBXMLPlainRuns.h"
#include "security/xml/internal/SBXMLWellFormed.h"

namespace selvaro {

using namespace xmlinternal;

namespace {

// Thrown inside the road to hand the input to the general reader.
struct ToGeneralReader {};

[[noreturn]] void Fallback() { throw ToGeneralReader(); }

// Byte classes. Text and attribute tables: 0 an ordinary byte copied as it is, kCare needs the
// careful loop (non-ASCII, CR, controls; in attributes also the blanks that become spaces).
enum : uint8_t { kCare = 2 };

struct ByteTables {
  uint8_t text[256];
  uint8_t attr[256];
  uint8_t blank[256];
  // 1 for ASCII name characters (nameStart: name-start characters); 2 for bytes past ASCII.
  uint8_t nameStart[256];
  uint8_t nameChar[256];
};

const ByteTables& Tables() {
  static const ByteTables tables = [] {
    const uint32_t* cls = CharClassTable();
    ByteTables t{};
    for (int b = 0; b < 256; ++b) {
      const bool ascii = b < 0x80;
      const uint32_t f = ascii ? cls[b] : 0;
      const bool care = !ascii || (f & (ccNotChar | ccCR));
      t.text[b] = care ? kCare : 0;
      t.attr[b] = care || ((f & ccBlank) && b != ' ') ? kCare : 0;
      t.blank[b] = (f & ccBlank) ? 1 : 0;
      t.nameStart[b] = !ascii ? 2 : (f & ccNameStart) ? 1 : 0;
      t.nameChar[b] = !ascii ? 2 : (f & ccNameChar) ? 1 : 0;
    }
    return t;
  }();
  return tables;
}

// One character past ASCII in strict UTF-8 (shortest form, no surrogates, at most U+10FFFF);
// anything else goes to the general reader.
inline uint32_t DecodeMultiByte(const uint8_t*& p, const uint8_t* end) {
  const uint8_t b0 = p[0];
  auto cont = [&](ptrdiff_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) -> uint32_t {
    if (end - p <= i || p[i] < lo || p[i] > hi) Fallback();
    return p[i] & 0x3Fu;
  };
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    cp = (uint32_t(b0 & 0x1F) << 6) | cont(1);
    p += 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    cp = (uint32_t(b0 & 0x0F) << 12) | (cont(1, lo, hi) << 6) | cont(2);
    p += 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    cp = (uint32_t(b0 & 0x07) << 18) | (cont(1, lo, hi) << 12) | (cont(2) << 6) | cont(3);
    p += 4;
  } else {
    Fallback();
  }
  return cp;
}

// Markup ends ("-->", "?>", "]]>") are near: their first byte is looked for and the rest
// compared, which for short comments beats a general substring search and its setup.
const uint8_t* Find(const uint8_t* from, const uint8_t* end, const char* what, size_t n) {
  while (size_t(end - from) >= n) {
    const auto* at = static_cast<const uint8_t*>(std::memchr(from, what[0], size_t(end - from) - (n - 1)));
    if (!at) return nullptr;
    if (std::memcmp(at + 1, what + 1, n - 1) == 0) return at;
    from = at + 1;
  }
  return nullptr;
}

// The first of the three stop bytes at or after q (end when none): text ends at "<" or "&" (and
// "]" is looked at, for "]]>"), an attribute value at its quote, "&" or a "<" it may not hold.
// Sixteen bytes are looked at in one step.
inline const uint8_t* FindStop(const uint8_t* q, const uint8_t* end, uint8_t a, uint8_t b, uint8_t c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(char(a)), vb = _mm_set1_epi8(char(b)), vc = _mm_set1_epi8(char(c));
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc));
    const int mask = _mm_movemask_epi8(hit);
    if (mask) return q + __builtin_ctz(unsigned(mask));
    q += 16;
  }
#endif
  while (q < end && *q != a && *q != b && *q != c) ++q;
  return q;
}

// One character past ASCII: strict UTF-8, or the charset's unit for the byte (a byte the
// charset leaves undefined goes to the general reader).
inline uint32_t DecodeHigh(const uint8_t*& p, const uint8_t* end, const char16_t* table) {
  if (!table) return DecodeMultiByte(p, end);
  const char16_t u = table[*p];
  if (u == 0xFFFF) Fallback();
  ++p;
  return u;
}

// Qualified names by their bytes, split at the first colon and interned: most documents use a
// few dozen names over and over.
class NameCache {
 public:
  NameCache(TElXMLDOMDocument* doc, const char16_t* table) : fDoc(doc), fTable(table), fSlots(256) {}

  // The prefix and local name of the n bytes at p, whose first colon is at `colon` (npos: none).
  void Get(const uint8_t* p, size_t n, size_t colon, const UString*& prefix, const UString*& local) {
    const uint64_t head = Head(p, n);
    const uint64_t tail = Tail(p, n);
    const uint64_t h = Hash(p, n, head);
    const size_t mask = fSlots.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
      Slot& s = fSlots[i];
      if (!s.local) break;
      // Names of up to sixteen bytes are told apart by their first and last words alone.
      if (s.hash == h && s.length == n && s.head == head && s.tail == tail &&
          (n <= 16 || std::memcmp(s.bytes, p, n) == 0)) {
        prefix = s.prefix;
        local = s.local;
        return;
      }
    }
    if (!IsQualifiedNameSplit(colon, n)) Fallback();
    prefix = colon == std::string::npos ? DocumentStorage::EmptyName() : Intern(p, colon);
    local = colon == std::string::npos ? Intern(p, n) : Intern(p + colon + 1, n - colon - 1);
    size_t i = size_t(h) & mask;
    while (fSlots[i].local) i = (i + 1) & mask;
    fSlots[i] = Slot{p, n, h, head, tail, prefix, local};
    if (++fUsed * 2 > fSlots.size()) Rehash();
  }

 private:
  struct Slot {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    uint64_t hash = 0;
    uint64_t head = 0;
    uint64_t tail = 0;
    const UString* prefix = nullptr;
    const UString* local = nullptr;
  };
  // The first (up to) eight bytes as one word, zeros past the name.
  static uint64_t Head(const uint8_t* p, size_t n) {
    if (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      return w;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t(p[i]) << (8 * i);
    return w;
  }
  // The last eight bytes of a longer name (they overlap the first word below sixteen); none for
  // a name the first word holds whole.
  static uint64_t Tail(const uint8_t* p, size_t n) {
    if (n <= 8) return 0;
    uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    return w;
  }
  static uint64_t Hash(const uint8_t* p, size_t n, uint64_t head) {
    uint64_t h = (head ^ (0x9E3779B97F4A7C15ull * n)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    for (size_t i = 8; i < n; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, std::min<size_t>(8, n - i));
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return h ^ (h >> 29);
  }
  const UString* Intern(const uint8_t* p, size_t n) {
    UString text;
    text.reserve(n);
    for (const uint8_t* q = p; q < p + n;) {
      if (*q < 0x80) {
        text.push_back(char16_t(*q++));
      } else {
        AppendUtf16(text, DecodeHigh(q, p + n, fTable));
      }
    }
    return fDoc->Store().Intern(text);
  }
  void Rehash() {
    std::vector<Slot> old(fSlots.size() * 2);
    old.swap(fSlots);
    const size_t mask = fSlots.size() - 1;
    for (const Slot& s : old) {
      if (!s.local) continue;
      size_t i = size_t(s.hash) & mask;
      while (fSlots[i].local) i = (i + 1) & mask;
      fSlots[i] = s;
    }
  }
  TElXMLDOMDocument* fDoc;
  const char16_t* fTable;
  std::vector<Slot> fSlots;
  size_t fUsed = 0;
};

}  // namespace

// One pass over the bytes of a document's content, markup by markup: each kind of markup is one
// step (a method) that leaves fPos after what it read. Whatever the road does not take throws
// ToGeneralReader.
class TElXMLParser::DirectReader {
 public:
  // With runs, long plain runs of text noted there are held where they stand (base: the input
  // the positions count from).
  DirectReader(TElXMLParser& parser, const uint8_t* begin, const uint8_t* end, const char16_t* table,
               PlainRunIndex* runs, const uint8_t* base);
  void Read();
  // After a read: the text held where it stands, and the nodes holding it.
  size_t HeldBytes() const { return fHeldBytes; }
  const std::vector<TElXMLDOMText*>& HeldNodes() const { return fHeldNodes; }
  // The held text of each node moved to the arena (the input is not kept).
  void MoveHeldToArena();

 private:
  using ArenaText = TElXMLDOMCharacterData::ArenaText;
  // The steps.
  void ReadTopLevelBlanks();
  void ReadText();
  void ReadEndTag();
  void ReadProcessingInstruction();
  // "<!": a comment, or a CDATA section inside an element.
  void ReadCommentOrCData();
  void ReadStartTag();
  // The attributes of e from q to the end of its start tag; true for an empty-element tag.
  bool ReadAttributes(TElXMLDOMElement* e, const uint8_t*& q);
  // The element's and its attributes' namespaces from the declarations in scope.
  void ResolveNamespaces(TElXMLDOMElement* e);

  // The helpers of the steps, inlined into them: as calls they made a load take about a
  // twentieth more instructions.
  // A quoted value at q, as the attribute's text and reference nodes (or its inline value).
  [[gnu::always_inline]] inline void ReadAttributeValue(TElXMLDOMAttr* a, const uint8_t*& q);
  // "&...;" at q, as the general reader keeps it: the value of an entity reference node.
  [[gnu::always_inline]] inline TElXMLDOMNode* ReadReference(const uint8_t*& q);
  // Character data of [from, to) as the general reader keeps it (TakeNormalizedUnit); a
  // character XML never allows sends the input back.
  [[gnu::always_inline]] inline ArenaText Decode(const uint8_t* from, const uint8_t* to, bool attr);
  // The same for text between tags: the short runs of spaces, tabs and line feeds that indent
  // a document repeat over and over, and share one copy in the arena.
  [[gnu::always_inline]] inline ArenaText Indentation(const uint8_t* from, const uint8_t* to);
  // A name at q: its bytes, and the offset of its first colon (npos: none). Units are counted
  // for the general reader's length limit.
  [[gnu::always_inline]] inline bool ScanName(const uint8_t*& q, size_t& colon);
  void SkipBlanks(const uint8_t*& q) const {
    while (q < fEnd && fBytes.blank[*q]) ++q;
  }
  [[gnu::always_inline]] inline const UString* Lookup(const UString* prefix) const;

  TElXMLDOMDocument* const fDoc;
  xmlinternal::DocumentStorage& fStore;
  const ByteTables& fBytes;
  const uint32_t* const fClass;
  const char16_t* const fTable;
  const bool fNormalizeNEL;
  const uint8_t* const fEnd;
  const uint8_t* fPos;
  const UString* const fEmpty;
  const UString* const fXmlnsName;
  const UString* const fXmlName;
  const UString* const fXmlURI;
  const UString* const fIdName;
  // XML 1.1: a declaration may bind a prefix to no namespace, taking its binding back.
  const bool fUndeclares;
  // The names a reference node keeps, interned once.
  const UString* const fReferenceName;
  const UString* fEntityNames[std::size(kPredefinedEntities)];
  NameCache fNames;

  struct Indent {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    ArenaText text{};
  };
  Indent fIndents[8];
  size_t fNextIndent = 0;

  struct Open {
    TElXMLDOMElement* element;
    const uint8_t* name;
    size_t nameLength;
    size_t scope;
  };
  std::vector<Open> fOpen;
  // Namespace declarations in scope: prefix (interned local name of the declaration) and URI.
  std::vector<std::pair<const UString*, const UString*>> fScope;
  std::vector<TElXMLDOMNode*> fAttrs;
  TElXMLDOMNode* fParent;
  bool fHaveRoot = false;
  // Long runs of plain text may stay where they stand in the input (the input may be kept).
  PlainRunIndex* const fRuns;
  const uint8_t* const fBase;
  std::vector<TElXMLDOMText*> fHeldNodes;
  size_t fHeldBytes = 0;
};

TElXMLParser::DirectReader::DirectReader(TElXMLParser& parser, const uint8_t* begin, const uint8_t* end,
                                         const char16_t* table, PlainRunIndex* runs, const uint8_t* base)
    : fDoc(parser.fDoc),
      fStore(fDoc->Store()),
      fBytes(Tables()),
      fClass(parser.fClass),
      fTable(table),
      fNormalizeNEL(parser.FNormalizeNEL),
      fEnd(end),
      fPos(begin),
      fEmpty(DocumentStorage::EmptyName()),
      fXmlnsName(fStore.Intern(u"xmlns")),
      fXmlName(fStore.Intern(u"xml")),
      fXmlURI(fStore.Intern(kXMLNamespaceURI)),
      fIdName(fStore.Intern(u"id")),
      fUndeclares(XMLUndeclaresPrefixes(fDoc)),
      fReferenceName(fStore.Intern(u" ")),
      fNames(fDoc, table),
      fParent(fDoc),
      fRuns(runs),
      fBase(base) {
  for (size_t i = 0; i < std::size(kPredefinedEntities); ++i) fEntityNames[i] = fStore.Intern(kPredefinedEntities[i]);
  fOpen.reserve(64);
}

void TElXMLParser::DirectReader::Read() {
  while (fPos < fEnd) {
    if (*fPos != '<') {
      if (fOpen.empty()) ReadTopLevelBlanks();
      else if (*fPos == '&') fParent->LinkLastChild(ReadReference(fPos));
      else ReadText();
      continue;
    }
    if (fEnd - fPos < 2) Fallback();
    switch (fPos[1]) {
      case '/': ReadEndTag(); break;
      case '?': ReadProcessingInstruction(); break;
      case '!': ReadCommentOrCData(); break;
      default: ReadStartTag(); break;
    }
  }
  if (!fOpen.empty() || !fHaveRoot) Fallback();
}

void TElXMLParser::DirectReader::ReadTopLevelBlanks() {
  // Between top-level markup only blanks may stand.
  const uint8_t* q = fPos;
  SkipBlanks(q);
  if (q == fPos) Fallback();
  fDoc->LinkLastChild(fStore.NewPlainNode<TElXMLDOMText>(fDoc, Decode(fPos, q, false)));
  fPos = q;
}

void TElXMLParser::DirectReader::ReadText() {
  if (fRuns) {
    // A long run of plain ASCII text (Base64 most often) is held where it stands: a unit per
    // byte, as Decode would give it.
    const size_t runEnd = fRuns->RunEndAt(size_t(fPos - fBase));
    const uint8_t* r = runEnd ? std::min(fBase + runEnd, fEnd) : fPos;
    while (r < fEnd && *r == ']' && !(fEnd - r >= 3 && r[1] == ']' && r[2] == '>')) r = PlainRunEnd(r + 1, fEnd);
    if (size_t(r - fPos) >= kHeldTextBytes && (r == fEnd || *r == '<' || *r == '&')) {
      if (fHeldNodes.size() == fHeldNodes.capacity()) fHeldNodes.reserve(fHeldNodes.size() * 2 + 8);
      auto* t = fStore.NewPlainNode<TElXMLDOMText>(
          fDoc, TElXMLDOMCharacterData::HeldText{reinterpret_cast<const char*>(fPos), uint32_t(r - fPos)});
      fHeldNodes.push_back(t);
      fParent->LinkLastChild(t);
      fHeldBytes += size_t(r - fPos);
      fPos = r;
      return;
    }
  }
  const uint8_t* q = FindStop(fPos, fEnd, '<', '&', ']');
  while (q < fEnd && *q == ']') {
    if (fEnd - q >= 3 && q[1] == ']' && q[2] == '>') Fallback();
    q = FindStop(q + 1, fEnd, '<', '&', ']');
  }
  fParent->LinkLastChild(fStore.NewPlainNode<TElXMLDOMText>(fDoc, Indentation(fPos, q)));
  fPos = q;
}

void TElXMLParser::DirectReader::ReadEndTag() {
  if (fOpen.empty()) Fallback();
  const Open& o = fOpen.back();
  const uint8_t* q = fPos + 2;
  // The open element's name and then no name character: that name, without scanning it.
  if (size_t(fEnd - q) > o.nameLength && std::memcmp(q, o.name, o.nameLength) == 0 &&
      fBytes.nameChar[q[o.nameLength]] == 0) {
    q += o.nameLength;
  } else {
    size_t colon;
    if (!ScanName(q, colon)) Fallback();
    if (size_t(q - (fPos + 2)) != o.nameLength || std::memcmp(fPos + 2, o.name, o.nameLength) != 0) Fallback();
  }
  SkipBlanks(q);
  if (q >= fEnd || *q != '>') Fallback();
  fPos = q + 1;
  fScope.resize(o.scope);
  fOpen.pop_back();
  fParent = fOpen.empty() ? static_cast<TElXMLDOMNode*>(fDoc) : fOpen.back().element;
}

void TElXMLParser::DirectReader::ReadProcessingInstruction() {
  const uint8_t* const start = fPos + 2;
  const uint8_t* const at = Find(start, fEnd, "?>", 2);
  if (!at) Fallback();
  const ArenaText text = Decode(start, at, false);
  if (ProcessingInstructionFault(UStringView(text.text, text.length))) Fallback();
  fParent->LinkLastChild(
      fStore.NewNode<TElXMLDOMProcessingInstruction>(fDoc, UString(u" "), UString(text.text, text.length)));
  fPos = at + 2;
}

void TElXMLParser::DirectReader::ReadCommentOrCData() {
  if (fEnd - fPos >= 4 && std::memcmp(fPos, "<!--", 4) == 0) {
    const uint8_t* const at = Find(fPos + 4, fEnd, "-->", 3);
    if (!at) Fallback();
    const ArenaText text = Decode(fPos + 4, at, false);
    if (CommentFault(UStringView(text.text, text.length))) Fallback();
    fParent->LinkLastChild(fStore.NewPlainNode<TElXMLDOMComment>(fDoc, text));
    fPos = at + 3;
    return;
  }
  if (!fOpen.empty() && fEnd - fPos >= 9 && std::memcmp(fPos, "<![CDATA[", 9) == 0) {
    const uint8_t* const at = Find(fPos + 9, fEnd, "]]>", 3);
    if (!at) Fallback();
    fParent->LinkLastChild(fStore.NewPlainNode<TElXMLDOMCDATASection>(fDoc, Decode(fPos + 9, at, false)));
    fPos = at + 3;
    return;
  }
  Fallback();  // a document type declaration, or markup the general reader refuses
}

void TElXMLParser::DirectReader::ReadStartTag() {
  if (fOpen.empty()) {
    if (fHaveRoot) Fallback();
    fHaveRoot = true;
  } else if (!NestingAllowed(fOpen.size())) {
    Fallback();
  }
  const uint8_t* const name = fPos + 1;
  const uint8_t* q = name;
  size_t colon;
  if (!ScanName(q, colon)) Fallback();
  const size_t nameLength = size_t(q - name);
  const UString* prefix;
  const UString* local;
  fNames.Get(name, nameLength, colon, prefix, local);
  auto* e = fStore.NewPlainNode<TElXMLDOMElement>(fDoc, fEmpty, prefix, local);
  fParent->LinkLastChild(e);
  const size_t scopeMark = fScope.size();
  const bool emptyTag = ReadAttributes(e, q);
  fPos = q;
  ResolveNamespaces(e);
  if (emptyTag) {
    fScope.resize(scopeMark);
  } else {
    fOpen.push_back(Open{e, name, nameLength, scopeMark});
    fParent = e;
  }
}

bool TElXMLParser::DirectReader::ReadAttributes(TElXMLDOMElement* e, const uint8_t*& q) {
  fAttrs.clear();
  bool emptyTag = false;
  while (true) {
    SkipBlanks(q);
    if (q >= fEnd) Fallback();
    if (*q == '/') {
      if (fEnd - q < 2 || q[1] != '>') Fallback();
      q += 2;
      emptyTag = true;
      break;
    }
    if (*q == '>') {
      ++q;
      break;
    }
    const uint8_t* const aname = q;
    size_t acolon;
    if (!ScanName(q, acolon)) Fallback();
    const size_t alength = size_t(q - aname);
    const UString* aprefix;
    const UString* alocal;
    if (alength == 5 && std::memcmp(aname, "xmlns", 5) == 0) {
      aprefix = fXmlnsName;
      alocal = fEmpty;
    } else {
      fNames.Get(aname, alength, acolon, aprefix, alocal);
    }
    // The map right after its element, where a walk over the tree finds both together.
    if (fAttrs.empty()) e->AttrMap();
    auto* a = fStore.NewPlainNode<TElXMLDOMAttr>(fDoc, fEmpty, aprefix, alocal);
    a->fIndex = int32_t(fAttrs.size());
    a->fInUseBy = e;
    a->SetFlag(TElXMLDOMNode::kInOwnerMap, true);
    fAttrs.push_back(a);
    SkipBlanks(q);
    if (q >= fEnd || *q != '=') Fallback();
    ++q;
    SkipBlanks(q);
    ReadAttributeValue(a, q);
    if (aprefix == fXmlnsName) {
      const UString* uri = fStore.Intern(a->GetNodeValue());
      // A namespace error, which the general reader names.
      if (uri->empty() && alocal != fEmpty && !fUndeclares) Fallback();
      fScope.emplace_back(alocal, uri);
    } else if (aprefix == fXmlName && alocal == fIdName && !XMLIsIdValue(a->GetNodeValue())) {
      Fallback();
    }
    // The next attribute only after a blank.
    if (q < fEnd && !fBytes.blank[*q] && *q != '>' && *q != '/') Fallback();
  }
  if (!fAttrs.empty()) e->AttrMap().Assign(fAttrs);
  return emptyTag;
}

void TElXMLParser::DirectReader::ReadAttributeValue(TElXMLDOMAttr* a, const uint8_t*& q) {
  if (q >= fEnd || (*q != '"' && *q != '\'')) Fallback();
  const uint8_t quote = *q++;
  a->SetQuote(char16_t(quote));
  while (true) {
    if (q >= fEnd) Fallback();
    if (*q == quote) {
      ++q;
      return;
    }
    if (*q == '&') {
      a->LinkLastChild(ReadReference(q));
      continue;
    }
    if (*q == '<') Fallback();
    const uint8_t* const from = q;
    q = FindStop(q, fEnd, quote, '&', '<');
    const ArenaText text = Decode(from, q, true);
    // A value of one run of text stays inline until someone asks for its node.
    if (q < fEnd && *q == quote && !a->RawFirstChild() && text.length > 0) a->SetInlineValue(text.text, text.length);
    else a->LinkLastChild(fStore.NewPlainNode<TElXMLDOMText>(fDoc, text));
  }
}

const UString* TElXMLParser::DirectReader::Lookup(const UString* prefix) const {
  if (prefix == fXmlnsName) return fEmpty;
  for (auto it = fScope.rbegin(); it != fScope.rend(); ++it)
    if (it->first == prefix) return (it->second == fEmpty && prefix == fXmlName) ? fXmlURI : it->second;
  return prefix == fXmlName ? fXmlURI : fEmpty;
}

void TElXMLParser::DirectReader::ResolveNamespaces(TElXMLDOMElement* e) {
  const auto& items = e->AttrItems();
  if (RepeatedQualifiedName(items)) Fallback();
  bool anyPrefixed = false;
  for (auto* node : items) {
    auto* a = static_cast<TElXMLDOMAttr*>(node);
    if (a->fPrefix != fEmpty && a->fPrefix != fXmlnsName) {
      a->fNamespaceURI = Lookup(a->fPrefix);
      // A prefix nothing declares: a namespace error, which the general reader names.
      if (a->fNamespaceURI->empty()) Fallback();
      anyPrefixed = true;
    }
  }
  e->fNamespaceURI = Lookup(e->fPrefix);
  if (e->fPrefix != fEmpty && e->fPrefix != fXmlnsName && e->fNamespaceURI->empty()) Fallback();
  if (anyPrefixed && items.size() >= 2 && RepeatedExpandedName(items)) Fallback();
}

TElXMLDOMNode* TElXMLParser::DirectReader::ReadReference(const uint8_t*& at) {
  const uint8_t* q = at + 1;
  if (q < fEnd && *q == '#') {
    ++q;
    UString value;
    const bool hex = q < fEnd && *q == 'x';
    if (hex) {
      ++q;
      value.push_back(u'$');
    }
    const uint8_t* const digits = q;
    while (q < fEnd && (hex ? (fClass[*q] & ccHexDigit) != 0 : (*q >= '0' && *q <= '9'))) value.push_back(char16_t(*q++));
    if (q == digits) Fallback();
    if (uint32_t cp; !CharacterReferenceValue(value, cp)) Fallback();
    if (q >= fEnd || *q != ';') Fallback();
    at = q + 1;
    return fStore.NewPlainNode<TElXMLDOMEntityReference>(fDoc, fReferenceName, fStore.Intern(value));
  }
  const uint8_t* const start = q;
  size_t colon;
  if (!ScanName(q, colon)) Fallback();
  // Only the predefined entities stay here; others go back to the general reader.
  const UString* name = nullptr;
  for (const UString* predefined : fEntityNames)
    if (predefined->size() == size_t(q - start) && std::equal(start, q, predefined->begin())) name = predefined;
  if (!name || q >= fEnd || *q != ';') Fallback();
  at = q + 1;
  return fStore.NewPlainNode<TElXMLDOMEntityReference>(fDoc, fReferenceName, name);
}

TElXMLDOMCharacterData::ArenaText TElXMLParser::DirectReader::Decode(const uint8_t* from, const uint8_t* to, bool attr) {
  const size_t n = size_t(to - from);
  if (n == 0) return {u"", 0};
  if (n > UINT32_MAX) Fallback();
  char16_t* const out = fStore.AllocText(n);
  char16_t* o = out;
  const uint8_t* q = from;
  const uint8_t* const careTable = attr ? fBytes.attr : fBytes.text;
  while (q < to) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are plain ASCII (0x20 to 0x7F: no byte of those needs
    // care), widened to units. The output never runs ahead of the input, so the whole store
    // stays inside the block even where only some of it counts.
    if (to - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const int mask = _mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
      const int good = mask ? __builtin_ctz(unsigned(mask)) : 16;
      q += good;
      o += good;
      if (good == 16) continue;
    }
#endif
    const uint8_t b = *q;
    if (b < 0x80 && careTable[b] != kCare) {
      *o++ = char16_t(b);
      ++q;
      continue;
    }
    if (b >= 0x80) {
      char16_t u[2];
      const int k = PutUtf16(u, DecodeHigh(q, to, fTable));
      for (int i = 0; i < k; ++i) {
        if (fClass[u[i]] & ccNotChar) Fallback();
        *o++ = u[i];
      }
      continue;
    }
    if (fClass[b] & ccNotChar) Fallback();
    *o++ = TakeNormalizedUnit(q, to, fNormalizeNEL, attr, fClass);
  }
  const size_t used = size_t(o - out);
  fStore.TrimText(out, n, used);
  return {out, uint32_t(used)};
}

TElXMLDOMCharacterData::ArenaText TElXMLParser::DirectReader::Indentation(const uint8_t* from, const uint8_t* to) {
  const size_t n = size_t(to - from);
  if (n == 0 || n > 64) return Decode(from, to, false);
  for (const uint8_t* q = from; q < to; ++q)
    if (*q != ' ' && *q != '\n' && *q != '\t') return Decode(from, to, false);
  for (const Indent& i : fIndents)
    if (i.length == n && std::memcmp(i.bytes, from, n) == 0) return i.text;
  Indent& slot = fIndents[fNextIndent++ % 8];
  slot = Indent{from, n, Decode(from, to, false)};
  return slot.text;
}

bool TElXMLParser::DirectReader::ScanName(const uint8_t*& q, size_t& colon) {
  const uint8_t* const start = q;
  colon = std::string::npos;
  size_t units = 0;
  bool first = true;
  while (q < fEnd) {
    const uint8_t b = *q;
    const uint8_t k = first ? fBytes.nameStart[b] : fBytes.nameChar[b];
    if (k == 1) {
      if (b == ':' && colon == std::string::npos) colon = size_t(q - start);
      ++q;
      ++units;
    } else if (k == 2) {
      const uint8_t* r = q;
      char16_t u[2];
      const int count = PutUtf16(u, DecodeHigh(r, fEnd, fTable));
      for (int i = 0; i < count; ++i)
        if (!(fClass[u[i]] & ((first && i == 0) ? ccNameStart : ccNameChar))) goto done;
      q = r;
      units += size_t(count);
    } else {
      break;
    }
    first = false;
  }
done:
  if (!NameLengthAllowed(units)) Fallback();
  return q != start;
}

void TElXMLParser::DirectReader::MoveHeldToArena() {
  for (TElXMLDOMText* t : fHeldNodes) {
    const uint8_t* const from = reinterpret_cast<const uint8_t*>(t->fHeld);
    t->MoveToArena(Decode(from, from + t->fTextLength, false));
  }
  fHeldNodes.clear();
  fHeldBytes = 0;
}

bool TElXMLParser::LoadDirect(const uint8_t* begin, const uint8_t* end, const char16_t* table) {
  try {
    // Text may stay in the input only when the input is a block the document may keep.
    const auto* block = fKeepable ? fKeepable.get() : nullptr;
    const bool holdText = block && fRuns && !fRuns->Empty() && begin >= block && end <= block + fKeepableSize;
    DirectReader reader(*this, begin, end, table, holdText ? fRuns : nullptr, block);
    reader.Read();
    // The input is kept when text held in it is at least half of it; otherwise that text moves
    // to the arena (two bytes a unit) and the input goes.
    if (reader.HeldBytes() != 0) {
      if (reader.HeldBytes() >= fKeepableSize / 2) fDoc->Store().HoldInput(fKeepable, fKeepableSize);
      else reader.MoveHeldToArena();
    }
    return true;
  } catch (const ToGeneralReader&) {
  } catch (const EXMLDOMSyntax&) {
  }
  fDoc->ClearChilds();
  return false;
}

}  // namespace selvaro
