// OutputFile with POSIX calls: the temporary file is made and renamed relative to an open
// directory, so its name adds nothing to the length of the path, and signal handlers remove it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <string>

#include "OutputFile.h"

namespace kivdiag {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// The temporary file that a signal handler removes: its directory and name. The name is written
// whole before gTemporaryActive is set, and the handler reads it only while that is set.
volatile std::sig_atomic_t gTemporaryActive = 0;
volatile std::sig_atomic_t gTemporaryDir = -1;
char gTemporaryName[64];

const int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveTemporaryAndDie(int signalNumber) {
  // Only async-signal-safe calls. SA_RESETHAND has restored the default action, and the signal
  // is blocked while this runs: it is delivered again, and ends the process, once this returns.
  if (gTemporaryActive != 0) unlinkat(gTemporaryDir, gTemporaryName, 0);
  raise(signalNumber);
}

// Installs the handler once, for each signal that is not ignored (as under nohup).
void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signalNumber : kCleanedSignals) {
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signalNumber, &action, nullptr);
  }
}

std::string Reason(int error) { return std::strerror(error); }

std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from path to the name they finally lead to, which need not exist yet
// (a dangling link names the file to create). Returns 0, or the errno value of the failure.
int FollowLinks(std::string path, std::string& target) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit for one lookup
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) return errno;
      target = path;
      return 0;
    }
    if (!S_ISLNK(status.st_mode)) {
      target = path;
      return 0;
    }
    std::string link(static_cast<std::size_t>(status.st_size) + 256, '\0');
    const ssize_t length = readlink(path.c_str(), link.data(), link.size());
    if (length < 0) return errno;
    link.resize(static_cast<std::size_t>(length));
    path = !link.empty() && link[0] == '/' ? link : DirName(path) + "/" + link;
  }
  return ELOOP;
}

// Writes all of data to fd; returns 0 or the errno value.
int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

std::string RandomSuffix() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string suffix;
  for (int i = 0; i < 3; ++i) {
    const unsigned int bits = device();
    for (int shift = 0; shift < 32; shift += 8) suffix += kHex[(bits >> shift) & 0xF];
  }
  return suffix;
}

}  // namespace

struct OutputFile::State {
  std::string path;  // as given, for messages
  int fd = -1;
  bool ownsFd = false;   // false for standard output
  int dirFd = -1;        // the target's directory, when writing a temporary file
  std::string tempName;  // within dirFd
  std::string baseName;  // the target's name within dirFd
  std::string buffer;
  int writeError = 0;

  // Removes the temporary file, if any, and closes what is open.
  void Discard() {
    if (fd >= 0 && ownsFd) close(fd);
    fd = -1;
    if (!tempName.empty()) {
      unlinkat(dirFd, tempName.c_str(), 0);
      gTemporaryActive = 0;
      tempName.clear();
    }
    if (dirFd >= 0) close(dirFd);
    dirFd = -1;
  }
};

OutputFile::OutputFile() : state(new State) {}

OutputFile::~OutputFile() { state->Discard(); }

