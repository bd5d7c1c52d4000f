/*
 * Converts between bytes, hex digits and plain text, with both hex writers sharing one routine
 * that differs only in its digit table, and the reader pairing digits one character at a time.
 */
#include "tests/support/TestHex.h"

#include <stdexcept>

namespace selvaro::testsupport {
namespace {

std::string HexWith(std::span<const uint8_t> data, const char* digits) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High half first: 0xAF takes digits[10], then digits[15].
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Returns 0 to 15, or -1 for a character that is no hex digit.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ToHex(std::span<const uint8_t> data) { return HexWith(data, "0123456789ABCDEF"); }

std::string ToLowerHex(std::span<const uint8_t> data) { return HexWith(data, "0123456789abcdef"); }

ByteArray FromHex(std::string_view text) {
  ByteArray out;
  // Holds the first digit of a byte until its partner arrives; -1 means none is waiting. It
  // survives white space, so "4 1" still gives the single byte 0x41.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    const int v = DigitValue(c);
    if (v < 0) throw std::invalid_argument("not a hex digit in fixture: " + std::string(1, c));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left waiting means an odd count: "ABC" yields 0xAB and leaves 12 here, so it throws.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in fixture");
  return out;
}

ByteArray BytesOf(std::string_view text) { return ByteArray(text.begin(), text.end()); }

std::string TextOf(std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); }

}  // namespace selvaro::testsupport
