// Modular exponentiation with the AVX-512 52-bit multiply-add instructions: numbers as 52-bit
// digits in 64-bit lanes, almost-Montgomery multiplication (results stay below twice the modulus
// and are reduced once at the end), two independent exponentiations interleaved so that one fills
// the other's latency. Used for the two CRT halves of a private-key operation, and for the public
// operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace selvaro::rsacore::ifma {

// The CPU has AVX-512F and IFMA and the operating system saves the 512-bit registers.
bool Available();

// The largest digit count DualPow takes.
constexpr size_t kMaxDualDigits = 40;

// Digits of 52 bits used for a modulus of `bits` bits (its Montgomery radix leaves room for values
// below four times the modulus), or 0 when the kernel has no instance that large.
size_t DigitsFor(size_t bits);

// An odd modulus prepared for the kernel.
struct Modulus {
  size_t digits = 0;                // N: the radix is 2^(52 N)
  size_t limbs = 0;                 // the modulus' 64-bit limb count
  uint64_t k0 = 0;                  // -m^-1 mod 2^52
  std::vector<uint64_t> m, mShift;  // digits, and the same shifted up by one digit (lane padded)
  std::vector<uint64_t> rr;         // 2^(104 N) mod m, in digits, possibly plus m
  std::vector<uint64_t> mLimbs;     // the modulus in 64-bit limbs, for the final reduction
};

// Prepares an odd modulus above 1 of `limbs` little-endian 64-bit limbs; false when it is even,
// too small or too large for the kernel (DigitsFor gives 0).
bool Prepare(const uint64_t* m, size_t limbs, Modulus& out);

// r1 = b1^e1 mod m1 and r2 = b2^e2 mod m2 at once. Both moduli have the same digit count; the
// bases are below their modulus and have its limb count, as have the results; the exponents have
// `expLimbs` limbs and are read in fixed windows over all their bits, with a full scan of the
// table per window, so that time and memory accesses do not depend on the exponents' values.
// m1 and m2 may be the same modulus. False, with nothing computed, when the digit counts differ or
// exceed 40 (2080 bits), the exponents are empty or the CPU lacks the instructions.
bool DualPow(const Modulus& m1, const uint64_t* b1, const uint64_t* e1, uint64_t* r1, const Modulus& m2,
             const uint64_t* b2, const uint64_t* e2, uint64_t* r2, size_t expLimbs);

// r = base^exp mod m by square-and-multiply, for a public exponent (its bits decide the
// sequence of operations). The base is below m and has its limb count, as has the result. False,
// with nothing computed, when the CPU lacks the instructions.
bool PowPublic(const Modulus& m, const uint64_t* base, const uint64_t* exp, size_t expLimbs, uint64_t* r);

}  // namespace selvaro::rsacore::ifma
