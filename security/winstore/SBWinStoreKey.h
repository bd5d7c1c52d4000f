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

// Whether the certificate's private key can be acquired, as the provider's key answers it (its
// key storage key opens, or its CSP container opens and holds a signature or key exchange key).
// Nothing is signed and no PIN is asked.
bool StoreKeyIsAvailable(PCCERT_CONTEXT context);

// A DSS signature as CryptSignHash gives it (r then s, 20 bytes each, least significant byte
// first) as the DER Dss-Sig-Value; other lengths are returned unchanged.
ByteArray DssSignatureToDer(ByteSpan signature);

}  // namespace selvaro::winstore
