#ifndef KIVDIAG_OPTIONS_H
#define KIVDIAG_OPTIONS_H

#include <string>
#include <vector>

namespace kivdiag {

// The exit statuses of kivdiag. A run ended by a signal dies of that signal.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // reading, writing, memory, a record not stored, or a time-out
constexpr int kExitUsage = 2;    // a bad option, a bad input line, or the input as the output

constexpr unsigned int kDefaultTimeoutMs = 120000;

struct Options {
  std::string input;   // a file, "-" for standard input, or empty for the built-in sample
  std::vector<std::string> checked;  // for Check: the files to check, "-" for standard input
  std::string output;  // a file, or "-" for standard output
  bool data = false;   // write the stored records as JSON instead of the page
  bool keepControls = false;  // pass C0 controls in texts to the library instead of refusing them
  unsigned int timeoutMs = kDefaultTimeoutMs;
};

// What the command line asks for.
struct Command {
  // Check: read every line of the files in options.checked and report each bad one.
  enum Kind { Run, Check, Help, Version, PrintSample, UsageError } kind = Run;
  Options options;
  std::string error;  // for UsageError: what is wrong, without the program name
};

// Parses the arguments after the program name. Never prints and never exits.
Command ParseCommandLine(const std::vector<std::string>& args);

// The text that --help prints.
std::string HelpText();

// The line that --version prints.
std::string VersionText();

}  // namespace kivdiag

#endif  // KIVDIAG_OPTIONS_H
