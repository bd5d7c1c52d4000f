/*
 * Tracks which namespace a prefix stands for as elements are entered and left, and settles the
 * prefixes an element and its attributes are written with, adding declarations where needed.
 * Bindings form a stack, and a slot per prefix points at its innermost one. Entering an element
 * opens a level, binds its written and then its defaulted declarations, and settles its names,
 * which are reported in fNames or applied to the tree. Enter and Leave must pair up, since they
 * push and pop several parallel stacks.
 */
#include "security/xml/internal/SBXMLScope.h"

#include "security/xml/internal/SBXMLDocTypeIndex.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLText.h"

namespace selvaro::xmlinternal {

using Kind = TElXMLPrefixScope::Kind;
using Binding = TElXMLPrefixScope::Binding;

// ---- prefixes in scope ---------------------------------------------------------------------

void TElXMLPrefixScope::Clear() {
  // A slot's top differs from -1 only while a binding of it is on the stack, so resetting those
  // slots is enough; slot numbers survive.
  for (size_t i = 0; i < fBindings.size(); ++i) fTop[fSlotOfBinding[i]] = -1;
  fBindings.clear();
  fSlotOfBinding.clear();
  fLevels.clear();
  fCache = {};
}

void TElXMLPrefixScope::Open() { fLevels.push_back(fBindings.size()); }

void TElXMLPrefixScope::Close() {
  const size_t start = fLevels.back();
  fLevels.pop_back();
  // The index hidden is what the slot pointed at before, or -1. With prefix a bound at index 0
  // outside and 3 here, its top goes back from 3 to 0.
  for (size_t i = fBindings.size(); i-- > start;) fTop[fSlotOfBinding[i]] = fBindings[i].hidden;
  fBindings.resize(start);
  fSlotOfBinding.resize(start);
}

int32_t TElXMLPrefixScope::SlotOf(UStringView prefix, bool cache) const {
  if (prefix.empty()) return 0;
  if (!cache) {
    auto it = fSlots.find(prefix);
    return it == fSlots.end() ? -1 : int32_t(it->second);
  }
  // A hit is decided by address and length alone, so cache may be set only for prefixes whose text
  // stays in place. An unknown prefix is not stored, since Slot may number it right after.
  Cached& c = fCache[((reinterpret_cast<uintptr_t>(prefix.data()) >> 1) ^ prefix.size()) % fCache.size()];
  if (c.data == prefix.data() && c.size == prefix.size()) return c.slot;
  auto it = fSlots.find(prefix);
  if (it == fSlots.end()) return -1;
  c = Cached{prefix.data(), prefix.size(), int32_t(it->second)};
  return int32_t(it->second);
}

uint32_t TElXMLPrefixScope::Slot(UStringView prefix) {
  if (const int32_t slot = SlotOf(prefix, true); slot >= 0) return uint32_t(slot);
  const auto slot = uint32_t(fTop.size());
  fSlots.emplace(UString(prefix), slot);
  fTop.push_back(-1);
  return slot;
}

bool TElXMLPrefixScope::Bind(UStringView prefix, UStringView uri, const TElXMLDOMAttr* source, Kind kind,
                             const TElXMLDOMElement* owner) {
  const uint32_t slot = Slot(prefix);
  const int32_t top = fTop[slot];
  const auto level = uint32_t(fLevels.size() - 1);
  // The first binding of a prefix at a level wins, which is what keeps a default from replacing a
  // written declaration. A level must be open, or the subtraction above wraps around.
  if (top >= 0 && fBindings[size_t(top)].level == level) return false;
  fBindings.push_back(Binding{prefix, uri, source, owner, kind, level, top, nullptr});
  fSlotOfBinding.push_back(slot);
  fTop[slot] = int32_t(fBindings.size() - 1);
  return true;
}

Binding* TElXMLPrefixScope::AtThisLevel(UStringView prefix) {
  const int32_t slot = SlotOf(prefix, true);
  if (slot < 0 || fTop[size_t(slot)] < 0) return nullptr;
  Binding& b = fBindings[size_t(fTop[size_t(slot)])];
  return b.level + 1 == fLevels.size() ? &b : nullptr;
}

// ---- names bound as the save writes them ---------------------------------------------------

UStringView TElXMLBoundNames::AttributePrefix(const TElXMLDOMElement& e, size_t i) const {
  if (i < attributes.size()) return attributes[i];
  return static_cast<const TElXMLDOMAttr*>(e.Attributes().GetItem(i))->PrefixRef();
}

void TElXMLDeclarationScope::Clear() {
  fScope.Clear();
  fElementPrefix.clear();
  fFreshFrom.clear();
  fBelowAdded.clear();
  fByUri.clear();
  fByUriKept = false;
  fText.clear();
  fDefaultsKnown = false;
}

void TElXMLDeclarationScope::Reset(TElXMLDOMNode* parent) {
  Clear();
  std::vector<TElXMLDOMElement*> ancestors;
  for (TElXMLDOMNode* a = parent; a && a->GetNodeType() == ELEMENT_NODE; a = a->GetParentNode())
    ancestors.push_back(static_cast<TElXMLDOMElement*>(a));
  // The ancestors are entered for their bindings only; the tree above the starting point is not
  // changed.
  const bool apply = fApply;
  fApply = false;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) Enter(**it);
  fApply = apply;
}

