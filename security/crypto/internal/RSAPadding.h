// The RSA encoding methods that need a mask generation function: MGF1 and EMSA-PSS (RFC 8017,
// B.2.1 and 9.1). OAEP and PSS share the one MGF1 here; the hashes are the built-in engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "security/base/SBTypes.h"

namespace selvaro::rsapadding {

// Fills the buffer with random bytes (the PSS salt's source).
using RandomSource = std::function<void(uint8_t* out, size_t size)>;

// The digest of `data` with a hash code of the built-in engine.
ByteArray Digest(int32_t hashAlgorithm, ByteSpan data);
// The digest length in bytes; 0 for a code the engine does not compute.
size_t DigestSize(int32_t hashAlgorithm);

// MGF1 of `seed` with the hash, `length` bytes.
ByteArray MGF1(int32_t hashAlgorithm, ByteSpan seed, size_t length);

struct PSSParams {
  int32_t hashAlgorithm = 0;     // the message hash, also hashes M'
  int32_t mgfHashAlgorithm = 0;  // the hash inside MGF1
  size_t saltLength = 0;
};

// The bit length of a big-endian magnitude.
size_t BitLength(ByteSpan magnitude);

// EMSA-PSS-ENCODE for a modulus of `modBits` bits: EM of ceil((modBits - 1) / 8) bytes. False,
// with `em` untouched, when the digest has the wrong length or hash and salt do not fit.
bool PSSEncode(ByteSpan mHash, const PSSParams& params, size_t modBits, const RandomSource& random, ByteArray& em);

// EMSA-PSS-VERIFY: whether `em` (given with the length of the modulus, leading zeros allowed) is
// an encoding of `mHash` under the parameters.
bool PSSVerify(ByteSpan mHash, ByteSpan em, const PSSParams& params, size_t modBits);

}  // namespace selvaro::rsapadding
