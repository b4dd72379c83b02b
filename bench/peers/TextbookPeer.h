#ifndef KIV_BENCH_PEERS_TEXTBOOKPEER_H
#define KIV_BENCH_PEERS_TEXTBOOKPEER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "TextbookWorker.h"
#include "peers/Peer.h"
#include "store/DiagnosticsData.h"

namespace kivpeers {

// The textbook worker (TextbookWorker.h) with items that own copies of the record's texts; the
// worker hands each to the Keeper, which stores it and makes the page. An item without a name
// is a flush.
template <class Keeper>
class TextbookPeerOf final : public Peer {
 public:
  TextbookPeerOf() : worker(Handle{this}) {}
  void Call(const Item& item) override { worker.post(item); }
  std::string Page() override { return keeper.Page(); }
  bool WaitIdle(unsigned int timeoutMs) override {
    const std::uint64_t count = flushes.Next();
    worker.post(Item{});
    return flushes.WaitFor(count, timeoutMs);
  }

 private:
  struct Handle {
    TextbookPeerOf* peer;
    void operator()(const Item& item) const {
      if (item.name.empty()) {
        peer->flushes.Reach();
        return;
      }
      peer->keeper.Keep(item);
    }
  };

  Keeper keeper;
  FlushSignal flushes;
  kivbench::TextbookWorker<Item, Handle> worker;  // last: its thread uses the rest
};

// Into a store of the project's kind.
class StoreKeeper {
 public:
  void Keep(const Item& item) {
    store.AddRecord(KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(item.section),
                    item.name, item.value, 0, item.task, item.cred);
  }
  std::string Page() { return store.GetHTML(); }

 private:
  KIVDiagnostics::DiagnosticsData store;
};

// As a user would store without this library's store: one std::map<std::string, std::string>
// from the name to the record's other texts joined, under a std::mutex; the page is every
// entry, one a line, built under the lock when something changed.
class MapKeeper {
 public:
  void Keep(const Item& item) {
    std::string texts = std::to_string(item.section);
    texts.append("|")
        .append(item.value)
        .append("|")
        .append(item.task)
        .append("|")
        .append(item.cred);
    std::lock_guard<std::mutex> lock(mutex);
    records[item.name] = std::move(texts);
    changed = true;
  }
  std::string Page() {
    std::lock_guard<std::mutex> lock(mutex);
    if (changed) {
      page.clear();
      for (const auto& [name, texts] : records) page.append(name).append(" ").append(texts) += '\n';
      changed = false;
    }
    return page;
  }

 private:
  std::mutex mutex;
  std::map<std::string, std::string> records;  // guarded by mutex
  std::string page;                            // guarded by mutex
  bool changed = false;                        // guarded by mutex
};

using TextbookPeer = TextbookPeerOf<StoreKeeper>;
using TextbookMapPeer = TextbookPeerOf<MapKeeper>;

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_TEXTBOOKPEER_H
