#include "security/crypto/internal/RSAIfmaKernel.h"

#include <algorithm>

#if defined(__x86_64__)
#include <cpuid.h>
// gcc 12 takes the intrinsics' deliberately undefined pass-through registers for uninitialized
// variables once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace selvaro::rsacore::ifma {

namespace {

constexpr uint64_t kMask52 = (uint64_t(1) << 52) - 1;
constexpr int kWindow = 5;
constexpr int kTableSize = 1 << kWindow;

// Digit counts with an instance: 520, 1040, 1560 and 2080 bits, enough for the primes of RSA keys
// up to 1024, 2048, 3072 and 4096 bits, and for the public operation on such moduli; 3120 and
// 4160 bits for the public operation only.
constexpr size_t kDigitCounts[] = {10, 20, 30, 40, 60, 80};

#if defined(__x86_64__)

// Lanes per number: one more register than the digits need, so that the digit shifted up by one
// (the high halves of the products) still has a lane.
constexpr size_t LanesFor(size_t digits) { return 8 * (digits / 8 + 1); }

// 64-bit limbs (little-endian) into 52-bit digits, `lanes` of them (the value must fit).
void ToDigits(const uint64_t* x, size_t limbs, uint64_t* d, size_t lanes) {
  std::fill(d, d + lanes, 0);
  for (size_t bit = 0, i = 0; bit < 64 * limbs && i < lanes; bit += 52, ++i) {
    const size_t limb = bit / 64, shift = bit % 64;
    uint64_t v = x[limb] >> shift;
    if (shift > 12 && limb + 1 < limbs) v |= x[limb + 1] << (64 - shift);
    d[i] = v & kMask52;
  }
}

// 52-bit digits back into `limbs` 64-bit limbs (the value must fit).
void FromDigits(const uint64_t* d, size_t digits, uint64_t* x, size_t limbs) {
  std::fill(x, x + limbs, 0);
  for (size_t i = 0; i < digits; ++i) {
    const size_t bit = 52 * i, limb = bit / 64, shift = bit % 64;
    if (limb < limbs) x[limb] |= d[i] << shift;
    if (shift > 12 && limb + 1 < limbs) x[limb + 1] |= d[i] >> (64 - shift);
  }
}

// x := 2x mod m for x < m, over k limbs, without a branch on the value (m may be a secret prime).
void DoubleMod(uint64_t* x, const uint64_t* m, size_t k, uint64_t* scratch) {
  const uint64_t top = x[k - 1] >> 63;
  for (size_t j = k; j-- > 1;) x[j] = (x[j] << 1) | (x[j - 1] >> 63);
  x[0] <<= 1;
  uint64_t borrow = 0;
  for (size_t j = 0; j < k; ++j) {
    const unsigned __int128 d = (unsigned __int128)x[j] - m[j] - borrow;
    scratch[j] = uint64_t(d);
    borrow = uint64_t(d >> 64) ? 1 : 0;
  }
  const uint64_t keep = uint64_t(0) - (borrow & ~top & 1);  // all ones when 2x < m
  for (size_t j = 0; j < k; ++j) x[j] = (x[j] & keep) | (scratch[j] & ~keep);
}

size_t BitLength(const uint64_t* x, size_t k) {
  for (size_t i = k; i-- > 0;) {
    if (x[i]) return i * 64 + (64 - size_t(__builtin_clzll(x[i])));
  }
  return 0;
}

// r := x - m when x >= m, else x; over k limbs, without a branch on the value.
void ReduceOnce(uint64_t* x, const uint64_t* m, size_t k) {
  std::vector<uint64_t> diff(k);
  uint64_t borrow = 0;
  for (size_t j = 0; j < k; ++j) {
    const unsigned __int128 d = (unsigned __int128)x[j] - m[j] - borrow;
    diff[j] = uint64_t(d);
    borrow = uint64_t(d >> 64) ? 1 : 0;
  }
  const uint64_t keep = uint64_t(0) - borrow;  // all ones when x < m
  for (size_t j = 0; j < k; ++j) x[j] = (x[j] & keep) | (diff[j] & ~keep);
}

#define SELVARO_IFMA_TARGET [[gnu::target("avx512f,avx512ifma")]]

// Almost-Montgomery multiplication of I independent operand sets on N-digit numbers:
// r = a * b / 2^(52 N) mod m, with a, b below 2m and normalized digits, gives a result below 2m
// (as 4m <= 2^(52 N)). Per digit a_i of a the accumulator takes a_i * b, then y * m with y chosen
// to clear its lowest digit, and moves down one digit. The low halves of the products land on
// their digit and the high halves on the next, which is why b and m are also held shifted up by
// one digit. Carries between digits are left in the 64-bit lanes and resolved at the end.
// The register arrays stay in registers only when the loops over them unroll completely, hence
// the unroll pragmas.
template <size_t N, size_t I>
struct Amm {
  static constexpr size_t Z = N / 8 + 1;  // registers per number
  static constexpr size_t L = 8 * Z;

