// Windows-only tests of the Win32 platform layer: what the shared platform tests cannot see from
// the contract alone (the naming handler itself, the thread description, the semaphore's full
// range in one release).
#include "platform/PlatformWin32Test.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Platform.h"

namespace {

namespace platform = kiv::platform;
namespace win32test = kiv::platform::win32test;

constexpr std::uint32_t kNameThreadException = 0x406D1388;
constexpr std::uintptr_t kNameThreadInfoType = 0x1000;

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Looked up at run time because older Windows versions have no such export, and a direct import
// would keep the whole test program from loading there. Null means that descriptions cannot be
// read.
GetThreadDescriptionFunction lookUpGetThreadDescription() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<GetThreadDescriptionFunction>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(kernel, "GetThreadDescription")));
}

// The calling thread's description; false when the system keeps none or cannot read it.
bool readThreadDescription(std::wstring* description) {
  // A function-local static, so the lookup happens once and its initialization is thread-safe,
  // even when a started thread gets here first.
  static const GetThreadDescriptionFunction getDescription = lookUpGetThreadDescription();
  PWSTR text = nullptr;
  // The null check must come first. On either failure nothing was stored, so there is nothing to
  // free and the caller's string keeps its old value.
  if (getDescription == nullptr || !SUCCEEDED(getDescription(GetCurrentThread(), &text))) {
    return false;
  }
  *description = text;
  // The system allocated the text for the caller, who must free it, and only after the copy above.
  LocalFree(text);
  return true;
}

// Naming exceptions that got past the library's handler to one of ours.
std::atomic<std::uint32_t> namingExceptionsBehind{0};

