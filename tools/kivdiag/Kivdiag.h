#ifndef KIVDIAG_KIVDIAG_H
#define KIVDIAG_KIVDIAG_H

#include "Options.h"

namespace kivdiag {

// Reads the records options names, adds them through the diagnostics library's exported
// interface from options.threads threads, waits until the library has stored them, and writes
// the page (or the data) to options.output. Messages go to standard error. Returns the exit
// status: kExitOk, kExitFailure (I/O, threads, time-out) or kExitUsage (a bad input line); on any
// failure no output file is written.
int RunKivdiag(const Options& options);

}  // namespace kivdiag

#endif  // KIVDIAG_KIVDIAG_H
