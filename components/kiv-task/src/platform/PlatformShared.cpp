#include "platform/PlatformShared.h"

#include <atomic>
#include <new>

#include "platform/Platform.h"

namespace kiv {
namespace platform {

namespace {

constexpr int kFaultKinds = 3;

std::atomic<std::uint32_t> pendingFaults[kFaultKinds];
std::atomic<void (*)()> beforeIdleWaitHook{nullptr};

}  // namespace

void pauseFor(std::uint32_t milliseconds) {
  // Never destroyed: detached pool threads may still pause while the process exits. Made by the
  // first caller without a function-local static, whose guard a fork during the making would
  // leave held in the child; callers that meet keep the first one published. Without memory for
  // it there is only the yield: a pause must not throw.
  static std::atomic<Semaphore*> neverReleased{nullptr};
  Semaphore* semaphore = neverReleased.load(std::memory_order_acquire);
  if (semaphore == nullptr) {
    Semaphore* fresh = new (std::nothrow) Semaphore;
    if (fresh != nullptr &&
        !neverReleased.compare_exchange_strong(semaphore, fresh, std::memory_order_acq_rel)) {
      delete fresh;
    } else {
      semaphore = fresh;
    }
  }
  if (semaphore == nullptr || !semaphore->valid() || semaphore->wait(milliseconds)) {
    yieldProcessor();
  }
}

namespace faults {

void failNext(Fault kind, std::uint32_t count) {
  pendingFaults[static_cast<int>(kind)].store(count, std::memory_order_relaxed);
}

bool take(Fault kind) {
  std::atomic<std::uint32_t>& pending = pendingFaults[static_cast<int>(kind)];
  std::uint32_t left = pending.load(std::memory_order_relaxed);
  while (left != 0) {
    if (pending.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void setBeforeIdleWait(void (*hook)()) { beforeIdleWaitHook.store(hook); }

void beforeIdleWait() {
  if (void (*hook)() = beforeIdleWaitHook.load(std::memory_order_acquire)) {
    hook();
  }
}

}  // namespace faults
}  // namespace platform
}  // namespace kiv