  struct Operand {
    uint64_t* r;
    const uint64_t* a;
    const uint64_t* b;
    const Modulus* mod;
  };

  SELVARO_IFMA_TARGET static void Run(const Operand (&ops)[I]) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc[I][Z], b[I][Z], bs[I][Z], m[I][Z], ms[I][Z], k0[I];
    #pragma GCC unroll 16
    for (size_t n = 0; n < I; ++n) {
      #pragma GCC unroll 16
      for (size_t z = 0; z < Z; ++z) {
        acc[n][z] = zero;
        b[n][z] = _mm512_loadu_si512(ops[n].b + 8 * z);
        m[n][z] = _mm512_loadu_si512(ops[n].mod->m.data() + 8 * z);
        ms[n][z] = _mm512_loadu_si512(ops[n].mod->mShift.data() + 8 * z);
      }
      bs[n][0] = _mm512_alignr_epi64(b[n][0], zero, 7);
      #pragma GCC unroll 16
      for (size_t z = 1; z < Z; ++z) bs[n][z] = _mm512_alignr_epi64(b[n][z], b[n][z - 1], 7);
      k0[n] = _mm512_set1_epi64(static_cast<long long>(ops[n].mod->k0));
    }
    for (size_t i = 0; i < N; ++i) {
      #pragma GCC unroll 16
      for (size_t n = 0; n < I; ++n) {
        const __m512i x = _mm512_set1_epi64(static_cast<long long>(ops[n].a[i]));
        // a_i * b: the lowest register through a fresh sum, so that the chain that leads to y
        // waits for one addition only.
        const __m512i low = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, x, b[n][0]), x, bs[n][0]);
        #pragma GCC unroll 16
        for (size_t z = 1; z < Z; ++z) {
          acc[n][z] = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(acc[n][z], x, b[n][z]), x, bs[n][z]);
        }
        acc[n][0] = _mm512_add_epi64(acc[n][0], low);
        // y = (lowest digit * k0) mod 2^52, in every lane.
        const __m512i y =
            _mm512_madd52lo_epu64(zero, _mm512_broadcastq_epi64(_mm512_castsi512_si128(acc[n][0])), k0[n]);
        const __m512i high = _mm512_madd52hi_epu64(zero, y, ms[n][0]);
        #pragma GCC unroll 16
        for (size_t z = 1; z < Z; ++z) {
          acc[n][z] = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(acc[n][z], y, m[n][z]), y, ms[n][z]);
        }
        acc[n][0] = _mm512_madd52lo_epu64(acc[n][0], y, m[n][0]);
        // The lowest digit is now a multiple of 2^52: its carry moves on with the shift.
        const __m512i carry = _mm512_srli_epi64(acc[n][0], 52);
        acc[n][0] = _mm512_add_epi64(acc[n][0], high);
        #pragma GCC unroll 16
        for (size_t z = 0; z + 1 < Z; ++z) acc[n][z] = _mm512_alignr_epi64(acc[n][z + 1], acc[n][z], 1);
        acc[n][Z - 1] = _mm512_alignr_epi64(zero, acc[n][Z - 1], 1);
        acc[n][0] = _mm512_mask_add_epi64(acc[n][0], 1, acc[n][0], carry);
      }
    }
    #pragma GCC unroll 16
    for (size_t n = 0; n < I; ++n) {
      Normalize(acc[n]);
      #pragma GCC unroll 16
      for (size_t z = 0; z < Z; ++z) _mm512_storeu_si512(ops[n].r + 8 * z, acc[n][z]);
    }
  }

  // Brings every lane below 2^52. A first pass moves each lane's excess to the next lane, which
  // leaves lanes of at most 2^52 + 2^12; the carries that remain are single bits, rippling through
  // lanes that hold exactly 2^52 - 1. Both sets go into bit masks, and one integer addition does
  // the ripple for all lanes without a branch.
  SELVARO_IFMA_TARGET static void Normalize(__m512i (&acc)[Z]) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
    __m512i carry[Z];
    #pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z) {
      carry[z] = _mm512_srli_epi64(acc[z], 52);
      acc[z] = _mm512_and_si512(acc[z], mask);
    }
    acc[0] = _mm512_add_epi64(acc[0], _mm512_alignr_epi64(carry[0], zero, 7));
    #pragma GCC unroll 16
    for (size_t z = 1; z < Z; ++z) acc[z] = _mm512_add_epi64(acc[z], _mm512_alignr_epi64(carry[z], carry[z - 1], 7));
    static_assert(Z <= 16, "one lane mask bit per lane in 128 bits");
    using LaneMask = unsigned __int128;
    LaneMask generate = 0, propagate = 0;
    #pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z) {
      generate |= LaneMask(_mm512_cmpgt_epu64_mask(acc[z], mask)) << (8 * z);
      propagate |= LaneMask(_mm512_cmpeq_epu64_mask(acc[z], mask)) << (8 * z);
    }
    const LaneMask incremented = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
    #pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z) {
      const __mmask8 lanes = static_cast<__mmask8>(incremented >> (8 * z));
      acc[z] = _mm512_and_si512(_mm512_mask_add_epi64(acc[z], lanes, acc[z], one), mask);
    }
  }
};

