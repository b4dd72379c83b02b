#ifndef KIV_PLATFORM_PLATFORMSHARED_H
#define KIV_PLATFORM_PLATFORMSHARED_H

#include <cstdint>

// Helpers built only on Platform.h and compiled unchanged on every platform: a pause for code
// that has no usable condition to wait on, and fault hooks that let tests make the kiv classes
// meet a system object that cannot be made or a thread that cannot start.
namespace kiv {
namespace platform {

// Blocks the calling thread for about milliseconds ms (a timed wait on a private semaphore that
// nothing releases). Where even that semaphore cannot be made it only yields the processor.
void pauseFor(std::uint32_t milliseconds);

namespace faults {

enum class Fault : int {
  CriticalSection = 0,  // kiv::Mutex gets no critical section
  Semaphore = 1,        // kiv::Condition (an unusable condition) or a pool's wake-up gets none
  ThreadStart = 2,      // a pool thread cannot be started
};

// Test hook: the next count attempts of kind fail as if the system had refused them; replaces
// what was pending for kind (0 clears it). Any thread may call it.
void failNext(Fault kind, std::uint32_t count);

// Called by the kiv classes before each attempt: true (and one failure fewer pending) when this
// attempt must fail. Costs one atomic load while nothing is pending.
bool take(Fault kind);

// Test hook: hook is called by a pool thread that has found no stop signal and no work and is
// about to wait for work (still holding the pool's queue lock; in a one-thread pool, holding no
// lock, having said that it sleeps), so that a test can hold it there while the pool is
// destroyed. Null (the default) removes it; unset it costs one atomic load.
void setBeforeIdleWait(void (*hook)());
void beforeIdleWait();

}  // namespace faults
}  // namespace platform
}  // namespace kiv

#endif  // KIV_PLATFORM_PLATFORMSHARED_H
