// Benchmarks of the record store, the escaper and the page, each beside the limit it is judged
// by (memcpy or a plain string copy of the same bytes), measured in the same run. After the
// runs it prints every figure as a ratio to its limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peers/Extras.h"
#include "store/DiagnosticsData.h"

namespace {

using KIVDiagnostics::DiagnosticsData;

constexpr std::size_t kMiB = 1024 * 1024;

// The three 1 MiB texts: 0 plain ASCII, 1 ASCII with 2% special characters, 2 UTF-8 text.
const std::string& Text(int kind) {
  static const std::vector<std::string> texts = [] {
    std::mt19937 random(42);  // fixed, so every run measures the same bytes
    std::vector<std::string> made(3);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    const char specials[] = {'"', '&', '\'', '<', '>'};
    for (std::size_t i = 0; i < kMiB; ++i) {
      const char c = letters[letter(random)];
      made[0] += c;
      made[1] += percent(random) < 2 ? specials[i % 5] : c;
    }
    // Mixed scripts: 1- to 3-byte sequences and blanks, no markup characters.
    const char* words[] = {"Z\xC3\xBCrich ", "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD ",
                           "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", "stra\303\237e "};
    std::uniform_int_distribution<int> word(0, 3);
    while (made[2].size() < kMiB) {
      made[2] += words[word(random)];
    }
    made[2].resize(kMiB);
    return made;
  }();
  return texts[static_cast<std::size_t>(kind)];
}

void BM_EscapeHTML(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string escaped = DiagnosticsData::EscapeHTML(text);
    benchmark::DoNotOptimize(escaped.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeHTML)->Arg(0)->Arg(1)->Arg(2);

void BM_MemcpyText(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  std::vector<char> target(text.size());
  for (auto _ : state) {
    std::memcpy(target.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemcpyText)->Arg(0)->Arg(1)->Arg(2);

const std::string kShort = "sip:user.name@example.test;tr=ok";  // 32 bytes, no specials

void BM_EscapeHTMLShort(benchmark::State& state) {
  for (auto _ : state) {
    std::string escaped = DiagnosticsData::EscapeHTML(kShort);
    benchmark::DoNotOptimize(escaped.data());
  }
}
BENCHMARK(BM_EscapeHTMLShort);

void BM_CopyShort(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kShort);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyShort);

// Four ~30-byte strings per record: name, value, task, cred. Names are distinct.
struct Inputs {
  std::vector<std::string> names, values, tasks, creds;
};

// Records arrive in random name order, or (inKeyOrder) in the maps' own order, which keeps every
// insertion on the tree's recently used right edge and so shows the store's own cost without the
// cache misses of a random walk down a large tree.
const Inputs& RecordInputs(std::size_t count, bool inKeyOrder = false) {
  static std::map<std::pair<std::size_t, bool>, Inputs> made;
  Inputs& inputs = made[{count, inKeyOrder}];
  if (inputs.names.empty()) {
    std::mt19937 random(7);
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
      order[i] = i;
    }
    if (!inKeyOrder) {
      std::shuffle(order.begin(), order.end(), random);
    }
    char buffer[64];
    for (std::size_t i = 0; i < count; ++i) {
      std::snprintf(buffer, sizeof buffer, "discovery.record.%010zu.name", order[i]);
      inputs.names.emplace_back(buffer);
      std::snprintf(buffer, sizeof buffer, "https://h%04zu.example/p?a=1;x", i % 10000);
      inputs.values.emplace_back(buffer);
      std::snprintf(buffer, sizeof buffer, "task-%08zu-of-the-bench-run", i);
      inputs.tasks.emplace_back(buffer);
      std::snprintf(buffer, sizeof buffer, "cred-%08zu-of-the-bench-run", i);
      inputs.creds.emplace_back(buffer);
    }
  }
  return inputs;
}

void Fill(DiagnosticsData& store, const Inputs& inputs, unsigned int format) {
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    store.AddRecord(KIVDiagnostics::Warning, static_cast<KIVDiagnostics::SectionID>(i % 12),
                    inputs.names[i], inputs.values[i], format, inputs.tasks[i], inputs.creds[i]);
  }
}

// Per-record cost of storing range(1) records with format range(0); range(2) 1: names arrive
// in key order.
void BM_AddRecord(benchmark::State& state) {
  const auto format = static_cast<unsigned int>(state.range(0));
  const Inputs& inputs =
      RecordInputs(static_cast<std::size_t>(state.range(1)), state.range(2) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<DiagnosticsData>();
    state.ResumeTiming();
    Fill(*store, inputs, format);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.names.size()));
}
BENCHMARK(BM_AddRecord)
    ->ArgsProduct({{0, KIVDiagnostics::List | KIVDiagnostics::Link},
                   {1000, 10000, 100000, 1000000},
                   {0}})
    ->ArgsProduct({{0}, {1000, 10000, 100000, 1000000}, {1}})
    ->Unit(benchmark::kMillisecond);

