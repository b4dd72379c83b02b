// OutputFile with POSIX calls: the temporary file is made and renamed relative to an open
// directory, so its name adds nothing to the length of the path, and signal handlers remove it.
// On Linux an existing file's access ACL (libacl) and "user." extended attributes go with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "OutputFile.h"
#include "RecordInput.h"

namespace kivdiag {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// The temporary file that a signal handler removes: its directory and name. The name is written
// whole before gTemporaryActive is set, and the handler reads it only while that is set.
volatile std::sig_atomic_t gTemporaryActive = 0;
volatile std::sig_atomic_t gTemporaryDir = -1;
char gTemporaryName[64];

// Descriptors 0 to 2 that were closed when PrepareProcess ran.
bool gClosedAtStart[3] = {false, false, false};

// The signals whose default action ends the process (SIGPIPE and SIGXFSZ aside, which
// PrepareProcess ignores); the real-time signals are added when the handlers are installed.
const int kCleanedSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};

extern "C" void RemoveTemporaryAndDie(int signalNumber) {
  // Only async-signal-safe calls. SA_RESETHAND has restored the default action, and the
  // signals are blocked while this runs: it is delivered again, and ends the process, once this
  // returns (a fault such as SIGSEGV recurs at once).
  if (gTemporaryActive != 0) unlinkat(gTemporaryDir, gTemporaryName, 0);
  raise(signalNumber);
}

void InstallSignalHandler(int signalNumber) {
  // Only where the default action is in force: a signal ignored (as under nohup) stays ignored,
  // and one that a sanitizer's runtime handles stays with it.
  struct sigaction previous {};
  if (sigaction(signalNumber, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
      previous.sa_handler != SIG_DFL) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndDie;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(signalNumber, &action, nullptr);
}

// Installs the handler once, for each signal above and each real-time signal.
void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signalNumber : kCleanedSignals) InstallSignalHandler(signalNumber);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
    InstallSignalHandler(signalNumber);
  }
#endif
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

// Opens the directory for the *at calls only: O_PATH needs no read permission, so a folder of
// mode 0300 serves as well as any.
int OpenDirectory(const std::string& dir) {
#if defined(O_PATH)
  return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

// Makes a rename in the directory durable: fsync on the directory, or, where it may not be
// opened for reading (mode 0300), syncfs through the renamed file. Returns 0 or the errno value;
// a file system that cannot sync a directory (EINVAL) counts as done.
int SyncDirectory(int dirFd, int fileFd) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
#if defined(__linux__)
    return syncfs(fileFd) == 0 ? 0 : errno;
#else
    (void)fileFd;
    return 0;
#endif
  }
  const int result = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return result;
}

#if defined(__linux__)
// Gives fd the access ACL of the file at target when it says more than the mode does; with
// groupKept false, the owning group's entry is emptied first, as the mode's group bits are.
// Returns false with error set.
bool CarryOverAcl(const std::string& target, int fd, bool groupKept, const std::string& quoted,
                  std::string& error) {
  acl_t acl = acl_get_file(target.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) {
    if (errno == ENOTSUP || errno == ENOSYS) return true;  // a file system without ACLs
    error = "cannot read the access control list of " + quoted + ": " + Reason(errno);
    return false;
  }
  bool done = true;
  if (acl_equiv_mode(acl, nullptr) == 1) {
    if (!groupKept) {
      acl_entry_t entry = nullptr;
      for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
           which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_permset_t permissions = nullptr;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_GROUP_OBJ &&
            acl_get_permset(entry, &permissions) == 0) {
          acl_clear_perms(permissions);
          acl_set_permset(entry, permissions);
        }
      }
    }
    if (acl_set_fd(fd, acl) != 0) {
      error =
          "cannot give the new " + quoted + " the access control list of the old: " + Reason(errno);
      done = false;
    }
  }
  acl_free(acl);
  return done;
}

