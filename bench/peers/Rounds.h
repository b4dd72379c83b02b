#ifndef KIV_BENCH_PEERS_ROUNDS_H
#define KIV_BENCH_PEERS_ROUNDS_H

// The measuring loops: one round of a figure runs every peer once, in an order shuffled per
// round, and files each peer's value and each ratio of the round. Nothing is pinned.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/Latency.h"
#include "peers/Method.h"
#include "peers/Peer.h"
#include "store/DiagnosticsData.h"

namespace kivpeers {

// The ratios a round files: numerator's value over denominator's, both from the same round.
struct RatioPair {
  std::string numerator;
  std::string denominator;
};

struct Plan {
  std::vector<PeerKind> peers;      // end to end: every peer
  std::vector<PeerKind> ours;       // reader: the configurations of this library only
  std::vector<RatioPair> ratios;    // between peers of the same round
  // For the page figure: sets up a configuration before its build (the ablation's switches).
  std::vector<std::pair<std::string, std::function<void()>>> pageConfigurations;
};

inline std::vector<std::size_t> ShuffledOrder(std::size_t count, int round) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::mt19937 random(static_cast<std::mt19937::result_type>(round * 7919 + 17));
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

inline void FileRound(const std::string& figure, const std::map<std::string, double>& values,
                      const std::vector<RatioPair>& ratios) {
  for (const auto& [peer, value] : values) Samples::Get().Add(figure, peer, value);
  for (const RatioPair& r : ratios) {
    const auto n = values.find(r.numerator);
    const auto d = values.find(r.denominator);
    if (n != values.end() && d != values.end() && d->second > 0) {
      Samples::Get().Add(figure + " [ratio]", r.numerator + " / " + r.denominator,
                         n->second / d->second);
    }
  }
}

// ---- end to end --------------------------------------------------------------------------------

struct EndToEnd {
  double callerNs = 0;       // mean over producers of (its loop's time / its calls)
  double recordsPerSec = 0;  // records / (producers released .. last record seen)
  LatencyHistogram latency;  // sampled calls, in ticks, when asked for
  double nsPerTick = 1;
};

// One call in kSampleEvery is timed when the latency is asked for, so that the two readings of
// the counter add only a quarter of one reading to the mean call.
constexpr int kSampleEvery = 8;

// Producers released at once, each handing over its share of the round's records (its last
// one its marker). Polled: this thread reads the page every pollEvery until the markers show;
// otherwise it waits for the worker to reach a flush queued after the producers finished. A
// floor (callerOnly) is not waited for. With `sample`, one call in kSampleEvery of every
// producer is timed into result->latency.
inline bool RunEndToEnd(Peer& peer, bool callerOnly, int producers, int round, bool poll,
                        bool sample, EndToEnd* result) {
  const Settings& settings = Settings::Get();
  const int perProducer = settings.recordsPerRound / producers;
  std::vector<std::vector<Item>> items;
  for (int p = 0; p < producers; ++p) {
    items.push_back(ProducerItems(p, settings.namesPerProducer));
  }
  std::atomic<bool> go{false};
  std::vector<double> loopSeconds(static_cast<std::size_t>(producers));
  std::vector<LatencyHistogram> latencies(sample ? static_cast<std::size_t>(producers) : 0);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      const std::vector<Item>& mine = items[static_cast<std::size_t>(p)];
      const Item marker = Marker(round, p);
      LatencyHistogram* latency = sample ? &latencies[static_cast<std::size_t>(p)] : nullptr;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const Clock::time_point start = Clock::now();
      std::size_t at = 0;
      int untilSample = kSampleEvery;
      for (int i = 1; i < perProducer; ++i) {
        if (latency != nullptr && --untilSample == 0) {
          untilSample = kSampleEvery;
          const std::uint64_t before = Ticks();
          peer.Call(mine[at]);
          latency->Add(Ticks() - before);
        } else {
          peer.Call(mine[at]);
        }
        if (++at == mine.size()) at = 0;
      }
      peer.Call(marker);
      loopSeconds[static_cast<std::size_t>(p)] = SecondsBetween(start, Clock::now());
    });
  }
  const Calibration calibration;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(settings.waitMs);
  go.store(true, std::memory_order_release);
  Clock::time_point end;
  bool seen = false;
  if (callerOnly) {
    for (std::thread& thread : threads) thread.join();
    end = Clock::now();
    seen = true;
  } else if (poll) {
    for (Clock::time_point next = start + settings.pollEvery; Clock::now() < deadline;
         next += settings.pollEvery) {
      std::this_thread::sleep_until(next);
      if (ShowsMarkers(peer.Page(), round, producers)) {
        end = Clock::now();
        seen = true;
        break;
      }
    }
    for (std::thread& thread : threads) thread.join();
  } else {
    for (std::thread& thread : threads) thread.join();
    seen = peer.WaitIdle(settings.waitMs);
    end = Clock::now();
  }
  if (!seen) return false;
  result->nsPerTick = calibration.NsPerTick();
  for (const LatencyHistogram& latency : latencies) result->latency.Merge(latency);
  double sum = 0;
  for (double s : loopSeconds) sum += s;
  result->callerNs = sum / producers / perProducer * 1e9;
  result->recordsPerSec = static_cast<double>(perProducer) * producers / SecondsBetween(start, end);
  return true;
}

