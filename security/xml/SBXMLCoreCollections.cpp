// Named node maps, live child lists and node sets.
#include <algorithm>

#include "security/xml/SBXMLCore.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLStorage.h"

namespace selvaro {

using namespace xmlinternal;

// ---- named node map ----------------------------------------------------------------------

void TElXMLDOMNamedNodeMap::Append(TElXMLDOMNode* item) {
  // Capacity goes from 4 to 8 to 16, so the fifth item moves the array. The pointers are copied
  // before the old array goes back to the store, and an iterator taken earlier is stale after an
  // Append that grew.
  if (fItems.fSize == fItems.fCapacity) {
    const size_t capacity = fItems.fCapacity ? size_t(fItems.fCapacity) * 2 : 4;
    TElXMLDOMNode** data = fOwnerDocument->Store().AllocItems(capacity);
    if (fItems.fSize) std::copy(fItems.begin(), fItems.end(), data);
    if (fItems.fData) fOwnerDocument->Store().ReleaseItems(fItems.fData, fItems.fCapacity);
    fItems.fData = data;
    fItems.fCapacity = uint32_t(capacity);
  }
  fItems.fData[fItems.fSize++] = item;
}

// Closes the gap and keeps insertion order. It checks no range and leaves the stored positions and
// the item's links as they were; TakeAt sees to those.
void TElXMLDOMNamedNodeMap::EraseAt(size_t i) {
  std::copy(fItems.begin() + i + 1, fItems.end(), fItems.begin() + i);
  --fItems.fSize;
}

// Capacity is made to fit exactly, so the next Append has to grow: three items get room for three,
// then six. Positions and map links are not set here.
void TElXMLDOMNamedNodeMap::Assign(std::span<TElXMLDOMNode* const> items) {
  ReleaseArray();
  if (items.empty()) return;
  fItems.fData = fOwnerDocument->Store().AllocItems(items.size());
  fItems.fCapacity = uint32_t(items.size());
  std::copy(items.begin(), items.end(), fItems.fData);
  fItems.fSize = uint32_t(items.size());
}

// The items themselves are released with the tree.
void TElXMLDOMNamedNodeMap::ReleaseArray() {
  // The capacity is handed back, not the size, because it is the length the array was allocated
  // with.
  if (fItems.fData) fOwnerDocument->Store().ReleaseItems(fItems.fData, fItems.fCapacity);
  // Resetting the members makes a second call harmless, as when the destructor runs after Clear.
  fItems = Items();
}

void TElXMLDOMNamedNodeMap::RaiseIndexError(size_t index) {
  throw EElXMLError(SB_XML_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (" + std::to_string(index) + ").");
}

TElXMLDOMNode* TElXMLDOMNamedNodeMap::GetNamedItem(UStringView name) const {
  for (auto* n : fItems)
    if (n->NameIs(name)) return n;
  return nullptr;
}

// Both strings must match exactly; an empty nsURI finds only items whose namespace URI is empty.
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

// The index must be in range, as nothing here checks it. Items behind the gap have moved down
// before Renumber runs: taking index 1 of four gives the former 2 and 3 the positions 1 and 2.
// Release comes last and leaves the item free to enter a map again.
TElXMLDOMNode* TElXMLDOMNamedNodeMap::TakeAt(size_t i) {
  TElXMLDOMNode* n = fItems[i];
  EraseAt(i);
  Renumber(i);
  Release(n);
  return n;
}

// Looks the item up by pointer, not by name, so another node of the same name is no match.
bool TElXMLDOMNamedNodeMap::Take(TElXMLDOMNode* item) {
  auto it = std::find(fItems.begin(), fItems.end(), item);
  if (it == fItems.end()) return false;
  TakeAt(size_t(it - fItems.begin()));
  return true;
}

// Only an attribute entering an element's map gets a user; SetNamedItemImpl later reads fInUseBy
// to refuse placing it a second time.
void TElXMLDOMNamedNodeMap::Adopt(TElXMLDOMNode* item) {
  if (item->GetNodeType() == ATTRIBUTE_NODE && fOwnerNode && fOwnerNode->GetNodeType() == ELEMENT_NODE)
    static_cast<TElXMLDOMAttr*>(item)->fInUseBy = static_cast<TElXMLDOMElement*>(fOwnerNode);
}

// Undoes the links set on insertion, for attributes and for entities or notations alike. It
// neither touches the array nor destroys the item.
void TElXMLDOMNamedNodeMap::Release(TElXMLDOMNode* item) {
  SetIndex(item, 0);
  if (TElXMLDOMNamedNodeMap** inMap = TElXMLDOMNode::InMapSlot(item)) *inMap = nullptr;
  if (item->GetNodeType() == ATTRIBUTE_NODE) {
    auto* a = static_cast<TElXMLDOMAttr*>(item);
    a->fInUseBy = nullptr;
    a->SetFlag(TElXMLDOMNode::kInOwnerMap, false);
  }
}

// Each refusal is thrown before the map is changed. A null result means that nothing was replaced,
// which includes a null arg.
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
  // This also refuses an attribute already in this very map, whereas an entity or notation already
  // here is quietly left in place below.
  if (attr && attr->fInUseBy) throw EXMLDOMInUseAttribute(SB_XML_ERROR_HIERARCHY_REUSE, what);
  // The slot is where an entity or notation records its map. The kind check has let no other
  // non-attribute through, which is why the slot is written below without a null test.
  TElXMLDOMNamedNodeMap** inMap = attr ? nullptr : TElXMLDOMNode::InMapSlot(arg);
  if (inMap && *inMap == this) return nullptr;
  if (inMap && *inMap) throw EXMLDOMInUseAttribute(SB_XML_ERROR_HIERARCHY_REUSE, what);
  for (size_t i = 0; i < fItems.size(); ++i) {
    TElXMLDOMNode* old = fItems[i];
    bool match;
    if (!ns) {
      match = old->NameIs(arg->GetNodeName());
    } else {
      // The local names must agree, and then either a shared non-empty URI or an equal prefix is
      // enough. With urn:x on both, b:id replaces a:id; a:id in urn:y replaces a:id in urn:x too,
      // as both would have the same qualified name.
      UString ons = old->GetNamespaceURI(), ans = arg->GetNamespaceURI();
      match = old->GetLocalName() == arg->GetLocalName() &&
              ((ons == ans && !ons.empty()) || old->GetPrefix() == arg->GetPrefix());
    }
    if (match) {
      // The new item takes over the old one's place, so no other position changes and no
      // renumbering is needed.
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
  // Append has already raised the size, so the new item's position is one less.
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

TElXMLDOMNode* TElXMLDOMNamedNodeMap::RemoveNamedItem(UStringView name) {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i]->NameIs(name)) return TakeAt(i);
  // A missing name is an error here, while GetNamedItem answers it with null.
  throw EXMLDOMNotFound(SB_XML_ERROR_NOT_FOUND, "NamedNodeMap.RemoveNamedItem");
}

TElXMLDOMNode* TElXMLDOMNamedNodeMap::RemoveNamedItemNS(UStringView nsURI, UStringView localName) {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i]->GetNamespaceURI() == nsURI && fItems[i]->GetLocalName() == localName) return TakeAt(i);
  throw EXMLDOMNotFound(SB_XML_ERROR_NOT_FOUND, "NamedNodeMap.RemoveNamedItemNS");
}

