/*
 * Derives a key from a password at a chosen cost in memory and time. Derive checks the parameters,
 * stretches the password and salt into p blocks with PBKDF2, runs ROMix on each block and feeds
 * the result back to PBKDF2 as the salt for the output. ROMix fills a table with n successive
 * states and then revisits entries chosen by the data, using BlockMix and the Salsa20/8 core for
 * each step. The helpers check nothing themselves and rely on the limits Derive enforces.
 */
#include "security/crypto/internal/Scrypt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "security/crypto/internal/PBKDF2.h"

namespace selvaro::scrypt {

namespace {

inline uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Salsa20/8 core on 16 words, in place.
void Salsa208(uint32_t b[16]) {
  uint32_t x[16];
  std::memcpy(x, b, sizeof(x));
  // One pass is a column round and a row round, so four passes make eight rounds. Each statement
  // uses results of earlier ones, so their order is fixed.
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= Rotl(x[0] + x[12], 7);   x[8] ^= Rotl(x[4] + x[0], 9);
    x[12] ^= Rotl(x[8] + x[4], 13);  x[0] ^= Rotl(x[12] + x[8], 18);
    x[9] ^= Rotl(x[5] + x[1], 7);    x[13] ^= Rotl(x[9] + x[5], 9);
    x[1] ^= Rotl(x[13] + x[9], 13);  x[5] ^= Rotl(x[1] + x[13], 18);
    x[14] ^= Rotl(x[10] + x[6], 7);  x[2] ^= Rotl(x[14] + x[10], 9);
    x[6] ^= Rotl(x[2] + x[14], 13);  x[10] ^= Rotl(x[6] + x[2], 18);
    x[3] ^= Rotl(x[15] + x[11], 7);  x[7] ^= Rotl(x[3] + x[15], 9);
    x[11] ^= Rotl(x[7] + x[3], 13);  x[15] ^= Rotl(x[11] + x[7], 18);
    x[1] ^= Rotl(x[0] + x[3], 7);    x[2] ^= Rotl(x[1] + x[0], 9);
    x[3] ^= Rotl(x[2] + x[1], 13);   x[0] ^= Rotl(x[3] + x[2], 18);
    x[6] ^= Rotl(x[5] + x[4], 7);    x[7] ^= Rotl(x[6] + x[5], 9);
    x[4] ^= Rotl(x[7] + x[6], 13);   x[5] ^= Rotl(x[4] + x[7], 18);
    x[11] ^= Rotl(x[10] + x[9], 7);  x[8] ^= Rotl(x[11] + x[10], 9);
    x[9] ^= Rotl(x[8] + x[11], 13);  x[10] ^= Rotl(x[9] + x[8], 18);
    x[12] ^= Rotl(x[15] + x[14], 7); x[13] ^= Rotl(x[12] + x[15], 9);
    x[14] ^= Rotl(x[13] + x[12], 13); x[15] ^= Rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) b[i] += x[i];
}

// BlockMix over 2r blocks of 16 words: in -> out.
void BlockMix(const uint32_t* in, uint32_t* out, uint32_t r) {
  uint32_t x[16];
  std::memcpy(x, in + (2 * r - 1) * 16, sizeof(x));
  // in and out must not overlap, since blocks are written out of order: with r = 2, inputs 0, 1,
  // 2, 3 go to 0, 2, 1, 3.
  for (uint32_t i = 0; i < 2 * r; ++i) {
    for (int j = 0; j < 16; ++j) x[j] ^= in[i * 16 + j];
    Salsa208(x);
    // Even blocks go to the first half, odd ones to the second.
    uint32_t* dst = out + ((i % 2 == 0) ? (i / 2) : (r + i / 2)) * 16;
    std::memcpy(dst, x, sizeof(x));
  }
}

void ROMix(uint8_t* block, uint32_t r, uint64_t n) {
  const size_t words = 32 * static_cast<size_t>(r);
  // The table takes 128 * r * n bytes: r = 8 and n = 16384 need 16 MiB.
  std::vector<uint32_t> x(words), y(words), v(words * static_cast<size_t>(n));
  for (size_t k = 0; k < words; ++k) x[k] = Load32(block + 4 * k);
  for (uint64_t i = 0; i < n; ++i) {
    // The state is saved before it is mixed, so entry 0 is the input itself.
    std::copy(x.begin(), x.end(), v.begin() + static_cast<long>(i * words));
    BlockMix(x.data(), y.data(), r);
    x.swap(y);
  }
  for (uint64_t i = 0; i < n; ++i) {
    // For a power of two the mask equals a remainder: with n = 16, a word of 0x2B selects entry
    // 11.
    const uint64_t j = x[(2 * r - 1) * 16] & (n - 1);  // Integerify: n is a power of two below 2^32
    const uint32_t* vj = v.data() + j * words;
    for (size_t k = 0; k < words; ++k) x[k] ^= vj[k];
    BlockMix(x.data(), y.data(), r);
    x.swap(y);
  }
  for (size_t k = 0; k < words; ++k) Store32(block + 4 * k, x[k]);
  std::fill(v.begin(), v.end(), 0);
}

}  // namespace

bool Derive(ByteSpan password, ByteSpan salt, uint64_t n, uint32_t r, uint32_t p, size_t outputSize,
            ByteArray& output) {
  // n & (n - 1) is zero only for powers of two and zero: 16 & 15 is 0, 12 & 11 is 8. On failure
  // output is left untouched.
  if (n < 2 || n > kMaxCost || (n & (n - 1)) != 0 || r == 0 || p == 0 || r > 64 || p > 16) return false;
  const size_t blockSize = 128 * static_cast<size_t>(r);
  ByteArray b = pbkdf2::PBKDF2HMACSHA256(password, salt, 1, blockSize * p);
  // Blocks are mixed one after another, so only one table exists at a time.
  for (uint32_t i = 0; i < p; ++i) ROMix(b.data() + i * blockSize, r, n);
  output = pbkdf2::PBKDF2HMACSHA256(password, b, 1, outputSize);
  std::fill(b.begin(), b.end(), 0);
  return true;
}

}  // namespace selvaro::scrypt
