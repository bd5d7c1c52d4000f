#include "security/pki/internal/X509Der.h"

#include "security/base/SBStrUtils.h"

namespace selvaro::x509der {

std::unique_ptr<TElASN1ConstrainedTag> ParseSingle(ByteSpan value) {
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  if (!tree->LoadFromBuffer(value) || tree->GetCount() != 1) return nullptr;
  return tree;
}

UString OctetsToText(const ByteArray& data) {
  UString out;
  out.reserve(data.size());
  for (uint8_t b : data) out.push_back(b);
  return out;
}

ByteArray TextToUTF8(const UString& text) { return WideStrToUTF8(text); }

}  // namespace selvaro::x509der
