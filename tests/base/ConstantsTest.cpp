/*
 * Checks the translation between object identifiers and integer algorithm codes: from bytes to
 * code, from code back to bytes, and from one code to a related one. A code lookup that finds
 * nothing is expected to give 0x7FFF, an identifier lookup an empty array. Many expected values
 * are written as numbers, so renumbering a code fails here instead of changing both sides of a
 * comparison. Later tests tie the named constants to identifiers, text markers and arc positions,
 * and check that no two identifiers share a value. The tests share no mutable state and can run in
 * any order.
 */
#include "security/base/SBConstants.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "tests/support/TestHex.h"

namespace selvaro {
namespace {

using testsupport::FromHex;

// The parentheses of this call let a braced byte list sit inside an EXPECT_EQ argument; the
// preprocessor would otherwise split the bare list at its commas.
ByteArray B(std::initializer_list<uint8_t> b) { return ByteArray(b); }
ByteArray Oid(const char16_t* dotted) { return StrToOID(dotted); }

TEST(Constants, ValuesAndPseudoIdentifiers) {
  // Constants hold only the encoded arcs, with no tag or length byte. The first two arcs share a
  // byte, 2 * 40 + 16 = 0x60, and 840 = 6 * 128 + 72 becomes 0x86 0x48.
  EXPECT_EQ(SB_OID_SHA256.ToArray(), B({0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}));
  EXPECT_EQ(OIDToStr(SB_OID_RSAENCRYPTION), u"1.2.840.113549.1.1.1");
  // The arc 19200300 needs four base-128 bytes, so this also exercises decoding of long arcs.
  EXPECT_EQ(OIDToStr(SB_CERT_OID_DOMAIN_COMPONENT), u"0.9.2342.19200300.100.1.25");
  EXPECT_EQ(SB_OID_RABBIT.ToArray(), B({0x00}));
  EXPECT_TRUE(SB_OID_KEY_PURPOSE_KDC.empty());
  // Pseudo-identifiers hold readable text ending in a common suffix instead of encoded arcs, so
  // they are compared as strings.
  const std::string mgf(SB_OID_MGF1_SHA256.begin(), SB_OID_MGF1_SHA256.end());
  EXPECT_EQ(mgf, "mgf1-sha256" + std::string(SB_OID_MARKER_SUFFIX));
  EXPECT_EQ(CRLFByteArray.ToArray(), B({0x0D, 0x0A}));
  EXPECT_EQ(UTF8BOMByteArray.ToArray(), B({0xEF, 0xBB, 0xBF}));
  EXPECT_EQ(FiveDashesByteArray.size(), 5u);
  // The copy has its own storage, so both comparisons below can succeed only by looking at
  // content, not at addresses.
  ByteArray copy = SB_OID_SHA1;
  EXPECT_TRUE(SB_OID_SHA1 == copy);
  EXPECT_TRUE(CompareContent(copy, SB_OID_SHA1));
}

TEST(Constants, GeneralLookup) {
  // Each identifier is looked up twice, without and with normalization. Normalizing folds a
  // signature code into its key family: 1.2.840.113549.1.1.11 gives 8 plain and 0x7401 normalized.
  // Codes with nothing to fold into, such as 0x7104, have the same value in both columns.
  struct Case {
    ByteArray oid;
    int32_t plain, normalized;
  };
  const Case cases[] = {
      {Oid(u"1.2.840.113549.1.1.11"), 8, 0x7401},
      {Oid(u"2.16.840.1.101.3.4.2.1"), 0x7104, 0x7104},
      {Oid(u"1.2.840.10045.2.1"), 0x7405, 0x7405},  // EC key
      {Oid(u"1.2.643.2.2.20"), 23, 0x7404},
      {Oid(u"1.2.643.2.2.4"), 25, 0x7404},
      {Oid(u"1.3.36.3.4.3.2.2"), 13, 0x7401},
      {Oid(u"1.3.14.3.2.29"), 3, 0x7401},
      {Oid(u"1.2.840.113549.1.1.2"), 0x7FFF, 0x7FFF},  // MD2 with RSA is not accepted here
      {Oid(u"1.2.840.113549.1.1.7"), 0x7FFF, 0x7FFF},  // OAEP neither
      {Oid(u"1.2.840.113549.2.7"), 0x7301, 0x7301},
      {Oid(u"1.2.410.200004.1.4"), 0x7020, 0x7020},
      {Oid(u"1.2.840.113549.1.5.14"), 0x7261, 0x7261},
      {Oid(u"0.4.0.127.0.7.1.1.4.1.3"), 29, 29},  // plain ECDSA stays
      {SB_OID_MGF1_WHIRLPOOL, 0x208, 0x208},
      {SB_OID_UMAC64, 0x7311, 0x7311},
      {B({0x00}), 0x7021, 0x7021},
      {{}, 0x7FFF, 0x7FFF},
      {SBConcatArrays(SB_OID_SHA256, B({0x05, 0x00})), 0x7FFF, 0x7FFF},  // trailing bytes never match
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetAlgorithmByOID(c.oid, false), c.plain) << OIDToStr(c.oid).size();
    EXPECT_EQ(GetAlgorithmByOID(c.oid, true), c.normalized);
  }
}

// Each family lookup answers only for its own kind and may use a different code from the general
// one. The EC key identifier is 0x7405 in the general lookup, 21 here as a public key, and unknown
// as a signature.
TEST(Constants, FamilyLookups) {
  const ByteArray ecKey = Oid(u"1.2.840.10045.2.1");
  EXPECT_EQ(GetPKAlgorithmByOID(ecKey), 21);
  EXPECT_EQ(GetSigAlgorithmByOID(ecKey), 0x7FFF);
  // Zero is a real result, so callers must compare with 0x7FFF to detect a miss, not test for
  // zero.
  EXPECT_EQ(GetPKAlgorithmByOID(Oid(u"2.5.8.1.1")), 0);
  EXPECT_EQ(GetPKAlgorithmByOID(Oid(u"1.3.14.3.2.12")), 4);
  EXPECT_EQ(GetPKAlgorithmByOID(Oid(u"1.2.840.113549.1.1.7")), 12);
  EXPECT_EQ(GetPKAlgorithmByOID(Oid(u"1.2.840.113549.1.1.11")), 0x7FFF);
  EXPECT_EQ(GetSigAlgorithmByOID(Oid(u"1.2.643.2.2.20")), 25);
  EXPECT_EQ(GetSigAlgorithmByOID(Oid(u"1.3.14.3.2.13")), 5);
  EXPECT_EQ(GetSigAlgorithmByOID(Oid(u"1.2.840.10045.4.3")), 22);
  EXPECT_EQ(GetSigAlgorithmByOID(Oid(u"1.2.840.113549.1.1.1")), 0);
  EXPECT_EQ(GetSigAlgorithmByOID(Oid(u"1.2.840.10046.2.1")), 0x7FFF);
  EXPECT_EQ(GetHashAlgorithmByOID(Oid(u"1.3.14.3.2.26")), 0x7101);
  // SSL3 is a pseudo-identifier: the hash lookup does not accept it, although the general reverse
  // lookup produces it from its code.
  EXPECT_EQ(GetHashAlgorithmByOID(SB_OID_SSL3), 0x7FFF);
  EXPECT_EQ(GetHashAlgorithmByOID(Oid(u"1.2.840.113549.1.1.11")), 0x7FFF);
  EXPECT_EQ(GetPBEAlgorithmByOID(Oid(u"1.2.840.113549.1.5.13")), 0x7242);
  // The general lookup knows this identifier as 0x7261, but it is not in the password-based
  // family; the reverse lookup leaves that code empty as well.
  EXPECT_EQ(GetPBEAlgorithmByOID(Oid(u"1.2.840.113549.1.5.14")), 0x7FFF);
}

TEST(Constants, ReverseLookups) {
  const ByteArray sha256 = B({0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01});
  EXPECT_EQ(GetOIDByAlgorithm(0x7104), sha256);
  EXPECT_EQ(GetOIDByHashAlgorithm(0x7104), sha256);
  // Reverse lookup is not a strict inverse of the general forward one. Code 13 yields
  // 1.3.36.3.3.1.2 although 1.3.36.3.4.3.2.2 also leads to 13, and code 1 yields an identifier
  // that the forward lookup refuses.
  struct Case {
    int32_t alg;
    const char16_t* general;  // nullptr: nothing
  };
  const Case cases[] = {
      {0, u"1.2.840.113549.1.1.1"},   {8, u"1.2.840.113549.1.1.11"}, {13, u"1.3.36.3.3.1.2"},
      {21, nullptr},                  {23, nullptr},                 {24, nullptr},
      {0x7409, nullptr},              {0x7020, nullptr},             {0x7021, nullptr},
      {0x710A, nullptr},              {0x7307, nullptr},             {0x7201, nullptr},
      {0x7011, u"1.3.6.1.4.1.34850.2.3.5"}, {0x7406, u"1.2.840.10045.4.2"}, {0x7404, u"1.2.643.2.2.20"},
      {0x7401, u"1.2.840.113549.1.1.1"}, {1, u"1.2.840.113549.1.1.2"}, {0x7FFF, nullptr},
  };
  for (const auto& c : cases) {
    const ByteArray r = GetOIDByAlgorithm(c.alg);
    // The null case must branch off first, because comparing a string with a null character
    // pointer is undefined.
    if (c.general)
      EXPECT_EQ(OIDToStr(r), c.general) << std::hex << c.alg;
    else
      EXPECT_TRUE(r.empty()) << std::hex << c.alg;
  }
  // The general lookup has no identifier for 0x7409 but the public key lookup does; for 0x7404 it
  // is the other way round.
  EXPECT_EQ(GetOIDByPKAlgorithm(0x7409), SB_OID_EC_KEY.ToArray());
  EXPECT_TRUE(GetOIDByPKAlgorithm(0x7404).empty());
  // This mapping is one-way: the forward signature lookup returns 0 for the RSA key identifier,
  // yet 0 gives no signature identifier back.
  EXPECT_TRUE(GetOIDBySigAlgorithm(0).empty());
  EXPECT_EQ(GetOIDBySigAlgorithm(5), SB_OID_DSA_SHA1.ToArray());
  EXPECT_EQ(GetOIDByPBEAlgorithm(0x7252), SB_OID_PBKDF2.ToArray());
  EXPECT_TRUE(GetOIDByPBEAlgorithm(0x7261).empty());
}

// Every OID a reverse lookup produces leads back to its code through the matching lookup.
TEST(Constants, ReverseAndForwardAgree) {
  // Scanning every code from 0 to 0x7FFF picks up new table entries without listing them here.
  // Codes without an identifier are skipped, so this loop alone would not notice a lost entry.
  for (int32_t alg = 0; alg < 0x8000; ++alg) {
    const ByteArray sig = GetOIDBySigAlgorithm(alg);
    // Codes 0x7406 and 12 are exempt from the round trip in the signature family; the hash and
    // password-based checks below allow no exceptions.
    if (!sig.empty() && alg != 0x7406 && alg != 12) {
      EXPECT_EQ(GetSigAlgorithmByOID(sig), alg) << alg;
    }
    const ByteArray hash = GetOIDByHashAlgorithm(alg);
    if (!hash.empty()) {
      EXPECT_EQ(GetHashAlgorithmByOID(hash), alg) << alg;
    }
    const ByteArray pbe = GetOIDByPBEAlgorithm(alg);
    if (!pbe.empty()) {
      EXPECT_EQ(GetPBEAlgorithmByOID(pbe), alg) << alg;
    }
  }
}

TEST(Constants, CodeRelations) {
  // Taken with the lookups above, 1.2.840.113549.1.1.11 leads to 8, and 8 leads to 0x7104, the
  // code of SHA-256.
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(8), 0x7104);
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(49), 0x7112);
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(57), 0x7112);
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(69), 0x711A);
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(78), 0x7113);
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(0), 0x7FFF);
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(11), 0x7FFF);
  // Leading back to the same hash means that no two hashes in this range may share an HMAC code. A
  // lookup that always returned 0x7FFF would pass this loop, so a concrete pair is checked after
  // it.
  for (int32_t hash = 0x7100; hash < 0x7120; ++hash) {
    const int32_t mac = GetHMACAlgorithmByHashAlgorithm(hash);
    if (mac != 0x7FFF) {
      EXPECT_EQ(GetHashAlgorithmByHMACAlgorithm(mac), hash);
    }
  }
  EXPECT_EQ(GetHMACAlgorithmByHashAlgorithm(0x7104), 0x7303);
  EXPECT_EQ(GetHMACAlgorithmByHashAlgorithm(0x7103), 0x7FFF);  // MD2 has none
  // The first argument selects the key algorithm and the second the hash: 21 with 0x7104 gives 18,
  // while 0 has no answer for the same hash.
  EXPECT_EQ(GetSigAlgorithmByHashAlgorithm(0, 0x7104), 0x7FFF);
  EXPECT_EQ(GetSigAlgorithmByHashAlgorithm(21, 0x7104), 18);
  EXPECT_EQ(GetSigAlgorithmByHashAlgorithm(21, 0x711A), 77);
  // Codes without a family, such as 1 and 56, come back unchanged, but 0xFFFF turns into the
  // unknown code 0x7FFF.
  EXPECT_EQ(NormalizeAlgorithmConstant(1), 1);
  EXPECT_EQ(NormalizeAlgorithmConstant(0xFFFF), 0x7FFF);
  EXPECT_EQ(NormalizeAlgorithmConstant(0x7104), 0x7104);
  EXPECT_EQ(NormalizeAlgorithmConstant(87), 0x7402);
  EXPECT_EQ(NormalizeAlgorithmConstant(53), 0x7405);
  EXPECT_EQ(NormalizeAlgorithmConstant(26), 0x740A);
  EXPECT_EQ(NormalizeAlgorithmConstant(56), 56);
  EXPECT_TRUE(IsPublicKeyAlgorithm(0x7401));
  EXPECT_TRUE(IsPublicKeyAlgorithm(0x7400));
  // GetPKAlgorithmByOID can return 0 and 21, yet this predicate rejects both, so it cannot be used
  // to validate that lookup's result.
  EXPECT_FALSE(IsPublicKeyAlgorithm(0));
  EXPECT_FALSE(IsPublicKeyAlgorithm(21));
  EXPECT_TRUE(IsHashAlgorithm(static_cast<int32_t>(0x80007104u)));  // the top bit is ignored
  EXPECT_TRUE(IsSymmetricKeyAlgorithm(0x7024));
  EXPECT_TRUE(IsMACAlgorithm(0x7322));
  EXPECT_FALSE(IsMACAlgorithm(0x7104));
  EXPECT_EQ(HashAlgorithmByMGF1(0x201), 0x7101);
  EXPECT_EQ(HashAlgorithmByMGF1(0x204), 0x7104);
  // The two MGF1 mappings are not inverses for every hash: 0x7102 gives 0x201, which leads back to
  // 0x7101.
  EXPECT_EQ(MGF1AlgorithmByHash(0x7102), 0x201);
  EXPECT_EQ(MGF1AlgorithmByHash(0x710D), 0x208);
}

