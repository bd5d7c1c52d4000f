// The document node: node pool, factories, Id lookup, and the load and save entry points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <istream>
#include <iterator>
#include <sstream>

#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/SBXMLWriter.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLMemory.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;

TElXMLDOMDocument::TElXMLDOMDocument()
    : TElXMLDOMParentNode(nullptr),
      fTexts(std::make_unique<TextArena>()),
      fNodes(std::make_unique<NodePool>(true, this)),
      fPlainNodes(std::make_unique<NodePool>(false, this)),
      fElementNodes(std::make_unique<NodePool>(false, this)) {
  fStorage |= kDocumentItself;
  FXmlNS = NewNode<TElXMLDOMAttr>(this, EmptyName(), Intern(u"xmlns"), Intern(u"xml"));
  FXmlNS->LinkLastChild(NewNode<TElXMLDOMText>(this, UString(kXMLNamespaceURI)));
  fNSDeclCount = 0;  // the document's own xml declaration binds nothing in the tree
}

TElXMLDOMDocument::~TElXMLDOMDocument() {
  fChildLists.clear();
  ReleaseKeptInput();
  // Every node this document made, attached or not, goes with it; the pools take their memory
  // back whole. Plain nodes own nothing, except those whose text was edited.
  fNodes->ForEachInUse([](void* block) {
    auto* node = static_cast<TElXMLDOMNode*>(block);
    const size_t size = node->fAllocSize;
    node->~TElXMLDOMNode();
    return size;
  });
  for (TElXMLDOMCharacterData* node : fOwningPlain) node->~TElXMLDOMCharacterData();
  for (TElXMLDOMNode** items : fLargeItems) ::operator delete(items);
}

void TElXMLDOMDocument::ReleaseNode(void* block, size_t size, uint16_t pool) { PoolOf(pool).Release(block, size); }

namespace {
// Item arrays up to this many pointers come from the elements' pool, larger ones from the heap.
constexpr size_t kPooledItems = 48;
constexpr size_t MapBlock() { return (sizeof(TElXMLDOMNamedNodeMap) + 7) & ~size_t(7); }
}  // namespace

TElXMLDOMNode** TElXMLDOMDocument::AllocItems(size_t n) {
  if (n <= kPooledItems) return static_cast<TElXMLDOMNode**>(fElementNodes->Allocate(n * sizeof(TElXMLDOMNode*)));
  fLargeItems.reserve(fLargeItems.size() + 1);
  auto* items = static_cast<TElXMLDOMNode**>(::operator new(n * sizeof(TElXMLDOMNode*)));
  fLargeItems.insert(items);
  return items;
}

void TElXMLDOMDocument::ReleaseItems(TElXMLDOMNode** items, size_t n) {
  if (n <= kPooledItems) {
    fElementNodes->Release(items, n * sizeof(TElXMLDOMNode*));
    return;
  }
  fLargeItems.erase(items);
  ::operator delete(items);
}

TElXMLDOMNamedNodeMap* TElXMLDOMDocument::NewAttrMap(TElXMLDOMElement* element) {
  return ::new (fElementNodes->Allocate(MapBlock())) TElXMLDOMNamedNodeMap(this, element);
}

void TElXMLDOMDocument::DropAttrMap(TElXMLDOMNamedNodeMap* map) {
  map->~TElXMLDOMNamedNodeMap();
  fElementNodes->Release(map, MapBlock());
}

char16_t* TElXMLDOMDocument::AllocText(size_t n) { return fTexts->Allocate(n); }

void TElXMLDOMDocument::ExpectInput(size_t bytes) {
  fLoadedBytes = bytes;
  if (fArenaTextNodes == 0) fTexts = std::make_unique<TextArena>();
  fNodes->ExpectInput(bytes);
  fPlainNodes->ExpectInput(bytes);
  fElementNodes->ExpectInput(bytes);
  fTexts->ExpectInput(bytes);
  ForBusyPools([huge = UsesHugePages(bytes)](auto& pool) { pool.UseHugePages(huge); });
  StartReserve(bytes);
}

