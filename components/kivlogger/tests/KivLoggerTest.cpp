/*
 * Drives the logger through its public functions and checks what comes out at one of two ends: a
 * capture hook that receives the fields of a call, or a log file that is read back and compared as
 * text. Threshold, hook and output file belong to the whole process, so the first fixture saves
 * and resets them around each test. File tests flush or close the log before reading it, because
 * lines may still be buffered. Threaded tests hold their workers at a gate, release them together
 * and join them before judging results. Behaviour tied to process start or exit runs in a child
 * process, which reports back through its exit code, its stderr or the log file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "kivlogger/KivLogControl.h"
#include "kivlogger/kivlogger.h"

namespace {

// Joins the running test's name and a random number, so repeated or parallel runs do not share a
// file. Call it only while a test is running: outside one, current_test_info() returns null and
// info->name() would dereference it.
std::filesystem::path uniqueLogPath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string("kivlogger-") + info->name() + "-" +
                           std::to_string(std::random_device{}()) + ".log";
  return std::filesystem::temp_directory_path() / name;
}

// Binary mode keeps a '\r' in the returned line, so a stray carriage return shows up in
// comparisons. A last line without '\n' is still returned, and a file that cannot be opened gives
// an empty vector, which the callers' size checks catch.
std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Unlike readLines, this keeps the line ends, so a test can check that a line is really
// terminated. A file that cannot be opened gives an empty string.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void setEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  // The last argument makes setenv replace a value that already exists, which matches what
  // _putenv_s does.
  setenv(name, value, 1);
#endif
}

void unsetEnvironment(const char* name) {
#if defined(_WIN32)
  // On Windows, giving a variable an empty value removes it.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Restores the process-wide logger settings after each test and offers a capture of lines.
class KivLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { previousThreshold = KIVLog_getThreshold(); }
  // The hook goes first, because the capture is a member of the fixture and is destroyed soon
  // after this returns. The log file is closed before the loop deletes it, since Windows normally
  // refuses to remove an open file.
  void TearDown() override {
    KIVLog_setCaptureHook(nullptr, nullptr);
    KIVLog_setOutputFile(nullptr);
    KIVLog_setThreshold(previousThreshold);
    for (const auto& path : files) {
      std::error_code ignored;
      // The overload with an error_code does not throw, so a file that was never created cannot
      // make the teardown fail.
      std::filesystem::remove(path, ignored);
    }
  }

  void startCapture() { log.start(); }
  std::vector<kivtest::LogLine> capturedLines() { return log.lines(); }

  // The path is recorded before the file is opened, so TearDown removes it even if a later step
  // fails. The check is an EXPECT because ASSERT macros return without a value and so do not
  // compile in a function that returns a path.
  std::filesystem::path logToNewFile() {
    const std::filesystem::path path = uniqueLogPath();
    files.push_back(path);
    EXPECT_EQ(KIVLog_setOutputFile(path.string().c_str()), 0);
    return path;
  }

  int previousThreshold = KIVLOG_DEFAULT_THRESHOLD;
  std::vector<std::filesystem::path> files;
  kivtest::LogCapture log;
};

TEST_F(KivLoggerTest, SameNameGivesSameHandleFromEveryThread) {
  void* const first = KIVLog_getKIVLogger("kiv.test.same");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(KIVLog_getKIVLogger("kiv.test.other"), first);
  EXPECT_EQ(KIVLog_getKIVLogger(nullptr), KIVLog_getKIVLogger(""));

  kivtest::Gate gate;
  // Each thread writes only its own element, and the vector is not resized while they run, so no
  // lock is needed. The joins make the values visible to the main thread.
  std::vector<void*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      gate.pass();
      // A name first looked up by all threads at once.
      void* const fresh = KIVLog_getKIVLogger("kiv.test.fresh");
      // A thread that got the wrong handle for the known name stores null instead of the fresh
      // one, so the single comparison after the joins covers both lookups.
      seen[t] = KIVLog_getKIVLogger("kiv.test.same") == first ? fresh : nullptr;
    });
  }
  gate.open();
  for (auto& thread : threads) thread.join();
  for (void* handle : seen) EXPECT_EQ(handle, KIVLog_getKIVLogger("kiv.test.fresh"));
}

TEST_F(KivLoggerTest, DropsDebugLinesByDefault) {
  // The variable changes the starting threshold, so the default cannot be observed when the
  // caller's environment sets it.
  if (std::getenv("KIVLOG_LEVEL") != nullptr) GTEST_SKIP() << "KIVLOG_LEVEL is set";
  EXPECT_EQ(KIVLog_getThreshold(), KIVLOG_DEFAULT_THRESHOLD);
  EXPECT_EQ(KIVLOG_DEFAULT_THRESHOLD, KIVLOG_LEVEL_INFO);
  startCapture();
  void* logger = KIVLog_getKIVLogger("kiv.test");
  KIVLog(logger, KIVLOG_LEVEL_DEBUG, __FILE__, __LINE__, "f", "debug");
  KIVLog(logger, KIVLOG_LEVEL_INFO, __FILE__, __LINE__, "f", "info");
  const auto lines = capturedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "info");
}

TEST_F(KivLoggerTest, WritesExactlyTheLevelsAtOrBelowTheThreshold) {
  void* logger = KIVLog_getKIVLogger("kiv.test");
  const int thresholds[] = {KIVLOG_LEVEL_OFF,   KIVLOG_LEVEL_FATAL, KIVLOG_LEVEL_INFO,
                            KIVLOG_LEVEL_DEBUG, KIVLOG_LEVEL_TRACE, 100};
  const int levels[] = {-5, -1, 0, 1, 2, 3, 4, 5, 6, 100, 101};
  for (const int threshold : thresholds) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    KIVLog_setThreshold(threshold);
    EXPECT_EQ(KIVLog_getThreshold(), threshold);
    kivtest::LogCapture capture;  // only this threshold's lines
    capture.start();
    std::vector<int> expected;
    for (const int level : levels) {
      KIVLog(logger, level, __FILE__, __LINE__, "f", "level %d", level);
      // The rule under test, restated independently of the logger. Threshold 0 expects -5, -1 and
      // 0; threshold 100 expects everything except 101; a negative threshold expects nothing, not
      // even level -5, although -5 may be below it.
      if (threshold >= 0 && level <= threshold) expected.push_back(level);
    }
    std::vector<int> written;
    for (const auto& line : capture.lines()) written.push_back(line.level);
    EXPECT_EQ(written, expected);
  }
}

TEST_F(KivLoggerTest, SetThresholdReturnsThePreviousOne) {
  // The result is ignored here because the earlier threshold may come from the environment. From
  // this call on, each returned value is known.
  KIVLog_setThreshold(2);
  EXPECT_EQ(KIVLog_setThreshold(5), 2);
  EXPECT_EQ(KIVLog_setThreshold(KIVLOG_LEVEL_OFF), 5);
  EXPECT_EQ(KIVLog_getThreshold(), KIVLOG_LEVEL_OFF);
}

TEST_F(KivLoggerTest, CaptureHookReceivesEveryFieldOfTheCall) {
  KIVLog_setThreshold(KIVLOG_LEVEL_DEBUG);
  startCapture();
  void* logger = KIVLog_getKIVLogger("kiv.diagnostics");
  KIVLog(logger, KIVLOG_LEVEL_DEBUG, "/src/dir/DiagnosticsImpl.cpp", 57,
         "KIVDiagnostics::DiagnosticsImpl::AddRecord", "Add record task enqueued: %s (%d)", "name",
         42);
  // Null logger, file, function and format must neither crash nor reach the hook as null: the
  // checks below expect "-", "?", "?" and an empty message.
  KIVLog(nullptr, KIVLOG_LEVEL_ERROR, nullptr, 0, nullptr, nullptr);
  const auto lines = capturedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, KIVLOG_LEVEL_DEBUG);
  EXPECT_EQ(lines[0].logger, "kiv.diagnostics");
  EXPECT_EQ(lines[0].file, "/src/dir/DiagnosticsImpl.cpp");
  EXPECT_EQ(lines[0].line, 57);
  EXPECT_EQ(lines[0].function, "KIVDiagnostics::DiagnosticsImpl::AddRecord");
  EXPECT_EQ(lines[0].message, "Add record task enqueued: name (42)");
  EXPECT_EQ(lines[1].logger, "-");
  EXPECT_EQ(lines[1].file, "?");
  EXPECT_EQ(lines[1].function, "?");
  EXPECT_EQ(lines[1].message, "");
}

// Uses snprintf as the reference: each row is formatted once by it and once by the logger with the
// same arguments, and the two texts must agree. For example "%5d|%-4s|" with 42 and "ab" gives "
// 42|ab  |".
TEST_F(KivLoggerTest, MessagesAreFormattedAsPrintfFormatsThem) {
  startCapture();
  struct Row {
    const char* format;
    const char* text;
    int number;
  };
  // The smallest int is written as a subtraction because 2147483648 does not fit in a 32-bit int.
  // Rows that use fewer conversions than arguments are allowed: C evaluates the surplus arguments
  // and ignores them.
  const Row rows[] = {
      {"plain", "x", 1},          {"%s", "value", 7},      {"%d", "x", -2147483647 - 1},
      {"%s=%d%%", "ratio", 50},   {"100%% %s", "sure", 0}, {"%5d|%-4s|", "ab", 42},
      {"%x %s", "hex", 255},      {"%s", nullptr, 0},      {"", "x", 0},
      {"%.3s%d", "truncated", 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    // Variable arguments must come in the order the format reads them, so the first conversion
    // decides whether the number or the text is passed first. A new row that starts with another
    // numeric conversion has to be added here, or an int would be read as a pointer.
    const bool numberFirst = std::strncmp(row.format, "%d", 2) == 0 ||
                             std::strncmp(row.format, "%5d", 3) == 0 ||
                             std::strncmp(row.format, "%x", 2) == 0;
    char expected[256];
    if (numberFirst) {
      std::snprintf(expected, sizeof expected, row.format, row.number, row.text);
      KIVLog(nullptr, KIVLOG_LEVEL_ERROR, "f", 1, "f", row.format, row.number, row.text);
    } else {
      std::snprintf(expected, sizeof expected, row.format, row.text, row.number);
      KIVLog(nullptr, KIVLOG_LEVEL_ERROR, "f", 1, "f", row.format, row.text, row.number);
    }
    const auto lines = capturedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, expected);
  }
}

// Hook and file are both set, so the two size checks prove that a line goes to one of them and not
// to both: the first line must be missing from the file, the second from the capture.
TEST_F(KivLoggerTest, RemovedHookIsNeverCalledAgainAndLinesGoToTheFile) {
  const auto path = logToNewFile();
  startCapture();
  void* logger = KIVLog_getKIVLogger("kiv.test");
  KIVLog(logger, KIVLOG_LEVEL_ERROR, __FILE__, __LINE__, "f", "captured");
  KIVLog_setCaptureHook(nullptr, nullptr);
  KIVLog(logger, KIVLOG_LEVEL_ERROR, __FILE__, __LINE__, "f", "written");
  KIVLog_flush();
  const auto lines = capturedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "captured");
  const auto written = readLines(path);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find(": written"), std::string::npos) << written[0];
}

// The hook logs again from within itself. If that inner call reached the hook it would nest
// further and raise the count above 1; if it waited for a lock its own thread holds, the test
// would hang.
TEST_F(KivLoggerTest, LogFromInsideTheHookIsDroppedInsteadOfDeadlocking) {
  struct Nested {
    std::atomic<int> calls{0};
  } nested;
  KIVLog_setCaptureHook(
      [](void* context, int, const char*, const char*, int, const char*, const char*) {
        static_cast<Nested*>(context)->calls.fetch_add(1);
        KIVLog(nullptr, KIVLOG_LEVEL_ERROR, "nested.cpp", 1, "nested", "from the hook");
      },
      &nested);
  KIVLog(nullptr, KIVLOG_LEVEL_ERROR, "outer.cpp", 1, "outer", "outer");
  // The hook holds a pointer to the local object, so it is removed before that object goes out of
  // scope.
  KIVLog_setCaptureHook(nullptr, nullptr);
  EXPECT_EQ(nested.calls.load(), 1);
}

TEST_F(KivLoggerTest, FileLinesCarryTimeLevelLoggerLocationFunctionAndMessage) {
  const auto path = logToNewFile();
  KIVLog_setThreshold(KIVLOG_LEVEL_TRACE);
  void* logger = KIVLog_getKIVLogger("kiv.diagnostics");
  // Level -2 has no name and is expected as "L-2". The path in the loop mixes '/' and '\\', and
  // only its last component may appear in the line.
  const struct {
    int level;
    const char* name;
  } rows[] = {{0, "FATAL"}, {1, "ERROR"}, {2, "WARN"}, {3, "INFO"},
              {4, "DEBUG"}, {5, "TRACE"}, {-2, "L-2"}};
  for (const auto& row : rows) {
    KIVLog(logger, row.level, "/a/b\\c/DiagnosticsImpl.cpp", 57, "Ns::Cls::Fn", "value %s=%d", "x",
           row.level);
  }
  KIVLog_flush();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), std::size(rows));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // regex_match must cover the whole line, so extra text at either end fails too. The time has
    // six fractional digits and a literal Z, and the level names hold no characters special to a
    // regex here.
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )" + std::string(rows[i].name) +
        R"( \[kiv\.diagnostics\] DiagnosticsImpl\.cpp:57 Ns::Cls::Fn: value x=)" +
        std::to_string(rows[i].level));
    EXPECT_TRUE(std::regex_match(lines[i], shape));
  }
}

TEST_F(KivLoggerTest, LineBreaksInAMessageStayOnItsLine) {
  const auto path = logToNewFile();
  void* logger = KIVLog_getKIVLogger("kiv.test");
  KIVLog(logger, KIVLOG_LEVEL_ERROR, "f.cpp", 1, "f", "first\nsecond\r\nthird");
  KIVLog_flush();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  // The doubled backslashes stand for a visible backslash and letter in the file, so three pieces
  // of text remain one physical line.
  const std::string tail = "f: first\\nsecond\\r\\nthird";
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

TEST_F(KivLoggerTest, LongMessagesAreWrittenWhole) {
  const auto path = logToNewFile();
  void* logger = KIVLog_getKIVLogger(std::string(300, 'n').c_str());
  // The lengths lie around 1024 and far above it. The format adds two characters, so 1023 makes a
  // message of 1025, and the 300-character logger name pushes even the 900 case past 1200
  // characters for the whole line.
  const std::size_t lengths[] = {900, 1023, 1024, 1025, 5000, 100000};
  for (const std::size_t length : lengths) {
    const std::string message(length, 'm');
    KIVLog(logger, KIVLOG_LEVEL_ERROR, "f.cpp", 1, "f", "<%s>", message.c_str());
  }
  KIVLog_flush();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), std::size(lengths));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("length " + std::to_string(lengths[i]));
    const std::string tail = "f: <" + std::string(lengths[i], 'm') + ">";
    ASSERT_GE(lines[i].size(), tail.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    EXPECT_NE(lines[i].find("[" + std::string(300, 'n') + "]"), std::string::npos);
  }
}

TEST_F(KivLoggerTest, FileIsAppendedToAndAnUnopenableFileKeepsTheDestination) {
  const auto path = uniqueLogPath();
  files.push_back(path);
  {
    // The inner scope closes the stream, so this text is on disk before the logger opens the same
    // file.
    std::ofstream existing(path, std::ios::binary);
    existing << "existing line\n";
  }
  ASSERT_EQ(KIVLog_setOutputFile(path.string().c_str()), 0);
  // Opening a file for writing does not create missing directories, so this open fails. The line
  // logged afterwards must still land in the first file.
  const auto missingDir = std::filesystem::temp_directory_path() / "kivlogger-no-such-dir" / "x";
  EXPECT_EQ(KIVLog_setOutputFile(missingDir.string().c_str()), -1);
  KIVLog(nullptr, KIVLOG_LEVEL_INFO, "f.cpp", 1, "f", "appended");
  KIVLog_setOutputFile(nullptr);  // closes, and so flushes, the file
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "existing line");
  EXPECT_NE(lines[1].find("f: appended"), std::string::npos) << lines[1];
}

TEST_F(KivLoggerTest, LinesFromManyThreadsNeverInterleave) {
  const auto path = logToNewFile();
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 1500;
  void* logger = KIVLog_getKIVLogger("kiv.test.threads");
  kivtest::Gate gate;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gate.pass();
      // Some lines longer than the stack buffer, to mix both ways of writing.
      const std::string shortBody(40 + t, static_cast<char>('a' + t));
      // Thread t repeats one letter, with a length that also depends on t: thread 2 writes 42 or
      // 3002 times 'c'. Bytes from another thread, or a cut line, therefore break the comparison
      // below.
      const std::string longBody(3000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) {
        const std::string& body = i % 10 == 0 ? longBody : shortBody;
        KIVLog(logger, KIVLOG_LEVEL_INFO, "t.cpp", t, "worker", "T%d L%d %s|", t, i, body.c_str());
      }
    });
  }
  gate.open();
  for (auto& thread : threads) thread.join();
  KIVLog_flush();

  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  std::set<std::pair<int, int>> seen;
  const std::regex shape(
      R"(.* \[kiv\.test\.threads\] t\.cpp:(\d+) worker: T(\d+) L(\d+) ([a-z]+)\|)");
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line.substr(0, 200);
    const int t = std::stoi(match[2]);
    const int i = std::stoi(match[3]);
    // The thread number is passed both as the source line and inside the message, so a header
    // joined to another thread's message is noticed.
    ASSERT_EQ(std::stoi(match[1]), t);
    const std::string body = match[4];
    const std::size_t expectedLength = static_cast<std::size_t>(i % 10 == 0 ? 3000 + t : 40 + t);
    ASSERT_EQ(body, std::string(expectedLength, static_cast<char>('a' + t)));
    // A repeated pair fails here. Together with the count of 8 * 1500 = 12000 lines, this shows
    // that no line was lost and replaced by a duplicate.
    EXPECT_TRUE(seen.insert({t, i}).second) << "twice: T" << t << " L" << i;
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST_F(KivLoggerTest, HookCallsAreSerialisedAcrossThreads) {
  struct Probe {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
  } probe;
  KIVLog_setCaptureHook(
      [](void* context, int, const char*, const char*, int, const char*, const char*) {
        auto* p = static_cast<Probe*>(context);
        const int now = p->inside.fetch_add(1) + 1;
        int most = p->most.load();
        // Raises the stored maximum without a lock. A failed exchange reloads most with the
        // current value, so the loop ends once the stored maximum is at least now.
        while (now > most && !p->most.compare_exchange_weak(most, now)) {
        }
        // Yielding while still counted as inside gives other threads a chance to enter, which
        // would push the maximum to 2 if calls could overlap.
        std::this_thread::yield();
        p->inside.fetch_sub(1);
        p->calls.fetch_add(1);
      },
      &probe);
  constexpr int kThreads = 6;
  constexpr int kLines = 500;
  kivtest::Gate gate;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      gate.pass();
      for (int i = 0; i < kLines; ++i) KIVLog(nullptr, KIVLOG_LEVEL_ERROR, "f", i, "f", "x");
    });
  }
  gate.open();
  for (auto& thread : threads) thread.join();
  KIVLog_setCaptureHook(nullptr, nullptr);
  EXPECT_EQ(probe.calls.load(), kThreads * kLines);
  EXPECT_EQ(probe.most.load(), 1);
}

// Each death test runs its statement in a freshly started copy of this program, so the
// environment is read there for the first time and the exit really ends the process. The copy
// runs the fixture again; it finds the log path the parent chose in the environment.
class KivLoggerDeathTest : public ::testing::Test {
 protected:
  static constexpr const char* kPathVariable = "KIVLOGGER_DEATH_TEST_LOG";

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The path contains a random number, so a child that built its own would log to a file the
    // parent never reads.
    if (const char* inherited = std::getenv(kPathVariable)) {
      path = inherited;
    } else {
      path = uniqueLogPath();
      setEnvironment(kPathVariable, path.string().c_str());
    }
  }
  // The variable must be cleared, or the next test in this process would take it for an inherited
  // path and reuse this one. The child exits inside the tested statement and does not get here, so
  // the file is still there for the parent.
  void TearDown() override {
    unsetEnvironment(kPathVariable);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::filesystem::path path;
};

// Nothing flushes or closes the log between the call and std::exit, so the line can be in the file
// only if normal process exit writes it out.
TEST_F(KivLoggerDeathTest, BufferedLinesReachTheFileAtExit) {
  EXPECT_EXIT(
      {
        KIVLog_setOutputFile(path.string().c_str());
        KIVLog(nullptr, KIVLOG_LEVEL_INFO, "f.cpp", 1, "f", "last words");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("f: last words"), std::string::npos) << lines[0];
}

// Both variables are set before the child's first logger call. The parent cannot see the child's
// threshold, so the child returns it as its exit code. "Debug" in mixed case also checks that the
// level name is not matched by exact case.
TEST_F(KivLoggerDeathTest, EnvironmentSetsThresholdAndFile) {
  EXPECT_EXIT(
      {
        setEnvironment("KIVLOG_LEVEL", "Debug");
        setEnvironment("KIVLOG_FILE", path.string().c_str());
        KIVLog(nullptr, KIVLOG_LEVEL_DEBUG, "f.cpp", 1, "f", "debug line");
        KIVLog(nullptr, KIVLOG_LEVEL_TRACE, "f.cpp", 1, "f", "trace line");
        std::exit(KIVLog_getThreshold());
      },
      ::testing::ExitedWithCode(KIVLOG_LEVEL_DEBUG), "");
  const std::string text = readAll(path);
  // A null logger shows as "[-]", and the trailing '\n' checks that the line was finished.
  EXPECT_NE(text.find("DEBUG [-] f.cpp:1 f: debug line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("trace line"), std::string::npos) << text;
}

// The last argument is a pattern searched for in the child's stderr, so both the message and the
// unchanged default threshold are required.
TEST_F(KivLoggerDeathTest, UnreadableLevelInTheEnvironmentIsReportedAndIgnored) {
  EXPECT_EXIT(
      {
        setEnvironment("KIVLOG_LEVEL", "loud");
        std::exit(KIVLog_getThreshold());
      },
      ::testing::ExitedWithCode(KIVLOG_DEFAULT_THRESHOLD), "ignoring unreadable KIVLOG_LEVEL");
}

}  // namespace
