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
  // Storage is fixed because a compile-time constant cannot keep heap memory. The longest
  // constants here take 22 bytes: "mgf1-ripemd160" and "mgf1-whirlpool", 14 characters each, plus
  // the 8 of the marker suffix.
  static constexpr size_t Capacity = 48;

  // Starts empty; the Make functions below fill such an object through Append and return it. Since
  // the named constants are constexpr, they are ready before any run-time initialisation, so other
  // static objects may use them.
  constexpr SBConstArray() = default;
  // Points into the object itself, so it is valid as long as the object is, which for the named
  // constants is the whole run.
  constexpr const uint8_t* data() const { return FData.data(); }
  constexpr size_t size() const { return FSize; }
  constexpr bool empty() const { return FSize == 0; }
  constexpr const uint8_t* begin() const { return FData.data(); }
  constexpr const uint8_t* end() const { return FData.data() + FSize; }
  // The index is not compared with size(); callers keep it below that. Positions between size()
  // and Capacity hold the zero fill and are not part of the value.
  constexpr uint8_t operator[](size_t i) const { return FData[i]; }
  // Implicit, so a constant can be given where a ByteArray is expected, at the price of a new
  // array for each conversion.
  operator ByteArray() const { return ByteArray(begin(), end()); }
  // Built from the object's own pointer and length, so only the bytes in use are covered, not the
  // fill behind them.
  constexpr operator ByteSpan() const { return ByteSpan(data(), size()); }
  // The same copy as the conversion operator under a name, for code that holds a pointer to a
  // constant, as Produce does.
  ByteArray ToArray() const { return ByteArray(begin(), end()); }

  // Adds one byte at the end. The limit is tested before the write, so the 49th byte stops the
  // build with a throw instead of running past the storage.
  constexpr void Append(uint8_t b) {
    if (FSize >= Capacity) throw "constant too long";  // only reachable at compile time
    FData[FSize++] = b;
  }

  // Lengths are compared first, so an OID never equals a longer one that begins with it:
  // SB_OID_ECDSA_SPECIFIED has 7 bytes and SB_OID_ECDSA_SHA224 has the same 7 followed by 01.
  friend constexpr bool operator==(const SBConstArray& a, const SBConstArray& b) {
    if (a.FSize != b.FSize) return false;
    for (size_t i = 0; i < a.FSize; ++i)
      if (a.FData[i] != b.FData[i]) return false;
    return true;
  }
  // The comparison behind the OID lookups, where the right side comes from the caller. The size
  // test has to come first because std::equal is given no end for b and reads a.size() bytes from
  // it.
  friend bool operator==(const SBConstArray& a, ByteSpan b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // Zero-filled from the start, as a constexpr object must have every element initialised even
  // where the value is shorter.
  std::array<uint8_t, Capacity> FData{};
  // The number of bytes in use, never above Capacity, because Append is the one place that raises
  // it.
  size_t FSize = 0;
};

