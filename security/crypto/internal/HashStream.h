// The streaming and padding steps shared by the Merkle-Damgard hashes: top up the pending
// block, compress whole blocks from the caller's memory, keep the tail; pad with 0x80, zeros
// and the bit length at the end of the last block.
#pragma once

#include <cstdint>
#include <cstring>

namespace selvaro::hashstream {

// compress(data, blocks) consumes whole blocks.
template <uint32_t BlockSize, class Compress>
inline void Update(uint64_t& size, uint8_t* buffer, uint32_t& bufSize, const void* chunk, uint32_t count,
                   Compress&& compress) {
  if (count == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(chunk);
  size += count;
  if (bufSize > 0) {
    const uint32_t room = BlockSize - bufSize;
    if (count < room) {
      std::memcpy(buffer + bufSize, p, count);
      bufSize += count;
      return;
    }
    std::memcpy(buffer + bufSize, p, room);
    compress(buffer, 1);
    bufSize = 0;
    p += room;
    count -= room;
  }
  const uint32_t whole = count / BlockSize;
  if (whole > 0) {
    compress(p, whole);
    p += size_t(whole) * BlockSize;
    count -= whole * BlockSize;
  }
  if (count > 0) std::memcpy(buffer, p, count);
  bufSize = count;
}

// lengthBytes is 8 (SHA-1, SHA-256, MD5) or 16 (SHA-512, whose upper 8 bytes stay zero).
template <uint32_t BlockSize, uint32_t LengthBytes, bool BigEndianLength, class Compress>
inline void Finalize(uint64_t size, const uint8_t* buffer, uint32_t bufSize, Compress&& compress) {
  uint8_t area[2 * BlockSize] = {};
  std::memcpy(area, buffer, bufSize);
  area[bufSize] = 0x80;
  const uint32_t blocks = (bufSize + 1 + LengthBytes > BlockSize) ? 2 : 1;
  uint8_t* end = area + blocks * BlockSize;
  const uint64_t bits = size << 3;
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = uint8_t(bits >> (8 * i));
    if (BigEndianLength)
      end[-1 - i] = b;
    else
      end[i - int(LengthBytes)] = b;
  }
  compress(area, blocks);
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, uint32_t(v >> 32));
  StoreBE32(p + 4, uint32_t(v));
}

}  // namespace selvaro::hashstream
