// The software RSA core against openssl's raw RSA on keys that openssl made, every arithmetic path
// (portable rows, MULX/ADX rows, the 52-bit multiply-add kernel) against the others.
#include "security/crypto/internal/RSACore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "security/crypto/internal/RSAIfmaKernel.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"

namespace selvaro::rsacore {
namespace {

using namespace ::selvaro::testsupport;

struct PathCase {
  Arithmetic path;
  const char* name;
};
const PathCase kPaths[] = {{Arithmetic::Portable, "portable"}, {Arithmetic::Adx, "adx"}, {Arithmetic::Ifma, "ifma"}};

// Puts the automatic choice back whatever the test did.
struct PathGuard {
  ~PathGuard() { ForceArithmetic(Arithmetic::Auto); }
};

std::string KeyPath(const std::string& name) { return std::string(SELVARO_FIXTURES_DIR) + "/rsa/" + name + ".pem"; }

// The key's parts as openssl prints them ("modulus:", "prime1:" ... in colon-separated hex).
PrivateKeyParts LoadParts(const std::string& name) {
  std::istringstream text(ShellOutput("openssl pkey -noout -text -in " + KeyPath(name)));
  std::map<std::string, Bytes> fields;
  std::string line, current;
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      auto colon = line.find(':');
      current = line.substr(0, colon);
      // "publicExponent: 65537 (0x10001)" stands on one line.
      auto open = line.find("(0x");
      if (open != std::string::npos) {
        std::string hex = line.substr(open + 3, line.find(')') - open - 3);
        if (hex.size() % 2) hex = "0" + hex;
        for (size_t i = 0; i < hex.size(); i += 2) fields[current].push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
      continue;
    }
    std::istringstream bytes(line);
    std::string part;
    while (std::getline(bytes, part, ':')) {
      auto start = part.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      fields[current].push_back(uint8_t(std::stoul(part.substr(start), nullptr, 16)));
    }
  }
  return PrivateKeyParts{fields["modulus"], fields["publicExponent"], fields["prime1"], fields["prime2"],
                         fields["exponent1"], fields["exponent2"], fields["coefficient"]};
}

Bytes Strip(Bytes v) {
  size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) ++i;
  return Bytes(v.begin() + long(i), v.end());
}

// openssl's raw RSA (no padding) on x, given at the modulus' length: the private operation
// (x^d) or the public one (x^e).
Bytes OpensslRaw(const std::string& name, const Bytes& x, bool privateOp) {
  TempDir dir;
  const std::string path = dir.Write("x.bin", x);
  std::string op = privateOp ? "-decrypt" : "-encrypt -pubin";
  std::string key = privateOp ? KeyPath(name) : "<(openssl pkey -pubout -in " + KeyPath(name) + ")";
  std::string out = ShellOutput("bash -c 'openssl pkeyutl " + op + " -inkey " + key +
                        " -pkeyopt rsa_padding_mode:none -in " + path + "'");
  return Bytes(out.begin(), out.end());
}

void TestRandom(uint8_t* out, size_t size) {
  static std::mt19937_64 gen(42);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(gen());
}

Bytes RandomBelow(const Bytes& n, std::mt19937_64& gen) {
  Bytes x(n.size());
  for (auto& b : x) b = uint8_t(gen());
  size_t top = 0;
  while (n[top] == 0) ++top;
  for (size_t i = 0; i <= top; ++i) x[i] = 0;  // the first significant byte of n stays zero
  return x;
}

class RSACoreKeys : public ::testing::TestWithParam<const char*> {};

