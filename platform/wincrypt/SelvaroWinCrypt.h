/* The certificate-store and key-provider calls that the store and provider code make, with their
   conventional names, structures and constants, implemented over a per-user store folder
   ($SELVARO_WINCRYPT_HOME, else $XDG_DATA_HOME/selvaro/wincrypt, else ~/.local/share/selvaro/wincrypt).
   Private-key operations run in libcrypto, in the provider module (libselvaro_wincrypt_rsa.so) that
   this library loads from its own folder on the first call needing a provider, a key or a
   certificate hash; without it such calls fail with NTE_PROV_DLL_NOT_FOUND. Strings are UTF-16
   (char16_t), handles are uintptr_t.
   Every call that fails sets the calling thread's last error (GetLastError). */
#ifndef SELVARO_PLATFORM_WINCRYPT_H
#define SELVARO_PLATFORM_WINCRYPT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint32_t ALG_ID;
typedef int32_t LONG;
typedef int32_t HRESULT;
typedef int32_t SECURITY_STATUS;
typedef uint8_t BYTE;
typedef char16_t WCHAR;
typedef const char16_t* LPCWSTR;
typedef char16_t* LPWSTR;
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef uintptr_t NCRYPT_HANDLE;
typedef uintptr_t NCRYPT_PROV_HANDLE;
typedef uintptr_t NCRYPT_KEY_HANDLE;
typedef void* HCERTSTORE;
typedef uintptr_t HKEY;

/* ---- errors (GetLastError values and returned statuses) ---- */
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_INVALID_DATA 13u
#define ERROR_WRITE_FAULT 29u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_CANCELLED 1223u
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_PROV_TYPE_NO_MATCH 0x8009001Bu
#define NTE_PROV_DLL_NOT_FOUND 0x8009001Eu
#define NTE_SILENT_CONTEXT 0x80090022u
#define NTE_INVALID_HANDLE 0x80090026u
#define NTE_INVALID_PARAMETER 0x80090027u
#define NTE_BUFFER_TOO_SMALL 0x80090028u
#define NTE_NOT_SUPPORTED 0x80090029u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#define SCARD_W_WRONG_CHV 0x8010006Bu
#define S_OK 0

/* ---- algorithm identifiers ---- */
#define CALG_MD2 0x8001u
#define CALG_MD4 0x8002u
#define CALG_MD5 0x8003u
#define CALG_SHA1 0x8004u
#define CALG_MAC 0x8005u
#define CALG_SSL3_SHAMD5 0x8008u
#define CALG_HMAC 0x8009u
#define CALG_TLS1PRF 0x800Au
#define CALG_SHA_256 0x800Cu
#define CALG_SHA_384 0x800Du
#define CALG_SHA_512 0x800Eu
#define CALG_RSA_SIGN 0x2400u
#define CALG_RSA_KEYX 0xA400u
#define CALG_DSS_SIGN 0x2200u
#define CALG_ECDSA 0x2203u
#define CALG_DH_SF 0xAA01u
#define CALG_DH_EPHEM 0xAA02u
#define CALG_ECDH 0xAA05u
#define CALG_DES 0x6601u
#define CALG_RC2 0x6602u
#define CALG_3DES 0x6603u
#define CALG_3DES_112 0x6609u
#define CALG_AES_128 0x660Eu
#define CALG_AES_192 0x660Fu
#define CALG_AES_256 0x6610u
#define CALG_AES 0x6611u
#define CALG_RC4 0x6801u
#define CALG_SSL3_MASTER 0x4C01u
#define CALG_SCHANNEL_MASTER_HASH 0x4C02u
#define CALG_SCHANNEL_MAC_KEY 0x4C03u
#define CALG_SCHANNEL_ENC_KEY 0x4C07u
#define CALG_TLS1_MASTER 0x4C06u