ChunkReserve* TElXMLDOMDocument::StartReserve(size_t bytes, char* input) {
  if (bytes < kReservedInput || fReserve) return nullptr;
  fReserve = std::make_unique<ChunkReserve>(input, input ? bytes + 1 : 0);
  ForBusyPools([reserve = fReserve.get()](auto& pool) { pool.UseReserve(reserve); });
  return fReserve.get();
}

void TElXMLDOMDocument::LoadEnded() {
  ForBusyPools([](auto& pool) {
    pool.UseHugePages(false);
    pool.UseReserve(nullptr);
  });
  fReserve.reset();
}

void TElXMLDOMDocument::TrimText(char16_t* text, size_t n, size_t used) { fTexts->Trim(text, n, used); }

void TElXMLDOMDocument::NoteOwning(TElXMLDOMCharacterData* node, bool owning) {
  if (owning) fOwningPlain.insert(node);
  else fOwningPlain.erase(node);
}

const UString* TElXMLDOMDocument::EmptyName() {
  static const UString empty;
  return &empty;
}

const UString* TElXMLDOMDocument::Intern(UStringView s) {
  if (s.empty()) return EmptyName();
  auto it = fNames.find(s);
  if (it != fNames.end()) return &*it;
  return &*fNames.emplace(s).first;
}

void TElXMLDOMDocument::DestroyOne(TElXMLDOMNode* node) {
  ++fDestroyed;
  if (node->fStorage & kHasChildList) fChildLists.erase(node);
  const size_t size = node->fAllocSize;
  const uint16_t pool = node->fStorage & (kPlainPool | kElementPool);
  const bool plain = pool == kPlainPool;
  if (IsCharacterData(node)) {
    auto* cd = static_cast<TElXMLDOMCharacterData*>(node);
    if (plain && !fOwningPlain.empty()) fOwningPlain.erase(cd);
    NoteArenaText(cd, -1);
  } else if (node->GetNodeType() == ATTRIBUTE_NODE) {
    static_cast<TElXMLDOMAttr*>(node)->DropInlineValue();
  }
  node->~TElXMLDOMNode();
  ReleaseNode(node, size, pool);
}

void TElXMLDOMDocument::DestroyTree(TElXMLDOMNode* node) {
  if (!node || node == this) return;
  // Iterative, so that no depth of nesting can exhaust the stack.
  std::vector<TElXMLDOMNode*> work{node};
  while (!work.empty()) {
    TElXMLDOMNode* n = work.back();
    work.pop_back();
    for (TElXMLDOMNode* c = n->RawFirstChild(); c; c = c->fNextSibling) work.push_back(c);
    if (n->GetNodeType() == ELEMENT_NODE) {
      auto& items = static_cast<TElXMLDOMElement*>(n)->AttrItems();
      work.insert(work.end(), items.begin(), items.end());
    } else if (n->GetNodeType() == DOCUMENT_TYPE_NODE) {
      auto* dt = static_cast<TElXMLDOMDocumentType*>(n);
      for (auto* m : {dt->GetEntities(), dt->GetNotations()}) {
        work.insert(work.end(), m->fItems.begin(), m->fItems.end());
        m->ReleaseArray();
      }
    }
    DestroyOne(n);
  }
}

void TElXMLDOMDocument::FreeNode(TElXMLDOMNode* node) {
  if (!node || node == this) return;
  if (node->GetOwnerDocument() != this) throw EXMLDOMWrongDocument(SB_XML_ERROR_WRONG_DOCUMENT, "Document.FreeNode");
  bool attrInUse = node->GetNodeType() == ATTRIBUTE_NODE &&
                   static_cast<TElXMLDOMAttr*>(node)->fInUseBy;
  TElXMLDOMNamedNodeMap** inMap = InMapSlot(node);
  if (node->fParentNode || attrInUse || (inMap && *inMap) || node == FXmlNS)
    throw EXMLDOMHierarchyRequest(SB_XML_ERROR_HIERARCHY, "Document.FreeNode");
  DestroyTree(node);
}

TElXMLDOMElement* TElXMLDOMDocument::GetDocumentElement() const {
  for (TElXMLDOMNode* c = fFirstChild; c; c = c->GetNextSibling())
    if (c->GetNodeType() == ELEMENT_NODE) return static_cast<TElXMLDOMElement*>(c);
  return nullptr;
}

