/*
 * Reads BER as a stream and writes DER from byte arrays, two halves that share no state. The
 * parser pulls octets through OnRead, decodes one element at a time and reports headers, values
 * and ends through its callbacks instead of building a tree; set the callbacks and options before
 * Parse. FOpen and CurrDepth track the open constructed elements across calls. Parsers can be
 * borrowed from a mutex-guarded pool and go back to it reset. The Write functions return complete
 * encodings, nearly all built by WritePrimitive, so that the result of one can be the content of
 * another.
 */
#include "security/asn1/SBASN1.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "security/base/SBStrUtils.h"

namespace selvaro {

namespace {

[[noreturn]] void RaiseRead(int32_t code, const char* message) { throw EElASN1ReadError(code, message); }
[[noreturn]] void Raise(int32_t code, const char* message) { throw EElASN1Error(code, message); }

// Restores the parser's depth when a child's decode leaves by an exception.
struct DepthGuard {
  int32_t& depth;
  explicit DepthGuard(int32_t& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
};

}  // namespace

TElASN1Parser::TElASN1Parser() = default;

// Runs when a parser goes back to the pool, so that the next borrower inherits neither callbacks
// nor modes.
void TElASN1Parser::Reset() {
  FReadSize = 0;
  RaiseOnEOC = false;
  MaxSimpleTagLength = 0;
  AsyncDataMode = false;
  SingleLoad = false;
  OnRead = nullptr;
  OnTag = nullptr;
  OnTagHeader = nullptr;
  OnSkip = nullptr;
  OnDataAvailable = nullptr;
  OnData = nullptr;
  OnDataCompleted = nullptr;
  CurrDepth = 0;
  InDefiniteContent = false;
  FOpen.clear();
  // Swapping with an empty array gives the memory back, where clear() could keep the capacity.
  ByteArray().swap(FContent);
}

void TElASN1Parser::Parse() {
  CurrDepth = 0;
  FOpen.clear();
  // The input is then the inside of a definite-length element: the false entry makes DecodeField
  // refuse end-of-contents octets at this level.
  if (InDefiniteContent) FOpen.push_back(false);
  while (true) {
    if (DecodeField(true) < 0) break;
    // An indefinite-length header returns with CurrDepth at 1, so a single load goes on until the
    // matching end-of-contents octets bring it back to 0.
    if (SingleLoad && CurrDepth == 0) break;
  }
}

int32_t TElASN1Parser::DoRead(uint8_t* buffer, int32_t size) {
  if (!OnRead) return 0;
  int32_t got = size;
  OnRead(buffer, got);
  return got;
}

// Reads exactly `size` octets or raises: OnRead must fill each request, as a short answer is not
// retried. Requests are split because DoRead takes a 32-bit size.
void TElASN1Parser::asn1Read(uint8_t* buffer, int64_t size) {
  while (size > 0) {
    int32_t chunk = static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
    if (DoRead(buffer, chunk) != chunk) RaiseRead(SB_ASN1_ERROR_INVALID_SEQUENCE, "Invalid ASN1 sequence");
    FReadSize += chunk;
    buffer += chunk;
    size -= chunk;
  }
}

// OnSkip has to pass over the whole count; a changed count means that it could not. The skipped
// octets still go into FReadSize, on which the parent's size sum rests.
void TElASN1Parser::asn1Skip(int64_t count) {
  if (OnSkip) {
    int64_t asked = count;
    OnSkip(asked);
    if (asked != count) RaiseRead(SB_ASN1_ERROR_INVALID_SEQUENCE, "Invalid ASN1 sequence");
  }
  FReadSize += count;
}

void TElASN1Parser::ReadRevertBytes(uint8_t* buffer, int64_t count) {
  asn1Read(buffer, count);
  std::reverse(buffer, buffer + count);
}

// Reads a high tag number, seven bits an octet, until one has its top bit clear: 81 00 gives 1 *
// 128 + 0 = 128 with tagOctets 2. Four octets are the limit, so the value stays within 28 bits.
uint32_t TElASN1Parser::ReadRepackedBits(int32_t& tagOctets) {
  uint32_t value = 0;
  tagOctets = 0;
  while (true) {
    uint8_t octet = 0;
    asn1Read(&octet, 1);
    if (++tagOctets > 4) Raise(SB_ASN1_ERROR_SIZE, "Tag size too large");
    value = (value << 7) | (octet & 0x7F);
    if (!(octet & 0x80)) return value;
  }
}

// Decodes one element and returns the octets it took, or -1 when the input ends before it. A
// definite-length element includes its children, decoded by recursion; an indefinite one returns
// after its header, and the caller's loop reads its children and end octets as further fields. For
// 30 80 02 01 05 00 00 the calls return 2, 3 and 2, and an enclosing definite element adds these
// up to 7.
int64_t TElASN1Parser::DecodeField(bool valid) {
  if (CurrDepth > SB_ASN1_MAX_PARSER_DEPTH) Raise(SB_ASN1_ERROR_DEPTH, "Maximal ASN.1 tag depth exceeded");

  // Counts the identifier octet. It is read with DoRead and not asn1Read, so that the end of input
  // here is a result and not an exception.
  FReadSize = 1;
  uint8_t id = 0;
  if (DoRead(&id, 1) < 1) return -1;

  if (id == 0x00) {
    uint8_t second = 0;
    asn1Read(&second, 1);
    if (second != 0x00) Raise(SB_ASN1_ERROR_INVALID_SEQUENCE, "Invalid ASN1 Sequence");
    // Inside definite-length content the octets would be dropped and the rest of the element read
    // as something else (X.690 8.1.5 allows them only in indefinite-length content).
    if (!FOpen.empty()) {
      if (!FOpen.back()) Raise(SB_ASN1_ERROR_INVALID_SEQUENCE, "Invalid ASN1 Sequence");
      FOpen.pop_back();
    }
    if (RaiseOnEOC && OnTag) {
      bool v = true;
      OnTag(asn1tEOC, false, 0, 0, nullptr, 0, v);
    }
    // Undoes the increment made when the indefinite-length header was read.
    --CurrDepth;
    return 2;
  }

  auto tagType = static_cast<asn1TagType>(id >> 6);
  bool constrained = (id & 0x20) != 0;
  uint32_t tagNum = id & 0x1F;
  int32_t headerLen = 1;
  if (tagNum == 0x1F) {
    int32_t tagOctets = 0;
    tagNum = ReadRepackedBits(tagOctets);
    headerLen += tagOctets;
  }

  uint8_t first = 0;
  asn1Read(&first, 1);
  ++headerLen;
  int64_t size = 0;
  bool undefLen = false;
  if (first < 0x80) {
    size = first;
  } else if (first == 0x80) {
    // Only constructed content can be closed by end-of-contents octets, so a primitive element
    // needs a definite length.
    if (!constrained) Raise(SB_ASN1_ERROR_INVALID_SEQUENCE, "Invalid ASN1 sequence");
    undefLen = true;
  } else {
    int32_t count = first & 0x7F;
    if (count > 8) Raise(SB_ASN1_ERROR_SIZE, "Block size too large");
    uint8_t octets[8];
    asn1Read(octets, count);
    headerLen += count;
    uint64_t value = 0;
    // The octets come most significant first: 82 01 00 gives a count of 2 and a length of 256.
    for (int32_t i = 0; i < count; ++i) value = (value << 8) | octets[i];
    // A length with the top bit of eight octets set would turn negative.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) RaiseRead(SB_ASN1_ERROR_SIZE, "Invalid size");
    size = static_cast<int64_t>(value);
  }

  int32_t bitRest = 0;
  if (tagType == asn1tUniversal && !constrained && tagNum == 3) {
    // The unused-bits octet is part of every BIT STRING; a length of zero has none.
    if (size < 1) RaiseRead(SB_ASN1_ERROR_SIZE, "Invalid size");
    uint8_t unused = 0;
    asn1Read(&unused, 1);
    bitRest = unused;
    // From here `size` is the bits' octets alone. For 03 02 00 FF it is 1, while FReadSize has
    // counted the unused-bits octet and ends at 4.
    --size;
  }

  if (size > MaxDataLength) RaiseRead(SB_ASN1_ERROR_SIZE, "Invalid size");

  if (OnTagHeader) OnTagHeader(id, size, headerLen, undefLen);

  const uint8_t* data = nullptr;
  FContent.clear();
  if (!constrained && !AsyncDataMode && size > 0) {
    // Zero means no limit. Content over the limit is skipped and OnTag gets its size with null
    // data; tag number 2 is exempt and is loaded whole.
    if (MaxSimpleTagLength != 0 && size > MaxSimpleTagLength && tagNum != 2) {
      asn1Skip(size);
    } else {
      FContent.resize(static_cast<size_t>(size));
      if (SB_ASN1_REVERSE_INTEGERS && tagType == asn1tUniversal && tagNum == 2)
        ReadRevertBytes(FContent.data(), size);
      else
        asn1Read(FContent.data(), size);
      data = FContent.data();
    }
  }

  if (valid && OnTag) OnTag(tagType, constrained, tagNum, size, data, bitRest, valid);
  // The data pointer given to OnTag is valid only during that call. The buffer is released before
  // any children are decoded, so nested elements do not hold on to it.
  ByteArray().swap(FContent);

  // In this mode OnTag has already run with null data; the content follows in blocks, in the order
  // read, with no reversal of integers. With a DataBlockSize of 4, ten octets arrive as 4, 4 and
  // 2.
  if (AsyncDataMode && !constrained && size > 0) {
    bool returnData = false;
    void* userData = nullptr;
    if (OnDataAvailable) OnDataAvailable(id, size, returnData, userData);
    if (returnData) {
      if (static_cast<int32_t>(FIntBufData.size()) != DataBlockSize)
        FIntBufData.resize(static_cast<size_t>(std::max(DataBlockSize, 1)));
      int64_t remaining = size;
      bool skipRest = false;
      while (remaining > 0 && !skipRest) {
        int32_t chunk = static_cast<int32_t>(std::min<int64_t>(remaining, static_cast<int64_t>(FIntBufData.size())));
        asn1Read(FIntBufData.data(), chunk);
        remaining -= chunk;
        if (OnData) OnData(userData, FIntBufData.data(), chunk, skipRest);
      }
      // A handler may stop early through skipRest; the rest must still be passed over so that the
      // next read starts at the next element. OnDataCompleted is called either way.
      if (remaining > 0) asn1Skip(remaining);
      if (OnDataCompleted) OnDataCompleted(userData);
    } else {
      asn1Skip(size);
    }
  }

  // Saved now because each child's DecodeField starts FReadSize again from 1.
  int64_t elementSize = FReadSize;
  int64_t childBytes = 0;
  if (constrained) {
    if (undefLen) {
      ++CurrDepth;
      FOpen.push_back(true);
      return elementSize;
    }
    if (size > 0 && valid) {
      FOpen.push_back(false);
      while (true) {
        if (childBytes == size) break;
        // Children must fill the parent exactly: two of 3 octets in a parent of 4 reach 6 and are
        // refused.
        if (childBytes > size) Raise(SB_ASN1_ERROR_INVALID_STREAM_DATA, "Invalid stream data");
        int64_t child;
        {
          DepthGuard guard(CurrDepth);
          child = DecodeField(valid);
        }
        // The end of input is normal between top-level fields, but here the parent's length
        // promised more.
        if (child < 0) Raise(SB_ASN1_ERROR_UNEXPECTED_END, "Unexpected stream end");
        childBytes += child;
      }
      // Every indefinite element opened inside has been closed, or the sizes would not match.
      if (FOpen.empty() || FOpen.back()) Raise(SB_ASN1_ERROR_INVALID_STREAM_DATA, "Invalid stream data");
      FOpen.pop_back();
      // Marks the end of a definite-length element that had content. An empty one gets no such
      // call, and an indefinite one reports asn1tEOC instead, if RaiseOnEOC is set.
      if (valid && OnTag) {
        bool v = valid;
        OnTag(asn1tUniversal, false, 0, 0, nullptr, 0, v);
      }
    } else if (size > 0) {
      // With `valid` false the content is passed over undecoded, yet counted in full so that the
      // parent's sum still works out.
      asn1Skip(size);
      childBytes = size;
    }
  }
  return elementSize + childBytes;
}

// ---- pool ----

TElASN1ParserFactory::~TElASN1ParserFactory() { Clear(false); }

// Hands out the first idle parser, or adds one already marked busy under the same lock. The list
// holds pointers, so a borrowed parser keeps its address when the list grows.
TElASN1Parser* TElASN1ParserFactory::GetASN1Parser() {
  std::lock_guard<std::mutex> lock(FLock);
  for (auto& parser : FList) {
    if (!parser->FBusy) {
      parser->FBusy = true;
      return parser.get();
    }
  }
  FList.push_back(std::make_unique<TElASN1Parser>());
  FList.back()->FBusy = true;
  return FList.back().get();
}

// Null or an idle parser is ignored, and one from elsewhere raises. The reset comes before the
// busy mark is cleared, and the caller's pointer is set to null.
void TElASN1ParserFactory::ReleaseASN1Parser(TElASN1Parser*& parser) {
  if (parser == nullptr || !parser->FBusy) return;
  std::lock_guard<std::mutex> lock(FLock);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& p) { return p.get() == parser; });
  if (it == FList.end()) Raise(SB_ASN1_ERROR_NOT_IN_POOL, "Object not found in the pool");
  parser->Reset();
  parser->FBusy = false;
  parser = nullptr;
}