/* ---- provider types, flags and parameters ---- */
#define PROV_RSA_FULL 1u
#define PROV_RSA_SIG 2u
#define PROV_DSS 3u
#define PROV_RSA_SCHANNEL 12u
#define PROV_DSS_DH 13u
#define PROV_DH_SCHANNEL 18u
#define PROV_RSA_AES 24u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x8u
#define CRYPT_DELETEKEYSET 0x10u
#define CRYPT_MACHINE_KEYSET 0x20u
#define CRYPT_SILENT 0x40u
#define CRYPT_EXPORTABLE 0x1u
#define CRYPT_NO_SALT 0x10u
/* A plain-text key of any length, for an HMAC hash. */
#define CRYPT_IPSEC_HMAC_KEY 0x100u
/* Accepted and not kept: there are no key-use confirmations here. */
#define CRYPT_USER_PROTECTED 0x2u
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u
#define CRYPT_NOHASHOID 1u
#define CRYPT_OAEP 0x40u
#define PP_CLIENT_HWND 1u
#define PP_ENUMALGS 1u
#define PP_ENUMCONTAINERS 2u
#define PP_NAME 4u
#define PP_CONTAINER 6u
#define PP_PROVTYPE 16u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u
#define KP_IV 1u
#define KP_PADDING 3u
#define KP_MODE 4u
#define KP_ALGID 7u
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u
#define KP_EFFECTIVE_KEYLEN 19u
#define KP_CERTIFICATE 26u
#define HP_ALGID 1u
#define HP_HASHVAL 2u
#define HP_HASHSIZE 4u
#define HP_HMAC_INFO 5u
#define PKCS5_PADDING 1u
#define CRYPT_MODE_CBC 1u
#define CRYPT_MODE_ECB 2u
#define CRYPT_MODE_OFB 3u
#define CRYPT_MODE_CFB 4u
#define SIMPLEBLOB 1u
#define PUBLICKEYBLOB 6u
#define PRIVATEKEYBLOB 7u
#define PLAINTEXTKEYBLOB 8u

/* HP_HMAC_INFO: the hash of an HMAC (inner and outer strings other than the standard pads are not
   supported here). */
typedef struct HMAC_INFO {
  ALG_ID HashAlgid;
  BYTE* pbInnerString;
  DWORD cbInnerString;
  BYTE* pbOuterString;
  DWORD cbOuterString;
} HMAC_INFO;

typedef struct PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
} PROV_ENUMALGS;

/* ---- certificate stores ---- */
#define X509_ASN_ENCODING 0x1u
#define PKCS_7_ASN_ENCODING 0x10000u
#define CERT_STORE_PROV_MEMORY ((const char*)(uintptr_t)2)
#define CERT_STORE_PROV_REG ((const char*)(uintptr_t)4)
#define CERT_STORE_PROV_SYSTEM_W ((const char*)(uintptr_t)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define CERT_STORE_PROV_PHYSICAL_W ((const char*)(uintptr_t)14)
#define CERT_STORE_PROV_LDAP_W ((const char*)(uintptr_t)16)
/* Deletes the system store named instead of opening it: CertOpenStore answers null with last
   error 0 when it is gone. */
#define CERT_STORE_DELETE_FLAG 0x10u
#define CERT_STORE_CREATE_NEW_FLAG 0x2000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x4000u
#define CERT_STORE_READONLY_FLAG 0x8000u
#define CERT_SYSTEM_STORE_CURRENT_USER 0x10000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x20000u
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_CLOSE_STORE_FORCE_FLAG 1u
#define CERT_CLOSE_STORE_CHECK_FLAG 2u
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u
#define CERT_KEY_PROV_HANDLE_PROP_ID 1u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_FRIENDLY_NAME_PROP_ID 11u
/* Flags of CRYPT_KEY_PROV_INFO.dwFlags. */
#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x1u
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x1u
/* dwKeySpec of a key in a key storage provider. */
#define CERT_KEY_IN_STORAGE_PROVIDER 0xFFFFFFFFu

typedef struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_DATA_BLOB;

typedef struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo; /* always null here: callers parse pbCertEncoded */
  HCERTSTORE hCertStore;
} CERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM;

/* dwProvType 0: the key lives in a key storage provider (pwszProvName), named pwszContainerName. */
typedef struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO;

