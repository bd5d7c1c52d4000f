// Entry points bound on their first call: the key storage functions, the certificate dialogs and
// import wizard, and three store-enumeration and naming functions. Each wrapper has the system
// function's name and arguments; when its library or export is missing it answers a fixed value
// (0 or null, and -1 for the key storage functions) without calling anything, and the next call
// looks again. Libraries are opened only by an absolute path (platform/dl's name table; the
// certificate and key libraries map to the platform stand-in) and stay loaded.
#pragma once

#include <atomic>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// Binds `proc` once: the library (already loaded, or loaded now) and its export; nothing when
// either is missing. The address is published atomically, so concurrent binders agree.
void GetProcedureAddress(std::atomic<void*>& proc, UStringView dllName, const char* procName);

BOOL CryptUIDlgViewCertificate(const void* pCertViewInfo, BOOL* pfPropertiesChanged);
PCCERT_CONTEXT CryptUIDlgSelectCertificate(const void* pcsc);
BOOL CryptUIWizImport(DWORD dwFlags, void* hwndParent, LPCWSTR pwszWizardTitle, const void* pImportSrc,
                      HCERTSTORE hDestCertStore);
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, void* pPaddingInfo,
                              BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                void* pParameterList, BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, BYTE* pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                void* pParameterList, NCRYPT_KEY_HANDLE* phKey, BYTE* pbData, DWORD cbData,
                                DWORD dwFlags);
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags);
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags);
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue,
                               BYTE* pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue,
                                      DWORD cbHashValue, const BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags);
BOOL CertEnumSystemStore(DWORD dwFlags, void* pvSystemStoreLocationPara, void* pvArg, PFN_CERT_ENUM_SYSTEM_STORE pfnEnum);
BOOL CertEnumPhysicalStore(const void* pvSystemStore, DWORD dwFlags, void* pvArg, PFN_CERT_ENUM_PHYSICAL_STORE pfnEnum);
LPCWSTR CryptFindLocalizedName(LPCWSTR pwszCryptName);

}  // namespace selvaro
