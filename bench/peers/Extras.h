#ifndef KIV_BENCH_PEERS_EXTRAS_H
#define KIV_BENCH_PEERS_EXTRAS_H

// Figures of this library beside a floor rather than beside a peer: the bytes a stored record
// costs beyond its text, and escaping 1 MiB of plain text beside a per-character escaper and
// memcpy.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peers/Method.h"
#include "peers/Peer.h"
#include "store/DiagnosticsData.h"

namespace kivpeers {

// Bytes the allocator has handed out and not taken back, over every arena (the worker thread
// allocates in its own); negative when the allocator does not tell.
inline long long HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
#else
  return -1;
#endif
}

constexpr int kStoredRecords = 100000;

struct DistinctRecords {
  std::vector<Item> items;
  long long textBytes = 0;  // the four texts of every record; none holds a character to escape
  DistinctRecords() {
    const Item shape = ProducerItems(0, 1)[0];
    for (int i = 0; i < kStoredRecords; ++i) {
      Item item = shape;
      item.section = 11;
      item.name = Padded("presence.record." + std::to_string(i) + ".", 23, 'n');
      textBytes += static_cast<long long>(item.name.size() + item.value.size() +
                                          item.task.size() + item.cred.size());
      items.push_back(std::move(item));
    }
  }
};

inline bool ReportBytesPerRecord(benchmark::State& state, long long before, long long after,
                                 const DistinctRecords& records, const char* who) {
  if (before < 0) {
    state.SkipWithError("no heap statistics from this allocator");
    return false;
  }
  const double perRecord = static_cast<double>(after - before - records.textBytes) / kStoredRecords;
  state.counters["bytes_beyond_text"] = perRecord;
  Samples::Get().Add("bytes per stored record beyond its text", who, perRecord);
  return true;
}

// Through a peer of this library, made for the measurement (an empty store).
inline void BytesPerRecord(benchmark::State& state, const PeerKind& kind) {
  const DistinctRecords records;
  for (auto _ : state) {
    const auto peer = kind.make();
    const long long before = HeapInUse();
    for (const Item& item : records.items) peer->Call(item);
    if (!peer->WaitIdle(Settings::Get().waitMs)) state.SkipWithError("records not stored in time");
    const long long after = HeapInUse();
    if (!ReportBytesPerRecord(state, before, after, records, kind.name.c_str())) break;
  }
}

// The least the public types allow: the same records as Record objects held by shared_ptr in a
// std::map keyed by name, built on this thread.
inline void BytesPerRecordFloor(benchmark::State& state) {
  const DistinctRecords records;
  for (auto _ : state) {
    const long long before = HeapInUse();
    auto section = std::make_unique<KIVDiagnostics::SectionMap>();
    for (const Item& item : records.items) {
      section->emplace(item.name, std::make_shared<KIVDiagnostics::Record>(
                                      KIVDiagnostics::Info, item.value, 0u, item.task, item.cred));
    }
    const long long after = HeapInUse();
    if (!ReportBytesPerRecord(state, before, after, records, "public-types map")) break;
  }
}

inline const std::string& PlainText() {
  static const std::string text = [] {
    const std::string line = "Service discovery reached the registrar over TLS in 42 ms, 3 hops. ";
    std::string s;
    while (s.size() < (1u << 20)) s += line;
    s.resize(1u << 20);
    return s;
  }();
  return text;
}

// What a user writes first: one switch per byte, appending to a reserved string.
inline std::string EscapePerCharacter(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <class Fn>
void TimeEscape(benchmark::State& state, const std::string& who, Fn fn) {
  const std::string& text = PlainText();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    fn(text);
    const double seconds = SecondsBetween(start, Clock::now());
    state.SetIterationTime(seconds);
    Samples::Get().Add("escape 1 MiB plain text: MB/s", who,
                       static_cast<double>(text.size()) / seconds / 1e6);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

inline void EscapeOurs(benchmark::State& state, const std::string& who) {
  TimeEscape(state, who, [](const std::string& text) {
    std::string out = KIVDiagnostics::DiagnosticsData::EscapeHTML(text);
    benchmark::DoNotOptimize(out.data());
  });
}

inline void EscapePerCharacterBench(benchmark::State& state) {
  TimeEscape(state, "per-character", [](const std::string& text) {
    std::string out = EscapePerCharacter(text);
    benchmark::DoNotOptimize(out.data());
  });
}

inline void EscapeMemcpyBench(benchmark::State& state) {
  static std::vector<char> buffer(PlainText().size());
  TimeEscape(state, "memcpy", [](const std::string& text) {
    std::memcpy(buffer.data(), text.data(), text.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  });
}

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_EXTRAS_H
