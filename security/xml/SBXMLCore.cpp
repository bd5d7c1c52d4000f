/*
 * Builds and edits the tree of XML nodes and answers questions about it: names, values, namespaces
 * in scope, lists of children and serialized text. Public edits such as AppendChild and
 * InsertBefore check first, then relink sibling pointers and let the moved element refit its
 * prefixes; LinkLastChild and Unlink do the bare linking. The document hands out nodes, interned
 * names and attribute maps, and destroying goes back through it. Counters tie the parts together:
 * child versions refresh node lists, an index epoch guards the cached child position, and a count
 * of namespace declarations lets lookups stop early. Output goes through a writer into a string
 * codec, or through the canonicalizer.
 */
#include "security/xml/SBXMLCore.h"

#include <algorithm>

#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/SBXMLWriter.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLText.h"

namespace selvaro {

using namespace xmlinternal;

namespace {
const char* ClassName(const TElXMLDOMNode& n) {
  switch (n.GetNodeType()) {
    case DOCUMENT_NODE: return "TElXMLDOMDocument";
    case DOCUMENT_FRAGMENT_NODE: return "TElXMLDOMDocumentFragment";
    default: return "TElXMLDOMNode";
  }
}

// Walks from node up to the root, so the cost is the depth of the tree. A node counts as its own
// ancestor here.
bool IsAncestorOrSelf(const TElXMLDOMNode* candidate, const TElXMLDOMNode* node) {
  for (const TElXMLDOMNode* p = node; p; p = p->GetParentNode())
    if (p == candidate) return true;
  return false;
}


// An empty prefix gives the bare local name, without a colon. An empty local name after a prefix
// keeps the colon, so a default namespace declaration, held as prefix "xmlns" with an empty local
// name, reads "xmlns:".
UString QualifiedName(const UString& prefix, const UString& local) {
  if (prefix.empty()) return local;
  UString r;
  r.reserve(prefix.size() + 1 + local.size());
  r.append(prefix).append(1, u':').append(local);
  return r;
}

// Compares q with what QualifiedName would return, without building the string; the two must stay
// in step. The length test comes first and keeps the index of the colon inside q. For prefix "a"
// and local "bc", q must have 1 + 1 + 2 = 4 units.
bool QualifiedNameIs(const UString& prefix, const UString& local, UStringView q) {
  if (prefix.empty()) return q == local;
  return q.size() == prefix.size() + 1 + local.size() && q.substr(0, prefix.size()) == prefix &&
         q[prefix.size()] == u':' && q.substr(prefix.size() + 1) == local;
}
}  // namespace

// ---- shared helpers ----------------------------------------------------------------------

namespace xmlinternal {

// Turns the name held by an entity reference into the text it stands for. The five predefined
// names come first, then numeric character references. A name that is neither is written back as
// an ampersand, the name and a semicolon, so that no text is lost.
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

// Cuts text into text nodes and entity references and puts them before `before`, or at the end
// when that is null. "a&b" gives a text node "a", a reference "amp" and a text node "b". Quotes
// and ">" stay in the text, and an empty string adds nothing.
void InsertTextNodes(TElXMLDOMNode* parent, const UString& text, TElXMLDOMNode* before) {
  TElXMLDOMDocument* doc = parent->GetOwnerDocument();
  auto put = [&](TElXMLDOMNode* n) {
    if (before) parent->InsertBefore(n, before);
    else parent->AppendChild(n);
  };
  size_t runStart = 0;
  // The loop runs one step past the end so that the last run is put out by the same code. The size
  // test inside keeps that step from reading a unit.
  for (size_t i = 0; i <= text.size(); ++i) {
    bool special = i < text.size() && (text[i] == u'<' || text[i] == u'&' || text[i] == 0);
    if (i == text.size() || special) {
      // Two special characters in a row leave an empty run between them, which makes no text node.
      if (i > runStart) put(doc->CreateTextNode(text.substr(runStart, i - runStart)));
      if (special) {
        const char16_t* v = text[i] == u'<' ? u"lt" : text[i] == u'&' ? u"amp" : u"0";
        put(doc->CreateEntityReference(v));
      }
      runStart = i + 1;
    }
  }
}

// Accepts null, which lets node sets hold and drop empty entries. The node's document must still
// be alive, as it does the work.
void DestroyAnywhere(TElXMLDOMNode* node) {
  if (node) node->GetOwnerDocument()->DetachAndDestroy(node);
}

}  // namespace xmlinternal

// Destroys a node wherever it hangs: under a parent, in an element's attributes, in a document
// type's map, or nowhere. It has to leave its holder first, or the holder would keep a pointer to
// freed memory. RemoveChild unlinks and destroys in one call, hence the early return; the other
// branches merely detach and leave the destroying to the end.
void TElXMLDOMDocument::DetachAndDestroy(TElXMLDOMNode* node) {
  if (node == this || node == FXmlNS) return;  // the document's own, never destroyed before it
  if (node->fParentNode) {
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

// Splits at the first colon: "a:b:c" has prefix "a", and XMLGetLocalName gives "b:c". Without a
// colon the prefix is empty and the whole name is the local one.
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

// Gives the address of the field that names the map holding an entity or notation, so that callers
// can both read and set it. Other kinds get null, attributes among them: they record their holder
// in fInUseBy.
TElXMLDOMNamedNodeMap** TElXMLDOMNode::InMapSlot(TElXMLDOMNode* node) {
  switch (node->GetNodeType()) {
    case ENTITY_NODE: return &static_cast<TElXMLDOMEntity*>(node)->fInMap;
    case NOTATION_NODE: return &static_cast<TElXMLDOMNotation*>(node)->fInMap;
    default: return nullptr;
  }
}

// The position among siblings, or within the map that holds the node. Attributes carry their index
// and the map code keeps it current, while entities and notations are searched for. A node held by
// nothing gives 0, the same answer as a first child.
int32_t TElXMLDOMNode::GetRelativeIndex() const {
  if (fParentNode) return Doc()->ChildIndex(this);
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

// Finds a child's position by starting from the last one asked for, so that a loop over siblings
// costs about a step per call instead of a walk from the first child. The child must have a
// parent. The remembered position counts only for the same parent with unchanged epoch and
// destroyed counter; otherwise the children are counted from the start.
int32_t TElXMLDOMDocument::ChildIndex(const TElXMLDOMNode* child) const {
  const TElXMLDOMNode* parent = child->fParentNode;
  const uint32_t epoch = parent->Kids().fIndexEpoch;
  IndexCursor& c = fIndexCursor;
  int32_t index = -1;
  if (c.node && c.parent == parent && c.epoch == epoch && c.destroyed == fDestroyed) {
    // Outwards from the last answer, both ways at once; the child is on one side of it.
    const TElXMLDOMNode* ahead = c.node;
    const TElXMLDOMNode* behind = c.node;
    for (int32_t d = 0; ahead || behind; ++d) {
      // With the last answer at index 10 and the child at 7, the backward pointer meets it at d =
      // 3 and the index is 10 - 3 = 7. At d = 0 both pointers stand on the remembered node, so
      // asking again for the same child ends at once.
      if (ahead == child) {
        index = c.index + d;
        break;
      }
      if (behind == child) {
        index = c.index - d;
        break;
      }
      if (ahead) ahead = ahead->fNextSibling;
      if (behind) behind = behind->fPreviousSibling;
    }
  }
  if (index < 0) {
    index = 0;
    for (const TElXMLDOMNode* n = parent->Kids().fFirstChild; n && n != child; n = n->fNextSibling) ++index;
  }
  c = IndexCursor{parent, epoch, fDestroyed, child, index};
  return index;
}

// The fallback for kinds without a copy of their own: it throws and names the class. Kinds that
// can be copied override it.
TElXMLDOMNode* TElXMLDOMNode::CloneNode(bool, TElXMLDOMDocument*) const {
  throw EXMLDOMNotSupported(SB_XML_ERROR_CLONE_NOT_IMPLEMENTED,
                            std::string("CloneNode isn't implemented for ") + ClassName(*this));
}

TElXMLDOMNode* TElXMLDOMNode::CloneNode(bool deep) const { return CloneNode(deep, Doc()); }

// Returns null for a node that cannot have children. The list is made on first request and kept in
// the document's table under the node, so later calls give the same object and the caller must not
// delete it.
TElXMLDOMNodeList* TElXMLDOMNode::GetChildNodes() {
  if (!CanHaveChildren()) return nullptr;
  // A document's own list lives with it; other nodes' lists in the document's table.
  auto& list = Doc()->fChildLists[this];
  if (!list) {
    list = std::make_unique<TElXMLDOMNodeList>(this, false);
    // Marks the node as having an entry in the document's table; the document itself is left
    // unmarked.
    if (this != Doc()) fStorage |= TElXMLDOMNode::kHasChildList;
  }
  return list.get();
}

// Empties the child list before destroying anything, so that the parent never shows a child that
// is half gone. The next pointer is read before the links are cleared, and each child is already
// detached when DestroyTree gets it.
void TElXMLDOMNode::ClearChilds() {
  if (!IsParent()) return;
  TElXMLDOMParentNode& kids = Kids();
  TElXMLDOMNode* c = kids.fFirstChild;
  kids.fFirstChild = kids.fLastChild = nullptr;
  kids.fChildCount = 0;
  ++kids.fChildVersion;
  while (c) {
    TElXMLDOMNode* next = c->fNextSibling;
    c->fParentNode = c->fPreviousSibling = c->fNextSibling = nullptr;
    Doc()->DestroyTree(c);
    c = next;
  }
}

void TElXMLDOMNode::CheckCanHaveChildren() const {
  if (!CanHaveChildren()) throw EXMLDOMSyntax(SB_XML_ERROR_NO_CHILDREN, "Node can't have child elements.");
}

// The bare append, without checks and without refitting prefixes: cloning and value setting rely
// on that. The child must not be linked anywhere, since its old neighbours would still point at
// it. The index epoch stays as it is, because earlier children keep their positions.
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

// Takes a child out without destroying it; the caller decides what becomes of it. A missing
// neighbour means the child was first or last, so the parent's end pointer moves instead. The
// epoch goes up because later siblings move down by one, which makes a remembered index stale.
void TElXMLDOMNode::Unlink(TElXMLDOMNode* child) {
  TElXMLDOMParentNode& kids = Kids();
  if (child->fPreviousSibling) child->fPreviousSibling->fNextSibling = child->fNextSibling;
  else kids.fFirstChild = child->fNextSibling;
  if (child->fNextSibling) child->fNextSibling->fPreviousSibling = child->fPreviousSibling;
  else kids.fLastChild = child->fPreviousSibling;
  child->fParentNode = child->fPreviousSibling = child->fNextSibling = nullptr;
  --kids.fChildCount;
  ++kids.fChildVersion;
  ++kids.fIndexEpoch;
}

// The checks that do not depend on what kind of node the parent is: same document, no document or
// fragment as the child, no cycle, and no node that is linked already. A node has to be detached
// before it can be placed again. `insert` picks the wording of the message.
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
  bool attrInUse = newChild->GetNodeType() == ATTRIBUTE_NODE &&
                   static_cast<TElXMLDOMAttr*>(newChild)->fInUseBy;
  if (newChild->fParentNode || attrInUse)
    throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY_REUSE, insert ? "Node.InsertBefore -> cannot reuse node"
                                                                       : "Node.AppendChild -> cannot reuse node");
}

// Decides which kinds may stand under this node. A document takes one element and one document
// type at most, so adding either scans the present children. `replaced` is left out of that scan
// because ReplaceChild puts the new node in before the old one goes, and both are there for a
// moment.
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

// Checks run before the first pointer changes, so a refused child leaves the tree as it was.
// Prefixes are refitted after linking because the namespaces in scope depend on the new ancestors.
// A null child is ignored and gives null.
TElXMLDOMNode* TElXMLDOMNode::AppendChild(TElXMLDOMNode* newChild) {
  if (!newChild) return nullptr;
  CheckInsertable(newChild, false);
  CheckCanHaveChildren();
  CheckChildKind(newChild, nullptr, false);
  LinkLastChild(newChild);
  if (newChild->GetNodeType() == ELEMENT_NODE) static_cast<TElXMLDOMElement*>(newChild)->UpdatePrefix(true);
  return newChild;
}

// Appends an element without refitting its prefixes by raising its own flag for the length of the
// call. The flag is lowered on the error path too, or a refused element would skip later updates.
// For nodes other than elements the switch changes nothing.
TElXMLDOMNode* TElXMLDOMNode::AppendChild(TElXMLDOMNode* newChild, bool disablePrefixUpdate) {
  if (!disablePrefixUpdate || !newChild || newChild->GetNodeType() != ELEMENT_NODE) return AppendChild(newChild);
  auto* e = static_cast<TElXMLDOMElement*>(newChild);
  e->SetDisablePrefixUpdate(true);
  try {
    AppendChild(newChild);
  } catch (...) {
    e->SetDisablePrefixUpdate(false);
    throw;
  }
  e->SetDisablePrefixUpdate(false);
  return newChild;
}

TElXMLDOMNode* TElXMLDOMNode::InsertBefore(TElXMLDOMNode* newChild, TElXMLDOMNode* refChild) {
  return InsertBeforeImpl(newChild, refChild, nullptr);
}

// Shared by InsertBefore and ReplaceChild; `replaced` is the node about to go, or null. Without a
// refChild this is an append. The order matters: refChild must be shown to be a child of this node
// before its links are used to place the new one.
TElXMLDOMNode* TElXMLDOMNode::InsertBeforeImpl(TElXMLDOMNode* newChild, TElXMLDOMNode* refChild,
                                               const TElXMLDOMNode* replaced) {
  if (!refChild) return AppendChild(newChild);
  if (!newChild) return nullptr;
  CheckInsertable(newChild, true);
  if (refChild->fParentNode != this) throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY, "Node.InsertBefore");
  CheckCanHaveChildren();
  CheckChildKind(newChild, replaced, true);
  newChild->fParentNode = this;
  newChild->fNextSibling = refChild;
  newChild->fPreviousSibling = refChild->fPreviousSibling;
  TElXMLDOMParentNode& kids = Kids();
  if (refChild->fPreviousSibling) refChild->fPreviousSibling->fNextSibling = newChild;
  else kids.fFirstChild = newChild;
  refChild->fPreviousSibling = newChild;
  ++kids.fChildCount;
  ++kids.fChildVersion;
  // Children from refChild on move up by one, so the remembered index no longer holds.
  ++kids.fIndexEpoch;
  if (newChild->GetNodeType() == ELEMENT_NODE) static_cast<TElXMLDOMElement*>(newChild)->UpdatePrefix(true);
  return newChild;
}

// Removes and destroys: the pointer is dead afterwards, together with the subtree below it. Null
// is ignored, while a child of another node raises an error.
void TElXMLDOMNode::RemoveChild(TElXMLDOMNode* oldChild) {
  if (!oldChild) return;
  if (oldChild->fParentNode != this) throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY, "Node.RemoveChild");
  Unlink(oldChild);
  Doc()->DestroyTree(oldChild);
}

