/*
 * Builds a tree of tags from encoded ASN.1 octets or a stream and writes such a tree back as
 * octets. A load method fills a LoadSource, RunLoad borrows a pooled parser and wires its events,
 * and HandleTag turns each reported element into a child tag. Content of a definite-length
 * constructed element is read by a nested load on the child, while an indefinite one stays on
 * FStack until its end marker arrives. Primitive content sits in a data source that owns bytes,
 * points into a shared buffer or stream, or asks a callback. Saving measures first and writes
 * second, so length calculation and writing must agree octet for octet.
 */
#include "security/asn1/SBASN1Tree.h"

#include <algorithm>
#include <cstring>
#include <istream>

#include "security/base/SBStrUtils.h"
#include "security/base/SBSizeQuery.h"

namespace selvaro {

namespace {

// Counts the octets of a DER length: 127 takes 1, while 300 (0x012C) takes 3, one prefix octet and
// two value octets. It must agree with what WriteSize produces, because buffers are sized from
// this count.
int32_t LengthOctets(uint64_t len) {
  if (len < 0x80) return 1;
  int32_t n = 0;
  for (uint64_t v = len; v != 0; v >>= 8) ++n;
  return 1 + n;
}

// Writes the identifier and the minimal DER length (or 0x80 for the indefinite form).
size_t WriteHeaderOctets(uint8_t* out, uint8_t tagId, uint64_t len, bool undef) {
  // There is no bounds check here. Both SaveToBuffer methods compare the buffer size with
  // GetEncodedLen before they call this.
  out[0] = tagId;
  if (undef) {
    out[1] = 0x80;
    return 2;
  }
  ByteArray octets = WriteSize(len);
  std::memcpy(out + 1, octets.data(), octets.size());
  return 1 + octets.size();
}

// The 4 extra octets of the indefinite form are the identifier, 0x80 and the two closing zeros.
// Five content octets thus need 7 in definite form and 9 in indefinite form. Without a header the
// closing zeros are left out too, as in SaveToBuffer.
int64_t EncodedLenFor(uint64_t contentLen, bool writeHeader, bool undef) {
  if (!writeHeader) return static_cast<int64_t>(contentLen);
  if (undef) return static_cast<int64_t>(contentLen) + 4;
  return 1 + LengthOctets(contentLen) + static_cast<int64_t>(contentLen);
}

}  // namespace

// ---- data source ----

void TElASN1DataSource::Init(const ByteArray& value) {
  *this = TElASN1DataSource{};
  // The reset above drops any earlier stream, reference or callback. Only the bytes are set here,
  // so this relies on dstBuffer being the default source type.
  FContent = value;
}

void TElASN1DataSource::InitNoCopy(ByteArray&& value) {
  *this = TElASN1DataSource{};
  FContent = std::move(value);
}

void TElASN1DataSource::Init(const uint8_t* buffer, size_t size) {
  *this = TElASN1DataSource{};
  // The pointer is not touched for size 0, so null is accepted with an empty range.
  if (size) FContent.assign(buffer, buffer + size);
}

void TElASN1DataSource::Init(std::istream* stream, int64_t offset, int64_t size) {
  *this = TElASN1DataSource{};
  FSourceType = dstStream;
  FContentStream = stream;
  FContentOffset = offset;
  FContentSize = size;
  // Offset 0 with size 0 means the whole stream. Measuring leaves the stream at its end, which is
  // harmless because reads of a known-size source seek first.
  if (offset == 0 && size == 0 && stream) {
    stream->seekg(0, std::ios::end);
    FContentSize = static_cast<int64_t>(stream->tellg()) - offset;
  }
}

// Takes the content from the stream's current position. With a known size the rest is measured and
// the position restored; with an unknown size nothing is measured and later reads simply continue
// from wherever the stream stands.
void TElASN1DataSource::Init(std::istream* stream, bool unknownSize) {
  *this = TElASN1DataSource{};
  FSourceType = dstStream;
  FContentStream = stream;
  FUnknownSize = unknownSize;
  if (stream) {
    FContentOffset = static_cast<int64_t>(stream->tellg());
    if (!unknownSize) {
      stream->seekg(0, std::ios::end);
      FContentSize = static_cast<int64_t>(stream->tellg()) - FContentOffset;
      stream->seekg(FContentOffset);
    }
  }
}

// The reset also clears OnVirtualDataNeeded, so the callback has to be assigned after this call.
void TElASN1DataSource::InitVirtual(int64_t size) {
  *this = TElASN1DataSource{};
  FSourceType = dstVirtual;
  FContentSize = size;
}

// Shares ownership of the buffer instead of copying the range, so the content stays valid after
// the loading tag drops its own reference. The range is checked on access, not here.
void TElASN1DataSource::Init(std::shared_ptr<const ByteArray> rootBuffer, int64_t offset, int64_t length) {
  *this = TElASN1DataSource{};
  FSourceType = dstReference;
  FContentRefBuffer = std::move(rootBuffer);
  FContentOffset = offset;
  FContentSize = length;
}

// Called before each access to the shared buffer. With a 10-octet buffer, offset 4 and size 6
// pass, while offset 4 and size 7 throw.
void TElASN1DataSource::CheckReference() const {
  if (!FContentRefBuffer || FContentOffset < 0 || FContentSize < 0 ||
      FContentOffset + FContentSize > static_cast<int64_t>(FContentRefBuffer->size()))
    throw EElASN1Error(SB_ASN1_ERROR_INTERNAL, "Internal error");
}

ByteArray TElASN1DataSource::ToBuffer() const {
  switch (FSourceType) {
    case dstBuffer:
      return FContent;
    case dstStream: {
      if (!FContentStream) return {};
      ByteArray out;
      if (FUnknownSize) {
        uint8_t block[32768];
        while (true) {
          // The last block usually comes up short and sets the stream's fail bit although it
          // delivered octets, so the loop goes by gcount and not by the stream state.
          FContentStream->read(reinterpret_cast<char*>(block), sizeof block);
          std::streamsize got = FContentStream->gcount();
          if (got <= 0) break;
          out.insert(out.end(), block, block + got);
        }
        // Reaching the end leaves eof and fail bits set, which would make later operations on this
        // stream fail.
        FContentStream->clear();
        return out;
      }
      // A fail bit left by an earlier read would make the seek fail, so it is cleared first.
      FContentStream->clear();
      FContentStream->seekg(FContentOffset);
      out.resize(static_cast<size_t>(FContentSize));
      FContentStream->read(reinterpret_cast<char*>(out.data()), FContentSize);
      // A stream that ends early gives a shorter array and no error.
      out.resize(static_cast<size_t>(std::max<std::streamsize>(FContentStream->gcount(), 0)));
      FContentStream->clear();
      return out;
    }
    case dstVirtual: {
      if (SkipVirtualData || !OnVirtualDataNeeded) return {};
      ByteArray out(static_cast<size_t>(FContentSize));
      Read(out.data(), FContentSize, 0);
      return out;
    }
    case dstReference: {
      CheckReference();
      auto begin = FContentRefBuffer->begin() + FContentOffset;
      return ByteArray(begin, begin + FContentSize);
    }
  }
  return {};
}

// Returns the number of octets delivered, which may be less than asked: 5 octets wanted at offset
// 8 of a 10-octet buffer give 2. Negative offsets and positions past a known end give 0.
int64_t TElASN1DataSource::Read(uint8_t* buffer, int64_t size, int64_t offset) const {
  if (size <= 0 || offset < 0) return 0;
  switch (FSourceType) {
    case dstBuffer: {
      int64_t n = std::min<int64_t>(size, static_cast<int64_t>(FContent.size()) - offset);
      if (n <= 0) return 0;
      std::memcpy(buffer, FContent.data() + offset, static_cast<size_t>(n));
      return n;
    }
    case dstStream: {
      if (!FContentStream) return 0;
      int64_t n = size;
      FContentStream->clear();
      // With an unknown size the offset is ignored and reading goes on from the current stream
      // position, so such a source must be read front to back.
      if (!FUnknownSize) {
        n = std::min(size, FContentSize - offset);
        if (n <= 0) return 0;
        FContentStream->seekg(FContentOffset + offset);
      }
      FContentStream->read(reinterpret_cast<char*>(buffer), n);
      int64_t got = std::max<std::streamsize>(FContentStream->gcount(), 0);
      FContentStream->clear();
      return got;
    }
    case dstVirtual: {
      if (SkipVirtualData || !OnVirtualDataNeeded) return 0;
      int64_t want = std::min(size, FContentSize - offset);
      int64_t total = 0;
      while (total < want) {
        // The callback counts in 32 bits, so larger requests are split into pieces of at most 2^30
        // octets.
        int32_t chunk = static_cast<int32_t>(std::min<int64_t>(want - total, 1 << 30));
        int32_t got = 0;
        OnVirtualDataNeeded(offset + total, buffer + total, chunk, got);
        if (got <= 0) break;
        // Capping at the requested chunk keeps the total within the caller's buffer even if the
        // callback reports more than it was asked for.
        total += std::min(got, chunk);
      }
      return total;
    }
    case dstReference: {
      CheckReference();
      int64_t n = std::min(size, FContentSize - offset);
      if (n <= 0) return 0;
      std::memcpy(buffer, FContentRefBuffer->data() + FContentOffset + offset, static_cast<size_t>(n));
      return n;
    }
  }
  return 0;
}

int64_t TElASN1DataSource::GetSize() const {
  return FSourceType == dstBuffer ? static_cast<int64_t>(FContent.size()) : FContentSize;
}

// A clone of a stream source uses the same stream, and a clone of a reference source shares the
// same buffer. Only owned bytes are duplicated.
void TElASN1DataSource::Clone(TElASN1DataSource& dest) const { dest = *this; }

// Carries over the size and flags but neither the content nor the callback; the receiver has to
// set OnVirtualDataNeeded before the content can be read.
void TElASN1DataSource::CloneVirtual(TElASN1DataSource& dest) const {
  dest = TElASN1DataSource{};
  dest.FSourceType = dstVirtual;
  dest.FContentSize = GetSize();
  dest.FUnknownSize = FUnknownSize;
  dest.SkipVirtualData = SkipVirtualData;
}

// ---- custom tag ----

bool TElASN1CustomTag::CheckType(uint8_t tagId, bool constrained) const {
  return FTagId == tagId && GetConstrained() == constrained;
}

// Guards the editing methods. Loading appends to the child list directly, which is how a read-only
// tree can still be filled.
void TElASN1CustomTag::CheckNotReadOnly() const {
  if (FReadOnly) throw EElASN1Error(SB_ASN1_ERROR_READ_ONLY, "Cannot modify a read-only tag");
}

void TElASN1CustomTag::ComposeHeader(ByteArray& header, int64_t len) const {
  header.assign(1, FTagId);
  ByteArray octets = WriteSize(static_cast<uint64_t>(len));
  header.insert(header.end(), octets.begin(), octets.end());
}

// ---- simple tag ----

void TElASN1SimpleTag::SetContent(const ByteArray& value) {
  CheckNotReadOnly();
  FDataSource.Init(value);
}

int64_t TElASN1SimpleTag::GetEncodedLen() const {
  return EncodedLenFor(static_cast<uint64_t>(FDataSource.GetSize()), FWriteHeader, FUndefSize);
}

// Two-step contract: if the buffer is null or too small, `size` receives the required count and
// the result is false. On success `size` is the count written. A null buffer succeeds only when
// nothing has to be written.
bool TElASN1SimpleTag::SaveToBuffer(uint8_t* buffer, size_t& size) const {
  size_t need = static_cast<size_t>(GetEncodedLen());
  if (size < need || (buffer == nullptr && need > 0)) {
    size = need;
    return false;
  }
  int64_t contentLen = FDataSource.GetSize();
  size_t pos = 0;
  if (FWriteHeader) pos = WriteHeaderOctets(buffer, FTagId, static_cast<uint64_t>(contentLen), FUndefSize);
  // The header already announces contentLen octets, so a short read would leave a malformed
  // element; it throws instead.
  if (contentLen > 0 && FDataSource.Read(buffer + pos, contentLen, 0) != contentLen)
    throw EElASN1Error(SB_ASN1_ERROR_INTERNAL, "Internal error");
  pos += static_cast<size_t>(contentLen);
  if (FWriteHeader && FUndefSize) {
    buffer[pos++] = 0;
    buffer[pos++] = 0;
  }
  size = pos;
  return true;
}

// ---- constrained tag ----

TElASN1ConstrainedTag::~TElASN1ConstrainedTag() = default;

int32_t TElASN1ConstrainedTag::AddField(bool constrained) {
  CheckNotReadOnly();
  if (constrained)
    FList.push_back(std::make_unique<TElASN1ConstrainedTag>());
  else
    FList.push_back(std::make_unique<TElASN1SimpleTag>());
  return GetCount() - 1;
}

int32_t TElASN1ConstrainedTag::AddSimpleField(uint8_t tagId, const ByteArray& value) {
  return AddSimpleField(tagId, value, 0, value.size());
}

// The start is clamped before the count, so the subtraction cannot wrap. For a 10-octet value,
// start 8 and count 5 store the last 2 octets.
int32_t TElASN1ConstrainedTag::AddSimpleField(uint8_t tagId, const ByteArray& value, size_t startIndex, size_t count) {
  CheckNotReadOnly();
  auto tag = std::make_unique<TElASN1SimpleTag>();
  tag->FTagId = tagId;
  startIndex = std::min(startIndex, value.size());
  count = std::min(count, value.size() - startIndex);
  tag->FDataSource.Init(value.data() + startIndex, count);
  FList.push_back(std::move(tag));
  return GetCount() - 1;
}

// Destroys the child, so pointers to it from GetField become invalid, and the indexes of later
// children drop by one.
bool TElASN1ConstrainedTag::RemoveField(int32_t index) {
  CheckNotReadOnly();
  if (index < 0 || index >= GetCount()) return false;
  FList.erase(FList.begin() + index);
  return true;
}

TElASN1CustomTag* TElASN1ConstrainedTag::GetField(int32_t index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return FList[static_cast<size_t>(index)].get();
}

// FStack holds plain pointers to tags owned through the list, so both are emptied together.
void TElASN1ConstrainedTag::Clear() {
  FList.clear();
  FStack.clear();
}

int64_t TElASN1ConstrainedTag::GetEncodedLen() const {
  uint64_t content = 0;
  for (const auto& child : FList) content += static_cast<uint64_t>(child->GetEncodedLen());
  return EncodedLenFor(content, FWriteHeader, FUndefSize);
}

bool TElASN1ConstrainedTag::UnknownSize() const {
  return std::any_of(FList.begin(), FList.end(), [](const auto& c) { return c->UnknownSize(); });
}

// `left` goes in as the remaining room and comes back as the octets the child wrote. With children
// of 3 and 5 octets in 8, it goes 8 to 3, then 5 to 5.
bool TElASN1ConstrainedTag::SaveChildren(uint8_t* buffer, size_t size) const {
  size_t pos = 0;
  for (const auto& child : FList) {
    size_t left = size - pos;
    if (!child->SaveToBuffer(buffer + pos, left)) return false;
    pos += left;
  }
  return true;
}

bool TElASN1ConstrainedTag::SaveToBuffer(uint8_t* buffer, size_t& size) const {
  size_t need = static_cast<size_t>(GetEncodedLen());
  if (size < need || (buffer == nullptr && need > 0)) {
    size = need;
    return false;
  }
  // `need` includes this tag's own header, so the content length for that header is summed
  // separately.
  uint64_t contentLen = 0;
  for (const auto& child : FList) contentLen += static_cast<uint64_t>(child->GetEncodedLen());
  size_t pos = 0;
  if (FWriteHeader) pos = WriteHeaderOctets(buffer, FTagId, contentLen, FUndefSize);
  if (!SaveChildren(buffer + pos, static_cast<size_t>(contentLen))) return false;
  pos += static_cast<size_t>(contentLen);
  if (FWriteHeader && FUndefSize) {
    buffer[pos++] = 0;
    buffer[pos++] = 0;
  }
  size = pos;
  return true;
}

// Joins the children's contents without their headers, as for a string sent in pieces: children 04
// 02 AA BB and 04 01 CC give AA BB CC. A constructed child gives false and leaves `size` alone,
// whereas a small buffer gives false and sets `size` to the required count.
bool TElASN1ConstrainedTag::SaveContentToBuffer(uint8_t* buffer, size_t& size) const {
  size_t total = 0;
  for (const auto& child : FList) {
    if (child->GetConstrained()) return false;
    total += static_cast<size_t>(static_cast<const TElASN1SimpleTag&>(*child).GetDataSource().GetSize());
  }
  if (size < total || (buffer == nullptr && total > 0)) {
    size = total;
    return false;
  }
  size_t pos = 0;
  for (const auto& child : FList) {
    const auto& source = static_cast<const TElASN1SimpleTag&>(*child).GetDataSource();
    pos += static_cast<size_t>(source.Read(buffer + pos, source.GetSize(), 0));
  }
  size = pos;
  return true;
}

// ---- loading ----

void TElASN1ConstrainedTag::ConsumeSingleLimit(int64_t& count) {
  // In single-load mode FDataProcessed is set once the outermost constructed element has been
  // handled. From then on FSizeLeft is all that may still be read or skipped; at 0 the parser sees
  // the end of input.
  if (!FDataProcessed) return;
  count = std::min(count, FSizeLeft);
  FSizeLeft -= count;
}

// Runs one parser over the range in `source` and adds what it finds beneath this tag. The event
// handlers capture locals by reference, which works because Parse finishes within this call. A
// nested load runs inside the outer parser's OnTag, so each level borrows a parser of its own.
bool TElASN1ConstrainedTag::RunLoad(LoadSource& source) {
  FCurrBufferIndex = source.start;
  FReadEnd = source.end;
  FStack.clear();
  TElASN1PooledParser parser;
  parser->OnRead = [this, &source](uint8_t* out, int32_t& size) {
    int64_t n = std::clamp<int64_t>(FReadEnd - FCurrBufferIndex, 0, size);
    ConsumeSingleLimit(n);
    if (n > 0) {
      if (source.stream) {
        // Nested loads move the same stream, so the position is set again before each read.
        source.stream->clear();
        source.stream->seekg(FCurrBufferIndex);
        source.stream->read(reinterpret_cast<char*>(out), n);
        n = std::max<std::streamsize>(source.stream->gcount(), 0);
      } else {
        std::memcpy(out, source.buffer->data() + FCurrBufferIndex, static_cast<size_t>(n));
      }
    }
    FCurrBufferIndex += n;
    size = static_cast<int32_t>(n);
  };
  // A count lowered to what the range still holds tells the parser that the skip could not be done
  // in full.
  parser->OnSkip = [this, &source](int64_t& count) {
    int64_t n = std::clamp<int64_t>(FReadEnd - FCurrBufferIndex, 0, count);
    ConsumeSingleLimit(n);
    FCurrBufferIndex += n;
    if (source.stream) {
      source.stream->clear();
      source.stream->seekg(FCurrBufferIndex);
    }
    count = n;
  };
  // OnTag does not carry these values, so HandleTag depends on this event having stored them for
  // the same element first.
  parser->OnTagHeader = [this](uint8_t tagId, int64_t, int32_t headerLen, bool undefLen) {
    FLastTagId = tagId;
    FLastHeaderLen = headerLen;
    FLastUndefLen = undefLen;
  };
  TElASN1Parser& p = *parser;
  parser->OnTag = [this, &p](asn1TagType tagType, bool constrained, uint32_t tagNum, int64_t size, const uint8_t* data,
                             int32_t bitRest, bool& valid) {
    HandleTag(p, tagType, constrained, tagNum, size, data, bitRest, valid);
  };
  // HandleTag needs the end markers to take finished indefinite-length elements off FStack.
  parser->RaiseOnEOC = true;
  parser->InDefiniteContent = source.definiteContent;
  parser->MaxSimpleTagLength = FMaxSimpleTagLength;
  // In read-only mode primitives are only announced, and their tags refer to the source instead of
  // holding copies.
  parser->AsyncDataMode = source.readOnly;
  parser->MaxDataLength = source.maxDataLength;
  FInputStream = source.stream;
  bool ok = true;
  try {
    parser->Parse();
    // An indefinite-length element still open when the input ends is truncated.
    if (!FStack.empty()) ok = false;
  } catch (...) {
    // Depending on the handler, an error either goes on to the caller or just makes the load
    // return false.
    if (DefaultExceptionHandler(std::current_exception())) throw;
    ok = false;
  }
  FStack.clear();
  FInputStream = nullptr;
  return ok;
}

// Copies the input, so the caller's buffer may go away afterwards. Loaded elements are added after
// existing children, so call Clear first to start from an empty tag.
bool TElASN1ConstrainedTag::LoadFromBuffer(ByteSpan buffer, bool readOnly) {
  if (static_cast<int64_t>(buffer.size()) > SB_ASN1_MAX_BUFFER_LENGTH)
    throw EElASN1RestrictionViolationError(SB_ASN1_ERROR_BUFFER_LIMIT, "Max ASN.1 buffer length exceeded");
  FSingleLoad = false;
  FDataProcessed = false;
  FReadOnly = readOnly;
  FRootTag = this;
  FBuffer = std::make_shared<ByteArray>(buffer.begin(), buffer.end());
  LoadSource source;
  source.readOnly = readOnly;
  source.buffer = FBuffer;
  source.end = static_cast<int64_t>(buffer.size());
  source.maxDataLength = source.end;
  bool ok = RunLoad(source);
  // Editable tags own their content, so the copy is no longer needed. A read-only tree keeps it,
  // since its primitives point into it.
  if (!readOnly) FBuffer.reset();
  return ok;
}

// Loads one constructed element and tolerates octets after it. Returns the offset just past what
// was consumed, or -1 on failure: 30 03 02 01 05 FF returns 5, since the header takes 2, the limit
// then allows the 3 content octets, and FF is never read.
int64_t TElASN1ConstrainedTag::LoadFromBufferSingle(ByteSpan buffer, bool readOnly) {
  if (static_cast<int64_t>(buffer.size()) > SB_ASN1_MAX_BUFFER_LENGTH)
    throw EElASN1RestrictionViolationError(SB_ASN1_ERROR_BUFFER_LIMIT, "Max ASN.1 buffer length exceeded");
  FSingleLoad = true;
  FDataProcessed = false;
  FReadOnly = readOnly;
  FRootTag = this;
  FBuffer = std::make_shared<ByteArray>(buffer.begin(), buffer.end());
  LoadSource source;
  source.readOnly = readOnly;
  source.buffer = FBuffer;
  source.end = static_cast<int64_t>(buffer.size());
  source.maxDataLength = source.end;
  bool ok = RunLoad(source);
  // Cleared so that the limit does not carry over to a later load.
  FSingleLoad = false;
  FDataProcessed = false;
  if (!readOnly) FBuffer.reset();
  return ok ? FCurrBufferIndex : -1;
}

bool TElASN1ConstrainedTag::LoadFromRootBuffer(const std::shared_ptr<ByteArray>& rootBuffer, int64_t offset,
                                                int64_t size) {
  if (size > SB_ASN1_MAX_BUFFER_LENGTH)
    throw EElASN1RestrictionViolationError(SB_ASN1_ERROR_BUFFER_LIMIT, "Max ASN.1 buffer length exceeded");
  if (!rootBuffer) throw EElASN1Error(SB_ASN1_ERROR_INTERNAL, "Internal error");
  // FReadOnly and FRootTag are not set here because HandleTag gave them to this child before
  // calling.
  FSingleLoad = false;
  FDataProcessed = false;
  FBuffer = rootBuffer;
  LoadSource source;
  source.readOnly = FReadOnly;
  source.buffer = rootBuffer;
  // Positions stay absolute in the root buffer, so tag offsets at each nesting level count from
  // the same origin.
  source.start = offset;
  // Never past the element's own content, nor past the loaded buffer.
  source.end = std::min(offset + size, static_cast<int64_t>(rootBuffer->size()));
  source.maxDataLength = size;
  source.definiteContent = true;
  bool ok = offset <= source.end && RunLoad(source);
  // Read-only primitives below hold their own shared reference, so dropping this one does not free
  // their content.
  FBuffer.reset();
  return ok;
}

// Adds one element to the innermost open indefinite-length tag, or to this tag if none is open.
// Constructed elements of definite length are loaded by the child itself; children of indefinite
// ones arrive as further events of this same load.
void TElASN1ConstrainedTag::HandleTag(TElASN1Parser& parser, asn1TagType tagType, bool constrained,
                                      uint32_t tagNum, int64_t size, const uint8_t* data, int32_t bitRest,
                                      bool& valid) {
  if (tagType == asn1tEOC) {
    if (!FStack.empty()) {
      FStack.pop_back();
      // Closing the outermost element in single-load mode leaves nothing more to read, so the
      // limit becomes 0.
      if (FStack.empty() && FSingleLoad) {
        FDataProcessed = true;
        FSizeLeft = 0;
      }
    }
    return;
  }
  // A tag number that needs the long form cannot be held in one identifier octet; folding it
  // would save a different element.
  if ((FLastTagId & 0x1F) == 0x1F) throw EElASN1Error(SB_ASN1_ERROR_INVALID_SEQUENCE, "Invalid ASN1 sequence");

  TElASN1ConstrainedTag* parent = FStack.empty() ? this : FStack.back();
  // Checked before the child is created. Since definite-length nesting recurses, this also bounds
  // the call depth.
  if (parent->FDepth >= SB_ASN1_MAX_TREE_DEPTH)
    throw EElASN1RestrictionViolationError(SB_ASN1_ERROR_DEPTH, "Max ASN.1 tree depth exceeded");

  // Rebuilds the identifier octet. A constructed context-specific tag 0 gives 0x80 | 0x20 | 0 =
  // 0xA0, and a SEQUENCE gives 0x20 | 16 = 0x30. The number fits its five bits because of the
  // long-form check above.
  const uint8_t tagId = static_cast<uint8_t>((static_cast<uint8_t>(tagType) << 6) | (constrained ? 0x20 : 0) | tagNum);
  const int64_t headerLen = FLastHeaderLen;
  const bool isBitString = tagId == 0x03;

  std::unique_ptr<TElASN1CustomTag> owned;
  if (constrained)
    owned = std::make_unique<TElASN1ConstrainedTag>();
  else
    owned = std::make_unique<TElASN1SimpleTag>();
  TElASN1CustomTag* child = owned.get();
  child->FTagId = tagId;
  child->FDepth = static_cast<int16_t>(parent->FDepth + 1);
  child->FReadOnly = FReadOnly;
  child->FRootTag = FRootTag;
  parent->FList.push_back(std::move(owned));

  if (constrained) {
    // Only the header has been read at this point, so the read index stands at the first content
    // octet.
    const int64_t start = FCurrBufferIndex - headerLen;
    child->FTagOffset = start;
    child->FTagSize = size + headerLen;
    child->FTagHeaderSize = static_cast<int32_t>(headerLen);
    child->FTagContentSize = size;
    auto* tag = static_cast<TElASN1ConstrainedTag*>(child);
    // Makes the parser skip the content, which the nested load below reads itself; otherwise the
    // children would be reported twice.
    valid = false;
    if (FLastUndefLen) {
      tag->FUndefSize = true;
      // The content length is unknown, so the tag stays open as parent of the following elements
      // until its end marker.
      FStack.push_back(tag);
      return;
    }
    if (size > 0) {
      tag->FMaxSimpleTagLength = FMaxSimpleTagLength;
      bool ok = FInputStream ? tag->LoadStreamRange(*FInputStream, FReadOnly, start + headerLen, start + headerLen + size, true)
                             : tag->LoadFromRootBuffer(FBuffer, start + headerLen, size);
      if (!ok) throw EElASN1Error(SB_ASN1_ERROR_INVALID_SEQUENCE, "Inconsistent ASN.1 structure");
    }
    if (FSingleLoad && FStack.empty()) {
      FDataProcessed = true;
      // The parser still has to skip this element's content. The limit lets exactly that through
      // and then ends the input.
      FSizeLeft = size;
    }
    return;
  }

  // The parser has consumed a primitive's content already unless it only announces it.
  const bool contentConsumed = !FReadOnly && size > 0;
  const int64_t contentLen = size + (isBitString ? 1 : 0);
  // For a BIT STRING `size` leaves out the unused-bits octet, so it is counted separately. For 03
  // 02 04 F0 at offset 0, an editable load stands at index 4, giving 4 - 2 - 1 - 1 = 0. A
  // read-only load has not read F0 and stands at 3, giving 3 - 2 - 0 - 1 = 0.
  const int64_t start = FCurrBufferIndex - headerLen - (contentConsumed ? size : 0) - (isBitString ? 1 : 0);
  child->FTagOffset = start;
  child->FTagSize = contentLen + headerLen;
  auto* simple = static_cast<TElASN1SimpleTag*>(child);
  if (data != nullptr || size == 0) {
    ByteArray content = data ? parser.ExtractContent() : ByteArray{};
    if (tagId == 0x02) {
      // The parser delivers 02 02 01 00 as 00 01; reversing restores the encoded order 01 00.
      if (SB_ASN1_REVERSE_INTEGERS) std::reverse(content.begin(), content.end());
      // An INTEGER without content is stored as a single zero octet.
      if (content.empty()) content.push_back(0x00);
    }
    // Puts the unused-bits count back in front, so the stored content matches the encoding and is
    // saved unchanged.
    if (isBitString) content.insert(content.begin(), static_cast<uint8_t>(bitRest));
    simple->FDataSource.InitNoCopy(std::move(content));
  } else if (FReadOnly) {
    // The source covers the octets as encoded, so an INTEGER needs no reversing here, and
    // contentLen already includes a BIT STRING's unused-bits octet.
    if (FInputStream)
      simple->FDataSource.Init(FInputStream, start + headerLen, contentLen);
    else
      simple->FDataSource.Init(std::shared_ptr<const ByteArray>(FBuffer), start + headerLen, contentLen);
  }
}

// ---- value helpers ----

int32_t ASN1ReadInteger(const TElASN1SimpleTag& tag) {
  // Only the last four octets count, so 01 00 00 00 05 reads as 5. Empty content gives 0.
  ByteArray content = tag.GetContent();
  uint32_t value = 0;
  size_t from = content.size() > 4 ? content.size() - 4 : 0;
  for (size_t i = from; i < content.size(); ++i) value = (value << 8) | content[i];
  return static_cast<int32_t>(value);
}

void ASN1WriteInteger(TElASN1SimpleTag& tag, int32_t value) {
  ByteArray encoded = WriteInteger(value, 0x02);
  tag.SetTagId(0x02);
  // Drops the identifier and length. A 32-bit value needs few content octets, so its length always
  // fits in one octet and the header is 2 long.
  tag.SetContent(ByteArray(encoded.begin() + 2, encoded.end()));
}

// Takes an unsigned number, most significant octet first. A set top bit would read as negative, so
// 80 is stored as 00 80. Leading zeros already in the input are kept.
void asymWriteInteger(TElASN1SimpleTag& tag, const uint8_t* buffer, size_t size) {
  ByteArray content;
  if (size > 0 && (buffer[0] & 0x80)) content.push_back(0x00);
  if (size) content.insert(content.end(), buffer, buffer + size);
  tag.SetTagId(0x02);
  tag.SetContent(content);
}

// Follows DER: only a single FF octet is true, and other nonzero values read as false. The tag id
// is not checked.
bool ASN1ReadBoolean(const TElASN1SimpleTag& tag) {
  ByteArray content = tag.GetContent();
  return content.size() == 1 && content[0] == 0xFF;
}

void ASN1WriteBoolean(TElASN1SimpleTag& tag, bool value) {
  tag.SetTagId(0x01);
  tag.SetContent({static_cast<uint8_t>(value ? 0xFF : 0x00)});
}

UString ASN1ReadString(const ByteArray& data, int32_t tagId) {
  switch (tagId) {
    case 0x0C:
      return UTF8ToWideStr(data);
    case 0x1C: {
      // Starts with a little-endian byte order mark, so the data is passed on without swapping.
      if (data.size() >= 4 && data[0] == 0xFF && data[1] == 0xFE && data[2] == 0 && data[3] == 0)
        return ConvertFromUTF32String(data, true);
      ByteArray le(data);
      // Without that mark the characters are big-endian, so each group of four is reversed: 00 00
      // 00 41 becomes 41 00 00 00.
      for (size_t i = 0; i + 3 < le.size(); i += 4) {
        std::swap(le[i], le[i + 3]);
        std::swap(le[i + 1], le[i + 2]);
      }
      return ConvertFromUTF32String(le, false);
    }
    case 0x1E: {
      if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) return WideStrToStr(ByteSpan(data).subspan(2));
      // A big-endian mark is dropped, and the pairs are then swapped to little-endian order: 00 41
      // becomes 41 00.
      size_t from = data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF ? 2 : 0;
      ByteArray le(data.begin() + static_cast<std::ptrdiff_t>(from), data.end());
      for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
      return WideStrToStr(le);
    }
    default: {
      UString out;
      out.reserve(data.size());
      // Each octet becomes the character with the same code, without any decoding.
      for (uint8_t b : data) out.push_back(b);
      return out;
    }
  }
}

