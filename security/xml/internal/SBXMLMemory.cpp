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
    if (bytes < kHuge) return std::pmr::new_delete_resource()->allocate(bytes, align);
    size_t size = (bytes + kHuge - 1) & ~(kHuge - 1);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    AdviseHugePages(p, size);
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    if (bytes < kHuge) {
      std::pmr::new_delete_resource()->deallocate(p, bytes, align);
      return;
    }
    munmap(p, (bytes + kHuge - 1) & ~(kHuge - 1));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// Chunks start small, so that a document of a few nodes stays small, and double up to 4 MiB.
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 4 * 1024 * 1024;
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
  for (const Chunk& c : fChunks) LargeChunkResource()->deallocate(c.base, c.size, 16);
}

void NodePool::Grow(size_t size) {
  if (!fChunks.empty()) fChunks.back().used = size_t(fCur - fChunks.back().base);
  size_t chunk = fChunks.empty() ? kFirstChunk : std::min(fChunks.back().size * 2, kLargestChunk);
  if (chunk < size) chunk = size;
  fChunks.reserve(fChunks.size() + 1);
  char* base = static_cast<char*>(LargeChunkResource()->allocate(chunk, 16));
  fChunks.push_back(Chunk{base, chunk, 0});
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
  for (const Chunk& c : fChunks) LargeChunkResource()->deallocate(c.base, c.units * sizeof(char16_t), 16);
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
    fChunks.reserve(fChunks.size() + 1);
    auto* base = static_cast<char16_t*>(LargeChunkResource()->allocate(units * sizeof(char16_t), 16));
    fChunks.push_back(Chunk{base, units});
    return base;
  }
  fChunks.reserve(fChunks.size() + 1);
  auto* base = static_cast<char16_t*>(LargeChunkResource()->allocate(fNextChunk * sizeof(char16_t), 16));
  fChunks.push_back(Chunk{base, fNextChunk});
  fCur = base + units;
  fEnd = base + fNextChunk;
  fNextChunk = std::min(fNextChunk * 2, size_t(2) * 1024 * 1024);
  return base;
}

void ReleaseBlock(NodePool* pool, void* block, size_t size) { pool->Release(block, size); }

}  // namespace selvaro::xmlinternal
