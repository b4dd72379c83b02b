#ifndef KIV_BENCH_TEXTBOOKWORKER_H
#define KIV_BENCH_TEXTBOOKWORKER_H

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kivbench {

// A record as the textbook hand-off carries it: four copies of the caller's texts.
struct TextbookTask {
  TextbookTask(const std::string& name, const std::string& value, const std::string& task,
               const std::string& cred)
      : name(name), value(value), task(task), cred(cred) {}
  int type = 0;
  int section = 10;
  unsigned int format = 0;
  std::string name, value, task, cred;
};

// The hand-off a user writes first: one worker thread, std::mutex + std::condition_variable +
// std::deque of std::shared_ptr tasks, notify_one on every post. The worker drops each task
// and then calls onHandled(). Destruction stops the worker after the tasks already queued.
template <class OnHandled>
class TextbookWorker {
 public:
  explicit TextbookWorker(OnHandled onHandled)
      : onHandled(std::move(onHandled)), thread([this] { loop(); }) {}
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

  void post(const std::string& name, const std::string& value, const std::string& task,
            const std::string& cred) {
    auto item = std::make_shared<TextbookTask>(name, value, task, cred);
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(item));
    }
    cv.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [this] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      std::shared_ptr<TextbookTask> item = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      benchmark::DoNotOptimize(item->name.size());
      item.reset();
      onHandled();
      lock.lock();
    }
  }

  OnHandled onHandled;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<TextbookTask>> queue;  // guarded by mutex
  bool stop = false;                                // guarded by mutex
  std::thread thread;                               // last: starts once the rest is built
};

}  // namespace kivbench

#endif  // KIV_BENCH_TEXTBOOKWORKER_H
