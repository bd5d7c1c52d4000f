// The node base of the in-memory XML tree: the node kinds' codes, how nodes are linked to their
// parent and siblings, and the tree operations every kind shares. The document and its storage
// are in SBXMLCoreDocument.h; the whole tree is SBXMLCore.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "security/xml/SBXMLDefs.h"

namespace selvaro {

class TElXMLDOMNode;
class TElXMLDOMParentNode;
class TElXMLDOMCharacterData;
class TElXMLDOMText;
class TElXMLDOMCDATASection;
class TElXMLDOMComment;
class TElXMLDOMEntityReference;
class TElXMLDOMProcessingInstruction;
class TElXMLDOMDocumentFragment;
class TElXMLDOMElement;
class TElXMLDOMAttr;
class TElXMLDOMEntity;
class TElXMLDOMNotation;
class TElXMLDOMDocument;
class TElXMLDOMDocumentType;
class TElXMLDOMNodeList;
class TElXMLDOMNamedNodeMap;
class TElXMLCodec;
class TElXMLParser;
class TElXMLWriter;

namespace xmlinternal {
class DocumentStorage;
void DestroyAnywhere(TElXMLDOMNode* node);
}  // namespace xmlinternal

// Node type codes.
enum : int {
  ELEMENT_NODE = 1,
  ATTRIBUTE_NODE = 2,
  TEXT_NODE = 3,
  CDATA_SECTION_NODE = 4,
  ENTITY_REFERENCE_NODE = 5,
  ENTITY_NODE = 6,
  PROCESSING_INSTRUCTION_NODE = 7,
  COMMENT_NODE = 8,
  DOCUMENT_NODE = 9,
  DOCUMENT_TYPE_NODE = 10,
  DOCUMENT_FRAGMENT_NODE = 11,
  NOTATION_NODE = 12,
};

// Kinds of character data whose text a load keeps in memory.
enum TElXMLDelayLoadModeType { dlmCDATA = 1, dlmComment = 2, dlmText = 4 };
using TElXMLDelayLoadMode = unsigned;
inline constexpr TElXMLDelayLoadMode dlmAll = dlmCDATA | dlmComment | dlmText;

// Nesting of elements a load accepts; deeper input is refused as hostile.
inline constexpr int kXMLMaxLoadDepth = 256;
// Longest name a load accepts, in UTF-16 units.
inline constexpr size_t kXMLMaxNameLength = 50000;

class TElXMLDOMNode {
 public:
  TElXMLDOMNode(const TElXMLDOMNode&) = delete;
  TElXMLDOMNode& operator=(const TElXMLDOMNode&) = delete;
  virtual ~TElXMLDOMNode();

  virtual int GetNodeType() const = 0;
  virtual UString GetLocalName() const = 0;
  // The qualified name for elements and attributes, the local name otherwise.
  virtual UString GetNodeName() const { return GetLocalName(); }
  virtual UString GetPrefix() const { return UString(); }
  virtual UString GetNamespaceURI() const { return UString(); }
  virtual bool GetLoaded() const { return true; }
  virtual UString GetNodeValue() const { return UString(); }
  virtual void SetNodeValue(const UString& /*value*/) {}
  virtual TElXMLDOMNamedNodeMap* GetAttributes() { return nullptr; }
  virtual bool HasAttributes() const { return false; }
  virtual bool isSupported(UStringView /*feature*/, UStringView /*version*/) const { return false; }
  // A copy of this node in aCloneOwner; the copy is free and belongs to the caller.
  virtual TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const;
  TElXMLDOMNode* CloneNode(bool deep) const;
  // True when GetNodeName() equals qname, without building the name.
  virtual bool NameIs(UStringView qname) const { return GetNodeName() == qname; }

  // Only elements, attributes and documents have children.
  virtual bool CanHaveChildren() const { return false; }
  TElXMLDOMNode* GetFirstChild() const;
  TElXMLDOMNode* GetLastChild() const;
  TElXMLDOMNode* GetParentNode() const { return fParentNode; }
  TElXMLDOMNode* GetPreviousSibling() const { return fPreviousSibling; }
  TElXMLDOMNode* GetNextSibling() const { return fNextSibling; }
  // Found from where the node lies in its document's memory: nodes hold no pointer to it.
  TElXMLDOMDocument* GetOwnerDocument() const;
  // The zero-based position among the parent's children (for an attribute, in its element's list).
  int32_t GetRelativeIndex() const;
  int32_t GetPosInStream() const { return PlaceWord(0); }
  int32_t GetLenInStream() const { return PlaceWord(1); }
  size_t GetChildCount() const;
  bool HasChildNodes() const { return GetFirstChild() != nullptr; }
  // The cached unfiltered list of children (none for kinds without children).
  TElXMLDOMNodeList* GetChildNodes();

  // Destroys every child (iteratively: depth is no limit).
  void ClearChilds();

