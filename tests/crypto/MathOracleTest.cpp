// TLInt arithmetic against Python integers on random operands up to 4096 bits (dividends and
// products up to 8192, and a few at the full capacity). The oracle script is
// tests/crypto/data/bigint_oracle.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

#include "security/crypto/SBMath.h"
#include "tests/crypto/HashTestSupport.h"

namespace selvaro {
namespace {

std::string Narrow(const UString& s) { return std::string(s.begin(), s.end()); }
UString Widen(const std::string& s) { return UString(s.begin(), s.end()); }

// Hex without leading zeros; a zero never carries a sign (its sign is not normalised).
std::string Canonical(const std::string& s) {
  bool neg = !s.empty() && s[0] == '-';
  std::string mag = s.substr(neg ? 1 : 0);
  size_t nz = mag.find_first_not_of('0');
  mag = nz == std::string::npos ? "0" : mag.substr(nz);
  return (neg && mag != "0" ? "-" : "") + mag;
}

PLInt Make(const std::string& hex) {
  PLInt a;
  LCreate(a);
  LInit(*a, Widen(hex));
  return a;
}

std::string Str(const TLInt& a) { return Canonical(Narrow(LToStr(a))); }

std::string RandomHex(std::mt19937_64& gen, int bits, bool allowNegative = false) {
  if (bits <= 0) return "0";
  std::string s;
  const int digits = (bits + 3) / 4;
  static const char* hex = "0123456789ABCDEF";
  for (int i = 0; i < digits; ++i) s += hex[gen() % 16];
  // Exactly `bits` bits: top digit trimmed and its top bit set.
  const int topBits = bits - 4 * (digits - 1);
  int top = int(gen() % (1u << topBits)) | (1 << (topBits - 1));
  s[0] = hex[top];
  if (allowNegative && gen() % 2) s = "-" + s;
  return s;
}

// Runs all queued lines through the oracle at once and checks each answer.
class Oracle {
 public:
  void Add(const std::string& query, std::function<std::string()> ours) { cases_.push_back({query, std::move(ours)}); }

  void Check() {
    testing::TempDir dir;
    const auto input = dir.Path() / "queries.txt";
    std::string all;
    for (const auto& c : cases_) all += c.query + "\n";
    testing::WriteFile(input, std::vector<uint8_t>(all.begin(), all.end()));
    const std::string script = std::string(SELVARO_SOURCE_DIR) + "/tests/crypto/data/bigint_oracle.py";
    const std::string out = testing::ShellOutput("/usr/bin/python3 '" + script + "' < '" + input.string() + "'");
    std::istringstream lines(out);
    std::string expected;
    size_t i = 0;
    for (; i < cases_.size() && std::getline(lines, expected); ++i) {
      std::string ours;
      try {
        ours = cases_[i].ours();
      } catch (const std::exception& e) {
        ours = std::string("exception: ") + e.what();
      }
      EXPECT_EQ(ours, expected) << "query: " << cases_[i].query;
    }
    EXPECT_EQ(i, cases_.size()) << "the oracle answered fewer lines than asked";
  }

