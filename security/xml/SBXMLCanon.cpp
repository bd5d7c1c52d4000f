#include "security/xml/SBXMLCanon.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLDTD.h"
#include "security/xml/SBXMLWriter.h"
#include "security/xml/internal/SBXMLContentRules.h"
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

// Names and values are views: into the tree, or into the canonicalizer's arena for values it
// computes (expanded references, normalized or joined values).
struct Att {
  UStringView prefix, local, ns;
  UStringView value;
};
struct Decl {
  UStringView prefix, uri;
  // Text found equal to uri before (a name's namespace, shared across the document): the same
  // text compares by address.
  mutable const char16_t* same = nullptr;
};

class Canonicalizer {
 public:
  Canonicalizer(TElXMLDOMDocument* doc, TElXMLCanonicalizationMethod method, UStringView prefixList,
                TElXMLExcludedNodes excluded = {})
      : fDoc(doc), fExcluded(excluded) {
    const TElXMLCanonMethodInfo& row = XMLCanonMethodInfo(method);
    if (!row.Canonical) throw EElXMLError("Not a canonical method");
    fComments = row.Comments;
    fExclusive = row.Exclusive;
    fV11 = row.V1_1;
    if (fExclusive) fInclusivePrefixes = XMLParsePrefixList(prefixList);
    fDocType = doc ? doc->GetDocumentType() : nullptr;
    if (fDocType) fAttrTypes = XMLDeclaredAttributeTypes(fDocType);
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
      }
    }
  }

  void WriteSubtree(TElXMLDOMElement& apex) {
    // Below an excluded node (the apex itself or one of its ancestors) nothing is visible.
    for (TElXMLDOMNode* a = &apex; a && !fExcluded.empty(); a = a->GetParentNode())
      if (IsExcluded(a)) return;
    fApex = &apex;
    // Every method reads the names of the tree as the save will write them: declarations a built
    // tree lacks are added to it, as the save adds them (so that a later save shows them), and
    // the subtree gets them element by element as the walk enters it.
    for (TElXMLDOMNode* a = apex.GetParentNode(); a && a->GetNodeType() == ELEMENT_NODE; a = a->GetParentNode())
      static_cast<TElXMLDOMElement*>(a)->SetAbsentNS(false);
    fDeclared.Reset(apex.GetParentNode());
    // The namespace context of the omitted ancestors, outermost first so that nearer ones win.
    std::vector<TElXMLDOMElement*> ancestors;
    for (TElXMLDOMNode* a = apex.GetParentNode(); a && a->GetNodeType() == ELEMENT_NODE; a = a->GetParentNode())
      ancestors.push_back(static_cast<TElXMLDOMElement*>(a));
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      fNames.CheckElement(**it, false);
      std::vector<Att> attrs;
      CollectAttributes(**it, attrs);
      for (auto& a : attrs)
        if (a.prefix == u"xmlns") {
          // The subtree's form is refused as the whole document's is: a relative URI in scope
          // has no canonical form, used or not.
          CheckAbsolute(**it, a.value);
          fScope.push_back(Decl{a.local, a.value});
        } else if (IsHeldDefaultDeclaration(a)) {
          CheckAbsolute(**it, a.value);
        }
      AddMissingDeclarations(**it, attrs);
    }
    if (!fExclusive) CollectInheritedXmlAttributes(ancestors);
    struct Open {
      TElXMLDOMElement* e;
      size_t scopeMark, renderedMark;
    };
    std::vector<Open> open;
    TElXMLDOMNode* n = &apex;
    while (true) {
      bool descended = false;
      if (IsExcluded(n)) {
        // Left out with its subtree: nothing written, nothing entered (but declarations added,
        // as everywhere below the apex).
        if (n->GetNodeType() == ELEMENT_NODE) static_cast<TElXMLDOMElement*>(n)->SetAbsentNS(true);
      } else if (n->GetNodeType() == ELEMENT_NODE) {
        auto& e = static_cast<TElXMLDOMElement&>(*n);
        size_t scopeMark = fScope.size(), renderedMark = fRendered.size();
        // What the save refuses has no canonical form either, with the same message.
        fNames.CheckElement(e, !fDeclared.Enter(e, true));
        StartTag(e);
        if (e.GetFirstChild()) {
          open.push_back(Open{&e, scopeMark, renderedMark});
          n = e.GetFirstChild();
          descended = true;
        } else {
          EndTag(e);
          fScope.resize(scopeMark);
          fRendered.resize(renderedMark);
          fDeclared.Leave();
        }
      } else {
        WriteLeaf(*n);
      }
      MaybeHandOver(false);
      if (descended) continue;
      while (n != &apex && !n->GetNextSibling()) {
        n = n->GetParentNode();
        Open& o = open.back();
        EndTag(*o.e);
        fScope.resize(o.scopeMark);
        fRendered.resize(o.renderedMark);
        open.pop_back();
        fDeclared.Leave();
      }
      if (n == &apex) break;
      n = n->GetNextSibling();
    }
  }

  // The start tag of an element written where it stands in its tree (a whole-document write):
  // a declaration is written when the nearest ancestor binds its prefix differently.
  UString StartTagInTree(TElXMLDOMElement& e) {
    std::vector<TElXMLDOMElement*> ancestors;
    for (TElXMLDOMNode* a = e.GetParentNode(); a && a->GetNodeType() == ELEMENT_NODE; a = a->GetParentNode())
      ancestors.push_back(static_cast<TElXMLDOMElement*>(a));
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      std::vector<Att> attrs;
      CollectAttributes(**it, attrs);
      for (auto& a : attrs)
        if (a.prefix == u"xmlns") fScope.push_back(Decl{a.local, a.value});
      AddMissingDeclarations(**it, attrs);
    }
    fApex = nullptr;
    StartTag(e);
    return Take();
  }

 private:
  bool IsExcluded(const TElXMLDOMNode* n) const {
    return !fExcluded.empty() && std::find(fExcluded.begin(), fExcluded.end(), n) != fExcluded.end();
  }

  UStringView Keep(UString s) {
    fArena.push_back(std::move(s));
    return fArena.back();
  }

  // The nearest binding of prefix in the namespace context (its first `end` entries), or none.
  const Decl* LookupDecl(const std::vector<Decl>& v, UStringView prefix, size_t end = SIZE_MAX) const {
    for (size_t i = std::min(end, v.size()); i-- > 0;)
      if (v[i].prefix == prefix) return &v[i];
    return nullptr;
  }

  const UStringView* Lookup(const std::vector<Decl>& v, UStringView prefix, size_t end = SIZE_MAX) const {
    const Decl* d = LookupDecl(v, prefix, end);
    return d ? &d->uri : nullptr;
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
          size += cd->GetLoaded() ? cd->Value().size() : size_t(cd->GetLenInStream());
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
    if (!c->GetNextSibling() && c->GetNodeType() == TEXT_NODE) return static_cast<const TElXMLDOMCharacterData*>(c)->Value();
    UString v;
    for (; c; c = c->GetNextSibling()) {
      if (c->GetNodeType() == ENTITY_REFERENCE_NODE) v += ReferenceText(*c, true);
      else v += static_cast<const TElXMLDOMCharacterData*>(c)->Value();
    }
    return Keep(std::move(v));
  }

  const UString* DeclaredType(const TElXMLDOMElement& e, const UString& qname, UStringView attrName) {
    (void)e;
    for (const auto& r : fAttrTypes)
      if (r.s1 == qname && r.s2 == attrName) return &r.s3;
    return nullptr;
  }

  // The element's attributes with the defaults its document type declares, values resolved and
  // normalized by their declared types.
  void CollectAttributes(const TElXMLDOMElement& e, std::vector<Att>& out) {
    const TElXMLDOMNamedNodeMap& map = e.Attributes();
    const size_t n = map.GetLength();
    UString qname;
    bool typed = !fAttrTypes.empty() || (fDocType && !fDocType->fDefAttrs.empty());
    if (typed) qname = e.GetNodeName();
    std::vector<Decl> fresh;
    for (size_t i = 0; i < n; ++i) {
      auto* a = static_cast<const TElXMLDOMAttr*>(map.GetItem(i));
      Att att{a->PrefixRef(), a->LocalNameRef(), a->NamespaceURIRef(), AttributeValue(*a)};
      if (att.prefix == u"xml") att.ns = kXmlNS;
      if (typed && !fAttrTypes.empty()) {
        const UString* type = DeclaredType(e, qname, a->GetNodeName());
        if (type && *type != u"CDATA") att.value = Keep(XMLNormalizeTokenizedValue(att.value));
      }
      out.push_back(std::move(att));
    }
    for (auto& att : out)
      if (att.prefix.empty() && !att.ns.empty() && att.local != u"xmlns" && att.ns != kXMLNSNamespaceURI)
        att.prefix = PrefixFor(att.ns, fresh, out);
    if (!fDocType || fDocType->fDefAttrs.empty()) return;
    // The qualified name as written: "xmlns" alone for the default namespace's declaration.
    auto named = [](const Att& a, UStringView q) {
      if (a.prefix.empty() || a.local.empty()) return q == (a.prefix.empty() ? a.local : a.prefix);
      return q.size() == a.prefix.size() + 1 + a.local.size() && q.substr(0, a.prefix.size()) == a.prefix &&
             q[a.prefix.size()] == u':' && q.substr(a.prefix.size() + 1) == a.local;
    };
    const size_t firstDefault = out.size();
    for (const auto& d : fDocType->fDefAttrs) {
      if (d.s1 != qname) continue;
      // A default applies only where the element does not carry the attribute.
      if (std::any_of(out.begin(), out.end(), [&](const Att& a) { return named(a, d.s2); })) continue;
      size_t colon = d.s2.find(u':');
      Att att;
      if (d.s2 == u"xmlns") {
        att.prefix = u"xmlns";
        att.local = UStringView();
      } else if (colon == UString::npos) {
        att.local = Keep(d.s2);
      } else {
        att.prefix = Keep(d.s2.substr(0, colon));
        att.local = Keep(d.s2.substr(colon + 1));
      }
      att.value = Keep(XMLExpandLiteral(fDocType, d.s3, true, Budget()));
      const UString* type = DeclaredType(e, qname, d.s2);
      if (type && *type != u"CDATA") att.value = Keep(XMLNormalizeTokenizedValue(att.value));
      if (att.prefix == u"xml") att.ns = kXmlNS;
      out.push_back(std::move(att));
    }
    // A defaulted prefixed attribute is in the namespace the element itself binds its prefix
    // to, written or defaulted (in any order), else the one in scope.
    for (size_t i = firstDefault; i < out.size(); ++i) {
      Att& att = out[i];
      if (att.prefix.empty() || att.prefix == u"xml" || att.prefix == u"xmlns") continue;
      const UStringView* uri = nullptr;
      for (const auto& d : out)
        if (d.prefix == u"xmlns" && d.local == att.prefix) uri = &d.value;
      if (!uri) uri = Lookup(fScope, att.prefix);
      att.ns = uri ? *uri : Keep(e.GetCurrentNSURI(att.prefix));
    }
  }

  // A default declaration set on a built tree as an attribute named "xmlns": it is saved, and read
  // back, as the declaration it is, so its URI is held to the same rule.
  static bool IsHeldDefaultDeclaration(const Att& a) { return a.prefix.empty() && a.local == u"xmlns"; }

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

  // A prefix for an unprefixed attribute in a namespace (built trees): one bound to it in scope,
  // else the first "nsN" free here, as a plain save declares it. fresh holds those chosen for
  // the element so far.
  UStringView PrefixFor(UStringView ns, std::vector<Decl>& fresh, const std::vector<Att>& own) {
    if (ns == kXmlNS) return u"xml";
    for (const auto& f : fresh)
      if (f.uri == ns) return f.prefix;
    // The element's own declarations come first, then the context's.
    for (const auto& a : own)
      if (a.prefix == u"xmlns" && !a.local.empty() && a.value == ns) return a.local;
    for (size_t i = fScope.size(); i-- > 0;) {
      const Decl& d = fScope[i];
      if (d.prefix.empty() || d.uri != ns || *Lookup(fScope, d.prefix) != ns) continue;
      bool rebound = false;
      for (const auto& a : own) rebound = rebound || (a.prefix == u"xmlns" && a.local == d.prefix);
      if (!rebound) return d.prefix;
    }
    for (int k = 1;; ++k) {
      UString p = u"ns" + IntToUString(k);
      const UStringView* bound = Lookup(fScope, p);
      bool taken = bound && !bound->empty();
      for (const auto& f : fresh) taken = taken || f.prefix == p;
      for (const auto& a : own) taken = taken || (a.prefix == u"xmlns" && a.local == p);
      if (!taken) {
        UStringView kept = Keep(std::move(p));
        fresh.push_back(Decl{kept, ns});
        return kept;
      }
    }
  }

  // Declarations an element and its attributes need but its tree does not make (built trees).
  void AddMissingDeclarations(const TElXMLDOMElement& e, std::vector<Att>& attrs) {
    auto need = [&](UStringView prefix, UStringView uri) {
      if (prefix == u"xml" || prefix == u"xmlns") return;
      const Decl* have = LookupDecl(fScope, prefix);
      if (have) {
        if (have->same == uri.data() && have->uri.size() == uri.size()) return;
        if (have->uri == uri) {
          have->same = uri.data();
          return;
        }
      } else if (uri.empty()) {
        return;
      }
      fScope.push_back(Decl{prefix, uri});
      attrs.push_back(Att{u"xmlns", prefix, UStringView(), uri});
    };
    need(e.PrefixRef(), e.NamespaceURIRef());
    for (size_t i = 0, n = attrs.size(); i < n; ++i)
      if (!attrs[i].prefix.empty() && attrs[i].prefix != u"xmlns") need(attrs[i].prefix, attrs[i].ns);
  }

  // The xml:* attributes of the omitted ancestors that the apex carries: every one in 1.0;
  // xml:lang and xml:space in 1.1, with xml:base joined across the ancestors.
  void CollectInheritedXmlAttributes(const std::vector<TElXMLDOMElement*>& ancestors) {
    std::vector<UString> bases;  // nearest first
    for (TElXMLDOMElement* a : ancestors) {
      std::vector<Att> attrs;
      CollectAttributes(*a, attrs);
      for (auto& att : attrs) {
        if (att.prefix != u"xml") continue;
        if (fV11) {
          if (att.local == u"base") {
            bases.push_back(UString(att.value));
            continue;
          }
          if (att.local != u"lang" && att.local != u"space") continue;
        }
        bool have = false;
        for (const auto& h : fInherited)
          if (h.local == att.local) have = true;
        if (!have) fInherited.push_back(Att{u"xml", Keep(UString(att.local)), kXmlNS, att.value});
      }
    }
    if (fV11 && !bases.empty()) {
      UString joined;
      for (auto it = bases.rbegin(); it != bases.rend(); ++it) joined = JoinUri(joined, *it);
      fBaseFromAncestors = std::move(joined);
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
    size_t run = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      const char16_t c = v[i];
      if (c > u'>') {
        if (c >= 0xD800 && node && IsUnwritableUnit(v, i)) XMLUnwritableUnit(v, i, node);
        continue;
      }
      if (c < 0x20 && node && IsUnwritableUnit(v, i)) XMLUnwritableUnit(v, i, node);
      const char16_t* rep = escape(c);
      if (!rep) continue;
      fOut.append(v.substr(run, i - run));
      fOut.append(rep);
      run = i + 1;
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

  void StartTag(TElXMLDOMElement& e) {
    // What the save refuses in the values has no canonical form either (before a reference is
    // expanded: the save's reason comes first).
    XMLCheckAttributeValues(e);
    const bool isApex = &e == fApex;
    // Lists kept from one element to the next: no allocation per element.
    std::vector<Att>& attrs = fTagAttrs;
    attrs.clear();
    CollectAttributes(e, attrs);
    // The element's own declarations join the context.
    const size_t scopeBefore = fScope.size();
    std::vector<Decl>& own = fTagOwn;
    own.clear();
    for (const auto& a : attrs)
      if (a.prefix == u"xmlns") {
        CheckAbsolute(e, a.value);
        own.push_back(Decl{a.local, a.value});
      } else if (IsHeldDefaultDeclaration(a)) {
        CheckAbsolute(e, a.value);
      }
    for (const auto& d : own) fScope.push_back(d);
    AddMissingDeclarations(e, attrs);
    for (size_t i = scopeBefore + own.size(); i < fScope.size(); ++i) own.push_back(fScope[i]);

    std::vector<Decl>& out = fTagDecls;
    out.clear();
    if (fExclusive) {
      // Declarations of the prefixes the element and its attributes use, and of the listed ones.
      auto consider = [&](UStringView prefix, bool listed) {
        if (prefix == u"xml" || prefix == u"xmlns") return;
        for (const auto& o : out)
          if (o.prefix == prefix) return;
        const UStringView* uri = Lookup(fScope, prefix);
        if (listed && !uri) return;
        UStringView value = uri ? *uri : UStringView();
        const UStringView* rendered = Lookup(fRendered, prefix);
        UStringView renderedValue = rendered ? *rendered : UStringView();
        if (rendered ? renderedValue == value : value.empty()) return;
        out.push_back(Decl{prefix, value});
      };
      consider(e.PrefixRef(), false);
      for (const auto& a : attrs)
        if (!a.prefix.empty() && a.prefix != u"xmlns") consider(a.prefix, false);
      for (const auto& p : fInclusivePrefixes) consider(p, true);
    } else if (isApex) {
      // Every namespace in scope, nearest binding of each prefix.
      for (auto it = fScope.rbegin(); it != fScope.rend(); ++it) {
        bool seen = false;
        for (const auto& o : out)
          if (o.prefix == it->prefix) seen = true;
        if (seen || it->prefix == u"xml") continue;
        out.push_back(*it);
      }
      out.erase(std::remove_if(out.begin(), out.end(), [](const Decl& d) { return d.prefix.empty() && d.uri.empty(); }),
                out.end());
    } else {
      // Only declarations that change what the parent has in scope.
      for (size_t i = own.size(); i-- > 0;) {
        const Decl& d = own[i];
        if (d.prefix == u"xml") continue;
        bool later = false;
        for (const auto& o : out)
          if (o.prefix == d.prefix) later = true;
        if (later) continue;  // the last declaration of a prefix is the one in scope
        const UStringView* before = Lookup(fScope, d.prefix, scopeBefore);
        if (before ? *before == d.uri : (d.prefix.empty() && d.uri.empty())) continue;
        out.push_back(d);
      }
    }
    for (const auto& d : out) fRendered.push_back(d);
    std::sort(out.begin(), out.end(),
              [](const Decl& a, const Decl& b) { return XMLCompareCodePoints(a.prefix, b.prefix) < 0; });

    // Ordinary attributes, with what the apex inherits.
    std::vector<Att>& plain = fTagPlain;
    plain.clear();
    for (auto& a : attrs)
      if (a.prefix != u"xmlns") plain.push_back(std::move(a));
    if (isApex && !fExclusive) {
      for (const auto& h : fInherited) {
        bool have = false;
        for (const auto& a : plain)
          if (a.prefix == u"xml" && a.local == h.local) have = true;
        if (!have) plain.push_back(h);
      }
      if (fBaseFromAncestors) {
        Att* own = nullptr;
        for (auto& a : plain)
          if (a.prefix == u"xml" && a.local == u"base") own = &a;
        if (own) own->value = Keep(JoinUri(*fBaseFromAncestors, UString(own->value)));
        else plain.push_back(Att{u"xml", u"base", kXmlNS, *fBaseFromAncestors});
      }
    }
    std::sort(plain.begin(), plain.end(), AttLess);

    fOut.push_back(u'<');
    WriteQName(e.PrefixRef(), e.LocalNameRef());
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

  void EndTag(TElXMLDOMElement& e) {
    fOut.append(u"</");
    WriteQName(e.PrefixRef(), e.LocalNameRef());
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
        WriteText(static_cast<const TElXMLDOMCharacterData&>(n).ValueOrReload(scratch), &n);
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
  std::vector<tRandomData2> fAttrTypes;
  bool fComments = false, fExclusive = false, fV11 = false;
  std::vector<UString> fInclusivePrefixes;
  TElXMLDOMElement* fApex = nullptr;
  std::vector<Decl> fScope;
  std::vector<Decl> fRendered;
  std::vector<Att> fInherited;
  std::optional<UString> fBaseFromAncestors;
  std::deque<UString> fArena;
  std::vector<Att> fTagAttrs, fTagPlain;
  std::vector<Decl> fTagOwn, fTagDecls;
  // The declarations of the real tree, for the ones a built tree lacks.
  TElXMLDeclarationScope fDeclared;
  TElXMLNameRules fNames;
  std::optional<TElXMLExpansionBudget> fBudget;
  UString fOut;
};

}  // namespace

UString XMLCanonicalize(TElXMLDOMElement& element, TElXMLCanonicalizationMethod method, UStringView prefixList,
                        TElXMLCanonContext context, TElXMLExcludedNodes excluded) {
  TElXMLDOMDocument* doc = element.GetOwnerDocument();
  if (context == xccWholeDocument && doc && doc->GetDocumentElement() == &element)
    return XMLCanonicalizeDocument(*doc, method, prefixList, excluded);
  Canonicalizer c(doc, method, prefixList, excluded);
  c.WriteSubtree(element);
  return c.Take();
}

UString XMLCanonicalizeDocument(TElXMLDOMDocument& document, TElXMLCanonicalizationMethod method,
                                UStringView prefixList, TElXMLExcludedNodes excluded) {
  Canonicalizer c(&document, method, prefixList, excluded);
  c.WriteDocument(document);
  return c.Take();
}

void XMLCanonicalizeDocument(TElXMLDOMDocument& document, TElXMLCanonicalizationMethod method,
                             const std::function<void(UStringView)>& sink, UStringView prefixList,
                             TElXMLExcludedNodes excluded) {
  Canonicalizer c(&document, method, prefixList, excluded);
  c.SetSink(&sink);
  c.WriteDocument(document);
  c.MaybeHandOver(true);
}

void XMLWriteCanonicalStartTag(TElXMLWriter& writer, TElXMLDOMElement& element) {
  // In a tree written in place from its top, every method writes the same start tags: the writer
  // handles comments and children itself.
  Canonicalizer c(element.GetOwnerDocument(), xcmCanon, UStringView());
  writer.Write(c.StartTagInTree(element));
}

UString XMLCanonicalizeInContext(TElXMLDOMElement& element, TElXMLCanonicalizationMethod method, UStringView prefixList,
                          TElXMLDOMNode* referenceNode) {
  // Only a caller that names the document itself as the context asks for the whole document.
  bool whole = referenceNode && referenceNode->GetNodeType() == DOCUMENT_NODE;
  return XMLCanonicalize(element, method, prefixList, whole ? xccWholeDocument : xccSubtree);
}

}  // namespace selvaro
