#ifndef KIV_BENCH_PEERS_LATENCY_H
#define KIV_BENCH_PEERS_LATENCY_H

// The time of single calls, taken with the processor's time-stamp counter (less than half the
// cost of reading the steady clock) into a histogram of log-linear buckets that costs one
// increment per call, so that the timing stays small beside the call it times.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace kivpeers {

// A count that grows at a constant rate (the time-stamp counter where there is one, else the
// steady clock's nanoseconds); Calibration turns its differences into nanoseconds.
inline std::uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
#endif
}

// Ticks against the steady clock between its making and Finish: nanoseconds per tick.
class Calibration {
 public:
  Calibration() : ticks(Ticks()), time(std::chrono::steady_clock::now()) {}
  double NsPerTick() const {
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - time).count();
    const std::uint64_t elapsed = Ticks() - ticks;
    return elapsed == 0 ? 1.0 : ns / static_cast<double>(elapsed);
  }

 private:
  std::uint64_t ticks;
  std::chrono::steady_clock::time_point time;
};

// Counts of durations in ticks: values below 32 exactly, above that 32 buckets per power of two
// (each 1/32 of its power wide, so a quantile is read to about 3%).
class LatencyHistogram {
 public:
  static constexpr int kSub = 32;

  void Add(std::uint64_t ticks) { ++counts[Index(ticks)]; }
  void Merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
  }
  std::uint64_t Count() const {
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts) total += c;
    return total;
  }
  // The upper end of the bucket that holds quantile q (0 to 1), in ticks; 0 when empty.
  std::uint64_t Quantile(double q) const {
    const std::uint64_t total = Count();
    if (total == 0) return 0;
    std::uint64_t rank = static_cast<std::uint64_t>(q * static_cast<double>(total));
    if (rank >= total) rank = total - 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (seen > rank) return UpperEnd(i);
    }
    return UpperEnd(counts.size() - 1);
  }

 private:
  static constexpr int kPowers = 64 - 5;  // the powers above 2^5 = kSub

  static std::size_t Index(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    const int power = 63 - __builtin_clzll(v);  // 5 or more
    const std::uint64_t sub = (v >> (power - 5)) - kSub;
    return static_cast<std::size_t>(kSub + (power - 5) * kSub) + static_cast<std::size_t>(sub);
  }
  static std::uint64_t UpperEnd(std::size_t index) {
    if (index < kSub) return index;
    const std::size_t above = index - kSub;
    const int shift = static_cast<int>(above / kSub);
    const std::uint64_t low = (kSub + above % kSub) << shift;
    return low + (std::uint64_t{1} << shift) - 1;
  }

  std::array<std::uint64_t, kSub + kPowers * kSub> counts{};
};

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_LATENCY_H
