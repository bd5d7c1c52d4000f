// Small arithmetic of the built-in provider, kept apart so that its edge values can be tested.
#pragma once

#include <cstdint>

namespace selvaro::providerarith {

// The signed remainder of value by divisor (divisor not 0). Computed in 64 bits: in 32 bits the
// smallest value divided by -1 overflows and traps.
inline int32_t SignedRemainder(int32_t value, int32_t divisor) {
  return static_cast<int32_t>(static_cast<int64_t>(value) % static_cast<int64_t>(divisor));
}

}  // namespace selvaro::providerarith
