// The DER cursor and a small writer for the RSA key codecs: definite lengths only, every length
// checked against the input left, so keys from untrusted documents give a clean refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "security/asn1/SBDERReader.h"
#include "security/base/SBTypes.h"

namespace selvaro::rsader {

// The reader is the shared DER cursor, with lengths taken as this codec always has (any
// definite length of at most four octets).
using Element = der::Element;

class Reader : public der::Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : der::Reader(data, false) {}
};

// The elements of a constructed content, all of them; false when any does not parse.
inline bool Children(std::span<const uint8_t> content, std::vector<Element>& out) {
  return der::Children(content, out, false);
}

ByteArray Tlv(uint8_t tag, std::span<const uint8_t> content);
ByteArray Concat(std::initializer_list<std::span<const uint8_t>> parts);
// INTEGER content for a big-endian magnitude: no bytes give 00; a set top bit gets a 00 in front.
ByteArray IntegerContent(std::span<const uint8_t> magnitude);
inline ByteArray Integer(std::span<const uint8_t> magnitude) { return Tlv(0x02, IntegerContent(magnitude)); }
// The magnitude of INTEGER content: leading zero octets removed (a zero gives one 00 octet).
ByteArray Magnitude(std::span<const uint8_t> content);

}  // namespace selvaro::rsader
