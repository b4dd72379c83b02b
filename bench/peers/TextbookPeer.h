#ifndef KIV_BENCH_PEERS_TEXTBOOKPEER_H
#define KIV_BENCH_PEERS_TEXTBOOKPEER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "TextbookWorker.h"
#include "peers/Peer.h"
#include "store/DiagnosticsData.h"

namespace kivpeers {

// The textbook worker (TextbookWorker.h) with items that own copies of the record's texts; the
// worker stores each into the store. An item without a name is a flush.
class TextbookPeer final : public Peer {
 public:
  TextbookPeer() : worker(Store{this}) {}
  void Call(const Item& item) override { worker.post(item); }
  std::string Page() override { return store.GetHTML(); }
  bool WaitIdle(unsigned int timeoutMs) override {
    const std::uint64_t count = flushes.Next();
    worker.post(Item{});
    return flushes.WaitFor(count, timeoutMs);
  }

 private:
  struct Store {
    TextbookPeer* peer;
    void operator()(const Item& item) const {
      if (item.name.empty()) {
        peer->flushes.Reach();
        return;
      }
      peer->store.AddRecord(KIVDiagnostics::Info,
                            static_cast<KIVDiagnostics::SectionID>(item.section), item.name,
                            item.value, 0, item.task, item.cred);
    }
  };

  KIVDiagnostics::DiagnosticsData store;
  FlushSignal flushes;
  kivbench::TextbookWorker<Item, Store> worker;  // last: its thread uses the rest
};

// The textbook worker storing as a user would without this library's store: one
// std::map<std::string, std::string> from the name to the record's other texts joined, under a
// std::mutex; the page is every entry, one a line, built under the lock when something changed.
class TextbookMapPeer final : public Peer {
 public:
  TextbookMapPeer() : worker(Store{this}) {}
  void Call(const Item& item) override { worker.post(item); }
  std::string Page() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (changed) {
      page.clear();
      for (const auto& [name, texts] : records) page.append(name).append(" ").append(texts) += '\n';
      changed = false;
    }
    return page;
  }
  bool WaitIdle(unsigned int timeoutMs) override {
    const std::uint64_t count = flushes.Next();
    worker.post(Item{});
    return flushes.WaitFor(count, timeoutMs);
  }

 private:
  struct Store {
    TextbookMapPeer* peer;
    void operator()(const Item& item) const {
      if (item.name.empty()) {
        peer->flushes.Reach();
        return;
      }
      std::string texts = std::to_string(item.section);
      texts.append("|")
          .append(item.value)
          .append("|")
          .append(item.task)
          .append("|")
          .append(item.cred);
      std::lock_guard<std::mutex> lock(peer->mutex);
      peer->records[item.name] = std::move(texts);
      peer->changed = true;
    }
  };

  std::mutex mutex;
  std::map<std::string, std::string> records;  // guarded by mutex
  std::string page;                            // guarded by mutex
  bool changed = false;                        // guarded by mutex
  FlushSignal flushes;
  kivbench::TextbookWorker<Item, Store> worker;  // last: its thread uses the rest
};

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_TEXTBOOKPEER_H
