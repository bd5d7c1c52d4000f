// GOST 28147-89 against published known answers and openssl's GOST engine, the CryptoPro key
// wrap, and GOST R 34.10 private-key blobs written and read back.
#include <gtest/gtest.h>

#include <string>

#include "security/asn1/SBASN1.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/winstore/SBMSKeyBlob.h"
#include "security/winstore/SBMSKeyBlobGOST.h"
#include "tests/crypto/ProviderTestSupport.h"
#include "tests/support/TestCases.h"

namespace selvaro::testing {
namespace {

using gost28147::TSBox;

// id-tc26-gost-28147-param-Z, the S-box of RFC 8891 (rows for the lowest four bits first).
const TSBox kParamZ = {{
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
}};

ByteArray Reversed(ByteArray v) { return ByteArray(v.rbegin(), v.rend()); }

// RFC 8891 writes keys and blocks as big-endian numbers; RFC 4357's byte order has each 32-bit
// key word and the whole block the other way round.
ByteArray MagmaKey(const char* hex) {
  ByteArray be = FromHex(hex), key;
  for (size_t i = 0; i < be.size(); i += 4) key.insert(key.end(), be.rend() - i - 4, be.rend() - i);
  return key;
}

// The published answers of RFC 8891 (A.3 and the ECB example of A.4): the 32-round cipher, its
// key schedule and the byte order, under the S-box those examples use.
TEST(Gost28147, PublishedKnownAnswers) {
  const ByteArray key = MagmaKey("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::pair<const char*, const char*> blocks[] = {
      {"fedcba9876543210", "4ee901e5c2d8ca3d"}, {"92def06b3c130a59", "2b073f0494f372a0"},
      {"db54c704f8189d20", "de70e715d3556e48"}, {"4a98fb2e67a8024c", "11d8d9e9eacfbc1e"},
      {"8912409b17b57e41", "7c68260996c67efb"},
  };
  for (const auto& [plain, cipher] : blocks) {
    SCOPED_TRACE(plain);
    const ByteArray in = Reversed(FromHex(plain));
    ByteArray out(8), back(8);
    gost28147::EncryptBlock(kParamZ, key.data(), in.data(), out.data());
    EXPECT_EQ(ToHex(Reversed(out)), ToHex(FromHex(cipher)));
    gost28147::DecryptBlock(kParamZ, key.data(), out.data(), back.data());
    EXPECT_EQ(back, in);
  }
}

// openssl's GOST engine, told to use the CryptoPro-A parameter set, as the second opinion on
// the S-box the blobs use: its CFB of zeros from an IV is the ECB encryption of that IV.
class Gost28147Engine : public ::testing::Test {
 protected:
  ByteArray Engine(const std::vector<std::string>& args, const ByteArray& input) {
    ToolOptions options;
    options.input = std::string(input.begin(), input.end());
    options.env = {{"OPENSSL_CONF", FConf}};
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolResult result = RunTool(argv, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return ByteArray(result.out.begin(), result.out.end());
  }
  ByteArray Random(size_t n) {
    ByteArray v(n);
    SBRndGenerate(v);
    return v;
  }

  TempDir FDir;
  std::string FConf = FDir.Write("gost.cnf",
                                 "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                                 "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                                 "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n");
};

TEST_F(Gost28147Engine, CryptoProAMatchesOpensslEngine) {
  for (int i = 0; i < 4; ++i) {
    const ByteArray key = Random(32), iv = Random(8), data = Random(37);
    SCOPED_TRACE(ToHex(key) + " " + ToHex(iv));
    // One block: the engine's CFB of a zero block is E(iv).
    ByteArray block(8);
    gost28147::EncryptBlock(gost28147::kCryptoProA, key.data(), iv.data(), block.data());
    EXPECT_EQ(ToHex(block), ToHex(Engine({"enc", "-engine", "gost", "-gost89", "-K", ToHex(key), "-iv", ToHex(iv)},
                                         ByteArray(8, 0))));
    ByteArray back(8);
    gost28147::DecryptBlock(gost28147::kCryptoProA, key.data(), block.data(), back.data());
    EXPECT_EQ(back, iv);
    // Several blocks and a partial one in CFB.
    EXPECT_EQ(ToHex(gost28147::EncryptCFB(gost28147::kCryptoProA, key, iv, data)),
              ToHex(Engine({"enc", "-engine", "gost", "-gost89", "-K", ToHex(key), "-iv", ToHex(iv)}, data)));
    // The MAC of a 32-byte key from a zero IV, as the engine's gost-mac prints it.
    const ByteArray message = Random(32);
    const auto mac = gost28147::Mac(gost28147::kCryptoProA, key, ByteArray(8, 0), message);
    const ByteArray printed = Engine({"dgst", "-engine", "gost", "-mac", "gost-mac", "-macopt", "hexkey:" + ToHex(key)},
                                     message);
    const std::string text(printed.begin(), printed.end());
    ASSERT_NE(text.find("= "), std::string::npos) << text;
    EXPECT_EQ(ToHex(ByteSpan(mac.data(), mac.size())), ToHex(FromHex(text.substr(text.find("= ") + 2, 8))));
  }
}

// Diversifications and wraps made by openssl's GOST engine itself (tests/fixtures/winstore/
// make-gost-keywrap.sh): an error made alike in wrap and unwrap passes a round trip, not these.
class GostKeyWrapTable : public ::testing::TestWithParam<testsupport::TestCase> {};

const testsupport::TestCaseTable& KeyWraps() {
  static const testsupport::TestCaseTable table = testsupport::TestCaseTable::Read(
      std::string(SELVARO_FIXTURES_DIR) + "/winstore/gost-keywrap.cases",
      {"name", "kek", "ukm", "cek", "diversified", "encrypted", "mac"});
  return table;
}

TEST_P(GostKeyWrapTable, MatchesOpensslEngine) {
  const testsupport::TestCase& c = GetParam();
  const ByteArray kek = FromHex(c["kek"]), ukm = FromHex(c["ukm"]), cek = FromHex(c["cek"]);
  EXPECT_EQ(ToLowerHex(gost28147::DiversifyKEK(kek, ukm)), c["diversified"]);
  ByteArray encrypted, mac, back;
  gost28147::KeyWrap(kek, ukm, cek, encrypted, mac);
  EXPECT_EQ(ToLowerHex(encrypted), c["encrypted"]);
  EXPECT_EQ(ToLowerHex(mac), c["mac"]);
  ASSERT_TRUE(gost28147::KeyUnwrap(kek, ukm, FromHex(c["encrypted"]), FromHex(c["mac"]), back));
  EXPECT_EQ(ToLowerHex(back), c["cek"]);
}

INSTANTIATE_TEST_SUITE_P(Engine, GostKeyWrapTable, ::testing::ValuesIn(KeyWraps().Rows()), testsupport::TestCaseName());

TEST(GostKeyWrap, RoundTripAndEveryChangeRefused) {
  ByteArray kek(32), ukm(8), cek(32);
  SBRndGenerate(kek);
  SBRndGenerate(ukm);
  SBRndGenerate(cek);
  ByteArray encrypted, mac, back;
  gost28147::KeyWrap(kek, ukm, cek, encrypted, mac);
  ASSERT_EQ(encrypted.size(), 32u);
  ASSERT_EQ(mac.size(), 4u);
  EXPECT_NE(encrypted, cek);
  ASSERT_TRUE(gost28147::KeyUnwrap(kek, ukm, encrypted, mac, back));
  EXPECT_EQ(back, cek);
  // The UKM diversifies the key-encryption key: another UKM wraps the same key otherwise.
  ByteArray ukm2 = ukm, encrypted2, mac2;
  ukm2[7] ^= 0x80;
  EXPECT_NE(gost28147::DiversifyKEK(kek, ukm), gost28147::DiversifyKEK(kek, ukm2));
  gost28147::KeyWrap(kek, ukm2, cek, encrypted2, mac2);
  EXPECT_NE(encrypted2, encrypted);
  // Any bit changed anywhere, or another KEK: no key comes out.
  auto refused = [&](ByteArray k, ByteArray u, ByteArray e, ByteArray m) {
    ByteArray out{1};
    return !gost28147::KeyUnwrap(k, u, e, m, out) && out.empty();
  };
  for (size_t bit : {0u, 9u, 255u}) {
    ByteArray e = encrypted;
    e[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_TRUE(refused(kek, ukm, e, mac)) << "key bit " << bit;
  }
  ByteArray m = mac;
  m[3] ^= 1;
  EXPECT_TRUE(refused(kek, ukm, encrypted, m));
  EXPECT_TRUE(refused(kek, ukm2, encrypted, mac));
  ByteArray otherKek = kek;
  otherKek[31] ^= 1;
  EXPECT_TRUE(refused(otherKek, ukm, encrypted, mac));
  EXPECT_TRUE(refused(kek, ukm, ByteArray(31, 0), mac));
}

ByteArray Oid(std::string_view dotted) { return StrToOID(UString(dotted.begin(), dotted.end())); }

// A GOST R 34.10 key identifier with its parameter SEQUENCE, as a certificate carries it.
std::unique_ptr<TElAlgorithmIdentifier> GostIdentifier(const char* keyOID, std::vector<const char*> paramOIDs) {
  std::vector<ByteArray> params;
  for (const char* oid : paramOIDs) params.push_back(WriteOID(Oid(oid)));
  const ByteArray der = WriteArraySequence({WriteOID(Oid(keyOID)), WriteArraySequence(params)});
  return TElAlgorithmIdentifier::CreateFromBuffer(der);
}

ByteArray WriteGostBlob(const ByteArray& key, const TElAlgorithmIdentifier* id) {
  int32_t size = 0;
  EXPECT_FALSE(WriteMSKeyBlobEx(key.data(), static_cast<int32_t>(key.size()), nullptr, size, id));
  EXPECT_EQ(size, 114);
  ByteArray blob(static_cast<size_t>(size));
  EXPECT_TRUE(WriteMSKeyBlobEx(key.data(), static_cast<int32_t>(key.size()), blob.data(), size, id));
  EXPECT_EQ(size, 114);
  return blob;
}

TEST(GostKeyBlobs, WrittenAndReadBack) {
  ByteArray key(32);
  SBRndGenerate(key);
  struct Case {
    const char* what;
    const char* keyOID;
    std::vector<const char*> params;
    const char* header;
  };
  const Case cases[] = {
      {"GOST R 34.10-2001", "1.2.643.2.2.19", {"1.2.643.2.2.35.1", "1.2.643.2.2.30.1"}, "0702000023 2E0000"},
      {"GOST R 34.10-94", "1.2.643.2.2.20", {"1.2.643.2.2.32.2", "1.2.643.2.2.30.1"}, "070200001E 2E0000"},
      // The third parameter (the cipher's) is not carried.
      {"three parameters", "1.2.643.2.2.19", {"1.2.643.2.2.35.1", "1.2.643.2.2.30.1", "1.2.643.2.2.31.1"},
       "0702000023 2E0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = GostIdentifier(c.keyOID, c.params);
    const ByteArray blob = WriteGostBlob(key, id.get());
    EXPECT_EQ(ToHex(ByteSpan(blob.data(), 8)), ToHex(FromHex(c.header)));
    EXPECT_EQ(ToHex(ByteSpan(blob.data() + 8, 8)), ToHex(FromHex("4D414731 20000000")));  // "MAG1", 0x20
    // The 98 bytes that follow are one DER SEQUENCE: the transport, then four zero bytes.
    TElASN1ConstrainedTag tree;
    ASSERT_TRUE(tree.LoadFromBuffer(ByteSpan(blob.data() + 16, 98)));
    ASSERT_EQ(tree.GetCount(), 1);
    auto* outer = static_cast<TElASN1ConstrainedTag*>(tree.GetField(0));
    ASSERT_EQ(outer->GetCount(), 2);
    EXPECT_TRUE(outer->GetField(1)->CheckType(0x04, false));
    auto* transport = static_cast<TElASN1ConstrainedTag*>(outer->GetField(0));
    ASSERT_EQ(transport->GetCount(), 4);
    EXPECT_TRUE(transport->GetField(0)->CheckType(0x04, false));
    // The identifier's contents: the key OID and the first two parameters.
    const ByteArray identifier = ASN1SaveToByteArray(*transport->GetField(3));
    std::vector<ByteArray> two;
    for (size_t i = 0; i < 2; ++i) two.push_back(WriteOID(Oid(c.params[i])));
    const ByteArray contents = SBConcatArrays(WriteOID(Oid(c.keyOID)), WriteArraySequence(two));
    EXPECT_EQ(ToHex(identifier), ToHex(WritePrimitive(0xA0, contents)));
    EXPECT_NE(ByteArray(blob.begin() + 16 + 18, blob.begin() + 16 + 50), key) << "the key is wrapped";

    int32_t size = 0, type = 0;
    EXPECT_EQ(ParseMSKeyBlob(blob.data(), 114, nullptr, size, type), SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32);
    ByteArray back(32);
    ASSERT_EQ(ParseMSKeyBlob(blob.data(), 114, back.data(), size, type), 0);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(back, key);
  }

  // A fresh UKM each time: two blobs of one key differ and both read back.
  auto id = GostIdentifier("1.2.643.2.2.19", {"1.2.643.2.2.35.1", "1.2.643.2.2.30.1"});
  const ByteArray first = WriteGostBlob(key, id.get()), second = WriteGostBlob(key, id.get());
  EXPECT_NE(first, second);

  // A change anywhere in the UKM, the wrapped key or the MAC, and a cut body, are refused.
  for (size_t at : {16u + 6u, 16u + 18u, 16u + 49u, 16u + 52u, 16u + 4u, 8u}) {
    ByteArray bad = first;
    bad[at] ^= 0x01;
    ByteArray out(32, 0xEE);
    int32_t size = 32, type = 0;
    EXPECT_EQ(ParseMSKeyBlob(bad.data(), 114, out.data(), size, type), SB_MSKEYBLOB_ERROR_INVALID_FORMAT) << at;
    EXPECT_EQ(out, ByteArray(32, 0xEE)) << at;
  }
  ByteArray out(32);
  int32_t size = 32, type = 0;
  EXPECT_EQ(ParseMSKeyBlob(first.data(), 113, out.data(), size, type), SB_MSKEYBLOB_ERROR_INVALID_FORMAT);
}

TEST(GostKeyBlobs, WriterRefusals) {
  auto id = GostIdentifier("1.2.643.2.2.19", {"1.2.643.2.2.35.1", "1.2.643.2.2.30.1"});
  ByteArray out(200);
  // Not a 32-byte key.
  for (size_t n : {31u, 33u}) {
    const ByteArray key(n, 7);
    int32_t size = 200;
    EXPECT_FALSE(WriteMSKeyBlobEx(key.data(), static_cast<int32_t>(n), out.data(), size, id.get()));
    EXPECT_EQ(size, 0) << n;
  }
  // 113 bytes of room asks for 114.
  const ByteArray key(32, 7);
  int32_t size = 113;
  EXPECT_FALSE(WriteMSKeyBlobEx(key.data(), 32, out.data(), size, id.get()));
  EXPECT_EQ(size, 114);
  // Without its parameters the structure is not the blob's 98 bytes.
  size = 200;
  EXPECT_FALSE(WriteMSKeyBlobEx(key.data(), 32, out.data(), size, SB_OID_GOST_R3410_2001));
  EXPECT_EQ(size, 0);
  // A signature identifier is no key identifier.
  size = 200;
  EXPECT_FALSE(WriteMSKeyBlobEx(key.data(), 32, out.data(), size, SB_OID_GOST_R3411_WITH_GOST3410_2001));
  EXPECT_EQ(size, 0);
  ByteArray body;
  EXPECT_EQ(WriteCPGOSTPrivateKey(key, *id, body), 106);
  EXPECT_EQ(body.size(), 106u);
  EXPECT_EQ(WriteCPGOSTPrivateKey(ByteArray(16, 1), *id, body), 0);
  EXPECT_TRUE(body.empty());
}

}  // namespace
}  // namespace selvaro::testing
