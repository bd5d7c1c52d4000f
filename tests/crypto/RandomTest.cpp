// The RC4-kind generator: its output against RC4 from python3-cryptography, determinism of
// explicit seeds, operating-system randomness in the process-wide instance, and its life cycle.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "security/base/SBSharedResource.h"
#include "security/crypto/SBMath.h"
#include "security/crypto/SBRandom.h"
#include "tests/crypto/HashTestSupport.h"

namespace selvaro {
namespace {

ByteArray Draw(TElRandom& r, int32_t n) {
  ByteArray out(static_cast<size_t>(n));
  r.Generate(out.data(), n);
  return out;
}

TEST(RandomTest, OutputIsRC4KeyedWithTheExpandedSeed) {
  // The 256-byte key repeats every 4n bytes for an n-byte seed, so RC4 keyed with one period
  // runs the same schedule; python3-cryptography's RC4 is the oracle.
  const std::vector<ByteArray> seeds = {{0x00}, {0xA5}, {0x12, 0x34}, {0x01, 0x80, 0xFF, 0x7E},
                                        {1, 2, 3, 4, 5, 6, 7, 8}};
  std::string script =
      "import warnings\nwarnings.simplefilter('ignore')\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
      "def rc4(seed):\n"
      " k=bytes((seed[(i//4)%len(seed)]>>(i%4)) for i in range(256))\n"
      " period=max(16,4*len(seed))\n"
      " return Cipher(algorithms.ARC4(k[:period]),mode=None).encryptor().update(bytes(64)).hex()\n";
  for (const auto& s : seeds) script += "print(rc4(bytes.fromhex('" + testing::ToLowerHex(s) + "')))\n";
  testing::TempDir dir;
  testing::WriteFile(dir.Path() / "rc4_oracle.py", ByteArray(script.begin(), script.end()));
  std::istringstream answers(testing::ShellOutput("/usr/bin/python3 '" + (dir.Path() / "rc4_oracle.py").string() + "'"));
  for (const auto& s : seeds) {
    SCOPED_TRACE(testing::ToLowerHex(s));
    std::string expected;
    ASSERT_TRUE(std::getline(answers, expected));
    TElRandom r(0u);
    r.Randomize(s);
    // Drawn in two pieces: the indices carry over between calls.
    ByteArray a = Draw(r, 10), b = Draw(r, 54);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(testing::ToLowerHex(a), expected);
  }
}

TEST(RandomTest, ExplicitSeedsAreDeterministic) {
  TElRandom a(123456u), b(123456u), c(123457u);
  const ByteArray first = Draw(a, 32);
  EXPECT_EQ(first, Draw(b, 32));
  EXPECT_NE(first, Draw(c, 32));

  // Create with a time seed is Randomize with its four little-endian bytes.
  TElRandom d(1u);
  d.Randomize(ByteArray{0x40, 0xE2, 0x01, 0x00});
  EXPECT_EQ(Draw(d, 32), first);

  // Seeding with no bytes changes nothing; with some bytes it changes the stream.
  TElRandom e(99u), f(99u), g(99u);
  e.Seed("x", 0);
  EXPECT_EQ(Draw(e, 16), Draw(f, 16));
  g.Seed("x", 1);
  TElRandom h(99u);
  EXPECT_NE(Draw(g, 16), Draw(h, 16));
}

TEST(RandomTest, EmptySeedIsRefused) {
  TElRandom r(5u);
  EXPECT_THROW(r.Randomize(ByteArray{}), ERadadeRadizavoError);
  EXPECT_THROW(r.Randomize(nullptr, 0), ERadadeRadizavoError);
  // The state is still usable afterwards.
  EXPECT_EQ(r.S().size(), 256u);
  Draw(r, 8);
}

TEST(RandomTest, SystemSeedingMakesEqualClockSeedsDiverge) {
  TElRandom a(42u), b(42u);
  SBRndSeedFromSystem(a);
  SBRndSeedFromSystem(b);
  EXPECT_NE(Draw(a, 32), Draw(b, 32));
}

TEST(RandomTest, ProcessWideValues) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(SBRndGenerate(1u), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_LT(SBRndGenerate(10u), 10u);
  // Full-range draws: 64 of them are not all equal.
  const uint32_t first = SBRndGenerate(0);
  bool differs = false;
  for (int i = 0; i < 64 && !differs; ++i) differs = SBRndGenerate(0) != first;
  EXPECT_TRUE(differs);

  ByteArray buf(100, 0);
  SBRndGenerate(std::span<uint8_t>(buf));
  EXPECT_NE(buf, ByteArray(100, 0));

  SBRndSeed(u"extra seeding text");
  SBRndSeed("abc", 3);
  SBRndSeedTime();
  EXPECT_EQ(SBRndGenerate(1u), 0u);
}

TEST(RandomTest, RestartedProcessWideGeneratorsDoNotRepeat) {
  // Two generators made back to back see nearly the same clocks; the operating system's
  // randomness keeps their streams apart.
  SBRndInit();
  ByteArray a(32);
  SBRndGenerate(a.data(), 32);
  SBRndInit();
  ByteArray b(32);
  SBRndGenerate(b.data(), 32);
  EXPECT_NE(a, b);
}

TEST(RandomTest, GenerateLIntFillsBytesLeastSignificantFirst) {
  TLInt a{};
  SBRndGenerateLInt(a, 5);
  EXPECT_EQ(a.Length, 2);
  EXPECT_LT(a.Digits[1], 256u);
  EXPECT_EQ(a.Digits[2], 0u);
  EXPECT_TRUE(a.Sign);
  SBRndGenerateLInt(a, 3071);
  EXPECT_EQ(a.Length, MAXDIGIT);
  try {
    SBRndGenerateLInt(a, 3072);
    ADD_FAILURE() << "no error";
  } catch (const EElMathException& e) {
    EXPECT_STREQ(e.what(), "Number too large");
  }
}

TEST(RandomTest, FirstUseCreatesOneGeneratorAndOneLockEvenUnderRace) {
  SBRndDestroy();
  const size_t before = GlobalObjectCount();
  std::vector<std::thread> threads;
  std::vector<uint32_t> values(8);
  for (size_t i = 0; i < values.size(); ++i)
    threads.emplace_back([&values, i] { values[i] = SBRndGenerate(0); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(GlobalObjectCount(), before + 2);
  SBRndGenerate(0);
  EXPECT_EQ(GlobalObjectCount(), before + 2);
  SBRndDestroy();
  EXPECT_EQ(GlobalObjectCount(), before);
  SBRndGenerate(0);  // made again on demand
  EXPECT_EQ(GlobalObjectCount(), before + 2);
}

}  // namespace
}  // namespace selvaro
