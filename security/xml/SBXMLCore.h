// The in-memory XML tree: node classes, how they are linked, owned, created, cloned, searched and
// removed, how elements hold attributes, and how namespace prefixes stay consistent on edits.
//
// Ownership: every node lives in its document's node pool. A node belongs to its parent (an
// attribute to its element), a free node (fresh from a factory, a clone, or taken out of a map)
// to whoever made it until it is inserted; FreeNode releases a free node early, and the document
// releases whatever is left when it goes. RemoveChild destroys the removed node.
//
// A document and its nodes are for one thread at a time, reading included: some reads keep
// what they found (positions among siblings, the text node of an attribute's loaded value).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "security/xml/SBXMLDefs.h"
#include "security/xml/internal/SBXMLMemory.h"

namespace selvaro {

class TElXMLDOMNode;
class TElXMLDOMParentNode;
class TElXMLDOMElement;
class TElXMLDOMAttr;
class TElXMLDOMDocument;
class TElXMLDOMDocumentType;
class TElXMLDOMNodeList;
class TElXMLDOMNamedNodeMap;
class TElXMLCodec;
class TElXMLParser;
class TElXMLWriter;

namespace xmlinternal {
void DestroyAnywhere(TElXMLDOMNode* node);
}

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

// Records of the document type declaration.
struct tRandomData {
  UString s1, s2;
};
struct tRandomData2 : tRandomData {
  UString s3;
};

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
  // From the granule of the document's node pool that holds the node (see NodePool).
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
  TElXMLDOMDocument* Doc() const { return GetOwnerDocument(); }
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

class TElXMLDOMCharacterData : public TElXMLDOMNode {
 public:
  // Text already in the document's text arena (the parser's), taken as it is.
  struct ArenaText {
    const char16_t* text;
    uint32_t length;
  };
  ~TElXMLDOMCharacterData() override;
  // Empty while the text is not loaded (see GetLoaded).
  UString GetNodeValue() const override { return UString(Value()); }
  // The value set here lives in memory only: it is never unloaded or read again.
  void SetNodeValue(const UString& value) override {
    SetText(value);
    SetFlag(kLoaded, true);
    SetFlag(kReloadable, false);
  }
  // The text the node holds: a loaded document's text stays in the document's text arena, text
  // set or edited later in the node's own memory.
  UStringView Value() const { return UStringView(fText, fTextLength); }
  // The text, read from the document's kept input for the moment when the node holds none
  // (into scratch; 725046 when it cannot be read). Writers, clones and text extraction use it.
  UStringView ValueOrReload(UString& scratch) const { return Loaded() ? Value() : UStringView(ReadUnloaded(scratch)); }
  bool GetLoaded() const override { return Loaded(); }
  virtual TElXMLDelayLoadModeType GetDelayLoadModeType() const = 0;

  size_t GetLength() const { return fTextLength; }
  // The edits read unloaded text first, so that nothing of the input is lost.
  void AppendData(const UString& arg);
  UString SubstringData(size_t ofs, size_t len) const;
  void InsertData(size_t ofs, const UString& arg);
  void DeleteData(size_t ofs, size_t len);
  void ReplaceData(size_t ofs, size_t len, const UString& arg);

 protected:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMAttr;
  friend class TElXMLDOMText;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  TElXMLDOMCharacterData(TElXMLDOMDocument* owner, UStringView value) : TElXMLDOMNode(owner) {
    fStorage = kLoaded;
    SetText(value);
  }
  TElXMLDOMCharacterData(TElXMLDOMDocument* owner, ArenaText value)
      : TElXMLDOMNode(owner), fTextLength(value.length), fText(value.text) {
    fStorage = kLoaded;
  }
  bool Loaded() const { return Flag(kLoaded); }
  // The node's recorded bytes in the kept input give its text (set by a delayed load only).
  bool Reloadable() const { return Flag(kReloadable); }
  // fText was allocated for this node (otherwise it is arena text or the empty string).
  bool OwnsText() const { return Flag(kOwnsText); }
  // Reads the text from the kept input; false when it cannot be read.
  bool ReloadFromInput();
  const UString& ReadUnloaded(UString& scratch) const;
  // Before an edit: the text is loaded (725046 if it cannot be) and belongs to memory from now on.
  void LoadForEdit();
  // Copies value into the node's own memory (none for empty text).
  void SetText(UStringView value);
  // Drops the text (an unload).
  void ClearText();

