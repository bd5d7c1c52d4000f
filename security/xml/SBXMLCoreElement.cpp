// Attributes and elements: lookups, edits, namespace prefixes kept consistent, text content.
#include <algorithm>

#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/SBXMLWriter.h"
#include "security/xml/internal/SBXMLDocTypeIndex.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLScope.h"
#include "security/xml/internal/SBXMLStorage.h"
#include "security/xml/internal/SBXMLText.h"

namespace selvaro {

using namespace xmlinternal;

namespace {

// Keeps attribute lists and the namespace names of elements and attributes in step while the tree
// is edited, and turns element content into text or markup. Names are pointers to strings interned
// in the document's storage, so a copy made for another document interns them again there.
// SetAttributeNS edits the list and then runs UpdatePrefix, which compares each stored namespace
// with what GetCurrentNSURI finds for the prefix among the ancestors. Where the two differ, the
// namespace is kept and another declared prefix is sought. Missing declarations are added only
// through SetAbsentNS and ApplyBinding.
UString QualifiedName(const UString& prefix, const UString& local) {
  if (prefix.empty()) return local;
  UString r;
  r.reserve(prefix.size() + 1 + local.size());
  r.append(prefix).append(1, u':').append(local);
  return r;
}

// Compares in place, without building the joined name: "ds" and "X" match "ds:X" because 4 == 2 +
// 1 + 1 and the parts agree. The size test comes first, so the index of the colon is within q.
// With a prefix the colon is required even if the local name is empty: "xmlns" with "" matches
// "xmlns:" but not "xmlns".
bool QualifiedNameIs(const UString& prefix, const UString& local, UStringView q) {
  if (prefix.empty()) return q == local;
  return q.size() == prefix.size() + 1 + local.size() && q.substr(0, prefix.size()) == prefix &&
         q[prefix.size()] == u':' && q.substr(prefix.size() + 1) == local;
}
}  // namespace

// ---- attributes --------------------------------------------------------------------------

TElXMLDOMAttr::TElXMLDOMAttr(TElXMLDOMDocument* owner, const UString* nsURI, const UString* prefix,
                             const UString* localName)
    : TElXMLDOMParentNode(owner), fNamespaceURI(nsURI), fNodeName(localName), fPrefix(prefix) {
  // The store has to hear of every declaration: GetCurrentNSURI and FindDeclaredPrefix skip their
  // walk over the ancestors while it knows of none. SetPrefix reports for the same reason, since
  // it can turn a plain attribute into a declaration.
  if (*prefix == u"xmlns") owner->Store().NoteNamespaceDecl();
}

UString TElXMLDOMAttr::GetNodeName() const { return QualifiedName(*fPrefix, *fNodeName); }

bool TElXMLDOMAttr::NameIs(UStringView q) const { return QualifiedNameIs(*fPrefix, *fNodeName, q); }

bool TElXMLDOMAttr::IsNamespaceDecl() const { return *fPrefix == u"xmlns"; }

void TElXMLDOMAttr::SetNamespaceURI(UStringView uri) { fNamespaceURI = Doc()->Store().Intern(uri); }
void TElXMLDOMAttr::SetPrefix(UStringView prefix) {
  fPrefix = Doc()->Store().Intern(prefix);
  if (prefix == u"xmlns") Doc()->Store().NoteNamespaceDecl();
}

TElXMLDOMElement* TElXMLDOMAttr::GetOwnerElement() const { return Flag(kInOwnerMap) ? fInUseBy : nullptr; }

void TElXMLDOMNode::MakeValueNode() const {
  auto* a = static_cast<TElXMLDOMAttr*>(const_cast<TElXMLDOMNode*>(this));
  TElXMLDOMDocument* doc = Doc();
  // The text node takes the pointer and length before DropInlineValue clears them. The node must
  // be an attribute with an inline value, as the cast is unchecked.
  TElXMLDOMText* t = doc->Store().NewPlainNode<TElXMLDOMText>(doc, TElXMLDOMCharacterData::ArenaText{a->fInlineText, a->fInlineLength});
  a->DropInlineValue();
  a->LinkLastChild(t);
}

void TElXMLDOMAttr::SetInlineValue(const char16_t* text, uint32_t length) {
  fInlineText = text;
  fInlineLength = length;
  SetFlag(kInlineValue, true);
  // Counts one more use of arena text; DropInlineValue takes it back. Setting a second inline
  // value without dropping the first would count twice for one value.
  Doc()->Store().NoteArenaText(1);
}

void TElXMLDOMAttr::DropInlineValue() {
  // Makes a repeated call harmless: without this test the store's count would fall once too often.
  if (!Flag(kInlineValue)) return;
  SetFlag(kInlineValue, false);
  fInlineText = nullptr;
  fInlineLength = 0;
  Doc()->Store().NoteArenaText(-1);
}

UString TElXMLDOMAttr::GetNodeValue() const {
  // The inline case is tested first because such an attribute has no child nodes yet, and the code
  // below would return an empty string for it.
  if (Flag(kInlineValue)) return UString(fInlineText, fInlineLength);
  if (fFirstChild && !fFirstChild->fNextSibling && fFirstChild->GetNodeType() == TEXT_NODE)
    return fFirstChild->GetNodeValue();
  UString out;
  for (TElXMLDOMNode* c = fFirstChild; c; c = c->fNextSibling) {
    // Text, a reference to amp and more text, as in "a", amp, "b", give "a&b". The single-text
    // case above avoids this joining.
    if (c->GetNodeType() == ENTITY_REFERENCE_NODE) AppendResolvedReference(out, static_cast<TElXMLDOMEntityReference*>(c)->Value());
    else out += c->GetNodeValue();
  }
  return out;
}

void TElXMLDOMAttr::SetNodeValue(const UString& value) {
  SetFlag(kSpecified, true);
  // Inline text is dropped before the children are cleared, so the old value is not left beside
  // the new one and need not become a node first. Even an empty value gets a text node.
  DropInlineValue();
  ClearChilds();
  LinkLastChild(Doc()->Store().NewNode<TElXMLDOMText>(Doc(), value));
}

TElXMLDOMNode* TElXMLDOMAttr::CloneNode(bool deep, TElXMLDOMDocument* owner) const {
  // The copy belongs to no element: its fInUseBy stays null until it is put into a list. A shallow
  // copy has the name, quote and specified flag but no value.
  auto* a = owner->Store().NewNode<TElXMLDOMAttr>(owner, owner->Store().Intern(*fNamespaceURI), owner->Store().Intern(*fPrefix),
                                          owner->Store().Intern(*fNodeName));
  a->SetQuote(GetQuote());
  a->SetFlag(kSpecified, GetSpecified());
  // Inline text lies in this document's arena: the copy's node holds its own.
  if (deep && Flag(kInlineValue))
    a->LinkLastChild(owner->Store().NewNode<TElXMLDOMText>(owner, UStringView(fInlineText, fInlineLength)));
  else if (deep)
    for (TElXMLDOMNode* c = fFirstChild; c; c = c->fNextSibling) a->LinkLastChild(c->CloneNode(true, owner));
  return a;
}

// ---- elements ----------------------------------------------------------------------------

TElXMLDOMElement::TElXMLDOMElement(TElXMLDOMDocument* owner, const UString* nsURI, const UString* prefix,
                                   const UString* localName)
    : TElXMLDOMParentNode(owner), fNamespaceURI(nsURI), fNodeName(localName), fPrefix(prefix) {}

// An element owns no memory of its own: its map lives in the document's node memory. Only an
// element destroyed before its document gives the map back.
TElXMLDOMElement::~TElXMLDOMElement() {
  if (fAttributes) Doc()->Store().DropAttrMap(fAttributes);
}

TElXMLDOMNamedNodeMap& TElXMLDOMElement::AttrMap() {
  // Only code about to change the list, or a caller of GetAttributes, should come through here, as
  // it creates the map. Lookups use AttrItems, which reads the shared kNoAttributes when there is
  // no map and so allocates nothing.
  if (!fAttributes) fAttributes = Doc()->Store().NewAttrMap(this);
  return *fAttributes;
}

const TElXMLDOMNamedNodeMap TElXMLDOMElement::kNoAttributes(nullptr, nullptr);

UString TElXMLDOMElement::GetNodeName() const { return QualifiedName(*fPrefix, *fNodeName); }

bool TElXMLDOMElement::NameIs(UStringView q) const { return QualifiedNameIs(*fPrefix, *fNodeName, q); }

// Changes this one name only. Neither setter checks the declarations in scope or touches the
// attributes and descendants; UpdatePrefix or SetAbsentNS does that.
void TElXMLDOMElement::SetNamespaceURI(UStringView uri) { fNamespaceURI = Doc()->Store().Intern(uri); }
void TElXMLDOMElement::SetPrefix(UStringView prefix) { fPrefix = Doc()->Store().Intern(prefix); }

TElXMLDOMNode* TElXMLDOMElement::CloneNode(bool deep, TElXMLDOMDocument* owner) const {
  auto* e = owner->Store().NewPlainNode<TElXMLDOMElement>(owner, owner->Store().Intern(*fNamespaceURI), owner->Store().Intern(*fPrefix),
                                                  owner->Store().Intern(*fNodeName));
  // Attributes are copied with their values even for a shallow copy, because they are part of the
  // element and not children. AppendAttr numbers them afresh in the same order.
  for (auto* a : AttrItems()) e->AppendAttr(static_cast<TElXMLDOMAttr*>(a->CloneNode(true, owner)));
  if (deep) {
    // The unfinished copy is not linked into any tree, so nobody else could destroy it if copying
    // a child throws.
    try {
      CloneChildrenInto(e, owner);
    } catch (...) {
      owner->DestroyTree(e);
      throw;
    }
  }
  return e;
}

void TElXMLDOMElement::AppendAttr(TElXMLDOMAttr* attr) {
  TElXMLDOMNamedNodeMap& map = AttrMap();
  // The index is the size before the append: with two attributes present the new one gets 2.
  // Nothing here looks for a duplicate name, so callers search the list first.
  attr->fIndex = int32_t(map.fItems.size());
  attr->fInUseBy = this;
  map.Append(attr);
}

TElXMLDOMAttr* TElXMLDOMElement::GetAttributeNode(UStringView name) const {
  for (auto* n : AttrItems())
    if (n->NameIs(name)) return static_cast<TElXMLDOMAttr*>(n);
  return nullptr;
}

UString TElXMLDOMElement::GetAttribute(UStringView name) const {
  TElXMLDOMAttr* a = GetAttributeNode(name);
  return a ? a->GetNodeValue() : UString();
}

TElXMLDOMAttr* TElXMLDOMElement::GetAttributeNodeNS(UStringView nsURI, UStringView localName) const {
  for (auto* n : AttrItems()) {
    auto* a = static_cast<TElXMLDOMAttr*>(n);
    // The prefix plays no part: "a:id" and "b:id" are the same name here if both prefixes stand
    // for nsURI. An attribute without a namespace is found with an empty nsURI.
    if (*a->fNamespaceURI == nsURI && *a->fNodeName == localName) return a;
  }
  return nullptr;
}

UString TElXMLDOMElement::GetAttributeNS(UStringView nsURI, UStringView localName) const {
  TElXMLDOMAttr* a = GetAttributeNodeNS(nsURI, localName);
  return a ? a->GetNodeValue() : UString();
}

void TElXMLDOMElement::SetAttribute(UStringView name, const UString& value) {
  if (name == u"xmlns") {
    SetAttributeNS(u"", u"xmlns", value);
    return;
  }
  size_t colon = name.find(u':');
  if (colon != UStringView::npos) {
    // The prefix is resolved at this element, so "p:x" gets the namespace p has here, or an empty
    // one if p is not declared. For "xmlns:a" the prefix is "xmlns", which resolves to an empty
    // URI, the same namespace the default declaration is stored with above.
    SetAttributeNS(GetCurrentNSURI(name.substr(0, colon)), name, value);
    return;
  }
  for (auto* n : AttrItems()) {
    auto* a = static_cast<TElXMLDOMAttr*>(n);
    // A name without a colon means an attribute in no namespace. Such an attribute neither
    // declares nor uses a prefix, so this path can do without UpdatePrefix.
    if (a->fNamespaceURI->empty() && a->NameIs(name)) {
      a->SetNodeValue(value);
      return;
    }
  }
  if (name.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "SetAttribute w/ empty name");
  auto* a = Doc()->Store().NewNode<TElXMLDOMAttr>(Doc(), DocumentStorage::EmptyName(), DocumentStorage::EmptyName(),
                                          Doc()->Store().Intern(name));
  a->SetNodeValue(value);
  AppendAttr(a);
}

void TElXMLDOMElement::SetAttributeNS(UStringView nsURI, UStringView qualifiedName, const UString& value) {
  // "xmlns" and "xmlns:" both name the default declaration, which is held as "xmlns:".
  if (qualifiedName == u"xmlns") qualifiedName = u"xmlns:";
  TElXMLDOMAttr* found = nullptr;
  for (auto* n : AttrItems()) {
    auto* a = static_cast<TElXMLDOMAttr*>(n);
    if (*a->fNamespaceURI == nsURI && a->NameIs(qualifiedName)) {
      found = a;
      break;
    }
  }
  if (found) {
    found->SetNodeValue(value);
    // The default namespace names only unprefixed elements: a prefixed one keeps its own.
    if (*found->fPrefix == u"xmlns" && found->fNodeName->empty() && fPrefix->empty())
      fNamespaceURI = Doc()->Store().Intern(value);
  } else {
    // "xmlns:ds" splits into "xmlns" and "ds", and "xmlns:" into "xmlns" and "". "id" has no
    // prefix.
    size_t colon = qualifiedName.find(u':');
    UStringView prefix = colon == UStringView::npos ? UStringView() : qualifiedName.substr(0, colon);
    UStringView local = colon == UStringView::npos ? qualifiedName : qualifiedName.substr(colon + 1);
    // Plain "xmlns" was rewritten at the top, so what arrives here is ":xmlns", with an empty
    // prefix before the colon. It is stored as the default declaration too.
    if (prefix.empty() && local == u"xmlns") {
      prefix = u"xmlns";
      local = UStringView();
    }
    // An empty local name is valid only for the default declaration; "" and "p:" are refused
    // before a node is made.
    if (local.empty() && prefix != u"xmlns") throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "SetAttributeNS w/ empty name");
    auto* a = Doc()->Store().NewNode<TElXMLDOMAttr>(Doc(), Doc()->Store().Intern(nsURI), Doc()->Store().Intern(prefix), Doc()->Store().Intern(local));
    a->SetNodeValue(value);
    AppendAttr(a);
    // A new default declaration gives its namespace only to an unprefixed element that has none.
    // An element already in urn:a that gets xmlns="urn:b" stays in urn:a, and UpdatePrefix then
    // looks for a prefix bound to urn:a.
    if (prefix == u"xmlns" && local.empty() && fNamespaceURI->empty() && fPrefix->empty())
      fNamespaceURI = Doc()->Store().Intern(value);
  }
  // The whole subtree is visited because a changed declaration alters what prefixes mean for the
  // descendants as well.
  UpdatePrefix(true);
}