// One benchmark iteration = one round of every peer. With `sample`, the round files the
// quantiles of single calls instead of the caller's mean and the end-to-end rate.
inline void EndToEndRounds(benchmark::State& state, const Plan& plan, int producers, bool poll,
                           bool sample = false) {
  const std::string suffix = std::to_string(producers) + (producers == 1 ? " producer" : " producers") +
                             (poll ? ", page polled" : ", no polls");
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::map<std::string, double> caller;
    std::map<std::string, double> rate;
    std::map<std::string, double> p50, p99, p999, p9999;
    for (const std::size_t i : ShuffledOrder(plan.peers.size(), round)) {
      const PeerKind& kind = plan.peers[i];
      EndToEnd r;
      bool ok;
      {
        const auto peer = kind.make();
        ok = RunEndToEnd(*peer, kind.callerOnly, producers, round, poll, sample, &r);
      }
      if (!ok) {
        state.SkipWithError((kind.name + ": records not seen in time").c_str());
        return;
      }
      if (sample) {
        const auto ns = [&r](double q) {
          return static_cast<double>(r.latency.Quantile(q)) * r.nsPerTick;
        };
        p50[kind.name] = ns(0.5);
        p99[kind.name] = ns(0.99);
        p999[kind.name] = ns(0.999);
        p9999[kind.name] = ns(0.9999);
        Samples::Get().Add("one call, calls timed, " + suffix, kind.name,
                           static_cast<double>(r.latency.Count()));
        continue;
      }
      caller[kind.name] = r.callerNs;
      if (!kind.callerOnly) rate[kind.name] = r.recordsPerSec;
    }
    if (sample) {
      FileRound("one call, p50 ns, " + suffix, p50, {});
      FileRound("one call, p99 ns, " + suffix, p99, {});
      FileRound("one call, p99.9 ns, " + suffix, p999, plan.ratios);
      FileRound("one call, p99.99 ns, " + suffix, p9999, {});
      continue;
    }
    FileRound("caller ns per call, " + suffix, caller, plan.ratios);
    FileRound("end to end records/s, " + suffix, rate, plan.ratios);
  }
}

// ---- the page ----------------------------------------------------------------------------------

// The minor page faults of this thread so far: memory the kernel hands out fresh.
inline long MinorFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A store of `count` records of the method's texts under distinct names over all twelve
// sections, and the page built once.
inline std::unique_ptr<KIVDiagnostics::DiagnosticsData> FilledStore(int count) {
  auto store = std::make_unique<KIVDiagnostics::DiagnosticsData>();
  const Item shape = ProducerItems(0, 1)[0];
  for (int i = 0; i < count; ++i) {
    store->AddRecord(KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(i % 12),
                     Padded("page.record." + std::to_string(i) + ".", 23, 'n'), shape.value, 0,
                     shape.task, shape.cred);
  }
  benchmark::DoNotOptimize(store->GetHTML().size());
  return store;
}

