#ifndef KIV_BENCH_PEERS_SPDLOGPEER_H
#define KIV_BENCH_PEERS_SPDLOGPEER_H

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "store/DiagnosticsData.h"
#include "peers/Peer.h"

namespace kivpeers {

// A sink that stores what the logger hands it: the message is "section|name|value|task|cred",
// split again and stored; a message "flush" sets the peer's flush signal.
class StoringSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit StoringSink(KIVDiagnostics::DiagnosticsData* store) : store(store) {}
  FlushSignal flushes;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const std::string_view text(message.payload.data(), message.payload.size());
    std::string_view parts[5];
    std::size_t at = 0;
    for (int i = 0; i < 5; ++i) {
      const std::size_t end = i == 4 ? text.size() : text.find('|', at);
      if (end == std::string_view::npos) {
        if (text == "flush") flushes.Reach();
        return;
      }
      parts[i] = text.substr(at, end - at);
      at = end + 1;
    }
    const int section = parts[0].size() == 1 ? parts[0][0] - '0' : 10 + (parts[0][1] - '0');
    store->AddRecordTexts(KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(section),
                          parts[1], parts[2], 0, parts[3], parts[4]);
  }
  void flush_() override {}

 private:
  KIVDiagnostics::DiagnosticsData* store;
};

// spdlog's async logger on a thread pool of its own with one thread, its queue large enough for
// a whole round (2^20 entries for a million records), so that no producer ever waits for room;
// the record is formatted into the message and stored by the sink.
class SpdlogPeer final : public Peer {
 public:
  SpdlogPeer()
      : sink(std::make_shared<StoringSink>(&store)),
        pool(std::make_shared<spdlog::details::thread_pool>(QueueSize(), 1U)),
        logger(std::make_shared<spdlog::async_logger>("peers", sink, pool,
                                                      spdlog::async_overflow_policy::block)) {}
  ~SpdlogPeer() override {
    logger.reset();
    pool.reset();  // drains the queue and joins the worker
  }
  void Call(const Item& item) override {
    logger->info("{}|{}|{}|{}|{}", item.section, item.name, item.value, item.task, item.cred);
  }
  std::string Page() override { return store.GetHTML(); }
  bool WaitIdle(unsigned int timeoutMs) override {
    const std::uint64_t count = sink->flushes.Next();
    logger->info("flush");
    return sink->flushes.WaitFor(count, timeoutMs);
  }

 private:
  // The smallest power of two that holds a round with room to spare.
  static std::size_t QueueSize() {
    std::size_t size = 8192;
    while (size < static_cast<std::size_t>(Settings::Get().recordsPerRound) + 64) size *= 2;
    return size;
  }

  KIVDiagnostics::DiagnosticsData store;
  std::shared_ptr<StoringSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_SPDLOGPEER_H
