// Byte-array helpers: building, copying, comparing, fixed-width integers, hex text, the byte-array
// list and the owning object list. Positions in byte arrays are 0-based.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <istream>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// Sibling array types.
using CharArray = std::u16string;
using IntegerArray = std::vector<int32_t>;
using UInt32Array = std::vector<uint32_t>;
using ArrayOfByteArray = std::vector<ByteArray>;
using StringArray = std::vector<UString>;

// Messages of this module's errors (ERadadeRadizavoError, code 0).
inline constexpr const char* SIndexOutOfBounds = "Array index is out of bounds";
inline constexpr const char* SLengthOutOfBounds = "Array length is out of bounds";
inline constexpr const char* SBufferEmpty = "Buffer cannot be empty";
inline constexpr const char* SNonHexCharacters = "String contains non-hexadecimal characters";

// --- Building and copying ---
inline ByteArray EmptyArray() { return {}; }
ByteArray ZeroArray(int32_t size);  // size <= 0 gives empty
ByteArray GetByteArrayFromByte(uint8_t b);
ByteArray GetBytes8(uint8_t b);
ByteArray CloneArray(ByteSpan b);
// Raw memory: size < 0, or size > 0 without buffer: "Array length is out of bounds".
ByteArray CloneArray(const void* buffer, int32_t size);
// count (not negative) bytes from startIndex, cut at the end; startIndex outside 0..length:
// "Array index is out of bounds".
ByteArray CloneArray(ByteSpan b, int32_t startIndex, int32_t count);
// Tolerant slice: offset < 0 or count <= 0 gives empty; count cut at the end.
ByteArray SBCopy(ByteSpan b, int32_t offset, int32_t count);
ByteArray SBCopy(ByteSpan b);
ByteArray CreateByteArrayConst(std::string_view s);
ByteArray BytesOfAnsiString(std::string_view s);
std::string AnsiStringOfBytes(ByteSpan b);
UString StringOfBytes(ByteSpan b);     // one character per byte
ByteArray BytesOfString(UStringView s);  // low 8 bits of each code unit
ByteArray WideBytesOf(UStringView s);    // UTF-16LE
UString WideStringOf(ByteSpan b);        // UTF-16LE pairs; odd length gives empty
ByteArray SBConcatArrays(ByteSpan a, ByteSpan b);
ByteArray SBConcatArrays(uint8_t b1, ByteSpan a);
ByteArray SBConcatArrays(uint8_t b1, uint8_t b2, ByteSpan a);
ByteArray SBConcatMultipleArrays(const std::vector<ByteArray>& arrays);
ByteArray PrefixByteArray(ByteSpan b, int32_t count, uint8_t value);
ByteArray SuffixByteArray(ByteSpan b, int32_t count, uint8_t value);
ByteArray TrimZeros(ByteSpan b);
ByteArray TrimLeadingZeros(ByteSpan b);
ByteArray ChangeByteOrder(ByteSpan b);

// --- In-place changes and moves ---
// Raw memory copy; overlapping blocks are handled.
void SBMove(const void* src, void* dst, size_t count);
// size <= 0 does nothing; a negative offset or fewer than size bytes after either offset:
// "Array index is out of bounds". src and dst may be the same array.
void SBMove(ByteSpan src, int32_t srcOffset, ByteArray& dst, int32_t dstOffset, int32_t size);
// Sets b[offset..] to value, count cut at the end; count <= 0 or offset > length does nothing;
// a negative offset: "Array index is out of bounds"; an empty b otherwise: "Buffer cannot be empty".
void FillByteArray(ByteArray& b, int32_t offset, int32_t count, uint8_t value);
// `count` bytes of the stream (the rest of it when 0, nothing when negative), fewer when the
// stream ends first. Read in pieces, so a count far past the end costs only what is there, and a
// stream that cannot seek works too; the piece buffer is wiped, as keys pass through here.
ByteArray ReadStreamBytes(std::istream& stream, int64_t count);
inline const uint8_t* IncPtr(const uint8_t* p, ptrdiff_t count) { return p + count; }
inline uint8_t* IncPtr(uint8_t* p, ptrdiff_t count) { return p + count; }
inline int32_t ConstLength(ByteSpan b) { return static_cast<int32_t>(b.size()); }

// --- Comparing ---
bool CompareContent(ByteSpan a, ByteSpan b);
bool CompareMem(ByteSpan a, ByteSpan b);
// Size > 0 with a null pointer: true only when both are null.
bool CompareMem(const void* p1, const void* p2, size_t size);
int CompareArrays(ByteSpan a, ByteSpan b);  // -1, 0, 1: unsigned order, then the shorter first
// The order of CompareArrays (std::vector's own), for maps and sets keyed by byte arrays:
// std::less<ByteArray> draws a false -Wstringop-overread from GCC 12 at -O3 that no pragma at the
// map reaches (it is raised in the map's own code, out of line inside the standard library).
struct ByteArrayLess {
  bool operator()(ByteSpan a, ByteSpan b) const { return CompareArrays(a, b) < 0; }
};

