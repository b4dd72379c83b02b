#ifndef KIV_ANNOTATEDMUTEX_H
#define KIV_ANNOTATEDMUTEX_H

#include <mutex>

#include "kiv/ThreadAnnotations.h"

namespace kiv {

// std::mutex as a lock that clang's thread-safety analysis can follow, for code that keeps to
// the standard library's locks (the diagnostics store, the logging library) and wants its fields
// checked: the standard library's own mutex carries no annotations. Header only; satisfies
// Lockable, so std::unique_lock and std::lock_guard take it too (unchecked).
class KIV_CAPABILITY("mutex") AnnotatedMutex {
 public:
  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void lock() KIV_ACQUIRE() { mutex.lock(); }
  void unlock() KIV_RELEASE() { mutex.unlock(); }
  // Never waits. True when the lock was taken.
  bool try_lock() KIV_TRY_ACQUIRE(true) { return mutex.try_lock(); }

 private:
  std::mutex mutex;
};

// Holds an AnnotatedMutex to the end of the scope; the adopting form takes over a lock that the
// caller already holds (after a successful try_lock).
class KIV_SCOPED_CAPABILITY AnnotatedLock {
 public:
  explicit AnnotatedLock(AnnotatedMutex& mutex) KIV_ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
  AnnotatedLock(AnnotatedMutex& mutex, std::adopt_lock_t) KIV_REQUIRES(mutex) : mutex(mutex) {}
  ~AnnotatedLock() KIV_RELEASE() { mutex.unlock(); }
  AnnotatedLock(const AnnotatedLock&) = delete;
  AnnotatedLock& operator=(const AnnotatedLock&) = delete;

 private:
  AnnotatedMutex& mutex;
};

}  // namespace kiv

#endif  // KIV_ANNOTATEDMUTEX_H
