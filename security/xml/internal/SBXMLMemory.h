// Memory for large documents: the node pool's big chunks and the decode buffers are asked to
// live on huge pages where the system allows it, since first-touch page faults otherwise cost
// more than parsing itself.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace selvaro::xmlinternal {

// Advises the kernel to back [p, p + n) with huge pages (no effect where unsupported).
void AdviseHugePages(void* p, size_t n);

// Upstream of a document's node pool: chunks of 2 MiB and more come from mmap with huge-page
// advice, smaller ones from the global heap.
std::pmr::memory_resource* LargeChunkResource();

}  // namespace selvaro::xmlinternal
