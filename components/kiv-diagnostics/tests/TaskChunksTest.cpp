#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "engine/TaskChunks.h"

namespace {

using KIVDiagnostics::DiagnosticsData;
using KIVDiagnostics::TaskChunks;

// Moves the calling thread's chunk to a store of its own, so that it lets go of any other.
void MoveToAnotherStore() {
  static const auto other = std::make_shared<DiagnosticsData>();
  static_cast<void>(TaskChunks::StoreReference(other));
}

// Blocks of one thread: each aligned for any type, none overlapping another, each keeping what
// was written into it while the others are written; sizes around the largest carved one too.
TEST(TaskChunksTest, BlocksAreAlignedDisjointAndKeepTheirBytes) {
  const auto store = std::make_shared<DiagnosticsData>();
  const auto reference = TaskChunks::StoreReference(store);
  const std::size_t sizes[] = {1,
                               15,
                               16,
                               17,
                               100,
                               333,
                               TaskChunks::kLargestCarved - 1,
                               TaskChunks::kLargestCarved,
                               TaskChunks::kLargestCarved + 1,
                               9000};
  struct Taken {
    unsigned char* block;
    std::size_t bytes;
    unsigned char fill;
  };
  std::vector<Taken> taken;
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t bytes : sizes) {
      auto* block = static_cast<unsigned char*>(TaskChunks::Take(bytes));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u) << bytes;
      const auto fill = static_cast<unsigned char>(taken.size() * 7 + 1);
      std::memset(block, fill, bytes);
      taken.push_back({block, bytes, fill});
    }
  }
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
  for (const Taken& t : taken) {
    const auto at = reinterpret_cast<std::uintptr_t>(t.block);
    spans.emplace_back(at, at + t.bytes);
    for (std::size_t i = 0; i < t.bytes; ++i) {
      ASSERT_EQ(t.block[i], t.fill) << "a block of " << t.bytes << " bytes, byte " << i;
    }
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
  for (const Taken& t : taken) TaskChunks::Give(t.block);
}

// The references a thread hands out for one store count on its chunk: the store's own count
// rises once per chunk, not once per reference, and the store lives as long as any reference
// or the thread's chunk does. Once the thread moves on and every reference is gone, it goes.
TEST(TaskChunksTest, ReferencesKeepTheStoreAliveAndCountOnTheChunk) {
  auto store = std::make_shared<DiagnosticsData>();
  const std::weak_ptr<DiagnosticsData> watch = store;
  std::vector<std::shared_ptr<DiagnosticsData>> references;
  for (int i = 0; i < 100; ++i) {
    references.push_back(TaskChunks::StoreReference(store));
    ASSERT_EQ(references.back().get(), store.get());
  }
  EXPECT_EQ(store.use_count(), 2) << "the caller's and the chunk's";
  store.reset();
  MoveToAnotherStore();
  references.resize(1);
  EXPECT_FALSE(watch.expired()) << "a reference is left";
  references.clear();
  EXPECT_TRUE(watch.expired());
}

// Blocks made on threads that come and go and given back on another thread, round after round:
// the chunks are used again instead of made anew, and a thread's end gives up its store.
TEST(TaskChunksTest, ChunksOfEndedThreadsAndGivenBackBlocksAreUsedAgain) {
  const std::size_t blocksPerRound = 3 * TaskChunks::kChunkBytes / 256;  // three chunks or so
  std::size_t madeAfterFirstRound = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto store = std::make_shared<DiagnosticsData>();
    const std::weak_ptr<DiagnosticsData> watch = store;
    std::vector<void*> blocks;
    std::thread maker([&] {
      const auto reference = TaskChunks::StoreReference(store);
      for (std::size_t i = 0; i < blocksPerRound; ++i) blocks.push_back(TaskChunks::Take(200));
    });
    maker.join();
    store.reset();
    EXPECT_TRUE(watch.expired()) << "the maker's end should let go of the store";
    std::thread giver([&] {
      for (void* block : blocks) TaskChunks::Give(block);
    });
    giver.join();
    if (round == 0) madeAfterFirstRound = TaskChunks::ChunksMade();
  }
  EXPECT_LE(TaskChunks::ChunksMade(), madeAfterFirstRound + 2)
      << "each round should reuse the chunks given back in the one before";
}

// Several threads carve while one gives their blocks back as soon as it gets them (a pool's
// worker): no block is handed out twice, every block keeps its bytes until it is given back.
TEST(TaskChunksTest, MakersAndAGiverOnOtherThreadsShareNothing) {
  constexpr int kMakers = 4;
  constexpr int kBlocksEach = 20000;
  const auto store = std::make_shared<DiagnosticsData>();
  struct Slot {
    std::atomic<unsigned char*> block{nullptr};
    std::size_t bytes = 0;
  };
  std::vector<Slot> slots(kMakers * kBlocksEach);
  std::atomic<bool> corrupt{false};
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m) {
    makers.emplace_back([&, m] {
      const auto reference = TaskChunks::StoreReference(store);
      for (int i = 0; i < kBlocksEach; ++i) {
        Slot& slot = slots[static_cast<std::size_t>(m * kBlocksEach + i)];
        slot.bytes = 1 + static_cast<std::size_t>((i * 37 + m) % 700);
        auto* block = static_cast<unsigned char*>(TaskChunks::Take(slot.bytes));
        std::memset(block, m + 1, slot.bytes);
        slot.block.store(block, std::memory_order_release);
      }
    });
  }
  std::thread giver([&] {
    for (int i = 0; i < kBlocksEach; ++i) {
      for (int m = 0; m < kMakers; ++m) {
        Slot& slot = slots[static_cast<std::size_t>(m * kBlocksEach + i)];
        unsigned char* block;
        while ((block = slot.block.load(std::memory_order_acquire)) == nullptr) {
          std::this_thread::yield();
        }
        for (std::size_t b = 0; b < slot.bytes; ++b) {
          if (block[b] != m + 1) corrupt = true;
        }
        TaskChunks::Give(block);
      }
    }
  });
  for (auto& maker : makers) maker.join();
  giver.join();
  EXPECT_FALSE(corrupt.load());
}

}  // namespace
