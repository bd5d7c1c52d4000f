// The built-in hash engine: dispatch of every code it computes, HMAC against openssl, the
// life cycle (Finish, Reset, Clone) and the errors it raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/SBHashEngine.h"
#include "tests/crypto/HashTestSupport.h"

// Counts allocations of this thread, so a test can show that updating allocates nothing.
namespace {
thread_local long gAllocations = 0;
}
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace selvaro {
namespace {

using hashengine::EElHashFunctionError;
using hashengine::EElHashFunctionUnsupportedError;

using testing::ToLowerHex;

struct CodeCase {
  int32_t code;
  const char* openssl;  // openssl's name, empty for the MD5+SHA-1 pair
  int32_t bits;
};

const CodeCase kCodes[] = {
    {0x7101, "sha1", 160}, {0x7107, "sha224", 224}, {0x7104, "sha256", 256},
    {0x7105, "sha384", 384}, {0x7106, "sha512", 512}, {0x7102, "md5", 128},
};

TEST(HashEngineTest, EveryHashCodeMatchesOpensslThroughUpdatesAndReset) {
  const auto data = testing::PseudoRandomBytes(1000, 17);
  testing::TempDir dir;
  const auto file = dir.Path() / "m.bin";
  testing::WriteFile(file, data);
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.openssl);
    const auto expected = testing::OpensslDigests(c.openssl, {file});
    ASSERT_EQ(expected.size(), 1u);
    TElBuiltInHashFunction engine(c.code);
    engine.Update(data.data(), 333);
    engine.UpdateBuffer(data.data() + 333, 0);
    engine.Update(ByteSpan(data).subspan(333));
    EXPECT_EQ(ToLowerHex(engine.Finish()), expected[0]);
    // After Reset the same engine computes a fresh digest.
    engine.Reset();
    engine.Update(data.data(), uint32_t(data.size()));
    EXPECT_EQ(ToLowerHex(engine.Finish()), expected[0]);
    EXPECT_EQ(TElBuiltInHashFunction::GetDigestSizeBits(c.code), c.bits);
    EXPECT_TRUE(TElBuiltInHashFunction::IsAlgorithmSupported(c.code));
  }
}

// The plain digests are exactly the codes checked against openssl above: neither the MD5+SHA-1
// pair nor an HMAC code, though the engine computes both.
TEST(HashEngineTest, PlainDigestsAreTheCodesOpensslChecks) {
  for (int32_t code = 0x7000; code <= 0x7FFF; ++code) {
    const bool checked =
        std::any_of(std::begin(kCodes), std::end(kCodes), [code](const CodeCase& c) { return c.code == code; });
    EXPECT_EQ(IsBuiltInDigest(code), checked) << std::hex << code;
  }
  EXPECT_TRUE(TElBuiltInHashFunction::IsAlgorithmSupported(0x710B));
  EXPECT_TRUE(TElBuiltInHashFunction::IsAlgorithmSupported(0x7303));  // HMAC-SHA-256
  EXPECT_FALSE(IsBuiltInDigest(0));
}

TEST(HashEngineTest, MD5SHA1PairIsMD5FollowedBySHA1) {
  const auto data = testing::PseudoRandomBytes(150, 2);
  TElBuiltInHashFunction pair(0x710B), md5(0x7102), sha1(0x7101);
  for (auto* e : {&pair, &md5, &sha1}) e->Update(data.data(), uint32_t(data.size()));
  EXPECT_EQ(ToLowerHex(pair.Finish()), ToLowerHex(md5.Finish()) + ToLowerHex(sha1.Finish()));
  EXPECT_EQ(TElBuiltInHashFunction::GetDigestSizeBits(0x710B), 288);
}

