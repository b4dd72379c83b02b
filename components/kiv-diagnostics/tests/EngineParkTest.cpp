// A caller of AddRecord stopped in the middle of its call (a signal handler that sleeps there,
// as a debugger's pause, a long preemption or a host's own handler would) holds up neither the
// other callers nor the worker. POSIX only: the park is a signal sent to one producer thread.
//
// A park counts when the signal lands in the library's own code. One that lands in the
// process's allocator (the C library's, or a sanitizer's, reached through operator new) would
// stop the caller inside the allocator's locks, which every thread that allocates or frees
// there meets; the library does not own those, so such a signal is let go.
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/KivLogControl.h"

#if defined(__SANITIZE_THREAD__)
#define KIV_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIV_TEST_UNDER_TSAN 1
#endif
#endif
namespace {

#if defined(KIV_TEST_UNDER_TSAN)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

using namespace KIVDiagnostics;
using Clock = std::chrono::steady_clock;

// Long enough that a third of it stands far above what a loaded two-core machine or a
// sanitizer build adds to a call of its own, and that a flush made during it has time to go
// through the queue there.
constexpr int kParkMs = 600;
constexpr auto kPark = std::chrono::milliseconds(kParkMs);
constexpr int kParks = 8;   // parks that landed in the library's code of an AddRecord call
constexpr int kOthers = 7;  // producers that are never parked
constexpr unsigned kFlushMs = kParkMs * 3 / 4;

// Shared with the signal handler: lock-free atomics, and the code range set before it is
// installed.
std::atomic<bool> victimInsideCall{false};
std::atomic<bool> parked{false};
std::atomic<int> parksInside{0};
std::atomic<int> signalsHandled{0};
std::uintptr_t libraryCodeStart = 0;
std::uintptr_t libraryCodeEnd = 0;

// The executable segment of the loaded library that holds AddRecord (the engine, the task and
// the pool are linked into it). False when it cannot be found.
bool findLibraryCode() {
  struct Search {
    std::uintptr_t target;
    std::uintptr_t start;
    std::uintptr_t end;
  } search{reinterpret_cast<std::uintptr_t>(&DiagnosticsWrapper::AddRecord), 0, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* found = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (found->target >= start && found->target < start + segment.p_memsz) {
            found->start = start;
            found->end = start + segment.p_memsz;
            return 1;
          }
        }
        return 0;
      },
      &search);
  libraryCodeStart = search.start;
  libraryCodeEnd = search.end;
  return search.end != 0;
}

// Where the interrupted thread was; where the context does not say, inside the library.
std::uintptr_t interruptedAt(const void* context) {
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine->pc);
#else
  (void)machine;
  return libraryCodeStart;
#endif
}

