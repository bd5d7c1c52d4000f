/*
 * Holds one constant table of hash, HMAC and signature algorithms and the lookups over it. Three
 * small builders fill the rows, each supplying the fields its kind has no use for, and FindRow
 * scans the rows in order for the first match. Lookups chain through the Hash field: the ECDSA row
 * for SHA-384 has a digest size of 0, and passing its Hash to HashAlgorithmInfo gives the row with
 * 384 bits and a 128-byte block. Results point into the table itself, so the caller never frees
 * them.
 */
#include "security/crypto/SBCryptoAlgorithms.h"

#include <algorithm>

#include "security/crypto/internal/HashKernels.h"

namespace selvaro {

namespace {

using K = TSBAlgorithmKind;
using S = TSBSignatureScheme;
// Used in two fields: as Code in signature rows without a certificate id, and as Hash in the
// RSA-PSS row whose hash comes with its parameters. SignatureAlgorithmInfo with PSS and this value
// therefore finds that general row, not one of the fixed-hash rows after it.
constexpr int32_t kNoCode = SB_ALGORITHM_UNKNOWN;

// bits counts bits and block counts bytes, so SHA-256 has 256 and 64. The 288 bits of the SSL3 row
// are the 128 of MD5 plus the 160 of SHA-1. A SHA-3 block is the 1600-bit state less twice the
// digest: (1600 - 2 * 224) / 8 = 144 for SHA3-224.
constexpr TElCryptoAlgorithmInfo Hash(int32_t code, const SBConstArray* oid, int32_t bits, int32_t block, uint32_t p11,
                                      uint32_t mgf, uint32_t algId, const char16_t* cng, bool aes,
                                      const char16_t* uri, const TBuiltInHashKernel* kernel) {
  // The list is positional and must follow the field order of TElCryptoAlgorithmInfo; swapping
  // neighbours of one type, such as p11 and mgf, would still compile. code goes in twice because a
  // hash row names itself in Hash.
  return {K::Hash, code, code, S::None, oid, bits, block, p11, mgf, algId, cng, aes, uri, kernel};
}
// bits and block have to equal those in the row of hash, since the tag is as long as the hash
// output and the key is padded to the hash block: 384 and 128 for SHA-384 and its HMAC alike. The
// kernel is null here, so a reader that wants one goes through Hash to that row.
constexpr TElCryptoAlgorithmInfo HMAC(int32_t code, int32_t hash, const SBConstArray* oid, int32_t bits,
                                      int32_t block, uint32_t p11, const char16_t* uri) {
  return {K::HMAC, code, hash, S::None, oid, bits, block, p11, 0, 0, nullptr, false, uri, nullptr};
}
// p11 is 0 where the row names no hash-and-sign mechanism, as for Whirlpool, even though the row
// has a URI.
constexpr TElCryptoAlgorithmInfo Sig(int32_t code, S scheme, int32_t hash, const SBConstArray* oid, uint32_t p11,
                                     const char16_t* uri) {
  return {K::Signature, code, hash, scheme, oid, 0, 0, p11, 0, 0, nullptr, false, uri, nullptr};
}

// Short names for the hashes that several rows refer to, first as the hash itself and again under
// an HMAC or a signature. MD2, the SSL3 pair, GOST and SHA-3 have a hash row only and are spelled
// out there.
constexpr int32_t kSHA1 = SB_ALGORITHM_DGST_SHA1, kMD5 = SB_ALGORITHM_DGST_MD5, kSHA224 = SB_ALGORITHM_DGST_SHA224,
                  kSHA256 = SB_ALGORITHM_DGST_SHA256, kSHA384 = SB_ALGORITHM_DGST_SHA384,
                  kSHA512 = SB_ALGORITHM_DGST_SHA512, kRIPEMD160 = SB_ALGORITHM_DGST_RIPEMD160,
                  kWhirlpool = SB_ALGORITHM_DGST_WHIRLPOOL;

// PKCS#11 2.x names no SHA-3, Whirlpool or GOST MGF1; CryptoAPI and CNG have no SHA-224. The
// private-key operations of the store provider do not offer the GOST CSP's hash, so its row names
// no ALG_ID.
constexpr TElCryptoAlgorithmInfo kRows[] = {
    // code, OID, bits, block, CKM, CKG_MGF1, ALG_ID, CNG, needs PROV_RSA_AES, XML-DSig URI, kernel
    Hash(kSHA1, &SB_OID_SHA1, 160, 64, 0x220, 0x1, 0x8004, u"SHA1", false, u"http://www.w3.org/2000/09/xmldsig#sha1",
         &kHashKernelSHA1),
    Hash(kMD5, &SB_OID_MD5, 128, 64, 0x210, 0, 0x8003, u"MD5", false, u"http://www.w3.org/2001/04/xmldsig-more#md5",
         &kHashKernelMD5),
    Hash(SB_ALGORITHM_DGST_MD2, &SB_OID_MD2, 128, 16, 0x200, 0, 0x8001, u"MD2", false, nullptr, nullptr),
    Hash(kSHA256, &SB_OID_SHA256, 256, 64, 0x250, 0x2, 0x800C, u"SHA256", true,
         u"http://www.w3.org/2001/04/xmlenc#sha256", &kHashKernelSHA256),
    Hash(kSHA384, &SB_OID_SHA384, 384, 128, 0x260, 0x3, 0x800D, u"SHA384", true,
         u"http://www.w3.org/2001/04/xmldsig-more#sha384", &kHashKernelSHA384),
    Hash(kSHA512, &SB_OID_SHA512, 512, 128, 0x270, 0x4, 0x800E, u"SHA512", true,
         u"http://www.w3.org/2001/04/xmlenc#sha512", &kHashKernelSHA512),
    Hash(kSHA224, &SB_OID_SHA224, 224, 64, 0x255, 0x5, 0, nullptr, false,
         u"http://www.w3.org/2001/04/xmldsig-more#sha224", &kHashKernelSHA224),
    Hash(kRIPEMD160, &SB_OID_RIPEMD160, 160, 64, 0x240, 0, 0, nullptr, false,
         u"http://www.w3.org/2001/04/xmlenc#ripemd160", nullptr),
    // MD5 then SHA-1 of the same data, as TLS up to 1.1 signs.
    Hash(SB_ALGORITHM_DGST_SSL3, &SB_OID_SSL3, 288, 64, 0, 0, 0x8008, nullptr, false, nullptr, &kHashKernelMD5SHA1),
    // Its XML-DSig identifiers are versioned; the XML-DSig engine keeps them.
    Hash(SB_ALGORITHM_DGST_GOST_R3411_1994, &SB_OID_GOST_R3411_1994, 256, 32, 0x1210, 0, 0, nullptr, false, nullptr,
         nullptr),
    Hash(kWhirlpool, &SB_OID_WHIRLPOOL, 512, 64, 0, 0, 0, nullptr, false,
         u"http://www.w3.org/2007/05/xmldsig-more#whirlpool", nullptr),
    Hash(SB_ALGORITHM_DGST_SHA3_224, &SB_OID_SHA3_224, 224, 144, 0, 0, 0, nullptr, false,
         u"http://www.w3.org/2007/05/xmldsig-more#sha3-224", nullptr),
    Hash(SB_ALGORITHM_DGST_SHA3_256, &SB_OID_SHA3_256, 256, 136, 0, 0, 0, nullptr, false,
         u"http://www.w3.org/2007/05/xmldsig-more#sha3-256", nullptr),
    Hash(SB_ALGORITHM_DGST_SHA3_384, &SB_OID_SHA3_384, 384, 104, 0, 0, 0, nullptr, false,
         u"http://www.w3.org/2007/05/xmldsig-more#sha3-384", nullptr),
    Hash(SB_ALGORITHM_DGST_SHA3_512, &SB_OID_SHA3_512, 512, 72, 0, 0, 0, nullptr, false,
         u"http://www.w3.org/2007/05/xmldsig-more#sha3-512", nullptr),

    // code, hash, OID, tag bits, key block, CKM_..._HMAC, XML-DSig URI
    HMAC(SB_ALGORITHM_MAC_HMACSHA1, kSHA1, &SB_OID_HMACSHA1, 160, 64, 0x221,
         u"http://www.w3.org/2000/09/xmldsig#hmac-sha1"),
    HMAC(SB_ALGORITHM_MAC_HMACSHA224, kSHA224, &SB_OID_HMACSHA224, 224, 64, 0x256,
         u"http://www.w3.org/2001/04/xmldsig-more#hmac-sha224"),
    HMAC(SB_ALGORITHM_MAC_HMACSHA256, kSHA256, &SB_OID_HMACSHA256, 256, 64, 0x251,
         u"http://www.w3.org/2001/04/xmldsig-more#hmac-sha256"),
    HMAC(SB_ALGORITHM_MAC_HMACSHA384, kSHA384, &SB_OID_HMACSHA384, 384, 128, 0x261,
         u"http://www.w3.org/2001/04/xmldsig-more#hmac-sha384"),
    HMAC(SB_ALGORITHM_MAC_HMACSHA512, kSHA512, &SB_OID_HMACSHA512, 512, 128, 0x271,
         u"http://www.w3.org/2001/04/xmldsig-more#hmac-sha512"),
    HMAC(SB_ALGORITHM_MAC_HMACMD5, kMD5, &SB_OID_HMACMD5, 128, 64, 0x211,
         u"http://www.w3.org/2001/04/xmldsig-more#hmac-md5"),
    HMAC(SB_ALGORITHM_MAC_HMACRIPEMD160, kRIPEMD160, nullptr, 160, 64, 0x241,
         u"http://www.w3.org/2001/04/xmldsig-more#hmac-ripemd160"),

    // certificate id, scheme, hash, OID, CKM of hash-and-sign, XML-DSig URI
    Sig(2, S::PKCS1, kMD5, &SB_OID_MD5_RSAENCRYPTION, 0x5, u"http://www.w3.org/2001/04/xmldsig-more#rsa-md5"),
    Sig(3, S::PKCS1, kSHA1, &SB_OID_SHA1_RSAENCRYPTION, 0x6, u"http://www.w3.org/2000/09/xmldsig#rsa-sha1"),
    Sig(7, S::PKCS1, kSHA224, &SB_OID_SHA224_RSAENCRYPTION, 0x46,
        u"http://www.w3.org/2001/04/xmldsig-more#rsa-sha224"),
    Sig(8, S::PKCS1, kSHA256, &SB_OID_SHA256_RSAENCRYPTION, 0x40, u"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"),
    Sig(9, S::PKCS1, kSHA384, &SB_OID_SHA384_RSAENCRYPTION, 0x41, u"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384"),
    Sig(10, S::PKCS1, kSHA512, &SB_OID_SHA512_RSAENCRYPTION, 0x42, u"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512"),
    Sig(13, S::PKCS1, kRIPEMD160, &SB_OID_RIPEMD160_RSAENCRYPTION, 0x8,
        u"http://www.w3.org/2001/04/xmldsig-more#rsa-ripemd160"),
    Sig(33, S::PKCS1, kWhirlpool, &SB_OID_WHIRLPOOL_RSAENCRYPTION, 0,
        u"http://www.w3.org/2007/05/xmldsig-more#rsa-whirlpool"),
    Sig(5, S::DSA, kSHA1, &SB_OID_DSA_SHA1, 0x12, u"http://www.w3.org/2000/09/xmldsig#dsa-sha1"),
    Sig(34, S::DSA, kSHA224, &SB_OID_DSA_SHA224, 0x13, nullptr),
    Sig(35, S::DSA, kSHA256, &SB_OID_DSA_SHA256, 0x14, u"http://www.w3.org/2009/xmldsig11#dsa-sha256"),
    Sig(15, S::ECDSA, kSHA1, &SB_OID_ECDSA_SHA1, 0x1042, u"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1"),
    Sig(17, S::ECDSA, kSHA224, &SB_OID_ECDSA_SHA224, 0x1043, u"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha224"),
    Sig(18, S::ECDSA, kSHA256, &SB_OID_ECDSA_SHA256, 0x1044, u"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256"),
    Sig(19, S::ECDSA, kSHA384, &SB_OID_ECDSA_SHA384, 0x1045, u"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384"),
    Sig(20, S::ECDSA, kSHA512, &SB_OID_ECDSA_SHA512, 0x1046, u"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512"),
    Sig(kNoCode, S::ECDSA, kRIPEMD160, nullptr, 0, u"http://www.w3.org/2007/05/xmldsig-more#ecdsa-ripemd160"),
    Sig(kNoCode, S::ECDSA, kWhirlpool, nullptr, 0, u"http://www.w3.org/2007/05/xmldsig-more#ecdsa-whirlpool"),
    // RSA-PSS with its hash in its parameters; the rows after it fix the hash (MGF1 the same).
    Sig(SB_CERT_ALGORITHM_ID_RSAPSS, S::PSS, kNoCode, &SB_OID_RSAPSS, 0xD,
        u"http://www.w3.org/2007/05/xmldsig-more#rsa-pss"),
    Sig(kNoCode, S::PSS, kMD5, nullptr, 0, u"http://www.w3.org/2007/05/xmldsig-more#md5-rsa-MGF1"),
    Sig(kNoCode, S::PSS, kSHA1, nullptr, 0xE, u"http://www.w3.org/2007/05/xmldsig-more#sha1-rsa-MGF1"),
    Sig(kNoCode, S::PSS, kSHA224, nullptr, 0x47, u"http://www.w3.org/2007/05/xmldsig-more#sha224-rsa-MGF1"),
    Sig(kNoCode, S::PSS, kSHA256, nullptr, 0x43, u"http://www.w3.org/2007/05/xmldsig-more#sha256-rsa-MGF1"),
    Sig(kNoCode, S::PSS, kSHA384, nullptr, 0x44, u"http://www.w3.org/2007/05/xmldsig-more#sha384-rsa-MGF1"),
    Sig(kNoCode, S::PSS, kSHA512, nullptr, 0x45, u"http://www.w3.org/2007/05/xmldsig-more#sha512-rsa-MGF1"),
    Sig(kNoCode, S::PSS, kRIPEMD160, nullptr, 0, u"http://www.w3.org/2007/05/xmldsig-more#ripemd160-rsa-MGF1"),
    Sig(kNoCode, S::PSS, kWhirlpool, nullptr, 0, u"http://www.w3.org/2007/05/xmldsig-more#whirlpool-rsa-MGF1"),
};

// The order of the rows matters only if several satisfy pred, as the first one wins; no match
// gives null.
template <class Pred>
const TElCryptoAlgorithmInfo* FindRow(Pred pred) {
  const auto* it = std::find_if(std::begin(kRows), std::end(kRows), pred);
  return it == std::end(kRows) ? nullptr : it;
}

}  // namespace

// A view of the static table, not a copy, so it stays valid for the whole run of the program.
std::span<const TElCryptoAlgorithmInfo> CryptoAlgorithms() { return kRows; }

const TElCryptoAlgorithmInfo* HashAlgorithmInfo(int32_t code) {
  if (code == kNoCode) return nullptr;
  // Certificate ids share the Code field with hash codes. Without the test on Kind, 3 would return
  // the RSA with SHA-1 signature row.
  return FindRow([code](const TElCryptoAlgorithmInfo& r) { return r.Kind != K::Signature && r.Code == code; });
}

// Both halves are needed, since neither is unique: PKCS1 and ECDSA each have a SHA-256 row. A pair
// outside the table, such as DSA with SHA-384, gives null.
const TElCryptoAlgorithmInfo* SignatureAlgorithmInfo(TSBSignatureScheme scheme, int32_t hash) {
  return FindRow([&](const TElCryptoAlgorithmInfo& r) {
    return r.Kind == K::Signature && r.Scheme == scheme && r.Hash == hash;
  });
}

const TElCryptoAlgorithmInfo* AlgorithmInfoByURI(std::u16string_view uri) {
  // The null test comes first because the comparison builds a string view from the pointer, which
  // must not be null; MD2 and DSA with SHA-224 are among the rows without a URI. Letter case
  // counts, and an empty uri finds nothing.
  return FindRow([uri](const TElCryptoAlgorithmInfo& r) { return r.XmlDsigUri != nullptr && uri == r.XmlDsigUri; });
}

const TElCryptoAlgorithmInfo* AlgorithmInfoByOID(ByteSpan oid) {
  if (oid.empty()) return nullptr;
  // Rows without an OID, such as the fixed-hash PSS rows, are skipped before the pointer is
  // followed. A match can be of any kind, so the caller has to look at Kind; for the RSA-PSS OID
  // the row's Hash is unknown and must come from the parameters.
  return FindRow([oid](const TElCryptoAlgorithmInfo& r) { return r.Oid != nullptr && *r.Oid == oid; });
}

}  // namespace selvaro
