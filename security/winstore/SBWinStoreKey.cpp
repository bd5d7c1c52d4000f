// The key-provider record of a store certificate, and the availability of its key.
#include "security/winstore/SBWinStoreKey.h"

#include <cstring>
#include <vector>

#include "security/asn1/SBASN1.h"
#include "security/base/SBStrUtils.h"
#include "security/winstore/SBWinCrypt.h"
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

bool StoreKeyIsCertificates(PCCERT_CONTEXT context, HCRYPTPROV prov, DWORD keySpec, NCRYPT_KEY_HANDLE cngKey) {
  return context != nullptr && SelvaroWinCryptKeyIsCertificates(context, prov, keySpec, cngKey) != 0;
}

bool StoreKeyIsAvailable(PCCERT_CONTEXT context) { return StoreKeyStateOf(context) == TStoreKeyState::Available; }

TStoreKeyState StoreKeyStateOf(PCCERT_CONTEXT context, std::string* damagedFile) {
  if (damagedFile != nullptr) damagedFile->clear();
  TStoreKeyRecord record;
  if (context == nullptr || !ReadStoreKeyRecord(context, record)) return TStoreKeyState::NoRecord;
  // The provider key's own answer, the acquisition a signature makes, so that every listing and
  // every signature tell the same.
  TElWin32CryptoKey key(Win32CryptoProvider());
  key.SetKeyProp(SB_KEYPROP_WIN32_CERTCONTEXT, GetBufferFromPointer(CertDuplicateCertificateContext(context)));
  if (key.GetIsSecret()) return TStoreKeyState::Available;
  switch (key.KeyProblem()) {
    case TElWin32CryptoKey::TKeyProblem::Damaged:
      if (damagedFile != nullptr) *damagedFile = key.DamagedKeyFile();
      return TStoreKeyState::Damaged;
    case TElWin32CryptoKey::TKeyProblem::NotCertificates: return TStoreKeyState::NotItsOwn;
    default: return TStoreKeyState::Missing;
  }
}

std::string StoreKeyText(PCCERT_CONTEXT context) {
  std::string damaged;
  const TStoreKeyState state = StoreKeyStateOf(context, &damaged);
  TStoreKeyRecord record;
  if (state == TStoreKeyState::NoRecord || !ReadStoreKeyRecord(context, record)) return "no private key";
  if (state == TStoreKeyState::NotItsOwn) return "no private key (its record names another certificate's key)";
  std::string text = "private key in " + ToUTF8(record.ProviderName);
  if (state == TStoreKeyState::Missing) text += " (missing)";
  if (state == TStoreKeyState::Damaged) text += " (damaged: " + damaged + ")";
  return text;
}

std::string StoreKeyRefusal(PCCERT_CONTEXT context) {
  std::string damaged;
  switch (StoreKeyStateOf(context, &damaged)) {
    case TStoreKeyState::NotItsOwn: return "its record names another certificate's key";
    case TStoreKeyState::Damaged: return "its key file " + damaged + " is damaged";
    default: return {};
  }
}

ByteArray DssSignatureToDer(ByteSpan signature) {
  if (signature.size() != 40) return ByteArray(signature.begin(), signature.end());
  // Each half is its own little-endian number: reversing the whole would swap r and s.
  ByteArray r(signature.rend() - 20, signature.rend()), s(signature.rbegin(), signature.rbegin() + 20);
  return WriteArraySequence({WriteInteger(r), WriteInteger(s)});
}

}  // namespace selvaro::winstore