typedef struct CERT_SYSTEM_STORE_INFO {
  DWORD cbSize;
} CERT_SYSTEM_STORE_INFO;
typedef struct CERT_PHYSICAL_STORE_INFO {
  DWORD cbSize;
  char* pszOpenStoreProvider;
  DWORD dwOpenEncodingType;
  DWORD dwOpenFlags;
  CRYPT_DATA_BLOB OpenParameters;
  DWORD dwFlags;
  DWORD dwPriority;
} CERT_PHYSICAL_STORE_INFO;
typedef BOOL (*PFN_CERT_ENUM_SYSTEM_STORE)(const void* pvSystemStore, DWORD dwFlags,
                                            CERT_SYSTEM_STORE_INFO* pStoreInfo, void* pvReserved, void* pvArg);
typedef BOOL (*PFN_CERT_ENUM_PHYSICAL_STORE)(const void* pvSystemStore, DWORD dwFlags, LPCWSTR pwszStoreName,
                                              CERT_PHYSICAL_STORE_INFO* pStoreInfo, void* pvReserved, void* pvArg);

/* System stores of the current user (other locations: ERROR_ACCESS_DENIED), their one physical
   store ".Default" ("MY\\.Default"), and memory stores. Registry and LDAP stores have no stand-in:
   ERROR_NOT_SUPPORTED, as for a system without them. */
HCERTSTORE CertOpenStore(const char* lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV hCryptProv, DWORD dwFlags,
                         const void* pvPara);
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV hProv, LPCWSTR szSubsystemProtocol);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
/* The copy takes the properties (the key record among them) as the source's store folder holds
   them now; CRYPT_E_NOT_FOUND, nothing written, when the certificate was removed from its system
   store since the context was read: the key its record named may be gone with it. */
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
BOOL CertEnumSystemStore(DWORD dwFlags, void* pvSystemStoreLocationPara, void* pvArg, PFN_CERT_ENUM_SYSTEM_STORE pfnEnum);
BOOL CertEnumPhysicalStore(const void* pvSystemStore, DWORD dwFlags, void* pvArg, PFN_CERT_ENUM_PHYSICAL_STORE pfnEnum);
LPCWSTR CryptFindLocalizedName(LPCWSTR pwszCryptName);

/* The certificate selection dialog's parameters (the dialog itself is the system's, bound late,
   and has no stand-in). */
#define CRYPTUI_SELECTCERT_MULTISELECT 0x1u
typedef struct CRYPTUI_SELECTCERTIFICATE_STRUCTW {
  DWORD dwSize;
  void* hwndParent;
  DWORD dwFlags;
  LPCWSTR szTitle;
  DWORD dwDontUseColumn;
  LPCWSTR szDisplayString;
  void* pFilterCallback;
  void* pDisplayCallback;
  void* pvCallbackData;
  DWORD cDisplayStores;
  HCERTSTORE* rghDisplayStores;
  DWORD cStores;
  HCERTSTORE* rghStores;
  DWORD cPropSheetPages;
  void* rgPropSheetPages;
  HCERTSTORE hSelectedCertStore; /* with CRYPTUI_SELECTCERT_MULTISELECT, receives the choice */
} CRYPTUI_SELECTCERTIFICATE_STRUCTW;

/* ---- cryptographic service providers ----
   RSA and DSS keys live in containers; symmetric keys (DES, 3DES, RC2, RC4, AES) come from
   PLAINTEXTKEYBLOB or SIMPLEBLOB imports and chain across CryptEncrypt and CryptDecrypt calls
   (CBC by default, ECB and 8-bit CFB with KP_MODE, PKCS#5 padding added and checked by the Final
   call), restarting from their IV after it. A hash given a finished value with HP_HASHVAL takes
   exactly the algorithm's hash size from the caller's buffer, as the system does: the caller
   checks the length. This libcrypto computes no MD2: an MD2 hash can be given its value and
   signed, not fed data.
   A container may carry a PIN (SelvaroWinCryptSetContainerPin); its private keys then sign,
   decrypt, unwrap and export only with that PIN: the one the context was given with
   PP_KEYEXCHANGE_PIN or PP_SIGNATURE_PIN for the key of that kind, else the one the PIN prompt
   answers (SelvaroWinCryptSetPinPrompt; it then holds for the context's life). Without a prompt,
   or with CRYPT_SILENT, the use fails with NTE_SILENT_CONTEXT; a cancelled prompt with
   ERROR_CANCELLED; a wrong PIN with SCARD_W_WRONG_CHV. */
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey);
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
/* Output least significant byte first. */
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
/* pbSignature least significant byte first. */
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags);
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen);
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

