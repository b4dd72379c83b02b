#ifndef KIVDIAG_OUTPUTFILE_H
#define KIVDIAG_OUTPUTFILE_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kivdiag {

// Where kivdiag writes its output, and how:
// - "-", or a name of the file that standard output already is: standard output, written straight;
// - a new file or an existing regular file (also through symbolic links, which stay as they are):
//   a temporary file with a short name of its own in the target's directory, synced and renamed
//   over the target by Finish (the directory synced after), so the target holds its old contents
//   or all of the new ones, never a part. An existing file must be one the user may write
//   (checked by the system, ACLs and root's rights included), and one the user may replace: in a
//   sticky directory another user's file is refused at once. It keeps its mode, its access ACL
//   and its "user." extended attributes, and, where the system lets us, its owner and group;
//   where the group cannot be kept its permissions are cleared, and where the owner cannot be
//   kept the set-user-ID bit is, each with a warning (Warnings). Other hard links of the target
//   keep the old contents. Until Finish, every signal whose default action ends the process
//   removes the temporary file first (not on Windows);
// - anything else (a FIFO, a device): opened and written straight into.
// One output at a time, from one thread. Destroying an unfinished output removes its temporary
// file; what went straight into a FIFO or a device stays written.
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens path as above. Returns false with the reason in error (the whole message, without the
  // program name) and leaves nothing behind.
  bool Open(const std::string& path, std::string& error);

  // Appends to the output, buffered. A failure is kept and reported by Finish; later writes are
  // dropped.
  void Write(const char* data, std::size_t size);
  void Write(const std::string& text) { Write(text.data(), text.size()); }

  // Writes out the buffer, closes, and renames a temporary file over its target. Returns false
  // with the reason in error; a temporary file is then removed.
  bool Finish(std::string& error);

  // What Open did not carry over from the old file, one message each (without the program
  // name), to show the user; empty on Windows, where nothing is carried over.
  const std::vector<std::string>& Warnings() const;

  struct State;

 private:
  std::unique_ptr<State> state;
};

// True when output names the regular file that in reads (opened from the name input, "-" for
// standard input), also through links, or output is "-" and standard output is that file (as
// after ">> INPUT"), so that writing the output would destroy the input.
bool IsSameFile(const std::string& input, std::FILE* in, const std::string& output);

// Makes the process safe to run before anything is opened. Descriptors 0 to 2 that are closed
// are opened on the null device, so that no file kivdiag opens takes their number (a page would
// otherwise get the messages meant for standard error); StandardStreamWasClosed tells which.
// SIGPIPE and SIGXFSZ are ignored, so that a closed pipe and a file size limit end in a failed
// write, reported, instead of killing the process with its temporary file left behind. Does
// nothing on Windows.
void PrepareProcess();

// Whether descriptor fd (0, 1 or 2) was closed when PrepareProcess ran.
bool StandardStreamWasClosed(int fd);

}  // namespace kivdiag

#endif  // KIVDIAG_OUTPUTFILE_H