// Inserts first and removes second, so when a check refuses newChild the old child is still in
// place. The old child is destroyed, which is why the new one is returned. With a null oldChild
// the call is a plain append.
TElXMLDOMNode* TElXMLDOMNode::ReplaceChild(TElXMLDOMNode* newChild, TElXMLDOMNode* oldChild) {
  // The document element (or type) may be replaced by another one.
  InsertBeforeImpl(newChild, oldChild, oldChild);
  if (oldChild) RemoveChild(oldChild);
  return newChild;
}

// Searches in document order and stops at the first match by qualified name. The node itself is
// not tested, and with `deep` false the search stays among the direct children.
TElXMLDOMNode* TElXMLDOMNode::FindNode(UStringView nodeName, bool deep) const {
  auto* root = const_cast<TElXMLDOMNode*>(this);
  for (TElXMLDOMNode* n = GetFirstChild(); n; n = XMLNextInSubtree(n, root, deep)) {
    if (n->NameIs(nodeName)) return n;
  }
  return nullptr;
}

// Joins neighbouring text nodes throughout the subtree. The first node of a run survives and the
// others are destroyed, so pointers to those must not be kept. CDATA sections and entity
// references end a run. The walk goes on safely from the survivor because only nodes after it are
// removed.
void TElXMLDOMNode::Normalize() {
  for (TElXMLDOMNode* n = GetFirstChild(); n; n = XMLNextInSubtree(n, this)) {
    if (n->GetNodeType() != TEXT_NODE) continue;
    auto* t = static_cast<TElXMLDOMText*>(n);
    if (!t->fNextSibling || t->fNextSibling->GetNodeType() != TEXT_NODE) continue;
    // The whole run is joined first and set once.
    t->LoadForEdit();
    UString merged(t->Value()), scratch;
    while (t->fNextSibling && t->fNextSibling->GetNodeType() == TEXT_NODE) {
      auto* next = static_cast<TElXMLDOMText*>(t->fNextSibling);
      // The neighbour's text has to be read before RemoveChild destroys the node.
      merged += next->ValueOrReload(scratch);
      t->fParentNode->RemoveChild(next);
    }
    t->SetText(merged);
  }
}

