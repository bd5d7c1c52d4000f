// Delayed loading: a document loaded with only some kinds of character data in memory keeps its
// input stream and codec, and the text left out is read again from the bytes each node recorded.
#include <algorithm>
#include <fstream>
#include <istream>

#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;

namespace {

[[noreturn]] void ReloadFailed() { throw EElXMLError(SB_XML_ERROR_RELOAD_FAILED, "Failed to reload node data."); }

// The text between the markup of a character-data node: the node's bytes, decoded, must be
// exactly its markup, so that a changed or truncated input is noticed instead of read as text.
bool StripMarkup(int type, UStringView markup, UStringView& inner) {
  auto strip = [&](UStringView open, UStringView close) {
    if (markup.size() < open.size() + close.size() || markup.substr(0, open.size()) != open ||
        markup.substr(markup.size() - close.size()) != close)
      return false;
    inner = markup.substr(open.size(), markup.size() - open.size() - close.size());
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

// ---- the kept input ---------------------------------------------------------------------

void TElXMLDOMDocument::ReleaseKeptInput() {
  fEnc.reset();
  fParser.reset();
  fKeptStream = nullptr;
  fOwnedStream.reset();
  fKeptWindow.clear();
  fKeptWindow.shrink_to_fit();
  fKeptWindowPos = -1;
}

bool TElXMLDOMDocument::ReadKeptInput(int64_t pos, int64_t len, ByteArray& out) {
  if (!fKeptStream || !fEnc || pos < 0 || len < 0) return false;
  out.clear();
  if (len == 0) return true;
  auto inWindow = [&] {
    return fKeptWindowPos >= 0 && pos >= fKeptWindowPos && pos + len <= fKeptWindowPos + int64_t(fKeptWindow.size());
  };
  if (!inWindow()) {
    // Nodes are read again mostly in document order (a save): one read serves many of them.
    constexpr int64_t kWindow = 256 * 1024;
    std::istream& s = *fKeptStream;
    s.clear();
    const std::streampos saved = s.tellg();
    fKeptWindow.resize(size_t(std::max(len, kWindow)));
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
    if (got < len) return false;
    fKeptWindowPos = pos;
  }
  const uint8_t* from = fKeptWindow.data() + (pos - fKeptWindowPos);
  out.assign(from, from + len);
  return true;
}

bool TElXMLDOMDocument::ReadKeptText(const TElXMLDOMCharacterData& node, UString& value) {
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

// ---- loading ----------------------------------------------------------------------------

void TElXMLDOMDocument::LoadFromStream(std::istream& aStream, TElXMLDelayLoadMode dataToLoad,
                                       const UString& defaultEncoding, bool normalizeNEL) {
  // The stream the document already owns may be loaded again: it stays owned.
  std::unique_ptr<std::istream> owned;
  if (fOwnedStream.get() == &aStream) owned = std::move(fOwnedStream);
  ReleaseKeptInput();
  ClearChilds();
  auto parser = std::make_unique<TElXMLParser>(this, normalizeNEL);
  std::unique_ptr<TElXMLCodec> codec;
  const std::streampos start = aStream.tellg();
  try {
    if (start == std::streampos(-1)) throw EElXMLError("A delayed load needs a stream that can seek");
    ByteArray bytes = ReadStreamToEnd(aStream);
    aStream.clear();
    // Positions are kept in 32 bits: the input must end below 2 GiB.
    if (int64_t(start) + int64_t(bytes.size()) > INT32_MAX)
      throw EElXMLError("A delayed load is limited to 2 GiB of input");
    codec = parser->LoadDocument(std::move(bytes), defaultEncoding, dataToLoad & dlmAll, int64_t(start));
  } catch (...) {
    EmptyAfterFailedLoad();
    throw;
  }
  codec->SetInput(ByteArray());
  fEnc = std::move(codec);
  fParser = std::move(parser);
  fKeptStream = &aStream;
  fOwnedStream = std::move(owned);
}

void TElXMLDOMDocument::LoadFromStream(std::unique_ptr<std::istream> aStream, TElXMLDelayLoadMode dataToLoad,
                                       const UString& defaultEncoding, bool normalizeNEL) {
  if (!aStream) throw EElXMLError("No stream to load from");
  std::istream& s = *aStream;
  LoadFromStream(s, dataToLoad, defaultEncoding, normalizeNEL);
  fOwnedStream = std::move(aStream);
}

void TElXMLDOMDocument::LoadFromFile(const std::string& fileName, TElXMLDelayLoadMode dataToLoad,
                                     const UString& defaultEncoding, bool normalizeNEL) {
  auto in = std::make_unique<std::ifstream>(OpenForLoad(fileName));
  LoadFromStream(std::unique_ptr<std::istream>(std::move(in)), dataToLoad, defaultEncoding, normalizeNEL);
}

// ---- reading again ----------------------------------------------------------------------

bool TElXMLDOMCharacterData::ReloadFromInput() {
  UString value;
  if (!Doc()->ReadKeptText(*this, value)) return false;
  SetText(value);
  SetFlag(kLoaded, true);
  return true;
}

const UString& TElXMLDOMCharacterData::ReadUnloaded(UString& scratch) const {
  if (!Doc()->ReadKeptText(*this, scratch)) ReloadFailed();
  return scratch;
}

void TElXMLDOMCharacterData::LoadForEdit() {
  if (!Loaded() && !ReloadFromInput()) ReloadFailed();
  SetFlag(kReloadable, false);
}

bool TElXMLDOMNode::ReloadSubtree(TElXMLDelayLoadMode dataToLoad) {
  auto reloadOne = [&](TElXMLDOMNode* n) {
    if (!IsCharacterData(n)) return true;
    auto* cd = static_cast<TElXMLDOMCharacterData*>(n);
    // Text the node holds is already what the input says (or what the program set).
    if (cd->Loaded() || !(cd->GetDelayLoadModeType() & dataToLoad)) return true;
    return cd->ReloadFromInput();
  };
  if (!reloadOne(this)) return false;
  for (TElXMLDOMNode* n = GetFirstChild(); n; n = XMLNextInSubtree(n, this))
    if (!reloadOne(n)) return false;
  return true;
}

void TElXMLDOMNode::ReloadData(TElXMLDelayLoadMode loadedData) {
  if (!Doc()->HasKeptInput()) ReloadFailed();
  if (ReloadSubtree(loadedData)) return;
  if (IsCharacterData(this)) ReloadFailed();
  UString name = GetNodeName();
  const int32_t pos = GetPosInStream();
  throw EXMLDOMSyntax(SB_XML_ERROR_PARSE, pos,
                      "XML parse error at position " + std::to_string(pos) + " (0x" + ToUTF8(HexUpper(uint32_t(pos))) +
                          "): Can't reload children of \"" + ToUTF8(name) + "\"");
}

bool TElXMLDOMNode::ReloadChildrenFromStream(TElXMLDelayLoadMode dataToLoad) {
  if (!Doc()->HasKeptInput()) ReloadFailed();
  for (TElXMLDOMNode* c = GetFirstChild(); c; c = c->fNextSibling)
    if (!c->ReloadSubtree(dataToLoad)) return false;
  return true;
}

bool TElXMLDOMDocument::ReloadAll() { return ReloadChildrenFromStream(dlmAll); }

void TElXMLDOMNode::UnloadData(TElXMLDelayLoadMode dataToUnload) {
  auto unloadOne = [&](TElXMLDOMNode* n) {
    if (!IsCharacterData(n)) return;
    auto* cd = static_cast<TElXMLDOMCharacterData*>(n);
    // Only text the kept input can give back is dropped; anything else would be lost.
    if (!cd->Reloadable() || !(cd->GetDelayLoadModeType() & dataToUnload)) return;
    cd->ClearText();
    cd->SetFlag(TElXMLDOMNode::kLoaded, false);
  };
  if (!Doc()->HasKeptInput()) return;
  unloadOne(this);
  for (TElXMLDOMNode* n = GetFirstChild(); n; n = XMLNextInSubtree(n, this)) unloadOne(n);
}

ByteArray TElXMLDOMNode::GetRawData() const {
  ByteArray out;
  if (!Doc()->ReadKeptInput(GetPosInStream(), GetLenInStream(), out))
    throw EElXMLError(SB_XML_ERROR_RAWDATA_FAILED, "Failed to load RawData.");
  return out;
}

}  // namespace selvaro