// The pointers are copied out because ReleaseArray gives up the memory they sit in. The map is
// thus already empty while its items are unlinked and destroyed one by one.
void TElXMLDOMNamedNodeMap::Clear() {
  const std::vector<TElXMLDOMNode*> items(fItems.begin(), fItems.end());
  ReleaseArray();
  for (auto* n : items) {
    Release(n);
    fOwnerDocument->DestroyTree(n);
  }
}

// ---- node lists --------------------------------------------------------------------------

TElXMLDOMNodeList::TElXMLDOMNodeList(TElXMLDOMNode* aNode, bool aOwnNode)
    : fNode(aNode), fNamespaceURI(u"*"), fFilter(u"*"), fFiltered(false), fOwnNode(aOwnNode) {}

TElXMLDOMNodeList::TElXMLDOMNodeList(TElXMLDOMNode* aNode, UString aFilter, bool aOwnNode)
    : fNode(aNode), fNamespaceURI(u"*"), fFilter(std::move(aFilter)), fOwnNode(aOwnNode) {
  // Tested on the member, since aFilter has been moved from. A "*" leaves the list unfiltered,
  // which spares Sync its walk.
  fFiltered = fFilter != u"*";
}

TElXMLDOMNodeList::TElXMLDOMNodeList(TElXMLDOMNode* aNode, UString aNSURI, UString aFilter, bool aOwnNode)
    : fNode(aNode), fNamespaceURI(std::move(aNSURI)), fFilter(std::move(aFilter)), fOwnNode(aOwnNode) {
  fFiltered = fFilter != u"*" || fNamespaceURI != u"*";
}

