// Streaming BER/DER decoder, its process-wide pool, and flat DER encoding functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"
#include "security/base/SBUtils.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElASN1Error, ERadadeRadizavoError);
SELVARO_DECLARE_ERROR(EElASN1ReadError, ERadadeRadizavoError);

// Error codes of the ASN.1 layer.
inline constexpr int32_t SB_ASN1_ERROR_INVALID_SEQUENCE = 513;
inline constexpr int32_t SB_ASN1_ERROR_SIZE = 514;
inline constexpr int32_t SB_ASN1_ERROR_DEPTH = 515;
inline constexpr int32_t SB_ASN1_ERROR_INVALID_STREAM_DATA = 516;
inline constexpr int32_t SB_ASN1_ERROR_UNEXPECTED_END = 517;
inline constexpr int32_t SB_ASN1_ERROR_BUFFER_LIMIT = 518;
inline constexpr int32_t SB_ASN1_ERROR_INTERNAL = 519;
inline constexpr int32_t SB_ASN1_ERROR_NOT_IN_POOL = 520;
inline constexpr int32_t SB_ASN1_ERROR_STACK_EMPTY = 521;
inline constexpr int32_t SB_ASN1_ERROR_READ_ONLY = 525;

// Tag class reported to OnTag; the first four equal the identifier's two class bits.
enum asn1TagType : uint8_t { asn1tUniversal = 0, asn1tApplication = 1, asn1tSpecific = 2, asn1tPrivate = 3, asn1tEOC = 4 };

inline constexpr int32_t SB_ASN1_MAX_PARSER_DEPTH = 1000;
inline constexpr int32_t SB_ASN1_DATA_BLOCK_SIZE = 65536;
// The parser hands a universal INTEGER's content over least significant octet first; the tag
// tree turns it back.
inline constexpr bool SB_ASN1_REVERSE_INTEGERS = true;

// Fill up to `size` octets of `buffer` and set `size` to the count delivered.
using TSBASN1ReadEvent = std::function<void(uint8_t* buffer, int32_t& size)>;
// One call per decoded element and for the end markers. `data` is a primitive's content or
// null; clearing `valid` makes the parser skip a constructed element's content.
using TSBASN1TagEvent = std::function<void(asn1TagType tagType, bool tagConstrained, uint32_t tag, int64_t size,
                                           const uint8_t* data, int32_t bitRest, bool& valid)>;
using TSBASN1TagHeaderEvent = std::function<void(uint8_t tagId, int64_t tagLen, int32_t headerLen, bool undefLen)>;
// Advance the input by `count`; changing it reports a skip that could not be done.
using TSBASN1SkipEvent = std::function<void(int64_t& count)>;
using TSBASN1DataAvailableEvent = std::function<void(uint8_t tagId, int64_t dataLen, bool& returnData, void*& userData)>;
using TSBASN1DataEvent = std::function<void(void* userData, const uint8_t* buffer, int32_t count, bool& skipRest)>;
using TSBASN1DataCompletedEvent = std::function<void(void* userData)>;

// Decodes one identifier-length-content triple after another from OnRead and reports each
// through the events; it keeps nothing of what it decodes.
class TElASN1Parser {
 public:
  TElASN1Parser();

  // Clears the events and options (not MaxDataLength or DataBlockSize).
  void Reset();
  // Decodes elements until the input ends (or after one top-level element with SingleLoad).
  void Parse();

  bool RaiseOnEOC = false;
  int64_t MaxDataLength = 0;
  int32_t MaxSimpleTagLength = 0;  // 0: no limit
  bool AsyncDataMode = false;
  int32_t CurrDepth = 0;
  // Parse reads the content of a definite-length element: end-of-contents octets are malformed
  // at its top level too.
  bool InDefiniteContent = false;
  int32_t DataBlockSize = SB_ASN1_DATA_BLOCK_SIZE;
  bool SingleLoad = false;

  TSBASN1ReadEvent OnRead;
  TSBASN1TagEvent OnTag;
  TSBASN1TagHeaderEvent OnTagHeader;
  TSBASN1SkipEvent OnSkip;
  TSBASN1DataAvailableEvent OnDataAvailable;
  TSBASN1DataEvent OnData;
  TSBASN1DataCompletedEvent OnDataCompleted;

