// What a store certificate says about its private key: the key-provider record of its context
// (CERT_KEY_PROV_INFO_PROP_ID), read once for every acquisition of the key, and whether that key
// can be acquired at all.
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

// Whether the key acquired for the certificate is its own: the public half of the CSP context's
// user key (keySpec first, then the other kind), or of the key storage key when cngKey is set,
// equals the certificate's RSA or EC public key. A certificate that does not load, or a key whose
// public half cannot be had, is no match; keys of other algorithms are not compared here.
bool StoreKeyIsCertificates(PCCERT_CONTEXT context, HCRYPTPROV prov, DWORD keySpec, NCRYPT_KEY_HANDLE cngKey);

// Whether the certificate's private key can be acquired, as the provider's key answers it (its
// key storage key opens, or its CSP container opens and holds a signature or key exchange key,
// and that key is the certificate's own). Nothing is signed and no PIN is asked.
bool StoreKeyIsAvailable(PCCERT_CONTEXT context);

// What the certificate's private key is, for listings: no record, a key that cannot be acquired,
// a key that is another certificate's, or a key that can sign for it.
enum class TStoreKeyState { NoRecord, Missing, NotItsOwn, Available };
TStoreKeyState StoreKeyStateOf(PCCERT_CONTEXT context);

// A DSS signature as CryptSignHash gives it (r then s, 20 bytes each, least significant byte
// first) as the DER Dss-Sig-Value; other lengths are returned unchanged.
ByteArray DssSignatureToDer(ByteSpan signature);

}  // namespace selvaro::winstore