// The content octets of a dotted OID, at compile time (a malformed text fails to compile).
consteval SBConstArray MakeOid(std::string_view dotted) {
  // Room for 32 arcs. They are gathered before any output because the first two share one encoded
  // number.
  uint64_t arcs[32] = {};
  size_t n = 0;
  uint64_t cur = 0;
  // True once the current arc has a digit. It tells an arc of 0 from a missing one, which cur
  // alone cannot do since both leave it at 0.
  bool digit = false;
  for (char c : dotted) {
    if (c == '.') {
      // Refuses a leading dot and two dots in a row, and keeps n inside the array before the store
      // below.
      if (!digit || n >= 32) throw "malformed OID";
      arcs[n++] = cur;
      cur = 0;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      // Decimal accumulation: the text "840" takes cur through 8 and 84 to 840.
      cur = cur * 10 + static_cast<uint64_t>(c - '0');
      digit = true;
    } else {
      // Anything but digits and dots, a space included, ends the evaluation. In a consteval
      // function a throw that is reached is a compile error, not an exception.
      throw "malformed OID";
    }
  }
  // The last arc has no dot after it, so it is checked and stored here. A text that is empty or
  // ends in a dot fails because digit is false.
  if (!digit || n >= 32) throw "malformed OID";
  arcs[n++] = cur;
  // The top arc can only be 0, 1 or 2, and under 0 and 1 the second arc stops at 39. Without that
  // limit the joint number would be ambiguous: 0.40 and 1.0 would both encode as 40.
  if (n < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) throw "malformed OID";
  SBConstArray r;
  // Writes one number in base 128, highest group first, with the high bit set on each byte but the
  // last. For 113549 the groups are 6, 119 and 13, which come out as 86 F7 0D.
  auto put = [&r](uint64_t v) {
    // Ten groups of 7 bits hold 70 bits, enough for any 64-bit value.
    uint8_t groups[10] = {};
    int k = 0;
    // The body runs at least once, so an arc of 0 still yields the byte 00, as in 2.5.4.0.
    do {
      // Groups are collected lowest first, the reverse of the order in which they are written.
      groups[k++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (k > 1) r.Append(static_cast<uint8_t>(groups[--k] | 0x80));
    // The lowest group goes last without the high bit, which marks the end of the number.
    r.Append(groups[0]);
  };
  // The first two arcs share one number: 1.2 gives 42 (2A), 1.3 gives 43 (2B) and 2.5 gives 85
  // (55). Under 2 the second arc may be large, so the sum goes through put like any other number.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < n; ++i) put(arcs[i]);
  return r;
}

// Takes the text byte by byte with nothing added. The cast keeps values above 7F intact, such as
// EF in the UTF-8 mark, where char is signed. A plain literal ends at its first zero byte, so a
// text that contains one must come as a string_view with an explicit length.
consteval SBConstArray MakeConstBytes(std::string_view text) {
  SBConstArray r;
  for (char c : text) r.Append(static_cast<uint8_t>(c));
  return r;
}

// A pseudo-identifier: the name's ASCII text followed by the marker suffix.
consteval SBConstArray MakePseudoOid(std::string_view name) {
  // Both parts go through Append, so the name may have at most 40 characters beside the 8 of the
  // suffix. "umac32" gives 14 bytes.
  SBConstArray r;
  for (char c : name) r.Append(static_cast<uint8_t>(c));
  for (char c : SB_OID_MARKER_SUFFIX) r.Append(static_cast<uint8_t>(c));
  return r;
}

// Line breaks and markers.
inline constexpr SBConstArray LFByteArray = MakeConstBytes("\n");
inline constexpr SBConstArray CRByteArray = MakeConstBytes("\r");
// The bytes 0D 0A, the line end of MIME and HTTP.
inline constexpr SBConstArray CRLFByteArray = MakeConstBytes("\r\n");
inline constexpr SBConstArray FiveDashesByteArray = MakeConstBytes("-----");
// U+FEFF encoded in UTF-8. It says nothing about byte order there and only marks the text as
// UTF-8.
inline constexpr SBConstArray UTF8BOMByteArray = MakeConstBytes("\xEF\xBB\xBF");
inline constexpr SBConstArray SpaceByteArray = MakeConstBytes(" ");
inline constexpr SBConstArray CommaByteArray = MakeConstBytes(",");
inline constexpr SBConstArray SlashByteArray = MakeConstBytes("/");
inline constexpr SBConstArray ColonByteArray = MakeConstBytes(":");
inline constexpr SBConstArray EqualCharByteArray = MakeConstBytes("=");
inline constexpr SBConstArray DashByteArray = MakeConstBytes("-");
inline constexpr SBConstArray TwoDashesByteArray = MakeConstBytes("--");
inline constexpr SBConstArray LFLFByteArray = MakeConstBytes("\n\n");
// A line end followed by an empty line, which in MIME and HTTP separates the header fields from
// the body.
inline constexpr SBConstArray CRLFCRLFByteArray = MakeConstBytes("\r\n\r\n");
// CR CR LF is what a CRLF turns into when its LF is expanded to CRLF once more by a text-mode
// conversion.
inline constexpr SBConstArray CRCRLFByteArray = MakeConstBytes("\r\r\n");
// A line break followed by a tab or, in the next constant, by a space is how a long MIME header
// field continues on the following line.
inline constexpr SBConstArray CRLFTABByteArray = MakeConstBytes("\r\n\t");
inline constexpr SBConstArray CRLFSPACEByteArray = MakeConstBytes("\r\n ");
// The doubled form of CR CR LF, which takes the part of the empty line in text whose line ends
// were expanded twice.
inline constexpr SBConstArray CRCRLFCRCRLFByteArray = MakeConstBytes("\r\r\n\r\r\n");
// The opening and closing prefixes of a PEM armour line; the word that names the block follows.
inline constexpr SBConstArray BeginLineByteArray = MakeConstBytes("-----BEGIN ");
// The leading LF ties the match to the start of a line. In CRLF text it matches as well, and the
// CR stays in front of the match as the last byte of the block.
inline constexpr SBConstArray LFEndLineByteArray = MakeConstBytes("\n-----END ");
// For text whose lines end in CR alone; with CRLF the dashes follow the LF, so this form does not
// match there.
inline constexpr SBConstArray CREndLineByteArray = MakeConstBytes("\r-----END ");

// The private enterprise arc 1.3.6.1.4.1.34850 holds the algorithms that have no public OID.

// Signature and public-key algorithms

inline constexpr SBConstArray SB_OID_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.1");
// An older X.500 identifier for an RSA key, 55 08 01 01 in bytes. Only GetPKAlgorithmByOID knows
// it, as id 0, and the way back gives SB_OID_RSAENCRYPTION.
inline constexpr SBConstArray SB_OID_EA_RSA = MakeOid("2.5.8.1.1");
// Known to the signature lookups as id 1; GetAlgorithmByOID has no row for it.
inline constexpr SBConstArray SB_OID_MD2_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.2");
inline constexpr SBConstArray SB_OID_MD5_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.4");
inline constexpr SBConstArray SB_OID_SHA1_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.5");
// Another identifier for SHA-1 with RSA. It reads as 3 like the PKCS #1 one above, which is the
// form that gets written.
inline constexpr SBConstArray SB_OID_SHA1_RSAENCRYPTION2 = MakeOid("1.3.14.3.2.29");
// The last arcs are 14, 11, 12 and 13 for SHA-224, 256, 384 and 512, as PKCS #1 assigns them, so
// they cannot be derived from the digest size.
inline constexpr SBConstArray SB_OID_SHA224_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.14");
inline constexpr SBConstArray SB_OID_SHA256_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.11");
inline constexpr SBConstArray SB_OID_SHA384_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.12");
inline constexpr SBConstArray SB_OID_SHA512_RSAENCRYPTION = MakeOid("1.2.840.113549.1.1.13");
// The OID alone does not fix the hash; in PKCS #1 the hash, mask generation and salt length travel
// as parameters. Hence the hash lookup has no answer for its id, 11.
inline constexpr SBConstArray SB_OID_RSAPSS = MakeOid("1.2.840.113549.1.1.10");
// An encryption scheme, not a signature, yet GetOIDBySigAlgorithm returns it for id 12. From the
// OID, the id comes only through GetPKAlgorithmByOID.
inline constexpr SBConstArray SB_OID_RSAOAEP = MakeOid("1.2.840.113549.1.1.7");
inline constexpr SBConstArray SB_OID_RIPEMD160_RSAENCRYPTION = MakeOid("1.3.36.3.3.1.2");
// GetAlgorithmByOID reads it as 13, like the identifier above, while GetPKAlgorithmByOID treats it
// as a plain RSA key and gives 0. Code 13 is written with the identifier above.
inline constexpr SBConstArray SB_OID_RSASIGNATUREWITHRIPEMD160 = MakeOid("1.3.36.3.4.3.2.2");
// The private arc in bytes: 34850 splits into 2, 16 and 34, so the constant begins 2B 06 01 04 01
// 82 90 22.
inline constexpr SBConstArray SB_OID_WHIRLPOOL_RSAENCRYPTION = MakeOid("1.3.6.1.4.1.34850.2.2.1");
inline constexpr SBConstArray SB_OID_DSA = MakeOid("1.2.840.10040.4.1");
// Accepted only by GetPKAlgorithmByOID, as id 4; the way back gives SB_OID_DSA.
inline constexpr SBConstArray SB_OID_DSA_ALT = MakeOid("1.3.14.3.2.12");
inline constexpr SBConstArray SB_OID_DSA_SHA1 = MakeOid("1.2.840.10040.4.3");
// Accepted only by GetSigAlgorithmByOID, as id 5, and written back as SB_OID_DSA_SHA1.
inline constexpr SBConstArray SB_OID_DSA_SHA1_ALT = MakeOid("1.3.14.3.2.13");
inline constexpr SBConstArray SB_OID_DSA_SHA224 = MakeOid("2.16.840.1.101.3.4.3.1");
inline constexpr SBConstArray SB_OID_DSA_SHA256 = MakeOid("2.16.840.1.101.3.4.3.2");
// Differs from the EC key OID in a single bit: 10046 encodes as CE 3E and 10045 as CE 3D, with the
// other bytes alike.
inline constexpr SBConstArray SB_OID_DH = MakeOid("1.2.840.10046.2.1");
inline constexpr SBConstArray SB_OID_ELGAMAL = MakeOid("1.3.14.7.2.1.1");
// Names an EC key without its curve, which X.509 carries in the parameters. The general lookup
// gives 0x7405, the key lookup 21.
inline constexpr SBConstArray SB_OID_EC_KEY = MakeOid("1.2.840.10045.2.1");
inline constexpr SBConstArray SB_OID_ECDSA_SHA1 = MakeOid("1.2.840.10045.4.1");
// Leaves the hash open, so its id 16 has no hash in GetHashAlgorithmBySigAlgorithm. It is also the
// OID written for the code 0x7406.
inline constexpr SBConstArray SB_OID_ECDSA_RECOMMENDED = MakeOid("1.2.840.10045.4.2");
// The parent arc of the four identifiers that follow, and an identifier in its own right with id
// 22, where the hash comes in the parameters.
inline constexpr SBConstArray SB_OID_ECDSA_SPECIFIED = MakeOid("1.2.840.10045.4.3");
inline constexpr SBConstArray SB_OID_ECDSA_SHA224 = MakeOid("1.2.840.10045.4.3.1");
inline constexpr SBConstArray SB_OID_ECDSA_SHA256 = MakeOid("1.2.840.10045.4.3.2");
inline constexpr SBConstArray SB_OID_ECDSA_SHA384 = MakeOid("1.2.840.10045.4.3.3");
inline constexpr SBConstArray SB_OID_ECDSA_SHA512 = MakeOid("1.2.840.10045.4.3.4");
// Plain ECDSA signatures are r and s side by side at fixed length instead of a DER sequence, so
// they need identifiers and ids (27 to 32) of their own. The content starts 04 00 7F: 0.4 gives 4,
// and 127 still fits in one byte.
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA1 = MakeOid("0.4.0.127.0.7.1.1.4.1.1");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA224 = MakeOid("0.4.0.127.0.7.1.1.4.1.2");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA256 = MakeOid("0.4.0.127.0.7.1.1.4.1.3");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA384 = MakeOid("0.4.0.127.0.7.1.1.4.1.4");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_SHA512 = MakeOid("0.4.0.127.0.7.1.1.4.1.5");
inline constexpr SBConstArray SB_OID_ECDSA_PLAIN_RIPEMD160 = MakeOid("0.4.0.127.0.7.1.1.4.1.6");
// A key OID whose meaning depends on the lookup: 23 as a key, 25 as a signature. In bytes it is 2A
// 85 03 02 02 14, with 643 as 85 03.
inline constexpr SBConstArray SB_OID_GOST_R3410_1994 = MakeOid("1.2.643.2.2.20");
inline constexpr SBConstArray SB_OID_GOST_R3410_2001 = MakeOid("1.2.643.2.2.19");
// The combined hash and signature OID, which GetOIDBySigAlgorithm writes for 25; the bare key OID
// is only read as such.
inline constexpr SBConstArray SB_OID_GOST_R3411_WITH_GOST3410_1994 = MakeOid("1.2.643.2.2.4");
inline constexpr SBConstArray SB_OID_GOST_R3411_WITH_GOST3410_2001 = MakeOid("1.2.643.2.2.3");
// In this arc the DSA pair comes first, but its ids, 60 and 61, come last. For the others the id
// is the last arc plus 45: arc 3 is 48 and arc 14 is 59.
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
// As in the SHA-3 arc, DSA comes first here and last in the ids, at 86 and 87. Arcs 3 to 26 map to
// ids 62 to 85 by adding 59, and the block arithmetic on those ids depends on this order of
// hashes.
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
// The NIST AES arcs are 20 apart for each key size: CBC has 2, 22 and 42, GCM 6, 26 and 46, CCM 7,
// 27 and 47. The key length is thus fixed by the OID.
inline constexpr SBConstArray SB_OID_AES128_CBC = MakeOid("2.16.840.1.101.3.4.1.2");
inline constexpr SBConstArray SB_OID_AES192_CBC = MakeOid("2.16.840.1.101.3.4.1.22");
inline constexpr SBConstArray SB_OID_AES256_CBC = MakeOid("2.16.840.1.101.3.4.1.42");
// The identity transform as a cipher, code 0x700A, found by the OID lookups; the text form
// SB_OID_IDENTITY_PSEUDO is in none of their tables.
inline constexpr SBConstArray SB_OID_IDENTITY = MakeOid("1.3.6.1.4.1.34850.2.3.1");
inline constexpr SBConstArray SB_OID_BLOWFISH_CBC = MakeOid("1.3.6.1.4.1.3029.1.1.2");
inline constexpr SBConstArray SB_OID_CAST5_CBC = MakeOid("1.2.840.113533.7.66.10");
// The codes 0x7011 and 0x7016 both produce this OID, which reads back as 0x7016.
inline constexpr SBConstArray SB_OID_TWOFISH128 = MakeOid("1.3.6.1.4.1.34850.2.3.5");
// The arcs do not follow the key size: 192 bits has 7 and 256 bits has 6. Sorting them would make
// stored data name the wrong cipher.
inline constexpr SBConstArray SB_OID_TWOFISH192 = MakeOid("1.3.6.1.4.1.34850.2.3.7");
inline constexpr SBConstArray SB_OID_TWOFISH256 = MakeOid("1.3.6.1.4.1.34850.2.3.6");
// The arc 200011 takes three bytes, 8C 9A 4B, after 392 as 83 08. The last arc, 2 to 4, selects
// the key size.
inline constexpr SBConstArray SB_OID_CAMELLIA128_CBC = MakeOid("1.2.392.200011.61.1.1.1.2");
inline constexpr SBConstArray SB_OID_CAMELLIA192_CBC = MakeOid("1.2.392.200011.61.1.1.1.3");
inline constexpr SBConstArray SB_OID_CAMELLIA256_CBC = MakeOid("1.2.392.200011.61.1.1.1.4");
inline constexpr SBConstArray SB_OID_SERPENT128_CBC = MakeOid("1.3.6.1.4.1.11591.13.2.2");
inline constexpr SBConstArray SB_OID_SERPENT192_CBC = MakeOid("1.3.6.1.4.1.11591.13.2.22");
inline constexpr SBConstArray SB_OID_SERPENT256_CBC = MakeOid("1.3.6.1.4.1.11591.13.2.42");
// Recognised as 0x7020 by GetAlgorithmByOID only; there is no row for the way back.
inline constexpr SBConstArray SB_OID_SEED = MakeOid("1.2.410.200004.1.4");
// The explicit length 1 keeps the zero byte, which a plain literal would lose, leaving the
// constant empty. The single byte is read as 0x7021 but not produced for that code.
inline constexpr SBConstArray SB_OID_RABBIT = MakeConstBytes(std::string_view("\0", 1));  // no identifier at all
inline constexpr SBConstArray SB_OID_SYMMETRIC_GENERIC = MakeOid("1.3.6.1.4.1.34850.2.3.10");
inline constexpr SBConstArray SB_OID_GOST_28147_1989 = MakeOid("1.2.643.2.2.21");
// The bare stream cipher. Its combination with Poly1305 is a different algorithm with the public
// OID SB_OID_CHACHA20_POLY1305 and the code 0x7501.
inline constexpr SBConstArray SB_OID_CHACHA20 = MakeOid("1.3.6.1.4.1.34850.2.3.8");

// Hash algorithms

inline constexpr SBConstArray SB_OID_SHA1 = MakeOid("1.3.14.3.2.26");
// The digest arc 1.2.840.113549.2 also holds SB_OID_HMACSHA1_PKCS, so a shared prefix does not
// mean that an identifier is a hash.
inline constexpr SBConstArray SB_OID_MD5 = MakeOid("1.2.840.113549.2.5");
inline constexpr SBConstArray SB_OID_MD2 = MakeOid("1.2.840.113549.2.2");
inline constexpr SBConstArray SB_OID_MD4 = MakeOid("1.2.840.113549.2.4");
// NIST's order in this arc is 256, 384, 512, 224, followed from 7 on by SHA-3 in the order 224,
// 256, 384, 512. The codes in HASH_PAIRS follow neither order throughout.
inline constexpr SBConstArray SB_OID_SHA256 = MakeOid("2.16.840.1.101.3.4.2.1");
inline constexpr SBConstArray SB_OID_SHA384 = MakeOid("2.16.840.1.101.3.4.2.2");
inline constexpr SBConstArray SB_OID_SHA512 = MakeOid("2.16.840.1.101.3.4.2.3");
inline constexpr SBConstArray SB_OID_SHA224 = MakeOid("2.16.840.1.101.3.4.2.4");
inline constexpr SBConstArray SB_OID_RIPEMD160 = MakeOid("1.3.36.3.2.1");
// Has no registered OID, so the name stands in: "ssl-hash" and the suffix, 16 bytes. It is meant
// for lookups by this text and is no valid content for a DER object identifier.
inline constexpr SBConstArray SB_OID_SSL3 = MakePseudoOid("ssl-hash");
inline constexpr SBConstArray SB_OID_GOST_R3411_1994 = MakeOid("1.2.643.2.2.9");
// Begins with 1.0, so the first byte is 40 (28); the whole content is 28 CF 06 03 00 37.
inline constexpr SBConstArray SB_OID_WHIRLPOOL = MakeOid("1.0.10118.3.0.55");
// Listed among the hashes as 0x710E, while its partner in kHmacPairs is the MAC code 0x7316, which
// has no OID row.
inline constexpr SBConstArray SB_OID_POLY1305 = MakeOid("1.3.6.1.4.1.34850.2.4.1");
inline constexpr SBConstArray SB_OID_SHA3_224 = MakeOid("2.16.840.1.101.3.4.2.7");
inline constexpr SBConstArray SB_OID_SHA3_256 = MakeOid("2.16.840.1.101.3.4.2.8");
inline constexpr SBConstArray SB_OID_SHA3_384 = MakeOid("2.16.840.1.101.3.4.2.9");
inline constexpr SBConstArray SB_OID_SHA3_512 = MakeOid("2.16.840.1.101.3.4.2.10");
// The last arc is the digest length in 32-bit words: 128 bits gives 4, 224 gives 7, 512 gives 16.
// The arc before it is 2 for BLAKE2s and 1 for BLAKE2b, which keeps their 160-bit and 256-bit
// forms apart.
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
// The PKCS #12 schemes. The codes 0x7201 to 0x7205 run on without a gap while the arcs go 1, 2, 3,
// 5, 6, so one cannot be computed from the other.
inline constexpr SBConstArray SB_OID_PBE_SHA1_RC4_40 = MakeOid("1.2.840.113549.1.12.1.2");
inline constexpr SBConstArray SB_OID_PBE_SHA1_3DES = MakeOid("1.2.840.113549.1.12.1.3");
inline constexpr SBConstArray SB_OID_PBE_SHA1_RC2_128 = MakeOid("1.2.840.113549.1.12.1.5");
inline constexpr SBConstArray SB_OID_PBE_SHA1_RC2_40 = MakeOid("1.2.840.113549.1.12.1.6");
// The PKCS #5 schemes of the first generation, each OID fixing both hash and cipher. The arcs
// interleave the hashes: 1 and 4 are MD2, 3 and 6 are MD5, 10 and 11 are SHA-1.
inline constexpr SBConstArray SB_OID_PBE_MD2_DES = MakeOid("1.2.840.113549.1.5.1");
inline constexpr SBConstArray SB_OID_PBE_MD2_RC2 = MakeOid("1.2.840.113549.1.5.4");
inline constexpr SBConstArray SB_OID_PBE_MD5_DES = MakeOid("1.2.840.113549.1.5.3");
inline constexpr SBConstArray SB_OID_PBE_MD5_RC2 = MakeOid("1.2.840.113549.1.5.6");
inline constexpr SBConstArray SB_OID_PBE_SHA1_DES = MakeOid("1.2.840.113549.1.5.10");
inline constexpr SBConstArray SB_OID_PBE_SHA1_RC2 = MakeOid("1.2.840.113549.1.5.11");
// Fixes neither the key derivation nor the cipher; PKCS #5 puts both into the parameters, where
// SB_OID_PBKDF2 then appears as the derivation function.
inline constexpr SBConstArray SB_OID_PBES2 = MakeOid("1.2.840.113549.1.5.13");
inline constexpr SBConstArray SB_OID_PBKDF2 = MakeOid("1.2.840.113549.1.5.12");
// Only GetAlgorithmByOID knows it, as 0x7261; the PBE lookups do not.
inline constexpr SBConstArray SB_OID_PBMAC1 = MakeOid("1.2.840.113549.1.5.14");

// MAC algorithms

inline constexpr SBConstArray SB_OID_HMACSHA1 = MakeOid("1.3.6.1.5.5.8.1.2");
// The identifier PKCS #5 uses for HMAC-SHA1, for instance inside PBKDF2 parameters. It reads as
// 0x7301 like the one above, but that code is written with the one above.
inline constexpr SBConstArray SB_OID_HMACSHA1_PKCS = MakeOid("1.2.840.113549.2.7");
inline constexpr SBConstArray SB_OID_HMACSHA224 = MakeOid("1.3.6.1.5.5.8.1.8");
inline constexpr SBConstArray SB_OID_HMACSHA256 = MakeOid("1.3.6.1.5.5.8.1.9");
inline constexpr SBConstArray SB_OID_HMACSHA384 = MakeOid("1.3.6.1.5.5.8.1.10");
inline constexpr SBConstArray SB_OID_HMACSHA512 = MakeOid("1.3.6.1.5.5.8.1.11");
inline constexpr SBConstArray SB_OID_HMACMD5 = MakeOid("1.3.6.1.5.5.8.1.1");
// The tag length is part of the name because each length has a code of its own, 0x7310 to 0x7313.
inline constexpr SBConstArray SB_OID_UMAC32 = MakePseudoOid("umac32");
inline constexpr SBConstArray SB_OID_UMAC64 = MakePseudoOid("umac64");
inline constexpr SBConstArray SB_OID_UMAC96 = MakePseudoOid("umac96");
inline constexpr SBConstArray SB_OID_UMAC128 = MakePseudoOid("umac128");
// The MAC mode of the cipher SB_OID_GOST_28147_1989, one arc further on: 22 after 21.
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
// Same spacing as the CBC constants. These ciphers also authenticate the data, and the lookups
// give them the class 0x7500.
inline constexpr SBConstArray SB_OID_AES128_GCM = MakeOid("2.16.840.1.101.3.4.1.6");
inline constexpr SBConstArray SB_OID_AES192_GCM = MakeOid("2.16.840.1.101.3.4.1.26");
inline constexpr SBConstArray SB_OID_AES256_GCM = MakeOid("2.16.840.1.101.3.4.1.46");
inline constexpr SBConstArray SB_OID_AES128_CCM = MakeOid("2.16.840.1.101.3.4.1.7");
inline constexpr SBConstArray SB_OID_AES192_CCM = MakeOid("2.16.840.1.101.3.4.1.27");
inline constexpr SBConstArray SB_OID_AES256_CCM = MakeOid("2.16.840.1.101.3.4.1.47");

// Mask generation

inline constexpr SBConstArray SB_OID_MGF1 = MakeOid("1.2.840.113549.1.1.8");
// In DER the mask function is SB_OID_MGF1 with the hash as its parameter. These names let one
// identifier carry both inside the program and are not valid OID content for a certificate.
inline constexpr SBConstArray SB_OID_MGF1_SHA1 = MakePseudoOid("mgf1-sha1");
inline constexpr SBConstArray SB_OID_MGF1_SHA224 = MakePseudoOid("mgf1-sha224");
inline constexpr SBConstArray SB_OID_MGF1_SHA256 = MakePseudoOid("mgf1-sha256");
inline constexpr SBConstArray SB_OID_MGF1_SHA384 = MakePseudoOid("mgf1-sha384");
inline constexpr SBConstArray SB_OID_MGF1_SHA512 = MakePseudoOid("mgf1-sha512");
inline constexpr SBConstArray SB_OID_MGF1_RIPEMD160 = MakePseudoOid("mgf1-ripemd160");
inline constexpr SBConstArray SB_OID_MGF1_WHIRLPOOL = MakePseudoOid("mgf1-whirlpool");

// Extended key usage purposes and policy qualifiers

inline constexpr SBConstArray SB_OID_SERVER_AUTH = MakeOid("1.3.6.1.5.5.7.3.1");
// The purposes share the arc 1.3.6.1.5.5.7.3, in bytes 2B 06 01 05 05 07 03, and differ in the
// last byte. They are not algorithms, so the lookups here give 0x7FFF for them.
inline constexpr SBConstArray SB_OID_CLIENT_AUTH = MakeOid("1.3.6.1.5.5.7.3.2");
inline constexpr SBConstArray SB_OID_CODE_SIGNING = MakeOid("1.3.6.1.5.5.7.3.3");
inline constexpr SBConstArray SB_OID_EMAIL_PROT = MakeOid("1.3.6.1.5.5.7.3.4");
// The arcs jump from 4 to 8 here. X.509 time-stamping certificates carry this purpose.
inline constexpr SBConstArray SB_OID_TIME_STAMPING = MakeOid("1.3.6.1.5.5.7.3.8");
inline constexpr SBConstArray SB_OID_OCSP_SIGNING = MakeOid("1.3.6.1.5.5.7.3.9");
inline constexpr SBConstArray SB_OID_SMART_CARD_LOGON{};  // declared without a value
inline constexpr SBConstArray SB_OID_KEY_PURPOSE_CLIENT_AUTH{};  // declared without a value
inline constexpr SBConstArray SB_OID_KEY_PURPOSE_KDC{};  // declared without a value
// Qualifier types inside a certificate policy: this one is followed by a URI, the next by a
// structured notice to the user.
inline constexpr SBConstArray SB_OID_QT_CPS = MakeOid("1.3.6.1.5.5.7.2.1");
inline constexpr SBConstArray SB_OID_QT_UNOTICE = MakeOid("1.3.6.1.5.5.7.2.2");

// Elliptic-curve field types

inline constexpr SBConstArray SB_OID_FLD_CUSTOM = MakePseudoOid("fld-custom");
// Says in explicit curve parameters that the field is modulo a prime; the next one says that it
// has characteristic two.
inline constexpr SBConstArray SB_OID_FLD_TYPE_FP = MakeOid("1.2.840.10045.1.1");
inline constexpr SBConstArray SB_OID_FLD_TYPE_F2M = MakeOid("1.2.840.10045.1.2");
// A curve given by its parameters has no OID; this name takes the place where a curve identifier
// is needed.
inline constexpr SBConstArray SB_OID_EC_CUSTOM = MakePseudoOid("ec-custom");
// The identity transform named by text (apart from the identity cipher's OID on the private arc).
inline constexpr SBConstArray SB_OID_IDENTITY_PSEUDO = MakePseudoOid("identity");

// X.500 attribute types

inline constexpr SBConstArray SB_CERT_OID_COMMON_NAME = MakeOid("2.5.4.3");
// Attribute types under 2.5.4 take three bytes, 55 04 and the last arc, so the surname is 55 04
// 04.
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
// From PKCS #9, not the X.500 arc, so it does not start with 55 04 and a check on that prefix
// misses it.
inline constexpr SBConstArray SB_CERT_OID_EMAIL = MakeOid("1.2.840.113549.1.9.1");
inline constexpr SBConstArray SB_CERT_OID_PERMANENT_IDENTIFIER = MakeOid("1.3.6.1.5.5.7.8.3");
// The content is 09 92 26 89 93 F2 2C 64 01 01: 0.9 gives 9, and 19200300 alone takes four bytes.
inline constexpr SBConstArray SB_CERT_OID_USER_ID = MakeOid("0.9.2342.19200300.100.1.1");
// One component of a DNS name in each attribute, so example.com needs two of them.
inline constexpr SBConstArray SB_CERT_OID_DOMAIN_COMPONENT = MakeOid("0.9.2342.19200300.100.1.25");

// The private arc's own nodes (the algorithms under them are listed with their families).

inline constexpr SBConstArray SB_OID_PRIVATE_ARC = MakeOid("1.3.6.1.4.1.34850");
// These are inner nodes, useful as prefixes, and have no algorithm code: the lookups compare whole
// identifiers and give 0x7FFF for them.
inline constexpr SBConstArray SB_OID_PRIVATE_ALGORITHMS = MakeOid("1.3.6.1.4.1.34850.2");
inline constexpr SBConstArray SB_OID_PRIVATE_PK_ALGORITHMS = MakeOid("1.3.6.1.4.1.34850.2.2");
inline constexpr SBConstArray SB_OID_PRIVATE_SHA3_SIGNATURES = MakeOid("1.3.6.1.4.1.34850.2.2.3");
inline constexpr SBConstArray SB_OID_PRIVATE_BLAKE2_SIGNATURES = MakeOid("1.3.6.1.4.1.34850.2.2.4");
inline constexpr SBConstArray SB_OID_PRIVATE_SYM_ALGORITHMS = MakeOid("1.3.6.1.4.1.34850.2.3");
inline constexpr SBConstArray SB_OID_PRIVATE_HASH_ALGORITHMS = MakeOid("1.3.6.1.4.1.34850.2.4");
inline constexpr SBConstArray SB_OID_PRIVATE_MAC_ALGORITHMS = MakeOid("1.3.6.1.4.1.34850.2.5");
inline constexpr SBConstArray SB_OID_PRIVATE_HMAC_SHA3 = MakeOid("1.3.6.1.4.1.34850.2.5.1");

// Further X.500 attribute types

inline constexpr SBConstArray SB_CERT_OID_OBJECT_CLASS = MakeOid("2.5.4.0");
// The arcs continue those of the first attribute list, which holds 3 to 12 and 41 to 43.
inline constexpr SBConstArray SB_CERT_OID_ALIASED_ENTRY_NAME = MakeOid("2.5.4.1");
inline constexpr SBConstArray SB_CERT_OID_KNOWLEDGE_INFORMATION = MakeOid("2.5.4.2");
inline constexpr SBConstArray SB_CERT_OID_DESCRIPTION = MakeOid("2.5.4.13");
inline constexpr SBConstArray SB_CERT_OID_SEARCH_GUIDE = MakeOid("2.5.4.14");
inline constexpr SBConstArray SB_CERT_OID_BUSINESS_CATEGORY = MakeOid("2.5.4.15");
inline constexpr SBConstArray SB_CERT_OID_POSTAL_ADDRESS = MakeOid("2.5.4.16");
inline constexpr SBConstArray SB_CERT_OID_POSTAL_CODE = MakeOid("2.5.4.17");
inline constexpr SBConstArray SB_CERT_OID_POST_OFFICE_BOX = MakeOid("2.5.4.18");
inline constexpr SBConstArray SB_CERT_OID_PHYSICAL_DELIVERY_OFFICE_NAME = MakeOid("2.5.4.19");
inline constexpr SBConstArray SB_CERT_OID_TELEPHONE_NUMBER = MakeOid("2.5.4.20");
inline constexpr SBConstArray SB_CERT_OID_TELEX_NUMBER = MakeOid("2.5.4.21");
inline constexpr SBConstArray SB_CERT_OID_TELETEX_TERMINAL_ID = MakeOid("2.5.4.22");
inline constexpr SBConstArray SB_CERT_OID_FACSIMILE_PHONE_NUMBER = MakeOid("2.5.4.23");
inline constexpr SBConstArray SB_CERT_OID_X121_ADDRESS = MakeOid("2.5.4.24");
inline constexpr SBConstArray SB_CERT_OID_INTERNATIONAL_ISDN_NUMBER = MakeOid("2.5.4.25");
inline constexpr SBConstArray SB_CERT_OID_REGISTERED_ADDRESS = MakeOid("2.5.4.26");
inline constexpr SBConstArray SB_CERT_OID_DESTINATION_INDICATOR = MakeOid("2.5.4.27");
inline constexpr SBConstArray SB_CERT_OID_PREFERRED_DELIVERY_METHOD = MakeOid("2.5.4.28");
inline constexpr SBConstArray SB_CERT_OID_PRESENTATION_ADDRESS = MakeOid("2.5.4.29");
inline constexpr SBConstArray SB_CERT_OID_SUPPORTED_APPLICATION_CONTEXT = MakeOid("2.5.4.30");
inline constexpr SBConstArray SB_CERT_OID_MEMBER = MakeOid("2.5.4.31");
inline constexpr SBConstArray SB_CERT_OID_OWNER = MakeOid("2.5.4.32");
inline constexpr SBConstArray SB_CERT_OID_ROLE_OCCUPANT = MakeOid("2.5.4.33");
inline constexpr SBConstArray SB_CERT_OID_SEE_ALSO = MakeOid("2.5.4.34");
inline constexpr SBConstArray SB_CERT_OID_USER_PASSWORD = MakeOid("2.5.4.35");
inline constexpr SBConstArray SB_CERT_OID_USER_CERTIFICATE = MakeOid("2.5.4.36");
inline constexpr SBConstArray SB_CERT_OID_CA_CERTIFICATE = MakeOid("2.5.4.37");
inline constexpr SBConstArray SB_CERT_OID_AUTHORITY_REVOCATION_LIST = MakeOid("2.5.4.38");
inline constexpr SBConstArray SB_CERT_OID_CERTIFICATE_REVOCATION_LIST = MakeOid("2.5.4.39");
inline constexpr SBConstArray SB_CERT_OID_CERTIFICATE_PAIR = MakeOid("2.5.4.40");
inline constexpr SBConstArray SB_CERT_OID_GENERATION_QUALIFIER = MakeOid("2.5.4.44");
inline constexpr SBConstArray SB_CERT_OID_UNIQUE_IDENTIFIER = MakeOid("2.5.4.45");
inline constexpr SBConstArray SB_CERT_OID_DN_QUALIFIER = MakeOid("2.5.4.46");
inline constexpr SBConstArray SB_CERT_OID_ENHANCED_SEARCH_GUIDE = MakeOid("2.5.4.47");
inline constexpr SBConstArray SB_CERT_OID_PROTOCOL_INFORMATION = MakeOid("2.5.4.48");
inline constexpr SBConstArray SB_CERT_OID_DISTINGUISHED_NAME = MakeOid("2.5.4.49");
inline constexpr SBConstArray SB_CERT_OID_UNIQUE_MEMBER = MakeOid("2.5.4.50");
inline constexpr SBConstArray SB_CERT_OID_HOUSE_IDENTIFIER = MakeOid("2.5.4.51");
inline constexpr SBConstArray SB_CERT_OID_SUPPORTED_ALGORITHMS = MakeOid("2.5.4.52");
inline constexpr SBConstArray SB_CERT_OID_DELTA_REVOCATION_LIST = MakeOid("2.5.4.53");
inline constexpr SBConstArray SB_CERT_OID_ATTRIBUTE_CERTIFICATE = MakeOid("2.5.4.58");
inline constexpr SBConstArray SB_CERT_OID_PSEUDONYM = MakeOid("2.5.4.65");
// Arc 97 is 61 in hex, still a single byte because arcs below 128 need no continuation.
inline constexpr SBConstArray SB_CERT_OID_ORGANIZATION_IDENTIFIER = MakeOid("2.5.4.97");
// The two unstructured attributes are PKCS #9 types, 2A 86 48 86 F7 0D 01 09 and then 02 or 08.
inline constexpr SBConstArray SB_CERT_OID_UNSTRUCTURED_NAME = MakeOid("1.2.840.113549.1.9.2");
inline constexpr SBConstArray SB_CERT_OID_UNSTRUCTURED_ADDRESS = MakeOid("1.2.840.113549.1.9.8");
// The address attribute of the arc that also holds the user id, and another type than
// SB_CERT_OID_EMAIL; a search for an address may have to try both.
inline constexpr SBConstArray SB_CERT_OID_RFC822_MAILBOX = MakeOid("0.9.2342.19200300.100.1.3");

// CMS content types

inline constexpr SBConstArray SB_OID_PKCS7_DATA = MakeOid("1.2.840.113549.1.7.1");
// The first types share 2A 86 48 86 F7 0D 01 07, followed by the type number.
inline constexpr SBConstArray SB_OID_PKCS7_SIGNED_DATA = MakeOid("1.2.840.113549.1.7.2");
inline constexpr SBConstArray SB_OID_PKCS7_ENVELOPED_DATA = MakeOid("1.2.840.113549.1.7.3");
inline constexpr SBConstArray SB_OID_PKCS7_SIGNED_AND_ENVELOPED_DATA = MakeOid("1.2.840.113549.1.7.4");
inline constexpr SBConstArray SB_OID_PKCS7_DIGESTED_DATA = MakeOid("1.2.840.113549.1.7.5");
inline constexpr SBConstArray SB_OID_PKCS7_ENCRYPTED_DATA = MakeOid("1.2.840.113549.1.7.6");
// From here on the types lie in the S/MIME arc 1.2.840.113549.1.9.16.1, so the PKCS #7 prefix does
// not match them.
inline constexpr SBConstArray SB_OID_PKCS7_AUTHENTICATED_DATA = MakeOid("1.2.840.113549.1.9.16.1.2");
// The content of an RFC 3161 time-stamp token: signed data that wraps this type.
inline constexpr SBConstArray SB_OID_PKCS7_TST_INFO = MakeOid("1.2.840.113549.1.9.16.1.4");
inline constexpr SBConstArray SB_OID_PKCS7_COMPRESSED_DATA = MakeOid("1.2.840.113549.1.9.16.1.9");
inline constexpr SBConstArray SB_OID_PKCS7_AUTH_ENVELOPED_DATA = MakeOid("1.2.840.113549.1.9.16.1.23");

// CMS and CAdES attributes

inline constexpr SBConstArray SB_OID_ATTR_CONTENT_TYPE = MakeOid("1.2.840.113549.1.9.3");
// CMS requires this and the content type among the signed attributes whenever there are any, as
// they tie the signature to the content.
inline constexpr SBConstArray SB_OID_ATTR_MESSAGE_DIGEST = MakeOid("1.2.840.113549.1.9.4");
inline constexpr SBConstArray SB_OID_ATTR_SIGNING_TIME = MakeOid("1.2.840.113549.1.9.5");
// Holds a signature over another signature's value, so CMS places it among the unsigned
// attributes.
inline constexpr SBConstArray SB_OID_ATTR_COUNTER_SIGNATURE = MakeOid("1.2.840.113549.1.9.6");
inline constexpr SBConstArray SB_OID_ATTR_CHALLENGE_PASSWORD = MakeOid("1.2.840.113549.1.9.7");
inline constexpr SBConstArray SB_OID_ATTR_EXTENSION_REQUEST = MakeOid("1.2.840.113549.1.9.14");
inline constexpr SBConstArray SB_OID_ATTR_SMIME_CAPABILITIES = MakeOid("1.2.840.113549.1.9.15");
inline constexpr SBConstArray SB_OID_ATTR_CONTENT_HINT = MakeOid("1.2.840.113549.1.9.16.2.4");
inline constexpr SBConstArray SB_OID_ATTR_CONTENT_IDENTIFIER = MakeOid("1.2.840.113549.1.9.16.2.7");
inline constexpr SBConstArray SB_OID_ATTR_CONTENT_REFERENCE = MakeOid("1.2.840.113549.1.9.16.2.10");
inline constexpr SBConstArray SB_OID_ATTR_ENCRYPTION_KEY_PREFERENCE = MakeOid("1.2.840.113549.1.9.16.2.11");
// Identifies the signer's certificate by a SHA-1 hash; the V2 attribute further down lets the hash
// be chosen.
inline constexpr SBConstArray SB_OID_ATTR_SIGNING_CERTIFICATE = MakeOid("1.2.840.113549.1.9.16.2.12");
inline constexpr SBConstArray SB_OID_ATTR_SIGNATURE_TIMESTAMP = MakeOid("1.2.840.113549.1.9.16.2.14");
inline constexpr SBConstArray SB_OID_ATTR_SIGNATURE_POLICY_IDENTIFIER = MakeOid("1.2.840.113549.1.9.16.2.15");
inline constexpr SBConstArray SB_OID_ATTR_COMMITMENT_TYPE_INDICATION = MakeOid("1.2.840.113549.1.9.16.2.16");
inline constexpr SBConstArray SB_OID_ATTR_SIGNER_LOCATION = MakeOid("1.2.840.113549.1.9.16.2.17");
inline constexpr SBConstArray SB_OID_ATTR_SIGNER_ATTRIBUTES = MakeOid("1.2.840.113549.1.9.16.2.18");
inline constexpr SBConstArray SB_OID_ATTR_CONTENT_TIMESTAMP = MakeOid("1.2.840.113549.1.9.16.2.20");
// The reference attributes hold hashes and names of certificates and revocation data; the values
// attributes hold the data itself.
inline constexpr SBConstArray SB_OID_ATTR_COMPLETE_CERTIFICATE_REFS = MakeOid("1.2.840.113549.1.9.16.2.21");
inline constexpr SBConstArray SB_OID_ATTR_COMPLETE_REVOCATION_REFS = MakeOid("1.2.840.113549.1.9.16.2.22");
inline constexpr SBConstArray SB_OID_ATTR_CERTIFICATE_VALUES = MakeOid("1.2.840.113549.1.9.16.2.23");
inline constexpr SBConstArray SB_OID_ATTR_REVOCATION_VALUES = MakeOid("1.2.840.113549.1.9.16.2.24");
inline constexpr SBConstArray SB_OID_ATTR_ESC_TIMESTAMP = MakeOid("1.2.840.113549.1.9.16.2.25");
inline constexpr SBConstArray SB_OID_ATTR_CERT_CRL_TIMESTAMP = MakeOid("1.2.840.113549.1.9.16.2.26");
// Archive time stamps come in three kinds with separate identifiers, and CAdES computes the
// stamped hash differently for them, so the OID decides how a stamp is checked.
inline constexpr SBConstArray SB_OID_ATTR_ARCHIVE_TIMESTAMP = MakeOid("1.2.840.113549.1.9.16.2.27");
inline constexpr SBConstArray SB_OID_ATTR_ATTRIBUTE_CERTIFICATE_REFS = MakeOid("1.2.840.113549.1.9.16.2.44");
inline constexpr SBConstArray SB_OID_ATTR_ATTRIBUTE_REVOCATION_REFS = MakeOid("1.2.840.113549.1.9.16.2.45");
inline constexpr SBConstArray SB_OID_ATTR_SIGNING_CERTIFICATE_V2 = MakeOid("1.2.840.113549.1.9.16.2.47");
inline constexpr SBConstArray SB_OID_ATTR_ARCHIVE_TIMESTAMP_V2 = MakeOid("1.2.840.113549.1.9.16.2.48");
// Comes from the ETSI arc: the content is 04 00 8D 45 02 04, with 1733 as 8D 45.
inline constexpr SBConstArray SB_OID_ATTR_ARCHIVE_TIMESTAMP_V3 = MakeOid("0.4.0.1733.2.4");
// Lists the hashes of what a version 3 archive time stamp covers; CAdES keeps it as an unsigned
// attribute of that stamp.
inline constexpr SBConstArray SB_OID_ATTR_ATS_HASH_INDEX = MakeOid("0.4.0.1733.2.5");

// Code-signing (Authenticode) structures and attributes

inline constexpr SBConstArray SB_OID_SPC_INDIRECT_DATA = MakeOid("1.3.6.1.4.1.311.2.1.4");
// The Microsoft arc 1.3.6.1.4.1.311 starts 2B 06 01 04 01 82 37, as 311 splits into 2 and 55.
inline constexpr SBConstArray SB_OID_SPC_STATEMENT_TYPE = MakeOid("1.3.6.1.4.1.311.2.1.11");
inline constexpr SBConstArray SB_OID_SPC_SP_OPUS_INFO = MakeOid("1.3.6.1.4.1.311.2.1.12");
inline constexpr SBConstArray SB_OID_SPC_PE_IMAGE_DATA = MakeOid("1.3.6.1.4.1.311.2.1.15");
inline constexpr SBConstArray SB_OID_SPC_JAVA_CLASS_DATA = MakeOid("1.3.6.1.4.1.311.2.1.20");
// The individual and commercial purposes serve as values within SB_OID_SPC_STATEMENT_TYPE.
inline constexpr SBConstArray SB_OID_SPC_INDIVIDUAL_SP_KEY_PURPOSE = MakeOid("1.3.6.1.4.1.311.2.1.21");
inline constexpr SBConstArray SB_OID_SPC_COMMERCIAL_SP_KEY_PURPOSE = MakeOid("1.3.6.1.4.1.311.2.1.22");
inline constexpr SBConstArray SB_OID_SPC_CAB_DATA = MakeOid("1.3.6.1.4.1.311.2.1.25");
inline constexpr SBConstArray SB_OID_SPC_MINIMAL_CRITERIA = MakeOid("1.3.6.1.4.1.311.2.1.26");
inline constexpr SBConstArray SB_OID_SPC_FINANCIAL_CRITERIA = MakeOid("1.3.6.1.4.1.311.2.1.27");
inline constexpr SBConstArray SB_OID_SPC_LINK = MakeOid("1.3.6.1.4.1.311.2.1.28");
inline constexpr SBConstArray SB_OID_SPC_SIPINFO = MakeOid("1.3.6.1.4.1.311.2.1.30");
// Carries a further whole signature as an unsigned attribute, so a file can be signed with a
// second hash.
inline constexpr SBConstArray SB_OID_SPC_NESTED_SIGNATURE = MakeOid("1.3.6.1.4.1.311.2.4.1");
// The older Authenticode time-stamp request; the constant after it marks a counter-signature in
// RFC 3161 form.
inline constexpr SBConstArray SB_OID_SPC_TIME_STAMP_REQUEST = MakeOid("1.3.6.1.4.1.311.3.2.1");
inline constexpr SBConstArray SB_OID_SPC_RFC3161_COUNTER_SIGNATURE = MakeOid("1.3.6.1.4.1.311.3.3.1");

// Certificate management over CMS: content types and controls

inline constexpr SBConstArray SB_OID_CMC_PKI_DATA = MakeOid("1.3.6.1.5.5.7.12.2");
inline constexpr SBConstArray SB_OID_CMC_PKI_RESPONSE = MakeOid("1.3.6.1.5.5.7.12.3");
// The controls lie under 1.3.6.1.5.5.7.7, next to the content types under 1.3.6.1.5.5.7.12. Their
// numbers have gaps, such as 11 to 15 and 19 to 21.
inline constexpr SBConstArray SB_OID_CMC_STATUS_INFO = MakeOid("1.3.6.1.5.5.7.7.1");
inline constexpr SBConstArray SB_OID_CMC_IDENTIFICATION = MakeOid("1.3.6.1.5.5.7.7.2");
inline constexpr SBConstArray SB_OID_CMC_IDENTITY_PROOF = MakeOid("1.3.6.1.5.5.7.7.3");
inline constexpr SBConstArray SB_OID_CMC_DATA_RETURN = MakeOid("1.3.6.1.5.5.7.7.4");
inline constexpr SBConstArray SB_OID_CMC_TRANSACTION_ID = MakeOid("1.3.6.1.5.5.7.7.5");
inline constexpr SBConstArray SB_OID_CMC_SENDER_NONCE = MakeOid("1.3.6.1.5.5.7.7.6");
inline constexpr SBConstArray SB_OID_CMC_RECIPIENT_NONCE = MakeOid("1.3.6.1.5.5.7.7.7");
inline constexpr SBConstArray SB_OID_CMC_ADD_EXTENSIONS = MakeOid("1.3.6.1.5.5.7.7.8");
inline constexpr SBConstArray SB_OID_CMC_ENCRYPTED_POP = MakeOid("1.3.6.1.5.5.7.7.9");
inline constexpr SBConstArray SB_OID_CMC_DECRYPTED_POP = MakeOid("1.3.6.1.5.5.7.7.10");
inline constexpr SBConstArray SB_OID_CMC_LRA_POP_WITNESS = MakeOid("1.3.6.1.5.5.7.7.11");
inline constexpr SBConstArray SB_OID_CMC_GET_CERT = MakeOid("1.3.6.1.5.5.7.7.15");
inline constexpr SBConstArray SB_OID_CMC_GET_CRL = MakeOid("1.3.6.1.5.5.7.7.16");
inline constexpr SBConstArray SB_OID_CMC_REVOKE_REQUEST = MakeOid("1.3.6.1.5.5.7.7.17");
inline constexpr SBConstArray SB_OID_CMC_REG_INFO = MakeOid("1.3.6.1.5.5.7.7.18");
inline constexpr SBConstArray SB_OID_CMC_RESPONSE_INFO = MakeOid("1.3.6.1.5.5.7.7.19");
inline constexpr SBConstArray SB_OID_CMC_QUERY_PENDING = MakeOid("1.3.6.1.5.5.7.7.21");
inline constexpr SBConstArray SB_OID_CMC_POP_LINK_RANDOM = MakeOid("1.3.6.1.5.5.7.7.22");
inline constexpr SBConstArray SB_OID_CMC_POP_LINK_WITNESS = MakeOid("1.3.6.1.5.5.7.7.23");
inline constexpr SBConstArray SB_OID_CMC_CONFIRM_CERT_ACCEPTANCE = MakeOid("1.3.6.1.5.5.7.7.24");
// The V2 controls have new numbers instead of replacing the first ones, so both must be recognised
// if both are to be read.
inline constexpr SBConstArray SB_OID_CMC_STATUS_INFO_V2 = MakeOid("1.3.6.1.5.5.7.7.25");
inline constexpr SBConstArray SB_OID_CMC_TRUSTED_ANCHORS = MakeOid("1.3.6.1.5.5.7.7.26");
inline constexpr SBConstArray SB_OID_CMC_AUTH_DATA = MakeOid("1.3.6.1.5.5.7.7.27");
inline constexpr SBConstArray SB_OID_CMC_BATCH_REQUESTS = MakeOid("1.3.6.1.5.5.7.7.28");
inline constexpr SBConstArray SB_OID_CMC_BATCH_RESPONSES = MakeOid("1.3.6.1.5.5.7.7.29");
inline constexpr SBConstArray SB_OID_CMC_PUBLISH_CERT = MakeOid("1.3.6.1.5.5.7.7.30");
inline constexpr SBConstArray SB_OID_CMC_MOD_CERT_TEMPLATE = MakeOid("1.3.6.1.5.5.7.7.31");
inline constexpr SBConstArray SB_OID_CMC_CONTROL_PROCESSED = MakeOid("1.3.6.1.5.5.7.7.32");
inline constexpr SBConstArray SB_OID_CMC_POP_LINK_WITNESS_V2 = MakeOid("1.3.6.1.5.5.7.7.33");
inline constexpr SBConstArray SB_OID_CMC_IDENTITY_PROOF_V2 = MakeOid("1.3.6.1.5.5.7.7.34");

// Named elliptic curves: SEC 2

inline constexpr SBConstArray SB_OID_EC_SECP112R1 = MakeOid("1.3.132.0.6");
// The SEC 2 arc is 2B 81 04 00 in bytes, since 132 encodes as 81 04, and one byte for the curve
// follows. The numbers do not rise with the size: 160R1 is 8 and 256K1 is 10.
inline constexpr SBConstArray SB_OID_EC_SECP112R2 = MakeOid("1.3.132.0.7");
inline constexpr SBConstArray SB_OID_EC_SECP128R1 = MakeOid("1.3.132.0.28");
inline constexpr SBConstArray SB_OID_EC_SECP128R2 = MakeOid("1.3.132.0.29");
inline constexpr SBConstArray SB_OID_EC_SECP160K1 = MakeOid("1.3.132.0.9");
inline constexpr SBConstArray SB_OID_EC_SECP160R1 = MakeOid("1.3.132.0.8");
inline constexpr SBConstArray SB_OID_EC_SECP160R2 = MakeOid("1.3.132.0.30");
inline constexpr SBConstArray SB_OID_EC_SECP192K1 = MakeOid("1.3.132.0.31");
inline constexpr SBConstArray SB_OID_EC_SECP224K1 = MakeOid("1.3.132.0.32");
inline constexpr SBConstArray SB_OID_EC_SECP224R1 = MakeOid("1.3.132.0.33");
inline constexpr SBConstArray SB_OID_EC_SECP256K1 = MakeOid("1.3.132.0.10");
inline constexpr SBConstArray SB_OID_EC_SECP384R1 = MakeOid("1.3.132.0.34");
inline constexpr SBConstArray SB_OID_EC_SECP521R1 = MakeOid("1.3.132.0.35");
// From here on the curves are over fields of characteristic two, in the same arc as the prime
// ones, so the arc does not tell the kind of field.
inline constexpr SBConstArray SB_OID_EC_SECT113R1 = MakeOid("1.3.132.0.4");
inline constexpr SBConstArray SB_OID_EC_SECT113R2 = MakeOid("1.3.132.0.5");
inline constexpr SBConstArray SB_OID_EC_SECT131R1 = MakeOid("1.3.132.0.22");
inline constexpr SBConstArray SB_OID_EC_SECT131R2 = MakeOid("1.3.132.0.23");
inline constexpr SBConstArray SB_OID_EC_SECT163K1 = MakeOid("1.3.132.0.1");
inline constexpr SBConstArray SB_OID_EC_SECT163R1 = MakeOid("1.3.132.0.2");
inline constexpr SBConstArray SB_OID_EC_SECT163R2 = MakeOid("1.3.132.0.15");
inline constexpr SBConstArray SB_OID_EC_SECT193R1 = MakeOid("1.3.132.0.24");
inline constexpr SBConstArray SB_OID_EC_SECT193R2 = MakeOid("1.3.132.0.25");
inline constexpr SBConstArray SB_OID_EC_SECT233K1 = MakeOid("1.3.132.0.26");
inline constexpr SBConstArray SB_OID_EC_SECT233R1 = MakeOid("1.3.132.0.27");
inline constexpr SBConstArray SB_OID_EC_SECT239K1 = MakeOid("1.3.132.0.3");
inline constexpr SBConstArray SB_OID_EC_SECT283K1 = MakeOid("1.3.132.0.16");
inline constexpr SBConstArray SB_OID_EC_SECT283R1 = MakeOid("1.3.132.0.17");
inline constexpr SBConstArray SB_OID_EC_SECT409K1 = MakeOid("1.3.132.0.36");
inline constexpr SBConstArray SB_OID_EC_SECT409R1 = MakeOid("1.3.132.0.37");
inline constexpr SBConstArray SB_OID_EC_SECT571K1 = MakeOid("1.3.132.0.38");
inline constexpr SBConstArray SB_OID_EC_SECT571R1 = MakeOid("1.3.132.0.39");

// Named elliptic curves: ANSI X9.62 (prime and characteristic-two fields)

inline constexpr SBConstArray SB_OID_EC_PRIME192V1 = MakeOid("1.2.840.10045.3.1.1");
// The curve before this one is P-192, which SEC 2 calls secp192r1; the SEC 2 list above therefore
// has no entry for it.
inline constexpr SBConstArray SB_OID_EC_PRIME192V2 = MakeOid("1.2.840.10045.3.1.2");
inline constexpr SBConstArray SB_OID_EC_PRIME192V3 = MakeOid("1.2.840.10045.3.1.3");
inline constexpr SBConstArray SB_OID_EC_PRIME239V1 = MakeOid("1.2.840.10045.3.1.4");
inline constexpr SBConstArray SB_OID_EC_PRIME239V2 = MakeOid("1.2.840.10045.3.1.5");
inline constexpr SBConstArray SB_OID_EC_PRIME239V3 = MakeOid("1.2.840.10045.3.1.6");
// P-256, the bytes 2A 86 48 CE 3D 03 01 07.
inline constexpr SBConstArray SB_OID_EC_PRIME256V1 = MakeOid("1.2.840.10045.3.1.7");
// The arc before the last tells the field: 1 for the prime curves above, 0 for these.
inline constexpr SBConstArray SB_OID_EC_C2PNB163V1 = MakeOid("1.2.840.10045.3.0.1");
inline constexpr SBConstArray SB_OID_EC_C2PNB163V2 = MakeOid("1.2.840.10045.3.0.2");
inline constexpr SBConstArray SB_OID_EC_C2PNB163V3 = MakeOid("1.2.840.10045.3.0.3");
inline constexpr SBConstArray SB_OID_EC_C2PNB176W1 = MakeOid("1.2.840.10045.3.0.4");
inline constexpr SBConstArray SB_OID_EC_C2TNB191V1 = MakeOid("1.2.840.10045.3.0.5");
inline constexpr SBConstArray SB_OID_EC_C2TNB191V2 = MakeOid("1.2.840.10045.3.0.6");
inline constexpr SBConstArray SB_OID_EC_C2TNB191V3 = MakeOid("1.2.840.10045.3.0.7");
inline constexpr SBConstArray SB_OID_EC_C2ONB191V4 = MakeOid("1.2.840.10045.3.0.8");
inline constexpr SBConstArray SB_OID_EC_C2ONB191V5 = MakeOid("1.2.840.10045.3.0.9");
inline constexpr SBConstArray SB_OID_EC_C2PNB208W1 = MakeOid("1.2.840.10045.3.0.10");
inline constexpr SBConstArray SB_OID_EC_C2TNB239V1 = MakeOid("1.2.840.10045.3.0.11");
inline constexpr SBConstArray SB_OID_EC_C2TNB239V2 = MakeOid("1.2.840.10045.3.0.12");
inline constexpr SBConstArray SB_OID_EC_C2TNB239V3 = MakeOid("1.2.840.10045.3.0.13");
inline constexpr SBConstArray SB_OID_EC_C2ONB239V4 = MakeOid("1.2.840.10045.3.0.14");
inline constexpr SBConstArray SB_OID_EC_C2ONB239V5 = MakeOid("1.2.840.10045.3.0.15");
inline constexpr SBConstArray SB_OID_EC_C2PNB272W1 = MakeOid("1.2.840.10045.3.0.16");
inline constexpr SBConstArray SB_OID_EC_C2PNB304W1 = MakeOid("1.2.840.10045.3.0.17");
inline constexpr SBConstArray SB_OID_EC_C2TNB359V1 = MakeOid("1.2.840.10045.3.0.18");
inline constexpr SBConstArray SB_OID_EC_C2PNB368W1 = MakeOid("1.2.840.10045.3.0.19");
inline constexpr SBConstArray SB_OID_EC_C2TNB431R1 = MakeOid("1.2.840.10045.3.0.20");

// Named elliptic curves: RFC 5639

inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P160R1 = MakeOid("1.3.36.3.3.2.8.1.1.1");
// For each size the R1 curve has the odd number and its twisted form T1 the next even one. The two
// are isomorphic but have different equations, so points must be converted between them.
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P160T1 = MakeOid("1.3.36.3.3.2.8.1.1.2");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P192R1 = MakeOid("1.3.36.3.3.2.8.1.1.3");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P192T1 = MakeOid("1.3.36.3.3.2.8.1.1.4");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P224R1 = MakeOid("1.3.36.3.3.2.8.1.1.5");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P224T1 = MakeOid("1.3.36.3.3.2.8.1.1.6");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P256R1 = MakeOid("1.3.36.3.3.2.8.1.1.7");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P256T1 = MakeOid("1.3.36.3.3.2.8.1.1.8");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P320R1 = MakeOid("1.3.36.3.3.2.8.1.1.9");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P320T1 = MakeOid("1.3.36.3.3.2.8.1.1.10");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P384R1 = MakeOid("1.3.36.3.3.2.8.1.1.11");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P384T1 = MakeOid("1.3.36.3.3.2.8.1.1.12");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P512R1 = MakeOid("1.3.36.3.3.2.8.1.1.13");
inline constexpr SBConstArray SB_OID_EC_BRAINPOOL_P512T1 = MakeOid("1.3.36.3.3.2.8.1.1.14");

// GOST parameter sets

inline constexpr SBConstArray SB_OID_GOST_R3410_2001_PARAMSET_TEST = MakeOid("1.2.643.2.2.35.0");
// In bytes 2A 85 03 02 02 23 01: arc 35 holds the signature sets and arc 36 those for key
// exchange.
inline constexpr SBConstArray SB_OID_GOST_R3410_2001_PARAMSET_A = MakeOid("1.2.643.2.2.35.1");
inline constexpr SBConstArray SB_OID_GOST_R3410_2001_PARAMSET_B = MakeOid("1.2.643.2.2.35.2");
inline constexpr SBConstArray SB_OID_GOST_R3410_2001_PARAMSET_C = MakeOid("1.2.643.2.2.35.3");
inline constexpr SBConstArray SB_OID_GOST_R3410_2001_PARAMSET_XCH_A = MakeOid("1.2.643.2.2.36.0");
inline constexpr SBConstArray SB_OID_GOST_R3410_2001_PARAMSET_XCH_B = MakeOid("1.2.643.2.2.36.1");
inline constexpr SBConstArray SB_OID_GOST_R3410_1994_PARAMSET_TEST = MakeOid("1.2.643.2.2.32.0");
// The lettered sets of this arc start at 2, not at 1 as in the sets of the 2001 algorithm.
inline constexpr SBConstArray SB_OID_GOST_R3410_1994_PARAMSET_A = MakeOid("1.2.643.2.2.32.2");
inline constexpr SBConstArray SB_OID_GOST_R3410_1994_PARAMSET_B = MakeOid("1.2.643.2.2.32.3");
inline constexpr SBConstArray SB_OID_GOST_R3410_1994_PARAMSET_C = MakeOid("1.2.643.2.2.32.4");
inline constexpr SBConstArray SB_OID_GOST_R3410_1994_PARAMSET_D = MakeOid("1.2.643.2.2.32.5");
// Key exchange sets of the 1994 algorithm have their own arc, 33, and count from 1, while those of
// 2001 count from 0.
inline constexpr SBConstArray SB_OID_GOST_R3410_1994_PARAMSET_XCH_A = MakeOid("1.2.643.2.2.33.1");
inline constexpr SBConstArray SB_OID_GOST_R3410_1994_PARAMSET_XCH_B = MakeOid("1.2.643.2.2.33.2");
inline constexpr SBConstArray SB_OID_GOST_R3410_1994_PARAMSET_XCH_C = MakeOid("1.2.643.2.2.33.3");
inline constexpr SBConstArray SB_OID_GOST_28147_1989_PARAMSET_TEST = MakeOid("1.2.643.2.2.31.0");
// Selects the substitution boxes of the cipher, which the standard leaves open; both sides must
// use the same set.
inline constexpr SBConstArray SB_OID_GOST_28147_1989_PARAMSET_A = MakeOid("1.2.643.2.2.31.1");
inline constexpr SBConstArray SB_OID_GOST_28147_1989_PARAMSET_B = MakeOid("1.2.643.2.2.31.2");
inline constexpr SBConstArray SB_OID_GOST_28147_1989_PARAMSET_C = MakeOid("1.2.643.2.2.31.3");
inline constexpr SBConstArray SB_OID_GOST_28147_1989_PARAMSET_D = MakeOid("1.2.643.2.2.31.4");
inline constexpr SBConstArray SB_OID_GOST_R3411_1994_PARAMSET_TEST = MakeOid("1.2.643.2.2.30.0");
// Selects the boxes of the block cipher inside the hash, so the same data hashed with the test set
// gives another digest.
inline constexpr SBConstArray SB_OID_GOST_R3411_1994_PARAMSET_CRYPTOPRO = MakeOid("1.2.643.2.2.30.1");

// The unknown algorithm code, and the second spelling that normalisation turns into it.
inline constexpr int32_t SB_ALGORITHM_UNKNOWN = 0x7FFF;

// --- Algorithm codes named where code (not the lookup tables) speaks of them ---
// Classes: 0x7000 symmetric, 0x7100 hash, 0x7300 MAC, 0x7400 public key.
inline constexpr int32_t SB_ALGORITHM_CNT_RC4 = 0x7001;
// The values repeat those in SYMMETRIC_PAIRS, which spells them as bare numbers, so a change has
// to be made in both places.
inline constexpr int32_t SB_ALGORITHM_CNT_RC2 = 0x7004;
inline constexpr int32_t SB_ALGORITHM_CNT_IDENTITY = 0x700A;
inline constexpr int32_t SB_ALGORITHM_CNT_SYMMETRIC = 0x7022;  // a cipher named by its OID
// The hash codes must agree with HASH_PAIRS and with the switches that map hashes to signatures,
// MGF1 and HMAC, where they stand as numbers.
inline constexpr int32_t SB_ALGORITHM_DGST_SHA1 = 0x7101;
inline constexpr int32_t SB_ALGORITHM_DGST_MD5 = 0x7102;
inline constexpr int32_t SB_ALGORITHM_DGST_MD2 = 0x7103;
inline constexpr int32_t SB_ALGORITHM_DGST_SHA256 = 0x7104;
inline constexpr int32_t SB_ALGORITHM_DGST_SHA384 = 0x7105;
inline constexpr int32_t SB_ALGORITHM_DGST_SHA512 = 0x7106;
inline constexpr int32_t SB_ALGORITHM_DGST_SHA224 = 0x7107;
inline constexpr int32_t SB_ALGORITHM_DGST_RIPEMD160 = 0x7109;
inline constexpr int32_t SB_ALGORITHM_DGST_SSL3 = 0x710B;  // MD5 followed by SHA-1
inline constexpr int32_t SB_ALGORITHM_DGST_GOST_R3411_1994 = 0x710C;
inline constexpr int32_t SB_ALGORITHM_DGST_WHIRLPOOL = 0x710D;
// Of the SHA-3 codes, 256 bits comes last, at 0x7112, so adding to this constant does not step
// through the sizes in order.
inline constexpr int32_t SB_ALGORITHM_DGST_SHA3_224 = 0x710F;
inline constexpr int32_t SB_ALGORITHM_DGST_SHA3_384 = 0x7110;
inline constexpr int32_t SB_ALGORITHM_DGST_SHA3_512 = 0x7111;
inline constexpr int32_t SB_ALGORITHM_DGST_SHA3_256 = 0x7112;
// HMAC codes start in an order of their own and cannot be computed from the hash: SHA-256 is
// 0x7104 and its HMAC 0x7303. Use GetHMACAlgorithmByHashAlgorithm.
inline constexpr int32_t SB_ALGORITHM_MAC_HMACSHA1 = 0x7301;
inline constexpr int32_t SB_ALGORITHM_MAC_HMACSHA224 = 0x7302;
inline constexpr int32_t SB_ALGORITHM_MAC_HMACSHA256 = 0x7303;
inline constexpr int32_t SB_ALGORITHM_MAC_HMACSHA384 = 0x7304;
inline constexpr int32_t SB_ALGORITHM_MAC_HMACSHA512 = 0x7305;
inline constexpr int32_t SB_ALGORITHM_MAC_HMACMD5 = 0x7306;
// Paired with RIPEMD-160 in kHmacPairs but without an OID in the tables, so GetOIDByAlgorithm
// gives an empty array for it.
inline constexpr int32_t SB_ALGORITHM_MAC_HMACRIPEMD160 = 0x7307;
inline constexpr int32_t SB_ALGORITHM_MAC_GENERIC = 0x7308;  // a MAC named by its OID
// The results of NormalizeAlgorithmConstant lie in this class, which is also what
// IsPublicKeyAlgorithm tests for.
inline constexpr int32_t SB_ALGORITHM_PK_RSA = 0x7401;
inline constexpr int32_t SB_ALGORITHM_PK_DSA = 0x7402;
inline constexpr int32_t SB_ALGORITHM_PK_ELGAMAL = 0x7403;
inline constexpr int32_t SB_ALGORITHM_PK_GOST_R3410_1994 = 0x7404;
// What the EC key id 21 and the ordinary ECDSA signature ids become when normalised; the next
// code, 0x7406, is not a result of it.
inline constexpr int32_t SB_ALGORITHM_PK_EC = 0x7405;
inline constexpr int32_t SB_ALGORITHM_PK_ECDSA = 0x7406;
inline constexpr int32_t SB_ALGORITHM_PK_DH = 0x7407;
inline constexpr int32_t SB_ALGORITHM_PK_GOST_R3410_2001 = 0x740A;

// The certificate algorithm ids of public keys (the signature ids share the numbering).
inline constexpr int32_t SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION = 0;
// Equals 0x7402 after normalisation, as do the DSA signature ids 5, 34 and 35.
inline constexpr int32_t SB_CERT_ALGORITHM_ID_DSA = 4;
inline constexpr int32_t SB_CERT_ALGORITHM_DH_PUBLIC = 6;
inline constexpr int32_t SB_CERT_ALGORITHM_ID_RSAPSS = 11;
inline constexpr int32_t SB_CERT_ALGORITHM_ID_RSAOAEP = 12;
// The only base that GetSigAlgorithmByHashAlgorithm accepts. It lies among the ECDSA signature
// ids, between 20 and 22, though it names a key.
inline constexpr int32_t SB_CERT_ALGORITHM_EC = 21;
// The matching signature ids are 25 and 26, two above the key ids.
inline constexpr int32_t SB_CERT_ALGORITHM_GOST_R3410_1994 = 23;
inline constexpr int32_t SB_CERT_ALGORITHM_GOST_R3410_2001 = 24;

// --- Lookups (pure functions) ---
// Over every family; with normalize the result goes through NormalizeAlgorithmConstant.
int32_t GetAlgorithmByOID(ByteSpan oid, bool normalize = false);
// An empty result covers both a code without an OID, such as 0x7307, and one that does not exist,
// so test it before writing an identifier.
ByteArray GetOIDByAlgorithm(int32_t alg);
// Returns certificate ids, so compare the result with the SB_CERT_ALGORITHM constants and not with
// SB_ALGORITHM_PK. RSA is 0, so a zero result is a valid answer and not a failure.
int32_t GetPKAlgorithmByOID(ByteSpan oid);
ByteArray GetOIDByPKAlgorithm(int32_t alg);
// A result of 0 or 4 means that the OID named just the key type, RSA or DSA, and the hash has to
// come from elsewhere.
int32_t GetSigAlgorithmByOID(ByteSpan oid);
ByteArray GetOIDBySigAlgorithm(int32_t alg);
int32_t GetHashAlgorithmByOID(ByteSpan oid);
ByteArray GetOIDByHashAlgorithm(int32_t alg);
int32_t GetPBEAlgorithmByOID(ByteSpan oid);
ByteArray GetOIDByPBEAlgorithm(int32_t alg);
// Takes the signature ids, not 0x74xx codes, so call it before normalising.
int32_t GetHashAlgorithmBySigAlgorithm(int32_t sigAlg);
int32_t GetHMACAlgorithmByHashAlgorithm(int32_t hashAlg);
int32_t GetHashAlgorithmByHMACAlgorithm(int32_t macAlg);
// For an ECDSA signature with SHA-256 pass 21 and 0x7104 to get 18. Swapping the arguments gives
// 0x7FFF.
int32_t GetSigAlgorithmByHashAlgorithm(int32_t baseAlg, int32_t hashAlg);
// Several ids share a result, so the original id cannot be recovered; keep it if the hash or
// padding still matters.
int32_t NormalizeAlgorithmConstant(int32_t alg);
// Class tests on (alg AND 0x7FFFFF00).
bool IsSymmetricKeyAlgorithm(int32_t alg);
// False for the unknown code 0x7FFF, whose class is 0x7F00, and the same holds for the other three
// tests.
bool IsHashAlgorithm(int32_t alg);
bool IsMACAlgorithm(int32_t alg);
bool IsPublicKeyAlgorithm(int32_t alg);
int32_t MGF1AlgorithmByHash(int32_t hashAlg);
// Always names a hash, so a caller that must refuse unknown mask functions has to check the code
// beforehand.
int32_t HashAlgorithmByMGF1(int32_t mgfAlg);

}  // namespace selvaro
