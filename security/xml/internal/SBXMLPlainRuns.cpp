#include "security/xml/internal/SBXMLPlainRuns.h"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace selvaro::xmlinternal {

namespace {

inline bool Plain(uint8_t b) { return (b >= 0x20 && b < 0x80 && b != '<' && b != '&' && b != ']') || b == '\t' || b == '\n'; }

#if defined(__SSE2__)
// A mask with a bit set for each of the sixteen bytes at q that is not plain.
inline unsigned NotPlainMask(const uint8_t* q) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  // Signed: bytes from 0x80 on are below zero.
  const __m128i printable = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F));
  const __m128i ok = _mm_or_si128(printable, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
  const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
  return unsigned(_mm_movemask_epi8(_mm_andnot_si128(stop, ok))) ^ 0xFFFFu;
}
#endif

}  // namespace

const uint8_t* PlainRunEnd(const uint8_t* q, const uint8_t* end) {
#if defined(__SSE2__)
  while (end - q >= 16) {
    if (const unsigned mask = NotPlainMask(q)) return q + __builtin_ctz(mask);
    q += 16;
  }
#endif
  while (q < end && Plain(*q)) ++q;
  return q;
}

void PlainRunIndex::Scan(const uint8_t* base, size_t to) {
  // Blocks of 64 bytes: one that is all plain extends the run; in one that is not, only its last
  // byte that is not plain matters (the run after it begins there). A run is measured once it ends.
  size_t at = fScanned;
  while (at < to) {
    const size_t n = std::min<size_t>(64, to - at);
    const uint8_t* q = base + at;
    size_t last = SIZE_MAX;  // the last byte of the block that is not plain
#if defined(__SSE2__)
    if (n == 64) {
      const uint64_t mask = uint64_t(NotPlainMask(q)) | uint64_t(NotPlainMask(q + 16)) << 16 |
                            uint64_t(NotPlainMask(q + 32)) << 32 | uint64_t(NotPlainMask(q + 48)) << 48;
      if (mask) {
        const size_t first = size_t(__builtin_ctzll(mask));
        last = size_t(63 - __builtin_clzll(mask));
        Note(fRunStart, at + first);
      }
    } else
#endif
    {
      for (size_t i = 0; i < n; ++i)
        if (!Plain(q[i])) {
          if (last == SIZE_MAX) Note(fRunStart, at + i);
          last = i;
        }
    }
    if (last != SIZE_MAX) fRunStart = at + last + 1;
    at += n;
  }
  fScanned = to;
}

void PlainRunIndex::Finish() {
  if (fScanned > fRunStart) Note(fRunStart, fScanned);
  fRunStart = fScanned;
}

}  // namespace selvaro::xmlinternal
