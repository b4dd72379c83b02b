#include "engine/AddRecordTask.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "engine/TaskChunks.h"

namespace KIVDiagnostics {
namespace {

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
    char* block = static_cast<char*>(TaskChunks::Take(sizeof(T) + textBytes));
    *room = block + sizeof(T);
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { TaskChunks::Give(block); }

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
    const std::shared_ptr<DiagnosticsData>& diagnosticsData, RecordType type, SectionID section,
    const std::string& name, const std::string& value, unsigned int format, const std::string& task,
    const std::string& cred) {
  std::size_t textBytes = 0;
  for (const std::string* text : {&name, &value, &task, &cred}) {
    if (text->size() > std::numeric_limits<std::size_t>::max() - textBytes) throw std::bad_alloc();
    textBytes += text->size();
  }
  // The reference first: it may move the thread to a fresh chunk, from which the block is then
  // carved.
  std::shared_ptr<DiagnosticsData> store = TaskChunks::StoreReference(diagnosticsData);
  char* room = nullptr;
  return std::allocate_shared<AddRecordTask>(TextRoomAllocator<AddRecordTask>(textBytes, &room),
                                             Key{}, std::move(store), type, section, name, value,
                                             format, task, cred, &room);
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
