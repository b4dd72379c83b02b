// kivdiag: feeds diagnostics records from JSON Lines (or a built-in sample) through the
// kivdiagnostics library and writes the page it renders, or the records it stores as JSON.
// Run "kivdiag --help" for the input format, the options and the exit statuses.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Kivdiag.h"
#include "Options.h"
#include "SampleRecords.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const kivdiag::Command command = kivdiag::ParseCommandLine(args);
    switch (command.kind) {
      case kivdiag::Command::Help:
        std::fputs(kivdiag::HelpText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? kivdiag::kExitOk : kivdiag::kExitFailure;
      case kivdiag::Command::PrintSample:
        std::fputs(kivdiag::SampleJsonLines(), stdout);
        return std::fflush(stdout) == 0 ? kivdiag::kExitOk : kivdiag::kExitFailure;
      case kivdiag::Command::UsageError:
        std::fprintf(stderr, "kivdiag: %s\nRun \"kivdiag --help\" for the options.\n",
                     command.error.c_str());
        return kivdiag::kExitUsage;
      case kivdiag::Command::Run:
        break;
    }
    return kivdiag::RunKivdiag(command.options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivdiag: %s\n", error.what());
    return kivdiag::kExitFailure;
  }
}
