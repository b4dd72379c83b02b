/*
 * Builds the task that takes a record to the store, with its texts packed into the task's own
 * allocation. Create adds up the text lengths, takes the store reference and allocates; the
 * constructor then copies the texts one behind the other and keeps views of them. run passes those
 * views on, so they are valid only as long as the task's block.
 */
#include "engine/AddRecordTask.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "engine/TaskChunks.h"

namespace KIVDiagnostics {
namespace {

// Copies text to *cursor and moves the cursor past it: after texts of 3 and 5 bytes it stands at
// offset 8. Room is not checked here; Create's sum has to cover all four texts.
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
    // Tested before adding, so the sum cannot wrap round to a small size that the copies would
    // overrun.
    if (text->size() > std::numeric_limits<std::size_t>::max() - textBytes) throw std::bad_alloc();
    textBytes += text->size();
  }
  // The reference first: it may move the thread to a fresh chunk, from which the block is then
  // carved.
  std::shared_ptr<DiagnosticsData> store = TaskChunks::StoreReference(diagnosticsData);
  char* room = nullptr;
  // The constructor gets the address of room, not its value, because the pointer is still null
  // here and is read only once the block has been allocated.
  return std::allocate_shared<AddRecordTask>(TaskChunks::Allocator<AddRecordTask>(textBytes, &room),
                                             Key{}, std::move(store), type, section, name, value,
                                             format, task, cred, &room);
}

AddRecordTask::AddRecordTask(Key, std::shared_ptr<DiagnosticsData> diagnosticsData, RecordType type,
                             SectionID section, const std::string& name, const std::string& value,
                             unsigned int format, const std::string& task, const std::string& cred,
                             char* const* texts)
    : diagnosticsData(std::move(diagnosticsData)), type(type), section(section), format(format) {
  char* cursor = *texts;
  // Inside the constructor the plain names mean the parameters, which are the caller's strings;
  // this-> selects the views that outlive the call.
  this->name = CopyText(name, &cursor);
  this->value = CopyText(value, &cursor);
  this->task = CopyText(task, &cursor);
  this->cred = CopyText(cred, &cursor);
}

void AddRecordTask::run() {
  diagnosticsData->AddRecordTexts(type, section, name, value, format, task, cred);
}

// Drops the store reference; the texts are plain bytes and need no destruction.
AddRecordTask::~AddRecordTask() = default;

}  // namespace KIVDiagnostics
