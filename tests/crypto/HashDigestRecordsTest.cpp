// Digest records as bytes and as values: DigestToBinary gives openssl's digest octets for the
// 128- and 160-bit records, and CompareMD160 looks at every word of a 160-bit record.
#include <gtest/gtest.h>

#include <cstring>

#include "security/base/SBUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBMD.h"
#include "security/crypto/SBSHA.h"
#include "tests/crypto/HashTestSupport.h"

namespace selvaro {
namespace {

using testing::ToLowerHex;


const std::vector<std::vector<uint8_t>> kInputs = {
    {},
    {'a', 'b', 'c'},
    testing::PseudoRandomBytes(1000, 7),
};

TEST(HashDigestRecords, DigestToBinaryGivesTheDigestOctets) {
  testing::TempDir dir;
  std::vector<std::filesystem::path> files;
  for (size_t i = 0; i < kInputs.size(); ++i) {
    files.push_back(dir.Path() / ("in" + std::to_string(i)));
    testing::WriteFile(files.back(), kInputs[i]);
  }
  const auto sha1 = testing::OpensslDigests("sha1", files);
  const auto md5 = testing::OpensslDigests("md5", files);
  ASSERT_EQ(sha1.size(), kInputs.size());
  ASSERT_EQ(md5.size(), kInputs.size());
  for (size_t i = 0; i < kInputs.size(); ++i) {
    const ByteArray d160 = DigestToBinary(HashSHA1(kInputs[i]));
    const ByteArray d128 = DigestToBinary(HashMD5(kInputs[i]));
    ASSERT_EQ(d160.size(), 20u);
    ASSERT_EQ(d128.size(), 16u);
    EXPECT_EQ(ToLowerHex(d160), sha1[i]) << i;
    EXPECT_EQ(ToLowerHex(d128), md5[i]) << i;
  }
}

TEST(HashDigestRecords, CompareMD160SeesEveryWord) {
  const TMessageDigest160 base = HashSHA1(kInputs[1]);
  EXPECT_TRUE(CompareMD160(base, base));
  EXPECT_TRUE(CompareMD160(base, HashSHA1(kInputs[1])));
  EXPECT_FALSE(CompareMD160(base, HashSHA1(kInputs[0])));
  // One flipped bit in any of the five words must be noticed, whichever side holds it.
  for (size_t word = 0; word < 5; ++word) {
    TMessageDigest160 other = base;
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<uint8_t*>(&other) + 4 * word, 4);
    w ^= 0x80000000u;
    std::memcpy(reinterpret_cast<uint8_t*>(&other) + 4 * word, &w, 4);
    EXPECT_FALSE(CompareMD160(base, other)) << word;
    EXPECT_FALSE(CompareMD160(other, base)) << word;
  }
}

}  // namespace
}  // namespace selvaro
