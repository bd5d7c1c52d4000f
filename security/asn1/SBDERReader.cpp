/*
 * Reads BER or DER elements one at a time as views into the caller's bytes. Reader::Next parses
 * one header; for an indefinite length it asks IndefiniteEnd, which steps over the nested elements
 * with an inner cursor that calls Next again, with FDepth limiting the recursion.
 */
#include "security/asn1/SBDERReader.h"

namespace selvaro::der {

namespace {

// Nesting of indefinite-length elements, and of constructed string segments, that is read.
constexpr int kMaxBERDepth = 32;

bool JoinSegments(const Element& e, uint8_t tag, ByteArray& out, int depth) {
  if (e.tag == tag) {
    out.insert(out.end(), e.content.begin(), e.content.end());
    return true;
  }
  // Only the constructed form of the same string type may hold segments, and `depth` bounds their
  // nesting.
  if (e.tag != (tag | 0x20) || depth >= kMaxBERDepth) return false;
  Reader segments(e.content, Rules::BER);
  while (!segments.AtEnd()) {
    Element segment;
    if (!segments.Next(segment) || !JoinSegments(segment, tag, out, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool Reader::IndefiniteEnd(size_t from, size_t& end) const {
  if (FDepth >= kMaxBERDepth) return false;
  Reader inner(FData.subspan(from), Rules::BER, FDepth + 1);
  for (;;) {
    const ByteSpan rest = inner.FData.subspan(inner.FPos);
    if (rest.size() >= 2 && rest[0] == 0 && rest[1] == 0) {
      // The inner cursor counts from `from`, so its position is shifted back to this cursor's
      // offsets.
      end = from + inner.FPos;
      return true;
    }
    Element skipped;
    if (!inner.Next(skipped)) return false;
  }
}

bool Reader::Next(Element& out) {
  const size_t left = FData.size() - FPos;
  if (left < 2) return false;
  const uint8_t tag = FData[FPos];
  if ((tag & 0x1F) == 0x1F) return false;
  // Tag 0 is the end-of-contents marker in BER, never an element.
  if (FRules == Rules::BER && tag == 0) return false;
  size_t p = FPos + 1;
  size_t len = FData[p++];
  if (len == 0x80) {
    // The indefinite form: BER only, and only for constructed elements.
    size_t end = 0;
    if (FRules != Rules::BER || !(tag & 0x20) || !IndefiniteEnd(p, end)) return false;
    out.tag = tag;
    out.content = FData.subspan(p, end - p);
    // For 30 80 05 00 00 00, p is 2 and end is 4: the content is 05 00 and the encoding is all six
    // octets.
    out.encoded = FData.subspan(FPos, end + 2 - FPos);
    FPos = end + 2;
    return true;
  }
  if (len & 0x80) {
    const size_t count = len & 0x7F;
    // At least one length octet is promised here, since 0x80 was handled above, so reading
    // FData[p] below stays in bounds.
    if (count > 4 || count > FData.size() - p) return false;
    // DER: no leading zero octet, and the long form only for lengths of 128 and more.
    if (FRules == Rules::DER && FData[p] == 0) return false;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | FData[p++];
    // DER refuses 81 7F, which fits the short form, but reads 81 80 as 128.
    if (FRules == Rules::DER && len < 0x80) return false;
  }
  // Comparing with the remainder avoids a sum p + len that could wrap.
  if (len > FData.size() - p) return false;
  out.tag = tag;
  out.content = FData.subspan(p, len);
  out.encoded = FData.subspan(FPos, p + len - FPos);
  FPos = p + len;
  return true;
}

bool Reader::Optional(uint8_t tag, Element& out) {
  if (AtEnd() || FData[FPos] != tag) return false;
  return Next(out);
}

bool Children(ByteSpan content, std::vector<Element>& out, bool strict) {
  out.clear();
  Reader reader(content, strict);
  while (!reader.AtEnd()) {
    Element e;
    if (!reader.Next(e)) return false;
    out.push_back(e);
  }
  return true;
}

bool ReadOne(ByteSpan data, Element& out) { return ReadOne(data, out, Rules::DER); }

bool ReadOne(ByteSpan data, Element& out, Rules rules) {
  Reader reader(data, rules);
  return reader.Next(out) && reader.AtEnd();
}

bool StringOctets(const Element& e, uint8_t tag, ByteArray& out, Rules rules) {
  out.clear();
  if (rules != Rules::BER) {
    if (e.tag != tag) return false;
    out.assign(e.content.begin(), e.content.end());
    return true;
  }
  return JoinSegments(e, tag, out, 0);
}

}  // namespace selvaro::der