void TElXMLDeclarationScope::IndexByUri(size_t binding) {
  const UStringView uri = fScope.All()[binding].uri;
  auto it = fByUri.find(uri);
  if (it == fByUri.end()) it = fByUri.emplace(UString(uri), std::vector<uint32_t>()).first;
  it->second.push_back(uint32_t(binding));
}

void TElXMLDeclarationScope::PushDeclarations(const TElXMLDOMElement& e) {
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  auto bind = [&](UStringView prefix, UStringView uri, const TElXMLDOMAttr* source, Kind kind) {
    // After a refusal the last binding is an older one; indexing it again would upset the pops in
    // Leave.
    if (fScope.Bind(prefix, uri, source, kind, &e) && fByUriKept) IndexByUri(fScope.All().size() - 1);
  };
  for (size_t i = 0; i < attrs.GetLength(); ++i) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i));
    if (!IsDeclaration(*a)) continue;
    UStringView uri;
    if (!a->InlineValue(uri)) {
      const TElXMLDOMNode* v = a->GetFirstChild();
      if (v && !v->GetNextSibling() && v->GetNodeType() == TEXT_NODE) {
        UString scratch;
        uri = static_cast<const TElXMLDOMCharacterData*>(v)->ValueOrReload(scratch);
        if (uri.data() == scratch.data()) {
          // The view is taken again after the move, since a short string's characters may sit
          // inside the string object itself.
          fText.push_back(std::move(scratch));
          uri = fText.back();
        }
      } else if (v) {
        fText.push_back(a->GetNodeValue());
        uri = fText.back();
      }
    }
    bind(DeclaredPrefix(*a), uri, a, Kind::Written);
  }
  if (!fDefaultsKnown) {
    fDefaults = NamespaceDefaultsOf(e.GetOwnerDocument());
    fDefaultsKnown = true;
  }
  if (!fDefaults) return;
  // Declarations the document type gives the element by default, where it makes none itself.
  if (const std::vector<uint32_t>* places = fDefaults->Index().NamespaceDefaults(e.GetNodeName()))
    for (uint32_t place : *places) {
      const tRandomData2& d = fDefaults->fNSDefaults[place];
      bind(d.s2, d.s3, nullptr, Kind::Defaulted);
    }
}

void TElXMLDeclarationScope::Enter(TElXMLDOMElement& e) {
  fScope.Open();
  ++fGeneration;
  fFreshFrom.push_back(fFreshFrom.empty() ? 1 : fFreshFrom.back());
  PushDeclarations(e);
  // This reads the parent's entry, so it must come before Bind pushes the element's own.
  const bool reconcile = !fBelowAdded.empty() && fBelowAdded.back();
  Bind(e, reconcile);
  fElementPrefix.push_back(fNames.element);
}

void TElXMLDeclarationScope::Leave() {
  if (fByUriKept)
    for (const Binding& b : fScope.ThisLevel()) fByUri.find(b.uri)->second.pop_back();
  fScope.Close();
  fElementPrefix.pop_back();
  fFreshFrom.pop_back();
  fBelowAdded.pop_back();
}

