#ifndef KIVDIAG_KIVDIAG_H
#define KIVDIAG_KIVDIAG_H

#include "Options.h"

namespace kivdiag {

// Reads the records options names, adds them through the diagnostics library's exported
// interface in input order, waits until the library has stored them, checks that it stored one
// record for every distinct section and name, and writes the page (or the data) to
// options.output. Messages go to standard error. Returns the exit status: kExitOk, kExitFailure
// (I/O, memory, a record not stored, time-out) or kExitUsage (a bad input line, the input as the
// output); on any failure no output file is written. PrepareProcess must have run.
int RunKivdiag(const Options& options);

}  // namespace kivdiag

#endif  // KIVDIAG_KIVDIAG_H
