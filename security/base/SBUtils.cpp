/*
 * Builds, slices, converts, compares and prints byte arrays, and implements a growable list of
 * them. The free functions keep no state: inputs are mostly read through views and results are new
 * arrays, while functions that write at a position in a caller's array check or cut the range and
 * never resize it. Range errors go through IndexError. The list holds a vector of slots, of which
 * the first FCount are in use; its methods depend on that split between used and spare slots.
 */
#include "security/base/SBUtils.h"

#include <algorithm>
#include <cstring>

namespace selvaro {

namespace {

[[noreturn]] void IndexError() { throw ERadadeRadizavoError(SIndexOutOfBounds); }

// Offsets and counts here are int32_t, so arrays are expected to stay below 2^31 bytes.
int32_t Len(ByteSpan b) { return static_cast<int32_t>(b.size()); }

}  // namespace

ByteArray ZeroArray(int32_t size) { return ByteArray(size > 0 ? static_cast<size_t>(size) : 0, 0); }
ByteArray GetByteArrayFromByte(uint8_t b) { return ByteArray{b}; }
ByteArray GetBytes8(uint8_t b) { return ByteArray{b}; }
ByteArray CloneArray(ByteSpan b) { return ByteArray(b.begin(), b.end()); }

// A null buffer with size 0 is accepted and gives an empty array, since adding 0 to a null pointer
// is valid.
ByteArray CloneArray(const void* buffer, int32_t size) {
  if (size < 0 || (size > 0 && buffer == nullptr)) throw ERadadeRadizavoError(SLengthOutOfBounds);
  const auto* p = static_cast<const uint8_t*>(buffer);
  return ByteArray(p, p + size);
}

ByteArray CloneArray(ByteSpan b, int32_t startIndex, int32_t count) {
  if (startIndex < 0 || startIndex > Len(b)) IndexError();
  if (count <= 0) return {};
  // Comparing with what is left, not adding startIndex and count, avoids overflow: 10 bytes, start
  // 8, count 5 gives 2 bytes. A start equal to the length gives none.
  int32_t n = std::min(count, Len(b) - startIndex);
  return ByteArray(b.begin() + startIndex, b.begin() + startIndex + n);
}

// Unlike CloneArray with the same arguments, a bad offset gives an empty result instead of an
// error.
ByteArray SBCopy(ByteSpan b, int32_t offset, int32_t count) {
  if (offset < 0 || count <= 0 || offset >= Len(b)) return {};
  int32_t n = std::min(count, Len(b) - offset);
  return ByteArray(b.begin() + offset, b.begin() + offset + n);
}

ByteArray SBCopy(ByteSpan b) { return ByteArray(b.begin(), b.end()); }

ByteArray CreateByteArrayConst(std::string_view s) { return ByteArray(s.begin(), s.end()); }
ByteArray BytesOfAnsiString(std::string_view s) { return ByteArray(s.begin(), s.end()); }
std::string AnsiStringOfBytes(ByteSpan b) { return std::string(b.begin(), b.end()); }

// Each byte becomes the code unit of the same value, so 0xE9 gives U+00E9 and BytesOfString
// restores it.
UString StringOfBytes(ByteSpan b) {
  UString r;
  r.reserve(b.size());
  for (uint8_t c : b) r += static_cast<char16_t>(c);
  return r;
}

// Loses data above U+00FF: U+0141 becomes 0x41.
ByteArray BytesOfString(UStringView s) {
  ByteArray r;
  r.reserve(s.size());
  for (char16_t c : s) r.push_back(static_cast<uint8_t>(c & 0xFF));
  return r;
}

// The low byte goes first whatever the machine's byte order: U+20AC gives AC 20. WideStringOf is
// the inverse.
ByteArray WideBytesOf(UStringView s) {
  ByteArray r;
  r.reserve(s.size() * 2);
  for (char16_t c : s) {
    r.push_back(static_cast<uint8_t>(c & 0xFF));
    r.push_back(static_cast<uint8_t>(c >> 8));
  }
  return r;
}

UString WideStringOf(ByteSpan b) {
  if (b.size() % 2 != 0) return {};
  UString r;
  r.reserve(b.size() / 2);
  for (size_t i = 0; i < b.size(); i += 2) r += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  return r;
}

ByteArray SBConcatArrays(ByteSpan a, ByteSpan b) {
  ByteArray r;
  r.reserve(a.size() + b.size());
  r.insert(r.end(), a.begin(), a.end());
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// Reserved whole first: one allocation (growing a list-initialized array also draws false
// -Warray-bounds from GCC 12 at -O3).
ByteArray SBConcatArrays(uint8_t b1, ByteSpan a) {
  ByteArray r;
  r.reserve(1 + a.size());
  r.push_back(b1);
  r.insert(r.end(), a.begin(), a.end());
  return r;
}

ByteArray SBConcatArrays(uint8_t b1, uint8_t b2, ByteSpan a) {
  ByteArray r;
  r.reserve(2 + a.size());
  r.push_back(b1);
  r.push_back(b2);
  r.insert(r.end(), a.begin(), a.end());
  return r;
}

ByteArray SBConcatMultipleArrays(const std::vector<ByteArray>& arrays) {
  size_t total = 0;
  for (const auto& a : arrays) total += a.size();
  ByteArray r;
  r.reserve(total);
  for (const auto& a : arrays) r.insert(r.end(), a.begin(), a.end());
  return r;
}

ByteArray PrefixByteArray(ByteSpan b, int32_t count, uint8_t value) {
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size.
  ByteArray r(static_cast<size_t>(std::max(count, 0)), value);
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

ByteArray SuffixByteArray(ByteSpan b, int32_t count, uint8_t value) {
  ByteArray r(b.begin(), b.end());
  r.insert(r.end(), static_cast<size_t>(std::max(count, 0)), value);
  return r;
}

ByteArray TrimZeros(ByteSpan b) { return TrimLeadingZeros(b); }

// 00 00 01 00 gives 01 00. Input of zeros only gives an empty array, not a single zero byte.
ByteArray TrimLeadingZeros(ByteSpan b) {
  auto it = std::find_if(b.begin(), b.end(), [](uint8_t c) { return c != 0; });
  return ByteArray(it, b.end());
}

ByteArray ChangeByteOrder(ByteSpan b) { return ByteArray(b.rbegin(), b.rend()); }

void SBMove(const void* src, void* dst, size_t count) {
  // memmove needs valid pointers even for no bytes, so a zero count is skipped and null pointers
  // are then allowed.
  if (count) std::memmove(dst, src, count);
}

void SBMove(ByteSpan src, int32_t srcOffset, ByteArray& dst, int32_t dstOffset, int32_t size) {
  if (size <= 0) return;
  // Subtracting the offset instead of adding size avoids overflow, and an offset past the end
  // gives a negative rest that fails the test. Nothing has been written when the error is raised.
  if (srcOffset < 0 || dstOffset < 0 || Len(src) - srcOffset < size || static_cast<int64_t>(dst.size()) - dstOffset < size)
    IndexError();
  std::memmove(dst.data() + dstOffset, src.data() + srcOffset, static_cast<size_t>(size));
}

ByteArray ReadStreamBytes(std::istream& stream, int64_t count) {
  ByteArray data;
  if (count < 0) return data;
  // With count 0 the limit is out of reach, so only a short read ends the loop.
  const uint64_t wanted = count > 0 ? uint64_t(count) : UINT64_MAX;
  char chunk[4096];
  while (data.size() < wanted) {
    const size_t n = size_t(std::min<uint64_t>(sizeof chunk, wanted - data.size()));
    stream.read(chunk, std::streamsize(n));
    const auto got = size_t(stream.gcount());
    data.insert(data.end(), chunk, chunk + got);
    // A short read means the stream ended or failed; the bytes obtained are kept and no error is
    // raised. A count of 5000 asks for 4096 and then 904 bytes.
    if (got < n) break;
  }
  std::fill(std::begin(chunk), std::end(chunk), 0);
  return data;
}

void FillByteArray(ByteArray& b, int32_t offset, int32_t count, uint8_t value) {
  if (offset < 0) IndexError();
  // An offset equal to the length passes and fills nothing, except in an empty array, where offset
  // 0 reaches the error below.
  if (count <= 0 || offset > static_cast<int64_t>(b.size())) return;
  if (b.empty()) throw ERadadeRadizavoError(SBufferEmpty);
  int32_t n = std::min(count, static_cast<int32_t>(b.size()) - offset);
  std::fill_n(b.begin() + offset, n, value);
}

bool CompareContent(ByteSpan a, ByteSpan b) {
  // The empty test keeps memcmp away from the null pointer that an empty view may carry.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool CompareMem(ByteSpan a, ByteSpan b) { return CompareContent(a, b); }

bool CompareMem(const void* p1, const void* p2, size_t size) {
  if (size == 0) return true;
  if (!p1 || !p2) return !p1 && !p2;
  return std::memcmp(p1, p2, size) == 0;
}

// memcmp compares bytes as unsigned, and its result is reduced to -1 or 1. Only when the common
// part is equal does length decide: 01 02 < 01 02 00 < 01 03.
int CompareArrays(ByteSpan a, ByteSpan b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

ByteArray GetBytes32(uint32_t v) {
  return ByteArray{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v)};
}

ByteArray GetBytes64(int64_t v) {
  ByteArray r(8);
  // Unsigned shifting gives the two's complement bytes of negative values: -1 becomes eight FF
  // bytes.
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) r[i] = static_cast<uint8_t>(u);
  return r;
}

ByteArray GetByteArrayFromInt64BE(int64_t v) { return GetBytes64(v); }

void GetBytes32(uint32_t v, ByteArray& buffer, int32_t index) {
  // The sum is formed in 64 bits, so an index near the int32_t limit cannot wrap round and pass.
  if (index < 0 || static_cast<int64_t>(buffer.size()) < static_cast<int64_t>(index) + 4) IndexError();
  for (int i = 3; i >= 0; --i, v >>= 8) buffer[index + i] = static_cast<uint8_t>(v);
}

void GetByteArrayFromDWordLE(uint32_t v, ByteArray& dest, int32_t position) {
  if (position < 0 || static_cast<int64_t>(dest.size()) < static_cast<int64_t>(position) + 4) IndexError();
  for (int i = 0; i < 4; ++i, v >>= 8) dest[position + i] = static_cast<uint8_t>(v);
}

// Bytes are taken from the most significant, last one down: 34 12 with size 2 gives 0x1234. A size
// below 4 leaves the upper bits zero.
uint32_t GetDWordLEFromByteArray(ByteSpan b, int32_t position, int32_t size) {
  if (size < 1 || size > 4 || position < 0 || static_cast<int64_t>(b.size()) - position < size) IndexError();
  uint32_t r = 0;
  for (int32_t i = size - 1; i >= 0; --i) r = (r << 8) | b[position + i];
  return r;
}

int64_t GetInt64BEFromByteArray(ByteSpan b, int32_t position) {
  if (position < 0 || static_cast<int64_t>(b.size()) - position < 8) IndexError();
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r = (r << 8) | b[position + i];
  return static_cast<int64_t>(r);
}

// 0x11223344 becomes 0x44332211; swapping twice restores the value.
uint32_t SwapUInt32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

int64_t SwapInt64(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  uint64_t r = 0;
  // The lowest byte is taken first and pushed up by the seven that follow, so it ends as the
  // highest.
  for (int i = 0; i < 8; ++i, u >>= 8) r = (r << 8) | (u & 0xFF);
  return static_cast<int64_t>(r);
}

// Swaps whatever the machine's byte order, so the same call converts both ways. An odd last byte
// is left as it is.
void SwapBigEndianWords(void* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i + 1 < size; i += 2) std::swap(p[i], p[i + 1]);
}

// Reverses each group of four bytes; one to three bytes left at the end are not changed.
void SwapBigEndianDWords(void* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i + 3 < size; i += 4) {
    std::swap(p[i], p[i + 3]);
    std::swap(p[i + 1], p[i + 2]);
  }
}

UString BinaryToString(const void* buffer, int32_t size) {
  if (size <= 0) return {};
  if (!buffer) throw ERadadeRadizavoError(SBufferEmpty);
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(buffer);
  UString r(static_cast<size_t>(size) * 2, u'0');
  for (int32_t i = 0; i < size; ++i) {
    r[2 * i] = kDigits[p[i] >> 4];
    r[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  return r;
}

UString BinaryToString(ByteSpan b) { return BinaryToString(b.data(), Len(b)); }

UString BinaryToString(ByteSpan b, int32_t start, int32_t count) {
  if (start < 0 || count < 0) IndexError();
  // Tested before count, so a start at or past the end gives empty text for any count that is not
  // negative.
  if (start >= Len(b)) return {};
  if (count > Len(b) - start) IndexError();
  return BinaryToString(b.data() + start, count);
}

namespace {
// Returns -1 instead of throwing, so that StringToBinary can check the whole text and raise its
// own error.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
}  // namespace

bool StringToBinary(UStringView s, void* buffer, int32_t& size) {
  if (s.size() % 2 != 0) return false;
  const auto need = static_cast<int32_t>(s.size() / 2);
  // A caller can pass size 0 and a null buffer to learn the length: "0AFF" sets size to 2. The
  // digits are not examined on this path. Empty text succeeds with size 0 even without a buffer.
  if (size < need || (need > 0 && !buffer)) {
    size = need;
    return false;
  }
  // Checked whole before writing, so a bad text leaves the buffer untouched.
  for (char16_t c : s)
    if (HexValue(c) < 0) throw EConvertError(SNonHexCharacters);
  auto* out = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i < need; ++i) out[i] = static_cast<uint8_t>(HexValue(s[2 * i]) * 16 + HexValue(s[2 * i + 1]));
  size = need;
  return true;
}

// "0AFF10" with ':' gives "0A:FF:10". The characters are only grouped, not checked as hex.
UString BeautifyBinaryString(UStringView s, char16_t separator) {
  if (s.size() % 2 != 0 || s.empty()) return UString(s);
  UString r;
  r.reserve(s.size() / 2 * 3);
  for (size_t i = 0; i < s.size(); i += 2) {
    if (i) r += separator;
    r += s[i];
    r += s[i + 1];
  }
  return r;
}

int32_t BufferBitCount(const void* buffer, int32_t size) {
  if (size <= 0) return 0;
  if (!buffer) throw ERadadeRadizavoError(SBufferEmpty);
  const auto* p = static_cast<const uint8_t*>(buffer);
  int32_t i = 0;
  while (i < size && p[i] == 0) ++i;
  if (i == size) return 0;
  int32_t bits = 8;
  // For 00 01 FF the first non-zero byte is at i = 1. Its 01 is shifted seven times, leaving bits
  // = 1, and one whole byte follows: 8 + 1 = 9. The loop ends because top is not zero.
  for (uint8_t top = p[i]; !(top & 0x80); top = static_cast<uint8_t>(top << 1)) --bits;
  return (size - i - 1) * 8 + bits;
}

// The result is in bits. Test for -1 before dividing by 8, and give a new algorithm code a case
// here, or it counts as unknown.
int32_t GetDigestSizeBits(int32_t alg) {
  switch (alg) {
    case 0x710A: case 0x7310:
      return 32;
    case 0x7311: case 0x7314:
      return 64;
    case 0x7312:
      return 96;
    case 0x7102: case 0x7103: case 0x7113: case 0x7306: case 0x7313: case 0x7316: case 0x731B:
      return 128;
    case 0x7101: case 0x7109: case 0x7114: case 0x7117: case 0x7301: case 0x7307: case 0x731C: case 0x731F:
      return 160;
    case 0x7107: case 0x710F: case 0x7115: case 0x7302: case 0x7317: case 0x731D:
      return 224;
    case 0x7104: case 0x710C: case 0x7112: case 0x7116: case 0x7118: case 0x7303: case 0x7318: case 0x731E:
    case 0x7320:
      return 256;
    case 0x710B:
      return 288;
    case 0x7105: case 0x7110: case 0x7119: case 0x7304: case 0x7319: case 0x7321:
      return 384;
    case 0x7106: case 0x710D: case 0x7111: case 0x711A: case 0x7305: case 0x731A: case 0x7322:
      return 512;
    default:
      return -1;
  }
}

void ReleaseArray(ByteArray& a, bool zeroize) {
  if (zeroize && !a.empty()) {
    // The wipe must come before the swap, which gives the memory back. Writing through volatile
    // keeps the compiler from dropping stores to memory about to be freed.
    volatile uint8_t* p = a.data();
    for (size_t i = 0; i < a.size(); ++i) p[i] = 0;
  }
  // Swapping with a temporary frees the storage; clear() would keep the capacity.
  ByteArray().swap(a);
}

// The size of FList is the capacity, and FCount never exceeds it. Starting with 8 slots spares the
// first additions a reallocation.
TElByteArrayList::TElByteArrayList() : FList(8) {}

void TElByteArrayList::SetCapacity(int32_t value) {
  if (value > Capacity()) FList.resize(static_cast<size_t>(value));
}

void TElByteArrayList::Grow() {
  // Capacity goes from 8 to 17 to 35, so repeated additions rarely reallocate. The + 1 lets it
  // grow from zero as well.
  if (FCount == Capacity()) SetCapacity(2 * FCount + 1);
}

// Returns the index of the new item. A view of one of the list's own items stays valid through
// Grow, because moving a vector keeps its heap block.
int32_t TElByteArrayList::Add(ByteSpan s) {
  Grow();
  FList[FCount].assign(s.begin(), s.end());
  return FCount++;
}

void TElByteArrayList::Insert(int32_t index, ByteSpan s) {
  if (index < 0 || index > FCount) IndexError();
  ByteArray copy(s.begin(), s.end());  // s may be one of our own items
  Grow();
  // Works from the end so that no item is overwritten before it has moved; Grow has provided the
  // free slot at FCount. With index equal to FCount nothing moves and the item is appended.
  std::move_backward(FList.begin() + index, FList.begin() + FCount, FList.begin() + FCount + 1);
  FList[index] = std::move(copy);
  ++FCount;
}

void TElByteArrayList::Delete(int32_t index) {
  if (index < 0 || index >= FCount) return;
  std::move(FList.begin() + index + 1, FList.begin() + FCount, FList.begin() + index);
  --FCount;
  // The slot past the new end is emptied, which frees the removed item when it was the last one
  // and nothing was shifted.
  ByteArray().swap(FList[FCount]);
}

// Compares by content and gives the lowest index when equal arrays occur more than once.
int32_t TElByteArrayList::IndexOf(ByteSpan s) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (CompareContent(FList[i], s)) return i;
  return -1;
}

// Frees the memory of the items but keeps the slots, so the capacity stays for reuse.
void TElByteArrayList::Clear() {
  for (int32_t i = FCount - 1; i >= 0; --i) ByteArray().swap(FList[i]);
  FCount = 0;
}

void TElByteArrayList::Assign(const TElByteArrayList& source) {
  // Without this test, Clear would empty the source before it is copied.
  if (&source == this) return;
  Clear();
  for (int32_t i = 0; i < source.FCount; ++i) Add(source.FList[i]);
}

const ByteArray& TElByteArrayList::GetItem(int32_t index) const {
  if (index < 0 || index >= FCount) IndexError();
  return FList[index];
}

// The reference must not be held across Add or Insert, which may move the slots; after Delete it
// may name a different item.
ByteArray& TElByteArrayList::Item(int32_t index) {
  if (index < 0 || index >= FCount) IndexError();
  return FList[index];
}

void TElByteArrayList::SetItem(int32_t index, ByteArray value) {
  if (index < 0 || index >= FCount) IndexError();
  // value is already the callee's own array, so it is moved in without a second copy.
  FList[index] = std::move(value);
}

}  // namespace selvaro
