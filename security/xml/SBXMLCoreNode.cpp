// The node base: tree links and edits, lookups, clones of children, and the helpers the DOM
// modules share.
#include "security/xml/SBXMLCore.h"

#include <algorithm>
#include <optional>

#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/SBXMLWriter.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLNameRules.h"
#include "security/xml/internal/SBXMLStorage.h"
#include "security/xml/internal/SBXMLText.h"

namespace selvaro {

using namespace xmlinternal;

namespace {
// Gives the kind's name for the error text of the base CloneNode. Kinds without a case of their
// own come out under the base class's name.
const char* ClassName(const TElXMLDOMNode& n) {
  switch (n.GetNodeType()) {
    case DOCUMENT_NODE: return "TElXMLDOMDocument";
    case DOCUMENT_FRAGMENT_NODE: return "TElXMLDOMDocumentFragment";
    default: return "TElXMLDOMNode";
  }
}

// Climbs the parent links from node, starting at node itself, so candidate == node also gives
// true. The cost grows with the depth of node.
bool IsAncestorOrSelf(const TElXMLDOMNode* candidate, const TElXMLDOMNode* node) {
  for (const TElXMLDOMNode* p = node; p; p = p->GetParentNode())
    if (p == candidate) return true;
  return false;
}

// Runs insert with the element's prefix left as it is, whatever insert does.
template <class F>
TElXMLDOMNode* KeepingPrefix(TElXMLDOMElement* e, F insert) {
  e->SetDisablePrefixUpdate(true);
  try {
    insert();
  } catch (...) {
    // A refused insert must not leave the element with prefix updates switched off, so the flag is
    // cleared before the exception goes on.
    e->SetDisablePrefixUpdate(false);
    throw;
  }
  e->SetDisablePrefixUpdate(false);
  return e;
}
}  // namespace

// ---- shared helpers ----------------------------------------------------------------------

namespace xmlinternal {

// Appends the text a reference stands for. The five predefined names are matched first, then a
// character reference is tried: "lt" gives <, and "65" or "$41" gives A. A value that is neither
// is written back as markup, so "foo" appends "&foo;" and nothing is lost.
void AppendResolvedReference(UString& out, UStringView value) {
  if (value == u"apos") out.push_back(u'\'');
  else if (value == u"amp") out.push_back(u'&');
  else if (value == u"lt") out.push_back(u'<');
  else if (value == u"gt") out.push_back(u'>');
  else if (value == u"quot") out.push_back(u'"');
  else {
    uint32_t cp = 0;
    if (ParseCharRefValue(value, cp)) {
      AppendUtf16(out, cp);
    } else {
      out.push_back(u'&');
      out.append(value);
      out.push_back(u';');
    }
  }
}

// Splits text into text nodes and entity references, because <, & and the zero unit cannot stand
// in a text node as they are. "a<b" becomes text "a", reference "lt", text "b". Empty text makes
// no nodes, and neither does the empty run between two adjacent special units. The nodes go before
// `before`, or at the end when it is null.
void InsertTextNodes(TElXMLDOMNode* parent, const UString& text, TElXMLDOMNode* before) {
  TElXMLDOMDocument* doc = parent->GetOwnerDocument();
  auto put = [&](TElXMLDOMNode* n) {
    if (before) parent->InsertBefore(n, before);
    else parent->AppendChild(n);
  };
  size_t runStart = 0;
  // The loop goes one step past the last unit so that the final run is put out too; text[i] is
  // read only while i is within the text.
  for (size_t i = 0; i <= text.size(); ++i) {
    bool special = i < text.size() && (text[i] == u'<' || text[i] == u'&' || text[i] == 0);
    if (i == text.size() || special) {
      if (i > runStart) put(doc->CreateTextNode(text.substr(runStart, i - runStart)));
      if (special) {
        const char16_t* v = text[i] == u'<' ? u"lt" : text[i] == u'&' ? u"amp" : u"0";
        put(doc->CreateEntityReference(v));
      }
      runStart = i + 1;
    }
  }
}

void DestroyAnywhere(TElXMLDOMNode* node) {
  if (node) node->GetOwnerDocument()->DetachAndDestroy(node);
}

}  // namespace xmlinternal

// Takes the node out of whatever holds it, then destroys it with its subtree. A node can be held
// by a parent, by an element's attribute map, or by a document type's map; each must let go first,
// or it would keep a pointer to a destroyed node.
void TElXMLDOMDocument::DetachAndDestroy(TElXMLDOMNode* node) {
  if (node == this || node == FXmlNS) return;  // the document's own, never destroyed before it
  if (node->fParentNode) {
    // RemoveChild destroys the node as well as unlinking it, so returning here avoids destroying
    // it twice.
    node->fParentNode->RemoveChild(node);
    return;
  }
  if (node->GetNodeType() == ATTRIBUTE_NODE) {
    auto* a = static_cast<TElXMLDOMAttr*>(node);
    if (a->fInUseBy) a->fInUseBy->AttrMap().Take(a);
  } else if (TElXMLDOMNamedNodeMap** inMap = TElXMLDOMNode::InMapSlot(node); inMap && *inMap) {
    (*inMap)->Take(node);
  }
  DestroyTree(node);
}

// "a:b:c" gives "a", and XMLGetLocalName gives "b:c" for it. A name without a colon has an empty
// prefix and is its own local name.
UString XMLGetPrefix(UStringView qname) {
  size_t c = qname.find(u':');
  return c == UStringView::npos ? UString() : UString(qname.substr(0, c));
}

UString XMLGetLocalName(UStringView qname) {
  size_t c = qname.find(u':');
  return c == UStringView::npos ? UString(qname) : UString(qname.substr(c + 1));
}

// ---- TElXMLDOMNode -----------------------------------------------------------------------

TElXMLDOMNode::~TElXMLDOMNode() = default;

// The address of the field is returned, so callers can tell two cases apart: a null result means
// the kind has no such field, while a field holding null means the node is in no map.
TElXMLDOMNamedNodeMap** TElXMLDOMNode::InMapSlot(TElXMLDOMNode* node) {
  switch (node->GetNodeType()) {
    case ENTITY_NODE: return &static_cast<TElXMLDOMEntity*>(node)->fInMap;
    case NOTATION_NODE: return &static_cast<TElXMLDOMNotation*>(node)->fInMap;
    default: return nullptr;
  }
}

// A child's position comes from the document's storage, an attribute's from its own stored index,
// and an entity's or notation's from a search of its map. A free node gives 0, the same as a first
// child, so 0 alone does not show that the node is in a tree.
int32_t TElXMLDOMNode::GetRelativeIndex() const {
  if (fParentNode) return Doc()->Store().ChildIndex(this);
  const int type = GetNodeType();
  if (type == ATTRIBUTE_NODE) return static_cast<const TElXMLDOMAttr*>(this)->fIndex;
  if (type == ENTITY_NODE || type == NOTATION_NODE) {
    const TElXMLDOMNamedNodeMap* map = *InMapSlot(const_cast<TElXMLDOMNode*>(this));
    if (map) {
      auto it = std::find(map->fItems.begin(), map->fItems.end(), this);
      if (it != map->fItems.end()) return int32_t(it - map->fItems.begin());
    }
  }
  return 0;
}

// The fallback for kinds that do not override CloneNode, such as document fragments: it throws
// rather than return null.
TElXMLDOMNode* TElXMLDOMNode::CloneNode(bool, TElXMLDOMDocument*) const {
  throw EXMLDOMNotSupported(SB_XML_ERROR_CLONE_NOT_IMPLEMENTED,
                            std::string("CloneNode isn't implemented for ") + ClassName(*this));
}

TElXMLDOMNode* TElXMLDOMNode::CloneNode(bool deep) const { return CloneNode(deep, Doc()); }

TElXMLDOMNodeList* TElXMLDOMNode::GetChildNodes() {
  if (!CanHaveChildren()) return nullptr;
  return Doc()->Store().ChildList(this);
}

void TElXMLDOMNode::ClearChilds() {
  if (!IsParent()) return;
  TElXMLDOMParentNode& kids = Kids();
  TElXMLDOMNode* c = kids.fFirstChild;
  // The whole chain is taken off the parent before the first child is destroyed, so the parent
  // never points at a destroyed node while the loop runs.
  kids.fFirstChild = kids.fLastChild = nullptr;
  kids.fChildCount = 0;
  ++kids.fChildVersion;
  while (c) {
    // The next link is read before c is destroyed, since c's memory cannot be used after that.
    TElXMLDOMNode* next = c->fNextSibling;
    c->fParentNode = c->fPreviousSibling = c->fNextSibling = nullptr;
    Doc()->DestroyTree(c);
    c = next;
  }
}

void TElXMLDOMNode::CheckCanHaveChildren() const {
  if (!CanHaveChildren()) throw EXMLDOMSyntax(SB_XML_ERROR_NO_CHILDREN, "Node can't have child elements.");
}

// Makes no checks and updates no prefixes: the child must be free and of a permitted kind. The
// index epoch stays as it is because the earlier children keep their positions.
void TElXMLDOMNode::LinkLastChild(TElXMLDOMNode* child) {
  child->fParentNode = this;
  TElXMLDOMParentNode& kids = Kids();
  child->fPreviousSibling = kids.fLastChild;
  child->fNextSibling = nullptr;
  if (kids.fLastChild) kids.fLastChild->fNextSibling = child;
  else kids.fFirstChild = child;
  kids.fLastChild = child;
  // An append moves no other child, and the count is always exact.
  ++kids.fChildVersion;
  ++kids.fChildCount;
}

// The child must be one of this node's children. It is only cut loose, not destroyed, so the
// caller has to destroy it or link it again.
void TElXMLDOMNode::Unlink(TElXMLDOMNode* child) {
  TElXMLDOMParentNode& kids = Kids();
  if (child->fPreviousSibling) child->fPreviousSibling->fNextSibling = child->fNextSibling;
  else kids.fFirstChild = child->fNextSibling;
  if (child->fNextSibling) child->fNextSibling->fPreviousSibling = child->fPreviousSibling;
  else kids.fLastChild = child->fPreviousSibling;
  child->fParentNode = child->fPreviousSibling = child->fNextSibling = nullptr;
  --kids.fChildCount;
  ++kids.fChildVersion;
  // The siblings after the child have each moved down one position, so indexes remembered under
  // the old epoch no longer hold.
  ++kids.fIndexEpoch;
}

// Checks everything about the new child that does not depend on its kind fitting here. It runs
// before any link changes, so a refusal leaves the tree as it was. `insert` only selects the
// wording of the error.
void TElXMLDOMNode::CheckInsertable(TElXMLDOMNode* newChild, bool insert) const {
  const char* op = insert ? "Node.InsertBefore" : "Node.AppendChild";
  // A document is its own owner: another document is a node of another document.
  if (newChild->Doc() != Doc()) throw EXMLDOMWrongDocument(SB_XML_ERROR_WRONG_DOCUMENT, op);
  if (newChild->GetNodeType() == DOCUMENT_NODE)
    throw EXMLDOMNotSupported(SB_XML_ERROR_NOT_SUPPORTED,
                              insert ? "Node.InsertBefore w/ Document" : "Node.AppendChild w/ Document");
  if (newChild->GetNodeType() == DOCUMENT_FRAGMENT_NODE)
    throw EXMLDOMNotSupported(SB_XML_ERROR_NOT_SUPPORTED, insert ? "Node.InsertBefore w/ DocumentFragment"
                                                                 : "Node.AppendChild w/ DocumentFragments");
  // Only a node with children can be an ancestor of this one.
  if (newChild == this || (newChild->GetFirstChild() && IsAncestorOrSelf(newChild, this)))
    throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY,
                                  insert ? "Node.InsertBefore -> cycled inserting" : "Node.AppendChild -> cycled appending");
  // An attribute in use is held through fInUseBy, not fParentNode, so it needs a test of its own.
  bool attrInUse = newChild->GetNodeType() == ATTRIBUTE_NODE &&
                   static_cast<TElXMLDOMAttr*>(newChild)->fInUseBy;
  // A node that already has a place is refused, where the W3C DOM would move it.
  if (newChild->fParentNode || attrInUse)
    throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY_REUSE, insert ? "Node.InsertBefore -> cannot reuse node"
                                                                       : "Node.AppendChild -> cannot reuse node");
}