void TElXMLDOMElement::RemoveAttribute(UStringView name) {
  auto& items = AttrItems();
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i]->NameIs(name)) {
      // A match proves the map exists, so fAttributes is not null here. TakeAt changes the list
      // being walked, hence the return straight after. Prefixes are not updated, even when the
      // attribute removed was a declaration.
      Doc()->DestroyTree(fAttributes->TakeAt(i));
      return;
    }
}

void TElXMLDOMElement::RemoveAttributeNS(UStringView nsURI, UStringView localName) {
  auto& items = AttrItems();
  for (size_t i = 0; i < items.size(); ++i) {
    auto* a = static_cast<TElXMLDOMAttr*>(items[i]);
    if (*a->fNamespaceURI == nsURI && *a->fNodeName == localName) {
      Doc()->DestroyTree(fAttributes->TakeAt(i));
      return;
    }
  }
}

namespace {
// The attribute newAttr would replace: same qualified name, or (ns) same namespace and local name.
TElXMLDOMAttr* FindReplaced(std::span<TElXMLDOMNode* const> items, const TElXMLDOMAttr* newAttr, bool ns) {
  for (auto* item : items) {
    auto* old = static_cast<TElXMLDOMAttr*>(item);
    bool match = ns ? (old->NamespaceURIRef() == newAttr->NamespaceURIRef() &&
                       old->LocalNameRef() == newAttr->LocalNameRef())
                    : old->NameIs(newAttr->GetNodeName());
    if (match) return old;
  }
  return nullptr;
}
}  // namespace

