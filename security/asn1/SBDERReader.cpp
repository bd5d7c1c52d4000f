#include "security/asn1/SBDERReader.h"

namespace selvaro::der {

bool Reader::Next(Element& out) {
  const size_t left = FData.size() - FPos;
  if (left < 2) return false;
  const uint8_t tag = FData[FPos];
  if ((tag & 0x1F) == 0x1F) return false;
  size_t p = FPos + 1;
  size_t len = FData[p++];
  if (len & 0x80) {
    const size_t count = len & 0x7F;
    if (count == 0 || count > 4 || count > FData.size() - p) return false;
    // DER: no leading zero octet, and the long form only for lengths of 128 and more.
    if (FStrict && FData[p] == 0) return false;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | FData[p++];
    if (FStrict && len < 0x80) return false;
  }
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

bool ReadOne(ByteSpan data, Element& out) {
  Reader reader(data);
  return reader.Next(out) && reader.AtEnd();
}

}  // namespace selvaro::der
