/*
 * Replaces the program's global new and delete so that a test can make one chosen allocation fail
 * and count the blocks still held. Every form of new goes through allocate, which asks mustFail
 * first, and every form of delete through release. failNth arms a single failure and disarm
 * reports whether it happened; Sweep repeats this with a rising count until a run completes
 * without a failure. The state is process-wide and atomic because any thread may allocate, so only
 * one failure can be armed at a time.
 */
#include "FailingAllocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing {
namespace {

// One per thread; its address tells threads apart without a call into the system.
thread_local char threadMarker;

// Written last when arming and read first in mustFail; this release and acquire pair makes the
// relaxed reads of the other settings valid.
std::atomic<bool> armed{false};
std::atomic<const char*> armingThread{nullptr};
std::atomic<On> target{On::CallingThread};
std::atomic<std::int64_t> countdown{0};
std::atomic<bool> fired{false};
// Signed, and changed only by successful allocations and by releases of non-null memory.
std::atomic<long> live{0};

bool mustFail() {
  if (!armed.load(std::memory_order_acquire)) return false;
  const bool calling = &threadMarker == armingThread.load(std::memory_order_relaxed);
  // The two sides must agree: with CallingThread only the arming thread counts, with the other
  // setting only the remaining threads do.
  if (calling != (target.load(std::memory_order_relaxed) == On::CallingThread)) return false;
  // fetch_sub returns the value before the subtraction. For n = 3 the counted calls see 3, 2 and
  // 1, and the third fails; even with threads racing, just one of them sees 1.
  if (countdown.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  // Disarmed before the failure is reported, so that allocations made while handling it succeed.
  armed.store(false, std::memory_order_release);
  fired.store(true, std::memory_order_release);
  return true;
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  void* memory = nullptr;
  if (!mustFail()) {
    // malloc(0) may return null, which would be taken for a failure below.
    if (size == 0) size = 1;
    // The plain forms pass 0 and land here too; posix_memalign is needed only for stricter
    // alignments.
    if (alignment <= alignof(std::max_align_t)) {
      memory = std::malloc(size);
    } else if (posix_memalign(&memory, alignment, size) != 0) {
      // posix_memalign need not leave the pointer null when it fails.
      memory = nullptr;
    }
  }
  // Injected and real failures take the same path, and neither is counted as live.
  if (memory == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  live.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  // Memory from malloc and from posix_memalign is both returned with free, so one function serves
  // every form of delete.
  std::free(memory);
}

}  // namespace

void failNth(std::uint64_t n, On where) {
  fired.store(false);
  // The marker's address is taken in the arming thread, which makes that thread the calling one
  // for mustFail.
  armingThread.store(&threadMarker);
  target.store(where);
  countdown.store(static_cast<std::int64_t>(n));
  armed.store(true, std::memory_order_release);
}

bool disarm() {
  armed.store(false, std::memory_order_release);
  // The flag stays set until the next failNth, so the answer is still there although firing has
  // already disarmed.
  return fired.load(std::memory_order_acquire);
}

long liveAllocations() { return live.load(std::memory_order_relaxed); }

bool Sweep::arm() {
  // Meant as a loop condition: it turns false after a run without a failure, or once limit runs
  // have been armed.
  if (done || n >= limit) return false;
  failNth(++n, where);
  return true;
}

bool Sweep::disarm() {
  // Qualified because the member of the same name would otherwise call itself.
  const bool failed = failing::disarm();
  // If the tested code allocates three times, runs 1 to 3 fail and run 4 does not, so each
  // allocation has had its turn.
  if (!failed) done = true;
  return failed;
}

}  // namespace failing

using failing::allocate;
using failing::release;

// The replaceable global allocation functions, every form.
void* operator new(std::size_t size) { return allocate(size, 0, false); }
void* operator new[](std::size_t size) { return allocate(size, 0, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // These forms are noexcept, so failure must come back as null; an exception would end the
  // program.
  return allocate(size, 0, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0, true);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment), true);
}

void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
// Size and alignment are ignored, as free needs neither.
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  release(memory);
}