TElXMLDOMDocumentType* TElXMLDOMDocument::GetDocumentType() const {
  for (TElXMLDOMNode* c = fFirstChild; c; c = c->GetNextSibling())
    if (c->GetNodeType() == DOCUMENT_TYPE_NODE) return static_cast<TElXMLDOMDocumentType*>(c);
  return nullptr;
}

TElXMLDOMElement* TElXMLDOMDocument::CreateElement(UStringView tagName) {
  size_t c = tagName.find(u':');
  UStringView prefix = c == UStringView::npos ? UStringView() : tagName.substr(0, c);
  UStringView local = c == UStringView::npos ? tagName : tagName.substr(c + 1);
  if (local.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_TAG_NAME, "CreateElement w/ empty tag name");
  return NewPlainNode<TElXMLDOMElement>(this, EmptyName(), Intern(prefix), Intern(local));
}

TElXMLDOMElement* TElXMLDOMDocument::CreateElementNS(UStringView nsURI, UStringView qualifiedName) {
  size_t c = qualifiedName.find(u':');
  UStringView prefix = c == UStringView::npos ? UStringView() : qualifiedName.substr(0, c);
  UStringView local = c == UStringView::npos ? qualifiedName : qualifiedName.substr(c + 1);
  if (local.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_TAG_NAME, "CreateElementNS w/ empty tag name");
  return NewPlainNode<TElXMLDOMElement>(this, Intern(nsURI), Intern(prefix), Intern(local));
}

TElXMLDOMAttr* TElXMLDOMDocument::CreateAttribute(UStringView name) { return CreateAttributeNS(u"", name); }

TElXMLDOMAttr* TElXMLDOMDocument::CreateAttributeNS(UStringView nsURI, UStringView qualifiedName) {
  size_t c = qualifiedName.find(u':');
  UStringView prefix = c == UStringView::npos ? UStringView() : qualifiedName.substr(0, c);
  UStringView local = c == UStringView::npos ? qualifiedName : qualifiedName.substr(c + 1);
  if (local.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "CreateAttributeNS w/ empty name");
  return NewNode<TElXMLDOMAttr>(this, Intern(nsURI), Intern(prefix), Intern(local));
}

TElXMLDOMText* TElXMLDOMDocument::CreateTextNode(const UString& data) { return NewNode<TElXMLDOMText>(this, data); }

TElXMLDOMComment* TElXMLDOMDocument::CreateComment(const UString& data) {
  return NewNode<TElXMLDOMComment>(this, data);
}

TElXMLDOMCDATASection* TElXMLDOMDocument::CreateCDATASection(const UString& data) {
  return NewNode<TElXMLDOMCDATASection>(this, data);
}

TElXMLDOMProcessingInstruction* TElXMLDOMDocument::CreateProcessingInstruction(const UString& target,
                                                                               const UString& data) {
  if (target.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "CreateProcessingInstruction w/ empty target");
  return NewNode<TElXMLDOMProcessingInstruction>(this, target, data);
}

TElXMLDOMEntityReference* TElXMLDOMDocument::CreateEntityReference(const UString& name) {
  if (name.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "CreateEntityReference w/ empty name");
  return NewPlainNode<TElXMLDOMEntityReference>(this, name, name);
}

TElXMLDOMEntity* TElXMLDOMDocument::CreateEntity(const UString& name) {
  if (name.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "CreateEntity w/ empty name");
  return NewNode<TElXMLDOMEntity>(this, name);
}

TElXMLDOMNotation* TElXMLDOMDocument::CreateNotation(const UString& name) {
  return NewNode<TElXMLDOMNotation>(this, name);
}

TElXMLDOMDocumentType* TElXMLDOMDocument::CreateDocumentType(const UString& name) {
  auto* d = NewNode<TElXMLDOMDocumentType>(this);
  d->fNodeName = name;
  return d;
}

TElXMLDOMDocumentFragment* TElXMLDOMDocument::CreateDocumentFragment() {
  return NewNode<TElXMLDOMDocumentFragment>(this);
}

TElXMLDOMNode* TElXMLDOMDocument::ImportNode(const TElXMLDOMNode* aNode, bool deep) {
  return aNode ? aNode->CloneNode(deep, this) : nullptr;
}

