// PINs on their way to a module: held as briefly as possible and wiped, never written anywhere.
#pragma once

#include "security/base/SBStrUtils.h"
#include "security/base/SBTypes.h"
#include "security/base/SBUtils.h"

namespace selvaro::pkcs11 {

inline void WipeText(UString& s) {
  volatile char16_t* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// A PIN as the module takes it: its UTF-8 bytes, or NULL and length 0 when it is empty (a token
// with a PIN pad expects that). The bytes are wiped when it goes.
class TPinBytes {
 public:
  explicit TPinBytes(const UString& pin) : FBytes(StrToUTF8(pin)) {}
  ~TPinBytes() { ReleaseArray(FBytes, true); }
  TPinBytes(const TPinBytes&) = delete;
  TPinBytes& operator=(const TPinBytes&) = delete;
  const uint8_t* Data() const { return FBytes.empty() ? nullptr : FBytes.data(); }
  unsigned long Size() const { return static_cast<unsigned long>(FBytes.size()); }

 private:
  ByteArray FBytes;
};

}  // namespace selvaro::pkcs11
