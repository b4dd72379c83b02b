#ifndef KIV_TESTS_LOGCAPTURE_H
#define KIV_TESTS_LOGCAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "kivlogger/KivLogControl.h"

// Header only, so that kivtest_support links nothing of the logging library: a test that
// includes it links kivlogger itself.
namespace kivtest {

// One line as the logging library handed it to its capture hook.
struct LogLine {
  int level;
  std::string logger;
  std::string file;
  int line;
  std::string function;
  std::string message;
};

// Collects the lines the logging library writes between start() and stop() (or destruction),
// from any thread. The logging library has one capture hook for the process: start() replaces
// whatever hook was set, stop() removes it.
class LogCapture {
 public:
  LogCapture() = default;
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void start() { KIVLog_setCaptureHook(&LogCapture::capture, this); }
  void stop() { KIVLog_setCaptureHook(nullptr, nullptr); }

  // A copy of the lines collected so far, in the order they were written.
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return captured;
  }

 private:
  static void capture(void* context, int level, const char* loggerName, const char* file, int line,
                      const char* function, const char* message) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->captured.push_back({level, loggerName, file, line, function, message});
  }

  std::mutex mutex;
  std::vector<LogLine> captured;  // guarded by mutex
};

}  // namespace kivtest

#endif  // KIV_TESTS_LOGCAPTURE_H
