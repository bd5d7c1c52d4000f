// The key-provider record of a store certificate, and the availability of its key.
#include "security/winstore/SBWinStoreKey.h"

#include <cstring>
#include <vector>

#include "security/asn1/SBASN1.h"
#include "security/base/SBSizeQuery.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBMSKeyBlob.h"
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

namespace {

ByteArray TrimmedValue(ByteSpan value) {
  size_t first = 0;
  while (first < value.size() && value[first] == 0) ++first;
  return ByteArray(value.begin() + static_cast<std::ptrdiff_t>(first), value.end());
}

// The modulus and exponent of the CSP context's user key, from its PUBLICKEYBLOB.
bool CspRsaValues(HCRYPTPROV prov, DWORD keySpec, ByteArray& modulus, ByteArray& exponent) {
  HCRYPTKEY key = 0;
  const DWORD other = keySpec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
  if (!CryptGetUserKey(prov, keySpec != 0 ? keySpec : AT_KEYEXCHANGE, &key) && !CryptGetUserKey(prov, other, &key))
    return false;
  const ByteArray blob = QuerySized<DWORD>(
      [&](uint8_t* out, DWORD& n) { return CryptExportKey(key, 0, PUBLICKEYBLOB, 0, out, &n) != 0; });
  CryptDestroyKey(key);
  if (blob.empty()) return false;
  int32_t blobType = 0;
  const ByteArray der = QuerySized([&](uint8_t* out, int32_t& n) {
    return ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), out, n, blobType) == 0;
  });
  return !der.empty() && DecodePublicKeyValues(der, true, modulus, exponent);
}

// The key storage key's public half in the blob form named.
ByteArray CngPublicBlob(NCRYPT_KEY_HANDLE key, const char16_t* type) {
  DWORD size = 0;
  if (selvaro::NCryptExportKey(key, 0, type, nullptr, nullptr, 0, &size, 0) != 0 || size == 0 || size > 65536) return {};
  ByteArray blob(size);
  if (selvaro::NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &size, 0) != 0 || size > blob.size()) return {};
  blob.resize(size);
  return blob;
}

}  // namespace

bool StoreKeyIsCertificates(PCCERT_CONTEXT context, HCRYPTPROV prov, DWORD keySpec, NCRYPT_KEY_HANDLE cngKey) {
  if (context == nullptr || context->pbCertEncoded == nullptr) return false;
  TElX509Certificate cert;
  try {
    cert.LoadFromBuffer(context->pbCertEncoded, static_cast<int32_t>(context->cbCertEncoded));
  } catch (const std::exception&) {
    return false;
  }
  const int32_t algorithm = cert.GetPublicKeyAlgorithm();
  if (algorithm == SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION || algorithm == SB_CERT_ALGORITHM_ID_RSAPSS ||
      algorithm == SB_CERT_ALGORITHM_ID_RSAOAEP) {
    int32_t mSize = 0, eSize = 0;
    cert.GetRSAParams(nullptr, mSize, eSize, nullptr);
    if (mSize <= 0 || eSize <= 0) return false;
    ByteArray certM(static_cast<size_t>(mSize)), certE(static_cast<size_t>(eSize));
    if (!cert.GetRSAParams(certM.data(), mSize, eSize, certE.data())) return false;
    ByteArray m, e;
    if (cngKey != 0) {
      // BCRYPT_RSAKEY_BLOB: magic, bits, exponent and modulus lengths, two prime lengths; then e, n.
      const ByteArray blob = CngPublicBlob(cngKey, u"RSAPUBLICBLOB");
      BCRYPT_RSAKEY_BLOB head{};
      if (blob.size() < sizeof head) return false;
      std::memcpy(&head, blob.data(), sizeof head);
      if (head.Magic != 0x31415352u || uint64_t{head.cbPublicExp} + head.cbModulus > blob.size() - sizeof head) return false;
      const uint8_t* values = blob.data() + sizeof head;
      e.assign(values, values + head.cbPublicExp);
      m.assign(values + head.cbPublicExp, values + head.cbPublicExp + head.cbModulus);
    } else if (!CspRsaValues(prov, keySpec, m, e)) {
      return false;
    }
    return TrimmedValue(m) == TrimmedValue(ByteSpan(certM.data(), static_cast<size_t>(mSize))) &&
           TrimmedValue(e) == TrimmedValue(ByteSpan(certE.data(), static_cast<size_t>(eSize)));
  }
  if (algorithm == SB_CERT_ALGORITHM_EC) {
    // The certificate's point is 04 || X || Y; the blob's header is followed by X and Y.
    const ByteArray point = cert.GetPublicKeyBlob();
    if (cngKey == 0 || point.size() < 3 || point[0] != 4) return false;
    const ByteArray blob = CngPublicBlob(cngKey, u"ECCPUBLICBLOB");
    BCRYPT_ECCKEY_BLOB head{};
    if (blob.size() < sizeof head) return false;
    std::memcpy(&head, blob.data(), sizeof head);
    return uint64_t{head.cbKey} * 2 == blob.size() - sizeof head && blob.size() - sizeof head == point.size() - 1 &&
           std::equal(point.begin() + 1, point.end(), blob.begin() + sizeof head);
  }
  return true;
}

bool StoreKeyIsAvailable(PCCERT_CONTEXT context) { return StoreKeyStateOf(context) == TStoreKeyState::Available; }

TStoreKeyState StoreKeyStateOf(PCCERT_CONTEXT context) {
  TStoreKeyRecord record;
  if (context == nullptr || !ReadStoreKeyRecord(context, record)) return TStoreKeyState::NoRecord;
  // The provider key's own answer, so that every listing tells the same.
  TElWin32CryptoKey key(Win32CryptoProvider());
  key.SetKeyProp(SB_KEYPROP_WIN32_CERTCONTEXT, GetBufferFromPointer(CertDuplicateCertificateContext(context)));
  if (key.GetIsSecret()) return TStoreKeyState::Available;
  return key.KeyIsNotCertificates() ? TStoreKeyState::NotItsOwn : TStoreKeyState::Missing;
}

ByteArray DssSignatureToDer(ByteSpan signature) {
  if (signature.size() != 40) return ByteArray(signature.begin(), signature.end());
  // Each half is its own little-endian number: reversing the whole would swap r and s.
  ByteArray r(signature.rend() - 20, signature.rend()), s(signature.rbegin(), signature.rbegin() + 20);
  return WriteArraySequence({WriteInteger(r), WriteInteger(s)});
}

}  // namespace selvaro::winstore
