// The thread helpers of TestSupport.h over the Win32 API: the threads come from a toolhelp
// snapshot, names from GetThreadDescription, CPU time from GetThreadTimes. Wine shows the host's
// /proc under /proc/self/task, where Windows thread ids do not exist, so the /proc helpers cannot
// serve there.
#include "TestSupport.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// After windows.h, whose types they use.
#include <tlhelp32.h>
#include <winternl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {
namespace {

template <typename Function>
Function systemFunction(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  return handle == nullptr ? nullptr
                           : reinterpret_cast<Function>(
                                 reinterpret_cast<void (*)(void)>(GetProcAddress(handle, name)));
}

// True when the thread starts in the program's own image: the main thread, and the threads that
// GoogleTest starts on Windows to clean up a thread's test-local storage when it ends (one per
// thread that used SCOPED_TRACE or reported a failure, living as long as that thread). Threads of
// std::thread and of the pool start in the C runtime.
bool startsInProgramImage(std::uint32_t threadId) {
  using QueryThreadFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query =
      systemFunction<QueryThreadFunction>(L"ntdll.dll", "NtQueryInformationThread");
  constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
  const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (query == nullptr || thread == nullptr) {
    if (thread != nullptr) {
      CloseHandle(thread);
    }
    return false;
  }
  void* start = nullptr;
  const bool known =
      query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) == 0;
  CloseHandle(thread);
  const auto* address = static_cast<const unsigned char*>(start);
  return known && address >= image && address < image + nt->OptionalHeader.SizeOfImage;
}

// The ids of this process's threads, without those that start in the program's image.
std::vector<std::uint32_t> ownThreadIds() {
  std::vector<std::uint32_t> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return ids;
  }
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD process = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process && !startsInProgramImage(entry.th32ThreadID)) {
      ids.push_back(entry.th32ThreadID);
    }
  }
  CloseHandle(snapshot);
  return ids;
}

// The thread's description in UTF-8; empty when it has none or cannot be read.
std::string threadDescription(std::uint32_t threadId) {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto getDescription =
      systemFunction<GetThreadDescriptionFunction>(L"kernel32.dll", "GetThreadDescription");
  if (getDescription == nullptr) {
    return std::string();
  }
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
  if (thread == nullptr) {
    return std::string();  // the thread ended meanwhile
  }
  PWSTR wide = nullptr;
  std::string name;
  if (SUCCEEDED(getDescription(thread, &wide)) && wide != nullptr) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length > 1) {
      name.resize(static_cast<std::size_t>(length));
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, &name[0], length, nullptr, nullptr);
      name.resize(static_cast<std::size_t>(length - 1));
    }
    LocalFree(wide);
  }
  CloseHandle(thread);
  return name;
}

// 100 ns units of CPU time (user + kernel) of the thread, -1 when it cannot be read.
long long cpuTime100ns(std::uint32_t threadId) {
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
  if (thread == nullptr) {
    return -1;
  }
  FILETIME created, exited, kernel, user;
  long long total = -1;
  if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
    const auto value = [](const FILETIME& time) {
      return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                    time.dwLowDateTime);
    };
    total = value(kernel) + value(user);
  }
  CloseHandle(thread);
  return total;
}

// The thread's scheduler state from the system's process list: 1 waiting, 0 not waiting, -1 the
// system does not say (Wine reports every thread as "initialized").
int threadWaits(std::uint32_t threadId) {
  using QueryFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const auto query = systemFunction<QueryFunction>(L"ntdll.dll", "NtQuerySystemInformation");
  constexpr ULONG kSystemProcessInformation = 5;
  constexpr ULONG kWaiting = 5;
  if (query == nullptr) {
    return -1;
  }
  std::vector<unsigned char> buffer(1u << 20);
  ULONG needed = 0;
  while (query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
               &needed) != 0) {
    if (buffer.size() >= (1u << 26)) {
      return -1;
    }
    buffer.resize(buffer.size() * 2);
  }
  const unsigned char* entry = buffer.data();
  for (;;) {
    const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(entry);
    if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(process->UniqueProcessId)) ==
        GetCurrentProcessId()) {
      const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(process + 1);
      bool anyState = false;
      int found = -1;
      for (ULONG i = 0; i < process->NumberOfThreads; ++i) {
        anyState = anyState || threads[i].ThreadState != 0;
        if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(threads[i].ClientId.UniqueThread)) ==
            threadId) {
          found = threads[i].ThreadState == kWaiting ? 1 : 0;
        }
      }
      return anyState ? found : -1;
    }
    if (process->NextEntryOffset == 0) {
      return -1;
    }
    entry += process->NextEntryOffset;
  }
}

}  // namespace

bool canSeeThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return false;
  }
  CloseHandle(snapshot);
  return true;
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (std::uint32_t id : ownThreadIds()) {
    names.push_back(threadDescription(id));
  }
  return names;
}

std::size_t threadCount() { return ownThreadIds().size(); }

std::uint32_t ownThreadId() { return static_cast<std::uint32_t>(GetCurrentThreadId()); }

std::string ownThreadName() { return threadDescription(ownThreadId()); }

bool isSleeping(std::uint32_t threadId) {
  const int waits = threadWaits(threadId);
  if (waits >= 0) {
    return waits == 1;
  }
  // Wine keeps no thread states: there a thread counts as sleeping when it used no CPU time
  // over 50 ms. That is weaker than the state that Linux and Windows report: a thread that is
  // ready but got no processor for that long passes too, and a short spin below the clock's
  // resolution is not seen. The tests still fail when the thread keeps running.
  const long long before = cpuTime100ns(threadId);
  // The span over which CPU use is judged; not a synchronisation.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return before >= 0 && cpuTime100ns(threadId) == before;
}

long cpuTicks(std::uint32_t threadId) {
  const long long time = cpuTime100ns(threadId);
  return time < 0 ? -1 : static_cast<long>(time / 100000);  // 10 ms ticks, as /proc counts them
}

std::uint32_t threadIdNamed(const std::string& name) {
  for (std::uint32_t id : ownThreadIds()) {
    if (threadDescription(id) == name) {
      return id;
    }
  }
  return 0;
}

}  // namespace kivtest
