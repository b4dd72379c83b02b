#include "platform/Platform.h"
#include "platform/PlatformWin32Test.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <new>

// The platform layer over the Win32 API: critical sections, kernel semaphores, threads of the C
// runtime, and the two ways of naming a thread (the debugger notification and the thread
// description).
namespace kiv {
namespace platform {

static_assert(Semaphore::kInfinite == INFINITE, "kInfinite must be the system's INFINITE");
static_assert(Semaphore::kSemaphoreMax <= static_cast<std::uint32_t>(LONG_MAX),
              "the semaphore's maximum must fit the system's LONG count");

struct CriticalSection::Native {
  CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : native(new Native) {
  // Cannot fail since Windows Vista: the section's event is created on first contention.
  InitializeCriticalSection(&native->section);
}

CriticalSection::~CriticalSection() {
  DeleteCriticalSection(&native->section);
  delete native;
}

void CriticalSection::lock() { EnterCriticalSection(&native->section); }

void CriticalSection::unlock() { LeaveCriticalSection(&native->section); }

struct Semaphore::Native {
  HANDLE handle;
};

Semaphore::Semaphore() : native(nullptr) {
  HANDLE handle = CreateSemaphoreW(nullptr, 0, static_cast<LONG>(kSemaphoreMax), nullptr);
  if (handle == nullptr) {
    return;
  }
  native = new (std::nothrow) Native{handle};
  if (native == nullptr) {
    CloseHandle(handle);
  }
}

Semaphore::~Semaphore() {
  if (native != nullptr) {
    CloseHandle(native->handle);
    delete native;
  }
}

bool Semaphore::valid() const {
  DWORD flags = 0;
  return native != nullptr && GetHandleInformation(native->handle, &flags) != 0;
}

bool Semaphore::release(std::uint32_t count) {
  if (native == nullptr) {
    return false;
  }
  if (count == 0) {
    return true;  // nothing to add; ReleaseSemaphore would reject a count of 0
  }
  if (count > kSemaphoreMax) {
    return false;
  }
  // The system adds nothing and fails when the count would pass the maximum.
  return ReleaseSemaphore(native->handle, static_cast<LONG>(count), nullptr) != 0;
}

bool Semaphore::wait(std::uint32_t timeoutMs) {
  if (native == nullptr) {
    return false;
  }
  // The time-out runs on the system's interrupt time, which changes of the wall clock leave alone.
  return WaitForSingleObject(native->handle, timeoutMs) == WAIT_OBJECT_0;
}

bool startThread(void (*entry)(void*), void* argument) {
  // Stack size 0: the size the program's header asks for. The handle belongs to the runtime,
  // which closes it when the thread ends, so it is not kept.
  return _beginthread(entry, 0, argument) != static_cast<std::uintptr_t>(-1);
}

namespace {

// The exception a debugger takes as "name this thread", and the type of its argument block.
constexpr DWORD kNameThreadException = 0x406D1388;
constexpr ULONG_PTR kNameThreadInfoType = 0x1000;
constexpr DWORD kNameThreadArgumentCount = 4;

// The name that this thread raises the naming exception for; null outside that call. The handler
// compares it with the exception's name argument, so it continues only our own exception.
thread_local const char* pendingName = nullptr;

std::atomic<std::uint32_t> namingExceptionsContinuedCount{0};

bool isOwnNamingException(const EXCEPTION_RECORD& record) {
  // The cheap checks first: only a naming exception raised on this thread reads the thread-local
  // name, so no other exception makes the handler allocate its thread-local storage.
  return record.ExceptionCode == kNameThreadException &&
         record.NumberParameters == kNameThreadArgumentCount &&
         record.ExceptionInformation[0] == kNameThreadInfoType &&
         record.ExceptionInformation[2] == GetCurrentThreadId() && pendingName != nullptr &&
         record.ExceptionInformation[1] == reinterpret_cast<ULONG_PTR>(pendingName);
}

LONG CALLBACK continueOwnNamingException(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord == nullptr || !isOwnNamingException(*exception->ExceptionRecord)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  namingExceptionsContinuedCount.fetch_add(1, std::memory_order_relaxed);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Tells an attached debugger the thread's name. GCC has no __try/__except, so the exception is
// taken by a vectored handler of our own, registered first for the length of the call: nothing
// stays registered that could outlive the module. Without a debugger nothing else happens.
void raiseNamingException(const char* name) {
  PVOID handler = AddVectoredExceptionHandler(1, continueOwnNamingException);
  if (handler == nullptr) {
    return;  // without our handler the exception could end the process
  }
  pendingName = name;
  const ULONG_PTR arguments[kNameThreadArgumentCount] = {
      kNameThreadInfoType, reinterpret_cast<ULONG_PTR>(name), GetCurrentThreadId(), 0};
  RaiseException(kNameThreadException, 0, kNameThreadArgumentCount, arguments);
  pendingName = nullptr;
  RemoveVectoredExceptionHandler(handler);
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists since Windows 10 1607; older systems only see the debugger
// notification.
SetThreadDescriptionFunction lookUpSetThreadDescription() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) {
    return nullptr;
  }
  // Through void (*)(void), the generic function type, as GetProcAddress cannot know the real one.
  return reinterpret_cast<SetThreadDescriptionFunction>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(kernel, "SetThreadDescription")));
}

// Sets the thread description, which system tools and debuggers that attach later show. False
// when the system has no thread descriptions or refused this one.
bool setThreadDescription(const std::string& name) {
  static const SetThreadDescriptionFunction setDescription = lookUpSetThreadDescription();
  if (setDescription == nullptr || name.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  const int nameLength = static_cast<int>(name.size());
  std::wstring wide;
  if (nameLength > 0) {
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, name.data(), nameLength, nullptr, 0);
    if (wideLength <= 0) {
      return false;
    }
    try {
      wide.resize(static_cast<std::size_t>(wideLength));
    } catch (const std::bad_alloc&) {
      return false;  // naming is a courtesy to debuggers; it never fails the caller
    }
    MultiByteToWideChar(CP_UTF8, 0, name.data(), nameLength, &wide[0], wideLength);
  }
  return SUCCEEDED(setDescription(GetCurrentThread(), wide.c_str()));
}

}  // namespace

void setCurrentThreadName(const std::string& name) {
  raiseNamingException(name.c_str());
  // A refused description leaves the debugger's name, which is all older systems have.
  static_cast<void>(setThreadDescription(name));
}

std::uint32_t currentThreadId() { return GetCurrentThreadId(); }

void yieldProcessor() { SwitchToThread(); }

// Windows threads cannot be cancelled: TerminateThread ends a thread without any unwinding, and
// nothing can act on it or defer it.
void disableCancellation() {}
void enableCancellation() {}
void actOnPendingCancellation() {}

namespace win32test {

std::uint32_t namingExceptionsContinued() {
  return namingExceptionsContinuedCount.load(std::memory_order_relaxed);
}

bool namingHandlerContinues(std::uint32_t code, const std::uintptr_t* arguments,
                            std::uint32_t argumentCount) {
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = code;
  record.NumberParameters = argumentCount < EXCEPTION_MAXIMUM_PARAMETERS
                                ? argumentCount
                                : static_cast<DWORD>(EXCEPTION_MAXIMUM_PARAMETERS);
  for (DWORD i = 0; i < record.NumberParameters; ++i) {
    record.ExceptionInformation[i] = arguments[i];
  }
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  return continueOwnNamingException(&pointers) == EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace win32test

}  // namespace platform

namespace {

// What a thread's fiber-local value holds: the slot's function with the thread's value, as the
// system hands its callback only the value.
struct ThreadEndEntry {
  void (*atEnd)(void*);
  void* value;
};

void NTAPI RunAtThreadEnd(void* stored) {
  auto* entry = static_cast<ThreadEndEntry*>(stored);
  const ThreadEndEntry copy = *entry;
  delete entry;
  copy.atEnd(copy.value);
}

}  // namespace

struct ThreadEndSlot::Native {
  DWORD index;
  void (*atEnd)(void*);
};

// A fiber-local slot: its callback runs on a thread that ends with a value in it (a thread
// without fibers has one fiber, so the value is the thread's).
ThreadEndSlot::ThreadEndSlot(void (*atEnd)(void*)) : native(nullptr) {
  const DWORD index = FlsAlloc(&RunAtThreadEnd);
  if (index == FLS_OUT_OF_INDEXES) return;
  native = new (std::nothrow) Native{index, atEnd};
  if (native == nullptr) FlsFree(index);
}

ThreadEndSlot::~ThreadEndSlot() {
  if (native != nullptr) {
    FlsFree(native->index);  // runs the callback for every thread's value still set
    delete native;
  }
}

bool ThreadEndSlot::valid() const { return native != nullptr; }

bool ThreadEndSlot::set(void* value) {
  if (native == nullptr || value == nullptr) return false;
  if (auto* held = static_cast<ThreadEndEntry*>(FlsGetValue(native->index))) {
    held->value = value;  // the thread's entry, set before
    return true;
  }
  auto* entry = new (std::nothrow) ThreadEndEntry{native->atEnd, value};
  if (entry == nullptr) return false;
  if (FlsSetValue(native->index, entry) == 0) {
    delete entry;
    return false;
  }
  return true;
}

}  // namespace kiv