void TElXMLDOMNode::CheckChildKind(const TElXMLDOMNode* newChild, const TElXMLDOMNode* replaced, bool insert) const {
  const int t = newChild->GetNodeType();
  bool ok;
  switch (GetNodeType()) {
    case ATTRIBUTE_NODE:
      // The writer and canonical output read an attribute's value from exactly these.
      ok = t == TEXT_NODE || t == ENTITY_REFERENCE_NODE;
      break;
    case DOCUMENT_NODE:
      ok = t == ELEMENT_NODE || t == DOCUMENT_TYPE_NODE || t == COMMENT_NODE || t == PROCESSING_INSTRUCTION_NODE ||
           t == TEXT_NODE;
      if (ok && (t == ELEMENT_NODE || t == DOCUMENT_TYPE_NODE)) {
        // `replaced` is left out of the search because it is about to go. Replacing the document
        // element therefore passes, while adding a second one beside it throws.
        for (const TElXMLDOMNode* c = GetFirstChild(); c; c = c->fNextSibling)
          if (c != replaced && c->GetNodeType() == t) {
            std::string what = t == ELEMENT_NODE ? "a document element" : "a document type";
            throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY, std::string(insert ? "Node.InsertBefore" : "Node.AppendChild") +
                                                                      " -> the document already has " + what);
          }
      }
      break;
    default:
      ok = t == ELEMENT_NODE || t == TEXT_NODE || t == CDATA_SECTION_NODE || t == COMMENT_NODE ||
           t == PROCESSING_INSTRUCTION_NODE || t == ENTITY_REFERENCE_NODE;
      break;
  }
  if (!ok)
    throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY, insert ? "Node.InsertBefore -> wrong kind of child"
                                                                 : "Node.AppendChild -> wrong kind of child");
}