TElXMLDOMAttr* TElXMLDOMElement::SetAttributeNode(TElXMLDOMAttr* newAttr) {
  return PlaceAttributeNode(newAttr, false, "Element.SetAttributeNode");
}

TElXMLDOMAttr* TElXMLDOMElement::SetAttributeNodeNS(TElXMLDOMAttr* newAttr) {
  return PlaceAttributeNode(newAttr, true, "Element.SetAttributeNodeNS");
}

TElXMLDOMAttr* TElXMLDOMElement::PlaceAttributeNode(TElXMLDOMAttr* newAttr, bool ns, const char* what) {
  if (!newAttr) return nullptr;
  if (newAttr->GetOwnerDocument() != Doc()) throw EXMLDOMWrongDocument(SB_XML_ERROR_WRONG_DOCUMENT, what);
  // This test must precede the next one, or placing an attribute on the element that already holds
  // it would throw. Null then means that nothing was replaced.
  if (newAttr->fInUseBy == this) return nullptr;
  // An attribute belongs to one element; sharing it would free it twice.
  if (newAttr->fInUseBy) throw EXMLDOMInUseAttribute(SB_XML_ERROR_HIERARCHY_REUSE, what);
  TElXMLDOMNamedNodeMap& map = AttrMap();
  TElXMLDOMAttr* old = FindReplaced(map.fItems, newAttr, ns);
  if (old) {
    // The new attribute takes over the slot, so attribute order and the indexes of the others stay
    // as they were: replacing number 1 of three leaves 0 and 2 alone. The slot is read before
    // Release lets go of the old attribute. No prefix update follows; the names stay as the caller
    // made them.
    size_t i = size_t(old->fIndex);
    map.Put(i, newAttr);
    newAttr->fIndex = int32_t(i);
    newAttr->fInUseBy = this;
    fAttributes->Release(old);
    return old;
  }
  AppendAttr(newAttr);
  return nullptr;
}

