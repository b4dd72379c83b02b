#ifndef KIV_MUTEX_H
#define KIV_MUTEX_H

#include "kiv/ThreadAnnotations.h"

namespace kiv {

namespace platform {
class CriticalSection;
}

// A lock over a system critical section kept on the heap. Its owner may take it again (each
// lock needs its unlock). When no critical section could be allocated the Mutex stays without
// one for its whole life: lock and unlock then return 1 and protect nothing. Not copied.
class KIV_CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // False when the Mutex has no critical section (and protects nothing).
  bool valid() const { return criticalSection != nullptr; }

  // Blocks until the calling thread owns the lock. 0: taken; 1: no critical section.
  int lock() KIV_ACQUIRE();
  // Gives the lock up; the caller must own it. 0: released; 1: no critical section.
  int unlock() KIV_RELEASE();

 private:
  platform::CriticalSection* criticalSection;
};

// Holds a Mutex from construction to the end of the scope.
class KIV_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Mutex* mutex) KIV_ACQUIRE(mutex);
  ~ScopedLock() KIV_RELEASE();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex* mutex;  // cleared once released
};

}  // namespace kiv

#endif  // KIV_MUTEX_H