// openssl's answers are taken once per input; every path the CPU has must give the same bytes.
TEST_P(RSACoreKeys, EveryPathMatchesOpenssl) {
  PathGuard guard;
  PrivateKeyParts parts = LoadParts(GetParam());
  ASSERT_FALSE(parts.n.empty());
  ASSERT_FALSE(parts.qInv.empty());
  std::mt19937_64 gen(7);
  std::vector<Bytes> inputs, expected;
  for (int round = 0; round < 2; ++round) {
    inputs.push_back(RandomBelow(parts.n, gen));
    Bytes atLength(inputs.back().end() - long(Strip(parts.n).size()), inputs.back().end());
    expected.push_back(OpensslRaw(GetParam(), atLength, true));
    ASSERT_EQ(expected.back().size(), atLength.size());
  }
  EXPECT_EQ(Strip(OpensslRaw(GetParam(), expected[0], false)), Strip(inputs[0]));
  for (const PathCase& path : kPaths) {
    if (!ForceArithmetic(path.path)) continue;
    std::unique_ptr<PrivateKey> key;
    ASSERT_EQ(PrivateKey::Create(parts, key), Status::Ok) << path.name;
    // Several operations on one key: the blinding pair changes every time.
    for (size_t round = 0; round < inputs.size(); ++round) {
      Bytes sig;
      ASSERT_EQ(key->Decrypt(inputs[round], TestRandom, sig), Status::Ok) << path.name;
      EXPECT_EQ(sig, expected[round]) << path.name << " round " << round;
      Bytes back;
      ASSERT_EQ(PublicOp(parts.n, parts.e, sig, back), Status::Ok) << path.name;
      EXPECT_EQ(Strip(back), Strip(inputs[round])) << path.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Openssl, RSACoreKeys,
                         ::testing::Values("rsa1024", "rsa1024e3", "rsa2048", "rsa3072", "rsa4096"));

// Keys whose primes differ in size, as a document may carry them: the halves then have different
// limb counts, or need different kernel instances (and take the 64-bit path). Python's pow is the
// oracle; openssl makes the primes.
TEST(RSACore, UnbalancedPrimesOnEveryPath) {
  PathGuard guard;
  const char* script = R"PY(
import math, random, subprocess
rng = random.Random(11)
def prime(bits):
    while True:
        p = int(subprocess.check_output(['openssl', 'prime', '-generate', '-bits', str(bits), '-hex']).strip(), 16)
        if math.gcd(65537, p - 1) == 1:
            return p
for pbits, qbits in ((1030, 1018), (1100, 948), (1550, 1530)):
    p, q = prime(pbits), prime(qbits)
    n, e = p * q, 65537
    d = pow(e, -1, (p - 1) * (q - 1))
    x = rng.randrange(2, n)
    print(' '.join('%x' % v for v in (n, e, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p), x, pow(x, d, n))))
)PY";
  ToolOptions fed;
  fed.input = script;
  std::istringstream lines(RunTool({"/usr/bin/python3", "-"}, fed).out);
  auto hexBytes = [](std::string hex) {
    if (hex.size() % 2) hex = "0" + hex;
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<Bytes> v;
    for (std::string hex; fields >> hex;) v.push_back(hexBytes(hex));
    ASSERT_EQ(v.size(), 9u) << line;
    const PrivateKeyParts parts{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    ++cases;
    for (const PathCase& p : kPaths) {
      if (!ForceArithmetic(p.path)) continue;
      std::unique_ptr<PrivateKey> key;
      ASSERT_EQ(PrivateKey::Create(parts, key), Status::Ok) << p.name << " case " << cases;
      Bytes out;
      ASSERT_EQ(key->Decrypt(v[7], TestRandom, out), Status::Ok) << p.name << " case " << cases;
      EXPECT_EQ(Strip(out), Strip(v[8])) << p.name << " case " << cases;
    }
  }
  EXPECT_EQ(cases, 3);
}

using Limbs64 = std::vector<uint64_t>;

Bytes LimbsToBytes(const Limbs64& x) {
  Bytes out(x.size() * 8);
  for (size_t i = 0; i < out.size(); ++i) out[out.size() - 1 - i] = uint8_t(x[i / 8] >> (8 * (i % 8)));
  return out;
}

Limbs64 BytesToLimbs(const Bytes& b, size_t count) {
  Limbs64 out(count, 0);
  for (size_t i = 0; i < b.size() && i / 8 < count; ++i) out[i / 8] |= uint64_t(b[b.size() - 1 - i]) << (8 * (i % 8));
  return out;
}

// A random odd modulus of exactly `bits` bits, or 2^bits - 1 (every digit full, which makes the
// kernel's carries ripple the whole length).
Limbs64 MakeModulus(size_t bits, bool allOnes, std::mt19937_64& gen) {
  Limbs64 m((bits + 63) / 64);
  for (auto& l : m) l = allOnes ? ~uint64_t(0) : gen();
  if (bits % 64) m.back() &= (uint64_t(1) << (bits % 64)) - 1;
  m.back() |= uint64_t(1) << ((bits - 1) % 64);
  m[0] |= 1;
  return m;
}

// A random value below m, of m's limb count.
Limbs64 RandomBelowModulus(const Limbs64& m, std::mt19937_64& gen) {
  Limbs64 x(m.size());
  for (auto& l : x) l = gen();
  x.back() %= m.back();  // below m's top limb, hence below m
  return x;
}

// The 52-bit kernel against the portable 64-bit arithmetic (reached through the public operation)
// on moduli at the edges of each kernel instance, random and all-ones, with random, extreme and
// all-ones bases and exponents.
TEST(RSAIfmaKernel, DualPowMatchesThePortableArithmetic) {
  if (!ifma::Available()) GTEST_SKIP() << "no AVX-512 IFMA on this CPU";
  PathGuard guard;
  ASSERT_TRUE(ForceArithmetic(Arithmetic::Portable));
  struct Case {
    size_t bits;
    bool allOnes;
  } cases[] = {{64, false},   {511, false},  {512, true},   {518, false},  {519, false}, {1024, false},
               {1024, true},  {1038, true},  {1039, false}, {1536, false}, {1558, true}, {2048, false},
               {2048, true},  {2078, true},  {2078, false}};
  std::mt19937_64 gen(99);
  for (const Case& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + (c.allOnes ? " all ones" : ""));
    const Limbs64 m1 = MakeModulus(c.bits, c.allOnes, gen), m2 = MakeModulus(c.bits, false, gen);
    const size_t k = m1.size();
    ifma::Modulus p1, p2;
    ASSERT_TRUE(ifma::Prepare(m1.data(), k, p1));
    ASSERT_TRUE(ifma::Prepare(m2.data(), k, p2));
    ASSERT_EQ(p1.digits, p2.digits);
    Limbs64 mMinusOne = m1;
    mMinusOne[0] -= 1;
    const Limbs64 allOnesExp(k, ~uint64_t(0));
    // {base for m1, exponent}; the paired exponentiation always takes a random base and exponent.
    std::vector<std::pair<Limbs64, Limbs64>> operands = {
        {RandomBelowModulus(m1, gen), RandomBelowModulus(m1, gen)},
        {mMinusOne, RandomBelowModulus(m1, gen)},
        {mMinusOne, allOnesExp},
        {RandomBelowModulus(m1, gen), allOnesExp},
    };
    for (const auto& [base, exp] : operands) {
      const Limbs64 base2 = RandomBelowModulus(m2, gen), exp2 = RandomBelowModulus(m2, gen);
      Limbs64 r1(k), r2(k);
      ASSERT_TRUE(ifma::DualPow(p1, base.data(), exp.data(), r1.data(), p2, base2.data(), exp2.data(), r2.data(), k));
      Bytes want1, want2;
      ASSERT_EQ(PublicOp(LimbsToBytes(m1), LimbsToBytes(exp), LimbsToBytes(base), want1), Status::Ok);
      ASSERT_EQ(PublicOp(LimbsToBytes(m2), LimbsToBytes(exp2), LimbsToBytes(base2), want2), Status::Ok);
      EXPECT_EQ(r1, BytesToLimbs(want1, k));
      EXPECT_EQ(r2, BytesToLimbs(want2, k));
    }
    // Exponents 0 and 1, and bases 0 and 1, which the public operation does not take.
    const Limbs64 zero(k, 0);
    Limbs64 one(k, 0), r1(k), r2(k);
    one[0] = 1;
    const Limbs64 base = RandomBelowModulus(m1, gen);
    ASSERT_TRUE(ifma::DualPow(p1, base.data(), zero.data(), r1.data(), p1, base.data(), one.data(), r2.data(), k));
    EXPECT_EQ(r1, one);
    EXPECT_EQ(r2, base);
    const Limbs64 exp = RandomBelowModulus(m1, gen);
    ASSERT_TRUE(ifma::DualPow(p1, zero.data(), exp.data(), r1.data(), p1, one.data(), exp.data(), r2.data(), k));
    EXPECT_EQ(r1, zero);
    EXPECT_EQ(r2, one);
  }
}

