/*
 * Computes MD5 digests over a context that carries the chaining words and a partial block between
 * calls. Buffering and padding are left to the hashstream templates, which hand whole blocks back
 * through MD5Compress. The one-shot forms run initialize, update and finalize on a local context.
 */
#include "security/crypto/SBMD.h"

#include <algorithm>

#include "security/crypto/internal/HashStream.h"
#include "security/crypto/internal/SHAKernels.h"

namespace selvaro {

namespace {

struct MD5Compress {
  TMD5Context& ctx;
  void operator()(const uint8_t* data, size_t blocks) const {
    uint32_t s[4] = {ctx.A, ctx.B, ctx.C, ctx.D};
    shakernels::MD5BlocksPortable(s, data, blocks);
    ctx.A = s[0];
    ctx.B = s[1];
    ctx.C = s[2];
    ctx.D = s[3];
  }
};

}  // namespace

void InitializeMD5(TMD5Context& context) {
  context.Size = 0;
  std::memset(context.Buffer, 0, sizeof(context.Buffer));
  context.BufSize = 0;
  context.A = 0x67452301;
  context.B = 0xefcdab89;
  context.C = 0x98badcfe;
  context.D = 0x10325476;
}

void HashMD5(TMD5Context& context, const void* chunk, uint32_t size) {
  hashstream::Update<64>(context.Size, context.Buffer, context.BufSize, chunk, size, MD5Compress{context});
}

TMessageDigest128 FinalizeMD5(TMD5Context& context) {
  hashstream::Finalize<64, 8, false>(context.Size, context.Buffer, context.BufSize, MD5Compress{context});
  const uint32_t words[4] = {context.A, context.B, context.C, context.D};
  uint8_t out[16];
  // Each word goes out low byte first whatever the host's byte order: 0x67452301 becomes 01 23 45
  // 67.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(words[i] >> (8 * j));
  TMessageDigest128 digest;
  std::memcpy(&digest, out, sizeof(digest));
  return digest;
}

TMessageDigest128 HashMD5(const void* buffer, uint32_t size) {
  TMD5Context context;
  InitializeMD5(context);
  HashMD5(context, buffer, size);
  return FinalizeMD5(context);
}

TMessageDigest128 HashMD5(ByteSpan data) {
  TMD5Context context;
  InitializeMD5(context);
  while (!data.empty()) {
    // The update takes a 32-bit size, so a longer span goes in pieces of at most 1 GiB; a direct
    // cast would turn 4 GiB into 0.
    const size_t piece = std::min<size_t>(data.size(), 0x40000000);
    HashMD5(context, data.data(), uint32_t(piece));
    data = data.subspan(piece);
  }
  return FinalizeMD5(context);
}

}  // namespace selvaro