// The named codes stand for the algorithms their names say: each maps to that algorithm's OID
// (the OIDs are checked against openssl in the probe oracle).
TEST(Constants, NamedCodesMapToTheirAlgorithms) {
  struct Case {
    int32_t code;
    const SBConstArray* oid;
  } const cases[] = {
      {SB_ALGORITHM_CNT_RC4, &SB_OID_RC4},
      {SB_ALGORITHM_CNT_RC2, &SB_OID_RC2_CBC},
      {SB_ALGORITHM_CNT_IDENTITY, &SB_OID_IDENTITY},
      {SB_ALGORITHM_CNT_SYMMETRIC, &SB_OID_SYMMETRIC_GENERIC},
      {SB_ALGORITHM_DGST_SHA1, &SB_OID_SHA1},
      {SB_ALGORITHM_DGST_MD5, &SB_OID_MD5},
      {SB_ALGORITHM_DGST_MD2, &SB_OID_MD2},
      {SB_ALGORITHM_DGST_SHA256, &SB_OID_SHA256},
      {SB_ALGORITHM_DGST_SHA384, &SB_OID_SHA384},
      {SB_ALGORITHM_DGST_SHA512, &SB_OID_SHA512},
      {SB_ALGORITHM_DGST_SHA224, &SB_OID_SHA224},
      {SB_ALGORITHM_DGST_RIPEMD160, &SB_OID_RIPEMD160},
      {SB_ALGORITHM_DGST_SSL3, &SB_OID_SSL3},
      {SB_ALGORITHM_MAC_HMACSHA1, &SB_OID_HMACSHA1},
      {SB_ALGORITHM_MAC_HMACSHA224, &SB_OID_HMACSHA224},
      {SB_ALGORITHM_MAC_HMACSHA256, &SB_OID_HMACSHA256},
      {SB_ALGORITHM_MAC_HMACSHA384, &SB_OID_HMACSHA384},
      {SB_ALGORITHM_MAC_HMACSHA512, &SB_OID_HMACSHA512},
      {SB_ALGORITHM_MAC_HMACMD5, &SB_OID_HMACMD5},
      {SB_ALGORITHM_PK_RSA, &SB_OID_RSAENCRYPTION},
      {SB_ALGORITHM_PK_DSA, &SB_OID_DSA},
      {SB_ALGORITHM_PK_ELGAMAL, &SB_OID_ELGAMAL},
      {SB_ALGORITHM_PK_EC, &SB_OID_EC_KEY},
      {SB_ALGORITHM_PK_ECDSA, &SB_OID_ECDSA_RECOMMENDED},
      {SB_ALGORITHM_PK_DH, &SB_OID_DH},
  };
  // Building a ByteArray from the range makes the comparison go by content; the code is printed in
  // hex to match how the tables write it.
  for (const Case& c : cases)
    EXPECT_EQ(GetOIDByAlgorithm(c.code), ByteArray(c.oid->begin(), c.oid->end())) << std::hex << c.code;
  EXPECT_EQ(GetAlgorithmByOID(FromHex("2A0304")), SB_ALGORITHM_UNKNOWN);
  EXPECT_TRUE(IsMACAlgorithm(SB_ALGORITHM_MAC_GENERIC));
  EXPECT_EQ(GetHMACAlgorithmByHashAlgorithm(SB_ALGORITHM_DGST_SHA256), SB_ALGORITHM_MAC_HMACSHA256);

  // Certificate identifiers are resolved by the public key lookup, not the general one, so they
  // need their own table.
  struct CertCase {
    int32_t id;
    const SBConstArray* oid;
  } const certCases[] = {
      {SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION, &SB_OID_RSAENCRYPTION}, {SB_CERT_ALGORITHM_ID_DSA, &SB_OID_DSA},
      {SB_CERT_ALGORITHM_DH_PUBLIC, &SB_OID_DH},           {SB_CERT_ALGORITHM_ID_RSAPSS, &SB_OID_RSAPSS},
      {SB_CERT_ALGORITHM_ID_RSAOAEP, &SB_OID_RSAOAEP},     {SB_CERT_ALGORITHM_EC, &SB_OID_EC_KEY},
  };
  for (const CertCase& c : certCases)
    EXPECT_EQ(GetOIDByPKAlgorithm(c.id), ByteArray(c.oid->begin(), c.oid->end())) << c.id;
}

