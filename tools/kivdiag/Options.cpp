/*
 * Turns an argument list into a Command and supplies the help and version texts. ParseCommandLine
 * walks the arguments once, from left to right, and gathers what it finds in a single Command.
 * Rules that involve several arguments (--check beside a writing option, the number of inputs, the
 * default output name) wait until the loop has ended, so options may come in any order. The first
 * error ends the parse, and Usage then builds a fresh Command for it. No file is opened here, so a
 * name that cannot be read or written is not noticed at this stage.
 */
#include "Options.h"

#include <cstdint>
#include <limits>

#include "RecordInput.h"

namespace kivdiag {

namespace {

// A decimal count from min to max; digits only, so "-1", "+2", "3x" and "" are refused.
bool ParseCount(const std::string& text, std::uint64_t min, std::uint64_t max,
                unsigned int& result) {
  // Ten digits are enough for 4294967295, and they keep the sum at or below 9999999999, far from
  // overflowing 64 bits. The limit counts characters, not value: "0000000005" is read as 5, but
  // eleven characters are refused even if most are leading zeros.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // "120" goes through 1, 12 and 120. The test above guarantees that each step adds 0 to 9.
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The range is tested while the number still has 64 bits. Narrowed first, 4294967296 would
  // become 0 in a 32-bit unsigned int and the message would no longer match the cause. On refusal
  // result keeps its old value.
  if (number < min || number > max) return false;
  result = static_cast<unsigned int>(number);
  return true;
}

// Returns a new Command instead of changing the one being filled, so options parsed before the
// error do not travel with it. Returning it by value lets each error site be a single return
// statement.
Command Usage(const std::string& error) {
  Command command;
  command.kind = Command::UsageError;
  command.error = error;
  return command;
}

}  // namespace

Command ParseCommandLine(const std::vector<std::string>& args) {
  Command command;
  Options& options = command.options;
  // Collected rather than stored at once, because how many are allowed depends on --check, which
  // may come after them.
  std::vector<std::string> inputs;
  bool haveOutput = false;
  bool optionsEnded = false;
  bool check = false;
  std::string writing;  // the first option given that --check cannot take, as given

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and so counts as an input, as does everything after
    // "--". The size test also keeps arg[0] from being looked at for an empty argument.
    const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!isOption) {
      if (arg.empty()) {
        // Most often an unset variable ("$FILE"); taking it for "no INPUT" would render the
        // built-in sample instead of the records meant.
        return Usage(
            "the INPUT argument is empty (give a file, \"-\" for standard input, or no INPUT "
            "for the built-in sample)");
      }
      inputs.push_back(arg);
      continue;
    }
    // Only the first "--" is a separator; a second one is an input of that name. An "--" that
    // follows -o never gets here, since it is consumed as the option's value.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Returns at once, so arguments after it are not examined: "--help --bogus" shows the help,
    // while "--bogus --help" is a usage error.
    if (arg == "-h" || arg == "--help") {
      command.kind = Command::Help;
      return command;
    }
    if (arg == "--version") {
      command.kind = Command::Version;
      return command;
    }
    // Unlike help and version, this does not end the parse: a later bad option or a second input
    // is still reported.
    if (arg == "--print-sample") {
      command.kind = Command::PrintSample;
      // Noted even when --check has not been seen, as it may still follow. Only the first such
      // option is kept, so "--data -o x --check" complains about "--data".
      if (writing.empty()) writing = arg;
      continue;
    }
    if (arg == "--data") {
      options.data = true;
      if (writing.empty()) writing = arg;
      continue;
    }
    if (arg == "--check") {
      check = true;
      continue;
    }
    // Not noted in writing, because --check accepts this option too.
    if (arg == "--keep-controls") {
      options.keepControls = true;
      continue;
    }