LONG CALLBACK countAndContinueNamingException(EXCEPTION_POINTERS* exception) {
  // Anything but a naming exception goes on untouched, so a real crash during a test still reaches
  // its usual handler.
  if (exception->ExceptionRecord->ExceptionCode != kNameThreadException) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  namingExceptionsBehind.fetch_add(1);
  // Continuing here means that a naming exception the library let through shows up as a failed
  // count instead of ending the test program.
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Registers countAndContinueNamingException at the front for the length of a scope. The library
// registers its handler at the front for each naming, so this one then sits right behind it, ahead
// of the threads runtime's handler, and sees every naming exception that the library passes on.
class HandlerBehindTheLibrarys {
 public:
  HandlerBehindTheLibrarys()
      : handle(AddVectoredExceptionHandler(1, countAndContinueNamingException)) {}
  // Without removal the handler would stay registered for the whole process and go on swallowing
  // naming exceptions in later tests.
  ~HandlerBehindTheLibrarys() {
    if (handle != nullptr) {
      RemoveVectoredExceptionHandler(handle);
    }
  }
  // A copy would remove the same registration twice.
  HandlerBehindTheLibrarys(const HandlerBehindTheLibrarys&) = delete;
  HandlerBehindTheLibrarys& operator=(const HandlerBehindTheLibrarys&) = delete;
  bool registered() const { return handle != nullptr; }

 private:
  PVOID handle;
};

TEST(PlatformWin32Test, EveryNamingIsContinuedByTheLibrarysOwnHandler) {
  HandlerBehindTheLibrarys behind;
  ASSERT_TRUE(behind.registered());
  const std::string names[] = {"kiv-diagnostic", "", "PoolThread", "KIVDiagnostics::AddRecordTask",
                               "Z\xC3\xA4hler-\xCE\xA9"};
  for (const std::string& name : names) {
    SCOPED_TRACE("name \"" + name + "\"");
    // Both counters run for the whole process and earlier tests add to them, so only the
    // difference across one naming is checked.
    const std::uint32_t before = win32test::namingExceptionsContinued();
    const std::uint32_t behindBefore = namingExceptionsBehind.load();
    platform::setCurrentThreadName(name);
    // Exactly one exception is expected for every name, the empty one included.
    EXPECT_EQ(win32test::namingExceptionsContinued() - before, 1u);
    EXPECT_EQ(namingExceptionsBehind.load() - behindBefore, 0u);
  }
}

TEST(PlatformWin32Test, ThreadDescriptionKeepsTheWholeName) {
  std::wstring unused;
  // A trial read decides whether the test can run at all; after it, a failed read is a test
  // failure.
  if (!readThreadDescription(&unused)) {
    GTEST_SKIP() << "this system keeps no thread descriptions";
  }
  // The 29 characters of the second name would show a cut. In the third, the UTF-8 bytes C3 A4 and
  // CE A9 must arrive as the single characters U+00E4 and U+03A9. The empty name comes last, so it
  // has to replace a description that is already set.
  const std::pair<std::string, std::wstring> cases[] = {
      {"kiv-diagnostic", L"kiv-diagnostic"},
      {"KIVDiagnostics::AddRecordTask", L"KIVDiagnostics::AddRecordTask"},
      {"Z\xC3\xA4hler-\xCE\xA9", L"Z\u00E4hler-\u03A9"},
      {"", L""},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE("name \"" + name + "\"");
    platform::setCurrentThreadName(name);
    // A starting value that no case expects, so the empty name cannot pass on a string that was
    // never written.
    std::wstring description = L"unread";
    ASSERT_TRUE(readThreadDescription(&description));
    EXPECT_TRUE(description == expected);
  }
}

// What a thread started by the layer saw while it named itself.
struct NamedThreadReport {
  // Guards all the fields below.
  std::mutex mutex;
  std::condition_variable doneChanged;
  // The waiting side tests this flag, so a notification sent before it waits is not lost and a
  // spurious wake-up does not count.
  bool done = false;
  std::uint32_t handledByLibrary = 0;
  bool described = false;
  std::wstring description;
};

void nameItselfAndReport(void* argument) {
  // The thread owns one reference, so the report outlives whichever side finishes last.
  std::unique_ptr<std::shared_ptr<NamedThreadReport>> owned(
      static_cast<std::shared_ptr<NamedThreadReport>*>(argument));
  NamedThreadReport& report = **owned;
  // Naming and reading happen before the lock is taken; only the finished results are stored under
  // it.
  const std::uint32_t before = win32test::namingExceptionsContinued();
  platform::setCurrentThreadName("kiv-worker");
  const std::uint32_t handled = win32test::namingExceptionsContinued() - before;
  std::wstring description;
  const bool described = readThreadDescription(&description);
  // Declared after the owned reference, so it is destroyed first: the mutex is unlocked before
  // this thread lets go of the report that contains it.
  std::lock_guard<std::mutex> lock(report.mutex);
  report.handledByLibrary = handled;
  report.described = described;
  report.description = description;
  report.done = true;
  report.doneChanged.notify_all();
}

TEST(PlatformWin32Test, AThreadStartedByTheLayerNamesItselfUnderTheLibrarysHandler) {
  HandlerBehindTheLibrarys behind;
  ASSERT_TRUE(behind.registered());
  const std::uint32_t behindBefore = namingExceptionsBehind.load();
  auto report = std::make_shared<NamedThreadReport>();
  // A heap copy of the shared pointer carries one reference through the void pointer. The thread
  // takes ownership if it starts; otherwise it is deleted here.
  auto* argument = new std::shared_ptr<NamedThreadReport>(report);
  if (!platform::startThread(nameItselfAndReport, argument)) {
    delete argument;
    FAIL() << "the thread did not start";
  }
  std::unique_lock<std::mutex> lock(report->mutex);
  // If this times out, the test returns while the thread may still be running, and the thread's
  // own reference keeps the report valid.
  ASSERT_TRUE(report->doneChanged.wait_for(lock, std::chrono::seconds(60),
                                           [&report] { return report->done; }));
  EXPECT_EQ(report->handledByLibrary, 1u);
  EXPECT_EQ(namingExceptionsBehind.load() - behindBefore, 0u);
  // Systems without thread descriptions still have the exception counts checked.
  if (report->described) {
    EXPECT_TRUE(report->description == L"kiv-worker");
  }
}

TEST(PlatformWin32Test, HandlerLeavesEveryOtherExceptionToTheNextHandler) {
  const std::uintptr_t thisThread = GetCurrentThreadId();
  const std::uintptr_t someName = reinterpret_cast<std::uintptr_t>("kiv-diagnostic");
  struct Case {
    const char* what;
    std::uint32_t code;
    std::uintptr_t arguments[4];
    std::uint32_t argumentCount;
  };
  // The records are handed to the handler directly and nothing is raised. The third is a
  // well-formed naming record, refused because no naming is in progress on this thread. The last
  // three each change one more thing: the thread id, the count (3 instead of 4) or the type
  // (0x1001 instead of 0x1000).
  const Case cases[] = {
      {"an access violation", 0xC0000005u, {0, 0, 0, 0}, 2},
      {"a C++ exception's code", 0xE06D7363u, {0x19930520u, 0, 0, 0}, 3},
      {"a naming exception this thread is not raising",
       kNameThreadException,
       {kNameThreadInfoType, someName, thisThread, 0},
       4},
      {"a naming exception for another thread",
       kNameThreadException,
       {kNameThreadInfoType, someName, thisThread + 1, 0},
       4},
      {"a naming exception with three arguments",
       kNameThreadException,
       {kNameThreadInfoType, someName, thisThread, 0},
       3},
      {"a naming exception of another type",
       kNameThreadException,
       {0x1001, someName, thisThread, 0},
       4},
  };
  const std::uint32_t before = win32test::namingExceptionsContinued();
  for (const Case& exception : cases) {
    SCOPED_TRACE(exception.what);
    EXPECT_FALSE(win32test::namingHandlerContinues(exception.code, exception.arguments,
                                                   exception.argumentCount));
  }
  // Refused exceptions must not be counted as continued either.
  EXPECT_EQ(win32test::namingExceptionsContinued(), before);
}

TEST(PlatformWin32Test, SemaphoreTakesItsWholeMaximumInOneRelease) {
  platform::Semaphore semaphore;
  ASSERT_TRUE(semaphore.valid());
  // One above the maximum is refused as a whole, not cut down to what would fit.
  EXPECT_FALSE(semaphore.release(platform::Semaphore::kSemaphoreMax + 1u));
  EXPECT_FALSE(semaphore.wait(0));  // the refused release added nothing
  EXPECT_TRUE(semaphore.release(platform::Semaphore::kSemaphoreMax));
  // The count is now at its maximum, so even one more is refused. The wait below takes one, which
  // makes room for exactly one release, and the last release is refused again.
  EXPECT_FALSE(semaphore.release(1));
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_TRUE(semaphore.release(1));
  EXPECT_FALSE(semaphore.release(1));
}

}  // namespace
