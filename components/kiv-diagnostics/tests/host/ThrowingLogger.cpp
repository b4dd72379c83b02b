// A logging library for the host tests. It writes nothing, and its masking function throws
// when a record's name asks for it, so that an exception leaves the library's AddRecord from a
// call the library makes (the name is masked before the record is queued, so such a record is
// never stored):
//   "throw:system_error"  std::system_error with std::errc::resource_unavailable_try_again
//   "throw:bad_alloc"     std::bad_alloc
//   "throw:other"         std::runtime_error
// On Linux the test programs link it and their definitions override the logging library's; on
// Windows, where imports are bound to the DLL that provides them, it is built as a kivlogger.dll
// of its own that the host tests find beside them.
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kivlogger/kivlogger.h"

namespace {
int handle;  // its address is the logger handle
}

extern "C" {
KIVLOGGER_API void* KIVLog_getKIVLogger(const char* /*name*/) { return &handle; }

KIVLOGGER_API void KIVLog(void* /*logger*/, int /*level*/, const char* /*file*/, int /*line*/,
                          const char* /*function*/, const char* /*format*/, ...) {}
}

KIVLOGGER_API std::string KIVLogger_replacePIIData(std::string text) {
  if (text == "throw:system_error") {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thrown by the test logger");
  }
  if (text == "throw:bad_alloc") throw std::bad_alloc();
  if (text == "throw:other") throw std::runtime_error("thrown by the test logger");
  return text;
}
