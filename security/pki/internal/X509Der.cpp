/*
 * Parses a value into a tag tree, compares INTEGER contents by their shortest form, and converts
 * between octets and text.
 */
#include "security/pki/internal/X509Der.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"

namespace selvaro::x509der {

std::unique_ptr<TElASN1ConstrainedTag> ParseSingle(ByteSpan value) {
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  if (!tree->LoadFromBuffer(value) || tree->GetCount() != 1) return nullptr;
  return tree;
}

// FF FF 80 shrinks to 80, while 00 80 keeps its 00, without which it would turn negative. The last
// byte stays, so zero remains 00.
ByteSpan MinimalInteger(ByteSpan v) {
  size_t i = 0;
  while (i + 1 < v.size() && ((v[i] == 0x00 && v[i + 1] < 0x80) || (v[i] == 0xFF && v[i + 1] >= 0x80))) ++i;
  return v.subspan(i);
}

bool SameInteger(ByteSpan a, ByteSpan b) {
  const ByteSpan x = MinimalInteger(a), y = MinimalInteger(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

UString OctetsToText(const ByteArray& data) {
  UString out;
  out.reserve(data.size());
  for (uint8_t b : data) out.push_back(b);
  return out;
}

ByteArray TextToUTF8(const UString& text) { return WideStrToUTF8(text); }

}  // namespace selvaro::x509der
