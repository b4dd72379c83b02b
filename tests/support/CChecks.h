/* Checks for the C test programs: each failed check prints its place and condition and is
   counted in `failures`; the program reports the count at its end. One copy per program. */
#ifndef KIV_TESTS_CCHECKS_H
#define KIV_TESTS_CCHECKS_H

#include <stdio.h>

static int failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

#endif /* KIV_TESTS_CCHECKS_H */