TEST(RSAIfmaKernel, RefusesWhatItCannotHold) {
  if (!ifma::Available()) GTEST_SKIP() << "no AVX-512 IFMA on this CPU";
  std::mt19937_64 gen(5);
  ifma::Modulus mod;
  Limbs64 even = MakeModulus(1024, false, gen);
  even[0] &= ~uint64_t(1);
  EXPECT_FALSE(ifma::Prepare(even.data(), even.size(), mod));
  const Limbs64 unit{1};
  EXPECT_FALSE(ifma::Prepare(unit.data(), 1, mod));
  const Limbs64 tooLarge = MakeModulus(4159, false, gen);  // beyond the largest instance's headroom
  EXPECT_FALSE(ifma::Prepare(tooLarge.data(), tooLarge.size(), mod));
  // Moduli of different instances cannot share a run, and the paired run stops at 2080 bits.
  const Limbs64 small = MakeModulus(1024, false, gen), large = MakeModulus(1039, false, gen);
  const Limbs64 huge = MakeModulus(2079, false, gen);
  ifma::Modulus a, b, c;
  ASSERT_TRUE(ifma::Prepare(small.data(), small.size(), a));
  ASSERT_TRUE(ifma::Prepare(large.data(), large.size(), b));
  ASSERT_TRUE(ifma::Prepare(huge.data(), huge.size(), c));
  Limbs64 x(huge.size(), 2), r1(huge.size(), 7), r2(huge.size(), 7);
  EXPECT_FALSE(ifma::DualPow(a, x.data(), x.data(), r1.data(), b, x.data(), x.data(), r2.data(), small.size()));
  EXPECT_FALSE(ifma::DualPow(c, x.data(), x.data(), r1.data(), c, x.data(), x.data(), r2.data(), huge.size()));
  EXPECT_EQ(r1, Limbs64(huge.size(), 7));
}

