// The in-memory DER tree: constructed tags with ordered children, primitive tags with their
// content, loading through the parser, minimal-DER saving, stream I/O and the text dump.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

#include "security/asn1/SBASN1.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElASN1RestrictionViolationError, EElASN1Error);
SELVARO_DECLARE_ERROR(EElASN1PathError, EElASN1Error);

// Largest buffer a load accepts, and the depth from which a tag gets no more children.
inline constexpr int64_t SB_ASN1_MAX_BUFFER_LENGTH = 33554432;
inline constexpr int32_t SB_ASN1_MAX_TREE_DEPTH = 256;

enum TSBASN1DisplayFormat { adfDefault };
enum TSBASN1StreamAccess { saStoreStream };
enum TSBASN1DataSourceType { dstBuffer = 0, dstStream = 1, dstVirtual = 2, dstReference = 3 };

// Fill up to `maxSize` octets from `startIndex` and set `read` to the count.
using TSBASN1VirtualDataNeededEvent =
    std::function<void(int64_t startIndex, uint8_t* buffer, int32_t maxSize, int32_t& read)>;
using TSBASN1NotifyEvent = std::function<void()>;

// The content holder of a primitive tag.
class TElASN1DataSource {
 public:
  void Init(const ByteArray& value);
  void InitNoCopy(ByteArray&& value);
  void Init(const uint8_t* buffer, size_t size);
  // A range of a stream; offset and size both 0 mean from the offset to the end.
  void Init(std::istream* stream, int64_t offset, int64_t size);
  // From the current position to the end, or of unknown size.
  void Init(std::istream* stream, bool unknownSize);
  void InitVirtual(int64_t size);
  // `length` octets at `offset` of a loaded buffer, which the source keeps alive.
  void Init(std::shared_ptr<const ByteArray> rootBuffer, int64_t offset, int64_t length);

  ByteArray ToBuffer() const;
  int64_t Read(uint8_t* buffer, int64_t size, int64_t offset) const;
  int64_t GetSize() const;
  bool GetUnknownSize() const { return FUnknownSize; }
  TSBASN1DataSourceType GetSourceType() const { return FSourceType; }
  void Clone(TElASN1DataSource& dest) const;
  void CloneVirtual(TElASN1DataSource& dest) const;

  TSBASN1VirtualDataNeededEvent OnVirtualDataNeeded;
  bool SkipVirtualData = false;

 private:
  void CheckReference() const;

  std::istream* FContentStream = nullptr;
  int64_t FContentOffset = 0;
  int64_t FContentSize = 0;
  ByteArray FContent;
  std::shared_ptr<const ByteArray> FContentRefBuffer;
  bool FUnknownSize = false;
  TSBASN1DataSourceType FSourceType = dstBuffer;
};

class TElASN1ConstrainedTag;

class TElASN1CustomTag {
 public:
  TElASN1CustomTag() = default;
  virtual ~TElASN1CustomTag() = default;
  TElASN1CustomTag(const TElASN1CustomTag&) = delete;
  TElASN1CustomTag& operator=(const TElASN1CustomTag&) = delete;

  uint8_t GetTagId() const { return FTagId; }
  void SetTagId(uint8_t value) { FTagId = value; }
  bool GetUndefSize() const { return FUndefSize; }
  void SetUndefSize(bool value) { FUndefSize = value; }
  bool GetWriteHeader() const { return FWriteHeader; }
  void SetWriteHeader(bool value) { FWriteHeader = value; }
  bool GetIsConstrained() const { return GetConstrained(); }
  uint8_t GetTagNum() const { return FTagId & 0x1F; }
  int64_t GetTagOffset() const { return FTagOffset; }
  int64_t GetTagSize() const { return FTagSize; }
  int32_t GetTagHeaderSize() const { return FTagHeaderSize; }
  int64_t GetTagContentSize() const { return FTagContentSize; }
  int16_t GetDepth() const { return FDepth; }
  bool GetReadOnly() const { return FReadOnly; }

  // True when the identifier is `tagId` and the constructed state is `constrained`.
  bool CheckType(uint8_t tagId, bool constrained) const;

  virtual bool GetConstrained() const { return false; }
  virtual int64_t GetEncodedLen() const { return 0; }
  virtual bool UnknownSize() const { return false; }
  // One dump line: offset, depth, header size, whole size, cons/prim and the tag's name.
  virtual void InternalToString(TSBASN1DisplayFormat displayFormat, UString& text) const;