TElXMLDOMAttr* TElXMLDOMElement::RemoveAttributeNode(TElXMLDOMAttr* oldAttr) {
  // Returns the attribute only if it was really taken out of this element's map; a null attribute
  // or an element without a map gives null.
  return oldAttr && fAttributes && fAttributes->Take(oldAttr) ? oldAttr : nullptr;
}

UString TElXMLDOMElement::GetCurrentNSURI(UStringView prefix) const {
  if (prefix == u"xmlns") return UString();
  const TElXMLDOMDocumentType* defaults = xmlinternal::NamespaceDefaultsOf(Doc());
  // Without written or defaulted declarations no ancestor can bind anything, so only the built-in
  // "xml" prefix has an answer.
  if (!Doc()->Store().AnyNamespaceDecl() && !defaults) return prefix == u"xml" ? UString(kXMLNamespaceURI) : UString();
  // An empty binding ends the search as a full one does: xmlns="" on an inner element hides the
  // outer default, and the result is empty. Only "xml" falls back to its fixed namespace.
  auto bound = [prefix](UString v) { return v.empty() && prefix == u"xml" ? UString(kXMLNamespaceURI) : v; };
  // Walks from the element outwards, so the nearest declaration wins, and on one element a written
  // declaration wins over a defaulted one. The default declaration has an empty local name, so an
  // empty prefix finds it by the same comparison. The walk ends at the first parent that is not an
  // element.
  for (const TElXMLDOMNode* n = this; n && n->GetNodeType() == ELEMENT_NODE; n = n->GetParentNode()) {
    const auto* e = static_cast<const TElXMLDOMElement*>(n);
    for (auto* item : e->AttrItems()) {
      auto* a = static_cast<const TElXMLDOMAttr*>(item);
      if (*a->fNodeName == prefix && *a->fPrefix == u"xmlns") return bound(a->GetNodeValue());
    }
    // A declaration the element's declared defaults give it binds as a written one does.
    if (defaults)
      if (const UString* uri = defaults->DefaultNamespace(*e, prefix)) return bound(*uri);
  }
  if (prefix == u"xml") return kXMLNamespaceURI;
  return UString();
}