// Per round and configuration: the build (the first GetHTML after one record was stored again)
// against a memcpy of the page's size into a buffer already in use, and a cached GetHTML
// against a std::string copy of the page it copies (and of another string with its bytes).
inline void PageRounds(benchmark::State& state, const Plan& plan) {
  const int count = Settings::Get().pageRecords;
  int round = 0;
  const Item shape = ProducerItems(0, 1)[0];
  for (auto _ : state) {
    ++round;
    const auto store = FilledStore(count);
    std::map<std::string, double> buildRatio;
    std::map<std::string, double> cachedRatio;
    std::map<std::string, double> otherRatio;
    std::map<std::string, double> buildMs;
    for (const std::size_t i : ShuffledOrder(plan.pageConfigurations.size(), round)) {
      const auto& [name, setUp] = plan.pageConfigurations[i];
      setUp();
      store->AddRecord(KIVDiagnostics::Info, KIVDiagnostics::Discovery,
                       Padded("page.record.0.", 23, 'n'), shape.cred, 0, shape.task, shape.value);
      const long faults = MinorFaults();
      Clock::time_point t0 = Clock::now();
      const std::string page = store->GetHTML();
      const double build = SecondsBetween(t0, Clock::now());
      Samples::Get().Add("page build: minor page faults", name,
                         static_cast<double>(MinorFaults() - faults));
      std::vector<char> buffer(page.size());
      std::memcpy(buffer.data(), page.data(), page.size());  // in use before it is timed
      // Two string copies to compare the cached read with, neither of a string the memcpy reads
      // (the page the memcpy has just read sits in the last-level cache, 32 MiB here): a copy
      // of the store's own page, the very bytes GetHTML copies, so that the ratio is what
      // GetHTML adds to a copy; and a copy of another string with the same bytes. Copies of two
      // such strings here differ by up to 15%, the same way all through a process (see
      // bench/README.md), which the second ratio carries. The three go first in turn.
      const std::string reference(page);
      const std::shared_ptr<const std::string> own = store->CurrentPage();
      std::vector<double> copies, cached, copiedOwn, copied;
      for (int k = 0; k < 24; ++k) {
        t0 = Clock::now();
        std::memcpy(buffer.data(), page.data(), page.size());
        benchmark::ClobberMemory();
        copies.push_back(SecondsBetween(t0, Clock::now()));
        for (int turn = 0; turn < 3; ++turn) {
          const int which = (turn + k) % 3;
          t0 = Clock::now();
          if (which == 0) {
            std::string again = store->GetHTML();
            cached.push_back(SecondsBetween(t0, Clock::now()));
            benchmark::DoNotOptimize(again.data());
          } else if (which == 1) {
            std::string copy = *own;
            copiedOwn.push_back(SecondsBetween(t0, Clock::now()));
            benchmark::DoNotOptimize(copy.data());
          } else {
            std::string copy = reference;
            copied.push_back(SecondsBetween(t0, Clock::now()));
            benchmark::DoNotOptimize(copy.data());
          }
        }
      }
      buildRatio[name] = Median(copies) / build;
      cachedRatio[name] = Median(cached) / Median(copiedOwn);
      otherRatio[name] = Median(cached) / Median(copied);
      buildMs[name] = build * 1e3;
      Samples::Get().Add("page size, MB", name, static_cast<double>(page.size()) / 1e6);
    }
    const std::string records = std::to_string(count) + " records";
    FileRound("page build ms, " + records, buildMs, {});
    FileRound("page build / memcpy of its size (speed), " + records, buildRatio, {});
    FileRound("cached GetHTML / string copy of its page (time), " + records, cachedRatio, {});
    FileRound("cached GetHTML / string copy of another string (time), " + records, otherRatio, {});
  }
}

// ---- a reader under a flood --------------------------------------------------------------------

struct Flood {
  double recordsPerSec = 0;
  std::vector<double> readerSeconds;  // each GetHTML call of the reader, when there was one
};

// Four producers add `total` records over the stored names as fast as they can; with a reader,
// one more thread calls Page() in a loop until the worker reached the end.
inline bool RunFlood(Peer& peer, const std::vector<Item>& stored, int total, bool reader,
                     Flood* result) {
  constexpr int kProducers = 4;
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::size_t at = static_cast<std::size_t>(p) * stored.size() / kProducers;
      for (int i = 0; i < total / kProducers; ++i) {
        peer.Call(stored[at]);
        if (++at == stored.size()) at = 0;
      }
    });
  }
  std::thread reading;
  if (reader) {
    reading = std::thread([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!done.load(std::memory_order_acquire)) {
        const Clock::time_point t0 = Clock::now();
        const std::string page = peer.Page();
        result->readerSeconds.push_back(SecondsBetween(t0, Clock::now()));
        benchmark::DoNotOptimize(page.data());
      }
    });
  }
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  const bool idle = peer.WaitIdle(Settings::Get().waitMs);
  const Clock::time_point end = Clock::now();
  done.store(true, std::memory_order_release);
  if (reading.joinable()) reading.join();
  result->recordsPerSec = (total / kProducers) * kProducers / SecondsBetween(start, end);
  return idle;
}

