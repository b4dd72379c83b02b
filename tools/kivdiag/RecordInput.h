#ifndef KIVDIAG_RECORDINPUT_H
#define KIVDIAG_RECORDINPUT_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <istream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace kivdiag {

// One record as read from the input, with the seven arguments of AddRecord in their order.
struct InputRecord {
  KIVDiagnostics::RecordType type = KIVDiagnostics::Info;
  KIVDiagnostics::SectionID section = KIVDiagnostics::Discovery;
  std::string name;
  std::string value;
  unsigned int format = 0;
  std::string task;
  std::string cred;
};

// A fault in one input line. what() is the whole message without the program name, e.g.
// `records.jsonl:3: field "section": unknown section "Foo" (...)`; field() is empty when the
// line as a whole is at fault (not JSON, not an object).
class InputError : public std::runtime_error {
 public:
  InputError(const std::string& source, std::size_t line, const std::string& field,
             const std::string& detail);

  const std::string& source() const { return sourceName; }
  std::size_t line() const { return lineNumber; }
  const std::string& field() const { return fieldName; }

 private:
  std::string sourceName;
  std::size_t lineNumber;
  std::string fieldName;
};

// A failure to read the input itself (not a fault of its contents); what() is the system's reason,
// e.g. "Is a directory".
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fault in one field of a line, before the line number is known.
class FieldError : public std::runtime_error {
 public:
  FieldError(std::string field, const std::string& detail)
      : std::runtime_error(detail), fieldName(std::move(field)) {}
  const std::string& field() const { return fieldName; }

 private:
  std::string fieldName;
};

// The section's title as the page shows it ("TQN Summary"); "Unknown" outside 0 to 11.
const char* SectionTitle(int section);

// The enumerator's name ("TQNSummary"); "Unknown" outside 0 to 11.
const char* SectionName(int section);

// Parses one JSON object into a record. Fields:
//   "type"    required: "Info", "Warning", "Error", or an integer in int range (other values are
//             stored unchanged and shown like Info);
//   "section" required: an enumerator name ("TQNSummary"), a title ("TQN Summary") or 0 to 11;
//   "name", "value" required, non-empty strings (the library drops a record without them);
//   "format"  optional, 0 by default: an integer from 0 to 4294967295, or a list of "list",
//             "link", "form";
//   "task", "cred" optional strings, empty by default.
// Any other field, a field given twice, a wrong type, or a C0 control other than TAB, LF and CR
// in a text (unless keepControls) is an error. Throws FieldError with the
// field named, or FieldError with an empty field when the line is not a JSON object.
InputRecord ParseRecordLine(const std::string& line, bool keepControls = false);

// The longest line accepted, in bytes without its line end: far above any real record (a few
// kilobytes), low enough that an endless line (a device, a stray binary file) ends in an error
// instead of filling the memory.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// The deepest nesting of arrays and objects accepted in a line. A record needs two levels (the
// object and a "format" list); anything deeper is refused while parsing, before it is built.
constexpr int kMaxNestingDepth = 32;

// text made safe and short for a message: control bytes (C0, DEL and C1), the bidirectional
// controls U+202A to U+202E and U+2066 to U+2069, backslashes and bytes that are not valid UTF-8
// are written as escapes (\x1b, \\, \u009b, \u202e), a double quote as \", and the result is
// cut after about maxBytes, at a character boundary, ending in "...".
std::string Printable(const std::string& text, std::size_t maxBytes);

// How much of a file name or an argument a message shows: any real path, escaped.
constexpr std::size_t kMaxShownName = 1024;

// A file name or an argument for a message: Printable, between double quotes.
std::string QuotedName(const std::string& name);

// Called while reading, every kProgressStep lines, with the number of lines read so far.
using LineProgress = void (*)(std::size_t linesRead);

// Reads JSON Lines from in until its end: one object a line; blank lines (only blanks, tabs and a
// trailing CR) are skipped; a UTF-8 byte order mark before the first line is ignored. Throws
// InputError for the first bad line, naming source and the line number counted from 1: a line
// that is not a record, holds a NUL byte, or is longer than kMaxLineBytes. Throws ReadError when
// reading fails for another reason than the end of the input.
std::vector<InputRecord> ReadRecords(std::FILE* in, const std::string& source,
                                     LineProgress progress = nullptr, bool keepControls = false);

// The same from a stream; a failure to read leaves in's badbit set and returns what was read.
std::vector<InputRecord> ReadRecords(std::istream& in, const std::string& source,
                                     LineProgress progress = nullptr, bool keepControls = false);

// Called for each bad line that CheckRecords finds.
using BadLine = std::function<void(const InputError& error)>;

// Reads every line of in as ReadRecords does, without keeping the records, and calls badLine for
// each bad line instead of stopping there: a line longer than kMaxLineBytes is reported once and
// skipped to its end. Returns the number of lines read, blank ones included. Throws ReadError as
// ReadRecords does.
std::size_t CheckRecords(std::FILE* in, const std::string& source, const BadLine& badLine,
                         LineProgress progress = nullptr, bool keepControls = false);

// The same from a stream; a failure to read leaves in's badbit set and ends the check.
std::size_t CheckRecords(std::istream& in, const std::string& source, const BadLine& badLine,
                         LineProgress progress = nullptr, bool keepControls = false);

// How often progress is reported, in lines read and records queued.
constexpr std::size_t kProgressStep = 100000;

}  // namespace kivdiag

#endif  // KIVDIAG_RECORDINPUT_H
