// Provider property identifiers and the encodings of their values, the parameter-list lookups
// and the symmetric-cipher parameter parser that providers share.
#pragma once

#include <cstdint>

#include "security/base/SBTypes.h"

namespace selvaro {

class TElRelativeDistinguishedName;

// Every identifier is its name's ASCII text followed by the layer's marker suffix (an at sign
// and a fixed word, shared with the pseudo-identifiers of algorithms), so that
// identifiers with the same name are the same identifier whatever family declares them.
ByteArray MakePropertyIdentifier(const char* name);

// Provider.
extern const ByteArray SB_PROVPROP_DLL_PATH, SB_PROVPROP_SESSION_HANDLE, SB_PROVPROP_READER_NAME,
    SB_PROVPROP_SC_HANDLE, SB_PROVPROP_WINDOW_HANDLE;
// Key, general.
extern const ByteArray SB_KEYPROP_ID, SB_KEYPROP_KEYFORMAT, SB_KEYPROP_HASH_ALGORITHM, SB_KEYPROP_MGF_ALGORITHM,
    SB_KEYPROP_TRAILER_FIELD, SB_KEYPROP_SALT_SIZE, SB_KEYPROP_STRLABEL, SB_KEYPROP_EFFECTIVE_KEY_LENGTH,
    SB_KEYPROP_ENVELOPE_VALUE, SB_KEYPROP_ZOZ_KEYID_BLOB, SB_KEYPROP_LABEL, SB_KEYPROP_SUBJECT, SB_KEYPROP_ISSUER,
    SB_KEYPROP_SERIAL_NUMBER, SB_KEYPROP_STD_FORMAT;
// Key, RSA.
extern const ByteArray SB_KEYPROP_RSA_M, SB_KEYPROP_RSA_E, SB_KEYPROP_RSA_D, SB_KEYPROP_RSA_RAWKEY;
// Key, DSA.
extern const ByteArray SB_KEYPROP_DSA_STRICT_VALIDATION, SB_KEYPROP_DSA_P, SB_KEYPROP_DSA_Q, SB_KEYPROP_DSA_G,
    SB_KEYPROP_DSA_X, SB_KEYPROP_DSA_Y, SB_KEYPROP_DSA_QBITS;
// Key, ElGamal and Diffie-Hellman.
extern const ByteArray SB_KEYPROP_ELGAMAL_P, SB_KEYPROP_ELGAMAL_G, SB_KEYPROP_ELGAMAL_X, SB_KEYPROP_ELGAMAL_Y,
    SB_KEYPROP_DH_P, SB_KEYPROP_DH_G, SB_KEYPROP_DH_X, SB_KEYPROP_DH_Y, SB_KEYPROP_DH_PEER_Y,
    SB_KEYPROP_DH_PRESERVE_GROUP_PARAMS;
// Key, CryptoAPI.
extern const ByteArray SB_KEYPROP_WIN32_CERTCONTEXT, SB_KEYPROP_WIN32_CONTAINERNAME, SB_KEYPROP_WIN32_PROVIDERNAME,
    SB_KEYPROP_WIN32_KEYPROVINFO, SB_KEYPROP_WIN32_KEYEXCHANGEPIN, SB_KEYPROP_WIN32_SIGNATUREPIN,
    SB_KEYPROP_WIN32_CNG_KEY_HANDLE, SB_KEYPROP_WIN32_CNG_PROV_HANDLE;
// Key, PKCS#11.
extern const ByteArray SB_KEYPROP_PKCS11_KEY_HANDLE, SB_KEYPROP_PKCS11_SESSION_HANDLE, SB_KEYPROP_PKCS11_PUBKEY_HANDLE,
    SB_KEYPROP_PKCS11_PERSISTENT, SB_KEYPROP_PKCS11_LABEL, SB_KEYPROP_PKCS11_SUBJECT, SB_KEYPROP_PKCS11_ID,
    SB_KEYPROP_PKCS11_SENSITIVE, SB_KEYPROP_PKCS11_PRIVATE, SB_KEYPROP_PKCS11_CREATE_PUBLIC,
    SB_KEYPROP_PKCS11_ADD_PRIVATE_FLAG, SB_KEYPROP_PKCS11_FORCE_OBJECT_CREATION, SB_KEYPROP_PKCS11_CREATE_FREE_OBJECT;
// Key, elliptic curves.
extern const ByteArray SB_KEYPROP_EC_CURVE, SB_KEYPROP_EC_CURVE_INT, SB_KEYPROP_EC_FIELD_TYPE,
    SB_KEYPROP_EC_FIELD_TYPE_INT, SB_KEYPROP_EC_FIELD_BITS, SB_KEYPROP_EC_SUBGROUP_BITS, SB_KEYPROP_EC_FIELD,
    SB_KEYPROP_EC_FIELD_INT, SB_KEYPROP_EC_P, SB_KEYPROP_EC_M, SB_KEYPROP_EC_K1, SB_KEYPROP_EC_K2, SB_KEYPROP_EC_K3,
    SB_KEYPROP_EC_A, SB_KEYPROP_EC_B, SB_KEYPROP_EC_N, SB_KEYPROP_EC_H, SB_KEYPROP_EC_SEED, SB_KEYPROP_EC_X,
    SB_KEYPROP_EC_Y, SB_KEYPROP_EC_BP, SB_KEYPROP_EC_D, SB_KEYPROP_EC_QX, SB_KEYPROP_EC_QY, SB_KEYPROP_EC_Q,
    SB_KEYPROP_EC_COMPRESS_POINTS, SB_KEYPROP_EC_HYBRID_POINTS;
// Key, GOST.
extern const ByteArray SB_KEYPROP_GOST_R3410_1994_T, SB_KEYPROP_GOST_R3410_1994_P, SB_KEYPROP_GOST_R3410_1994_Q,
    SB_KEYPROP_GOST_R3410_1994_A, SB_KEYPROP_GOST_R3410_1994_X0, SB_KEYPROP_GOST_R3410_1994_C,
    SB_KEYPROP_GOST_R3410_1994_D, SB_KEYPROP_GOST_R3410_1994_X, SB_KEYPROP_GOST_R3410_1994_Y,
    SB_KEYPROP_GOST_R3410_PARAMSET, SB_KEYPROP_GOST_R3410_DIGEST_PARAMSET, SB_KEYPROP_GOST_R3410_ENCRYPTION_PARAMSET;
// Algorithm.
extern const ByteArray SB_ALGPROP_DIGEST_SIZE, SB_ALGPROP_BLOCK_SIZE, SB_ALGPROP_DEFAULT_KEY_SIZE;
// Context.
extern const ByteArray SB_CTXPROP_SKIP_KEYSTREAM_BYTES, SB_CTXPROP_USE_ALGORITHM_PREFIX, SB_CTXPROP_HASH_ALGORITHM,
    SB_CTXPROP_INPUT_IS_HASH, SB_CTXPROP_HASH_FUNC_OID, SB_CTXPROP_ALGORITHM_SCHEME, SB_CTXPROP_SALT_SIZE,
    SB_CTXPROP_STR_LABEL, SB_CTXPROP_TRAILER_FIELD, SB_CTXPROP_MGF_ALGORITHM, SB_CTXPROP_PADDING_TYPE,
    SB_CTXPROP_GOSTR3411_1994_PARAMSET, SB_CTXPROP_GOSTR3411_1994_PARAMETERS, SB_CTXPROP_GOST28147_1989_PARAMSET,
    SB_CTXPROP_GOST28147_1989_PARAMETERS, SB_CTXPROP_GOST28147_1989_USE_KEY_MESHING, SB_CTXPROP_GOST3410_UKM,
    SB_CTXPROP_GOST3410_EPHEMERAL_KEY, SB_CTXPROP_GOST3410_CEK_MAC, SB_CTXPROP_AEAD_NONCE, SB_CTXPROP_AEAD_TAG_SIZE,
    SB_CTXPROP_AEAD_ASSOCIATED_DATA, SB_CTXPROP_CCM_ASSOCIATED_DATA_SIZE, SB_CTXPROP_CCM_PAYLOAD_SIZE,
    SB_CTXPROP_CTR_LITTLE_ENDIAN, SB_CTXPROP_EC_PLAIN_ECDSA, SB_CTXPROP_CHACHA20_COUNTER,
    SB_CTXPROP_AEADCHACHA20POLY1305_AAD, SB_CTXPROP_AEADCHACHA20POLY1305_TAG,
    SB_CTXPROP_AEADCHACHA20POLY1305_POLY1305MODE, SB_CTXPROP_MACALGORITHM;
// Crypto object.
extern const ByteArray SB_OBJPROP_SC_OBJ_HANDLE, SB_OBJPROP_SC_KEY_HANDLE, SB_OBJPROP_OBJECT_TYPE,
    SB_OBJPROP_PKCS11_OBJ_HANDLE, SB_OBJPROP_PKCS11_SESSION_HANDLE, SB_OBJPROP_ID, SB_OBJPROP_LABEL,
    SB_OBJPROP_SUBJECT, SB_OBJPROP_ISSUER, SB_OBJPROP_SERIAL_NUMBER;
// Object types.
extern const ByteArray SB_OBJTYPE_X509CERTIFICATE, SB_OBJTYPE_DATA, SB_OBJTYPE_UNKNOWN;
// Key container.
extern const ByteArray SB_CONTAINERPROP_ID;

// Plain values (no marker).
extern const ByteArray SB_ALGSCHEME_PKCS1, SB_ALGSCHEME_OAEP, SB_ALGSCHEME_PSS, SB_KEYPROP_RSA_KEYFORMAT_PKCS1;

// ---- Value encodings (no reader raises; a value of the wrong shape gives the default) ----------

ByteArray GetBufferFromInteger(int32_t value);             // 4 bytes, big-endian
int32_t GetIntegerPropFromBuffer(ByteSpan value, int32_t defaultValue = 0);
ByteArray GetBufferFromInt64(int64_t value);               // 8 bytes, big-endian
int64_t GetInt64PropFromBuffer(ByteSpan value, int32_t defaultValue = 0);
UString GetStringFromInt64(int64_t value);                 // 16 upper-case hex digits
int64_t GetInt64PropFromString(UStringView s, int64_t defaultValue = 0);
ByteArray GetBufferFromBool(bool value);                   // one byte, 1 or 0
bool GetBoolFromBuffer(ByteSpan value, bool defaultValue = false);
ByteArray GetBufferFromPointer(const void* pointer);       // 8 bytes, big-endian
// Up to 8 bytes read as one big-endian number, all 64 bits kept; anything else gives null.
void* GetPointerFromBuffer(ByteSpan value);

// ---- Parameter lists (identifier, value) --------------------------------------------------------

bool GetBoolParameter(const TElRelativeDistinguishedName* params, const ByteArray& propID, bool defaultValue);
ByteArray GetBufferTypeParameter(const TElRelativeDistinguishedName* params, const ByteArray& propID,
                                 const ByteArray& defaultValue = {});

// ---- Symmetric-cipher parameters ----------------------------------------------------------------

// The RC2 effective key length (bits) for a parameter-version identifier (RFC 2268).
int32_t GetRC2KeyLengthByIdentifier(ByteSpan id);
// Reads the key length and IV of a cipher's AlgorithmIdentifier parameters.
bool ExtractSymmetricCipherParams(const ByteArray& algOID, const ByteArray& algParams, int32_t& keyLen,
                                  ByteArray& iv);

}  // namespace selvaro
