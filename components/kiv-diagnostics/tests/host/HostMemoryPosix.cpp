// Allocation failure on Linux: the program's own operator new, which the shared library's calls
// reach too (an executable's definitions come first in the dynamic lookup). Every form is
// replaced and each one takes its memory from malloc, so that a sanitizer's allocator sees
// matching pairs.
#include <atomic>
#include <cstdlib>
#include <new>

#include "HostSupport.h"

namespace {

// Allocations of this many bytes or more fail; 0: none fails.
std::atomic<std::size_t> failFrom{0};

void* Allocate(std::size_t bytes) noexcept {
  const std::size_t limit = failFrom.load(std::memory_order_relaxed);
  if (limit != 0 && bytes >= limit) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* AllocateOrThrow(std::size_t bytes) {
  void* memory = Allocate(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

extern "C" int kivtest_fail_allocations_of(size_t bytes) {
  failFrom.store(bytes, std::memory_order_relaxed);
  return bytes != 0;
}

extern "C" void kivtest_allow_allocations(void) { failFrom.store(0, std::memory_order_relaxed); }

void* operator new(std::size_t bytes) { return AllocateOrThrow(bytes); }
void* operator new[](std::size_t bytes) { return AllocateOrThrow(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
