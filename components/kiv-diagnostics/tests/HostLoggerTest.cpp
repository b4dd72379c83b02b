// A host that defines the three logging functions itself gets the engine's log lines: the
// library reaches the logging library only through dynamic symbols, which the host's
// definitions override.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/kivlogger.h"

namespace {

int hostLogger;  // its address is the handle the host hands out
std::mutex linesMutex;
std::vector<std::string> lines;    // guarded by linesMutex
std::vector<std::string> handles;  // guarded by linesMutex

}  // namespace

extern "C" {
void* KIVLog_getKIVLogger(const char* name) {
  std::lock_guard<std::mutex> lock(linesMutex);
  handles.emplace_back(name);
  return &hostLogger;
}

void KIVLog(void* logger, int level, const char* /*file*/, int line, const char* function,
            const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(linesMutex);
  lines.push_back(std::string(logger == &hostLogger ? "host" : "other") + " " +
                  std::to_string(level) + " " + std::to_string(line) + " " + function + " " +
                  message);
}
}

std::string KIVLogger_replacePIIData(std::string text) { return "masked(" + text + ")"; }

namespace {

TEST(HostLoggerTest, HostDefinitionsReceiveTheEngineLines) {
  using namespace KIVDiagnostics;
  DiagnosticsWrapper::Initialise();
  DiagnosticsWrapper::AddRecord(Info, Proxy, "proxy", "none", 0, "", "");
  ASSERT_TRUE(WaitForPendingRecords(60000));
  std::lock_guard<std::mutex> lock(linesMutex);
  EXPECT_EQ(handles, std::vector<std::string>{"kiv.diagnostics"});
  const std::vector<std::string> expected = {
      "host 4 32 KIVDiagnostics::DiagnosticsImpl::Initialise Initialising.",
      "host 4 57 KIVDiagnostics::DiagnosticsImpl::AddRecord Add record task enqueued: "
      "masked(proxy)"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
