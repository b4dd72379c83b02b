// The process runner of ProcessRunner.h with fork and exec; the streams are opened in the child.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace kivdiagtest {

namespace fs = std::filesystem;

const char kTextLineEnd[] = "\n";

int StartProcess(const ProcessRequest& request, std::string& problem) {
  problem.clear();
  // The strings and the argv array are built here, before fork, because the child may not allocate
  // memory: a lock held by another thread at the fork would never be released there.
  const std::string in =
      request.stdinPath.empty() ? std::string("/dev/null") : request.stdinPath.string();
  const std::string out = request.stdoutPath.string();
  const std::string err = request.stderrPath.string();
  const std::string work = request.workDir.string();
  std::vector<std::string> argvText = {request.program.string()};
  argvText.insert(argvText.end(), request.args.begin(), request.args.end());
  // These pointers lead into the strings of argvText, which must not change or go away before
  // execv. The null pointer at the end is how execv finds the end of the list.
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const bool closeStdin = request.closeStdin;
  const bool closeStdout = request.closeStdout;
  const bool closeStderr = request.closeStderr;
  const bool brokenPipe = request.stderrBrokenPipe;
  const int outFlags = O_WRONLY | O_CREAT | (request.appendStdout ? O_APPEND : O_TRUNC);

  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    const int inFd = closeStdin ? -1 : open(in.c_str(), O_RDONLY);
    const int outFd = open(out.c_str(), outFlags, 0600);
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int pipeFds[2] = {-1, -1};
    if (brokenPipe) {
      if (pipe(pipeFds) != 0) _exit(126);
      // With its only reading end closed at once, the pipe has no reader in the child. The error
      // file opened above is still created, but errFd now names the pipe.
      close(pipeFds[0]);
      errFd = pipeFds[1];
    }
    // chdir comes after the opens, so relative stream paths are resolved in the parent's working
    // directory, but a relative program path in workDir.
    if ((!closeStdin && inFd < 0) || outFd < 0 || errFd < 0 || chdir(work.c_str()) != 0 ||
        (!closeStdin && dup2(inFd, 0) < 0) || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) {
      _exit(126);
    }
    // Closing waits until the dup2 calls are done: open returns the lowest free descriptor, so
    // with 0 closed earlier a file could have landed there.
    if (closeStdin) close(0);
    if (closeStdout) close(1);
    if (closeStderr) close(2);
    // An ignored or blocked signal stays so across exec; the tests send signals, and close
    // pipes, and expect what kivdiag makes of them.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A signal such as SIGQUIT dumps core by default: no core file in the folders the tests
    // list.
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit, unlike exit, does not flush the stdio buffers copied
    // from the parent, whose text would otherwise appear twice.
    _exit(127);
  }
  if (child < 0) {
    problem = std::string("fork failed: ") + std::strerror(errno);
    return -1;
  }
  return child;
}

int WaitForProcess(int pid, int& signalNumber, std::string& problem) {
  signalNumber = 0;
  int status = 0;
  pid_t waited = -1;
  // A signal caught by the test program can interrupt the wait with EINTR; the child is still
  // there, so wait again.
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) {
    problem = std::string("waitpid failed: ") + std::strerror(errno);
    return -1;
  }
  if (!WIFEXITED(status)) {
    if (WIFSIGNALED(status)) signalNumber = WTERMSIG(status);
    problem = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                  : std::string("did not exit normally");
    return -1;
  }
  // An exit status lies between 0 and 255 (a child's exit(-1) arrives as 255), so it cannot be
  // confused with the -1 of a failure.
  return WEXITSTATUS(status);
}

int RunProcess(const ProcessRequest& request, std::string& problem) {
  const int pid = StartProcess(request, problem);
  if (pid < 0) return -1;
  int signalNumber = 0;
  // The signal's number is dropped here, but problem still holds it as text, such as "ended by
  // signal 9".
  return WaitForProcess(pid, signalNumber, problem);
}

fs::path KivdiagExecutable() { return KIVDIAG_EXECUTABLE; }

fs::path MakeTemporaryDirectory(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp writes the unique suffix over the six X's in place, so pattern itself then holds the
  // name of the new directory.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace kivdiagtest
