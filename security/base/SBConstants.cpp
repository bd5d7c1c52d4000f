/*
 * Translates between object identifiers and integer algorithm codes, and from one code to a
 * related one, such as a signature to its hash or a hash to its HMAC. The OID lookups build tables
 * of pairs, partly from shared macros, and hand them to Find or Produce, which stop at the first
 * match, so order matters where a code has two OIDs. Other lookups use switches or arithmetic on
 * blocks of consecutive codes and break if those are renumbered. Nothing is kept between calls;
 * GetAlgorithmByOID may pass its result to NormalizeAlgorithmConstant, and GetOIDByAlgorithm falls
 * back on GetOIDBySigAlgorithm.
 */
#include "security/base/SBConstants.h"

#include <algorithm>
#include <initializer_list>

namespace selvaro {

namespace {

// One table row. The pointer refers to a constant with static storage, so building a table copies
// no OID bytes and leaves nothing to free.
struct Pair {
  int32_t code;
  const SBConstArray* oid;
};

// Linear scan by exact content. Several rows may share a code, which is how alternative OIDs of
// one algorithm are accepted on input.
int32_t Find(std::initializer_list<Pair> table, ByteSpan oid) {
  // An empty identifier is refused before the scan because it would compare equal to a constant of
  // size zero.
  if (oid.empty()) return SB_ALGORITHM_UNKNOWN;
  for (const auto& p : table)
    if (*p.oid == oid) return p.code;
  return SB_ALGORITHM_UNKNOWN;
}

// The reverse scan, where the first row with the code wins. Code 3 stands in SIGNATURE_PAIRS
// twice, so it yields SB_OID_SHA1_RSAENCRYPTION, and SB_OID_SHA1_RSAENCRYPTION2 is recognised but
// not produced. Put the OID to be written first.
ByteArray Produce(std::initializer_list<Pair> table, int32_t code) {
  for (const auto& p : table)
    if (p.code == code) return p.oid->ToArray();
  // An empty array means that the code has no row; GetOIDByAlgorithm relies on this to know when
  // to try the signature table.
  return {};
}

// Signature algorithms that every certificate-id lookup shares, in id order.
#define SIGNATURE_PAIRS                                                                                          \
  {2, &SB_OID_MD5_RSAENCRYPTION}, {3, &SB_OID_SHA1_RSAENCRYPTION}, {3, &SB_OID_SHA1_RSAENCRYPTION2},            \
      {5, &SB_OID_DSA_SHA1}, {7, &SB_OID_SHA224_RSAENCRYPTION}, {8, &SB_OID_SHA256_RSAENCRYPTION},              \
      {9, &SB_OID_SHA384_RSAENCRYPTION}, {10, &SB_OID_SHA512_RSAENCRYPTION}, {11, &SB_OID_RSAPSS},              \
      {13, &SB_OID_RIPEMD160_RSAENCRYPTION}, {15, &SB_OID_ECDSA_SHA1}, {16, &SB_OID_ECDSA_RECOMMENDED},         \
      {17, &SB_OID_ECDSA_SHA224}, {18, &SB_OID_ECDSA_SHA256}, {19, &SB_OID_ECDSA_SHA384},                       \
      {20, &SB_OID_ECDSA_SHA512}, {25, &SB_OID_GOST_R3411_WITH_GOST3410_1994},                                  \
      {26, &SB_OID_GOST_R3411_WITH_GOST3410_2001}, {27, &SB_OID_ECDSA_PLAIN_SHA1},                              \
      {28, &SB_OID_ECDSA_PLAIN_SHA224}, {29, &SB_OID_ECDSA_PLAIN_SHA256}, {30, &SB_OID_ECDSA_PLAIN_SHA384},     \
      {31, &SB_OID_ECDSA_PLAIN_SHA512}, {32, &SB_OID_ECDSA_PLAIN_RIPEMD160},                                    \
      {33, &SB_OID_WHIRLPOOL_RSAENCRYPTION}, {34, &SB_OID_DSA_SHA224}, {35, &SB_OID_DSA_SHA256},                \
      {48, &SB_OID_SHA3_224_RSAENCRYPTION}, {49, &SB_OID_SHA3_256_RSAENCRYPTION},                               \
      {50, &SB_OID_SHA3_384_RSAENCRYPTION}, {51, &SB_OID_SHA3_512_RSAENCRYPTION}, {52, &SB_OID_ECDSA_SHA3_224}, \
      {53, &SB_OID_ECDSA_SHA3_256}, {54, &SB_OID_ECDSA_SHA3_384}, {55, &SB_OID_ECDSA_SHA3_512},                 \
      {56, &SB_OID_ECDSA_PLAIN_SHA3_224}, {57, &SB_OID_ECDSA_PLAIN_SHA3_256},                                   \
      {58, &SB_OID_ECDSA_PLAIN_SHA3_384}, {59, &SB_OID_ECDSA_PLAIN_SHA3_512}, {60, &SB_OID_DSA_SHA3_224},       \
      {61, &SB_OID_DSA_SHA3_256}, {62, &SB_OID_BLAKE2S_128_RSAENCRYPTION},                                      \
      {63, &SB_OID_BLAKE2S_160_RSAENCRYPTION}, {64, &SB_OID_BLAKE2S_224_RSAENCRYPTION},                         \
      {65, &SB_OID_BLAKE2S_256_RSAENCRYPTION}, {66, &SB_OID_BLAKE2B_160_RSAENCRYPTION},                         \
      {67, &SB_OID_BLAKE2B_256_RSAENCRYPTION}, {68, &SB_OID_BLAKE2B_384_RSAENCRYPTION},                         \
      {69, &SB_OID_BLAKE2B_512_RSAENCRYPTION}, {70, &SB_OID_ECDSA_BLAKE2S_128}, {71, &SB_OID_ECDSA_BLAKE2S_160}, \
      {72, &SB_OID_ECDSA_BLAKE2S_224}, {73, &SB_OID_ECDSA_BLAKE2S_256}, {74, &SB_OID_ECDSA_BLAKE2B_160},         \
      {75, &SB_OID_ECDSA_BLAKE2B_256}, {76, &SB_OID_ECDSA_BLAKE2B_384}, {77, &SB_OID_ECDSA_BLAKE2B_512},         \
      {78, &SB_OID_ECDSA_PLAIN_BLAKE2S_128}, {79, &SB_OID_ECDSA_PLAIN_BLAKE2S_160},                             \
      {80, &SB_OID_ECDSA_PLAIN_BLAKE2S_224}, {81, &SB_OID_ECDSA_PLAIN_BLAKE2S_256},                             \
      {82, &SB_OID_ECDSA_PLAIN_BLAKE2B_160}, {83, &SB_OID_ECDSA_PLAIN_BLAKE2B_256},                             \
      {84, &SB_OID_ECDSA_PLAIN_BLAKE2B_384}, {85, &SB_OID_ECDSA_PLAIN_BLAKE2B_512},                             \
      {86, &SB_OID_DSA_BLAKE2S_224}, {87, &SB_OID_DSA_BLAKE2S_256}

// The rows used in both directions. GetAlgorithmByOID adds SEED and Rabbit beside this macro, so
// those two are recognised but have no way back through GetOIDByAlgorithm.
#define SYMMETRIC_PAIRS                                                                                         \
  {0x7001, &SB_OID_RC4}, {0x7002, &SB_OID_DES_CBC}, {0x7003, &SB_OID_3DES_CBC}, {0x7004, &SB_OID_RC2_CBC},     \
      {0x7005, &SB_OID_AES128_CBC}, {0x7006, &SB_OID_AES192_CBC}, {0x7007, &SB_OID_AES256_CBC},                \
      {0x700A, &SB_OID_IDENTITY}, {0x7010, &SB_OID_BLOWFISH_CBC}, {0x7013, &SB_OID_CAST5_CBC},                 \
      {0x7016, &SB_OID_TWOFISH128}, {0x7017, &SB_OID_TWOFISH192}, {0x7018, &SB_OID_TWOFISH256},                \
      {0x7019, &SB_OID_CAMELLIA128_CBC}, {0x701A, &SB_OID_CAMELLIA192_CBC}, {0x701B, &SB_OID_CAMELLIA256_CBC}, \
      {0x701C, &SB_OID_SERPENT128_CBC}, {0x701D, &SB_OID_SERPENT192_CBC}, {0x701E, &SB_OID_SERPENT256_CBC},    \
      {0x7022, &SB_OID_SYMMETRIC_GENERIC}, {0x7023, &SB_OID_GOST_28147_1989}, {0x7024, &SB_OID_CHACHA20}

// The codes from 0x7113 to 0x711A must stay consecutive and in this order, because the signature
// lookups compute them. The SHA-3 codes do not follow digest size: 256 bits is 0x7112, after 384
// and 512. The SSL3 code 0x710B is left to the general lookups.
#define HASH_PAIRS                                                                                              \
  {0x7101, &SB_OID_SHA1}, {0x7102, &SB_OID_MD5}, {0x7103, &SB_OID_MD2}, {0x7104, &SB_OID_SHA256},              \
      {0x7105, &SB_OID_SHA384}, {0x7106, &SB_OID_SHA512}, {0x7107, &SB_OID_SHA224}, {0x7108, &SB_OID_MD4},     \
      {0x7109, &SB_OID_RIPEMD160}, {0x710C, &SB_OID_GOST_R3411_1994}, {0x710D, &SB_OID_WHIRLPOOL},             \
      {0x710E, &SB_OID_POLY1305}, {0x710F, &SB_OID_SHA3_224}, {0x7110, &SB_OID_SHA3_384},                      \
      {0x7111, &SB_OID_SHA3_512}, {0x7112, &SB_OID_SHA3_256}, {0x7113, &SB_OID_BLAKE2S_128},                   \
      {0x7114, &SB_OID_BLAKE2S_160}, {0x7115, &SB_OID_BLAKE2S_224}, {0x7116, &SB_OID_BLAKE2S_256},             \
      {0x7117, &SB_OID_BLAKE2B_160}, {0x7118, &SB_OID_BLAKE2B_256}, {0x7119, &SB_OID_BLAKE2B_384},             \
      {0x711A, &SB_OID_BLAKE2B_512}

// GetOIDByAlgorithm does not include these rows, so a code such as 0x7242 gets its OID from
// GetOIDByPBEAlgorithm.
#define PBE_PAIRS                                                                                               \
  {0x7201, &SB_OID_PBE_SHA1_RC4_128}, {0x7202, &SB_OID_PBE_SHA1_RC4_40}, {0x7203, &SB_OID_PBE_SHA1_3DES},      \
      {0x7204, &SB_OID_PBE_SHA1_RC2_128}, {0x7205, &SB_OID_PBE_SHA1_RC2_40}, {0x7221, &SB_OID_PBE_MD2_DES},    \
      {0x7222, &SB_OID_PBE_MD2_RC2}, {0x7223, &SB_OID_PBE_MD5_DES}, {0x7224, &SB_OID_PBE_MD5_RC2},             \
      {0x7225, &SB_OID_PBE_SHA1_DES}, {0x7226, &SB_OID_PBE_SHA1_RC2}, {0x7242, &SB_OID_PBES2},                 \
      {0x7252, &SB_OID_PBKDF2}

// Holds one OID for each code. The second OID of HMAC-SHA1 is added only in GetAlgorithmByOID, so
// 0x7301 is always written as SB_OID_HMACSHA1.
#define MAC_PAIRS                                                                                               \
  {0x7301, &SB_OID_HMACSHA1}, {0x7302, &SB_OID_HMACSHA224}, {0x7303, &SB_OID_HMACSHA256},                      \
      {0x7304, &SB_OID_HMACSHA384}, {0x7305, &SB_OID_HMACSHA512}, {0x7306, &SB_OID_HMACMD5},                   \
      {0x7310, &SB_OID_UMAC32}, {0x7311, &SB_OID_UMAC64}, {0x7312, &SB_OID_UMAC96}, {0x7313, &SB_OID_UMAC128}, \
      {0x7314, &SB_OID_GOST_28147_1989_MAC}, {0x7317, &SB_OID_HMACSHA3_224}, {0x7318, &SB_OID_HMACSHA3_256},   \
      {0x7319, &SB_OID_HMACSHA3_384}, {0x731A, &SB_OID_HMACSHA3_512}, {0x731B, &SB_OID_HMAC_BLAKE2S_128},      \
      {0x731C, &SB_OID_HMAC_BLAKE2S_160}, {0x731D, &SB_OID_HMAC_BLAKE2S_224},                                   \
      {0x731E, &SB_OID_HMAC_BLAKE2S_256}, {0x731F, &SB_OID_HMAC_BLAKE2B_160},                                   \
      {0x7320, &SB_OID_HMAC_BLAKE2B_256}, {0x7321, &SB_OID_HMAC_BLAKE2B_384}, {0x7322, &SB_OID_HMAC_BLAKE2B_512}

// These codes form a class of their own, 0x7500, so IsSymmetricKeyAlgorithm answers false for
// them.
#define AEAD_PAIRS                                                                                              \
  {0x7501, &SB_OID_CHACHA20_POLY1305}, {0x7502, &SB_OID_AES128_GCM}, {0x7503, &SB_OID_AES192_GCM},             \
      {0x7504, &SB_OID_AES256_GCM}, {0x7505, &SB_OID_AES128_CCM}, {0x7506, &SB_OID_AES192_CCM},                \
      {0x7507, &SB_OID_AES256_CCM}

// 0x201 names MGF1 without its hash; the codes after it each fix one.
#define MGF_PAIRS                                                                                               \
  {0x201, &SB_OID_MGF1}, {0x202, &SB_OID_MGF1_SHA1}, {0x203, &SB_OID_MGF1_SHA224}, {0x204, &SB_OID_MGF1_SHA256}, \
      {0x205, &SB_OID_MGF1_SHA384}, {0x206, &SB_OID_MGF1_SHA512}, {0x207, &SB_OID_MGF1_RIPEMD160},              \
      {0x208, &SB_OID_MGF1_WHIRLPOOL}

// Hash of each HMAC code, in pairs.
constexpr int32_t kHmacPairs[][2] = {
    {0x7101, 0x7301}, {0x7107, 0x7302}, {0x7104, 0x7303}, {0x7105, 0x7304}, {0x7106, 0x7305}, {0x7102, 0x7306},
    {0x7109, 0x7307}, {0x710E, 0x7316}, {0x710F, 0x7317}, {0x7112, 0x7318}, {0x7110, 0x7319}, {0x7111, 0x731A},
    {0x7113, 0x731B}, {0x7114, 0x731C}, {0x7115, 0x731D}, {0x7116, 0x731E}, {0x7117, 0x731F}, {0x7118, 0x7320},
    {0x7119, 0x7321}, {0x711A, 0x7322}};

// Clears the low byte, which numbers the algorithm within its class, and the sign bit, so the
// result is never negative: 0x7104 gives 0x7100. The small certificate ids, such as 21, all give
// 0.
int32_t ClassOf(int32_t alg) { return static_cast<int32_t>(static_cast<uint32_t>(alg) & 0x7FFFFF00u); }

}  // namespace

// Mixes two numberings: signatures and most public keys come back as small certificate ids, the
// rest as 0x7xxx or 0x2xx codes. An EC key gives 0x7405 here but 21 from GetPKAlgorithmByOID.
int32_t GetAlgorithmByOID(ByteSpan oid, bool normalize) {
  int32_t r = Find({{0, &SB_OID_RSAENCRYPTION},
                    SIGNATURE_PAIRS,
                    {4, &SB_OID_DSA},
                    {6, &SB_OID_DH},
                    {13, &SB_OID_RSASIGNATUREWITHRIPEMD160},
                    {14, &SB_OID_ELGAMAL},
                    {0x7405, &SB_OID_EC_KEY},
                    {23, &SB_OID_GOST_R3410_1994},
                    {24, &SB_OID_GOST_R3410_2001},
                    MGF_PAIRS,
                    SYMMETRIC_PAIRS,
                    {0x7020, &SB_OID_SEED},
                    {0x7021, &SB_OID_RABBIT},
                    HASH_PAIRS,
                    {0x710B, &SB_OID_SSL3},
                    PBE_PAIRS,
                    {0x7261, &SB_OID_PBMAC1},
                    MAC_PAIRS,
                    {0x7301, &SB_OID_HMACSHA1_PKCS},
                    AEAD_PAIRS},
                   oid);
  // Normalising turns SHA-256 with RSA from 8 into 0x7401, so the hash is lost; leave it off when
  // the hash is still needed. The unknown code passes through unchanged.
  return normalize ? NormalizeAlgorithmConstant(r) : r;
}

// Accepts both numberings, so 0 and 0x7401 give the same RSA OID. The round trip is not exact for
// aliases: 0x7011 gives the Twofish OID that reads back as 0x7016.
ByteArray GetOIDByAlgorithm(int32_t alg) {
  ByteArray r = Produce({{0, &SB_OID_RSAENCRYPTION},
                         {4, &SB_OID_DSA},
                         {6, &SB_OID_DH},
                         {13, &SB_OID_RIPEMD160_RSAENCRYPTION},
                         {14, &SB_OID_ELGAMAL},
                         SYMMETRIC_PAIRS,
                         {0x7011, &SB_OID_TWOFISH128},
                         HASH_PAIRS,
                         {0x710B, &SB_OID_SSL3},
                         MAC_PAIRS,
                         {0x7401, &SB_OID_RSAENCRYPTION},
                         {0x7402, &SB_OID_DSA},
                         {0x7403, &SB_OID_ELGAMAL},
                         {0x7404, &SB_OID_GOST_R3410_1994},
                         {0x7405, &SB_OID_EC_KEY},
                         {0x7406, &SB_OID_ECDSA_RECOMMENDED},
                         {0x7407, &SB_OID_DH},
                         {0x740A, &SB_OID_GOST_R3410_2001},
                         AEAD_PAIRS,
                         MGF_PAIRS},
                        alg);
  // Signature ids such as 8 have no row above and are resolved here. The array stays empty only if
  // neither table knows the code.
  return r.empty() ? GetOIDBySigAlgorithm(alg) : r;
}

// Answers in certificate ids and folds variants together: three OIDs lead to RSA (0) and two to
// DSA (4).
int32_t GetPKAlgorithmByOID(ByteSpan oid) {
  return Find({{0, &SB_OID_RSAENCRYPTION},
               {0, &SB_OID_EA_RSA},
               {0, &SB_OID_RSASIGNATUREWITHRIPEMD160},
               {4, &SB_OID_DSA},
               {4, &SB_OID_DSA_ALT},
               {6, &SB_OID_DH},
               {14, &SB_OID_ELGAMAL},
               {11, &SB_OID_RSAPSS},
               {12, &SB_OID_RSAOAEP},
               {21, &SB_OID_EC_KEY},
               {23, &SB_OID_GOST_R3410_1994},
               {24, &SB_OID_GOST_R3410_2001}},
              oid);
}

// Takes the certificate id or the 0x74xx code of a key, for instance 21, 0x7405 or 0x7409 for an
// EC key.
ByteArray GetOIDByPKAlgorithm(int32_t alg) {
  return Produce({{0, &SB_OID_RSAENCRYPTION},
                  {0x7401, &SB_OID_RSAENCRYPTION},
                  {4, &SB_OID_DSA},
                  {0x7402, &SB_OID_DSA},
                  {6, &SB_OID_DH},
                  {0x7407, &SB_OID_DH},
                  {11, &SB_OID_RSAPSS},
                  {12, &SB_OID_RSAOAEP},
                  {14, &SB_OID_ELGAMAL},
                  {0x7403, &SB_OID_ELGAMAL},
                  {21, &SB_OID_EC_KEY},
                  {0x7405, &SB_OID_EC_KEY},
                  {0x7409, &SB_OID_EC_KEY},
                  {23, &SB_OID_GOST_R3410_1994},
                  {24, &SB_OID_GOST_R3410_2001}},
                 alg);
}

// Bare key OIDs are accepted in the place of a signature. The GOST key OIDs become the signature
// ids 25 and 26 here, not the key ids 23 and 24 that GetPKAlgorithmByOID gives.
int32_t GetSigAlgorithmByOID(ByteSpan oid) {
  return Find({{0, &SB_OID_RSAENCRYPTION},
               {1, &SB_OID_MD2_RSAENCRYPTION},
               SIGNATURE_PAIRS,
               {4, &SB_OID_DSA},
               {5, &SB_OID_DSA_SHA1_ALT},
               {22, &SB_OID_ECDSA_SPECIFIED},
               {25, &SB_OID_GOST_R3410_1994},
               {26, &SB_OID_GOST_R3410_2001}},
              oid);
}

// Bare key ids such as 0 and 4 have no row and give an empty array, although GetSigAlgorithmByOID
// can return them.
ByteArray GetOIDBySigAlgorithm(int32_t alg) {
  return Produce({{1, &SB_OID_MD2_RSAENCRYPTION},
                  SIGNATURE_PAIRS,
                  {12, &SB_OID_RSAOAEP},
                  {22, &SB_OID_ECDSA_SPECIFIED},
                  {0x7406, &SB_OID_ECDSA_RECOMMENDED}},
                 alg);
}

// Knows only the rows of HASH_PAIRS, so the pseudo-identifier of the SSL3 hash is unknown here
// while GetAlgorithmByOID finds it.
int32_t GetHashAlgorithmByOID(ByteSpan oid) { return Find({HASH_PAIRS}, oid); }
ByteArray GetOIDByHashAlgorithm(int32_t alg) { return Produce({HASH_PAIRS}, alg); }
int32_t GetPBEAlgorithmByOID(ByteSpan oid) { return Find({PBE_PAIRS}, oid); }
ByteArray GetOIDByPBEAlgorithm(int32_t alg) { return Produce({PBE_PAIRS}, alg); }

// Ids that do not fix a hash by themselves, such as 11 (RSAPSS) or 22, give the unknown code, so
// the caller must take the hash from elsewhere.
int32_t GetHashAlgorithmBySigAlgorithm(int32_t sigAlg) {
  // Ordered by digest size, 224, 256, 384, 512, to match the signature ids, because the hash codes
  // themselves run in another order.
  static constexpr int32_t kSha3[4] = {0x710F, 0x7112, 0x7110, 0x7111};
  switch (sigAlg) {
    case 1: return 0x7103;
    case 2: return 0x7102;
    case 3: case 5: case 15: case 27: return 0x7101;
    case 7: case 17: case 28: case 34: return 0x7107;
    case 8: case 18: case 29: case 35: return 0x7104;
    case 9: case 19: case 30: return 0x7105;
    case 10: case 20: case 31: return 0x7106;
    case 13: case 32: return 0x7109;
    case 25: case 26: return 0x710C;
    case 33: return 0x710D;
    case 60: return 0x710F;
    case 61: return 0x7112;
    case 86: return 0x7115;
    case 87: return 0x7116;
    default: break;
  }
  // Ids 48 to 59 are three blocks of four: RSA, ECDSA and plain ECDSA. For 53, (53 - 48) % 4 is 1,
  // which picks 0x7112, SHA3-256.
  if (sigAlg >= 48 && sigAlg <= 59) return kSha3[(sigAlg - 48) % 4];
  // Ids 62 to 85 are three blocks of eight in the order of the hash codes. For 73, (73 - 62) % 8
  // is 3, giving 0x7116, BLAKE2s-256.
  if (sigAlg >= 62 && sigAlg <= 85) return 0x7113 + (sigAlg - 62) % 8;
  return SB_ALGORITHM_UNKNOWN;
}

// Each code stands once on each side of kHmacPairs, so this and GetHashAlgorithmByHMACAlgorithm
// undo each other. A hash without a row, such as MD2, gives the unknown code.
int32_t GetHMACAlgorithmByHashAlgorithm(int32_t hashAlg) {
  for (const auto& p : kHmacPairs)
    if (p[0] == hashAlg) return p[1];
  return SB_ALGORITHM_UNKNOWN;
}

int32_t GetHashAlgorithmByHMACAlgorithm(int32_t macAlg) {
  for (const auto& p : kHmacPairs)
    if (p[1] == macAlg) return p[0];
  return SB_ALGORITHM_UNKNOWN;
}

// Only the EC certificate id 21 is served; 0x7405 is not taken as its equal. The result is an
// ordinary ECDSA id, not a plain one.
int32_t GetSigAlgorithmByHashAlgorithm(int32_t baseAlg, int32_t hashAlg) {
  if (baseAlg != 21) return SB_ALGORITHM_UNKNOWN;
  switch (hashAlg) {
    case 0x7101: return 15;
    case 0x7107: return 17;
    case 0x7104: return 18;
    case 0x7105: return 19;
    case 0x7106: return 20;
    case 0x710F: return 52;
    case 0x7112: return 53;
    case 0x7110: return 54;
    case 0x7111: return 55;
    default: break;
  }
  // Runs parallel to ids 70 to 77: 0x7116 is 3 past 0x7113 and gives 73, which
  // GetHashAlgorithmBySigAlgorithm turns back into 0x7116.
  if (hashAlg >= 0x7113 && hashAlg <= 0x711A) return 70 + (hashAlg - 0x7113);
  return SB_ALGORITHM_UNKNOWN;
}

// Reduces certificate and signature ids to the 0x74xx code of the key they need. Applying it twice
// changes nothing more, since its results match no case or range.
int32_t NormalizeAlgorithmConstant(int32_t alg) {
  switch (alg) {
    case 0: case 2: case 3: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 33:
      return 0x7401;
    case 4: case 5: case 34: case 35: case 60: case 61: case 86: case 87:
      return 0x7402;
    case 6: return 0x7407;
    case 14: return 0x7403;
    case 23: case 25: return 0x7404;
    case 24: case 26: return 0x740A;
    case 0xFFFF: return SB_ALGORITHM_UNKNOWN;
    default: break;
  }
  // Covers ECDSA with the older hashes, SHA-3 and BLAKE2, and the EC key id 21, which lies within
  // the first range.
  if ((alg >= 15 && alg <= 22) || (alg >= 52 && alg <= 55) || (alg >= 70 && alg <= 77)) return 0x7405;
  if ((alg >= 48 && alg <= 51) || (alg >= 62 && alg <= 69)) return 0x7401;
  // Codes that are already in a class, such as 0x7104, come back as they are.
  return alg;
}

// The four tests look at the class alone, so 0x70FF passes though no table has it. Certificate ids
// such as 0 for RSA fail IsPublicKeyAlgorithm until they are normalised.
bool IsSymmetricKeyAlgorithm(int32_t alg) { return ClassOf(alg) == 0x7000; }
bool IsHashAlgorithm(int32_t alg) { return ClassOf(alg) == 0x7100; }
bool IsMACAlgorithm(int32_t alg) { return ClassOf(alg) == 0x7300; }
bool IsPublicKeyAlgorithm(int32_t alg) { return ClassOf(alg) == 0x7400; }

// A hash without an MGF1 code of its own gets the general 0x201, never the unknown code, so the
// hash cannot be recovered from that result.
int32_t MGF1AlgorithmByHash(int32_t hashAlg) {
  switch (hashAlg) {
    case 0x7101: return 0x202;
    case 0x7107: return 0x203;
    case 0x7104: return 0x204;
    case 0x7105: return 0x205;
    case 0x7106: return 0x206;
    case 0x7109: return 0x207;
    case 0x710D: return 0x208;
    default: return 0x201;
  }
}

// SHA-1 is the default hash of MGF1 in PKCS #1, so 0x201 and 0x202 both give 0x7101, and so does a
// code that is no MGF at all.
int32_t HashAlgorithmByMGF1(int32_t mgfAlg) {
  switch (mgfAlg) {
    case 0x203: return 0x7107;
    case 0x204: return 0x7104;
    case 0x205: return 0x7105;
    case 0x206: return 0x7106;
    case 0x207: return 0x7109;
    case 0x208: return 0x710D;
    default: return 0x7101;
  }
}

}  // namespace selvaro
