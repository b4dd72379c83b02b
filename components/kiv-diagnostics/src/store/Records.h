#ifndef KIVDIAGNOSTICS_RECORDS_H
#define KIVDIAGNOSTICS_RECORDS_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "store/NameIndex.h"

namespace KIVDiagnostics {

// A record stored again under a key the last page shows: the row (its section and key) and what
// the row shows of the new record, its type and a copy of its value.
struct JournalEntry {
  std::string_view key;  // the map's own key, which stays in place until the map is cleared
  int section;
  RecordType type;
  std::size_t valueOffset;  // where the value's copy lies in Journal::values
  std::size_t valueLength;
};

// What changed since the last page, for the page that follows it. When it overflowed (no page
// yet, a key added or removed, more changes than are worth noting, no memory to note one), the
// next page is built whole from the maps and the entries say nothing.
struct Journal {
  std::vector<JournalEntry> entries;  // in the order stored: a later entry for a row wins
  std::string values;
  bool overflowed = true;

  std::string_view ValueOf(const JournalEntry& entry) const {
    return std::string_view(values).substr(entry.valueOffset, entry.valueLength);
  }
};

// The twelve section maps, an index of each by name, and the journal of what changed since the
// last page. Not thread-safe: the store holds every object of it under its one lock. The maps'
// records are never modified, so a map entry's record may be handed out.
class Records {
 public:
  Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Stores `record` under `key` in `section` (0 to 11), replacing a record of the same key, and
  // notes the change in the journal. The record replaced, if any, ends in *replaced for the
  // caller to release. Throws std::bad_alloc with the maps, the index and the journal as they
  // were (a note that cannot be made overflows the journal instead).
  void Store(int section, const std::string& key, std::shared_ptr<Record> record,
             std::shared_ptr<Record>* replaced);
  // Empties the maps (the same map objects stay) and the index; the journal overflows.
  void Clear() noexcept;

  const std::vector<std::shared_ptr<SectionMap>>& Sections() const { return sections; }
  // Twelve new maps holding the entries as they stand (the records shared).
  std::vector<std::shared_ptr<SectionMap>> CopySections() const;

  // The journal, handed over to build the page that follows the last one; `next`, emptied (its
  // buffers kept), takes its place.
  Journal TakeJournal(Journal next) noexcept;
  const Journal& CurrentJournal() const { return journal; }
  // Starts an empty journal for the page just published, of `pageBytes` bytes; `followable`
  // false when a following page cannot be built from it (the journal stays overflowed).
  void StartJournal(std::size_t pageBytes, bool followable) noexcept;

 private:
  void Note(const SectionMap::value_type& entry, int section, const Record& record) noexcept;
  void Overflow() noexcept;

  std::vector<std::shared_ptr<SectionMap>> sections;
  NameIndex names[SectionCount];
  std::size_t recordCount = 0;
  Journal journal;
  std::size_t pageBytes = 0;  // the size of the page the journal follows
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_RECORDS_H
