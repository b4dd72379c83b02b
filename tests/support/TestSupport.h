#ifndef KIV_TESTS_TESTSUPPORT_H
#define KIV_TESTS_TESTSUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Helpers shared by the tests (library kivtest_support): a gate on std:: primitives, polling
// with a deadline, and a look at the process's threads through the operating system
// (TestSupportProc.cpp over Linux's /proc, TestSupportWin32.cpp over the Win32 API). Built on
// the standard library and the system only, never on the classes under test. The capture of
// log lines is in LogCapture.h.
namespace kivtest {

// Deadlines are generous: Wine and a loaded two-core machine are slow.
constexpr std::chrono::milliseconds kGenerous{20000};

// A door that holds threads until opened; built on std:: primitives, never on the kiv classes.
// Its state outlives the Gate while a thread is still on its way out of pass(), since a pool
// thread may leave pass() after the test that opened the gate has ended.
class Gate {
 public:
  Gate();
  void open();
  void pass();  // blocks until open() was called
  // Blocks until open() was called (true) or timeout has passed (false).
  bool passWithin(std::chrono::milliseconds timeout);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
  };
  std::shared_ptr<State> state;
};

// Polls condition every millisecond until it holds (true) or deadline passes (false).
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = kGenerous);

// True where the process's threads can be seen: through /proc, or a Win32 thread snapshot.
bool canSeeThreads();
// The names (comm; on Windows the thread descriptions) of the threads of this process. On
// Windows the threads that start in the program's own image are left out: the main thread and
// those GoogleTest starts to clean up its per-thread data.
std::vector<std::string> threadNames();
// The number of threads of this process (those that threadNames() lists).
std::size_t threadCount();
// The number of threads of this process named name.
std::size_t threadsNamed(const std::string& name);
// The calling thread's system id and name.
std::uint32_t ownThreadId();
std::string ownThreadName();
// True once thread id of this process sleeps in the kernel (blocked, e.g. in a wait). Under
// Wine, which reports no thread states: it used no CPU time over 50 ms.
bool isSleeping(std::uint32_t threadId);
// CPU time (user + system, in clock ticks; 10 ms units on Windows) that thread id has used so
// far; -1 when it cannot be read.
long cpuTicks(std::uint32_t threadId);
// The id of one thread of this process named name, 0 when none.
std::uint32_t threadIdNamed(const std::string& name);

}  // namespace kivtest

#endif  // KIV_TESTS_TESTSUPPORT_H
