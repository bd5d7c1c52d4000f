#include "security/xml/internal/SBXMLMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace selvaro::xmlinternal {

namespace {
constexpr size_t kHuge = size_t(2) << 20;

class LargeChunks final : public std::pmr::memory_resource {
 protected:
  void* do_allocate(size_t bytes, size_t align) override {
    if (bytes < kHuge) return std::pmr::new_delete_resource()->allocate(bytes, align < 16 ? align : 16);
    size_t size = (bytes + kHuge - 1) & ~(kHuge - 1);
    if (align < kHuge) {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return p;
    }
    // Aligned to a huge page and advised to live on huge pages: map one more, cut off the ends.
    void* raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
    if (aligned > start) munmap(raw, aligned - start);
    if (aligned + size < start + size + kHuge) munmap(reinterpret_cast<void*>(aligned + size), start + kHuge - aligned);
    AdviseHugePages(reinterpret_cast<void*>(aligned), size);
    return reinterpret_cast<void*>(aligned);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    if (bytes < kHuge) {
      std::pmr::new_delete_resource()->deallocate(p, bytes, align < 16 ? align : 16);
      return;
    }
    munmap(p, (bytes + kHuge - 1) & ~(kHuge - 1));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// Chunks start small, so that a document of a few nodes stays small, and double up to one huge
// page, so that little of the last one is left unused. Once a pool holds this much, its chunks
// live on huge pages: far fewer page faults, for at most one partly used huge page.
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = kHuge;
constexpr size_t kHugePagesFrom = 8 * kHuge;
// An input this large makes pools larger than that threshold anyway.
constexpr size_t kLargeInput = kHuge;
}  // namespace

void AdviseHugePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  auto start = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

std::pmr::memory_resource* LargeChunkResource() {
  static LargeChunks resource;
  return &resource;
}

NodePool::~NodePool() {
  for (const Chunk& c : fChunks) LargeChunkResource()->deallocate(c.base, c.size, c.align);
}

void NodePool::ExpectInput(size_t bytes) {
  if (bytes >= kLargeInput) fTotal = std::max(fTotal, kHugePagesFrom);
}

void NodePool::Grow(size_t size) {
  if (!fChunks.empty()) fChunks.back().used = size_t(fCur - fChunks.back().base);
  size_t chunk = fTotal >= kHugePagesFrom ? kLargestChunk
                : fChunks.empty()         ? kFirstChunk
                                          : std::min(fChunks.back().size * 2, kLargestChunk);
  if (chunk < size) chunk = size;
  if (fChunks.size() == fChunks.capacity()) fChunks.reserve(fChunks.size() * 2 + 8);
  const size_t align = (chunk >= kHuge && fTotal >= kHugePagesFrom) ? kHuge : 16;
  char* base = static_cast<char*>(LargeChunkResource()->allocate(chunk, align));
  fChunks.push_back(Chunk{base, chunk, 0, align});
  fTotal += chunk;
  fCur = base;
  fEnd = base + chunk;
}

void* NodePool::Allocate(size_t size) {
  const size_t slot = size / 8;
  if (slot < 64 && !fFree[slot].empty()) {
    void* p = fFree[slot].back();
    fFree[slot].pop_back();
    return p;
  }
  if (size_t(fEnd - fCur) < size) Grow(size);
  void* p = fCur;
  fCur += size;
  return p;
}

void NodePool::Release(void* block, size_t size) {
  if (fWalkable) {
    const uint64_t zero = 0, length = size;
    std::memcpy(block, &zero, 8);
    std::memcpy(static_cast<char*>(block) + 8, &length, 8);
  }
  const size_t slot = size / 8;
  if (slot < 64) fFree[slot].push_back(block);
}

TextArena::~TextArena() {
  for (const Chunk& c : fChunks) LargeChunkResource()->deallocate(c.base, c.units * sizeof(char16_t), c.align);
}

void TextArena::ExpectInput(size_t bytes) {
  if (bytes >= kLargeInput) {
    fTotal = std::max(fTotal, kHugePagesFrom);
    fNextChunk = kHuge / sizeof(char16_t);
  }
}

char16_t* TextArena::Allocate(size_t units) {
  if (size_t(fEnd - fCur) >= units) {
    char16_t* p = fCur;
    fCur += units;
    return p;
  }
  // A block larger than a quarter of the next chunk gets a chunk of its own, so that the end
  // of the current one is not wasted on it.
  if (units > fNextChunk / 4) {
    if (fChunks.size() == fChunks.capacity()) fChunks.reserve(fChunks.size() * 2 + 8);
    auto* base = static_cast<char16_t*>(LargeChunkResource()->allocate(units * sizeof(char16_t), 16));
    fChunks.push_back(Chunk{base, units, 16});
    return base;
  }
  if (fChunks.size() == fChunks.capacity()) fChunks.reserve(fChunks.size() * 2 + 8);
  const size_t bytes = fNextChunk * sizeof(char16_t);
  const size_t align = (bytes >= kHuge && fTotal >= kHugePagesFrom) ? kHuge : 16;
  auto* base = static_cast<char16_t*>(LargeChunkResource()->allocate(bytes, align));
  fChunks.push_back(Chunk{base, fNextChunk, align});
  fTotal += bytes;
  fCur = base + units;
  fEnd = base + fNextChunk;
  fNextChunk = std::min(fNextChunk * 2, kHuge / sizeof(char16_t));
  return base;
}

void ReleaseBlock(NodePool* pool, void* block, size_t size) { pool->Release(block, size); }

}  // namespace selvaro::xmlinternal
