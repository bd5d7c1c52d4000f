// A stand-in dialog library for the late-binding and selection tests: fixed answers that show the
// call arrived with its arguments. Given the selection dialog's parameters as the store storage
// passes them (several certificates allowed, the same stores to show and to search), it "chooses"
// every certificate of those stores into the selection store; anything else comes back as it was
// given.
#include <cstring>

#include "platform/wincrypt/SelvaroWinCrypt.h"

extern "C" {

BOOL CryptUIDlgViewCertificateW(const void* pCertViewInfo, BOOL* pfPropertiesChanged) {
  if (pfPropertiesChanged != nullptr) *pfPropertiesChanged = 1;
  return pCertViewInfo != nullptr ? 7 : 3;
}

PCCERT_CONTEXT CryptUIDlgSelectCertificateW(const void* pcsc) {
  DWORD size = 0;
  std::memcpy(&size, pcsc, sizeof size);
  if (size != sizeof(CRYPTUI_SELECTCERTIFICATE_STRUCTW)) return static_cast<PCCERT_CONTEXT>(pcsc);
  const auto* params = static_cast<const CRYPTUI_SELECTCERTIFICATE_STRUCTW*>(pcsc);
  if (params->dwFlags != CRYPTUI_SELECTCERT_MULTISELECT || params->hSelectedCertStore == nullptr ||
      params->cStores != params->cDisplayStores ||
      std::memcmp(params->rghStores, params->rghDisplayStores, params->cStores * sizeof(HCERTSTORE)) != 0)
    return nullptr;
  for (DWORD i = 0; i < params->cStores; ++i)
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(params->rghStores[i], nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(params->rghStores[i], c))
      CertAddCertificateContextToStore(params->hSelectedCertStore, c, CERT_STORE_ADD_ALWAYS, nullptr);
  return nullptr;
}

}  // extern "C"
