#include "security/xml/SBXMLCanon.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLDTD.h"
#include "security/xml/SBXMLWriter.h"
#include "security/xml/internal/SBXMLContentRules.h"
#include "security/xml/internal/SBXMLDocTypeIndex.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLNameRules.h"
#include "security/xml/internal/SBXMLScope.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;

namespace {

constexpr UStringView kXmlNS = u"http://www.w3.org/XML/1998/namespace";

// Code units reordered so that unit order equals code point order: surrogates (D800-DFFF, which
// encode code points above FFFF) move above E000-FFFF.
inline uint32_t CodePointKey(char16_t c) {
  if (c >= 0xE000) return uint32_t(c) - 0x800;
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) return uint32_t(c) + 0x2000;
  return c;
}

}  // namespace

int XMLCompareCodePoints(UStringView a, UStringView b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    return CodePointKey(a[i]) < CodePointKey(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::vector<UString> XMLParsePrefixList(UStringView list) {
  std::vector<UString> out;
  size_t i = 0;
  auto isBlank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
  while (i < list.size()) {
    while (i < list.size() && isBlank(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !isBlank(list[i])) ++i;
    if (i == start) break;
    UString p(list.substr(start, i - start));
    if (p == u"#default") p.clear();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

namespace {

// ---- xml:base joining (Canonical XML 1.1, section 2.4) ---------------------------------------------

struct UriParts {
  UString scheme, authority, path, query, fragment;
  bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
};

UriParts SplitUri(UStringView s) {
  UriParts u;
  size_t i = 0;
  size_t colon = s.find_first_of(u":/?#");
  if (colon != UStringView::npos && s[colon] == u':' && colon > 0) {
    u.hasScheme = true;
    u.scheme = UString(s.substr(0, colon));
    i = colon + 1;
  }
  if (s.substr(i, 2) == u"//") {
    size_t end = s.find_first_of(u"/?#", i + 2);
    if (end == UStringView::npos) end = s.size();
    u.hasAuthority = true;
    u.authority = UString(s.substr(i + 2, end - i - 2));
    i = end;
  }
  size_t end = s.find_first_of(u"?#", i);
  if (end == UStringView::npos) end = s.size();
  u.path = UString(s.substr(i, end - i));
  i = end;
  if (i < s.size() && s[i] == u'?') {
    end = s.find(u'#', i);
    if (end == UStringView::npos) end = s.size();
    u.hasQuery = true;
    u.query = UString(s.substr(i + 1, end - i - 1));
    i = end;
  }
  if (i < s.size() && s[i] == u'#') {
    u.hasFragment = true;
    u.fragment = UString(s.substr(i + 1));
  }
  return u;
}

// remove_dot_segments, modified as Canonical XML 1.1 requires so that a relative path keeps the
// ".." segments it cannot resolve.
UString RemoveDotSegments(const UString& path) {
  if (path.empty()) return path;
  bool absolute = path[0] == u'/';
  std::vector<UString> segs;
  size_t i = absolute ? 1 : 0;
  bool trailingSlash = false;
  while (true) {
    size_t slash = path.find(u'/', i);
    UString seg = path.substr(i, slash == UString::npos ? UString::npos : slash - i);
    bool last = slash == UString::npos;
    if (seg == u".") {
      trailingSlash = last;
    } else if (seg == u"..") {
      if (!segs.empty() && segs.back() != u"..") segs.pop_back();
      else if (!absolute) segs.push_back(seg);
      trailingSlash = last;
    } else {
      segs.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    i = slash + 1;
  }
  UString out = absolute ? UString(u"/") : UString();
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k) out += u'/';
    out += segs[k];
  }
  if (trailingSlash && !segs.empty()) out += u'/';
  return out;
}

UString JoinUri(const UString& base, const UString& ref) {
  if (base.empty()) return ref;
  UriParts b = SplitUri(base), r = SplitUri(ref), t;
  if (r.hasScheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path[0] == u'/') {
          t.path = RemoveDotSegments(r.path);
        } else {
          UString merged;
          if (b.hasAuthority && b.path.empty()) {
            merged = u"/" + r.path;
          } else {
            size_t slash = b.path.rfind(u'/');
            merged = (slash == UString::npos ? UString() : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = RemoveDotSegments(merged);
        }
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
    }
    t.hasScheme = b.hasScheme;
    t.scheme = b.scheme;
  }
  t.hasFragment = r.hasFragment;
  t.fragment = r.fragment;
  UString out;
  if (t.hasScheme) out += t.scheme + u":";
  if (t.hasAuthority) out += u"//" + t.authority;
  out += t.path;
  if (t.hasQuery) out += u"?" + t.query;
  if (t.hasFragment) out += u"#" + t.fragment;
  return out;
}

// ---- the canonicalizer ---------------------------------------------------------------------------

using Binding = TElXMLPrefixScope::Binding;
using Kind = TElXMLPrefixScope::Kind;

// Names and values are views: into the tree, or into the canonicalizer's arena for values it
// computes (expanded references, normalized or joined values).
struct Att {
  UStringView prefix, local, ns;
  UStringView value;
  // The attribute an inherited value comes from, checked as the save checks it where the form
  // takes it; none for the element's own attributes (checked with the element).
  const TElXMLDOMAttr* source = nullptr;
};
// Text compared by where it lies first: a declaration's value found again is mostly the same one.
inline bool SameText(UStringView a, UStringView b) {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

struct Decl {
  UStringView prefix, uri;
  // The binding the declaration writes, checked where it comes from elsewhere than the element.
  const Binding* binding;
};

}  // namespace

namespace xmlinternal {

class TElXMLCanonicalizer {
 public:
  TElXMLCanonicalizer(TElXMLDOMDocument* doc, TElXMLCanonicalizationMethod method, UStringView prefixList,
                      TElXMLExcludedNodes excluded = {})
      : fDoc(doc), fExcluded(excluded), fScope(!XMLCanonMethodInfo(method).Exclusive) {
    const TElXMLCanonMethodInfo& row = XMLCanonMethodInfo(method);
    if (!row.Canonical) throw EElXMLError("Not a canonical method");
    fComments = row.Comments;
    fExclusive = row.Exclusive;
    fV11 = row.V1_1;
    if (fExclusive) fInclusivePrefixes = XMLParsePrefixList(prefixList);
    fDocType = doc ? doc->GetDocumentType() : nullptr;
    fTyped = fDocType && !fDocType->fAttrTypes.empty();
  }

  UString Take() { return std::move(fOut); }

  // Hands the form over in pieces as it grows, instead of keeping it whole.
  void SetSink(const std::function<void(UStringView)>* sink) { fSink = sink; }
  void MaybeHandOver(bool last) {
    if (!fSink || (!last && fOut.size() < kPiece)) return;
    // A surrogate pair stays in one piece.
    const size_t keep = !last && !fOut.empty() && IsHighSurrogate(fOut.back()) ? 1 : 0;
    (*fSink)(UStringView(fOut).substr(0, fOut.size() - keep));
    fOut.erase(0, fOut.size() - keep);
  }

  void WriteDocument(TElXMLDOMDocument& doc) {
    bool afterRoot = false;
    fOut.reserve(1 << 16);
    for (TElXMLDOMNode* c = doc.GetFirstChild(); c; c = c->GetNextSibling()) {
      int t = c->GetNodeType();
      if (t == ELEMENT_NODE) {
        // An excluded document element leaves the comments around it placed as before one.
        if (IsExcluded(c)) continue;
        WriteSubtree(static_cast<TElXMLDOMElement&>(*c));
        afterRoot = true;
      } else if (IsExcluded(c)) {
        continue;
      } else if (t == COMMENT_NODE || t == PROCESSING_INSTRUCTION_NODE) {
        if (t == COMMENT_NODE && !fComments) {
          CheckComment(*c);
          continue;
        }
        if (afterRoot) fOut.push_back(u'\n');
        WriteLeaf(*c);
        if (!afterRoot) fOut.push_back(u'\n');
      } else if (t == TEXT_NODE) {
        // Beside the root element only blanks can stand, which the form leaves out; what the save
        // refuses there has no form.
        UString scratch;
        if (static_cast<const TElXMLDOMCharacterData&>(*c).ValueOrReload(scratch).find_first_not_of(u" \t\n\r") !=
            UStringView::npos)
          XMLUnwritable("only blanks can stand outside the root element", c);
      }
    }
  }

  void WriteSubtree(TElXMLDOMElement& apex) {
    // Below an excluded node (the apex itself or one of its ancestors) nothing is visible.
    for (TElXMLDOMNode* a = &apex; a && !fExcluded.empty(); a = a->GetParentNode())
      if (IsExcluded(a)) return;
    fApex = &apex;
    // The namespace context of the omitted ancestors, entered outermost first: every method binds
    // their names as the save does (and the inclusive ones write what it binds into the tree, as
    // a save leaves it).
    std::vector<TElXMLDOMElement*> ancestors;
    for (TElXMLDOMNode* a = apex.GetParentNode(); a && a->GetNodeType() == ELEMENT_NODE; a = a->GetParentNode())
      ancestors.push_back(static_cast<TElXMLDOMElement*>(a));
    fScope.Clear();
    fRendered.Clear();
    fOmitted = ancestors.size();
    fInherited.clear();
    fBaseFromAncestors.reset();
    fBaseSources.clear();
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      fScope.Enter(**it);
      fNames.CheckElement(**it, nullptr, fScope.Bindings());
      // The subtree's form is refused as the whole document's is: a relative URI in scope has no
      // canonical form, used or not.
      for (const Binding& b : fScope.Bindings().ThisLevel()) CheckAbsolute(**it, b.uri);
      if (!fExclusive) InheritXmlAttributes(**it);
    }
    TElXMLDOMNode* n = &apex;
    while (true) {
      bool descended = false;
      if (IsExcluded(n)) {
        // Left out with its subtree: nothing written, nothing checked; an inclusive form still
        // binds its names, as everywhere below the apex.
        if (n->GetNodeType() == ELEMENT_NODE && !fExclusive) fScope.BindSubtree(static_cast<TElXMLDOMElement&>(*n));
      } else if (n->GetNodeType() == ELEMENT_NODE) {
        auto& e = static_cast<TElXMLDOMElement&>(*n);
        Enter(e);
        StartTag(e);
        if (e.GetFirstChild()) {
          n = e.GetFirstChild();
          descended = true;
        } else {
          EndTag(e);
          Leave();
        }
      } else {
        WriteLeaf(*n);
      }
      MaybeHandOver(false);
      if (descended) continue;
      while (n != &apex && !n->GetNextSibling()) {
        n = n->GetParentNode();
        EndTag(static_cast<TElXMLDOMElement&>(*n));
        Leave();
      }
      if (n == &apex) break;
      n = n->GetNextSibling();
    }
  }

  // In place (a whole tree written from its top): starts below parent.
  void ResetInPlace(TElXMLDOMNode* parent) {
    fApex = nullptr;
    fRendered.Clear();
    fScope.Reset(parent);
    fOmitted = fScope.Bindings().Depth();
  }
  // The start tag of an element written where it stands: a declaration is written when the nearest
  // ancestor binds its prefix differently.
  UString EnterInPlace(TElXMLDOMElement& e) {
    Enter(e);
    StartTag(e);
    return Take();
  }
  void LeaveInPlace() { Leave(); }

 private:
  bool IsExcluded(const TElXMLDOMNode* n) const {
    return !fExcluded.empty() && std::find(fExcluded.begin(), fExcluded.end(), n) != fExcluded.end();
  }

  void Enter(TElXMLDOMElement& e) {
    fScope.Enter(e);
    fRendered.Open();
    // What the save refuses has no canonical form either, with the same message.
    fNames.CheckElement(e, &fScope.Names(), fScope.Bindings());
  }
  void Leave() {
    fRendered.Close();
    fScope.Leave();
  }

  UStringView Keep(UString s) {
    fKeepIn->push_back(std::move(s));
    return fKeepIn->back();
  }

  TElXMLExpansionBudget& Budget() {
    if (!fBudget) {
      // The input's size, estimated from the text the document holds.
      size_t size = 0;
      if (fDocType) size += fDocType->fInternalSubset.size();
      TElXMLDOMElement* root = fDoc ? fDoc->GetDocumentElement() : nullptr;
      for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
        size += n->GetLocalName().size() + 2;
        if (auto* cd = dynamic_cast<TElXMLDOMCharacterData*>(n))
          size += cd->GetLoaded() ? cd->GetLength() : size_t(cd->GetLenInStream());
        if (n->GetNodeType() == ELEMENT_NODE) size += static_cast<TElXMLDOMElement*>(n)->Attributes().GetLength() * 8;
      }
      fBudget.emplace(size);
    }
    return *fBudget;
  }

  // The text an entity reference node stands for.
  UString ReferenceText(const TElXMLDOMNode& ref, bool inAttribute) {
    const UString& v = static_cast<const TElXMLDOMEntityReference&>(ref).Value();
    uint32_t cp;
    if (ParseCharRefValue(v, cp)) {
      UString s;
      AppendUtf16(s, cp);
      return s;
    }
    if (v == u"lt") return u"<";
    if (v == u"gt") return u">";
    if (v == u"amp") return u"&";
    if (v == u"apos") return u"'";
    if (v == u"quot") return u"\"";
    if (!fDocType) throw EElXMLError("Entity reference &" + ToUTF8(v) + "; cannot be expanded");
    if (!inAttribute) return XMLExpandEntity(*fDocType, v, Budget());
    UString text = u"&" + v + u";";
    return XMLExpandLiteral(fDocType, text, true, Budget());
  }

  UStringView AttributeValue(const TElXMLDOMAttr& a) {
    UStringView inlineValue;
    if (a.InlineValue(inlineValue)) return inlineValue;
    TElXMLDOMNode* c = a.GetFirstChild();
    if (!c) return UStringView();
    UString v, scratch;
    if (!c->GetNextSibling() && c->GetNodeType() == TEXT_NODE) {
      const UStringView only = static_cast<const TElXMLDOMCharacterData*>(c)->ValueOrReload(scratch);
      return only.data() == scratch.data() ? Keep(std::move(scratch)) : only;
    }
    for (; c; c = c->GetNextSibling()) {
      if (c->GetNodeType() == ENTITY_REFERENCE_NODE) v += ReferenceText(*c, true);
      else v += static_cast<const TElXMLDOMCharacterData*>(c)->ValueOrReload(scratch);
    }
    return Keep(std::move(v));
  }

  const UString* DeclaredType(const UString& qname, UStringView attrName) {
    if (!fTyped) return nullptr;
    const int64_t place = fDocType->Index().Type(qname, attrName);
    return place < 0 ? nullptr : &fDocType->fAttrTypes[size_t(place)].s3;
  }

  // The element's attributes other than declarations, with the prefixes the save writes them
  // with and the defaults its document type declares, values resolved and normalized by their
  // declared types.
  void CollectAttributes(const TElXMLDOMElement& e, std::vector<Att>& out) {
    const TElXMLBoundNames& names = fScope.Names();
    const TElXMLDOMNamedNodeMap& map = e.Attributes();
    const size_t n = map.GetLength();
    UString qname;
    const bool typed = fTyped || (fDocType && !fDocType->fDefAttrs.empty());
    if (typed) qname = e.GetNodeName();
    for (size_t i = 0; i < n; ++i) {
      auto* a = static_cast<const TElXMLDOMAttr*>(map.GetItem(i));
      if (IsDeclaration(*a)) continue;
      Att att{names.AttributePrefix(e, i), a->LocalNameRef(), a->NamespaceURIRef(), AttributeValue(*a), a};
      if (att.prefix == kXmlPrefix) att.ns = kXmlNS;
      if (fTyped) {
        const UString* type = DeclaredType(qname, a->GetNodeName());
        if (type && *type != u"CDATA") att.value = Keep(XMLNormalizeTokenizedValue(att.value));
      }
      out.push_back(std::move(att));
    }
    if (!fDocType || fDocType->fDefAttrs.empty()) return;
    // A default applies only where the element does not carry the attribute (by its name as
    // written); the defaults that declare namespaces are in scope already.
    const std::vector<uint32_t>* defaults = fDocType->Index().Defaults(qname);
    if (!defaults) return;
    const TElXMLWrittenNames written(e);
    for (uint32_t place : *defaults) {
      const tRandomData2& d = fDocType->fDefAttrs[place];
      if (d.s2 == u"xmlns" || d.s2.starts_with(u"xmlns:")) continue;
      if (written.Has(d.s2)) continue;
      size_t colon = d.s2.find(u':');
      Att att;
      // The declaration's name lives as long as the document type.
      if (colon == UString::npos) {
        att.local = d.s2;
      } else {
        att.prefix = UStringView(d.s2).substr(0, colon);
        att.local = UStringView(d.s2).substr(colon + 1);
      }
      att.value = Keep(XMLExpandLiteral(fDocType, d.s3, true, Budget()));
      const UString* type = DeclaredType(qname, d.s2);
      if (type && *type != u"CDATA") att.value = Keep(XMLNormalizeTokenizedValue(att.value));
      // A defaulted prefixed attribute is in the namespace its prefix has where the element
      // stands, its own declarations (written or defaulted) included.
      if (att.prefix == u"xml") {
        att.ns = kXmlNS;
      } else if (!att.prefix.empty()) {
        const Binding* b = fScope.Bindings().Find(att.prefix);
        att.ns = b ? b->uri : UStringView();
      }
      out.push_back(std::move(att));
    }
  }

  // Canonical XML has no form for a relative namespace URI (its meaning would depend on the
  // document's place): such a declaration fails the operation.
  static void CheckAbsolute(const TElXMLDOMElement& e, UStringView uri) {
    if (uri.empty()) return;
    auto alpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    size_t i = 0;
    if (alpha(uri[0]))
      for (i = 1; i < uri.size() && (alpha(uri[i]) || (uri[i] >= u'0' && uri[i] <= u'9') || uri[i] == u'+' ||
                                     uri[i] == u'-' || uri[i] == u'.');
           ++i) {
      }
    if (i > 0 && i < uri.size() && uri[i] == u':') return;
    throw EElXMLError("Cannot canonicalize element \"" + ToUTF8(e.GetNodeName()) + "\": the namespace URI \"" +
                      ToUTF8(UString(uri)) + "\" is relative");
  }

  // A declaration the form takes from where the checks of the elements written do not reach (an
  // omitted ancestor's, or one the save adds that the tree does not hold) is checked as the save
  // checks it when it writes it.
  void CheckTaken(const Binding& b) const {
    if (b.source) {
      if (b.level < fOmitted) XMLCheckAttributeValue(*b.source);
    } else if (b.kind == Kind::Added && b.owner) {
      const std::string name = b.prefix.empty() ? std::string("xmlns") : "xmlns:" + ToUTF8(UString(b.prefix));
      XMLCheckTextCharsAs(b.uri, "attribute \"" + name + "\" of element \"" + ToUTF8(b.owner->GetNodeName()) + "\"");
    }
  }

  // The xml:* attributes of an omitted ancestor (entered last; the nearer ones come later) that
  // the apex carries: every one in 1.0; xml:lang and xml:space in 1.1, with xml:base joined
  // across the ancestors.
  void InheritXmlAttributes(const TElXMLDOMElement& ancestor) {
    std::vector<Att> attrs;
    CollectAttributes(ancestor, attrs);
    for (const Att& att : attrs) {
      if (att.prefix != u"xml") continue;
      if (fV11) {
        if (att.local == u"base") {
          fBaseFromAncestors = JoinUri(fBaseFromAncestors ? *fBaseFromAncestors : UString(), UString(att.value));
          if (att.source) fBaseSources.push_back(att.source);
          continue;
        }
        if (att.local != u"lang" && att.local != u"space") continue;
      }
      Att* have = nullptr;
      for (auto& h : fInherited)
        if (h.local == att.local) have = &h;
      if (have) *have = att;
      else fInherited.push_back(att);
    }
  }

  static bool AttLess(const Att& a, const Att& b) {
    int c = XMLCompareCodePoints(a.ns, b.ns);
    if (c) return c < 0;
    return XMLCompareCodePoints(a.local, b.local) < 0;
  }

  void WriteQName(UStringView prefix, UStringView local) {
    if (!prefix.empty()) {
      fOut.append(prefix);
      fOut.push_back(u':');
    }
    fOut.append(local);
  }

  // Appends v with each unit that escape names a replacement for replaced; nothing above '>'
  // is ever escaped, so runs of other units go out whole. With node, a unit the save refuses
  // (named as node's) is refused as the scan meets it.
  template <class Escape>
  void WriteEscapedRuns(UStringView v, Escape escape, const TElXMLDOMNode* node = nullptr) {
    const char16_t* const p = v.data();
    const size_t n = v.size();
    size_t run = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Eight units at a time are passed over while none of them may need a look: controls, the
    // markup characters either place escapes, surrogates and what lies above them.
    const __m128i below = _mm_set1_epi16(0x20), high = _mm_set1_epi16(short(0xD7FF)), zero = _mm_setzero_si128();
    const __m128i amp = _mm_set1_epi16(u'&'), lt = _mm_set1_epi16(u'<'), gt = _mm_set1_epi16(u'>'),
                  quot = _mm_set1_epi16(u'"');
#endif
    while (i < n) {
#if defined(__SSE2__)
      while (i + 8 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i inRange =
            _mm_cmpeq_epi16(_mm_or_si128(_mm_subs_epu16(below, x), _mm_subs_epu16(x, high)), zero);
        __m128i look = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(x, amp), _mm_cmpeq_epi16(x, lt)),
                                    _mm_or_si128(_mm_cmpeq_epi16(x, gt), _mm_cmpeq_epi16(x, quot)));
        look = _mm_or_si128(look, _mm_andnot_si128(inRange, _mm_cmpeq_epi16(zero, zero)));
        const unsigned mask = unsigned(_mm_movemask_epi8(look));
        if (mask == 0) {
          i += 8;
          continue;
        }
        i += size_t(__builtin_ctz(mask)) / 2;
        break;
      }
      if (i >= n) break;
#endif
      const char16_t c = p[i];
      if (c > u'>') {
        if (c >= 0xD800 && node && IsUnwritableUnit(v, i)) XMLUnwritableUnit(v, i, node);
        ++i;
        continue;
      }
      if (c < 0x20 && node && IsUnwritableUnit(v, i)) XMLUnwritableUnit(v, i, node);
      const char16_t* rep = escape(c);
      if (rep) {
        fOut.append(v.substr(run, i - run));
        fOut.append(rep);
        run = i + 1;
      }
      ++i;
    }
    fOut.append(v.substr(run));
  }

  void WriteAttrValue(UStringView v) {
    WriteEscapedRuns(v, [](char16_t c) -> const char16_t* {
      switch (c) {
        case u'&': return u"&amp;";
        case u'<': return u"&lt;";
        case u'"': return u"&quot;";
        case u'\t': return u"&#x9;";
        case u'\n': return u"&#xA;";
        case u'\r': return u"&#xD;";
        default: return nullptr;
      }
    });
  }

  // node: the text or CDATA section v is the value of, whose units are checked.
  void WriteText(UStringView v, const TElXMLDOMNode* node = nullptr) {
    // A long text reaches a sink a piece at a time, never whole in the output; a surrogate pair
    // stays in one piece, so that each unit is checked beside its neighbours.
    while (fSink && v.size() > kPiece) {
      const size_t cut = IsHighSurrogate(v[kPiece - 1]) ? kPiece - 1 : kPiece;
      WriteTextRun(v.substr(0, cut), node);
      MaybeHandOver(false);
      v.remove_prefix(cut);
    }
    WriteTextRun(v, node);
    // Text that comes in pieces (held in 8 bits) is handed on as it comes too.
    MaybeHandOver(false);
  }

  void WriteTextRun(UStringView v, const TElXMLDOMNode* node) {
    WriteEscapedRuns(
        v,
        [](char16_t c) -> const char16_t* {
          switch (c) {
            case u'&': return u"&amp;";
            case u'<': return u"&lt;";
            case u'>': return u"&gt;";
            case u'\r': return u"&#xD;";
            default: return nullptr;
          }
        },
        node);
  }

  void WriteDecl(UStringView prefix, UStringView uri) {
    fOut.append(prefix.empty() ? UStringView(u" xmlns=\"") : UStringView(u" xmlns:"));
    if (!prefix.empty()) {
      fOut.append(prefix);
      fOut.append(u"=\"");
    }
    WriteAttrValue(uri);
    fOut.push_back(u'"');
  }

  // The declarations the element's start tag writes, into out.
  void SelectDeclarations(const TElXMLDOMElement& e, const std::vector<Att>& attrs, std::vector<Decl>& out) {
    const TElXMLPrefixScope& scope = fScope.Bindings();
    if (fExclusive) {
      // Declarations of the prefixes the element and its attributes use, and of the listed ones,
      // where the output above does not have them already.
      auto consider = [&](UStringView prefix, bool listed) {
        if (prefix == kXmlPrefix || prefix == kXmlnsPrefix) return;
        const Binding* b = scope.Find(prefix);
        if (listed && !b) return;
        const UStringView value = b ? b->uri : UStringView();
        const Binding* rendered = fRendered.Find(prefix);
        if (rendered ? SameText(rendered->uri, value) : value.empty()) return;
        fRendered.Bind(prefix, value, nullptr, Kind::Written);
        out.push_back(Decl{prefix, value, b});
      };
      consider(fScope.Names().element, false);
      for (const auto& a : attrs)
        if (!a.prefix.empty()) consider(a.prefix, false);
      for (const auto& p : fInclusivePrefixes) consider(p, true);
      return;
    }
    if (&e == fApex) {
      // Every namespace in scope, nearest binding of each prefix.
      const std::span<const Binding> all = scope.All();
      for (size_t i = all.size(); i-- > 0;) {
        const Binding& b = all[i];
        if (b.prefix == kXmlPrefix || (b.prefix.empty() && b.uri.empty()) || !scope.InScope(b)) continue;
        out.push_back(Decl{b.prefix, b.uri, &b});
      }
      return;
    }
    // Only declarations that change what the parent has in scope.
    for (const Binding& b : scope.ThisLevel()) {
      if (b.prefix == kXmlPrefix) continue;
      const Binding* before = scope.Hidden(b);
      if (before ? SameText(before->uri, b.uri) : (b.prefix.empty() && b.uri.empty())) continue;
      out.push_back(Decl{b.prefix, b.uri, &b});
    }
  }

  void StartTag(TElXMLDOMElement& e) {
    // What the save refuses in the values has no canonical form either (before a reference is
    // expanded: the save's reason comes first).
    XMLCheckAttributeValues(e);
    for (const Binding& b : fScope.Bindings().ThisLevel()) CheckAbsolute(e, b.uri);
    // Lists kept from one element to the next: no allocation per element.
    std::vector<Att>& plain = fTagPlain;
    plain.clear();
    // What this tag's attributes keep lives until the next tag: a document whose elements take
    // many defaults does not pile up their values.
    fTagArena.clear();
    fKeepIn = &fTagArena;
    struct Restore {
      std::deque<UString>*& keepIn;
      std::deque<UString>* arena;
      ~Restore() { keepIn = arena; }
    } restore{fKeepIn, &fArena};
    CollectAttributes(e, plain);
    std::vector<Decl>& out = fTagDecls;
    out.clear();
    SelectDeclarations(e, plain, out);
    for (const Decl& d : out)
      if (d.binding) CheckTaken(*d.binding);
    std::sort(out.begin(), out.end(),
              [](const Decl& a, const Decl& b) { return XMLCompareCodePoints(a.prefix, b.prefix) < 0; });

    // What the apex inherits.
    if (&e == fApex && !fExclusive) {
      for (const auto& h : fInherited) {
        bool have = false;
        for (const auto& a : plain)
          if (a.prefix == u"xml" && a.local == h.local) have = true;
        if (have) continue;
        if (h.source) XMLCheckAttributeValue(*h.source);
        plain.push_back(h);
      }
      if (fBaseFromAncestors) {
        for (const TElXMLDOMAttr* source : fBaseSources) XMLCheckAttributeValue(*source);
        Att* own = nullptr;
        for (auto& a : plain)
          if (a.prefix == u"xml" && a.local == u"base") own = &a;
        if (own) own->value = Keep(JoinUri(*fBaseFromAncestors, UString(own->value)));
        else plain.push_back(Att{u"xml", u"base", kXmlNS, *fBaseFromAncestors});
      }
    }
    std::sort(plain.begin(), plain.end(), AttLess);

    fOut.push_back(u'<');
    WriteQName(fScope.Names().element, e.LocalNameRef());
    for (const auto& d : out) WriteDecl(d.prefix, d.uri);
    for (const auto& a : plain) {
      fOut.push_back(u' ');
      WriteQName(a.prefix, a.local);
      fOut.append(u"=\"");
      WriteAttrValue(a.value);
      fOut.push_back(u'"');
    }
    fOut.push_back(u'>');
  }

  void EndTag(const TElXMLDOMElement& e) {
    fOut.append(u"</");
    WriteQName(fScope.ElementPrefix(), e.LocalNameRef());
    fOut.push_back(u'>');
  }
  // A comment's value, checked as the save checks it: also where the form leaves it out, since the
  // save of the same tree still refuses it.
  UStringView CheckComment(const TElXMLDOMNode& n, UString& scratch) {
    const UStringView value = static_cast<const TElXMLDOMCharacterData&>(n).ValueOrReload(scratch);
    XMLCheckComment(value, n);
    return value;
  }
  void CheckComment(const TElXMLDOMNode& n) {
    UString scratch;
    CheckComment(n, scratch);
  }

  void WriteLeaf(TElXMLDOMNode& n) {
    switch (n.GetNodeType()) {
      case TEXT_NODE:
      case CDATA_SECTION_NODE: {
        UString scratch;
        static_cast<const TElXMLDOMCharacterData&>(n).ForEachPiece(scratch, [&](UStringView piece) {
          WriteText(piece, &n);
          return true;
        });
        return;
      }
      case ENTITY_REFERENCE_NODE:
        XMLCheckReference(n, false);
        WriteText(ReferenceText(n, false));
        return;
      case COMMENT_NODE: {
        UString scratch;
        const UStringView value = CheckComment(n, scratch);
        if (!fComments) return;
        fOut.append(u"<!--");
        fOut.append(value);
        fOut.append(u"-->");
        return;
      }
      case PROCESSING_INSTRUCTION_NODE: {
        auto& pi = static_cast<const TElXMLDOMProcessingInstruction&>(n);
        XMLCheckProcessingInstruction(pi);
        UString target = pi.GetLocalName();
        UStringView data = pi.Value();
        if (target == u" ") {
          // A parsed instruction holds "target blanks data" in its value.
          size_t i = 0;
          while (i < data.size() && data[i] != u' ' && data[i] != u'\t' && data[i] != u'\n' && data[i] != u'\r') ++i;
          target = UString(data.substr(0, i));
          while (i < data.size() && (data[i] == u' ' || data[i] == u'\t' || data[i] == u'\n' || data[i] == u'\r')) ++i;
          data = data.substr(i);
        }
        fOut.append(u"<?");
        fOut.append(target);
        if (!data.empty()) {
          fOut.push_back(u' ');
          fOut.append(data);
        }
        fOut.append(u"?>");
        return;
      }
      default:
        return;
    }
  }

  static constexpr size_t kPiece = 64 * 1024;
  const std::function<void(UStringView)>* fSink = nullptr;
  TElXMLDOMDocument* fDoc;
  TElXMLExcludedNodes fExcluded;
  const TElXMLDOMDocumentType* fDocType = nullptr;
  // The document type declares attribute types.
  bool fTyped = false;
  bool fComments = false, fExclusive = false, fV11 = false;
  std::vector<UString> fInclusivePrefixes;
  TElXMLDOMElement* fApex = nullptr;
  // The levels of the omitted ancestors, which the form does not write.
  size_t fOmitted = 0;
  // The names of the tree bound as the save binds them; the inclusive forms leave what the save
  // adds in the tree, as a save does, the exclusive ones leave the tree as it is.
  TElXMLDeclarationScope fScope;
  // Exclusive forms: the declarations the output above has written.
  TElXMLPrefixScope fRendered;
  std::vector<Att> fInherited;
  std::optional<UString> fBaseFromAncestors;
  std::vector<const TElXMLDOMAttr*> fBaseSources;
  // Text the attributes hold that the tree does not: for the whole form (what the apex inherits),
  // or for the tag being written; Keep adds to the one fKeepIn names.
  std::deque<UString> fArena;
  std::deque<UString> fTagArena;
  std::deque<UString>* fKeepIn = &fArena;
  std::vector<Att> fTagPlain;
  std::vector<Decl> fTagDecls;
  TElXMLNameRules fNames;
  std::optional<TElXMLExpansionBudget> fBudget;
  UString fOut;
};

}  // namespace xmlinternal

UString XMLCanonicalize(TElXMLDOMElement& element, TElXMLCanonicalizationMethod method, UStringView prefixList,
                        TElXMLCanonContext context, TElXMLExcludedNodes excluded) {
  const TElXMLCanonicalizing canonicalizing;
  TElXMLDOMDocument* doc = element.GetOwnerDocument();
  if (context == xccWholeDocument && doc && doc->GetDocumentElement() == &element)
    return XMLCanonicalizeDocument(*doc, method, prefixList, excluded);
  TElXMLCanonicalizer c(doc, method, prefixList, excluded);
  c.WriteSubtree(element);
  return c.Take();
}

void XMLCanonicalize(TElXMLDOMElement& element, TElXMLCanonicalizationMethod method,
                     const std::function<void(UStringView)>& sink, UStringView prefixList,
                     TElXMLCanonContext context, TElXMLExcludedNodes excluded) {
  const TElXMLCanonicalizing canonicalizing;
  TElXMLDOMDocument* doc = element.GetOwnerDocument();
  if (context == xccWholeDocument && doc && doc->GetDocumentElement() == &element) {
    XMLCanonicalizeDocument(*doc, method, sink, prefixList, excluded);
    return;
  }
  TElXMLCanonicalizer c(doc, method, prefixList, excluded);
  c.SetSink(&sink);
  c.WriteSubtree(element);
  c.MaybeHandOver(true);
}

UString XMLCanonicalizeDocument(TElXMLDOMDocument& document, TElXMLCanonicalizationMethod method,
                                UStringView prefixList, TElXMLExcludedNodes excluded) {
  const TElXMLCanonicalizing canonicalizing;
  TElXMLCanonicalizer c(&document, method, prefixList, excluded);
  c.WriteDocument(document);
  return c.Take();
}

void XMLCanonicalizeDocument(TElXMLDOMDocument& document, TElXMLCanonicalizationMethod method,
                             const std::function<void(UStringView)>& sink, UStringView prefixList,
                             TElXMLExcludedNodes excluded) {
  const TElXMLCanonicalizing canonicalizing;
  TElXMLCanonicalizer c(&document, method, prefixList, excluded);
  c.SetSink(&sink);
  c.WriteDocument(document);
  c.MaybeHandOver(true);
}

// In a tree written in place from its top, every method writes the same start tags: the writer
// handles comments and children itself.
TElXMLCanonicalTags::TElXMLCanonicalTags(TElXMLDOMDocument* document)
    : fImpl(std::make_unique<xmlinternal::TElXMLCanonicalizer>(document, xcmCanon, UStringView())) {}

TElXMLCanonicalTags::~TElXMLCanonicalTags() = default;

void TElXMLCanonicalTags::Reset(TElXMLDOMNode* parent) { fImpl->ResetInPlace(parent); }

UString TElXMLCanonicalTags::Enter(TElXMLDOMElement& element) { return fImpl->EnterInPlace(element); }

void TElXMLCanonicalTags::Leave() { fImpl->LeaveInPlace(); }

UString XMLCanonicalizeInContext(TElXMLDOMElement& element, TElXMLCanonicalizationMethod method, UStringView prefixList,
                          TElXMLDOMNode* referenceNode) {
  // Only a caller that names the document itself as the context asks for the whole document.
  bool whole = referenceNode && referenceNode->GetNodeType() == DOCUMENT_NODE;
  return XMLCanonicalize(element, method, prefixList, whole ? xccWholeDocument : xccSubtree);
}

}  // namespace selvaro
