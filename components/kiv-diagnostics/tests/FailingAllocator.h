#ifndef KIVDIAGNOSTICS_TESTS_FAILINGALLOCATOR_H
#define KIVDIAGNOSTICS_TESTS_FAILINGALLOCATOR_H

#include <cstdint>

// Test support: a program linked with FailingAllocator.cpp gets its global operator new and
// delete (every form) replaced by ones that count live allocations and can make one chosen
// allocation fail. On Linux the shared libraries the program loads (libkivdiagnostics.so,
// libkivlogger.so) bind to these definitions too. A failing allocation throws std::bad_alloc, or
// returns null for the nothrow forms. Any thread may call these functions.
namespace failing {

// Whose allocations count towards the failure.
enum class On {
  CallingThread,  // the thread that arms
  OtherThreads,   // every thread but the one that arms (in the tests: the engine's worker)
};

// Makes the nth allocation from now on (n >= 1) on `where` fail; only that one.
void failNth(std::uint64_t n, On where);
// Stops failing; true when the chosen allocation was made (and failed).
bool disarm();
// Allocations made and not yet freed, by anyone, since the program started.
long liveAllocations();

// The loop of the allocation-failure sweep: rounds N = 1, 2, 3, ..., the Nth allocation of the
// operation failing in round N, until a round in which the operation made fewer than N
// allocations and so completed without a failure.
//
//   failing::Sweep sweep(failing::On::CallingThread);
//   while (sweep.arm()) {
//     bool threw = ...run the operation...;
//     const bool failed = sweep.disarm();
//     ...check what the failure (or the clean run) left...
//   }
//   // sweep.allocations(): how many the operation makes
class Sweep {
 public:
  explicit Sweep(On where, std::uint64_t limit = 100000) : where(where), limit(limit) {}
  // Arms the next round; false once a round completed without a failure, or past the limit.
  bool arm();
  // Ends the round; true when its allocation failed.
  bool disarm();
  std::uint64_t round() const { return n; }
  // After the loop: the allocations the operation made in its clean round.
  std::uint64_t allocations() const { return n == 0 ? 0 : n - 1; }
  // True when the loop ended because the limit was reached.
  bool exhausted() const { return n >= limit && !done; }

 private:
  On where;
  std::uint64_t limit;
  std::uint64_t n = 0;
  bool done = false;
};

}  // namespace failing

#endif  // KIVDIAGNOSTICS_TESTS_FAILINGALLOCATOR_H
