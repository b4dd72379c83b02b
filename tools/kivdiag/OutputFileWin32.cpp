// OutputFile on Windows, with the C runtime's files and std::filesystem. There are no signals
// to clean up after, and a file's mode and owner are not carried over (its ACL is the folder's).
// The identity of a file behind a descriptor comes from the Win32 API.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "OutputFile.h"
#include "RecordInput.h"

namespace kivdiag {

namespace {

namespace fs = std::filesystem;

std::string RandomSuffix() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += kHex[device() & 0xF];
  return suffix;
}

}  // namespace

struct OutputFile::State {
  std::string path;  // as given, for messages
  std::FILE* file = nullptr;
  bool ownsFile = false;  // false for standard output
  fs::path temporary;     // empty when writing straight into the target
  fs::path target;
  bool failed = false;
  int writeError = 0;
  std::vector<std::string> warnings;  // stays empty: nothing is carried over

  void Discard() {
    if (file != nullptr && ownsFile) std::fclose(file);
    file = nullptr;
    if (!temporary.empty()) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      temporary.clear();
    }
  }
};

OutputFile::OutputFile() : state(new State) {}

OutputFile::~OutputFile() { state->Discard(); }

const std::vector<std::string>& OutputFile::Warnings() const { return state->warnings; }

bool OutputFile::Open(const std::string& path, std::string& error) {
  State& s = *state;
  s.path = path;
  if (path == "-") {
    // The page and the JSON are written byte for byte, as to a file: no CR before each LF.
    _setmode(_fileno(stdout), _O_BINARY);
    s.file = stdout;
    return true;
  }
  const std::string quoted = QuotedName(path);
  std::error_code statusError;
  const fs::file_status status = fs::status(path, statusError);
  if (fs::is_directory(status)) {
    error = "cannot write " + quoted + ": it is a directory";
    return false;
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    s.file = std::fopen(path.c_str(), "wb");
    if (s.file == nullptr) {
      error = "cannot open " + quoted + ": " + std::strerror(errno);
      return false;
    }
    s.ownsFile = true;
    return true;
  }
  s.target = fs::path(path);
  fs::path dir = s.target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code dirError;
  if (!fs::is_directory(dir, dirError)) {
    error = "cannot write " + quoted + ": " +
            (fs::exists(dir, dirError) ? std::strerror(ENOTDIR) : std::strerror(ENOENT));
    return false;
  }
  for (int attempt = 0; attempt < 16 && s.file == nullptr; ++attempt) {
    const fs::path name = dir / ("kivdiag-" + RandomSuffix() + ".tmp");
    // _O_EXCL: fail if the name exists, so two runs never share a temporary file.
    const int fd = _open(name.string().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      s.file = _fdopen(fd, "wb");
      if (s.file == nullptr) {
        const int openError = errno;
        _close(fd);
        std::error_code ignored;
        fs::remove(name, ignored);
        error = "cannot open " + QuotedName(name.string()) + ": " + std::strerror(openError);
        return false;
      }
      s.ownsFile = true;
      s.temporary = name;
    } else if (errno != EEXIST) {
      error = "cannot create a file in " + QuotedName(dir.string()) + " (to write " + quoted +
              "): " + std::strerror(errno);
      return false;
    }
  }
  if (s.file == nullptr) {
    error = "cannot create a file in " + QuotedName(dir.string()) + " (to write " + quoted +
            "): " + std::strerror(EEXIST);
    return false;
  }
  return true;
}

void OutputFile::Write(const char* data, std::size_t size) {
  State& s = *state;
  if (s.failed || s.file == nullptr) return;
  if (std::fwrite(data, 1, size, s.file) != size) {
    s.failed = true;
    s.writeError = errno;
  }
}

bool OutputFile::Finish(std::string& error) {
  State& s = *state;
  const std::string quoted = s.path == "-" ? "to standard output" : QuotedName(s.path);
  if (s.file == nullptr) {
    error = "cannot write " + quoted + ": not open";
    return false;
  }
  if (!s.failed && std::fflush(s.file) != 0) {
    s.failed = true;
    s.writeError = errno;
  }
  // The data reaches the disk before the rename, so that after a crash the name holds the old
  // contents or all of the new ones.
  if (!s.failed && !s.temporary.empty() && _commit(_fileno(s.file)) != 0) {
    s.failed = true;
    s.writeError = errno;
  }
  if (s.ownsFile) {
    std::FILE* const file = s.file;
    s.file = nullptr;
    if (std::fclose(file) != 0 && !s.failed) {
      s.failed = true;
      s.writeError = errno;
    }
  }
  if (s.failed) {
    error = "cannot write " + quoted + ": " + std::strerror(s.writeError);
    s.Discard();
    return false;
  }
  if (!s.temporary.empty()) {
    std::error_code renameError;
    fs::rename(s.temporary, s.target, renameError);
    if (renameError) {
      error = "cannot write " + quoted + ": " + renameError.message();
      s.Discard();
      return false;
    }
    s.temporary.clear();
  }
  s.Discard();
  return true;
}

namespace {

// Whether two C runtime descriptors are open on the same disk file: the same volume and file
// index, which is what a file's identity is on Windows.
bool SameDiskFile(int a, int b) {
  const auto handleA = reinterpret_cast<HANDLE>(_get_osfhandle(a));
  const auto handleB = reinterpret_cast<HANDLE>(_get_osfhandle(b));
  if (handleA == INVALID_HANDLE_VALUE || handleB == INVALID_HANDLE_VALUE ||
      GetFileType(handleA) != FILE_TYPE_DISK || GetFileType(handleB) != FILE_TYPE_DISK) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION infoA{};
  BY_HANDLE_FILE_INFORMATION infoB{};
  return GetFileInformationByHandle(handleA, &infoA) != 0 &&
         GetFileInformationByHandle(handleB, &infoB) != 0 &&
         infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
         infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
}

}  // namespace

bool IsSameFile(const std::string& input, std::FILE* in, const std::string& output) {
  if (in == nullptr) return false;
  if (output == "-") return SameDiskFile(_fileno(in), _fileno(stdout));
  if (input.empty() || input == "-") return false;
  std::error_code ignored;
  return fs::is_regular_file(input, ignored) && fs::equivalent(input, output, ignored);
}

void PrepareProcess() {}

bool StandardStreamWasClosed(int) { return false; }

}  // namespace kivdiag
