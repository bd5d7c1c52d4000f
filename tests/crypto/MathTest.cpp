// TLInt behaviour that the Python oracle cannot show: record layout, lengths, capacity limits,
// errors, byte conversion and the prime routines.
#include <gtest/gtest.h>

#include <cstring>

#include "security/crypto/SBMath.h"
#include "tests/crypto/HashTestSupport.h"

namespace selvaro {
namespace {

std::string Narrow(const UString& s) { return std::string(s.begin(), s.end()); }

PLInt Make(const char16_t* hex) {
  PLInt a;
  LCreate(a);
  LInit(*a, hex);
  return a;
}

PLInt Fresh() {
  PLInt a;
  LCreate(a);
  return a;
}

// A number of `words` words whose top word is `top` and the rest all ones.
PLInt Wide(int32_t words, uint32_t top) {
  PLInt a = Fresh();
  for (int32_t i = 0; i < words - 1; ++i) a->Digits[i] = 0xFFFFFFFF;
  a->Digits[words - 1] = top;
  a->Length = words;
  return a;
}

template <class Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const EElMathException& e) {
    return e.what();
  }
  return "no error";
}

TEST(MathTest, CreateInitAndText) {
  PLInt a = Fresh();
  EXPECT_EQ(a->Length, 1);
  EXPECT_EQ(a->Digits[0], 1u);
  EXPECT_TRUE(a->Sign);

  LInit(*a, u"");
  EXPECT_TRUE(LNull(*a));
  EXPECT_TRUE(a->Sign);

  LInit(*a, u"-1F");
  EXPECT_EQ(a->Length, 1);
  EXPECT_EQ(a->Digits[0], 31u);
  EXPECT_FALSE(a->Sign);
  EXPECT_EQ(Narrow(LToStr(*a)), "-0000001F");

  PLInt b = Make(u"00000000fF");  // leading zero digits count, either case accepted
  EXPECT_EQ(b->Length, 2);
  EXPECT_EQ(b->Digits[0], 0xFFu);
  EXPECT_EQ(b->Digits[1], 0u);
  EXPECT_EQ(Narrow(LToStr(*b)), "00000000000000FF");

  EXPECT_EQ(HexToDecDigit(u'g'), -1);
  EXPECT_EQ(HexToDecDigit(u'f'), 15);
  EXPECT_EQ(DecToHexDigit(11), u'B');
  EXPECT_EQ(Narrow(DecToHex(0xAB)), "000000AB");
  EXPECT_EQ(ErrorOf([&] { LInit(*a, u"12G4"); }), "Invalid hexadecimal number");
  // A record that held a longer number keeps no stale words above the new length.
  LInit(*a, u"FFFFFFFFFFFFFFFFFFFFFFFF");
  LInit(*a, u"5");
  EXPECT_FALSE(LBitSet(*a, 40));
  EXPECT_EQ(LBitCount(*a), 3);
  EXPECT_EQ(ErrorOf([&] { LInit(*a, UString(8 * MAXDIGIT + 1, u'1')); }), "Number too large");
}

TEST(MathTest, LengthsCountInComparisons) {
  PLInt one = Make(u"5"), two = Make(u"0000000000000005");
  EXPECT_FALSE(LEqual(*one, *two));
  EXPECT_TRUE(LGreater(*two, *one));
  EXPECT_FALSE(LGreater(*one, *two));
  LTrim(*two);
  EXPECT_TRUE(LEqual(*one, *two));
  // Zero equals zero whatever the signs.
  PLInt z1 = Make(u"0"), z2 = Make(u"-0");
  EXPECT_TRUE(LEqual(*z1, *z2));
  LTrim(*z1);
  EXPECT_EQ(z1->Length, 0);
  EXPECT_TRUE(LNull(*z1));
}