TEST(HashEngineTest, HMACMatchesPythonForShortBlockSizedAndLongKeys) {
  const auto data = testing::PseudoRandomBytes(300, 5);
  const struct {
    int32_t code;
    const char* python;
  } macs[] = {{0x7301, "sha1"}, {0x7302, "sha224"}, {0x7303, "sha256"},
              {0x7304, "sha384"}, {0x7305, "sha512"}, {0x7306, "md5"}};
  // Key lengths around both block sizes (64 and 128 bytes); longer keys are hashed first.
  const size_t keyLengths[] = {0, 20, 64, 65, 128, 129, 300};
  // One python run answers every (key, hash) pair, in order.
  std::string script = "import hmac,hashlib\nd=bytes.fromhex('" + ToLowerHex(ByteArray(data.begin(), data.end())) + "')\n";
  for (size_t keyLen : keyLengths)
    for (const auto& m : macs)
      script += "print(hmac.new(bytes.fromhex('" + ToLowerHex(testing::PseudoRandomBytes(keyLen, uint32_t(keyLen) + 1)) +
                "'),d,hashlib." + m.python + ").hexdigest())\n";
  testing::TempDir dir;
  const auto scriptFile = dir.Path() / "mac_oracle.py";
  testing::WriteFile(scriptFile, ByteArray(script.begin(), script.end()));
  std::istringstream answers(testing::ShellOutput("/usr/bin/python3 '" + scriptFile.string() + "'"));

  for (size_t keyLen : keyLengths) {
    const ByteArray key = testing::PseudoRandomBytes(keyLen, uint32_t(keyLen) + 1);
    for (const auto& m : macs) {
      SCOPED_TRACE(std::string(m.python) + " key length " + std::to_string(keyLen));
      std::string expected;
      ASSERT_TRUE(std::getline(answers, expected));
      TElBuiltInMACKey macKey(nullptr, m.code);
      macKey.SetValue(key);
      TElBuiltInHashFunction engine(m.code, nullptr, &macKey);
      EXPECT_TRUE(engine.UseHMAC());
      engine.Update(data.data(), 100);
      engine.Update(data.data() + 100, 200);
      EXPECT_EQ(ToLowerHex(engine.Finish()), expected);
      // A long key is hashed in the engine's own copy; the caller's key keeps its value.
      EXPECT_EQ(macKey.GetValue(), key);
      // Reset restarts the MAC with the same key.
      engine.Reset();
      engine.Update(data.data(), 300);
      EXPECT_EQ(ToLowerHex(engine.Finish()), expected);
    }
  }
}

TEST(HashEngineTest, HMACNeedsABuiltInMACKey) {
  auto expectInvalidKey = [](TElCustomCryptoKey* key) {
    try {
      TElBuiltInHashFunction engine(0x7303, nullptr, key);
      ADD_FAILURE() << "no error";
    } catch (const EElHashFunctionError& e) {
      EXPECT_EQ(e.ErrorCode(), 88070);
      EXPECT_STREQ(e.what(), "Invalid key material");
    }
  };
  expectInvalidKey(nullptr);
  TElBuiltInSymmetricCryptoKey cipherKey(nullptr, 0x6801, {}, {});
  cipherKey.SetValue(ByteArray(16, 1));
  expectInvalidKey(&cipherKey);
}

TEST(HashEngineTest, UpdateOrFinishAfterFinishRaiseUntilReset) {
  TElBuiltInHashFunction engine(0x7104);
  engine.Update("abc", 3);
  const ByteArray first = engine.Finish();
  EXPECT_EQ(ToLowerHex(first), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto expectFinished = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const EElHashFunctionError& e) {
      EXPECT_EQ(e.ErrorCode(), 88074);
    }
  };
  expectFinished([&] { engine.Update("d", 1); });
  expectFinished([&] { engine.Update(nullptr, 0); });
  expectFinished([&] { engine.Finish(); });
  std::istringstream stream("more");
  expectFinished([&] { engine.Update(stream, 0); });
  engine.Reset();
  engine.Update("abc", 3);
  EXPECT_EQ(engine.Finish(), first);
}

TEST(HashEngineTest, FinishReturnsTheCallersCopyAndClonesRunIndependently) {
  const auto data = testing::PseudoRandomBytes(200, 8);
  TElBuiltInHashFunction engine(0x7106);
  engine.Update(data.data(), 77);
  auto clone = engine.Clone();
  engine.Update(data.data() + 77, 123);
  ByteArray digest = engine.Finish();
  const ByteArray kept = digest;
  digest[0] ^= 0xFF;
  // The clone saw only the first 77 bytes; fed the rest it reaches the same digest.
  clone->Update(data.data() + 77, 123);
  EXPECT_EQ(clone->Finish(), kept);

  TElBuiltInHashFunction whole(0x7106);
  whole.Update(data.data(), 200);
  EXPECT_EQ(whole.Finish(), kept);

  // A clone of a finished engine is finished too.
  auto finishedClone = engine.Clone();
  EXPECT_THROW(finishedClone->Update("x", 1), EElHashFunctionError);
}

