#include "kivlogger/kivlogger.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kiv/AnnotatedMutex.h"
#include "kiv/ThreadAnnotations.h"
#include "kivlogger/KivLogControl.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// Until the first slow-path call has read the environment, every level passes the fast check
// and reaches configuration.
constexpr int kUnconfigured = INT_MAX;

// Checked before anything else in KIVLog; constant-initialised, so it is valid before any
// static constructor has run.
std::atomic<int> gThreshold{kUnconfigured};

constexpr std::size_t kStackLine = 1024;
constexpr std::size_t kFileBuffer = 64 * 1024;
// A buffered file is flushed by the first line written this long after the last flush.
constexpr std::int64_t kFlushIntervalUs = 1000 * 1000;

struct Logger {
  std::string name;
};

// Per-thread state of the writing path, in one thread_local to keep its access cheap.
struct ThreadState {
  // Set while this thread runs the capture hook: a KIVLog call from inside it is dropped
  // instead of deadlocking on the output lock.
  bool inHook = false;
  // "YYYY-MM-DDTHH:MM:SS" of cachedSecond, so most lines format only their microseconds.
  std::int64_t cachedSecond = INT64_MIN;
  char cachedText[19] = {};
};

thread_local ThreadState tThread;

// A line under construction: on the stack up to kStackLine bytes, on the heap beyond.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  char* data() { return ptr; }
  std::size_t size() const { return used; }

  void append(const char* text, std::size_t length) {
    reserve(used + length);
    std::memcpy(ptr + used, text, length);
    used += length;
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  void push(char c) {
    reserve(used + 1);
    ptr[used++] = c;
  }

  // Appends the printf-style expansion, keeping a terminating zero after it (not counted).
  void appendFormatted(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(ptr + used, capacity - used, format, copy);
    va_end(copy);
    if (needed < 0) return;  // an encoding error: the message stays empty
    const auto length = static_cast<std::size_t>(needed);
    if (length >= capacity - used) {
      reserve(used + length + 1);
      va_copy(copy, args);
      std::vsnprintf(ptr + used, capacity - used, format, copy);
      va_end(copy);
    }
    used += length;
  }

  // Makes room for a terminating zero after size() bytes.
  void terminate() {
    reserve(used + 1);
    ptr[used] = '\0';
  }

 private:
  void reserve(std::size_t wanted) {
    if (wanted <= capacity) return;
    std::size_t grown = capacity * 2;
    if (grown < wanted) grown = wanted;
    std::unique_ptr<char[]> bigger(new char[grown]);
    std::memcpy(bigger.get(), ptr, used);
    heap = std::move(bigger);
    ptr = heap.get();
    capacity = grown;
  }

  char stack[kStackLine];
  std::unique_ptr<char[]> heap;
  char* ptr = stack;
  std::size_t capacity = kStackLine;
  std::size_t used = 0;
};

