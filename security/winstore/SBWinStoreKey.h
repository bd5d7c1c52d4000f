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

// Whether a key is the certificate's own, proven as every use of a store key proves it (the
// public halves equal, SelvaroWinCryptKeyIsCertificates): the CSP context's user key of exactly
// the kind keySpec, or the key storage key when cngKey is set. A CSP context keeps the key proven
// and uses that very key from then on. False with the last error NTE_NO_KEY (no such key),
// NTE_BAD_KEY (its file is damaged: SelvaroWinCryptDamagedKeyFile), NTE_BAD_ALGID (its file holds
// a key of a kind the platform does not read) or NTE_BAD_PUBLIC_KEY (another key, of any algorithm).
bool StoreKeyIsCertificates(PCCERT_CONTEXT context, HCRYPTPROV prov, DWORD keySpec, NCRYPT_KEY_HANDLE cngKey);

// Empty when the store signs with keys of the certificate's kind in a CSP (RSA keys) or, with
// keyStorage, in a key storage provider (RSA and EC keys); otherwise the kind, as a listing names
// it ("a DSA key", "a GOST R 34.10-2012 key", "a key of algorithm <OID>"). Empty for a certificate
// that cannot be read, which no key is proven for.
std::string StoreKeyKindNotSigned(PCCERT_CONTEXT context, bool keyStorage);

// Whether the certificate's private key can be acquired, as the provider's key answers it (its
// key storage key opens, or its CSP container opens and holds a signature or key exchange key,
// and that key is the certificate's own). Nothing is signed and no PIN is asked.
bool StoreKeyIsAvailable(PCCERT_CONTEXT context);

// What the certificate's private key is, for listings: no record, a key that cannot be acquired,
// a key that is another certificate's, a key file that is damaged (its path into detail), the
// certificate's key but of a kind the store does not sign with (the kind into detail), a key
// whose folder or file is not open to the user (the path and the reason into detail), or a key
// that can sign for it.
enum class TStoreKeyState { NoRecord, Missing, NotItsOwn, Damaged, KindNotSigned, Unreadable, Available };
TStoreKeyState StoreKeyStateOf(PCCERT_CONTEXT context, std::string* detail = nullptr);
// The listing's words for it: "private key in <provider>", with " (missing)", " (damaged:
// <file>)", " (<kind>, not a kind the store signs with)" or " (<path> cannot be read: <why>)",
// "no private key", or "no private key (its record names another certificate's key)".
std::string StoreKeyText(PCCERT_CONTEXT context);
// Why a certificate that names a key cannot sign with it, for a refusal: "its record names
// another certificate's key", "its key file <file> is damaged", "its private key is <kind>, not a
// kind the store signs with", "its private key cannot be reached: <path> cannot be read: <why>",
// "its key record <path> cannot be read", or empty.
std::string StoreKeyRefusal(PCCERT_CONTEXT context);

// A DSS signature as CryptSignHash gives it (r then s, 20 bytes each, least significant byte
// first) as the DER Dss-Sig-Value; other lengths are returned unchanged.
ByteArray DssSignatureToDer(ByteSpan signature);

}  // namespace selvaro::winstore
