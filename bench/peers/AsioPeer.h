#ifndef KIV_BENCH_PEERS_ASIOPEER_H
#define KIV_BENCH_PEERS_ASIOPEER_H

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>

#include "peers/Peer.h"
#include "store/DiagnosticsData.h"

namespace kivpeers {

// boost::asio::thread_pool(1): each record is posted as a lambda that owns copies of its texts
// and stores them.
class AsioPeer final : public Peer {
 public:
  AsioPeer() : pool(1) {}
  ~AsioPeer() override { pool.join(); }
  void Call(const Item& item) override {
    boost::asio::post(pool, [this, item] {
      store.AddRecord(KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(item.section),
                      item.name, item.value, 0, item.task, item.cred);
    });
  }
  std::string Page() override { return store.GetHTML(); }
  bool WaitIdle(unsigned int timeoutMs) override {
    const std::uint64_t count = flushes.Next();
    boost::asio::post(pool, [this] { flushes.Reach(); });
    return flushes.WaitFor(count, timeoutMs);
  }

 private:
  KIVDiagnostics::DiagnosticsData store;
  FlushSignal flushes;
  boost::asio::thread_pool pool;  // last: its thread stops before the rest goes
};

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_ASIOPEER_H
