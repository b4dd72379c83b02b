#ifndef KIV_PLATFORM_PLATFORM_H
#define KIV_PLATFORM_PLATFORM_H

#include <cstdint>
#include <string>

#include "kiv/ThreadAnnotations.h"
#include "kiv/ThreadEnd.h"  // kiv::ThreadEndSlot: public, and implemented with the rest here

// Everything the kiv classes need of an operating system. One implementation per platform
// (PlatformPosix.cpp, PlatformWin32.cpp); nothing else includes a system header. No function
// throws except where it says so.
namespace kiv {
namespace platform {

// A lock that its owner may take again (each lock() needs its unlock()).
class KIV_CAPABILITY("mutex") CriticalSection {
 public:
  // Throws std::bad_alloc when the system object cannot be allocated.
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void lock() KIV_ACQUIRE();    // blocks until the calling thread owns the section
  void unlock() KIV_RELEASE();  // the caller must own it

 private:
  struct Native;
  Native* native;
};

// A counting semaphore, initial count 0, maximum count kSemaphoreMax.
class Semaphore {
 public:
  static constexpr std::uint32_t kSemaphoreMax = 2147483647u;
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  Semaphore();  // never throws; valid() is false when the system object could not be made
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // False when the system object could not be made or is no longer usable.
  bool valid() const;
  // Adds count permits; a count that would pass kSemaphoreMax adds none and returns false.
  bool release(std::uint32_t count);
  // Takes one permit, blocking while none is left, for at most timeoutMs milliseconds
  // (kInfinite: no limit). Measured on a monotonic clock, so changing the wall clock neither
  // shortens nor stretches it. True when a permit was taken; false on time-out or failure.
  bool wait(std::uint32_t timeoutMs);

 private:
  struct Native;
  Native* native;
};

// Starts a detached thread that calls entry(argument). Nothing joins it. False when the system
// could not start it; then entry is never called.
bool startThread(void (*entry)(void*), void* argument);

// Names the calling thread for debuggers and system tools. Where the system limits the length
// (15 bytes on Linux), a longer name keeps its last bytes that fit, cut at a UTF-8 character
// boundary, since the end of a qualified class name tells most; a name that starts with the
// blocking task's mark "BT-" keeps the mark and then as much of its tail as fits.
void setCurrentThreadName(const std::string& name);

// The calling thread's system id.
std::uint32_t currentThreadId();

// Gives the processor to another ready thread.
void yieldProcessor();

// Cancellation of the calling thread, where the system has it (POSIX threads); on Windows, which
// has none, these do nothing. A thread that runs foreign code in between its own keeps
// cancellation disabled in its own code and enables it only around the foreign code, so that a
// cancellation is acted on there or at the check below, never inside one of its locks or waits.
//
// Disables cancellation; a request that comes meanwhile stays pending.
void disableCancellation();
// Enables deferred cancellation: a request is acted on at the next cancellation point.
void enableCancellation();
// Acts on a pending request now: the thread then ends by the system's cancellation (an unwind
// that C++ handlers see as abi::__forced_unwind). Otherwise returns with cancellation disabled
// and deferred, whatever state and type the thread had.
void actOnPendingCancellation();

}  // namespace platform
}  // namespace kiv

#endif  // KIV_PLATFORM_PLATFORM_H