const UString* TElXMLDOMElement::FindDeclaredPrefix(const UString& uri, bool allowDefault) const {
  const TElXMLDOMDocumentType* defaults = xmlinternal::NamespaceDefaultsOf(Doc());
  if (!Doc()->Store().AnyNamespaceDecl() && !defaults) return nullptr;
  for (const TElXMLDOMNode* n = this; n && n->GetNodeType() == ELEMENT_NODE; n = n->GetParentNode()) {
    const auto* e = static_cast<const TElXMLDOMElement*>(n);
    for (auto* item : e->AttrItems()) {
      auto* a = static_cast<const TElXMLDOMAttr*>(item);
      if (*a->fPrefix != u"xmlns") continue;
      // Attributes pass false for allowDefault: an unprefixed attribute is in no namespace, so the
      // default declaration cannot serve it.
      if (!allowDefault && a->fNodeName->empty()) continue;
      // The second test rejects a prefix that a nearer element binds again. With p bound to urn:1
      // outside and to urn:2 here, a search for urn:1 meets the outer p, but p means urn:2 at this
      // element and so cannot be used.
      if (a->GetNodeValue() == uri && GetCurrentNSURI(*a->fNodeName) == uri) return a->fNodeName;
    }
    if (!defaults) continue;
    if (const std::vector<uint32_t>* places = defaults->Index().NamespaceDefaults(e->GetNodeName()))
      for (uint32_t place : *places) {
        const tRandomData2& d = defaults->fNSDefaults[place];
        // The pointer returned leads into the document type's own list, not to an interned name,
        // so callers intern it before storing it. An empty string is a valid result, the default
        // namespace; only null means that nothing was found.
        if ((allowDefault || !d.s2.empty()) && d.s3 == uri && GetCurrentNSURI(d.s2) == uri) return &d.s2;
      }
  }
  return nullptr;
}

