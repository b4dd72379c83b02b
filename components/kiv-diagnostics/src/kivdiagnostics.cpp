// The C interface: each function calls its DiagnosticsWrapper counterpart and turns what that
// call throws into a status. Nothing here changes what the engine does.
#include "kivdiagnostics/kivdiagnostics.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace {

using namespace KIVDiagnostics;

// Runs call and maps what it throws: std::bad_alloc to NO_MEMORY, std::system_error to
// SYSTEM_ERROR, any other C++ exception to FAILED. An unwind that is no C++ exception, such as
// glibc's for a cancelled thread, is not a failure of the call and must go on (swallowed, it
// aborts the process); current_exception() is empty for exactly those.
template <typename Call>
kivdiagnostics_status Guarded(Call&& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return KIVDIAGNOSTICS_NO_MEMORY;
  } catch (const std::system_error&) {
    return KIVDIAGNOSTICS_SYSTEM_ERROR;
  } catch (...) {
    if (!std::current_exception()) throw;
    return KIVDIAGNOSTICS_FAILED;
  }
}

bool Valid(const kivdiagnostics_text& text) { return text.data != nullptr || text.size == 0; }

std::string ToString(const kivdiagnostics_text& text) {
  return text.size == 0 ? std::string() : std::string(text.data, text.size);
}

kivdiagnostics_text ToText(const std::string& text) { return {text.data(), text.size()}; }

}  // namespace

extern "C" {

kivdiagnostics_status kivdiagnostics_initialise(void) {
  return Guarded([] {
    DiagnosticsWrapper::Initialise();
    return KIVDIAGNOSTICS_OK;
  });
}

kivdiagnostics_status kivdiagnostics_add_record(const kivdiagnostics_record* record) {
  if (record == nullptr || !Valid(record->name) || !Valid(record->value) || !Valid(record->task) ||
      !Valid(record->cred)) {
    return KIVDIAGNOSTICS_INVALID_ARGUMENT;
  }
  return Guarded([record] {
    DiagnosticsWrapper::AddRecord(static_cast<RecordType>(record->type),
                                  static_cast<SectionID>(record->section), ToString(record->name),
                                  ToString(record->value), record->format, ToString(record->task),
                                  ToString(record->cred));
    return KIVDIAGNOSTICS_OK;
  });
}

kivdiagnostics_status kivdiagnostics_get_html(int diagnostics_type, char** page, size_t* size) {
  if (page != nullptr) *page = nullptr;
  if (size != nullptr) *size = 0;
  if (page == nullptr || size == nullptr) return KIVDIAGNOSTICS_INVALID_ARGUMENT;
  return Guarded([diagnostics_type, page, size] {
    const std::string html =
        DiagnosticsWrapper::GetDiagnosticsHTML(static_cast<DiagnosticsType>(diagnostics_type));
    // malloc, so that kivdiagnostics_free needs no record of the size; one more byte for the NUL.
    char* copy = static_cast<char*>(std::malloc(html.size() + 1));
    if (copy == nullptr) return KIVDIAGNOSTICS_NO_MEMORY;
    std::memcpy(copy, html.data(), html.size());
    copy[html.size()] = '\0';
    *page = copy;
    *size = html.size();
    return KIVDIAGNOSTICS_OK;
  });
}

kivdiagnostics_status kivdiagnostics_get_data(kivdiagnostics_visitor visit, void* context,
                                              int* has_data) {
  if (has_data != nullptr) *has_data = 0;
  if (visit == nullptr || has_data == nullptr) return KIVDIAGNOSTICS_INVALID_ARGUMENT;
  return Guarded([visit, context, has_data] {
    const std::vector<std::shared_ptr<SectionMap>> sections =
        DiagnosticsWrapper::GetDiagnosticsData();
    if (sections.empty()) return KIVDIAGNOSTICS_OK;
    *has_data = 1;
    for (std::size_t section = 0; section < sections.size(); ++section) {
      if (!sections[section]) continue;
      for (const auto& [name, stored] : *sections[section]) {
        if (!stored) continue;
        const kivdiagnostics_record record = {static_cast<int>(stored->type),
                                              static_cast<int>(section),
                                              stored->format,
                                              ToText(name),
                                              ToText(stored->value),
                                              ToText(stored->task),
                                              ToText(stored->cred)};
        if (visit(context, &record) != 0) return KIVDIAGNOSTICS_OK;
      }
    }
    return KIVDIAGNOSTICS_OK;
  });
}

kivdiagnostics_status kivdiagnostics_reset(void) {
  return Guarded([] {
    DiagnosticsWrapper::Reset();
    return KIVDIAGNOSTICS_OK;
  });
}

kivdiagnostics_status kivdiagnostics_wait_for_pending_records(unsigned int timeout_ms) {
  return Guarded([timeout_ms] {
    return WaitForPendingRecords(timeout_ms) ? KIVDIAGNOSTICS_OK : KIVDIAGNOSTICS_TIMED_OUT;
  });
}

const char* kivdiagnostics_version(void) { return KIVDIAGNOSTICS_VERSION_STRING; }

void kivdiagnostics_free(void* memory) { std::free(memory); }

}  // extern "C"
