#include "AddRecordTask.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "kiv/Ablation.h"

namespace KIVDiagnostics {
namespace {

// Blocks of finished tasks, handed back to the threads that make tasks. A task's block is
// allocated on a host thread and freed on the worker; through malloc alone the worker's free
// takes the lock of the host thread's arena, just when that thread allocates there, and the
// allocator's lock sleeps rather than spins, so every meeting costs both threads a system
// call. Here the worker puts the block into a ring for its size class and a thread that makes
// a task takes one out, and neither waits for the other: each ring is a bounded lock-free queue
// (every cell carries a sequence number that says whose turn it is, so a slot is never taken
// twice). A full ring sends the block to the allocator, an empty one sends the taker there.
// Blocks up to kLargest bytes are allocated rounded up to a multiple of kGranule, so that any
// block of a class fits any task of that class; larger ones go to the allocator directly.
class ReturnedBlocks {
 public:
  static constexpr std::size_t kGranule = 128;
  static constexpr std::size_t kLargest = 1024;
  static constexpr std::size_t kCells = 16;  // per class: at most 72 KiB kept in all

  // The size a block of `bytes` is allocated with.
  static std::size_t Rounded(std::size_t bytes) {
    return bytes <= kLargest ? (bytes + kGranule - 1) / kGranule * kGranule : bytes;
  }

  // A block of Rounded(bytes) bytes. Throws std::bad_alloc.
  void* Take(std::size_t bytes) {
    const std::size_t size = Rounded(bytes);
    if (size <= kLargest && kiv::ablation::on(kiv::ablation::Device::BlockReturn)) {
      if (void* block = rings[size / kGranule - 1].Pop()) return block;
    }
    return ::operator new(size);
  }

  // Gives back a block that Take(bytes) returned.
  void Give(void* block, std::size_t bytes) noexcept {
    const std::size_t size = Rounded(bytes);
    if (size <= kLargest && kiv::ablation::on(kiv::ablation::Device::BlockReturn) &&
        rings[size / kGranule - 1].Push(block)) {
      return;
    }
    ::operator delete(block);
  }

 private:
  class Ring {
   public:
    Ring() {
      for (std::size_t i = 0; i < kCells; ++i)
        cells[i].sequence.store(i, std::memory_order_relaxed);
    }
    // False when the ring is full.
    bool Push(void* block) {
      std::size_t position = pushAt.load(std::memory_order_relaxed);
      Cell* cell;
      for (;;) {
        cell = &cells[position % kCells];
        // Differences, not comparisons, so that the counters may wrap around.
        const auto ahead =
            static_cast<std::ptrdiff_t>(cell->sequence.load(std::memory_order_acquire) - position);
        if (ahead == 0) {
          if (pushAt.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
            break;
          }
        } else if (ahead < 0) {
          return false;  // the cell still holds the block of the previous round: full
        } else {
          position = pushAt.load(std::memory_order_relaxed);
        }
      }
      cell->block = block;
      cell->sequence.store(position + 1, std::memory_order_release);
      return true;
    }
    // Null when the ring is empty.
    void* Pop() {
      std::size_t position = popAt.load(std::memory_order_relaxed);
      Cell* cell;
      for (;;) {
        cell = &cells[position % kCells];
        const auto ahead = static_cast<std::ptrdiff_t>(
            cell->sequence.load(std::memory_order_acquire) - (position + 1));
        if (ahead == 0) {
          if (popAt.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
            break;
          }
        } else if (ahead < 0) {
          return nullptr;  // nothing pushed into this cell yet: empty
        } else {
          position = popAt.load(std::memory_order_relaxed);
        }
      }
      void* block = cell->block;
      cell->sequence.store(position + kCells, std::memory_order_release);
      return block;
    }

   private:
    struct Cell {
      std::atomic<std::size_t> sequence{0};
      void* block = nullptr;  // written before the sequence is published, read after
    };
    alignas(64) std::atomic<std::size_t> pushAt{0};
    alignas(64) std::atomic<std::size_t> popAt{0};
    alignas(64) Cell cells[kCells];
  };

  Ring rings[kLargest / kGranule];
};

ReturnedBlocks& Blocks() {
  // Made in static storage on first use, without an allocation that could fail where a block
  // is given back, and never destroyed: the worker may give a block back while the process
  // exits.
  alignas(ReturnedBlocks) static unsigned char storage[sizeof(ReturnedBlocks)];
  static ReturnedBlocks* const blocks = new (storage) ReturnedBlocks();
  return *blocks;
}

// An allocator for std::allocate_shared that asks for `textBytes` more than the control block
// (which holds the task) and reports where that room begins, so the task's constructor can copy
// the texts there. The room lives and dies with the block.
template <class T>
struct TextRoomAllocator {
  using value_type = T;

  TextRoomAllocator(std::size_t textBytes, char** room) : textBytes(textBytes), room(room) {}
  template <class U>
  TextRoomAllocator(const TextRoomAllocator<U>& other)  // NOLINT: rebinding is implicit
      : textBytes(other.textBytes), room(other.room) {}

  T* allocate(std::size_t n) {
    if (n != 1 || textBytes > std::numeric_limits<std::size_t>::max() - sizeof(T)) {
      throw std::bad_alloc();
    }
    char* block = static_cast<char*>(Blocks().Take(sizeof(T) + textBytes));
    *room = block + sizeof(T);
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { Blocks().Give(block, sizeof(T) + textBytes); }

  template <class U>
  bool operator==(const TextRoomAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const TextRoomAllocator<U>&) const noexcept {
    return false;
  }

  std::size_t textBytes;
  char** room;
};

std::string_view CopyText(const std::string& text, char** cursor) {
  char* start = *cursor;
  // Kept as a view with its length: no terminating NUL is needed (or wanted: texts may hold NUL).
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  if (!text.empty()) std::memcpy(start, text.data(), text.size());
  *cursor = start + text.size();
  return std::string_view(start, text.size());
}

}  // namespace

std::shared_ptr<AddRecordTask> AddRecordTask::Create(
    std::shared_ptr<DiagnosticsData> diagnosticsData, RecordType type, SectionID section,
    const std::string& name, const std::string& value, unsigned int format, const std::string& task,
    const std::string& cred) {
  std::size_t textBytes = 0;
  for (const std::string* text : {&name, &value, &task, &cred}) {
    if (text->size() > std::numeric_limits<std::size_t>::max() - textBytes) throw std::bad_alloc();
    textBytes += text->size();
  }
  char* room = nullptr;
  return std::allocate_shared<AddRecordTask>(TextRoomAllocator<AddRecordTask>(textBytes, &room),
                                             Key{}, std::move(diagnosticsData), type, section, name,
                                             value, format, task, cred, &room);
}

AddRecordTask::AddRecordTask(Key, std::shared_ptr<DiagnosticsData> diagnosticsData, RecordType type,
                             SectionID section, const std::string& name, const std::string& value,
                             unsigned int format, const std::string& task, const std::string& cred,
                             char* const* texts)
    : diagnosticsData(std::move(diagnosticsData)), type(type), section(section), format(format) {
  char* cursor = *texts;
  this->name = CopyText(name, &cursor);
  this->value = CopyText(value, &cursor);
  this->task = CopyText(task, &cursor);
  this->cred = CopyText(cred, &cursor);
}

void AddRecordTask::run() {
  diagnosticsData->AddRecordTexts(type, section, name, value, format, task, cred);
}

AddRecordTask::~AddRecordTask() = default;

}  // namespace KIVDiagnostics
