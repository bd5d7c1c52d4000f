/*
 * Compares, copies and re-homes XML subtrees so that an element can be written again just as it
 * was read. KeepXMLCopy puts a subtree in a document of its own, XMLBindingsInScope collects the
 * prefixes its ancestors declared, and XMLDeclareBindings puts the missing ones on the element.
 * XMLSameTree and TakeElements let a caller decide whether a part is unchanged and then move its
 * element pointers.
 */
#include "security/xmldsig/SBXMLAsRead.h"

#include <algorithm>

namespace selvaro {

namespace {

// The node's own name, attributes in their order and value, without its children.
bool SameNode(const TElXMLDOMNode& a, const TElXMLDOMNode& b) {
  if (a.GetNodeType() != b.GetNodeType()) return false;
  if (a.GetNodeType() != ELEMENT_NODE)
    return a.GetNodeName() == b.GetNodeName() && a.GetNodeValue() == b.GetNodeValue();
  const auto& x = static_cast<const TElXMLDOMElement&>(a);
  const auto& y = static_cast<const TElXMLDOMElement&>(b);
  if (x.LocalNameRef() != y.LocalNameRef() || x.NamespaceURIRef() != y.NamespaceURIRef() ||
      x.PrefixRef() != y.PrefixRef())
    return false;
  const TElXMLDOMNamedNodeMap& xa = x.Attributes();
  const TElXMLDOMNamedNodeMap& ya = y.Attributes();
  if (xa.GetLength() != ya.GetLength()) return false;
  // Attributes are matched by position, so the same two attributes in another order make the nodes
  // differ.
  for (size_t i = 0; i < xa.GetLength(); ++i) {
    const auto* p = static_cast<const TElXMLDOMAttr*>(xa.GetItem(i));
    const auto* q = static_cast<const TElXMLDOMAttr*>(ya.GetItem(i));
    if (p->LocalNameRef() != q->LocalNameRef() || p->NamespaceURIRef() != q->NamespaceURIRef() ||
        p->PrefixRef() != q->PrefixRef() || p->GetNodeValue() != q->GetNodeValue())
      return false;
  }
  return true;
}

}  // namespace

const TElXMLDOMNode* XMLChildAt(const TElXMLDOMNode* parent, int32_t index) {
  if (index < 0) return nullptr;
  const TElXMLDOMNode* c = parent->GetFirstChild();
  for (int32_t i = 0; c && i < index; ++i) c = c->GetNextSibling();
  return c;
}

int32_t XMLChildIndex(const TElXMLDOMNode* parent, const TElXMLDOMNode* child) {
  if (!child) return -1;
  int32_t i = 0;
  for (const TElXMLDOMNode* c = parent->GetFirstChild(); c; c = c->GetNextSibling(), ++i)
    if (c == child) return i;
  return -1;
}

bool XMLSameTree(const TElXMLDOMNode* a, const TElXMLDOMNode* b) {
  // The same nodes in document order, each with as many children and the same next siblings, is
  // the same tree.
  const TElXMLDOMNode* const rootA = a;
  const TElXMLDOMNode* const rootB = b;
  while (a && b) {
    if (!SameNode(*a, *b) || !a->GetFirstChild() != !b->GetFirstChild()) return false;
    // The roots are left out: what follows them lies outside the compared subtrees and may differ.
    if (a != rootA && !a->GetNextSibling() != !b->GetNextSibling()) return false;
    a = XMLNextInSubtree(a, rootA);
    b = XMLNextInSubtree(b, rootB);
  }
  // Both walks must end together; two null arguments count as alike, one null does not.
  return !a && !b;
}

TElXMLDOMNode* KeepXMLCopy(const TElXMLDOMNode* node, std::unique_ptr<TElXMLDOMDocument>& kept) {
  if (!node) {
    kept.reset();
    return nullptr;
  }
  // Made before the previous copy goes: node may be that copy.
  auto document = std::make_unique<TElXMLDOMDocument>();
  TElXMLDOMNode* copy = node->CloneNode(true, document.get());
  // Frees the document held before, so every pointer into the earlier copy is dead from here on.
  kept = std::move(document);
  return copy;
}

TElXMLBindings XMLBindingsInScope(const TElXMLDOMNode* element) {
  TElXMLBindings bindings;
  for (const TElXMLDOMNode* n = element ? element->GetParentNode() : nullptr; n && n->GetNodeType() == ELEMENT_NODE; n = n->GetParentNode()) {
    const TElXMLDOMNamedNodeMap& attributes = static_cast<const TElXMLDOMElement*>(n)->Attributes();
    for (size_t i = 0; i < attributes.GetLength(); ++i) {
      const auto* a = static_cast<const TElXMLDOMAttr*>(attributes.GetItem(i));
      if (!a->IsNamespaceDecl() || a->PrefixRef() != u"xmlns" || a->LocalNameRef().empty()) continue;
      // The walk goes from the parent upwards, so the first binding met for a prefix is the
      // nearest. If the parent and the grandparent both declare "p", the parent's URI stays and
      // the other is skipped.
      const bool nearer = std::any_of(bindings.begin(), bindings.end(),
                                      [a](const auto& b) { return b.first == a->LocalNameRef(); });
      if (!nearer) bindings.emplace_back(a->LocalNameRef(), a->GetNodeValue());
    }
  }
  return bindings;
}

void XMLDeclareBindings(TElXMLDOMElement& element, const TElXMLBindings& scope, const TElXMLBindings& above) {
  for (const auto& [prefix, uri] : scope) {
    // A prefix bound to the same URI, in the tree or by above, needs no declaration; one bound
    // otherwise or not at all gets its xmlns attribute on element.
    UString bound = element.GetCurrentNSURI(prefix);
    // Bound nowhere in its tree: the tree stands where the declarations above bind it.
    if (bound.empty())
      for (const auto& [p, u] : above)
        if (p == prefix) bound = u;
    if (bound != uri) element.SetAttributeNS(kXMLNSNamespaceURI, u"xmlns:" + prefix, uri);
  }
}

bool TakeElements(const TElXMLElementSlots& to, const TElXMLElementSlots& from) {
  if (to.size() != from.size()) return false;
  // The whole shape is checked before the first pointer moves, so a refusal leaves every slot of
  // to as it was.
  for (size_t i = 0; i < to.size(); ++i)
    if (!to[i] != !from[i]) return false;
  for (size_t i = 0; i < to.size(); ++i)
    if (to[i]) *to[i] = *from[i];
  return true;
}

}  // namespace selvaro
