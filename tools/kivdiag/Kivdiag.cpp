#include "Kivdiag.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "DataJson.h"
#include "OutputFile.h"
#include "RecordInput.h"
#include "SampleRecords.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace kivdiag {

namespace {

using KIVDiagnostics::DiagnosticsWrapper;

// One message line on standard error. Written with one call, so lines from the feeding
// threads do not interleave.
void Say(const std::string& message) {
  const std::string line = "kivdiag: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ReportLinesRead(std::size_t lines) { Say("read " + std::to_string(lines) + " lines"); }

void ReportQueued(std::size_t queued, std::size_t total) {
  Say("queued " + std::to_string(queued) + " of " + std::to_string(total) + " records");
}

// The input, opened: a file, standard input, or nothing for the built-in sample.
struct Input {
  std::FILE* file = nullptr;
  bool owned = false;
  std::string source;  // names the input in messages about its lines
  std::string what;    // names it in messages about reading it

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (owned) std::fclose(file);
  }
};

// Opens the input options name. Returns kExitOk, or the exit status after printing why not.
int OpenInput(const std::string& name, Input& input) {
  if (name.empty()) return kExitOk;
  if (name == "-") {
#if defined(_WIN32)
    // Read byte for byte, as from a file: in text mode the C runtime would end the input at a
    // Ctrl-Z byte and drop the lines after it without an error.
    _setmode(_fileno(stdin), _O_BINARY);
#else
    // A closed standard input is a failure to read, not an empty input (PrepareProcess put the
    // null device in its place).
    if (StandardStreamWasClosed(STDIN_FILENO) || fcntl(STDIN_FILENO, F_GETFD) < 0) {
      Say(std::string("cannot read standard input: ") + std::strerror(EBADF));
      return kExitFailure;
    }
#endif
    input.file = stdin;
    input.source = "<stdin>";
    input.what = "standard input";
    return kExitOk;
  }
  const std::string quoted = QuotedName(name);
  std::error_code ignored;
  if (std::filesystem::is_directory(name, ignored)) {
    Say("cannot read " + quoted + ": it is a directory");
    return kExitFailure;
  }
  input.file = std::fopen(name.c_str(), "rb");
  if (input.file == nullptr) {
    Say("cannot open " + quoted + ": " + std::strerror(errno));
    return kExitFailure;
  }
  input.owned = true;
  input.source = name;
  input.what = quoted;
  return kExitOk;
}

// Reads the input into records. Returns kExitOk, or the exit status after printing why not.
int LoadRecords(Input& input, bool keepControls, std::vector<InputRecord>& records) {
  try {
    if (input.file == nullptr) {
      records = SampleRecords();
      return kExitOk;
    }
    records = ReadRecords(input.file, input.source, ReportLinesRead, keepControls);
    return kExitOk;
  } catch (const InputError& error) {
    Say(error.what());
    return kExitUsage;
  } catch (const ReadError& error) {
    Say("cannot read " + input.what + ": " + error.what());
    return kExitFailure;
  }
}

// The number of distinct (section, name) keys: what the store should hold once every record is
// in, since a later record with the same key replaces the earlier one. Sorts pointers rather
// than copying the names, so that it needs little memory beside the records.
std::size_t DistinctKeys(const std::vector<InputRecord>& records) {
  std::vector<const InputRecord*> sorted;
  sorted.reserve(records.size());
  for (const auto& record : records) sorted.push_back(&record);
  const auto key = [](const InputRecord* record) {
    return std::tie(record->section, record->name);
  };
  std::sort(sorted.begin(), sorted.end(),
            [&](const InputRecord* a, const InputRecord* b) { return key(a) < key(b); });
  const auto last = std::unique(sorted.begin(), sorted.end(),
                                [&](const auto* a, const auto* b) { return key(a) == key(b); });
  return static_cast<std::size_t>(last - sorted.begin());
}

// Gives the memory of freed blocks back to the system, so that the page is built in memory that
// the parsed input no longer takes up (glibc keeps small freed blocks otherwise).
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

int RunKivdiag(const Options& options) {
  Input input;
  const int opened = OpenInput(options.input, input);
  if (opened != kExitOk) return opened;
  if (IsSameFile(options.input, input.file, options.output)) {
    Say(options.output == "-"
            ? std::string("standard output is the input file; nothing written")
            : "the output " + QuotedName(options.output) + " is the input file; nothing written");
    return kExitUsage;
  }
  const std::string written = options.output == "-" ? std::string("standard output")
                                                    : Printable(options.output, kMaxShownName);
  // What the run is doing, for the message when memory runs out.
  const char* doing = "opening the output";
  try {
    // Opened before the input is read, so that an output that cannot be written fails at once,
    // not after a long read.
    OutputFile output;
    std::string error;
    if (!output.Open(options.output, error)) {
      Say(error);
      return kExitFailure;
    }
    for (const std::string& warning : output.Warnings()) Say("warning: " + warning);

    doing = "reading the input";
    std::vector<InputRecord> records;
    const int loaded = LoadRecords(input, options.keepControls, records);
    if (loaded != kExitOk) return loaded;
    const std::size_t read = records.size();

    doing = "adding the records";
    DiagnosticsWrapper::Initialise();
    // One thread, in input order: the library's worker stores the records in the order of the
    // calls, so the last record of a section and name is the one that stays.
    for (std::size_t i = 0; i < read; ++i) {
      const InputRecord& record = records[i];
      DiagnosticsWrapper::AddRecord(record.type, record.section, record.name, record.value,
                                    record.format, record.task, record.cred);
      if ((i + 1) % kProgressStep == 0) ReportQueued(i + 1, read);
    }
    if (read >= kProgressStep) {
      Say("waiting for the library to store " + std::to_string(read) + " records");
    }
    const std::size_t distinct = DistinctKeys(records);
    // The library holds its own copy of every record now; the parsed input is no longer needed.
    std::vector<InputRecord>().swap(records);
    ReturnFreedMemory();
    doing = "waiting for the library";
    if (!KIVDiagnostics::WaitForPendingRecords(options.timeoutMs)) {
      Say("the library did not store the records within " + std::to_string(options.timeoutMs) +
          " ms (see --timeout-ms); nothing written");
      return kExitFailure;
    }

    // Read the data before the page: once a page is built the library hands out no data until
    // the next record is stored.
    doing = "getting the records from the library";
    SectionVector sections = DiagnosticsWrapper::GetDiagnosticsData();
    const std::size_t stored = CountRecords(sections);
    const std::string counts = std::to_string(stored) + " records stored (" + std::to_string(read) +
                               " read, " + std::to_string(distinct) +
                               " distinct section and name pairs)";
    if (stored != distinct) {
      // The library's worker drops a record it cannot store (most often for want of memory)
      // without a word; a page without it must not pass for the whole one.
      Say("the library did not store every record (most likely for want of memory): " + counts +
          "; nothing written");
      return kExitFailure;
    }
    if (options.data) {
      doing = "writing the records";
      WriteSectionsJson(sections, [&output](const std::string& piece) { output.Write(piece); });
    } else {
      // Only the count was needed: the snapshot's maps go before the page takes its memory.
      SectionVector().swap(sections);
      doing = "getting the page from the library";
      const std::string page =
          DiagnosticsWrapper::GetDiagnosticsHTML(KIVDiagnostics::DiagnosticsTypeDefault);
      if (page.empty()) {
        // The library returns an empty string only when no page was ever built, which after the
        // wait above would be a fault of the library; never write an empty file as a page.
        Say("the library returned no page; nothing written");
        return kExitFailure;
      }
      doing = "writing the page";
      output.Write(page);
    }
    doing = "writing the output";
    if (!output.Finish(error)) {
      Say(error);
      return kExitFailure;
    }
    Say("wrote " + written + ": " + counts);
    return kExitOk;
  } catch (const std::bad_alloc&) {
    Say(std::string("out of memory while ") + doing + "; nothing written");
    return kExitFailure;
  } catch (const std::exception& error) {
    Say(std::string("failed while ") + doing + ": " + error.what() + "; nothing written");
    return kExitFailure;
  }
}

int CheckInputs(const Options& options) {
  std::size_t lines = 0;
  std::size_t filesRead = 0;
  std::size_t bad = 0;
  bool unreadable = false;
  const BadLine report = [&bad](const InputError& error) {
    if (++bad <= kMaxBadLinesShown) Say(error.what());
  };
  for (const std::string& name : options.checked) {
    Input input;
    if (OpenInput(name, input) != kExitOk) {
      unreadable = true;
      continue;
    }
    try {
      lines +=
          CheckRecords(input.file, input.source, report, ReportLinesRead, options.keepControls);
      ++filesRead;
    } catch (const ReadError& error) {
      Say("cannot read " + input.what + ": " + error.what());
      unreadable = true;
    }
  }
  if (bad > kMaxBadLinesShown) {
    Say(std::to_string(bad - kMaxBadLinesShown) + " more bad lines not shown (only the first " +
        std::to_string(kMaxBadLinesShown) + " are)");
  }
  Say("checked " + std::to_string(lines) + " lines in " + std::to_string(filesRead) +
      " files: " + (bad == 0 ? std::string("no bad line") : std::to_string(bad) + " bad lines"));
  if (unreadable) return kExitFailure;
  return bad == 0 ? kExitOk : kExitUsage;
}

}  // namespace kivdiag
