/* The C interface from a C99 host: every function, its statuses and its bad arguments, texts
   with NUL bytes, the walk over the data, and a real allocation failure. The program runs in a
   process of its own (the engine is process-wide) and prints one line per failed check; it exits
   with 0 when every check held. Its logging library throws for the names "throw:..." (see
   ThrowingLogger.cpp). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HostSupport.h"
#include "CChecks.h"
#include "kivdiagnostics/kivdiagnostics.h"


#define CHECK_STATUS(call, expected)                                                          \
  do {                                                                                        \
    const kivdiagnostics_status got = (call);                                                 \
    if (got != (expected)) {                                                                  \
      fprintf(stderr, "%s:%d: %s returned %d, expected %d (%s)\n", __FILE__, __LINE__, #call, \
              (int)got, (int)(expected), #expected);                                          \
      ++failures;                                                                             \
    }                                                                                         \
  } while (0)

enum { kGenerousMs = 60000, kMaxSeen = 64 };

static kivdiagnostics_text Text(const char* data, size_t size) {
  kivdiagnostics_text text;
  text.data = data;
  text.size = size;
  return text;
}

/* A text of a NUL-terminated string. */
static kivdiagnostics_text Str(const char* data) { return Text(data, strlen(data)); }

static kivdiagnostics_record Record(int type, int section, unsigned int format,
                                    kivdiagnostics_text name, kivdiagnostics_text value) {
  kivdiagnostics_record record;
  record.type = type;
  record.section = section;
  record.format = format;
  record.name = name;
  record.value = value;
  record.task = Text(NULL, 0);
  record.cred = Text(NULL, 0);
  return record;
}

static int TextIs(kivdiagnostics_text text, const char* data, size_t size) {
  return text.size == size && (size == 0 || memcmp(text.data, data, size) == 0);
}

/* What a walk saw: the records' sections and copies of their texts, and where to stop. */
typedef struct SeenRecord {
  int type, section;
  unsigned int format;
  char name[64], value[2048], task[64], cred[64]; /* each with room for a NUL after it */
  size_t nameSize, valueSize, taskSize, credSize;
} SeenRecord;

typedef struct Walk {
  SeenRecord seen[kMaxSeen];
  int count;
  int stopAfter; /* 0: never stop */
  int truncated; /* a text did not fit its buffer */
} Walk;

static void Keep(char* buffer, size_t capacity, size_t* size, kivdiagnostics_text text,
                 Walk* walk) {
  *size = text.size;
  if (text.size > capacity) {
    walk->truncated = 1;
    *size = capacity;
  }
  if (*size != 0) memcpy(buffer, text.data, *size);
}

static int Visit(void* context, const kivdiagnostics_record* record) {
  Walk* walk = (Walk*)context;
  if (walk->count < kMaxSeen) {
    SeenRecord* seen = &walk->seen[walk->count];
    seen->type = record->type;
    seen->section = record->section;
    seen->format = record->format;
    Keep(seen->name, sizeof seen->name - 1, &seen->nameSize, record->name, walk);
    Keep(seen->value, sizeof seen->value - 1, &seen->valueSize, record->value, walk);
    Keep(seen->task, sizeof seen->task - 1, &seen->taskSize, record->task, walk);
    Keep(seen->cred, sizeof seen->cred - 1, &seen->credSize, record->cred, walk);
  }
  ++walk->count;
  return walk->stopAfter != 0 && walk->count >= walk->stopAfter;
}

/* Walks the data; returns has_data (-1 when the call failed). */
static int WalkData(Walk* walk, int stopAfter) {
  int hasData = -1;
  memset(walk, 0, sizeof *walk);
  walk->stopAfter = stopAfter;
  CHECK_STATUS(kivdiagnostics_get_data(Visit, walk, &hasData), KIVDIAGNOSTICS_OK);
  CHECK(!walk->truncated);
  return hasData;
}

static const SeenRecord* Find(const Walk* walk, const char* name, size_t nameSize) {
  int i;
  for (i = 0; i < walk->count && i < kMaxSeen; ++i) {
    if (walk->seen[i].nameSize == nameSize && memcmp(walk->seen[i].name, name, nameSize) == 0) {
      return &walk->seen[i];
    }
  }
  return NULL;
}

/* The page through the C interface; checks the NUL after it. Null when the call failed. */
static char* Page(size_t* size) {
  char* page = NULL;
  CHECK_STATUS(kivdiagnostics_get_html(0, &page, size), KIVDIAGNOSTICS_OK);
  CHECK(page != NULL);
  if (page != NULL) CHECK(page[*size] == '\0');
  return page;
}