// All checks come before the link, and the prefix update comes after it, when the element already
// has its new parent. A null child is ignored and gives null.
TElXMLDOMNode* TElXMLDOMNode::AppendChild(TElXMLDOMNode* newChild) {
  if (!newChild) return nullptr;
  CheckInsertable(newChild, false);
  CheckCanHaveChildren();
  CheckChildKind(newChild, nullptr, false);
  LinkLastChild(newChild);
  if (newChild->GetNodeType() == ELEMENT_NODE) static_cast<TElXMLDOMElement*>(newChild)->UpdatePrefix(true);
  return newChild;
}

TElXMLDOMNode* TElXMLDOMNode::AppendChild(TElXMLDOMNode* newChild, bool disablePrefixUpdate) {
  if (!disablePrefixUpdate || !newChild || newChild->GetNodeType() != ELEMENT_NODE) return AppendChild(newChild);
  return KeepingPrefix(static_cast<TElXMLDOMElement*>(newChild), [&] { AppendChild(newChild); });
}

TElXMLDOMNode* TElXMLDOMNode::InsertBefore(TElXMLDOMNode* newChild, TElXMLDOMNode* refChild) {
  return InsertBeforeImpl(newChild, refChild, nullptr);
}

TElXMLDOMNode* TElXMLDOMNode::InsertBefore(TElXMLDOMNode* newChild, TElXMLDOMNode* refChild,
                                           bool disablePrefixUpdate) {
  if (!disablePrefixUpdate || !newChild || newChild->GetNodeType() != ELEMENT_NODE)
    return InsertBefore(newChild, refChild);
  return KeepingPrefix(static_cast<TElXMLDOMElement*>(newChild), [&] { InsertBefore(newChild, refChild); });
}