// --- Fixed-width integers (BE: most significant byte first) ---
ByteArray GetBytes32(uint32_t v);
ByteArray GetBytes64(int64_t v);
ByteArray GetByteArrayFromInt64BE(int64_t v);
// Writers into the caller's array; a negative position or one too near the end:
// "Array index is out of bounds".
void GetBytes32(uint32_t v, ByteArray& buffer, int32_t index);
void GetByteArrayFromDWordLE(uint32_t v, ByteArray& dest, int32_t position);
// size 1..4 bytes read LE from position.
uint32_t GetDWordLEFromByteArray(ByteSpan b, int32_t position, int32_t size = 4);
int64_t GetInt64BEFromByteArray(ByteSpan b, int32_t position);
uint32_t SwapUInt32(uint32_t v);
int64_t SwapInt64(int64_t v);
void SwapBigEndianWords(void* buffer, int32_t size);
void SwapBigEndianDWords(void* buffer, int32_t size);
// The memory image of a digest record (its octets in the standard's order).
template <class Digest>
  requires std::is_trivially_copyable_v<Digest>
ByteArray DigestToBinary(const Digest& d) {
  ByteArray r(sizeof(Digest));
  std::memcpy(r.data(), &d, sizeof(Digest));
  return r;
}

// --- Hexadecimal text ---
// Upper-case hex. A null buffer with size > 0: "Buffer cannot be empty".
UString BinaryToString(const void* buffer, int32_t size);
UString BinaryToString(ByteSpan b);
// Empty when start >= length; a negative start or count, or start + count past the end:
// "Array index is out of bounds".
UString BinaryToString(ByteSpan b, int32_t start, int32_t count);
// Odd length: false. size below length/2: size := length/2 and false. Otherwise fills buffer,
// size := length/2, true. A non-hex character raises EConvertError.
bool StringToBinary(UStringView s, void* buffer, int32_t& size);
// Separator after every pair but the last; odd-length text unchanged.
UString BeautifyBinaryString(UStringView s, char16_t separator);

// The bit length of the big-endian unsigned number in buffer (0 for all zero bytes or size <= 0);
// a null buffer with size > 0: "Buffer cannot be empty".
int32_t BufferBitCount(const void* buffer, int32_t size);

