// scrypt (RFC 7914) over PBKDF2-HMAC-SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "security/base/SBTypes.h"

namespace selvaro::scrypt {

// The largest cost accepted: 128 * r * n bytes of working memory stay at most 256 MiB for r = 8.
inline constexpr uint64_t kMaxCost = uint64_t{1} << 18;

// False (and nothing derived) when n is not a power of two of at least 2 and at most kMaxCost,
// or when r or p is 0.
bool Derive(ByteSpan password, ByteSpan salt, uint64_t n, uint32_t r, uint32_t p, size_t outputSize,
            ByteArray& output);

}  // namespace selvaro::scrypt
