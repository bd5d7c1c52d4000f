#include "security/crypto/internal/RSACore.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "security/crypto/internal/RSAIfmaKernel.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace selvaro::rsacore {

using Limb = uint64_t;
using Limbs = std::vector<Limb>;
using Wide = unsigned __int128;

namespace {

constexpr size_t kMaxModulusBits = 16384;
constexpr size_t kMaxLimbs = kMaxModulusBits / 64;
constexpr int kWindow = 5;

size_t SignificantBytes(BytesView v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.size() - i;
}

size_t BitLength(BytesView v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  if (i == v.size()) return 0;
  size_t bits = (v.size() - i - 1) * 8;
  for (uint8_t top = v[i]; top; top >>= 1) ++bits;
  return bits;
}

// Big-endian bytes into `count` little-endian limbs (the value must fit).
Limbs ToLimbs(BytesView v, size_t count) {
  Limbs r(count, 0);
  size_t limb = 0, shift = 0;
  for (size_t i = v.size(); i-- > 0;) {
    if (limb < count) r[limb] |= Limb(v[i]) << shift;
    shift += 8;
    if (shift == 64) {
      shift = 0;
      ++limb;
    }
  }
  return r;
}

size_t LimbsFor(BytesView v) { return std::max<size_t>(1, (SignificantBytes(v) + 7) / 8); }

void ToBytes(const Limbs& x, size_t length, Bytes& out) {
  out.assign(length, 0);
  for (size_t i = 0; i < length; ++i) {
    size_t limb = i / 8;
    if (limb < x.size()) out[length - 1 - i] = uint8_t(x[limb] >> (8 * (i % 8)));
  }
}

int Compare(const Limb* a, const Limb* b, size_t k) {
  for (size_t i = k; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// a -= b over k limbs; returns the borrow.
Limb SubInPlace(Limb* a, const Limb* b, size_t k) {
  Limb borrow = 0;
  for (size_t i = 0; i < k; ++i) {
    Wide d = Wide(a[i]) - b[i] - borrow;
    a[i] = Limb(d);
    borrow = Limb(d >> 64) ? 1 : 0;
  }
  return borrow;
}

// a += b over k limbs; returns the carry.
Limb AddInPlace(Limb* a, const Limb* b, size_t k) {
  Limb carry = 0;
  for (size_t i = 0; i < k; ++i) {
    Wide s = Wide(a[i]) + b[i] + carry;
    a[i] = Limb(s);
    carry = Limb(s >> 64);
  }
  return carry;
}

// x := x + carry * 2^(64k) - m when that is not negative, else x; without a branch on the
// values, which may be secret.
void SubtractIfAtLeast(Limb* x, Limb carry, const Limb* m, size_t k) {
  Limb diff[kMaxLimbs + 1];
  Limb borrow = 0;
  for (size_t j = 0; j < k; ++j) {
    Wide v = Wide(x[j]) - m[j] - borrow;
    diff[j] = Limb(v);
    borrow = Limb(v >> 64) ? 1 : 0;
  }
  const Limb keep = Limb(0) - Limb(borrow > carry);  // all ones when x < m
  for (size_t j = 0; j < k; ++j) x[j] = (x[j] & keep) | (diff[j] & ~keep);
}

// x := x + (add ? m : 0) over k limbs, without a branch on `add`.
void AddIf(Limb* x, const Limb* m, Limb add, size_t k) {
  const Limb mask = Limb(0) - (add & 1);
  Limb carry = 0;
  for (size_t j = 0; j < k; ++j) {
    Wide s = Wide(x[j]) + (m[j] & mask) + carry;
    x[j] = Limb(s);
    carry = Limb(s >> 64);
  }
}

// out = entry `index` of a table of `entries` entries of k limbs, reading every entry; the masks
// come from arithmetic, so neither a branch nor an address depends on the index.
void Gather(const Limb* table, size_t entries, size_t k, Limb index, Limb* out) {
  std::fill(out, out + k, 0);
  for (size_t i = 0; i < entries; ++i) {
    const Limb d = Limb(i) ^ index;
    const Limb mask = ((d | (Limb(0) - d)) >> 63) - 1;  // all ones when d is 0
    const Limb* entry = table + i * k;
    for (size_t j = 0; j < k; ++j) out[j] |= entry[j] & mask;
  }
}

bool IsZero(const Limbs& x) {
  Limb acc = 0;
  for (Limb l : x) acc |= l;
  return acc == 0;
}

Limbs Multiply(const Limbs& a, const Limbs& b) {
  Limbs r(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    Limb carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      Wide t = Wide(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = Limb(t);
      carry = Limb(t >> 64);
    }
    r[i + b.size()] = carry;
  }
  return r;
}

Limbs Resized(Limbs x, size_t k) {
  x.resize(k, 0);
  return x;
}


// t[0..k) += a[0..k) * b; returns the carry word.
inline Limb MulAddRowPortable(Limb* t, const Limb* a, Limb b, size_t k) {
  Limb carry = 0;
  for (size_t j = 0; j < k; ++j) {
    Wide s = Wide(a[j]) * b + t[j] + carry;
    t[j] = Limb(s);
    carry = Limb(s >> 64);
  }
  return carry;
}

#if defined(__x86_64__)
// The same row with MULX and two independent carry chains (ADCX over t, ADOX over the high
// words), eight words per turn and a last turn of four; k must be a multiple of 4. Loop control
// uses LEA, MOV and JRCXZ, which leave both carry flags alone.
inline Limb MulAddRowAdx(Limb* t, const Limb* a, Limb b, size_t k) {
  size_t turns = k / 8;
  const size_t lastHalf = (k / 4) % 2;
  Limb carry;
#define SELVARO_ADX_WORD(off, hiIn, hiOut)        \
  "mulxq " off "(%[a]), %%r9, " hiOut "\n\t"      \
  "adcxq " off "(%[t]), %%r9\n\t"                 \
  "adoxq " hiIn ", %%r9\n\t"                      \
  "movq %%r9, " off "(%[t])\n\t"
  asm volatile(
      "xorl %%r8d, %%r8d\n\t"
      "jmp 1f\n\t"
      "0:\n\t"
      SELVARO_ADX_WORD("0", "%%r8", "%%r10")
      SELVARO_ADX_WORD("8", "%%r10", "%%r8")
      SELVARO_ADX_WORD("16", "%%r8", "%%r10")
      SELVARO_ADX_WORD("24", "%%r10", "%%r8")
      SELVARO_ADX_WORD("32", "%%r8", "%%r10")
      SELVARO_ADX_WORD("40", "%%r10", "%%r8")
      SELVARO_ADX_WORD("48", "%%r8", "%%r10")
      SELVARO_ADX_WORD("56", "%%r10", "%%r8")
      "leaq 64(%[a]), %[a]\n\t"
      "leaq 64(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "1:\n\t"
      "jrcxz 2f\n\t"  // JRCXZ reaches only a short way: the loop closes with a JMP
      "jmp 0b\n\t"
      "2:\n\t"
      "movq %[half], %%rcx\n\t"
      "jrcxz 3f\n\t"
      SELVARO_ADX_WORD("0", "%%r8", "%%r10")
      SELVARO_ADX_WORD("8", "%%r10", "%%r8")
      SELVARO_ADX_WORD("16", "%%r8", "%%r10")
      SELVARO_ADX_WORD("24", "%%r10", "%%r8")
      "3:\n\t"
      "movl $0, %%r9d\n\t"
      "adcxq %%r9, %%r8\n\t"
      "adoxq %%r9, %%r8\n\t"
      "movq %%r8, %[carry]\n\t"
      : [carry] "=r"(carry), [a] "+r"(a), [t] "+r"(t), "+c"(turns)
      : "d"(b), [half] "r"(lastHalf)
      : "r8", "r9", "r10", "cc", "memory");
#undef SELVARO_ADX_WORD
  return carry;
}

bool HasAdx() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;  // BMI2 and ADX
  }();
  return has;
}
#endif

std::atomic<Arithmetic>& Forced() {
  static std::atomic<Arithmetic> forced{Arithmetic::Auto};
  return forced;
}

bool UseAdx() {
#if defined(__x86_64__)
  return HasAdx() && Forced().load(std::memory_order_relaxed) != Arithmetic::Portable;
#else
  return false;
#endif
}

bool UseIfma() {
  const Arithmetic forced = Forced().load(std::memory_order_relaxed);
  return ifma::Available() && (forced == Arithmetic::Auto || forced == Arithmetic::Ifma);
}

using RowFn = Limb (*)(Limb*, const Limb*, Limb, size_t);

RowFn PickRow(size_t k) {
#if defined(__x86_64__)
  if (k % 4 == 0 && UseAdx()) return MulAddRowAdx;
#endif
  (void)k;
  return MulAddRowPortable;
}

// Montgomery multiplication (CIOS with a sliding window over a 2k-word accumulator):
// r = a * b / 2^(64k) mod m, for a < 2^(64k) and b < m. r may alias a or b.
void MontMul(const Limb* a, const Limb* b, Limb* r, const Limb* m, Limb m0inv, size_t k, RowFn row) {
  Limb t[2 * kMaxLimbs + 2];
  std::fill(t, t + 2 * k + 2, 0);
  auto addCarry = [&](size_t at, Limb c) {
    Wide s = Wide(t[at]) + c;
    t[at] = Limb(s);
    t[at + 1] += Limb(s >> 64);
  };
  for (size_t i = 0; i < k; ++i) {
    addCarry(i + k, row(t + i, a, b[i], k));
    const Limb u = t[i] * m0inv;
    addCarry(i + k, row(t + i, m, u, k));  // t[i] becomes 0
  }
  const Limb* top = t + k;
  // Constant-time final subtraction: keep top - m unless it borrowed past the top word.
  Limb diff[kMaxLimbs];
  Limb borrow = 0;
  for (size_t j = 0; j < k; ++j) {
    Wide v = Wide(top[j]) - m[j] - borrow;
    diff[j] = Limb(v);
    borrow = Limb(v >> 64) ? 1 : 0;
  }
  const Limb keepTop = Limb(0) - Limb(borrow > top[k]);  // all ones when top < m
  for (size_t j = 0; j < k; ++j) r[j] = (top[j] & keepTop) | (diff[j] & ~keepTop);
}

// t[0..len) += a[0..len) * b for any len, the bulk through the row function when its length
// rule allows; returns the carry word.
inline Limb MulAddRowAny(Limb* t, const Limb* a, Limb b, size_t len, RowFn row) {
  const size_t bulk = row == MulAddRowPortable ? 0 : len - len % 4;
  Limb carry = bulk ? row(t, a, b, bulk) : 0;
  for (size_t j = bulk; j < len; ++j) {
    Wide s = Wide(a[j]) * b + t[j] + carry;
    t[j] = Limb(s);
    carry = Limb(s >> 64);
  }
  return carry;
}

// Montgomery squaring: the square with each cross product computed once (then doubled), followed
// by the reduction; r = a^2 / 2^(64k) mod m for a < m. r may alias a.
void MontSqr(const Limb* a, Limb* r, const Limb* m, Limb m0inv, size_t k, RowFn row) {
  Limb t[2 * kMaxLimbs + 2];
  std::fill(t, t + 2 * k + 1, 0);
  for (size_t i = 0; i + 1 < k; ++i) t[i + k] = MulAddRowAny(t + 2 * i + 1, a + i + 1, a[i], k - i - 1, row);
  // Double the cross products and add the squares on the diagonal.
  Limb shifted = 0;
  for (size_t j = 0; j < 2 * k; ++j) {
    const Limb next = t[j] >> 63;
    t[j] = (t[j] << 1) | shifted;
    shifted = next;
  }
  Limb carry = 0;
  for (size_t i = 0; i < k; ++i) {
    const Wide sq = Wide(a[i]) * a[i];
    Wide s = Wide(t[2 * i]) + Limb(sq) + carry;
    t[2 * i] = Limb(s);
    s = Wide(t[2 * i + 1]) + Limb(sq >> 64) + Limb(s >> 64);
    t[2 * i + 1] = Limb(s);
    carry = Limb(s >> 64);
  }
  // Reduction: each row's carry and the running carry both land on the word just above the row.
  carry = 0;
  for (size_t i = 0; i < k; ++i) {
    const Limb u = t[i] * m0inv;
    const Limb c = row(t + i, m, u, k);
    const Wide s = Wide(t[i + k]) + c + carry;
    t[i + k] = Limb(s);
    carry = Limb(s >> 64);
  }
  t[2 * k] = carry;
  const Limb* top = t + k;
  Limb diff[kMaxLimbs];
  Limb borrow = 0;
  for (size_t j = 0; j < k; ++j) {
    Wide v = Wide(top[j]) - m[j] - borrow;
    diff[j] = Limb(v);
    borrow = Limb(v >> 64) ? 1 : 0;
  }
  const Limb keepTop = Limb(0) - Limb(borrow > top[k]);
  for (size_t j = 0; j < k; ++j) r[j] = (top[j] & keepTop) | (diff[j] & ~keepTop);
}

}  // namespace