  TElXMLDOMNode* InsertBefore(TElXMLDOMNode* newChild, TElXMLDOMNode* refChild);
  // With disablePrefixUpdate an element keeps its prefixes as they are (as AppendChild's).
  TElXMLDOMNode* InsertBefore(TElXMLDOMNode* newChild, TElXMLDOMNode* refChild, bool disablePrefixUpdate);
  TElXMLDOMNode* ReplaceChild(TElXMLDOMNode* newChild, TElXMLDOMNode* oldChild);
  void RemoveChild(TElXMLDOMNode* oldChild);
  TElXMLDOMNode* AppendChild(TElXMLDOMNode* newChild);
  TElXMLDOMNode* AppendChild(TElXMLDOMNode* newChild, bool disablePrefixUpdate);

  // The first node below this one (not this one) whose node name is nodeName; with deep, in
  // document order through the whole subtree.
  TElXMLDOMNode* FindNode(UStringView nodeName, bool deep = false) const;
  // Merges each run of adjacent text nodes in the subtree into its first node.
  void Normalize();

  UString GetOuterXML();
  virtual UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod);
  virtual UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView inclNSPrefixList);

  // Bumped whenever the child chain changes; node lists use it to keep their cursor.
  uint32_t ChildVersion() const;

  // Delayed loading (TElXMLDOMDocument::LoadFromStream with a TElXMLDelayLoadMode): the nodes
  // of such a load record where their markup stands in the input (GetPosInStream, in bytes of
  // the stream, and GetLenInStream), and character data of the kinds left out holds no text
  // until it is read again.
  // Reads again the text of this node and of every node below it whose kind is in loadedData
  // and that holds none. 725046 when the document keeps no input; for character data also when
  // its bytes no longer read back as that node, for other nodes then a parse error "Can't reload
  // children of ..." at the node's position.
  void ReloadData(TElXMLDelayLoadMode loadedData = dlmAll);
  // ReloadData for each child; false at the first child whose bytes do not read back. 725046
  // when the document keeps no input.
  bool ReloadChildrenFromStream(TElXMLDelayLoadMode dataToLoad);
  // Drops the text of this node and of every character-data node below whose kind is in the set,
  // as far as the kept input can give it back: text built or changed in memory stays.
  void UnloadData(TElXMLDelayLoadMode dataToUnload);
  // The bytes of the node's markup in the input; 725047 when the document keeps no input or the
  // stream cannot give them.
  ByteArray GetRawData() const;

 protected:
  // Every node is made in its owner's node pool, which knows the owner (a document is its own).
  explicit TElXMLDOMNode(TElXMLDOMDocument* /*owner*/) {}
  // GetOwnerDocument without a call, for the library's own code (defined with the document's
  // storage, internal/SBXMLStorage.h).
  inline TElXMLDOMDocument* Doc() const;
  // Copies into clone what every kind shares (nothing but the document), then children.
  void CloneChildrenInto(TElXMLDOMNode* clone, TElXMLDOMDocument* owner) const;
  void CheckCanHaveChildren() const;

  TElXMLDOMNode* fParentNode = nullptr;
  TElXMLDOMNode* fPreviousSibling = nullptr;
  TElXMLDOMNode* fNextSibling = nullptr;

 private:
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMAttr;
  friend class TElXMLDOMText;
  friend class TElXMLDOMCharacterData;
  friend class TElXMLDOMParentNode;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  friend class xmlinternal::DocumentStorage;
  // Links without checks; the parser and the clone code use it on nodes they just made.
  void LinkLastChild(TElXMLDOMNode* child);
  bool ReloadSubtree(TElXMLDelayLoadMode dataToLoad);
  void Unlink(TElXMLDOMNode* child);
  void CheckInsertable(TElXMLDOMNode* newChild, bool insert) const;
  // The kinds of child a node may hold (after the W3C DOM): an attribute is never a child, an
  // attribute holds text and entity references only, a document at most one element and one
  // document type. `replaced` is the child a ReplaceChild takes out, none otherwise.
  void CheckChildKind(const TElXMLDOMNode* newChild, const TElXMLDOMNode* replaced, bool insert) const;
  TElXMLDOMNode* InsertBeforeImpl(TElXMLDOMNode* newChild, TElXMLDOMNode* refChild, const TElXMLDOMNode* replaced);

  // What the document knows of the node's storage.
  enum : uint16_t {
    kPlainPool = 1,     // in the pool of nodes that own no memory
    kHasChildList = 2,  // has a cached child list in the document's table
    kPlaced = 4,        // a delayed load's node: its place in the input follows it in its block
    kParent = 8,        // a TElXMLDOMParentNode
    // What the kinds keep of themselves in the same word, a bit each rather than a member each.
    kLoaded = 16,                // character data: its text is in memory
    kReloadable = 32,            // character data: its recorded input bytes give its text
    kOwnsText = 64,              // character data: its text was allocated for it
    kInOwnerMap = 128,           // attribute: placed in its holding element's map (SetNamedItem, parser)
    kExclCanon = 256,            // element
    kDisablePrefixUpdate = 512,  // element
    kDocumentItself = 1024,      // the document, its own owner (in no pool)
    kSingleQuote = 2048,         // attribute: its value stands in apostrophes
    kSpecified = 4096,           // attribute: its value was set by the program
    kInlineValue = 8192,         // attribute: its value is loaded text not yet made a node
    kElementPool = 16384,        // in the pool of elements and their attribute lists
    kHeld = 32768,               // character data: its text is ASCII bytes in an input block held
  };
  bool IsParent() const { return fStorage & kParent; }
  bool Flag(uint16_t bit) const { return fStorage & bit; }
  void SetFlag(uint16_t bit, bool on) { fStorage = on ? uint16_t(fStorage | bit) : uint16_t(fStorage & ~bit); }
  // The child links of a node that can have children (an attribute's value made a node first).
  TElXMLDOMParentNode& Kids();
  const TElXMLDOMParentNode& Kids() const;
  // The links as they stand, for code that must not make nodes (destruction).
  TElXMLDOMNode* RawFirstChild() const;
  // Makes the text node of an attribute whose value is held inline.
  void MakeValueNode() const;
  // The two words past the node in its block (an address the compiler cannot tie to the
  // node's own size).
  void* PlaceAddress() const { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(this) + fAllocSize - 8); }
  int32_t PlaceWord(int i) const {
    if (!(fStorage & kPlaced)) return 0;
    int32_t words[2];
    __builtin_memcpy(words, PlaceAddress(), 8);
    return words[i];
  }
  // Records where the node's markup stands in the input (placed nodes only).
  void SetPlace(int32_t pos, int32_t len) {
    if (!(fStorage & kPlaced)) return;
    const int32_t words[2] = {pos, len};
    __builtin_memcpy(PlaceAddress(), words, 8);
  }

  // The slot naming the map (of a document type) that holds this entity or notation; none for
  // other kinds (attributes track their map in TElXMLDOMAttr).
  static TElXMLDOMNamedNodeMap** InMapSlot(TElXMLDOMNode* node);

  // The node's block in the document's node pool, and what the document knows of its storage.
  // Last, so that the first member of a derived kind fills the padding after them.
  uint16_t fAllocSize = 0;
  uint16_t fStorage = 0;
};

