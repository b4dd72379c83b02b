#ifndef KIVDIAG_OUTPUTFILE_H
#define KIVDIAG_OUTPUTFILE_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace kivdiag {

// Where kivdiag writes its output, and how:
// - "-", or a name of the file that standard output already is: standard output, written straight;
// - a new file or an existing regular file (also through symbolic links, which stay as they are):
//   a temporary file with a short name of its own in the target's directory, renamed over the
//   target by Finish, so the target holds its old contents or all of the new ones, never a
//   part. An existing file's mode (and, where the system lets us, its owner) is kept. Until
//   Finish, SIGINT, SIGTERM and SIGHUP remove the temporary file before they end the process
//   (not on Windows);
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

  struct State;

 private:
  std::unique_ptr<State> state;
};

// True when output names the regular file that in reads (opened from the name input, "-" for
// standard input), also through links, so that writing the output would destroy the input.
bool IsSameFile(const std::string& input, std::FILE* in, const std::string& output);

}  // namespace kivdiag

#endif  // KIVDIAG_OUTPUTFILE_H
