#ifndef KIVDIAGNOSTICS_TASKCHUNKS_H
#define KIVDIAGNOSTICS_TASKCHUNKS_H

#include <cstddef>
#include <memory>

#include "store/DiagnosticsData.h"

namespace KIVDiagnostics {

// The memory of the add-record tasks and their references to the store, handed out per calling
// thread, so that a call writes no line that another calling thread writes too.
//
// Each thread that makes tasks fills a chunk of its own: a task's block is carved off the
// chunk's front with no atomic operation, and the task's reference to the store counts on a
// counter that lives in the chunk instead of the store's own counter, which every calling
// thread would otherwise raise for every call. The worker gives each block back with one
// atomic step on its chunk's count; a chunk whose blocks are all back and whose thread moved on
// to another goes into a ring of free chunks for any thread that needs one, or, the ring full,
// back to the allocator. A thread keeps its chunk (and with it the store) until it needs a new
// one, calls for another store, or ends.
//
// Blocks are carved only up to kLargestCarved bytes; a larger one comes from the allocator, and
// with the engine's device TaskChunks off every block does (a block says where it came from,
// so a switch flipped between a Take and its Give frees it the right way).
class TaskChunks {
 public:
  static constexpr std::size_t kChunkBytes = 16 * 1024;
  static constexpr std::size_t kLargestCarved = 2048;

  // A reference to store for a task made on the calling thread: counted on the thread's chunk
  // for store (its chunk is replaced when it belongs to another store). Throws std::bad_alloc.
  static std::shared_ptr<DiagnosticsData> StoreReference(
      const std::shared_ptr<DiagnosticsData>& store);
  // A block of at least `bytes` bytes, aligned for any type, from the calling thread's chunk
  // (the last StoreReference's) or the allocator. Throws std::bad_alloc.
  static void* Take(std::size_t bytes);
  // Gives back a block that Take returned; any thread.
  static void Give(void* block) noexcept;

  // Chunks made since the process started (for the tests: the figure says whether a thread
  // carves its blocks from a chunk or takes a new one for each).
  static std::size_t ChunksMade() noexcept;
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_TASKCHUNKS_H
