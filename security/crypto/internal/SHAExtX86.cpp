// SHA-1 and SHA-256 on the x86 SHA extensions, compiled for that target only and called only
// after the CPU has been asked. Other architectures get stubs that are never selected.
#include "security/crypto/internal/SHAKernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace selvaro::shakernels {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Each flag starts false, so an early return from detection means that no CPU-specific kernel is
// used.
struct CpuFeatures {
  bool sha = false;
  bool avx = false;     // AVX with BMI2, and the OS saves the vector registers
  bool avx512 = false;  // AVX-512 F and VL, and the OS saves the mask and wide registers
};

// Only valid once CPUID has reported OSXSAVE.
uint64_t ReadXCR0() {
  uint32_t lo = 0, hi = 0;
  // An ECX of 0 selects XCR0, and the value comes back split over EDX:EAX. Without OSXSAVE the
  // instruction raises an invalid-opcode fault.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

CpuFeatures DetectFeatures() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  // Bit 27 is OSXSAVE and bit 28 is AVX. The short-circuit order matters, as xgetbv may run only
  // after bit 27 has been seen. Mask 6 asks for both the XMM and the YMM state.
  const bool osAvx = (ecx & (1u << 27)) != 0 && (ecx & (1u << 28)) != 0 && (ReadXCR0() & 6) == 6;
  // __cpuid_count does not check that a leaf exists, so leaf 7 is confirmed here first.
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  // This overwrites all four registers, which is why the leaf 1 bits were turned into bools
  // beforehand.
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  // The SHA kernels also use byte shuffles, blends and lane extracts, so the SHA bit alone is not
  // enough.
  f.sha = ssse3 && sse41 && (ebx & (1u << 29)) != 0;
  f.avx = osAvx && ssse3 && (ebx & (1u << 8)) != 0;
  // 0xE6 is the 0x06 from above plus 0xE0, the mask and wide register state. Testing f.avx first
  // guarantees that OSXSAVE was reported before XCR0 is read again.
  f.avx512 = f.avx && (ReadXCR0() & 0xE6) == 0xE6 && (ebx & (1u << 16)) != 0 && (ebx & (1u << 31)) != 0;
  return f;
}

const CpuFeatures& Features() {
  static const CpuFeatures features = DetectFeatures();
  return features;
}

}  // namespace

bool HasSHAExtensions() { return Features().sha; }
bool HasAVX() { return Features().avx; }
bool HasAVX512() { return Features().avx512; }

// Lets the compiler emit these instructions in the marked functions alone, so the rest of the file
// still runs on CPUs without them.
#define SHA_TARGET [[gnu::target("sha,sse4.1,ssse3")]]

SHA_TARGET void SHA256BlocksSHAExt(uint32_t state[8], const uint8_t* data, size_t blocks) {
  // The aligned load in SHA256_GROUP requires 16-byte alignment and may fault without it.
  alignas(16) static constexpr uint32_t K[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  // Reverses the bytes within each 32-bit lane: message bytes 01 02 03 04 become the word
  // 0x01020304.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // The instructions want the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // CDAB
  // The labels name lanes from the highest down. 0xB1 swaps neighbours, so DCBA becomes CDAB; 0x1B
  // reverses all four, so HGFE becomes EFGH.
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // EFGH
  // Joins the low half of tmp (AB) to the high half of state1 (EF). It must come before the next
  // line, which overwrites EF.
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  // With zero blocks the closing shuffles undo the opening ones and the state is stored back
  // unchanged.
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i saveAbef = state0;
    const __m128i saveCdgh = state1;
    __m128i w[16];
// Four rounds. Each sha256rnds2 does two, taking its words from the low half of msg, so 0x0E moves
// the upper pair down for the second. The old ABEF serves as the next CDGH, which is why the two
// variables swap roles and are back in place after the pair.
#define SHA256_GROUP(g)                                                                          \
  do {                                                                                           \
    __m128i msg = _mm_add_epi32(w[g], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * (g)))); \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                         \
    state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));                \
  } while (0)
// Computes the next four schedule words. For g = 4 these are words 16 to 19: msg1 combines words 0
// to 4, alignr picks words 9 to 12, and msg2 adds the part from words 14 and 15 and then from the
// new 16 and 17.
#define SHA256_SCHEDULE(g)                                                       \
  w[g] = _mm_sha256msg2_epu32(                                                   \
      _mm_add_epi32(_mm_sha256msg1_epu32(w[(g) - 4], w[(g) - 3]),                \
                    _mm_alignr_epi8(w[(g) - 1], w[(g) - 2], 4)),                 \
      w[(g) - 1])
    for (int g = 0; g < 4; ++g)
      w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
    SHA256_GROUP(0);
    SHA256_GROUP(1);
    SHA256_GROUP(2);
    SHA256_GROUP(3);
    // From here each group needs its words computed first, and each schedule step needs the four
    // vectors before it.
    SHA256_SCHEDULE(4); SHA256_GROUP(4);
    SHA256_SCHEDULE(5); SHA256_GROUP(5);
    SHA256_SCHEDULE(6); SHA256_GROUP(6);
    SHA256_SCHEDULE(7); SHA256_GROUP(7);
    SHA256_SCHEDULE(8); SHA256_GROUP(8);
    SHA256_SCHEDULE(9); SHA256_GROUP(9);
    SHA256_SCHEDULE(10); SHA256_GROUP(10);
    SHA256_SCHEDULE(11); SHA256_GROUP(11);
    SHA256_SCHEDULE(12); SHA256_GROUP(12);
    SHA256_SCHEDULE(13); SHA256_GROUP(13);
    SHA256_SCHEDULE(14); SHA256_GROUP(14);
    SHA256_SCHEDULE(15); SHA256_GROUP(15);
