#ifndef KIV_BENCH_PEERS_FLOORPEER_H
#define KIV_BENCH_PEERS_FLOORPEER_H

// The allocation floor of a hand-off: what a caller must do before it can hand anything over,
// making the task that owns copies of the record's texts, with nothing queued. The task is made
// and dropped on the producer's thread, and holds a reference to a store of that thread's own:
// a store shared by the producers would make the floor the cost of eight threads raising one
// reference count, a cost of the design measured, not of the allocation.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/AddRecordTask.h"
#include "kiv/Task.h"
#include "peers/Peer.h"
#include "store/DiagnosticsData.h"

namespace kivpeers {

// Caller-only: Page and WaitIdle have nothing to show.
class FloorPeer : public Peer {
 public:
  std::string Page() override { return std::string(); }
  bool WaitIdle(unsigned int) override { return true; }

 protected:
  // The calling thread's store, made by its first call.
  static const std::shared_ptr<KIVDiagnostics::DiagnosticsData>& ThreadStore() {
    thread_local const std::shared_ptr<KIVDiagnostics::DiagnosticsData> store =
        std::make_shared<KIVDiagnostics::DiagnosticsData>();
    return store;
  }
};

// The engine's own task, made as the engine makes it (AddRecordTask::Create: the task, its
// shared pointer's control block and the four texts in one block, carved from the producer's
// own chunk, with its store reference counted on that chunk).
class EngineTaskPeer final : public FloorPeer {
 public:
  void Call(const Item& item) override {
    std::shared_ptr<KIVDiagnostics::AddRecordTask> task = KIVDiagnostics::AddRecordTask::Create(
        ThreadStore(), KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(item.section),
        item.name, item.value, 0, item.task, item.cred);
    benchmark::DoNotOptimize(task.get());
  }
};

// The floor: std::make_shared of a task like the engine's whose four std::string members are
// the copies (five allocations for texts longer than the strings' inline room), nothing shared
// with another producer.
class MakeSharedFloorPeer final : public FloorPeer {
 public:
  void Call(const Item& item) override {
    std::shared_ptr<kiv::Task> task = std::make_shared<PlainTask>(ThreadStore(), item);
    benchmark::DoNotOptimize(task.get());
  }

 private:
  class PlainTask final : public kiv::Task {
   public:
    PlainTask(std::shared_ptr<KIVDiagnostics::DiagnosticsData> store, const Item& item)
        : store(std::move(store)),
          section(item.section),
          name(item.name),
          value(item.value),
          task(item.task),
          cred(item.cred) {}
    void run() override {
      store->AddRecord(KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(section), name,
                       value, 0, task, cred);
    }

   private:
    std::shared_ptr<KIVDiagnostics::DiagnosticsData> store;
    int section;
    std::string name;
    std::string value;
    std::string task;
    std::string cred;
  };
};

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_FLOORPEER_H
