// Store-key signatures through the CSP functions (bound at load) or the key storage functions
// (bound late).
#include "security/winstore/SBWinStoreKey.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "security/asn1/SBASN1.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/base/SBConstants.h"
#include "security/winstore/SBWinCrypt.h"

namespace selvaro::winstore {

namespace {

struct THashRow {
  const SBConstArray* Oid;
  ALG_ID AlgId;
  const char16_t* CngName;
  bool Sha2;
};
const THashRow kHashes[] = {
    {&SB_OID_SHA1, CALG_SHA1, u"SHA1", false},     {&SB_OID_SHA256, CALG_SHA_256, u"SHA256", true},
    {&SB_OID_SHA384, CALG_SHA_384, u"SHA384", true}, {&SB_OID_SHA512, CALG_SHA_512, u"SHA512", true},
    {&SB_OID_MD5, CALG_MD5, u"MD5", false},
};

const THashRow* FindHash(int32_t algorithm) {
  for (const THashRow& row : kHashes)
    if (GetHashAlgorithmByOID(*row.Oid) == algorithm) return &row;
  return nullptr;
}

// An encoded DigestInfo: its hash algorithm and digest; false when the input is not one.
bool DecodeDigestInfo(ByteSpan input, int32_t& algorithm, ByteArray& digest) {
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  try {
    if (!tree->LoadFromBuffer(input) || tree->GetCount() != 1 || !tree->GetField(0)->CheckType(0x30, true)) return false;
  } catch (const ERadadeRadizavoError&) {
    return false;
  }
  auto* seq = static_cast<TElASN1ConstrainedTag*>(tree->GetField(0));
  if (seq->GetCount() != 2 || !seq->GetField(0)->CheckType(0x30, true) || !seq->GetField(1)->CheckType(0x04, false))
    return false;
  auto* algId = static_cast<TElASN1ConstrainedTag*>(seq->GetField(0));
  if (algId->GetCount() < 1 || !algId->GetField(0)->CheckType(0x06, false)) return false;
  int32_t found = GetHashAlgorithmByOID(static_cast<TElASN1SimpleTag*>(algId->GetField(0))->GetContent());
  if (found == SB_ALGORITHM_UNKNOWN) return false;
  algorithm = found;
  digest = static_cast<TElASN1SimpleTag*>(seq->GetField(1))->GetContent();
  return true;
}

std::string Win32Error(DWORD code) { return "Win32 error: " + std::to_string(static_cast<int32_t>(code)); }

// CryptSignHashW into a buffer of the key's size, turned most significant byte first.
bool TrySignHash(HCRYPTHASH hash, DWORD keySpec, TStoreSignResult& result) {
  DWORD length = 0;
  if (!CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &length)) {
    result.ErrorCode = static_cast<int32_t>(GetLastError());
    result.Error = Win32Error(GetLastError());
    return false;
  }
  ByteArray sig(length);
  if (!CryptSignHashW(hash, keySpec, nullptr, 0, sig.data(), &length)) {
    result.ErrorCode = static_cast<int32_t>(GetLastError());
    result.Error = Win32Error(GetLastError());
    return false;
  }
  sig.resize(length);
  std::reverse(sig.begin(), sig.end());
  result.Signature = std::move(sig);
  return true;
}

TStoreSignResult SignCsp(const TStoreKeyRecord& record, const TStoreSignRequest& request, const THashRow& hash,
                         ByteSpan digest, const std::u16string& container) {
  TStoreSignResult result;
  const std::u16string& provider = request.UserProvName.empty() ? record.ProviderName : request.UserProvName;
  DWORD flags = AcquisitionFlags(record.Flags);
  HCRYPTPROV prov = 0, aesProv = 0;
  if (!CryptAcquireContextW(&prov, container.c_str(), provider.empty() ? nullptr : provider.c_str(), record.ProvType,
                            flags)) {
    result.Error = "Failed to acquire key context";
    return result;
  }
  if (hash.Sha2 && !CryptAcquireContextW(&aesProv, container.c_str(), nullptr, PROV_RSA_AES, flags)) aesProv = 0;
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(prov, hash.AlgId, 0, 0, &h) && !(hash.Sha2 && aesProv != 0 && CryptCreateHash(aesProv, hash.AlgId, 0, 0, &h))) {
    result.ErrorCode = static_cast<int32_t>(GetLastError());
    result.Error = Win32Error(GetLastError());
  } else if (CryptSetHashParam(h, HP_HASHVAL, digest.data(), 0)) {
    DWORD keySpec = record.KeySpec == AT_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
    DWORD altKeySpec = keySpec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
    result.Success = TrySignHash(h, keySpec, result);
    // A cancelled PIN or confirmation dialog is the user's answer, not a reason to try the other key.
    if (!result.Success && request.TryAlternativeKeySpecOnFailure && static_cast<DWORD>(result.ErrorCode) != ERROR_CANCELLED) {
      TStoreSignResult second;
      second.Success = TrySignHash(h, altKeySpec, second);
      if (second.Success) result = std::move(second);
    }
  }
  if (h != 0) CryptDestroyHash(h);
  if (aesProv != 0) CryptReleaseContext(aesProv, 0);
  CryptReleaseContext(prov, 0);
  return result;
}

