#ifndef KIVDIAGNOSTICS_ADDRECORDTASK_H
#define KIVDIAGNOSTICS_ADDRECORDTASK_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/Task.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "store/DiagnosticsData.h"

namespace KIVDiagnostics {

// Carries one AddRecord call from the caller's thread to the pool's worker thread. Owns copies
// of the call's four texts and a reference to the store; nothing changes after construction, so
// the worker reads the fields without a lock.
//
// The task, its shared-pointer control block and the bytes of the four texts live in one block
// that Create() carves from the calling thread's chunk (TaskChunks), and the task's reference to
// the store counts on that chunk: a call writes nothing that another calling thread writes, and
// the worker gives the block back with one atomic step.
class AddRecordTask : public kiv::Task {
  struct Key {};  // only Create() constructs

 public:
  // The task for one call, with the store in front of the call's arguments; the task holds a
  // reference to it counted on the calling thread's chunk, which the thread keeps until it moves
  // to another chunk. Throws std::bad_alloc when the memory cannot be had; then nothing was made.
  static std::shared_ptr<AddRecordTask> Create(
      const std::shared_ptr<DiagnosticsData>& diagnosticsData, RecordType type, SectionID section,
      const std::string& name, const std::string& value, unsigned int format,
      const std::string& task, const std::string& cred);

  AddRecordTask(Key, std::shared_ptr<DiagnosticsData> diagnosticsData, RecordType type,
                SectionID section, const std::string& name, const std::string& value,
                unsigned int format, const std::string& task, const std::string& cred,
                char* const* texts);
  AddRecordTask(const AddRecordTask&) = delete;
  AddRecordTask& operator=(const AddRecordTask&) = delete;

  // Hands the record to the store, which checks it and drops an unfit one.
  void run() override;
  ~AddRecordTask() override;

  std::string_view Name() const { return name; }
  std::string_view Value() const { return value; }
  std::string_view TaskText() const { return task; }
  std::string_view Cred() const { return cred; }

 private:
  std::shared_ptr<DiagnosticsData> diagnosticsData;
  RecordType type;
  SectionID section;
  unsigned int format;
  // Views of the texts stored behind the task in its own allocation.
  std::string_view name;
  std::string_view value;
  std::string_view task;
  std::string_view cred;
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_ADDRECORDTASK_H