// Uses a work list instead of recursion, so a deep tree cannot exhaust the call stack. Children
// are pushed last to first and taken from the back: for A and B, B is pushed, then A, and A is
// copied first. That keeps document order, since every copy is appended to its parent. Prefixes
// are not refitted, as the copies keep the names of the source.
void TElXMLDOMNode::CloneChildrenInto(TElXMLDOMNode* clone, TElXMLDOMDocument* owner) const {
  // Iterative deep copy: pairs of (source node, parent of its copy).
  std::vector<std::pair<const TElXMLDOMNode*, TElXMLDOMNode*>> work;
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

// Serializes into memory: the writer sends UTF-16 units to a string codec, whose text is returned.
// Flush must come before GetData, or units still held by the writer would be missing. Elements
// override this to take care of namespaces declared outside the subtree.
UString TElXMLDOMNode::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod) {
  Doc()->Parser();
  TElXMLStringCodec codec;
  TElXMLWriter writer(codec, aMethod);
  if (GetNodeType() == DOCUMENT_NODE) writer.WriteDocument(static_cast<TElXMLDOMDocument&>(*this));
  else writer.WriteNode(*this);
  writer.Flush();
  return codec.GetData();
}

// At this level the prefix list has no effect; the override for elements uses it.
UString TElXMLDOMNode::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView) {
  return GetOuterXMLCanonical(aMethod);
}

// ---- character data ----------------------------------------------------------------------

TElXMLDOMCharacterData::~TElXMLDOMCharacterData() {
  if (OwnsText()) delete[] fText;
}

// Replaces the text by a private copy. The length is kept in 32 bits, hence the limit. Empty text
// points at a literal and is marked as not owned, so that the destructor does not free it.
void TElXMLDOMCharacterData::SetText(UStringView value) {
  if (value.size() > UINT32_MAX) throw std::length_error("XML text too long");
  Doc()->NoteArenaText(this, -1);
  const bool wasOwning = OwnsText();
  const char16_t* old = wasOwning ? fText : nullptr;
  if (value.empty()) {
    fText = u"";
    SetFlag(kOwnsText, false);
  } else {
    auto* copy = new char16_t[value.size()];
    std::copy(value.begin(), value.end(), copy);
    fText = copy;
    SetFlag(kOwnsText, true);
  }
  fTextLength = uint32_t(value.size());
  // The old array goes last because value may be a view into it; freeing it earlier would leave
  // the copy reading dead memory.
  delete[] old;
  // A node of the plain pool is visited at the document's end only while it owns its text.
  if ((fStorage & TElXMLDOMNode::kPlainPool) && wasOwning != OwnsText())
    Doc()->NoteOwning(this, OwnsText());
}

void TElXMLDOMCharacterData::ClearText() { SetText(UStringView()); }

// Works on a copy and hands it to SetText, as InsertData and DeleteData do. Every call therefore
// copies the whole text, and many small appends to a long node cost more than a single one with
// the joined text.
void TElXMLDOMCharacterData::AppendData(const UString& arg) {
  LoadForEdit();
  UString v(Value());
  v += arg;
  SetText(v);
}

// Offsets and lengths count UTF-16 units, so a character above U+FFFF takes two. An offset equal
// to the length is accepted and gives an empty string; a length reaching past the end is cut
// there.
UString TElXMLDOMCharacterData::SubstringData(size_t ofs, size_t len) const {
  if (ofs > fTextLength) throw EXMLDOMIndexSize(SB_XML_ERROR_INDEX_SIZE, "CharacterData.SubstringData");
  return UString(Value().substr(ofs, len));
}

void TElXMLDOMCharacterData::InsertData(size_t ofs, const UString& arg) {
  LoadForEdit();
  if (ofs > fTextLength) throw EXMLDOMIndexSize(SB_XML_ERROR_INDEX_SIZE, "CharacterData.InsertData");
  UString v(Value());
  v.insert(ofs, arg);
  SetText(v);
}

void TElXMLDOMCharacterData::DeleteData(size_t ofs, size_t len) {
  LoadForEdit();
  if (ofs > fTextLength) throw EXMLDOMIndexSize(SB_XML_ERROR_INDEX_SIZE, "CharacterData.DeleteData");
  UString v(Value());
  v.erase(ofs, len);
  SetText(v);
}

// Deleting leaves everything before ofs in place, so the same offset is still valid for the
// insertion. Replacing 3 units at offset 2 of "abcdef" by "X" goes through "abf" to "abXf".
void TElXMLDOMCharacterData::ReplaceData(size_t ofs, size_t len, const UString& arg) {
  DeleteData(ofs, len);
  InsertData(ofs, arg);
}

// Keeps the first ofs units here and moves the rest to a new node right after this one: "abcdef"
// split at 2 gives "ab" and "cdef". The tail is copied before SetText cuts it off. Without a
// parent the new node stays unattached, and the caller has to place it.
TElXMLDOMText* TElXMLDOMText::SplitText(size_t ofs) {
  LoadForEdit();
  if (ofs > fTextLength) throw EXMLDOMIndexSize(SB_XML_ERROR_INDEX_SIZE, "Text.SplitText");
  TElXMLDOMText* rest = Doc()->CreateTextNode(UString(Value().substr(ofs)));
  SetText(UString(Value().substr(0, ofs)));
  if (fParentNode) fParentNode->InsertBefore(rest, fNextSibling);
  return rest;
}

// A clone holds its text in memory, read from the input when this node holds none.
TElXMLDOMNode* TElXMLDOMText::CloneNode(bool, TElXMLDOMDocument* owner) const {
  UString scratch;
  return owner->NewNode<TElXMLDOMText>(owner, ValueOrReload(scratch));
}
TElXMLDOMNode* TElXMLDOMCDATASection::CloneNode(bool, TElXMLDOMDocument* owner) const {
  UString scratch;
  return owner->NewNode<TElXMLDOMCDATASection>(owner, ValueOrReload(scratch));
}
TElXMLDOMNode* TElXMLDOMComment::CloneNode(bool, TElXMLDOMDocument* owner) const {
  UString scratch;
  return owner->NewNode<TElXMLDOMComment>(owner, ValueOrReload(scratch));
}
TElXMLDOMEntityReference::TElXMLDOMEntityReference(TElXMLDOMDocument* owner, UStringView name, UStringView value)
    : TElXMLDOMNode(owner), fNodeName(owner->Intern(name)), fNodeValue(owner->Intern(value)) {}

void TElXMLDOMEntityReference::SetNodeValue(const UString& value) { fNodeValue = Doc()->Intern(value); }

TElXMLDOMNode* TElXMLDOMEntityReference::CloneNode(bool, TElXMLDOMDocument* owner) const {
  return owner->NewPlainNode<TElXMLDOMEntityReference>(owner, *fNodeName, *fNodeValue);
}
TElXMLDOMNode* TElXMLDOMProcessingInstruction::CloneNode(bool, TElXMLDOMDocument* owner) const {
  return owner->NewNode<TElXMLDOMProcessingInstruction>(owner, fNodeName, fNodeValue);
}
// Copies the identifiers but not the link to a map, so the copy belongs to no document type until
// it is put in one.
TElXMLDOMNode* TElXMLDOMEntity::CloneNode(bool, TElXMLDOMDocument* owner) const {
  auto* e = owner->NewNode<TElXMLDOMEntity>(owner, fNodeName);
  e->fPublicID = fPublicID;
  e->fSystemID = fSystemID;
  e->fNotationName = fNotationName;
  return e;
}
TElXMLDOMNode* TElXMLDOMNotation::CloneNode(bool, TElXMLDOMDocument* owner) const {
  auto* e = owner->NewNode<TElXMLDOMNotation>(owner, fNodeName);
  e->fPublicID = fPublicID;
  e->fSystemID = fSystemID;
  return e;
}

// ---- document type -----------------------------------------------------------------------

TElXMLDOMDocumentType::TElXMLDOMDocumentType(TElXMLDOMDocument* owner) : TElXMLDOMNode(owner) {}
TElXMLDOMDocumentType::~TElXMLDOMDocumentType() = default;

// Made on first use. Code that merely asks whether there are entities should test fEntities, as
// CloneNode does, so as not to create an empty map.
TElXMLDOMNamedNodeMap* TElXMLDOMDocumentType::GetEntities() {
  if (!fEntities) fEntities = std::make_unique<TElXMLDOMNamedNodeMap>(Doc(), this);
  return fEntities.get();
}

