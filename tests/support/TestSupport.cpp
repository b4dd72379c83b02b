/*
 * Lets tests hold threads at a gate whose state the waiters co-own, poll a condition up to a
 * deadline, and count threads by name.
 */
#include "TestSupport.h"

#include <thread>

namespace kivtest {

Gate::Gate() : state(std::make_shared<State>()) {}

void Gate::open() {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->isOpen = true;
  }
  state->opened.notify_all();
}

void Gate::pass() {
  // Declared before the lock, so the mutex is unlocked before this reference, perhaps the last,
  // frees it.
  const std::shared_ptr<State> held = state;
  std::unique_lock<std::mutex> lock(held->mutex);
  held->opened.wait(lock, [&held] { return held->isOpen; });
}

bool Gate::passWithin(std::chrono::milliseconds timeout) {
  const std::shared_ptr<State> held = state;
  std::unique_lock<std::mutex> lock(held->mutex);
  // An open gate gives true even with a zero timeout.
  return held->opened.wait_for(lock, timeout, [&held] { return held->isOpen; });
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      // The condition may have come true since the loop's check, so it gets one last look.
      return condition();
    }
    // Polling interval of a test that waits for another thread; not a synchronisation.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::size_t threadsNamed(const std::string& name) {
  std::size_t count = 0;
  for (const std::string& each : threadNames()) {
    count += each == name ? 1 : 0;
  }
  return count;
}

}  // namespace kivtest
