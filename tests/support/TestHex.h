// Hex text and byte/text conversions for test expectations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "security/base/SBTypes.h"

namespace selvaro::testsupport {

// Upper-case hex, as DER dumps and fixtures write it.
std::string ToHex(std::span<const uint8_t> data);
// Lower-case hex, as openssl and Python print digests.
std::string ToLowerHex(std::span<const uint8_t> data);
// Hex text of either case to bytes; white space is ignored so fixtures can show their structure.
// A non-hex character or an odd digit count throws std::invalid_argument.
ByteArray FromHex(std::string_view text);

// The bytes of a string, and back.
ByteArray BytesOf(std::string_view text);
std::string TextOf(std::span<const uint8_t> data);

}  // namespace selvaro::testsupport
