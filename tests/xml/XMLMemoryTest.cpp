// The node pool: blocks never cross a granule, every block names its pool's owner, and a walk
// visits exactly the blocks in use, in the order they were handed out. The reserve of a large
// load hands out whole chunks, each once.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "security/xml/internal/SBXMLMemory.h"

namespace selvaro::xmlinternal {
namespace {

// A block as the walk sees it: a non-zero first word (a node's vtable pointer) and its size.
void Mark(void* block, size_t size) {
  const uint64_t words[2] = {0xABCDu, size};
  std::memcpy(block, words, sizeof words);
}

size_t SizeOf(const void* block) {
  uint64_t words[2];
  std::memcpy(words, block, sizeof words);
  return size_t(words[1]);
}

std::vector<void*> Walk(NodePool& pool) {
  std::vector<void*> seen;
  pool.ForEachInUse([&](void* block) {
    seen.push_back(block);
    return SizeOf(block);
  });
  return seen;
}

struct Pattern {
  const char* what;
  std::vector<size_t> sizes;  // taken in turn
  size_t count;
  bool large;  // a large load is expected: chunks of the largest size from the start
  bool reserve = false;  // and those chunks come from a reserve when it has them ready
};

TEST(XMLNodePool, BlocksStayInOneGranuleAndNameTheirOwner) {
  const Pattern patterns[] = {
      // 56-byte blocks fill a granule's 4088 bytes after its owner word exactly.
      {"blocks ending on a granule's end", {56}, 20000, false},
      {"one size", {48}, 30000, false},
      {"mixed sizes", {48, 96, 104, 488, 56, 16, 112}, 30000, false},
      {"mixed sizes in large chunks", {48, 96, 104, 488, 56, 16, 112}, 60000, true},
      {"mixed sizes in reserved chunks", {48, 96, 104, 488, 56, 16, 112}, 90000, true, true},
      // Eight 504-byte blocks and a 48-byte one leave eight bytes of a granule, too few to mark.
      {"rests of eight bytes", {504, 504, 504, 504, 504, 504, 504, 504, 48, 16}, 3000, false},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.what);
    int owner = 0;
    ChunkReserve reserve;
    NodePool pool(true, &owner);
    if (p.large) pool.ExpectInput(size_t(64) << 20);
    if (p.reserve) pool.UseReserve(&reserve);
    std::vector<void*> blocks;
    for (size_t i = 0; i < p.count; ++i) {
      const size_t size = p.sizes[i % p.sizes.size()];
      void* b = pool.Allocate(size);
      Mark(b, size);
      blocks.push_back(b);
      const auto at = reinterpret_cast<uintptr_t>(b);
      ASSERT_EQ(at / NodePool::kGranule, (at + size - 1) / NodePool::kGranule) << "block " << i << " crosses";
      ASSERT_NE(at % NodePool::kGranule, 0u) << "block " << i << " on an owner word";
      ASSERT_EQ(NodePool::OwnerOf(b), &owner);
    }
    // Nothing overlaps, and owner words were not overwritten by later blocks.
    std::vector<void*> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
      ASSERT_LE(static_cast<char*>(sorted[i - 1]) + SizeOf(sorted[i - 1]), static_cast<char*>(sorted[i]));
    for (void* b : blocks) ASSERT_EQ(NodePool::OwnerOf(b), &owner);
    EXPECT_EQ(Walk(pool), blocks);

    // Released blocks are skipped by the walk and handed out again for their size.
    std::vector<void*> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i % 3 == 1) pool.Release(blocks[i], SizeOf(blocks[i]));
      else kept.push_back(blocks[i]);
    }
    EXPECT_EQ(Walk(pool), kept);
    const size_t size = SizeOf(blocks[1]);
    void* again = pool.Allocate(size);
    EXPECT_TRUE(std::find(blocks.begin(), blocks.end(), again) != blocks.end());
    Mark(again, size);
    EXPECT_EQ(NodePool::OwnerOf(again), &owner);
  }
}

TEST(XMLChunkReserve, HandsOutWholeChunksEachOnce) {
  ChunkReserve reserve;
  std::vector<char*> chunks;
  // The helper thread makes them; twenty seconds is far more than it needs.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (chunks.size() < 5 && std::chrono::steady_clock::now() < giveUp) {
    if (void* c = reserve.Take()) chunks.push_back(static_cast<char*>(c));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(chunks.size(), 5u);
  std::vector<char*> sorted = chunks;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_GE(sorted[i], sorted[i - 1] + ChunkReserve::kChunk);
  for (char* c : chunks) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % NodePool::kGranule, 0u);
    // Fresh memory, all of it writable.
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[ChunkReserve::kChunk - 1], 0);
    std::memset(c, 0x5A, ChunkReserve::kChunk);
    munmap(c, ChunkReserve::kChunk);
  }
}

}  // namespace
}  // namespace selvaro::xmlinternal
