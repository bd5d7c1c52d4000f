// Memory of a document's nodes and loaded text: pools of chunks, released with the document.
#pragma once

#include <memory>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace selvaro::xmlinternal {

// Makes the pages of a large block about to be written present in one call (a block read whole
// from a file); small blocks and systems that cannot are left to take their faults.
void BringInForWrite(void* block, size_t bytes);
// A block of bytes to read an input into (not filled), on huge pages when it is large: a large
// input is then brought in with few faults.
std::shared_ptr<uint8_t[]> NewInputBlock(size_t bytes);

// The pages of a chunk made present a window at a time just ahead of its use: one call brings in
// many pages where touching them would take a fault each. Small chunks are left alone.
class PagesAhead {
 public:
  // A new chunk [base, end), brought in as it is used when `ahead` (else left to its faults).
  void Start(void* base, void* end, bool ahead) {
    fReady = static_cast<char*>(ahead ? base : end);
    fEnd = static_cast<char*>(end);
  }
  // Memory up to `upTo` is about to be used.
  void Need(const void* upTo) {
    if (static_cast<const char*>(upTo) > fReady) Bring(static_cast<const char*>(upTo));
  }

 private:
  void Bring(const char* upTo);
  char* fReady = nullptr;
  char* fEnd = nullptr;
};

// A load of at least this many bytes of input is large: its pools take chunks of the largest
// size from the start.
inline constexpr size_t kLargeInput = 512 * 1024;
// From this many bytes on, those chunks are also brought in beside the parse (ChunkReserve).
inline constexpr size_t kReservedInput = size_t(2) << 20;

// Whether a load of this many bytes puts its busy pools' chunks on huge pages: a large load with
// no helper beside it, where the kernel's work of providing 4 KB pages one by one weighs most
// (a 1 MB round trip took about a tenth less time). Larger loads have the helper do that work
// beside the parse; there huge pages gained nothing, and after other large processes had run
// they made loads slower (the kernel compacting memory to find them). Only a few are asked for,
// so that a pool's last chunk, resident whole once touched, costs little.
inline bool UsesHugePages(size_t inputBytes) { return inputBytes >= kLargeInput && inputBytes < kReservedInput; }

// Chunks of the largest size whose pages a helper thread brings in while a large load runs, so
// that the kernel's work of providing fresh memory goes on beside the parse instead of inside
// it. A few chunks wait ready at most; those never taken go back when the reserve ends (with the
// load). Where no thread can be started, or none is ready, the pools make their chunks as before.
//
// A block the load's input is about to be read into can come first: the helper brings in its
// pages from the end backwards while the reader, going forwards, brings in what it reaches before
// the helper (Reading), so that the two meet in the middle.
class ChunkReserve {
 public:
  static constexpr size_t kChunk = size_t(2) << 20;
  explicit ChunkReserve(char* input = nullptr, size_t inputBytes = 0);
  ~ChunkReserve();
  ChunkReserve(const ChunkReserve&) = delete;
  ChunkReserve& operator=(const ChunkReserve&) = delete;
  // A chunk of kChunk bytes with its pages present (freed with munmap), or none when none is ready.
  void* Take();
  // The reader is about to fill [at, at + bytes) of the input block: the part the helper has not
  // brought in yet, the reader brings in now.
  void Reading(char* at, size_t bytes);
  // The reader is done with the input block; returns once the helper has left it.
  void InputRead();

 private:
  void Run();
  void BringInInput();
  std::mutex fLock;
  std::condition_variable fWake;
  std::vector<void*> fReady;
  // Also read without the lock, between slices of a chunk.
  std::atomic<bool> fStop{false};
  // The input block; the helper has brought in [fInputLow, fInputEnd), the reader is past
  // fReaderAt. fInputLeft: the helper is done with the block (under the lock).
  char* const fInput;
  char* const fInputEnd;
  std::atomic<char*> fInputLow;
  std::atomic<char*> fReaderAt;
  bool fInputLeft = false;
  std::thread fWorker;
};

