// A small DER cursor and writer for the RSA key codecs: definite lengths only, every length
// checked against the input left, so keys from untrusted documents give a clean refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "security/base/SBTypes.h"

namespace selvaro::rsader {

struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool AtEnd() const { return pos_ == data_.size(); }
  // Reads the next element; false for a truncated element, an indefinite or overlong length, or
  // a multi-byte tag number.
  bool Next(Element& out);
  // Next element, which must carry the tag.
  bool Expect(uint8_t tag, Element& out) { return Next(out) && out.tag == tag; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The elements of a constructed content, all of them; false when any does not parse.
bool Children(std::span<const uint8_t> content, std::vector<Element>& out);

ByteArray Tlv(uint8_t tag, std::span<const uint8_t> content);
ByteArray Concat(std::initializer_list<std::span<const uint8_t>> parts);
// INTEGER content for a big-endian magnitude: no bytes give 00; a set top bit gets a 00 in front.
ByteArray IntegerContent(std::span<const uint8_t> magnitude);
inline ByteArray Integer(std::span<const uint8_t> magnitude) { return Tlv(0x02, IntegerContent(magnitude)); }
// The magnitude of INTEGER content: leading zero octets removed (a zero gives one 00 octet).
ByteArray Magnitude(std::span<const uint8_t> content);

}  // namespace selvaro::rsader
