// kivdiag: feeds diagnostics records from JSON Lines (or a built-in sample) through the
// kivdiagnostics library and writes the page it renders, or the records it stores as JSON.
// Run "kivdiag --help" for the input format, the options and the exit statuses.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Kivdiag.h"
#include "Options.h"
#include "OutputFile.h"
#include "RecordInput.h"
#include "SampleRecords.h"

namespace {

// Prints text on standard output. Returns the exit status: a failure to write (a full disk, a
// closed pipe) is reported, never taken for success.
int PrintToStandardOutput(const char* text) {
  if (kivdiag::StandardStreamWasClosed(1)) {
    std::fprintf(stderr, "kivdiag: cannot write to standard output: %s\n", std::strerror(EBADF));
    return kivdiag::kExitFailure;
  }
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kivdiag: cannot write to standard output: %s\n", std::strerror(errno));
    return kivdiag::kExitFailure;
  }
  return kivdiag::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  kivdiag::PrepareProcess();
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const kivdiag::Command command = kivdiag::ParseCommandLine(args);
    switch (command.kind) {
      case kivdiag::Command::Help:
        return PrintToStandardOutput(kivdiag::HelpText().c_str());
      case kivdiag::Command::Version:
        return PrintToStandardOutput(kivdiag::VersionText().c_str());
      case kivdiag::Command::PrintSample:
        return PrintToStandardOutput(kivdiag::SampleJsonLines());
      case kivdiag::Command::UsageError:
        std::fprintf(stderr, "kivdiag: %s\nRun \"kivdiag --help\" for the options.\n",
                     command.error.c_str());
        return kivdiag::kExitUsage;
      case kivdiag::Command::Check:
        return kivdiag::CheckInputs(command.options);
      case kivdiag::Command::Run:
        break;
    }
    return kivdiag::RunKivdiag(command.options);
  } catch (const std::bad_alloc&) {
    std::fputs("kivdiag: out of memory\n", stderr);
    return kivdiag::kExitFailure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivdiag: %s\n", kivdiag::Printable(error.what(), 1000).c_str());
    return kivdiag::kExitFailure;
  }
}