void TElXMLDOMElement::UpdatePrefixOne() {
  UString current = GetCurrentNSURI(*fPrefix);
  // A name without a namespace takes the one its prefix has here. Otherwise the namespace is kept
  // and the prefix gives way, first to the default namespace, then to any prefix bound to the URI.
  // If neither exists the name is left alone.
  if (fNamespaceURI->empty() || *fNamespaceURI == current) {
    fNamespaceURI = Doc()->Store().Intern(current);
  } else if (GetCurrentNSURI(u"") == *fNamespaceURI) {
    fPrefix = DocumentStorage::EmptyName();
  } else if (const UString* p = FindDeclaredPrefix(*fNamespaceURI, true)) {
    fPrefix = Doc()->Store().Intern(*p);
  }
  for (auto* item : AttrItems()) {
    auto* a = static_cast<TElXMLDOMAttr*>(item);
    if (*a->fPrefix == u"xmlns") continue;
    // An empty prefix is not looked up, since the default namespace does not apply to attributes.
    // An unprefixed attribute that has a namespace therefore needs a declared prefix.
    UString c = a->fPrefix->empty() ? UString() : GetCurrentNSURI(*a->fPrefix);
    if (a->fNamespaceURI->empty() || *a->fNamespaceURI == c) {
      a->fNamespaceURI = Doc()->Store().Intern(c);
    } else if (const UString* p = FindDeclaredPrefix(*a->fNamespaceURI, false)) {
      a->fPrefix = Doc()->Store().Intern(*p);
    }
  }
}

