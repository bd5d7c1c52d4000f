/*
 * Implements the four SHA-2 hashes on two engines: SHA-224 shares the 32-bit context and
 * compression of SHA-256, and SHA-384 shares the 64-bit ones of SHA-512. Within a pair only the
 * initial chaining words and the digest length differ. Data goes through the hashstream templates,
 * which buffer partial blocks and call the compress functor. Nothing in a context records which
 * variant it was started for, so the caller must pair each initializer with the matching
 * finalizer.
 */
#include "security/crypto/SBSHA2.h"

#include <algorithm>

#include "security/crypto/internal/HashStream.h"
#include "security/crypto/internal/SHAKernels.h"

namespace selvaro {

namespace {

// Adapts the context's separate chaining words to the array the kernel takes. It holds a
// reference, so the context must outlive the functor; the callers build it as a temporary for one
// call.
struct SHA256Compress {
  TSHA256Context& ctx;
  void operator()(const uint8_t* data, size_t blocks) const {
    uint32_t s[8] = {ctx.A, ctx.B, ctx.C, ctx.D, ctx.E, ctx.F, ctx.G, ctx.H};
    shakernels::SHA256Blocks(s, data, blocks);
    ctx.A = s[0];
    ctx.B = s[1];
    ctx.C = s[2];
    ctx.D = s[3];
    ctx.E = s[4];
    ctx.F = s[5];
    ctx.G = s[6];
    ctx.H = s[7];
  }
};

// The 64-bit counterpart of SHA256Compress, working on 128-byte blocks.
struct SHA512Compress {
  TSHA512Context& ctx;
  void operator()(const uint8_t* data, size_t blocks) const {
    uint64_t s[8] = {ctx.A, ctx.B, ctx.C, ctx.D, ctx.E, ctx.F, ctx.G, ctx.H};
    shakernels::SHA512Blocks(s, data, blocks);
    ctx.A = s[0];
    ctx.B = s[1];
    ctx.C = s[2];
    ctx.D = s[3];
    ctx.E = s[4];
    ctx.F = s[5];
    ctx.G = s[6];
    ctx.H = s[7];
  }
};

// Resets everything an update depends on and installs the given chaining words. Taking the table
// as a reference to an array of 8 makes the compiler reject one of another length.
void Load256(TSHA256Context& c, const uint32_t (&iv)[8]) {
  c.Size = 0;
  std::memset(c.Buffer, 0, sizeof(c.Buffer));
  c.BufSize = 0;
  c.A = iv[0];
  c.B = iv[1];
  c.C = iv[2];
  c.D = iv[3];
  c.E = iv[4];
  c.F = iv[5];
  c.G = iv[6];
  c.H = iv[7];
}

void Load512(TSHA512Context& c, const uint64_t (&iv)[8]) {
  c.Size = 0;
  std::memset(c.Buffer, 0, sizeof(c.Buffer));
  c.BufSize = 0;
  c.A = iv[0];
  c.B = iv[1];
  c.C = iv[2];
  c.D = iv[3];
  c.E = iv[4];
  c.F = iv[5];
  c.G = iv[6];
  c.H = iv[7];
}

}  // namespace

// These words are the low halves of the SHA-384 ones below: 0xcbbb9d5dc1059ed8 ends in 0xc1059ed8.
// That gives a check on both tables.
void InitializeSHA224(TSHA256Context& context) {
  static constexpr uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                     0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
  Load256(context, iv);
}

void InitializeSHA256(TSHA256Context& context) {
  static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Load256(context, iv);
}

void HashSHA256(TSHA256Context& context, const void* chunk, uint32_t size) {
  hashstream::Update<64>(context.Size, context.Buffer, context.BufSize, chunk, size, SHA256Compress{context});
}

// Updating is the same for both variants, so this only forwards; the one-shot SHA-224 calls
// HashSHA256 directly.
void HashSHA224(TSHA256Context& context, const void* chunk, uint32_t size) { HashSHA256(context, chunk, size); }

TMessageDigest256 FinalizeSHA256(TSHA256Context& context) {
  // Must run before the words are read: padding compresses at least one more block and so changes
  // A to H.
  hashstream::Finalize<64, 8, true>(context.Size, context.Buffer, context.BufSize, SHA256Compress{context});
  const uint32_t words[8] = {context.A, context.B, context.C, context.D,
                             context.E, context.F, context.G, context.H};
  uint8_t out[32];
  for (int i = 0; i < 8; ++i) hashstream::StoreBE32(out + 4 * i, words[i]);
  TMessageDigest256 digest;
  std::memcpy(&digest, out, sizeof(digest));
  return digest;
}

// Keeps the first 28 of 32 bytes, dropping D2. The result is a SHA-224 digest only if the state
// began with InitializeSHA224; cutting an ordinary SHA-256 digest gives a different value.
TMessageDigest224 SHADigest256To224(const TMessageDigest256& digest) {
  TMessageDigest224 out;
  std::memcpy(&out, &digest, sizeof(out));
  return out;
}

TMessageDigest224 FinalizeSHA224(TSHA256Context& context) { return SHADigest256To224(FinalizeSHA256(context)); }

TMessageDigest224 HashSHA224(const void* buffer, uint32_t size) {
  TSHA256Context context;
  InitializeSHA224(context);
  HashSHA256(context, buffer, size);
  return FinalizeSHA224(context);
}

TMessageDigest256 HashSHA256(const void* buffer, uint32_t size) {
  TSHA256Context context;
  InitializeSHA256(context);
  HashSHA256(context, buffer, size);
  return FinalizeSHA256(context);
}

TMessageDigest256 HashSHA256(ByteSpan data) {
  TSHA256Context context;
  InitializeSHA256(context);
  // Large inputs go through in pieces: the update's size is 32 bits wide.
  while (!data.empty()) {
    // A 2.5 GiB span runs as 1, 1 and 0.5 GiB; an empty one skips the loop and hashes zero bytes.
    const size_t piece = std::min<size_t>(data.size(), 0x40000000);
    HashSHA256(context, data.data(), uint32_t(piece));
    data = data.subspan(piece);
  }
  return FinalizeSHA256(context);
}

void InitializeSHA384(TSHA512Context& context) {
  static constexpr uint64_t iv[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                     0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                     0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  Load512(context, iv);
}

// The high halves of these words are the SHA-256 initial words, such as 0x6a09e667.
void InitializeSHA512(TSHA512Context& context) {
  static constexpr uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                     0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                     0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  Load512(context, iv);
}

void HashSHA512(TSHA512Context& context, const void* chunk, uint32_t size) {
  hashstream::Update<128>(context.Size, context.Buffer, context.BufSize, chunk, size, SHA512Compress{context});
}

void HashSHA384(TSHA512Context& context, const void* chunk, uint32_t size) { HashSHA512(context, chunk, size); }

TMessageDigest512 FinalizeSHA512(TSHA512Context& context) {
  // SHA-512 pads to 128-byte blocks with a 16-byte length field, against 64 and 8 for SHA-256.
  hashstream::Finalize<128, 16, true>(context.Size, context.Buffer, context.BufSize, SHA512Compress{context});
  const uint64_t words[8] = {context.A, context.B, context.C, context.D,
                             context.E, context.F, context.G, context.H};
  uint8_t out[64];
  for (int i = 0; i < 8; ++i) hashstream::StoreBE64(out + 8 * i, words[i]);
  TMessageDigest512 digest;
  std::memcpy(&digest, out, sizeof(digest));
  return digest;
}

// Finishes as SHA-512 and keeps the first 48 of 64 bytes, dropping G and H. The copy works on
// bytes already in digest order, so it holds on any host.
TMessageDigest384 FinalizeSHA384(TSHA512Context& context) {
  const TMessageDigest512 full = FinalizeSHA512(context);
  TMessageDigest384 out;
  std::memcpy(&out, &full, sizeof(out));
  return out;
}

TMessageDigest384 HashSHA384(const void* buffer, uint32_t size) {
  TSHA512Context context;
  InitializeSHA384(context);
  HashSHA512(context, buffer, size);
  return FinalizeSHA384(context);
}

TMessageDigest512 HashSHA512(const void* buffer, uint32_t size) {
  TSHA512Context context;
  InitializeSHA512(context);
  HashSHA512(context, buffer, size);
  return FinalizeSHA512(context);
}

}  // namespace selvaro
