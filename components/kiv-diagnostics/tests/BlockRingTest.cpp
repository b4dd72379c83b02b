#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/BlockRing.h"

namespace {

using KIVDiagnostics::BlockRing;

// Distinct non-null stand-ins for blocks; the ring never dereferences what it holds.
void* fake(std::uintptr_t i) { return reinterpret_cast<void*>((i + 1) * 16); }

TEST(BlockRingTest, HoldsSixteenBlocksInOrderAndRefusesMoreRoundAfterRound) {
  BlockRing ring;
  EXPECT_EQ(ring.Pop(), nullptr);
  std::uintptr_t next = 0;
  // Partial rounds first move where the ring starts, so a full round wraps the cells anywhere.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::uintptr_t first = next;
    const std::size_t fill = round % 3 == 0 ? BlockRing::kCells : 1 + round % BlockRing::kCells;
    for (std::size_t i = 0; i < fill; ++i) {
      ASSERT_TRUE(ring.Push(fake(next++)));
    }
    if (fill == BlockRing::kCells) {
      EXPECT_FALSE(ring.Push(fake(next)));
    }
    for (std::size_t i = 0; i < fill; ++i) {
      ASSERT_EQ(ring.Pop(), fake(first + i));
    }
    EXPECT_EQ(ring.Pop(), nullptr);
  }
}

// Four threads push, four pop, on one ring: every block pushed comes out exactly once.
TEST(BlockRingTest, EveryBlockComesOutExactlyOnceUnderContention) {
  constexpr int kSides = 4;
  constexpr std::uintptr_t kEach = 20000;
  BlockRing ring;
  std::vector<std::atomic<int>> seen(kSides * kEach);
  std::atomic<std::uintptr_t> popped{0};
  std::atomic<bool> stuck{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSides; ++t) {
    threads.emplace_back([&, t] {
      for (std::uintptr_t i = 0; i < kEach && !stuck; ++i) {
        while (!ring.Push(fake(t * kEach + i))) {
          if (std::chrono::steady_clock::now() > deadline) stuck = true;
          if (stuck) return;
          std::this_thread::yield();  // full: let a popper run
        }
      }
    });
    threads.emplace_back([&] {
      while (popped < kSides * kEach && !stuck) {
        if (void* block = ring.Pop()) {
          const auto index = reinterpret_cast<std::uintptr_t>(block) / 16 - 1;
          ++seen[index];
          ++popped;
        } else if (std::chrono::steady_clock::now() > deadline) {
          stuck = true;
        } else {
          // Empty, or the next cell claimed by a pusher not yet done: let the pushers run. (On
          // two loaded cores four poppers spinning here kept a preempted pusher off the CPU for
          // most of a minute.)
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(stuck) << popped << " blocks came out in time";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], 1) << "block " << i;
  }
  EXPECT_EQ(ring.Pop(), nullptr);
}

}  // namespace
