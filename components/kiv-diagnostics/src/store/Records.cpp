#include "store/Records.h"

#include <utility>

#include "store/StoreDevices.h"

namespace KIVDiagnostics {

Records::Records() {
  sections.reserve(SectionCount);
  for (int i = 0; i < SectionCount; ++i) {
    sections.push_back(std::make_shared<SectionMap>());
  }
}

void Records::Store(int section, const std::string& key, std::shared_ptr<Record> record,
                    std::shared_ptr<Record>* replaced) {
  SectionMap& map = *sections[static_cast<std::size_t>(section)];
  NameIndex& index = names[section];
  const bool useIndex = kiv::ablation::on(StoreDevice::NameIndex);
  // An entry of the same name is found through the index, or else by one walk of the tree, and
  // re-pointed in its place; otherwise the new entry goes in at the place the walk found.
  SectionMap::value_type* entry = useIndex ? index.Find(key) : nullptr;
  auto at = map.end();
  if (entry == nullptr) {
    at = map.lower_bound(key);
    if (at != map.end() && at->first == key) entry = &*at;
  }
  if (entry != nullptr) {
    Note(*entry, section, *record);
    entry->second.swap(record);
    *replaced = std::move(record);
    return;
  }
  // Room in the index first: if the index or the map cannot grow, both are as they were.
  if (useIndex) index.Reserve();
  const auto made = map.emplace_hint(at, key, std::move(record));
  if (useIndex) index.Insert(&*made);
  ++recordCount;
  Overflow();  // the rows of the last page no longer match the keys
}

void Records::Note(const SectionMap::value_type& entry, int section,
                   const Record& record) noexcept {
  if (journal.overflowed) return;
  // More than a quarter of the rows, or values of more than a quarter of the page's bytes: the
  // next page costs about as much built whole, and the copies stop growing.
  constexpr std::size_t kValueBytesAlways = 64 * 1024;
  const std::size_t bytes = journal.values.size() + record.value.size();
  if (journal.entries.size() >= recordCount / 4 + 64 ||
      (bytes > kValueBytesAlways && bytes > pageBytes / 4)) {
    Overflow();
    return;
  }
  try {
    // The value is copied while the record is still in this thread's cache; the build reads the
    // copy, never the record, which this thread releases when it is replaced.
    journal.entries.push_back(JournalEntry{entry.first, section, record.type, journal.values.size(),
                                           record.value.size()});
    journal.values.append(record.value);
  } catch (...) {
    Overflow();  // no room to note it
  }
}

void Records::Overflow() noexcept {
  journal.overflowed = true;
  journal.entries.clear();
  journal.values.clear();
}

void Records::Clear() noexcept {
  for (const auto& map : sections) map->clear();
  for (NameIndex& index : names) index.Clear();
  recordCount = 0;
  std::vector<JournalEntry>().swap(journal.entries);
  std::string().swap(journal.values);
  journal.overflowed = true;
}

std::vector<std::shared_ptr<SectionMap>> Records::CopySections() const {
  std::vector<std::shared_ptr<SectionMap>> copy;
  copy.reserve(SectionCount);
  for (const auto& map : sections) copy.push_back(std::make_shared<SectionMap>(*map));
  return copy;
}

Journal Records::TakeJournal(Journal next) noexcept {
  next.entries.clear();
  next.values.clear();
  next.overflowed = journal.overflowed;
  std::swap(journal, next);
  return next;
}

void Records::StartJournal(std::size_t bytes, bool followable) noexcept {
  journal.entries.clear();
  journal.values.clear();
  journal.overflowed = !followable;
  pageBytes = bytes;
}

}  // namespace KIVDiagnostics
