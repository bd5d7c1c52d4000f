// What the core library and the RSA provider module (libselvaro_wincrypt_rsa.so, loaded on first
// need) agree on: one list of the calls the module implements, from which both sides make the
// table of function pointers, the module its definitions and the core its exported forwarders.
#pragma once

#include <cstdint>

#include "platform/wincrypt/SelvaroWinCrypt.h"

// X(kind, name, params, args). kind Bool: a BOOL call that sets the last error; Status: a
// SECURITY_STATUS call; Store: what the certificate store needs of the module, not exported.
#define SELVARO_WINCRYPT_PROVIDER_CALLS(X)                                                                           \
  X(Bool, CryptAcquireContextW,                                                                                      \
    (HCRYPTPROV * phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags),                \
    (phProv, szContainer, szProvider, dwProvType, dwFlags))                                                          \
  X(Bool, CryptReleaseContext, (HCRYPTPROV hProv, DWORD dwFlags), (hProv, dwFlags))                                 \
  X(Bool, CryptContextAddRef, (HCRYPTPROV hProv, DWORD * pdwReserved, DWORD dwFlags), (hProv, pdwReserved, dwFlags)) \
  X(Bool, CryptGetProvParam, (HCRYPTPROV hProv, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),    \
    (hProv, dwParam, pbData, pdwDataLen, dwFlags))                                                                   \
  X(Bool, CryptSetProvParam, (HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),                   \
    (hProv, dwParam, pbData, dwFlags))                                                                               \
  X(Bool, CryptGetUserKey, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY * phUserKey), (hProv, dwKeySpec, phUserKey)) \
  X(Bool, CryptGetKeyParam, (HCRYPTKEY hKey, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),       \
    (hKey, dwParam, pbData, pdwDataLen, dwFlags))                                                                    \
  X(Bool, CryptSetKeyParam, (HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),                      \
    (hKey, dwParam, pbData, dwFlags))                                                                                \
  X(Bool, CryptDuplicateKey, (HCRYPTKEY hKey, DWORD * pdwReserved, DWORD dwFlags, HCRYPTKEY * phKey),                \
    (hKey, pdwReserved, dwFlags, phKey))                                                                             \
  X(Bool, CryptDestroyKey, (HCRYPTKEY hKey), (hKey))                                                                 \
  X(Bool, CryptImportKey,                                                                                            \
    (HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey),    \
    (hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey))                                                             \
  X(Bool, CryptExportKey,                                                                                            \
    (HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen),          \
    (hKey, hExpKey, dwBlobType, dwFlags, pbData, pdwDataLen))                                                        \
  X(Bool, CryptCreateHash, (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH * phHash),     \
    (hProv, Algid, hKey, dwFlags, phHash))                                                                           \
  X(Bool, CryptHashData, (HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags),                     \
    (hHash, pbData, dwDataLen, dwFlags))                                                                             \
  X(Bool, CryptSetHashParam, (HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),                   \
    (hHash, dwParam, pbData, dwFlags))                                                                               \
  X(Bool, CryptGetHashParam, (HCRYPTHASH hHash, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),    \
    (hHash, dwParam, pbData, pdwDataLen, dwFlags))                                                                   \
  X(Bool, CryptDestroyHash, (HCRYPTHASH hHash), (hHash))                                                             \
  X(Bool, CryptDeriveKey, (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY * phKey),  \
    (hProv, Algid, hBaseData, dwFlags, phKey))                                                                       \
  X(Bool, CryptSignHashW,                                                                                            \
    (HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen), \
    (hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen))                                              \
  X(Bool, CryptVerifySignatureW,                                                                                     \
    (HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription,           \
     DWORD dwFlags),                                                                                                 \
    (hHash, pbSignature, dwSigLen, hPubKey, szDescription, dwFlags))                                                 \
  X(Bool, CryptEncrypt,                                                                                              \
    (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen), \
    (hKey, hHash, Final, dwFlags, pbData, pdwDataLen, dwBufLen))                                                     \
  X(Bool, CryptDecrypt, (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen), \
    (hKey, hHash, Final, dwFlags, pbData, pdwDataLen))                                                               \
  X(Status, NCryptOpenStorageProvider, (NCRYPT_PROV_HANDLE * phProvider, LPCWSTR pszProviderName, DWORD dwFlags),    \
    (phProvider, pszProviderName, dwFlags))                                                                          \
  X(Status, NCryptOpenKey,                                                                                           \
    (NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE * phKey, LPCWSTR pszKeyName, DWORD dwLegacyKeySpec,             \
     DWORD dwFlags),                                                                                                 \
    (hProvider, phKey, pszKeyName, dwLegacyKeySpec, dwFlags))                                                        \
  X(Status, NCryptGetProperty,                                                                                       \
    (NCRYPT_HANDLE hObject, LPCWSTR pszProperty, BYTE * pbOutput, DWORD cbOutput, DWORD * pcbResult, DWORD dwFlags), \
    (hObject, pszProperty, pbOutput, cbOutput, pcbResult, dwFlags))                                                  \
  X(Status, NCryptImportKey,                                                                                         \
    (NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType, void* pParameterList,          \
     NCRYPT_KEY_HANDLE* phKey, BYTE* pbData, DWORD cbData, DWORD dwFlags),                                           \
    (hProvider, hImportKey, pszBlobType, pParameterList, phKey, pbData, cbData, dwFlags))                            \
  X(Status, NCryptSignHash,                                                                                          \
    (NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue, BYTE* pbSignature,      \
     DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags),                                                            \
    (hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, pcbResult, dwFlags))                    \
  X(Status, NCryptVerifySignature,                                                                                   \
    (NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue, const BYTE* pbSignature, \
     DWORD cbSignature, DWORD dwFlags),                                                                              \
    (hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, dwFlags))                               \
  X(Status, NCryptDecrypt,                                                                                           \
    (NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, void* pPaddingInfo, BYTE* pbOutput, DWORD cbOutput, \
     DWORD* pcbResult, DWORD dwFlags),                                                                               \
    (hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags))                                  \
  X(Status, NCryptExportKey,                                                                                         \
    (NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType, void* pParameterList,               \
     BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags),                                               \
    (hKey, hExportKey, pszBlobType, pParameterList, pbOutput, cbOutput, pcbResult, dwFlags))                         \
  X(Status, NCryptFreeObject, (NCRYPT_HANDLE hObject), (hObject))                                                    \
  X(Bool, SelvaroWinCryptImportPfxEx,                                                                                \
    (const BYTE* pbPfx, DWORD cbPfx, const char* pszPassword, DWORD dwFlags, PFN_SELVARO_IMPORT_REPORT pfnReport,    \
     void* pvArg),                                                                                                   \
    (pbPfx, cbPfx, pszPassword, dwFlags, pfnReport, pvArg))                                                          \
  X(Bool, SelvaroWinCryptSetContainerPin, (HCRYPTPROV hProv, const char* pszOldPin, const char* pszNewPin),          \
    (hProv, pszOldPin, pszNewPin))                                                                                   \
  X(Bool, SelvaroWinCryptKeyIsCertificates,                                                                          \
    (PCCERT_CONTEXT pCertContext, HCRYPTPROV hProv, DWORD dwKeySpec, NCRYPT_KEY_HANDLE hKey),                        \
    (pCertContext, hProv, dwKeySpec, hKey))                                                                          \
  /* Whether the bytes are one X.509 certificate's DER and nothing after it. */                                      \
  X(Store, IsExactCertificate, (const BYTE* pbDer, DWORD cbDer), (pbDer, cbDer))                                     \
  /* The SHA-1 of the bytes into pbSha1 (20 bytes); FALSE when it cannot be made. */                                 \
  X(Store, Sha1Digest, (const BYTE* pbData, DWORD cbData, BYTE* pbSha1), (pbData, cbData, pbSha1))              \
  /* Whether the key a stored record names is the certificate's own: a KeyProof into *pdwProof. */                \
  X(Store, ProveKey,                                                                                               \
    (const BYTE* pbRecord, DWORD cbRecord, const BYTE* pbCert, DWORD cbCert, DWORD* pdwProof),                     \
    (pbRecord, cbRecord, pbCert, cbCert, pdwProof))