// A null refChild means append. `replaced` matters only to the kind check; this method does not
// remove it.
TElXMLDOMNode* TElXMLDOMNode::InsertBeforeImpl(TElXMLDOMNode* newChild, TElXMLDOMNode* refChild,
                                               const TElXMLDOMNode* replaced) {
  if (!refChild) return AppendChild(newChild);
  if (!newChild) return nullptr;
  CheckInsertable(newChild, true);
  // refChild must be a direct child, not a deeper descendant, since the new node is linked into
  // this node's own chain.
  if (refChild->fParentNode != this) throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY, "Node.InsertBefore");
  CheckCanHaveChildren();
  CheckChildKind(newChild, replaced, true);
  newChild->fParentNode = this;
  newChild->fNextSibling = refChild;
  newChild->fPreviousSibling = refChild->fPreviousSibling;
  TElXMLDOMParentNode& kids = Kids();
  if (refChild->fPreviousSibling) refChild->fPreviousSibling->fNextSibling = newChild;
  else kids.fFirstChild = newChild;
  // refChild's back link is overwritten last, because the lines above still need it to find the
  // old predecessor.
  refChild->fPreviousSibling = newChild;
  ++kids.fChildCount;
  ++kids.fChildVersion;
  // refChild and the siblings after it have each moved up one position.
  ++kids.fIndexEpoch;
  if (newChild->GetNodeType() == ELEMENT_NODE) static_cast<TElXMLDOMElement*>(newChild)->UpdatePrefix(true);
  return newChild;
}

