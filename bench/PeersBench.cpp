// The same work through this library and through what a user would pick instead, in one run:
// records handed from producer threads to one background thread that stores them into the
// twelve section maps (peers/: one adapter per peer; peers/Rounds.h: the measuring loops).
//   ours          DiagnosticsWrapper::AddRecord, its log line dropped by the logger's threshold;
//   spdlog        an async logger on a one-thread pool whose queue holds a whole round, with a
//                 sink that stores;
//   spdlog-null   the same logger with a null sink: the floor of any spdlog set-up;
//   asio          boost::asio::thread_pool(1), posting a lambda that owns and stores the texts;
//   textbook      std::mutex + std::condition_variable + std::deque, the queue swapped out whole;
//   textbook-map  the same worker storing into one std::map<std::string, std::string>;
//   floor         std::make_shared of a task with four std::string copies, made and dropped,
//                 nothing queued: the caller's allocation floor;
//   engine task   the engine's own task (AddRecordTask::Create) made and dropped, likewise.
// Every peer but textbook-map and spdlog-null stores into a store of the project's kind of its
// own. Figures: caller ns per call and end-to-end records/s at 1 and 8 producers, with the page
// polled every 2 ms and with no polls; single calls timed within the eight-producer flood; the
// page build against memcpy and a cached read against a string copy; a reader under a flood;
// calls to an idle worker; bytes per stored record; escaping. Rounds of all peers are
// interleaved and every ratio is the median of the rounds' own ratios. The build with
// KIV_ABLATION (PeersAblationBench) measures each speed device off against all on instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peers/AsioPeer.h"
#include "peers/Extras.h"
#include "peers/FloorPeer.h"
#include "peers/Method.h"
#include "peers/OursPeer.h"
#include "peers/Rounds.h"
#include "peers/SpdlogPeer.h"
#include "peers/TextbookPeer.h"
#if defined(KIV_ABLATION)
#include "TaskDevices.h"
#include "engine/EngineDevices.h"
#include "store/StoreDevices.h"
#endif

