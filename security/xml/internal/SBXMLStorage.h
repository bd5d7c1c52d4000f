// A document's storage: the pools its nodes live in, the arena of loaded text, the reserve a
// helper thread fills while a large load runs, the interned names, the cached child lists, the
// input a delayed load keeps for reading text again and the cursor of positions among siblings.
// The public TElXMLDOMDocument only holds a pointer to it; the library's own code reaches what a
// load's inner loop needs (node and text allocation) through the inline members here.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "security/xml/SBXMLCore.h"
#include "security/xml/internal/SBXMLMemory.h"

namespace selvaro {

inline TElXMLDOMDocument* TElXMLDOMNode::Doc() const {
  if (fStorage & kDocumentItself) return static_cast<TElXMLDOMDocument*>(const_cast<TElXMLDOMNode*>(this));
  return static_cast<TElXMLDOMDocument*>(const_cast<void*>(xmlinternal::NodePool::OwnerOf(this)));
}

namespace xmlinternal {

class DocumentStorage {
 public:
  explicit DocumentStorage(TElXMLDOMDocument* doc);
  ~DocumentStorage();
  DocumentStorage(const DocumentStorage&) = delete;
  DocumentStorage& operator=(const DocumentStorage&) = delete;

  // Destroys every node the document made, attached or not, before the pools give their memory
  // back whole; the document's end calls it.
  void DestroyAllNodes();

  // ---- nodes ----
  // Makes a node of the document in its node pool; factories and the parser use it.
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
  // Gives a destroyed node's block back (pool: its kPlainPool or kElementPool bits).
  void ReleaseNode(void* block, size_t size, uint16_t pool) { PoolOf(pool).Release(block, size); }
  // Arrays of n node pointers for named node maps, and the same for the maps of elements.
  TElXMLDOMNode** AllocItems(size_t n);
  void ReleaseItems(TElXMLDOMNode** items, size_t n);
  TElXMLDOMNamedNodeMap* NewAttrMap(TElXMLDOMElement* element);
  void DropAttrMap(TElXMLDOMNamedNodeMap* map);
  // Character data whose text lies in the arena comes (delta 1) or goes (-1).
  void NoteArenaText(const TElXMLDOMCharacterData* node, int delta) {
    if (node->fTextLength && !node->OwnsText()) fArenaTextNodes += size_t(delta);
  }
  void NoteArenaText(int delta) { fArenaTextNodes += size_t(delta); }
  // A node of the plain pool that came to own memory (edited text) or gave it up.
  void NoteOwning(TElXMLDOMCharacterData* node, bool owning);
  // Set while a delayed load makes nodes: they are placed (see TElXMLDOMNode::kPlaced).
  void SetPlaceNodes(bool on) { fPlaceNodes = on; }

  // ---- text ----
  // Room for n units of text that lives as long as the document (the parser's text); TrimText
  // gives back what the last of them did not use.
  char16_t* AllocText(size_t n) { return fTexts->Allocate(n); }
  void TrimText(char16_t* text, size_t n, size_t used) { fTexts->Trim(text, n, used); }
  // An input block whose bytes text nodes hold where they stand (long ASCII text of a load): it
  // lives, like the arena, while any node's text may lie in it, and goes with the arena.
  void HoldInput(std::shared_ptr<const uint8_t[]> block, size_t size);
  // A node of this document takes held text from another document's node: the block holding
  // text is held here as well.
  void ShareHeldInput(const DocumentStorage& from, const char* text);

  // ---- loads ----
  // A load of this many bytes is starting: the pools size their chunks for it.
  void ExpectInput(size_t bytes);
  // A load of this many bytes is coming: a large one has chunks brought in beside it, and first
  // the pages of the block its input is read into (input, bytes + 1 long), where given. Returns the
  // reserve it started.
  ChunkReserve* StartReserve(size_t bytes, char* input = nullptr);
  // The load that ExpectInput announced is over, well or not.
  void LoadEnded();
  // The size of the last load's input, the likely size of a save.
  size_t LoadedBytes() const { return fLoadedBytes; }

  // ---- names ----
  // One copy of each name or namespace per document.
  const UString* Intern(UStringView s);
  static const UString* EmptyName();
  // Namespace declarations ever made in the document: none means no lookup needs a walk.
  void NoteNamespaceDecl() { ++fNSDeclCount; }
  bool AnyNamespaceDecl() const { return fNSDeclCount != 0; }
  void ForgetNamespaceDecls() { fNSDeclCount = 0; }

  // ---- child lists ----
  // The cached unfiltered list of a node's children (GetChildNodes), made on first use.
  TElXMLDOMNodeList* ChildList(TElXMLDOMNode* node);
  void DropChildList(const TElXMLDOMNode* node) { fChildLists.erase(node); }

  // ---- positions among siblings ----
  // Not kept in the nodes (millions of them) but counted when asked, from the last answer when
  // it still holds: a walk over the children in either direction takes one step per question.
  int32_t ChildIndex(const TElXMLDOMNode* child);
  // Nodes are being destroyed: the cursor must not name one that may be gone.
  void NoteDestroyed() { ++fDestroyed; }

