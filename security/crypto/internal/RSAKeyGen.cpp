#include "security/crypto/internal/RSAKeyGen.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "security/base/SBCompilerWarnings.h"
#include "security/crypto/SBMath.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/internal/RSACore.h"

namespace selvaro::rsakeygen {

namespace {

constexpr uint32_t kPublicExponent = 65537;
// How far a candidate is stepped before fresh random bytes are drawn.
constexpr uint32_t kMaxStep = 1u << 20;
// Attempts at a whole key before giving up (each draws two fresh primes).
constexpr int kMaxKeyAttempts = 64;

ByteArray Trimmed(ByteSpan v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return ByteArray(v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

size_t BitLength(ByteSpan v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  if (i == v.size()) return 0;
  size_t bits = (v.size() - i - 1) * 8;
  for (uint8_t top = v[i]; top != 0; top >>= 1) ++bits;
  return bits;
}

bool IsOne(ByteSpan v) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (v[i] != 0) return false;
  }
  return !v.empty() && v.back() == 1;
}

bool SameValue(ByteSpan a, ByteSpan b) { return Trimmed(a) == Trimmed(b); }

uint32_t Remainder(ByteSpan v, uint32_t m) {
  uint64_t r = 0;
  for (uint8_t b : v) r = ((r << 8) | b) % m;
  return static_cast<uint32_t>(r);
}

void AddSmall(ByteArray& v, uint32_t add) {
  uint64_t carry = add;
  for (size_t i = v.size(); i-- > 0 && carry != 0;) {
    carry += v[i];
    v[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  if (carry != 0) v.insert(v.begin(), static_cast<uint8_t>(carry));
}

ByteArray ShiftRight(ByteSpan v, size_t bits) {
  ByteArray out(v.begin(), v.end());
  const size_t bytes = bits / 8, rest = bits % 8;
  out.resize(out.size() - std::min(bytes, out.size()));
  if (rest != 0) {
    for (size_t i = out.size(); i-- > 0;) {
      const uint8_t high = i > 0 ? static_cast<uint8_t>(out[i - 1] << (8 - rest)) : 0;
      out[i] = static_cast<uint8_t>((out[i] >> rest) | high);
    }
  }
  return Trimmed(out);
}

size_t TrailingZeroBits(ByteSpan v) {
  size_t bits = 0;
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i] == 0) {
      bits += 8;
      continue;
    }
    for (uint8_t b = v[i]; (b & 1) == 0; b >>= 1) ++bits;
    break;
  }
  return bits;
}

// ---- TLInt helpers: the few key-level computations where speed does not matter. ----

// A big integer that is wiped when it goes out of scope (key parts pass through these).
class Num {
 public:
  Num() {
    LCreate(FValue);
    LZero(*FValue);
    FValue->Sign = true;
  }
  explicit Num(ByteSpan v) : Num() { PointerToLInt(*FValue, v.data(), static_cast<int32_t>(v.size())); }
  explicit Num(uint32_t w) : Num() { FValue->Digits[0] = w; }
  ~Num() { LDestroy(FValue); }
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
  TLInt& operator*() { return *FValue; }
  void Swap(Num& other) { LSwap(FValue, other.FValue); }

 private:
  PLInt FValue;
};

ByteArray BytesOf(const TLInt& a) {
  ByteArray out(static_cast<size_t>(4 * std::max(a.Length, 1)));
  int32_t size = static_cast<int32_t>(out.size());
  LIntToPointer(a, out.data(), size);
  out.resize(static_cast<size_t>(size));
  return Trimmed(out);
}

void Wipe(ByteArray& v) { std::fill(v.begin(), v.end(), 0); }

// A random odd number of exactly `bits` bits with its two top bits set, so that the product of
// two of them has exactly twice the bits, stepped up to the first one that passes the sieve
// (no small factor, p - 1 prime to e) and Miller-Rabin.
ByteArray RandomPrime(int32_t bits, int32_t rounds, const RandomFill& random) {
  const size_t len = static_cast<size_t>((bits + 7) / 8);
  const int topBits = bits - static_cast<int>(8 * (len - 1));
  std::vector<uint32_t> residues(SmallPrimes.size());
  for (;;) {
    ByteArray c(len);
    random(c.data(), c.size());
    c[0] &= static_cast<uint8_t>((1u << topBits) - 1);
    c[0] |= static_cast<uint8_t>(1u << (topBits - 1));
    if (topBits >= 2) {
      c[0] |= static_cast<uint8_t>(1u << (topBits - 2));
    } else {
      c[1] |= 0x80;
    }
    c[len - 1] |= 1;
    for (size_t i = 1; i < SmallPrimes.size(); ++i) residues[i] = Remainder(c, SmallPrimes[i]);
    const uint32_t residueE = Remainder(c, kPublicExponent);
    for (uint32_t step = 0; step < kMaxStep; step += 2) {
      bool sieved = (residueE + step) % kPublicExponent == 1;
      for (size_t i = 1; !sieved && i < SmallPrimes.size(); ++i) {
        sieved = (residues[i] + step) % SmallPrimes[i] == 0;
      }
      if (sieved) continue;
      ByteArray candidate = c;
      AddSmall(candidate, step);
      if (BitLength(candidate) != static_cast<size_t>(bits)) break;
      if (IsProbablePrime(candidate, rounds, random)) {
        Wipe(c);
        return candidate;
      }
      Wipe(candidate);
    }
    Wipe(c);
  }
}

// Encrypting a random message and decrypting it again must give it back (a pairwise check).
bool Consistent(const TSBRSAPrivateKeyParts& parts, const RandomFill& random) {
  std::unique_ptr<rsacore::PrivateKey> key;
  if (rsacore::PrivateKey::Create({parts.N, parts.E, parts.P, parts.Q, parts.DP, parts.DQ, parts.QInv}, key) !=
      rsacore::Status::Ok) {
    return false;
  }
  ByteArray message(parts.N.size() - 1);
  random(message.data(), message.size());
  message[0] |= 0x01;
  ByteArray cipher, back;
  if (rsacore::PublicOp(parts.N, parts.E, message, cipher) != rsacore::Status::Ok) return false;
  const rsacore::RandomSource blinding = [&random](uint8_t* out, size_t size) { random(out, size); };
  if (key->Decrypt(cipher, blinding, back) != rsacore::Status::Ok) return false;
  return SameValue(back, message);
}

}  // namespace

