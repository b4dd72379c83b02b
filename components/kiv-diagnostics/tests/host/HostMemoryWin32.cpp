// Allocation failure on Windows, as a host short of address space meets it: the program reserves
// blocks of its 32-bit address space, the largest first, until the system has no free range left
// that could hold the allocation, so the heap that the library shares with it (the C runtime's)
// finds no room. Smaller ranges stay free for the system's own needs. A reservation commits no
// memory. The system chooses the addresses, as it does for the heap.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>

#include "HostSupport.h"

namespace {

constexpr int kMaxReservations = 4096;  // far more blocks than a 32-bit process can reserve
void* reservations[kMaxReservations];
int reservationCount = 0;

}  // namespace

extern "C" int kivtest_fail_allocations_of(size_t bytes) {
  size_t block = size_t{1} << 30;
  while (block > bytes) block /= 2;
  // Blocks of 1 GiB, 512 MiB, ... down to the largest power of two not above bytes: afterwards no
  // free range holds even one such block, let alone bytes.
  for (size_t size = size_t{1} << 30; size >= block && size != 0; size /= 2) {
    while (reservationCount < kMaxReservations) {
      void* reserved = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
      if (reserved == nullptr) break;
      reservations[reservationCount++] = reserved;
    }
  }
  // The proof that it worked: the host itself can no longer get such a block.
  void* probe = std::malloc(bytes);
  if (probe != nullptr) {
    std::free(probe);
    kivtest_allow_allocations();
    return 0;
  }
  return 1;
}

extern "C" void kivtest_allow_allocations(void) {
  while (reservationCount > 0) VirtualFree(reservations[--reservationCount], 0, MEM_RELEASE);
}