// Walks without recursion, so depth costs no call stack. An element with children stays entered
// until the climb back to it. Children of other nodes are not visited, so each Leave in the climb
// matches an entered element.
void TElXMLDeclarationScope::BindSubtree(TElXMLDOMElement& top) {
  TElXMLDOMNode* n = &top;
  while (true) {
    const bool element = n->GetNodeType() == ELEMENT_NODE;
    if (element) Enter(static_cast<TElXMLDOMElement&>(*n));
    if (element && n->GetFirstChild()) {
      n = n->GetFirstChild();
      continue;
    }
    if (element) Leave();
    while (n != &top && !n->GetNextSibling()) {
      n = n->GetParentNode();
      Leave();
    }
    if (n == &top) return;
    n = n->GetNextSibling();
  }
}

// An unbound prefix counts as bound to the empty namespace, so an unprefixed name in no namespace
// needs no declaration. The address kept in same spares comparing the text when the same URI
// string comes again.
bool TElXMLDeclarationScope::Resolves(const Binding* b, UStringView prefix, UStringView uri) {
  UStringView bound = b ? b->uri : UStringView();
  if (bound.empty() && prefix == kXmlPrefix) bound = kXmlURI;
  if (b && b->same == uri.data() && bound.size() == uri.size()) return true;
  if (bound != uri) return false;
  if (b) b->same = uri.data();
  return true;
}

void TElXMLDeclarationScope::Declare(UStringView prefix, UStringView uri) {
  if (Binding* defaulted = fScope.AtThisLevel(prefix)) {
    // A written declaration stands in for the document type's default.
    defaulted->uri = uri;
    defaulted->kind = Kind::Added;
    defaulted->same = nullptr;
    // The URI changed in place, so the index still lists this binding under the old one. It is
    // dropped here and rebuilt at the next lookup.
    fByUri.clear();
    fByUriKept = false;
  } else if (fScope.Bind(prefix, uri, nullptr, Kind::Added, fEntering) && fByUriKept) {
    IndexByUri(fScope.All().size() - 1);
  }
  fNames.added.emplace_back(prefix, uri);
}

UStringView TElXMLDeclarationScope::DeclaredPrefixFor(UStringView uri) {
  if (!fByUriKept) {
    fByUri.clear();
    for (size_t i = 0; i < fScope.All().size(); ++i) IndexByUri(i);
    fByUriKept = true;
  }
  auto it = fByUri.find(uri);
  if (it == fByUri.end()) return UStringView();
  const std::vector<uint32_t>& list = it->second;
  const std::span<const Binding> all = fScope.All();
  // The nearest element first; within it, its declarations in order.
  for (size_t end = list.size(); end > 0;) {
    const uint32_t level = all[list[end - 1]].level;
    size_t start = end;
    while (start > 0 && all[list[start - 1]].level == level) --start;
    for (size_t j = start; j < end; ++j) {
      const Binding& b = all[list[j]];
      // An inner declaration may hide this one: with a bound to u outside and to v here, the list
      // for u still holds the outer a. The empty prefix is skipped because attributes cannot use
      // the default namespace.
      if (!b.prefix.empty() && Resolves(b.prefix, uri)) return b.prefix;
    }
    end = start;
  }
  return UStringView();
}

UStringView TElXMLDeclarationScope::FreshPrefix() {
  const size_t level = fScope.Depth() - 1;
  for (size_t k = fFreshFrom.back();; ++k) {
    fText.push_back(u"ns" + IntToUString(int64_t(k)));
    const UStringView p = fText.back();
    const Binding* b = fScope.FindPassing(p);
    // A prefix bound to no namespace further out may be taken over, but not one bound at this
    // level. With ns1 in use, ns2 is returned and numbering goes on from 3, here and in
    // descendants.
    if (b && (!b->uri.empty() || b->level == level)) {
      fText.pop_back();
      continue;
    }
    fFreshFrom.back() = k + 1;
    return p;
  }
}

UStringView TElXMLDeclarationScope::OtherPrefix(UStringView uri) {
  UStringView q = DeclaredPrefixFor(uri);
  if (q.empty()) {
    q = FreshPrefix();
    Declare(q, uri);
  }
  Keep(q);
  return q;
}