// Picks table[index] reading every entry, so the access pattern does not show the index.
template <size_t L>
SELVARO_IFMA_TARGET void Gather(const uint64_t (*table)[L], uint64_t index, uint64_t* out) {
  constexpr size_t Z = L / 8;
  __m512i r[Z];
  #pragma GCC unroll 16
  for (size_t z = 0; z < Z; ++z) r[z] = _mm512_setzero_si512();
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi64(1);
  const __m512i want = _mm512_set1_epi64(static_cast<long long>(index));
  for (size_t i = 0; i < kTableSize; ++i) {
    // All ones when i == index, from arithmetic alone: (d | -d) has its top bit set unless d is 0.
    const __m512i d = _mm512_xor_si512(_mm512_set1_epi64(static_cast<long long>(i)), want);
    const __m512i hit = _mm512_sub_epi64(_mm512_srli_epi64(_mm512_or_si512(d, _mm512_sub_epi64(zero, d)), 63), one);
    #pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z) r[z] = _mm512_or_si512(r[z], _mm512_and_si512(hit, _mm512_loadu_si512(table[i] + 8 * z)));
  }
  #pragma GCC unroll 16
  for (size_t z = 0; z < Z; ++z) _mm512_storeu_si512(out + 8 * z, r[z]);
}

uint64_t WindowAt(const uint64_t* e, size_t limbs, size_t bit) {
  uint64_t value = 0;
  for (int b = kWindow - 1; b >= 0; --b) {
    const size_t pos = bit + size_t(b);
    const uint64_t v = pos / 64 < limbs ? (e[pos / 64] >> (pos % 64)) & 1 : 0;
    value = (value << 1) | v;
  }
  return value;
}

