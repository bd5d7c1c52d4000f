// The PKCS#1 v1.5 DigestInfo codec against openssl: what openssl puts inside its signatures is
// what we encode and what we take apart; anything else is refused without touching the outputs.
#include <gtest/gtest.h>

#include <string>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBDigestInfo.h"

namespace selvaro {
namespace {

using namespace testing;

TEST(DigestInfo, MatchesWhatOpensslSigns) {
  TempDir dir;
  const std::string key = RsaKeyFixture();
  const std::string pub = dir.Path().string() + "/pub.pem";
  // The recovery step below takes only the public half, so it is written to a file of its own
  // first.
  ASSERT_EQ(ShellStatus("openssl pkey -in " + ShellQuote(key) + " -pubout -out " + ShellQuote(pub)), 0);
  const std::string data = dir.Write("data.bin", BytesOf("signed text\x01\x02"));
  const struct {
    const char* hash;
    ByteArray oid;
  } cases[] = {{"md5", ByteArray(SB_OID_MD5)},       {"sha1", ByteArray(SB_OID_SHA1)},
               {"sha256", ByteArray(SB_OID_SHA256)}, {"sha384", ByteArray(SB_OID_SHA384)},
               {"sha512", ByteArray(SB_OID_SHA512)}};
  for (const auto& c : cases) {
    const std::string sig = dir.Path().string() + "/" + c.hash + ".sig";
    ASSERT_EQ(ShellStatus("openssl dgst -" + std::string(c.hash) + " -sign " + ShellQuote(key) + " -out " +
                          ShellQuote(sig) + " " + ShellQuote(data)),
              0)
        << c.hash;
    // The DigestInfo openssl padded into the signature, and the digest it must carry.
    const std::string recovered =
        ShellOutput("openssl pkeyutl -verifyrecover -pubin -inkey " + ShellQuote(pub) + " -in " + ShellQuote(sig));
    // The digest comes from openssl as well, so no expected value depends on the code under test.
    const std::string digest = ShellOutput("openssl dgst -" + std::string(c.hash) + " -binary " + ShellQuote(data));
    // Empty output would mean that an openssl command failed, so the test stops here and compares
    // nothing.
    ASSERT_FALSE(recovered.empty() || digest.empty()) << c.hash;
    const ByteArray info = BytesOf(recovered), expectedDigest = BytesOf(digest);

    EXPECT_EQ(EncodeDigestInfo(c.oid, expectedDigest), info) << c.hash;
    ByteArray oid, got;
    ASSERT_TRUE(DecodeDigestInfo(info, oid, got)) << c.hash;
    EXPECT_EQ(oid, c.oid) << c.hash;
    EXPECT_EQ(got, expectedDigest) << c.hash;
  }
}

TEST(DigestInfo, DecodeRefusesAnythingButOneDigestInfo) {
  const ByteArray digest(32, 0xAB);
  const ByteArray good = EncodeDigestInfo(ByteArray(SB_OID_SHA256), digest);
  // The algorithm without parameters is the other form the standard allows.
  const ByteArray noParams = FromHex("302f300b0609608648016503040201" "0420" + std::string(64, 'a'));
  ByteArray oid, got;
  ASSERT_TRUE(DecodeDigestInfo(noParams, oid, got));
  EXPECT_EQ(oid, ByteArray(SB_OID_SHA256));
  EXPECT_EQ(got, ByteArray(32, 0xAA));

  ByteArray trailing = good;
  trailing.push_back(0x00);
  // The outer length now promises one byte more than is present.
  ByteArray truncated(good.begin(), good.end() - 1);
  // Most hand-written rows keep their lengths consistent, so only the named fault can cause the
  // refusal. In "NULL with content" the NULL takes three bytes, which raises the inner length to
  // 14 and the outer one to 50. The last row instead claims 255 bytes where 15 follow.
  const struct {
    const char* name;
    ByteArray der;
  } cases[] = {
      {"empty", {}},
      {"trailing byte", trailing},
      {"truncated", truncated},
      {"parameters not NULL", FromHex("3033300f060960864801650304020104020000" "0420" + std::string(64, 'a'))},
      {"NULL with content", FromHex("3032300e0609608648016503040201050100" "0420" + std::string(64, 'a'))},
      {"digest not an OCTET STRING", FromHex("3031300d06096086480165030402010500" "0320" + std::string(64, 'a'))},
      {"no digest", FromHex("300f300d06096086480165030402010500")},
      {"algorithm not an OID", FromHex("3031300d02096086480165030402010500" "0420" + std::string(64, 'a'))},
      {"third element", FromHex("3034300d06096086480165030402010500" "0420" + std::string(64, 'a') + "0101ff")},
      {"length past the end", FromHex("3081ff300d06096086480165030402010500")},
  };
  for (const auto& c : cases) {
    // Marker values reveal a decoder that clears or fills its outputs too early. In "third
    // element", for example, a valid algorithm and digest come before the fault.
    ByteArray keptOid{0x01}, keptDigest{0x02};
    EXPECT_FALSE(DecodeDigestInfo(c.der, keptOid, keptDigest)) << c.name;
    EXPECT_EQ(keptOid, ByteArray{0x01}) << c.name;
    EXPECT_EQ(keptDigest, ByteArray{0x02}) << c.name;
  }
}

}  // namespace
}  // namespace selvaro
