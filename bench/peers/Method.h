#ifndef KIV_BENCH_PEERS_METHOD_H
#define KIV_BENCH_PEERS_METHOD_H

// What every peer of PeersBench is measured with: the run's settings, the records the producers
// hand over, the flush signal that tells a producer-side thread that a worker got to the end of
// its queue, and the samples the final tables are made of.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kivpeers {

using Clock = std::chrono::steady_clock;

inline double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The sizes of a run. The full run is the measurement; a smoke run (the test script passes
// --benchmark_min_time=0.001) only checks that every figure can be taken, with small sizes.
// Each can be set by an environment variable (KIV_PEERS_ROUNDS and so on).
struct Settings {
  int rounds = 7;                     // rounds of all peers, interleaved
  int recordsPerRound = 1000000;      // end to end, over all producers
  int pageRecords = 100000;           // the page build
  int readerRecords = 10000;          // stored before the reader's flood
  int readerFlood = 400000;           // records the four producers add while the reader reads
  int namesPerProducer = 1000;
  std::chrono::milliseconds pollEvery{2};
  unsigned int waitMs = 600000;  // a worker that takes longer has failed
  // KIV_PEERS_ONLY: a comma-separated list of the peers to run (for profiling one); all if empty.
  std::string only;

  bool Runs(const std::string& peer) const {
    if (only.empty()) return true;
    return ("," + only + ",").find("," + peer + ",") != std::string::npos;
  }

  static Settings& Get() {
    static Settings settings;
    return settings;
  }
  // Reads the smoke flag and the variables; call before benchmark::Initialize.
  void Configure(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const char* flag = "--benchmark_min_time=";
      if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0 &&
          std::atof(argv[i] + std::strlen(flag)) < 0.1) {
        rounds = 1;
        recordsPerRound = 20000;
        pageRecords = 5000;
        readerRecords = 1000;
        readerFlood = 20000;
        namesPerProducer = 100;
      }
    }
    Override("KIV_PEERS_ROUNDS", &rounds);
    Override("KIV_PEERS_RECORDS", &recordsPerRound);
    Override("KIV_PEERS_PAGE_RECORDS", &pageRecords);
    Override("KIV_PEERS_READER_RECORDS", &readerRecords);
    Override("KIV_PEERS_READER_FLOOD", &readerFlood);
    if (const char* text = std::getenv("KIV_PEERS_ONLY")) only = text;
  }

 private:
  static void Override(const char* variable, int* value) {
    if (const char* text = std::getenv(variable)) {
      const int parsed = std::atoi(text);
      if (parsed > 0) *value = parsed;
    }
  }
};

// One record as a producer hands it over: section, then the four texts of 23, 31, 29 and 40
// bytes, nothing in them to escape, format 0.
struct Item {
  int section = 0;
  std::string name;
  std::string value;
  std::string task;
  std::string cred;
};

inline std::string Padded(std::string text, std::size_t size, char fill) {
  text.resize(size, fill);
  return text;
}

// The records of producer `p`: namesPerProducer names of its own, spread over sections 0 to 10.
// Section 11 is kept for the round's last record of each producer (Marker), so that the last
// rows of a page show whether the worker got to the end.
inline std::vector<Item> ProducerItems(int p, int names) {
  std::vector<Item> items;
  for (int i = 0; i < names; ++i) {
    Item item;
    item.section = (p * names + i) % 11;
    item.name = Padded("p" + std::to_string(p) + ".dns.srv." + std::to_string(i) + ".", 23, 'n');
    item.value = Padded("sip:registrar.example.com;tls", 31, 'v');
    item.task = Padded("task-0123456789abcdef", 29, 't');
    item.cred = Padded("cred-0123456789abcdef", 40, 'c');
    items.push_back(std::move(item));
  }
  return items;
}

inline std::string MarkerValue(int round, int p) {
  return "round." + std::to_string(round) + ".producer." + std::to_string(p) + ".end";
}

inline Item Marker(int round, int p) {
  Item item;
  item.section = 11;
  item.name = "zz.last." + std::to_string(p);
  item.value = MarkerValue(round, p);
  item.task = "t";
  item.cred = "c";
  return item;
}

// True when the page shows the last record of each of `producers` in round `round`: they are the
// only records of the last section, so they are at the page's end.
inline bool ShowsMarkers(const std::string& page, int round, int producers) {
  const std::size_t tail = static_cast<std::size_t>(producers) * 512 + 1024;
  const std::size_t from = page.size() > tail ? page.size() - tail : 0;
  for (int p = 0; p < producers; ++p) {
    if (page.find(MarkerValue(round, p), from) == std::string::npos) return false;
  }
  return true;
}

// Counts the flush items a worker reached; another thread waits for a count. Lives as long as
// the worker that reaches it.
class FlushSignal {
 public:
  void Reach() {
    std::lock_guard<std::mutex> lock(mutex);
    ++reached;
    cv.notify_all();
  }
  // The number the next flush item will bring the count to.
  std::uint64_t Next() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++requested;
  }
  bool WaitFor(std::uint64_t count, unsigned int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return reached >= count; });
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t reached = 0;    // guarded by mutex
  std::uint64_t requested = 0;  // guarded by mutex
};

// Every sample, by figure and by peer (or configuration), in the order of the rounds.
class Samples {
 public:
  static Samples& Get() {
    static Samples samples;
    return samples;
  }
  void Add(const std::string& figure, const std::string& peer, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    values[figure][peer].push_back(value);
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return values;
  }

 private:
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::vector<double>>> values;  // guarded by mutex
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value at quantile q (0 to 1) of the samples, by the nearest rank.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(v.size()));
  if (rank >= v.size()) rank = v.size() - 1;
  return v[rank];
}

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_METHOD_H