size_t LimbBitLength(const Limbs& x) {
  for (size_t i = x.size(); i-- > 0;) {
    if (x[i] != 0) return i * 64 + (64 - size_t(__builtin_clzll(x[i])));
  }
  return 0;
}

// Arithmetic modulo an odd m of k limbs, in Montgomery form with R = 2^(64k).
class Montgomery {
 public:
  explicit Montgomery(const Limbs& m) : m_(m), k_(m.size()), row_(PickRow(m.size())) {
    // -m^-1 mod 2^64 by Newton's iteration (m is odd).
    Limb inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - m_[0] * inv;
    m0inv_ = ~inv + 1;
    // R mod m: start below m at 2^(bits-1) and double up to 2^(64k).
    const size_t bits = LimbBitLength(m_);
    Limbs x(k_, 0);
    x[(bits - 1) / 64] = Limb(1) << ((bits - 1) % 64);
    for (size_t i = bits - 1; i < 64 * k_; ++i) Double(x);
    one_ = x;
    // R^2 mod m is the Montgomery form of 2^(64k): double R up to the form of 2^j, where j is the
    // odd part of 64k, then square until the exponent reaches 64k.
    size_t j = 64 * k_, squarings = 0;
    while ((j & 1) == 0) {
      j >>= 1;
      ++squarings;
    }
    for (size_t i = 0; i < j; ++i) Double(x);
    for (size_t i = 0; i < squarings; ++i) Sqr(x.data(), x.data());
    rr_ = x;
  }