void TElXMLDOMNode::RemoveChild(TElXMLDOMNode* oldChild) {
  if (!oldChild) return;
  if (oldChild->fParentNode != this) throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY, "Node.RemoveChild");
  Unlink(oldChild);
  // The removed child is destroyed with its subtree, so the caller's pointer to it is invalid
  // after this call.
  Doc()->DestroyTree(oldChild);
}

TElXMLDOMNode* TElXMLDOMNode::ReplaceChild(TElXMLDOMNode* newChild, TElXMLDOMNode* oldChild) {
  // The document element (or type) may be replaced by another one.
  InsertBeforeImpl(newChild, oldChild, oldChild);
  // The old child goes only after the new one is in, so a refused insert throws with the old child
  // still in place. A null oldChild turns the call into an append; a null newChild turns it into a
  // removal.
  if (oldChild) RemoveChild(oldChild);
  return newChild;
}

TElXMLDOMNode* TElXMLDOMNode::FindNode(UStringView nodeName, bool deep) const {
  auto* root = const_cast<TElXMLDOMNode*>(this);
  for (TElXMLDOMNode* n = GetFirstChild(); n; n = XMLNextInSubtree(n, root, deep)) {
    if (n->NameIs(nodeName)) return n;
  }
  return nullptr;
}

