// POSIX implementation of the platform layer, for Linux (glibc 2.30 or later for sem_clockwait).
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "TaskDevices.h"
#include "platform/Platform.h"

namespace kiv {
namespace platform {

namespace {

// Linux refuses thread names longer than 15 bytes (16 with the terminating zero).
constexpr std::size_t kMaxThreadNameBytes = 15;
// The mark in front of a blocking task's name (kiv::BlockingTask::getName). A shortened name
// keeps it in front of its tail, or a blocking task would look like any other.
constexpr char kBlockingMark[] = "BT-";
constexpr std::size_t kBlockingMarkBytes = sizeof(kBlockingMark) - 1;

struct ThreadStart {
  void (*entry)(void*);
  void* argument;
};

extern "C" void* threadTrampoline(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.entry(start.argument);
  return nullptr;
}

// The deadline timeoutMs from now on CLOCK_MONOTONIC.
timespec deadlineAfter(std::uint32_t timeoutMs) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nanos =
      static_cast<long long>(now.tv_nsec) + static_cast<long long>(timeoutMs % 1000u) * 1000000LL;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeoutMs / 1000u) +
                    static_cast<time_t>(nanos / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
  return deadline;
}

}  // namespace

// Re-entry is counted here over an adaptive (briefly spinning) mutex: the kiv locks guard a
// few instructions each, and spinning a moment costs less than the sleep and wake-up system
// calls a plain or recursive mutex makes as soon as two threads meet.
struct CriticalSection::Native {
  pthread_mutex_t mutex;
  // The owning thread, written only by the owner; another thread never reads its own id here.
  std::atomic<pthread_t> owner{0};
  unsigned depth = 0;  // only touched by the owner
};

CriticalSection::CriticalSection() : native(new Native) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  if (ablation::on(TaskDevice::AdaptiveLock)) {
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  }
#endif
  pthread_mutex_init(&native->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() {
  pthread_mutex_destroy(&native->mutex);
  delete native;
}

void CriticalSection::lock() {
  const pthread_t self = pthread_self();
  if (pthread_equal(native->owner.load(std::memory_order_relaxed), self)) {
    ++native->depth;
    return;
  }
  pthread_mutex_lock(&native->mutex);
  native->owner.store(self, std::memory_order_relaxed);
  native->depth = 1;
}

void CriticalSection::unlock() {
  if (--native->depth == 0) {
    native->owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&native->mutex);
  }
}

struct Semaphore::Native {
  sem_t semaphore;
};

Semaphore::Semaphore() : native(new (std::nothrow) Native) {
  if (native != nullptr && sem_init(&native->semaphore, 0, 0) != 0) {
    delete native;
    native = nullptr;
  }
}

Semaphore::~Semaphore() {
  if (native != nullptr) {
    sem_destroy(&native->semaphore);
    delete native;
  }
}

// POSIX offers no check that an initialised sem_t is still intact; a made semaphore is valid.
bool Semaphore::valid() const { return native != nullptr; }

bool Semaphore::release(std::uint32_t count) {
  if (native == nullptr || count > kSemaphoreMax) {
    return false;
  }
  int value = 0;
  sem_getvalue(&native->semaphore, &value);
  if (value > 0 && count > kSemaphoreMax - static_cast<std::uint32_t>(value)) {
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (sem_post(&native->semaphore) != 0) {
      return false;
    }
  }
  return true;
}

bool Semaphore::wait(std::uint32_t timeoutMs) {
  if (native == nullptr) {
    return false;
  }
  if (timeoutMs == kInfinite) {
    while (sem_wait(&native->semaphore) != 0) {
      if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }
  if (timeoutMs == 0) {
    while (sem_trywait(&native->semaphore) != 0) {
      if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }
  // One deadline for every retry, so a signal neither shortens nor stretches the wait.
  const timespec deadline = deadlineAfter(timeoutMs);
  while (sem_clockwait(&native->semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool startThread(void (*entry)(void*), void* argument) {
  auto* start = new (std::nothrow) ThreadStart{entry, argument};
  if (start == nullptr) {
    return false;
  }
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, &threadTrampoline, start);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete start;
    return false;
  }
  return true;
}

void setCurrentThreadName(const std::string& name) {
  if (name.size() <= kMaxThreadNameBytes) {
    pthread_setname_np(pthread_self(), name.c_str());
    return;
  }
  char shown[kMaxThreadNameBytes + 1];
  std::size_t used = 0;
  if (name.compare(0, kBlockingMarkBytes, kBlockingMark) == 0) {
    std::memcpy(shown, kBlockingMark, kBlockingMarkBytes);
    used = kBlockingMarkBytes;
  }
  std::size_t first = name.size() - (kMaxThreadNameBytes - used);
  // Step over UTF-8 continuation bytes so the kept tail starts with a whole character.
  while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0u) == 0x80u) {
    ++first;
  }
  std::memcpy(shown + used, name.data() + first, name.size() - first);
  used += name.size() - first;
  shown[used] = '\0';
  pthread_setname_np(pthread_self(), shown);
}

std::uint32_t currentThreadId() {
#ifdef SYS_gettid
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
#else
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pthread_self()));
#endif
}

void yieldProcessor() { sched_yield(); }

void disableCancellation() {
  int previous = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
}

void enableCancellation() {
  int previous = 0;
  // Deferred first: enabling with the asynchronous type would act on a pending request at once.
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previous);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
}

void actOnPendingCancellation() {
  enableCancellation();
  pthread_testcancel();
  disableCancellation();
}

}  // namespace platform

struct ThreadEndSlot::Native {
  pthread_key_t key;
};

// The key's destructor is atEnd itself: POSIX calls it with the thread's value when the thread
// ends with a non-null one.
ThreadEndSlot::ThreadEndSlot(void (*atEnd)(void*)) : native(new (std::nothrow) Native) {
  if (native != nullptr && pthread_key_create(&native->key, atEnd) != 0) {
    delete native;
    native = nullptr;
  }
}

ThreadEndSlot::~ThreadEndSlot() {
  if (native != nullptr) {
    pthread_key_delete(native->key);
    delete native;
  }
}

bool ThreadEndSlot::valid() const { return native != nullptr; }

bool ThreadEndSlot::set(void* value) {
  return native != nullptr && value != nullptr && pthread_setspecific(native->key, value) == 0;
}

}  // namespace kiv