std::unique_ptr<TElXMLDOMNodeList> TElXMLDOMDocument::GetElementsByTagName(const UString& name) {
  return std::make_unique<TElXMLDOMNodeList>(this, name, false);
}

std::unique_ptr<TElXMLDOMNodeList> TElXMLDOMDocument::GetElementsByTagNameNS(const UString& nsURI,
                                                                          const UString& name) {
  return std::make_unique<TElXMLDOMNodeList>(this, nsURI, name, false);
}

TElXMLDOMElement* TElXMLDOMDocument::GetElementByID(UStringView id) const {
  TElXMLDOMElement* root = GetDocumentElement();
  if (!root) return nullptr;
  TElXMLDOMElement* found = nullptr;
  for (TElXMLDOMNode* n = root->GetFirstChild(); n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() == ELEMENT_NODE) {
      auto* e = static_cast<TElXMLDOMElement*>(n);
      TElXMLDOMAttr* a = e->GetAttributeNode(u"Id");
      if (a && a->GetNodeValue() == id) {
        if (found) throw EElXMLError(SB_XML_ERROR_DUPLICATE_ID, "Duplicate element Id: " + ToUTF8(id));
        found = e;
      }
    }
  }
  return found;
}

UString TElXMLDOMDocument::LookupEntityByRef(UStringView name) const {
  const TElXMLDOMDocumentType* dt = GetDocumentType();
  return dt ? dt->LookupEntityByRef(name) : UString();
}

TElXMLParser* TElXMLDOMDocument::Parser() {
  if (!fParser) fParser = std::make_unique<TElXMLParser>(this, true);
  return fParser.get();
}

// ---- loading -----------------------------------------------------------------------------

void TElXMLDOMDocument::LoadFromBuffer(ByteSpan data) { LoadFromBuffer(data, UString(), true); }

void TElXMLDOMDocument::LoadFromBuffer(ByteSpan data, const UString& defaultEncoding, bool normalizeNEL) {
  ReleaseKeptInput();
  ClearChilds();
  auto parser = std::make_unique<TElXMLParser>(this, normalizeNEL);
  try {
    parser->LoadDocument(data, defaultEncoding);
  } catch (...) {
    EmptyAfterFailedLoad();
    throw;
  }
}

void TElXMLDOMDocument::EmptyAfterFailedLoad() {
  // The caller gets no partial document: what a failed load built goes.
  LoadEnded();
  ReleaseKeptInput();
  ClearChilds();
  FXMLVersion.clear();
  FOriginalEncoding.clear();
  FStandAlone = -1;
}

void TElXMLDOMDocument::LoadFromStream(std::istream& stream) { LoadFromStream(stream, UString(), true); }

