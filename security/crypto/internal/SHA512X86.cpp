// SHA-512 with the message schedule computed two words at a time in vector registers while the
// scalar rounds run, which keeps the schedule off the rounds' critical path. Compiled for AVX
// and BMI2 only and called only after the CPU has been asked.
#include "security/crypto/internal/SHAKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace selvaro::shakernels {

#if defined(__x86_64__)

namespace {

// The round constants, one per round. They are read in pairs with aligned loads, which fault on an
// address that is not a multiple of 16, so the alignas must stay.
alignas(16) constexpr uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// Set on each function instead of the whole file, so the instructions stay within functions called
// after the CPU check. The helpers carry the same target as the kernel so that they can be inlined
// into it.
#define VEC_TARGET [[gnu::target("avx,bmi2")]]

// AVX has no rotate for 64-bit lanes, so two shifts and an OR stand in for it.
VEC_TARGET inline __m128i Ror(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

// n must be 1 to 63, since 0 would shift by 64, which C++ leaves undefined. The rounds pass 14 to
// 41.
VEC_TARGET inline uint64_t Ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Words 2t and 2t+1: W[i] = s1(W[i-2]) + W[i-7] + s0(W[i-15]) + W[i-16], stored with K added.
VEC_TARGET inline void Schedule(__m128i* x, uint64_t* wk, int t) {
  // x[t] holds W[2t] and W[2t+1], so a pair that starts at an odd index straddles two registers
  // and is joined by an 8-byte shift. For t = 8 this takes W[1] from x[0] and W[2] from x[1].
  const __m128i w15 = _mm_alignr_epi8(x[t - 7], x[t - 8], 8);
  // The same join for W[i-7]: for t = 8 it gives W[9] and W[10].
  const __m128i w7 = _mm_alignr_epi8(x[t - 3], x[t - 4], 8);
  // The third term is a plain shift, not a rotate, so zeros enter from the top.
  const __m128i s0 = _mm_xor_si128(_mm_xor_si128(Ror(w15, 1), Ror(w15, 8)), _mm_srli_epi64(w15, 7));
  // This pair needs no join: for t = 8 it is W[14] and W[15]. It is also why two words can be
  // computed at once but not three, as W[2t+2] would already need W[2t] from the same step.
  const __m128i w2 = x[t - 1];
  const __m128i s1 = _mm_xor_si128(_mm_xor_si128(Ror(w2, 19), Ror(w2, 61)), _mm_srli_epi64(w2, 6));
  // The lanes add modulo 2^64, as SHA-512 requires, so the grouping of the four terms is free.
  x[t] = _mm_add_epi64(_mm_add_epi64(x[t - 8], s0), _mm_add_epi64(w7, s1));
  // x[t] stays without the constant because later schedule steps read it as W; only the copy for
  // the rounds has K added. The store is an aligned one, so wk must be 16-byte aligned.
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * t),
                  _mm_add_epi64(x[t], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 2 * t))));
}

// The VL part supplies the 128-bit forms of the AVX-512 instructions used below.
#define VEC512_TARGET [[gnu::target("avx512vl,avx512f,bmi2")]]

// The same step with AVX-512's rotate and three-way XOR on 128-bit registers: about half the
// vector instructions, which leaves more of the shared ports to the scalar rounds.
VEC512_TARGET inline void Schedule512(__m128i* x, uint64_t* wk, int t) {
  const __m128i w15 = _mm_alignr_epi8(x[t - 7], x[t - 8], 8);
  const __m128i w7 = _mm_alignr_epi8(x[t - 3], x[t - 4], 8);
  // 0x96 is the truth table of a three-way XOR: bits 1, 2, 4 and 7 are set, the input combinations
  // with an odd number of ones.
  const __m128i s0 =
      _mm_ternarylogic_epi64(_mm_ror_epi64(w15, 1), _mm_ror_epi64(w15, 8), _mm_srli_epi64(w15, 7), 0x96);
  const __m128i w2 = x[t - 1];
  const __m128i s1 =
      _mm_ternarylogic_epi64(_mm_ror_epi64(w2, 19), _mm_ror_epi64(w2, 61), _mm_srli_epi64(w2, 6), 0x96);
  // Must leave the same x[t] and wk as Schedule does, since one kernel body takes either of them.
  x[t] = _mm_add_epi64(_mm_add_epi64(x[t - 8], s0), _mm_add_epi64(w7, s1));
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * t),
                  _mm_add_epi64(x[t], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 2 * t))));
}

}  // namespace

// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and one round's a ^ b is the next round's b ^ c.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, w)                                            \
  do {                                                                                      \
    h += (Ror64(e, 14) ^ Ror64(e, 18) ^ Ror64(e, 41)) + (g ^ (e & (f ^ g))) + (w);          \
    d += h;                                                                                 \
    const uint64_t ab = a ^ b;                                                              \
    h += (Ror64(a, 28) ^ Ror64(a, 34) ^ Ror64(a, 39)) + (b ^ (ab & bc));                    \
    bc = ab;                                                                                \
  } while (0)
// Instead of moving eight variables after each round, the names shift by one place: a round leaves
// the new a in h and the new e in d, and the next call passes them in those positions. After eight
// rounds every name is back in its place, so the next group starts alike. It uses a to h, bc and
// wk of the surrounding scope and expands to several statements, so it needs braces under an if.
#define SHA512_EIGHT(i)                              \
  SHA512_ROUND(a, b, c, d, e, f, g, h, wk[(i) + 0]); \
  SHA512_ROUND(h, a, b, c, d, e, f, g, wk[(i) + 1]); \
  SHA512_ROUND(g, h, a, b, c, d, e, f, wk[(i) + 2]); \
  SHA512_ROUND(f, g, h, a, b, c, d, e, wk[(i) + 3]); \
  SHA512_ROUND(e, f, g, h, a, b, c, d, wk[(i) + 4]); \
  SHA512_ROUND(d, e, f, g, h, a, b, c, wk[(i) + 5]); \
  SHA512_ROUND(c, d, e, f, g, h, a, b, wk[(i) + 6]); \
  SHA512_ROUND(b, c, d, e, f, g, h, a, wk[(i) + 7])

// One kernel body for both instruction sets; SCHEDULE is the target's own. Each stretch of
// eight rounds is preceded by the schedule of a later stretch, so that the vector work overlaps
// the scalar chain; unrolled whole, the two interleave freely.
#define SHA512_KERNEL_BODY(SCHEDULE)                                                                       \
  const __m128i byteSwap = _mm_set_epi64x(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL);                   \
  alignas(16) uint64_t wk[80];                                                                             \
  for (; blocks > 0; --blocks, data += 128) {                                                              \
    __m128i x[40];                                                                                         \
    for (int t = 0; t < 8; ++t) {                                                                          \
      x[t] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * t)), byteSwap); \
      _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * t),                                              \
                      _mm_add_epi64(x[t], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 2 * t))));   \
    }                                                                                                      \
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];                                       \
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];                                       \
    uint64_t bc = b ^ c;                                                                                   \
    _Pragma("GCC unroll 10")                                                                               \
    for (int j = 0; j < 80; j += 8) {                                                                      \
      if (j + 16 < 80)                                                                                     \
        _Pragma("GCC unroll 4")                                                                            \
        for (int t = (j + 16) / 2; t < (j + 24) / 2; ++t) SCHEDULE(x, wk, t);                              \
      SHA512_EIGHT(j);                                                                                     \
    }                                                                                                      \
    state[0] += a;                                                                                         \
    state[1] += b;                                                                                         \
    state[2] += c;                                                                                         \
    state[3] += d;                                                                                         \
    state[4] += e;                                                                                         \
    state[5] += f;                                                                                         \
    state[6] += g;                                                                                         \
    state[7] += h;                                                                                         \
  }

// Adds whole 128-byte blocks to the state; padding is the caller's task. The data may be
// unaligned, and 0 blocks change nothing. The first 16 words are loaded with their bytes reversed,
// as the message is big-endian. After that the schedule runs two stretches ahead: before rounds 0
// to 7 it fills wk[16] to wk[23], before rounds 56 to 63 the last eight, and the final 16 rounds
// need no more. The state is read and added to once per block, so a message can be split between
// calls at any block boundary.
VEC_TARGET void SHA512BlocksAVX(uint64_t state[8], const uint8_t* data, size_t blocks) {
  SHA512_KERNEL_BODY(Schedule);
}

// Gives the same state as the AVX kernel for the same input, so the choice between them is one of
// speed. The CPU must have AVX-512F, AVX-512VL and BMI2.
VEC512_TARGET void SHA512BlocksAVX512(uint64_t state[8], const uint8_t* data, size_t blocks) {
  SHA512_KERNEL_BODY(Schedule512);
}

#undef SHA512_KERNEL_BODY
#undef SHA512_EIGHT
#undef SHA512_ROUND

#else

// On other processors both kernels are empty so that the names still exist. They leave the state
// as it was, so a caller there must hash by another route.
void SHA512BlocksAVX(uint64_t*, const uint8_t*, size_t) {}
void SHA512BlocksAVX512(uint64_t*, const uint8_t*, size_t) {}

#endif

}  // namespace selvaro::shakernels
