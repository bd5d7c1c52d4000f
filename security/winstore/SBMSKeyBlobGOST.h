// The GOST side of the key blobs: GOST 28147-89 (RFC 5830) with the S-box of
// id-Gost28147-89-CryptoPro-A-ParamSet (RFC 4357), only as far as the CryptoPro key wrap of
// RFC 4357 needs it, and the body of a GOST R 34.10 private-key blob built around that wrap.
//
// Byte order is the one of RFC 4357: key words, block halves and MAC words are little-endian.
#pragma once

#include <array>
#include <cstdint>

#include "security/base/SBTypes.h"

namespace selvaro {

class TElAlgorithmIdentifier;

namespace gost28147 {

// Eight substitution rows; row i replaces the i-th four-bit group of the 32-bit word, counted
// from the least significant end.
using TSBox = std::array<std::array<uint8_t, 16>, 8>;

// id-Gost28147-89-CryptoPro-A-ParamSet.
extern const TSBox kCryptoProA;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kBlockSize = 8;
inline constexpr size_t kUkmSize = 8;
inline constexpr size_t kMacSize = 4;

// One block in the simple substitution mode (32 rounds).
void EncryptBlock(const TSBox& sbox, const uint8_t* key, const uint8_t* in, uint8_t* out);
void DecryptBlock(const TSBox& sbox, const uint8_t* key, const uint8_t* in, uint8_t* out);

// Cipher feedback mode; data of any length (the last block may be partial).
ByteArray EncryptCFB(const TSBox& sbox, ByteSpan key, ByteSpan iv, ByteSpan data);

// The message authentication code (imitovstavka) of data whose length is a multiple of 8, started
// from iv instead of zero (gost28147IMIT of RFC 4357): the low 32 bits of the last 16-round value.
std::array<uint8_t, kMacSize> Mac(const TSBox& sbox, ByteSpan key, ByteSpan iv, ByteSpan data);

// The CryptoPro KEK diversification of RFC 4357 (6.5): the key-encryption key for one UKM.
ByteArray DiversifyKEK(ByteSpan kek, ByteSpan ukm);

// The CryptoPro key wrap of RFC 4357 (6.3) of a 32-byte key under kek with the 8-byte ukm:
// the key encrypted under the diversified KEK in ECB, and its MAC.
void KeyWrap(ByteSpan kek, ByteSpan ukm, ByteSpan cek, ByteArray& encryptedKey, ByteArray& mac);
// The reverse; false (and cek left empty) when a size is wrong or the MAC does not match.
bool KeyUnwrap(ByteSpan kek, ByteSpan ukm, ByteSpan encryptedKey, ByteSpan mac, ByteArray& cek);

}  // namespace gost28147

// The key-encryption key under which GOST private-key blobs are wrapped, by this library alone:
// the blobs are read back only here.
extern const std::array<uint8_t, 32> kGOSTBlobKeyEncryptionKey;

// The body of a GOST private-key blob (everything after the 8-byte header): "MAG1", 20 00 00 00,
// and the 98-byte key-transport structure with a random UKM, the wrapped key, its MAC and the
// key's algorithm identifier. Answers the body's length (106), or 0 when rawKey is not 32 bytes,
// the identifier is no GOST R 34.10 key identifier, or the structure does not come to 98 bytes.
int32_t WriteCPGOSTPrivateKey(ByteSpan rawKey, const TElAlgorithmIdentifier& algorithmIdentifier, ByteArray& body);

// The blob's algorithm id for a GOST R 34.10 key identifier: 0x2E1E for 34.10-94, 0x2E23 for
// 34.10-2001, 0 for anything else.
uint32_t GOSTBlobAlgorithm(const TElAlgorithmIdentifier& algorithmIdentifier);

// The 32-byte key of a GOST blob body; false for a body of another length or layout, or one whose
// key does not unwrap.
bool ReadCPGOSTPrivateKey(ByteSpan body, ByteArray& rawKey);

}  // namespace selvaro