  // ---- the input a delayed load keeps ----
  // After a delayed load: the codec that decoded the input (its bytes dropped), the parser with
  // the load's line-end setting, and the stream (owned or the caller's) to read text again from.
  void KeepInput(std::unique_ptr<TElXMLCodec> codec, std::unique_ptr<TElXMLParser> parser, std::istream& stream,
                 std::unique_ptr<std::istream> owned);
  // Takes over a stream that the load kept by reference.
  void OwnKeptStream(std::unique_ptr<std::istream> stream) { fOwnedStream = std::move(stream); }
  // The stream the document owns, given back when that very stream is loaded again.
  std::unique_ptr<std::istream> TakeOwnedStream(const std::istream* stream) {
    return fOwnedStream.get() == stream ? std::move(fOwnedStream) : nullptr;
  }
  // Forgets the input of a delayed load (codec, parser, stream).
  void ReleaseKeptInput();
  bool HasKeptInput() const { return fKeptStream != nullptr; }
  // len bytes of the kept input at pos, the stream's position restored; false on any failure.
  bool ReadKeptInput(int64_t pos, int64_t len, ByteArray& out);
  // The text of an unloaded node from its recorded bytes; false when they do not read back.
  bool ReadKeptText(const TElXMLDOMCharacterData& node, UString& value);
  // The document's parser, made on first use (kept with a delayed load's input).
  TElXMLParser* Parser();

 private:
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
    return std::is_same_v<T, TElXMLDOMElement> ? TElXMLDOMNode::kElementPool
           : plain                             ? TElXMLDOMNode::kPlainPool
                                               : 0;
  }
  NodePool& PoolOf(uint16_t pool) {
    return pool == TElXMLDOMNode::kElementPool ? fElementNodes : pool == TElXMLDOMNode::kPlainPool ? fPlainNodes : fNodes;
  }
  // Calls f on each pool that takes most of a load (not the visited pool, which holds few of
  // its nodes): they alone take chunks from a reserve, or on huge pages.
  template <class F>
  void ForBusyPools(F f) {
    f(fPlainNodes);
    f(fElementNodes);
    f(*fTexts);
  }

  struct NameHash {
    using is_transparent = void;
    size_t operator()(UStringView s) const noexcept { return std::hash<UStringView>()(s); }
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(UStringView a, UStringView b) const noexcept { return a == b; }
  };

  TElXMLDOMDocument* const fDoc;
  // Nodes: those of plain kinds (elements among them, in a pool of their own) apart, so that the
  // document's end need not visit them.
  NodePool fNodes;
  NodePool fPlainNodes;
  NodePool fElementNodes;
  // Text of loaded documents (a new arena for a load once no node holds text of the last one).
  std::unique_ptr<TextArena> fTexts;
  // Input blocks text nodes hold text in, released with the arena.
  struct HeldBlock {
    std::shared_ptr<const uint8_t[]> block;
    size_t size;
  };
  std::vector<HeldBlock> fHeldInput;
  // While a large load runs: chunks whose pages are brought in beside the parse.
  std::unique_ptr<ChunkReserve> fReserve;
  bool fPlaceNodes = false;
  // Plain nodes whose text is their own, released with the document.
  std::unordered_set<TElXMLDOMCharacterData*> fOwningPlain;
  // Item arrays too large for the node pool, released with the document.
  std::unordered_set<TElXMLDOMNode**> fLargeItems;
  // Live nodes whose text lies in the arena: with none left, the next load starts a new arena,
  // so that loading again and again into one document does not keep earlier text.
  size_t fArenaTextNodes = 0;
  size_t fLoadedBytes = 0;
  std::unordered_set<UString, NameHash, NameEq> fNames;
  uint64_t fNSDeclCount = 0;
  std::unordered_map<const TElXMLDOMNode*, std::unique_ptr<TElXMLDOMNodeList>> fChildLists;

  struct IndexCursor {
    const TElXMLDOMNode* parent = nullptr;
    uint32_t epoch = 0;
    uint64_t destroyed = 0;
    const TElXMLDOMNode* node = nullptr;
    int32_t index = 0;
  };
  IndexCursor fIndexCursor;
  // Bumped whenever nodes are destroyed.
  uint64_t fDestroyed = 0;

  std::unique_ptr<TElXMLCodec> fEnc;
  std::unique_ptr<TElXMLParser> fParser;
  std::istream* fKeptStream = nullptr;
  std::unique_ptr<std::istream> fOwnedStream;
  // The bytes last read from the kept stream, starting at fKeptWindowPos (-1: none).
  ByteArray fKeptWindow;
  int64_t fKeptWindowPos = -1;
};

template <class T, class... A>
T* DocumentStorage::MakeNode(bool plain, A&&... args) {
  static_assert(alignof(T) <= 8 && sizeof(T) < 512);
  // A delayed load places its nodes: two more words for where each stands in the input.
  const size_t size = ((sizeof(T) + 7) & ~size_t(7)) + (fPlaceNodes ? 8 : 0);
  const uint16_t pool = kPoolOf<T>(plain);
  void* mem = PoolOf(pool).Allocate(size);
  if (fPlaceNodes) __builtin_memset(static_cast<char*>(mem) + size - 8, 0, 8);
  T* node;
  try {
    node = ::new (mem) T(std::forward<A>(args)...);
  } catch (...) {
    ReleaseNode(mem, size, pool);
    throw;
  }
  node->fAllocSize = uint16_t(size);
  node->fStorage |= uint16_t(pool | (fPlaceNodes ? TElXMLDOMNode::kPlaced : 0));
  if constexpr (std::is_base_of_v<TElXMLDOMCharacterData, T>) {
    if (plain && node->OwnsText()) NoteOwning(node, true);
    NoteArenaText(node, 1);
  }
  return node;
}

}  // namespace xmlinternal
}  // namespace selvaro