int32_t MillerRabinRounds(int32_t primeBits) {
  if (primeBits >= 1536) return 4;
  if (primeBits >= 1024) return 5;
  if (primeBits >= 512) return 7;
  return 16;
}

bool IsProbablePrime(ByteSpan candidate, int32_t rounds, const RandomFill& random) {
  const ByteArray n = Trimmed(candidate);
  if (n.empty() || (n.back() & 1) == 0) return false;
  if (n.size() <= 2) {
    const uint32_t value = n.size() == 1 ? n[0] : (uint32_t(n[0]) << 8) | n[1];
    if (value <= 3) return false;
    for (uint32_t f = 3; f * f <= value; f += 2) {
      if (value % f == 0) return false;
    }
    return true;
  }
  ByteArray nMinus1 = n;
  SELVARO_GCC_IGNORE("-Wstringop-overflow")  // GCC 12 (seen under TSan) loses that this copy of n is not empty
  nMinus1.back() &= 0xFE;
  SELVARO_GCC_IGNORE_END
  const size_t s = TrailingZeroBits(nMinus1);
  const ByteArray d = ShiftRight(nMinus1, s);
  const ByteArray two{2};
  for (int32_t round = 0; round < rounds; ++round) {
    // A base below n (one byte shorter) and at least 2.
    ByteArray a(n.size() - 1);
    random(a.data(), a.size());
    if (BitLength(a) < 2) a.back() = 2;
    ByteArray x;
    if (rsacore::PublicOp(n, d, a, x) != rsacore::Status::Ok) return false;
    if (IsOne(x) || SameValue(x, nMinus1)) continue;
    bool witness = true;
    for (size_t j = 1; j < s; ++j) {
      ByteArray y;
      if (rsacore::PublicOp(n, two, x, y) != rsacore::Status::Ok) return false;
      x = std::move(y);
      if (SameValue(x, nMinus1)) {
        witness = false;
        break;
      }
      if (IsOne(x)) break;
    }
    if (witness) return false;
  }
  return true;
}

bool GenerateKey(int32_t bits, const RandomFill& random, TSBRSAPrivateKeyParts& parts) {
  if (bits < kMinBits || bits > kMaxBits || bits % 2 != 0) return false;
  const int32_t half = bits / 2;
  const int32_t rounds = MillerRabinRounds(half);
  const ByteArray e{0x01, 0x00, 0x01};
  for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
    ByteArray p = RandomPrime(half, rounds, random);
    ByteArray q = RandomPrime(half, rounds, random);
    Num lp(p), lq(q);
    // p above q, as CRT keys are usually written; |p - q| large enough that n cannot be
    // factored from its square root.
    if (LGreater(*lq, *lp)) {
      std::swap(p, q);
      lp.Swap(lq);
    }
    Num diff, n, p1, q1, phi, g, unused, lambda, rest, d, dP, dQ, qInv;
    Num le(kPublicExponent);
    LSub(*lp, *lq, *diff);
    bool usable = LBitCount(*diff) > half - 100;
    if (usable) {
      LMult(*lp, *lq, *n);
      usable = LBitCount(*n) == bits;
    }
    if (usable) {
      LSub(*lp, 1u, *p1);
      LSub(*lq, 1u, *q1);
      LMult(*p1, *q1, *phi);
      LGCD(*p1, *q1, *g, *unused);
      LDiv(*phi, *g, *lambda, *rest);
      LGCD(*le, *lambda, *g, *d);
      // A private exponent this small would be open to lattice attacks.
      usable = IsOne(BytesOf(*g)) && LBitCount(*d) > half;
    }
    if (usable) {
      LMod(*d, *p1, *dP);
      LMod(*d, *q1, *dQ);
      LGCD(*lq, *lp, *g, *qInv);
      usable = IsOne(BytesOf(*g));
    }
    if (usable) {
      TSBRSAPrivateKeyParts made{BytesOf(*n), e, BytesOf(*d), p, q, BytesOf(*dP), BytesOf(*dQ), BytesOf(*qInv)};
      if (Consistent(made, random)) {
        Wipe(p);
        Wipe(q);
        parts = std::move(made);
        return true;
      }
      for (ByteArray* secret : {&made.D, &made.P, &made.Q, &made.DP, &made.DQ, &made.QInv}) Wipe(*secret);
    }
    Wipe(p);
    Wipe(q);
  }
  return false;
}

}  // namespace selvaro::rsakeygen
