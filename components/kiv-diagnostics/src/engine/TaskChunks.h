#ifndef KIVDIAGNOSTICS_TASKCHUNKS_H
#define KIVDIAGNOSTICS_TASKCHUNKS_H

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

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
  // (the last StoreReference's; the allocator when the thread has none). Throws std::bad_alloc.
  static void* Take(std::size_t bytes);
  // Gives back a block that Take returned; any thread.
  static void Give(void* block) noexcept;

  // Chunks made since the process started (for the tests: the figure says whether a thread
  // carves its blocks from a chunk or takes a new one for each).
  static std::size_t ChunksMade() noexcept;

  // An allocator for std::allocate_shared whose one block comes from Take: `extraBytes` more
  // than the control block (which holds the object), and where that room begins is written to
  // *room, so that the object's constructor can fill it. The room lives and dies with the block.
  template <class T>
  struct Allocator {
    using value_type = T;

    explicit Allocator(std::size_t extraBytes = 0, char** room = nullptr)
        : extraBytes(extraBytes), room(room) {}
    template <class U>
    Allocator(const Allocator<U>& other)  // NOLINT: rebinding is implicit
        : extraBytes(other.extraBytes), room(other.room) {}

    T* allocate(std::size_t n) {
      if (n != 1 || extraBytes > std::numeric_limits<std::size_t>::max() - sizeof(T)) {
        throw std::bad_alloc();
      }
      char* const block = static_cast<char*>(Take(sizeof(T) + extraBytes));
      if (room != nullptr) *room = block + sizeof(T);
      return reinterpret_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { Give(block); }

    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
      return true;
    }
    template <class U>
    bool operator!=(const Allocator<U>&) const noexcept {
      return false;
    }

    std::size_t extraBytes;
    char** room;
  };
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_TASKCHUNKS_H