// Gives fd the "user." extended attributes of the file at target. The other name spaces are
// the system's (security labels, ACLs, which CarryOverAcl handles) or root's ("trusted.").
// Returns false with error set.
bool CarryOverUserAttributes(const std::string& target, int fd, const std::string& quoted,
                             std::string& error) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = listxattr(target.c_str(), nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) return true;
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size));
      const ssize_t got = size == 0 ? 0 : listxattr(target.c_str(), names.data(), names.size());
      if (got >= 0) {
        names.resize(static_cast<std::size_t>(got));
        break;
      }
      if (errno == ERANGE) continue;  // the list grew in between
    }
    error = "cannot read the extended attributes of " + quoted + ": " + Reason(errno);
    return false;
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.compare(0, 5, "user.") != 0) continue;
    ssize_t got = getxattr(target.c_str(), name.c_str(), nullptr, 0);
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      got = got == 0 ? 0 : getxattr(target.c_str(), name.c_str(), value.data(), value.size());
    }
    if (got < 0 ||
        fsetxattr(fd, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) {
      error = "cannot give the new " + quoted + " the extended attribute " + QuotedName(name) +
              " of the old: " + Reason(errno);
      return false;
    }
  }
  return true;
}
#endif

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
  std::vector<std::string> warnings;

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

const std::vector<std::string>& OutputFile::Warnings() const { return state->warnings; }

namespace {

// Gives the new file fd what the old one (status, at target) had: owner, group, mode, ACL and
// "user." attributes. Only root may give a file away, and only to a group of one's own: what
// cannot be kept is narrowed (the group's permissions, the set-ID bits) and warned about, never
// handed to someone else. Returns false with error set.
bool CarryOver(const std::string& target, const struct stat& old, int fd, const std::string& quoted,
               std::vector<std::string>& warnings, std::string& error) {
  // The owner first: a change of owner may clear the set-user-ID and set-group-ID bits.
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  struct stat now {};
  if (fstat(fd, &now) != 0) {
    error = "cannot write " + quoted + ": " + Reason(errno);
    return false;
  }
  mode_t mode = old.st_mode & 07777;
  const bool ownerKept = now.st_uid == old.st_uid;
  const bool groupKept = now.st_gid == old.st_gid;
  if (!ownerKept) {
    mode &= ~static_cast<mode_t>(S_ISUID);
    warnings.push_back("the new " + quoted + " belongs to user " + std::to_string(now.st_uid) +
                       ", not to user " + std::to_string(old.st_uid) +
                       " as the old one did (only root may give a file away)" +
                       ((old.st_mode & S_ISUID) != 0 ? "; its set-user-ID bit is cleared" : ""));
  }
  if (!groupKept) {
    mode &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
    warnings.push_back("the new " + quoted + " belongs to group " + std::to_string(now.st_gid) +
                       ", not to group " + std::to_string(old.st_gid) +
                       " as the old one did (not a group of this user): its group permissions "
                       "are cleared");
  }
#if defined(__linux__)
  // With an extended ACL the group bits of the mode are its mask, which the ACL sets below.
  if (!groupKept) {
    acl_t acl = acl_get_file(target.c_str(), ACL_TYPE_ACCESS);
    if (acl != nullptr) {
      if (acl_equiv_mode(acl, nullptr) == 1) mode |= old.st_mode & S_IRWXG;
      acl_free(acl);
    }
  }
#endif
  if (fchmod(fd, mode) != 0) {
    error = "cannot give the new " + quoted + " the mode of the old: " + Reason(errno);
    return false;
  }
#if defined(__linux__)
  if (!CarryOverAcl(target, fd, groupKept, quoted, error)) return false;
  if (!CarryOverUserAttributes(target, fd, quoted, error)) return false;
#else
  (void)target;
#endif
  return true;
}

}  // namespace

