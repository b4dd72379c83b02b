#include "kiv/Event.h"

#include <cstdint>
#include <new>

#include "kiv/Condition.h"
#include "kiv/Mutex.h"
#include "platform/PlatformShared.h"

namespace kiv {

namespace {

// How long a waiter pauses between looks at the flag when its condition is unusable, so that
// it polls instead of spinning a core.
constexpr std::uint32_t kUnusableConditionPollMs = 10;

}  // namespace

struct Event::Record {
  explicit Record(bool autoReset) : autoReset(autoReset) {}

  const bool autoReset;
  bool signalled KIV_GUARDED_BY(mutex) = false;
  Mutex mutex;
  Condition condition;
};

Event::Event(bool autoReset) : record(new Record(autoReset)) {
  // Without its lock the flag would be read and written unprotected.
  if (!record->mutex.valid()) {
    delete record;
    record = nullptr;
    throw std::bad_alloc();
  }
}

Event::~Event() {
  delete record;
  record = nullptr;
}

bool Event::set() {
  ScopedLock lock(&record->mutex);
  if (!record->signalled) {
    record->signalled = true;
    if (record->autoReset) {
      record->condition.notifyOne();
    } else {
      record->condition.notifyAll();
    }
  }
  return true;
}

bool Event::wait() {
  ScopedLock lock(&record->mutex);
  while (!record->signalled) {
    if (record->condition.wait(record->mutex) < 0) {
      record->mutex.unlock();
      platform::pauseFor(kUnusableConditionPollMs);
      record->mutex.lock();
    }
  }
  if (record->autoReset) {
    record->signalled = false;
  }
  return true;
}

}  // namespace kiv