// --- Other helpers ---
inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int64_t Min(int64_t a, int64_t b) { return a < b ? a : b; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
// Digest size in bits of a hash or MAC algorithm code; -1 for any other code.
int32_t GetDigestSizeBits(int32_t alg);

// Clears the variable first, then frees the object.
template <class T>
void FreeAndNil(std::unique_ptr<T>& obj) {
  std::unique_ptr<T> tmp = std::move(obj);
  tmp.reset();
}
inline void ReleaseString(UString& s) { UString().swap(s); }
inline void ReleaseString(std::string& s) { std::string().swap(s); }
template <class A>
void ReleaseArray(A& a) {
  A().swap(a);
}
// Wipes the bytes (the wipe is not optimised away) before releasing.
void ReleaseArray(ByteArray& a, bool zeroize);
template <class... Arrays>
  requires(std::is_same_v<Arrays, ByteArray> && ...)
void ReleaseArrays(Arrays&... arrays) {
  (ReleaseArray(arrays), ...);
}

// A list of byte arrays that keeps its own copies of what is added or inserted.
class TElByteArrayList {
 public:
  TElByteArrayList();
  int32_t Count() const { return FCount; }
  int32_t GetCount() const { return FCount; }
  int32_t Capacity() const { return static_cast<int32_t>(FList.size()); }
  // Grows only.
  void SetCapacity(int32_t value);
  int32_t Add(ByteSpan s);
  // index outside 0..Count: "Array index is out of bounds".
  void Insert(int32_t index, ByteSpan s);
  // index outside 0..Count-1 is ignored.
  void Delete(int32_t index);
  int32_t IndexOf(ByteSpan s) const;
  void Clear();
  void Assign(const TElByteArrayList& source);
  // index outside 0..Count-1: "Array index is out of bounds". Item gives the stored array itself.
  const ByteArray& GetItem(int32_t index) const;
  ByteArray& Item(int32_t index);
  void SetItem(int32_t index, ByteArray value);

 private:
  void Grow();
  std::vector<ByteArray> FList;
  int32_t FCount = 0;
};

// An ordered list of objects that frees the items it owns when they leave it by deletion
// (Delete, Remove, Clear, destruction); Extract hands an item back to the caller instead.
template <class T>
class TSBObjectList {
 public:
  explicit TSBObjectList(bool ownsObjects = true) : FOwnsObjects(ownsObjects) {}
  TSBObjectList(const TSBObjectList&) = delete;
  TSBObjectList& operator=(const TSBObjectList&) = delete;
  ~TSBObjectList() { Clear(); }

  bool OwnsObjects() const { return FOwnsObjects; }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // An owning list takes the object over; a non-owning list only refers to it.
  int32_t Add(std::unique_ptr<T> obj) { return Add(obj.release()); }
  int32_t Add(T* obj) {
    Track(obj);
    FItems.push_back(obj);
    return Count() - 1;
  }
  // The index is checked before the object is taken over: a refused object stays the caller's.
  void Insert(int32_t index, std::unique_ptr<T> obj) {
    CheckInsert(index);
    Insert(index, obj.release());
  }
  void Insert(int32_t index, T* obj) {
    CheckInsert(index);
    Track(obj);
    FItems.insert(FItems.begin() + index, obj);
  }
  int32_t IndexOf(const T* obj) const {
    auto it = std::find(FItems.begin(), FItems.end(), obj);
    return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
  }
  T* Items(int32_t index) const { return FItems.at(Check(index)); }
  T* operator[](int32_t index) const { return Items(index); }
  // Replaces the item at index; an owning list frees the item it replaces (unless it is the same
  // object or still in the list elsewhere).
  void SetItems(int32_t index, std::unique_ptr<T> obj) {
    Check(index);
    SetItems(index, obj.release());
  }
  void SetItems(int32_t index, T* obj) {
    T* old = FItems[Check(index)];
    Track(obj);
    FItems[index] = obj;
    if (old != obj) Free(old);
  }
  void Delete(int32_t index) {
    T* obj = FItems[Check(index)];
    FItems.erase(FItems.begin() + index);
    Free(obj);
  }
  int32_t Remove(const T* obj) {
    int32_t i = IndexOf(obj);
    if (i >= 0) Delete(i);
    return i;
  }
  // What Extract hands back: the item itself, which the caller owns (and the pointer frees) only
  // when the list owned it; an item of a non-owning list stays with its owner.
  struct ExtractedDeleter {
    bool owns = false;
    void operator()(T* obj) const {
      if (owns) delete obj;
    }
  };
  using Extracted = std::unique_ptr<T, ExtractedDeleter>;

  // Takes the first occurrence out without freeing it; null when absent.
  Extracted Extract(const T* item) {
    int32_t i = IndexOf(item);
    if (i < 0) return Extracted(nullptr, ExtractedDeleter{false});
    T* obj = FItems[i];
    FItems.erase(FItems.begin() + i);
    // Still in the list elsewhere: the list keeps owning it.
    if (std::find(FItems.begin(), FItems.end(), obj) != FItems.end()) return Extracted(obj, ExtractedDeleter{false});
    auto owned = FOwned.find(obj);
    if (owned == FOwned.end()) return Extracted(obj, ExtractedDeleter{false});
    owned->second.release();
    FOwned.erase(owned);
    return Extracted(obj, ExtractedDeleter{true});
  }
  void Clear() {
    while (!FItems.empty()) Delete(Count() - 1);
  }
  // First index from startIndex whose item is a U (exact: of exactly class U); -1 when none.
  template <class U>
  int32_t FindInstanceOf(bool exact, int32_t startIndex = 0) const {
    for (int32_t i = std::max(startIndex, 0); i < Count(); ++i) {
      T* obj = FItems[i];
      if (!obj) continue;
      if (exact ? typeid(*obj) == typeid(U) : dynamic_cast<const U*>(obj) != nullptr) return i;
    }
    return -1;
  }

 private:
  void CheckInsert(int32_t index) const {
    if (index < 0 || index > Count()) throw ERadadeRadizavoError(SIndexOutOfBounds);
  }
  int32_t Check(int32_t index) const {
    if (index < 0 || index >= Count()) throw ERadadeRadizavoError(SIndexOutOfBounds);
    return index;
  }
  void Track(T* obj) {
    if (FOwnsObjects && obj && !FOwned.count(obj)) FOwned.emplace(obj, std::unique_ptr<T>(obj));
  }
  void Free(T* obj) {
    if (!obj || std::find(FItems.begin(), FItems.end(), obj) != FItems.end()) return;
    FOwned.erase(obj);
  }
  bool FOwnsObjects;
  std::vector<T*> FItems;
  std::unordered_map<T*, std::unique_ptr<T>> FOwned;
};

}  // namespace selvaro
