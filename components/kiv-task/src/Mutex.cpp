#include "kiv/Mutex.h"

#include <cstdio>
#include <new>

#include "platform/Platform.h"
#include "platform/PlatformShared.h"

namespace kiv {

Mutex::Mutex() : criticalSection(nullptr) {
  if (!platform::faults::take(platform::faults::Fault::CriticalSection)) {
    criticalSection = new (std::nothrow) platform::CriticalSection;
  }
  if (criticalSection == nullptr) {
    std::fputs("Error in Mutex::Mutex(): could not allocate memory\n", stdout);
  }
}

Mutex::~Mutex() {
  if (criticalSection != nullptr) {
    delete criticalSection;
    criticalSection = nullptr;
  }
}

// The analysis cannot see the critical section taken and given up inside the platform layer.
int Mutex::lock() KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (criticalSection == nullptr) {
    return 1;
  }
  criticalSection->lock();
  return 0;
}

int Mutex::unlock() KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (criticalSection == nullptr) {
    return 1;
  }
  // Nothing of this object is touched after the release: another thread may destroy it then.
  criticalSection->unlock();
  return 0;
}

ScopedLock::ScopedLock(Mutex* mutex) KIV_NO_THREAD_SAFETY_ANALYSIS : mutex(mutex) {
  if (this->mutex != nullptr) {
    this->mutex->lock();
  }
}

ScopedLock::~ScopedLock() KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (mutex != nullptr) {
    mutex->unlock();
    mutex = nullptr;
  }
}

}  // namespace kiv
