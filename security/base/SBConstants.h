// Algorithm codes, the object identifiers that stand for them and the lookups between the two.
// An OID is held as the DER content octets of an OBJECT IDENTIFIER and compared byte for byte.
// Lookups never throw: an unknown OID gives 0x7FFF, an unknown code an empty array.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "security/base/SBTypes.h"

namespace selvaro {

// Ends every provider property identifier and every pseudo-identifier (the ASCII name of an
// algorithm that has no registered OID). An OID's last content byte never has the high bit set
// and no OID content is plain ASCII ending in this text, so the two never collide.
inline constexpr std::string_view SB_OID_MARKER_SUFFIX = "@selvaro";

// A read-only byte-array constant built at compile time. It converts to ByteArray (a copy) and
// to ByteSpan, and compares with both.
class SBConstArray {
 public:
  static constexpr size_t Capacity = 48;

  constexpr SBConstArray() = default;
  constexpr const uint8_t* data() const { return FData.data(); }
  constexpr size_t size() const { return FSize; }
  constexpr bool empty() const { return FSize == 0; }
  constexpr const uint8_t* begin() const { return FData.data(); }
  constexpr const uint8_t* end() const { return FData.data() + FSize; }
  constexpr uint8_t operator[](size_t i) const { return FData[i]; }
  operator ByteArray() const { return ByteArray(begin(), end()); }
  constexpr operator ByteSpan() const { return ByteSpan(data(), size()); }
  ByteArray ToArray() const { return ByteArray(begin(), end()); }

  constexpr void Append(uint8_t b) {
    if (FSize >= Capacity) throw "constant too long";  // only reachable at compile time
    FData[FSize++] = b;
  }