bool OutputFile::Open(const std::string& path, std::string& error) {
  State& s = *state;
  s.path = path;
  if (path == "-") {
    if (StandardStreamWasClosed(STDOUT_FILENO)) {
      error = "cannot write to standard output: " + Reason(EBADF);
      return false;
    }
    s.fd = STDOUT_FILENO;
    return true;
  }
  const std::string quoted = QuotedName(path);
  struct stat status {};
  const bool exists = stat(path.c_str(), &status) == 0;
  const int statError = exists ? 0 : errno;
  if (exists) {
    struct stat standardOutput {};
    if (!StandardStreamWasClosed(STDOUT_FILENO) && fstat(STDOUT_FILENO, &standardOutput) == 0 &&
        standardOutput.st_dev == status.st_dev && standardOutput.st_ino == status.st_ino) {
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
  s.dirFd = OpenDirectory(dir);
  if (s.dirFd < 0) {
    error = "cannot write " + quoted + ": " + Reason(errno);
    return false;
  }
  if (exists) {
    // The shell's ">" writes only a file the user may write; so does kivdiag, though it
    // replaces the file instead. The system decides, with the file's ACL and root's rights.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      error = "cannot write " + quoted + ": " + Reason(errno);
      s.Discard();
      return false;
    }
    // In a sticky folder only the file's owner, the folder's owner and root may rename over
    // the file; find that out now, not after the whole input has been read.
    struct stat folder {};
    const uid_t user = geteuid();
    if (fstat(s.dirFd, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && user != 0 &&
        status.st_uid != user && folder.st_uid != user) {
      error = "cannot write " + quoted + ": " + Reason(EPERM) +
              " (it is another user's file in a folder with the sticky bit, where only its owner "
              "may replace it; \"-o - > FILE\" writes into it instead)";
      s.Discard();
      return false;
    }
  }

  InstallSignalHandlers();
  const std::string quotedDir = QuotedName(dir);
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
      error =
          "cannot create a file in " + quotedDir + " (to write " + quoted + "): " + Reason(errno);
      s.Discard();
      return false;
    }
  }
  if (s.fd < 0) {
    error =
        "cannot create a file in " + quotedDir + " (to write " + quoted + "): " + Reason(EEXIST);
    s.Discard();
    return false;
  }
  if (exists && !CarryOver(target, status, s.fd, quoted, s.warnings, error)) {
    s.Discard();
    return false;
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
  const std::string quoted = s.path == "-" ? "to standard output" : QuotedName(s.path);
  if (s.fd < 0) {
    error = "cannot write " + quoted + ": not open";
    return false;
  }
  if (s.writeError == 0) s.writeError = WriteAll(s.fd, s.buffer.data(), s.buffer.size());
  s.buffer.clear();
  // The data reaches the disk before the rename: after a crash the name holds the old page or
  // the whole new one, never an empty file.
  if (s.writeError == 0 && !s.tempName.empty() && fsync(s.fd) != 0) s.writeError = errno;
  if (s.writeError == 0 && s.ownsFd && s.tempName.empty()) {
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
    const int syncError = SyncDirectory(s.dirFd, s.fd);
    if (syncError != 0) {
      error = "the new " + quoted + " is in place, but may not survive a crash: " +
              "cannot sync its folder: " + Reason(syncError);
      s.Discard();
      return false;
    }
  }
  s.Discard();
  return true;
}

bool IsSameFile(const std::string& input, std::FILE* in, const std::string& output) {
  (void)input;
  if (in == nullptr) return false;
  struct stat read {};
  struct stat target {};
  if (fstat(fileno(in), &read) != 0 || !S_ISREG(read.st_mode)) return false;
  const bool found =
      output == "-" ? !StandardStreamWasClosed(STDOUT_FILENO) && fstat(STDOUT_FILENO, &target) == 0
                    : stat(output.c_str(), &target) == 0;
  return found && read.st_dev == target.st_dev && read.st_ino == target.st_ino;
}

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    gClosedAtStart[fd] = true;
    // open gives the lowest free number, which is fd, as the ones below it are open by now.
    const int opened = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

bool StandardStreamWasClosed(int fd) { return fd >= 0 && fd <= 2 && gClosedAtStart[fd]; }

}  // namespace kivdiag
