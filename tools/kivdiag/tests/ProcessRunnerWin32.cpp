// The process runner of ProcessRunner.h over the Win32 API: CreateProcessW with the three
// standard streams as inherited file handles, the arguments quoted into one command line the way
// the C runtime splits it again, and the exit code from GetExitCodeProcess.
#include "ProcessRunner.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace kivdiagtest {

namespace fs = std::filesystem;

namespace {

std::string LastErrorText(const std::string& what) {
  const DWORD code = GetLastError();
  return what + ": " + std::system_category().message(static_cast<int>(code)) + " (" +
         std::to_string(code) + ")";
}

// Closes the handle when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle(handle) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(handle);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle; }

 private:
  HANDLE handle;
};

// A file handle that the child inherits. Shared for reading and writing, as POSIX files are.
HANDLE OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = TRUE;
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The child's C runtime turns its command line into narrow argv in the ANSI code page, so the
// arguments go over in that code page too and come back byte for byte.
std::wstring Widened(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return wide;
}

// One argument as the C runtime reads it back from a command line. Left as it is when it is not
// empty and holds no blank or quote. Otherwise quoted, and inside the quotes a run of
// backslashes is doubled where a quote follows it (a quote of the argument, escaped with one more
// backslash, or the closing one); elsewhere backslashes stand for themselves.
std::wstring QuotedArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

}  // namespace

const char kTextLineEnd[] = "\r\n";

int RunProcess(const ProcessRequest& request, std::string& problem) {
  problem.clear();
  const ScopedHandle in(
      request.stdinPath.empty()
          ? OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING)
          : OpenInheritable(request.stdinPath.wstring(), GENERIC_READ, OPEN_EXISTING));
  const ScopedHandle out(
      OpenInheritable(request.stdoutPath.wstring(), GENERIC_WRITE, CREATE_ALWAYS));
  const ScopedHandle err(
      OpenInheritable(request.stderrPath.wstring(), GENERIC_WRITE, CREATE_ALWAYS));
  if (!in.valid() || !out.valid() || !err.valid()) {
    problem = LastErrorText("cannot open the standard streams");
    return -1;
  }

  // The program's own name goes first, in quotes and without escapes: the C runtime reads it up
  // to the next quote, and a Windows path holds none.
  std::wstring commandLine = L"\"" + request.program.wstring() + L"\"";
  for (const std::string& arg : request.args) commandLine += L" " + QuotedArgument(Widened(arg));
  std::vector<wchar_t> commandBuffer(commandLine.begin(), commandLine.end());
  commandBuffer.push_back(L'\0');  // CreateProcessW may write into the command line
  const std::wstring program = request.program.wstring();
  const std::wstring workDir = request.workDir.wstring();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION process{};
  // The child inherits every inheritable handle of this process; the tests start one child at a
  // time, and the handles above are the only ones made inheritable.
  if (!CreateProcessW(program.c_str(), commandBuffer.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      workDir.c_str(), &startup, &process)) {
    problem = LastErrorText("cannot start " + request.program.string());
    return -1;
  }
  const ScopedHandle processHandle(process.hProcess);
  const ScopedHandle threadHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
    problem = LastErrorText("cannot wait for the child");
    TerminateProcess(process.hProcess, 1);
    return -1;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.hProcess, &code)) {
    problem = LastErrorText("cannot read the exit code");
    return -1;
  }
  // An unhandled exception ends a process with the exception's code, an NTSTATUS error value.
  if (code >= 0xC0000000u) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    problem = std::string("ended by exception ") + text;
    return -1;
  }
  return static_cast<int>(code);
}

fs::path KivdiagExecutable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fs::path(KIVDIAG_EXECUTABLE_NAME);
    if (length < buffer.size()) {
      return fs::path(std::wstring(buffer.data(), length)).parent_path() / KIVDIAG_EXECUTABLE_NAME;
    }
    buffer.resize(buffer.size() * 2);
  }
}

fs::path MakeTemporaryDirectory(const std::string& prefix) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return {};
  std::random_device device;
  std::mt19937 generator(device() ^ static_cast<std::uint32_t>(GetCurrentProcessId()));
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += kHex[generator() & 0xFu];
    const fs::path candidate = base / name;
    // false without an error: the name is taken, so try another.
    if (fs::create_directory(candidate, error)) return candidate;
    if (error) return {};
  }
  return {};
}

}  // namespace kivdiagtest