// Blocks of one document's nodes (sizes in 8-byte steps, below 512 bytes), handed out from
// growing chunks; a released block goes to a free list for the next node of its size. A walkable
// pool can visit every block in use: a released block is marked by a zero first word (a node's
// first word, its vtable pointer, never is) and keeps its size in the next one.
//
// Chunks are made of granules of kGranule bytes at addresses that are multiples of it, each
// starting with a word naming the pool's owner, and no block crosses from one granule into the
// next: the owner of any block is found from the block's address alone (OwnerOf), so that nodes,
// millions of them in a large document, need not each hold a pointer to their document.
class NodePool {
 public:
  static constexpr size_t kGranule = 4096;
  NodePool(bool walkable, const void* owner) : fWalkable(walkable), fOwner(owner) {}
  static const void* OwnerOf(const void* block) {
    const void* owner;
    __builtin_memcpy(&owner, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t(kGranule - 1)),
                     sizeof owner);
    return owner;
  }
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  void* Allocate(size_t size) {
    // Most blocks come from the current granule, with no released block of their size waiting.
    const size_t in = reinterpret_cast<uintptr_t>(fCur) & (kGranule - 1);
    if (size < 512 && !(fFreeSizes >> (size / 8) & 1) && fCur != fEnd && kGranule - in > size) {
      void* p = fCur;
      fCur += size;
      fAhead.Need(fCur);
      return p;
    }
    return AllocateElsewhere(size);
  }
  void Release(void* block, size_t size);
  // A load of this many bytes of input is coming: a large one takes chunks of the largest size
  // from the start.
  void ExpectInput(size_t bytes);
  // Where chunks of the largest size come from first while a large load runs (none after it).
  void UseReserve(ChunkReserve* reserve) { fReserve = reserve; }
  // Whether new chunks of the largest size are asked to live on huge pages (see UsesHugePages).
  void UseHugePages(bool on) { fHuge = on; }
  // Calls visit(block) for each block in use, in allocation order; visit returns the block's
  // size. Blocks released meanwhile by visit are skipped over safely only when they come later.
  template <class F>
  void ForEachInUse(F visit);

 private:
  struct Chunk {
    char* base;
    size_t size;
    size_t used;
  };
  void* AllocateElsewhere(size_t size);
  void Grow();
  // Moves to the next granule (the rest of this one is left unused), or to the end of the chunk.
  void NextGranule();
  // Starts the granule at `at` with the owner word.
  void OpenGranule(char* at);
  // Marks size bytes at `at` as no block in use, for the walk (see ForEachInUse).
  static void MarkUnused(char* at, size_t size);

  bool fWalkable;
  const void* fOwner;
  ChunkReserve* fReserve = nullptr;
  // Chunks of the largest size from the start (a large load is coming).
  bool fLarge = false;
  bool fHuge = false;
  std::vector<Chunk> fChunks;
  char* fCur = nullptr;
  char* fEnd = nullptr;
  PagesAhead fAhead;
  std::vector<void*> fFree[64];
  // Bit n set: fFree[n] holds blocks.
  uint64_t fFreeSizes = 0;
};

// The text of one document's loaded nodes: units handed out from growing chunks and released
// only with the document.
class TextArena {
 public:
  TextArena() = default;
  ~TextArena();
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  char16_t* Allocate(size_t units) {
    if (size_t(fEnd - fCur) >= units) {
      char16_t* p = fCur;
      fCur += units;
      fAhead.Need(fCur);
      return p;
    }
    return AllocateInNewChunk(units);
  }
  void ExpectInput(size_t bytes);
  void UseReserve(ChunkReserve* reserve) { fReserve = reserve; }
  void UseHugePages(bool on) { fHuge = on; }
  // Gives back the unused end of the block Allocate returned last: used units stay.
  void Trim(char16_t* block, size_t units, size_t used) {
    if (block + units == fCur) fCur = block + used;
  }

 private:
  struct Chunk {
    char16_t* base;
    size_t units;
  };
  char16_t* AllocateInNewChunk(size_t units);
  std::vector<Chunk> fChunks;
  char16_t* fCur = nullptr;
  char16_t* fEnd = nullptr;
  PagesAhead fAhead;
  ChunkReserve* fReserve = nullptr;
  bool fHuge = false;
  size_t fNextChunk = 8 * 1024;
};

template <class F>
void NodePool::ForEachInUse(F visit) {
  if (!fChunks.empty()) fChunks.back().used = size_t(fCur - fChunks.back().base);
  for (const Chunk& c : fChunks) {
    for (size_t off = 0; off < c.used;) {
      // A granule's owner word, and the end of a granule too short for any block.
      const size_t in = off % kGranule;
      if (in == 0) {
        off += sizeof(void*);
        continue;
      }
      if (kGranule - in < 2 * sizeof(uint64_t)) {
        off += kGranule - in;
        continue;
      }
      char* block = c.base + off;
      uint64_t first;
      __builtin_memcpy(&first, block, 8);
      if (first == 0) {
        uint64_t size;
        __builtin_memcpy(&size, block + 8, 8);
        off += size_t(size);
      } else {
        off += visit(static_cast<void*>(block));
      }
    }
  }
}

}  // namespace selvaro::xmlinternal
