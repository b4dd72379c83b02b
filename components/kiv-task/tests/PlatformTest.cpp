#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "platform/Platform.h"

#if defined(__linux__)
#include <pthread.h>
#include <signal.h>
#elif defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace {

using kiv::platform::Semaphore;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(PlatformTest, SemaphoreTimedWaitTimesOutNearItsTimeout) {
  Semaphore semaphore;
  ASSERT_TRUE(semaphore.valid());
  for (const std::uint32_t timeoutMs : {0u, 20u, 150u}) {
    SCOPED_TRACE(timeoutMs);
    const auto start = steady_clock::now();
    EXPECT_FALSE(semaphore.wait(timeoutMs));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(timeoutMs));
    EXPECT_LT(elapsed, milliseconds(timeoutMs) + kivtest::kGenerous);
  }
}

TEST(PlatformTest, SemaphoreCountsReleasesAndRefusesToPassItsMaximum) {
  Semaphore semaphore;
  EXPECT_TRUE(semaphore.release(2));
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_TRUE(semaphore.wait(Semaphore::kInfinite));
  EXPECT_FALSE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.release(Semaphore::kSemaphoreMax + 1u));
  EXPECT_FALSE(semaphore.wait(0));
}

// Enters section twice and leaves it twice, starting another thread that enters it between the
// two leaves; true once that thread has been in. Left out of the lock analysis, which does not
// model a lock taken again by its owner.
bool OtherThreadEntersOnlyAfterTheLastLeave(kiv::platform::CriticalSection& section)
    KIV_NO_THREAD_SAFETY_ANALYSIS {
  section.lock();
  section.lock();
  section.unlock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    section.lock();
    entered = true;
    section.unlock();
  });
  section.unlock();
  other.join();
  return entered;
}

TEST(PlatformTest, CriticalSectionMayBeReenteredByItsOwner) {
  kiv::platform::CriticalSection section;
  EXPECT_TRUE(OtherThreadEntersOnlyAfterTheLastLeave(section));
}

TEST(PlatformTest, StartThreadRunsEntryWithItsArgumentOnAnotherThread) {
  struct Seen {
    std::atomic<std::uint32_t> threadId{0};
  } seen;
  ASSERT_TRUE(kiv::platform::startThread(
      [](void* argument) {
        static_cast<Seen*>(argument)->threadId = kiv::platform::currentThreadId();
      },
      &seen));
  ASSERT_TRUE(kivtest::waitUntil([&] { return seen.threadId != 0; }));
  EXPECT_NE(seen.threadId, kiv::platform::currentThreadId());
}

// The slot's function runs once per ending thread that set a value, on that thread, with its
// value: threads of the standard library and of the platform's start, a value set twice (the
// last counts), and a thread that set none (no call).
TEST(PlatformTest, ThreadEndSlotHandsEachEndingThreadsValueToItsFunction) {
  struct Ended {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> onThread{0};
  };
  static Ended ended[4];
  static std::atomic<int> strays{0};
  static kiv::ThreadEndSlot slot([](void* value) {
    auto* which = static_cast<Ended*>(value);
    if (which < ended || which >= ended + 4) {
      ++strays;
      return;
    }
    which->onThread = kiv::platform::currentThreadId();
    ++which->calls;
  });
  ASSERT_TRUE(slot.valid());
  EXPECT_FALSE(slot.set(nullptr));

  std::atomic<std::uint32_t> ids[4] = {};
  std::thread setsOnce([&] {
    ids[0] = kiv::platform::currentThreadId();
    EXPECT_TRUE(slot.set(&ended[0]));
  });
  std::thread setsTwice([&] {
    ids[1] = kiv::platform::currentThreadId();
    EXPECT_TRUE(slot.set(&ended[3]));
    EXPECT_TRUE(slot.set(&ended[1]));
  });
  std::thread setsNone([&] { ids[3] = kiv::platform::currentThreadId(); });
  setsOnce.join();
  setsTwice.join();
  setsNone.join();
  static std::atomic<std::uint32_t> startedId{0};
  ASSERT_TRUE(kiv::platform::startThread(
      [](void*) {
        startedId = kiv::platform::currentThreadId();
        slot.set(&ended[2]);
      },
      nullptr));
  ASSERT_TRUE(kivtest::waitUntil([] { return ended[2].calls.load() != 0; }));
  ASSERT_TRUE(kivtest::waitUntil([] { return ended[0].calls + ended[1].calls == 2; }));
  EXPECT_EQ(ended[0].calls, 1);
  EXPECT_EQ(ended[0].onThread, ids[0]);
  EXPECT_EQ(ended[1].calls, 1);
  EXPECT_EQ(ended[1].onThread, ids[1]);
  EXPECT_EQ(ended[2].calls, 1);
  EXPECT_EQ(ended[2].onThread, startedId);
  EXPECT_EQ(ended[3].calls, 0) << "a value replaced before the end is not handed over";
  EXPECT_EQ(strays, 0);
}

