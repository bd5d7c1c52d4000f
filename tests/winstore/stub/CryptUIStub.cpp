// A stand-in dialog library for the late-binding tests: fixed answers that show the call arrived
// with its arguments.
#include "platform/wincrypt/SelvaroWinCrypt.h"

extern "C" {

BOOL CryptUIDlgViewCertificateW(const void* pCertViewInfo, BOOL* pfPropertiesChanged) {
  if (pfPropertiesChanged != nullptr) *pfPropertiesChanged = 1;
  return pCertViewInfo != nullptr ? 7 : 3;
}

PCCERT_CONTEXT CryptUIDlgSelectCertificateW(const void* pcsc) { return static_cast<PCCERT_CONTEXT>(pcsc); }

}  // extern "C"