/* The loaded library's version is the one its headers were made with, and the macros agree with
   the string; it is there before initialise, like every other call. */
static void Version(void) {
  char expected[32];
  const char* version = kivdiagnostics_version();
  CHECK(version != NULL);
  if (version == NULL) return;
  CHECK(strcmp(version, KIVDIAGNOSTICS_VERSION_STRING) == 0);
  sprintf(expected, "%d.%d.%d", KIVDIAGNOSTICS_VERSION_MAJOR, KIVDIAGNOSTICS_VERSION_MINOR,
          KIVDIAGNOSTICS_VERSION_PATCH);
  CHECK(strcmp(version, expected) == 0);
  CHECK(kivdiagnostics_version() == version); /* static storage: the same text every time */
}

static void BeforeInitialise(void) {
  kivdiagnostics_record record = Record(0, 9, 0, Str("early"), Str("dropped"));
  Walk walk;
  size_t size = 99;
  char* page;
  CHECK_STATUS(kivdiagnostics_add_record(&record), KIVDIAGNOSTICS_OK);
  CHECK_STATUS(kivdiagnostics_reset(), KIVDIAGNOSTICS_OK);
  CHECK_STATUS(kivdiagnostics_wait_for_pending_records(0), KIVDIAGNOSTICS_OK);
  /* An empty page: a valid pointer to a lone NUL. */
  page = Page(&size);
  CHECK(size == 0);
  kivdiagnostics_free(page);
  CHECK(WalkData(&walk, 0) == 0);
  CHECK(walk.count == 0);
}

static void BadArguments(void) {
  static const char bytes[] = "x";
  const kivdiagnostics_text nullWithSize = Text(NULL, 1);
  kivdiagnostics_record record;
  int field;
  char* page = (char*)bytes; /* must be cleared */
  size_t size = 7;
  int hasData = 5;
  Walk walk;

  CHECK_STATUS(kivdiagnostics_add_record(NULL), KIVDIAGNOSTICS_INVALID_ARGUMENT);
  /* Each of the four texts null with a non-zero size. */
  for (field = 0; field < 4; ++field) {
    record = Record(0, 9, 0, Str("bad argument"), Str("v"));
    record.task = Str("t");
    record.cred = Str("c");
    switch (field) {
      case 0:
        record.name = nullWithSize;
        break;
      case 1:
        record.value = nullWithSize;
        break;
      case 2:
        record.task = nullWithSize;
        break;
      default:
        record.cred = nullWithSize;
        break;
    }
    CHECK_STATUS(kivdiagnostics_add_record(&record), KIVDIAGNOSTICS_INVALID_ARGUMENT);
  }
  CHECK_STATUS(kivdiagnostics_get_html(0, NULL, &size), KIVDIAGNOSTICS_INVALID_ARGUMENT);
  CHECK(size == 0);
  CHECK_STATUS(kivdiagnostics_get_html(0, &page, NULL), KIVDIAGNOSTICS_INVALID_ARGUMENT);
  CHECK(page == NULL);
  CHECK_STATUS(kivdiagnostics_get_data(NULL, &walk, &hasData), KIVDIAGNOSTICS_INVALID_ARGUMENT);
  CHECK(hasData == 0);
  CHECK_STATUS(kivdiagnostics_get_data(Visit, &walk, NULL), KIVDIAGNOSTICS_INVALID_ARGUMENT);
  kivdiagnostics_free(NULL);
}

/* Texts with NUL bytes keep every byte, name and value as the store escapes them; a record with
   all four texts arrives whole, and null texts of size 0 are empty texts. */
