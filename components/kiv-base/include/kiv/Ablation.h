#ifndef KIV_ABLATION_H
#define KIV_ABLATION_H

// The speed devices of the pool, the engine and the store, each of which a benchmark build can
// switch off at run time to measure what it is worth. Only a build with KIV_ABLATION defined
// (the benchmarks' own copy of the libraries) has the switches; everywhere else every device is
// on and each check is a constant the compiler folds away.
//
//   if (kiv::ablation::on(kiv::ablation::Device::BlockCache)) { ...cached path... }

#if defined(KIV_ABLATION)
#include <atomic>
#endif

namespace kiv {
namespace ablation {

enum class Device {
  Watch,                   // a one-thread pool's thread watches its inbox 50 us before it sleeps
  AdaptiveLock,            // the platform's critical section spins briefly before it sleeps
  TypeNameCache,           // a task's readable type name is worked out once per type
  EscapeSimd,              // the HTML escaper's SSE2 passes
  BlockReturn,             // finished add-record tasks' blocks go back through lock-free rings
  PageOutsideLock,         // the page is built from a snapshot, after the store's lock is released
  EntryOrder,              // a snapshot reads the sections' entries from the last walk's order
  RowsBeforeLock,          // a snapshot's rows are made before the store's lock is tried
  BuffersKept,             // a build reuses the rows and a retired page's memory of earlier builds
  RowsReused,              // a build copies the rows that did not change from the page it follows
  NameIndex,               // a record's entry is found by the hash of its name, not a tree walk
};
constexpr int kDeviceCount = 11;

#if defined(KIV_ABLATION)
// Read where each device acts: at every use, except the adaptive lock (read when a critical
// section is made).
inline std::atomic<bool> switches[kDeviceCount] = {true, true, true, true, true, true,
                                                   true, true, true, true, true};
inline bool on(Device device) {
  return switches[static_cast<int>(device)].load(std::memory_order_relaxed);
}
inline void set(Device device, bool enabled) {
  switches[static_cast<int>(device)].store(enabled, std::memory_order_relaxed);
}
#else
constexpr bool on(Device) { return true; }
#endif

}  // namespace ablation
}  // namespace kiv

#endif  // KIV_ABLATION_H
