#include "security/xml/internal/SBXMLMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

namespace selvaro::xmlinternal {

namespace {
// Chunks start small, so that a document of a few nodes stays small, and double up to this
// size, so that little of the last one is left unused; a large load starts at it.
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = ChunkReserve::kChunk;

// Fresh zeroed memory straight from the system, page-aligned; none when it has none to give.
void* MapChunk(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Chunks of the largest size come straight from mmap (and go straight back), on huge pages when
// asked (see UsesHugePages); smaller ones from the heap.
void* AllocateChunk(size_t bytes, bool huge = false) {
  if (bytes < kLargestChunk) return ::operator new(bytes, std::align_val_t(NodePool::kGranule));
  void* p = MapChunk(bytes);
  if (!p) throw std::bad_alloc();
  // Only advice: where the system has no huge page to give, or none at all, 4 KB pages serve.
  if (huge) madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void FreeChunk(void* p, size_t bytes) {
  if (bytes < kLargestChunk) ::operator delete(p, std::align_val_t(NodePool::kGranule));
  else munmap(p, bytes);
}

// Chunks this large (all page-aligned) have their pages brought in ahead of use.
bool BringsPagesAhead(size_t bytes) { return bytes >= 64 * 1024; }

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
constexpr size_t kPageSize = 4096;
constexpr size_t kAheadWindow = 256 * 1024;
// Pages a helper brings in with one call: between two, it looks whether it should stop.
constexpr size_t kHelperSlice = 512 * 1024;

template <class T>
T* PageDown(T* p) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kPageSize - 1));
}
template <class T>
T* PageUp(T* p) {
  return PageDown(reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + kPageSize - 1));
}
}  // namespace

std::shared_ptr<uint8_t[]> NewInputBlock(size_t bytes) {
  if (bytes < kLargestChunk) return std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
  void* p = MapChunk(bytes);
  if (!p) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);
  return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(p), [bytes](uint8_t* q) { munmap(q, bytes); });
}

void BringInForWrite(void* block, size_t bytes) {
  if (!BringsPagesAhead(bytes)) return;
  char* const from = PageUp(static_cast<char*>(block));
  char* const to = PageDown(static_cast<char*>(block) + bytes);
  if (to > from) madvise(from, size_t(to - from), MADV_POPULATE_WRITE);
}

void PagesAhead::Bring(const char* upTo) {
  // fReady stays page-aligned: it starts at a chunk's base (chunks are page-aligned) and moves to
  // page boundaries.
  const char* to = upTo + kAheadWindow;
  if (to > fEnd) to = fEnd;
  to = PageUp(to);
  if (to > fEnd) to = fEnd;
  // Where the system cannot do it, the pages come in one fault at a time.
  if (madvise(fReady, size_t(to - fReady), MADV_POPULATE_WRITE) != 0) {
    fReady = fEnd;
    return;
  }
  fReady = const_cast<char*>(to);
}

ChunkReserve::ChunkReserve(char* input, size_t inputBytes)
    : fInput(input), fInputEnd(input + inputBytes), fInputLow(fInputEnd), fReaderAt(input) {
  fInputLeft = fInput == nullptr;
  try {
    fWorker = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread: the pools make every chunk themselves, and the reader brings in all its input.
    fInputLeft = true;
  }
}

void ChunkReserve::Reading(char* at, size_t bytes) {
  char* const to = at + bytes;
  fReaderAt.store(to, std::memory_order_relaxed);
  char* const helped = fInputLow.load(std::memory_order_relaxed);
  if (helped > at) BringInForWrite(at, size_t(std::min(to, helped) - at));
}

void ChunkReserve::InputRead() {
  fReaderAt.store(fInputEnd, std::memory_order_relaxed);
  std::unique_lock<std::mutex> hold(fLock);
  fWake.wait(hold, [this] { return fInputLeft; });
}