// The three result macros turn an item's kind into a return type: the macros below paste the kind
// onto SELVARO_WINCRYPT_RESULT_, so Bool gives BOOL. An operand of ## is not macro-expanded first,
// so a macro called Bool or Status from another header does not disturb the choice. A new kind in
// the list needs its own macro here, or the pasted name stays an unknown type and the header no
// longer compiles. They are not undefined afterwards, so code that includes the header can expand
// the list with them too.
#define SELVARO_WINCRYPT_RESULT_Bool BOOL
// Success reads the other way round from the Bool kind: zero is success here, while a BOOL call
// answers zero for failure. Code generated from the list for a failure path, such as a module that
// cannot be loaded, therefore has to choose its answer by kind; returning 0 for both would report
// a failed NCryptSignHash as done.
#define SELVARO_WINCRYPT_RESULT_Status SECURITY_STATUS
// The same C++ type as Bool, but a kind of its own, so that an expansion of the list can tell
// these calls apart by name. In the table and the declarations below the kind changes nothing but
// the return type, so the Store calls get a slot and an rsa:: function like the others.
#define SELVARO_WINCRYPT_RESULT_Store BOOL

namespace selvaro::wincrypt {

// Raised whenever the list or a signature in it changes, so that a module of another build is
// refused rather than called with the wrong table.
inline constexpr uint32_t kProviderTableVersion = 6;

// The layout is the contract between two separately built libraries: two fixed words, then one
// function pointer for each item, in list order. Inserting, removing or moving an item shifts the
// slots after it, and a caller built with the old order would call a different function through
// the same offset. With 8-byte pointers the 37 items make 8 + 37 * 8 = 304 bytes.
struct ProviderTable {
  // To be compared with kProviderTableVersion before a function pointer is used. It has to stay
  // the first member, at offset 0, so that it can be read whatever list the other side was built
  // with. Only the version can show a changed signature or two swapped items, since those leave
  // the table's size as it was.
  uint32_t version;
  // Shows a list that grew or shrank even when the version was not raised: with 8-byte pointers
  // one more call makes 312 bytes instead of 304. It must stay before the pointers, whose number
  // is the very thing in question, so that its offset is the same in both builds.
  uint32_t size;  // sizeof(ProviderTable) as the module was built
// Makes one pointer member per item: X(Bool, CryptDestroyKey, (HCRYPTKEY hKey), (hKey)) becomes
// BOOL (*CryptDestroyKey)(HCRYPTKEY hKey). The parameter list arrives with its own parentheses,
// which keep its commas from splitting it into several macro arguments and then serve as the
// declarator's. The result macros must take no parameters, or they would swallow the (*name) that
// follows them. The args column is not needed for a declaration; it is there for expansions that
// pass a call on.
#define SELVARO_WINCRYPT_TABLE_ENTRY(kind, name, params, args) SELVARO_WINCRYPT_RESULT_##kind(*name) params;
  // The macro's name is handed over as X, and the preprocessor expands it once per item. With
  // 8-byte pointers CryptAcquireContextW lands at offset 8, CryptReleaseContext at 16, and so on
  // down to ProveKey at 296. The expansion brings its own semicolons, so none follows the line.
  SELVARO_WINCRYPT_PROVIDER_CALLS(SELVARO_WINCRYPT_TABLE_ENTRY)
#undef SELVARO_WINCRYPT_TABLE_ENTRY
};

// The module's implementations: C++ names, so that no C name is exported by both libraries.
namespace rsa {
// Declares a function where the table has a pointer: BOOL CryptDestroyKey(HCRYPTKEY hKey) inside
// rsa. A definition whose parameter types differ from the list's does not replace this declaration
// but adds an overload, and the declared function stays undefined. Inside the namespace the plain
// name finds this function before the global one, so code there that means the C call has to write
// ::CryptDestroyKey.
#define SELVARO_WINCRYPT_DECLARE(kind, name, params, args) SELVARO_WINCRYPT_RESULT_##kind name params;
// Expanding the same list as the table gives rsa::CryptDestroyKey exactly the type of the member
// CryptDestroyKey, so its address fits the slot without a cast. A cast added when filling the
// table would hide a mismatch that the compiler otherwise reports.
SELVARO_WINCRYPT_PROVIDER_CALLS(SELVARO_WINCRYPT_DECLARE)
#undef SELVARO_WINCRYPT_DECLARE
}  // namespace rsa

// The table of the loaded module; null when the module cannot be loaded or is not of this build.
// Loads it on the first call (once per process, thread-safe).
const ProviderTable* Provider();

}  // namespace selvaro::wincrypt

// The one function the module exports.
extern "C" const selvaro::wincrypt::ProviderTable* SelvaroWinCryptProviderTable(void);
// The name for a lookup at run time, which has to equal the function declared above letter for
// letter. The extern "C" there keeps the symbol unmangled, so the plain text matches it. The
// compiler does not compare the two: rename the function alone and both libraries still build, but
// a lookup by this text no longer finds it.
#define SELVARO_WINCRYPT_PROVIDER_ENTRY "SelvaroWinCryptProviderTable"
