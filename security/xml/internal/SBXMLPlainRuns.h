// Long runs of plain text in an input read whole: found a piece at a time while the input is read
// (the piece just read is still in the cache), so that the direct road can take a long text as it
// stands without reading its bytes again. A plain byte is printable ASCII other than "<", "&" and
// "]", a tab or a line feed: text of such bytes alone decodes to a unit per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace selvaro::xmlinternal {

// Text runs from this many bytes on may be held where they stand in a kept input.
inline constexpr size_t kHeldTextBytes = 4096;

// The first byte at or after q that is not plain (end when none).
const uint8_t* PlainRunEnd(const uint8_t* q, const uint8_t* end);

class PlainRunIndex {
 public:
  // The bytes [scanned, to) of the input at base have been read: runs of at least kHeldTextBytes
  // plain bytes among them are noted. Pieces come in order.
  void Scan(const uint8_t* base, size_t to);
  // The input ends at the last piece scanned.
  void Finish();
  // Where the plain run holding pos ends, when it is a noted run (at least kHeldTextBytes long);
  // 0 otherwise. Positions asked for never go back.
  size_t RunEndAt(size_t pos) {
    while (fCursor < fRuns.size() && fRuns[fCursor].second <= pos) ++fCursor;
    return fCursor < fRuns.size() && fRuns[fCursor].first <= pos ? fRuns[fCursor].second : 0;
  }
  bool Empty() const { return fRuns.empty(); }

 private:
  void Note(size_t from, size_t to) {
    if (to - from >= kHeldTextBytes) fRuns.emplace_back(from, to);
  }
  // [first, second) of each run, in order.
  std::vector<std::pair<size_t, size_t>> fRuns;
  size_t fScanned = 0;
  // Where the run that reaches the end of what was scanned begins.
  size_t fRunStart = 0;
  size_t fCursor = 0;
};

}  // namespace selvaro::xmlinternal