/* ---- key storage providers ---- */
#define NCRYPT_NO_PADDING_FLAG 0x1u
#define NCRYPT_PAD_PKCS1_FLAG 0x2u
#define NCRYPT_PAD_OAEP_FLAG 0x4u
#define NCRYPT_PAD_PSS_FLAG 0x8u
#define BCRYPT_PAD_PKCS1 NCRYPT_PAD_PKCS1_FLAG
#define BCRYPT_PAD_OAEP NCRYPT_PAD_OAEP_FLAG
#define BCRYPT_PAD_PSS NCRYPT_PAD_PSS_FLAG
#define NCRYPT_MACHINE_KEY_FLAG 0x20u
#define NCRYPT_SILENT_FLAG 0x40u
#define NCRYPT_ALLOW_DECRYPT_FLAG 0x1u
#define NCRYPT_ALLOW_SIGNING_FLAG 0x2u
#define NCRYPT_ALLOW_ALL_USAGES 0x00FFFFFFu
/* Magics of an "ECCPUBLICBLOB" (BCRYPT_ECCKEY_BLOB) for ECDSA on P-256, P-384 and P-521: "ECS1",
   "ECS3", "ECS5" read as little-endian numbers. */
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345u
#define BCRYPT_ECDSA_PUBLIC_P384_MAGIC 0x33534345u
#define BCRYPT_ECDSA_PUBLIC_P521_MAGIC 0x35534345u
/* Header of an "ECCPUBLICBLOB"; X and Y follow, cbKey bytes each, most significant byte first. */
typedef struct BCRYPT_ECCKEY_BLOB {
  DWORD dwMagic;
  DWORD cbKey;
} BCRYPT_ECCKEY_BLOB;

typedef struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
} BCRYPT_PKCS1_PADDING_INFO;
typedef struct BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  DWORD cbSalt;
} BCRYPT_PSS_PADDING_INFO;
typedef struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId;
  BYTE* pbLabel;
  DWORD cbLabel;
} BCRYPT_OAEP_PADDING_INFO;
/* Header of an "RSAPUBLICBLOB"; exponent and modulus follow, most significant byte first. */
typedef struct BCRYPT_RSAKEY_BLOB {
  DWORD Magic; /* 0x31415352, "RSA1" */
  DWORD BitLength;
  DWORD cbPublicExp;
  DWORD cbModulus;
  DWORD cbPrime1;
  DWORD cbPrime2;
} BCRYPT_RSAKEY_BLOB;

/* RSA keys and ECDSA keys on P-256, P-384 and P-521. An ECDSA signature is r then s, each the
   length of the curve's order; its hash is used without padding information and must have the
   length of a hash (16, 20, 28, 32, 48 or 64 bytes). A PKCS#1 or PSS signature's hash must have
   the length of the hash its padding information names. */
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags);
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags);
/* Properties: "Provider Handle", "Name", "Length", "Algorithm Group" ("RSA" or "ECDSA"), "Key Usage". */
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, BYTE* pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags);
/* Blob types "RSAPUBLICBLOB", "CAPIPUBLICBLOB" and "ECCPUBLICBLOB"; the key is ephemeral (not stored). */
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                void* pParameterList, NCRYPT_KEY_HANDLE* phKey, BYTE* pbData, DWORD cbData,
                                DWORD dwFlags);
/* Output most significant byte first. */
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue,
                               BYTE* pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue,
                                      DWORD cbHashValue, const BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags);
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, void* pPaddingInfo,
                              BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
/* The public half of a key as "RSAPUBLICBLOB" (cbPrime1 and cbPrime2 0) or "ECCPUBLICBLOB"; no
   export key, no flags. */
SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                void* pParameterList, BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);

/* ---- the rest of the system ---- */
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

typedef struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW;
BOOL GetVersionExW(OSVERSIONINFOW* lpVersionInformation);

