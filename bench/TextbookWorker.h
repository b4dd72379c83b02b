#ifndef KIV_BENCH_TEXTBOOKWORKER_H
#define KIV_BENCH_TEXTBOOKWORKER_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace kivbench {

// The hand-off a user writes first: one worker thread, std::mutex + std::condition_variable +
// std::deque of items, notify_one on every post. The worker waits for work or the stop, swaps
// the queue into a local, unlocks and hands each item to handle(item) with no lock held.
// Destruction stops the worker after the items already queued.
template <class Item, class Handle>
class TextbookWorker {
 public:
  explicit TextbookWorker(Handle handle) : handle(std::move(handle)), thread([this] { loop(); }) {}
  ~TextbookWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_one();
    thread.join();
  }
  TextbookWorker(const TextbookWorker&) = delete;
  TextbookWorker& operator=(const TextbookWorker&) = delete;

  void post(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(item));
    }
    cv.notify_one();
  }

 private:
  void loop() {
    std::deque<Item> work;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty()) return;  // stopping, and nothing left
        work.swap(queue);
      }
      for (Item& item : work) handle(item);
      work.clear();
    }
  }

  Handle handle;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> queue;  // guarded by mutex
  bool stop = false;       // guarded by mutex
  std::thread thread;      // last: starts once the rest is built
};

}  // namespace kivbench

#endif  // KIV_BENCH_TEXTBOOKWORKER_H