  // The length first, in the padding after the node's own members.
  uint32_t fTextLength = 0;
  const char16_t* fText = u"";
};

class TElXMLDOMText : public TElXMLDOMCharacterData {
 public:
  TElXMLDOMText(TElXMLDOMDocument* owner, UStringView value) : TElXMLDOMCharacterData(owner, value) {}
  TElXMLDOMText(TElXMLDOMDocument* owner, ArenaText value) : TElXMLDOMCharacterData(owner, value) {}
  int GetNodeType() const override { return TEXT_NODE; }
  UString GetLocalName() const override { return u"#text"; }
  TElXMLDelayLoadModeType GetDelayLoadModeType() const override { return dlmText; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
  // This node keeps the first ofs units; the rest goes to a new node inserted after it.
  TElXMLDOMText* SplitText(size_t ofs);
};

class TElXMLDOMCDATASection : public TElXMLDOMText {
 public:
  TElXMLDOMCDATASection(TElXMLDOMDocument* owner, UStringView value) : TElXMLDOMText(owner, value) {}
  TElXMLDOMCDATASection(TElXMLDOMDocument* owner, ArenaText value) : TElXMLDOMText(owner, value) {}
  int GetNodeType() const override { return CDATA_SECTION_NODE; }
  UString GetLocalName() const override { return u"#CDATA-section"; }
  TElXMLDelayLoadModeType GetDelayLoadModeType() const override { return dlmCDATA; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
};

class TElXMLDOMComment : public TElXMLDOMCharacterData {
 public:
  TElXMLDOMComment(TElXMLDOMDocument* owner, UStringView value) : TElXMLDOMCharacterData(owner, value) {}
  TElXMLDOMComment(TElXMLDOMDocument* owner, ArenaText value) : TElXMLDOMCharacterData(owner, value) {}
  int GetNodeType() const override { return COMMENT_NODE; }
  UString GetLocalName() const override { return u"#comment"; }
  TElXMLDelayLoadModeType GetDelayLoadModeType() const override { return dlmComment; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
};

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

class TElXMLDOMAttr : public TElXMLDOMParentNode {
 public:
  TElXMLDOMAttr(TElXMLDOMDocument* owner, const UString* nsURI, const UString* prefix, const UString* localName);
  int GetNodeType() const override { return ATTRIBUTE_NODE; }
  UString GetLocalName() const override { return *fNodeName; }
  UString GetNodeName() const override;
  UString GetPrefix() const override { return *fPrefix; }
  UString GetNamespaceURI() const override { return *fNamespaceURI; }
  bool NameIs(UStringView qname) const override;
  bool CanHaveChildren() const override { return true; }
  // The value nodes resolved: predefined and character references become their characters,
  // any other reference stays "&name;".
  UString GetNodeValue() const override;
  void SetNodeValue(const UString& value) override;
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

  const UString& LocalNameRef() const { return *fNodeName; }
  const UString& PrefixRef() const { return *fPrefix; }
  const UString& NamespaceURIRef() const { return *fNamespaceURI; }
  void SetNamespaceURI(UStringView uri);
  void SetPrefix(UStringView prefix);
  // True for a namespace declaration (prefix "xmlns").
  bool IsNamespaceDecl() const;
  TElXMLDOMElement* GetOwnerElement() const;
  // The element whose attribute list holds this attribute, however it got there (GetOwnerElement
  // only knows the maps of SetNamedItem and of the parser); none for a free attribute.
  TElXMLDOMElement* GetHoldingElement() const { return fInUseBy; }
  // The value's quote: an apostrophe or (for anything else) a double quote.
  char16_t GetQuote() const { return Flag(kSingleQuote) ? u'\'' : u'"'; }
  void SetQuote(char16_t q) { SetFlag(kSingleQuote, q == u'\''); }
  bool GetSpecified() const { return Flag(kSpecified); }
  // The value without making nodes of it, where it is one run of loaded text that no one has
  // asked for as a node yet (most attributes of a loaded document); false otherwise.
  bool InlineValue(UStringView& value) const {
    if (!Flag(kInlineValue)) return false;
    value = UStringView(fInlineText, fInlineLength);
    return true;
  }

