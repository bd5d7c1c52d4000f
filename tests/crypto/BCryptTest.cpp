// bcrypt key derivation and the Blowfish cipher beneath it, against python3-bcrypt and
// python3-cryptography, with known answers taken from them so that the suite checks without
// Python too.
#include "security/crypto/internal/BCrypt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ProviderTestSupport.h"
#include "security/base/SBCompilerWarnings.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBSymmetricCrypto.h"

namespace selvaro {
namespace {

using namespace testing;

// The tests append a mode word and hex arguments to this prefix and hand the result to a shell as
// one command line. SELVARO_SOURCE_DIR has to be a string literal, since it is joined to its
// neighbours at compile time.
const std::string kOracle = "/usr/bin/python3 " SELVARO_SOURCE_DIR "/tests/crypto/bcrypt_oracle.py";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps the low eight bits of each draw. The generator is passed by reference, so successive calls
// continue one sequence; a copy would hand out the same bytes every time.
ByteArray RandomBytes(std::mt19937& rng, size_t size) {
  ByteArray out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The raw output as a hash string carries it: the first 23 of the 24 bytes.
std::string First23(const ByteArray& raw) { return ToLowerHex(ByteArray(raw.begin(), raw.begin() + 23)); }

// ---- Blowfish -----------------------------------------------------------------------------------

// The committed tables are what the generator computes from pi.
TEST(BlowfishTables, RegeneratedTablesMatchTheCommittedOnes) {
  TempDir dir;
  // The generator writes into a temporary directory, so the committed file stays as it is and can
  // be compared afterwards.
  const std::string out = dir.File("BlowfishTables.cpp");
  const ToolResult gen = RunTool({"/usr/bin/python3", SELVARO_SOURCE_DIR "/tools/gen-blowfish-tables", "--out", out});
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string a = ReadFileText(out);
  const std::string b = ReadFileText(SELVARO_SOURCE_DIR "/security/crypto/internal/BlowfishTables.cpp");
  // Two empty texts would compare equal, so the comparison below means something only once this
  // holds.
  ASSERT_FALSE(a.empty());
  // Comparing to a bool, not with EXPECT_EQ, keeps two whole source files out of the failure
  // message.
  EXPECT_TRUE(a == b) << "security/crypto/internal/BlowfishTables.cpp is stale: rerun tools/gen-blowfish-tables";
  // pi = 3.243F6A88 85A308D3 ...
  EXPECT_EQ(bcrypt::kBlowfishInitP[0], 0x243F6A88u);
  EXPECT_EQ(bcrypt::kBlowfishInitP[1], 0x85A308D3u);
}

// Splits the block into two big-endian words, lets Encrypt change them in place and prints them as
// 16 hex digits. The block fedcba9876543210 loads as left 0xfedcba98 and right 0x76543210. The
// block must hold at least eight bytes; nothing here checks it.
std::string EncryptBlock(ByteSpan key, const ByteArray& block) {
  bcrypt::Blowfish cipher;
  cipher.SetKey(key);
  uint32_t left = (uint32_t{block[0]} << 24) | (uint32_t{block[1]} << 16) | (uint32_t{block[2]} << 8) | block[3];
  uint32_t right = (uint32_t{block[4]} << 24) | (uint32_t{block[5]} << 16) | (uint32_t{block[6]} << 8) | block[7];
  cipher.Encrypt(left, right);
  // Sixteen hex digits and the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof(text), "%08x%08x", left, right);
  return text;
}

TEST(Blowfish, KnownAnswers) {
  struct Case {
    const char *key, *block, *cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef0123456789"
       "abcdef",
       "fedcba9876543210", "fa6129e996d0ab36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(EncryptBlock(FromHex(c.key), FromHex(c.block)), c.cipher);
  }
}

TEST(Blowfish, AgreesWithPythonCryptography) {
  // Each run draws new cases. The seed goes into the failure trace, because without it a failing
  // case could not be drawn again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::pair<ByteArray, ByteArray>> cases;
  std::string command = kOracle + " blowfish";
  // Blowfish takes keys of 4 to 56 bytes, so both ends are here. Lengths 5 and 33 are not
  // multiples of four, which makes the key wrap round in the middle of a 32-bit word of the
  // schedule.
  for (size_t keySize : {4u, 5u, 8u, 16u, 33u, 56u}) {
    cases.emplace_back(RandomBytes(rng, keySize), RandomBytes(rng, 8));
    SELVARO_GCC_IGNORE("-Wrestrict")  // GCC 12 at -O3: false positive on "literal" + temporary string
    command += " " + ToLowerHex(cases.back().first) + " " + ToLowerHex(cases.back().second);
    SELVARO_GCC_IGNORE_END
  }
  // All cases go to a single oracle process, which answers with one line for each, in the order of
  // the arguments.
  const std::vector<std::string> expected = Lines(ShellOutput(command));
  // This must stop the test, as the loop indexes the answers by case number.
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(ToLowerHex(cases[i].first));
    EXPECT_EQ(EncryptBlock(cases[i].first, cases[i].second), expected[i]);
  }
}

// ---- bcrypt -------------------------------------------------------------------------------------

ByteArray BCrypt(int32_t bits, const UString& password, const ByteArray& salt, int32_t cost) {
  return TElSymmetricKeyMaterial::DeriveKeyMaterial(bits, password, salt, cost, kdaBCrypt);
}

// Answers of python3-bcrypt, kept here so that a fault shows without Python.
TEST(BCrypt, KnownAnswers) {
  struct Case {
    const char* password;  // UTF-8
    const char* salt;
    // The base-2 logarithm of the number of key schedule rounds: cost 4 means 16 rounds, cost 6
    // means 64.
    int32_t cost;
    // 46 hex digits, that is 23 bytes.
    const char* first23;
  };
  const Case cases[] = {
      {"", "000102030405060708090a0b0c0d0e0f", 4, "b37c9d5e26a0d5cb599371e241a9b7b0e3efcd7a5f94ba"},
      {"U*U", "10410410410410410410410410410410", 5, "1bb69143f9a8d304c8d23d99ab049a77a68e2ccc744206"},
      {"Şifre: ığüşöç", "7f3e5a9c00ff12e4b8d6a1c3e5f70819", 6, "5f6b0f59d3c111a22495c103b165941a54a2ee1dd2e79d"},
      // 72 bytes: the terminating NUL no longer reaches the key schedule.
      {"012345678901234567890123456789012345678901234567890123456789012345678"
       "9ab",
       "a5a5a5a55a5a5a5affeeddccbbaa9988", 4, "1140640c728876005fee0b1cd17c981f317ae9345797ed"},
      // 100 bytes: only the first 72 count.
      {"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789",
       "a5a5a5a55a5a5a5affeeddccbbaa9988", 4, "c238293db400022a61c6368377f0f4e179de23bdab1c06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // The derivation takes a UString, so the bytes are decoded here and must come out as the same
    // UTF-8 inside it for the answer to match.
    const UString password = UTF8ToStr(BytesOf(c.password));
    // 192 bits are the whole 24-byte output of bcrypt, one byte more than the expected value
    // covers.
    const ByteArray full = BCrypt(192, password, FromHex(c.salt), c.cost);
    ASSERT_EQ(full.size(), 24u);
    EXPECT_EQ(First23(full), c.first23);
    // Shorter outputs are the leading bytes of the same derivation.
    for (int32_t bits : {8, 64, 184}) {
      // The sizes divide evenly into bytes: 8 bits give 1 byte, 64 give 8 and 184 give 23.
      EXPECT_EQ(BCrypt(bits, password, FromHex(c.salt), c.cost),
                ByteArray(full.begin(), full.begin() + bits / 8));
    }
  }
}

TEST(BCrypt, AgreesWithPythonBcrypt) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Every character drawn is one byte in UTF-8, so the size asked for is also the password's
  // length in bytes, which is what the 72-byte limit counts.
  auto ascii = [&](size_t size) {
    UString s;
    for (size_t i = 0; i < size; ++i) s.push_back(digits[rng() % digits.size()]);
    return s;
  };
  UString turkish72;
  for (int i = 0; i < 36; ++i) turkish72 += u"ğ";  // 72 UTF-8 bytes
  // The lengths crowd around bcrypt's limit of 72 bytes. The last entry has 71 + 2 = 73 bytes, so
  // the cut falls inside the letter ş and has to be made on bytes, not on characters.
  const std::vector<std::pair<const char*, UString>> passwords = {
      {"empty", u""},
      {"ascii", u"password"},
      {"turkish", u"Şifre: ığüşöç İĞÜŞÖÇ"},
      {"outside the basic plane", u"\U0001F511 anahtar"},
      {"71 bytes, the NUL is the 72nd", ascii(71)},
      {"72 bytes", ascii(72)},
      {"73 bytes", ascii(73)},
      {"100 bytes", ascii(100)},
      {"72 bytes of two-byte letters", turkish72},
      {"a two-byte letter across byte 72", ascii(71) + u"ş"},
  };
  struct Case {
    std::string name;
    UString password;
    ByteArray salt;
    int32_t cost;
  };
  std::vector<Case> cases;
  std::string command = kOracle + " bcrypt";
  for (const auto& [name, password] : passwords) {
    // Four is the lowest cost bcrypt accepts, and each step doubles the work. Ten passwords at
    // three costs make 30 cases.
    for (int32_t cost = 4; cost <= 6; ++cost) {
      cases.push_back({name, password, RandomBytes(rng, 16), cost});
      // The quotes keep the empty password as an argument of its own. Without them the shell would
      // drop it and every later argument would move up one place.
      command += " '" + ToLowerHex(StrToUTF8(password)) + "' " + ToLowerHex(cases.back().salt) + " " + std::to_string(cost);
    }
  }
  const std::vector<std::string> expected = Lines(ShellOutput(command));
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name + ", cost " + std::to_string(cases[i].cost) + ", salt " + ToLowerHex(cases[i].salt));
    EXPECT_EQ(First23(BCrypt(192, cases[i].password, cases[i].salt, cases[i].cost)), expected[i]);
  }
}

}  // namespace
}  // namespace selvaro
