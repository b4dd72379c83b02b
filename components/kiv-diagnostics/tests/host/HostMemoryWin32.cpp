// Allocation failure on Windows, as the C runtime reports it to a host short of memory: malloc,
// calloc and realloc return null for large blocks. A program's operator new does not reach into
// a DLL, and exhausting the address space works only where it is small (a 64-bit process has
// terabytes, whose reservation alone overwhelms Wine), so the program puts a function of its own
// in the import tables of the modules it ships: itself, the library, the logging library and the
// C++ runtime, whose operator new calls malloc. Smaller blocks pass through to the C runtime.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HostSupport.h"

namespace {

// Requests of this many bytes or more fail; 0: none fails.
std::atomic<size_t> failFrom{0};

using MallocFunction = void* (*)(size_t);
using CallocFunction = void* (*)(size_t, size_t);
using ReallocFunction = void* (*)(void*, size_t);
MallocFunction runtimeMalloc = nullptr;
CallocFunction runtimeCalloc = nullptr;
ReallocFunction runtimeRealloc = nullptr;

bool Refused(size_t bytes) {
  const size_t limit = failFrom.load(std::memory_order_relaxed);
  if (limit == 0 || bytes < limit) return false;
  errno = ENOMEM;
  return true;
}

void* FailingMalloc(size_t bytes) { return Refused(bytes) ? nullptr : runtimeMalloc(bytes); }

void* FailingCalloc(size_t count, size_t size) {
  const bool overflows = size != 0 && count > SIZE_MAX / size;
  return !overflows && Refused(count * size) ? nullptr : runtimeCalloc(count, size);
}

void* FailingRealloc(void* memory, size_t bytes) {
  return Refused(bytes) ? nullptr : runtimeRealloc(memory, bytes);
}

// Points module's imports of msvcrt.dll's malloc, calloc and realloc at the functions above.
// Returns the number of entries it changed.
int RedirectImports(HMODULE module) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return 0;
  const struct {
    const char* name;
    void* replacement;
  } redirections[] = {{"malloc", reinterpret_cast<void*>(&FailingMalloc)},
                      {"calloc", reinterpret_cast<void*>(&FailingCalloc)},
                      {"realloc", reinterpret_cast<void*>(&FailingRealloc)}};
  int changed = 0;
  for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       dll->Name != 0; ++dll) {
    if (_stricmp(reinterpret_cast<const char*>(base + dll->Name), "msvcrt.dll") != 0) continue;
    // The names stay in the original thunks; the loader wrote the addresses over the others.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      for (const auto& redirection : redirections) {
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), redirection.name) != 0) {
          continue;
        }
        // The import table may lie in a read-only section.
        DWORD protection = 0;
        if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                            &protection)) {
          continue;
        }
        slots->u1.Function = reinterpret_cast<ULONG_PTR>(redirection.replacement);
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
        ++changed;
      }
    }
  }
  return changed;
}

// Redirects the imports once; true when the C runtime's functions were found.
bool Redirected() {
  static const bool redirected = [] {
    HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    if (runtime == nullptr) return false;
    runtimeMalloc = reinterpret_cast<MallocFunction>(
        reinterpret_cast<void*>(GetProcAddress(runtime, "malloc")));
    runtimeCalloc = reinterpret_cast<CallocFunction>(
        reinterpret_cast<void*>(GetProcAddress(runtime, "calloc")));
    runtimeRealloc = reinterpret_cast<ReallocFunction>(
        reinterpret_cast<void*>(GetProcAddress(runtime, "realloc")));
    if (runtimeMalloc == nullptr || runtimeCalloc == nullptr || runtimeRealloc == nullptr) {
      return false;
    }
    const char* const modules[] = {nullptr, "kivdiagnostics.dll", "kivlogger.dll",
                                   "libstdc++-6.dll"};
    for (const char* name : modules) {
      HMODULE module = GetModuleHandleA(name);
      if (module != nullptr) RedirectImports(module);
    }
    return true;
  }();
  return redirected;
}

}  // namespace

extern "C" int kivtest_fail_allocations_of(size_t bytes) {
  if (bytes == 0 || !Redirected()) return 0;
  failFrom.store(bytes, std::memory_order_relaxed);
  // The proof that it worked: the host itself can no longer get such a block.
  // (Volatile: the compiler may otherwise drop an allocation that is only freed.)
  void* volatile probe = std::malloc(bytes);
  if (probe != nullptr) {
    std::free(probe);
    kivtest_allow_allocations();
    return 0;
  }
  return 1;
}

extern "C" void kivtest_allow_allocations(void) { failFrom.store(0, std::memory_order_relaxed); }