TEST(Constants, SeparatorsAndPemMarkers) {
  const struct {
    const SBConstArray& value;
    std::string text;
  } cases[] = {
      {SpaceByteArray, " "},
      {CommaByteArray, ","},
      {SlashByteArray, "/"},
      {ColonByteArray, ":"},
      {EqualCharByteArray, "="},
      {DashByteArray, "-"},
      {TwoDashesByteArray, "--"},
      {LFLFByteArray, "\n\n"},
      {CRLFCRLFByteArray, "\r\n\r\n"},
      {CRCRLFByteArray, "\r\r\n"},
      {CRLFTABByteArray, "\r\n\t"},
      {CRLFSPACEByteArray, "\r\n "},
      {CRCRLFCRCRLFByteArray, "\r\r\n\r\r\n"},
      {BeginLineByteArray, "-----BEGIN "},
      {LFEndLineByteArray, "\n-----END "},
      {CREndLineByteArray, "\r-----END "},
  };
  // Whole strings are compared, so a missing trailing space or a swapped CR and LF fails.
  for (const auto& c : cases) EXPECT_EQ(std::string(c.value.begin(), c.value.end()), c.text);

  // The markers frame a block the way an armoured file spells it.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string begin(BeginLineByteArray.begin(), BeginLineByteArray.end());
  const std::string end(LFEndLineByteArray.begin(), LFEndLineByteArray.end());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(pem.rfind(begin, 0), 0u);
  // The end marker carries its own leading line feed, so it is found directly after the four
  // characters of the body: MIIB starts at 28 and the marker at 32.
  EXPECT_EQ(pem.find(end), pem.find("MIIB") + 4);
  EXPECT_EQ(ByteArray(FiveDashesByteArray), ByteArray(BeginLineByteArray.begin(), BeginLineByteArray.begin() + 5));
}

