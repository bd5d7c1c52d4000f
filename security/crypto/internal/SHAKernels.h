// Block compression functions of the SHA family and MD5. Each takes the chaining words as an
// array and compresses `blocks` consecutive blocks straight from the caller's memory. The
// kernels are chosen once per process: the CPU's SHA extensions (SHA-1, SHA-256) or AVX (the
// SHA-512 schedule) when present, the portable code otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace selvaro::shakernels {

using Blocks32 = void (*)(uint32_t* state, const uint8_t* data, size_t blocks);
using Blocks64 = void (*)(uint64_t* state, const uint8_t* data, size_t blocks);

// Portable kernels. The SHA-1 one keeps its 80-word schedule in the caller's `schedule`.
void SHA1BlocksPortable(uint32_t state[5], uint32_t schedule[80], const uint8_t* data, size_t blocks);
void SHA256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks);
void SHA512BlocksPortable(uint64_t state[8], const uint8_t* data, size_t blocks);
void MD5BlocksPortable(uint32_t state[4], const uint8_t* data, size_t blocks);

// x86 SHA extensions; only call when HasSHAExtensions() is true.
bool HasSHAExtensions();
void SHA1BlocksSHAExt(uint32_t state[5], const uint8_t* data, size_t blocks);
void SHA256BlocksSHAExt(uint32_t state[8], const uint8_t* data, size_t blocks);
// SHA-512 with a vector message schedule; only call when HasAVX() (HasAVX512()) is true.
bool HasAVX();
bool HasAVX512();
void SHA512BlocksAVX(uint64_t state[8], const uint8_t* data, size_t blocks);
void SHA512BlocksAVX512(uint64_t state[8], const uint8_t* data, size_t blocks);

// The kernels in use. Tests switch the CPU-specific ones off to exercise the portable code.
void SHA1Blocks(uint32_t state[5], uint32_t schedule[80], const uint8_t* data, size_t blocks);
void SHA256Blocks(uint32_t state[8], const uint8_t* data, size_t blocks);
void SHA512Blocks(uint64_t state[8], const uint8_t* data, size_t blocks);
void SetCPUExtensionsEnabled(bool enabled);
bool CPUExtensionsActive();  // true when a CPU-specific kernel is in use

}  // namespace selvaro::shakernels
