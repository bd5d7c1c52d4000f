// Software RSA key generation: random probable primes (sieved by the small primes, then
// Miller-Rabin), e = 65537, d = e^-1 mod lcm(p-1, q-1) and the CRT parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "security/base/SBTypes.h"

namespace selvaro {
struct TSBRSAPrivateKeyParts;
}

namespace selvaro::rsakeygen {

// Fills the buffer with random bytes.
using RandomFill = std::function<void(uint8_t* out, size_t size)>;

inline constexpr int32_t kMinBits = 512;
inline constexpr int32_t kMaxBits = 4096;

// Miller-Rabin rounds for a random candidate of that many bits: an error probability below
// 2^-100 for the prime sizes RSA keys use (smaller primes get more rounds).
int32_t MillerRabinRounds(int32_t primeBits);

// Whether the big-endian odd number above 3 passes `rounds` Miller-Rabin rounds with random
// bases. Even numbers and numbers up to 3 answer false.
bool IsProbablePrime(ByteSpan candidate, int32_t rounds, const RandomFill& random);

// A key of exactly `bits` modulus bits (even, kMinBits to kMaxBits); false for any other size
// or when the arithmetic refuses the result. The parts are big-endian without leading zeros.
bool GenerateKey(int32_t bits, const RandomFill& random, TSBRSAPrivateKeyParts& parts);

}  // namespace selvaro::rsakeygen
