/* A plug-in host's life: it loads the library, uses it, unloads it, and loads it again, five
   times; then three times more, unloading right after kivdiagnostics_initialise, while the
   worker is starting. The library stays resident once loaded, so each unload returns normally,
   the worker keeps running in mapped code, and every later load finds the same library, still
   initialised, with every record stored before. The program links nothing of the library; it
   prints one line per failed check and exits with 0 when every check held.

   Usage: UnloadTest [PATH-OF-THE-LIBRARY] (on Windows the DLL beside the program). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CChecks.h"
#include "kivdiagnostics/kivdiagnostics.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
typedef HMODULE Library;
#else
#include <dlfcn.h>
typedef void* Library;
#endif


enum { kGenerousMs = 60000, kUsedRounds = 5, kQuickRounds = 3 };

typedef kivdiagnostics_status (*InitialiseFn)(void);
typedef kivdiagnostics_status (*AddRecordFn)(const kivdiagnostics_record*);
typedef kivdiagnostics_status (*GetHtmlFn)(int, char**, size_t*);
typedef kivdiagnostics_status (*WaitFn)(unsigned int);
typedef void (*FreeFn)(void*);
typedef const char* (*VersionFn)(void);

typedef struct Api {
  InitialiseFn initialise;
  AddRecordFn addRecord;
  GetHtmlFn getHtml;
  WaitFn wait;
  FreeFn release;
  VersionFn version;
} Api;

static const char* libraryPath = NULL;

static Library Load(void) {
#if defined(_WIN32)
  return LoadLibraryA(libraryPath != NULL ? libraryPath : "kivdiagnostics.dll");
#else
  return dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
#endif
}

/* Non-zero when the unload call reported success. */
static int Unload(Library library) {
#if defined(_WIN32)
  return FreeLibrary(library) != 0;
#else
  return dlclose(library) == 0;
#endif
}

/* Non-zero while the library is mapped in the process, asked without loading it. */
static int StillLoaded(void) {
#if defined(_WIN32)
  return GetModuleHandleA("kivdiagnostics.dll") != NULL;
#else
  void* handle = dlopen(libraryPath, RTLD_NOW | RTLD_NOLOAD);
  if (handle == NULL) return 0;
  dlclose(handle);
  return 1;
#endif
}

/* A function pointer from a symbol address: through memcpy, as C99 has no conversion between
   object and function pointers. */
static void Resolve(Library library, const char* name, void* function, size_t size) {
#if defined(_WIN32)
  FARPROC address = GetProcAddress(library, name);
#else
  void* address = dlsym(library, name);
#endif
  if (address == NULL) {
    fprintf(stderr, "no symbol %s\n", name);
    ++failures;
    memset(function, 0, size);
    return;
  }
  memcpy(function, &address, size);
}

static int Bind(Library library, Api* api) {
  Resolve(library, "kivdiagnostics_initialise", &api->initialise, sizeof api->initialise);
  Resolve(library, "kivdiagnostics_add_record", &api->addRecord, sizeof api->addRecord);
  Resolve(library, "kivdiagnostics_get_html", &api->getHtml, sizeof api->getHtml);
  Resolve(library, "kivdiagnostics_wait_for_pending_records", &api->wait, sizeof api->wait);
  Resolve(library, "kivdiagnostics_free", &api->release, sizeof api->release);
  Resolve(library, "kivdiagnostics_version", &api->version, sizeof api->version);
  return api->initialise != NULL && api->addRecord != NULL && api->getHtml != NULL &&
         api->wait != NULL && api->release != NULL && api->version != NULL;
}

static kivdiagnostics_text Str(const char* text) {
  kivdiagnostics_text result;
  result.data = text;
  result.size = strlen(text);
  return result;
}

/* Non-zero when the names "round-0<" to "round-(count - 1)<" (escaped on the page) and the text
   also, unless null, are on the page. */
static int PageHolds(const Api* api, int count, const char* also) {
  char* page = NULL;
  size_t size = 0;
  int round, all = 1;
  if (api->getHtml(0, &page, &size) != KIVDIAGNOSTICS_OK || page == NULL) return 0;
  for (round = 0; round < count; ++round) {
    char name[32];
    sprintf(name, "round-%d&lt;", round);
    if (strstr(page, name) == NULL) all = 0;
  }
  if (also != NULL && strstr(page, also) == NULL) all = 0;
  api->release(page);
  return all;
}

static void UsedRound(int round) {
  Api api;
  char name[32];
  kivdiagnostics_record record;
  Library library = Load();
  CHECK(library != NULL);
  if (library == NULL || !Bind(library, &api)) return;
  CHECK(strcmp(api.version(), KIVDIAGNOSTICS_VERSION_STRING) == 0);
  /* Every load after the first finds the library initialised, with the earlier rounds' records:
     before this round's Initialise, the page already holds them. */
  if (round > 0) CHECK(PageHolds(&api, round, NULL));
  CHECK(api.initialise() == KIVDIAGNOSTICS_OK);
  sprintf(name, "round-%d<", round);
  memset(&record, 0, sizeof record);
  record.type = 1;
  record.section = 9;
  record.name = Str(name);
  record.value = Str("stored before the unload");
  CHECK(api.addRecord(&record) == KIVDIAGNOSTICS_OK);
  CHECK(api.wait(kGenerousMs) == KIVDIAGNOSTICS_OK);
  CHECK(PageHolds(&api, round + 1, NULL));
  CHECK(Unload(library));
  CHECK(StillLoaded());
}

static void QuickRound(void) {
  Api api;
  Library library = Load();
  CHECK(library != NULL);
  if (library == NULL || !Bind(library, &api)) return;
  CHECK(api.initialise() == KIVDIAGNOSTICS_OK);
  CHECK(Unload(library));
  CHECK(StillLoaded());
}

int main(int argc, char** argv) {
  int round;
  Api api;
  Library library;
  if (argc > 1) libraryPath = argv[1];
#if !defined(_WIN32)
  if (libraryPath == NULL) {
    fputs("usage: UnloadTest PATH-OF-THE-LIBRARY\n", stderr);
    return 2;
  }
#endif
  CHECK(!StillLoaded());
  for (round = 0; round < kUsedRounds; ++round) UsedRound(round);
  for (round = 0; round < kQuickRounds; ++round) QuickRound();
  /* Once more: the worker started by the quick rounds still serves, and nothing was lost. */
  library = Load();
  CHECK(library != NULL);
  if (library != NULL && Bind(library, &api)) {
    kivdiagnostics_record record;
    memset(&record, 0, sizeof record);
    record.section = 0;
    record.name = Str("after-the-unloads");
    record.value = Str("served");
    CHECK(api.addRecord(&record) == KIVDIAGNOSTICS_OK);
    CHECK(api.wait(kGenerousMs) == KIVDIAGNOSTICS_OK);
    CHECK(PageHolds(&api, kUsedRounds, "after-the-unloads"));
    CHECK(Unload(library));
  }
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("loaded and unloaded %d times: the library stayed resident and initialised\n",
         kUsedRounds + kQuickRounds + 1);
  return 0;
}
