// The DOM's collections: the named node map that holds an element's attributes (or a document
// type's entities and notations), the live list of a node's children, and the node set of
// transforms and references.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/xml/SBXMLCoreNode.h"

namespace selvaro {

// Holds attribute (or entity, notation) nodes in insertion order and owns them.
class TElXMLDOMNamedNodeMap {
 public:
  constexpr TElXMLDOMNamedNodeMap(TElXMLDOMDocument* ownerDocument, TElXMLDOMNode* ownerNode)
      : fOwnerDocument(ownerDocument), fOwnerNode(ownerNode) {}
  ~TElXMLDOMNamedNodeMap() { ReleaseArray(); }
  TElXMLDOMNamedNodeMap(const TElXMLDOMNamedNodeMap&) = delete;
  TElXMLDOMNamedNodeMap& operator=(const TElXMLDOMNamedNodeMap&) = delete;

  size_t GetLength() const { return fItems.size(); }
  // Index errors raise 724995.
  TElXMLDOMNode* GetItem(size_t index) const {
    if (index >= fItems.size()) RaiseIndexError(index);
    return fItems[index];
  }
  TElXMLDOMNode* GetNamedItem(UStringView name) const;
  TElXMLDOMNode* GetNamedItemNS(UStringView nsURI, UStringView localName) const;
  // Places arg; a replaced item is returned and belongs to the caller. An element's map takes
  // attributes only, a document type's map entities and notations only (725052 otherwise); an
  // item that is already in another map is refused (725051).
  TElXMLDOMNode* SetNamedItem(TElXMLDOMNode* arg);
  TElXMLDOMNode* SetNamedItemNS(TElXMLDOMNode* arg);
  // Takes the item out of the map; it belongs to the caller afterwards.
  TElXMLDOMNode* RemoveNamedItem(UStringView name);
  TElXMLDOMNode* RemoveNamedItemNS(UStringView nsURI, UStringView localName);
  // Destroys every item.
  void Clear();
  TElXMLDOMNode* GetOwnerNode() const { return fOwnerNode; }

 private:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMAttr;
  friend class TElXMLDOMText;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  [[noreturn]] static void RaiseIndexError(size_t index);
  TElXMLDOMNode* SetNamedItemImpl(TElXMLDOMNode* arg, bool ns, const char* what);
  void Renumber(size_t from);
  // Records an item's position where its kind keeps one (attributes).
  static void SetIndex(TElXMLDOMNode* item, size_t i);
  void Adopt(TElXMLDOMNode* item);
  void Release(TElXMLDOMNode* item);
  // Takes the item at index i out (renumbered and released); it belongs to the caller.
  TElXMLDOMNode* TakeAt(size_t i);
  // The same for an item given by itself; false when the map does not hold it.
  bool Take(TElXMLDOMNode* item);

  // The items, in an array of the document's node memory (a large one on the heap, listed by the
  // document): a map costs no heap block of its own, and the document's end need not visit it.
  class Items {
   public:
    TElXMLDOMNode** begin() const { return fData; }
    TElXMLDOMNode** end() const { return fData + fSize; }
    size_t size() const { return fSize; }
    bool empty() const { return fSize == 0; }
    TElXMLDOMNode* operator[](size_t i) const { return fData[i]; }

   private:
    friend class TElXMLDOMNamedNodeMap;
    TElXMLDOMNode** fData = nullptr;
    uint32_t fSize = 0;
    uint32_t fCapacity = 0;
  };
  void Append(TElXMLDOMNode* item);
  void EraseAt(size_t i);
  void Put(size_t i, TElXMLDOMNode* item) { fItems.fData[i] = item; }
  // The items become exactly these (the map held none).
  void Assign(std::span<TElXMLDOMNode* const> items);
  // Empties the map and gives its array back.
  void ReleaseArray();

  TElXMLDOMDocument* fOwnerDocument;
  TElXMLDOMNode* fOwnerNode;
  Items fItems;
};

// A live view of a node's direct children, optionally filtered by local name and namespace
// ("*" meaning any). A cursor makes walking it by index linear.
class TElXMLDOMNodeList {
 public:
  TElXMLDOMNodeList(TElXMLDOMNode* aNode, bool aOwnNode);
  TElXMLDOMNodeList(TElXMLDOMNode* aNode, UString aFilter, bool aOwnNode);
  TElXMLDOMNodeList(TElXMLDOMNode* aNode, UString aNSURI, UString aFilter, bool aOwnNode);
  ~TElXMLDOMNodeList();
  TElXMLDOMNodeList(const TElXMLDOMNodeList&) = delete;
  TElXMLDOMNodeList& operator=(const TElXMLDOMNodeList&) = delete;

  size_t GetLength();
  // The index-th passing child, none past the end.
  TElXMLDOMNode* GetItem(size_t index);
  TElXMLDOMNode* GetNode() const { return fNode; }

 private:
  bool Passes(const TElXMLDOMNode* n) const;
  void Sync();

  TElXMLDOMNode* fNode;
  UString fNamespaceURI;
  UString fFilter;
  bool fFiltered;
  bool fOwnNode;
  // Cursor: the version of fNode's children it was taken at, an index and its node.
  uint32_t fVersion = ~0u;
  size_t fCursorIndex = 0;
  TElXMLDOMNode* fCursorNode = nullptr;
  size_t fCount = 0;
};

// A list of nodes, optionally owning them; the node-set type of transforms and references.
class TElXMLNodeSet {
 public:
  explicit TElXMLNodeSet(bool aOwnNodes = false) : FOwnNodes(aOwnNodes) {}
  // A set owning deep clones of the list's current items.
  explicit TElXMLNodeSet(TElXMLDOMNodeList& list);
  ~TElXMLNodeSet();
  TElXMLNodeSet(const TElXMLNodeSet&) = delete;
  TElXMLNodeSet& operator=(const TElXMLNodeSet&) = delete;

  int Add(TElXMLDOMNode* aNode);
  void Insert(size_t index, TElXMLDOMNode* aNode);
  void Delete(size_t index);
  void Clear();
  size_t GetCount() const { return FNodes.size(); }
  TElXMLDOMNode* GetNode(size_t index) const;
  bool HasNode(const TElXMLDOMNode* node) const { return IndexOf(node) >= 0; }
  int IndexOf(const TElXMLDOMNode* node) const;
  bool GetOwnNodes() const { return FOwnNodes; }
  void SetOwnNodes(bool v) { FOwnNodes = v; }

 private:
  void Destroy(TElXMLDOMNode* node);
  std::vector<TElXMLDOMNode*> FNodes;
  bool FOwnNodes;
};

}  // namespace selvaro