  // base^exp mod m for a public exponent: plain square-and-multiply, as nothing here is secret.
  Limbs PowPublic(const Limbs& base, const Limbs& exp, size_t expBits) const {
    const Limbs b = Mul(base, rr_);
    Limbs acc = b;
    for (size_t i = expBits - 1; i-- > 0;) {
      Sqr(acc.data(), acc.data());
      if ((exp[i / 64] >> (i % 64)) & 1) Mul(acc.data(), b.data(), acc.data());
    }
    return Mul(acc, Unit());
  }

  size_t Size() const { return k_; }
  const Limbs& Modulus() const { return m_; }

  // r = a * b / R mod m, for a < R and b < m (so that a * b < m * R). r may alias a or b.
  void Mul(const Limb* a, const Limb* b, Limb* r) const { MontMul(a, b, r, m_.data(), m0inv_, k_, row_); }
  // r = a^2 / R mod m, for a < m.
  void Sqr(const Limb* a, Limb* r) const { MontSqr(a, r, m_.data(), m0inv_, k_, row_); }

  Limbs Mul(const Limbs& a, const Limbs& b) const {
    Limbs r(k_);
    Mul(a.data(), b.data(), r.data());
    return r;
  }

  // a * b mod m in ordinary form, for a < R and b < m.
  Limbs MulMod(const Limbs& a, const Limbs& b) const { return Mul(Mul(a, b), rr_); }