  bool LoadFromBuffer(ByteSpan buffer) { return LoadFromBuffer(buffer, false); }
  virtual bool LoadFromBuffer(ByteSpan /*buffer*/, bool /*readOnly*/) { return false; }
  // Two-call size protocol: with `size` below what is needed, sets `size` and returns false.
  virtual bool SaveToBuffer(uint8_t* /*buffer*/, size_t& /*size*/) const { return false; }
  bool LoadFromStream(std::istream& stream, int64_t count = 0) { return LoadFromStream(stream, false, count); }
  virtual bool LoadFromStream(std::istream& /*stream*/, bool /*readOnly*/, int64_t /*count*/) { return false; }
  virtual void SaveToStream(std::ostream& /*stream*/) const {}

  // The identifier octet and the minimal DER length octets for `len`.
  void ComposeHeader(ByteArray& header, int64_t len) const;

 protected:
  void CheckNotReadOnly() const;

  uint8_t FTagId = 0;
  bool FWriteHeader = true;
  bool FUndefSize = false;
  int64_t FTagOffset = 0;
  int64_t FTagSize = 0;
  int32_t FTagHeaderSize = 0;
  int64_t FTagContentSize = 0;
  int16_t FDepth = 0;
  bool FReadOnly = false;
  TElASN1ConstrainedTag* FRootTag = nullptr;

  friend class TElASN1ConstrainedTag;
};

class TElASN1SimpleTag : public TElASN1CustomTag {
 public:
  static std::unique_ptr<TElASN1SimpleTag> CreateInstance() { return std::make_unique<TElASN1SimpleTag>(); }

  using TElASN1CustomTag::LoadFromBuffer;
  using TElASN1CustomTag::LoadFromStream;

  ByteArray GetContent() const { return FDataSource.ToBuffer(); }
  void SetContent(const ByteArray& value);
  TElASN1DataSource& GetDataSource() { return FDataSource; }
  const TElASN1DataSource& GetDataSource() const { return FDataSource; }
  int32_t GetFragmentSize() const { return FFragmentSize; }
  void SetFragmentSize(int32_t value) { FFragmentSize = value; }

  bool GetConstrained() const override { return false; }
  int64_t GetEncodedLen() const override;
  bool UnknownSize() const override { return FDataSource.GetUnknownSize(); }
  bool SaveToBuffer(uint8_t* buffer, size_t& size) const override;
  void SaveToStream(std::ostream& stream) const override;

  TSBASN1NotifyEvent OnContentWriteBegin;
  TSBASN1NotifyEvent OnContentWriteEnd;

 private:
  friend class TElASN1ConstrainedTag;
  TElASN1DataSource FDataSource;
  int32_t FFragmentSize = 0;
};

class TElASN1ConstrainedTag : public TElASN1CustomTag {
 public:
  TElASN1ConstrainedTag() = default;
  ~TElASN1ConstrainedTag() override;
  static std::unique_ptr<TElASN1ConstrainedTag> CreateInstance() { return std::make_unique<TElASN1ConstrainedTag>(); }

  using TElASN1CustomTag::LoadFromBuffer;
  using TElASN1CustomTag::LoadFromStream;

  // Appends a new child and returns its index.
  int32_t AddField(bool constrained);
  int32_t AddSimpleField(uint8_t tagId, const ByteArray& value);
  int32_t AddSimpleField(uint8_t tagId, const ByteArray& value, size_t startIndex, size_t count);
  bool RemoveField(int32_t index);
  // The child at `index`, or null out of range; the parent keeps owning it.
  TElASN1CustomTag* GetField(int32_t index) const;
  int32_t GetCount() const { return static_cast<int32_t>(FList.size()); }
  void Clear();

  int32_t GetMaxSimpleTagLength() const { return FMaxSimpleTagLength; }
  void SetMaxSimpleTagLength(int32_t value) { FMaxSimpleTagLength = value; }
  TSBASN1StreamAccess GetStreamAccess() const { return FStreamAccess; }
  void SetStreamAccess(TSBASN1StreamAccess value) { FStreamAccess = value; }

