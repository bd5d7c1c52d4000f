// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4): caller-owned context records with
// initialize, update and finalize, and one-shot forms. Updates never allocate.
#pragma once

#include <cstdint>

#include "security/base/SBTypes.h"
#include "security/crypto/SBSHA.h"

namespace selvaro {

// Digest records: the memory image is the digest in the standard's octet order.
struct TMessageDigest224 {
  uint32_t A1, B1, C1, D1, A2, B2, C2;
  bool operator==(const TMessageDigest224&) const = default;
};
struct TMessageDigest256 {
  uint32_t A1, B1, C1, D1, A2, B2, C2, D2;
  bool operator==(const TMessageDigest256&) const = default;
};
struct TMessageDigest384 {
  uint64_t A, B, C, D, E, F;
  bool operator==(const TMessageDigest384&) const = default;
};
struct TMessageDigest512 {
  uint64_t A, B, C, D, E, F, G, H;
  bool operator==(const TMessageDigest512&) const = default;
};
static_assert(sizeof(TMessageDigest224) == 28 && sizeof(TMessageDigest256) == 32);
static_assert(sizeof(TMessageDigest384) == 48 && sizeof(TMessageDigest512) == 64);

// SHA-224 and SHA-256.
struct TSHA256Context {
  uint64_t Size;       // bytes hashed so far
  uint8_t Buffer[64];  // pending partial block
  uint32_t BufSize;    // pending bytes (0..63)
  uint32_t A, B, C, D, E, F, G, H;
};

// SHA-384 and SHA-512.
struct TSHA512Context {
  uint64_t Size;        // bytes hashed so far (bytes, not bits)
  uint8_t Buffer[128];  // pending partial block
  uint32_t BufSize;     // pending bytes (0..127)
  uint64_t A, B, C, D, E, F, G, H;
};

void InitializeSHA224(TSHA256Context& context);
void InitializeSHA256(TSHA256Context& context);
void HashSHA224(TSHA256Context& context, const void* chunk, uint32_t size);
void HashSHA256(TSHA256Context& context, const void* chunk, uint32_t size);
// Finalization pads in place; initialize the context again before reuse.
TMessageDigest256 FinalizeSHA256(TSHA256Context& context);
TMessageDigest224 FinalizeSHA224(TSHA256Context& context);
TMessageDigest224 SHADigest256To224(const TMessageDigest256& digest);

TMessageDigest224 HashSHA224(const void* buffer, uint32_t size);
TMessageDigest256 HashSHA256(const void* buffer, uint32_t size);
TMessageDigest256 HashSHA256(ByteSpan data);

void InitializeSHA384(TSHA512Context& context);
void InitializeSHA512(TSHA512Context& context);
void HashSHA384(TSHA512Context& context, const void* chunk, uint32_t size);
void HashSHA512(TSHA512Context& context, const void* chunk, uint32_t size);
TMessageDigest512 FinalizeSHA512(TSHA512Context& context);
TMessageDigest384 FinalizeSHA384(TSHA512Context& context);

TMessageDigest384 HashSHA384(const void* buffer, uint32_t size);
TMessageDigest512 HashSHA512(const void* buffer, uint32_t size);

}  // namespace selvaro