TElXMLDOMNamedNodeMap* TElXMLDOMDocumentType::GetNotations() {
  if (!fNotations) fNotations = std::make_unique<TElXMLDOMNamedNodeMap>(Doc(), this);
  return fNotations.get();
}

// An empty result means either an unknown name or an entity whose text is empty; HasEntity tells
// the two apart.
UString TElXMLDOMDocumentType::LookupEntityByRef(UStringView name) const {
  for (const auto& e : fIntEnts)
    if (e.s1 == name) return e.s2;
  return UString();
}

bool TElXMLDOMDocumentType::HasEntity(UStringView name) const {
  for (const auto& e : fIntEnts)
    if (e.s1 == name) return true;
  return fEntities && fEntities->GetNamedItem(name) != nullptr;
}

// Entities with internal text come first: a name found in fIntEnts gives null even when the map
// also has an item of that name.
const TElXMLDOMEntity* TElXMLDOMDocumentType::FindExternalEntity(UStringView name) const {
  for (const auto& e : fIntEnts)
    if (e.s1 == name) return nullptr;
  return fEntities ? static_cast<const TElXMLDOMEntity*>(fEntities->GetNamedItem(name)) : nullptr;
}

// Works out which kind of identifier applies. A public identifier wins over the stored kind,
// whereas a system identifier counts only when no kind was stored. With both identifiers set the
// answer is Public.
TElXMLDOMDocumentType::TExternalID TElXMLDOMDocumentType::ExternalIDKind() const {
  if (!fPublicID.empty()) return TExternalID::Public;
  if (!fSystemID.empty() && fExternalID == TExternalID::None) return TExternalID::System;
  return fExternalID;
}

// The namespace that a declared default attribute gives to a prefix on elements of this name. In
// an entry, s1 is the element's qualified name, s2 the prefix (empty for the default namespace)
// and s3 the URI. The first entry that fits wins; null means there is none, which differs from an
// entry with an empty URI.
const UString* TElXMLDOMDocumentType::DefaultNamespace(const TElXMLDOMElement& e, UStringView prefix) const {
  for (const auto& d : fNSDefaults)
    if (d.s2 == prefix && e.NameIs(d.s1)) return &d.s3;
  return nullptr;
}

// Copies the declarations and both maps whatever the deep argument says. Copied items go straight
// into the new map without a search for equal names, so their map field has to be set here by
// hand.
TElXMLDOMNode* TElXMLDOMDocumentType::CloneNode(bool, TElXMLDOMDocument* owner) const {
  auto* d = owner->NewNode<TElXMLDOMDocumentType>(owner);
  d->fNodeName = fNodeName;
  d->fPublicID = fPublicID;
  d->fSystemID = fSystemID;
  d->fExternalID = fExternalID;
  d->fInternalSubset = fInternalSubset;
  d->fIntEnts = fIntEnts;
  d->fDefAttrs = fDefAttrs;
  d->fAttrTypes = fAttrTypes;
  d->fNSDefaults = fNSDefaults;
  auto copyMap = [&](const TElXMLDOMNamedNodeMap& from, TElXMLDOMNamedNodeMap* to) {
    for (size_t i = 0; i < from.GetLength(); ++i) {
      TElXMLDOMNode* c = from.GetItem(i)->CloneNode(true, owner);
      *InMapSlot(c) = to;
      to->Append(c);
    }
  };
  if (fEntities) copyMap(*fEntities, d->GetEntities());
  if (fNotations) copyMap(*fNotations, d->GetNotations());
  return d;
}

// ---- named node map ----------------------------------------------------------------------

void TElXMLDOMNamedNodeMap::Append(TElXMLDOMNode* item) {
  if (fItems.fSize == fItems.fCapacity) {
    const size_t capacity = fItems.fCapacity ? size_t(fItems.fCapacity) * 2 : 4;
    TElXMLDOMNode** data = fOwnerDocument->AllocItems(capacity);
    if (fItems.fSize) std::copy(fItems.begin(), fItems.end(), data);
    if (fItems.fData) fOwnerDocument->ReleaseItems(fItems.fData, fItems.fCapacity);
    fItems.fData = data;
    fItems.fCapacity = uint32_t(capacity);
  }
  fItems.fData[fItems.fSize++] = item;
}

// Closes the gap by moving the later items down one place; i must be below the size. The moved
// items keep their old index until Renumber runs.
void TElXMLDOMNamedNodeMap::EraseAt(size_t i) {
  std::copy(fItems.begin() + i + 1, fItems.end(), fItems.begin() + i);
  --fItems.fSize;
}

// Gives the old array back before copying, so `items` must not point into this map's own array.
// The capacity is exactly the number of items, and a later Append has to grow it.
void TElXMLDOMNamedNodeMap::Assign(std::span<TElXMLDOMNode* const> items) {
  ReleaseArray();
  if (items.empty()) return;
  fItems.fData = fOwnerDocument->AllocItems(items.size());
  fItems.fCapacity = uint32_t(items.size());
  std::copy(items.begin(), items.end(), fItems.fData);
  fItems.fSize = uint32_t(items.size());
}

// The items themselves are released with the tree.
void TElXMLDOMNamedNodeMap::ReleaseArray() {
  if (fItems.fData) fOwnerDocument->ReleaseItems(fItems.fData, fItems.fCapacity);
  fItems = Items();
}

void TElXMLDOMNamedNodeMap::RaiseIndexError(size_t index) {
  throw EElXMLError(SB_XML_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (" + std::to_string(index) + ").");
}

// A plain search through the items, as attribute lists tend to be short; null when nothing fits.
TElXMLDOMNode* TElXMLDOMNamedNodeMap::GetNamedItem(UStringView name) const {
  for (auto* n : fItems)
    if (n->NameIs(name)) return n;
  return nullptr;
}

TElXMLDOMNode* TElXMLDOMNamedNodeMap::GetNamedItemNS(UStringView nsURI, UStringView localName) const {
  for (auto* n : fItems)
    if (n->GetNamespaceURI() == nsURI && n->GetLocalName() == localName) return n;
  return nullptr;
}

void TElXMLDOMNamedNodeMap::Renumber(size_t from) {
  for (size_t i = from; i < fItems.size(); ++i) SetIndex(fItems[i], i);
}

void TElXMLDOMNamedNodeMap::SetIndex(TElXMLDOMNode* item, size_t i) {
  if (item->GetNodeType() == ATTRIBUTE_NODE) static_cast<TElXMLDOMAttr*>(item)->fIndex = int32_t(i);
}

// Takes an item out and leaves it alive, owned by the caller. From a, b, c, taking index 1 moves c
// into slot 1 and changes its stored index from 2 to 1. Release then clears the item's own link to
// the map, without which it would be refused elsewhere as in use.
TElXMLDOMNode* TElXMLDOMNamedNodeMap::TakeAt(size_t i) {
  TElXMLDOMNode* n = fItems[i];
  EraseAt(i);
  Renumber(i);
  Release(n);
  return n;
}

bool TElXMLDOMNamedNodeMap::Take(TElXMLDOMNode* item) {
  auto it = std::find(fItems.begin(), fItems.end(), item);
  if (it == fItems.end()) return false;
  TakeAt(size_t(it - fItems.begin()));
  return true;
}

void TElXMLDOMNamedNodeMap::Adopt(TElXMLDOMNode* item) {
  if (item->GetNodeType() == ATTRIBUTE_NODE && fOwnerNode && fOwnerNode->GetNodeType() == ELEMENT_NODE)
    static_cast<TElXMLDOMAttr*>(item)->fInUseBy = static_cast<TElXMLDOMElement*>(fOwnerNode);
}

// Resets what an item records about its holder, so that it can be placed elsewhere. It touches
// neither the array nor the item's memory.
void TElXMLDOMNamedNodeMap::Release(TElXMLDOMNode* item) {
  SetIndex(item, 0);
  if (TElXMLDOMNamedNodeMap** inMap = TElXMLDOMNode::InMapSlot(item)) *inMap = nullptr;
  if (item->GetNodeType() == ATTRIBUTE_NODE) {
    auto* a = static_cast<TElXMLDOMAttr*>(item);
    a->fInUseBy = nullptr;
    a->SetFlag(TElXMLDOMNode::kInOwnerMap, false);
  }
}

// Adds an item or replaces the one it matches, and returns the replaced item, detached and still
// alive, for the caller to keep or destroy. Null means that nothing was replaced. Checks come
// before changes, so an error leaves the map as it was.
TElXMLDOMNode* TElXMLDOMNamedNodeMap::SetNamedItemImpl(TElXMLDOMNode* arg, bool ns, const char* what) {
  if (!arg) return nullptr;
  if (arg->GetOwnerDocument() != fOwnerDocument) throw EXMLDOMWrongDocument(SB_XML_ERROR_WRONG_DOCUMENT, what);
  TElXMLDOMAttr* attr = arg->GetNodeType() == ATTRIBUTE_NODE ? static_cast<TElXMLDOMAttr*>(arg) : nullptr;
  // Every reader of an element's map takes its items for attributes, and a document type's
  // maps hold its entities and notations.
  const bool forElement = fOwnerNode && fOwnerNode->GetNodeType() == ELEMENT_NODE;
  const int kind = arg->GetNodeType();
  if (forElement ? !attr : (kind != ENTITY_NODE && kind != NOTATION_NODE))
    throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY, what);
  if (attr && attr->fInUseBy) throw EXMLDOMInUseAttribute(SB_XML_ERROR_HIERARCHY_REUSE, what);
  // For anything but an attribute this is not null, because the kind check above let only entities
  // and notations through; the assignments through inMap below rely on it. Setting an entity or
  // notation that is in this map already does nothing.
  TElXMLDOMNamedNodeMap** inMap = attr ? nullptr : TElXMLDOMNode::InMapSlot(arg);
  if (inMap && *inMap == this) return nullptr;
  if (inMap && *inMap) throw EXMLDOMInUseAttribute(SB_XML_ERROR_HIERARCHY_REUSE, what);
  for (size_t i = 0; i < fItems.size(); ++i) {
    TElXMLDOMNode* old = fItems[i];
    bool match;
    if (!ns) {
      match = old->NameIs(arg->GetNodeName());
    } else {
      UString ons = old->GetNamespaceURI(), ans = arg->GetNamespaceURI();
      // With namespaces, equal local names match when both have the same non-empty URI, or else
      // when the prefixes agree. The second case covers items without a namespace and those whose
      // URI has not been set yet.
      match = old->GetLocalName() == arg->GetLocalName() &&
              ((ons == ans && !ons.empty()) || old->GetPrefix() == arg->GetPrefix());
    }
    if (match) {
      // The new item takes the old one's slot, so positions of the others do not change.
      Put(i, arg);
      Release(old);
      SetIndex(arg, i);
      if (attr) attr->SetFlag(TElXMLDOMNode::kInOwnerMap, true);
      else *inMap = this;
      Adopt(arg);
      return old;
    }
  }
  Append(arg);
  SetIndex(arg, fItems.size() - 1);
  if (attr) attr->SetFlag(TElXMLDOMNode::kInOwnerMap, true);
  else *inMap = this;
  Adopt(arg);
  return nullptr;
}

