#include "security/pki/SBX509ExtCustom.h"

namespace selvaro {

void TElCustomExtension::Clear() {
  FOID.clear();
  FValue.clear();
}

void TElCustomExtension::SetValue(const ByteArray& value) {
  Clear();
  FValue = value;
}

void TElCustomExtension::SetOID2(const ByteArray& value, size_t startIndex, size_t len) {
  if (startIndex > value.size()) startIndex = value.size();
  len = std::min(len, value.size() - startIndex);
  FOID.assign(value.begin() + static_cast<std::ptrdiff_t>(startIndex),
              value.begin() + static_cast<std::ptrdiff_t>(startIndex + len));
}

void TElCustomExtension::RaiseInvalidExtensionError() const {
  if (FCritical) throw EElCertificateError(0, SUnrecognizedCriticalExtension);
}

void TElCustomExtension::SaveToTag(TElASN1ConstrainedTag& tag) const {
  tag.Clear();
  tag.SetTagId(0x30);
  tag.AddSimpleField(0x06, GetOID());
  if (FCritical)
    tag.AddSimpleField(0x01, ByteArray{0xFF});
  else if (FSaveDefaultASN1Tags)
    tag.AddSimpleField(0x01, ByteArray{0x00});
  tag.AddSimpleField(0x04, GetValue());
}

}  // namespace selvaro