void parkHandler(int, siginfo_t*, void* context) {
  signalsHandled.fetch_add(1);
  if (!victimInsideCall.load()) return;  // landed between two calls: not a park of a call
  const std::uintptr_t at = interruptedAt(context);
  if (at < libraryCodeStart || at >= libraryCodeEnd) return;  // in the allocator, memcpy...
  parksInside.fetch_add(1);
  parked.store(true);
  timespec rest{kParkMs / 1000, (kParkMs % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0) {
  }
  parked.store(false);
}

std::string text(const char* what, int producer, std::uint64_t i) {
  return std::string(what) + "-" + std::to_string(producer) + "-" + std::to_string(i % 500);
}

TEST(EngineParkTest, ACallerParkedInsideAddRecordHoldsUpNeitherTheOtherCallersNorTheWorker) {
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer defers a signal to the thread's next interceptor call, so the "
                    "handler never runs at an arbitrary instruction of AddRecord";
  }
  const unsigned seed = std::random_device{}();
  std::printf("[ seed     ] %u\n", seed);
  std::mt19937 random(seed);
  KIVLog_setThreshold(KIVLOG_DEFAULT_THRESHOLD);  // the engine's line is dropped unformatted
  DiagnosticsWrapper::Initialise();

  ASSERT_TRUE(findLibraryCode());
  struct sigaction action {};
  action.sa_sigaction = &parkHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  std::atomic<bool> done{false};
  std::atomic<bool> victimReady{false};
  pthread_t victimThread{};
  // The victim spins a little between its calls (a sleep would take most signals), so that a
  // signal lands inside a call often enough, and the worker keeps up with everyone.
  std::thread victim([&] {
    victimThread = pthread_self();
    victimReady = true;
    for (std::uint64_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
      const std::string name = text("victim", 0, i);
      victimInsideCall.store(true);
      DiagnosticsWrapper::AddRecord(Info, Discovery, name, "v", 0, "", "");
      victimInsideCall.store(false);
      const auto next = Clock::now() + std::chrono::microseconds(100);
      while (Clock::now() < next) {
      }
    }
  });
  // The others are paced, so that the worker keeps up with everyone even where it gets a small
  // share of a loaded machine under a sanitizer, and a flush finds a short queue.
  std::vector<std::int64_t> longestUs(kOthers, 0);
  std::vector<std::uint64_t> calls(kOthers, 0);
  std::vector<std::thread> others;
  for (int p = 0; p < kOthers; ++p) {
    others.emplace_back([&, p] {
      const auto section = static_cast<SectionID>(1 + p);
      for (std::uint64_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
        const std::string name = text("other", p + 1, i);
        const auto start = Clock::now();
        DiagnosticsWrapper::AddRecord(Info, section, name, "v", 0, "", "");
        const auto took = Clock::now() - start;
        longestUs[p] = std::max<std::int64_t>(
            longestUs[p], std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        ++calls[p];
        if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  while (!victimReady.load()) std::this_thread::yield();

  int flushesDuringPark = 0;
  int flushesAfterPark = 0;
  Clock::duration longestFlush{};
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::uniform_int_distribution<int> pauseUs(100, 3000);
  while (parksInside.load() < kParks && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));  // a random moment
    const int before = signalsHandled.load();
    ASSERT_EQ(pthread_kill(victimThread, SIGUSR1), 0);
    // Until the handler has begun: it then either parks or returns at once.
    while (signalsHandled.load() == before && Clock::now() < deadline) std::this_thread::yield();
    const auto parkSeen = Clock::now() + std::chrono::milliseconds(5);
    while (!parked.load() && Clock::now() < parkSeen) std::this_thread::yield();
    if (!parked.load()) continue;
    // The victim holds whatever it held when the signal came; the worker must store on.
    const auto flushStart = Clock::now();
    const bool flushed = WaitForPendingRecords(kFlushMs);
    longestFlush = std::max(longestFlush, Clock::now() - flushStart);
    EXPECT_TRUE(flushed) << "the records queued during the park were not stored within " << kFlushMs
                         << " ms";
    (parked.load() ? flushesDuringPark : flushesAfterPark) += 1;
    while (parked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  victim.join();
  for (std::thread& t : others) t.join();

  ASSERT_EQ(parksInside.load(), kParks) << "too few signals landed in the library inside a call";
  EXPECT_EQ(flushesAfterPark, 0) << "a flush began during a park and ended only after it";
  EXPECT_EQ(flushesDuringPark, kParks);
  const std::int64_t boundUs = std::chrono::microseconds(kPark).count() / 3;
  for (int p = 0; p < kOthers; ++p) {
    SCOPED_TRACE("producer " + std::to_string(p + 1));
    EXPECT_GT(calls[p], 0u);
    EXPECT_LT(longestUs[p], boundUs) << "a call waited for the parked caller";
  }
  std::printf(
      "[ parks    ] %d in the library inside a call, of %d signals; longest other call %lld us, "
      "longest flush %lld us\n",
      parksInside.load(), signalsHandled.load(),
      static_cast<long long>(*std::max_element(longestUs.begin(), longestUs.end())),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(longestFlush).count()));
  ASSERT_TRUE(WaitForPendingRecords(60000));
}

}  // namespace