TEST(HashEngineTest, UnsupportedCodesAreRefused) {
  // MD4, a code outside the table, and families this build does not compute.
  for (int32_t code : {0x7108, 0x7FFF, 0x7103, 0x7109, 0x710A, 0x7112, 0x7310}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(TElBuiltInHashFunction::IsAlgorithmSupported(code));
    try {
      TElBuiltInHashFunction engine(code);
      ADD_FAILURE() << "created";
    } catch (const EElHashFunctionUnsupportedError& e) {
      EXPECT_EQ(e.ErrorCode(), 88081);
      EXPECT_EQ(std::string(e.what()), "Unsupported algorithm (" + std::to_string(code) + ")");
    }
  }
  EXPECT_THROW(TElBuiltInHashFunction::GetDigestSizeBits(0x7FFF), EElHashFunctionUnsupportedError);
  // The size query knows every code of the table, computed here or not.
  EXPECT_EQ(TElBuiltInHashFunction::GetDigestSizeBits(0x7109), 160);
}

TEST(HashEngineTest, OidFormsMapToTheHashCode) {
  const ByteArray sha256Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};  // 2.16.840.1.101.3.4.2.1
  EXPECT_TRUE(TElBuiltInHashFunction::IsAlgorithmSupported(sha256Oid));
  EXPECT_EQ(TElBuiltInHashFunction::GetDigestSizeBits(sha256Oid), 256);
  TElBuiltInHashFunction engine(sha256Oid);
  EXPECT_EQ(engine.Algorithm(), 0x7104);

  const ByteArray unknown = {0x2A, 0x03, 0x04};  // 1.2.3.4
  EXPECT_FALSE(TElBuiltInHashFunction::IsAlgorithmSupported(unknown));
  try {
    TElBuiltInHashFunction::GetDigestSizeBits(unknown);
    ADD_FAILURE() << "no error";
  } catch (const EElHashFunctionUnsupportedError& e) {
    EXPECT_STREQ(e.what(), "Unsupported algorithm (1.2.3.4)");
  }
}

TEST(HashEngineTest, StreamUpdateReadsCountOrEverything) {
  const auto data = testing::PseudoRandomBytes(100000, 4);
  const std::string text(data.begin(), data.end());
  auto digestOf = [](const uint8_t* p, size_t n) {
    TElBuiltInHashFunction e(0x7104);
    e.Update(p, uint32_t(n));
    return e.Finish();
  };
  {
    std::istringstream s(text);
    s.seekg(10);
    TElBuiltInHashFunction e(0x7104);
    e.Update(s, 0);  // from the position to the end, in several pieces
    EXPECT_EQ(e.Finish(), digestOf(data.data() + 10, data.size() - 10));
  }
  {
    std::istringstream s(text);
    TElBuiltInHashFunction e(0x7104);
    e.Update(s, 40000);
    EXPECT_EQ(e.Finish(), digestOf(data.data(), 40000));
  }
  {
    // A count beyond the end stops at the end.
    std::istringstream s(text.substr(0, 500));
    TElBuiltInHashFunction e(0x7104);
    e.Update(s, 1000000);
    EXPECT_EQ(e.Finish(), digestOf(data.data(), 500));
  }
}

TEST(HashEngineTest, PropertiesAnswerTheDefault) {
  TElBuiltInHashFunction engine(0x7104);
  const ByteArray def = {1, 2, 3};
  const std::string name = "gost-R3411-1994-paramset";
  engine.SetHashFunctionProp(ByteArray(name.begin(), name.end()), {9});
  EXPECT_EQ(engine.GetHashFunctionProp(ByteArray(name.begin(), name.end()), def), def);
}

TEST(HashEngineTest, UpdatesDoNotAllocate) {
  const auto data = testing::PseudoRandomBytes(5000, 6);
  for (int32_t code : {0x7101, 0x7104, 0x7106, 0x7102, 0x710B}) {
    TElBuiltInHashFunction engine(code);
    const long before = gAllocations;
    for (size_t i = 0; i < data.size(); i += 37) engine.Update(data.data() + i, uint32_t(std::min<size_t>(37, data.size() - i)));
    engine.Update(data.data(), uint32_t(data.size()));
    const long after = gAllocations;
    EXPECT_EQ(after, before) << code;
  }
  // The counter does count. (A direct call of the allocation function, unlike a new-expression,
  // may not be optimised away.)
  const long before = gAllocations;
  void* probe = ::operator new(100);
  ::operator delete(probe);
  const long after = gAllocations;
  EXPECT_GT(after, before);
}

}  // namespace
}  // namespace selvaro