#define HKEY_CLASSES_ROOT ((HKEY)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)0x80000002u)
#define HKEY_USERS ((HKEY)0x80000003u)
#define HKEY_CURRENT_CONFIG ((HKEY)0x80000005u)
#define KEY_READ 0x20019u
/* There is no registry here: every key is missing. */
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, DWORD samDesired, HKEY* phkResult);
LONG RegCloseKey(HKEY hKey);

typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
HRESULT CoCreateGuid(GUID* pguid);

/* ---- our own calls: the import and removal behind selvaro-certstore, and test support ---- */
#define SELVARO_IMPORT_KSP 0x1u
#define ERROR_INVALID_PASSWORD 86u
/* What an import reports, one call per event; pbCert is the certificate concerned (DER), null for
   SELVARO_IMPORT_NO_MAC and a key SELVARO_IMPORT_KEY_SKIPPED skips for having no certificate. */
#define SELVARO_IMPORT_NO_MAC 1u         /* the file has no MAC: its integrity could not be checked */
/* For these two dwError says where the key is: SELVARO_IMPORT_KSP under the key storage
   provider, 0 in a container of the CSP. */
#define SELVARO_IMPORT_ADDED 2u          /* the certificate went into "MY" with its private key */
#define SELVARO_IMPORT_REPAIRED 3u       /* "MY" held a damaged copy (no key, no record, a broken file): replaced */
#define SELVARO_IMPORT_PRESENT 4u        /* "MY" holds it whole already: left as it was */
#define SELVARO_IMPORT_CHAIN_ADDED 5u    /* a certificate without a key in the file went into "CA" */
#define SELVARO_IMPORT_CHAIN_PRESENT 6u  /* ... and was in "CA" already */
#define SELVARO_IMPORT_CHAIN_FAILED 7u   /* ... and could not be added (dwError says why) */
/* A private key without its certificate, or of another kind (dwError NTE_BAD_ALGID), or an RSA
   key whose certificate gives its algorithm parameters other than NULL (NTE_BAD_PUBLIC_KEY): a
   file with no other key then fails with that code. */
#define SELVARO_IMPORT_KEY_SKIPPED 8u
/* A damaged entry's key was left in place while the entry was repaired: the key its record named
   is not the certificate's (dwError SELVARO_KEY_NOT_ITS_OWN), cannot be read as a key
   (SELVARO_KEY_UNREADABLE) or is not open to the user (SELVARO_KEY_NO_ACCESS);
   SelvaroWinCryptKeptKey names it. */
#define SELVARO_IMPORT_OLD_KEY_KEPT 9u
/* The file asks for more key-derivation iterations (its MAC's or an encryption's) than any exporter
   uses, or for none or a negative count: refused before any derivation. pbCert holds the count as
   decimal text (not zero-terminated), dwError the count (0xFFFFFFFF for more, 0 for none or a
   negative one); the import then fails with ERROR_INVALID_DATA. */
#define SELVARO_IMPORT_TOO_MANY_ITERATIONS 10u
#define SELVARO_MAX_PFX_ITERATIONS 10000000u
/* The file is encrypted with an algorithm this system's libcrypto does not offer: pbCert holds its
   name (text, not zero-terminated); the import then fails with CRYPT_E_UNKNOWN_ALGO. */
#define SELVARO_IMPORT_CIPHER_UNAVAILABLE 11u
/* The private key of the certificate pbCert is damaged: its halves do not belong together, so it
   would sign what its public half refuses. Reported for each such key before anything is
   written; the import then fails with NTE_BAD_DATA. */
#define SELVARO_IMPORT_KEY_DAMAGED 12u
/* The file's MAC is made with a digest this system's libcrypto does not offer, so that its
   password cannot be checked: pbCert holds its name (text, not zero-terminated); the import then
   fails with CRYPT_E_UNKNOWN_ALGO. */
#define SELVARO_IMPORT_DIGEST_UNAVAILABLE 13u
/* A folder stands where a file of a certificate's entry in "MY" belongs: pbCert holds its path
   (UTF-8, not zero-terminated), dwError the property it stands for (0 for the certificate file).
   No import writes over a folder: nothing of that entry is written, and the import then fails
   with ERROR_WRITE_FAULT. */
