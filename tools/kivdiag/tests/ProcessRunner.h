#ifndef KIVDIAG_TESTS_PROCESSRUNNER_H
#define KIVDIAG_TESTS_PROCESSRUNNER_H

#include <filesystem>
#include <string>
#include <vector>

// Starts a program as a child process for the end-to-end tests, with its standard streams in
// files: ProcessRunnerPosix.cpp with fork and exec, ProcessRunnerWin32.cpp with CreateProcessW.
namespace kivdiagtest {

// What to run, where, and where its standard streams go.
struct ProcessRequest {
  std::filesystem::path program;
  std::vector<std::string> args;     // after the program's own name, each passed as it is
  std::filesystem::path workDir;     // the child's working directory
  std::filesystem::path stdinPath;   // read as standard input; empty: the null device
  bool closeStdin = false;           // start with standard input closed (POSIX only)
  std::filesystem::path stdoutPath;  // created or emptied, then written by the child
  std::filesystem::path stderrPath;  // created or emptied, then written by the child
  // POSIX only: start with standard output or error closed; standard output opened for
  // appending (not emptied), as after ">>"; standard error a pipe whose reading end is closed,
  // so that every write to it fails with EPIPE (or raises SIGPIPE).
  bool closeStdout = false;
  bool closeStderr = false;
  bool appendStdout = false;
  bool stderrBrokenPipe = false;
};

// Runs the program and blocks until it ends. Returns its exit status, or -1 when it could not be
// started or did not exit normally (ended by a signal; on Windows, by an unhandled exception,
// whose code takes the place of the exit code); problem then says what happened. On POSIX a
// child that cannot set up its streams or working directory exits with 126, one that cannot
// exec with 127.
int RunProcess(const ProcessRequest& request, std::string& problem);

#if !defined(_WIN32)
// Starts the program as RunProcess does, without waiting. Returns its process id, or -1 with
// problem set. The child starts with every signal at its default action and none blocked.
int StartProcess(const ProcessRequest& request, std::string& problem);

// Waits for a process that StartProcess started. Returns its exit status, or -1 when it did not
// exit normally; signal is then the number of the signal that ended it (0 otherwise).
int WaitForProcess(int pid, int& signal, std::string& problem);
#endif

// The built kivdiag: the path CMake gives on POSIX; on Windows, the program of that name beside
// this test program, where the DLLs it loads are too.
std::filesystem::path KivdiagExecutable();

// A new, empty directory in the system's temporary folder, named prefix and a unique suffix.
// Empty when none could be made.
std::filesystem::path MakeTemporaryDirectory(const std::string& prefix);

// The end of a line that a program writes to a stream in text mode: "\r\n" on Windows, where
// the C runtime puts a CR before every LF, and "\n" elsewhere.
extern const char kTextLineEnd[];

}  // namespace kivdiagtest

#endif  // KIVDIAG_TESTS_PROCESSRUNNER_H
