#ifndef KIV_BENCH_PEERS_PEER_H
#define KIV_BENCH_PEERS_PEER_H

#include <functional>
#include <memory>
#include <string>

#include "peers/Method.h"

namespace kivpeers {

// One way of handing records to one background thread that stores them into the twelve section
// maps (a later record replacing one of the same name). A peer is made for one round and
// destroyed after it, so every round starts its worker thread anew.
class Peer {
 public:
  virtual ~Peer() = default;
  // On a producer's thread: hands the record over; returns without waiting for the worker.
  virtual void Call(const Item& item) = 0;
  // On any thread: the page of what the worker stored so far, as GetDiagnosticsHTML gives it
  // (built only when something was stored since the last build).
  virtual std::string Page() = 0;
  // Queues a flush behind every record handed over so far and waits until the worker reached
  // it, without reading the store. False after timeoutMs.
  virtual bool WaitIdle(unsigned int timeoutMs) = 0;
};

struct PeerKind {
  std::string name;
  std::function<std::unique_ptr<Peer>()> make;
  // A floor rather than a peer: Call does the work every hand-off has to do and hands nothing
  // over, so only the caller's time is measured (Page and WaitIdle have nothing to show).
  bool callerOnly = false;
};

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_PEER_H