void TElXMLDOMElement::UpdatePrefix(bool recursive) {
  if (GetDisablePrefixUpdate()) return;
  UpdatePrefixOne();
  if (!recursive) return;
  TElXMLDOMNode* n = fFirstChild;
  while (n) {
    bool descend = false;
    if (n->GetNodeType() == ELEMENT_NODE) {
      auto* e = static_cast<TElXMLDOMElement*>(n);
      // An element with updates disabled shields its whole subtree: descend stays false, so the
      // walk moves on past it. The walk uses a loop, so deep trees do not use up the stack.
      if (!e->GetDisablePrefixUpdate()) {
        e->UpdatePrefixOne();
        descend = true;
      }
    }
    n = XMLNextInSubtree(n, this, descend);
  }
}

void TElXMLDOMElement::SetAbsentNS(bool recursive) {
  xmlinternal::TElXMLDeclarationScope scope;
  // The scope starts from the parent, then takes in either the whole subtree or this element
  // alone; Enter and Leave belong together.
  scope.Reset(GetParentNode());
  if (recursive) {
    scope.BindSubtree(*this);
  } else {
    scope.Enter(*this);
    scope.Leave();
  }
}

void TElXMLDOMElement::ApplyBinding(const xmlinternal::TElXMLBoundNames& names) {
  DocumentStorage& store = Doc()->Store();
  if (UStringView(*fPrefix) != names.element) fPrefix = store.Intern(names.element);
  // names.attributes runs parallel to the attribute list, so it must have been made from the list
  // in its present order. Declarations are appended only after this loop, which keeps the
  // positions matched.
  for (size_t i = 0; i < names.attributes.size(); ++i) {
    auto* a = static_cast<TElXMLDOMAttr*>(AttrItems()[i]);
    if (UStringView(*a->fPrefix) != names.attributes[i]) a->fPrefix = store.Intern(names.attributes[i]);
  }
  // Added as they stand: the DOM's prefix update would move other names around.
  for (const auto& [prefix, uri] : names.added) {
    // A pair of p and urn:1 becomes xmlns:p="urn:1". The constructor sees the "xmlns" prefix and
    // reports the declaration to the store.
    auto* a = store.NewNode<TElXMLDOMAttr>(Doc(), DocumentStorage::EmptyName(), store.Intern(u"xmlns"), store.Intern(prefix));
    a->SetNodeValue(UString(uri));
    AppendAttr(a);
  }
}

void TElXMLDOMElement::SetTextContent(const UString& value) {
  ClearChilds();
  InsertTextNodes(this, value, nullptr);
}

