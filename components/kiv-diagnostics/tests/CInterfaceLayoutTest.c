/* The C interface's types as a host's compiler lays them out, against a table with one column
   per target that the library is built for. A host built by another compiler (MSVC, a
   language's foreign-function layer) relies on exactly these sizes and offsets, so a change of
   one is a change of the binary interface: the build fails on it (a static assertion per row),
   and the program prints the table. Compiled as C11 and, by CInterfaceLayoutTest.cpp, as C++.
   A target without a column is reported and skipped (exit status 77). */
#include <stddef.h>
#include <stdio.h>

#include "kivdiagnostics/kivdiagnostics.h"

/* ROW(what, i686 Windows, x86-64 Windows, x86-64 Linux): i686 has 4-byte pointers and size_t
   aligned to 4; both x86-64 targets 8-byte ones aligned to 8, so the texts of a record start
   after 4 bytes of padding. */
/* clang-format off */
#define KIV_LAYOUT_TABLE(ROW)                                  \
  ROW(sizeof(kivdiagnostics_status),              4,   4,   4) \
  ROW(sizeof(kivdiagnostics_visitor),             4,   8,   8) \
  ROW(sizeof(kivdiagnostics_text),                8,  16,  16) \
  ROW(KIV_ALIGNOF(kivdiagnostics_text),           4,   8,   8) \
  ROW(offsetof(kivdiagnostics_text, data),        0,   0,   0) \
  ROW(offsetof(kivdiagnostics_text, size),        4,   8,   8) \
  ROW(sizeof(kivdiagnostics_record),             44,  80,  80) \
  ROW(KIV_ALIGNOF(kivdiagnostics_record),         4,   8,   8) \
  ROW(offsetof(kivdiagnostics_record, type),      0,   0,   0) \
  ROW(offsetof(kivdiagnostics_record, section),   4,   4,   4) \
  ROW(offsetof(kivdiagnostics_record, format),    8,   8,   8) \
  ROW(offsetof(kivdiagnostics_record, name),     12,  16,  16) \
  ROW(offsetof(kivdiagnostics_record, value),    20,  32,  32) \
  ROW(offsetof(kivdiagnostics_record, task),     28,  48,  48) \
  ROW(offsetof(kivdiagnostics_record, cred),     36,  64,  64)
/* clang-format on */

#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
#define KIV_TARGET "x86-64 Windows"
#define KIV_COLUMN(i686_windows, x86_64_windows, x86_64_linux) (x86_64_windows)
#elif defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define KIV_TARGET "i686 Windows"
#define KIV_COLUMN(i686_windows, x86_64_windows, x86_64_linux) (i686_windows)
#elif defined(__linux__) && defined(__x86_64__) && defined(__LP64__)
#define KIV_TARGET "x86-64 Linux"
#define KIV_COLUMN(i686_windows, x86_64_windows, x86_64_linux) (x86_64_linux)
#endif

#ifdef __cplusplus
#define KIV_LANGUAGE "C++"
#define KIV_ALIGNOF(type) alignof(type)
#define KIV_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define KIV_LANGUAGE "C"
#define KIV_ALIGNOF(type) _Alignof(type)
#define KIV_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#ifdef KIV_TARGET
#define KIV_ASSERT_ROW(what, i686_windows, x86_64_windows, x86_64_linux)              \
  KIV_STATIC_ASSERT((what) == KIV_COLUMN(i686_windows, x86_64_windows, x86_64_linux), \
                    #what " differs from the table's column for " KIV_TARGET);
KIV_LAYOUT_TABLE(KIV_ASSERT_ROW)
#endif

int main(void) {
#ifdef KIV_TARGET
  int failures = 0;
  printf("layout of the C interface for %s, compiled as %s:\n", KIV_TARGET, KIV_LANGUAGE);
#define KIV_PRINT_ROW(what, i686_windows, x86_64_windows, x86_64_linux)             \
  {                                                                                 \
    const size_t expected = KIV_COLUMN(i686_windows, x86_64_windows, x86_64_linux); \
    printf("  %-42s %3u%s\n", #what, (unsigned)(what),                              \
           (what) == expected ? "" : " differs from the table");                    \
    failures += (what) != expected;                                                 \
  }
  KIV_LAYOUT_TABLE(KIV_PRINT_ROW)
  return failures == 0 ? 0 : 1;
#else
  printf("no layout table for this target: skipped\n");
  return 77;
#endif
}
