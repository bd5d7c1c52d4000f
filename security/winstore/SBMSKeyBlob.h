// Key blobs of the platform's key providers: an 8-byte header (type, version, reserved, algorithm
// id) and a body whose numbers are stored least significant byte first, converted to and from
// the DER key forms the rest of the library uses. Free functions without state.
//
// Every writer takes a caller buffer with its capacity in outSize; too small a capacity (a null
// buffer with 0 included) sets outSize to the size needed and answers false.
#pragma once

#include <cstdint>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

class TElAlgorithmIdentifier;

SELVARO_DECLARE_ERROR(EElMSKeyBlobError, ERadadeRadizavoError);

inline constexpr int32_t SB_MSKEYBLOB_ERROR_UNSUPPORTED_BLOB_TYPE = 8449;
inline constexpr int32_t SB_MSKEYBLOB_ERROR_INVALID_FORMAT = 8450;
inline constexpr int32_t SB_MSKEYBLOB_ERROR_UNSUPPORTED_VERSION = 8451;
inline constexpr int32_t SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL = 8452;

inline constexpr int32_t SB_KEY_BLOB_RSA = 1;
inline constexpr int32_t SB_KEY_BLOB_DSS = 2;

// A PUBLICKEYBLOB of an RSA public key (DER SEQUENCE of modulus and exponent). blobType must be
// SB_KEY_BLOB_RSA (else outSize := 0, false); capacity needed 2 * size + 1024. False for a key
// that does not decode or whose exponent does not fit in 32 bits.
bool WriteMSPublicKeyBlob(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize, int32_t blobType);

// A DSS public-key blob from big-endian p, q, g, y; capacity needed is the sum of the sizes plus
// 1024. False when q is longer than 20 bytes or g or y longer than p once their leading zero
// bytes are dropped.
bool WriteMSDSSPublicKeyBlob(const void* p, int32_t pSize, const void* q, int32_t qSize, const void* g, int32_t gSize,
                             const void* y, int32_t ySize, void* blob, int32_t& blobSize);

// A PRIVATEKEYBLOB: blobType SB_KEY_BLOB_RSA takes a PKCS#1 RSAPrivateKey, SB_KEY_BLOB_DSS a DSA
// private key SEQUENCE {0, p, q, g, y, x}. Input of another shape: outSize := 0, false. RSA keys
// whose exponent exceeds four bytes or whose CRT parts exceed half the modulus, and DSA keys that
// do not fit the blob's fields, are refused with outSize unchanged.
bool WriteMSKeyBlob(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize, int32_t blobType);

// WriteMSKeyBlob chosen by the class of the key's algorithm identifier: any RSA identifier (the
// key, RSA with a hash, RSASSA-PSS, RSAES-OAEP) as SB_KEY_BLOB_RSA, any DSA identifier as
// SB_KEY_BLOB_DSS. A GOST R 34.10 key identifier takes the 32-byte raw private key and writes the
// 114-byte GOST blob (a capacity below 114 asks for 114), its key wrapped under this library's
// own key-encryption key; a key of another size, an identifier without the parameters the blob
// carries, any other identifier or none: outSize := 0, false.
bool WriteMSKeyBlobEx(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize,
                      const TElAlgorithmIdentifier* algorithmIdentifier);
// The same for an identifier known by its OID alone (no parameters).
bool WriteMSKeyBlobEx(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize, ByteSpan algorithmOID);

// Reads a blob; answers 0 or one of the SB_MSKEYBLOB_ERROR_ codes, with blobType := the header's
// type. Output: an RSA public key DER (the exponent INTEGER keeps the blob's four bytes), a
// PKCS#1 RSAPrivateKey, a DSA private key {0, p, q, g, y, x} for "DSS2", a DSA public key
// SEQUENCE {p, q, g, y} for "DSS1", or the body of a simple or plain-text blob (8450 when the body
// lacks its leading 4-byte field, or a plain-text key is shorter than that field says). An algorithm id
// other than RSA, DSS and GOST answers 8449. A GOST blob gives its 32-byte key (a capacity below 32
// asks for 32); 8450 for a body that is not the 106-byte layout or whose key does not unwrap.
int32_t ParseMSKeyBlob(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize, int32_t& blobType);

// The 8-byte header every blob starts with. Answers 0 with blobType and algId set, or 8450 for
// fewer than 8 bytes or a reserved field that is not 0, 8449 for a blob type other than simple
// (1), public (6), private (7) or plain-text (8), 8451 for a version other than 2 or 0x20.
int32_t ParsePublicKeyStruc(const void* buffer, int32_t size, int32_t& blobType, uint32_t& algId);

// The 12 bytes that follow an RSA blob's header: magic, bit length and public exponent, all
// little-endian. The magic must be "RSA1" in a public blob (6) and "RSA2" in a private one (7);
// otherwise, or for fewer than 12 bytes, 8450.
int32_t ParseRSAPUBKEY(const void* buffer, int32_t size, int32_t blobType, uint32_t& bitLength,
                       uint32_t& publicExponent);

// Writes those 12 bytes for blob type 6 or 7 (else 8450); a capacity below 12 sets size := 12
// and answers 8452. On success size := 12.
int32_t WriteRSAPUBKEY(int32_t blobType, uint32_t bitLength, uint32_t publicExponent, void* buffer, int32_t& size);

// The 8 bytes that follow a DSS blob's header: magic "DSS1" (isPrivate := false) or "DSS2"
// (isPrivate := true) and bit length. Any other magic, or fewer than 8 bytes: 8450.
int32_t ParseDSSPUBKEY(const void* buffer, int32_t size, uint32_t& bitLength, bool& isPrivate);

// DER SEQUENCE { INTEGER modulus, INTEGER exponent } from big-endian magnitudes. Leading zero
// bytes are kept; an INTEGER whose first byte is 0x80 or more gets a leading zero byte. An empty
// modulus or exponent: blobSize := 0, false.
bool EncodeRSAPublicKey(const void* modulus, int32_t modulusSize, const void* exponent, int32_t exponentSize,
                        void* blob, int32_t& blobSize);

}  // namespace selvaro