#define SELVARO_IMPORT_FOLDER_IN_THE_WAY 14u
/* The file's key or certificates are encrypted under scrypt with parameters no import pays for:
   pbCert holds them as text ("N=16384, r=1, p=200000", not zero-terminated); dwError is 0 when
   N * r * p is beyond SELVARO_MAX_PFX_ITERATIONS (about the work of that many PBKDF2 iterations),
   else the memory they need in MiB (0xFFFFFFFF for more), which this system's libcrypto does not
   grant. Refused before any derivation; the import then fails with ERROR_INVALID_DATA. */
#define SELVARO_IMPORT_COSTLY_DERIVATION 15u
typedef void (*PFN_SELVARO_IMPORT_REPORT)(DWORD dwEvent, const BYTE* pbCert, DWORD cbCert, DWORD dwError, void* pvArg);
/* Puts every certificate of a PKCS#12 file that comes with its private key into "MY": each RSA key
   under a new container of "Microsoft Enhanced RSA and AES Cryptographic Provider"
   (AT_KEYEXCHANGE), or with SELVARO_IMPORT_KSP under "Microsoft Software Key Storage Provider";
   an elliptic-curve key on P-256, P-384 or P-521 always under the key storage provider, the only
   one that keeps such keys;
   the file's other certificates go into "CA", as the system's import puts them. The password is
   UTF-8 and is not kept. The checks and writes are one step under the store folder's lock, and
   each entry is written key and record first, certificate last, so that a crash leaves it whole or
   absent; what an earlier crash left behind is cleared first. TRUE when anything was added or
   repaired. Last error: CRYPT_E_EXISTS when everything was there already, ERROR_INVALID_PASSWORD
   for a wrong password (or a MAC that does not match), CRYPT_E_ASN1_BADTAG for a file that is not
   PKCS#12, NTE_BAD_DATA for a damaged file or a damaged private key (nothing written),
   NTE_BAD_KEY when no certificate comes with its key, NTE_BAD_ALGID when no such key is of a kind
   kept here, ERROR_ACCESS_DENIED when a store folder cannot be read or written (nothing written
   when it cannot be read; SelvaroWinCryptRefusedFolder names it). pfnReport may be null. */
BOOL SelvaroWinCryptImportPfxEx(const BYTE* pbPfx, DWORD cbPfx, const char* pszPassword, DWORD dwFlags,
                                PFN_SELVARO_IMPORT_REPORT pfnReport, void* pvArg);
BOOL SelvaroWinCryptImportPfx(const BYTE* pbPfx, DWORD cbPfx, const char* pszPassword, DWORD dwFlags);
/* Deletes the certificate from its store, as CertDeleteCertificateFromStore (FALSE, and nothing
   changed, when it cannot), and then its private key when no other certificate of any store
   names it and the key is proven the certificate's own (its public half is the certificate's);
   *pdwKeyOutcome says which. A key left in place for any other reason is named by
   SelvaroWinCryptKeptKey. The context stays the caller's. */
#define SELVARO_KEY_NONE 0u         /* the certificate named no key */
#define SELVARO_KEY_DELETED 1u
#define SELVARO_KEY_IN_USE 2u       /* kept: another certificate names it */
#define SELVARO_KEY_NOT_DELETED 3u  /* the certificate is gone, the key is not: the last error says why */
#define SELVARO_KEY_MISSING 4u      /* the certificate named a key that was not there */
#define SELVARO_KEY_NOT_ITS_OWN 5u  /* kept: the key its record names is another key (its public half differs) */
#define SELVARO_KEY_UNREADABLE 6u   /* kept: the key cannot be read, so nothing proves it the certificate's */
#define SELVARO_KEY_UNPROVEN 7u     /* kept: the certificate cannot be read, so nothing proves the key its own */
#define SELVARO_KEY_KIND_NOT_READ 8u /* kept: the certificate's key is of a kind not read here (GOST): nothing proves it */
#define SELVARO_KEY_MISFILED 9u     /* kept: the entry is misfiled (SelvaroWinCryptMisfiledEntry) */
/* kept: the key's folder or file is not open to the user (SelvaroWinCryptRefusedFolder and its
   reason say which and why), so nothing proves it the certificate's */