// Each algorithm on the private arc sits directly under the node of its family.
TEST(Constants, PrivateArcNodesHoldTheirAlgorithms) {
  // Cuts the dotted text at its last dot, so 1.3.6.1.4.1.34850 becomes 1.3.6.1.4.1.
  const auto parent = [](const SBConstArray& oid) {
    std::u16string text = OIDToStr(oid);
    return text.substr(0, text.rfind(u'.'));
  };
  const struct {
    const SBConstArray& node;
    const SBConstArray& member;
  } cases[] = {
      {SB_OID_PRIVATE_PK_ALGORITHMS, SB_OID_WHIRLPOOL_RSAENCRYPTION},
      {SB_OID_PRIVATE_SHA3_SIGNATURES, SB_OID_DSA_SHA3_224},
      {SB_OID_PRIVATE_SHA3_SIGNATURES, SB_OID_ECDSA_PLAIN_SHA3_512},
      {SB_OID_PRIVATE_BLAKE2_SIGNATURES, SB_OID_DSA_BLAKE2S_224},
      {SB_OID_PRIVATE_BLAKE2_SIGNATURES, SB_OID_ECDSA_PLAIN_BLAKE2B_512},
      {SB_OID_PRIVATE_SYM_ALGORITHMS, SB_OID_IDENTITY},
      {SB_OID_PRIVATE_SYM_ALGORITHMS, SB_OID_TWOFISH256},
      {SB_OID_PRIVATE_SYM_ALGORITHMS, SB_OID_CHACHA20},
      {SB_OID_PRIVATE_HASH_ALGORITHMS, SB_OID_POLY1305},
      {SB_OID_PRIVATE_HMAC_SHA3, SB_OID_HMACSHA3_512},
      {SB_OID_PRIVATE_MAC_ALGORITHMS, SB_OID_PRIVATE_HMAC_SHA3},
      {SB_OID_PRIVATE_ALGORITHMS, SB_OID_PRIVATE_PK_ALGORITHMS},
      {SB_OID_PRIVATE_ALGORITHMS, SB_OID_PRIVATE_HASH_ALGORITHMS},
      {SB_OID_PRIVATE_ARC, SB_OID_PRIVATE_ALGORITHMS},
  };
  for (const auto& c : cases) EXPECT_EQ(parent(c.member), OIDToStr(c.node)) << ToUTF8(OIDToStr(c.member));
  // The rows above compare positions only relative to each other; this literal pins the root they
  // hang from.
  EXPECT_EQ(OIDToStr(SB_OID_PRIVATE_ARC), u"1.3.6.1.4.1.34850");
}