TElXMLDOMNode* TElXMLDOMNamedNodeMap::SetNamedItem(TElXMLDOMNode* arg) {
  return SetNamedItemImpl(arg, false, "NamedNodeMap.SetNamedItem");
}

TElXMLDOMNode* TElXMLDOMNamedNodeMap::SetNamedItemNS(TElXMLDOMNode* arg) {
  return SetNamedItemImpl(arg, true, "NamedNodeMap.SetNamedItemNS");
}

// Hands the item over to the caller without destroying it. A missing name raises an error, unlike
// TElXMLDOMElement::RemoveAttribute, which ignores it.
TElXMLDOMNode* TElXMLDOMNamedNodeMap::RemoveNamedItem(UStringView name) {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i]->NameIs(name)) return TakeAt(i);
  throw EXMLDOMNotFound(SB_XML_ERROR_NOT_FOUND, "NamedNodeMap.RemoveNamedItem");
}

TElXMLDOMNode* TElXMLDOMNamedNodeMap::RemoveNamedItemNS(UStringView nsURI, UStringView localName) {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i]->GetNamespaceURI() == nsURI && fItems[i]->GetLocalName() == localName) return TakeAt(i);
  throw EXMLDOMNotFound(SB_XML_ERROR_NOT_FOUND, "NamedNodeMap.RemoveNamedItemNS");
}

// The pointers are copied out first because ReleaseArray gives their array back. After that the
// map is already empty while its items are detached and destroyed.
void TElXMLDOMNamedNodeMap::Clear() {
  const std::vector<TElXMLDOMNode*> items(fItems.begin(), fItems.end());
  ReleaseArray();
  for (auto* n : items) {
    Release(n);
    fOwnerDocument->DestroyTree(n);
  }
}

// ---- attributes --------------------------------------------------------------------------

TElXMLDOMAttr::TElXMLDOMAttr(TElXMLDOMDocument* owner, const UString* nsURI, const UString* prefix,
                             const UString* localName)
    : TElXMLDOMParentNode(owner), fNamespaceURI(nsURI), fNodeName(localName), fPrefix(prefix) {
  // Namespace lookups return at once while this count is zero, so no declaration may be created
  // without raising it. A count that is too high merely costs a walk up the tree.
  if (*prefix == u"xmlns") ++owner->fNSDeclCount;
}

UString TElXMLDOMAttr::GetNodeName() const { return QualifiedName(*fPrefix, *fNodeName); }

bool TElXMLDOMAttr::NameIs(UStringView q) const { return QualifiedNameIs(*fPrefix, *fNodeName, q); }

bool TElXMLDOMAttr::IsNamespaceDecl() const { return *fPrefix == u"xmlns"; }

void TElXMLDOMAttr::SetNamespaceURI(UStringView uri) { fNamespaceURI = Doc()->Intern(uri); }
void TElXMLDOMAttr::SetPrefix(UStringView prefix) {
  fPrefix = Doc()->Intern(prefix);
  if (prefix == u"xmlns") ++Doc()->fNSDeclCount;
}

// Being in use and being reported here are two things: fInUseBy is set for attributes added by
// either route, but the element is returned only with kInOwnerMap set, which SetNamedItemImpl does
// and AppendAttr does not.
TElXMLDOMElement* TElXMLDOMAttr::GetOwnerElement() const { return Flag(kInOwnerMap) ? fInUseBy : nullptr; }

// Turns an attribute's inline value into a text child for code that needs real nodes. It must be
// called on an attribute whose value is inline, since the cast is unchecked. The text node takes
// the pointer and length before DropInlineValue clears them.
void TElXMLDOMNode::MakeValueNode() const {
  auto* a = static_cast<TElXMLDOMAttr*>(const_cast<TElXMLDOMNode*>(this));
  TElXMLDOMDocument* doc = Doc();
  TElXMLDOMText* t = doc->NewPlainNode<TElXMLDOMText>(doc, TElXMLDOMCharacterData::ArenaText{a->fInlineText, a->fInlineLength});
  a->DropInlineValue();
  a->LinkLastChild(t);
}

// Keeps the pointer without copying, so the characters must outlive the inline value. An inline
// value and a list of children are two forms of the same thing, and an attribute uses one at a
// time.
void TElXMLDOMAttr::SetInlineValue(const char16_t* text, uint32_t length) {
  fInlineText = text;
  fInlineLength = length;
  SetFlag(kInlineValue, true);
  Doc()->NoteArenaText(1);
}

// Does nothing when the value is not inline, which lets SetNodeValue call it freely without
// lowering the document's count twice.
void TElXMLDOMAttr::DropInlineValue() {
  if (!Flag(kInlineValue)) return;
  SetFlag(kInlineValue, false);
  fInlineText = nullptr;
  fInlineLength = 0;
  Doc()->NoteArenaText(-1);
}

// Reads the value from whichever form it has: inline text, a single text child, or a mix of text
// and references. The first two are shortcuts for common cases. In the mixed form, "a", a
// reference "amp" and "b" give "a&b".
UString TElXMLDOMAttr::GetNodeValue() const {
  if (Flag(kInlineValue)) return UString(fInlineText, fInlineLength);
  if (fFirstChild && !fFirstChild->fNextSibling && fFirstChild->GetNodeType() == TEXT_NODE)
    return UString(static_cast<TElXMLDOMText*>(fFirstChild)->Value());
  UString out;
  for (TElXMLDOMNode* c = fFirstChild; c; c = c->fNextSibling) {
    if (c->GetNodeType() == ENTITY_REFERENCE_NODE) AppendResolvedReference(out, static_cast<TElXMLDOMEntityReference*>(c)->Value());
    else out += c->GetNodeValue();
  }
  return out;
}

// The value is taken literally and becomes one text child; an ampersand in it starts no reference.
// Even an empty value gets its child. Setting a value also marks the attribute as specified.
void TElXMLDOMAttr::SetNodeValue(const UString& value) {
  SetFlag(kSpecified, true);
  DropInlineValue();
  ClearChilds();
  LinkLastChild(Doc()->NewNode<TElXMLDOMText>(Doc(), value));
}