bool TElXMLDeclarationScope::Settle(UStringView& prefix, UStringView uri) {
  // What no declaration can make right is left to the name rules, which refuse it.
  if (prefix == kXmlnsPrefix || prefix == kXmlPrefix || (uri.empty() && !prefix.empty())) return true;
  const uint32_t slot = fScope.Slot(prefix);
  const Binding* b = fScope.FindAt(slot);
  if (Resolves(b, prefix, uri)) {
    KeepSlot(slot);
    return true;
  }
  // A prefix the element declares itself, or one another of its names relies on, is never
  // declared again for this one.
  const bool own = b && b->level + 1 == fScope.Depth() && b->kind != Kind::Defaulted;
  // With p bound to v by an ancestor, p:e in u declares p again as u. Had the element itself
  // declared p as v, another prefix would be used.
  if (!own && !IsKept(slot)) {
    Declare(prefix, uri);
    KeepSlot(slot);
    return true;
  }
  // Only an unprefixed element in no namespace that declares a default namespace itself gets here,
  // and no other prefix could help it.
  if (uri.empty()) return false;
  prefix = OtherPrefix(uri);
  return true;
}

// The element is settled before its attributes, so it has first claim on its prefix. With
// reconcile set, bindings in scope are preferred to new declarations: below a parent given
// xmlns:ns1 for u, an unprefixed child in u can become ns1:child.
void TElXMLDeclarationScope::Bind(TElXMLDOMElement& e, bool reconcile) {
  fEntering = &e;
  fNames.added.clear();
  fNames.attributes.clear();
  fNames.unbound = false;
  UStringView prefix = e.PrefixRef();
  const UString& uri = e.NamespaceURIRef();
  if (reconcile && !uri.empty() && !Resolves(prefix, uri)) {
    if (Resolves(UStringView(), uri)) prefix = UStringView(u"");
    else if (const UStringView q = DeclaredPrefixFor(uri); !q.empty()) prefix = q;
  }
  if (!Settle(prefix, uri)) {
    fNames.unbound = true;
    prefix = e.PrefixRef();
  }
  fNames.element = prefix;
  bool moved = prefix.data() != e.PrefixRef().data();
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  const size_t n = attrs.GetLength();
  // The first change copies every attribute's prefix, so that list positions match attribute
  // positions; while the list is empty, AttributePrefix reads the tree.
  auto take = [&](size_t i, UStringView p) {
    if (fNames.attributes.empty())
      for (size_t k = 0; k < n; ++k)
        fNames.attributes.push_back(static_cast<const TElXMLDOMAttr*>(attrs.GetItem(k))->PrefixRef());
    fNames.attributes[i] = p;
    moved = true;
  };
  for (size_t i = 0; i < n; ++i) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i));
    const UString& ns = a->NamespaceURIRef();
    if (IsDeclaration(*a) || UStringView(ns) == kXmlnsURI) continue;
    const UString& own = a->PrefixRef();
    if (reconcile && !ns.empty() && (own.empty() || !Resolves(own, ns)))
      if (const UStringView q = DeclaredPrefixFor(ns); !q.empty()) {
        Keep(q);
        take(i, q);
        continue;
      }
    if (!own.empty()) {
      UStringView p = own;
      // The result can be ignored: Settle returns false only for an empty prefix.
      Settle(p, ns);
      if (p.data() != own.data()) take(i, p);
      continue;
    }
    // The default namespace never applies to attributes: one in a namespace needs a prefix.
    if (ns.empty()) continue;
    take(i, UStringView(ns) == kXmlURI ? kXmlPrefix : OtherPrefix(ns));
  }
  // Pushed before the early return because Leave pops one entry per element. Once set, it stays
  // set for the whole subtree.
  fBelowAdded.push_back(reconcile || !fNames.added.empty());
  if (!fApply || (!moved && fNames.added.empty())) return;
  e.ApplyBinding(fNames);
  // The declarations now written are the tree's: the bindings name their attributes.
  const TElXMLDOMNamedNodeMap& written = e.Attributes();
  // Relies on ApplyBinding placing the added declarations after the n attributes already there.
  for (size_t k = n; k < written.GetLength(); ++k) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(written.GetItem(k));
    if (Binding* b = fScope.AtThisLevel(DeclaredPrefix(*a))) b->source = a;
  }
  fNames.element = e.PrefixRef();
  fNames.attributes.clear();
  fNames.added.clear();
}

}  // namespace selvaro::xmlinternal