 private:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMText;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  const UString* fNamespaceURI;
  const UString* fNodeName;
  const UString* fPrefix;
  // The element whose attribute list holds this attribute, whichever way it got there
  // (kInOwnerMap: through SetNamedItem or the parser).
  TElXMLDOMElement* fInUseBy = nullptr;
  // The position in that list.
  int32_t fIndex = 0;
  // kInlineValue: the value, text in the document's arena; it becomes the attribute's text node
  // the first time anything asks for its children.
  uint32_t fInlineLength = 0;
  const char16_t* fInlineText = nullptr;
  // A parser's value of one run of text, held inline (the attribute has no children yet).
  void SetInlineValue(const char16_t* text, uint32_t length);
  // Forgets an inline value (before the value is replaced or the attribute destroyed).
  void DropInlineValue();
};

class TElXMLDOMElement : public TElXMLDOMParentNode {
 public:
  TElXMLDOMElement(TElXMLDOMDocument* owner, const UString* nsURI, const UString* prefix, const UString* localName);
  int GetNodeType() const override { return ELEMENT_NODE; }
  UString GetLocalName() const override { return *fNodeName; }
  UString GetNodeName() const override;
  UString GetPrefix() const override { return *fPrefix; }
  UString GetNamespaceURI() const override { return *fNamespaceURI; }
  bool NameIs(UStringView qname) const override;
  bool CanHaveChildren() const override { return true; }
  ~TElXMLDOMElement() override;
  TElXMLDOMNamedNodeMap* GetAttributes() override { return &AttrMap(); }
  const TElXMLDOMNamedNodeMap& Attributes() const { return fAttributes ? *fAttributes : kNoAttributes; }
  bool HasAttributes() const override { return fAttributes && fAttributes->GetLength() > 0; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

  const UString& LocalNameRef() const { return *fNodeName; }
  const UString& PrefixRef() const { return *fPrefix; }
  const UString& NamespaceURIRef() const { return *fNamespaceURI; }
  void SetNamespaceURI(UStringView uri);
  void SetPrefix(UStringView prefix);

  UString GetAttribute(UStringView name) const;
  TElXMLDOMAttr* GetAttributeNode(UStringView name) const;
  bool HasAttribute(UStringView name) const { return GetAttributeNode(name) != nullptr; }
  UString GetAttributeNS(UStringView nsURI, UStringView localName) const;
  TElXMLDOMAttr* GetAttributeNodeNS(UStringView nsURI, UStringView localName) const;
  bool HasAttributeNS(UStringView nsURI, UStringView localName) const {
    return GetAttributeNodeNS(nsURI, localName) != nullptr;
  }
  void SetAttribute(UStringView name, const UString& value);
  void SetAttributeNS(UStringView nsURI, UStringView qualifiedName, const UString& value);
  void RemoveAttribute(UStringView name);
  void RemoveAttributeNS(UStringView nsURI, UStringView localName);
  // Returns the replaced attribute (now the caller's) or none.
  TElXMLDOMAttr* SetAttributeNode(TElXMLDOMAttr* newAttr);
  TElXMLDOMAttr* SetAttributeNodeNS(TElXMLDOMAttr* newAttr);
  TElXMLDOMAttr* RemoveAttributeNode(TElXMLDOMAttr* oldAttr);

  UString GetCurrentNSURI(UStringView prefix) const;
  void UpdatePrefix(bool recursive);
  bool GetDisablePrefixUpdate() const { return Flag(kDisablePrefixUpdate); }
  void SetDisablePrefixUpdate(bool v) { SetFlag(kDisablePrefixUpdate, v); }
  bool GetExclCanon() const { return Flag(kExclCanon); }
  void SetExclCanon(bool v) { SetFlag(kExclCanon, v); }

  void SetTextContent(const UString& value);
  UString GetTextContent() const { return InnerText(UString()); }
  UString InnerText(const UString& separator) const;
  UString GetInnerXML();
  void SetInnerXML(const UString& value);

  // Direct children filtered by local name ("*" for all), and by namespace too; the list
  // belongs to the caller.
  std::unique_ptr<TElXMLDOMNodeList> GetElementsByTagName(const UString& name);
  std::unique_ptr<TElXMLDOMNodeList> GetElementsByTagNameNS(const UString& nsURI, const UString& name);

  UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod) override;
  UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView inclNSPrefixList) override;
  // The canonical form with referenceNode as the start of the context (none: the element's own
  // context, as the canonical-output module defines it).
  UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, TElXMLDOMNode* referenceNode);
  UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView inclNSPrefixList,
                               TElXMLDOMNode* referenceNode);

  // Adds the declarations missing for the element's prefix and its attributes' prefixes.
  void SetAbsentNS(bool recursive);

 private:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMAttr;
  friend class TElXMLDOMText;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  void AppendAttr(TElXMLDOMAttr* attr);
  // SetAttributeNode(NS): ns matches by namespace and local name, else by qualified name.
  TElXMLDOMAttr* PlaceAttributeNode(TElXMLDOMAttr* newAttr, bool ns, const char* what);
  // The attribute map, made the first time the element needs one: most elements have no
  // attributes, and a large document has many elements.
  TElXMLDOMNamedNodeMap& AttrMap();
  const TElXMLDOMNamedNodeMap::Items& AttrItems() const { return Attributes().fItems; }
  // What an element without a map answers from.
  static const TElXMLDOMNamedNodeMap kNoAttributes;
  void UpdatePrefixOne();
  const UString* FindDeclaredPrefix(const UString& uri, bool allowDefault) const;