const char* levelName(int level) {
  static const char* const kNames[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  if (level >= 0 && level <= KIVLOG_LEVEL_TRACE) return kNames[level];
  return nullptr;
}

// Writes the decimal digits of value at out and returns the number of characters.
std::size_t formatInt(char* out, long long value) {
  char digits[24];
  std::size_t count = 0;
  const bool negative = value < 0;
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                          : static_cast<unsigned long long>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::size_t length = 0;
  if (negative) out[length++] = '-';
  while (count > 0) out[length++] = digits[--count];
  return length;
}

void formatFixed(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS" (19 characters) for seconds since 1970 in UTC, without the C
// library's time functions (not thread-safe, or not portable).
void formatSecond(char* out, std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar, 400-year eras).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  formatFixed(out, static_cast<unsigned>(year < 0 ? 0 : year % 10000), 4);
  out[4] = '-';
  formatFixed(out + 5, static_cast<unsigned>(month), 2);
  out[7] = '-';
  formatFixed(out + 8, static_cast<unsigned>(day), 2);
  out[10] = 'T';
  formatFixed(out + 11, static_cast<unsigned>(secondOfDay / 3600), 2);
  out[13] = ':';
  formatFixed(out + 14, static_cast<unsigned>(secondOfDay / 60 % 60), 2);
  out[16] = ':';
  formatFixed(out + 17, static_cast<unsigned>(secondOfDay % 60), 2);
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" (27 characters) for microseconds since 1970 in UTC.
void formatTime(char* out, std::int64_t microseconds) {
  std::int64_t seconds = microseconds / 1000000;
  std::int64_t micros = microseconds % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  ThreadState& thread = tThread;
  if (seconds != thread.cachedSecond) {
    formatSecond(thread.cachedText, seconds);
    thread.cachedSecond = seconds;
  }
  std::memcpy(out, thread.cachedText, 19);
  out[19] = '.';
  formatFixed(out + 20, static_cast<unsigned>(micros), 6);
  out[26] = 'Z';
}

// Expands format into out when its only conversions are %s, %d and %%, the common case,
// without the C library's formatter. Returns false, having written nothing, otherwise.
bool appendSimpleFormat(LineBuffer& out, const char* format, va_list args) {
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p + 2, '%')) {
    if (p[1] != 's' && p[1] != 'd' && p[1] != '%') return false;
  }
  va_list copy;
  va_copy(copy, args);
  const char* literal = format;
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(literal, '%')) {
    out.append(literal, static_cast<std::size_t>(p - literal));
    if (p[1] == 's') {
      const char* value = va_arg(copy, const char*);
      out.append(value != nullptr ? value : "(null)");
    } else if (p[1] == 'd') {
      char digits[24];
      out.append(digits, formatInt(digits, va_arg(copy, int)));
    } else {
      out.push('%');
    }
    literal = p + 2;
  }
  va_end(copy);
  out.append(literal);
  return true;
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  if (backslash != nullptr && (slash == nullptr || backslash > slash)) slash = backslash;
  return slash != nullptr ? slash + 1 : path;
}

bool equalsIgnoreCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// Reads a threshold as KIVLOG_LEVEL gives it; false if it is neither a name nor a number.
bool parseLevel(const char* text, int* level) {
  static const struct {
    const char* name;
    int level;
  } kLevels[] = {{"off", KIVLOG_LEVEL_OFF},      {"fatal", KIVLOG_LEVEL_FATAL},
                 {"error", KIVLOG_LEVEL_ERROR},  {"warning", KIVLOG_LEVEL_WARNING},
                 {"warn", KIVLOG_LEVEL_WARNING}, {"info", KIVLOG_LEVEL_INFO},
                 {"debug", KIVLOG_LEVEL_DEBUG},  {"trace", KIVLOG_LEVEL_TRACE}};
  for (const auto& entry : kLevels) {
    if (equalsIgnoreCase(text, entry.name)) {
      *level = entry.level;
      return true;
    }
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < INT_MIN + 1 || value > INT_MAX - 1) return false;
  *level = static_cast<int>(value);
  return true;
}

std::int64_t nowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The process-wide state behind the logging functions. Created on first use and never
// destroyed, so logging stays possible during and after static destruction.
class LogState;
LogState& state();

// The state once made. Constant-initialised, like the lock that guards its making: neither has
// a destructor, so both are usable while the process exits.
std::atomic<LogState*> gState{nullptr};
kiv::AnnotatedMutex gStateMutex;

class LogState {
 public:
  LogState() {
    int level = KIVLOG_DEFAULT_THRESHOLD;
    const char* levelText = std::getenv("KIVLOG_LEVEL");
    if (levelText != nullptr && !parseLevel(levelText, &level)) {
      std::fprintf(stderr, "kivlogger: ignoring unreadable KIVLOG_LEVEL=\"%s\"\n", levelText);
      level = KIVLOG_DEFAULT_THRESHOLD;
    }
    gThreshold.store(level, std::memory_order_relaxed);
    const char* path = std::getenv("KIVLOG_FILE");
    if (path != nullptr && *path != '\0' && setOutputFile(path) != 0) {
      std::fprintf(stderr, "kivlogger: cannot open KIVLOG_FILE=\"%s\"; writing to stderr\n", path);
    }
  }

  void* logger(const char* name) {
    const std::string key = name != nullptr ? name : "";
    kiv::AnnotatedLock guard(registryMutex);
    std::unique_ptr<Logger>& slot = loggers[key];
    if (!slot) slot.reset(new Logger{key});
    return slot.get();
  }

  int setOutputFile(const char* path) {
    std::FILE* opened = nullptr;
    if (path != nullptr) {
      opened = std::fopen(path, "ab");
      if (opened == nullptr) return -1;
      // Buffered here, not in the stream, so that every write holds whole lines.
      std::setvbuf(opened, nullptr, _IONBF, 0);
    }
    kiv::AnnotatedLock guard(outputMutex);
    if (file != nullptr) {
      flushBuffer();
      std::fclose(file);
    }
    file = opened;
    lastFlushUs = nowMicroseconds();
    return 0;
  }

