// The private-key signature of a store certificate: its key-provider record read from the
// certificate context, the key acquired in its CSP (with a PROV_RSA_AES context on the same
// container for SHA-2) or its key storage provider, the hash signed, every handle released.
// The provider's signing contexts and the store listing call it; it keeps no state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBTypes.h"

namespace selvaro::winstore {

struct TStoreKeyRecord {
  std::u16string ContainerName, ProviderName;
  DWORD ProvType = 0, Flags = 0, KeySpec = 0;
};
// CERT_KEY_PROV_INFO_PROP_ID of the context, asked for its size first; false when missing.
bool ReadStoreKeyRecord(PCCERT_CONTEXT context, TStoreKeyRecord& record);
// The record's flags as they may reach an acquisition: the machine-key and silent bits only (the
// record's CERT_SET_KEY_CONTEXT_PROP_ID bit is no acquisition flag).
inline DWORD AcquisitionFlags(DWORD recordFlags) { return recordFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT); }

struct TStoreSignRequest {
  PCCERT_CONTEXT CertContext = nullptr;
  int32_t HashAlgorithm = 0;  // the library's hash algorithm code
  ByteSpan Input;              // the hash, or with UseAlgorithmPrefix off an encoded DigestInfo
  bool UseAlgorithmPrefix = true;
  bool TryAlternativeKeySpecOnFailure = true;
  std::u16string UserContName, UserProvName;  // override the record's names when not empty
};

struct TStoreSignResult {
  bool Success = false;
  ByteArray Signature;    // most significant byte first
  std::string Error;      // "Failed to acquire key context" or "Win32 error: N"
  int32_t ErrorCode = 0;  // the system's code
};

TStoreSignResult SignWithStoreKey(const TStoreSignRequest& request);

// Whether the certificate's private key can be acquired: a key storage key that opens, or a CSP
// container holding the record's key (or the key of the other kind, signature or key exchange). Nothing is signed.
bool StoreKeyIsAvailable(PCCERT_CONTEXT context);

// A DSS signature as CryptSignHash gives it (r then s, 20 bytes each, least significant byte
// first) as the DER Dss-Sig-Value; other lengths are returned unchanged.
ByteArray DssSignatureToDer(ByteSpan signature);

}  // namespace selvaro::winstore
