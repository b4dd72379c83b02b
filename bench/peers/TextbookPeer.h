#ifndef KIV_BENCH_PEERS_TEXTBOOKPEER_H
#define KIV_BENCH_PEERS_TEXTBOOKPEER_H

#include <cstdint>

#include "store/DiagnosticsData.h"
#include "TextbookWorker.h"
#include "peers/Peer.h"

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

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_TEXTBOOKPEER_H
