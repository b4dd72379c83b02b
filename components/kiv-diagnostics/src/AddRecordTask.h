#ifndef KIVDIAGNOSTICS_ADDRECORDTASK_H
#define KIVDIAGNOSTICS_ADDRECORDTASK_H

#include <memory>
#include <string>

#include "DiagnosticsData.h"
#include "kiv/Task.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace KIVDiagnostics {

// Carries one AddRecord call from the caller's thread to the pool's worker thread. Owns copies
// of the call's strings and a reference to the store; the fields never change after
// construction, so the worker reads them without a lock.
class AddRecordTask : public kiv::Task {
 public:
  AddRecordTask(std::shared_ptr<DiagnosticsData> diagnosticsData, RecordType type,
                SectionID section, const std::string& name, const std::string& value,
                unsigned int format, const std::string& task, const std::string& cred);
  void run() override;
  ~AddRecordTask() override;

 private:
  std::shared_ptr<DiagnosticsData> diagnosticsData;
  RecordType type;
  SectionID section;
  unsigned int format;
  std::string name;
  std::string value;
  std::string task;
  std::string cred;
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_ADDRECORDTASK_H