  // Any value of any length reduced mod m, a chunk of k limbs at a time.
  Limbs Reduce(const Limbs& x) const {
    Limbs acc(k_, 0), chunk(k_);
    size_t chunks = (x.size() + k_ - 1) / k_;
    for (size_t c = chunks; c-- > 0;) {
      std::fill(chunk.begin(), chunk.end(), 0);
      for (size_t j = 0; j < k_ && c * k_ + j < x.size(); ++j) chunk[j] = x[c * k_ + j];
      acc = Mul(acc, rr_);                    // acc * R
      Limbs part = Mul(Mul(chunk, rr_), Unit());  // chunk mod m
      const Limb carry = AddInPlace(acc.data(), part.data(), k_);
      SubtractIfAtLeast(acc.data(), carry, m_.data(), k_);
    }
    return acc;
  }

  // base^exp mod m, base < m in ordinary form. The exponent is read in fixed 5-bit windows over
  // `expBits` bits and the table is scanned whole, so the sequence of operations and memory
  // accesses does not depend on the secret exponent's value.
  Limbs Pow(const Limbs& base, const Limbs& exp, size_t expBits) const {
    const size_t tableSize = size_t(1) << kWindow;
    Limbs table(tableSize * k_);  // entry i at i * k_
    std::copy(one_.begin(), one_.end(), table.begin());
    Mul(base.data(), rr_.data(), &table[k_]);
    for (size_t i = 2; i < tableSize; ++i) Mul(&table[(i - 1) * k_], &table[k_], &table[i * k_]);
    Limbs acc = one_, pick(k_);
    size_t windows = (expBits + kWindow - 1) / kWindow;
    for (size_t w = windows; w-- > 0;) {
      for (int s = 0; s < kWindow; ++s) Sqr(acc.data(), acc.data());
      size_t bit = w * kWindow;
      Limb value = 0;
      for (int b = kWindow - 1; b >= 0; --b) {
        size_t pos = bit + size_t(b);
        Limb v = pos / 64 < exp.size() ? (exp[pos / 64] >> (pos % 64)) & 1 : 0;
        value = (value << 1) | v;
      }
      Gather(table.data(), tableSize, k_, value, pick.data());
      Mul(acc.data(), pick.data(), acc.data());
    }
    return Mul(acc, Unit());
  }

