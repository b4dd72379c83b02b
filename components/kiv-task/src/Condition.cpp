#include "kiv/Condition.h"

#include <atomic>

#include "platform/Platform.h"
#include "platform/PlatformShared.h"

namespace kiv {

struct Condition::Record {
  platform::Semaphore semaphore;
  platform::CriticalSection guard;  // innermost lock; never held across a semaphore call
  std::uint32_t waiters KIV_GUARDED_BY(guard) = 0;       // threads inside wait
  std::uint32_t pendingWakes KIV_GUARDED_BY(guard) = 0;  // granted and not yet taken; <= waiters
  std::uint32_t generation KIV_GUARDED_BY(guard) = 0;    // raised by every notify that grants
  // waiters - pendingWakes, written under guard after every change, read without it by a
  // notify that finds nobody to wake. Sound for a notifier that changed the waited-for state
  // under the waiters' Mutex: a waiter registers while holding that Mutex, so its registration
  // is visible to the notifier, or it saw the state before waiting.
  std::atomic<std::uint32_t> ungranted{0};

  void publish() KIV_REQUIRES(guard) {
    ungranted.store(waiters - pendingWakes, std::memory_order_release);
  }
};

Condition::Condition() : record(nullptr) {
  if (platform::faults::take(platform::faults::Fault::Semaphore)) {
    return;
  }
  record = new Record;
  if (!record->semaphore.valid()) {
    delete record;
    record = nullptr;
  }
}

Condition::~Condition() {
  delete record;
  record = nullptr;
}

int Condition::wait(Mutex& mutex) { return wait(mutex, kInfinite); }

int Condition::wait(Mutex& mutex, std::uint32_t timeoutMs) {
  if (record == nullptr || !record->semaphore.valid()) {
    return -1;
  }
  record->guard.lock();
  ++record->waiters;
  record->publish();
  const std::uint32_t ownGeneration = record->generation;
  record->guard.unlock();
  // Registered before mutex is released, so no notify issued from here on can pass us by.
  mutex.unlock();

  int result = 1;
  for (;;) {
    const bool obtained = record->semaphore.wait(timeoutMs);
    record->guard.lock();
    if (record->pendingWakes != 0 && record->generation != ownGeneration) {
      --record->pendingWakes;
      --record->waiters;
      result = 0;
      break;
    }
    if (!obtained) {
      // Our time has run out. Any wake-ups still pending were granted before we registered and
      // belong to earlier waiters, whose counts are still in the semaphore.
      --record->waiters;
      record->publish();
      result = 1;
      break;
    }
    const bool forEarlierWaiter = record->pendingWakes != 0;
    record->guard.unlock();
    if (forEarlierWaiter) {
      // The count we took belongs to an earlier waiter (its wake-up was granted before we
      // registered). Give it back and let that waiter run before we look again; without the
      // yield a late waiter can take the same count over and over while its owner sits unscheduled.
      record->semaphore.release(1);
      platform::yieldProcessor();
    }
    // Otherwise it was a stray count with no wake-up pending (left by a waiter that timed out as
    // it was granted): wait again.
  }
  record->guard.unlock();
  mutex.lock();
  return result;
}

// A notify asks only whether the semaphore was made (a record exists only with one): checking
// the handle as wait does would cost a system call on Windows in every enqueue. A handle that
// went bad makes the release fail, and the waiters find it in wait.
int Condition::notifyOne() {
  if (record == nullptr) {
    return -1;
  }
  if (record->ungranted.load(std::memory_order_acquire) == 0) {
    return 0;  // nobody waits, or every waiter is already granted a wake-up
  }
  bool grant = false;
  record->guard.lock();
  if (record->waiters > record->pendingWakes) {
    ++record->pendingWakes;
    ++record->generation;
    record->publish();
    grant = true;
  }
  record->guard.unlock();
  if (grant) {
    record->semaphore.release(1);
  }
  return 0;
}

int Condition::notifyAll() {
  if (record == nullptr) {
    return -1;
  }
  if (record->ungranted.load(std::memory_order_acquire) == 0) {
    return 0;
  }
  std::uint32_t grants = 0;
  record->guard.lock();
  if (record->waiters > record->pendingWakes) {
    grants = record->waiters - record->pendingWakes;
    record->pendingWakes = record->waiters;
    ++record->generation;
    record->publish();
  }
  record->guard.unlock();
  if (grants != 0) {
    record->semaphore.release(grants);
  }
  return 0;
}

}  // namespace kiv
