// The parts of the host tests' support that are the same on every platform.
#include "HostSupport.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kivdiagnostics/DiagnosticsWrapper.h"

extern "C" char* kivtest_cxx_page(size_t* size) {
  *size = 0;
  try {
    const std::string page = KIVDiagnostics::DiagnosticsWrapper::GetDiagnosticsHTML(
        KIVDiagnostics::DiagnosticsTypeDefault);
    char* copy = static_cast<char*>(std::malloc(page.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, page.data(), page.size());
    copy[page.size()] = '\0';
    *size = page.size();
    return copy;
  } catch (...) {
    return nullptr;
  }
}
