#ifndef KIV_CONDITION_H
#define KIV_CONDITION_H

#include <cstdint>

#include "kiv/Mutex.h"
#include "kiv/ThreadAnnotations.h"

namespace kiv {

// A condition variable made of a counting semaphore, an internal lock and three counters, used
// together with a Mutex that the waiter holds. A notify wakes only threads already waiting and
// stores nothing for later ones. When the semaphore could not be made the condition is unusable
// for its whole life: every operation returns -1 and does nothing. Any thread may call it.
class Condition {
 public:
  // No time-out for wait.
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Releases mutex (held by the caller), waits for a notify issued after this call began, and
  // takes mutex again. 0: woken by a notify; 1: timeoutMs passed (or the semaphore wait failed);
  // -1: unusable, mutex never released. A waiter that meets only wake-ups granted to earlier
  // waiters goes on waiting, so a call may last somewhat longer than timeoutMs.
  int wait(Mutex& mutex, std::uint32_t timeoutMs) KIV_REQUIRES(mutex);
  int wait(Mutex& mutex) KIV_REQUIRES(mutex);

  // Grants one waiter not yet granted a wake-up. 0: done (also with nobody to wake); -1: unusable.
  int notifyOne();
  // Grants every waiter not yet granted a wake-up. 0: done; -1: unusable.
  int notifyAll();

 private:
  struct Record;
  Record* record;
};

}  // namespace kiv

#endif  // KIV_CONDITION_H