  const UString* fNamespaceURI;
  const UString* fNodeName;
  const UString* fPrefix;
  TElXMLDOMNamedNodeMap* fAttributes = nullptr;
};

class TElXMLDOMEntityReference : public TElXMLDOMNode {
 public:
  // The name and value are interned in the owner: a reference owns no memory of its own.
  TElXMLDOMEntityReference(TElXMLDOMDocument* owner, UStringView name, UStringView value);
  // The same with names the owner interned already.
  TElXMLDOMEntityReference(TElXMLDOMDocument* owner, const UString* name, const UString* value)
      : TElXMLDOMNode(owner), fNodeName(name), fNodeValue(value) {}
  int GetNodeType() const override { return ENTITY_REFERENCE_NODE; }
  UString GetLocalName() const override { return *fNodeName; }
  // The entity's name, the decimal digits of a character reference, or "$" and its hex digits.
  UString GetNodeValue() const override { return *fNodeValue; }
  void SetNodeValue(const UString& value) override;
  const UString& Value() const { return *fNodeValue; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

 private:
  const UString* fNodeName;
  const UString* fNodeValue;
};

class TElXMLDOMProcessingInstruction : public TElXMLDOMNode {
 public:
  TElXMLDOMProcessingInstruction(TElXMLDOMDocument* owner, UString target, UString value)
      : TElXMLDOMNode(owner), fNodeName(std::move(target)), fNodeValue(std::move(value)) {}
  int GetNodeType() const override { return PROCESSING_INSTRUCTION_NODE; }
  UString GetLocalName() const override { return fNodeName; }
  UString GetNodeValue() const override { return fNodeValue; }
  void SetNodeValue(const UString& value) override { fNodeValue = value; }
  const UString& Value() const { return fNodeValue; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

 private:
  UString fNodeName;
  UString fNodeValue;
};

class TElXMLDOMDocumentFragment : public TElXMLDOMNode {
 public:
  explicit TElXMLDOMDocumentFragment(TElXMLDOMDocument* owner) : TElXMLDOMNode(owner) {}
  int GetNodeType() const override { return DOCUMENT_FRAGMENT_NODE; }
  UString GetLocalName() const override { return u"#document-fragment"; }
};

class TElXMLDOMEntity : public TElXMLDOMNode {
 public:
  // The document type's map that holds it.
  TElXMLDOMNamedNodeMap* fInMap = nullptr;
  TElXMLDOMEntity(TElXMLDOMDocument* owner, UString name) : TElXMLDOMNode(owner), fNodeName(std::move(name)) {}
  int GetNodeType() const override { return ENTITY_NODE; }
  UString GetLocalName() const override { return fNodeName; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
  UString fPublicID, fSystemID, fNotationName;

 private:
  UString fNodeName;
};

class TElXMLDOMNotation : public TElXMLDOMNode {
 public:
  // The document type's map that holds it.
  TElXMLDOMNamedNodeMap* fInMap = nullptr;
  TElXMLDOMNotation(TElXMLDOMDocument* owner, UString name) : TElXMLDOMNode(owner), fNodeName(std::move(name)) {}
  int GetNodeType() const override { return NOTATION_NODE; }
  UString GetLocalName() const override { return fNodeName; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
  UString fPublicID, fSystemID;

 private:
  UString fNodeName;
};

// The document type declaration: its name, identifiers, internal subset text, internal entities
// and default attributes, filled by the reader of declarations (SBXMLDTD).
class TElXMLDOMDocumentType : public TElXMLDOMNode {
 public:
  explicit TElXMLDOMDocumentType(TElXMLDOMDocument* owner);
  ~TElXMLDOMDocumentType() override;
  int GetNodeType() const override { return DOCUMENT_TYPE_NODE; }
  UString GetLocalName() const override { return fNodeName; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

  TElXMLDOMNamedNodeMap* GetEntities();
  TElXMLDOMNamedNodeMap* GetNotations();
  // Replaces every declaration by those of value, an internal subset (without "[" and "]>"); a
  // node outside a document only keeps the text.
  void SetInternalSubset(const UString& value);
  // Adds the declarations of an external DTD's text handed over by the caller (a leading text
  // declaration is skipped); the internal subset text stays. Nothing is ever fetched.
  void ResolveExternalDTD(const UString& value);
  // The replacement text of the internal entity (the last declaration wins); empty if none.
  UString LookupEntityByRef(UStringView name) const;
  bool HasEntity(UStringView name) const;
  // The external general entity of that name; none when the name binds an internal one or none.
  const TElXMLDOMEntity* FindExternalEntity(UStringView name) const;
  // How a declaration names its external subset: not at all, by SYSTEM or by PUBLIC.
  enum class TExternalID : uint8_t { None, System, Public };
  // As read (an empty system literal names one too); a declaration built in memory names it by
  // the identifiers set.
  TExternalID ExternalIDKind() const;
  // True when the declaration names an external subset, whose declarations are never read.
  bool HasExternalSubset() const { return ExternalIDKind() != TExternalID::None; }
  // The namespace a declared default gives prefix ("" the default namespace) on element e when e
  // does not declare it itself; none when the declaration gives it none there.
  const UString* DefaultNamespace(const TElXMLDOMElement& e, UStringView prefix) const;
  void ClearIntEntities() { fIntEnts.clear(); }
  void ClearDefAttributes() {
    fDefAttrs.clear();
    fNSDefaults.clear();
  }
  void ClearAttrTypes() { fAttrTypes.clear(); }

  UString fNodeName;
  UString fPublicID;
  UString fSystemID;
  TExternalID fExternalID = TExternalID::None;
  UString fInternalSubset;
  // Internal entities, s1 the name, s2 the literal as declared. A parameter entity's name is kept
  // with its "%" in front: the two kinds are named apart, and no general entity's name starts so.
  // Only the first declaration of a name is kept: it is the binding one.
  std::vector<tRandomData> fIntEnts;
  std::vector<tRandomData2> fDefAttrs;
  // Declared attribute types, in declaration order: s1 element name, s2 attribute name, s3 type.
  std::vector<tRandomData2> fAttrTypes;
  // The defaults of fDefAttrs that declare a namespace: s1 element name, s2 the prefix declared
  // ("" for xmlns), s3 the namespace (the value as an attribute holds it).
  std::vector<tRandomData2> fNSDefaults;

 private:
  std::unique_ptr<TElXMLDOMNamedNodeMap> fEntities;
  std::unique_ptr<TElXMLDOMNamedNodeMap> fNotations;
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

class TElXMLDOMDocument : public TElXMLDOMParentNode {
 public:
  TElXMLDOMDocument();
  ~TElXMLDOMDocument() override;
  int GetNodeType() const override { return DOCUMENT_NODE; }
  UString GetLocalName() const override { return u"#document"; }
  bool CanHaveChildren() const override { return true; }

  TElXMLDOMElement* GetDocumentElement() const;
  TElXMLDOMDocumentType* GetDocumentType() const;
  TElXMLDOMAttr* GetXmlNS() const { return FXmlNS; }

  TElXMLDOMElement* CreateElement(UStringView tagName);
  TElXMLDOMElement* CreateElementNS(UStringView nsURI, UStringView qualifiedName);
  TElXMLDOMAttr* CreateAttribute(UStringView name);
  TElXMLDOMAttr* CreateAttributeNS(UStringView nsURI, UStringView qualifiedName);
  TElXMLDOMText* CreateTextNode(const UString& data);
  TElXMLDOMComment* CreateComment(const UString& data);
  TElXMLDOMCDATASection* CreateCDATASection(const UString& data);
  TElXMLDOMProcessingInstruction* CreateProcessingInstruction(const UString& target, const UString& data);
  TElXMLDOMEntityReference* CreateEntityReference(const UString& name);
  TElXMLDOMEntity* CreateEntity(const UString& name);
  TElXMLDOMNotation* CreateNotation(const UString& name);
  TElXMLDOMDocumentType* CreateDocumentType(const UString& name);
  TElXMLDOMDocumentFragment* CreateDocumentFragment();
  TElXMLDOMNode* ImportNode(const TElXMLDOMNode* aNode, bool deep);
  // Direct children filtered by local name ("*" for all), and by namespace too, as for elements;
  // the list belongs to the caller.
  std::unique_ptr<TElXMLDOMNodeList> GetElementsByTagName(const UString& name);
  std::unique_ptr<TElXMLDOMNodeList> GetElementsByTagNameNS(const UString& nsURI, const UString& name);
  // Releases a free node and its subtree; a node still in the tree raises 725052.
  void FreeNode(TElXMLDOMNode* node);

  // The element strictly below the document element whose "Id" equals the value; several such
  // elements are an error (725013), as a signature must never be resolved ambiguously.
  TElXMLDOMElement* GetElementByID(UStringView id) const;
  UString LookupEntityByRef(UStringView name) const;

  // Loading: the document first loses all its children. The input must be one well-formed
  // document: exactly one root element, every element closed, at most 256 levels deep.
  void LoadFromFile(const std::string& fileName);
  void LoadFromFile(const std::string& fileName, const UString& defaultEncoding, bool normalizeNEL);
  void LoadFromStream(std::istream& stream);
  void LoadFromStream(std::istream& stream, const UString& defaultEncoding, bool normalizeNEL);
  void LoadFromBuffer(ByteSpan data);
  void LoadFromBuffer(ByteSpan data, const UString& defaultEncoding, bool normalizeNEL);
  // Delayed loads: only the kinds in dataToLoad keep their text; the others are read again from
  // the stream when needed (ReloadData, writing, cloning, InnerText), so the document keeps the
  // stream, its codec and its parser until the next load or its end. The stream must be able to
  // seek. Given by reference, the stream stays the caller's and must outlive those reads; given
  // as a unique_ptr (and for files), the document owns it.
  void LoadFromStream(std::istream& aStream, TElXMLDelayLoadMode dataToLoad, const UString& defaultEncoding = UString(),
                      bool normalizeNEL = true);
  void LoadFromStream(std::unique_ptr<std::istream> aStream, TElXMLDelayLoadMode dataToLoad,
                      const UString& defaultEncoding = UString(), bool normalizeNEL = true);
  void LoadFromFile(const std::string& fileName, TElXMLDelayLoadMode dataToLoad,
                    const UString& defaultEncoding = UString(), bool normalizeNEL = true);
  // Reads again every unloaded text of the document; false when some node's bytes do not read
  // back. 725046 when no input is kept.
  bool ReloadAll();
  // True while a delayed load's input is kept for reading text again.
  bool HasKeptInput() const { return fKeptStream != nullptr; }

  void SaveToFile(const std::string& fileName, TElXMLCanonicalizationMethod aMethod = xcmNone,
                  const UString& aCharset = UString());
  void SaveToStream(std::ostream& stream, TElXMLCanonicalizationMethod aMethod = xcmNone,
                    const UString& aCharset = UString());
  // Writes through a caller's codec, which stays the caller's.
  void SaveToStream(std::ostream& stream, TElXMLCanonicalizationMethod aMethod, TElXMLCodec* aEncoding);
  void SaveToFile(const std::string& fileName, TElXMLCanonicalizationMethod aMethod, TElXMLCodec* aEncoding);
  void SaveToBuffer(ByteArray& out, TElXMLCanonicalizationMethod aMethod = xcmNone,
                    const UString& aCharset = UString());

  const UString& GetVersion() const { return FXMLVersion; }
  void SetVersion(const UString& v) { FXMLVersion = v; }
  const UString& GetOriginalEncoding() const { return FOriginalEncoding; }
  void SetOriginalEncoding(const UString& v) { FOriginalEncoding = v; }
  int32_t GetStandAlone() const { return FStandAlone; }
  void SetStandAlone(int32_t v) { FStandAlone = v; }
  // With this set, a load refuses any document type declaration (service documents carry none).
  bool GetRefuseDocType() const { return FRefuseDocType; }
  void SetRefuseDocType(bool v) { FRefuseDocType = v; }
  bool GetWriteBOM() const { return FWriteBOM; }
  void SetWriteBOM(bool v) { FWriteBOM = v; }
  // The document's parser, created on first use.
  TElXMLParser* Parser();

  // Interned names: one copy of each name or namespace per document.
  const UString* Intern(UStringView s);
  static const UString* EmptyName();

  // Destroys a node and its subtree without any tree checks (the node must be unlinked).
  void DestroyTree(TElXMLDOMNode* node);
  // Makes a node of this document in its node pool; factories and the parser use it.
  template <class T, class... A>
  T* NewNode(A&&... args) {
    return MakeNode<T>(false, std::forward<A>(args)...);
  }
  // The same for the parser's attributes and text held in the arena: nodes that own no memory
  // of their own, which the document's end need not visit.
  template <class T, class... A>
  T* NewPlainNode(A&&... args) {
    static_assert(kPlainNode<T>);
    return MakeNode<T>(true, std::forward<A>(args)...);
  }

 private:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMAttr;
  friend class TElXMLDOMText;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  friend class TElXMLWriter;
  friend class TElXMLDOMCharacterData;
  friend void xmlinternal::DestroyAnywhere(TElXMLDOMNode* node);
  void DestroyOne(TElXMLDOMNode* node);
  // Takes a node out of whatever holds it (parent, element, map) and destroys it.
  void DetachAndDestroy(TElXMLDOMNode* node);
  // Forgets the input of a delayed load (codec, parser, stream).
  void ReleaseKeptInput();
  // After a failed load: no children, no declaration, no kept input.
  void EmptyAfterFailedLoad();
  // The file of a load, opened; a file that cannot be opened (or a folder) empties the document
  // and raises "Cannot open file".
  std::ifstream OpenForLoad(const std::string& fileName);
  // len bytes of the kept input at pos, the stream's position restored; false on any failure.
  bool ReadKeptInput(int64_t pos, int64_t len, ByteArray& out);
  // The text of an unloaded node from its recorded bytes; false when they do not read back.
  bool ReadKeptText(const TElXMLDOMCharacterData& node, UString& value);
  void LoadFromCodec(std::unique_ptr<TElXMLCodec> codec, const UString& defaultEncoding, bool normalizeNEL);
  // The codec of a save in aCharset (UTF-8 when empty), writing a byte-order mark as set.
  std::unique_ptr<TElXMLCodec> SaveCodec(const UString& aCharset) const;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(UStringView s) const noexcept { return std::hash<UStringView>()(s); }
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(UStringView a, UStringView b) const noexcept { return a == b; }
  };

  UString FXMLVersion = u"1.0";
  UString FOriginalEncoding;
  int32_t FStandAlone = -1;
  // After a delayed load: the codec that decoded the input (its bytes dropped) and the parser
  // with the load's line-end setting, both used to read text again.
  std::unique_ptr<TElXMLCodec> fEnc;
  std::unique_ptr<TElXMLParser> fParser;
  // The stream a delayed load reads again from, and the same stream when the document owns it.
  std::istream* fKeptStream = nullptr;
  std::unique_ptr<std::istream> fOwnedStream;
  // The bytes last read from the kept stream, starting at fKeptWindowPos (-1: none).
  ByteArray fKeptWindow;
  int64_t fKeptWindowPos = -1;
  bool FWriteBOM = true;
  bool FRefuseDocType = false;
  TElXMLDOMAttr* FXmlNS = nullptr;

  // Room for n units of text that lives as long as the document (the parser's text); TrimText
  // gives back what the last of them did not use.
  char16_t* AllocText(size_t n);
  void TrimText(char16_t* text, size_t n, size_t used);
  // A load of this many bytes is starting: the pools size their chunks for it.
  void ExpectInput(size_t bytes);
  // A load of this many bytes is coming: a large one has chunks brought in beside it, and first
  // the pages of the block its input is read into (input, bytes + 1 long), where given. Returns the
  // reserve it started.
  xmlinternal::ChunkReserve* StartReserve(size_t bytes, char* input = nullptr);
  // The load that ExpectInput announced is over, well or not.
  void LoadEnded();
  // Calls f on each pool that takes most of a load (not the visited pool, which holds few of
  // its nodes): they alone take chunks from a reserve, or on huge pages.
  template <class F>
  void ForBusyPools(F f) {
    f(*fPlainNodes);
    f(*fElementNodes);
    f(*fTexts);
  }
  void NoteArenaText(const TElXMLDOMCharacterData* node, int delta) {
    if (node->fTextLength && !node->OwnsText()) fArenaTextNodes += size_t(delta);
  }
  void NoteArenaText(int delta) { fArenaTextNodes += size_t(delta); }
  template <class T, class... A>
  T* MakeNode(bool plain, A&&... args);
  // A node kind whose members own nothing once its text is in the arena.
  template <class T>
  static constexpr bool kPlainNode = std::is_same_v<T, TElXMLDOMText> || std::is_same_v<T, TElXMLDOMCDATASection> ||
                                     std::is_same_v<T, TElXMLDOMComment> || std::is_same_v<T, TElXMLDOMAttr> ||
                                     std::is_same_v<T, TElXMLDOMElement> || std::is_same_v<T, TElXMLDOMEntityReference>;
  // Elements have a pool of their own (with their attribute lists): a walk over a tree's
  // elements finds them close together. Other nodes go to the plain pool or the visited one.
  template <class T>
  static constexpr uint16_t kPoolOf(bool plain) {
    return std::is_same_v<T, TElXMLDOMElement> ? kElementPool : plain ? kPlainPool : 0;
  }
  xmlinternal::NodePool& PoolOf(uint16_t pool);
  void* AllocNode(size_t size, uint16_t pool);
  void ReleaseNode(void* block, size_t size, uint16_t pool);
  // Arrays of n node pointers for named node maps, and the same for their maps.
  TElXMLDOMNode** AllocItems(size_t n);
  void ReleaseItems(TElXMLDOMNode** items, size_t n);
  TElXMLDOMNamedNodeMap* NewAttrMap(TElXMLDOMElement* element);
  void DropAttrMap(TElXMLDOMNamedNodeMap* map);
  // A node of the plain pool that came to own memory (edited text) or gave it up.
  void NoteOwning(TElXMLDOMCharacterData* node, bool owning);

  std::unordered_set<UString, NameHash, NameEq> fNames;
  // Text of loaded documents.
  std::unique_ptr<xmlinternal::TextArena> fTexts;
  // Nodes: those of plain kinds (elements among them, in a pool of their own) apart, so that the
  // document's end need not visit them.
  std::unique_ptr<xmlinternal::NodePool> fNodes;
  std::unique_ptr<xmlinternal::NodePool> fPlainNodes;
  std::unique_ptr<xmlinternal::NodePool> fElementNodes;
  // While a large load runs: chunks whose pages are brought in beside the parse.
  std::unique_ptr<xmlinternal::ChunkReserve> fReserve;
  // Set while a delayed load makes nodes: they are placed (see TElXMLDOMNode::kPlaced).
  bool fPlaceNodes = false;
  // Plain nodes whose text is their own, released with the document.
  std::unordered_set<TElXMLDOMCharacterData*> fOwningPlain;
  // Item arrays too large for the node pool, released with the document.
  std::unordered_set<TElXMLDOMNode**> fLargeItems;
  // Live nodes whose text lies in the arena: with none left, the next load starts a new arena,
  // so that loading again and again into one document does not keep earlier text.
  size_t fArenaTextNodes = 0;
  // The size of the last load's input, the likely size of a save.
  size_t fLoadedBytes = 0;
  // The cached child lists of GetChildNodes, for the few nodes asked for one.
  std::unordered_map<const TElXMLDOMNode*, std::unique_ptr<TElXMLDOMNodeList>> fChildLists;
  // Namespace declarations ever made in this document: none means no lookup needs a walk.
  uint64_t fNSDeclCount = 0;

  // Positions among siblings are not kept in the nodes (millions of them) but counted when
  // asked, from the last answer when it still holds: a walk over the children in either
  // direction takes one step per question.
  int32_t ChildIndex(const TElXMLDOMNode* child) const;
  struct IndexCursor {
    const TElXMLDOMNode* parent = nullptr;
    uint32_t epoch = 0;
    uint64_t destroyed = 0;
    const TElXMLDOMNode* node = nullptr;
    int32_t index = 0;
  };
  mutable IndexCursor fIndexCursor;
  // Bumped whenever nodes are destroyed: a cursor never names a node that may be gone.
  uint64_t fDestroyed = 0;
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

class TElXMLCustomElement;

// An output formatter that element objects may hand their elements to.
class TElXMLCustomFormatter {
 public:
  virtual ~TElXMLCustomFormatter() = default;
  virtual void AppendElement(TElXMLDOMElement* parent, TElXMLDOMElement* child) = 0;
  virtual void AppendElement(TElXMLDOMElement* parent, TElXMLCustomElement* child, TElXMLDOMDocument* document) = 0;
  virtual void AppendElementWithText(TElXMLDOMElement* parent, TElXMLDOMElement* child, const UString& childText,
                                     TElXMLTextType childTextType) = 0;
  virtual void AppendText(TElXMLDOMElement* parent, const UString& text, TElXMLTextType textType) = 0;
  virtual void InsertBefore(TElXMLDOMElement* parent, TElXMLDOMNode* childRef, TElXMLCustomElement* child,
                            TElXMLDOMDocument* document) = 0;
  virtual void Clear() = 0;
  virtual void Push(TElXMLDOMElement* element) = 0;
  virtual void Pop() = 0;
};

// Base of every XML-DSig and XAdES element object. It points to the DOM element it was last
// loaded from or saved to, without owning it.
class TElXMLCustomElement {
 public:
  TElXMLCustomElement() = default;
  virtual ~TElXMLCustomElement() = default;
  virtual void Clear() { FXMLElement = nullptr; }
  virtual void LoadFromXML(TElXMLDOMElement* element) = 0;
  virtual TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) = 0;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document) { return SaveToXML(document, nullptr); }
  TElXMLDOMElement* GetXMLElement() const { return FXMLElement; }

