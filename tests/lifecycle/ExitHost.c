/* A host that exits while it is still using the library: main returns while its threads call
   every function of the C interface and the logging library, and a handler that the host
   registered with atexit before it loaded the library reads a page after the library's own exit
   work has run. Nothing the library uses may be destroyed by then: the page read at exit must be
   whole, and no call may touch freed memory (a sanitizer build reports one).

   Usage: ExitHost PATH-OF-THE-LIBRARY. Prints "page read at exit" and exits with 0 when the page
   was whole; exits with 3 when it was not. */
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kivdiagnostics/kivdiagnostics.h"

typedef kivdiagnostics_status (*InitialiseFn)(void);
typedef kivdiagnostics_status (*AddRecordFn)(const kivdiagnostics_record*);
typedef kivdiagnostics_status (*GetHtmlFn)(int, char**, size_t*);
typedef kivdiagnostics_status (*GetDataFn)(kivdiagnostics_visitor, void*, int*);
typedef kivdiagnostics_status (*ResetFn)(void);
typedef kivdiagnostics_status (*WaitFn)(unsigned int);
typedef void (*FreeFn)(void*);
typedef const char* (*VersionFn)(void);
typedef void* (*GetLoggerFn)(const char*);
typedef void (*LogFn)(void*, int, const char*, int, const char*, const char*, ...);

static struct {
  InitialiseFn initialise;
  AddRecordFn addRecord;
  GetHtmlFn getHtml;
  GetDataFn getData;
  ResetFn reset;
  WaitFn wait;
  FreeFn release;
  VersionFn version;
  GetLoggerFn getLogger;
  LogFn log;
} api;

enum { kThreads = 6 };
static int started = 0; /* threads that have made their first round of calls */
/* Set when the exit handler starts: from then on the threads go on calling everything but
   AddRecord and the wait (which queues too), so that the queue the handler waits behind stops
   growing. Under a sanitizer on a loaded machine six threads adding without pause could keep
   the worker behind for longer than the handler waits. */
static int exiting = 0;

/* The page's frame and the style sheet's first and last words: a page built from freed memory
   loses one of them. */
static const char* const kFrame[] = {"<!DOCTYPE html>", "body {font-family: Segoe UI;",
                                     "font-size: 10pt; } \t</style>", "</html>"};

static void Fail(const char* what) {
  fprintf(stderr, "ExitHost: %s\n", what);
  _exit(3);
}

static void AddAtExit(const char* name) {
  kivdiagnostics_record record;
  memset(&record, 0, sizeof record);
  record.section = 3;
  record.name.data = name;
  record.name.size = strlen(name);
  record.value.data = "late";
  record.value.size = 4;
  if (api.addRecord(&record) != KIVDIAGNOSTICS_OK) Fail("add_record at exit failed");
}

/* Two records of one section, so that the page has an even and an odd row, then the page. The
   host's threads are still calling, Reset among them, so a try whose page lost the two records
   to a Reset is made again. */
static void ReadPageAtExit(void) {
  int attempt;
  __atomic_store_n(&exiting, 1, __ATOMIC_RELEASE);
  for (attempt = 0; attempt < 1000; ++attempt) {
    char* page = NULL;
    size_t size = 0, i;
    AddAtExit("at-exit-1");
    AddAtExit("at-exit-2");
    if (api.wait(60000) != KIVDIAGNOSTICS_OK) Fail("the worker did not serve at exit");
    if (api.getHtml(0, &page, &size) != KIVDIAGNOSTICS_OK || page == NULL) Fail("no page");
    if (strstr(page, "at-exit-1") == NULL || strstr(page, "at-exit-2") == NULL) {
      api.release(page);
      continue;
    }
    for (i = 0; i < sizeof kFrame / sizeof kFrame[0]; ++i) {
      if (strstr(page, kFrame[i]) == NULL) {
        fprintf(stderr, "ExitHost: the page read at exit lacks \"%s\"\n", kFrame[i]);
        _exit(3);
      }
    }
    if (strstr(page, "#e5eeff;") == NULL || strstr(page, "#ffffff;") == NULL) {
      Fail("the page read at exit lacks a row colour");
    }
    api.release(page);
    printf("page read at exit\n");
    fflush(stdout);
    return;
  }
  Fail("every page read at exit had lost its records to a Reset");
}

static int Visit(void* context, const kivdiagnostics_record* record) {
  (void)context;
  return record->name.size == 0;
}

static void* CallEverything(void* argument) {
  const long id = (long)argument;
  void* logger = api.getLogger("exit-host");
  char name[32];
  unsigned long round;
  for (round = 0;; ++round) {
    kivdiagnostics_record record;
    char* page = NULL;
    size_t size = 0;
    int hasData = 0;
    sprintf(name, "thread-%ld-%lu", id, round % 32);
    memset(&record, 0, sizeof record);
    record.type = (int)(round % 3);
    record.section = (int)((unsigned long)id + round) % 12;
    record.format = (unsigned int)(round % 8);
    record.name.data = name;
    record.name.size = strlen(name);
    record.value.data = "a;b;https://example.com/x";
    record.value.size = 25;
    if (!__atomic_load_n(&exiting, __ATOMIC_ACQUIRE)) {
      api.addRecord(&record);
      api.wait(0);
    }
    if (api.getHtml(0, &page, &size) == KIVDIAGNOSTICS_OK) api.release(page);
    api.getData(&Visit, NULL, &hasData);
    if (round % 64 == 63) api.reset();
    if (api.version() == NULL) Fail("no version");
    api.log(logger, 6, __FILE__, __LINE__, "CallEverything", "round %lu", round);
    if (round == 0) __atomic_add_fetch(&started, 1, __ATOMIC_RELEASE);
  }
  return NULL;
}

#define BIND(field, library, name)                                  \
  do {                                                              \
    void* address = dlsym(library, name);                           \
    if (address == NULL) Fail("missing symbol " name);              \
    memcpy(&api.field, &address, sizeof api.field);                 \
  } while (0)

int main(int argc, char** argv) {
  void* library;
  long t;
  if (argc < 2) {
    fputs("usage: ExitHost PATH-OF-THE-LIBRARY\n", stderr);
    return 2;
  }
  /* Before the library is loaded: this handler runs after everything the library registers. */
  atexit(&ReadPageAtExit);
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) Fail(dlerror());
  BIND(initialise, library, "kivdiagnostics_initialise");
  BIND(addRecord, library, "kivdiagnostics_add_record");
  BIND(getHtml, library, "kivdiagnostics_get_html");
  BIND(getData, library, "kivdiagnostics_get_data");
  BIND(reset, library, "kivdiagnostics_reset");
  BIND(wait, library, "kivdiagnostics_wait_for_pending_records");
  BIND(release, library, "kivdiagnostics_free");
  BIND(version, library, "kivdiagnostics_version");
  BIND(getLogger, library, "KIVLog_getKIVLogger");
  BIND(log, library, "KIVLog");
  if (api.initialise() != KIVDIAGNOSTICS_OK) Fail("initialise failed");
  for (t = 0; t < kThreads; ++t) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, &CallEverything, (void*)t) != 0) Fail("no thread");
    pthread_detach(thread);
  }
  /* Every thread is calling before main returns. */
  while (__atomic_load_n(&started, __ATOMIC_ACQUIRE) < kThreads) sched_yield();
  return 0;
}
