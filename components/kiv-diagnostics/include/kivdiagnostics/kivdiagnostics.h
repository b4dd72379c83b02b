#ifndef KIVDIAGNOSTICS_KIVDIAGNOSTICS_H
#define KIVDIAGNOSTICS_KIVDIAGNOSTICS_H

/* The C interface of the diagnostics library, for hosts built with another compiler (on Windows
   one whose C++ library differs from the library's own) and for other languages. It uses plain C
   types only and compiles as C99 and as C++. Every function does what its DiagnosticsWrapper
   counterpart does and returns a status instead of letting an exception out; the functions may
   be called from any thread once kivdiagnostics_initialise has returned. On 32-bit Windows they
   use the C calling convention (cdecl); 64-bit Windows has only the one of x64.

   Once loaded the library stays loaded for the rest of the process: dlclose or FreeLibrary
   returns normally, and a later load finds the same library, still initialised. */

#include <stddef.h>

#include "kivdiagnostics/Export.h"
#include "kivdiagnostics/Version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kivdiagnostics_status {
  KIVDIAGNOSTICS_OK = 0,
  KIVDIAGNOSTICS_NO_MEMORY = 1,        /* an allocation failed inside the call */
  KIVDIAGNOSTICS_SYSTEM_ERROR = 2,     /* a lock or another system call failed */
  KIVDIAGNOSTICS_INVALID_ARGUMENT = 3, /* a null pointer where the call needs one */
  KIVDIAGNOSTICS_TIMED_OUT = 4,
  KIVDIAGNOSTICS_FAILED = 5 /* any other failure */
} kivdiagnostics_status;

/* A byte string: size bytes from data, no terminating NUL needed. */
typedef struct kivdiagnostics_text {
  const char* data; /* may hold any bytes, NUL included; may be null when size is 0 */
  size_t size;
} kivdiagnostics_text;

typedef struct kivdiagnostics_record {
  int type;            /* RecordType: 0 Info, 1 Warning, 2 Error */
  int section;         /* SectionID: 0 to 11 */
  unsigned int format; /* ValueFormat bits: 1 List, 2 Link, 4 Form */
  kivdiagnostics_text name, value, task, cred;
} kivdiagnostics_record;

/* Return non-zero to stop the walk. The texts are valid during the call only. */
typedef int (*kivdiagnostics_visitor)(void* context, const kivdiagnostics_record* record);

/* Starts the worker and creates the empty store; later calls do nothing. */
KIVDIAG_API kivdiagnostics_status kivdiagnostics_initialise(void);

/* Copies the record's texts and queues it for the worker without waiting for the store. A record
   with a section outside 0 to 11, an empty name or an empty value is dropped there, as in C++.
   INVALID_ARGUMENT when record is null or one of its texts is null with a non-zero size. */
KIVDIAG_API kivdiagnostics_status kivdiagnostics_add_record(const kivdiagnostics_record* record);

/* Sets *page to a copy of the page, allocated by the library and followed by one NUL byte that
   *size does not count; release it with kivdiagnostics_free. An empty page (before
   kivdiagnostics_initialise) is a valid pointer with size 0. On failure *page is null and *size
   is 0. diagnostics_type is not read. */
KIVDIAG_API kivdiagnostics_status kivdiagnostics_get_html(int diagnostics_type, char** page,
                                                          size_t* size);

/* Sets *has_data to 0 where GetDiagnosticsData returns an empty vector (before initialise, and
   once a page was built with nothing stored since); visit is then not called. Otherwise sets it
   to 1 and calls visit once for every stored record, sections in SectionID order and, within a
   section, in byte order of the names, until visit returns non-zero. name is the record's key
   and the other texts are as stored (escaped and rendered). */
KIVDIAG_API kivdiagnostics_status kivdiagnostics_get_data(kivdiagnostics_visitor visit,
                                                          void* context, int* has_data);

/* Empties the store on the caller's thread; records still queued are stored after it. */
KIVDIAG_API kivdiagnostics_status kivdiagnostics_reset(void);

/* Waits until every record queued before the call has been handled by the worker; TIMED_OUT
   when timeout_ms passed first. OK at once before kivdiagnostics_initialise. */
KIVDIAG_API kivdiagnostics_status kivdiagnostics_wait_for_pending_records(unsigned int timeout_ms);

/* Releases memory that the library handed out (a page). Null does nothing. */
KIVDIAG_API void kivdiagnostics_free(void* memory);

/* The version of the library as it was built, "MAJOR.MINOR.PATCH": the loaded library's, which
   may differ from KIVDIAGNOSTICS_VERSION_STRING of the headers a host was built with. Static
   storage, never null; callable from any thread at any time, also before
   kivdiagnostics_initialise. */
KIVDIAG_API const char* kivdiagnostics_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVDIAGNOSTICS_KIVDIAGNOSTICS_H */