  void flush() {
    kiv::AnnotatedLock guard(outputMutex);
    flushBuffer();
  }

  void setHook(KIVLogCaptureHook newHook, void* newContext) {
    kiv::AnnotatedLock guard(outputMutex);
    hook = newHook;
    hookContext = newContext;
  }

  void write(const Logger* logger, int level, const char* file, int line, const char* function,
             const char* format, va_list args);

  // Registered when the library is loaded (below), not when the state is made: a handler
  // registered inside the first call would be registered under that call's locks, which a fork
  // at that moment would leave held in the child.
  static void flushAtExit();
#if !defined(_WIN32)
  // In the child of a fork the two locks may be held by threads the child does not have: without
  // this a child whose parent was logging on another thread would block for good on its first
  // line. They are made anew (the fork does not wait for them: under a sanitizer that locks its
  // allocator around fork, waiting for a thread that allocates would never end). The lines
  // still buffered are the parent's, which writes them.
  // Runs in the child with one thread, before any lock exists again: nothing to take. Where a
  // parent thread was still making the state, the child has none yet and makes its own.
  static void startAgainInChild() KIV_NO_THREAD_SAFETY_ANALYSIS {
    new (&gStateMutex) kiv::AnnotatedMutex();
    LogState* self = gState.load(std::memory_order_acquire);
    if (self == nullptr) return;
    new (&self->registryMutex) kiv::AnnotatedMutex();
    new (&self->outputMutex) kiv::AnnotatedMutex();
    self->bufferUsed = 0;
  }
#endif

 private:
  // Writes the buffered lines to file in one write.
  void flushBuffer() KIV_REQUIRES(outputMutex) {
    if (file != nullptr && bufferUsed > 0) std::fwrite(buffer.get(), 1, bufferUsed, file);
    bufferUsed = 0;
  }
  // Adds one line for file, writing the buffer first if the line does not fit; a line as
  // long as the buffer is written on its own.
  void bufferLine(const char* text, std::size_t length) KIV_REQUIRES(outputMutex) {
    if (bufferUsed + length > kFileBuffer) flushBuffer();
    if (length >= kFileBuffer) {
      std::fwrite(text, 1, length, file);
      return;
    }
    std::memcpy(buffer.get() + bufferUsed, text, length);
    bufferUsed += length;
  }

  kiv::AnnotatedMutex registryMutex;
  std::map<std::string, std::unique_ptr<Logger>> loggers KIV_GUARDED_BY(registryMutex);

  kiv::AnnotatedMutex outputMutex;
  std::FILE* file KIV_GUARDED_BY(outputMutex) = nullptr;  // null: standard error
  std::int64_t lastFlushUs KIV_GUARDED_BY(outputMutex) = 0;
  std::unique_ptr<char[]> buffer KIV_GUARDED_BY(outputMutex){new char[kFileBuffer]};
  std::size_t bufferUsed KIV_GUARDED_BY(outputMutex) = 0;
  bool flushEveryLine KIV_GUARDED_BY(outputMutex) = false;  // set by the exit flush
  KIVLogCaptureHook hook KIV_GUARDED_BY(outputMutex) = nullptr;
  void* hookContext KIV_GUARDED_BY(outputMutex) = nullptr;
};

// Made by the first caller without a function-local static, whose guard a fork in the middle of
// the making would leave held in the child. Throws std::bad_alloc; the next call tries again.
LogState& state() {
  if (LogState* made = gState.load(std::memory_order_acquire)) return *made;
  kiv::AnnotatedLock guard(gStateMutex);
  LogState* made = gState.load(std::memory_order_acquire);
  if (made == nullptr) {
    made = new LogState();
    gState.store(made, std::memory_order_release);
  }
  return *made;
}

void LogState::flushAtExit() {
  LogState* self = gState.load(std::memory_order_acquire);
  if (self == nullptr) return;
  kiv::AnnotatedLock guard(self->outputMutex);
  self->flushBuffer();
  self->flushEveryLine = true;
}

