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

// The logging library. Its controls (level threshold, destination, capture hook) are in
// kivlogger/KivLogControl.h, with the line format and the meaning of levels.
//
// KIVLog_getKIVLogger: the handle of the logger with this name (a null name is the empty
// name): the same handle for the same name, valid until the process ends. Thread-safe.
//
// KIVLog: writes one line (time, level, logger name, file:line, function, message formatted
// printf-style from format and its arguments) if level passes the threshold. A dropped line
// costs one atomic load. Safe from any thread; lines never interleave. logger must be a
// handle from KIVLog_getKIVLogger or null. Never throws: a line that finds no memory is dropped.
//
// KIVLogger_replacePIIData: text with personally identifying data replaced, in one linear pass
// over any bytes (NUL and invalid UTF-8 included); every other byte is kept as it was.
//   "<email>"  local@domain: the local part is the run of letters, digits, . _ % + - and bytes
//              >= 0x80 before the '@' (leading dots excluded); the domain is two or more labels
//              of letters, digits, - and bytes >= 0x80 joined by single dots, up to the last
//              label of two or more ASCII letters.
//   "<ipv6>"   a whole run of letters, digits, ':' and '.' (one trailing '.' or ':' may stay
//              outside) that is an IPv6 address: groups of 1-4 hex digits, at most one "::",
//              eight groups without it or at most seven with it, optionally ending in a dotted
//              IPv4 address; with a decimal digit in it unless all eight groups are written
//              (so "::" and "Add::Bad" stay).
//   "<ipv4>"   four dot-separated groups of 1-3 digits, each at most 255, not preceded by a
//              digit or a dot and not followed by a digit or by a dot and a digit.
//   "<phone>"  a run of seven or more ASCII digits ("123456" stays, "1234567" is masked).
// A match is never looked for inside an earlier one, and an e-mail address takes in what looks
// like another kind inside its local part. Version numbers such as 1.2.3.4 are masked as IPv4
// addresses, since the two cannot be told apart.
extern "C" {
KIVLOGGER_API void* KIVLog_getKIVLogger(const char* name);
KIVLOGGER_API void KIVLog(void* logger, int level, const char* file, int line, const char* function,
                          const char* format, ...);
}
KIVLOGGER_API std::string KIVLogger_replacePIIData(std::string text);

#endif  // KIVLOGGER_KIVLOGGER_H
