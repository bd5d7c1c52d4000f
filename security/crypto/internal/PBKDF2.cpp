/*
 * Derives key bytes from a password with PBKDF2 over HMAC-SHA-256, and offers the plain HMAC as
 * well. Both entry points first turn the key into two SHA-256 states that have absorbed the padded
 * key blocks. Each MAC then continues from copies of those states, so iterations don't hash the
 * password again.
 */
#include "security/crypto/internal/PBKDF2.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "security/crypto/SBSHA2.h"

namespace selvaro::pbkdf2 {

namespace {

constexpr size_t kBlock = 64;
constexpr size_t kDigest = 32;

// The two padded key blocks, prepared once per password.
struct HMACKeys {
  TSHA256Context inner;
  TSHA256Context outer;
};

// A key over 64 bytes is replaced by its digest, a shorter one is zero-filled: 65 bytes become 32
// digest bytes and 32 zeros, 64 bytes stay as they are.
HMACKeys PrepareKeys(ByteSpan key) {
  std::array<uint8_t, kBlock> block{};
  if (key.size() > kBlock) {
    TMessageDigest256 d = HashSHA256(key.data(), static_cast<uint32_t>(key.size()));
    std::memcpy(block.data(), &d, kDigest);
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlock> ipad, opad;
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
    opad[i] = static_cast<uint8_t>(block[i] ^ 0x5C);
  }
  HMACKeys keys;
  InitializeSHA256(keys.inner);
  HashSHA256(keys.inner, ipad.data(), kBlock);
  InitializeSHA256(keys.outer);
  HashSHA256(keys.outer, opad.data(), kBlock);
  std::fill(block.begin(), block.end(), 0);
  return keys;
}

void Mac(const HMACKeys& keys, const uint8_t* data, size_t size, const uint8_t* data2, size_t size2,
         uint8_t out[kDigest]) {
  // Works on a copy, as hashing the message into the prepared state would spoil it for the next
  // call.
  TSHA256Context inner = keys.inner;
  if (size > 0) HashSHA256(inner, data, static_cast<uint32_t>(size));
  if (size2 > 0) HashSHA256(inner, data2, static_cast<uint32_t>(size2));
  TMessageDigest256 innerDigest = FinalizeSHA256(inner);
  TSHA256Context outer = keys.outer;
  HashSHA256(outer, &innerDigest, kDigest);
  TMessageDigest256 d = FinalizeSHA256(outer);
  std::memcpy(out, &d, kDigest);
}

}  // namespace

ByteArray HMACSHA256(ByteSpan key, ByteSpan data) {
  HMACKeys keys = PrepareKeys(key);
  ByteArray out(kDigest);
  Mac(keys, data.data(), data.size(), nullptr, 0, out.data());
  return out;
}

ByteArray PBKDF2HMACSHA256(ByteSpan password, ByteSpan salt, uint32_t iterations, size_t outputSize) {
  HMACKeys keys = PrepareKeys(password);
  ByteArray out(outputSize);
  uint8_t u[kDigest], t[kDigest];
  // Blocks count from 1 and the last may be cut: 40 bytes take 32 from block 1 and 8 from block 2.
  for (uint32_t blockIndex = 1, offset = 0; offset < outputSize; ++blockIndex) {
    const uint8_t counter[4] = {static_cast<uint8_t>(blockIndex >> 24), static_cast<uint8_t>(blockIndex >> 16),
                                static_cast<uint8_t>(blockIndex >> 8), static_cast<uint8_t>(blockIndex)};
    Mac(keys, salt.data(), salt.size(), counter, 4, u);
    std::memcpy(t, u, kDigest);
    for (uint32_t i = 1; i < iterations; ++i) {
      // Input and output can share u because Mac writes its result only after both hashes are
      // done.
      Mac(keys, u, kDigest, nullptr, 0, u);
      for (size_t j = 0; j < kDigest; ++j) t[j] ^= u[j];
    }
    const size_t take = std::min(kDigest, outputSize - offset);
    std::memcpy(out.data() + offset, t, take);
    offset += static_cast<uint32_t>(take);
  }
  std::memset(u, 0, sizeof(u));
  std::memset(t, 0, sizeof(t));
  return out;
}

}  // namespace selvaro::pbkdf2
