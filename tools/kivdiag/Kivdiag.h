#ifndef KIVDIAG_KIVDIAG_H
#define KIVDIAG_KIVDIAG_H

#include <cstddef>

#include "Options.h"

namespace kivdiag {

// Reads the records options names, adds them through the diagnostics library's exported
// interface in input order, waits until the library has stored them, checks that it stored one
// record for every distinct section and name, and writes the page (or the data) to
// options.output. Messages go to standard error. Returns the exit status: kExitOk, kExitFailure
// (I/O, memory, a record not stored, time-out) or kExitUsage (a bad input line, the input as the
// output); on any failure no output file is written. PrepareProcess must have run.
int RunKivdiag(const Options& options);

// Reads every line of every file in options.checked, in order, and reports each bad one on
// standard error (the first kMaxBadLinesShown, then how many more), then what was checked. Adds
// no record and writes no file. Returns kExitOk when every line is good, kExitFailure when a file
// could not be read (the others are still checked), otherwise kExitUsage when a line is bad.
int CheckInputs(const Options& options);

// How many bad lines CheckInputs reports one by one; the rest it only counts.
constexpr std::size_t kMaxBadLinesShown = 100;

}  // namespace kivdiag

#endif  // KIVDIAG_KIVDIAG_H