// The kinds that can have children (elements, attributes, documents) hold the child links;
// character data and the other leaves, millions of nodes in a large document, do without.
class TElXMLDOMParentNode : public TElXMLDOMNode {
 protected:
  explicit TElXMLDOMParentNode(TElXMLDOMDocument* owner) : TElXMLDOMNode(owner) { fStorage = kParent; }

 private:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMAttr;
  friend class TElXMLParser;
  friend class xmlinternal::DocumentStorage;
  uint32_t fChildCount = 0;
  TElXMLDOMNode* fFirstChild = nullptr;
  TElXMLDOMNode* fLastChild = nullptr;
  // Bumped whenever the child chain changes.
  uint32_t fChildVersion = 1;
  // Bumped when children move to other positions (not on a plain append).
  uint32_t fIndexEpoch = 1;
};

inline TElXMLDOMParentNode& TElXMLDOMNode::Kids() {
  if (fStorage & kInlineValue) MakeValueNode();
  return static_cast<TElXMLDOMParentNode&>(*this);
}
inline const TElXMLDOMParentNode& TElXMLDOMNode::Kids() const {
  if (fStorage & kInlineValue) MakeValueNode();
  return static_cast<const TElXMLDOMParentNode&>(*this);
}
inline TElXMLDOMNode* TElXMLDOMNode::RawFirstChild() const {
  return IsParent() ? static_cast<const TElXMLDOMParentNode&>(*this).fFirstChild : nullptr;
}
inline TElXMLDOMNode* TElXMLDOMNode::GetFirstChild() const { return IsParent() ? Kids().fFirstChild : nullptr; }
inline TElXMLDOMNode* TElXMLDOMNode::GetLastChild() const { return IsParent() ? Kids().fLastChild : nullptr; }
inline size_t TElXMLDOMNode::GetChildCount() const { return IsParent() ? Kids().fChildCount : 0; }
inline uint32_t TElXMLDOMNode::ChildVersion() const { return IsParent() ? Kids().fChildVersion : 0; }

// Qualified-name halves: split at the first ":".
UString XMLGetPrefix(UStringView qname);
UString XMLGetLocalName(UStringView qname);

// The node after n in document order within root's subtree, or null when the walk is over; root
// itself is never revisited. With descend false the walk skips n's children.
TElXMLDOMNode* XMLNextInSubtree(TElXMLDOMNode* n, const TElXMLDOMNode* root, bool descend = true);
const TElXMLDOMNode* XMLNextInSubtree(const TElXMLDOMNode* n, const TElXMLDOMNode* root, bool descend = true);

}  // namespace selvaro