// The exit flush and the fork handler, registered once when the library is loaded.
struct ProcessHooks {
  ProcessHooks() {
    std::atexit(&LogState::flushAtExit);
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, &LogState::startAgainInChild);
#endif
  }
};
const ProcessHooks gProcessHooks;

// Appends message with CR and LF written as "\r" and "\n".
void appendEscapedMessage(LineBuffer& out, const char* message, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const char c = message[i];
    if (c == '\n') {
      out.append("\\n", 2);
    } else if (c == '\r') {
      out.append("\\r", 2);
    } else {
      out.push(c);
    }
  }
}

void LogState::write(const Logger* logger, int level, const char* sourceFile, int line,
                     const char* function, const char* format, va_list args) {
  ThreadState& thread = tThread;
  if (thread.inHook) return;
  const char* name = logger != nullptr ? logger->name.c_str() : "-";
  const std::size_t nameLength = logger != nullptr ? logger->name.size() : 1;
  if (sourceFile == nullptr) sourceFile = "?";
  if (function == nullptr) function = "?";

  const std::int64_t now = nowMicroseconds();
  LineBuffer text;
  char scratch[32];
  formatTime(scratch, now);
  text.append(scratch, 27);
  text.push(' ');
  if (const char* levelText = levelName(level)) {
    text.append(levelText);
  } else {
    text.push('L');
    text.append(scratch, formatInt(scratch, level));
  }
  text.append(" [", 2);
  text.append(name, nameLength);
  text.append("] ", 2);
  text.append(baseName(sourceFile));
  text.push(':');
  text.append(scratch, formatInt(scratch, line));
  text.push(' ');
  text.append(function);
  text.append(": ", 2);
  const std::size_t messageStart = text.size();
  if (format != nullptr && !appendSimpleFormat(text, format, args)) {
    text.appendFormatted(format, args);
  }
  text.terminate();
  const std::size_t messageLength = text.size() - messageStart;

  // A message with line breaks is written escaped, from a second buffer (rare).
  LineBuffer escaped;
  LineBuffer* out = &text;
  const char* message = text.data() + messageStart;
  if (std::memchr(message, '\n', messageLength) != nullptr ||
      std::memchr(message, '\r', messageLength) != nullptr) {
    escaped.append(text.data(), messageStart);
    appendEscapedMessage(escaped, message, messageLength);
    out = &escaped;
  }

  kiv::AnnotatedLock guard(outputMutex);
  if (hook != nullptr) {
    thread.inHook = true;
    hook(hookContext, level, name, sourceFile, line, function, message);
    thread.inHook = false;
    return;
  }
  out->push('\n');
  if (file == nullptr) {
    // Standard error is unbuffered: this is one write of the whole line.
    std::fwrite(out->data(), 1, out->size(), stderr);
    return;
  }
  bufferLine(out->data(), out->size());
  if (flushEveryLine || level <= KIVLOG_LEVEL_ERROR || now - lastFlushUs >= kFlushIntervalUs) {
    flushBuffer();
    lastFlushUs = now;
  }
}

}  // namespace

extern "C" {

void* KIVLog_getKIVLogger(const char* name) { return state().logger(name); }

void KIVLog(void* logger, int level, const char* file, int line, const char* function,
            const char* format, ...) {
  // The cheap test first: no lock, no allocation, no formatting for a dropped line.
  if (level > gThreshold.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  try {
    LogState& st = state();
    // The first call in the process passes the test above unconfigured; a negative threshold
    // drops even negative levels.
    const int threshold = gThreshold.load(std::memory_order_relaxed);
    if (level <= threshold && threshold >= 0) {
      st.write(static_cast<const Logger*>(logger), level, file, line, function, format, args);
    }
  } catch (const std::bad_alloc&) {
    // A C function lets no exception out: a line that finds no memory is dropped, and the
    // caller's work (which logging only reports) goes on.
  }
  va_end(args);
}

int KIVLog_setThreshold(int maxLevel) {
  state();  // reads the environment first, so that it cannot override this call
  return gThreshold.exchange(maxLevel, std::memory_order_relaxed);
}

int KIVLog_getThreshold(void) {
  state();
  return gThreshold.load(std::memory_order_relaxed);
}

int KIVLog_setOutputFile(const char* path) { return state().setOutputFile(path); }

void KIVLog_flush(void) { state().flush(); }

void KIVLog_setCaptureHook(KIVLogCaptureHook hook, void* context) {
  state().setHook(hook, context);
}

}  // extern "C"