template <size_t N>
void DualPowN(const Modulus& m1, const uint64_t* b1, const uint64_t* e1, uint64_t* r1, const Modulus& m2,
              const uint64_t* b2, const uint64_t* e2, uint64_t* r2, size_t expLimbs) {
  using K = Amm<N, 2>;
  constexpr size_t L = K::L;
  alignas(64) uint64_t table1[kTableSize][L], table2[kTableSize][L];
  alignas(64) uint64_t acc1[L], acc2[L], pick1[L], pick2[L], one[L] = {1};
  ToDigits(b1, m1.limbs, pick1, L);
  ToDigits(b2, m2.limbs, pick2, L);
  // table[0] = the form of 1 (R mod m), table[1] = the form of the base, then its powers.
  K::Run({{table1[0], m1.rr.data(), one, &m1}, {table2[0], m2.rr.data(), one, &m2}});
  K::Run({{table1[1], pick1, m1.rr.data(), &m1}, {table2[1], pick2, m2.rr.data(), &m2}});
  for (size_t i = 2; i < kTableSize; ++i) {
    K::Run({{table1[i], table1[i - 1], table1[1], &m1}, {table2[i], table2[i - 1], table2[1], &m2}});
  }
  const size_t windows = (64 * expLimbs + kWindow - 1) / kWindow;
  Gather<L>(table1, WindowAt(e1, expLimbs, (windows - 1) * kWindow), acc1);
  Gather<L>(table2, WindowAt(e2, expLimbs, (windows - 1) * kWindow), acc2);
  for (size_t w = windows - 1; w-- > 0;) {
    for (int s = 0; s < kWindow; ++s) K::Run({{acc1, acc1, acc1, &m1}, {acc2, acc2, acc2, &m2}});
    Gather<L>(table1, WindowAt(e1, expLimbs, w * kWindow), pick1);
    Gather<L>(table2, WindowAt(e2, expLimbs, w * kWindow), pick2);
    K::Run({{acc1, acc1, pick1, &m1}, {acc2, acc2, pick2, &m2}});
  }
  // Out of the Montgomery form: a * 1 / R is at most m, and m itself only for a multiple of m.
  K::Run({{acc1, acc1, one, &m1}, {acc2, acc2, one, &m2}});
  FromDigits(acc1, N, r1, m1.limbs);
  FromDigits(acc2, N, r2, m2.limbs);
  ReduceOnce(r1, m1.mLimbs.data(), m1.limbs);
  ReduceOnce(r2, m2.mLimbs.data(), m2.limbs);
  // The table holds powers of a secret base.
  volatile uint64_t* wipe = &table1[0][0];
  for (size_t i = 0; i < sizeof table1 / sizeof(uint64_t); ++i) wipe[i] = 0;
  wipe = &table2[0][0];
  for (size_t i = 0; i < sizeof table2 / sizeof(uint64_t); ++i) wipe[i] = 0;
}

template <size_t N>
void PowPublicN(const Modulus& m, const uint64_t* base, const uint64_t* exp, size_t expBits, uint64_t* r) {
  using K = Amm<N, 1>;
  constexpr size_t L = K::L;
  alignas(64) uint64_t b[L], acc[L], one[L] = {1};
  ToDigits(base, m.limbs, acc, L);
  K::Run({{b, acc, m.rr.data(), &m}});
  std::copy(b, b + L, acc);
  for (size_t i = expBits - 1; i-- > 0;) {
    K::Run({{acc, acc, acc, &m}});
    if ((exp[i / 64] >> (i % 64)) & 1) K::Run({{acc, acc, b, &m}});
  }
  K::Run({{acc, acc, one, &m}});
  FromDigits(acc, N, r, m.limbs);
  ReduceOnce(r, m.mLimbs.data(), m.limbs);
}

// rr for the radix R = 2^(52 N): R^2 mod m is the Montgomery form of R = 2^(j 2^s), j odd. The form
// of 2^j is 2^j R mod m, made by doubling; each Montgomery squaring then doubles the exponent.
template <size_t N>
void MakeRR(const uint64_t* m, size_t k, Modulus& out) {
  using K = Amm<N, 1>;
  constexpr size_t L = K::L;
  size_t j = 52 * N, squarings = 0;
  while ((j & 1) == 0) {
    j >>= 1;
    ++squarings;
  }
  const size_t bits = BitLength(m, k);
  std::vector<uint64_t> x(k, 0), scratch(k);
  x[(bits - 1) / 64] = uint64_t(1) << ((bits - 1) % 64);
  for (size_t i = bits - 1; i < 52 * N + j; ++i) DoubleMod(x.data(), m, k, scratch.data());
  alignas(64) uint64_t d[L];
  ToDigits(x.data(), k, d, L);
  for (size_t i = 0; i < squarings; ++i) K::Run({{d, d, d, &out}});
  out.rr.assign(d, d + L);
}

