#ifndef KIV_BENCH_PEERS_SPDLOGPEER_H
#define KIV_BENCH_PEERS_SPDLOGPEER_H

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "peers/Peer.h"
#include "store/DiagnosticsData.h"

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

// A null sink: drops every message, as spdlog's null_sink does, and only looks whether it is one
// of the round's markers (section 11, which only the markers use) or a flush,
// so that the peer can tell when its worker got to the end. The floor of any spdlog set-up: the
// caller's formatting and queueing and the worker's dequeueing, nothing stored.
class MarkerSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  FlushSignal flushes;

  // The markers seen so far, one a line: what the page of a peer that stores would show of them.
  std::string Markers() {
    std::lock_guard<std::mutex> lock(mutex);
    return markers;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const std::string_view text(message.payload.data(), message.payload.size());
    if (text.size() > 3 && text[0] == '1' && text[1] == '1' && text[2] == '|') {
      std::lock_guard<std::mutex> lock(mutex);
      markers.append(text.data(), text.size()).push_back('\n');
    } else if (text == "flush") {
      flushes.Reach();
    }
  }
  void flush_() override {}

 private:
  std::mutex mutex;
  std::string markers;  // guarded by mutex
};

// spdlog's async logger on a thread pool of its own with one thread, its queue large enough for
// a whole round (2^20 entries for a million records). Of the two overflow policies spdlog 1.10
// offers (block: wait for room; overrun_oldest: drop the oldest message), overrun_oldest is the
// one whose caller never waits; the queue never fills, so nothing is dropped either. The record
// is formatted into the message on the caller's thread and handed to the sink on the worker.
template <class Sink>
class SpdlogPeerOf : public Peer {
 public:
  template <class... Args>
  explicit SpdlogPeerOf(Args&&... args)
      : sink(std::make_shared<Sink>(std::forward<Args>(args)...)),
        pool(std::make_shared<spdlog::details::thread_pool>(QueueSize(), 1U)),
        logger(std::make_shared<spdlog::async_logger>(
            "peers", sink, pool, spdlog::async_overflow_policy::overrun_oldest)) {}
  ~SpdlogPeerOf() override { Stop(); }
  void Call(const Item& item) override {
    logger->info("{}|{}|{}|{}|{}", item.section, item.name, item.value, item.task, item.cred);
  }
  bool WaitIdle(unsigned int timeoutMs) override {
    const std::uint64_t count = sink->flushes.Next();
    logger->info("flush");
    return sink->flushes.WaitFor(count, timeoutMs);
  }

 protected:
  // Drains the queue and joins the worker; a peer whose sink uses members of its own calls it
  // in its destructor, before they go.
  void Stop() {
    logger.reset();
    pool.reset();
  }

  std::shared_ptr<Sink> sink;

 private:
  // The smallest power of two that holds a round with room to spare.
  static std::size_t QueueSize() {
    std::size_t size = 8192;
    while (size < static_cast<std::size_t>(Settings::Get().recordsPerRound) + 64) size *= 2;
    return size;
  }

  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

// Into a sink that stores every record into a store of the project's kind.
class SpdlogPeer final : public SpdlogPeerOf<StoringSink> {
 public:
  SpdlogPeer() : SpdlogPeerOf<StoringSink>(&store) {}
  ~SpdlogPeer() override { Stop(); }
  std::string Page() override { return store.GetHTML(); }

 private:
  KIVDiagnostics::DiagnosticsData store;
};

// Into the null sink; its page is the markers it saw.
class SpdlogNullPeer final : public SpdlogPeerOf<MarkerSink> {
 public:
  std::string Page() override { return sink->Markers(); }
};

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_SPDLOGPEER_H
