#ifndef KIV_ABLATION_H
#define KIV_ABLATION_H

// Run-time switches for speed devices, so that a benchmark can measure what each is worth and a
// test can run the path without it. A component lists its devices in an enum class of its own
// that ends with `Count`, and asks where a device acts:
//
//   if (kiv::ablation::on(StoreDevice::NameIndex)) { ...the device's path... }
//
// Only a build with KIV_ABLATION defined (the benchmarks' and the tests' own copies of the
// libraries) has the switches, all on at start; elsewhere `on` is a constant the compiler folds.

#if defined(KIV_ABLATION)
#include <atomic>
#endif

namespace kiv {
namespace ablation {

#if defined(KIV_ABLATION)
// One flag per device of the list `Device`, set when the device is off (zero: all on).
template <class Device>
inline std::atomic<bool> offSwitches[static_cast<int>(Device::Count)];

template <class Device>
inline bool on(Device device) {
  return !offSwitches<Device>[static_cast<int>(device)].load(std::memory_order_relaxed);
}
template <class Device>
inline void set(Device device, bool enabled) {
  offSwitches<Device>[static_cast<int>(device)].store(!enabled, std::memory_order_relaxed);
}
// Switches every device of the list `Device` on.
template <class Device>
inline void setAllOn() {
  for (auto& off : offSwitches<Device>) off.store(false, std::memory_order_relaxed);
}
#else
template <class Device>
constexpr bool on(Device) {
  return true;
}
#endif

}  // namespace ablation
}  // namespace kiv

#endif  // KIV_ABLATION_H