TEST(PlatformTest, LongThreadNamesKeepTheirLastBytesAtACharacterBoundary) {
  if (!kivtest::canSeeThreads()) {
    GTEST_SKIP() << "thread names are not visible on this system";
  }
  // Linux keeps 15 bytes of a name, the last ones, cut where a character starts, after the
  // blocking mark "BT-" if the name starts with it; Windows keeps the whole name, which then has
  // to come back unchanged through its UTF-16 description.
  const std::pair<std::string, std::string> cases[] = {
    {"short", "short"},
    {"exactly15bytes!", "exactly15bytes!"},
    {"BT-exactly15byt", "BT-exactly15byt"},
#if defined(__linux__)
    {"KIVDiagnostics::AddRecordTask", "::AddRecordTask"},
    {"BT-KIVDiagnostics::AddRecordTask", "BT-ddRecordTask"},
    {"BT-BT-KIVDiagnostics::AddRecordTask", "BT-ddRecordTask"},
    {"BT-exactly16byte", "BT-xactly16byte"},
    // The mark only counts at the front.
    {"xBT-abcdefghijklm", "T-abcdefghijklm"},
    // After the mark: cutting after the first byte of the rest would split "\xc3\xa9".
    {"BT-\xc3\xa9"
     "abcdefghijk",
     "BT-abcdefghijk"},
    // 16 bytes: cutting after the first byte would split the two-byte "\xc3\xa9".
    {"\xc3\xa9"
     "abcdefghijklmn",
     "abcdefghijklmn"},
    {"x\xc3\xa9"
     "abcdefghijklm",
     "\xc3\xa9"
     "abcdefghijklm"},
#else
    {"KIVDiagnostics::AddRecordTask", "KIVDiagnostics::AddRecordTask"},
    {"BT-KIVDiagnostics::AddRecordTask", "BT-KIVDiagnostics::AddRecordTask"},
    {"\xc3\xa9"
     "abcdefghijklmn",
     "\xc3\xa9"
     "abcdefghijklmn"},
    {"x\xc3\xa9"
     "abcdefghijklm",
     "x\xc3\xa9"
     "abcdefghijklm"},
#endif
  };
  for (const auto& entry : cases) {
    const std::string& name = entry.first;
    const std::string& expected = entry.second;
    SCOPED_TRACE(name);
    std::string seen;
    std::thread named([&] {
      kiv::platform::setCurrentThreadName(name);
      seen = kivtest::ownThreadName();
    });
    named.join();
    EXPECT_EQ(seen, expected);
  }
}

#if defined(__linux__)
extern "C" void ignoreSignal(int) {}

TEST(PlatformTest, SignalsDuringATimedWaitNeitherShortenNorStretchIt) {
  struct sigaction action {};
  action.sa_handler = &ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Semaphore semaphore;
  std::atomic<bool> waiting{false};
  std::atomic<bool> finished{false};
  bool obtained = true;
  steady_clock::duration elapsed{};
  std::thread waiter([&] {
    waiting = true;
    const auto start = steady_clock::now();
    obtained = semaphore.wait(300);
    elapsed = steady_clock::now() - start;
    finished = true;
  });
  ASSERT_TRUE(kivtest::waitUntil([&] { return waiting.load(); }));
  const pthread_t handle = waiter.native_handle();
  while (!finished) {
    pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(milliseconds(10));  // spaces the signals out over the wait
  }
  waiter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_FALSE(obtained);
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(300) + kivtest::kGenerous);
}
#elif defined(_WIN32)
// Windows interrupts a wait with asynchronous procedure calls, but only an alertable one: the
// semaphore's wait must not be, or each call queued to the thread would end it early.
std::atomic<int> apcCallsRun{0};

void CALLBACK countApcCall(ULONG_PTR) { ++apcCallsRun; }

TEST(PlatformTest, CallsQueuedToAThreadDuringATimedWaitNeitherShortenNorStretchIt) {
  Semaphore semaphore;
  std::atomic<DWORD> waiterId{0};
  std::atomic<bool> finished{false};
  bool obtained = true;
  int runDuringWait = -1;
  steady_clock::duration elapsed{};
  std::thread waiter([&] {
    const int runBefore = apcCallsRun;
    waiterId = GetCurrentThreadId();
    const auto start = steady_clock::now();
    obtained = semaphore.wait(300);
    elapsed = steady_clock::now() - start;
    runDuringWait = apcCallsRun - runBefore;
    finished = true;
    SleepEx(0, TRUE);  // alertable: the calls queued meanwhile run here
  });
  ASSERT_TRUE(kivtest::waitUntil([&] { return waiterId != 0; }));
  HANDLE thread = OpenThread(THREAD_SET_CONTEXT, FALSE, waiterId);
  ASSERT_NE(thread, nullptr) << GetLastError();
  int queued = 0;
  while (!finished) {
    queued += QueueUserAPC(&countApcCall, thread, 0) != 0 ? 1 : 0;
    std::this_thread::sleep_for(milliseconds(10));  // spaces the calls out over the wait
  }
  waiter.join();
  CloseHandle(thread);
  EXPECT_GT(queued, 0);
  EXPECT_GT(apcCallsRun, 0) << "the queued calls never reached the thread";
  EXPECT_EQ(runDuringWait, 0);
  EXPECT_FALSE(obtained);
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(300) + kivtest::kGenerous);
}
#endif

}  // namespace