UString TElXMLDOMElement::InnerText(const UString& separator) const {
  UString out;
  const TElXMLDOMNode* root = this;
  const TElXMLDOMNode* n = fFirstChild;
  while (n) {
    bool descend = false;
    switch (n->GetNodeType()) {
      case TEXT_NODE:
      case CDATA_SECTION_NODE: {
        UString scratch;
        static_cast<const TElXMLDOMCharacterData*>(n)->ForEachPiece(scratch, [&out](UStringView piece) {
          out += piece;
          return true;
        });
        break;
      }
      case ENTITY_REFERENCE_NODE: AppendResolvedReference(out, static_cast<const TElXMLDOMEntityReference*>(n)->Value()); break;
      case ELEMENT_NODE:
        // The separator marks both the start and the end of a child element. With "|",
        // <r>a<b>c</b><d/>e</r> gives "a|c|||e": one on each side of c, then two for the empty d.
        // Comments and processing instructions add nothing.
        out += separator;
        if (n->GetFirstChild()) descend = true;
        else out += separator;
        break;
      default: break;
    }
    if (descend) {
      n = n->GetFirstChild();
      continue;
    }
    // Climbs until a node has a next sibling. The root is tested first, otherwise the walk would
    // go on into the siblings of the element itself.
    while (n != root && !n->GetNextSibling()) {
      n = n->GetParentNode();
      if (n != root) out += separator;  // closing a child element
    }
    if (n == root) break;
    n = n->GetNextSibling();
  }
  return out;
}

UString TElXMLDOMElement::GetInnerXML() {
  if (!fFirstChild) return UString();
  Doc()->Parser();
  TElXMLStringCodec codec;
  TElXMLWriter writer(codec, xcmNone);
  writer.WriteChildren(*this);
  // The output is flushed to the codec before it is read, so nothing still buffered in the writer
  // is missing.
  writer.Flush();
  return codec.GetData();
}

void TElXMLDOMElement::SetInnerXML(const UString& value) {
  // The old children go before the new text is parsed, so they are not restored if loading it
  // fails.
  ClearChilds();
  if (value.empty()) return;
  Doc()->Parser()->LoadFragment(value, this);
}

std::unique_ptr<TElXMLDOMNodeList> TElXMLDOMElement::GetElementsByTagName(const UString& name) {
  return std::make_unique<TElXMLDOMNodeList>(this, name, false);
}

std::unique_ptr<TElXMLDOMNodeList> TElXMLDOMElement::GetElementsByTagNameNS(const UString& nsURI, const UString& name) {
  return std::make_unique<TElXMLDOMNodeList>(this, nsURI, name, false);
}

UString TElXMLDOMElement::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod) {
  // The cast selects the overload with a reference node; a bare nullptr could also be taken for a
  // string view.
  return GetOuterXMLCanonical(aMethod, static_cast<TElXMLDOMNode*>(nullptr));
}

UString TElXMLDOMElement::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, TElXMLDOMNode* referenceNode) {
  // This overload and the one with a prefix list pass calls to each other, but on opposite answers
  // of IsExclusiveMethod, so a call is handed over at most once.
  if (IsExclusiveMethod(aMethod)) return GetOuterXMLCanonical(aMethod, UStringView(), referenceNode);
  if (!IsCanonicalMethod(aMethod)) {
    // For a method that is not canonical, the missing declarations are written into the tree
    // itself, so this call changes the document.
    SetAbsentNS(true);
    return TElXMLDOMNode::GetOuterXMLCanonical(aMethod);
  }
  return XMLCanonicalizeInContext(*this, aMethod, UStringView(), referenceNode);
}

UString TElXMLDOMElement::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView inclNSPrefixList) {
  return GetOuterXMLCanonical(aMethod, inclNSPrefixList, nullptr);
}

UString TElXMLDOMElement::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView inclNSPrefixList,
                                               TElXMLDOMNode* referenceNode) {
  // The prefix list matters only to exclusive methods and is dropped for all others.
  if (!IsExclusiveMethod(aMethod)) return GetOuterXMLCanonical(aMethod, referenceNode);
  return XMLCanonicalizeInContext(*this, aMethod, inclNSPrefixList, referenceNode);
}

}  // namespace selvaro