// The public operation on every path, on moduli of many limb counts (the MULX/ADX rows take
// multiples of four limbs, eight at a time and a last four, the rest goes word by word) and at the
// edges of the 52-bit kernel's instances (4159 bits has none and goes to the 64-bit rows).
TEST(RSACore, PublicOpIsTheSameOnEveryPath) {
  PathGuard guard;
  std::mt19937_64 gen(3);
  const struct {
    size_t bits;
    bool allOnes;
  } cases[] = {{64, false},   {127, false},  {256, false},  {320, false},  {768, false},
               {1000, false}, {1024, false}, {1088, false}, {1280, true},  {2048, false},
               {2048, true},  {2112, false}, {3118, true},  {3119, false}, {4096, false},
               {4158, true},  {4159, false}};
  for (const auto& [bits, allOnes] : cases) {
    const Limbs64 m = MakeModulus(bits, allOnes, gen);
    const Bytes n = LimbsToBytes(m), x = LimbsToBytes(RandomBelowModulus(m, gen));
    const Bytes e = LimbsToBytes(RandomBelowModulus(m, gen));
    Bytes first;
    bool haveFirst = false;
    for (const PathCase& p : kPaths) {
      if (!ForceArithmetic(p.path)) continue;
      Bytes out;
      ASSERT_EQ(PublicOp(n, e, x, out), Status::Ok) << p.name << " " << bits;
      if (!haveFirst) {
        first = out;
        haveFirst = true;
      }
      EXPECT_EQ(out, first) << p.name << " " << bits;
    }
  }
}

