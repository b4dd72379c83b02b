// The logging library: KIVLog with the line dropped by the threshold and written to a file, and
// KIVLogger_replacePIIData on short names and on 1 MB and 10 MB inputs, ordinary and hostile.
// Every masking figure includes the copy of the input into the by-value parameter, as a caller
// pays it; BM_CopyString is that copy alone, the floor in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kivlogger/KivLogControl.h"
#include "kivlogger/kivlogger.h"

namespace {

const char kName[] = "SRV _sip._tls lookup";  // a record name as the engine logs it

std::string logPath() {
  return (std::filesystem::temp_directory_path() / "kivlogger-bench.log").string();
}

void useFile(const benchmark::State&) {
  KIVLog_setOutputFile(logPath().c_str());
  KIVLog_setThreshold(KIVLOG_LEVEL_DEBUG);
}

void useNothing(const benchmark::State&) {
  KIVLog_setThreshold(KIVLOG_DEFAULT_THRESHOLD);
  KIVLog_setOutputFile(nullptr);
  std::remove(logPath().c_str());
}

void BM_KIVLogDropped(benchmark::State& state) {
  void* logger = KIVLog_getKIVLogger("kiv.bench");
  for (auto _ : state) {
    KIVLog(logger, KIVLOG_LEVEL_DEBUG, __FILE__, __LINE__, "Bench::Dropped",
           "Add record task enqueued: %s", kName);
  }
}
BENCHMARK(BM_KIVLogDropped)->Threads(1)->Threads(8)->UseRealTime();

void BM_KIVLogToFile(benchmark::State& state) {
  void* logger = KIVLog_getKIVLogger("kiv.bench");
  for (auto _ : state) {
    KIVLog(logger, KIVLOG_LEVEL_DEBUG, __FILE__, __LINE__, "Bench::ToFile",
           "Add record task enqueued: %s", kName);
  }
}
BENCHMARK(BM_KIVLogToFile)
    ->Setup(useFile)
    ->Teardown(useNothing)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// 30-byte names: without any byte a match needs, with digits but nothing to mask, and with an
// address in it.
const char* const kShortNames[] = {
    "Discovery service lookup state",
    "DNS SRV record 3 of 5 checked.",
    "user alice@example.com lookup.",
};

void BM_CopyShortName(benchmark::State& state) {
  const std::string name = kShortNames[state.range(0)];
  for (auto _ : state) {
    std::string copy = name;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyShortName)->DenseRange(0, 2);

void BM_ReplacePIIShortName(benchmark::State& state) {
  const std::string name = kShortNames[state.range(0)];
  state.SetLabel(name);
  for (auto _ : state) {
    std::string masked = KIVLogger_replacePIIData(name);
    benchmark::DoNotOptimize(masked.data());
  }
}
BENCHMARK(BM_ReplacePIIShortName)->DenseRange(0, 2);

enum Kind : int {
  kLogText,    // log-like text with every kind of address in it
  kProse,      // text without a byte that any match needs
  kDigits,     // one run of digits
  kDots,       // dots only
  kAts,        // '@' only
  kColons,     // ':' only
  kDigitDots,  // "1.1.1.1..." (IPv4 attempts everywhere)
  kHexColons,  // "a:a:a:a..." (IPv6 attempts)
  kAtRuns,     // "a@a.a@a.a..." (an e-mail attempt at every '@')
  kRandom,     // uniformly random bytes
  kKinds
};

const char* const kKindNames[kKinds] = {"log text",  "prose",       "digits",     "dots",
                                        "at signs",  "colons",      "1.1.1.1...", "a:a:a:a...",
                                        "a@a.a@...", "random bytes"};

std::string repeatTo(const std::string& unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

std::string makeInput(int kind, std::size_t size) {
  switch (kind) {
    case kLogText:
      return repeatTo(
          "Proxy check for alice.smith@example.com from 10.20.30.40 via [2001:db8::17]:5061, "
          "callback +4915112345678, step 3 of 5, certificate CN=server.example.net ok; ",
          size);
    case kProse:
      return repeatTo("The quick brown fox jumps over the lazy dog, then rests. ", size);
    case kDigits:
      return std::string(size, '7');
    case kDots:
      return std::string(size, '.');
    case kAts:
      return std::string(size, '@');
    case kColons:
      return std::string(size, ':');
    case kDigitDots:
      return repeatTo("1.", size);
    case kHexColons:
      return repeatTo("a:", size);
    case kAtRuns:
      return repeatTo("a@a.", size);
    default: {
      std::mt19937 random(12345);  // fixed, so every run measures the same bytes
      std::string text(size, '\0');
      for (char& c : text) c = static_cast<char>(random() & 0xff);
      return text;
    }
  }
}

void BM_CopyString(benchmark::State& state) {
  const std::string input = makeInput(kLogText, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = input;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyString)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

void BM_ReplacePII(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const std::string input = makeInput(kind, size);
  state.SetLabel(kKindNames[kind]);
  std::size_t outputSize = 0;
  for (auto _ : state) {
    std::string masked = KIVLogger_replacePIIData(input);
    outputSize = masked.size();
    benchmark::DoNotOptimize(masked.data());
  }
  state.counters["out/in"] = static_cast<double>(outputSize) / static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_ReplacePII)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kKinds - 1, 1), {1 << 20, 10 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
