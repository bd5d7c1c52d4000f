/*
 * Computes SHA-1 over data fed in pieces or in a single call. The context carries the byte count,
 * the pending partial block and the chaining words between calls. Updates and finalization pass
 * those fields to the shared hashstream templates, which call back into SHA1Compress whenever
 * blocks are ready.
 */
#include "security/crypto/SBSHA.h"

#include <algorithm>

#include "security/crypto/internal/HashStream.h"
#include "security/crypto/internal/SHAKernels.h"

namespace selvaro {

namespace {

struct SHA1Compress {
  TSHA1Context& ctx;
  void operator()(const uint8_t* data, size_t blocks) const {
    uint32_t s[5] = {ctx.A, ctx.B, ctx.C, ctx.D, ctx.E};
    // The kernel works on an array, so the chaining words are copied in and back out; LChunk lends
    // it the schedule space.
    shakernels::SHA1Blocks(s, ctx.LChunk, data, blocks);
    ctx.A = s[0];
    ctx.B = s[1];
    ctx.C = s[2];
    ctx.D = s[3];
    ctx.E = s[4];
  }
};

}  // namespace

void InitializeSHA1(TSHA1Context& context) {
  context.Size = 0;
  std::memset(context.Buffer, 0, sizeof(context.Buffer));
  context.BufSize = 0;
  context.A = 0x67452301;
  context.B = 0xEFCDAB89;
  context.C = 0x98BADCFE;
  context.D = 0x10325476;
  context.E = 0xC3D2E1F0;
}

void HashSHA1(TSHA1Context& context, const void* chunk, uint32_t size) {
  hashstream::Update<64>(context.Size, context.Buffer, context.BufSize, chunk, size, SHA1Compress{context});
}

TMessageDigest160 FinalizeSHA1(TSHA1Context& context) {
  hashstream::Finalize<64, 8, true>(context.Size, context.Buffer, context.BufSize, SHA1Compress{context});
  uint8_t out[20];
  const uint32_t words[5] = {context.A, context.B, context.C, context.D, context.E};
  // Storing big-endian fixes the octet order on any host: 0x67452301 becomes 67 45 23 01.
  for (int i = 0; i < 5; ++i) hashstream::StoreBE32(out + 4 * i, words[i]);
  TMessageDigest160 digest;
  std::memcpy(&digest, out, sizeof(digest));
  return digest;
}

TMessageDigest160 HashSHA1(const void* buffer, uint32_t size) {
  TSHA1Context context;
  InitializeSHA1(context);
  HashSHA1(context, buffer, size);
  return FinalizeSHA1(context);
}

TMessageDigest160 HashSHA1(ByteSpan data) {
  TSHA1Context context;
  InitializeSHA1(context);
  // Large inputs go through in pieces: the update's size is 32 bits wide.
  while (!data.empty()) {
    // 0x40000000 is 1 GiB, so the cast below cannot truncate.
    const size_t piece = std::min<size_t>(data.size(), 0x40000000);
    HashSHA1(context, data.data(), uint32_t(piece));
    data = data.subspan(piece);
  }
  return FinalizeSHA1(context);
}

}  // namespace selvaro