namespace xmlinternal {

namespace {
// Loads stay below 2 GiB; a larger size told by a stream is not believed up front.
constexpr std::streamoff kMaxReservedInput = INT32_MAX;
}  // namespace

ByteArray ReadStreamToEnd(std::istream& stream) {
  ByteArray bytes;
  // Read in large blocks; a seekable stream that tells a believable size gets it reserved. Others
  // (pipes, folders, streams that cannot tell) are read to their end as they come.
  std::streampos start = stream.tellg();
  if (start != std::streampos(-1) && stream.seekg(0, std::ios::end)) {
    std::streampos end = stream.tellg();
    std::streamoff size = end == std::streampos(-1) ? 0 : std::streamoff(end - start);
    stream.seekg(start);
    if (size > 0 && size <= kMaxReservedInput) bytes.reserve(size_t(size));
  }
  stream.clear();
  char block[65536];
  while (stream.read(block, sizeof block) || stream.gcount() > 0) {
    bytes.insert(bytes.end(), block, block + stream.gcount());
    if (stream.eof()) break;
  }
  if (stream.bad()) throw EElXMLError("Cannot read the XML input");
  return bytes;
}

namespace {
// A stream that tells its size (a file) read whole, into memory nothing fills first; false,
// with the stream where it was, when it cannot tell or holds more than it told. `told` hears the
// size and the block before the bytes are read, and may hand back a reserve whose helper brings
// in the block's pages from its end while the reading brings in its start.
bool ReadToldSize(std::istream& stream, std::unique_ptr<uint8_t[]>& whole, size_t& size,
                  const std::function<ChunkReserve*(size_t, char*)>& told) {
  const std::streampos start = stream.tellg();
  if (start == std::streampos(-1) || !stream.seekg(0, std::ios::end)) {
    stream.clear();
    return false;
  }
  const std::streampos end = stream.tellg();
  if (end == std::streampos(-1) || !stream.seekg(start)) {
    stream.clear();
    return false;
  }
  const std::streamoff length = std::streamoff(end - start);
  if (length <= 0 || length > kMaxReservedInput) return false;
  // One byte more than told: reading it means the stream grew, and the general way takes it.
  const size_t room = size_t(length) + 1;
  // Owned here until the helper is done with it: the guard below, made after it, ends first.
  std::unique_ptr<uint8_t[]> owned(new uint8_t[room]);
  char* const block = reinterpret_cast<char*>(owned.get());
  {
    ChunkReserve* const reserve = told(size_t(length), block);
    if (!reserve) BringInForWrite(block, room);
    struct InputDone {
      ChunkReserve* reserve;
      ~InputDone() {
        if (reserve) reserve->InputRead();
      }
    } inputDone{reserve};
    // With a helper, a piece at a time: each piece's pages come in just before it is read.
    const size_t piece = reserve ? size_t(1) << 20 : room;
    size = 0;
    for (size_t at = 0; at < room; at += piece) {
      const size_t n = std::min(piece, room - at);
      if (reserve) reserve->Reading(block + at, n);
      stream.read(block + at, std::streamsize(n));
      if (stream.bad()) throw EElXMLError("Cannot read the XML input");
      size += size_t(stream.gcount());
      if (size_t(stream.gcount()) < n) break;
    }
  }
  if (size <= size_t(length)) {
    whole = std::move(owned);
    return true;
  }
  owned.reset();
  stream.clear();
  if (!stream.seekg(start)) throw EElXMLError("Cannot read the XML input");
  return false;
}
}  // namespace

}  // namespace xmlinternal

void TElXMLDOMDocument::LoadFromStream(std::istream& stream, const UString& defaultEncoding, bool normalizeNEL) {
  ReleaseKeptInput();
  ClearChilds();
  auto parser = std::make_unique<TElXMLParser>(this, normalizeNEL);
  try {
    std::unique_ptr<uint8_t[]> whole;
    size_t size = 0;
    // A large file's memory starts coming in while the file is read.
    if (xmlinternal::ReadToldSize(stream, whole, size, [this](size_t told, char* block) { return StartReserve(told, block); }))
      parser->LoadDocument(ByteSpan(whole.get(), size), defaultEncoding);
    else
      parser->LoadDocument(ReadStreamToEnd(stream), defaultEncoding);
  } catch (...) {
    EmptyAfterFailedLoad();
    throw;
  }
}

void TElXMLDOMDocument::LoadFromFile(const std::string& fileName) { LoadFromFile(fileName, UString(), true); }

void TElXMLDOMDocument::LoadFromFile(const std::string& fileName, const UString& defaultEncoding, bool normalizeNEL) {
  std::ifstream in = OpenForLoad(fileName);
  LoadFromStream(in, defaultEncoding, normalizeNEL);
}

std::ifstream TElXMLDOMDocument::OpenForLoad(const std::string& fileName) {
  // A folder opens as a stream on some systems but is no file to read.
  std::error_code ec;
  std::ifstream in;
  if (!std::filesystem::is_directory(fileName, ec)) in.open(fileName, std::ios::binary);
  if (!in.is_open()) {
    EmptyAfterFailedLoad();
    throw EElXMLError("Cannot open file " + fileName);
  }
  return in;
}

// ---- saving ----
// Every save is written into memory first: a document that cannot be written (content XML cannot
// carry) raises before a byte reaches the caller's stream or file.

