// The loader's entry point of kivdiagnostics.dll. The library needs no notification when threads
// start or end, so it switches them off when the process loads it, and it reports success for
// every notification. Unloading needs nothing here either: the library pins itself when it
// starts its first engine (DiagnosticsWrapper.cpp), so FreeLibrary leaves it loaded from then on,
// and its constants are constant-initialised, with nothing to destroy at exit.
//
// The system leaves the notifications on for a module with static thread-local storage; a
// statically linked threads runtime (KIV_WIN32_STATIC_RUNTIME) relies on that, so the call is
// only a hint.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  static_cast<void>(reserved);
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}