static void TextsAndTheWalk(void) {
  static const char nulName[] = {'n', 'u', 'l', '\0', '<', 'x'};
  static const char nulNameStored[] = "nul\0&lt;x";
  static const char nulValue[] = {'a', '\0', 'b'};
  static const char formAction[] = "https://example.com/post?a=1&b=2";
  kivdiagnostics_record records[4];
  Walk walk;
  const SeenRecord* seen;
  int i;

  records[0] = Record(2, 6, 0, Text(nulName, sizeof nulName), Text(nulValue, sizeof nulValue));
  records[1] = Record(1, 9, 4, Str("form"), Str(formAction));
  records[1].task = Str("task\0x");
  records[1].task.size = 6;
  records[1].cred = Str("cred");
  records[2] = Record(0, 0, 0, Str("b first section"), Str("v"));
  records[3] = Record(0, 0, 0, Str("a first section"), Str("v"));
  for (i = 0; i < 4; ++i) CHECK_STATUS(kivdiagnostics_add_record(&records[i]), KIVDIAGNOSTICS_OK);
  /* Dropped by the store, as through C++: no name, no value, a section out of range. */
  records[0] = Record(0, 3, 0, Text(NULL, 0), Str("v"));
  records[1] = Record(0, 3, 0, Str("no value"), Text(NULL, 0));
  records[2] = Record(0, 12, 0, Str("section 12"), Str("v"));
  for (i = 0; i < 3; ++i) CHECK_STATUS(kivdiagnostics_add_record(&records[i]), KIVDIAGNOSTICS_OK);
  CHECK_STATUS(kivdiagnostics_wait_for_pending_records(kGenerousMs), KIVDIAGNOSTICS_OK);

  CHECK(WalkData(&walk, 0) == 1);
  CHECK(walk.count == 4);
  /* Sections in order, names in byte order within one. */
  CHECK(walk.count >= 4 && walk.seen[0].section == 0 && walk.seen[1].section == 0 &&
        walk.seen[2].section == 6 && walk.seen[3].section == 9);
  CHECK(walk.count >= 2 &&
        TextIs(Text(walk.seen[0].name, walk.seen[0].nameSize), "a first section", 15));
  seen = Find(&walk, nulNameStored, sizeof nulNameStored - 1);
  CHECK(seen != NULL);
  if (seen != NULL) {
    CHECK(seen->type == 2 && seen->section == 6 && seen->format == 0);
    CHECK(TextIs(Text(seen->value, seen->valueSize), nulValue, sizeof nulValue));
    CHECK(seen->taskSize == 0 && seen->credSize == 0);
  }
  seen = Find(&walk, "form", 4);
  CHECK(seen != NULL);
  if (seen != NULL) {
    CHECK(seen->type == 1 && seen->section == 9 && seen->format == 4);
    CHECK(TextIs(Text(seen->task, seen->taskSize), "task\0x", 6));
    CHECK(TextIs(Text(seen->cred, seen->credSize), "cred", 4));
    /* The value is the rendered form, which carries the escaped action. */
    CHECK(seen->valueSize > 0 &&
          strstr(seen->value, "https://example.com/post?a=1&amp;b=2") != NULL);
  }

  /* A visitor that stops: called exactly as often as it let the walk go on. */
  CHECK(WalkData(&walk, 1) == 1);
  CHECK(walk.count == 1);
  CHECK(WalkData(&walk, 3) == 1);
  CHECK(walk.count == 3);
}

/* The C page is the C++ page, byte for byte (NUL bytes of the texts included); once a page is
   built there is no data until a record is stored again. */
static void PageAndHasData(void) {
  size_t size = 0, cxxSize = 0;
  char* page;
  char* cxxPage;
  Walk walk;
  kivdiagnostics_record record = Record(0, 5, 1, Str("list"), Str("one;two"));

  CHECK(WalkData(&walk, 0) == 1);
  page = Page(&size);
  cxxPage = kivtest_cxx_page(&cxxSize);
  CHECK(cxxPage != NULL);
  CHECK(size > 0 && size == cxxSize);
  if (page != NULL && cxxPage != NULL && size == cxxSize) CHECK(memcmp(page, cxxPage, size) == 0);
  CHECK(page != NULL && memchr(page, '\0', size) != NULL); /* the NUL byte of a stored text */
  kivdiagnostics_free(page);
  free(cxxPage);

  CHECK(WalkData(&walk, 0) == 0);
  CHECK(walk.count == 0);
  CHECK_STATUS(kivdiagnostics_add_record(&record), KIVDIAGNOSTICS_OK);
  CHECK_STATUS(kivdiagnostics_wait_for_pending_records(kGenerousMs), KIVDIAGNOSTICS_OK);
  CHECK(WalkData(&walk, 0) == 1);
  CHECK(walk.count == 5);
}

/* Exceptions thrown inside AddRecord become statuses. The masking that throws comes before the
   record is queued, so a failed call stores nothing, as with the C++ interface. */