// A store holding range(0) records, and its page.
struct PageFixture {
  DiagnosticsData store;
  std::string page;
  explicit PageFixture(std::size_t records) {
    Fill(store, RecordInputs(records), 0);
    page = store.GetHTML();
  }
};

PageFixture& Pages(std::size_t records) {
  static std::map<std::size_t, std::unique_ptr<PageFixture>> made;
  auto& fixture = made[records];
  if (!fixture) {
    fixture = std::make_unique<PageFixture>(records);
  }
  return *fixture;
}

// A full page build: one record is stored again (same name and value, so the page keeps its
// size) to mark the store changed, then GetHTML rebuilds.
void BM_BuildPage(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  PageFixture& fixture = Pages(records);
  const Inputs& inputs = RecordInputs(records);
  for (auto _ : state) {
    fixture.store.AddRecord(KIVDiagnostics::Warning, KIVDiagnostics::Discovery, inputs.names[0],
                            inputs.values[0], 0, inputs.tasks[0], inputs.creds[0]);
    std::string page = fixture.store.GetHTML();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.page.size()));
}
BENCHMARK(BM_BuildPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_MemcpyPage(benchmark::State& state) {
  const std::string& page = Pages(static_cast<std::size_t>(state.range(0))).page;
  std::vector<char> target(page.size());
  for (auto _ : state) {
    std::memcpy(target.data(), page.data(), page.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_MemcpyPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// GetHTML with nothing changed since the last build: one copy of the cached page.
void BM_GetHTMLCached(benchmark::State& state) {
  PageFixture& fixture = Pages(static_cast<std::size_t>(state.range(0)));
  fixture.store.GetHTML();
  for (auto _ : state) {
    std::string page = fixture.store.GetHTML();
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(BM_GetHTMLCached)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_CopyPage(benchmark::State& state) {
  const std::string& page = Pages(static_cast<std::size_t>(state.range(0))).page;
  for (auto _ : state) {
    std::string copy(page);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyPage)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The heap a stored record costs beyond its four texts once a page is built and its copy let
// go, the cached page's bytes aside: the peers' bench's 100,000 records of 23-byte names in one
// section. Beside it, the least the public types allow: the same records in one SectionMap of
// shared Records.
void BM_BytesPerRecordAfterPage(benchmark::State& state) {
  const bool floor = state.range(0) != 0;
  const kivpeers::DistinctRecords records;
  for (auto _ : state) {
    const long long before = kivpeers::HeapInUse();
    if (before < 0) {
      state.SkipWithError("no heap statistics from this allocator");
      break;
    }
    long long after = 0;
    if (floor) {
      KIVDiagnostics::SectionMap map;
      for (const kivpeers::Item& item : records.items) {
        map.emplace(item.name, std::make_shared<KIVDiagnostics::Record>(
                                   KIVDiagnostics::Info, item.value, 0u, item.task, item.cred));
      }
      after = kivpeers::HeapInUse();
    } else {
      auto store = std::make_unique<DiagnosticsData>();
      for (const kivpeers::Item& item : records.items) {
        store->AddRecord(KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(item.section),
                         item.name, item.value, 0, item.task, item.cred);
      }
      benchmark::DoNotOptimize(store->GetHTML().size());
      after = kivpeers::HeapInUse() - static_cast<long long>(store->CurrentPage()->capacity());
    }
    state.counters["bytes_beyond_texts"] =
        static_cast<double>(after - before - records.textBytes) / kivpeers::kStoredRecords;
  }
}
BENCHMARK(BM_BytesPerRecordAfterPage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the median wall time per iteration of every benchmark, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        times[run.run_name.str()].push_back(run.real_accumulated_time /
                                            static_cast<double>(run.iterations));
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  // Seconds per iteration, or a negative value when the benchmark did not run.
  double Seconds(const std::string& name) {
    auto found = times.find(name);
    if (found == times.end() || found->second.empty()) {
      return -1;
    }
    std::vector<double>& all = found->second;
    std::sort(all.begin(), all.end());
    return all[all.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times;
};

// Prints `figure / limit-figure` as a ratio beside its limit; `atLeast` tells the direction.
void PrintRatio(RatioReporter& reporter, const char* what, const std::string& measured,
                const std::string& baseline, bool speedRatio, double limit, bool atLeast) {
  const double m = reporter.Seconds(measured);
  const double b = reporter.Seconds(baseline);
  if (m <= 0 || b <= 0) {
    return;
  }
  // A speed ratio is baseline time over measured time (1.0 = as fast as the baseline); a cost
  // ratio is measured time over baseline time.
  const double ratio = speedRatio ? b / m : m / b;
  const bool met = atLeast ? ratio >= limit : ratio <= limit;
  std::printf("%-46s %8.3fx   limit %s %.2fx   %s\n", what, ratio, atLeast ? ">=" : "<=", limit,
              limit > 0 ? (met ? "met" : "MISSED") : "");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRatios from this run (%u hardware threads):\n",
              std::thread::hardware_concurrency());
  PrintRatio(reporter, "EscapeHTML 1 MiB plain ASCII vs memcpy", "BM_EscapeHTML/0",
             "BM_MemcpyText/0", true, 0.2, true);
  PrintRatio(reporter, "EscapeHTML 1 MiB 2% specials vs memcpy", "BM_EscapeHTML/1",
             "BM_MemcpyText/1", true, 0.05, true);
  PrintRatio(reporter, "EscapeHTML 1 MiB UTF-8 vs memcpy", "BM_EscapeHTML/2", "BM_MemcpyText/2",
             true, 0.2, true);
  PrintRatio(reporter, "EscapeHTML 32 bytes vs std::string copy (cost)", "BM_EscapeHTMLShort",
             "BM_CopyShort", false, 1.7, false);
  for (const char* records : {"10000", "100000"}) {
    const std::string n = records;
    PrintRatio(reporter, ("page build " + n + " records vs memcpy").c_str(), "BM_BuildPage/" + n,
               "BM_MemcpyPage/" + n, true, 0.1, true);
  }
  for (const char* records : {"0", "10000", "100000"}) {
    const std::string n = records;
    PrintRatio(reporter, ("cached GetHTML " + n + " records vs copy (cost)").c_str(),
               "BM_GetHTMLCached/" + n, "BM_CopyPage/" + n, false, 1.2, false);
  }
  // Per-record cost at N records over the cost at 1,000, beside the map's log2 factor.
  for (const char* variant : {"0/%s/0", "3/%s/0", "0/%s/1"}) {
    char name[64];
    std::snprintf(name, sizeof name, variant, "1000");
    const double perRecordBase = reporter.Seconds(std::string("BM_AddRecord/") + name) / 1000.0;
    for (const char* records : {"10000", "100000", "1000000"}) {
      const double n = std::atof(records);
      std::snprintf(name, sizeof name, variant, records);
      const double seconds = reporter.Seconds(std::string("BM_AddRecord/") + name);
      if (seconds <= 0 || perRecordBase <= 0) {
        continue;
      }
      std::printf("AddRecord/%-16s per record vs 1000  %8.3fx   (log2 factor %.2fx)\n", name,
                  seconds / n / perRecordBase, std::log2(n) / std::log2(1000.0));
    }
  }
  benchmark::Shutdown();
  return 0;
}