// Accepts exactly one primitive element. Anything else gives an empty result with tagId 0, which
// differs from a present but empty element, whose tagId is set.
ByteArray ASN1ReadSimpleValue(const ByteArray& data, int32_t& tagId) {
  tagId = 0;
  TElASN1ConstrainedTag tree;
  if (!tree.LoadFromBuffer(data) || tree.GetCount() != 1 || tree.GetField(0)->GetConstrained()) return {};
  auto* simple = static_cast<TElASN1SimpleTag*>(tree.GetField(0));
  tagId = simple->GetTagId();
  return simple->GetContent();
}

ByteArray ASN1WriteTagAndLength(int32_t tag, uint64_t len) {
  ByteArray out{static_cast<uint8_t>(tag)};
  ByteArray octets = WriteSize(len);
  out.insert(out.end(), octets.begin(), octets.end());
  return out;
}

ByteArray FormatAttributeValue(int32_t tagId, const ByteArray& value) {
  return WritePrimitive(static_cast<uint8_t>(tagId), value);
}

// Reverses FormatAttributeValue: 04 02 AA BB gives AA BB with tagId 4. Data that does not load
// comes back unchanged with tagId 0. For a constructed first element the result is its encoded
// children; elements after the first are left out.
ByteArray UnformatAttributeValue(const ByteArray& data, int32_t& tagId) {
  tagId = 0;
  TElASN1ConstrainedTag tree;
  if (!tree.LoadFromBuffer(data) || tree.GetCount() < 1) return data;
  TElASN1CustomTag* first = tree.GetField(0);
  // With the header switched off, saving yields only the content.
  first->SetWriteHeader(false);
  tagId = first->GetTagId();
  return ASN1SaveToByteArray(*first);
}

ByteArray ASN1SaveToByteArray(const TElASN1CustomTag& tag) {
  ByteArray out;
  QuerySized<size_t>([&](uint8_t* buffer, size_t& size) { return tag.SaveToBuffer(buffer, size); }, out);
  return out;
}

}  // namespace selvaro
