// The key-provider record of a store certificate, and the availability of its key.
#include "security/winstore/SBWinStoreKey.h"

#include <cstring>
#include <vector>

#include "security/asn1/SBASN1.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWin32CryptoProviderKey.h"

namespace selvaro::winstore {

bool ReadStoreKeyRecord(PCCERT_CONTEXT context, TStoreKeyRecord& record) {
  DWORD size = 0;
  if (context == nullptr || !CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
      size < sizeof(CRYPT_KEY_PROV_INFO))
    return false;
  std::vector<uint8_t> buffer(size);
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return false;
  CRYPT_KEY_PROV_INFO info;
  std::memcpy(&info, buffer.data(), sizeof info);
  record.ContainerName = info.pwszContainerName != nullptr ? info.pwszContainerName : u"";
  record.ProviderName = info.pwszProvName != nullptr ? info.pwszProvName : u"";
  record.ProvType = info.dwProvType;
  record.Flags = info.dwFlags;
  record.KeySpec = info.dwKeySpec;
  return true;
}

bool StoreKeyIsAvailable(PCCERT_CONTEXT context) {
  if (context == nullptr) return false;
  // The provider key's own answer, so that every listing tells the same.
  TElWin32CryptoKey key(Win32CryptoProvider());
  key.SetKeyProp(SB_KEYPROP_WIN32_CERTCONTEXT, GetBufferFromPointer(CertDuplicateCertificateContext(context)));
  return key.GetIsSecret();
}

ByteArray DssSignatureToDer(ByteSpan signature) {
  if (signature.size() != 40) return ByteArray(signature.begin(), signature.end());
  // Each half is its own little-endian number: reversing the whole would swap r and s.
  ByteArray r(signature.rend() - 20, signature.rend()), s(signature.rbegin(), signature.rbegin() + 20);
  return WriteArraySequence({WriteInteger(r), WriteInteger(s)});
}

}  // namespace selvaro::winstore
