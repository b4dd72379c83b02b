#include "AddRecordTask.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "kiv/Ablation.h"
#include "kiv/AnnotatedMutex.h"
#include "kiv/ThreadAnnotations.h"

namespace KIVDiagnostics {
namespace {

// Blocks of finished tasks, kept for the tasks that follow. A task's block is allocated on a
// host thread and freed on the worker; through malloc the two threads then meet on the
// allocator's arena lock, which does not spin but sleeps, and each meeting costs both a system
// call. Here the cache's lock is only ever tried: a thread that finds it taken goes to the
// allocator instead of waiting, and a steady stream of records allocates nothing. Blocks are kept
// by size class (multiples of kGranule up to kLargest bytes), at most kMaxCachedBytes in all (a few
// hundred tasks: while records stream in, a freed block is taken again almost at once; the bound is
// what an idle engine keeps); others go back to the allocator.
class BlockCache {
 public:
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kLargest = 2048;
  static constexpr std::size_t kMaxCachedBytes = std::size_t{64} << 10;

  // The size a block of `bytes` is allocated with.
  static std::size_t Rounded(std::size_t bytes) {
    return bytes <= kLargest ? (bytes + kGranule - 1) / kGranule * kGranule : bytes;
  }

  // A block of Rounded(bytes) bytes. Throws std::bad_alloc.
  void* Take(std::size_t bytes) {
    const std::size_t size = Rounded(bytes);
    if (size <= kLargest && kiv::ablation::on(kiv::ablation::Device::BlockCache)) {
      FreeBlock* block = nullptr;
      if (mutex.try_lock()) {
        FreeBlock*& head = heads[size / kGranule - 1];
        block = head;
        if (block != nullptr) {
          head = block->next;
          cachedBytes -= size;
        }
        mutex.unlock();
      }
      if (block != nullptr) return block;
    }
    return ::operator new(size);
  }

  // Gives back a block that Take(bytes) returned.
  void Give(void* memory, std::size_t bytes) noexcept {
    const std::size_t size = Rounded(bytes);
    if (size <= kLargest && kiv::ablation::on(kiv::ablation::Device::BlockCache) &&
        mutex.try_lock()) {
      const bool keep = cachedBytes + size <= kMaxCachedBytes;
      if (keep) {
        FreeBlock* block = static_cast<FreeBlock*>(memory);
        FreeBlock*& head = heads[size / kGranule - 1];
        block->next = head;
        head = block;
        cachedBytes += size;
      }
      mutex.unlock();
      if (keep) return;
    }
    ::operator delete(memory);
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  kiv::AnnotatedMutex mutex;
  FreeBlock* heads[kLargest / kGranule] KIV_GUARDED_BY(mutex) = {};
  std::size_t cachedBytes KIV_GUARDED_BY(mutex) = 0;
};

BlockCache& Blocks() {
  // Never destroyed: the worker may free a task's block while the process exits.
  static BlockCache* const cache = new BlockCache();
  return *cache;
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