// Names are interned again because the copy may belong to another document. Without `deep` the
// copy has its name, quote and specified flag but no value.
TElXMLDOMNode* TElXMLDOMAttr::CloneNode(bool deep, TElXMLDOMDocument* owner) const {
  auto* a = owner->NewNode<TElXMLDOMAttr>(owner, owner->Intern(*fNamespaceURI), owner->Intern(*fPrefix),
                                          owner->Intern(*fNodeName));
  a->SetQuote(GetQuote());
  a->SetFlag(kSpecified, GetSpecified());
  // Inline text lies in this document's arena: the copy's node holds its own.
  if (deep && Flag(kInlineValue))
    a->LinkLastChild(owner->NewNode<TElXMLDOMText>(owner, UStringView(fInlineText, fInlineLength)));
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
  if (fAttributes) Doc()->DropAttrMap(fAttributes);
}

// Creates the map on first need, so elements without attributes carry none. Reading code goes
// through AttrItems instead and does not create a map.
TElXMLDOMNamedNodeMap& TElXMLDOMElement::AttrMap() {
  if (!fAttributes) fAttributes = Doc()->NewAttrMap(this);
  return *fAttributes;
}

const TElXMLDOMNamedNodeMap TElXMLDOMElement::kNoAttributes(nullptr, nullptr);

UString TElXMLDOMElement::GetNodeName() const { return QualifiedName(*fPrefix, *fNodeName); }

bool TElXMLDOMElement::NameIs(UStringView q) const { return QualifiedNameIs(*fPrefix, *fNodeName, q); }

void TElXMLDOMElement::SetNamespaceURI(UStringView uri) { fNamespaceURI = Doc()->Intern(uri); }
void TElXMLDOMElement::SetPrefix(UStringView prefix) { fPrefix = Doc()->Intern(prefix); }

// Attributes are copied with their values even when `deep` is false. If copying the children
// fails, the partial copy is destroyed before the error goes on, since no caller has a pointer to
// it.
TElXMLDOMNode* TElXMLDOMElement::CloneNode(bool deep, TElXMLDOMDocument* owner) const {
  auto* e = owner->NewPlainNode<TElXMLDOMElement>(owner, owner->Intern(*fNamespaceURI), owner->Intern(*fPrefix),
                                                  owner->Intern(*fNodeName));
  for (auto* a : AttrItems()) e->AppendAttr(static_cast<TElXMLDOMAttr*>(a->CloneNode(true, owner)));
  if (deep) {
    try {
      CloneChildrenInto(e, owner);
    } catch (...) {
      owner->DestroyTree(e);
      throw;
    }
  }
  return e;
}

// Adds without looking for an attribute of the same name, so callers have to rule that out first.
// The index is the size before the append: the third attribute gets 2.
void TElXMLDOMElement::AppendAttr(TElXMLDOMAttr* attr) {
  TElXMLDOMNamedNodeMap& map = AttrMap();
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
    if (*a->fNamespaceURI == nsURI && *a->fNodeName == localName) return a;
  }
  return nullptr;
}

UString TElXMLDOMElement::GetAttributeNS(UStringView nsURI, UStringView localName) const {
  TElXMLDOMAttr* a = GetAttributeNodeNS(nsURI, localName);
  return a ? a->GetNodeValue() : UString();
}

// Names with a colon go to SetAttributeNS with the URI their prefix has here. For "xmlns:a" that
// URI is empty, because GetCurrentNSURI gives none for "xmlns", and so a declaration is stored
// without a namespace. A plain name matches only attributes that have no namespace.
void TElXMLDOMElement::SetAttribute(UStringView name, const UString& value) {
  if (name == u"xmlns") {
    SetAttributeNS(u"", u"xmlns", value);
    return;
  }
  size_t colon = name.find(u':');
  if (colon != UStringView::npos) {
    SetAttributeNS(GetCurrentNSURI(name.substr(0, colon)), name, value);
    return;
  }
  for (auto* n : AttrItems()) {
    auto* a = static_cast<TElXMLDOMAttr*>(n);
    if (a->fNamespaceURI->empty() && a->NameIs(name)) {
      a->SetNodeValue(value);
      return;
    }
  }
  if (name.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "SetAttribute w/ empty name");
  auto* a = Doc()->NewNode<TElXMLDOMAttr>(Doc(), TElXMLDOMDocument::EmptyName(), TElXMLDOMDocument::EmptyName(),
                                          Doc()->Intern(name));
  a->SetNodeValue(value);
  AppendAttr(a);
}

// Sets the attribute with this URI and qualified name, or adds it. An empty local part is accepted
// only for a default namespace declaration.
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
    if (*found->fPrefix == u"xmlns" && found->fNodeName->empty()) fNamespaceURI = Doc()->Intern(value);
  } else {
    size_t colon = qualifiedName.find(u':');
    UStringView prefix = colon == UStringView::npos ? UStringView() : qualifiedName.substr(0, colon);
    UStringView local = colon == UStringView::npos ? qualifiedName : qualifiedName.substr(colon + 1);
    if (prefix.empty() && local == u"xmlns") {
      prefix = u"xmlns";
      local = UStringView();
    }
    if (local.empty() && prefix != u"xmlns") throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "SetAttributeNS w/ empty name");
    auto* a = Doc()->NewNode<TElXMLDOMAttr>(Doc(), Doc()->Intern(nsURI), Doc()->Intern(prefix), Doc()->Intern(local));
    a->SetNodeValue(value);
    AppendAttr(a);
    if (prefix == u"xmlns" && local.empty() && fNamespaceURI->empty()) fNamespaceURI = Doc()->Intern(value);
  }
  // A declaration set here can change what prefixes mean in the whole subtree, so names below are
  // refitted as well.
  UpdatePrefix(true);
}

