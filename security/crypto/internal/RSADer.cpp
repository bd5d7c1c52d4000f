/*
 * Builds DER values from the inside out: contents are made and joined first, then wrapped by Tlv,
 * whose length octets precede the content and so need its final size.
 */
#include "security/crypto/internal/RSADer.h"

namespace selvaro::rsader {

ByteArray Tlv(uint8_t tag, std::span<const uint8_t> content) {
  ByteArray out;
  // Six covers the tag and up to five length octets, enough for content below 4 GiB; longer
  // content only costs a reallocation.
  out.reserve(content.size() + 6);
  out.push_back(tag);
  const size_t len = content.size();
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    uint8_t bytes[8];
    int n = 0;
    // Collects the length lowest octet first, so the loop below emits it reversed: 300 bytes
    // (0x12C) give 82 01 2C.
    for (size_t v = len; v != 0; v >>= 8) bytes[n++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0) out.push_back(bytes[--n]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

ByteArray Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  ByteArray out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

ByteArray IntegerContent(std::span<const uint8_t> magnitude) {
  if (magnitude.empty()) return ByteArray{0};
  ByteArray out;
  // INTEGER is signed, so 80 alone would read as -128; it becomes 00 80. Zeros already in front
  // are copied unchanged.
  if (magnitude[0] & 0x80) out.push_back(0);
  out.insert(out.end(), magnitude.begin(), magnitude.end());
  return out;
}

ByteArray Magnitude(std::span<const uint8_t> content) {
  size_t i = 0;
  while (i < content.size() && content[i] == 0) ++i;
  // Empty content also ends here, with both sides 0, so the result has at least one octet.
  if (i == content.size()) return ByteArray{0};
  return ByteArray(content.begin() + static_cast<std::ptrdiff_t>(i), content.end());
}

}  // namespace selvaro::rsader