#undef SHA256_GROUP
#undef SHA256_SCHEDULE
    state0 = _mm_add_epi32(state0, saveAbef);
    state1 = _mm_add_epi32(state1, saveCdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  // Both this line and the next need DCHG, so state0 is built before state1 is overwritten.
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

SHA_TARGET void SHA1BlocksSHAExt(uint32_t state[5], const uint8_t* data, size_t blocks) {
  // Reverses all 16 bytes, not each word, because the SHA-1 instructions take the earliest word
  // from the highest lane.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E sits in the top lane with zeros below, so adding w[0] changes only the first word.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i saveAbcd = abcd;
    const __m128i saveE = e0;
    __m128i w[20];
    __m128i e1;
    for (int g = 0; g < 4; ++g)
      w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
    // Group 0 adds E to the first words; every later group derives E from the state four
    // rounds back (sha1nexte).
    e0 = _mm_add_epi32(e0, w[0]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
// msg1 and the xor gather the words 16, 14 and 8 back; msg2 adds the word 3 back and rotates by 1.
// It also covers the fourth new word, which depends on the first one of the same vector.
#define SHA1_SCHEDULE(g) \
  w[g] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[(g) - 4], w[(g) - 3]), w[(g) - 2]), w[(g) - 1])
// e1 is the state from before the previous group. Its A, rotated by 30, is the E due now, and
// sha1nexte adds it to the top word of w[g].
#define SHA1_GROUP(g, f)                       \
  do {                                         \
    __m128i e = _mm_sha1nexte_epu32(e1, w[g]); \
    e1 = abcd;                                 \
    abcd = _mm_sha1rnds4_epu32(abcd, e, f);    \
  } while (0)
    SHA1_GROUP(1, 0);
    SHA1_GROUP(2, 0);
    SHA1_GROUP(3, 0);
    SHA1_SCHEDULE(4); SHA1_GROUP(4, 0);
    // The selector chooses the round function and constant and changes every 20 rounds, or five
    // groups: group 5 starts at round 20. It must be a compile-time constant, so the groups are
    // written out.
    SHA1_SCHEDULE(5); SHA1_GROUP(5, 1);
    SHA1_SCHEDULE(6); SHA1_GROUP(6, 1);
    SHA1_SCHEDULE(7); SHA1_GROUP(7, 1);
    SHA1_SCHEDULE(8); SHA1_GROUP(8, 1);
    SHA1_SCHEDULE(9); SHA1_GROUP(9, 1);
    SHA1_SCHEDULE(10); SHA1_GROUP(10, 2);
    SHA1_SCHEDULE(11); SHA1_GROUP(11, 2);
    SHA1_SCHEDULE(12); SHA1_GROUP(12, 2);
    SHA1_SCHEDULE(13); SHA1_GROUP(13, 2);
    SHA1_SCHEDULE(14); SHA1_GROUP(14, 2);
    SHA1_SCHEDULE(15); SHA1_GROUP(15, 3);
    SHA1_SCHEDULE(16); SHA1_GROUP(16, 3);
    SHA1_SCHEDULE(17); SHA1_GROUP(17, 3);
    SHA1_SCHEDULE(18); SHA1_GROUP(18, 3);
    SHA1_SCHEDULE(19); SHA1_GROUP(19, 3);
#undef SHA1_SCHEDULE
#undef SHA1_GROUP
    // Derives the final E and adds the saved one in one step. The lower lanes come from saveE and
    // stay zero, as the next block's first addition expects.
    e0 = _mm_sha1nexte_epu32(e1, saveE);
    abcd = _mm_add_epi32(abcd, saveAbcd);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#else  // not x86

// Constant false keeps dispatch on the portable kernels; the empty bodies below would leave the
// state unchanged.
bool HasSHAExtensions() { return false; }
bool HasAVX() { return false; }
bool HasAVX512() { return false; }
void SHA1BlocksSHAExt(uint32_t*, const uint8_t*, size_t) {}
void SHA256BlocksSHAExt(uint32_t*, const uint8_t*, size_t) {}

#endif

}  // namespace selvaro::shakernels
