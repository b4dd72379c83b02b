#ifndef KIVDIAGNOSTICS_BLOCKRING_H
#define KIVDIAGNOSTICS_BLOCKRING_H

#include <atomic>
#include <cstddef>

namespace KIVDiagnostics {

// A bounded lock-free queue of memory blocks, for any number of threads on either side. Every
// cell carries a sequence number that says whose turn it is, so a cell is never taken twice and
// no thread waits for another: Push fails when the ring is full, Pop when it is empty.
class BlockRing {
 public:
  static constexpr std::size_t kCells = 16;

  BlockRing();
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;

  // Appends block; false (and nothing kept) when the ring holds kCells blocks already.
  bool Push(void* block);
  // The oldest block; null when the ring is empty.
  void* Pop();

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    void* block = nullptr;  // written before the sequence is published, read after
  };
  alignas(64) std::atomic<std::size_t> pushAt{0};
  alignas(64) std::atomic<std::size_t> popAt{0};
  alignas(64) Cell cells[kCells];
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_BLOCKRING_H
