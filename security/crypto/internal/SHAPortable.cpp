// Portable compression functions of SHA-1, SHA-256, SHA-512 (FIPS 180-4) and MD5 (RFC 1321).
// Rounds are spelled out with rotating variable names so that no register shuffling is left
// to the compiler.
#include <cstring>

#include "security/crypto/internal/SHAKernels.h"

namespace selvaro::shakernels {

namespace {

// For all three rotations n must lie strictly between 0 and the word width, since a shift by the
// full width is undefined. The callers here pass fixed amounts within that range.
inline uint32_t Rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t Ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Building the word from bytes works at any address and on any host byte order: 01 02 03 04 gives
// 0x01020304. The casts come before the shifts because a byte of 0x80 or more shifted by 24 would
// not fit a signed int.
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) { return (uint64_t(LoadBE32(p)) << 32) | LoadBE32(p + 4); }
// The mirror case for MD5: bytes 01 02 03 04 give 0x04030201.
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Indexed by round number, so the order is part of the algorithm. The SHA extension kernel keeps
// its own aligned copy, and the two must stay equal.
constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One constant for each of the 80 rounds. The upper halves of the first 64 entries are the K256
// values.
constexpr uint64_t K512[80] = {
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

}  // namespace

// w is the caller's memory and still holds the last block's schedule on return. With zero blocks
// neither array is touched.
void SHA1BlocksPortable(uint32_t state[5], uint32_t w[80], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(data + 4 * i);
    // Each word needs only earlier ones, so one ascending pass is enough: w[16] comes from w[13],
    // w[8], w[2] and w[0].
    for (int i = 16; i < 80; ++i) w[i] = Rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
// t is computed before the variables move along, because f is pasted in as an expression over the
// current b, c and d.
#define SHA1_STEP(f, k, i)                                  \
  do {                                                      \
    uint32_t t = Rol32(a, 5) + (f) + e + (k) + w[i];        \
    e = d;                                                  \
    d = c;                                                  \
    c = Rol32(b, 30);                                       \
    b = a;                                                  \
    a = t;                                                  \
  } while (0)
    // Takes the bit of c where b is 1 and the bit of d where b is 0, without needing the
    // complement of b.
    for (int i = 0; i < 20; ++i) SHA1_STEP(d ^ (b & (c ^ d)), 0x5a827999u, i);
    for (int i = 20; i < 40; ++i) SHA1_STEP(b ^ c ^ d, 0x6ed9eba1u, i);
    // Majority: a result bit is 1 when at least two of b, c and d have it set.
    for (int i = 40; i < 60; ++i) SHA1_STEP((b & c) | (d & (b | c)), 0x8f1bbcdcu, i);
    for (int i = 60; i < 80; ++i) SHA1_STEP(b ^ c ^ d, 0xca62c1d6u, i);
#undef SHA1_STEP
    // Adding the working variables to the old state chains the blocks, so they must be processed
    // in order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// Only d and h change. Instead of moving eight variables, the result stays in h, which the next
// round is handed as its a. The first h += must come before d += h, and the second after it, since
// d must not receive the S0 and majority part.
#define SHA2_ROUND(a, b, c, d, e, f, g, h, k, w, S0, S1)      \
  do {                                                        \
    h += S1(e) + (g ^ (e & (f ^ g))) + (k) + (w);             \
    d += h;                                                   \
    h += S0(a) + ((a & b) | (c & (a | b)));                   \
  } while (0)

// Each line passes the names rotated by one place. After eight rounds they line up again, so the
// macro can be repeated as it stands. It uses a to h and j from the calling function; j is the
// number of the pass's first round.
#define SHA2_EIGHT(i, K, W, S0, S1)                                     \
  SHA2_ROUND(a, b, c, d, e, f, g, h, K[j + (i) + 0], W[(i) + 0], S0, S1); \
  SHA2_ROUND(h, a, b, c, d, e, f, g, K[j + (i) + 1], W[(i) + 1], S0, S1); \
  SHA2_ROUND(g, h, a, b, c, d, e, f, K[j + (i) + 2], W[(i) + 2], S0, S1); \
  SHA2_ROUND(f, g, h, a, b, c, d, e, K[j + (i) + 3], W[(i) + 3], S0, S1); \
  SHA2_ROUND(e, f, g, h, a, b, c, d, K[j + (i) + 4], W[(i) + 4], S0, S1); \
  SHA2_ROUND(d, e, f, g, h, a, b, c, K[j + (i) + 5], W[(i) + 5], S0, S1); \
  SHA2_ROUND(c, d, e, f, g, h, a, b, K[j + (i) + 6], W[(i) + 6], S0, S1); \
  SHA2_ROUND(b, c, d, e, f, g, h, a, K[j + (i) + 7], W[(i) + 7], S0, S1)

// The capital forms serve the rounds and the small ones the schedule. The last term of a small one
// is a plain shift, not a rotation.
#define S256_0(x) (Ror32(x, 2) ^ Ror32(x, 13) ^ Ror32(x, 22))
#define S256_1(x) (Ror32(x, 6) ^ Ror32(x, 11) ^ Ror32(x, 25))
#define s256_0(x) (Ror32(x, 7) ^ Ror32(x, 18) ^ ((x) >> 3))
#define s256_1(x) (Ror32(x, 17) ^ Ror32(x, 19) ^ ((x) >> 10))

void SHA256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  // A window of 16 words replaces the full 64-word schedule, as no word looks back further than
  // 16.
  uint32_t w[16];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(data + 4 * i);
    for (int j = 0; j < 64; j += 16) {
      // The first pass uses the message words as loaded; each later pass first advances the window
      // by 16.
      if (j > 0) {
        // Before the update w[i] is the word 16 back, so += supplies that term. Indexes wrap with
        // & 15: for word 18, i is 2 and (2 + 14) & 15 is 0, which already holds word 16. The
        // ascending order is therefore required.
        for (int i = 0; i < 16; ++i)
          w[i] += s256_1(w[(i + 14) & 15]) + w[(i + 9) & 15] + s256_0(w[(i + 1) & 15]);
      }
      SHA2_EIGHT(0, K256, w, S256_0, S256_1);
      SHA2_EIGHT(8, K256, w, S256_0, S256_1);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#define S512_0(x) (Ror64(x, 28) ^ Ror64(x, 34) ^ Ror64(x, 39))
#define S512_1(x) (Ror64(x, 14) ^ Ror64(x, 18) ^ Ror64(x, 41))
#define s512_0(x) (Ror64(x, 1) ^ Ror64(x, 8) ^ ((x) >> 7))
#define s512_1(x) (Ror64(x, 19) ^ Ror64(x, 61) ^ ((x) >> 6))

// Same structure as SHA-256 with 64-bit words: blocks are 128 bytes, and 80 rounds make five
// passes with j at 0, 16, 32, 48 and 64.
void SHA512BlocksPortable(uint64_t state[8], const uint8_t* data, size_t blocks) {
  uint64_t w[16];
  for (; blocks > 0; --blocks, data += 128) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE64(data + 8 * i);
    for (int j = 0; j < 80; j += 16) {
      if (j > 0) {
        // Relies on the same ascending in-place update as the SHA-256 window.
        for (int i = 0; i < 16; ++i)
          w[i] += s512_1(w[(i + 14) & 15]) + w[(i + 9) & 15] + s512_0(w[(i + 1) & 15]);
      }
      SHA2_EIGHT(0, K512, w, S512_0, S512_1);
      SHA2_EIGHT(8, K512, w, S512_0, S512_1);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// Unlike the SHA kernels, this one reads its words in little-endian order.
void MD5BlocksPortable(uint32_t state[4], const uint8_t* data, size_t blocks) {
  static constexpr uint32_t T[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  // Rotation per round, one row for each 16 rounds. The amounts run from 4 to 23, within what
  // Rol32 accepts.
  static constexpr int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t x[16];
  for (; blocks > 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      // Each quarter has its own mixing function f and its own order g of reading the 16 words.
      // The orders visit every word once per quarter.
      if (i < 16) {
        f = d ^ (b & (c ^ d));
        g = i;
      } else if (i < 32) {
        f = c ^ (d & (b ^ c));
        // Round 16 gives 81 & 15 = 1 and round 17 gives 86 & 15 = 6.
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        // Round 32 gives 101 & 15 = 5 and round 33 gives 104 & 15 = 8.
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        // Round 48 gives 336 & 15 = 0 and round 49 gives 343 & 15 = 7.
        g = (7 * i) & 15;
      }
      // The old d is kept aside because a is still needed for the new b. c takes b before b
      // changes, and a is replaced last.
      uint32_t t = d;
      d = c;
      c = b;
      b = b + Rol32(a + f + T[i] + x[g], R[i]);
      a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

}  // namespace selvaro::shakernels
