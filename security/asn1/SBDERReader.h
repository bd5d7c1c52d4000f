// A cursor over DER in the caller's bytes. Each element's length is checked against the bytes
// left before anything is read, so truncated or hostile input gives a clean refusal, never an
// over-read; nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "security/base/SBTypes.h"

namespace selvaro::der {

struct Element {
  uint8_t tag = 0;
  ByteSpan content;  // the content octets
  ByteSpan encoded;  // identifier, length and content
};

class Reader {
 public:
  // With `strict` the length must be in DER's shortest form; without it any definite length of
  // at most four octets is taken, as the RSA key codec always has. The indefinite form and
  // multi-octet tag numbers are refused either way.
  explicit Reader(ByteSpan data, bool strict = true) : FData(data), FStrict(strict) {}

  bool AtEnd() const { return FPos == FData.size(); }
  // Reads the next element; false (and the cursor where it stood) when none can be read.
  bool Next(Element& out);
  // The next element, which must carry `tag`; the cursor moves on either way.
  bool Expect(uint8_t tag, Element& out) { return Next(out) && out.tag == tag; }
  // Reads the next element only when it is there and carries `tag`; otherwise nothing moves.
  bool Optional(uint8_t tag, Element& out);

 private:
  ByteSpan FData;
  size_t FPos = 0;
  bool FStrict;
};

// The elements of a constructed content, all of them; false when any does not read.
bool Children(ByteSpan content, std::vector<Element>& out, bool strict = true);

// The only element of `data` with nothing after it; false otherwise.
bool ReadOne(ByteSpan data, Element& out);

}  // namespace selvaro::der
