#include "engine/TaskChunks.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "engine/BlockRing.h"
#include "engine/EngineDevices.h"
#include "kiv/ThreadEnd.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Carved blocks are invisible to the sanitizer's allocator: the parts of a chunk that hold no
// live block are marked unaddressable, so that a task read after it was given back, or beyond
// its end, is still reported.
#define KIV_POISON(start, bytes) ASAN_POISON_MEMORY_REGION((start), (bytes))
#define KIV_UNPOISON(start, bytes) ASAN_UNPOISON_MEMORY_REGION((start), (bytes))
#else
#define KIV_POISON(start, bytes) static_cast<void>(0)
#define KIV_UNPOISON(start, bytes) static_cast<void>(0)
#endif

namespace KIVDiagnostics {
namespace {

constexpr std::size_t kAlign = alignof(std::max_align_t);

constexpr std::size_t RoundedUp(std::size_t bytes) {
  return (bytes + kAlign - 1) / kAlign * kAlign;
}

struct Chunk;

// In front of every block: where it came from (null: the allocator) and its size with the
// prefix, for the sanitizer's marks.
struct BlockPrefix {
  Chunk* chunk;
  std::size_t bytes;
};
constexpr std::size_t kPrefix = RoundedUp(sizeof(BlockPrefix));

// While a thread carves from a chunk, the chunk's count holds kUncounted less the blocks carved;
// each block given back takes one off, and the thread's leaving the chunk takes off the rest,
// so the count reaches 0 exactly once, after the last of them, whichever thread that is.
constexpr std::size_t kUncounted = std::numeric_limits<std::size_t>::max() / 2;

struct Chunk {
  std::atomic<std::size_t> outstanding{kUncounted};
};
constexpr std::size_t kHeader = RoundedUp(sizeof(Chunk));

static_assert(TaskChunks::kChunkBytes / kAlign < kUncounted, "a chunk's blocks fit its count");
static_assert(kHeader + kPrefix + RoundedUp(TaskChunks::kLargestCarved) <= TaskChunks::kChunkBytes,
              "the largest carved block fits a fresh chunk");

// The free chunks and the count of chunks made: in static storage, made when the library is
// loaded (no guard that a fork during the making would leave held in the child) and never
// destroyed, as the worker may give a block back while the process exits.
alignas(BlockRing) unsigned char freeChunksStorage[sizeof(BlockRing)];
BlockRing* const freeChunks = new (freeChunksStorage) BlockRing();
std::atomic<std::size_t> chunksMade{0};

void Release(Chunk* chunk, std::size_t count) noexcept {
  if (chunk->outstanding.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  chunk->~Chunk();
  KIV_UNPOISON(chunk, TaskChunks::kChunkBytes);
  if (!freeChunks->Push(chunk)) ::operator delete(chunk);
}

// What the store references of one chunk count on: its control block is carved from the chunk
// and holds the one reference to the store that the chunk's tasks share.
struct StoreHolder {
  std::shared_ptr<DiagnosticsData> store;
};

// The calling thread's chunk: the free part [next, end) and the store its references count for.
class ThreadChunk {
 public:
  ThreadChunk() = default;
  ThreadChunk(const ThreadChunk&) = delete;
  ThreadChunk& operator=(const ThreadChunk&) = delete;
  ~ThreadChunk() { Leave(); }

  bool For(const DiagnosticsData* store) const {
    return holder != nullptr && holder->store.get() == store;
  }
  bool Carving() const { return chunk != nullptr; }
  const std::shared_ptr<DiagnosticsData>& Reference() const { return storeReference; }

  // Moves the thread to a fresh chunk for store. Throws std::bad_alloc, leaving the thread with
  // no chunk.
  void Refill(std::shared_ptr<DiagnosticsData> store) {
    Leave();
    void* memory = freeChunks->Pop();
    if (memory == nullptr) {
      memory = ::operator new(TaskChunks::kChunkBytes);
      chunksMade.fetch_add(1, std::memory_order_relaxed);
    }
    chunk = new (memory) Chunk();
    next = static_cast<char*>(memory) + kHeader;
    end = static_cast<char*>(memory) + TaskChunks::kChunkBytes;
    KIV_POISON(next, static_cast<std::size_t>(end - next));
    // The holder's block is the chunk's first: carved from the room just made, so nothing here
    // can fail (copying a shared reference throws nothing).
    DiagnosticsData* const raw = store.get();
    std::shared_ptr<StoreHolder> made = std::allocate_shared<StoreHolder>(
        TaskChunks::Allocator<StoreHolder>(), StoreHolder{std::move(store)});
    holder = made.get();
    storeReference = std::shared_ptr<DiagnosticsData>(std::move(made), raw);
  }

  // A block of `size` bytes (a multiple of kAlign, prefix included), carved from the chunk or,
  // with no room left, from a fresh one for the same store; null when the chunk is full and has
  // no store yet (only while Refill makes its holder, which always fits).
  char* Carve(std::size_t size) {
    if (static_cast<std::size_t>(end - next) < size) {
      if (holder == nullptr) return nullptr;
      Refill(holder->store);  // copied before the old chunk's holder may go
    }
    char* const block = next;
    next += size;
    ++carved;
    KIV_UNPOISON(block, size);
    *reinterpret_cast<BlockPrefix*>(block) = BlockPrefix{chunk, size};
    return block;
  }

  // Drops the thread's reference and gives back the chunk's uncounted remainder.
  void Leave() noexcept {
    storeReference.reset();
    holder = nullptr;
    if (chunk == nullptr) return;
    Chunk* const left = chunk;
    const std::size_t remainder = kUncounted - carved;
    chunk = nullptr;
    next = end = nullptr;
    carved = 0;
    Release(left, remainder);
  }

 private:
  Chunk* chunk = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  std::size_t carved = 0;  // blocks carved from chunk, the holder's included
  StoreHolder* holder = nullptr;
  std::shared_ptr<DiagnosticsData> storeReference;  // shares holder's count, points at the store
};

// The calling thread's chunk, made on its first task and given up when the thread ends (through
// the slot below rather than a thread_local destructor, which needs the C++ runtime's support at
// every thread's end). tChunkGone is set once it was given up: a task made later on that
// thread, from a destructor that runs after it, takes its memory from the allocator instead of
// making a chunk that nobody would give up. Both are trivial, so nothing is registered for them.
//
// On ELF systems both take the initial-exec model: a few bytes of the static TLS block that the
// loader keeps for libraries loaded later, read at a fixed offset from the thread pointer,
// instead of a block made for each thread on its first use, which a call then looks up.
#if defined(__ELF__)
#define KIV_STATIC_TLS __attribute__((tls_model("initial-exec")))
#else
#define KIV_STATIC_TLS
#endif
thread_local ThreadChunk* tChunk KIV_STATIC_TLS = nullptr;
thread_local bool tChunkGone KIV_STATIC_TLS = false;

void GiveUpThreadChunk(void* chunk) {
  delete static_cast<ThreadChunk*>(chunk);
  tChunk = nullptr;
  tChunkGone = true;
}

// Made when the library is loaded, never destroyed (like the ring of free chunks).
alignas(kiv::ThreadEndSlot) unsigned char threadEndStorage[sizeof(kiv::ThreadEndSlot)];
kiv::ThreadEndSlot* const threadEnd = new (threadEndStorage) kiv::ThreadEndSlot(&GiveUpThreadChunk);

// The calling thread's chunk; null when the thread carves none (the device off, the thread
// ending, or no memory or slot for it).
ThreadChunk* CurrentChunk() {
  if (!kiv::ablation::on(EngineDevice::TaskChunks)) return nullptr;
  if (tChunk != nullptr || tChunkGone) return tChunk;
  auto* made = new (std::nothrow) ThreadChunk();
  if (made == nullptr) return nullptr;
  if (!threadEnd->set(made)) {
    delete made;
    return nullptr;
  }
  tChunk = made;
  return made;
}

}  // namespace

std::shared_ptr<DiagnosticsData> TaskChunks::StoreReference(
    const std::shared_ptr<DiagnosticsData>& store) {
  ThreadChunk* const chunk = store != nullptr ? CurrentChunk() : nullptr;
  if (chunk == nullptr) return store;
  if (!chunk->For(store.get())) chunk->Refill(store);
  return chunk->Reference();
}

void* TaskChunks::Take(std::size_t bytes) {
  // The thread's chunk as StoreReference left it: Take makes none.
  if (bytes <= kLargestCarved && kiv::ablation::on(EngineDevice::TaskChunks)) {
    ThreadChunk* const chunk = tChunk;
    if (chunk != nullptr && chunk->Carving()) {
      if (char* const block = chunk->Carve(kPrefix + RoundedUp(bytes))) return block + kPrefix;
    }
  }
  if (bytes > std::numeric_limits<std::size_t>::max() - kPrefix) throw std::bad_alloc();
  char* const block = static_cast<char*>(::operator new(kPrefix + bytes));
  *reinterpret_cast<BlockPrefix*>(block) = BlockPrefix{nullptr, kPrefix + bytes};
  return block + kPrefix;
}

void TaskChunks::Give(void* block) noexcept {
  char* const start = static_cast<char*>(block) - kPrefix;
  const BlockPrefix prefix = *reinterpret_cast<const BlockPrefix*>(start);
  if (prefix.chunk == nullptr) {
    ::operator delete(start);
    return;
  }
  KIV_POISON(start, prefix.bytes);
  Release(prefix.chunk, 1);
}

std::size_t TaskChunks::ChunksMade() noexcept { return chunksMade.load(std::memory_order_relaxed); }

}  // namespace KIVDiagnostics
