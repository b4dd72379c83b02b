/*
 * Shares records out over threads and brings a failure back to the caller. The splitter fixes
 * index ranges beforehand, so the threads share only the record counter and the first exception.
 */
#include "Feeder.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace kivdiag {

std::vector<std::pair<std::size_t, std::size_t>> SplitIntoBlocks(std::size_t count,
                                                                 unsigned int threads) {
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  const std::size_t parts = threads == 0 ? 1 : (count < threads ? count : threads);
  // Also keeps the division below from dividing by zero.
  if (parts == 0) return blocks;
  // For 10 records and 4 threads, base is 2 and extra is 2: [0,3), [3,6), [6,8), [8,10).
  const std::size_t base = count / parts;
  const std::size_t extra = count % parts;  // the first `extra` blocks get one record more
  std::size_t first = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t size = base + (i < extra ? 1 : 0);
    blocks.emplace_back(first, first + size);
    first += size;
  }
  return blocks;
}

void FeedRecords(const std::vector<InputRecord>& records, unsigned int threads,
                 const RecordSink& sink, const FeedProgress& progress) {
  const auto blocks = SplitIntoBlocks(records.size(), threads);
  std::atomic<std::size_t> handedOver{0};
  std::mutex failureMutex;
  std::exception_ptr failure;  // guarded by failureMutex

  const auto feedBlock = [&](std::size_t first, std::size_t last) {
    try {
      for (std::size_t i = first; i < last; ++i) {
        sink(records[i]);
        // Each fetch_add returns a different number, so exactly one thread sees each multiple of
        // kProgressStep.
        const std::size_t done = handedOver.fetch_add(1, std::memory_order_relaxed) + 1;
        if (progress && done % kProgressStep == 0) {
          progress(done, records.size());
        }
      }
    } catch (...) {
      // An exception leaving a thread's function would end the process. This block stops here; the
      // others run on.
      std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
    }
  };

  if (blocks.size() <= 1) {
    for (const auto& [first, last] : blocks) feedBlock(first, last);
  } else {
    std::vector<std::thread> workers;
    workers.reserve(blocks.size());
    try {
      for (const auto& [first, last] : blocks) {
        workers.emplace_back(feedBlock, first, last);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
    }
    // Destroying a joinable std::thread calls std::terminate, so this is reached even when
    // starting one failed.
    for (auto& worker : workers) worker.join();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kivdiag