void TElASN1ParserFactory::Clear(bool forceDestruction) {
  std::lock_guard<std::mutex> lock(FLock);
  // This frees busy parsers too, so no borrowed pointer may be used or released afterwards.
  if (forceDestruction) {
    FList.clear();
    return;
  }
  // A busy parser still belongs to its user; only the idle ones can be freed.
  std::erase_if(FList, [](const auto& p) { return !p->FBusy; });
}

size_t TElASN1ParserFactory::GetSize() {
  std::lock_guard<std::mutex> lock(FLock);
  return FList.size();
}

TElASN1ParserFactory& ASN1ParserFactory() {
  static TElASN1ParserFactory factory;
  return factory;
}

// ---- flat DER encoding ----

ByteArray WriteSize(uint64_t len) {
  if (len < 0x80) return {static_cast<uint8_t>(len)};
  ByteArray octets;
  // Shortest big-endian form, as DER demands: 300 becomes 01 2C, and the count octet in front
  // makes it 82 01 2C.
  for (uint64_t v = len; v != 0; v >>= 8) octets.insert(octets.begin(), static_cast<uint8_t>(v & 0xFF));
  octets.insert(octets.begin(), static_cast<uint8_t>(0x80 | octets.size()));
  return octets;
}

ByteArray WritePrimitive(uint8_t tag, const ByteArray& data) {
  ByteArray out{tag};
  ByteArray len = WriteSize(data.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The tag is always [0] constructed, so `data` must itself be a complete encoding.
ByteArray WriteExplicit(const ByteArray& data) { return WritePrimitive(0xA0, data); }
ByteArray WriteOID(const ByteArray& data) { return WritePrimitive(0x06, data); }
ByteArray WriteOctetString(const ByteArray& data) { return WritePrimitive(0x04, data); }

ByteArray WriteBitString(const ByteArray& data) {
  // The leading octet says that no bits are unused: only whole octets can be written.
  ByteArray content{0x00};
  content.insert(content.end(), data.begin(), data.end());
  return WritePrimitive(0x03, content);
}

ByteArray WriteNULL() { return {0x05, 0x00}; }
ByteArray WriteBoolean(bool value) { return {0x01, 0x01, static_cast<uint8_t>(value ? 0xFF : 0x00)}; }

// Takes an unsigned big-endian magnitude. Leading zeros go, an empty or all-zero array becomes a
// single 00, and a top bit that is set gets a 00 in front, as the number would otherwise read as
// negative.
ByteArray WriteInteger(const ByteArray& data, uint8_t tagId) {
  auto firstNonZero = std::find_if(data.begin(), data.end(), [](uint8_t b) { return b != 0; });
  ByteArray content(firstNonZero, data.end());
  if (content.empty())
    content.push_back(0x00);
  else if (content.front() >= 0x80)
    content.insert(content.begin(), 0x00);
  return WritePrimitive(tagId, content);
}

// 128 passes as 00 00 00 80, is trimmed to 80 and padded to 00 80.
ByteArray WriteInteger(int32_t value, uint8_t tagId) {
  uint32_t u = static_cast<uint32_t>(value);
  ByteArray be{static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
               static_cast<uint8_t>(u)};
  return WriteInteger(be, tagId);
}

ByteArray WriteStringPrimitive(uint8_t tag, UStringView s) {
  ByteArray data;
  data.reserve(s.size());
  // Keeps the low octet of each character, so the text must fit the 8-bit string type.
  for (char16_t c : s) data.push_back(static_cast<uint8_t>(c & 0xFF));
  return WritePrimitive(tag, data);
}

ByteArray WriteStringPrimitive(uint8_t tag, const ByteArray& data) { return WritePrimitive(tag, data); }
ByteArray WritePrintableString(UStringView s) { return WriteStringPrimitive(0x13, s); }
ByteArray WritePrintableString(const ByteArray& data) { return WritePrimitive(0x13, data); }
ByteArray WriteIA5String(UStringView s) { return WriteStringPrimitive(0x16, s); }
ByteArray WriteIA5String(const ByteArray& data) { return WritePrimitive(0x16, data); }
ByteArray WriteUTF8String(UStringView s) { return WritePrimitive(0x0C, StrToUTF8(s)); }
ByteArray WriteUTF8String(const ByteArray& data) { return WritePrimitive(0x0C, data); }
ByteArray WriteVisibleString(UStringView s) { return WriteStringPrimitive(0x1A, s); }

ByteArray WriteGeneralizedTime(TElDateTime value) {
  // Civil date from the day count (days since 1899-12-30), as the date helpers decode it.
  double days = std::floor(value);
  double frac = value - days;
  int64_t msOfDay = static_cast<int64_t>(std::llround(frac * 86400000.0));
  // Rounding to milliseconds can reach a full day, which is midnight of the next one.
  if (msOfDay >= 86400000) {
    msOfDay -= 86400000;
    days += 1;
  }
  int64_t z = static_cast<int64_t>(days) - 25569 + 719468;  // to days since 1970-01-01, then the era shift
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Years here begin on 1 March, which puts the leap day last. For 25569.5, z is 719468, era 4,
  // doe 135080, yoe 369 and doy 306; that gives mp 10, day 1, month 1 and year 1969, which the
  // January and February step below turns into 1970: 19700101120000Z.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  int64_t secOfDay = msOfDay / 1000;
  char text[32];
  // The format has room for four year digits; a year outside them is written as 2000, with month,
  // day and time kept.
  if (y < 0 || y > 9999) y = 2000;
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(y), static_cast<int>(m % 100),
                static_cast<int>(d % 100), static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                static_cast<int>(secOfDay % 60));
  size_t n = std::strlen(text);
  return WritePrimitive(0x18, ByteArray(text, text + n));
}

// The items must be complete encodings, as they are joined unchanged; no items give the tag and a
// zero length.
ByteArray WritePrimitiveArraySeq(uint8_t tag, const std::vector<ByteArray>& items) {
  ByteArray content;
  for (const auto& item : items) content.insert(content.end(), item.begin(), item.end());
  return WritePrimitive(tag, content);
}

ByteArray WriteArraySequence(const std::vector<ByteArray>& items) { return WritePrimitiveArraySeq(0x30, items); }
// The items keep the order given, so a caller who needs DER's SET OF order sorts them first.
ByteArray WriteSet(const std::vector<ByteArray>& items) { return WritePrimitiveArraySeq(0x31, items); }
ByteArray WritePrimitiveListSeq(uint8_t tag, const TElByteArrayList& list) {
  ByteArray content;
  for (int32_t i = 0; i < list.GetCount(); ++i) content.insert(content.end(), list.GetItem(i).begin(), list.GetItem(i).end());
  return WritePrimitive(tag, content);
}
ByteArray WriteListSequence(const TElByteArrayList& list) { return WritePrimitiveListSeq(0x30, list); }

}  // namespace selvaro
