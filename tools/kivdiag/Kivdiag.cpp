#include "Kivdiag.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DataJson.h"
#include "Feeder.h"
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

// Reads the input into records. Returns kExitOk, or the exit status after printing why not.
int LoadRecords(const std::string& input, std::vector<InputRecord>& records) {
  try {
    if (input.empty()) {
      records = SampleRecords();
      return kExitOk;
    }
    if (input == "-") {
#if defined(_WIN32)
      // Read byte for byte, as from a file: in text mode the C runtime would end the input at a
      // Ctrl-Z byte and drop the lines after it without an error.
      _setmode(_fileno(stdin), _O_BINARY);
#endif
      records = ReadRecords(std::cin, "<stdin>", ReportLinesRead);
      if (std::cin.bad()) {
        Say("cannot read standard input");
        return kExitFailure;
      }
      return kExitOk;
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(input, ignored)) {
      Say("cannot read \"" + input + "\": it is a directory");
      return kExitFailure;
    }
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      Say("cannot open \"" + input + "\": " + std::strerror(errno));
      return kExitFailure;
    }
    records = ReadRecords(in, input, ReportLinesRead);
    if (in.bad()) {
      Say("cannot read \"" + input + "\"");
      return kExitFailure;
    }
    return kExitOk;
  } catch (const InputError& error) {
    Say(error.what());
    return kExitUsage;
  }
}

// The number of distinct (section, name) keys: what the store should hold once every record is
// in, since a later record with the same key replaces the earlier one.
std::size_t DistinctKeys(const std::vector<InputRecord>& records) {
  std::set<std::pair<int, std::string>> keys;
  for (const auto& record : records) keys.emplace(record.section, record.name);
  return keys.size();
}

int WriteOutput(const std::string& output, const std::string& text) {
  if (output == "-") {
#if defined(_WIN32)
    // The page and the JSON are written byte for byte, as to a file: no CR before each LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      Say("cannot write to standard output");
      return kExitFailure;
    }
    return kExitOk;
  }
  std::string error;
  if (!WriteFileAtomically(output, text, error)) {
    Say(error);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int RunKivdiag(const Options& options) {
  std::vector<InputRecord> records;
  const int loaded = LoadRecords(options.input, records);
  if (loaded != kExitOk) return loaded;
  const bool large = records.size() >= kProgressStep;

  DiagnosticsWrapper::Initialise();
  try {
    FeedRecords(
        records, options.threads,
        [](const InputRecord& record) {
          DiagnosticsWrapper::AddRecord(record.type, record.section, record.name, record.value,
                                        record.format, record.task, record.cred);
        },
        ReportQueued);
  } catch (const std::exception& error) {
    Say(std::string("cannot add the records: ") + error.what());
    return kExitFailure;
  }

  if (large) {
    Say("waiting for the library to store " + std::to_string(records.size()) + " records");
  }
  if (!KIVDiagnostics::WaitForPendingRecords(options.timeoutMs)) {
    Say("the library did not store the records within " + std::to_string(options.timeoutMs) +
        " ms (see --timeout-ms); nothing written");
    return kExitFailure;
  }

  // Read the data before the page: once a page is built the library hands out no data until
  // the next record is stored.
  const SectionVector sections = DiagnosticsWrapper::GetDiagnosticsData();
  std::string text;
  if (options.data) {
    text = SectionsToJson(sections);
  } else {
    text = DiagnosticsWrapper::GetDiagnosticsHTML(KIVDiagnostics::DiagnosticsTypeDefault);
    if (text.empty()) {
      // The library returns an empty string only when no page was ever built, which after the
      // wait above would be a fault of the library; never write an empty file as a page.
      Say("the library returned no page; nothing written");
      return kExitFailure;
    }
  }
  const int written = WriteOutput(options.output, text);
  if (written != kExitOk) return written;

  Say("wrote " + (options.output == "-" ? std::string("standard output") : options.output) + ": " +
      std::to_string(CountRecords(sections)) + " records stored (" +
      std::to_string(records.size()) + " read, " + std::to_string(DistinctKeys(records)) +
      " distinct section and name pairs)");
  return kExitOk;
}

}  // namespace kivdiag