// Destroys the attribute; a name that is not there is ignored. A match proves that the items came
// from fAttributes, so the pointer is not null at that point.
void TElXMLDOMElement::RemoveAttribute(UStringView name) {
  auto& items = AttrItems();
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i]->NameIs(name)) {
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

// Shared by both SetAttributeNode forms. It returns the attribute that was replaced, detached and
// now the caller's, or null. Passing an attribute this element already holds changes nothing,
// whereas one held by another element is refused.
TElXMLDOMAttr* TElXMLDOMElement::PlaceAttributeNode(TElXMLDOMAttr* newAttr, bool ns, const char* what) {
  if (!newAttr) return nullptr;
  if (newAttr->GetOwnerDocument() != Doc()) throw EXMLDOMWrongDocument(SB_XML_ERROR_WRONG_DOCUMENT, what);
  if (newAttr->fInUseBy == this) return nullptr;
  // An attribute belongs to one element; sharing it would free it twice.
  if (newAttr->fInUseBy) throw EXMLDOMInUseAttribute(SB_XML_ERROR_HIERARCHY_REUSE, what);
  TElXMLDOMNamedNodeMap& map = AttrMap();
  TElXMLDOMAttr* old = FindReplaced(map.fItems, newAttr, ns);
  if (old) {
    // The slot has to be read before Release, which sets the old attribute's index to 0.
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
  return oldAttr && fAttributes && fAttributes->Take(oldAttr) ? oldAttr : nullptr;
}

// Finds the URI bound to a prefix by walking up through the elements; the nearest declaration
// wins. An empty prefix asks for the default namespace. If p is bound to "u1" outside and "u2"
// inside, the inner element gets "u2". An empty declaration ends the search with an empty result,
// which is how a binding is undone. Prefix "xml" falls back to its fixed URI.
UString TElXMLDOMElement::GetCurrentNSURI(UStringView prefix) const {
  if (prefix == u"xmlns") return UString();
  const TElXMLDOMDocumentType* defaults = xmlinternal::NamespaceDefaultsOf(Doc());
  if (Doc()->fNSDeclCount == 0 && !defaults) return prefix == u"xml" ? UString(kXMLNamespaceURI) : UString();
  auto bound = [prefix](UString v) { return v.empty() && prefix == u"xml" ? UString(kXMLNamespaceURI) : v; };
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

// The reverse lookup: a prefix that leads to uri from this element, or null. allowDefault permits
// the empty prefix, which is right for elements but not for attributes, since the default
// namespace does not apply to them.
const UString* TElXMLDOMElement::FindDeclaredPrefix(const UString& uri, bool allowDefault) const {
  const TElXMLDOMDocumentType* defaults = xmlinternal::NamespaceDefaultsOf(Doc());
  if (Doc()->fNSDeclCount == 0 && !defaults) return nullptr;
  for (const TElXMLDOMNode* n = this; n && n->GetNodeType() == ELEMENT_NODE; n = n->GetParentNode()) {
    const auto* e = static_cast<const TElXMLDOMElement*>(n);
    for (auto* item : e->AttrItems()) {
      auto* a = static_cast<const TElXMLDOMAttr*>(item);
      if (*a->fPrefix != u"xmlns") continue;
      if (!allowDefault && a->fNodeName->empty()) continue;
      // A matching declaration further up may be hidden by a nearer one. If p means "u1" outside
      // and "u2" here, a search for "u1" meets the outer declaration, but the second test sees
      // "u2" and moves on.
      if (a->GetNodeValue() == uri && GetCurrentNSURI(*a->fNodeName) == uri) return a->fNodeName;
    }
    if (!defaults) continue;
    for (const auto& d : defaults->fNSDefaults)
      if ((allowDefault || !d.s2.empty()) && d.s3 == uri && e->NameIs(d.s1) && GetCurrentNSURI(d.s2) == uri)
        return &d.s2;
  }
  return nullptr;
}

// Makes names fit the declarations in scope without adding any. An element with no URI, or one its
// prefix already gives, takes the URI in scope. Otherwise the URI stays and the prefix changes:
// p:x in "u1", moved to where only q means "u1", becomes q:x. If nothing in scope fits, the name
// stays as it is and SetAbsentNS can declare it.
void TElXMLDOMElement::UpdatePrefixOne() {
  UString current = GetCurrentNSURI(*fPrefix);
  if (fNamespaceURI->empty() || *fNamespaceURI == current) {
    fNamespaceURI = Doc()->Intern(current);
  } else if (GetCurrentNSURI(u"") == *fNamespaceURI) {
    fPrefix = TElXMLDOMDocument::EmptyName();
  } else if (const UString* p = FindDeclaredPrefix(*fNamespaceURI, true)) {
    fPrefix = Doc()->Intern(*p);
  }
  for (auto* item : AttrItems()) {
    auto* a = static_cast<TElXMLDOMAttr*>(item);
    if (*a->fPrefix == u"xmlns") continue;
    UString c = a->fPrefix->empty() ? UString() : GetCurrentNSURI(*a->fPrefix);
    if (a->fNamespaceURI->empty() || *a->fNamespaceURI == c) {
      a->fNamespaceURI = Doc()->Intern(c);
    } else if (const UString* p = FindDeclaredPrefix(*a->fNamespaceURI, false)) {
      a->fPrefix = Doc()->Intern(*p);
    }
  }
}

// Refits this element and, if asked, the elements below it. An element with updates disabled is
// skipped together with its subtree, and so is this one.
void TElXMLDOMElement::UpdatePrefix(bool recursive) {
  if (GetDisablePrefixUpdate()) return;
  UpdatePrefixOne();
  if (!recursive) return;
  TElXMLDOMNode* n = fFirstChild;
  while (n) {
    bool descend = false;
    if (n->GetNodeType() == ELEMENT_NODE) {
      auto* e = static_cast<TElXMLDOMElement*>(n);
      if (!e->GetDisablePrefixUpdate()) {
        e->UpdatePrefixOne();
        descend = true;
      }
    }
    n = XMLNextInSubtree(n, this, descend);
  }
}

namespace {
// The first of "ns1", "ns2", ... that is bound nowhere at element (canonical output picks the same).
UString UnusedPrefix(const TElXMLDOMElement& element) {
  for (int k = 1;; ++k) {
    UString p = u"ns" + IntToUString(k);
    // The second test catches a prefix declared here with an empty value: it reads as unbound, yet
    // a second declaration of that name would clash.
    if (element.GetCurrentNSURI(p).empty() && !element.HasAttribute(u"xmlns:" + p)) return p;
  }
}
}  // namespace

// Adds the declarations the tree needs to be written out correctly: for an element's own prefix,
// for prefixes of attributes, and for attributes that have a namespace but no prefix. This changes
// the tree. The walk goes from parent to child, so a declaration added above already serves the
// elements below.
void TElXMLDOMElement::SetAbsentNS(bool recursive) {
  TElXMLDOMNode* n = this;
  while (n) {
    bool descend = false;
    if (n->GetNodeType() == ELEMENT_NODE) {
      auto* e = static_cast<TElXMLDOMElement*>(n);
      descend = true;
      // Copies, not references: SetAttributeNS refits names, which may change the very fields
      // these come from.
      const UString prefix = *e->fPrefix;
      const UString ns = *e->fNamespaceURI;
      if (e->GetCurrentNSURI(prefix) != ns) e->SetAttributeNS(u"", u"xmlns:" + prefix, ns);
      // Missing prefixes are gathered first and declared afterwards, because adding an attribute
      // changes the list being walked.
      std::vector<std::pair<UString, UString>> needed;
      for (auto* item : e->AttrItems()) {
        auto* a = static_cast<TElXMLDOMAttr*>(item);
        if (a->fPrefix->empty() || *a->fPrefix == u"xmlns") continue;
        if (e->GetCurrentNSURI(*a->fPrefix) == *a->fNamespaceURI) continue;
        if (e->HasAttribute(u"xmlns:" + *a->fPrefix)) continue;
        needed.emplace_back(*a->fPrefix, *a->fNamespaceURI);
      }
      // Two attributes may share a missing prefix and be gathered twice. The test is repeated so
      // that the second finds the declaration made for the first.
      for (auto& [p, uri] : needed)
        if (!e->HasAttribute(u"xmlns:" + p)) e->SetAttributeNS(u"", u"xmlns:" + p, uri);
      // An attribute in a namespace needs a prefix (the default namespace never applies to
      // attributes): one declared for its namespace, or a new one declared here.
      // By index: a declaration added here joins the list.
      for (size_t i = 0; i < e->AttrItems().size(); ++i) {
        auto* a = static_cast<TElXMLDOMAttr*>(e->AttrItems()[i]);
        if (!a->fPrefix->empty() || a->fNamespaceURI->empty() || *a->fNodeName == u"xmlns" ||
            *a->fNamespaceURI == kXMLNSNamespaceURI)
          continue;
        if (*a->fNamespaceURI == kXMLNamespaceURI) {
          a->fPrefix = Doc()->Intern(u"xml");
          continue;
        }
        const UString* p = e->FindDeclaredPrefix(*a->fNamespaceURI, false);
        if (!p) {
          UString fresh = UnusedPrefix(*e);
          e->SetAttributeNS(u"", u"xmlns:" + fresh, *a->fNamespaceURI);
          p = Doc()->Intern(fresh);
        }
        a->fPrefix = p;
      }
    }
    if (!recursive) break;
    n = n == this ? (descend ? fFirstChild : nullptr) : XMLNextInSubtree(n, this, descend);
  }
}

// The old children are destroyed, and markup characters in value become entity references instead
// of being parsed; SetInnerXML is the one that parses.
void TElXMLDOMElement::SetTextContent(const UString& value) {
  ClearChilds();
  InsertTextNodes(this, value, nullptr);
}

// Collects the text below this element and puts separator where a child element starts and again
// where it ends. With "|", text "a", a child holding "c", then "d" give "a|c|d"; a childless
// element in between gives "a||d". Comments and processing instructions add nothing.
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
        out += static_cast<const TElXMLDOMCharacterData*>(n)->ValueOrReload(scratch);
        break;
      }
      case ENTITY_REFERENCE_NODE: AppendResolvedReference(out, static_cast<const TElXMLDOMEntityReference*>(n)->Value()); break;
      case ELEMENT_NODE:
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
    // Climbs until a node with a next sibling turns up, writing the closing separator for each
    // child element left behind. Reaching the root ends the walk and writes none for the root
    // itself.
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
  writer.Flush();
  return codec.GetData();
}

// The old children are gone before parsing starts, so an error from LoadFragment does not bring
// them back. An empty value just clears the element.
void TElXMLDOMElement::SetInnerXML(const UString& value) {
  ClearChilds();
  if (value.empty()) return;
  Doc()->Parser()->LoadFragment(value, this);
}

// The list covers direct children, since TElXMLDOMNodeList walks only siblings. It compares the
// filter with local names, and "*" accepts any. The caller owns the list, which must not be used
// after this element is destroyed.
std::unique_ptr<TElXMLDOMNodeList> TElXMLDOMElement::GetElementsByTagName(const UString& name) {
  return std::make_unique<TElXMLDOMNodeList>(this, name, false);
}

std::unique_ptr<TElXMLDOMNodeList> TElXMLDOMElement::GetElementsByTagNameNS(const UString& nsURI, const UString& name) {
  return std::make_unique<TElXMLDOMNodeList>(this, nsURI, name, false);
}

UString TElXMLDOMElement::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod) {
  return GetOuterXMLCanonical(aMethod, static_cast<TElXMLDOMNode*>(nullptr));
}

