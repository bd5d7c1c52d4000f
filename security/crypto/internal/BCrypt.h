// bcrypt's expensive key schedule (EksBlowfish) and its raw 24-byte output, with the Blowfish
// block cipher beneath it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "security/base/SBTypes.h"

namespace selvaro::bcrypt {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kOutputSize = 24;
inline constexpr uint32_t kMinCost = 4;
inline constexpr uint32_t kMaxCost = 31;
// Bytes of the password (with its terminating NUL) that reach the key schedule.
inline constexpr size_t kMaxKeyBytes = 72;

// Blowfish's initial subkeys: the hexadecimal digits of pi (BlowfishTables.cpp, generated).
extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];

// Blowfish subkeys. Starts from the initial subkeys; copies are plain values.
class Blowfish {
 public:
  Blowfish();
  ~Blowfish();  // wipes the subkeys
  Blowfish(const Blowfish&) = default;
  Blowfish& operator=(const Blowfish&) = default;

  // Standard Blowfish key setup from the initial subkeys; the key bytes repeat over the 72 bytes
  // of the P-array (1 to 56 bytes are the interoperable lengths). An empty key counts as zeros.
  void SetKey(ByteSpan key);
  // Encrypts one 64-bit block given as its two big-endian halves, in place.
  void Encrypt(uint32_t& left, uint32_t& right) const;

  // One pass of the key schedule: keyWords (the cyclic key as 18 big-endian words) go into the
  // P-array, then P and the S-boxes are refilled by encrypting a chained block into which the 4
  // salt words are mixed in turn; a null saltWords mixes nothing, as plain Blowfish does.
  void ExpandKey(const uint32_t keyWords[18], const uint32_t* saltWords);

 private:
  uint32_t F(uint32_t x) const;

  uint32_t FP[18];
  uint32_t FS[4][256];
};

// The raw bcrypt output: "OrpheanBeholderScryDoubt" encrypted 64 times in ECB mode under the
// EksBlowfish schedule of 2^cost rounds over salt and password. The password is the byte string
// without its terminator; it is used with a trailing NUL and cut to kMaxKeyBytes as bcrypt
// defines. False (output untouched) when the salt is not 16 bytes, the cost lies outside 4..31
// or the password holds a NUL byte, which no terminated bcrypt password can hold.
bool Derive(ByteSpan password, ByteSpan salt, uint32_t cost, ByteArray& output);

}  // namespace selvaro::bcrypt