 private:
  // x := 2x mod m, for x < m.
  void Double(Limbs& x) const {
    Limb top = x[k_ - 1] >> 63;
    for (size_t j = k_; j-- > 1;) x[j] = (x[j] << 1) | (x[j - 1] >> 63);
    x[0] <<= 1;
    SubtractIfAtLeast(x.data(), top, m_.data(), k_);
  }

  Limbs Unit() const {
    Limbs u(k_, 0);
    u[0] = 1;
    return u;
  }

  Limbs m_;
  size_t k_;
  Limb m0inv_ = 0;
  RowFn row_ = nullptr;
  Limbs one_, rr_;
};

bool ArithmeticAvailable(Arithmetic path) {
  switch (path) {
    case Arithmetic::Adx:
#if defined(__x86_64__)
      return HasAdx();
#else
      return false;
#endif
    case Arithmetic::Ifma:
      return ifma::Available();
    case Arithmetic::Auto:
    case Arithmetic::Portable:
      break;
  }
  return true;
}

bool ForceArithmetic(Arithmetic path) {
  bool available = ArithmeticAvailable(path);
  if (available) Forced().store(path);
  return available;
}

// Both CRT halves prepared for the 52-bit kernel, with the exponents on one limb count.
struct IfmaPrimes {
  ifma::Modulus p, q;
  Limbs dP, dQ;
  bool hasN = false;  // n prepared too, for the check with the public exponent
  ifma::Modulus n;
};

Status CheckPublic(BytesView n, BytesView e) {
  size_t bits = BitLength(n);
  if (bits < 2 || (n.back() & 1) == 0 || bits > kMaxModulusBits) return Status::BadModulus;
  if (BitLength(e) < 2) return Status::BadExponent;
  if (BitLength(e) > kMaxModulusBits) return Status::BadExponent;
  return Status::Ok;
}

