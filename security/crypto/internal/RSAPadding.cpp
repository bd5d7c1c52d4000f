/*
 * Turns a message hash into an EMSA-PSS block and checks such a block again. PSSEncode and
 * PSSVerify share the same size checks and layout: the masked DB, then H, then 0xBC. The encoder
 * hashes the salt into H and masks DB with MGF1 of H, while the verifier unmasks DB, takes the
 * salt from its end and computes H again. No state is kept between calls.
 */
#include "security/crypto/internal/RSAPadding.h"

#include <algorithm>

#include "security/base/SBErrors.h"
#include "security/crypto/SBHashEngine.h"

namespace selvaro::rsapadding {

namespace {

// M' = eight zero bytes || mHash || salt, hashed.
ByteArray PrimeHash(int32_t hashAlgorithm, ByteSpan mHash, ByteSpan salt) {
  TElBuiltInHashFunction hash(hashAlgorithm);
  const uint8_t zeros[8] = {};
  hash.Update(ByteSpan(zeros, sizeof zeros));
  hash.Update(mHash);
  hash.Update(salt);
  return hash.Finish();
}

}  // namespace

ByteArray Digest(int32_t hashAlgorithm, ByteSpan data) {
  TElBuiltInHashFunction hash(hashAlgorithm);
  hash.Update(data);
  return hash.Finish();
}

size_t DigestSize(int32_t hashAlgorithm) {
  // The engine's exception for a code it does not know becomes 0, which PSSEncode and PSSVerify
  // turn into a plain false.
  try {
    const int32_t bits = TElBuiltInHashFunction::GetDigestSizeBits(hashAlgorithm);
    return bits > 0 ? static_cast<size_t>(bits) / 8 : 0;
  } catch (const ERadadeRadizavoError&) {
    return 0;
  }
}

// Hashes seed || counter, with the counter as four big-endian bytes, and appends whole digests
// until there are enough. For 223 bytes with a 32-byte digest it takes 7 rounds (224 bytes) and
// drops the last byte.
ByteArray MGF1(int32_t hashAlgorithm, ByteSpan seed, size_t length) {
  ByteArray mask;
  mask.reserve(length + 64);
  ByteArray block(seed.begin(), seed.end());
  block.resize(seed.size() + 4);
  for (uint32_t counter = 0; mask.size() < length; ++counter) {
    for (size_t i = 0; i < 4; ++i) block[seed.size() + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    const ByteArray h = Digest(hashAlgorithm, block);
    mask.insert(mask.end(), h.begin(), h.end());
  }
  mask.resize(length);
  return mask;
}

size_t BitLength(ByteSpan magnitude) {
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
  if (first == magnitude.end()) return 0;
  size_t bits = static_cast<size_t>(magnitude.end() - first - 1) * 8;
  for (uint8_t b = *first; b != 0; b >>= 1) ++bits;
  return bits;
}

bool PSSEncode(ByteSpan mHash, const PSSParams& params, size_t modBits, const RandomSource& random, ByteArray& em) {
  const size_t hLen = DigestSize(params.hashAlgorithm);
  if (hLen == 0 || DigestSize(params.mgfHashAlgorithm) == 0 || mHash.size() != hLen || modBits < 2) return false;
  const size_t emBits = modBits - 1;
  const size_t emLen = (emBits + 7) / 8;
  const size_t sLen = params.saltLength;
  // The first test keeps the unsigned subtraction in the second from wrapping. A 2048-bit modulus
  // and a 32-byte digest give emLen 256 and a salt of at most 222 bytes.
  if (emLen < hLen + 2 || sLen > emLen - hLen - 2) return false;

  ByteArray salt(sLen);
  if (sLen > 0) random(salt.data(), sLen);
  const ByteArray h = PrimeHash(params.hashAlgorithm, mHash, salt);

  // DB = PS || 01 || salt, masked with MGF1 of H.
  const size_t dbLen = emLen - hLen - 1;
  ByteArray out(emLen, 0);
  // The 01 byte stands right before the salt: with dbLen 223 and a 32-byte salt it is at index 190
  // and the salt fills 191 to 222.
  out[dbLen - sLen - 1] = 0x01;
  std::copy(salt.begin(), salt.end(), out.begin() + static_cast<std::ptrdiff_t>(dbLen - sLen));
  const ByteArray mask = MGF1(params.mgfHashAlgorithm, h, dbLen);
  for (size_t i = 0; i < dbLen; ++i) out[i] ^= mask[i];
  // The bits above emBits are cleared so that EM stays below the modulus.
  out[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
  std::copy(h.begin(), h.end(), out.begin() + static_cast<std::ptrdiff_t>(dbLen));
  out[emLen - 1] = 0xBC;
  std::fill(salt.begin(), salt.end(), 0);
  em = std::move(out);
  return true;
}

bool PSSVerify(ByteSpan mHash, ByteSpan em, const PSSParams& params, size_t modBits) {
  const size_t hLen = DigestSize(params.hashAlgorithm);
  if (hLen == 0 || DigestSize(params.mgfHashAlgorithm) == 0 || mHash.size() != hLen || modBits < 2) return false;
  const size_t emBits = modBits - 1;
  const size_t emLen = (emBits + 7) / 8;
  const size_t sLen = params.saltLength;
  // The value must fit in emLen bytes: with modBits = 8k + 1 its top byte is a zero of its own.
  if (em.size() < emLen) return false;
  const size_t extra = em.size() - emLen;
  if (!std::all_of(em.begin(), em.begin() + static_cast<std::ptrdiff_t>(extra), [](uint8_t b) { return b == 0; })) {
    return false;
  }
  em = em.subspan(extra);
  if (emLen < hLen + 2 || sLen > emLen - hLen - 2) return false;
  if (em[emLen - 1] != 0xBC) return false;
  const size_t dbLen = emLen - hLen - 1;
  // For modBits 2048, emBits is 2047 and the mask 0x7F; for 2049, emBits is 2048 and the mask
  // 0xFF.
  const uint8_t topMask = static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
  if ((em[0] & ~topMask) != 0) return false;
  const ByteSpan h = em.subspan(dbLen, hLen);
  ByteArray db = MGF1(params.mgfHashAlgorithm, h, dbLen);
  for (size_t i = 0; i < dbLen; ++i) db[i] ^= em[i];
  // The encoder cleared these bits after masking, so the mask's own bits reappear here and must go
  // before the zero check.
  db[0] &= topMask;
  // With the longest salt that fits, psLen is 0: the zero check passes on an empty range and 01
  // must be the first byte.
  const size_t psLen = dbLen - sLen - 1;
  if (!std::all_of(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(psLen), [](uint8_t b) { return b == 0; }) ||
      db[psLen] != 0x01) {
    return false;
  }
  const ByteArray expected = PrimeHash(params.hashAlgorithm, mHash, ByteSpan(db).subspan(dbLen - sLen));
  return std::equal(expected.begin(), expected.end(), h.begin(), h.end());
}

}  // namespace selvaro::rsapadding