void ChunkReserve::BringInInput() {
  char* low = fInputEnd;
  while (!fStop.load(std::memory_order_relaxed)) {
    // Whole pages only: the block's partial first page is the reader's.
    char* const floor = std::max(fReaderAt.load(std::memory_order_relaxed), fInput);
    char* next = low - std::min(kHelperSlice, size_t(low - fInput));
    if (next < floor) next = floor;
    next = PageUp(next);
    if (next >= low) break;
    madvise(next, size_t(low - next), MADV_POPULATE_WRITE);
    low = next;
    fInputLow.store(low, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> hold(fLock);
  fInputLeft = true;
  fWake.notify_all();
}

ChunkReserve::~ChunkReserve() {
  {
    std::lock_guard<std::mutex> hold(fLock);
    fStop.store(true, std::memory_order_relaxed);
  }
  fWake.notify_all();
  if (fWorker.joinable()) fWorker.join();
  for (void* chunk : fReady) munmap(chunk, kChunk);
}

void* ChunkReserve::Take() {
  std::lock_guard<std::mutex> hold(fLock);
  if (fReady.empty()) return nullptr;
  void* chunk = fReady.front();
  fReady.erase(fReady.begin());
  fWake.notify_all();
  return chunk;
}

void ChunkReserve::Run() {
  // Enough ahead for the parse not to wait, little enough to waste when the load ends.
  constexpr size_t kDepth = 2;
  if (fInput) BringInInput();
  std::unique_lock<std::mutex> hold(fLock);
  fReady.reserve(kDepth);
  while (!fStop) {
    if (fReady.size() >= kDepth) {
      fWake.wait(hold);
      continue;
    }
    hold.unlock();
    auto* chunk = static_cast<char*>(MapChunk(kChunk));
    if (!chunk) return;
    // A slice at a time, so that the end of the load never waits long for the last; where the
    // system cannot, the pages fault in as they are used.
    for (size_t at = 0; at < kChunk && !fStop.load(std::memory_order_relaxed); at += kHelperSlice)
      madvise(chunk + at, std::min(kHelperSlice, kChunk - at), MADV_POPULATE_WRITE);
    hold.lock();
    fReady.push_back(chunk);
  }
}

namespace {
// A new chunk of a pool: from the reserve when it has one of that size ready (its pages present),
// else made here (on huge pages when asked) and brought in a window at a time as it is used,
// when large enough.
char* NewChunk(size_t bytes, ChunkReserve* reserve, bool huge, PagesAhead& ahead) {
  char* base = reserve && bytes == ChunkReserve::kChunk ? static_cast<char*>(reserve->Take()) : nullptr;
  const bool present = base != nullptr;
  if (!base) base = static_cast<char*>(AllocateChunk(bytes, huge));
  ahead.Start(base, base + bytes, !present && BringsPagesAhead(bytes));
  return base;
}
}  // namespace

NodePool::~NodePool() {
  for (const Chunk& c : fChunks) FreeChunk(c.base, c.size);
}

void NodePool::ExpectInput(size_t bytes) {
  if (bytes >= kLargeInput) fLarge = true;
}

void NodePool::Grow() {
  if (!fChunks.empty()) fChunks.back().used = size_t(fCur - fChunks.back().base);
  const size_t chunk = fLarge ? kLargestChunk : fChunks.empty() ? kFirstChunk : std::min(fChunks.back().size * 2, kLargestChunk);
  if (fChunks.size() == fChunks.capacity()) fChunks.reserve(fChunks.size() * 2 + 8);
  char* base = NewChunk(chunk, fReserve, fHuge, fAhead);
  fChunks.push_back(Chunk{base, chunk, 0});
  fEnd = base + chunk;
  OpenGranule(base);
}

void NodePool::MarkUnused(char* at, size_t size) {
  const uint64_t zero = 0, length = size;
  std::memcpy(at, &zero, 8);
  std::memcpy(at + 8, &length, 8);
}

void NodePool::OpenGranule(char* at) {
  fAhead.Need(at + sizeof(void*));
  std::memcpy(at, &fOwner, sizeof fOwner);
  fCur = at + sizeof(void*);
}

void NodePool::NextGranule() {
  char* next = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(fCur) | (kGranule - 1)) + 1);
  // What is left of this granule reads as a released block where it can hold the mark; a
  // shorter rest is skipped by the walk.
  const size_t left = size_t(next - fCur);
  if (fWalkable && left >= 2 * sizeof(uint64_t)) MarkUnused(fCur, left);
  if (next >= fEnd) fCur = fEnd;
  else OpenGranule(next);
}

void* NodePool::AllocateElsewhere(size_t size) {
  const size_t slot = size / 8;
  if (slot < 64 && !fFree[slot].empty()) {
    void* p = fFree[slot].back();
    fFree[slot].pop_back();
    if (fFree[slot].empty()) fFreeSizes &= ~(uint64_t(1) << slot);
    return p;
  }
  // Within the current granule, else the next one, else a new chunk. fCur is never at a
  // granule's start: an open granule's owner word lies before it.
  if (fCur != fEnd && kGranule - (reinterpret_cast<uintptr_t>(fCur) & (kGranule - 1)) < size) NextGranule();
  if (fCur == fEnd) Grow();
  void* p = fCur;
  fCur += size;
  if ((reinterpret_cast<uintptr_t>(fCur) & (kGranule - 1)) == 0 && fCur != fEnd) OpenGranule(fCur);
  else fAhead.Need(fCur);
  return p;
}

void NodePool::Release(void* block, size_t size) {
  if (fWalkable) MarkUnused(static_cast<char*>(block), size);
  const size_t slot = size / 8;
  if (slot < 64) {
    fFree[slot].push_back(block);
    fFreeSizes |= uint64_t(1) << slot;
  }
}

TextArena::~TextArena() {
  for (const Chunk& c : fChunks) FreeChunk(c.base, c.units * sizeof(char16_t));
}

void TextArena::ExpectInput(size_t bytes) {
  if (bytes >= kLargeInput) fNextChunk = kLargestChunk / sizeof(char16_t);
}

char16_t* TextArena::AllocateInNewChunk(size_t units) {
  // Room in the list first, so that a chunk once made is always listed (and freed).
  if (fChunks.size() == fChunks.capacity()) fChunks.reserve(fChunks.size() * 2 + 8);
  // A block larger than a quarter of the next chunk gets a chunk of its own, so that the end
  // of the current one is not wasted on it.
  if (units > fNextChunk / 4) {
    auto* base = static_cast<char16_t*>(AllocateChunk(units * sizeof(char16_t)));
    fChunks.push_back(Chunk{base, units});
    return base;
  }
  auto* base = reinterpret_cast<char16_t*>(NewChunk(fNextChunk * sizeof(char16_t), fReserve, fHuge, fAhead));
  fChunks.push_back(Chunk{base, fNextChunk});
  fCur = base + units;
  fEnd = base + fNextChunk;
  fAhead.Need(fCur);
  fNextChunk = std::min(fNextChunk * 2, kLargestChunk / sizeof(char16_t));
  return base;
}

}  // namespace selvaro::xmlinternal
