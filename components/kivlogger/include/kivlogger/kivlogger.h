#ifndef KIVLOGGER_KIVLOGGER_H
#define KIVLOGGER_KIVLOGGER_H

#include <string>

// KIVLOGGER_API marks what the logging library exports; its own build defines
// KIVLOGGER_BUILDING.
#if defined(_WIN32)
#if defined(KIVLOGGER_BUILDING)
#define KIVLOGGER_API __declspec(dllexport)
#else
#define KIVLOGGER_API __declspec(dllimport)
#endif
#else
#define KIVLOGGER_API __attribute__((visibility("default")))
#endif

extern "C" {
KIVLOGGER_API void* KIVLog_getKIVLogger(const char* name);
KIVLOGGER_API void KIVLog(void* logger, int level, const char* file, int line,
                          const char* function, const char* format, ...);
}
KIVLOGGER_API std::string KIVLogger_replacePIIData(std::string text);

#endif  // KIVLOGGER_KIVLOGGER_H
