/*
 * Checks how records are divided among threads and handed to a sink. SplitIntoBlocks is tested
 * alone as arithmetic; FeedRecords then runs with sinks that note which record reached which
 * thread and in what order. With several threads the sink and the progress callback run
 * concurrently, so what they write is guarded by a mutex, and the results are looked at once the
 * call has returned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Feeder.h"

namespace {

using kivdiag::InputRecord;

std::vector<InputRecord> Numbered(std::size_t count) {
  std::vector<InputRecord> records(count);
  for (std::size_t i = 0; i < count; ++i) records[i].name = std::to_string(i);
  return records;
}

// Blocks are half-open ranges: each starts where the one before ended, and the last ends at count.
// Nine records on 8 threads give one block of 2 and seven of 1. Fewer records than threads give
// one block a record, no records give no block, and 0 threads count as one.
TEST(FeederTest, SplitIntoBlocksCoversEveryIndexOnceInOrderWithSizesWithinOne) {
  const std::pair<std::size_t, unsigned int> cases[] = {
      {0, 1}, {0, 8}, {1, 1}, {1, 8}, {7, 8}, {8, 8}, {9, 8}, {100, 3}, {100001, 16}, {5, 0},
  };
  for (const auto& [count, threads] : cases) {
    SCOPED_TRACE(std::to_string(count) + " records, " + std::to_string(threads) + " threads");
    const auto blocks = kivdiag::SplitIntoBlocks(count, threads);
    const std::size_t wanted =
        threads == 0 ? (count == 0 ? 0 : 1) : std::min<std::size_t>(count, threads);
    ASSERT_EQ(blocks.size(), wanted);
    std::size_t next = 0;
    std::size_t smallest = count;
    std::size_t largest = 0;
    for (const auto& [first, last] : blocks) {
      EXPECT_EQ(first, next);
      EXPECT_LT(first, last);
      smallest = std::min(smallest, last - first);
      largest = std::max(largest, last - first);
      next = last;
    }
    EXPECT_EQ(next, count);
    if (!blocks.empty()) {
      EXPECT_LE(largest - smallest, 1u);
    }
  }
}

TEST(FeederTest, HandsEveryRecordOverOnceEachBlockInOrderOnItsOwnThread) {
  const std::vector<InputRecord> records = Numbered(10007);
  std::mutex mutex;
  std::map<std::thread::id, std::vector<std::size_t>> seen;  // guarded by mutex
  kivdiag::FeedRecords(
      records, 8,
      [&](const InputRecord& record) {
        // This works only because the sink gets a reference to the vector's own element; a copy
        // would have an unrelated address.
        const std::size_t index = static_cast<std::size_t>(&record - records.data());
        std::lock_guard<std::mutex> lock(mutex);
        seen[std::this_thread::get_id()].push_back(index);
      },
      nullptr);

  const auto blocks = kivdiag::SplitIntoBlocks(records.size(), 8);
  ASSERT_EQ(seen.size(), blocks.size());
  // The calling thread must not feed a block itself when there are several.
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
  std::vector<std::pair<std::size_t, std::size_t>> fed;
  for (const auto& [thread, indices] : seen) {
    for (std::size_t i = 1; i < indices.size(); ++i) {
      ASSERT_EQ(indices[i], indices[i - 1] + 1) << "a thread left its block or its order";
    }
    fed.emplace_back(indices.front(), indices.back() + 1);
  }
  // The map is ordered by thread id, so the ranges are sorted by their start before they are
  // compared.
  std::sort(fed.begin(), fed.end());
  EXPECT_EQ(fed, blocks);
}

// The sink runs directly in the call here, so names needs no mutex.
TEST(FeederTest, OneThreadFeedsOnTheCallersThreadInInputOrder) {
  const std::vector<InputRecord> records = Numbered(50);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> names;
  kivdiag::FeedRecords(
      records, 1,
      [&](const InputRecord& record) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        names.push_back(record.name);
      },
      nullptr);
  ASSERT_EQ(names.size(), records.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], std::to_string(i));
}

// The count is shared by the threads: each of the four blocks holds about 50000 records, so a
// count per thread would never reach the step of 100000. Of 200003 records the last 3 give no
// report.
TEST(FeederTest, ReportsProgressEveryStepOfRecordsHandedOver) {
  const std::vector<InputRecord> records(2 * kivdiag::kProgressStep + 3);
  std::mutex mutex;
  std::vector<std::size_t> reports;  // guarded by mutex
  kivdiag::FeedRecords(
      records, 4, [](const InputRecord&) {},
      [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, records.size());
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(done);
      });
  // Two threads may deliver their reports in either order.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports,
            (std::vector<std::size_t>{kivdiag::kProgressStep, 2 * kivdiag::kProgressStep}));
}

TEST(FeederTest, RethrowsTheFirstFailureOfTheSinkAfterEveryThreadFinished) {
  const std::vector<InputRecord> records = Numbered(4000);
  std::mutex mutex;
  std::size_t handled = 0;  // guarded by mutex
  EXPECT_THROW(kivdiag::FeedRecords(
                   records, 4,
                   [&](const InputRecord& record) {
                     // Thrown before the count is raised, so the refused record itself is not
                     // counted.
                     if (record.name == "1500") throw std::runtime_error("refused");
                     std::lock_guard<std::mutex> lock(mutex);
                     ++handled;
                   },
                   nullptr),
               std::runtime_error);
  // The failing block stops at its bad record; the other three finish. Reading the count after
  // the call returned is safe only because every thread was joined.
  std::lock_guard<std::mutex> lock(mutex);
  // Blocks hold 1000 records; the second starts at 1000 and has handed over 1000 to 1499, that is
  // 500, when record 1500 throws.
  EXPECT_EQ(handled, 3000u + 500u);
}

}  // namespace
