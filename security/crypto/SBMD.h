// MD5 (RFC 1321), kept for certificate fingerprints: a caller-owned context record with
// initialize, update and finalize, and one-shot forms. Updates never allocate.
#pragma once

#include <cstdint>

#include "security/base/SBTypes.h"

namespace selvaro {

// The memory image is the digest's octets in order.
struct TMessageDigest128 {
  uint32_t A, B, C, D;
  bool operator==(const TMessageDigest128&) const = default;
};
static_assert(sizeof(TMessageDigest128) == 16);

struct TMD5Context {
  uint64_t Size;       // bytes hashed so far
  uint8_t Buffer[64];  // pending partial block
  uint32_t BufSize;    // pending bytes (0..63)
  uint32_t A, B, C, D;
};

void InitializeMD5(TMD5Context& context);
void HashMD5(TMD5Context& context, const void* chunk, uint32_t size);
// Finalization pads in place; initialize the context again before reuse.
TMessageDigest128 FinalizeMD5(TMD5Context& context);

TMessageDigest128 HashMD5(const void* buffer, uint32_t size);
TMessageDigest128 HashMD5(ByteSpan data);

}  // namespace selvaro