// Per round and configuration: readerRecords records stored, the p50 of cached reads; then the
// flood once without and once with the reader (in turn first), the worker's store rate in both
// and the reader's p99.9 over the cached p50.
inline void ReaderRounds(benchmark::State& state, const Plan& plan) {
  const Settings& settings = Settings::Get();
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::map<std::string, double> tail, cost, stored, quiet;
    for (const std::size_t i : ShuffledOrder(plan.ours.size(), round)) {
      const PeerKind& kind = plan.ours[i];
      const auto peer = kind.make();
      std::vector<Item> records = ProducerItems(0, settings.readerRecords);
      for (std::size_t k = 0; k < records.size(); ++k) records[k].section = static_cast<int>(k % 12);
      for (const Item& item : records) peer->Call(item);
      if (!peer->WaitIdle(settings.waitMs)) {
        state.SkipWithError("records not stored in time");
        return;
      }
      benchmark::DoNotOptimize(peer->Page().size());
      std::vector<double> cachedCalls;
      for (int k = 0; k < 201; ++k) {
        const Clock::time_point t0 = Clock::now();
        const std::string page = peer->Page();
        cachedCalls.push_back(SecondsBetween(t0, Clock::now()));
        benchmark::DoNotOptimize(page.data());
      }
      Flood without, with;
      const bool readerFirst = round % 2 == 0;
      bool ok = true;
      for (int pass = 0; pass < 2; ++pass) {
        const bool reader = (pass == 0) == readerFirst;
        ok = ok && RunFlood(*peer, records, settings.readerFlood, reader, reader ? &with : &without);
      }
      if (!ok || with.readerSeconds.empty()) {
        state.SkipWithError("flood not stored in time");
        return;
      }
      const double p50 = Median(cachedCalls);
      tail[kind.name] = Quantile(with.readerSeconds, 0.999) / p50;
      cost[kind.name] = with.recordsPerSec / without.recordsPerSec;
      stored[kind.name] = with.recordsPerSec;
      quiet[kind.name] = without.recordsPerSec;
      Samples::Get().Add("reader: cached GetHTML p50, us", kind.name, p50 * 1e6);
      Samples::Get().Add("reader: calls made", kind.name,
                         static_cast<double>(with.readerSeconds.size()));
    }
    FileRound("reader: p99.9 under the flood / cached p50", tail, {});
    FileRound("reader: store rate with the reader / without", cost, {});
    FileRound("reader: records/s stored while the reader reads", stored, {});
    FileRound("reader: records/s stored with no reader", quiet, {});
  }
}

// ---- single calls ------------------------------------------------------------------------------

// `count` single calls `gap` apart, each followed by a flush that is waited for: the caller's
// ns per call, and the ns from the call until the flush behind it was reached.
inline void SingleCalls(benchmark::State& state, const PeerKind& kind, std::chrono::microseconds gap,
                        const std::string& label) {
  const auto peer = kind.make();
  const Item item = ProducerItems(0, 1)[0];
  for (auto _ : state) {
    // Gaps below a millisecond are spun: a sleep that short overshoots by the timer slack.
    if (gap >= std::chrono::milliseconds(1)) {
      std::this_thread::sleep_for(gap);
    } else {
      const Clock::time_point until = Clock::now() + gap;
      while (Clock::now() < until) {
      }
    }
    const Clock::time_point start = Clock::now();
    peer->Call(item);
    const Clock::time_point returned = Clock::now();
    if (!peer->WaitIdle(Settings::Get().waitMs)) {
      state.SkipWithError("record not handled in time");
      return;
    }
    const Clock::time_point handled = Clock::now();
    state.SetIterationTime(SecondsBetween(start, returned));
    Samples::Get().Add(label + ": caller ns per call", kind.name,
                       SecondsBetween(start, returned) * 1e9);
    Samples::Get().Add(label + ": ns from call to flushed", kind.name,
                       SecondsBetween(start, handled) * 1e9);
  }
}

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_ROUNDS_H
