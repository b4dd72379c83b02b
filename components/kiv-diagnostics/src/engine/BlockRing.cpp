/*
 * Passes pointers between threads through a fixed ring without a lock. Push and Pop each claim a
 * position by advancing a counter, then access the cell, then publish its next sequence number.
 * For position p a cell shows p when free, p + 1 when filled and p + kCells once emptied, which
 * makes it free for the next round.
 */
#include "engine/BlockRing.h"

namespace KIVDiagnostics {

BlockRing::BlockRing() {
  // Cell i starts at i, so the first round of pushes finds each cell free.
  for (std::size_t i = 0; i < kCells; ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
}

bool BlockRing::Push(void* block) {
  std::size_t position = pushAt.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells[position % kCells];
    // Differences, not comparisons, so that the counters may wrap around.
    const auto ahead =
        static_cast<std::ptrdiff_t>(cell->sequence.load(std::memory_order_acquire) - position);
    if (ahead == 0) {
      // A failed exchange loads the current counter into position, so the loop retries with the
      // right cell.
      if (pushAt.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        break;
      }
    } else if (ahead < 0) {
      return false;  // the cell still holds the block of the previous round: full
    } else {
      position = pushAt.load(std::memory_order_relaxed);
    }
  }
  cell->block = block;
  // Release pairs with the acquire load in Pop: whoever sees this number also sees the block
  // written before it.
  cell->sequence.store(position + 1, std::memory_order_release);
  return true;
}

void* BlockRing::Pop() {
  std::size_t position = popAt.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells[position % kCells];
    // At position 3, sequence 3 gives -1 (empty) and 4 gives 0 (filled).
    const auto ahead = static_cast<std::ptrdiff_t>(cell->sequence.load(std::memory_order_acquire) -
                                                   (position + 1));
    if (ahead == 0) {
      if (popAt.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        break;
      }
    } else if (ahead < 0) {
      return nullptr;  // nothing pushed into this cell yet: empty
    } else {
      position = popAt.load(std::memory_order_relaxed);
    }
  }
  void* block = cell->block;
  // Popping position 3 stores 19, the number the push at position 19 expects in this same cell.
  cell->sequence.store(position + kCells, std::memory_order_release);
  return block;
}

}  // namespace KIVDiagnostics