  friend constexpr bool operator==(const SBConstArray& a, const SBConstArray& b) {
    if (a.FSize != b.FSize) return false;
    for (size_t i = 0; i < a.FSize; ++i)
      if (a.FData[i] != b.FData[i]) return false;
    return true;
  }
  friend bool operator==(const SBConstArray& a, ByteSpan b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::array<uint8_t, Capacity> FData{};
  size_t FSize = 0;
};

// The content octets of a dotted OID, at compile time (a malformed text fails to compile).
consteval SBConstArray MakeOid(std::string_view dotted) {
  uint64_t arcs[32] = {};
  size_t n = 0;
  uint64_t cur = 0;
  bool digit = false;
  for (char c : dotted) {
    if (c == '.') {
      if (!digit || n >= 32) throw "malformed OID";
      arcs[n++] = cur;
      cur = 0;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<uint64_t>(c - '0');
      digit = true;
    } else {
      throw "malformed OID";
    }
  }
  if (!digit || n >= 32) throw "malformed OID";
  arcs[n++] = cur;
  if (n < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) throw "malformed OID";
  SBConstArray r;
  auto put = [&r](uint64_t v) {
    uint8_t groups[10] = {};
    int k = 0;
    do {
      groups[k++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (k > 1) r.Append(static_cast<uint8_t>(groups[--k] | 0x80));
    r.Append(groups[0]);
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < n; ++i) put(arcs[i]);
  return r;
}

consteval SBConstArray MakeConstBytes(std::string_view text) {
  SBConstArray r;
  for (char c : text) r.Append(static_cast<uint8_t>(c));
  return r;
}

// A pseudo-identifier: the name's ASCII text followed by the marker suffix.
consteval SBConstArray MakePseudoOid(std::string_view name) {
  SBConstArray r;
  for (char c : name) r.Append(static_cast<uint8_t>(c));
  for (char c : SB_OID_MARKER_SUFFIX) r.Append(static_cast<uint8_t>(c));
  return r;
}

// Line breaks and markers.
inline constexpr SBConstArray LFByteArray = MakeConstBytes("\n");
inline constexpr SBConstArray CRByteArray = MakeConstBytes("\r");
inline constexpr SBConstArray CRLFByteArray = MakeConstBytes("\r\n");
inline constexpr SBConstArray FiveDashesByteArray = MakeConstBytes("-----");
inline constexpr SBConstArray UTF8BOMByteArray = MakeConstBytes("\xEF\xBB\xBF");

// The private enterprise arc 1.3.6.1.4.1.34850 holds the algorithms that have no public OID.

// Signature and public-key algorithms

inline constexpr SBConstArray SB_OID_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.1");
inline constexpr SBConstArray SB_OID_EA_RSA = MakeOid("2.5.8.1.1");
inline constexpr SBConstArray SB_OID_MD2_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.2");
inline constexpr SBConstArray SB_OID_MD5_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.4");
inline constexpr SBConstArray SB_OID_SHA1_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.5");
inline constexpr SBConstArray SB_OID_SHA1_RSAENCRYPTION2 = MakeOid("1.3.14.3.2.29");
inline constexpr SBConstArray SB_OID_SHA224_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.14");
inline constexpr SBConstArray SB_OID_SHA256_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.11");
inline constexpr SBConstArray SB_OID_SHA384_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.12");
inline constexpr SBConstArray SB_OID_SHA512_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.13");
inline constexpr SBConstArray SB_OID_RSAPSS = MakeOid("1.2.840.113549.1.1.10");
inline constexpr SBConstArray SB_OID_RSAOAEP = MakeOid("1.2.840.113549.1.1.7");
inline constexpr SBConstArray SB_OID_RIPEMD160_RSAENCRYPTION = MakeOid("1.3.36.3.3.1.2");
inline constexpr SBConstArray SB_OID_RSASIGNATUREWITHRIPEMD160 = MakeOid("1.3.36.3.4.3.2.2");
inline constexpr SBConstArray SB_OID_WHIRLPOOL_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.1");
inline constexpr SBConstArray SB_OID_DSA = MakeOid("1.2.840.10040.4.1");
inline constexpr SBConstArray SB_OID_DSA_ALT = MakeOid("1.3.14.3.2.12");
inline constexpr SBConstArray SB_OID_DSA_SHA1 = MakeOid("1.2.840.10040.4.3");
inline constexpr SBConstArray SB_OID_DSA_SHA1_ALT = MakeOid("1.3.14.3.2.13");
inline constexpr SBConstArray SB_OID_DSA_SHA224 = MakeOid("2.16.840.1.101.3.4.3.1");
inline constexpr SBConstArray SB_OID_DSA_SHA256 = MakeOid("2.16.840.1.101.3.4.3.2");
inline constexpr SBConstArray SB_OID_DH = MakeOid("1.2.840.10046.2.1");
inline constexpr SBConstArray SB_OID_ELGAMAL = MakeOid("1.3.14.7.2.1.1");
inline constexpr SBConstArray SB_OID_EC_KEY = MakeOid("1.2.840.10045.2.1");
inline constexpr SBConstArray SB_OID_ECDSA_SHA1 = MakeOid("1.2.840.10045.4.1");
inline constexpr SBConstArray SB_OID_ECDSA_RECOMMENDED = MakeOid("1.2.840.10045.4.2");
inline constexpr SBConstArray SB_OID_ECDSA_SPECIFIED = MakeOid("1.2.840.10045.4.3");
inline constexpr SBConstArray SB_OID_ECDSA_SHA224 = MakeOid("1.2.840.10045.4.3.1");
inline constexpr SBConstArray SB_OID_ECDSA_SHA256 = MakeOid("1.2.840.10045.4.3.2");
inline constexpr SBConstArray SB_OID_ECDSA_SHA384 = MakeOid("1.2.840.10045.4.3.3");
inline constexpr SBConstArray SB_OID_ECDSA_SHA512 = MakeOid("1.2.840.10045.4.3.4");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA1 = MakeOid("0.4.0.127.0.7.1.1.4.1.1");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA224 = MakeOid("0.4.0.127.0.7.1.1.4.1.2");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA256 = MakeOid("0.4.0.127.0.7.1.1.4.1.3");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA384 = MakeOid("0.4.0.127.0.7.1.1.4.1.4");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA512 = MakeOid("0.4.0.127.0.7.1.1.4.1.5");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_RIPEMD160 = MakeOid("0.4.0.127.0.7.1.1.4.1.6");
inline constexpr SBConstArray SB_OID_GOST_R3410_1994 = MakeOid("1.2.643.2.2.20");
inline constexpr SBConstArray SB_OID_GOST_R3410_2001 = MakeOid("1.2.643.2.2.19");
inline constexpr SBConstArray SB_OID_GOST_R3411_WITH_GOST3410_1994 = MakeOid("1.2.643.2.2.4");
inline constexpr SBConstArray SB_OID_GOST_R3411_WITH_GOST3410_2001 = MakeOid("1.2.643.2.2.3");
inline constexpr SBConstArray SB_OID_DSA_SHA3_224 = MakeOid("1.3.6.1.4.1.34850.2.2.3.1");
inline constexpr SBConstArray SB_OID_DSA_SHA3_256 = MakeOid("1.3.6.1.4.1.34850.2.2.3.2");
inline constexpr SBConstArray SB_OID_SHA3_224_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.3.3");
inline constexpr SBConstArray SB_OID_SHA3_256_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.3.4");
inline constexpr SBConstArray SB_OID_SHA3_384_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.3.5");
inline constexpr SBConstArray SB_OID_SHA3_512_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.3.6");
inline constexpr SBConstArray SB_OID_ECDSA_SHA3_224 = MakeOid("1.3.6.1.4.1.34850.2.2.3.7");
inline constexpr SBConstArray SB_OID_ECDSA_SHA3_256 = MakeOid("1.3.6.1.4.1.34850.2.2.3.8");
inline constexpr SBConstArray SB_OID_ECDSA_SHA3_384 = MakeOid("1.3.6.1.4.1.34850.2.2.3.9");
inline constexpr SBConstArray SB_OID_ECDSA_SHA3_512 = MakeOid("1.3.6.1.4.1.34850.2.2.3.10");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA3_224 = MakeOid("1.3.6.1.4.1.34850.2.2.3.11");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA3_256 = MakeOid("1.3.6.1.4.1.34850.2.2.3.12");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA3_384 = MakeOid("1.3.6.1.4.1.34850.2.2.3.13");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA3_512 = MakeOid("1.3.6.1.4.1.34850.2.2.3.14");
inline constexpr SBConstArray SB_OID_DSA_BLAKE2S_224 = MakeOid("1.3.6.1.4.1.34850.2.2.4.1");
inline constexpr SBConstArray SB_OID_DSA_BLAKE2S_256 = MakeOid("1.3.6.1.4.1.34850.2.2.4.2");
inline constexpr SBConstArray SB_OID_BLAKE2S_128_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.4.3");
inline constexpr SBConstArray SB_OID_BLAKE2S_160_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.4.4");
inline constexpr SBConstArray SB_OID_BLAKE2S_224_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.4.5");
inline constexpr SBConstArray SB_OID_BLAKE2S_256_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.4.6");
inline constexpr SBConstArray SB_OID_BLAKE2B_160_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.4.7");
inline constexpr SBConstArray SB_OID_BLAKE2B_256_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.4.8");
inline constexpr SBConstArray SB_OID_BLAKE2B_384_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.4.9");
inline constexpr SBConstArray SB_OID_BLAKE2B_512_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.4.10");
inline constexpr SBConstArray SB_OID_ECDSA_BLAKE2S_128 = MakeOid("1.3.6.1.4.1.34850.2.2.4.11");
inline constexpr SBConstArray SB_OID_ECDSA_BLAKE2S_160 = MakeOid("1.3.6.1.4.1.34850.2.2.4.12");
inline constexpr SBConstArray SB_OID_ECDSA_BLAKE2S_224 = MakeOid("1.3.6.1.4.1.34850.2.2.4.13");
inline constexpr SBConstArray SB_OID_ECDSA_BLAKE2S_256 = MakeOid("1.3.6.1.4.1.34850.2.2.4.14");
inline constexpr SBConstArray SB_OID_ECDSA_BLAKE2B_160 = MakeOid("1.3.6.1.4.1.34850.2.2.4.15");
inline constexpr SBConstArray SB_OID_ECDSA_BLAKE2B_256 = MakeOid("1.3.6.1.4.1.34850.2.2.4.16");
inline constexpr SBConstArray SB_OID_ECDSA_BLAKE2B_384 = MakeOid("1.3.6.1.4.1.34850.2.2.4.17");
inline constexpr SBConstArray SB_OID_ECDSA_BLAKE2B_512 = MakeOid("1.3.6.1.4.1.34850.2.2.4.18");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_BLAKE2S_128 = MakeOid("1.3.6.1.4.1.34850.2.2.4.19");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_BLAKE2S_160 = MakeOid("1.3.6.1.4.1.34850.2.2.4.20");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_BLAKE2S_224 = MakeOid("1.3.6.1.4.1.34850.2.2.4.21");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_BLAKE2S_256 = MakeOid("1.3.6.1.4.1.34850.2.2.4.22");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_BLAKE2B_160 = MakeOid("1.3.6.1.4.1.34850.2.2.4.23");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_BLAKE2B_256 = MakeOid("1.3.6.1.4.1.34850.2.2.4.24");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_BLAKE2B_384 = MakeOid("1.3.6.1.4.1.34850.2.2.4.25");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_BLAKE2B_512 = MakeOid("1.3.6.1.4.1.34850.2.2.4.26");

// Symmetric ciphers

inline constexpr SBConstArray SB_OID_RC4 = MakeOid("1.2.840.113549.3.4");
inline constexpr SBConstArray SB_OID_DES_CBC = MakeOid("1.3.14.3.2.7");
inline constexpr SBConstArray SB_OID_3DES_CBC = MakeOid("1.2.840.113549.3.7");
inline constexpr SBConstArray SB_OID_RC2_CBC = MakeOid("1.2.840.113549.3.2");
inline constexpr SBConstArray SB_OID_AES128_CBC = MakeOid("2.16.840.1.101.3.4.1.2");
inline constexpr SBConstArray SB_OID_AES192_CBC = MakeOid("2.16.840.1.101.3.4.1.22");
inline constexpr SBConstArray SB_OID_AES256_CBC = MakeOid("2.16.840.1.101.3.4.1.42");
inline constexpr SBConstArray SB_OID_IDENTITY = MakeOid("1.3.6.1.4.1.34850.2.3.1");
inline constexpr SBConstArray SB_OID_BLOWFISH_CBC = MakeOid("1.3.6.1.4.1.3029.1.1.2");
inline constexpr SBConstArray SB_OID_CAST5_CBC = MakeOid("1.2.840.113533.7.66.10");
inline constexpr SBConstArray SB_OID_TWOFISH128 = MakeOid("1.3.6.1.4.1.34850.2.3.5");
inline constexpr SBConstArray SB_OID_TWOFISH192 = MakeOid("1.3.6.1.4.1.34850.2.3.7");
inline constexpr SBConstArray SB_OID_TWOFISH256 = MakeOid("1.3.6.1.4.1.34850.2.3.6");
inline constexpr SBConstArray SB_OID_CAMELLIA128_CBC = MakeOid("1.2.392.200011.61.1.1.1.2");
inline constexpr SBConstArray SB_OID_CAMELLIA192_CBC = MakeOid("1.2.392.200011.61.1.1.1.3");
inline constexpr SBConstArray SB_OID_CAMELLIA256_CBC = MakeOid("1.2.392.200011.61.1.1.1.4");
inline constexpr SBConstArray SB_OID_SERPENT128_CBC = MakeOid("1.3.6.1.4.1.11591.13.2.2");
inline constexpr SBConstArray SB_OID_SERPENT192_CBC = MakeOid("1.3.6.1.4.1.11591.13.2.22");
inline constexpr SBConstArray SB_OID_SERPENT256_CBC = MakeOid("1.3.6.1.4.1.11591.13.2.42");
inline constexpr SBConstArray SB_OID_SEED = MakeOid("1.2.410.200004.1.4");
inline constexpr SBConstArray SB_OID_RABBIT = MakeConstBytes(std::string_view("\0", 1));  // no identifier at all
inline constexpr SBConstArray SB_OID_SYMMETRIC_GENERIC = MakeOid("1.3.6.1.4.1.34850.2.3.10");
inline constexpr SBConstArray SB_OID_GOST_28147_1989 = MakeOid("1.2.643.2.2.21");
inline constexpr SBConstArray SB_OID_CHACHA20 = MakeOid("1.3.6.1.4.1.34850.2.3.8");

// Hash algorithms

inline constexpr SBConstArray SB_OID_SHA1 = MakeOid("1.3.14.3.2.26");
inline constexpr SBConstArray SB_OID_MD5 = MakeOid("1.2.840.113549.2.5");
inline constexpr SBConstArray SB_OID_MD2 = MakeOid("1.2.840.113549.2.2");
inline constexpr SBConstArray SB_OID_MD4 = MakeOid("1.2.840.113549.2.4");
inline constexpr SBConstArray SB_OID_SHA256 = MakeOid("2.16.840.1.101.3.4.2.1");
inline constexpr SBConstArray SB_OID_SHA384 = MakeOid("2.16.840.1.101.3.4.2.2");
inline constexpr SBConstArray SB_OID_SHA512 = MakeOid("2.16.840.1.101.3.4.2.3");
inline constexpr SBConstArray SB_OID_SHA224 = MakeOid("2.16.840.1.101.3.4.2.4");
inline constexpr SBConstArray SB_OID_RIPEMD160 = MakeOid("1.3.36.3.2.1");
inline constexpr SBConstArray SB_OID_SSL3 = MakePseudoOid("ssl-hash");
inline constexpr SBConstArray SB_OID_GOST_R3411_1994 = MakeOid("1.2.643.2.2.9");
inline constexpr SBConstArray SB_OID_WHIRLPOOL = MakeOid("1.0.10118.3.0.55");
inline constexpr SBConstArray SB_OID_POLY1305 = MakeOid("1.3.6.1.4.1.34850.2.4.1");
inline constexpr SBConstArray SB_OID_SHA3_224 = MakeOid("2.16.840.1.101.3.4.2.7");
inline constexpr SBConstArray SB_OID_SHA3_256 = MakeOid("2.16.840.1.101.3.4.2.8");
inline constexpr SBConstArray SB_OID_SHA3_384 = MakeOid("2.16.840.1.101.3.4.2.9");
inline constexpr SBConstArray SB_OID_SHA3_512 = MakeOid("2.16.840.1.101.3.4.2.10");
inline constexpr SBConstArray SB_OID_BLAKE2S_128 = MakeOid("1.3.6.1.4.1.1722.12.2.2.4");
inline constexpr SBConstArray SB_OID_BLAKE2S_160 = MakeOid("1.3.6.1.4.1.1722.12.2.2.5");
inline constexpr SBConstArray SB_OID_BLAKE2S_224 = MakeOid("1.3.6.1.4.1.1722.12.2.2.7");
inline constexpr SBConstArray SB_OID_BLAKE2S_256 = MakeOid("1.3.6.1.4.1.1722.12.2.2.8");
inline constexpr SBConstArray SB_OID_BLAKE2B_160 = MakeOid("1.3.6.1.4.1.1722.12.2.1.5");
inline constexpr SBConstArray SB_OID_BLAKE2B_256 = MakeOid("1.3.6.1.4.1.1722.12.2.1.8");
inline constexpr SBConstArray SB_OID_BLAKE2B_384 = MakeOid("1.3.6.1.4.1.1722.12.2.1.12");
inline constexpr SBConstArray SB_OID_BLAKE2B_512 = MakeOid("1.3.6.1.4.1.1722.12.2.1.16");

// Password-based schemes

inline constexpr SBConstArray SB_OID_PBE_SHA1_RC4_128 = MakeOid("1.2.840.113549.1.12.1.1");
inline constexpr SBConstArray SB_OID_PBE_SHA1_RC4_40 = MakeOid("1.2.840.113549.1.12.1.2");
inline constexpr SBConstArray SB_OID_PBE_SHA1_3DES = MakeOid("1.2.840.113549.1.12.1.3");
inline constexpr SBConstArray SB_OID_PBE_SHA1_RC2_128 = MakeOid("1.2.840.113549.1.12.1.5");
inline constexpr SBConstArray SB_OID_PBE_SHA1_RC2_40 = MakeOid("1.2.840.113549.1.12.1.6");
inline constexpr SBConstArray SB_OID_PBE_MD2_DES = MakeOid("1.2.840.113549.1.5.1");
inline constexpr SBConstArray SB_OID_PBE_MD2_RC2 = MakeOid("1.2.840.113549.1.5.4");
inline constexpr SBConstArray SB_OID_PBE_MD5_DES = MakeOid("1.2.840.113549.1.5.3");
inline constexpr SBConstArray SB_OID_PBE_MD5_RC2 = MakeOid("1.2.840.113549.1.5.6");
inline constexpr SBConstArray SB_OID_PBE_SHA1_DES = MakeOid("1.2.840.113549.1.5.10");
inline constexpr SBConstArray SB_OID_PBE_SHA1_RC2 = MakeOid("1.2.840.113549.1.5.11");
inline constexpr SBConstArray SB_OID_PBES2 = MakeOid("1.2.840.113549.1.5.13");
inline constexpr SBConstArray SB_OID_PBKDF2 = MakeOid("1.2.840.113549.1.5.12");
inline constexpr SBConstArray SB_OID_PBMAC1 = MakeOid("1.2.840.113549.1.5.14");

// MAC algorithms

inline constexpr SBConstArray SB_OID_HMACSHA1 = MakeOid("1.3.6.1.5.5.8.1.2");
inline constexpr SBConstArray SB_OID_HMACSHA1_PKCS = MakeOid("1.2.840.113549.2.7");
inline constexpr SBConstArray SB_OID_HMACSHA224 = MakeOid("1.3.6.1.5.5.8.1.8");
inline constexpr SBConstArray SB_OID_HMACSHA256 = MakeOid("1.3.6.1.5.5.8.1.9");
inline constexpr SBConstArray SB_OID_HMACSHA384 = MakeOid("1.3.6.1.5.5.8.1.10");
inline constexpr SBConstArray SB_OID_HMACSHA512 = MakeOid("1.3.6.1.5.5.8.1.11");
inline constexpr SBConstArray SB_OID_HMACMD5 = MakeOid("1.3.6.1.5.5.8.1.1");
inline constexpr SBConstArray SB_OID_UMAC32 = MakePseudoOid("umac32");
inline constexpr SBConstArray SB_OID_UMAC64 = MakePseudoOid("umac64");
inline constexpr SBConstArray SB_OID_UMAC96 = MakePseudoOid("umac96");
inline constexpr SBConstArray SB_OID_UMAC128 = MakePseudoOid("umac128");
inline constexpr SBConstArray SB_OID_GOST_28147_1989_MAC = MakeOid("1.2.643.2.2.22");
inline constexpr SBConstArray SB_OID_HMACSHA3_224 = MakeOid("1.3.6.1.4.1.34850.2.5.1.1");
inline constexpr SBConstArray SB_OID_HMACSHA3_256 = MakeOid("1.3.6.1.4.1.34850.2.5.1.2");
inline constexpr SBConstArray SB_OID_HMACSHA3_384 = MakeOid("1.3.6.1.4.1.34850.2.5.1.3");
inline constexpr SBConstArray SB_OID_HMACSHA3_512 = MakeOid("1.3.6.1.4.1.34850.2.5.1.4");
inline constexpr SBConstArray SB_OID_HMAC_BLAKE2S_128 = MakeOid("1.3.6.1.4.1.1722.12.3.2.4");
inline constexpr SBConstArray SB_OID_HMAC_BLAKE2S_160 = MakeOid("1.3.6.1.4.1.1722.12.3.2.5");
inline constexpr SBConstArray SB_OID_HMAC_BLAKE2S_224 = MakeOid("1.3.6.1.4.1.1722.12.3.2.7");
inline constexpr SBConstArray SB_OID_HMAC_BLAKE2S_256 = MakeOid("1.3.6.1.4.1.1722.12.3.2.8");
inline constexpr SBConstArray SB_OID_HMAC_BLAKE2B_160 = MakeOid("1.3.6.1.4.1.1722.12.3.1.5");
inline constexpr SBConstArray SB_OID_HMAC_BLAKE2B_256 = MakeOid("1.3.6.1.4.1.1722.12.3.1.8");
inline constexpr SBConstArray SB_OID_HMAC_BLAKE2B_384 = MakeOid("1.3.6.1.4.1.1722.12.3.1.12");
inline constexpr SBConstArray SB_OID_HMAC_BLAKE2B_512 = MakeOid("1.3.6.1.4.1.1722.12.3.1.16");

// AEAD ciphers

inline constexpr SBConstArray SB_OID_CHACHA20_POLY1305 = MakeOid("1.2.840.113549.1.9.16.3.18");
inline constexpr SBConstArray SB_OID_AES128_GCM = MakeOid("2.16.840.1.101.3.4.1.6");
inline constexpr SBConstArray SB_OID_AES192_GCM = MakeOid("2.16.840.1.101.3.4.1.26");
inline constexpr SBConstArray SB_OID_AES256_GCM = MakeOid("2.16.840.1.101.3.4.1.46");
inline constexpr SBConstArray SB_OID_AES128_CCM = MakeOid("2.16.840.1.101.3.4.1.7");
inline constexpr SBConstArray SB_OID_AES192_CCM = MakeOid("2.16.840.1.101.3.4.1.27");
inline constexpr SBConstArray SB_OID_AES256_CCM = MakeOid("2.16.840.1.101.3.4.1.47");

// Mask generation

inline constexpr SBConstArray SB_OID_MGF1 = MakeOid("1.2.840.113549.1.1.8");
inline constexpr SBConstArray SB_OID_MGF1_SHA1 = MakePseudoOid("mgf1-sha1");
inline constexpr SBConstArray SB_OID_MGF1_SHA224 = MakePseudoOid("mgf1-sha224");
inline constexpr SBConstArray SB_OID_MGF1_SHA256 = MakePseudoOid("mgf1-sha256");
inline constexpr SBConstArray SB_OID_MGF1_SHA384 = MakePseudoOid("mgf1-sha384");
inline constexpr SBConstArray SB_OID_MGF1_SHA512 = MakePseudoOid("mgf1-sha512");
inline constexpr SBConstArray SB_OID_MGF1_RIPEMD160 = MakePseudoOid("mgf1-ripemd160");
inline constexpr SBConstArray SB_OID_MGF1_WHIRLPOOL = MakePseudoOid("mgf1-whirlpool");

// Extended key usage purposes and policy qualifiers

inline constexpr SBConstArray SB_OID_SERVER_AUTH = MakeOid("1.3.6.1.5.5.7.3.1");
inline constexpr SBConstArray SB_OID_CLIENT_AUTH = MakeOid("1.3.6.1.5.5.7.3.2");
inline constexpr SBConstArray SB_OID_CODE_SIGNING = MakeOid("1.3.6.1.5.5.7.3.3");
inline constexpr SBConstArray SB_OID_EMAIL_PROT = MakeOid("1.3.6.1.5.5.7.3.4");
inline constexpr SBConstArray SB_OID_TIME_STAMPING = MakeOid("1.3.6.1.5.5.7.3.8");
inline constexpr SBConstArray SB_OID_OCSP_SIGNING = MakeOid("1.3.6.1.5.5.7.3.9");
inline constexpr SBConstArray SB_OID_SMART_CARD_LOGON{};  // declared without a value
inline constexpr SBConstArray SB_OID_KEY_PURPOSE_CLIENT_AUTH{};  // declared without a value
inline constexpr SBConstArray SB_OID_KEY_PURPOSE_KDC{};  // declared without a value
inline constexpr SBConstArray SB_OID_QT_CPS = MakeOid("1.3.6.1.5.5.7.2.1");
inline constexpr SBConstArray SB_OID_QT_UNOTICE = MakeOid("1.3.6.1.5.5.7.2.2");

// Elliptic-curve field types

inline constexpr SBConstArray SB_OID_FLD_CUSTOM = MakePseudoOid("fld-custom");
inline constexpr SBConstArray SB_OID_FLD_TYPE_FP = MakeOid("1.2.840.10045.1.1");
inline constexpr SBConstArray SB_OID_FLD_TYPE_F2M = MakeOid("1.2.840.10045.1.2");
inline constexpr SBConstArray SB_OID_EC_CUSTOM = MakePseudoOid("ec-custom");

// X.500 attribute types

inline constexpr SBConstArray SB_CERT_OID_COMMON_NAME = MakeOid("2.5.4.3");
inline constexpr SBConstArray SB_CERT_OID_SURNAME = MakeOid("2.5.4.4");
inline constexpr SBConstArray SB_CERT_OID_SERIAL_NUMBER = MakeOid("2.5.4.5");
inline constexpr SBConstArray SB_CERT_OID_COUNTRY = MakeOid("2.5.4.6");
inline constexpr SBConstArray SB_CERT_OID_LOCALITY = MakeOid("2.5.4.7");
inline constexpr SBConstArray SB_CERT_OID_STATE_OR_PROVINCE = MakeOid("2.5.4.8");
inline constexpr SBConstArray SB_CERT_OID_STREET_ADDRESS = MakeOid("2.5.4.9");
inline constexpr SBConstArray SB_CERT_OID_ORGANIZATION = MakeOid("2.5.4.10");
inline constexpr SBConstArray SB_CERT_OID_ORGANIZATION_UNIT = MakeOid("2.5.4.11");
inline constexpr SBConstArray SB_CERT_OID_TITLE = MakeOid("2.5.4.12");
inline constexpr SBConstArray SB_CERT_OID_NAME = MakeOid("2.5.4.41");
inline constexpr SBConstArray SB_CERT_OID_GIVEN_NAME = MakeOid("2.5.4.42");
inline constexpr SBConstArray SB_CERT_OID_INITIALS = MakeOid("2.5.4.43");
inline constexpr SBConstArray SB_CERT_OID_EMAIL = MakeOid("1.2.840.113549.1.9.1");
inline constexpr SBConstArray SB_CERT_OID_PERMANENT_IDENTIFIER = MakeOid("1.3.6.1.5.5.7.8.3");
inline constexpr SBConstArray SB_CERT_OID_USER_ID = MakeOid("0.9.2342.19200300.100.1.1");
inline constexpr SBConstArray SB_CERT_OID_DOMAIN_COMPONENT = MakeOid("0.9.2342.19200300.100.1.25");

// The unknown algorithm code, and the second spelling that normalisation turns into it.
inline constexpr int32_t SB_ALGORITHM_UNKNOWN = 0x7FFF;

// --- Lookups (pure functions) ---
// Over every family; with normalize the result goes through NormalizeAlgorithmConstant.
int32_t GetAlgorithmByOID(ByteSpan oid, bool normalize = false);
ByteArray GetOIDByAlgorithm(int32_t alg);
int32_t GetPKAlgorithmByOID(ByteSpan oid);
ByteArray GetOIDByPKAlgorithm(int32_t alg);
int32_t GetSigAlgorithmByOID(ByteSpan oid);
ByteArray GetOIDBySigAlgorithm(int32_t alg);
int32_t GetHashAlgorithmByOID(ByteSpan oid);
ByteArray GetOIDByHashAlgorithm(int32_t alg);
int32_t GetPBEAlgorithmByOID(ByteSpan oid);
ByteArray GetOIDByPBEAlgorithm(int32_t alg);
int32_t GetHashAlgorithmBySigAlgorithm(int32_t sigAlg);
int32_t GetHMACAlgorithmByHashAlgorithm(int32_t hashAlg);
int32_t GetHashAlgorithmByHMACAlgorithm(int32_t macAlg);
int32_t GetSigAlgorithmByHashAlgorithm(int32_t baseAlg, int32_t hashAlg);
int32_t NormalizeAlgorithmConstant(int32_t alg);
// Class tests on (alg AND 0x7FFFFF00).
bool IsSymmetricKeyAlgorithm(int32_t alg);
bool IsHashAlgorithm(int32_t alg);
bool IsMACAlgorithm(int32_t alg);
bool IsPublicKeyAlgorithm(int32_t alg);
int32_t MGF1AlgorithmByHash(int32_t hashAlg);
int32_t HashAlgorithmByMGF1(int32_t mgfAlg);

}  // namespace selvaro
