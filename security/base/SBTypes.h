// Basic types shared by every security library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selvaro {

// A byte array is a value: assignment copies. Functions that fill a caller's array take it by
// reference; read-only inputs take std::span<const uint8_t> or const ByteArray&.
using ByteArray = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Text is UTF-16, as the program has always kept it in memory.
using UString = std::u16string;
using UStringView = std::u16string_view;

// Date-time: days since 30 December 1899 00:00, the time of day as the fraction; 0.0 is empty.
using TElDateTime = double;

}  // namespace selvaro