namespace {

template <class Output>
void WriteWhole(TElXMLDOMDocument& doc, TElXMLCodec& codec, TElXMLCanonicalizationMethod method, Output* out) {
  codec.SetOutput(out);
  try {
    TElXMLWriter writer(codec, method);
    writer.WriteDocument(doc);
    writer.Flush();
    codec.Flush();
  } catch (...) {
    codec.SetOutput(static_cast<std::ostream*>(nullptr));
    throw;
  }
  codec.SetOutput(static_cast<std::ostream*>(nullptr));
}

void PutBytes(std::ostream& stream, const ByteArray& bytes) {
  stream.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  stream.flush();
}

void PutFile(const std::string& fileName, const ByteArray& bytes) {
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  if (!out) throw EElXMLError("Cannot create file " + fileName);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (!out) throw EElXMLError("Cannot write file " + fileName);
}

// A save written into its file as it is made, never held whole in memory. A file that exists is
// replaced only once the new one is complete (a new file beside it, with its permissions, takes
// its name); a file that did not exist is removed again when the save fails. Either way a
// failed save leaves things as they were. False, with nothing written, where the target is no
// plain file (a device, a pipe) or no file can be made beside it: the caller then writes the
// whole save from memory.
bool SaveStraightToFile(const std::string& fileName, const std::function<void(std::ostream&)>& write) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(fileName);
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    target = fs::canonical(target, ec);
    if (ec) return false;
  }
  const fs::file_status status = fs::status(target, ec);
  const bool exists = fs::exists(status);
  if (exists && !fs::is_regular_file(status)) return false;
  fs::path written = target;
  if (exists) {
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    const bool moded = fchmod(fd, mode_t(status.permissions()) & 07777) == 0;
    close(fd);
    written = name;
    if (!moded) {
      fs::remove(written, ec);
      return false;
    }
  } else {
    // Made here and now, or not at all (someone else's new file is not overwritten this way).
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
  }
  try {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    if (!out) throw EElXMLError("Cannot create file " + fileName);
    write(out);
    out.close();
    if (!out) throw EElXMLError("Cannot write file " + fileName);
    if (exists && std::rename(written.c_str(), target.c_str()) != 0) throw EElXMLError("Cannot write file " + fileName);
  } catch (...) {
    fs::remove(written, ec);
    throw;
  }
  return true;
}

}  // namespace

void TElXMLDOMDocument::SaveToStream(std::ostream& stream, TElXMLCanonicalizationMethod aMethod,
                                     const UString& aCharset) {
  ByteArray bytes;
  SaveToBuffer(bytes, aMethod, aCharset);
  PutBytes(stream, bytes);
}

void TElXMLDOMDocument::SaveToStream(std::ostream& stream, TElXMLCanonicalizationMethod aMethod,
                                     TElXMLCodec* aEncoding) {
  if (!aEncoding) {
    SaveToStream(stream, aMethod, UString());
    return;
  }
  Parser();
  ByteArray bytes;
  WriteWhole(*this, *aEncoding, aMethod, &bytes);
  PutBytes(stream, bytes);
}

void TElXMLDOMDocument::SaveToFile(const std::string& fileName, TElXMLCanonicalizationMethod aMethod,
                                   TElXMLCodec* aEncoding) {
  if (!aEncoding) {
    SaveToFile(fileName, aMethod, UString());
    return;
  }
  Parser();
  if (SaveStraightToFile(fileName, [&](std::ostream& out) { WriteWhole(*this, *aEncoding, aMethod, &out); })) return;
  ByteArray bytes;
  WriteWhole(*this, *aEncoding, aMethod, &bytes);
  PutFile(fileName, bytes);
}

std::unique_ptr<TElXMLCodec> TElXMLDOMDocument::SaveCodec(const UString& aCharset) const {
  std::unique_ptr<TElXMLCodec> codec =
      aCharset.empty() ? std::make_unique<TElXMLUTF8Codec>() : TElXMLCodec::GetCodec(aCharset);
  codec->SetWriteBOM(FWriteBOM);
  return codec;
}

void TElXMLDOMDocument::SaveToBuffer(ByteArray& out, TElXMLCanonicalizationMethod aMethod, const UString& aCharset) {
  std::unique_ptr<TElXMLCodec> codec = SaveCodec(aCharset);
  Parser();
  ByteArray bytes;
  WriteWhole(*this, *codec, aMethod, &bytes);
  out = std::move(bytes);
}

void TElXMLDOMDocument::SaveToFile(const std::string& fileName, TElXMLCanonicalizationMethod aMethod,
                                   const UString& aCharset) {
  SaveToFile(fileName, aMethod, SaveCodec(aCharset).get());
}

}  // namespace selvaro