bool CpuHasIfma() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & (1u << 27)) == 0) return false;  // OSXSAVE
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0xE6) != 0xE6) return false;  // SSE, AVX, opmask and both halves of the 512-bit state
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 16)) != 0 && (ebx & (1u << 21)) != 0;  // AVX512F, AVX512IFMA
}

#endif

}  // namespace

bool Available() {
#if defined(__x86_64__)
  static const bool available = CpuHasIfma();
  return available;
#else
  return false;
#endif
}

size_t DigitsFor(size_t bits) {
  for (size_t n : kDigitCounts) {
    if (bits + 2 <= 52 * n) return n;
  }
  return 0;
}

bool Prepare(const uint64_t* m, size_t limbs, Modulus& out) {
#if defined(__x86_64__)
  const size_t bits = BitLength(m, limbs);
  if (bits < 2 || (m[0] & 1) == 0) return false;
  const size_t digits = DigitsFor(bits);
  if (digits == 0 || !Available()) return false;
  const size_t lanes = LanesFor(digits);
  Modulus mod;
  mod.digits = digits;
  mod.limbs = limbs;
  mod.mLimbs.assign(m, m + limbs);
  mod.m.resize(lanes);
  ToDigits(m, limbs, mod.m.data(), lanes);
  mod.mShift.assign(lanes, 0);
  std::copy(mod.m.begin(), mod.m.end() - 1, mod.mShift.begin() + 1);
  uint64_t inv = 1;  // m^-1 mod 2^64 by Newton's iteration
  for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
  mod.k0 = (uint64_t(0) - inv) & kMask52;
  switch (digits) {
    case 10: MakeRR<10>(m, limbs, mod); break;
    case 20: MakeRR<20>(m, limbs, mod); break;
    case 30: MakeRR<30>(m, limbs, mod); break;
    case 40: MakeRR<40>(m, limbs, mod); break;
    case 60: MakeRR<60>(m, limbs, mod); break;
    case 80: MakeRR<80>(m, limbs, mod); break;
    default: return false;
  }
  out = std::move(mod);
  return true;
#else
  (void)m;
  (void)limbs;
  (void)out;
  return false;
#endif
}

bool DualPow(const Modulus& m1, const uint64_t* b1, const uint64_t* e1, uint64_t* r1, const Modulus& m2,
             const uint64_t* b2, const uint64_t* e2, uint64_t* r2, size_t expLimbs) {
#if defined(__x86_64__)
  if (m1.digits != m2.digits || m1.digits > kMaxDualDigits || expLimbs == 0 || !Available()) return false;
  switch (m1.digits) {
    case 10: DualPowN<10>(m1, b1, e1, r1, m2, b2, e2, r2, expLimbs); break;
    case 20: DualPowN<20>(m1, b1, e1, r1, m2, b2, e2, r2, expLimbs); break;
    case 30: DualPowN<30>(m1, b1, e1, r1, m2, b2, e2, r2, expLimbs); break;
    case 40: DualPowN<40>(m1, b1, e1, r1, m2, b2, e2, r2, expLimbs); break;
    default: return false;
  }
  return true;
#else
  (void)m1, (void)b1, (void)e1, (void)r1, (void)m2, (void)b2, (void)e2, (void)r2, (void)expLimbs;
  return false;
#endif
}

bool PowPublic(const Modulus& m, const uint64_t* base, const uint64_t* exp, size_t expLimbs, uint64_t* r) {
#if defined(__x86_64__)
  if (!Available()) return false;
  const size_t expBits = BitLength(exp, expLimbs);
  if (expBits == 0) {
    std::fill(r, r + m.limbs, 0);
    r[0] = 1;  // m is above 1
    return true;
  }
  switch (m.digits) {
    case 10: PowPublicN<10>(m, base, exp, expBits, r); break;
    case 20: PowPublicN<20>(m, base, exp, expBits, r); break;
    case 30: PowPublicN<30>(m, base, exp, expBits, r); break;
    case 40: PowPublicN<40>(m, base, exp, expBits, r); break;
    case 60: PowPublicN<60>(m, base, exp, expBits, r); break;
    case 80: PowPublicN<80>(m, base, exp, expBits, r); break;
    default: return false;
  }
  return true;
#else
  (void)m, (void)base, (void)exp, (void)expLimbs, (void)r;
  return false;
#endif
}

}  // namespace selvaro::rsacore::ifma
