#include "security/xml/internal/SBXMLScope.h"

#include <algorithm>

#include "security/xml/internal/SBXMLDomInternal.h"

namespace selvaro::xmlinternal {

void TElXMLDeclarationScope::Push(const TElXMLDOMElement& e) {
  const size_t first = fBindings.size();
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  for (size_t i = 0; i < attrs.GetLength(); ++i) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i));
    const UString& prefix = a->PrefixRef();
    // A declaration: xmlns:p, or the default one, however it is held ("xmlns" with no prefix).
    const bool isDefault = prefix.empty() && a->LocalNameRef() == u"xmlns";
    if (!isDefault && (prefix.size() != 5 || prefix != u"xmlns")) continue;
    const UStringView declared = isDefault ? UStringView() : UStringView(a->LocalNameRef());
    ++fGeneration;
    UStringView uri;
    if (a->InlineValue(uri)) {
      fBindings.push_back(Binding{declared, uri});
      continue;
    }
    const TElXMLDOMNode* v = a->GetFirstChild();
    if (v && !v->GetNextSibling() && v->GetNodeType() == TEXT_NODE) {
      uri = static_cast<const TElXMLDOMCharacterData*>(v)->Value();
    } else if (v) {
      fBuiltValues.push_back(a->GetNodeValue());
      uri = fBuiltValues.back();
    }
    fBindings.push_back(Binding{declared, uri});
  }
  if (!fDefaultsKnown) {
    fDefaults = NamespaceDefaultsOf(e.GetOwnerDocument());
    fDefaultsKnown = true;
  }
  if (!fDefaults) return;
  // Declarations the document type gives the element by default, where it makes none itself.
  for (const auto& d : fDefaults->fNSDefaults) {
    if (!e.NameIs(d.s1)) continue;
    bool written = false;
    for (size_t i = first; i < fBindings.size() && !written; ++i) written = fBindings[i].prefix == d.s2;
    if (written) continue;
    ++fGeneration;
    fBindings.push_back(Binding{d.s2, d.s3});
  }
}

const TElXMLDeclarationScope::Binding* TElXMLDeclarationScope::Find(UStringView prefix) const {
  for (size_t i = fBindings.size(); i-- > 0;) {
    if (fBindings[i].prefix != prefix) continue;
    auto mark = std::upper_bound(fMarks.begin(), fMarks.end(), i);
    for (size_t k = mark == fMarks.begin() ? 0 : *(mark - 1); k < i; ++k)
      if (fBindings[k].prefix == prefix) return &fBindings[k];
    return &fBindings[i];
  }
  return nullptr;
}

bool TElXMLDeclarationScope::IsBound(const UString& prefix, const UString& uri) const {
  for (const Known& known : fKnown)
    if (known.prefix == &prefix && known.uri == &uri && known.generation == fGeneration) return true;
  if (prefix == u"xmlns") return uri.empty();
  const Binding* b = Find(prefix);
  if (!b) {
    if (uri != (prefix == u"xml" ? UStringView(kXMLNamespaceURI) : UStringView())) return false;
  } else if (b->same != &uri) {
    const UStringView bound = b->uri.empty() && prefix == u"xml" ? UStringView(kXMLNamespaceURI) : b->uri;
    if (bound != uri) return false;
    b->same = &uri;
  }
  fKnown[fNextKnown++ % 8] = Known{&prefix, &uri, fGeneration};
  return true;
}

bool TElXMLDeclarationScope::Complete(const TElXMLDOMElement& e) const {
  if (!IsBound(e.PrefixRef(), e.NamespaceURIRef())) return false;
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  for (size_t i = 0; i < attrs.GetLength(); ++i) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i));
    const UString& prefix = a->PrefixRef();
    if (prefix == u"xmlns") continue;
    if (prefix.empty()) {
      const UString& ns = a->NamespaceURIRef();
      if (!ns.empty() && a->LocalNameRef() != u"xmlns" && ns != kXMLNSNamespaceURI) return false;
    } else if (!IsBound(prefix, a->NamespaceURIRef())) {
      return false;
    }
  }
  return true;
}

void TElXMLDeclarationScope::Reset(const TElXMLDOMNode* parent) {
  ++fGeneration;
  fDefaultsKnown = false;
  fBindings.clear();
  fMarks.clear();
  fBuiltValues.clear();
  std::vector<const TElXMLDOMElement*> ancestors;
  for (const TElXMLDOMNode* a = parent; a && a->GetNodeType() == ELEMENT_NODE; a = a->GetParentNode())
    ancestors.push_back(static_cast<const TElXMLDOMElement*>(a));
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    fMarks.push_back(fBindings.size());
    Push(**it);
  }
}

bool TElXMLDeclarationScope::Enter(TElXMLDOMElement& e, bool addMissing) {
  const size_t mark = fBindings.size();
  fMarks.push_back(mark);
  Push(e);
  if (!addMissing || Complete(e)) return true;
  fBindings.resize(mark);
  ++fGeneration;
  e.SetAbsentNS(false);
  Push(e);
  return Complete(e);
}

void TElXMLDeclarationScope::Leave() {
  if (fBindings.size() != fMarks.back()) {
    fBindings.resize(fMarks.back());
    ++fGeneration;
  }
  fMarks.pop_back();
}

}  // namespace selvaro::xmlinternal