// The lookups compare bytes, so two named identifiers that share a value would make one of them
// unreachable; every constant, pseudo-identifiers included, must be unique.
TEST(Constants, EveryIdentifierIsDistinct) {
  // The included file supplies the rows as initializers, pairing each constant with its expected
  // dotted text.
  const struct {
    const char* dotted;
    const SBConstArray* value;
  } table[] = {
#include "OidConstantsTable.inc"
  };
  std::map<ByteArray, std::string, ByteArrayLess> seen;
  for (const auto& e : table) {
    // ASSERT ends the test here, before a null pointer would be dereferenced below.
    ASSERT_NE(e.value, nullptr);
    EXPECT_EQ(ToUTF8(OIDToStr(*e.value)), e.dotted);
    // On a repeated value emplace keeps the earlier entry and returns it, which lets the message
    // name both identifiers.
    const auto [it, fresh] = seen.emplace(e.value->ToArray(), e.dotted);
    EXPECT_TRUE(fresh) << e.dotted << " repeats " << it->second;
  }
  // Pseudo-identifiers go into the same map, so they must differ from the real identifiers as well
  // as from one another. They have no dotted form to check, only the common suffix.
  for (const SBConstArray* pseudo :
       {&SB_OID_MGF1_SHA1, &SB_OID_MGF1_SHA224, &SB_OID_MGF1_SHA256, &SB_OID_MGF1_SHA384, &SB_OID_MGF1_SHA512,
        &SB_OID_MGF1_RIPEMD160, &SB_OID_MGF1_WHIRLPOOL, &SB_OID_SSL3, &SB_OID_UMAC32, &SB_OID_UMAC64,
        &SB_OID_UMAC96, &SB_OID_UMAC128, &SB_OID_IDENTITY_PSEUDO, &SB_OID_FLD_CUSTOM, &SB_OID_EC_CUSTOM}) {
    const std::string text(pseudo->begin(), pseudo->end());
    EXPECT_TRUE(text.ends_with(SB_OID_MARKER_SUFFIX)) << text;
    EXPECT_TRUE(seen.emplace(pseudo->ToArray(), text).second) << text;
  }
  EXPECT_EQ(std::string(SB_OID_IDENTITY_PSEUDO.begin(), SB_OID_IDENTITY_PSEUDO.end()),
            "identity" + std::string(SB_OID_MARKER_SUFFIX));
}

