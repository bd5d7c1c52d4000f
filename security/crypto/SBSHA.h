// SHA-1 (FIPS 180-4): a caller-owned context record with initialize, update and finalize, and
// one-shot forms. Updates never allocate: whole blocks are compressed from the caller's memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "security/base/SBTypes.h"

namespace selvaro {

// A digest record holds the digest octets in the standard's order as its memory image, so each
// word keeps its first octet at the lowest address.
struct TMessageDigest160 {
  uint32_t A, B, C, D, E;
  bool operator==(const TMessageDigest160&) const = default;
};
static_assert(sizeof(TMessageDigest160) == 20);

struct TSHA1Context {
  uint64_t Size;          // bytes hashed so far
  uint8_t Buffer[64];     // pending partial block
  uint32_t LChunk[80];    // message schedule of the block being compressed
  uint32_t BufSize;       // pending bytes in Buffer (0..63)
  uint32_t A, B, C, D, E;  // chaining words
};

void InitializeSHA1(TSHA1Context& context);
void HashSHA1(TSHA1Context& context, const void* chunk, uint32_t size);
// Pads and returns the digest. The context keeps its padded state; initialize it again before reuse.
TMessageDigest160 FinalizeSHA1(TSHA1Context& context);

TMessageDigest160 HashSHA1(const void* buffer, uint32_t size);
// An empty array hashes zero bytes.
TMessageDigest160 HashSHA1(ByteSpan data);

// The octets of any digest record, in the standard's order.
template <class Digest>
ByteArray DigestToByteArray(const Digest& digest) {
  static_assert(std::is_trivially_copyable_v<Digest>);
  ByteArray out(sizeof(Digest));
  std::memcpy(out.data(), &digest, sizeof(Digest));
  return out;
}

}  // namespace selvaro