 protected:
  TElXMLDOMElement* FXMLElement = nullptr;
};

// Qualified-name halves: split at the first ":".
UString XMLGetPrefix(UStringView qname);
UString XMLGetLocalName(UStringView qname);

// The node after n in document order within root's subtree, or null when the walk is over; root
// itself is never revisited. With descend false the walk skips n's children.
TElXMLDOMNode* XMLNextInSubtree(TElXMLDOMNode* n, const TElXMLDOMNode* root, bool descend = true);
const TElXMLDOMNode* XMLNextInSubtree(const TElXMLDOMNode* n, const TElXMLDOMNode* root, bool descend = true);

}  // namespace selvaro

namespace selvaro {

inline TElXMLDOMDocument* TElXMLDOMNode::GetOwnerDocument() const {
  if (fStorage & kDocumentItself) return static_cast<TElXMLDOMDocument*>(const_cast<TElXMLDOMNode*>(this));
  return static_cast<TElXMLDOMDocument*>(const_cast<void*>(xmlinternal::NodePool::OwnerOf(this)));
}

inline xmlinternal::NodePool& TElXMLDOMDocument::PoolOf(uint16_t pool) {
  return *(pool == kElementPool ? fElementNodes : pool == kPlainPool ? fPlainNodes : fNodes);
}

inline void* TElXMLDOMDocument::AllocNode(size_t size, uint16_t pool) { return PoolOf(pool).Allocate(size); }

template <class T, class... A>
T* TElXMLDOMDocument::MakeNode(bool plain, A&&... args) {
  static_assert(alignof(T) <= 8 && sizeof(T) < 512);
  // A delayed load places its nodes: two more words for where each stands in the input.
  const size_t size = ((sizeof(T) + 7) & ~size_t(7)) + (fPlaceNodes ? 8 : 0);
  const uint16_t pool = kPoolOf<T>(plain);
  void* mem = AllocNode(size, pool);
  if (fPlaceNodes) __builtin_memset(static_cast<char*>(mem) + size - 8, 0, 8);
  T* node;
  try {
    node = ::new (mem) T(std::forward<A>(args)...);
  } catch (...) {
    ReleaseNode(mem, size, pool);
    throw;
  }
  node->fAllocSize = uint16_t(size);
  node->fStorage |= uint16_t(pool | (fPlaceNodes ? kPlaced : 0));
  if constexpr (std::is_base_of_v<TElXMLDOMCharacterData, T>) {
    if (plain && node->OwnsText()) NoteOwning(node, true);
    NoteArenaText(node, 1);
  }
  return node;
}

}  // namespace selvaro
