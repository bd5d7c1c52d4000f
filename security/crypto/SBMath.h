// Fixed-capacity multi-precision integers (768 words of 32 bits) and the arithmetic that
// public-key code and number formatting need. Every operation checks its operands' lengths
// against the capacity before touching them and raises EElMathException rather than overflow.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

constexpr int32_t MAXDIGIT = 768;  // capacity in 32-bit words (24,576 bits)

struct TLInt {
  int32_t Length;             // words in use; 1 for zero as made by LZero, 0 after LTrim of zero
  uint32_t Digits[MAXDIGIT];  // magnitude, Digits[0] the least significant word
  bool Sign;                  // true for a non-negative number
  bool Disposed;              // set by LDestroy
};

using PLInt = std::unique_ptr<TLInt>;

// Answers true to go on; an empty function means no callback.
using TSBMathProgressFunc = std::function<bool(void* data)>;

// Life cycle and conversion.
void LCreate(PLInt& a);   // a new record holding 1
void LDestroy(PLInt& a);  // wipes and frees; null does nothing
void LZero(TLInt& a);     // Length 1, all words 0, sign kept
void LCopy(TLInt& dst, const TLInt& src);
void LSwap(PLInt& a, PLInt& b);
// Hexadecimal text, eight digits per word from the right; a leading '-' makes the number negative.
// Any other character raises "Invalid hexadecimal number".
void LInit(TLInt& a, UStringView s);
UString LToStr(const TLInt& a);
char16_t DecToHexDigit(int32_t d);
UString DecToHex(uint32_t v);
int32_t HexToDecDigit(char16_t c);  // -1 for anything that is not a hex digit
void LGenerate(TLInt& a, int32_t count);  // count random words

// Comparison and bits.
bool LGreater(const TLInt& a, const TLInt& b);  // magnitudes, longer Length wins
bool LEqual(const TLInt& a, const TLInt& b);
bool LNull(const TLInt& a);
bool LEven(const TLInt& a);
int32_t LBitCount(const TLInt& a);
bool LGetBit(const TLInt& a, int32_t n);  // n counted from 1
bool LBitSet(const TLInt& a, int32_t n);  // n counted from 0
void LSetBit(TLInt& a, int32_t n, bool value);
void LTrim(TLInt& a);

// Shifts.
void LShl(TLInt& a);
void LShr(TLInt& a);
void LShlEx(TLInt& a, int32_t bits);
void LShrEx(TLInt& a, int32_t bits);
void LShlNum(const TLInt& a, TLInt& b, int32_t bits);
void LShrNum(const TLInt& a, TLInt& b, int32_t bits);
void LShiftLeft(TLInt& a, int32_t words);

// Arithmetic. A result may be the same record as an operand.
void LAdd(const TLInt& a, const TLInt& b, TLInt& c);
void LSub(const TLInt& a, const TLInt& b, TLInt& c);
void LAdd(const TLInt& a, uint32_t w, TLInt& c);
void LSub(const TLInt& a, uint32_t w, TLInt& c);
void LInc(TLInt& a);
void LDec(TLInt& a);
void LMultSh(const TLInt& a, uint32_t w, TLInt& c);
void LMult(const TLInt& a, const TLInt& b, TLInt& c);
void LDivSh(const TLInt& a, uint32_t d, TLInt& q, TLInt& r);
void LModSh(const TLInt& a, uint32_t d, uint32_t& r);
void LDiv(const TLInt& a, const TLInt& b, TLInt& q, TLInt& r);
void LMod(const TLInt& a, const TLInt& b, TLInt& r);
void LModEx(const TLInt& a, const TLInt& b, TLInt& r);
// g := gcd(a, b); inv := the coefficient of a, non-negative, so inv = a^-1 mod b when g = 1.
void LGCD(const TLInt& a, const TLInt& b, TLInt& g, TLInt& inv);

// Modular exponentiation and primes.
// r := a * b * 2^(-32 * len) mod n, with nInv = -n^-1 mod 2^32.
void LMMontgomeryMul(const TLInt& a, const TLInt& b, const TLInt& n, int32_t len, uint32_t nInv, TLInt& r);
// res := x^e mod n for an odd n; an even n raises "Even modulus". A cancellation raises
// "Mathematical operation canceled" when raiseOnCancel is set, else leaves res unchanged.
void LMModPower(const TLInt& x, const TLInt& e, const TLInt& n, TLInt& res,
                const TSBMathProgressFunc& progress = {}, void* data = nullptr, bool raiseOnCancel = false);
bool MathOperationCanceled(const TSBMathProgressFunc& progress, void* data);
bool LRabinMillerPrimeTest(const TLInt& a, const TSBMathProgressFunc& progress = {}, void* data = nullptr,
                           bool raiseOnCancel = false);
bool LIsPrime(const TLInt& a, const TSBMathProgressFunc& progress = {}, void* data = nullptr,
              bool raiseOnCancel = false);
void LGenPrime(TLInt& a, int32_t words, bool topTwoBits, const TSBMathProgressFunc& progress = {},
               void* data = nullptr, bool raiseOnCancel = false);
void LGenPrimeEx(TLInt& a, int32_t bits, bool topTwoBits, const TSBMathProgressFunc& progress = {},
                 void* data = nullptr, bool raiseOnCancel = false);

// The first 2,048 primes (2 .. 17863).
extern const std::array<uint32_t, 2048> SmallPrimes;

struct TRC4RandomContext {
  uint8_t S[256];
  int32_t I, J;
  bool Initialized;
};
void LRC4Randomize(TRC4RandomContext& ctx, const TLInt& key);
void LRC4Init(TRC4RandomContext& ctx);

// Big-endian bytes to words: leading zero words dropped (down to one word); the sign is kept.
// More than 3072 bytes, or a size without a buffer, raises "Number too large".
void PointerToLInt(TLInt& a, const void* buffer, int32_t size);
// All of a's words, most significant first; size (in, out) := 4 * Length. A null buffer raises
// "Buffer cannot be empty", a size below 4 * Length "Output buffer too small".
void LIntToPointer(const TLInt& a, void* buffer, int32_t& size);

}  // namespace selvaro
