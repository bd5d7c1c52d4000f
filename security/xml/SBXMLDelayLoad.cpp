// Delayed loading: a document loaded with only some kinds of character data in memory keeps its
// input stream and codec, and the text left out is read again from the bytes each node recorded.
#include <algorithm>
#include <fstream>
#include <istream>

#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLStorage.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;

namespace {

[[noreturn]] void ReloadFailed() { throw EElXMLError(SB_XML_ERROR_RELOAD_FAILED, "Failed to reload node data."); }

}  // namespace

// ---- loading ----------------------------------------------------------------------------

void TElXMLDOMDocument::LoadFromStream(std::istream& aStream, TElXMLDelayLoadMode dataToLoad,
                                       const UString& defaultEncoding, bool normalizeNEL) {
  // The stream the document already owns may be loaded again: it stays owned.
  std::unique_ptr<std::istream> owned = fStore->TakeOwnedStream(&aStream);
  // Ownership of aStream is taken out above before the old input is released, so a document that
  // already owned the stream does not lose it here.
  fStore->ReleaseKeptInput();
  ClearChilds();
  auto parser = std::make_unique<TElXMLParser>(this, normalizeNEL);
  std::unique_ptr<TElXMLCodec> codec;
  // Loading begins at the current position, which need not be 0. The offset counts toward the
  // limit below: with start 100, at most 2147483547 bytes are accepted.
  const std::streampos start = aStream.tellg();
  try {
    // Thrown inside the try, so that a stream that cannot seek also leaves the document emptied.
    if (start == std::streampos(-1)) throw EElXMLError("A delayed load needs a stream that can seek");
    ByteArray bytes = ReadStreamToEnd(aStream);
    // Reading to the end leaves the end-of-file and fail bits set; a later seek to a node's bytes
    // would fail with them.
    aStream.clear();
    // Positions are kept in 32 bits: the input must end below 2 GiB.
    if (int64_t(start) + int64_t(bytes.size()) > INT32_MAX)
      throw EElXMLError("A delayed load is limited to 2 GiB of input");
    codec = parser->LoadDocument(std::move(bytes), defaultEncoding, dataToLoad & dlmAll, int64_t(start));
  } catch (...) {
    // If the document owned the stream, the stream is destroyed too as the exception leaves, since
    // the local pointer still holds it.
    EmptyAfterFailedLoad();
    throw;
  }
  // Reached only after a complete load. Unless the document owns aStream, the caller must keep it
  // alive as long as text may be read again.
  fStore->KeepInput(std::move(codec), std::move(parser), aStream, std::move(owned));
}

// Ownership passes to the document only after the load succeeded. When the load throws, the stream
// is destroyed with the parameter, and the failed load has already released the kept input.
void TElXMLDOMDocument::LoadFromStream(std::unique_ptr<std::istream> aStream, TElXMLDelayLoadMode dataToLoad,
                                       const UString& defaultEncoding, bool normalizeNEL) {
  if (!aStream) throw EElXMLError("No stream to load from");
  std::istream& s = *aStream;
  LoadFromStream(s, dataToLoad, defaultEncoding, normalizeNEL);
  fStore->OwnKeptStream(std::move(aStream));
}

// The stream goes to the document, so the file stays open for later reloads. A file that cannot be
// opened empties the document and throws.
void TElXMLDOMDocument::LoadFromFile(const std::string& fileName, TElXMLDelayLoadMode dataToLoad,
                                     const UString& defaultEncoding, bool normalizeNEL) {
  auto in = std::make_unique<std::ifstream>(OpenForLoad(fileName));
  LoadFromStream(std::unique_ptr<std::istream>(std::move(in)), dataToLoad, defaultEncoding, normalizeNEL);
}

// ---- reading again ----------------------------------------------------------------------

bool TElXMLDOMCharacterData::ReloadFromInput() {
  // Read into a local first, so a failed read leaves the node's text and flags as they were.
  UString value;
  if (!Doc()->Store().ReadKeptText(*this, value)) return false;
  SetText(value);
  SetFlag(kLoaded, true);
  return true;
}

// Reads the text without storing it in the node, so each call reads the input again. The result
// refers to scratch and lives only as long as it does.
const UString& TElXMLDOMCharacterData::ReadUnloaded(UString& scratch) const {
  if (!Doc()->Store().ReadKeptText(*this, scratch)) ReloadFailed();
  return scratch;
}

// Call before changing the text. Once the full text is in memory the reloadable mark is cleared,
// which stops UnloadData from dropping an edit the input cannot give back.
void TElXMLDOMCharacterData::LoadForEdit() {
  if (Flag(kHeld)) {
    UString wide;
    SetText(WidenHeld(wide));
  }
  if (!Loaded() && !ReloadFromInput()) ReloadFailed();
  SetFlag(kReloadable, false);
}

// Handles this node and its descendants, stopping at the first failure; nodes reloaded before it
// stay loaded.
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

// A failure throws here: character data reports a plain reload error, any other node a syntax
// error carrying its own position, not that of the descendant that failed.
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

// Leaves this node itself out and reports a failed read as false, but a document without kept
// input still throws.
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
  // Without a kept input nothing could be read back, so the call does nothing, where ReloadData
  // would throw.
  if (!Doc()->HasKeptInput()) return;
  unloadOne(this);
  for (TElXMLDOMNode* n = GetFirstChild(); n; n = XMLNextInSubtree(n, this)) unloadOne(n);
}

// Returns the node's recorded span of the input as undecoded bytes, so later edits to the node's
// text do not show in it.
ByteArray TElXMLDOMNode::GetRawData() const {
  ByteArray out;
  if (!Doc()->Store().ReadKeptInput(GetPosInStream(), GetLenInStream(), out))
    throw EElXMLError(SB_XML_ERROR_RAWDATA_FAILED, "Failed to load RawData.");
  return out;
}

}  // namespace selvaro