#define SELVARO_KEY_NO_ACCESS 10u
/* the entry's key record is there but cannot be read (SelvaroWinCryptUnreadableProperty), so the
   key it names is not known: SelvaroWinCryptKeptKey names the certificate's own keys that no
   certificate names, which stay (", " between them; empty when there is none) */
#define SELVARO_KEY_RECORD_UNREADABLE 11u
/* kept: something that was not read may name it (SelvaroWinCryptUnreadNamer says what): another
   entry's key record that cannot be read or parsed, or a store folder that is a symbolic link */
#define SELVARO_KEY_MAY_BE_NAMED 12u
/* kept: a folder's mode keeps the key from being deleted (SelvaroWinCryptRefusedFolder and its
   reason say which and why); nothing of it was deleted */
#define SELVARO_KEY_FOLDER_REFUSES 13u
/* the entry's key record was read but does not parse (SelvaroWinCryptDamagedKeyRecord names it):
   as SELVARO_KEY_RECORD_UNREADABLE, the key it may still name is not known */
#define SELVARO_KEY_RECORD_DAMAGED 14u
/* A folder where a file of the entry belongs stays (its files are not the store's to delete):
   SelvaroWinCryptUnreadableProperty, asked before, names it. Nothing is removed (FALSE) when a
   system store's folder cannot be read: an entry there may name the key. */
BOOL SelvaroWinCryptRemoveCertificate(PCCERT_CONTEXT pCertContext, DWORD* pdwKeyOutcome);
/* Whether the certificate's entry in its system store is misfiled: its file does not hold the
   certificate whose SHA-1 it is filed under (cut short, replaced by another, renamed). Such an
   entry hands out no key record, and its removal leaves the key its record names in place. TRUE
   with the SHA-1 it is filed under in pbFiledSha1 (20 bytes) and in *ppszRecordKey the key file or
   container its record names (UTF-8 path, empty when none; the text stays until this thread's
   next call); FALSE with the last error CRYPT_E_NOT_FOUND for an entry filed under its own SHA-1
   or a memory store's certificate. */
BOOL SelvaroWinCryptMisfiledEntry(PCCERT_CONTEXT pCertContext, BYTE* pbFiledSha1, const char** ppszRecordKey);
/* The path (UTF-8) of the dwIndex-th certificate file of a system store that its opening skipped
   as damaged (larger than 1 MiB, not a regular file, or not open to the user), so that a listing
   can name it; null after the last. The text stays until this thread's next call. */
const char* SelvaroWinCryptDamagedCertificate(HCERTSTORE hCertStore, DWORD dwIndex);
/* The path (UTF-8) of the dwIndex-th file of the certificate's entry that is there but cannot be
   read, standing where its property *pdwPropId belongs (a folder, a FIFO, a file larger than
   1 MiB or one not open to the user), as the store was last read: such a property is not handed
   out. Null after the last. The text stays until this thread's next call. */
const char* SelvaroWinCryptUnreadableProperty(PCCERT_CONTEXT pCertContext, DWORD dwIndex, DWORD* pdwPropId);
/* The path (UTF-8) of the certificate's key record when it was read but does not parse (cut short,
   overlong, empty), as the store was last read: such a record is not handed out, yet the
   container name within it may still be whole. Null when the record is sound or absent. The
   text stays until this thread's next call. */
const char* SelvaroWinCryptDamagedKeyRecord(PCCERT_CONTEXT pCertContext);
/* Whether the certificate is still in its store as the store's folder holds it now (read again
   for this): FALSE with the last error CRYPT_E_NOT_FOUND when it was removed since the context
   was read, or with the error that kept the folder from being read. */
BOOL SelvaroWinCryptCertificateInStore(PCCERT_CONTEXT pCertContext);
/* The key file or container (UTF-8 path) that this thread's last removal or repairing import left
   in place as not proven the certificate's own; empty when none was. */
