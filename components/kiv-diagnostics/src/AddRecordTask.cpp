#include "AddRecordTask.h"

#include <utility>

namespace KIVDiagnostics {

AddRecordTask::AddRecordTask(std::shared_ptr<DiagnosticsData> diagnosticsData, RecordType type,
                             SectionID section, const std::string& name, const std::string& value,
                             unsigned int format, const std::string& task, const std::string& cred)
    : diagnosticsData(std::move(diagnosticsData)),
      type(type),
      section(section),
      format(format),
      name(name),
      value(value),
      task(task),
      cred(cred) {}

// The store checks and drops unfit records itself; exceptions it raises (allocation, locking)
// leave run() and are handled by the pool thread.
void AddRecordTask::run() {
  diagnosticsData->AddRecord(type, section, name, value, format, task, cred);
}

AddRecordTask::~AddRecordTask() = default;

}  // namespace KIVDiagnostics
