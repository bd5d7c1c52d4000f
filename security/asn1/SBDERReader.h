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
  ByteSpan content;  // the content octets (of an indefinite-length element: without its end-of-contents)
  ByteSpan encoded;  // identifier, length and content (and the end-of-contents octets)
};

// What a cursor accepts. DER: shortest definite lengths only. Definite: any definite length of
// at most four octets, as the RSA key codec always has. BER: that, and the indefinite form on
// constructed elements, for structures nobody computes a signature over (CMS wrappers).
enum class Rules : uint8_t { DER, Definite, BER };

class Reader {
 public:
  // `strict` is DER, otherwise Definite. Multi-octet tag numbers are refused whatever the rules.
  explicit Reader(ByteSpan data, bool strict = true) : FData(data), FRules(strict ? Rules::DER : Rules::Definite) {}
  Reader(ByteSpan data, Rules rules) : FData(data), FRules(rules) {}

  bool AtEnd() const { return FPos == FData.size(); }
  // Reads the next element; false (and the cursor where it stood) when none can be read.
  bool Next(Element& out);
  // The next element, which must carry `tag`; the cursor moves on either way.
  bool Expect(uint8_t tag, Element& out) { return Next(out) && out.tag == tag; }
  // Reads the next element only when it is there and carries `tag`; otherwise nothing moves.
  bool Optional(uint8_t tag, Element& out);

 private:
  Reader(ByteSpan data, Rules rules, int depth) : FData(data), FRules(rules), FDepth(depth) {}
  // Where the content of an indefinite-length element that starts at `from` ends (before its
  // end-of-contents octets); false when it does not end within the data.
  bool IndefiniteEnd(size_t from, size_t& end) const;

  ByteSpan FData;
  size_t FPos = 0;
  Rules FRules;
  int FDepth = 0;  // indefinite-length elements this cursor lies within
};

// The elements of a constructed content, all of them; false when any does not read.
bool Children(ByteSpan content, std::vector<Element>& out, bool strict = true);

// The only element of `data` with nothing after it; false otherwise.
bool ReadOne(ByteSpan data, Element& out);
bool ReadOne(ByteSpan data, Element& out, Rules rules);

// The octets of a string type `tag` (primitive, say 0x04 for OCTET STRING): its content, or under
// BER also its constructed form (tag | 0x20) whose segments are joined. False for anything else.
bool StringOctets(const Element& e, uint8_t tag, ByteArray& out, Rules rules);

}  // namespace selvaro::der
