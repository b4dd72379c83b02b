#ifndef KIVDIAGNOSTICS_DIAGNOSTICS_H
#define KIVDIAGNOSTICS_DIAGNOSTICS_H

#include <memory>
#include <string>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace KIVDiagnostics {

// The engine's interface behind the exported functions; one implementation (DiagnosticsImpl),
// reached through GetDiagnostics(). Never deleted through this type.
class Diagnostics {
 public:
  virtual void Initialise() = 0;
  virtual void Reset() = 0;
  virtual void AddRecord(RecordType type, SectionID section, const std::string& name,
                         const std::string& value, unsigned int format, const std::string& task,
                         const std::string& cred) = 0;
  virtual std::string GetDiagnosticsHTML(DiagnosticsType type) = 0;
  virtual std::vector<std::shared_ptr<SectionMap>> GetDiagnosticsData() = 0;

 protected:
  ~Diagnostics() = default;
};

// The process-wide engine, created on the first call (thread-safe) and never destroyed.
Diagnostics& GetDiagnostics();

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_DIAGNOSTICS_H
