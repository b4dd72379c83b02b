#ifndef KIVDIAGNOSTICS_TESTS_HOSTSUPPORT_H
#define KIVDIAGNOSTICS_TESTS_HOSTSUPPORT_H

/* What the host tests need beyond the library's interfaces, callable from C99 and C++. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* From now on an allocation of at least bytes fails, in the library as in the host, until
   kivtest_allow_allocations. On Linux the test program's own operator new refuses it; on Windows,
   where a program's operator new does not reach into a DLL, the C runtime's malloc, calloc and
   realloc refuse it in the program and the DLLs it ships. Returns 0 when that could not be
   arranged. Call it from one thread, with no other allocation of that size under way. */
int kivtest_fail_allocations_of(size_t bytes);
void kivtest_allow_allocations(void);

/* The page from the C++ interface (DiagnosticsWrapper::GetDiagnosticsHTML), as a malloc'd copy
   with a NUL after its *size bytes; null when the call threw. */
char* kivtest_cxx_page(size_t* size);

#ifdef __cplusplus
}
#endif

#endif /* KIVDIAGNOSTICS_TESTS_HOSTSUPPORT_H */
