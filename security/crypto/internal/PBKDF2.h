// PKCS #5 v2.0 key derivation (PBKDF2) with HMAC-SHA-256 as its pseudo-random function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "security/base/SBTypes.h"

namespace selvaro::pbkdf2 {

ByteArray HMACSHA256(ByteSpan key, ByteSpan data);
ByteArray PBKDF2HMACSHA256(ByteSpan password, ByteSpan salt, uint32_t iterations, size_t outputSize);

}  // namespace selvaro::pbkdf2