// Only TEXT_NODE counts, so a CDATA section ends a run: "a", "b", CDATA, "c" becomes "ab", CDATA,
// "c". The first node of a run stays in place, which lets the walk go on from it.
void TElXMLDOMNode::Normalize() {
  for (TElXMLDOMNode* n = GetFirstChild(); n; n = XMLNextInSubtree(n, this)) {
    if (n->GetNodeType() != TEXT_NODE) continue;
    auto* t = static_cast<TElXMLDOMText*>(n);
    if (!t->fNextSibling || t->fNextSibling->GetNodeType() != TEXT_NODE) continue;
    // The whole run is joined first and set once.
    t->LoadForEdit();
    UString merged(t->WideValue()), scratch;
    while (t->fNextSibling && t->fNextSibling->GetNodeType() == TEXT_NODE) {
      auto* next = static_cast<TElXMLDOMText*>(t->fNextSibling);
      // The view may point into next's own memory, so its text is copied into merged before next
      // is destroyed.
      merged += next->ValueOrReload(scratch);
      t->fParentNode->RemoveChild(next);
    }
    t->SetText(merged);
  }
}

// Uses a work list instead of recursion, so deep trees do not use up the call stack. Each copy is
// made shallow and linked without checks or prefix updates.
void TElXMLDOMNode::CloneChildrenInto(TElXMLDOMNode* clone, TElXMLDOMDocument* owner) const {
  // Iterative deep copy: pairs of (source node, parent of its copy).
  std::vector<std::pair<const TElXMLDOMNode*, TElXMLDOMNode*>> work;
  // Children are pushed last to first, so they are popped, and appended to the copy, in source
  // order. For children A (holding x) and B, the copies are made in the order A, x, B.
  for (const TElXMLDOMNode* c = GetLastChild(); c; c = c->fPreviousSibling) work.emplace_back(c, clone);
  while (!work.empty()) {
    auto [src, dstParent] = work.back();
    work.pop_back();
    TElXMLDOMNode* copy = src->CloneNode(false, owner);
    dstParent->LinkLastChild(copy);
    if (src->GetNodeType() == ELEMENT_NODE)
      for (const TElXMLDOMNode* c = src->GetLastChild(); c; c = c->fPreviousSibling) work.emplace_back(c, copy);
  }
}

UString TElXMLDOMNode::GetOuterXML() { return GetOuterXMLCanonical(xcmNone); }

UString TElXMLDOMNode::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod) {
  // A canonical form of the node saves nothing; plain output is what a save writes.
  std::optional<xmlinternal::TElXMLCanonicalizing> canonicalizing;
  // The optional lives until the function returns, so the canonicalizing state covers all of the
  // writing and ends on an exception too.
  if (IsCanonicalMethod(aMethod)) canonicalizing.emplace();
  Doc()->Parser();
  TElXMLStringCodec codec;
  TElXMLWriter writer(codec, aMethod);
  if (GetNodeType() == DOCUMENT_NODE) writer.WriteDocument(static_cast<TElXMLDOMDocument&>(*this));
  else writer.WriteNode(*this);
  // The flush comes before the codec is read, so that output still held by the writer is in the
  // result.
  writer.Flush();
  return codec.GetData();
}

// The prefix list has no effect in this base version; an override may use it.
UString TElXMLDOMNode::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView) {
  return GetOuterXMLCanonical(aMethod);
}

// Goes down to the first child if it may, otherwise climbs until a node has a next sibling. In
// root(a(x), b), the node after x is b, reached by climbing to a. n must be root or lie below it,
// or the climb would run past the top of the tree.
const TElXMLDOMNode* XMLNextInSubtree(const TElXMLDOMNode* n, const TElXMLDOMNode* root, bool descend) {
  if (descend && n->GetFirstChild()) return n->GetFirstChild();
  while (n != root && !n->GetNextSibling()) n = n->GetParentNode();
  // Reaching root ends the walk before root's own siblings are looked at.
  if (n == root) return nullptr;
  return n->GetNextSibling();
}

TElXMLDOMNode* XMLNextInSubtree(TElXMLDOMNode* n, const TElXMLDOMNode* root, bool descend) {
  return const_cast<TElXMLDOMNode*>(XMLNextInSubtree(static_cast<const TElXMLDOMNode*>(n), root, descend));
}

}  // namespace selvaro
