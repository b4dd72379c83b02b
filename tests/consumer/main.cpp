// A host program built against the installed package: stores one record and finds it on the page.
#include <cstdio>
#include <string>

#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/kivlogger.h"

int main() {
  using namespace KIVDiagnostics;
  DiagnosticsWrapper::Initialise();
  DiagnosticsWrapper::AddRecord(Warning, Proxy, "proxy <auto>", "pac.example.com", 0, "", "");
  if (!WaitForPendingRecords(60000)) {
    std::puts("records were not stored in time");
    return 1;
  }
  const std::string page = DiagnosticsWrapper::GetDiagnosticsHTML(DiagnosticsTypeDefault);
  if (page.find("proxy &lt;auto&gt;") == std::string::npos) {
    std::puts("the record is missing from the page");
    return 1;
  }
  if (KIVLog_getKIVLogger("consumer") == nullptr) return 1;
  std::puts("consumer ok");
  return 0;
}
