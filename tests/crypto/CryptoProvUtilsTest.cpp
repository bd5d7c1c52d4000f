/*
 * Checks the helpers that turn provider property values into byte arrays and back, look values up
 * in parameter lists, and read a key length and IV out of a symmetric cipher's algorithm
 * parameters. Numbers and pointers are stored most significant byte first, so the tests compare
 * literal bytes and then send values through the matching writer and reader. Malformed input is
 * expected to give the caller's default, a null pointer or a false result, not an exception. The
 * tests share no state and can run in any order.
 */
#include "security/crypto/SBCryptoProvUtils.h"

#include <gtest/gtest.h>

#include <set>

#include "security/base/SBConstants.h"
#include "security/base/SBUtils.h"
#include "security/asn1/SBRDN.h"

namespace selvaro {
namespace {

TEST(ProviderPropertyValues, IntegerReadersTakeExactlyTheirWidth) {
  struct Case {
    ByteArray value;
    int32_t expected;
  };
  // Four bytes are read as a big-endian two's complement number: 00 00 01 00 gives 256 and FF FF
  // FF FE gives -2.
  const Case cases[] = {
      {{0x00, 0x00, 0x01, 0x00}, 256},
      {{0xFF, 0xFF, 0xFF, 0xFE}, -2},
      {{0x80, 0x00, 0x00, 0x00}, INT32_MIN},
      {{0x00, 0x01, 0x00}, 77},              // 3 bytes: default
      {{0x00, 0x00, 0x00, 0x01, 0x00}, 77},  // 5 bytes: default
      {{}, 77},
  };
  // The default 77 differs from every number encoded in the table, so a result of 77 can only mean
  // that the length was refused.
  for (const Case& c : cases) EXPECT_EQ(GetIntegerPropFromBuffer(c.value, 77), c.expected);

  EXPECT_EQ(GetBufferFromInteger(-1), (ByteArray{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(GetIntegerPropFromBuffer(GetBufferFromInteger(-1), 0), -1);
  EXPECT_EQ(GetBufferFromInteger(0x01020304), (ByteArray{1, 2, 3, 4}));

  EXPECT_EQ(GetBufferFromInt64(0x0102030405060708LL), (ByteArray{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(GetInt64PropFromBuffer(GetBufferFromInt64(-3), 0), -3);
  // A wrong length gives the default widened with its sign.
  EXPECT_EQ(GetInt64PropFromBuffer(ByteArray{}, -5), int64_t{-5});
  // Four bytes suit the 32-bit reader but not this one; they must not be widened to 0x01020304.
  EXPECT_EQ(GetInt64PropFromBuffer(ByteArray{1, 2, 3, 4}, -5), int64_t{-5});
}

TEST(ProviderPropertyValues, Int64AsSixteenHexDigits) {
  EXPECT_EQ(GetStringFromInt64(1), u"0000000000000001");
  // The digits show the two's complement bit pattern in upper case, so a negative value has no
  // minus sign.
  EXPECT_EQ(GetStringFromInt64(-1), u"FFFFFFFFFFFFFFFF");
  EXPECT_EQ(GetInt64PropFromString(u"00000000000000FF", 9), 255);
  EXPECT_EQ(GetInt64PropFromString(GetStringFromInt64(0x1234ABCD5678EF90LL), 0), 0x1234ABCD5678EF90LL);
  // Both texts would parse as 1 if the length were not checked, so getting 9 proves that exactly
  // sixteen characters are required.
  EXPECT_EQ(GetInt64PropFromString(u"000000000000001", 9), 9);    // 15 characters
  EXPECT_EQ(GetInt64PropFromString(u"00000000000000001", 9), 9);  // 17 characters
  // A stray character counts as 0 in its place.
  EXPECT_EQ(GetInt64PropFromString(u"00000000000000z1", 9), 1);
}

TEST(ProviderPropertyValues, BooleansAreOneByteZeroOrOne) {
  EXPECT_EQ(GetBufferFromBool(true), ByteArray{1});
  EXPECT_EQ(GetBufferFromBool(false), ByteArray{0});
  struct Case {
    ByteArray value;
    bool defaultValue, expected;
  };
  // Only a single byte of 0 or 1 is decoded. The value {2} is tried with both defaults, because
  // one alone could not tell a returned default from a byte read as true or false.
  const Case cases[] = {
      {{1}, false, true}, {{0}, true, false}, {{2}, true, true},       {{2}, false, false},
      {{1, 0}, false, false}, {{}, true, true}, {{0xFF}, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(GetBoolFromBuffer(c.value, c.defaultValue), c.expected);
}

TEST(ProviderPropertyValues, PointersKeepAllSixtyFourBits) {
  EXPECT_EQ(GetBufferFromPointer(nullptr), ByteArray(8, 0));
  EXPECT_EQ(GetPointerFromBuffer(ByteArray{0, 0, 0, 0, 0, 0, 1, 2}), reinterpret_cast<void*>(uintptr_t{258}));
  // Fewer than eight bytes are taken as the low end of the address: 1 * 256 + 2 = 258, the same as
  // the padded form above.
  EXPECT_EQ(GetPointerFromBuffer(ByteArray{1, 2}), reinterpret_cast<void*>(uintptr_t{258}));
  // The upper half is part of the address: dropping it would hand back another pointer.
  EXPECT_EQ(GetPointerFromBuffer(ByteArray{0, 0, 0, 5, 0, 0, 1, 2}),
            reinterpret_cast<void*>(uintptr_t{0x0000000500000102ULL}));
  EXPECT_EQ(GetPointerFromBuffer(ByteArray{}), nullptr);
  // Nine bytes do not fit an address, so the result is null and not a truncated pointer.
  EXPECT_EQ(GetPointerFromBuffer(ByteArray(9, 1)), nullptr);
  int local = 0;
  EXPECT_EQ(GetPointerFromBuffer(GetBufferFromPointer(&local)), &local);
}

TEST(ProviderPropertyIdentifiers, SameNameSameIdentifierAndMarkerShared) {
  // Key, context and object constants of the same name hold equal bytes, so they are
  // interchangeable as lookup keys.
  EXPECT_EQ(SB_KEYPROP_HASH_ALGORITHM, SB_CTXPROP_HASH_ALGORITHM);
  EXPECT_EQ(SB_KEYPROP_ID, SB_OBJPROP_ID);
  EXPECT_EQ(SB_KEYPROP_LABEL, SB_OBJPROP_LABEL);
  EXPECT_EQ(SB_KEYPROP_SALT_SIZE, SB_CTXPROP_SALT_SIZE);
  // The identifiers and the algorithms' pseudo-identifiers end in the same marker.
  EXPECT_EQ(MakePropertyIdentifier("ssl-hash"), ByteArray(MakePseudoOid("ssl-hash")));
  const std::string expected = std::string("digest-size") + std::string(SB_OID_MARKER_SUFFIX);
  EXPECT_EQ(SB_ALGPROP_DIGEST_SIZE, ByteArray(expected.begin(), expected.end()));
  // Plain values carry no marker.
  EXPECT_EQ(SB_ALGSCHEME_PKCS1, (ByteArray{'p', 'k', 'c', 's', '#', '1'}));

  // Different names never meet.
  const ByteArray* distinct[] = {&SB_KEYPROP_ID,         &SB_KEYPROP_PKCS11_ID,     &SB_KEYPROP_WIN32_CONTAINERNAME,
                                 &SB_KEYPROP_RSA_M,      &SB_KEYPROP_RSA_E,         &SB_KEYPROP_PKCS11_KEY_HANDLE,
                                 &SB_KEYPROP_PKCS11_PUBKEY_HANDLE, &SB_CTXPROP_INPUT_IS_HASH,
                                 &SB_CTXPROP_USE_ALGORITHM_PREFIX, &SB_ALGPROP_DIGEST_SIZE, &SB_ALGPROP_BLOCK_SIZE,
                                 &SB_OBJTYPE_DATA,       &SB_OBJTYPE_UNKNOWN,       &SB_CONTAINERPROP_ID};
  // The insert below reports false for bytes already in the set, so a clash fails at the second of
  // the two identifiers.
  std::set<ByteArray, ByteArrayLess> seen;
  for (const ByteArray* id : distinct) EXPECT_TRUE(seen.insert(*id).second);
}

TEST(ProviderParameterLists, FirstEntryWinsAndAbsentGivesDefault) {
  TElRelativeDistinguishedName params;
  // The same identifier is added twice with opposite values. The lookup passes false as its
  // default, so a true result can come only from the first entry.
  params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
  params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(false));
  params.Add(SB_CTXPROP_HASH_ALGORITHM, ByteArray{0x2A});
  EXPECT_TRUE(GetBoolParameter(&params, SB_CTXPROP_INPUT_IS_HASH, false));
  EXPECT_FALSE(GetBoolParameter(&params, SB_CTXPROP_USE_ALGORITHM_PREFIX, false));
  // A null list is accepted and acts like a list without the entry.
  EXPECT_TRUE(GetBoolParameter(nullptr, SB_CTXPROP_INPUT_IS_HASH, true));
  EXPECT_EQ(GetBufferTypeParameter(&params, SB_CTXPROP_HASH_ALGORITHM, {}), ByteArray{0x2A});
  EXPECT_EQ(GetBufferTypeParameter(&params, SB_CTXPROP_ALGORITHM_SCHEME, ByteArray{7}), ByteArray{7});
  EXPECT_EQ(GetBufferTypeParameter(nullptr, SB_CTXPROP_HASH_ALGORITHM, ByteArray{8}), ByteArray{8});
}

TEST(SymmetricCipherParameters, RC2VersionTableIsTheInverseOfTheRFCTable) {
  struct Case {
    ByteArray id;
    int32_t bits;
  };
  // The identifier is the RC2 version number, not the length itself: 160 stands for 40 bits and 58
  // for 128. An empty value counts as version 0, which maps to 93, and a leading zero byte changes
  // nothing.
  const Case cases[] = {{{160}, 40}, {{120}, 64}, {{58}, 128}, {{0}, 93}, {{}, 93}, {{0x00, 0xA0}, 40}};
  for (const Case& c : cases) EXPECT_EQ(GetRC2KeyLengthByIdentifier(c.id), c.bits);
  // Every version byte names its own key length: a mistyped table entry would show as a repeat.
  std::set<int32_t> lengths;
  for (int v = 0; v < 256; ++v) lengths.insert(GetRC2KeyLengthByIdentifier(ByteArray{static_cast<uint8_t>(v)}));
  EXPECT_EQ(lengths.size(), 256u);
}

TEST(SymmetricCipherParameters, ExtractKeyLengthAndIV) {
  const ByteArray rc2 = ByteArray(SB_OID_RC2_CBC);
  const ByteArray aes128 = ByteArray(SB_OID_AES128_CBC);
  const ByteArray rc4 = ByteArray(SB_OID_RC4);
  const ByteArray iv8 = {1, 2, 3, 4, 5, 6, 7, 8};
  ByteArray octet8 = {0x04, 0x08};
  octet8.insert(octet8.end(), iv8.begin(), iv8.end());

  struct Case {
    const char* name;
    ByteArray oid, params;
    bool ok;
    int32_t keyLen;
    ByteArray iv;
  };
  // The SEQUENCE holds 13 bytes: three for INTEGER 58 and ten for the OCTET STRING with the IV.
  ByteArray seq58 = {0x30, 0x0D, 0x02, 0x01, 0x3A};
  seq58.insert(seq58.end(), octet8.begin(), octet8.end());
  // The outer length 12 is right (3 + 2 + 7), so the IV's size is the only thing wrong here.
  ByteArray seq7 = {0x30, 0x0C, 0x02, 0x01, 0x3A, 0x04, 0x07, 1, 2, 3, 4, 5, 6, 7};
  ByteArray octet16 = {0x04, 0x10};
  for (int i = 0; i < 16; ++i) octet16.push_back(static_cast<uint8_t>(0xA0 + i));
  // For RC2 a bare IV implies a 32-bit key, while a SEQUENCE names the length through its version
  // number. The AES rows expect length 0, since their parameters carry no key length.
  const Case cases[] = {
      {"rc2 bare iv", rc2, octet8, true, 32, iv8},
      {"rc2 version 58", rc2, seq58, true, 128, iv8},
      {"rc2 7-byte iv", rc2, seq7, false, 0, {}},
      {"rc2 7-byte bare iv", rc2, {0x04, 0x07, 1, 2, 3, 4, 5, 6, 7}, false, 0, {}},
      {"aes iv", aes128, octet16, true, 0, ByteArray(octet16.begin() + 2, octet16.end())},
      {"aes null params", aes128, {0x05, 0x00}, true, 0, {}},
      {"rc4", rc4, octet8, false, 0, {}},
      {"empty", aes128, {}, false, 0, {}},
      {"truncated", aes128, {0x04, 0x10, 1, 2}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from -1 shows that the call sets the length to 0 even when it fails.
    int32_t keyLen = -1;
    ByteArray iv;
    EXPECT_EQ(ExtractSymmetricCipherParams(c.oid, c.params, keyLen, iv), c.ok);
    EXPECT_EQ(keyLen, c.keyLen);
    EXPECT_EQ(iv, c.iv);
  }
}

}  // namespace
}  // namespace selvaro