// Curves, CMS attributes and the other reference families name no algorithm code.
TEST(Constants, ReferenceFamiliesAreUnknownToTheLookups) {
  // SB_OID_PRIVATE_SYM_ALGORITHMS is the parent of real algorithm identifiers, so a lookup that
  // accepted a mere prefix would fail here.
  for (const SBConstArray* oid : {&SB_OID_EC_PRIME256V1, &SB_OID_EC_SECP384R1, &SB_OID_EC_BRAINPOOL_P256R1,
                                  &SB_OID_GOST_R3410_2001_PARAMSET_A, &SB_OID_ATTR_MESSAGE_DIGEST,
                                  &SB_OID_PKCS7_SIGNED_DATA, &SB_OID_SPC_INDIRECT_DATA, &SB_OID_CMC_STATUS_INFO,
                                  &SB_OID_PRIVATE_SYM_ALGORITHMS, &SB_OID_IDENTITY_PSEUDO}) {
    // Normalization is switched on to show that it leaves an unknown result unknown.
    EXPECT_EQ(GetAlgorithmByOID(*oid, true), 0x7FFF) << ToUTF8(OIDToStr(*oid));
    EXPECT_EQ(GetPKAlgorithmByOID(*oid), 0x7FFF);
    EXPECT_EQ(GetSigAlgorithmByOID(*oid), 0x7FFF);
  }
}

}  // namespace
}  // namespace selvaro