  // Decodes one element (and the children of a definite-length constructed one). Returns the
  // octets it occupies, -1 at the end of input, 2 for an end-of-contents marker.
  int64_t DecodeField(bool valid);

  // Inside OnTag: hands over the reported primitive's content without a copy (the `data`
  // pointer of the event then becomes invalid).
  ByteArray ExtractContent() { return std::move(FContent); }

 private:
  friend class TElASN1ParserFactory;
  int32_t DoRead(uint8_t* buffer, int32_t size);
  void asn1Read(uint8_t* buffer, int64_t size);
  void asn1Skip(int64_t count);
  void ReadRevertBytes(uint8_t* buffer, int64_t count);
  uint32_t ReadRepackedBits(int32_t& tagOctets);

  int64_t FReadSize = 0;
  // The constructed elements being read, innermost last: true for the indefinite length form.
  // End-of-contents octets close only an indefinite one.
  std::vector<bool> FOpen;
  ByteArray FContent;
  ByteArray FIntBufData;
  bool FBusy = false;
};

// Process-wide pool of parsers; the tag tree takes one per nesting level it loads.
class TElASN1ParserFactory {
 public:
  TElASN1ParserFactory() = default;
  ~TElASN1ParserFactory();
  TElASN1ParserFactory(const TElASN1ParserFactory&) = delete;
  TElASN1ParserFactory& operator=(const TElASN1ParserFactory&) = delete;

  // The first idle parser, or a new one; it is marked busy.
  TElASN1Parser* GetASN1Parser();
  // Resets the parser, marks it idle and sets `parser` to null; null or idle parsers are
  // ignored; a busy parser the pool does not hold raises 520.
  void ReleaseASN1Parser(TElASN1Parser*& parser);
  // Frees the idle parsers (all of them with forceDestruction).
  void Clear(bool forceDestruction);
  size_t GetSize();

 private:
  std::mutex FLock;
  std::vector<std::unique_ptr<TElASN1Parser>> FList;
};

TElASN1ParserFactory& ASN1ParserFactory();

// A parser borrowed from the pool for one scope.
class TElASN1PooledParser {
 public:
  TElASN1PooledParser() : FParser(ASN1ParserFactory().GetASN1Parser()) {}
  ~TElASN1PooledParser() { ASN1ParserFactory().ReleaseASN1Parser(FParser); }
  TElASN1PooledParser(const TElASN1PooledParser&) = delete;
  TElASN1PooledParser& operator=(const TElASN1PooledParser&) = delete;
  TElASN1Parser* operator->() const { return FParser; }
  TElASN1Parser& operator*() const { return *FParser; }

 private:
  TElASN1Parser* FParser;
};

// Flat DER encoding: each function returns one complete TLV.
ByteArray WriteSize(uint64_t len);
ByteArray WritePrimitive(uint8_t tag, const ByteArray& data);
ByteArray WriteExplicit(const ByteArray& data);
ByteArray WriteOID(const ByteArray& data);
ByteArray WriteOctetString(const ByteArray& data);
ByteArray WriteBitString(const ByteArray& data);
ByteArray WriteNULL();
ByteArray WriteBoolean(bool value);
ByteArray WriteInteger(const ByteArray& data, uint8_t tagId = 0x02);
ByteArray WriteInteger(int32_t value, uint8_t tagId = 0x02);
ByteArray WriteStringPrimitive(uint8_t tag, UStringView s);
ByteArray WriteStringPrimitive(uint8_t tag, const ByteArray& data);
ByteArray WritePrintableString(UStringView s);
ByteArray WritePrintableString(const ByteArray& data);
ByteArray WriteIA5String(UStringView s);
ByteArray WriteIA5String(const ByteArray& data);
ByteArray WriteUTF8String(UStringView s);
ByteArray WriteUTF8String(const ByteArray& data);
ByteArray WriteVisibleString(UStringView s);
ByteArray WriteGeneralizedTime(TElDateTime value);
ByteArray WritePrimitiveArraySeq(uint8_t tag, const std::vector<ByteArray>& items);
ByteArray WriteArraySequence(const std::vector<ByteArray>& items);
ByteArray WriteSet(const std::vector<ByteArray>& items);
ByteArray WritePrimitiveListSeq(uint8_t tag, const TElByteArrayList& list);
ByteArray WriteListSequence(const TElByteArrayList& list);

}  // namespace selvaro