bool OutputFile::Open(const std::string& path, std::string& error) {
  State& s = *state;
  s.path = path;
  if (path == "-") {
    s.fd = STDOUT_FILENO;
    return true;
  }
  const std::string quoted = "\"" + path + "\"";
  struct stat status {};
  const bool exists = stat(path.c_str(), &status) == 0;
  const int statError = exists ? 0 : errno;
  if (exists) {
    struct stat standardOutput {};
    if (fstat(STDOUT_FILENO, &standardOutput) == 0 && standardOutput.st_dev == status.st_dev &&
        standardOutput.st_ino == status.st_ino) {
      // /dev/stdout and the like: written as "-" is, into what the caller opened.
      s.fd = STDOUT_FILENO;
      return true;
    }
    if (S_ISDIR(status.st_mode)) {
      error = "cannot write " + quoted + ": it is a directory";
      return false;
    }
    if (!S_ISREG(status.st_mode)) {
      // A FIFO, a device, a socket: renaming a file over it would destroy it, and whoever reads
      // it would get nothing. Opening a FIFO waits for its reader.
      int fd = -1;
      do {
        fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        error = "cannot open " + quoted + ": " + Reason(errno);
        return false;
      }
      s.fd = fd;
      s.ownsFd = true;
      return true;
    }
  } else if (statError != ENOENT) {
    error = "cannot write " + quoted + ": " + Reason(statError);
    return false;
  }

  std::string target;
  if (const int linkError = FollowLinks(path, target); linkError != 0) {
    error = "cannot write " + quoted + ": " + Reason(linkError);
    return false;
  }
  s.baseName = BaseName(target);
  const std::string dir = DirName(target);
  if (s.baseName.empty() || s.baseName == "." || s.baseName == "..") {
    error = "cannot write " + quoted + ": it is a directory";
    return false;
  }
  s.dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.dirFd < 0) {
    error = "cannot write " + quoted + ": " + Reason(errno);
    return false;
  }

  InstallSignalHandlers();
  for (int attempt = 0; attempt < 16 && s.fd < 0; ++attempt) {
    const std::string name = "kivdiag-" + RandomSuffix() + ".tmp";
    std::memcpy(gTemporaryName, name.c_str(), name.size() + 1);
    gTemporaryDir = s.dirFd;
    gTemporaryActive = 1;
    // An existing target's permissions are set below; until then nobody else may read the file.
    const mode_t mode = exists ? 0600 : 0666;
    const int fd = openat(s.dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      s.fd = fd;
      s.ownsFd = true;
      s.tempName = name;
      break;
    }
    gTemporaryActive = 0;
    if (errno != EEXIST) {
      error = "cannot create a file in \"" + dir + "\" (to write " + quoted + "): " + Reason(errno);
      s.Discard();
      return false;
    }
  }
  if (s.fd < 0) {
    error = "cannot create a file in \"" + dir + "\" (to write " + quoted + "): " + Reason(EEXIST);
    s.Discard();
    return false;
  }
  if (exists) {
    // The owner first: a change of owner may clear the set-user-ID and set-group-ID bits. Only
    // root may give a file away, so for others the file stays theirs.
    if (fchown(s.fd, status.st_uid, status.st_gid) != 0) {
      (void)fchown(s.fd, static_cast<uid_t>(-1), status.st_gid);
    }
    if (fchmod(s.fd, status.st_mode & 07777) != 0) {
      error = "cannot give the new " + quoted + " the mode of the old: " + Reason(errno);
      s.Discard();
      return false;
    }
  }
  return true;
}

void OutputFile::Write(const char* data, std::size_t size) {
  State& s = *state;
  if (s.writeError != 0 || s.fd < 0) return;
  if (s.buffer.size() + size <= kBufferBytes) {
    s.buffer.append(data, size);
    return;
  }
  s.writeError = WriteAll(s.fd, s.buffer.data(), s.buffer.size());
  s.buffer.clear();
  if (s.writeError != 0) return;
  if (size <= kBufferBytes) {
    s.buffer.append(data, size);
  } else {
    s.writeError = WriteAll(s.fd, data, size);
  }
}

bool OutputFile::Finish(std::string& error) {
  State& s = *state;
  const std::string quoted = s.path == "-" ? "to standard output" : "\"" + s.path + "\"";
  if (s.fd < 0) {
    error = "cannot write " + quoted + ": not open";
    return false;
  }
  if (s.writeError == 0) s.writeError = WriteAll(s.fd, s.buffer.data(), s.buffer.size());
  s.buffer.clear();
  if (s.writeError == 0 && s.ownsFd) {
    const int fd = s.fd;
    s.fd = -1;
    if (close(fd) != 0 && errno != EINTR) s.writeError = errno;
  }
  if (s.writeError != 0) {
    error = "cannot write " + quoted + ": " + Reason(s.writeError);
    s.Discard();
    return false;
  }
  if (!s.tempName.empty()) {
    if (renameat(s.dirFd, s.tempName.c_str(), s.dirFd, s.baseName.c_str()) != 0) {
      error = "cannot write " + quoted + ": " + Reason(errno);
      s.Discard();
      return false;
    }
    gTemporaryActive = 0;
    s.tempName.clear();
  }
  s.Discard();
  return true;
}

bool IsSameFile(const std::string& input, std::FILE* in, const std::string& output) {
  (void)input;
  if (in == nullptr || output == "-") return false;
  struct stat read {};
  struct stat target {};
  return fstat(fileno(in), &read) == 0 && S_ISREG(read.st_mode) &&
         stat(output.c_str(), &target) == 0 && read.st_dev == target.st_dev &&
         read.st_ino == target.st_ino;
}

}  // namespace kivdiag
