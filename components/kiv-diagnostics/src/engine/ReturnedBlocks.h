#ifndef KIVDIAGNOSTICS_RETURNEDBLOCKS_H
#define KIVDIAGNOSTICS_RETURNEDBLOCKS_H

#include <atomic>
#include <cstddef>

namespace KIVDiagnostics {

// A bounded lock-free queue of memory blocks, for any number of threads on either side. Every
// cell carries a sequence number that says whose turn it is, so a cell is never taken twice and
// no thread waits for another: Push fails when the ring is full, Pop when it is empty.
class BlockRing {
 public:
  static constexpr std::size_t kCells = 16;

  BlockRing();
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;

  // Appends block; false (and nothing kept) when the ring holds kCells blocks already.
  bool Push(void* block);
  // The oldest block; null when the ring is empty.
  void* Pop();

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    void* block = nullptr;  // written before the sequence is published, read after
  };
  alignas(64) std::atomic<std::size_t> pushAt{0};
  alignas(64) std::atomic<std::size_t> popAt{0};
  alignas(64) Cell cells[kCells];
};

// Blocks of finished tasks, handed back to the threads that make tasks. A task's block is
// allocated on a host thread and freed on the worker; through malloc alone the worker's free
// takes the lock of the host thread's arena, just when that thread allocates there, and the
// allocator's lock sleeps rather than spins, so every meeting costs both threads a system
// call. Here the worker puts the block into a ring for its size class and a thread that makes
// a task takes one out, and neither waits for the other. A full ring sends the block to the
// allocator, an empty one sends the taker there. Blocks up to kLargest bytes are allocated
// rounded up to a multiple of kGranule, so that any block of a class fits any task of that
// class; larger ones go to the allocator directly. Any thread may call it.
class ReturnedBlocks {
 public:
  static constexpr std::size_t kGranule = 128;
  static constexpr std::size_t kLargest = 1024;  // with 16 cells a class: at most 72 KiB kept

  // The size a block of `bytes` is allocated with.
  static std::size_t Rounded(std::size_t bytes) {
    return bytes <= kLargest ? (bytes + kGranule - 1) / kGranule * kGranule : bytes;
  }

  ReturnedBlocks() = default;
  ~ReturnedBlocks();  // frees the blocks kept; no thread may Take or Give meanwhile
  ReturnedBlocks(const ReturnedBlocks&) = delete;
  ReturnedBlocks& operator=(const ReturnedBlocks&) = delete;

  // A block of Rounded(bytes) bytes, given back earlier or new. Throws std::bad_alloc.
  void* Take(std::size_t bytes);
  // Gives back a block that Take(bytes) returned, to the ring of its class or the allocator.
  void Give(void* block, std::size_t bytes) noexcept;

  // The process's blocks, for the add-record tasks. Never destroyed: the worker may give a block
  // back while the process exits.
  static ReturnedBlocks& ForTasks();

 private:
  BlockRing rings[kLargest / kGranule];
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_RETURNEDBLOCKS_H
