// The document node: node pool, factories, Id lookup, and the load and save entry points.
#include <sys/stat.h>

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
#include "security/xml/internal/SBXMLPlainRuns.h"
#include "security/xml/internal/SBXMLStorage.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBFileUtils.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;

TElXMLDOMDocument::TElXMLDOMDocument()
    : TElXMLDOMParentNode(nullptr), fStore(std::make_unique<DocumentStorage>(this)) {
  fStorage |= kDocumentItself;
  FXmlNS = fStore->NewNode<TElXMLDOMAttr>(this, DocumentStorage::EmptyName(), fStore->Intern(u"xmlns"),
                                          fStore->Intern(u"xml"));
  FXmlNS->LinkLastChild(fStore->NewNode<TElXMLDOMText>(this, UString(kXMLNamespaceURI)));
  fStore->ForgetNamespaceDecls();  // the document's own xml declaration binds nothing in the tree
}

// Every node this document made, attached or not, goes with it.
TElXMLDOMDocument::~TElXMLDOMDocument() { fStore->DestroyAllNodes(); }

TElXMLDOMDocument* TElXMLDOMNode::GetOwnerDocument() const { return Doc(); }

bool TElXMLDOMDocument::HasKeptInput() const { return fStore->HasKeptInput(); }

void TElXMLDOMDocument::DestroyOne(TElXMLDOMNode* node) {
  fStore->NoteDestroyed();
  if (node->fStorage & kHasChildList) fStore->DropChildList(node);
  const size_t size = node->fAllocSize;
  const uint16_t pool = node->fStorage & (kPlainPool | kElementPool);
  const bool plain = pool == kPlainPool;
  if (IsCharacterData(node)) {
    auto* cd = static_cast<TElXMLDOMCharacterData*>(node);
    if (plain) fStore->NoteOwning(cd, false);
    fStore->NoteArenaText(cd, -1);
  } else if (node->GetNodeType() == ATTRIBUTE_NODE) {
    static_cast<TElXMLDOMAttr*>(node)->DropInlineValue();
  }
  node->~TElXMLDOMNode();
  fStore->ReleaseNode(node, size, pool);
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

namespace {
// A qualified name's prefix (empty without a colon) and local part.
struct QualifiedName {
  explicit QualifiedName(UStringView name) {
    const size_t c = name.find(u':');
    if (c != UStringView::npos) {
      prefix = name.substr(0, c);
      local = name.substr(c + 1);
    } else {
      local = name;
    }
  }
  UStringView prefix, local;
};
}  // namespace

TElXMLDOMElement* TElXMLDOMDocument::CreateElement(UStringView tagName) {
  const auto [prefix, local] = QualifiedName(tagName);
  if (local.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_TAG_NAME, "CreateElement w/ empty tag name");
  return fStore->NewPlainNode<TElXMLDOMElement>(this, DocumentStorage::EmptyName(), fStore->Intern(prefix), fStore->Intern(local));
}

TElXMLDOMElement* TElXMLDOMDocument::CreateElementNS(UStringView nsURI, UStringView qualifiedName) {
  const auto [prefix, local] = QualifiedName(qualifiedName);
  if (local.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_TAG_NAME, "CreateElementNS w/ empty tag name");
  return fStore->NewPlainNode<TElXMLDOMElement>(this, fStore->Intern(nsURI), fStore->Intern(prefix), fStore->Intern(local));
}

TElXMLDOMAttr* TElXMLDOMDocument::CreateAttribute(UStringView name) { return CreateAttributeNS(u"", name); }

TElXMLDOMAttr* TElXMLDOMDocument::CreateAttributeNS(UStringView nsURI, UStringView qualifiedName) {
  const auto [prefix, local] = QualifiedName(qualifiedName);
  if (local.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "CreateAttributeNS w/ empty name");
  return fStore->NewNode<TElXMLDOMAttr>(this, fStore->Intern(nsURI), fStore->Intern(prefix), fStore->Intern(local));
}

TElXMLDOMText* TElXMLDOMDocument::CreateTextNode(const UString& data) { return fStore->NewNode<TElXMLDOMText>(this, data); }

TElXMLDOMComment* TElXMLDOMDocument::CreateComment(const UString& data) {
  return fStore->NewNode<TElXMLDOMComment>(this, data);
}

TElXMLDOMCDATASection* TElXMLDOMDocument::CreateCDATASection(const UString& data) {
  return fStore->NewNode<TElXMLDOMCDATASection>(this, data);
}

TElXMLDOMProcessingInstruction* TElXMLDOMDocument::CreateProcessingInstruction(const UString& target,
                                                                               const UString& data) {
  if (target.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "CreateProcessingInstruction w/ empty target");
  return fStore->NewNode<TElXMLDOMProcessingInstruction>(this, target, data);
}

TElXMLDOMEntityReference* TElXMLDOMDocument::CreateEntityReference(const UString& name) {
  if (name.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "CreateEntityReference w/ empty name");
  return fStore->NewPlainNode<TElXMLDOMEntityReference>(this, name, name);
}

TElXMLDOMEntity* TElXMLDOMDocument::CreateEntity(const UString& name) {
  if (name.empty()) throw EXMLDOMSyntax(SB_XML_ERROR_EMPTY_NAME, "CreateEntity w/ empty name");
  return fStore->NewNode<TElXMLDOMEntity>(this, name);
}

TElXMLDOMNotation* TElXMLDOMDocument::CreateNotation(const UString& name) {
  return fStore->NewNode<TElXMLDOMNotation>(this, name);
}

TElXMLDOMDocumentType* TElXMLDOMDocument::CreateDocumentType(const UString& name) {
  auto* d = fStore->NewNode<TElXMLDOMDocumentType>(this);
  d->fNodeName = name;
  return d;
}

TElXMLDOMDocumentFragment* TElXMLDOMDocument::CreateDocumentFragment() {
  return fStore->NewNode<TElXMLDOMDocumentFragment>(this);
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

TElXMLParser* TElXMLDOMDocument::Parser() { return fStore->Parser(); }

// ---- loading -----------------------------------------------------------------------------

void TElXMLDOMDocument::LoadFromBuffer(ByteSpan data) { LoadFromBuffer(data, UString(), true); }

void TElXMLDOMDocument::LoadFromBuffer(ByteSpan data, const UString& defaultEncoding, bool normalizeNEL) {
  fStore->ReleaseKeptInput();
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
  fStore->LoadEnded();
  fStore->ReleaseKeptInput();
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
bool ReadToldSize(std::istream& stream, std::shared_ptr<uint8_t[]>& whole, size_t& size,
                  const std::function<ChunkReserve*(size_t, char*)>& told, PlainRunIndex& runs) {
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
  std::shared_ptr<uint8_t[]> owned = NewInputBlock(room);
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
    // A piece at a time: with a helper, each piece's pages come in just before it is read; each
    // piece read is looked at for long plain text while it is still in the cache.
    const size_t piece = size_t(1) << 20;
    size = 0;
    for (size_t at = 0; at < room; at += piece) {
      const size_t n = std::min(piece, room - at);
      if (reserve) reserve->Reading(block + at, n);
      stream.read(block + at, std::streamsize(n));
      if (stream.bad()) throw EElXMLError("Cannot read the XML input");
      size += size_t(stream.gcount());
      runs.Scan(owned.get(), std::min(size, size_t(length)));
      if (size_t(stream.gcount()) < n) break;
    }
    runs.Finish();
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
  fStore->ReleaseKeptInput();
  ClearChilds();
  auto parser = std::make_unique<TElXMLParser>(this, normalizeNEL);
  try {
    std::shared_ptr<uint8_t[]> whole;
    size_t size = 0;
    xmlinternal::PlainRunIndex runs;
    // A large file's memory starts coming in while the file is read.
    // The bytes read whole may stay as the document's: long plain text is then held where it
    // stands instead of copied.
    if (xmlinternal::ReadToldSize(
            stream, whole, size, [this](size_t told, char* block) { return fStore->StartReserve(told, block); }, runs))
      parser->LoadDocument(std::move(whole), size, runs, defaultEncoding);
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

// A device, a pipe or a socket standing at fileName takes the save as a stream; a file (or a
// new name, or a symlink, which is replaced and never written through) is replaced in one step.
bool IsDevice(const std::string& fileName) {
  struct stat st {};
  return ::lstat(fileName.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
                                                 S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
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
  if (IsDevice(fileName)) {
    // Nothing reaches the device unless the whole save can be written.
    ByteArray bytes;
    WriteWhole(*this, *aEncoding, aMethod, &bytes);
    PutFile(fileName, bytes);
    return;
  }
  // Written into the new file as it is made, never held whole in memory.
  try {
    ReplaceFile(fileName, [&](std::ostream& out) { WriteWhole(*this, *aEncoding, aMethod, &out); });
  } catch (const EInOutError& e) {
    throw EElXMLError(e.Message());
  }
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