TStoreSignResult SignCng(const TStoreKeyRecord& record, const THashRow& hash, ByteSpan digest,
                         const std::u16string& container) {
  TStoreSignResult result;
  NCRYPT_PROV_HANDLE prov = 0;
  NCRYPT_KEY_HANDLE key = 0;
  if (selvaro::NCryptOpenStorageProvider(&prov, record.ProviderName.c_str(), 0) != 0) {
    result.Error = "Failed to acquire key context";
    return result;
  }
  if (selvaro::NCryptOpenKey(prov, &key, container.c_str(), 0, AcquisitionFlags(record.Flags)) != 0) {
    selvaro::NCryptFreeObject(prov);
    result.Error = "Failed to acquire key context";
    return result;
  }
  // CNG builds the DigestInfo itself from the hash's name.
  BCRYPT_PKCS1_PADDING_INFO padding{hash.CngName};
  DWORD length = 0;
  SECURITY_STATUS status = selvaro::NCryptSignHash(key, &padding, digest.data(), static_cast<DWORD>(digest.size()), nullptr, 0,
                                          &length, BCRYPT_PAD_PKCS1);
  ByteArray sig(length);
  if (status == 0)
    status = selvaro::NCryptSignHash(key, &padding, digest.data(), static_cast<DWORD>(digest.size()), sig.data(), length, &length,
                            BCRYPT_PAD_PKCS1);
  if (status != 0) {
    result.ErrorCode = status;
    result.Error = Win32Error(static_cast<DWORD>(status));
  } else {
    sig.resize(length);
    result.Signature = std::move(sig);
    result.Success = true;
  }
  selvaro::NCryptFreeObject(key);
  selvaro::NCryptFreeObject(prov);
  return result;
}

}  // namespace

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

TStoreSignResult SignWithStoreKey(const TStoreSignRequest& request) {
  int32_t algorithm = request.HashAlgorithm;
  ByteArray digest(request.Input.begin(), request.Input.end());
  if (!request.UseAlgorithmPrefix) DecodeDigestInfo(request.Input, algorithm, digest);
  const THashRow* hash = FindHash(algorithm);
  TStoreSignResult result;
  if (hash == nullptr) {
    result.Error = "Unsupported algorithm (" + std::to_string(algorithm) + ")";
    return result;
  }
  TStoreKeyRecord record;
  if (!ReadStoreKeyRecord(request.CertContext, record)) {
    result.Error = "Failed to acquire key context";
    return result;
  }
  // An empty name would open the user's default container or key, which is not this certificate's.
  const std::u16string& container = request.UserContName.empty() ? record.ContainerName : request.UserContName;
  if (container.empty()) {
    result.Error = "Failed to acquire key context";
    return result;
  }
  return record.ProvType == 0 ? SignCng(record, *hash, digest, container)
                              : SignCsp(record, request, *hash, digest, container);
}

bool StoreKeyIsAvailable(PCCERT_CONTEXT context) {
  TStoreKeyRecord record;
  if (!ReadStoreKeyRecord(context, record) || record.ContainerName.empty()) return false;
  DWORD flags = AcquisitionFlags(record.Flags);
  if (record.ProvType == 0) {
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    if (selvaro::NCryptOpenStorageProvider(&prov, record.ProviderName.c_str(), 0) != 0) return false;
    bool ok = selvaro::NCryptOpenKey(prov, &key, record.ContainerName.c_str(), 0, flags) == 0;
    if (ok) selvaro::NCryptFreeObject(key);
    selvaro::NCryptFreeObject(prov);
    return ok;
  }
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, record.ContainerName.c_str(),
                            record.ProviderName.empty() ? nullptr : record.ProviderName.c_str(), record.ProvType, flags))
    return false;
  bool ok = false;
  for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov, keySpec, &key)) {
      CryptDestroyKey(key);
      ok = true;
      break;
    }
  }
  CryptReleaseContext(prov, 0);
  return ok;
}

ByteArray DssSignatureToDer(ByteSpan signature) {
  if (signature.size() != 40) return ByteArray(signature.begin(), signature.end());
  // Each half is its own little-endian number: reversing the whole would swap r and s.
  ByteArray r(signature.rend() - 20, signature.rend()), s(signature.rbegin(), signature.rbegin() + 20);
  return WriteArraySequence({WriteInteger(r), WriteInteger(s)});
}

}  // namespace selvaro::winstore
