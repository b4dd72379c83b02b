/* A C host built against the installed package: stores one record through the C interface and
   finds it on the page. */
#include <stdio.h>
#include <string.h>

#include "kivdiagnostics/kivdiagnostics.h"

int main(void) {
  kivdiagnostics_record record = {
      1, 9, 0, {"proxy <auto>", 12}, {"pac.example.com", 15}, {NULL, 0}, {NULL, 0}};
  char* page = NULL;
  size_t size = 0;
  int found;
  if (kivdiagnostics_initialise() != KIVDIAGNOSTICS_OK ||
      kivdiagnostics_add_record(&record) != KIVDIAGNOSTICS_OK ||
      kivdiagnostics_wait_for_pending_records(60000) != KIVDIAGNOSTICS_OK ||
      kivdiagnostics_get_html(0, &page, &size) != KIVDIAGNOSTICS_OK) {
    puts("a call failed");
    return 1;
  }
  found = strstr(page, "proxy &lt;auto&gt;") != NULL;
  kivdiagnostics_free(page);
  if (!found) {
    puts("the record is missing from the page");
    return 1;
  }
  puts("C consumer ok");
  return 0;
}