TEST(MathTest, BitsAndShifts) {
  PLInt a = Make(u"80000001");
  EXPECT_EQ(LBitCount(*a), 32);
  EXPECT_TRUE(LGetBit(*a, 1));
  EXPECT_TRUE(LBitSet(*a, 31));
  EXPECT_FALSE(LBitSet(*a, -1));
  LSetBit(*a, 40, true);
  EXPECT_EQ(a->Length, 2);
  EXPECT_EQ(Narrow(LToStr(*a)), "0000010080000001");
  EXPECT_EQ(ErrorOf([&] { LSetBit(*a, 32 * MAXDIGIT, true); }), "Number too large");

  LShl(*a);
  EXPECT_EQ(Narrow(LToStr(*a)), "0000020100000002");
  LShr(*a);
  LShr(*a);
  EXPECT_EQ(Narrow(LToStr(*a)), "0000008040000000");

  // The in-place one-bit shifts refuse a full-length number even when the value would fit.
  PLInt full = Wide(MAXDIGIT, 1);
  EXPECT_EQ(ErrorOf([&] { LShl(*full); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { LShr(*full); }), "Number too large");
  PLInt almost = Wide(MAXDIGIT - 1, 1);
  EXPECT_EQ(ErrorOf([&] { LShlEx(*almost, 32); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { LShiftLeft(*almost, 2); }), "Number too large");
  LShiftLeft(*almost, 1);
  EXPECT_EQ(almost->Length, MAXDIGIT);
  EXPECT_EQ(almost->Digits[0], 0u);

  // Shifting every word out leaves zero.
  PLInt b = Make(u"FFFFFFFFFFFF");
  LShrEx(*b, 100);
  EXPECT_TRUE(LNull(*b));
  EXPECT_EQ(b->Length, 1);
}

// Leaves a stack full of ones where the next call's scratch arrays will lie, so that a result
// built from an unwritten scratch word shows up instead of passing by luck.
[[gnu::noinline]] void DirtyTheStack() {
  volatile uint32_t junk[4 * MAXDIGIT];
  for (auto& w : junk) w = 0xFFFFFFFF;
}

TEST(MathTest, ZeroLengthZerosAndShiftsPastTheEndGiveZero) {
  // PointerToLInt of no bytes and LTrim of zero both give a zero of Length 0.
  PLInt a = Fresh(), b = Fresh(), r = Make(u"1234");
  PointerToLInt(*a, nullptr, 0);
  ASSERT_EQ(a->Length, 0);
  LZero(*b);
  LTrim(*b);
  ASSERT_EQ(b->Length, 0);
  DirtyTheStack();
  LAdd(*a, *b, *r);
  EXPECT_TRUE(LNull(*r));
  EXPECT_EQ(r->Digits[0], 0u);
  r = Make(u"1234");
  DirtyTheStack();
  LSub(*a, *b, *r);
  EXPECT_TRUE(LNull(*r));
  EXPECT_EQ(r->Digits[0], 0u);
  // A zero of Length 0 against a zero of Length 1 with the other sign runs as a subtraction.
  PLInt negZero = Make(u"-0");
  r = Make(u"1234");
  DirtyTheStack();
  LAdd(*a, *negZero, *r);
  EXPECT_TRUE(LNull(*r));
  EXPECT_EQ(r->Digits[0], 0u);

  // Shifting every word out gives zero, also into another record.
  PLInt c = Make(u"FFFFFFFF"), d = Make(u"1234");
  DirtyTheStack();
  LShrNum(*c, *d, 1000);
  EXPECT_TRUE(LNull(*d));
  EXPECT_EQ(d->Length, 1);
  EXPECT_EQ(d->Digits[0], 0u);
}

TEST(MathTest, ProductsAtTheCapacity) {
  PLInt two = Make(u"2"), r = Fresh();
  // A full-length number times 2 fits exactly when its top bit is clear.
  PLInt fits = Wide(MAXDIGIT, 0x7FFFFFFF);
  LMult(*fits, *two, *r);
  EXPECT_EQ(r->Length, MAXDIGIT);
  EXPECT_EQ(r->Digits[MAXDIGIT - 1], 0xFFFFFFFFu);
  EXPECT_EQ(r->Digits[0], 0xFFFFFFFEu);
  PLInt overflows = Wide(MAXDIGIT, 0x80000000);
  EXPECT_EQ(ErrorOf([&] { LMult(*overflows, *two, *r); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { LMultSh(*overflows, 2, *r); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { LAdd(*overflows, *overflows, *r); }), "Number too large");
  PLInt allOnes = Wide(MAXDIGIT, 0xFFFFFFFF);
  EXPECT_EQ(ErrorOf([&] { LAdd(*allOnes, 1u, *r); }), "Number too large");

  // Multiplying by zero gives zero and leaves the result's sign as it was.
  PLInt zero = Make(u"0"), neg = Make(u"-5");
  LMult(*fits, *zero, *neg);
  EXPECT_TRUE(LNull(*neg));
  EXPECT_FALSE(neg->Sign);
}

TEST(MathTest, HostileLengthsAreRefusedBeforeUse) {
  PLInt bad = Fresh(), ok = Make(u"3"), r = Fresh();
  bad->Length = MAXDIGIT + 1;
  EXPECT_EQ(ErrorOf([&] { LAdd(*bad, *ok, *r); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { LMult(*ok, *bad, *r); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { LCopy(*r, *bad); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { LMod(*bad, *ok, *r); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { LMModPower(*ok, *ok, *bad, *r); }), "Number too large");
  bad->Length = -3;
  EXPECT_EQ(ErrorOf([&] { LToStr(*bad); }), "Number too large");
}

TEST(MathTest, SmallDivisionsAndRemainders) {
  PLInt a = Make(u"11F71FB04CB"), q = Fresh(), r = Fresh();  // 1,234,567,890,123
  LDivSh(*a, 1000000000, *q, *r);
  EXPECT_EQ(q->Length, 1);
  EXPECT_EQ(q->Digits[0], 1234u);
  EXPECT_EQ(r->Length, 1);
  EXPECT_EQ(r->Digits[0], 567890123u);
  uint32_t rem = 0;
  LModSh(*a, 1000, rem);
  EXPECT_EQ(rem, 123u);

  PLInt zero = Make(u"0");
  LDivSh(*zero, 7, *q, *r);
  EXPECT_EQ(q->Length, 0);
  EXPECT_TRUE(LNull(*q));

  PLInt seven = Make(u"7"), five = Make(u"5");
  LMod(*seven, *seven, *r);
  EXPECT_TRUE(LNull(*r));
  LMod(*five, *seven, *r);
  EXPECT_EQ(Narrow(LToStr(*r)), "00000005");

  // Division by zero, in every form.
  for (auto fn : std::initializer_list<std::function<void()>>{
           [&] { LDivSh(*a, 0, *q, *r); }, [&] { LModSh(*a, 0, rem); }, [&] { LDiv(*a, *zero, *q, *r); },
           [&] { LMod(*a, *zero, *r); }, [&] { LModEx(*a, *zero, *r); }, [&] { LGCD(*a, *zero, *q, *r); },
           [&] { LGCD(*zero, *a, *q, *r); }, [&] { LMModPower(*a, *a, *zero, *r); }})
    EXPECT_EQ(ErrorOf(fn), "Division by zero");
}

TEST(MathTest, WordAdditionAndSubtractionCarryAcrossWords) {
  PLInt a = Make(u"FFFFFFFFFFFFFFFF"), r = Fresh();
  LAdd(*a, 1u, *r);
  EXPECT_EQ(Narrow(LToStr(*r)), "000000010000000000000000");
  LSub(*r, 1u, *r);
  EXPECT_EQ(Narrow(LToStr(*r)), "FFFFFFFFFFFFFFFF");
  // Going below zero changes the sign instead of wrapping the magnitude.
  PLInt three = Make(u"3");
  LSub(*three, 5u, *r);
  EXPECT_EQ(Narrow(LToStr(*r)), "-00000002");
  PLInt m = Make(u"-1");
  LInc(*m);
  EXPECT_TRUE(LNull(*m));
  LDec(*m);
  LDec(*m);
  EXPECT_EQ(Narrow(LToStr(*m)), "-00000002");
}

TEST(MathTest, ModularPowerRefusesEvenModuliAndHonoursCancellation) {
  PLInt x = Make(u"3"), e = Make(u"10001"), even = Make(u"10"), r = Make(u"ABCD");
  // Montgomery arithmetic cannot serve an even modulus: an error, not a stale result.
  EXPECT_EQ(ErrorOf([&] { LMModPower(*x, *e, *even, *r); }), "Even modulus");
  EXPECT_EQ(Narrow(LToStr(*r)), "0000ABCD");

  PLInt n = Make(u"FFFFFFFFFFFFFFC5");  // 2^64 - 59, odd
  int calls = 0;
  TSBMathProgressFunc stopAtThird = [&](void*) { return ++calls < 3; };
  LMModPower(*x, *e, *n, *r, stopAtThird, nullptr, false);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Narrow(LToStr(*r)), "0000ABCD");  // untouched
  calls = 0;
  EXPECT_EQ(ErrorOf([&] { LMModPower(*x, *e, *n, *r, stopAtThird, nullptr, true); }),
            "Mathematical operation canceled");
  EXPECT_FALSE(MathOperationCanceled({}, nullptr));

  // A callback that always goes on changes nothing.
  TSBMathProgressFunc goOn = [](void*) { return true; };
  LMModPower(*x, *e, *n, *r, goOn, nullptr, true);
  PLInt plain = Fresh();
  LMModPower(*x, *e, *n, *plain);
  EXPECT_TRUE(LEqual(*r, *plain));
}

TEST(MathTest, MontgomeryProductMatchesPlainArithmetic) {
  // With len words, R = 2^(32 len); a * b * R^-1 mod n times R mod n is a * b mod n.
  PLInt n = Make(u"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");  // odd
  PLInt a = Make(u"1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF");
  PLInt b = Make(u"0FEDCBA987654321FEDCBA987654321FEDCBA987654321FEDCBA987654321");
  const int32_t len = 8;
  uint32_t inv = n->Digits[0];
  for (int i = 0; i < 5; ++i) inv *= 2 - n->Digits[0] * inv;
  PLInt mont = Fresh(), prod = Fresh(), expected = Fresh(), shifted = Fresh();
  LMMontgomeryMul(*a, *b, *n, len, uint32_t(0) - inv, *mont);
  LCopy(*shifted, *mont);
  LShiftLeft(*shifted, len);
  LMod(*shifted, *n, *mont);
  LMult(*a, *b, *prod);
  LMod(*prod, *n, *expected);
  LTrim(*mont);
  LTrim(*expected);
  EXPECT_TRUE(LEqual(*mont, *expected));
  EXPECT_EQ(ErrorOf([&] { LMMontgomeryMul(*a, *b, *n, MAXDIGIT, 1, *mont); }), "Number too large");
}

TEST(MathTest, BytesInAndOut) {
  PLInt a = Fresh();
  const uint8_t five[] = {0, 0, 0, 0, 1};
  PointerToLInt(*a, five, 5);
  EXPECT_EQ(a->Length, 1);
  EXPECT_EQ(a->Digits[0], 1u);

  const uint8_t be[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  PointerToLInt(*a, be, 6);
  EXPECT_EQ(Narrow(LToStr(*a)), "0000010203040506");

  std::vector<uint8_t> big(3072, 0xAB);
  PointerToLInt(*a, big.data(), 3072);
  EXPECT_EQ(a->Length, MAXDIGIT);
  big.push_back(0);
  EXPECT_EQ(ErrorOf([&] { PointerToLInt(*a, big.data(), 3073); }), "Number too large");
  EXPECT_EQ(ErrorOf([&] { PointerToLInt(*a, nullptr, 4); }), "Number too large");
  PointerToLInt(*a, nullptr, 0);
  EXPECT_EQ(a->Length, 0);

  PLInt v = Make(u"0102");
  uint8_t out[8] = {};
  int32_t size = 4;
  LIntToPointer(*v, out, size);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(testing::ToLowerHex({out, 4}), "00000102");
  size = 3;
  EXPECT_EQ(ErrorOf([&] { LIntToPointer(*v, out, size); }), "Output buffer too small");
  try {
    size = 8;
    LIntToPointer(*v, nullptr, size);
    ADD_FAILURE() << "no error";
  } catch (const ERadadeRadizavoError& e) {
    EXPECT_STREQ(e.what(), "Buffer cannot be empty");
  }
}

TEST(MathTest, DestroyWipesAndClears) {
  PLInt a = Make(u"DEADBEEF");
  LDestroy(a);
  EXPECT_EQ(a, nullptr);
  LDestroy(a);  // null does nothing
  PLInt b = Make(u"1"), c = Make(u"2");
  TLInt* rawB = b.get();
  LSwap(b, c);
  EXPECT_EQ(c.get(), rawB);
}

TEST(MathTest, PrimalityOfKnownNumbers) {
  struct Case {
    const char16_t* hex;
    bool prime;
  };
  const Case cases[] = {
      {u"2", true},
      {u"3", true},
      {u"45C7", true},  // 17863, the last table prime
      {u"1", false},
      {u"0", false},
      {u"231", false},   // 561, a Carmichael number
      {u"A051", false},  // 41041, a Carmichael number
      {u"1FFFFFFFFFFFFFFFFFFFFFF", true},                      // 2^89 - 1
      {u"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true},              // 2^127 - 1
      {u"FFFFFFFFFFFFFFC5", true},                              // 2^64 - 59
      {u"FFFFFFFFFFFFFF720000000000001321", false},             // (2^64 - 59) * (2^64 - 83)
      {u"100000000000000000000000000000001", false},           // 2^128 + 1 = 59649589127497217 * 5704689200685129054721
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.hex));
    PLInt a = Make(c.hex);
    EXPECT_EQ(LIsPrime(*a), c.prime);
  }
}

TEST(MathTest, GeneratedPrimesHaveTheRequestedShapeAndPassPython) {
  PLInt p = Fresh(), q = Fresh();
  LGenPrimeEx(*p, 256, true);
  EXPECT_EQ(LBitCount(*p), 256);
  EXPECT_TRUE(LBitSet(*p, 254));
  EXPECT_FALSE(LEven(*p));
  LGenPrime(*q, 6, false);
  EXPECT_EQ(LBitCount(*q), 192);
  EXPECT_FALSE(LEven(*q));
  // Python checks with twenty fixed bases.
  std::string cmd = "/usr/bin/python3 -c \"import sys\nfor h in sys.argv[1:]:\n n=int(h,16); d=n-1; s=0\n"
                    " while d%2==0: d//=2; s+=1\n"
                    " ok=True\n"
                    " for a in [2,3,5,7,11,13,17,19,23,29,31,37,41,43,47,53,59,61,67,71]:\n"
                    "  x=pow(a,d,n)\n"
                    "  if x in (1,n-1): continue\n"
                    "  for _ in range(s-1):\n"
                    "   x=x*x%n\n"
                    "   if x==n-1: break\n"
                    "  else: ok=False\n"
                    " print(ok)\" ";
  cmd += Narrow(LToStr(*p)) + " " + Narrow(LToStr(*q));
  EXPECT_EQ(testing::ShellOutput(cmd), "True\nTrue\n");
}

TEST(MathTest, SmallPrimeTableIsTheFirst2048Primes) {
  const std::string expected = testing::ShellOutput(
      "/usr/bin/python3 -c \"p=[]\nc=2\nwhile len(p)<2048:\n if all(c%q for q in p if q*q<=c): p.append(c)\n c+=1\n"
      "print(' '.join(map(str,p)))\"");
  std::string ours;
  for (uint32_t p : SmallPrimes) {
    if (!ours.empty()) ours += ' ';
    ours += std::to_string(p);
  }
  EXPECT_EQ(ours + "\n", expected);
}

TEST(MathTest, RC4ContextKeyedFromWords) {
  PLInt key = Make(u"0");
  TRC4RandomContext ctx{};
  LRC4Randomize(ctx, *key);
  EXPECT_TRUE(ctx.Initialized);
  EXPECT_EQ(ctx.I, 0);
  // A zero key gives RC4's all-zero-key permutation (values computed with Python).
  EXPECT_EQ(ctx.S[0], 0x00);
  EXPECT_EQ(ctx.S[1], 0x23);
  EXPECT_EQ(ctx.S[2], 0x03);
  EXPECT_EQ(ctx.S[255], 0x27);
}

}  // namespace
}  // namespace selvaro
