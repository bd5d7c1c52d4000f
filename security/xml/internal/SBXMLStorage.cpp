/*
 * Hands out and takes back the memory behind one document's nodes, and answers questions about
 * them: interned names, child lists, positions among siblings. A load is bracketed by ExpectInput,
 * which readies the pools and the text arena, and LoadEnded, which detaches them from the reserve.
 * After a delayed load, KeepInput stores codec, parser and stream; ReadKeptText then fetches a
 * node's bytes through ReadKeptInput, decodes them, strips the markup and normalizes the rest.
 * Teardown goes through DestroyAllNodes, which must run while the pools still exist.
 */
#include "security/xml/internal/SBXMLStorage.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/xml/internal/SBXMLWellFormed.h"

namespace selvaro::xmlinternal {

namespace {
// Item arrays up to this many pointers come from the elements' pool, larger ones from the heap.
constexpr size_t kPooledItems = 48;
// Rounded up to a multiple of 8, so 41 bytes would take 48. NewAttrMap and DropAttrMap must both
// use it, as the pool is told the size again on release.
constexpr size_t MapBlock() { return (sizeof(TElXMLDOMNamedNodeMap) + 7) & ~size_t(7); }

// The text between the markup of a character-data node: the node's bytes, decoded, must be
// exactly its markup, so that a changed or truncated input is noticed instead of read as text.
bool StripMarkup(int type, UStringView markup, UStringView& inner) {
  // The length test keeps the two delimiters from sharing characters: "<!-->" starts with "<!--"
  // and ends with "-->", but its 5 units are fewer than the 7 both need.
  auto strip = [&](UStringView open, UStringView close) {
    if (markup.size() < open.size() + close.size() || markup.substr(0, open.size()) != open ||
        markup.substr(markup.size() - close.size()) != close)
      return false;
    inner = markup.substr(open.size(), markup.size() - open.size() - close.size());
    // A second closing delimiter inside means the bytes run past the end of one node.
    return inner.find(close) == UStringView::npos;
  };
  switch (type) {
    case COMMENT_NODE: return strip(u"<!--", u"-->");
    case CDATA_SECTION_NODE: return strip(u"<![CDATA[", u"]]>");
    case TEXT_NODE:
      inner = markup;
      return !markup.empty() && markup.find_first_of(u"<&") == UStringView::npos;
    default: return false;
  }
}
}  // namespace

DocumentStorage::DocumentStorage(TElXMLDOMDocument* doc)
    : fDoc(doc), fNodes(true, doc), fPlainNodes(false, doc), fElementNodes(false, doc),
      fTexts(std::make_unique<TextArena>()) {}

DocumentStorage::~DocumentStorage() = default;

void DocumentStorage::DestroyAllNodes() {
  fChildLists.clear();
  ReleaseKeptInput();
  // The pools take their memory back whole. Plain nodes own nothing, except those whose text
  // was edited.
  fNodes.ForEachInUse([](void* block) {
    auto* node = static_cast<TElXMLDOMNode*>(block);
    // Read before the destructor runs, since the field may not be read afterwards.
    const size_t size = node->fAllocSize;
    node->~TElXMLDOMNode();
    return size;
  });
  for (TElXMLDOMCharacterData* node : fOwningPlain) node->~TElXMLDOMCharacterData();
  fOwningPlain.clear();
  for (TElXMLDOMNode** items : fLargeItems) ::operator delete(items);
  fLargeItems.clear();
}

// The count alone decides between pool and heap, so ReleaseItems must get the same n: 48 pointers
// come from the pool, 49 from the heap.
TElXMLDOMNode** DocumentStorage::AllocItems(size_t n) {
  if (n <= kPooledItems) return static_cast<TElXMLDOMNode**>(fElementNodes.Allocate(n * sizeof(TElXMLDOMNode*)));
  fLargeItems.reserve(fLargeItems.size() + 1);
  auto* items = static_cast<TElXMLDOMNode**>(::operator new(n * sizeof(TElXMLDOMNode*)));
  fLargeItems.insert(items);
  return items;
}

void DocumentStorage::ReleaseItems(TElXMLDOMNode** items, size_t n) {
  if (n <= kPooledItems) {
    fElementNodes.Release(items, n * sizeof(TElXMLDOMNode*));
    return;
  }
  // Taken off the list before it is freed, or DestroyAllNodes would free it a second time.
  fLargeItems.erase(items);
  ::operator delete(items);
}

TElXMLDOMNamedNodeMap* DocumentStorage::NewAttrMap(TElXMLDOMElement* element) {
  return ::new (fElementNodes.Allocate(MapBlock())) TElXMLDOMNamedNodeMap(fDoc, element);
}

void DocumentStorage::DropAttrMap(TElXMLDOMNamedNodeMap* map) {
  map->~TElXMLDOMNamedNodeMap();
  fElementNodes.Release(map, MapBlock());
}

// The set names the plain nodes whose destructors DestroyAllNodes must still run; a node missing
// from it would leak its text. While no node owns text, the empty test saves a lookup.
void DocumentStorage::NoteOwning(TElXMLDOMCharacterData* node, bool owning) {
  if (owning) fOwningPlain.insert(node);
  else if (!fOwningPlain.empty()) fOwningPlain.erase(node);
}

void DocumentStorage::HoldInput(std::shared_ptr<const uint8_t[]> block, size_t size) {
  for (const HeldBlock& h : fHeldInput)
    if (h.block == block) return;
  fHeldInput.push_back(HeldBlock{std::move(block), size});
}

void DocumentStorage::ShareHeldInput(const DocumentStorage& from, const char* text) {
  if (&from == this) return;
  const auto* at = reinterpret_cast<const uint8_t*>(text);
  // A block covers its first byte up to, but not including, its end. The std comparison objects
  // give an order even for pointers into unrelated blocks, which the plain operators do not
  // promise.
  for (const HeldBlock& h : from.fHeldInput)
    if (std::less_equal<>()(h.block.get(), at) && std::less<>()(at, h.block.get() + h.size)) {
      HoldInput(h.block, h.size);
      return;
    }
  // Every node holding text in an input block belongs to a document that holds the block.
  std::abort();
}

void DocumentStorage::ExpectInput(size_t bytes) {
  fLoadedBytes = bytes;
  // Earlier text may go only when no live node points into it. The new arena is made before the
  // calls below, so that it gets the same settings as the pools.
  if (fArenaTextNodes == 0) {
    fTexts = std::make_unique<TextArena>();
    fHeldInput.clear();
  }
  fNodes.ExpectInput(bytes);
  fPlainNodes.ExpectInput(bytes);
  fElementNodes.ExpectInput(bytes);
  fTexts->ExpectInput(bytes);
  ForBusyPools([huge = UsesHugePages(bytes)](auto& pool) { pool.UseHugePages(huge); });
  StartReserve(bytes);
}

ChunkReserve* DocumentStorage::StartReserve(size_t bytes, char* input) {
  // Null means either that the input is too small or that a reserve is already running, which then
  // stays in use.
  if (bytes < kReservedInput || fReserve) return nullptr;
  fReserve = std::make_unique<ChunkReserve>(input, input ? bytes + 1 : 0);
  ForBusyPools([reserve = fReserve.get()](auto& pool) { pool.UseReserve(reserve); });
  return fReserve.get();
}

void DocumentStorage::LoadEnded() {
  // The pools hold a plain pointer to the reserve, so they let go of it before it is destroyed.
  ForBusyPools([](auto& pool) {
    pool.UseHugePages(false);
    pool.UseReserve(nullptr);
  });
  fReserve.reset();
}

const UString* DocumentStorage::EmptyName() {
  static const UString empty;
  return &empty;
}

// Set elements keep their address when the table grows, so the pointer stays good and equal names
// in a document share one. The empty name is a single static string for all documents.
const UString* DocumentStorage::Intern(UStringView s) {
  if (s.empty()) return EmptyName();
  auto it = fNames.find(s);
  if (it != fNames.end()) return &*it;
  return &*fNames.emplace(s).first;
}

TElXMLDOMNodeList* DocumentStorage::ChildList(TElXMLDOMNode* node) {
  // The document's own list lives here too; other nodes are marked, so that their end drops theirs.
  auto& list = fChildLists[node];
  if (!list) {
    list = std::make_unique<TElXMLDOMNodeList>(node, false);
    if (node != fDoc) node->fStorage |= TElXMLDOMNode::kHasChildList;
  }
  return list.get();
}

// The child must have a parent. With the cursor at index 5, asking for the next sibling matches
// ahead at d = 1 and gives 6; the previous one matches behind and gives 4.
int32_t DocumentStorage::ChildIndex(const TElXMLDOMNode* child) {
  const TElXMLDOMNode* parent = child->fParentNode;
  const uint32_t epoch = parent->Kids().fIndexEpoch;
  IndexCursor& c = fIndexCursor;
  int32_t index = -1;
  // The destroyed count is compared before the remembered node is followed, because that node may
  // be gone.
  if (c.node && c.parent == parent && c.epoch == epoch && c.destroyed == fDestroyed) {
    // Outwards from the last answer, both ways at once; the child is on one side of it.
    const TElXMLDOMNode* ahead = c.node;
    const TElXMLDOMNode* behind = c.node;
    for (int32_t d = 0; ahead || behind; ++d) {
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
  // No usable cursor: count from the first child.
  if (index < 0) {
    index = 0;
    for (const TElXMLDOMNode* n = parent->Kids().fFirstChild; n && n != child; n = n->fNextSibling) ++index;
  }
  c = IndexCursor{parent, epoch, fDestroyed, child, index};
  return index;
}

// ---- the kept input ---------------------------------------------------------------------

void DocumentStorage::KeepInput(std::unique_ptr<TElXMLCodec> codec, std::unique_ptr<TElXMLParser> parser,
                                std::istream& stream, std::unique_ptr<std::istream> owned) {
  codec->SetInput(ByteArray());
  fEnc = std::move(codec);
  fParser = std::move(parser);
  // Not owned unless the same stream also comes in owned; otherwise the caller must keep it alive
  // until ReleaseKeptInput.
  fKeptStream = &stream;
  fOwnedStream = std::move(owned);
}

void DocumentStorage::ReleaseKeptInput() {
  fEnc.reset();
  fParser.reset();
  fKeptStream = nullptr;
  fOwnedStream.reset();
  // The window goes too, or bytes of the old stream could answer for a later one.
  fKeptWindow.clear();
  fKeptWindow.shrink_to_fit();
  fKeptWindowPos = -1;
}

TElXMLParser* DocumentStorage::Parser() {
  if (!fParser) fParser = std::make_unique<TElXMLParser>(fDoc, true);
  return fParser.get();
}

bool DocumentStorage::ReadKeptInput(int64_t pos, int64_t len, ByteArray& out) {
  if (!fKeptStream || !fEnc || pos < 0 || len < 0) return false;
  out.clear();
  if (len == 0) return true;
  auto inWindow = [&] {
    // A window of 262144 bytes at 1000 ends at 263144: 200 bytes at 263000 would reach 263200, so
    // they are read afresh.
    return fKeptWindowPos >= 0 && pos >= fKeptWindowPos && pos + len <= fKeptWindowPos + int64_t(fKeptWindow.size());
  };
  if (!inWindow()) {
    // Nodes are read again mostly in document order (a save): one read serves many of them.
    constexpr int64_t kWindow = 256 * 1024;
    std::istream& s = *fKeptStream;
    // An end-of-file or failure flag left by an earlier read would make tellg report -1.
    s.clear();
    const std::streampos saved = s.tellg();
    fKeptWindow.resize(size_t(std::max(len, kWindow)));
    // Marked empty before it is overwritten, so that a failed read leaves no window that looks
    // valid.
    fKeptWindowPos = -1;
    std::streamsize got = 0;
    if (s.seekg(std::streamoff(pos))) {
      s.read(reinterpret_cast<char*>(fKeptWindow.data()), std::streamsize(fKeptWindow.size()));
      got = s.gcount();
    }
    s.clear();
    // Whoever reads the stream next finds it where it was.
    if (saved != std::streampos(-1)) s.seekg(saved);
    fKeptWindow.resize(size_t(got));
    // Near the end of the input fewer bytes than the window asked for are normal; only fewer than
    // len is a failure.
    if (got < len) return false;
    fKeptWindowPos = pos;
  }
  const uint8_t* from = fKeptWindow.data() + (pos - fKeptWindowPos);
  out.assign(from, from + len);
  return true;
}

// On a failed read, decode or markup check, value is left untouched. The codec exists here, as
// ReadKeptInput fails without one, and it is emptied on both paths so that it does not hold on to
// the node's bytes.
bool DocumentStorage::ReadKeptText(const TElXMLDOMCharacterData& node, UString& value) {
  ByteArray bytes;
  if (!ReadKeptInput(node.GetPosInStream(), node.GetLenInStream(), bytes)) return false;
  UString decoded;
  std::vector<std::pair<uint32_t, uint32_t>> marks;
  try {
    fEnc->SetInput(std::move(bytes));
    fEnc->DecodeAll(0, decoded, marks);
  } catch (const EElXMLError&) {
    fEnc->SetInput(ByteArray());
    return false;
  }
  fEnc->SetInput(ByteArray());
  UStringView inner;
  if (!StripMarkup(node.GetNodeType(), decoded, inner)) return false;
  bool normalizeNEL = fParser ? fParser->GetNormalizeNEL() : true;
  return NormalizeCharacterData(CharClassTable(), inner, normalizeNEL, value);
}

}  // namespace selvaro::xmlinternal