    // Options with a value: "-o FILE", "--output FILE", "--output=FILE", and so on.
    std::string name = arg;
    std::string value;
    bool haveValue = false;
    // Only the first "=" splits, so "--output=a=b" names the file "a=b". A short option is not
    // split: "-o=x" stays whole and is refused as unknown. So is "--data=1", whose name part is
    // not among the options that take a value.
    const auto equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      haveValue = true;
    }
    // Tested on the name, so "--threads 4" and "--threads=4" both get the explanation.
    if (name == "--threads") {
      return Usage(
          "unknown option " + QuotedName(arg) +
          " (kivdiag adds the records from one thread, in input order, so that the last record "
          "of a name always wins)");
    }
    // This comes before a value is fetched, so an unknown option at the end of the line is called
    // unknown, not short of a value.
    if (name != "-o" && name != "--output" && name != "--timeout-ms") {
      return Usage("unknown option " + QuotedName(arg));
    }
    // "--output=" counts as having a value, an empty one, and is refused below instead of taking
    // the next argument.
    if (!haveValue) {
      if (i + 1 >= args.size()) {
        return Usage("option " + QuotedName(name) + " needs a value");
      }
      // Advancing i keeps the loop from parsing the value as an argument of its own. The value is
      // taken whatever it looks like: "-o --data" writes to a file called "--data".
      value = args[++i];
    }
    if (writing.empty()) writing = name;
    // A second output is refused even if it repeats the same name, while a repeated --timeout-ms
    // is accepted and the last one stands.
    if (name == "-o" || name == "--output") {
      if (value.empty()) return Usage("option " + QuotedName(name) + " needs a file name");
      if (haveOutput) {
        return Usage("more than one output given (" + QuotedName(options.output) + " and " +
                     QuotedName(value) + ")");
      }
      options.output = value;
      haveOutput = true;
    } else {
      // 0 is refused: the worker always needs some time, so a run could only ever time out.
      if (!ParseCount(value, 1, std::numeric_limits<unsigned int>::max(), options.timeoutMs)) {
        return Usage("option \"--timeout-ms\" needs a number from 1 to " +
                     std::to_string(std::numeric_limits<unsigned int>::max()) + ", not " +
                     QuotedName(value));
      }
    }
  }
  // Returns before the defaults below, so for a check both input and output stay empty and the
  // names are in checked alone.
  if (check) {
    if (!writing.empty()) {
      return Usage("option \"--check\" only reads its files and writes nothing; it takes no " +
                   QuotedName(writing));
    }
    if (inputs.empty()) {
      return Usage("option \"--check\" needs at least one FILE (\"-\" for standard input)");
    }
    command.kind = Command::Check;
    options.checked = inputs;
    return command;
  }
  if (inputs.size() > 1) {
    return Usage("more than one input given (" + QuotedName(inputs[0]) + " and " +
                 QuotedName(inputs[1]) + ")");
  }
  // An empty input can only mean that none was given, since an empty argument was refused in the
  // loop.
  if (!inputs.empty()) options.input = inputs[0];
  // Chosen only now because --data may come after the other arguments. An empty output means no
  // -o, as -o with an empty name was refused.
  if (options.output.empty()) {
    options.output = options.data ? "diagnostics.json" : "diagnostics.html";
  }
  // The kind is Run here, or PrintSample if that option was given.
  return command;
}

