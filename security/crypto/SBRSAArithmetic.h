// The arithmetic paths of the software RSA code, chosen at run time from what the CPU offers. Tests
// and benchmarks force each path in turn to compare them; nothing else needs to.
#pragma once

namespace selvaro::rsacore {

// Auto takes the fastest the CPU offers; Portable is plain 64-bit limbs, Adx the 64-bit rows with
// the carry-chain instructions, Ifma the AVX-512 52-bit multiply-add kernel.
enum class Arithmetic { Auto, Portable, Adx, Ifma };

// The CPU (and, for Ifma, the operating system) can run `path`.
bool ArithmeticAvailable(Arithmetic path);

// Makes keys created and public operations started afterwards use `path` (Ifma: the 52-bit
// multiply-add kernel for the sizes it has an instance for, the 64-bit rows elsewhere). False,
// with nothing changed, when the CPU lacks the instructions.
bool ForceArithmetic(Arithmetic path);

}  // namespace selvaro::rsacore
