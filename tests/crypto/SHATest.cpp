// The SHA family and MD5 against openssl: every length 0..300 through one-shot and split
// updates, large inputs in random chunk sizes, on the CPU-specific and the portable kernels.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "security/base/SBCompilerWarnings.h"
#include "security/crypto/SBMD.h"
#include "security/crypto/SBSHA.h"
#include "security/crypto/SBSHA2.h"
#include "security/crypto/internal/SHAKernels.h"
#include "tests/crypto/HashTestSupport.h"

namespace selvaro {
namespace {

using testing::HexOfRecord;

// One algorithm behind a uniform face: start, feed, finish to hex.
struct Algo {
  const char* name;  // as openssl names it
  // Each piece becomes one update call on a fresh context, so an empty piece is a real update of
  // size zero.
  std::function<std::string(const std::vector<std::vector<uint8_t>>& pieces)> streamed;
  std::function<std::string(const uint8_t* data, uint32_t size)> oneShot;
};

// Each update function is overloaded with its one-shot form, hence the lambdas.
#define SELVARO_ALGO(name, Ctx, init, update, finalize, oneShot)                                    \
  Algo {                                                                                           \
    name,                                                                                          \
        [](const std::vector<std::vector<uint8_t>>& pieces) {                                      \
          Ctx ctx;                                                                                 \
          init(ctx);                                                                               \
          for (const auto& p : pieces) update(ctx, p.data(), static_cast<uint32_t>(p.size()));     \
          return HexOfRecord(finalize(ctx));                                                               \
        },                                                                                         \
        [](const uint8_t* d, uint32_t n) { return HexOfRecord(oneShot(d, n)); }                            \
  }

// Built once, on first use. SHA-224 shares the context type of SHA-256, and SHA-384 that of
// SHA-512; only the functions passed to the macro tell them apart.
const std::vector<Algo>& Algos() {
  static const std::vector<Algo> algos = {
      SELVARO_ALGO("sha1", TSHA1Context, InitializeSHA1, HashSHA1, FinalizeSHA1, HashSHA1),
      SELVARO_ALGO("sha224", TSHA256Context, InitializeSHA224, HashSHA224, FinalizeSHA224, HashSHA224),
      SELVARO_ALGO("sha256", TSHA256Context, InitializeSHA256, HashSHA256, FinalizeSHA256, HashSHA256),
      SELVARO_ALGO("sha384", TSHA512Context, InitializeSHA384, HashSHA384, FinalizeSHA384, HashSHA384),
      SELVARO_ALGO("sha512", TSHA512Context, InitializeSHA512, HashSHA512, FinalizeSHA512, HashSHA512),
      SELVARO_ALGO("md5", TMD5Context, InitializeMD5, HashMD5, FinalizeMD5, HashMD5),
  };
  return algos;
}
#undef SELVARO_ALGO

// Splits data at random points, zero-length pieces included.
std::vector<std::vector<uint8_t>> RandomPieces(const std::vector<uint8_t>& data, std::mt19937& gen, size_t maxPiece) {
  std::vector<std::vector<uint8_t>> pieces;
  size_t pos = 0;
  while (pos < data.size()) {
    // The length is drawn from 0 to maxPiece and capped at what is left. A zero leaves pos where
    // it is and the loop draws again, so maxPiece must be at least 1 or non-empty data would never
    // be used up.
    size_t n = std::min<size_t>(data.size() - pos, gen() % (maxPiece + 1));
    pieces.emplace_back(data.begin() + pos, data.begin() + pos + n);
    pos += n;
  }
  // Every split ends with an empty piece, so empty data still causes one update, and a zero-size
  // update always comes right before finalization.
  pieces.emplace_back();
  return pieces;
}

// Runs a test body once with the CPU-specific kernels and once with the portable ones.
class SHAKernelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { shakernels::SetCPUExtensionsEnabled(GetParam()); }
  // Switched back on whatever the parameter was, so that a portable run does not leave the
  // extensions off for the tests after it.
  void TearDown() override { shakernels::SetCPUExtensionsEnabled(true); }
};

// 300 bytes are four 64-byte blocks plus 44 bytes, or two 128-byte blocks plus 44, so the lengths
// pass the padding boundary of both block sizes more than once.
constexpr size_t kMaxShort = 300;

// openssl's digests of the prefixes of one buffer, lengths 0..300, computed once per process.
const std::map<std::string, std::vector<std::string>>& ShortOracle(const std::vector<uint8_t>& data) {
  // The lambda runs on the first call only, and later calls ignore their argument. Every caller
  // therefore has to pass the same bytes, which holds because the data comes from a fixed seed.
  static const auto oracle = [&] {
    testing::TempDir dir;
    std::vector<std::filesystem::path> files;
    // Length 0 is included, which makes 301 files. They are added in order of length, so the
    // digest at index n belongs to the prefix of n bytes.
    for (size_t n = 0; n <= kMaxShort; ++n) {
      SELVARO_GCC_IGNORE("-Wrestrict")  // GCC 12 at -O3: false positive on "literal" + temporary string
      files.push_back(dir.Path() / ("m" + std::to_string(n)));
      SELVARO_GCC_IGNORE_END
      testing::WriteFile(files.back(), std::vector<uint8_t>(data.begin(), data.begin() + n));
    }
    std::map<std::string, std::vector<std::string>> m;
    // All the files go to openssl in one call per algorithm instead of one call per length.
    for (const auto& a : Algos()) m[a.name] = testing::OpensslDigests(a.name, files);
    return m;
  }();
  return oracle;
}

TEST_P(SHAKernelTest, EveryLengthUpTo300MatchesOpenssl) {
  const auto data = testing::PseudoRandomBytes(kMaxShort, 7);
  const auto& oracle = ShortOracle(data);
  // The fixed seed repeats the same splits on every run. The generator is not reset between
  // algorithms, so each of them gets different splits.
  std::mt19937 gen(11);
  for (const auto& a : Algos()) {
    const auto& expected = oracle.at(a.name);
    // Guards the indexing below: a short answer from openssl stops the test here instead of
    // reading past the end of the vector.
    ASSERT_EQ(expected.size(), kMaxShort + 1) << "openssl did not answer for " << a.name;
    for (size_t n = 0; n <= kMaxShort; ++n) {
      std::vector<uint8_t> msg(data.begin(), data.begin() + n);
      SCOPED_TRACE(std::string(a.name) + " length " + std::to_string(n));
      EXPECT_EQ(a.oneShot(msg.data(), static_cast<uint32_t>(n)), expected[n]);
      EXPECT_EQ(a.streamed({msg}), expected[n]);
      // Pieces that straddle block boundaries; also byte by byte for the padding boundaries.
      EXPECT_EQ(a.streamed(RandomPieces(msg, gen, 150)), expected[n]);
    }
  }
}

TEST_P(SHAKernelTest, LargeInputInRandomChunksMatchesOpenssl) {
  // The 77 bytes beyond 3 MiB leave a partial last block for both block sizes: 13 bytes over for
  // 64-byte blocks, 77 for 128-byte ones.
  const auto data = testing::PseudoRandomBytes(3 * 1024 * 1024 + 77, 23);
  testing::TempDir dir;
  const auto file = dir.Path() / "large.bin";
  testing::WriteFile(file, data);
  std::mt19937 gen(5);
  for (const auto& a : Algos()) {
    const auto expected = testing::OpensslDigests(a.name, {file});
    ASSERT_EQ(expected.size(), 1u);
    SCOPED_TRACE(a.name);
    // Pieces of up to 70000 bytes pass many whole blocks in one update. Those of up to 200 bytes
    // below hold at most three 64-byte blocks or one 128-byte block, so partial blocks are carried
    // over far more often.
    EXPECT_EQ(a.streamed(RandomPieces(data, gen, 70000)), expected[0]);
    EXPECT_EQ(a.streamed(RandomPieces(data, gen, 200)), expected[0]);
  }
}

// Each test of the fixture runs twice, and the names tell in the output which kernels failed.
INSTANTIATE_TEST_SUITE_P(Kernels, SHAKernelTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CpuExtensions" : "Portable"; });

TEST(SHATest, CpuKernelsAgreeWithPortableOnesBlockForBlock) {
  const bool shaExt = shakernels::HasSHAExtensions(), avx = shakernels::HasAVX();
  // Skips only when neither feature is there; with just one of them, the matching part below still
  // runs. AVX-512 needs no mention, since a CPU that has it also has AVX.
  if (!shaExt && !avx) GTEST_SKIP() << "this CPU has no SHA extensions and no AVX";
  // Enough for the largest case, 33 blocks of 128 bytes. The 64-byte hashes read only the first
  // half of it.
  const auto data = testing::PseudoRandomBytes(128 * 33, 99);
  for (size_t blocks : {1u, 2u, 7u, 33u}) {
    SCOPED_TRACE(blocks);
    if (shaExt) {
      // The starting state is arbitrary, since only agreement between the kernels is checked, not
      // a real digest. Both arrays must start equal because the kernels update them in place.
      uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      shakernels::SHA256BlocksPortable(a, data.data(), blocks);
      shakernels::SHA256BlocksSHAExt(b, data.data(), blocks);
      EXPECT_EQ(HexOfRecord(a), HexOfRecord(b));
      // The portable SHA-1 kernel works in an 80-word schedule that the caller supplies; the
      // SHA-extension kernel takes none.
      uint32_t c[5] = {9, 8, 7, 6, 5}, d[5] = {9, 8, 7, 6, 5}, schedule[80];
      shakernels::SHA1BlocksPortable(c, schedule, data.data(), blocks);
      shakernels::SHA1BlocksSHAExt(d, data.data(), blocks);
      EXPECT_EQ(HexOfRecord(c), HexOfRecord(d));
    }
    if (avx) {
      uint64_t e[8] = {1, 2, 3, 4, 5, 6, 7, 8}, f[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      shakernels::SHA512BlocksPortable(e, data.data(), blocks);
      shakernels::SHA512BlocksAVX(f, data.data(), blocks);
      EXPECT_EQ(HexOfRecord(e), HexOfRecord(f));
    }
    // Has its own pair of states, because e and f above were already changed by the AVX
    // comparison.
    if (shakernels::HasAVX512()) {
      uint64_t e[8] = {1, 2, 3, 4, 5, 6, 7, 8}, f[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      shakernels::SHA512BlocksPortable(e, data.data(), blocks);
      shakernels::SHA512BlocksAVX512(f, data.data(), blocks);
      EXPECT_EQ(HexOfRecord(e), HexOfRecord(f));
    }
  }
}

TEST(SHATest, BytesFedOneAtATimeAcrossPaddingBoundaries) {
  // 55/56 and 119/120 force a second padding block for the 64-byte hashes, 111/112 for SHA-512.
  const auto data = testing::PseudoRandomBytes(130, 3);
  // Padding takes one byte plus a length field of 8 bytes, or 16 for SHA-512. So 55 + 1 + 8 = 64
  // still fits in one block and 56 does not; likewise 111 + 1 + 16 = 128 fits and 112 does not.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u}) {
    TSHA512Context c512;
    InitializeSHA512(c512);
    TSHA256Context c256;
    InitializeSHA256(c256);
    TSHA1Context c1;
    InitializeSHA1(c1);
    for (size_t i = 0; i < n; ++i) {
      HashSHA512(c512, &data[i], 1);
      HashSHA256(c256, &data[i], 1);
      HashSHA1(c1, &data[i], 1);
    }
    SCOPED_TRACE(n);
    // The reference is the library's own one-shot form, which EveryLengthUpTo300MatchesOpenssl
    // checks against openssl for these same lengths.
    EXPECT_EQ(HexOfRecord(FinalizeSHA512(c512)), HexOfRecord(HashSHA512(data.data(), static_cast<uint32_t>(n))));
    EXPECT_EQ(HexOfRecord(FinalizeSHA256(c256)), HexOfRecord(HashSHA256(data.data(), static_cast<uint32_t>(n))));
    EXPECT_EQ(HexOfRecord(FinalizeSHA1(c1)), HexOfRecord(HashSHA1(data.data(), static_cast<uint32_t>(n))));
  }
}

TEST(SHATest, TruncatedVariantsAreThePrefixOfTheWideFinalization) {
  const auto data = testing::PseudoRandomBytes(200, 9);
  // Both contexts start from the SHA-224 state and take the same data, and they differ only in how
  // they are finalized. The wide result is thus not the SHA-256 digest of the data, but its first
  // 28 bytes must be the SHA-224 one.
  TSHA256Context a, b;
  InitializeSHA224(a);
  InitializeSHA224(b);
  HashSHA224(a, data.data(), 200);
  HashSHA224(b, data.data(), 200);
  const std::string wide = HexOfRecord(FinalizeSHA256(a));
  // 224 bits are 56 hex digits; the 384 bits below are 96.
  EXPECT_EQ(HexOfRecord(FinalizeSHA224(b)), wide.substr(0, 56));

  TSHA512Context c, d;
  InitializeSHA384(c);
  InitializeSHA384(d);
  HashSHA384(c, data.data(), 200);
  HashSHA384(d, data.data(), 200);
  const std::string wide512 = HexOfRecord(FinalizeSHA512(c));
  EXPECT_EQ(HexOfRecord(FinalizeSHA384(d)), wide512.substr(0, 96));
}

TEST(SHATest, ByteArrayFormsHashEmptyAndAbsentInputAsZeroBytes) {
  EXPECT_EQ(HexOfRecord(HashSHA1(ByteArray{})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(HexOfRecord(HashSHA256(ByteArray{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOfRecord(HashMD5(ByteArray{})), "d41d8cd98f00b204e9800998ecf8427e");
  // The pointer form must accept null when the size is 0 and give the same digest as an empty
  // array.
  EXPECT_EQ(HexOfRecord(HashSHA256(nullptr, 0)), HexOfRecord(HashSHA256(ByteArray{})));
  const ByteArray abc = {'a', 'b', 'c'};
  EXPECT_EQ(HexOfRecord(HashSHA256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SHATest, DigestRecordsHoldTheOctetsInOrder) {
  const ByteArray abc = {'a', 'b', 'c'};
  const TMessageDigest160 d = HashSHA1(abc);
  const ByteArray bytes = DigestToByteArray(d);
  // Has to stop the test on a wrong size, because bytes[19] is read below.
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes[0], 0xa9);  // SHA-1("abc") = a9993e36...
  EXPECT_EQ(bytes[19], 0x9d);
  EXPECT_TRUE(d == HashSHA1(abc.data(), 3));
  // Shows that the comparison can also say no; the check above would pass with an operator that is
  // always true.
  EXPECT_FALSE(d == HashSHA1(ByteArray{}));
}

TEST(SHATest, ZeroSizeUpdateLeavesTheContextUntouched) {
  TSHA256Context a;
  InitializeSHA256(a);
  // Three bytes leave the context in the middle of a block, so a zero-size update that disturbed
  // the pending input or its count would show up in the comparison.
  HashSHA256(a, "xyz", 3);
  TSHA256Context before = a;
  HashSHA256(a, nullptr, 0);
  EXPECT_EQ(std::memcmp(&a, &before, sizeof(a)), 0);
}

}  // namespace
}  // namespace selvaro
