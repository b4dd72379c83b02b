#ifndef KIVLOGGER_KIVLOGCONTROL_H
#define KIVLOGGER_KIVLOGCONTROL_H

// Controls of the logging library beside its three logging functions (kivlogger/kivlogger.h):
// the level threshold, where lines go, flushing, and a capture hook for tests.
//
// Levels: lower is more severe.
//   0 fatal, 1 error, 2 warning, 3 info, 4 debug, 5 trace (any other int is allowed and is
//   shown by its number).
// The threshold is the most verbose level that is written: a line is written when
// level <= threshold. The default threshold is 3 (info), so debug lines (level 4) are dropped.
// A negative threshold (KIVLOG_LEVEL_OFF) writes nothing at all.
//
// Line format, one line per KIVLog call, written with one write:
//   2024-05-01T12:34:56.789012Z DEBUG [logger.name] File.cpp:57 Function: message
// The time is UTC. The file is shown without its directories. Line breaks (CR, LF) inside the
// message are written as the two characters "\r" and "\n", so a message never splits its line.
//
// Destinations: standard error (the default, unbuffered: each line is written at once) or a file
// opened for appending. Lines for a file are collected in a 64 KiB buffer and written, whole
// lines only and one write at a time, when the next line does not fit, when a line of level
// error or more severe (<= 1) is written, when a line is written a second or more after the
// last write, on KIVLog_flush, when the destination changes and at process exit (exit() or
// return from main; after that every line is written at once). A crash or _exit() loses what
// is still buffered.
//
// Environment, read once when the library is first used (a later call of the functions below
// overrides it):
//   KIVLOG_LEVEL  the threshold: a number, or one of fatal, error, warning (warn), info, debug,
//                 trace, off (any case). An unreadable value is reported on standard error and
//                 ignored.
//   KIVLOG_FILE   a file to append lines to instead of standard error. If it cannot be opened,
//                 this is reported on standard error and lines go to standard error.
//
// All functions may be called from any thread at any time.

#include "kivlogger/kivlogger.h"

enum {
  KIVLOG_LEVEL_OFF = -1,
  KIVLOG_LEVEL_FATAL = 0,
  KIVLOG_LEVEL_ERROR = 1,
  KIVLOG_LEVEL_WARNING = 2,
  KIVLOG_LEVEL_INFO = 3,
  KIVLOG_LEVEL_DEBUG = 4,
  KIVLOG_LEVEL_TRACE = 5,
  KIVLOG_DEFAULT_THRESHOLD = KIVLOG_LEVEL_INFO
};

// Receives each line that passes the threshold while it is installed, instead of the
// destination. message is the formatted message as given (no time, no escaping); the strings
// are valid only during the call. Calls are serialised (never two at once); a KIVLog call made
// from inside the hook is dropped. loggerName is "-" for a null logger handle.
typedef void (*KIVLogCaptureHook)(void* context, int level, const char* loggerName,
                                  const char* file, int line, const char* function,
                                  const char* message);

extern "C" {
// Sets the threshold (see above) and returns the previous one. Takes effect at once for every
// thread.
KIVLOGGER_API int KIVLog_setThreshold(int maxLevel);
KIVLOGGER_API int KIVLog_getThreshold(void);

// Sends lines to the file at path, opened for appending (created if missing); a null path sends
// them to standard error again. The previous file is flushed and closed. Returns 0 on success;
// -1 if the file cannot be opened, in which case the destination stays as it was.
KIVLOGGER_API int KIVLog_setOutputFile(const char* path);

// Writes out every buffered line. Returns when they are handed to the operating system.
KIVLOGGER_API void KIVLog_flush(void);

// Installs hook with context (a null hook removes it). Once this returns, the previous hook is
// not running and is never called again, so its context may be destroyed.
KIVLOGGER_API void KIVLog_setCaptureHook(KIVLogCaptureHook hook, void* context);
}

#endif  // KIVLOGGER_KIVLOGCONTROL_H