TElXMLDOMNodeList::~TElXMLDOMNodeList() {
  if (fOwnNode && fNode) DestroyAnywhere(fNode);
}

bool TElXMLDOMNodeList::Passes(const TElXMLDOMNode* n) const {
  if (!fFiltered) return true;
  return (fNamespaceURI == u"*" || fNamespaceURI == n->GetNamespaceURI()) &&
         (fFilter == u"*" || fFilter == n->GetLocalName());
}

// Count and cursor hold only for one version of the children. After an edit both are dropped, so
// GetItem doesn't start from a node that may have been removed.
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

TElXMLDOMNode* TElXMLDOMNodeList::GetItem(size_t index) {
  Sync();
  // Also covers the empty list and keeps the unsigned fCount - 1 - index below from wrapping.
  if (index >= fCount) return nullptr;
  // Walk from whichever known point is nearest: the cursor, the first or the last child.
  size_t i = 0;
  TElXMLDOMNode* n = nullptr;
  size_t fromStart = index, fromEnd = fCount - 1 - index;
  // Without a cursor the distance is SIZE_MAX and cannot win. With 100 items and the cursor at 50,
  // index 52 is 2 steps from the cursor, 52 from the start and 47 from the end, so the cursor is
  // used.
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
  // The index counts passing children only; siblings that fail the filter are stepped over without
  // advancing it.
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
  // Asking in ascending order lets the list's cursor move one item at a time, so the copying stays
  // linear.
  for (size_t i = 0; i < list.GetLength(); ++i) FNodes.push_back(list.GetItem(i)->CloneNode(true));
}

// Ownership is read at this moment, so the last SetOwnNodes call decides. An owning set needs each
// node entered once, as every entry is destroyed.
TElXMLNodeSet::~TElXMLNodeSet() {
  if (FOwnNodes)
    for (auto* n : FNodes) Destroy(n);
}

void TElXMLNodeSet::Destroy(TElXMLDOMNode* node) { DestroyAnywhere(node); }

// Returns the new entry's position, or -1 for null, which is not stored. Duplicates are not looked
// for.
int TElXMLNodeSet::Add(TElXMLDOMNode* aNode) {
  if (!aNode) return -1;
  FNodes.push_back(aNode);
  return int(FNodes.size() - 1);
}

void TElXMLNodeSet::Insert(size_t index, TElXMLDOMNode* aNode) {
  // An index equal to the size is allowed and appends: with three nodes Insert takes 0 to 3,
  // Delete only 0 to 2.
  if (index > FNodes.size())
    throw EElXMLError(SB_XML_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (" + std::to_string(index) + ").");
  FNodes.insert(FNodes.begin() + std::ptrdiff_t(index), aNode);
}

void TElXMLNodeSet::Delete(size_t index) {
  if (index >= FNodes.size())
    throw EElXMLError(SB_XML_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (" + std::to_string(index) + ").");
  TElXMLDOMNode* n = FNodes[index];
  // The entry goes first, so the set never lists a destroyed node.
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

// Compares pointers and gives the first entry found; HasNode relies on -1 for absence.
int TElXMLNodeSet::IndexOf(const TElXMLDOMNode* node) const {
  auto it = std::find(FNodes.begin(), FNodes.end(), node);
  return it == FNodes.end() ? -1 : int(it - FNodes.begin());
}

}  // namespace selvaro
