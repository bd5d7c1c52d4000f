/*
 * Does arithmetic on fixed-capacity integers held as 32-bit words, lowest first, with a separate
 * sign, and builds modular exponentiation and prime search on top. Public functions check the
 * operand lengths, and many compute into local scratch through the raw-word helpers before
 * StoreMag writes the result, which lets a result replace an operand. Words above Length are kept
 * zero, and several functions read them on that assumption. Prime generation sieves candidates
 * with SieveStep and then tests them through LMModPower, which runs on MontMul. A progress
 * callback can cancel the long operations; when no exception is requested they simply return, and
 * callers detect this by marker values or flags.
 */
#include "security/crypto/SBMath.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "security/crypto/SBRandom.h"

namespace selvaro {

namespace {

// Two full-size operands multiply to at most 2 * MAXDIGIT words, so this size covers each product
// and shifted dividend built here.
constexpr int32_t kWide = 2 * MAXDIGIT + 2;  // scratch words for products and dividends

[[noreturn]] void TooLarge() { throw EElMathException("Number too large"); }
[[noreturn]] void DivisionByZero() { throw EElMathException("Division by zero"); }
[[noreturn]] void Canceled() { throw EElMathException("Mathematical operation canceled"); }

// Guards the fixed arrays: Length bounds the loops and copies that follow, so a bad value must
// raise before any of them runs.
void Check(const TLInt& a) {
  if (a.Length < 0 || a.Length > MAXDIGIT) TooLarge();
}

// Length without leading zero words (0 for zero).
int32_t SigLen(const uint32_t* d, int32_t len) {
  while (len > 0 && d[len - 1] == 0) --len;
  return len;
}
int32_t SigLen(const TLInt& a) { return SigLen(a.Digits, a.Length); }

int CmpMag(const uint32_t* x, int32_t xl, const uint32_t* y, int32_t yl) {
  // Trimming first makes padding irrelevant: {5, 0} and {5} compare equal. The top words can then
  // be compared only when the lengths agree.
  xl = SigLen(x, xl);
  yl = SigLen(y, yl);
  if (xl != yl) return xl < yl ? -1 : 1;
  for (int32_t i = xl - 1; i >= 0; --i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
int CmpMag(const TLInt& a, const TLInt& b) { return CmpMag(a.Digits, a.Length, b.Digits, b.Length); }

// Stores a magnitude of len words into r (len may exceed what r holds only when the caller
// has checked it) and clears the words above.
void StoreMag(TLInt& r, const uint32_t* d, int32_t len) {
  if (len > MAXDIGIT) TooLarge();
  // memmove, because d may overlap r's own words.
  if (r.Digits != d) std::memmove(r.Digits, d, size_t(len) * 4);
  // Without this clearing, words of an earlier longer value would survive above Length and
  // reappear when LSetBit or a carry extends the number.
  std::memset(r.Digits + len, 0, size_t(MAXDIGIT - len) * 4);
  r.Length = len;
}

// Remainder of u (ul words) by the single word d, quotient into q (may be null or alias u).
uint32_t DivWord(const uint32_t* u, int32_t ul, uint32_t d, uint32_t* q) {
  uint64_t rem = 0;
  for (int32_t i = ul - 1; i >= 0; --i) {
    // rem is below d, so the quotient of cur by d fits in 32 bits. Going from the top word down
    // also reads u[i] before q[i] overwrites it when both are the same array.
    const uint64_t cur = (rem << 32) | u[i];
    if (q) q[i] = uint32_t(cur / d);
    rem = cur % d;
  }
  return uint32_t(rem);
}

// Long division of magnitudes (Knuth, algorithm D): u (ul words) by v (vl significant words,
// top word non-zero). q receives ul - vl + 1 words when not null; r receives vl words.
void DivMod(const uint32_t* u, int32_t ul, const uint32_t* v, int32_t vl, uint32_t* q, uint32_t* r) {
  ul = SigLen(u, ul);
  // A dividend shorter than the divisor is its own remainder. Only one quotient word is written
  // here, so a caller that reads more must have zeroed them, as LDiv does.
  if (ul < vl) {
    if (q) std::memset(q, 0, 4);
    std::memset(r, 0, size_t(vl) * 4);
    std::memcpy(r, u, size_t(ul) * 4);
    return;
  }
  // The estimate below reads the divisor's second word, so a one-word divisor needs its own path.
  if (vl == 1) {
    r[0] = DivWord(u, ul, v[0], q);
    return;
  }
  uint32_t un[kWide + 1];
  uint32_t vn[kWide];
  // Shifting both operands until the divisor's top bit is set keeps the quotient estimate close;
  // the quotient does not change and the remainder is shifted back at the end. A top word of
  // 0x00000001 gives s = 31. The s == 0 cases are split off because a 32-bit shift by 32 is
  // undefined.
  const int s = __builtin_clz(v[vl - 1]);
  for (int32_t i = vl - 1; i > 0; --i) vn[i] = s ? (v[i] << s) | (v[i - 1] >> (32 - s)) : v[i];
  vn[0] = v[0] << s;
  un[ul] = s ? u[ul - 1] >> (32 - s) : 0;
  for (int32_t i = ul - 1; i > 0; --i) un[i] = s ? (u[i] << s) | (u[i - 1] >> (32 - s)) : u[i];
  un[0] = u[0] << s;
  const uint64_t b = uint64_t(1) << 32;
  for (int32_t j = ul - vl; j >= 0; --j) {
    const uint64_t top = (uint64_t(un[j + vl]) << 32) | un[j + vl - 1];
    // Estimates the quotient word from the top two dividend words and the divisor's top word. The
    // estimate can be too large but not too small, so the corrections only go down.
    uint64_t qhat = top / vn[vl - 1];
    uint64_t rhat = top % vn[vl - 1];
    while (qhat >= b || qhat * vn[vl - 2] > ((rhat << 32) | un[j + vl - 2])) {
      --qhat;
      rhat += vn[vl - 1];
      // Once rhat needs more than 32 bits, the shifted comparison would overflow and could no
      // longer call for a correction.
      if (rhat >= b) break;
    }
    int64_t borrow = 0;
    int64_t t;
    for (int32_t i = 0; i < vl; ++i) {
      const uint64_t p = qhat * vn[i];
      t = int64_t(un[i + j]) - borrow - int64_t(p & 0xFFFFFFFF);
      un[i + j] = uint32_t(t);
      // The arithmetic shift of a negative t yields a negative number, so subtracting it adds the
      // borrow to the product's high half.
      borrow = int64_t(p >> 32) - (t >> 32);
    }
    t = int64_t(un[j + vl]) - borrow;
    un[j + vl] = uint32_t(t);
    if (t < 0) {
      // qhat was one too large: add the divisor back.
      --qhat;
      uint64_t carry = 0;
      for (int32_t i = 0; i < vl; ++i) {
        const uint64_t sum = uint64_t(un[i + j]) + vn[i] + carry;
        un[i + j] = uint32_t(sum);
        carry = sum >> 32;
      }
      // The carry out of this addition cancels the earlier borrow, so the wrap to 32 bits is
      // intended.
      un[j + vl] = uint32_t(un[j + vl] + carry);
    }
    if (q) q[j] = uint32_t(qhat);
  }
  for (int32_t i = 0; i < vl; ++i) r[i] = s ? (un[i] >> s) | (un[i + 1] << (32 - s)) : un[i];
}

// Adds magnitudes; returns the result length (max + carry word).
int32_t AddMag(const uint32_t* x, int32_t xl, const uint32_t* y, int32_t yl, uint32_t* out) {
  // With the longer operand in x, one loop covers both and y's missing words count as zero. out
  // needs one word more than the longer operand for the carry.
  if (xl < yl) {
    std::swap(x, y);
    std::swap(xl, yl);
  }
  uint64_t carry = 0;
  for (int32_t i = 0; i < xl; ++i) {
    const uint64_t sum = uint64_t(x[i]) + (i < yl ? y[i] : 0) + carry;
    out[i] = uint32_t(sum);
    carry = sum >> 32;
  }
  // The length grows only on a real carry: 0xFFFFFFFF + 1 gives the two words {0, 1}.
  if (carry) out[xl++] = uint32_t(carry);
  return xl;
}

// x - y for |x| >= |y|; returns the trimmed length (at least 1).
int32_t SubMag(const uint32_t* x, int32_t xl, const uint32_t* y, int32_t yl, uint32_t* out) {
  // Requires |x| >= |y|; otherwise the last borrow would be lost and the result would wrap.
  // AddSigned compares before it picks the operand order.
  int64_t borrow = 0;
  for (int32_t i = 0; i < xl; ++i) {
    const int64_t d = int64_t(x[i]) - (i < yl ? y[i] : 0) - borrow;
    out[i] = uint32_t(d);
    borrow = d < 0 ? 1 : 0;
  }
  return std::max(SigLen(out, xl), 1);
}

// Signed addition with the sign of b given separately (so subtraction is addition of -b).
void AddSigned(const TLInt& a, const TLInt& b, bool bSign, TLInt& c) {
  Check(a);
  Check(b);
  uint32_t out[MAXDIGIT + 1];
  out[0] = 0;  // two zeros of Length 0 write no word, yet the result keeps one
  int32_t len;
  bool sign;
  // Equal signs add magnitudes. Otherwise the smaller magnitude is taken from the larger, whose
  // sign the result gets: 3 + (-5) computes 5 - 3 and comes out as -2.
  if (a.Sign == bSign) {
    len = AddMag(a.Digits, a.Length, b.Digits, b.Length, out);
    if (len > MAXDIGIT) TooLarge();
    sign = a.Sign;
  } else if (CmpMag(a, b) >= 0) {
    len = SubMag(a.Digits, a.Length, b.Digits, b.Length, out);
    sign = a.Sign;
  } else {
    len = SubMag(b.Digits, b.Length, a.Digits, a.Length, out);
    sign = bSign;
  }
  // Zero is stored as positive, so 5 - 5 does not come out as a negative zero.
  if (SigLen(out, len) == 0) sign = true;
  StoreMag(c, out, std::max(len, 1));
  c.Sign = sign;
}

// Full product of magnitudes into out (xl + yl words).
void MulMag(const uint32_t* x, int32_t xl, const uint32_t* y, int32_t yl, uint32_t* out) {
  std::memset(out, 0, size_t(xl + yl) * 4);
  for (int32_t i = 0; i < xl; ++i) {
    uint64_t carry = 0;
    const uint64_t xi = x[i];
    for (int32_t j = 0; j < yl; ++j) {
      // This cannot overflow 64 bits: (2^32 - 1)^2 plus two more values of 2^32 - 1 is exactly
      // 2^64 - 1.
      const uint64_t t = xi * y[j] + out[i + j] + carry;
      out[i + j] = uint32_t(t);
      carry = t >> 32;
    }
    // No earlier row has reached this word, so a plain store suffices.
    out[i + yl] = uint32_t(carry);
  }
}

// -n^-1 mod 2^32 for odd n (Newton's iteration doubles the correct bits each step).
uint32_t NegInverse32(uint32_t n) {
  uint32_t x = n;  // correct to 3 bits for odd n
  // An odd n times itself is 1 modulo 8, which gives the 3 starting bits; they grow to 6, 12, 24
  // and 48, past the 32 needed. For n = 3 the function returns 0x55555555, and 3 * 0x55555555 =
  // 0xFFFFFFFF, that is -1.
  for (int i = 0; i < 5; ++i) x *= 2 - n * x;
  return uint32_t(0) - x;
}

// Montgomery product on raw words: r := a * b * 2^(-32 * len) mod n, all len words.
void MontMul(const uint32_t* a, const uint32_t* b, const uint32_t* n, int32_t len, uint32_t nInv, uint32_t* r) {
  // The product is built in t, so r may be the same array as a or b; LMModPower squares acc in
  // place that way.
  uint32_t t[MAXDIGIT + 2] = {};
  for (int32_t i = 0; i < len; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (int32_t j = 0; j < len; ++j) {
      const uint64_t s = ai * b[j] + t[j] + carry;
      t[j] = uint32_t(s);
      carry = s >> 32;
    }
    uint64_t s = uint64_t(t[len]) + carry;
    t[len] = uint32_t(s);
    t[len + 1] = uint32_t(s >> 32);
    // m is chosen so that adding m * n makes the lowest word of t zero. That word can then be
    // dropped, which divides by 2^32 without changing the value's meaning modulo n.
    const uint64_t m = uint32_t(t[0] * nInv);
    s = m * n[0] + t[0];
    carry = s >> 32;
    for (int32_t j = 1; j < len; ++j) {
      s = m * n[j] + t[j] + carry;
      // Storing to j - 1 performs the one-word shift during the addition.
      t[j - 1] = uint32_t(s);
      carry = s >> 32;
    }
    s = uint64_t(t[len]) + carry;
    t[len - 1] = uint32_t(s);
    t[len] = t[len + 1] + uint32_t(s >> 32);
  }
  // t < 2n: one subtraction leaves the reduced value.
  if (t[len] != 0 || CmpMag(t, len, n, len) >= 0) {
    // A borrow left after the top word is absorbed by t[len], which is not copied out and so need
    // not be updated.
    int64_t borrow = 0;
    for (int32_t j = 0; j < len; ++j) {
      const int64_t d = int64_t(t[j]) - n[j] - borrow;
      t[j] = uint32_t(d);
      borrow = d < 0 ? 1 : 0;
    }
  }
  std::memcpy(r, t, size_t(len) * 4);
}

}  // namespace


// ---- Life cycle and conversion ----

void LCreate(PLInt& a) {
  // A new number holds 1, not 0; a caller that needs zero has to call LZero.
  a = std::make_unique<TLInt>();
  a->Length = 1;
  a->Digits[0] = 1;
  a->Sign = true;
  a->Disposed = false;
}

void LDestroy(PLInt& a) {
  if (!a) return;
  // Numbers may hold key material: wipe before freeing.
  volatile uint32_t* d = a->Digits;
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // about to be freed. The whole capacity is wiped, not just Length words.
  for (int32_t i = 0; i < MAXDIGIT; ++i) d[i] = 0;
  a->Length = 0;
  a->Disposed = true;
  a.reset();
}

void LZero(TLInt& a) {
  std::memset(a.Digits, 0, sizeof(a.Digits));
  // Zero keeps one word. The sign is left alone, so callers that need a positive zero set it
  // themselves.
  a.Length = 1;
}

void LCopy(TLInt& dst, const TLInt& src) {
  // The source length is checked before dst is touched, so a failure leaves dst as it was.
  Check(src);
  if (&dst == &src) return;
  StoreMag(dst, src.Digits, src.Length);
  dst.Sign = src.Sign;
}

void LSwap(PLInt& a, PLInt& b) { a.swap(b); }

int32_t HexToDecDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// 55 is the code of 'A' less 10, so 10 gives 'A' and 15 gives 'F'.
char16_t DecToHexDigit(int32_t d) { return d <= 9 ? char16_t(u'0' + d) : char16_t(d + 55); }

UString DecToHex(uint32_t v) {
  UString s(8, u'0');
  for (int i = 7; i >= 0; --i, v >>= 4) s[size_t(i)] = DecToHexDigit(int32_t(v & 15));
  return s;
}

void LInit(TLInt& a, UStringView s) {
  bool sign = true;
  if (!s.empty() && s[0] == u'-') {
    sign = false;
    s.remove_prefix(1);
  }
  for (char16_t c : s)
    if (HexToDecDigit(c) < 0) throw EElMathException("Invalid hexadecimal number");
  // Each word takes eight digits counted from the right, rounding up: "123456789" needs (9 + 7) /
  // 8 = 2 words, 0x23456789 and then 0x1. The digits were all checked above, so invalid text
  // raises before a changes.
  const size_t words = (s.size() + 7) / 8;
  if (words > size_t(MAXDIGIT)) TooLarge();
  // An empty string, or a lone minus sign, reads as zero.
  if (words == 0) {
    LZero(a);
    a.Sign = sign;
    return;
  }
  for (size_t w = 0; w < words; ++w) {
    const size_t end = s.size() - 8 * w;
    const size_t begin = end >= 8 ? end - 8 : 0;
    uint32_t v = 0;
    for (size_t i = begin; i < end; ++i) v = (v << 4) | uint32_t(HexToDecDigit(s[i]));
    a.Digits[w] = v;
  }
  // Clearing the words above keeps the record's invariant even when it held a longer number.
  std::memset(a.Digits + words, 0, (size_t(MAXDIGIT) - words) * 4);
  a.Length = int32_t(words);
  a.Sign = sign;
}

UString LToStr(const TLInt& a) {
  Check(a);
  UString s = a.Sign ? u"" : u"-";
  // Each word prints as eight digits, so leading zeros remain: 10 becomes "0000000A". A number of
  // Length 0 gives no digits.
  for (int32_t i = a.Length - 1; i >= 0; --i) s += DecToHex(a.Digits[i]);
  return s;
}

void LGenerate(TLInt& a, int32_t count) {
  if (count > MAXDIGIT) TooLarge();
  count = std::max(count, 0);
  std::memset(a.Digits, 0, sizeof(a.Digits));
  SBRndGenerate(a.Digits, uint32_t(count) * 4);
  // count is in words and is kept as the Length even when the random top word is zero, so the
  // result may need LTrim. A negative count acts as 0.
  a.Length = count;
  a.Sign = true;
}

// ---- Comparison and bits ----

bool LGreater(const TLInt& a, const TLInt& b) {
  Check(a);
  Check(b);
  // Signs are ignored and the stored lengths decide first, so both operands must be free of
  // leading zero words for a numeric comparison.
  if (a.Length != b.Length) return a.Length > b.Length;
  for (int32_t i = a.Length - 1; i >= 0; --i)
    if (a.Digits[i] != b.Digits[i]) return a.Digits[i] > b.Digits[i];
  return false;
}

bool LNull(const TLInt& a) {
  // This runs before the check, so a negative Length counts as zero here instead of raising.
  if (a.Length <= 0) return true;
  Check(a);
  return SigLen(a) == 0;
}

bool LEqual(const TLInt& a, const TLInt& b) {
  Check(a);
  Check(b);
  if (a.Length != b.Length) return false;
  if (std::memcmp(a.Digits, b.Digits, size_t(a.Length) * 4) != 0) return false;
  // Signs matter only for non-zero values. The stored lengths had to match above, so the same
  // value with different padding is not equal here.
  return a.Sign == b.Sign || LNull(a);
}

// Length is not consulted: a zero of Length 0 is even because its first word is kept clear.
bool LEven(const TLInt& a) { return (a.Digits[0] & 1) == 0; }

int32_t LBitCount(const TLInt& a) {
  Check(a);
  const int32_t len = SigLen(a);
  if (len == 0) return 0;
  // For the words {0, 1} this gives 32 * 1 + (32 - 31) = 33. The zero case returns earlier because
  // __builtin_clz is undefined for 0.
  return 32 * (len - 1) + (32 - __builtin_clz(a.Digits[len - 1]));
}

bool LBitSet(const TLInt& a, int32_t n) {
  // Positions count from 0, and one outside the capacity reads as clear rather than raising.
  if (n < 0 || n >= 32 * MAXDIGIT) return false;
  return (a.Digits[n / 32] >> (n % 32)) & 1;
}

// The same test with positions counted from 1: n = 1 is the lowest bit, and n = 0 is false.
bool LGetBit(const TLInt& a, int32_t n) { return LBitSet(a, n - 1); }

void LSetBit(TLInt& a, int32_t n, bool value) {
  Check(a);
  if (n < 0 || n >= 32 * MAXDIGIT) TooLarge();
  const int32_t w = n / 32;
  if (value)
    a.Digits[w] |= uint32_t(1) << (n % 32);
  else
    a.Digits[w] &= ~(uint32_t(1) << (n % 32));
  // Length grows to include the touched word even when the bit is cleared: position 40 lies in
  // word 1, so Length becomes at least 2. The words in between must already be zero.
  a.Length = std::max(a.Length, w + 1);
}

void LTrim(TLInt& a) {
  Check(a);
  // Zero ends with Length 0 here, while LZero gives 1; LGCD restores the single word after
  // trimming.
  a.Length = SigLen(a);
}

// ---- Shifts ----

namespace {

// Shifts len words left by bits (< 32) in place; returns the word carried out.
uint32_t ShlBits(uint32_t* d, int32_t len, int bits) {
  // A zero count must leave early, since the shift by 32 - bits below would be undefined.
  if (bits == 0) return 0;
  uint32_t carry = 0;
  for (int32_t i = 0; i < len; ++i) {
    const uint32_t next = d[i] >> (32 - bits);
    d[i] = (d[i] << bits) | carry;
    carry = next;
  }
  return carry;
}

void ShrBits(uint32_t* d, int32_t len, int bits) {
  if (bits == 0) return;
  // Ascending order lets each word read its higher neighbour before that one is shifted.
  for (int32_t i = 0; i < len; ++i) d[i] = (d[i] >> bits) | (i + 1 < len ? d[i + 1] << (32 - bits) : 0);
}

// a's magnitude shifted left into out (len + words + 1 words); returns that length.
int32_t ShiftLeftInto(const TLInt& a, int32_t bits, uint32_t* out) {
  // Splits the shift into whole words and leftover bits: 40 becomes one word and 8 bits. The extra
  // top word is always written and may be zero, so callers trim it.
  const int32_t words = bits / 32;
  std::memset(out, 0, size_t(words) * 4);
  std::memcpy(out + words, a.Digits, size_t(a.Length) * 4);
  out[words + a.Length] = ShlBits(out + words, a.Length, bits % 32);
  return words + a.Length + 1;
}

// a's magnitude shifted right into out (a.Length words); returns the length left (may be 0).
int32_t ShiftRightInto(const TLInt& a, int32_t bits, uint32_t* out) {
  const int32_t words = bits / 32;
  // When every word is shifted out, nothing is written to out; the callers supply the zero
  // themselves.
  if (words >= a.Length) return 0;
  const int32_t len = a.Length - words;
  std::memmove(out, a.Digits + words, size_t(len) * 4);
  ShrBits(out, len, bits % 32);
  return len;
}

}  // namespace

void LShl(TLInt& a) {
  Check(a);
  // Refused up front so that the carry word always has room and a is unchanged when this raises.
  if (a.Length >= MAXDIGIT) TooLarge();
  const uint32_t carry = ShlBits(a.Digits, a.Length, 1);
  if (carry) a.Digits[a.Length++] = carry;
}

void LShr(TLInt& a) {
  Check(a);
  if (a.Length >= MAXDIGIT) TooLarge();
  ShrBits(a.Digits, a.Length, 1);
  if (a.Length > 1 && a.Digits[a.Length - 1] == 0) --a.Length;
}

void LShlEx(TLInt& a, int32_t bits) {
  Check(a);
  if (bits <= 0) return;
  // Together with the extra word from ShiftLeftInto, this bound keeps the length within MAXDIGIT.
  if (bits / 32 + a.Length > MAXDIGIT - 1) TooLarge();
  uint32_t out[MAXDIGIT + 1];
  int32_t len = ShiftLeftInto(a, bits, out);
  if (out[len - 1] == 0) --len;
  StoreMag(a, out, len);
}

void LShrEx(TLInt& a, int32_t bits) {
  Check(a);
  if (bits <= 0) return;
  if (a.Length >= MAXDIGIT) TooLarge();
  uint32_t out[MAXDIGIT];
  int32_t len = ShiftRightInto(a, bits, out);
  if (len == 0) {
    LZero(a);
    return;
  }
  if (len > 1 && out[len - 1] == 0) --len;
  StoreMag(a, out, len);
}

void LShlNum(const TLInt& a, TLInt& b, int32_t bits) {
  Check(a);
  bits = std::max(bits, 0);
  if (bits / 32 + a.Length + 1 > MAXDIGIT) TooLarge();
  uint32_t out[MAXDIGIT + 1];
  const int32_t len = ShiftLeftInto(a, bits, out);
  const bool sign = a.Sign;
  // Trimming can leave Length 0 when a is zero, whereas LShrNum keeps at least one word.
  StoreMag(b, out, SigLen(out, len));
  b.Sign = sign;
}

void LShrNum(const TLInt& a, TLInt& b, int32_t bits) {
  Check(a);
  if (a.Length >= MAXDIGIT) TooLarge();
  bits = std::max(bits, 0);
  uint32_t out[MAXDIGIT];
  out[0] = 0;  // shifting every word out writes none, yet the result keeps one
  const int32_t len = ShiftRightInto(a, bits, out);
  const bool sign = a.Sign;
  StoreMag(b, out, std::max(SigLen(out, len), 1));
  b.Sign = sign;
}

void LShiftLeft(TLInt& a, int32_t words) {
  Check(a);
  if (words <= 0) return;
  if (words + a.Length > MAXDIGIT) TooLarge();
  // The ranges overlap, so the words must move before the low ones are cleared. Shifting {7} by 2
  // words gives {0, 0, 7}.
  std::memmove(a.Digits + words, a.Digits, size_t(a.Length) * 4);
  std::memset(a.Digits, 0, size_t(words) * 4);
  a.Length += words;
}

// ---- Arithmetic ----

void LAdd(const TLInt& a, const TLInt& b, TLInt& c) { AddSigned(a, b, b.Sign, c); }

void LSub(const TLInt& a, const TLInt& b, TLInt& c) {
  // a - b is a + (-b); a zero b keeps its sign irrelevant.
  AddSigned(a, b, !b.Sign, c);
}

void LAdd(const TLInt& a, uint32_t w, TLInt& c) {
  Check(a);
  uint32_t out[MAXDIGIT + 1];
  const int32_t len = std::max(a.Length, 1);
  // The added word enters as the first carry and ripples up from there; once the carry is 0 the
  // remaining words are just copied.
  uint64_t carry = w;
  for (int32_t i = 0; i < len; ++i) {
    const uint64_t s = uint64_t(a.Digits[i]) + carry;
    out[i] = uint32_t(s);
    carry = s >> 32;
  }
  int32_t outLen = len;
  if (carry) {
    if (len >= MAXDIGIT) TooLarge();
    out[outLen++] = uint32_t(carry);
  }
  const bool sign = a.Sign;
  StoreMag(c, out, outLen);
  c.Sign = sign;
}

void LSub(const TLInt& a, uint32_t w, TLInt& c) {
  Check(a);
  uint32_t out[MAXDIGIT];
  // A number of Length 0 is treated as one zero word, relying on the first word being clear.
  const int32_t len = std::max(a.Length, 1);
  bool sign = a.Sign;
  const uint32_t wd[1] = {w};
  int32_t outLen;
  if (CmpMag(a.Digits, len, wd, 1) >= 0) {
    // The first borrow is the whole word w; from the second word on it is 0 or 1.
    int64_t borrow = w;
    for (int32_t i = 0; i < len; ++i) {
      const int64_t d = int64_t(a.Digits[i]) - borrow;
      out[i] = uint32_t(d);
      borrow = d < 0 ? 1 : 0;
    }
    outLen = len;
    if (outLen > 1 && out[outLen - 1] == 0) --outLen;
  } else {
    // The word exceeds the magnitude: the difference changes sign instead of wrapping.
    out[0] = w - a.Digits[0];
    // For 3 - 5 the single word is 5 - 3 = 2 and the sign flips, giving -2.
    outLen = 1;
    sign = !sign;
  }
  StoreMag(c, out, outLen);
  c.Sign = sign;
}

void LInc(TLInt& a) {
  TLInt one{};
  one.Length = 1;
  one.Digits[0] = 1;
  one.Sign = true;
  LAdd(a, one, a);
}

void LDec(TLInt& a) {
  TLInt one{};
  one.Length = 1;
  one.Digits[0] = 1;
  one.Sign = true;
  LSub(a, one, a);
}

void LMultSh(const TLInt& a, uint32_t w, TLInt& c) {
  Check(a);
  uint32_t out[MAXDIGIT + 1];
  uint64_t carry = 0;
  for (int32_t i = 0; i < a.Length; ++i) {
    const uint64_t t = uint64_t(a.Digits[i]) * w + carry;
    out[i] = uint32_t(t);
    carry = t >> 32;
  }
  // The last carry gets its own word; capacity is checked only after trimming, so a full-length
  // number passes when that word is zero.
  out[a.Length] = uint32_t(carry);
  const int32_t len = std::max(SigLen(out, a.Length + 1), 1);
  if (len > MAXDIGIT) TooLarge();
  const bool sign = a.Sign;
  StoreMag(c, out, len);
  c.Sign = sign;
}

void LMult(const TLInt& a, const TLInt& b, TLInt& c) {
  Check(a);
  Check(b);
  const int32_t al = SigLen(a), bl = SigLen(b);
  if (al == 0 || bl == 0) {
    // c's sign is not set on this path, so callers that care set it afterwards, as LGCD does.
    LZero(c);
    return;
  }
  // A product of al by bl significant words has al + bl or al + bl - 1 words. This rejects what
  // cannot fit even in the shorter case, and the check after the multiplication settles the rest.
  if (al + bl - 1 > MAXDIGIT) TooLarge();
  uint32_t out[kWide];
  MulMag(a.Digits, al, b.Digits, bl, out);
  const int32_t len = SigLen(out, al + bl);
  if (len > MAXDIGIT) TooLarge();
  const bool sign = a.Sign == b.Sign;
  StoreMag(c, out, len);
  c.Sign = sign;
}

void LDivSh(const TLInt& a, uint32_t d, TLInt& q, TLInt& r) {
  Check(a);
  if (d == 0) DivisionByZero();
  uint32_t out[MAXDIGIT];
  const uint32_t rem = DivWord(a.Digits, a.Length, d, out);
  // The quotient is trimmed fully, so 7 / 10 leaves q with Length 0 and r with 7. The signs of q
  // and r are not set here.
  StoreMag(q, out, SigLen(out, a.Length));
  LZero(r);
  r.Digits[0] = rem;
}

void LModSh(const TLInt& a, uint32_t d, uint32_t& r) {
  Check(a);
  if (d == 0) DivisionByZero();
  r = DivWord(a.Digits, a.Length, d, nullptr);
}

void LDiv(const TLInt& a, const TLInt& b, TLInt& q, TLInt& r) {
  Check(a);
  Check(b);
  const int32_t bl = SigLen(b);
  if (bl == 0) DivisionByZero();
  const int32_t al = std::max(SigLen(a), 1);
  // Zeroed because DivMod writes only the quotient words it produces, while qLen may cover more.
  uint32_t qd[MAXDIGIT + 1] = {};
  uint32_t rd[MAXDIGIT];
  DivMod(a.Digits, al, b.Digits, bl, qd, rd);
  // The quotient keeps one word per 32 bit positions tried, untrimmed.
  const int32_t positions = std::max(LBitCount(a) - LBitCount(b), 0);
  // A quotient has at most positions + 1 bits, so this many words suffice: 40 bits by 8 bits gives
  // 32 / 32 + 1 = 2 words, the upper one possibly zero. The signs of q and r are not set; LGCD
  // sets the ones it uses.
  const int32_t qLen = positions / 32 + 1;
  StoreMag(r, rd, std::max(SigLen(rd, bl), 1));
  StoreMag(q, qd, qLen);
}

void LMod(const TLInt& a, const TLInt& b, TLInt& r) {
  Check(a);
  Check(b);
  const int32_t bl = SigLen(b);
  if (bl == 0) DivisionByZero();
  if (CmpMag(a, b) < 0) {
    // A smaller magnitude is already the remainder and is copied with its sign and length as
    // stored.
    LCopy(r, a);
    return;
  }
  // Long division needs no multiples of the divisor, so no intermediate outgrows the capacity.
  uint32_t rd[MAXDIGIT];
  DivMod(a.Digits, a.Length, b.Digits, bl, nullptr, rd);
  // The remainder takes the sign of a, not a value in [0, b): -7 by 5 gives -2. LGCD converts such
  // a result itself.
  const bool sign = a.Sign;
  StoreMag(r, rd, std::max(SigLen(rd, bl), 1));
  r.Sign = sign;
}

void LModEx(const TLInt& a, const TLInt& b, TLInt& r) {
  Check(a);
  Check(b);
  const int32_t bl = SigLen(b);
  if (bl == 0) DivisionByZero();
  uint32_t rd[MAXDIGIT];
  // Works like LMod without the shortcut for a smaller a, so the stored remainder is always
  // trimmed.
  DivMod(a.Digits, std::max(a.Length, 1), b.Digits, bl, nullptr, rd);
  const bool sign = a.Sign;
  StoreMag(r, rd, std::max(SigLen(rd, bl), 1));
  r.Sign = sign;
}

void LGCD(const TLInt& a, const TLInt& b, TLInt& g, TLInt& inv) {
  Check(a);
  Check(b);
  if (SigLen(a) == 0 || SigLen(b) == 0) DivisionByZero();
  // Extended Euclid on magnitudes, tracking only a's coefficient: r0 = s0*a (mod b).
  TLInt r0{}, r1{}, s0{}, s1{}, q{}, tmp{}, rem{};
  // Working copies are needed because g and inv may be the same objects as a and b, and because
  // the signs are dropped.
  LCopy(r0, a);
  r0.Sign = true;
  LCopy(r1, b);
  r1.Sign = true;
  LZero(s0);
  s0.Digits[0] = 1;
  s0.Sign = true;
  LZero(s1);
  s1.Sign = true;
  // Each turn replaces (r0, r1) by (r1, r0 mod r1) and (s0, s1) by (s1, s0 - q * s1). For a = 3
  // and b = 7 the quotients are 0, 2 and 3, ending with r0 = 1 and s0 = -2.
  while (!LNull(r1)) {
    LDiv(r0, r1, q, rem);
    q.Sign = true;
    LMult(q, s1, tmp);
    if (LNull(tmp)) tmp.Sign = true;  // a zero product keeps whatever sign tmp had
    LSub(s0, tmp, tmp);
    LCopy(s0, s1);
    LCopy(s1, tmp);
    LCopy(r0, r1);
    LCopy(r1, rem);
    r1.Sign = true;
  }
  // r0 is the gcd; bring s0 into [0, b).
  TLInt bm{};
  LCopy(bm, b);
  bm.Sign = true;
  if (!s0.Sign && !LNull(s0)) {
    LMod(s0, bm, tmp);  // magnitude remainder
    if (LNull(tmp)) {
      LZero(s0);
      s0.Sign = true;
    } else {
      tmp.Sign = true;
      // A negative coefficient becomes b less its remainder: -2 modulo 7 gives 7 - 2 = 5, and 3 *
      // 5 = 15 is 1 modulo 7. inv is a true inverse only when the gcd is 1.
      LSub(bm, tmp, s0);
    }
  } else if (CmpMag(s0, bm) >= 0) {
    LMod(s0, bm, s0);
  }
  s0.Sign = true;
  LTrim(r0);
  if (r0.Length == 0) r0.Length = 1;
  LCopy(g, r0);
  LTrim(s0);
  if (s0.Length == 0) s0.Length = 1;
  LCopy(inv, s0);
}

// ---- Modular exponentiation and primes ----

void LMMontgomeryMul(const TLInt& a, const TLInt& b, const TLInt& n, int32_t len, uint32_t nInv, TLInt& r) {
  Check(a);
  Check(b);
  Check(n);
  if (len >= MAXDIGIT || len < 1) TooLarge();
  if (SigLen(n) == 0) DivisionByZero();
  uint32_t out[MAXDIGIT];
  // Expects a and b below n and nInv as NegInverse32 computes it from n's lowest word. The result
  // carries a factor 2^(-32 * len), is stored with exactly len words and leaves r's sign alone.
  MontMul(a.Digits, b.Digits, n.Digits, len, nInv, out);
  StoreMag(r, out, len);
}

bool MathOperationCanceled(const TSBMathProgressFunc& progress, void* data) {
  if (!progress) return false;
  // The callback returns true to continue; without one the operation cannot be canceled.
  return !progress(data);
}

void LMModPower(const TLInt& x, const TLInt& e, const TLInt& n, TLInt& res, const TSBMathProgressFunc& progress,
                void* data, bool raiseOnCancel) {
  Check(x);
  Check(e);
  Check(n);
  const int32_t len = SigLen(n);
  if (len == 0) DivisionByZero();
  // Montgomery reduction needs an odd modulus; answering with a stale result would be wrong.
  if (LEven(n)) throw EElMathException("Even modulus");
  if (len >= MAXDIGIT) TooLarge();
  const uint32_t nInv = NegInverse32(n.Digits[0]);

  // 1 and x in Montgomery form: R mod n and x * R mod n, with R = 2^(32 * len).
  uint32_t wide[kWide];
  uint32_t one[MAXDIGIT], xm[MAXDIGIT];
  // wide now becomes R itself, a 1 followed by len zero words, and its remainder is the number 1
  // in Montgomery form.
  std::memset(wide, 0, sizeof(uint32_t) * size_t(len + 1));
  wide[len] = 1;
  DivMod(wide, len + 1, n.Digits, len, nullptr, one);
  uint32_t xr[MAXDIGIT];
  // x is reduced first, so a base larger than n is accepted; the sign of x plays no part.
  const int32_t xl = std::max(SigLen(x), 1);
  DivMod(x.Digits, xl, n.Digits, len, nullptr, xr);
  std::memset(wide, 0, sizeof(uint32_t) * size_t(len));
  // Placing the reduced x above len zero words multiplies it by R, and the next division gives x *
  // R mod n.
  std::memcpy(wide + len, xr, sizeof(uint32_t) * size_t(len));
  DivMod(wide, 2 * len, n.Digits, len, nullptr, xm);

  uint32_t acc[MAXDIGIT];
  // This start value is what a zero exponent returns, so the result is then 1 mod n.
  std::memcpy(acc, one, sizeof(uint32_t) * size_t(len));
  const int32_t bits = LBitCount(e);
  if (bits > 0) {
    std::memcpy(acc, xm, sizeof(uint32_t) * size_t(len));
    // The top bit is already used by starting from xm. For e = 5, binary 101, the steps are square
    // to x^2, then square and multiply to x^5.
    for (int32_t i = bits - 2; i >= 0; --i) {
      if (MathOperationCanceled(progress, data)) {
        if (raiseOnCancel) Canceled();
        // Leaves res untouched, which callers use to recognize a cancellation: MillerRabinRound
        // presets the sign of y and LGenPrime its Length.
        return;
      }
      MontMul(acc, acc, n.Digits, len, nInv, acc);
      if (LBitSet(e, i)) MontMul(acc, xm, n.Digits, len, nInv, acc);
    }
  }
  uint32_t plainOne[MAXDIGIT] = {1};
  // Multiplying by a plain 1 removes the remaining factor R and leaves the ordinary residue.
  MontMul(acc, plainOne, n.Digits, len, nInv, acc);
  StoreMag(res, acc, std::max(SigLen(acc, len), 1));
  res.Sign = true;
}

namespace {

// One Miller-Rabin round with the given base; false also on a cancellation that is not raised.
bool MillerRabinRound(const TLInt& a, const TLInt& base, const TSBMathProgressFunc& progress, void* data,
                      bool raiseOnCancel) {
  TLInt aMinus1{}, d{}, y{}, tmp{};
  LCopy(aMinus1, a);
  aMinus1.Sign = true;
  LSub(aMinus1, 1u, aMinus1);
  LCopy(d, aMinus1);
  int32_t s = 0;
  // Writes a - 1 as d * 2^s with d odd: 13 gives 12 = 3 * 2^2, so d = 3 and s = 2.
  while (!LNull(d) && LEven(d)) {
    LShrNum(d, d, 1);
    ++s;
  }
  LZero(y);
  y.Digits[0] = 0xFFFFFFFF;  // marker: overwritten by a completed exponentiation
  // LMModPower sets a positive sign when it completes, so a sign still negative means it returned
  // early.
  y.Sign = false;
  LMModPower(base, d, a, y, progress, data, raiseOnCancel);
  if (!y.Sign) return false;  // canceled
  TLInt one{};
  one.Length = 1;
  one.Digits[0] = 1;
  one.Sign = true;
  if (CmpMag(y, one) == 0 || CmpMag(y, aMinus1) == 0) return true;
  // Squares up to s - 1 times, looking for a - 1. For 13 with base 2, 2^3 = 8 and 8^2 = 64, which
  // is 12 modulo 13, so the round passes.
  for (int32_t i = 1; i < s; ++i) {
    LMult(y, y, tmp);
    LMod(tmp, a, y);
    if (CmpMag(y, aMinus1) == 0) return true;
    // Reaching 1 without passing a - 1 shows a square root of 1 other than 1 and -1, which no
    // prime modulus has.
    if (CmpMag(y, one) == 0) return false;
  }
  return false;
}

}  // namespace

bool LRabinMillerPrimeTest(const TLInt& a, const TSBMathProgressFunc& progress, void* data, bool raiseOnCancel) {
  Check(a);
  const int32_t len = SigLen(a);
  // Handles zero and even numbers first, since LMModPower raises on an even modulus; 2 is the only
  // one accepted.
  if (len == 0 || LEven(a)) return len == 1 && a.Digits[0] == 2;
  if (len == 1 && a.Digits[0] <= 3) return a.Digits[0] > 1;
  TLInt base{};
  base.Sign = true;
  if (len == 1) {
    // A - 1 - r with r below A - 1, replaced by A - 1 when that gives 0.
    const uint32_t am1 = a.Digits[0] - 1;
    uint32_t v = am1 - SBRndGenerate(am1);
    if (v == 0) v = am1;
    base.Length = 1;
    base.Digits[0] = v;
  } else {
    // One word fewer than a keeps the base below a without a comparison.
    LGenerate(base, len - 1);
    if (LNull(base)) base.Digits[0] = 2;
  }
  return MillerRabinRound(a, base, progress, data, raiseOnCancel);
}

bool LIsPrime(const TLInt& a, const TSBMathProgressFunc& progress, void* data, bool raiseOnCancel) {
  Check(a);
  const int32_t len = SigLen(a);
  if (len == 0) return false;
  for (size_t i = 0; i < 512; ++i) {
    const uint32_t p = SmallPrimes[i];
    // Must come before the division, because a table prime divides itself and would otherwise be
    // rejected.
    if (len == 1 && a.Digits[0] == p) return true;
    uint32_t r;
    LModSh(a, p, r);
    if (r == 0) return false;
  }
  // No table prime divides 1, so it gets through the loop and has to be refused here.
  if (len == 1 && a.Digits[0] < 2) return false;
  // Each round draws its own base, and one failure is conclusive. A cancellation that is not
  // raised also ends as false.
  for (int i = 0; i < 8; ++i)
    if (!LRabinMillerPrimeTest(a, progress, data, raiseOnCancel)) return false;
  return true;
}

namespace {

// Steps a by 2 until no remainder by the table's primes [1, count) is zero; remainders are
// kept per prime and updated by 2 modulo each. Returns false after maxSteps (0 = unlimited).
bool SieveStep(TLInt& a, size_t count, uint32_t maxSteps, const TSBMathProgressFunc& progress, void* data,
               bool raiseOnCancel, bool& canceled) {
  std::array<uint32_t, 2048> rems{};
  // The full divisions happen only once; later steps update the small remainders. count may not
  // exceed the 2048 entries of the array.
  for (size_t i = 1; i < count; ++i) LModSh(a, SmallPrimes[i], rems[i]);
  for (uint32_t step = 0; maxSteps == 0 || step < maxSteps; ++step) {
    if (MathOperationCanceled(progress, data)) {
      if (raiseOnCancel) Canceled();
      // False is also returned when the steps run out, so this flag is how the caller tells the
      // two apart.
      canceled = true;
      return false;
    }
    bool clean = true;
    // Entry 0 of the table is not tested, and stepping by 2 keeps the parity, so a must come in
    // odd. A one-word candidate that equals a table prime is allowed through although its
    // remainder is zero.
    for (size_t i = 1; i < count; ++i)
      if (rems[i] == 0 && !(SigLen(a) == 1 && a.Digits[0] == SmallPrimes[i])) {
        clean = false;
        break;
      }
    if (clean) return true;
    LAdd(a, 2u, a);
    // Keeps the remainders in step with a: 5 modulo 7 becomes (5 + 2) % 7 = 0, which rules out the
    // new candidate.
    for (size_t i = 1; i < count; ++i) rems[i] = (rems[i] + 2) % SmallPrimes[i];
  }
  return false;
}

}  // namespace

void LGenPrime(TLInt& a, int32_t words, bool topTwoBits, const TSBMathProgressFunc& progress, void* data,
               bool raiseOnCancel) {
  // The strict upper bound matches LMModPower, which refuses a modulus of MAXDIGIT words.
  if (words < 1 || words >= MAXDIGIT) TooLarge();
  LGenerate(a, words);
  a.Digits[0] |= 1;
  a.Digits[words - 1] |= 0x80000000u;
  // With the two top bits set each prime is at least 3/4 of its range, so a product of two such
  // primes has the full double length: 12 * 12 = 144 needs all 8 bits.
  if (topTwoBits) a.Digits[words - 1] |= 0x40000000u;
  for (;;) {
    bool canceled = false;
    // With no step limit, false can only mean a cancellation; a then holds an unfinished
    // candidate.
    if (!SieveStep(a, 300, 0, progress, data, raiseOnCancel, canceled)) return;
    bool passed = true;
    for (uint32_t b : {3u, 5u, 7u, 11u, 13u}) {
      TLInt base{}, e{}, y{};
      base.Length = 1;
      base.Digits[0] = b;
      base.Sign = true;
      LCopy(e, a);
      LSub(e, 1u, e);
      y.Length = 0;  // stays 0 when the exponentiation is canceled
      LMModPower(base, e, a, y, progress, data, raiseOnCancel);
      if (y.Length == 0) return;
      // For a prime a, base^(a - 1) is 1 modulo a, so any other result proves the candidate
      // composite.
      if (!(SigLen(y) == 1 && y.Digits[0] == 1)) {
        passed = false;
        break;
      }
    }
    if (passed) return;
    // The sieve would accept the same candidate again, so it has to move on before the next turn.
    LAdd(a, 2u, a);
  }
}

void LGenPrimeEx(TLInt& a, int32_t bits, bool topTwoBits, const TSBMathProgressFunc& progress, void* data,
                 bool raiseOnCancel) {
  if (bits < 2 || bits > 32 * (MAXDIGIT - 1)) TooLarge();
  for (;;) {
    const int32_t bytes = (bits + 7) / 8;
    LZero(a);
    a.Sign = true;
    SBRndGenerate(a.Digits, uint32_t(bytes));
    const int32_t words = (bits + 31) / 32;
    // Removes the random bits above the requested size: 100 bits take 13 bytes and 4 words, and
    // the top word is masked with (1 << 4) - 1 = 15.
    if (bits % 32) a.Digits[words - 1] &= (uint32_t(1) << (bits % 32)) - 1;
    std::memset(a.Digits + words, 0, size_t(MAXDIGIT - words) * 4);
    a.Length = words;
    // An odd start is what SieveStep needs, and setting bit bits - 1 fixes the exact length.
    LSetBit(a, 0, true);
    LSetBit(a, bits - 1, true);
    if (topTwoBits) LSetBit(a, bits - 2, true);
    bool canceled = false;
    // After 10000 steps without a candidate the search restarts from fresh random bits; only a
    // cancellation returns.
    if (!SieveStep(a, 2047, 10000, progress, data, raiseOnCancel, canceled)) {
      if (canceled) return;
      continue;
    }
    if (LBitCount(a) != bits) continue;  // stepping carried past the requested size
    bool prime = true;
    // A cancellation that is not raised looks like a failed test here; the loop then restarts and
    // SieveStep asks the callback again.
    for (int i = 0; i < 5 && prime; ++i) prime = LRabinMillerPrimeTest(a, progress, data, raiseOnCancel);
    if (prime) return;
  }
}

void LRC4Randomize(TRC4RandomContext& ctx, const TLInt& key) {
  Check(key);
  const int32_t words = std::max(key.Length, 1);
  uint8_t k[256];
  for (int i = 0; i < 256; ++i) k[i] = uint8_t(key.Digits[(i / 4) % words] >> (i % 4));
  for (int i = 0; i < 256; ++i) ctx.S[i] = uint8_t(i);
  uint8_t j = 0;
  // Entries are only swapped, so S stays a permutation of 0 to 255, and j wraps modulo 256 through
  // its type.
  for (int i = 0; i < 256; ++i) {
    j = uint8_t(j + ctx.S[i] + k[i]);
    std::swap(ctx.S[i], ctx.S[j]);
  }
  ctx.I = 0;
  ctx.J = 0;
  ctx.Initialized = true;
}

void LRC4Init(TRC4RandomContext& ctx) {
  TLInt key{};
  // The generator is keyed with two fresh random words.
  LGenerate(key, 2);
  LRC4Randomize(ctx, key);
}

// ---- Byte conversion ----

void PointerToLInt(TLInt& a, const void* buffer, int32_t size) {
  if (size > 4 * MAXDIGIT || (size > 0 && buffer == nullptr)) TooLarge();
  size = std::max(size, 0);
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  std::memset(a.Digits, 0, sizeof(a.Digits));
  int32_t len = size / 4;
  for (int32_t j = 0; j < len; ++j) {
    // The buffer is big-endian, so the lowest word comes from its end. The bytes 01 02 03 04 05
    // give word 0 as 0x02030405, and the leftover first byte becomes word 1, 0x01.
    const uint8_t* p = b + size - 4 * (j + 1);
    a.Digits[j] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  if (const int32_t rest = size % 4) {
    uint32_t v = 0;
    for (int32_t i = 0; i < rest; ++i) v = (v << 8) | b[i];
    a.Digits[len++] = v;
  }
  while (len > 1 && a.Digits[len - 1] == 0) --len;
  // Leading zero words are gone by now, but at least one word stays unless fewer than one byte was
  // given, which leaves Length 0. The sign is not set.
  a.Length = len;
}

void LIntToPointer(const TLInt& a, void* buffer, int32_t& size) {
  Check(a);
  if (buffer == nullptr) throw ERadadeRadizavoError("Buffer cannot be empty");
  // size comes in as the capacity and goes out as the bytes written; it is unchanged when this
  // raises.
  if (size < 4 * a.Length) throw EElMathException("Output buffer too small");
  uint8_t* out = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i < a.Length; ++i) {
    // Writes whole words, highest first, so leading zero bytes remain: 0x010203 comes out as 00 01
    // 02 03 with size 4. The sign is not written.
    const uint32_t w = a.Digits[a.Length - 1 - i];
    out[4 * i] = uint8_t(w >> 24);
    out[4 * i + 1] = uint8_t(w >> 16);
    out[4 * i + 2] = uint8_t(w >> 8);
    out[4 * i + 3] = uint8_t(w);
  }
  size = 4 * a.Length;
}

}  // namespace selvaro