  bool GetConstrained() const override { return true; }
  int64_t GetEncodedLen() const override;
  bool UnknownSize() const override;

  // Every top-level element of the buffer becomes a child, after any existing ones. Only a
  // buffer over 32 MiB raises (518); malformed input gives false.
  bool LoadFromBuffer(ByteSpan buffer, bool readOnly) override;
  // The same, ending after the first top-level constructed element; the octets consumed, or -1.
  int64_t LoadFromBufferSingle(ByteSpan buffer, bool readOnly = false);
  bool SaveToBuffer(uint8_t* buffer, size_t& size) const override;
  // The children's contents without their headers; false when a child is constructed.
  bool SaveContentToBuffer(uint8_t* buffer, size_t& size) const;

  bool LoadFromStream(std::istream& stream, bool readOnly, int64_t count) override;
  bool LoadFromStreamSingle(std::istream& stream, bool readOnly, int64_t count);
  bool LoadFromStreamSingle(std::istream& stream, int64_t count) { return LoadFromStreamSingle(stream, false, count); }
  void SaveToStream(std::ostream& stream) const override;

  // The dump of this element and everything below it, CRLF after each line.
  UString SaveToString(TSBASN1DisplayFormat displayFormat = adfDefault) const;

 private:
  // Where a load reads from: a shared buffer or a stream, between two absolute positions.
  struct LoadSource {
    bool readOnly = false;
    std::shared_ptr<ByteArray> buffer;
    std::istream* stream = nullptr;
    int64_t start = 0;
    int64_t end = 0;
    int64_t maxDataLength = 0;
    bool definiteContent = false;  // the range is the content of a definite-length element
  };
  bool RunLoad(LoadSource& source);
  bool LoadFromRootBuffer(const std::shared_ptr<ByteArray>& rootBuffer, int64_t offset, int64_t size);
  bool LoadStreamRange(std::istream& stream, bool readOnly, int64_t start, int64_t end, bool definiteContent = false);
  void HandleTag(TElASN1Parser& parser, asn1TagType tagType, bool constrained, uint32_t tagNum, int64_t size,
                 const uint8_t* data, int32_t bitRest, bool& valid);
  void ConsumeSingleLimit(int64_t& count);
  bool SaveChildren(uint8_t* buffer, size_t size) const;

  std::vector<std::unique_ptr<TElASN1CustomTag>> FList;
  std::vector<TElASN1ConstrainedTag*> FStack;
  // The loaded input; shared so that read-only contents stay valid after another load.
  std::shared_ptr<ByteArray> FBuffer;
  int64_t FCurrBufferIndex = 0;  // absolute read position during a load
  int64_t FReadEnd = 0;          // where this tag's load must stop
  bool FSingleLoad = false;
  bool FDataProcessed = false;
  int64_t FSizeLeft = 0;
  int32_t FLastHeaderLen = 0;
  bool FLastUndefLen = false;
  uint8_t FLastTagId = 0;
  std::istream* FInputStream = nullptr;
  int32_t FMaxSimpleTagLength = 0;
  TSBASN1StreamAccess FStreamAccess = saStoreStream;
};

// Value helpers.
int32_t ASN1ReadInteger(const TElASN1SimpleTag& tag);
void ASN1WriteInteger(TElASN1SimpleTag& tag, int32_t value);
void asymWriteInteger(TElASN1SimpleTag& tag, const uint8_t* buffer, size_t size);
bool ASN1ReadBoolean(const TElASN1SimpleTag& tag);
void ASN1WriteBoolean(TElASN1SimpleTag& tag, bool value);
// The text of a string value, decoded by its tag.
UString ASN1ReadString(const ByteArray& data, int32_t tagId);
ByteArray ASN1ReadSimpleValue(const ByteArray& data, int32_t& tagId);
ByteArray ASN1WriteTagAndLength(int32_t tag, uint64_t len);
ByteArray FormatAttributeValue(int32_t tagId, const ByteArray& value);
ByteArray UnformatAttributeValue(const ByteArray& data, int32_t& tagId);

// The one-call form of the size protocol: the tag's whole encoding (empty when it fails).
ByteArray ASN1SaveToByteArray(const TElASN1CustomTag& tag);

UString GetTagDisplayName(int32_t tagId);
int32_t GetTagByDisplayName(UStringView name);

}  // namespace selvaro