const char* SelvaroWinCryptKeptKey(void);
/* What this thread's last removal or repairing import could not read and that may name the key
   it left in place (SELVARO_KEY_MAY_BE_NAMED), as a phrase ("the key record <path> cannot be
   read", "the key record <path> cannot be parsed", "the store folder <path> is a symbolic link,
   which is not followed"); empty when none. */
const char* SelvaroWinCryptUnreadNamer(void);
/* The first file of the store that this thread's last import or removal failed to write or remove, and
   the file system's reason ("<path> could not be written: No space left on device"); empty when
   none did. */
const char* SelvaroWinCryptFailedFile(void);
/* Sets, changes or (with an empty or null pszNewPin) removes the PIN of the container hProv was
   acquired on; pszOldPin must be the PIN it has, if any. The container keeps a salted hash of the
   PIN, never the PIN. Last error: NTE_BAD_KEYSET for a context without a container,
   SCARD_W_WRONG_CHV for a wrong old PIN. */
BOOL SelvaroWinCryptSetContainerPin(HCRYPTPROV hProv, const char* pszOldPin, const char* pszNewPin);
/* Stands for the providers' own PIN window: asked for the PIN of a container's key of kind
   dwKeySpec when its context was given none, with the window that PP_CLIENT_HWND named as parent.
   Writes the PIN (UTF-8, zero-terminated, at most cbPin bytes with the zero) and answers TRUE, or
   FALSE when the user cancels. Null removes the prompt. */
typedef BOOL (*PFN_SELVARO_PIN_PROMPT)(LPCWSTR pwszContainer, DWORD dwKeySpec, uintptr_t hwndParent, char* pszPin,
                                       DWORD cbPin, void* pvArg);
void SelvaroWinCryptSetPinPrompt(PFN_SELVARO_PIN_PROMPT pfnPrompt, void* pvArg);
/* The number of open handles of every kind (stores, certificate contexts, provider contexts, keys,
   hashes, key storage objects). */
DWORD SelvaroWinCryptLiveHandles(void);
/* The store folder in use (UTF-8, no trailing slash); empty when none can be made safely. */
const char* SelvaroWinCryptHome(void);
/* The last folder of the store (the home or one within it) that this thread found unsafe (a
   symlink, not a folder, another user's, or open to others) or not open to the user (one that
   cannot be read or written; a key file that cannot be read as well); empty when none was. A call
   that failed with ERROR_ACCESS_DENIED (NTE_PERM for a key) can name it. */
const char* SelvaroWinCryptRefusedFolder(void);
/* Why: "is a symbolic link", "is not a folder", "belongs to another user", "is open to others
   (mode 0755)", "cannot be read: Permission denied (mode 0300)" or "cannot be written: ...". */
const char* SelvaroWinCryptRefusedFolderReason(void);
/* The last private key file that this thread found damaged: present, but too large, not a key, or
   a key whose private half does not belong to its public half; empty when none was. A call that
   failed with NTE_BAD_KEY names it here. */
const char* SelvaroWinCryptDamagedKeyFile(void);
/* Whether a private key is the certificate's own: its public half equals the certificate's public
   key. The key is the container's key of kind dwKeySpec (AT_KEYEXCHANGE or AT_SIGNATURE, exactly
   that one) when hProv is given, else the key storage key hKey. A key proven so is the
   context's key of its kind from then on: hProv signs with that very key, its file not read
   again. FALSE with the last error: NTE_NO_KEY when there is no such key, NTE_BAD_KEY when it is
   damaged (SelvaroWinCryptDamagedKeyFile names it), NTE_BAD_ALGID when its file holds a key of a
   kind libcrypto does not read (a GOST key), NTE_BAD_PUBLIC_KEY when it is another key,
   NTE_PERM when it cannot be read for lack of permission (SelvaroWinCryptRefusedFolder names the
   file or folder), CRYPT_E_ASN1_BADTAG for a certificate that does not decode. */
BOOL SelvaroWinCryptKeyIsCertificates(PCCERT_CONTEXT pCertContext, HCRYPTPROV hProv, DWORD dwKeySpec,
                                      NCRYPT_KEY_HANDLE hKey);

#ifdef __cplusplus
}
#endif

#endif