Status PublicOp(BytesView n, BytesView e, BytesView x, Bytes& out) {
  if (Status s = CheckPublic(n, e); s != Status::Ok) return s;
  const size_t k = LimbsFor(n);
  Limbs nl = ToLimbs(n, k);
  if (SignificantBytes(x) > k * 8) return Status::InputTooLarge;
  Limbs xl = ToLimbs(x, k);
  if (Compare(xl.data(), nl.data(), k) >= 0) return Status::InputTooLarge;
  Limbs el = ToLimbs(e, LimbsFor(e));
  if (UseIfma()) {
    ifma::Modulus mod;
    Limbs r(k);
    if (ifma::Prepare(nl.data(), k, mod) && ifma::PowPublic(mod, xl.data(), el.data(), el.size(), r.data())) {
      ToBytes(r, SignificantBytes(n), out);
      return Status::Ok;
    }
  }
  Montgomery mont(nl);
  ToBytes(mont.PowPublic(xl, el, BitLength(e)), SignificantBytes(n), out);
  return Status::Ok;
}

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;

Status PrivateKey::Create(const PrivateKeyParts& parts, std::unique_ptr<PrivateKey>& out) {
  if (Status s = CheckPublic(parts.n, parts.e); s != Status::Ok) return s;
  for (BytesView prime : {BytesView(parts.p), BytesView(parts.q)}) {
    if (BitLength(prime) < 2 || (prime.back() & 1) == 0) return Status::BadPrimes;
  }
  if (BitLength(parts.dP) == 0 || BitLength(parts.dQ) == 0 || BitLength(parts.qInv) == 0) {
    return Status::BadExponent;
  }
  const size_t kn = LimbsFor(parts.n), kp = LimbsFor(parts.p), kq = LimbsFor(parts.q);
  Limbs n = ToLimbs(parts.n, kn), p = ToLimbs(parts.p, kp), q = ToLimbs(parts.q, kq);
  // p * q must be n exactly.
  Limbs pq = Multiply(p, q);
  for (size_t i = 0; i < std::max(pq.size(), n.size()); ++i) {
    Limb a = i < pq.size() ? pq[i] : 0, b = i < n.size() ? n[i] : 0;
    if (a != b) return Status::BadPrimes;
  }
  std::unique_ptr<PrivateKey> key(new PrivateKey());
  key->modulusBytes_ = SignificantBytes(parts.n);
  key->n_ = std::make_unique<Montgomery>(n);
  key->p_ = std::make_unique<Montgomery>(p);
  key->q_ = std::make_unique<Montgomery>(q);
  key->e_ = ToLimbs(parts.e, LimbsFor(parts.e));
  // CRT exponents longer than their prime are refused rather than silently truncated.
  if (SignificantBytes(parts.dP) > kp * 8 || SignificantBytes(parts.dQ) > kq * 8) return Status::BadExponent;
  key->dP_ = ToLimbs(parts.dP, kp);
  key->dQ_ = ToLimbs(parts.dQ, kq);
  key->qInvP_ = key->p_->Reduce(ToLimbs(parts.qInv, LimbsFor(parts.qInv)));
  key->q_limbs_ = q;
  // qInv * q = 1 mod p, or the recombination would give garbage.
  Limbs check = key->p_->MulMod(key->p_->Reduce(q), key->qInvP_);
  Limbs unit(kp, 0);
  unit[0] = 1;
  if (check != unit) return Status::BadPrimes;
  // Both halves on the 52-bit kernel when it has one instance for both sizes; otherwise (or
  // without the instructions) the 64-bit arithmetic does the work.
  if (UseIfma()) {
    auto halves = std::make_unique<IfmaPrimes>();
    if (ifma::Prepare(p.data(), kp, halves->p) && ifma::Prepare(q.data(), kq, halves->q) &&
        halves->p.digits == halves->q.digits && halves->p.digits <= ifma::kMaxDualDigits) {
      const size_t expLimbs = std::max(kp, kq);
      halves->dP = Resized(key->dP_, expLimbs);
      halves->dQ = Resized(key->dQ_, expLimbs);
      halves->hasN = ifma::Prepare(n.data(), kn, halves->n);
      key->ifma_ = std::move(halves);
    }
  }
  out = std::move(key);
  return Status::Ok;
}