TEST(RSACore, DegenerateNumbersAreRefusedBeforeArithmetic) {
  const Bytes e65537{0x01, 0x00, 0x01};
  struct Case {
    Bytes n, e;
    Status want;
  } cases[] = {
      {{}, e65537, Status::BadModulus},          {{0x00}, e65537, Status::BadModulus},
      {{0x01}, e65537, Status::BadModulus},      {{0x00, 0x01}, e65537, Status::BadModulus},
      {{0xC0, 0x10}, e65537, Status::BadModulus}, {{0xC0, 0x11}, {}, Status::BadExponent},
      {{0xC0, 0x11}, {0x01}, Status::BadExponent}, {{0xC0, 0x11}, {0x00, 0x00}, Status::BadExponent},
      {{0xC0, 0x11}, {0x03}, Status::Ok},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(PublicOp(c.n, c.e, Bytes{0x02}, out), c.want);
  }
}

TEST(RSACore, InputMustBeBelowTheModulus) {
  Bytes out;
  // 0xC011 = 49169 = 7 * 7024.1...: any odd modulus will do for the range check.
  EXPECT_EQ(PublicOp(Bytes{0xC0, 0x11}, Bytes{0x03}, Bytes{0xC0, 0x11}, out), Status::InputTooLarge);
  EXPECT_EQ(PublicOp(Bytes{0xC0, 0x11}, Bytes{0x03}, Bytes{0x01, 0x00, 0x00}, out), Status::InputTooLarge);
  ASSERT_EQ(PublicOp(Bytes{0xC0, 0x11}, Bytes{0x03}, Bytes{0x00, 0x00, 0x02}, out), Status::Ok);
  EXPECT_EQ(out, (Bytes{0x00, 0x08}));  // 2^3, at the modulus' length
}

TEST(RSACore, InconsistentPrivateKeysAreRefused) {
  PrivateKeyParts good = LoadParts("rsa1024");
  std::unique_ptr<PrivateKey> key;

  PrivateKeyParts wrongN = good;
  wrongN.n.back() ^= 0x02;  // still odd, no longer p * q
  EXPECT_EQ(PrivateKey::Create(wrongN, key), Status::BadPrimes);

  PrivateKeyParts wrongQInv = good;
  wrongQInv.qInv.back() ^= 0x01;
  EXPECT_EQ(PrivateKey::Create(wrongQInv, key), Status::BadPrimes);

  PrivateKeyParts evenP = good;
  evenP.p.back() &= 0xFE;
  EXPECT_EQ(PrivateKey::Create(evenP, key), Status::BadPrimes);

  PrivateKeyParts noDP = good;
  noDP.dP.clear();
  EXPECT_EQ(PrivateKey::Create(noDP, key), Status::BadExponent);
  EXPECT_EQ(key, nullptr);
}

TEST(RSACore, AWrongCrtExponentIsCaughtBeforeTheResultLeaves) {
  PathGuard guard;
  PrivateKeyParts parts = LoadParts("rsa2048");
  parts.dP.back() ^= 0x04;
  for (const PathCase& p : kPaths) {
    if (!ForceArithmetic(p.path)) continue;
    std::unique_ptr<PrivateKey> key;
    ASSERT_EQ(PrivateKey::Create(parts, key), Status::Ok) << p.name;
    Bytes x(parts.n.size(), 0);
    x.back() = 5;
    Bytes out;
    EXPECT_EQ(key->Decrypt(x, TestRandom, out), Status::Fault) << p.name;
    EXPECT_TRUE(out.empty()) << p.name;
  }
}

}  // namespace
}  // namespace selvaro::rsacore