// Picks the way to serialize. Without canonicalization, or with the minimal form, missing
// namespace declarations are first written into the tree itself, so the call may add attributes.
// The other methods go to the canonicalizer. Exclusive ones pass through the overload with a
// prefix list, which sends the rest back here; as the two test opposite conditions, they cannot
// call each other forever.
UString TElXMLDOMElement::GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, TElXMLDOMNode* referenceNode) {
  if (aMethod == xcmExclCanon || aMethod == xcmExclCanonComment)
    return GetOuterXMLCanonical(aMethod, UStringView(), referenceNode);
  if (aMethod == xcmNone || aMethod == xcmMinCanon) {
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
  if (aMethod != xcmExclCanon && aMethod != xcmExclCanonComment) return GetOuterXMLCanonical(aMethod, referenceNode);
  return XMLCanonicalizeInContext(*this, aMethod, inclNSPrefixList, referenceNode);
}

// ---- node lists --------------------------------------------------------------------------

TElXMLDOMNodeList::TElXMLDOMNodeList(TElXMLDOMNode* aNode, bool aOwnNode)
    : fNode(aNode), fNamespaceURI(u"*"), fFilter(u"*"), fFiltered(false), fOwnNode(aOwnNode) {}

// A filter of "*" counts as no filter, which lets Sync take the parent's child count instead of
// walking the children.
TElXMLDOMNodeList::TElXMLDOMNodeList(TElXMLDOMNode* aNode, UString aFilter, bool aOwnNode)
    : fNode(aNode), fNamespaceURI(u"*"), fFilter(std::move(aFilter)), fOwnNode(aOwnNode) {
  fFiltered = fFilter != u"*";
}

TElXMLDOMNodeList::TElXMLDOMNodeList(TElXMLDOMNode* aNode, UString aNSURI, UString aFilter, bool aOwnNode)
    : fNode(aNode), fNamespaceURI(std::move(aNSURI)), fFilter(std::move(aFilter)), fOwnNode(aOwnNode) {
  fFiltered = fFilter != u"*" || fNamespaceURI != u"*";
}

// An owning list destroys the node it lists, not just itself.
TElXMLDOMNodeList::~TElXMLDOMNodeList() {
  if (fOwnNode && fNode) DestroyAnywhere(fNode);
}

bool TElXMLDOMNodeList::Passes(const TElXMLDOMNode* n) const {
  if (!fFiltered) return true;
  return (fNamespaceURI == u"*" || fNamespaceURI == n->GetNamespaceURI()) &&
         (fFilter == u"*" || fFilter == n->GetLocalName());
}

// Brings count and cursor up to date when children were added or removed since the last call. The
// cursor must be dropped then, because its node may have been destroyed. Both public readers call
// this first.
void TElXMLDOMNodeList::Sync() {
  if (fVersion == fNode->ChildVersion()) return;
  fVersion = fNode->ChildVersion();
  fCursorIndex = 0;
  fCursorNode = nullptr;
  if (!fFiltered) {
    fCount = fNode->GetChildCount();
    return;
  }
  fCount = 0;
  for (TElXMLDOMNode* c = fNode->GetFirstChild(); c; c = c->GetNextSibling())
    if (Passes(c)) ++fCount;
}

size_t TElXMLDOMNodeList::GetLength() {
  Sync();
  return fCount;
}

// Remembers where it ended, so a loop over rising indexes takes one step per call. Positions count
// only nodes that pass the filter. With 100 children and the cursor at 60, item 70 is 10 steps
// from the cursor, 70 from the start and 29 from the end, so the walk starts at the cursor. An
// index past the end gives null.
TElXMLDOMNode* TElXMLDOMNodeList::GetItem(size_t index) {
  Sync();
  if (index >= fCount) return nullptr;
  // Walk from whichever known point is nearest: the cursor, the first or the last child.
  size_t i = 0;
  TElXMLDOMNode* n = nullptr;
  size_t fromStart = index, fromEnd = fCount - 1 - index;
  size_t fromCursor = fCursorNode ? (index > fCursorIndex ? index - fCursorIndex : fCursorIndex - index) : SIZE_MAX;
  if (fromCursor <= fromStart && fromCursor <= fromEnd) {
    i = fCursorIndex;
    n = fCursorNode;
  } else if (fromStart <= fromEnd) {
    n = fNode->GetFirstChild();
    while (n && !Passes(n)) n = n->GetNextSibling();
  } else {
    i = fCount - 1;
    n = fNode->GetLastChild();
    while (n && !Passes(n)) n = n->GetPreviousSibling();
  }
  while (n && i < index) {
    n = n->GetNextSibling();
    while (n && !Passes(n)) n = n->GetNextSibling();
    ++i;
  }
  while (n && i > index) {
    n = n->GetPreviousSibling();
    while (n && !Passes(n)) n = n->GetPreviousSibling();
    --i;
  }
  fCursorIndex = i;
  fCursorNode = n;
  return n;
}

// ---- node sets ---------------------------------------------------------------------------

TElXMLNodeSet::TElXMLNodeSet(TElXMLDOMNodeList& list) : FOwnNodes(true) {
  for (size_t i = 0; i < list.GetLength(); ++i) FNodes.push_back(list.GetItem(i)->CloneNode(true));
}

// Destroying goes through each node's document, so an owning set has to go before the documents of
// its nodes. Such a set must not hold a node twice, as it would be destroyed twice.
TElXMLNodeSet::~TElXMLNodeSet() {
  if (FOwnNodes)
    for (auto* n : FNodes) Destroy(n);
}

void TElXMLNodeSet::Destroy(TElXMLDOMNode* node) { DestroyAnywhere(node); }

// Returns the new position, or -1 for null, which is not stored. Duplicates are not looked for.
int TElXMLNodeSet::Add(TElXMLDOMNode* aNode) {
  if (!aNode) return -1;
  FNodes.push_back(aNode);
  return int(FNodes.size() - 1);
}

// An index equal to the size appends; anything larger raises an error.
void TElXMLNodeSet::Insert(size_t index, TElXMLDOMNode* aNode) {
  if (index > FNodes.size())
    throw EElXMLError(SB_XML_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (" + std::to_string(index) + ").");
  FNodes.insert(FNodes.begin() + std::ptrdiff_t(index), aNode);
}

// The entry leaves the list before its node is destroyed, so the set does not hold a dead pointer.
// A set that does not own its nodes just forgets the entry.
void TElXMLNodeSet::Delete(size_t index) {
  if (index >= FNodes.size())
    throw EElXMLError(SB_XML_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (" + std::to_string(index) + ").");
  TElXMLDOMNode* n = FNodes[index];
  FNodes.erase(FNodes.begin() + std::ptrdiff_t(index));
  if (FOwnNodes) Destroy(n);
}

void TElXMLNodeSet::Clear() {
  std::vector<TElXMLDOMNode*> nodes;
  nodes.swap(FNodes);
  if (FOwnNodes)
    for (auto* n : nodes) Destroy(n);
}

TElXMLDOMNode* TElXMLNodeSet::GetNode(size_t index) const {
  if (index >= FNodes.size())
    throw EElXMLError(SB_XML_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (" + std::to_string(index) + ").");
  return FNodes[index];
}

int TElXMLNodeSet::IndexOf(const TElXMLDOMNode* node) const {
  auto it = std::find(FNodes.begin(), FNodes.end(), node);
  return it == FNodes.end() ? -1 : int(it - FNodes.begin());
}

// The next node in document order within root's subtree, or null at the end. With `descend` false
// the children of n are skipped. If root holds a and c, and a holds b, the walk from b climbs to a
// and goes on to c. The node must lie in root's subtree, since the climb stops only at root or at
// a node with a next sibling.
const TElXMLDOMNode* XMLNextInSubtree(const TElXMLDOMNode* n, const TElXMLDOMNode* root, bool descend) {
  if (descend && n->GetFirstChild()) return n->GetFirstChild();
  while (n != root && !n->GetNextSibling()) n = n->GetParentNode();
  if (n == root) return nullptr;
  return n->GetNextSibling();
}

TElXMLDOMNode* XMLNextInSubtree(TElXMLDOMNode* n, const TElXMLDOMNode* root, bool descend) {
  return const_cast<TElXMLDOMNode*>(XMLNextInSubtree(static_cast<const TElXMLDOMNode*>(n), root, descend));
}

}  // namespace selvaro