static void ExceptionsBecomeStatuses(void) {
  static const struct {
    const char* name;
    kivdiagnostics_status expected;
  } cases[] = {{"throw:system_error", KIVDIAGNOSTICS_SYSTEM_ERROR},
               {"throw:bad_alloc", KIVDIAGNOSTICS_NO_MEMORY},
               {"throw:other", KIVDIAGNOSTICS_FAILED}};
  size_t i;
  Walk walk;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    kivdiagnostics_record record = Record(0, 1, 0, Str(cases[i].name), Str("v"));
    CHECK_STATUS(kivdiagnostics_add_record(&record), cases[i].expected);
  }
  CHECK_STATUS(kivdiagnostics_wait_for_pending_records(kGenerousMs), KIVDIAGNOSTICS_OK);
  CHECK(WalkData(&walk, 0) == 1);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(Find(&walk, cases[i].name, strlen(cases[i].name)) == NULL);
  }
}

/* A value that the library cannot copy: NO_MEMORY, nothing queued; once memory is back the
   library works on. */
static void NoMemory(void) {
  enum { kBig = 64 * 1024 * 1024 };
  char* big = (char*)malloc(kBig);
  kivdiagnostics_record record;
  Walk walk;
  size_t size = 0;
  char* page;
  CHECK(big != NULL);
  if (big == NULL) return;
  memset(big, 'v', kBig);
  record = Record(0, 7, 0, Str("too big"), Text(big, kBig));
  CHECK_STATUS(kivdiagnostics_reset(), KIVDIAGNOSTICS_OK);
  if (kivtest_fail_allocations_of(kBig / 2)) {
    const kivdiagnostics_status status = kivdiagnostics_add_record(&record);
    kivtest_allow_allocations();
    CHECK(status == KIVDIAGNOSTICS_NO_MEMORY);
  } else {
    fprintf(stderr, "could not make allocations fail\n");
    ++failures;
  }
  free(big);
  record = Record(0, 7, 0, Str("after"), Str("memory is back"));
  CHECK_STATUS(kivdiagnostics_add_record(&record), KIVDIAGNOSTICS_OK);
  CHECK_STATUS(kivdiagnostics_wait_for_pending_records(kGenerousMs), KIVDIAGNOSTICS_OK);
  CHECK(WalkData(&walk, 0) == 1);
  CHECK(walk.count == 1 && Find(&walk, "after", 5) != NULL);
  page = Page(&size);
  CHECK(page != NULL && strstr(page, "memory is back") != NULL);
  kivdiagnostics_free(page);
}

/* A wait that ends before the worker caught up reports TIMED_OUT. The worker gets a record that
   takes it long to store (a long list to escape and render, where the caller only copies it), and
   the wait gives it no time at all; a host thread that was held up so long that the worker
   finished anyway gets another round. Later the queue drains. */
static void TimedOut(void) {
  enum { kItem = 6, kLongList = 8 * 1024 * 1024 / kItem * kItem };
  char* list = (char*)malloc(kLongList);
  int round, timedOut = 0;
  CHECK(list != NULL);
  if (list == NULL) return;
  for (round = 0; round < kLongList; round += kItem) memcpy(list + round, "a<b>c;", kItem);
  for (round = 0; round < 20 && !timedOut; ++round) {
    kivdiagnostics_status status;
    const kivdiagnostics_record record =
        Record(0, 2, 3 /* List | Link */, Str("long list"), Text(list, kLongList));
    CHECK_STATUS(kivdiagnostics_add_record(&record), KIVDIAGNOSTICS_OK);
    status = kivdiagnostics_wait_for_pending_records(0);
    CHECK(status == KIVDIAGNOSTICS_OK || status == KIVDIAGNOSTICS_TIMED_OUT);
    timedOut = status == KIVDIAGNOSTICS_TIMED_OUT;
  }
  free(list);
  CHECK(timedOut);
  CHECK_STATUS(kivdiagnostics_wait_for_pending_records(kGenerousMs), KIVDIAGNOSTICS_OK);
}

int main(void) {
  Version();
  BeforeInitialise();
  BadArguments();
  CHECK_STATUS(kivdiagnostics_initialise(), KIVDIAGNOSTICS_OK);
  CHECK_STATUS(kivdiagnostics_initialise(), KIVDIAGNOSTICS_OK);
  TextsAndTheWalk();
  PageAndHasData();
  ExceptionsBecomeStatuses();
  NoMemory();
  TimedOut();
  CHECK_STATUS(kivdiagnostics_reset(), KIVDIAGNOSTICS_OK);
  {
    Walk walk;
    size_t size = 0;
    char* page;
    CHECK(WalkData(&walk, 0) == 1 && walk.count == 0); /* twelve empty sections */
    page = Page(&size);
    CHECK(page != NULL && size > 0 && strstr(page, "long list") == NULL);
    kivdiagnostics_free(page);
  }
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("C interface: every check held");
  return 0;
}