namespace {

using namespace kivpeers;

template <class T>
PeerKind Kind(const char* name) {
  return PeerKind{name, [] { return std::unique_ptr<Peer>(new T()); }};
}

template <class T>
PeerKind Floor(const char* name) {
  PeerKind kind = Kind<T>(name);
  kind.callerOnly = true;
  return kind;
}

#if defined(KIV_ABLATION)
using kiv::TaskDevice;
using KIVDiagnostics::EngineDevice;
using KIVDiagnostics::StoreDevice;

struct Configuration {
  const char* name;     // "all on", or the device that is off
  void (*switchOff)();  // switches that device off; null for all on
};
template <class Device, Device device>
void Off() {
  kiv::ablation::set(device, false);
}
constexpr Configuration kConfigurations[] = {
    {"all on", nullptr},
    {"watch off", Off<TaskDevice, TaskDevice::Watch>},
    {"adaptive lock off", Off<TaskDevice, TaskDevice::AdaptiveLock>},
    {"type-name cache off", Off<TaskDevice, TaskDevice::TypeNameCache>},
    {"run prefetch off", Off<TaskDevice, TaskDevice::RunPrefetch>},
    {"escaper SIMD off", Off<StoreDevice, StoreDevice::EscapeSimd>},
    {"task chunks off", Off<EngineDevice, EngineDevice::TaskChunks>},
    {"every row written anew", Off<StoreDevice, StoreDevice::RowsReused>},
    {"names found by the tree", Off<StoreDevice, StoreDevice::NameIndex>},
};

// Sets every switch for `configuration`. The switches read when a lock or a pool is made apply
// to what is made after this.
void ApplySwitches(const Configuration& configuration) {
  kiv::ablation::setAllOn<TaskDevice>();
  kiv::ablation::setAllOn<EngineDevice>();
  kiv::ablation::setAllOn<StoreDevice>();
  if (configuration.switchOff != nullptr) configuration.switchOff();
}

PeerKind ConfigurationKind(const Configuration& c) {
  return PeerKind{c.name, [c] {
                    ApplySwitches(c);
                    return std::unique_ptr<Peer>(new EnginePeer());
                  }};
}

// Every configuration beside all on, and all on beside the peers.
Plan MakePlan() {
  Plan plan;
  for (const Configuration& c : kConfigurations) {
    plan.peers.push_back(ConfigurationKind(c));
    plan.ours.push_back(ConfigurationKind(c));
    plan.pageConfigurations.emplace_back(c.name, [c] { ApplySwitches(c); });
    if (c.switchOff != nullptr) plan.ratios.push_back({c.name, "all on"});
  }
  // The peers' own stores are made under the switches of whichever configuration ran before:
  // all on, so that the reference stays the same.
  const auto allOn = [] { ApplySwitches(kConfigurations[0]); };
  plan.peers.push_back(PeerKind{"spdlog", [allOn] {
                                  allOn();
                                  return std::unique_ptr<Peer>(new SpdlogPeer());
                                }});
  plan.peers.push_back(PeerKind{"textbook", [allOn] {
                                  allOn();
                                  return std::unique_ptr<Peer>(new TextbookPeer());
                                }});
  plan.peers.push_back(Floor<MakeSharedFloorPeer>("floor"));
  plan.ratios.push_back({"all on", "spdlog"});
  plan.ratios.push_back({"all on", "textbook"});
  plan.ratios.push_back({"all on", "floor"});
  return plan;
}
const char* const kOurs = "all on";
#else
// The peers a user would pick instead, the two floors, and the ratios: ours over every peer and
// floor, and every peer's caller over the allocation floor.
Plan MakePlan() {
  Plan plan;
  plan.peers = {Kind<OursPeer>("ours"),
                Kind<SpdlogPeer>("spdlog"),
                Kind<SpdlogNullPeer>("spdlog-null"),
                Kind<AsioPeer>("asio"),
                Kind<TextbookPeer>("textbook"),
                Kind<TextbookMapPeer>("textbook-map"),
                Floor<MakeSharedFloorPeer>("floor"),
                Floor<EngineTaskPeer>("engine task")};
  plan.ours = {Kind<OursPeer>("ours")};
  plan.pageConfigurations = {{"ours", [] {}}};
  for (const PeerKind& kind : plan.peers) {
    if (kind.name != "ours") plan.ratios.push_back({"ours", kind.name});
    if (kind.name != "ours" && kind.name != "floor") plan.ratios.push_back({kind.name, "floor"});
  }
  return plan;
}
const char* const kOurs = "ours";
#endif

const Plan& ThePlan() {
  static const Plan plan = [] {
    Plan made = MakePlan();
    for (auto* list : {&made.peers, &made.ours}) {
      list->erase(std::remove_if(list->begin(), list->end(),
                                 [](const PeerKind& k) { return !Settings::Get().Runs(k.name); }),
                  list->end());
    }
    return made;
  }();
  return plan;
}

void RegisterAll() {
  const Settings& settings = Settings::Get();
  const bool smoke = settings.recordsPerRound < 1000000;
  for (const bool poll : {true, false}) {
    for (const int producers : {1, 8}) {
      const std::string name = std::string("EndToEnd/") + (poll ? "polled" : "no_polls") +
                               "/producers:" + std::to_string(producers);
      benchmark::RegisterBenchmark(name.c_str(),
                                   [producers, poll](benchmark::State& state) {
                                     EndToEndRounds(state, ThePlan(), producers, poll);
                                   })
          ->Iterations(settings.rounds)
          ->Unit(benchmark::kMillisecond);
    }
  }
  // Single calls timed within the eight-producer flood, page polled.
  benchmark::RegisterBenchmark(
      "Latency/polled/producers:8",
      [](benchmark::State& state) { EndToEndRounds(state, ThePlan(), 8, true, true); })
      ->Iterations(settings.rounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Page", [](benchmark::State& state) { PageRounds(state, ThePlan()); })
      ->Iterations(settings.rounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Reader",
                               [](benchmark::State& state) { ReaderRounds(state, ThePlan()); })
      ->Iterations(settings.rounds)
      ->Unit(benchmark::kMillisecond);

  // Single calls: to an idle worker (3 ms apart), and for this library's configurations two
  // trickles, 500 us apart (after a pool thread's watch) and 20 us apart (within it).
  struct Gap {
    const char* benchmark;
    const char* label;
    std::chrono::microseconds gap;
    int count;
  };
  std::vector<Gap> gaps = {{"Idle", "idle worker", std::chrono::milliseconds(3), 400}};
#if defined(KIV_ABLATION)
  gaps.push_back({"Trickle", "500 us apart", std::chrono::microseconds(500), 1000});
  gaps.push_back({"ShortGap", "20 us apart", std::chrono::microseconds(20), 2000});
  const std::vector<PeerKind>& single = ThePlan().ours;
#else
  const std::vector<PeerKind>& single = ThePlan().peers;
#endif
  for (const Gap& g : gaps) {
    for (const PeerKind& kind : single) {
      if (kind.callerOnly) continue;
      benchmark::RegisterBenchmark(
          ("SingleCalls/" + std::string(g.benchmark) + "/" + kind.name).c_str(),
          [kind, g](benchmark::State& state) { SingleCalls(state, kind, g.gap, g.label); })
          ->Iterations(smoke ? 20 : g.count)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }

  const int escapes = smoke ? 3 : 300;
#if defined(KIV_ABLATION)
  for (const Configuration& c : kConfigurations) {
    benchmark::RegisterBenchmark(("Escape/" + std::string(c.name)).c_str(),
                                 [c](benchmark::State& state) {
                                   ApplySwitches(c);
                                   EscapeOurs(state, c.name);
                                 })
        ->Iterations(escapes)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  ApplySwitches(kConfigurations[0]);
#else
  benchmark::RegisterBenchmark("BytesPerRecord/ours",
                               [](benchmark::State& state) {
                                 BytesPerRecord(state, Kind<OursPeer>("ours"));
                               })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BytesPerRecord/public-types map", BytesPerRecordFloor)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Escape/ours",
                               [](benchmark::State& state) { EscapeOurs(state, "ours"); })
      ->Iterations(escapes)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Escape/per-character", EscapePerCharacterBench)
      ->Iterations(escapes)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Escape/memcpy", EscapeMemcpyBench)
      ->Iterations(escapes)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
#endif
}

// ---- the tables --------------------------------------------------------------------------------

const std::vector<double>* Find(
    const std::map<std::string, std::map<std::string, std::vector<double>>>& all,
    const std::string& figure, const std::string& who) {
  const auto f = all.find(figure);
  if (f == all.end()) return nullptr;
  const auto w = f->second.find(who);
  return w == f->second.end() || w->second.empty() ? nullptr : &w->second;
}

void PrintFigures(const std::map<std::string, std::map<std::string, std::vector<double>>>& all) {
  std::printf("\nFigures and per-round ratios (median, lowest and highest round)\n\n");
  std::printf("| figure | peer | median | min | max | rounds |\n|---|---|---|---|---|---|\n");
  for (const auto& [figure, peers] : all) {
    for (const auto& [peer, values] : peers) {
      const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
      std::printf("| %s | %s | %.4g | %.4g | %.4g | %zu |\n", figure.c_str(), peer.c_str(),
                  Median(values), *lo, *hi, values.size());
    }
  }
}

struct Goal {
  std::string figure;  // as filed
  std::string who;     // peer, or "a / b" for a ratio
  bool atMost;
  double limit;
};

void PrintGoals(const std::map<std::string, std::map<std::string, std::vector<double>>>& all) {
  const std::string o = kOurs;
  std::vector<Goal> goals;
  for (const char* n : {"1 producer", "8 producers"}) {
    const std::string c = std::string("caller ns per call, ") + n + ", page polled [ratio]";
    goals.push_back({c, o + " / floor", true, std::strcmp(n, "1 producer") == 0 ? 4.0 : 5.0});
  }
  const std::string c8 = "caller ns per call, 8 producers, page polled [ratio]";
  for (const char* peer : {"spdlog", "spdlog-null", "asio", "textbook", "textbook-map"}) {
    goals.push_back({c8, o + " / " + peer, true, 0.1});
  }
  for (const char* n : {"1 producer", "8 producers"}) {
    const std::string e = std::string("end to end records/s, ") + n + ", page polled [ratio]";
    for (const char* peer : {"spdlog", "asio", "textbook"}) {
      goals.push_back({e, o + " / " + peer, false, 1.2});
    }
    goals.push_back({e, o + " / textbook-map", false, 1.0});
  }
  goals.push_back(
      {"end to end records/s, 8 producers, page polled [ratio]", o + " / spdlog-null", false, 1.0});
  goals.push_back({"one call, p99.9 ns, 8 producers, page polled", o, true, 20000});
  goals.push_back({"reader: store rate with the reader / without", o, false, 0.8});
  goals.push_back({"reader: p99.9 under the flood / cached p50", o, true, 10});
  const std::string records = std::to_string(Settings::Get().pageRecords) + " records";
  goals.push_back({"page build / memcpy of its size (speed), " + records, o, false, 0.3});
  goals.push_back({"cached GetHTML / string copy of its page (time), " + records, o, true, 1.05});
  std::printf("\nGoals (%s; medians of the per-round values)\n\n", o.c_str());
  std::printf("| figure | ratio | median | min | max | goal | |\n|---|---|---|---|---|---|---|\n");
  for (const Goal& g : goals) {
    const std::vector<double>* v = Find(all, g.figure, g.who);
    if (v == nullptr) {
      std::printf("| %s | %s | (not run) | | | | |\n", g.figure.c_str(), g.who.c_str());
      continue;
    }
    const double m = Median(*v);
    const auto [lo, hi] = std::minmax_element(v->begin(), v->end());
    const bool met = g.atMost ? m <= g.limit : m >= g.limit;
    std::printf("| %s | %s | %.3g | %.3g | %.3g | %s %.3g | %s |\n", g.figure.c_str(),
                g.who.c_str(), m, *lo, *hi, g.atMost ? "<=" : ">=", g.limit,
                met ? "met" : "missed");
  }
}

#if defined(KIV_ABLATION)
// Per device: how much worse each figure was with it off than with all on (medians of the
// per-round ratios where the figure has them, else of the values), and the figures it moves by
// 10% or more.
void PrintAblation(const std::map<std::string, std::map<std::string, std::vector<double>>>& all) {
  std::printf(
      "\nAblation: worse with the device off than all on (positive = worse without it)\n\n"
      "| figure | device off | worse by |\n|---|---|---|\n");
  std::map<std::string, std::vector<std::string>> moves;
  for (const auto& [figure, peers] : all) {
    const bool higherIsBetter = figure.find("/s") != std::string::npos ||
                                figure.find("speed") != std::string::npos ||
                                figure.find("with the reader / without") != std::string::npos;
    if (figure.find("[ratio]") != std::string::npos) continue;
    const std::vector<double>* base = Find(all, figure, "all on");
    if (base == nullptr) continue;
    for (const Configuration& c : kConfigurations) {
      if (c.switchOff == nullptr) continue;
      double ratio = -1;
      if (const std::vector<double>* r = Find(all, figure + " [ratio]", std::string(c.name) + " / all on")) {
        ratio = Median(*r);
      } else if (const std::vector<double>* v = Find(all, figure, c.name)) {
        ratio = Median(*v) / Median(*base);
      }
      if (ratio <= 0) continue;
      const double worse = higherIsBetter ? 1 / ratio - 1 : ratio - 1;
      std::printf("| %s | %s | %+.1f%% |\n", figure.c_str(), c.name, worse * 100);
      if (worse >= 0.10) {
        char text[200];
        std::snprintf(text, sizeof text, "%s (%+.0f%%)", figure.c_str(), worse * 100);
        moves[c.name].push_back(text);
      }
    }
  }
  std::printf(
      "\nFigures each device's absence makes worse by 10%% or more\n\n"
      "| device off | figures |\n|---|---|\n");
  for (const Configuration& c : kConfigurations) {
    if (c.switchOff == nullptr) continue;
    std::string list;
    for (const std::string& m : moves[c.name]) list += (list.empty() ? "" : "; ") + m;
    std::printf("| %s | %s |\n", c.name, list.empty() ? "none" : list.c_str());
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Settings::Get().Configure(argc, argv);
  std::printf("rounds %d, %d records per round, page of %d records, reader over %d records\n",
              Settings::Get().rounds, Settings::Get().recordsPerRound, Settings::Get().pageRecords,
              Settings::Get().readerRecords);
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto all = Samples::Get().All();
  PrintFigures(all);
  PrintGoals(all);
#if defined(KIV_ABLATION)
  PrintAblation(all);
#endif
  std::fflush(stdout);
  return 0;
}
