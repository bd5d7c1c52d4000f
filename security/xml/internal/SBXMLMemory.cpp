#include "security/xml/internal/SBXMLMemory.h"

#include <sys/mman.h>

#include <cstdint>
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

}  // namespace selvaro::xmlinternal