std::string HelpText() {
  return R"(Usage: kivdiag [OPTIONS] [INPUT]
  or:  kivdiag --check [--keep-controls] FILE...

Feeds diagnostics records through the kivdiagnostics library, the way a client
does, and writes the page the library renders (or, with --data, the records it
stores). With --check, only reads the input and reports every bad line.

INPUT is a file of JSON Lines, or "-" for standard input. Without INPUT the
built-in sample is used: records such as a client writes while it discovers
and reaches its services, in every section, of every type and every format.

Options:
  -o, --output FILE  write to FILE ("-" for standard output), given once.
                     Default: diagnostics.html, or diagnostics.json with --data.
                     A new or regular file is written to a temporary file
                     beside it, synced to disk and renamed over it when
                     complete (the folder synced after), so a failed or
                     interrupted run leaves FILE as it was and nothing else.
                     A symbolic link is followed and stays. An existing file
                     is replaced only if you may write it (as the shell's ">"
                     would; root may) and replace it: in a folder with the
                     sticky bit another user's file is refused before any
                     input is read. It keeps its mode, its ACL and its
                     "user." extended attributes (others, such as security
                     labels, are the new file's own), and its owner and group
                     where the system allows: if the group cannot be kept,
                     its permissions are cleared, if the owner cannot, the
                     set-user-ID bit is, each with a warning. On Windows the
                     new file takes the folder's permissions. Other names of
                     FILE (hard links) keep the old contents. Any other FILE
                     (a FIFO, a device, the terminal) is written straight
                     into.
                     FILE, and standard output with "-", must not be the
                     input file.
      --data         write the stored records as JSON instead of the page: an
                     array of the 12 sections in order, each
                     {"section": N, "title": "...", "records": [{"name",
                     "type", "format", "value", "task", "cred"}, ...]}, the
                     texts as the library stores them (HTML-escaped, the
                     value rendered by its format), records in key order.
      --keep-controls
                     pass C0 control characters in texts (NUL, ESC, ...) to the
                     library as they are instead of refusing the line: for
                     testing how the library's page deals with them. The page
                     then holds them raw; not for a terminal.
      --timeout-ms N
                     how long to wait, once every record is queued, for the
                     library's worker to store them: 1 to 4294967295 ms
                     (default 120000; 0 is refused, it could only time out).
      --print-sample
                     print the built-in sample as JSON Lines and exit.
      --check        read every line of every FILE ("-" for standard input)
                     and report each bad one as a run reports its first (the
                     file, line, field and reason), at most 100, then a count
                     of the rest; write nothing (no page, no output file) and
                     add no record.
                     The exit status is 0 when every line is good and 2 when
                     any is bad; 1 when a FILE cannot be read (the others
                     are still checked). Takes no -o, --data, --timeout-ms
                     or --print-sample.
  -h, --help         print this help and exit.
      --version      print the version and exit.

Input: one JSON object per line; blank lines are skipped. Fields:
  "type"     required: "Info", "Warning", "Error", or an integer (other
             numbers are stored as given and shown like Info)
  "section"  required: a name ("Discovery", "Zarvi", "YEL", "TQNSummary",
             "TQNConfiguration", "Voicemail", "CertificateValidation",
             "ActiveDirectory", "Meetings", "Proxy", "DNSRecords",
             "PresenceServer"), a title ("TQN Summary", "DNS Records", ...)
             or a number from 0 to 11
  "name"     required, a non-empty string; the record's key in its section
  "value"    required, a non-empty string
  "format"   optional, default 0: a number (bits: 1 list, 2 link, 4 form) or
             a list of "list", "link", "form". A list value is cut at ";";
             a link is written as a hyperlink; a form posts "task" and "cred"
  "task", "cred"  optional strings, default empty; used by a form
Any other field, a field given twice, a wrong type or a number out of range is
an error: kivdiag names the line and the field, writes nothing and exits 2
(only the first bad line: --check reports them all). So
is a text holding a control character other than TAB, LF and CR (such as
"\u0000" or "\u001b", unless --keep-controls), a line holding a NUL byte,
nested deeper than 32 arrays and objects, or longer than 16 MiB (16777216
bytes, far above any real record). Records are added in input order from one
thread, so of two records with the same section and name the later one is
kept. Messages quote the input and the names given on the command line cut
short, with control bytes, bidirectional controls and invalid UTF-8 written as
escapes (\x1b, \u202e).
Example line:
  {"type":"Warning","section":"Proxy","name":"Proxy servers","value":"http://192.0.2.10:8080;http://192.0.2.11:8080","format":["list","link"]}

Progress is reported on standard error every 100000 lines and records.

Exit status:
  0  the output was written; with --check, every line is good
  1  a runtime failure: the input could not be read, the output could not
     be written (a full disk, "File too large" under a file size limit, no
     permission), memory ran out, the library did not store every record
     (the counts are in the message), or the records were not stored within
     --timeout-ms
  2  a usage error (bad option, empty INPUT, the input file as the output)
     or a bad input line; with --check, any bad line
  Ended by a signal whose default action ends a process (SIGINT, SIGTERM,
  SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, ...), kivdiag removes its temporary file
  (not on Windows) and dies of that signal: a shell shows 128 + its number,
  e.g. 130 for SIGINT. A closed pipe (SIGPIPE) or a file size limit (SIGXFSZ)
  never ends it: the write fails and is reported; a failed progress message
  on standard error changes nothing. Standard input, output or error closed at
  the start read and write as the null device (reading "-" from a closed
  standard input, or writing "-" to a closed standard output, fails). On any
  failure a new or regular FILE is left as it was.
)";
}

// The leading std::string makes each + a concatenation; two bare string literals could not be
// added.
std::string VersionText() { return std::string("kivdiag ") + KIVDIAG_VERSION + "\n"; }

}  // namespace kivdiag