 private:
  struct Case {
    std::string query;
    std::function<std::string()> ours;
  };
  std::vector<Case> cases_;
};

TEST(MathOracleTest, SignedAdditionSubtractionAndProducts) {
  std::mt19937_64 gen(1);
  Oracle oracle;
  const int sizes[] = {1, 31, 32, 33, 63, 64, 65, 127, 500, 1024, 2047, 4096};
  for (int sa : sizes)
    for (int sb : {1, 32, 33, 1000, 4096}) {
      const std::string a = RandomHex(gen, sa, true), b = RandomHex(gen, sb, true);
      oracle.Add("add " + a + " " + b, [a, b] {
        PLInt x = Make(a), y = Make(b), r;
        LCreate(r);
        LAdd(*x, *y, *r);
        return Str(*r);
      });
      oracle.Add("sub " + a + " " + b, [a, b] {
        PLInt x = Make(a), y = Make(b), r;
        LCreate(r);
        LSub(*x, *y, *r);
        return Str(*r);
      });
      oracle.Add("mul " + a + " " + b, [a, b] {
        PLInt x = Make(a), y = Make(b), r;
        LCreate(r);
        LMult(*x, *y, *r);
        return Str(*r);
      });
    }
  // Products by one word, through the word form as well.
  for (int sa : {1, 64, 1000, 4096}) {
    const std::string a = RandomHex(gen, sa);
    const uint32_t w = uint32_t(gen());
    char wHex[9];
    std::snprintf(wHex, sizeof(wHex), "%X", w);
    oracle.Add("mul " + a + " " + wHex, [a, w] {
      PLInt x = Make(a), r;
      LCreate(r);
      LMultSh(*x, w, *r);
      return Str(*r);
    });
  }
  // Equal magnitudes with opposite signs cancel to zero.
  oracle.Add("add 1234567890ABCDEF -1234567890ABCDEF", [] {
    PLInt x = Make("1234567890ABCDEF"), y = Make("-1234567890ABCDEF");
    LAdd(*x, *y, *x);  // result into an operand
    return Str(*x);
  });
  oracle.Check();
}

TEST(MathOracleTest, DivisionAndRemainder) {
  std::mt19937_64 gen(2);
  Oracle oracle;
  auto addCase = [&](const std::string& a, const std::string& b) {
    oracle.Add("divmod " + a + " " + b, [a, b] {
      PLInt x = Make(a), y = Make(b), q, r, m, m2;
      LCreate(q);
      LCreate(r);
      LCreate(m);
      LCreate(m2);
      LDiv(*x, *y, *q, *r);
      LMod(*x, *y, *m);
      LModEx(*x, *y, *m2);
      // The three ways to the remainder must agree.
      if (Str(*m) != Str(*r) || Str(*m2) != Str(*r)) return "remainders differ: " + Str(*r) + " " + Str(*m) + " " + Str(*m2);
      return Str(*q) + " " + Str(*r);
    });
  };
  for (int sa : {1, 32, 64, 100, 1024, 4096, 8192})
    for (int sb : {1, 31, 32, 33, 64, 65, 512, 2048, 4096}) addCase(RandomHex(gen, sa), RandomHex(gen, sb));
  // Quotient digits that are one too large and need the divisor added back are rare at random;
  // these pairs (found by simulating the long division) need it.
  addCase("20000000100000000000000000000000080000001", "10000000080000001");
  addCase("80000000FFFFFFFEFFFFFFFE80000000FFFFFFFE7FFFFFFF00000002", "800000007FFFFFFF80000001");
  addCase("8000000000000000800000007FFFFFFF8000000100000002", "FFFFFFFE0000000180000001");
  addCase("FFFFFFFE8000000080000000FFFFFFFE0000000100000002", "800000000000000080000000");
  addCase("FFFFFFFFFFFFFFFF", "FFFFFFFF");
  addCase("0", "5");
  addCase("7", "7");
  // At the full capacity: 768 words of ones, by small and large divisors.
  const std::string full(8 * MAXDIGIT, 'F');
  addCase(full, "3");
  addCase(full, "100000001");
  addCase(full, std::string(8 * MAXDIGIT - 1, 'F') + "E");
  addCase(full, RandomHex(gen, 24575));
  oracle.Check();
}

TEST(MathOracleTest, ModularPowerWithOddModuli) {
  std::mt19937_64 gen(3);
  Oracle oracle;
  auto addCase = [&](const std::string& x, const std::string& e, std::string m) {
    oracle.Add("pow " + x + " " + e + " " + m, [x, e, m] {
      PLInt a = Make(x), b = Make(e), n = Make(m), r;
      LCreate(r);
      LMModPower(*a, *b, *n, *r);
      return Str(*r);
    });
  };
  auto oddModulus = [&](int bits) {
    std::string m = RandomHex(gen, bits);
    const std::string hex = "0123456789ABCDEF";
    m.back() = hex[size_t(hex.find(m.back()) | 1)];
    return m;
  };
  for (int bits : {3, 32, 33, 64, 127, 512, 1024, 2048, 4096}) {
    const std::string m = oddModulus(bits);
    addCase(RandomHex(gen, bits - 1), RandomHex(gen, bits), m);
    addCase(RandomHex(gen, bits + 40), RandomHex(gen, 17), m);  // base above the modulus
  }
  addCase("5", "0", "7");  // exponent zero
  addCase("0", "5", "7");
  addCase("5", "3", "1");  // everything is zero modulo one
  oracle.Check();
}

TEST(MathOracleTest, InversesAndGcd) {
  std::mt19937_64 gen(4);
  Oracle oracle;
  auto addCase = [&](const std::string& a, const std::string& m) {
    oracle.Add("gcdinv " + a + " " + m, [a, m] {
      PLInt x = Make(a), n = Make(m), g, inv;
      LCreate(g);
      LCreate(inv);
      LGCD(*x, *n, *g, *inv);
      const bool coprime = Str(*g) == "1";
      return Str(*g) + " " + (coprime ? Str(*inv) : std::string("0"));
    });
  };
  for (int bits : {8, 32, 64, 256, 1024, 2048, 4096})
    for (int i = 0; i < 3; ++i) addCase(RandomHex(gen, bits - 3), RandomHex(gen, bits));
  addCase("6", "9");  // common factor 3
  addCase("10", "18");  // common factor 8
  addCase("3", "10000000000000000");  // even modulus
  oracle.Check();
}

TEST(MathOracleTest, ShiftsAndDecimalText) {
  std::mt19937_64 gen(5);
  Oracle oracle;
  for (int bits : {1, 31, 32, 33, 95, 1000}) {
    const std::string a = RandomHex(gen, 3000);
    oracle.Add("shl " + a + " " + std::to_string(bits), [a, bits] {
      PLInt x = Make(a), y;
      LCreate(y);
      LShlNum(*x, *y, bits);
      LShlEx(*x, bits);
      return Str(*x) == Str(*y) ? Str(*x) : "LShlEx " + Str(*x) + " LShlNum " + Str(*y);
    });
    oracle.Add("shr " + a + " " + std::to_string(bits), [a, bits] {
      PLInt x = Make(a), y;
      LCreate(y);
      LShrNum(*x, *y, bits);
      LShrEx(*x, bits);
      return Str(*x) == Str(*y) ? Str(*x) : "LShrEx " + Str(*x) + " LShrNum " + Str(*y);
    });
  }
  // Decimal text the way serial numbers are printed: nine digits per division by 10^9.
  for (int bits : {1, 30, 64, 160, 1000, 4096}) {
    const std::string a = RandomHex(gen, bits);
    oracle.Add("dec " + a, [a] {
      PLInt x = Make(a), q, r;
      LCreate(q);
      LCreate(r);
      std::string out;
      while (!LNull(*x)) {
        LDivSh(*x, 1000000000u, *q, *r);
        std::string group = std::to_string(r->Digits[0]);
        LCopy(*x, *q);
        if (!LNull(*x)) group = std::string(9 - group.size(), '0') + group;
        out = group + out;
      }
      return out.empty() ? "0" : out;
    });
  }
  oracle.Check();
}

}  // namespace
}  // namespace selvaro