namespace {

// m2 + q * ((m1 - m2) * qInv mod p): the CRT recombination, on n's limb count.
Limbs Recombine(const Montgomery& p, const Limbs& q, const Limbs& qInvP, const Limbs& m1, const Limbs& m2,
                size_t kn) {
  Limbs m2p = p.Reduce(m2);
  Limbs diff = m1;
  AddIf(diff.data(), p.Modulus().data(), SubInPlace(diff.data(), m2p.data(), p.Size()), p.Size());
  Limbs h = p.MulMod(diff, qInvP);
  Limbs r = Resized(Multiply(h, q), kn + 1);
  Limbs m2n = Resized(m2, kn + 1);
  AddInPlace(r.data(), m2n.data(), kn + 1);
  return Resized(r, kn);
}

Limbs PrimeMinusTwo(const Limbs& m) {
  Limbs r = m;
  Limbs two(m.size(), 0);
  two[0] = 2;
  SubInPlace(r.data(), two.data(), m.size());
  return r;
}

size_t LimbBits(const Limbs& x) {
  for (size_t i = x.size(); i-- > 0;) {
    if (x[i]) return i * 64 + (64 - size_t(__builtin_clzll(x[i])));
  }
  return 0;
}

}  // namespace

void PrivateKey::PrepareBlinding(const RandomSource& random) {
  const size_t kn = n_->Size();
  Bytes buf(kn * 8);
  for (;;) {
    random(buf.data(), buf.size());
    Limbs r = n_->Reduce(ToLimbs(buf, kn));
    Limbs rp = p_->Reduce(r), rq = q_->Reduce(r);
    if (IsZero(rp) || IsZero(rq)) continue;  // not coprime to n
    // r^-1 mod n through Fermat's little theorem on each prime, then the CRT.
    Limbs ip = p_->Pow(rp, PrimeMinusTwo(p_->Modulus()), LimbBits(p_->Modulus()));
    Limbs iq = q_->Pow(rq, PrimeMinusTwo(q_->Modulus()), LimbBits(q_->Modulus()));
    Limbs rInv = Recombine(*p_, q_limbs_, qInvP_, ip, iq, kn);
    vf_ = r;
    vi_ = n_->Pow(rInv, e_, LimbBits(e_));
    blindingReady_ = true;
    return;
  }
}

Status PrivateKey::Decrypt(BytesView x, const RandomSource& random, Bytes& out) {
  const size_t kn = n_->Size();
  if (SignificantBytes(x) > kn * 8) return Status::InputTooLarge;
  Limbs c = ToLimbs(x, kn);
  if (Compare(c.data(), n_->Modulus().data(), kn) >= 0) return Status::InputTooLarge;

  Limbs vi, vf;
  {
    std::lock_guard<std::mutex> lock(blindingLock_);
    if (!blindingReady_) PrepareBlinding(random);
    vi = vi_;
    vf = vf_;
    vi_ = n_->MulMod(vi_, vi_);
    vf_ = n_->MulMod(vf_, vf_);
  }
  Limbs blinded = n_->MulMod(c, vi);
  // The CRT exponents are read over the whole limb width of their prime, whatever their value.
  Limbs m1 = p_->Reduce(blinded), m2 = q_->Reduce(blinded);
  if (!ifma_ || !ifma::DualPow(ifma_->p, m1.data(), ifma_->dP.data(), m1.data(), ifma_->q, m2.data(),
                               ifma_->dQ.data(), m2.data(), ifma_->dP.size())) {
    m1 = p_->Pow(m1, dP_, p_->Size() * 64);
    m2 = q_->Pow(m2, dQ_, q_->Size() * 64);
  }
  Limbs m = n_->MulMod(Recombine(*p_, q_limbs_, qInvP_, m1, m2, kn), vf);

  // m^e must give back the input; a mismatch means a fault or inconsistent key parts.
  Limbs check(kn);
  if (!ifma_ || !ifma_->hasN || !ifma::PowPublic(ifma_->n, m.data(), e_.data(), e_.size(), check.data())) {
    check = n_->PowPublic(m, e_, LimbBits(e_));
  }
  if (check != c) return Status::Fault;
  ToBytes(m, modulusBytes_, out);
  return Status::Ok;
}

}  // namespace selvaro::rsacore
