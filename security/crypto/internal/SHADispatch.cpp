// Chooses the SHA kernels once per process from what the CPU offers.
#include <atomic>

#include "security/crypto/internal/SHAKernels.h"

namespace selvaro::shakernels {

namespace {

std::atomic<bool>& ExtensionsEnabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

bool UseSHAExt() {
  // The CPU is asked once, on the first call, while the switch is read on each call, so turning it
  // off takes effect at the next dispatch.
  static const bool available = HasSHAExtensions();
  return available && ExtensionsEnabled().load(std::memory_order_relaxed);
}

bool UseAVX() {
  static const bool available = HasAVX();
  return available && ExtensionsEnabled().load(std::memory_order_relaxed);
}

bool UseAVX512() {
  static const bool available = HasAVX512();
  return available && ExtensionsEnabled().load(std::memory_order_relaxed);
}

}  // namespace

// schedule is scratch for the portable path only; the extension path leaves it untouched.
void SHA1Blocks(uint32_t state[5], uint32_t schedule[80], const uint8_t* data, size_t blocks) {
  if (UseSHAExt())
    SHA1BlocksSHAExt(state, data, blocks);
  else
    SHA1BlocksPortable(state, schedule, data, blocks);
}

void SHA256Blocks(uint32_t state[8], const uint8_t* data, size_t blocks) {
  if (UseSHAExt())
    SHA256BlocksSHAExt(state, data, blocks);
  else
    SHA256BlocksPortable(state, data, blocks);
}

void SHA512Blocks(uint64_t state[8], const uint8_t* data, size_t blocks) {
  // The wider kernel is tested first: a CPU with AVX-512 also passes UseAVX(), so the reverse
  // order would never reach it.
  if (UseAVX512())
    SHA512BlocksAVX512(state, data, blocks);
  else if (UseAVX())
    SHA512BlocksAVX(state, data, blocks);
  else
    SHA512BlocksPortable(state, data, blocks);
}

void SetCPUExtensionsEnabled(bool enabled) { ExtensionsEnabled().store(enabled); }

// AVX-512 need not be asked, because detection sets it only together with AVX.
bool CPUExtensionsActive() { return UseSHAExt() || UseAVX(); }

}  // namespace selvaro::shakernels
