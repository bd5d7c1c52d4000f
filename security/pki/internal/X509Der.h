// Small readers over the tag tree shared by the certificate, extension and general-name code.
#pragma once

#include <memory>

#include "security/base/SBTypes.h"
#include "security/asn1/SBASN1Tree.h"

namespace selvaro::x509der {

// The child as a constructed tag with that identifier, or null.
inline const TElASN1ConstrainedTag* Cons(const TElASN1CustomTag* tag, uint8_t tagId) {
  return tag && tag->CheckType(tagId, true) ? static_cast<const TElASN1ConstrainedTag*>(tag) : nullptr;
}
// The child as a primitive tag with that identifier, or null.
inline const TElASN1SimpleTag* Prim(const TElASN1CustomTag* tag, uint8_t tagId) {
  return tag && tag->CheckType(tagId, false) ? static_cast<const TElASN1SimpleTag*>(tag) : nullptr;
}
inline const TElASN1ConstrainedTag* AnyCons(const TElASN1CustomTag* tag) {
  return tag && tag->GetConstrained() ? static_cast<const TElASN1ConstrainedTag*>(tag) : nullptr;
}
inline const TElASN1SimpleTag* AnyPrim(const TElASN1CustomTag* tag) {
  return tag && !tag->GetConstrained() ? static_cast<const TElASN1SimpleTag*>(tag) : nullptr;
}

// The value parsed as a tag tree whose top level is exactly one element; null otherwise.
std::unique_ptr<TElASN1ConstrainedTag> ParseSingle(ByteSpan value);
// The single top-level element of a tree from ParseSingle.
inline const TElASN1CustomTag* Top(const TElASN1ConstrainedTag& tree) { return tree.GetField(0); }

// The shortest two's complement form of an INTEGER's content: sign octets (00 before a byte
// below 0x80, FF before one from 0x80) that add nothing are dropped.
ByteSpan MinimalInteger(ByteSpan v);
// Two INTEGER contents stand for the same number.
bool SameInteger(ByteSpan a, ByteSpan b);

// Octets as characters, one per octet.
UString OctetsToText(const ByteArray& data);
// The inverse for text written back as UTF-8.
ByteArray TextToUTF8(const UString& text);

}  // namespace selvaro::x509der
