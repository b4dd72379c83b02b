#include "store/DiagnosticsData.h"

#include <utility>

#include "kiv/Ablation.h"

namespace KIVDiagnostics {

DiagnosticsData::DiagnosticsData() : changed(true) {
  sections.reserve(SectionCount);
  for (int i = 0; i < SectionCount; ++i) {
    sections.push_back(std::make_shared<SectionMap>());
  }
}

DiagnosticsData::~DiagnosticsData() {
  Reset();
  sections.clear();
}

void DiagnosticsData::AddRecord(RecordType type, SectionID section, const std::string& name,
                                const std::string& value, unsigned int format,
                                const std::string& task, const std::string& cred) {
  AddRecordTexts(type, section, name, value, format, task, cred);
}

void DiagnosticsData::AddRecordTexts(RecordType type, SectionID section, std::string_view name,
                                     std::string_view value, unsigned int format,
                                     std::string_view task, std::string_view cred) {
  const int index = static_cast<int>(section);
  if (index < 0 || index >= SectionCount || name.empty() || value.empty()) {
    return;
  }
  // The record is made before the lock is taken, so that a reader waits for the map's change
  // only. The escaped texts are moved in: Record's constructor would copy each of them once more.
  auto record = std::make_shared<Record>(type, std::string(), format, std::string(), std::string());
  std::vector<std::shared_ptr<Record>> oldRecords;  // declared first: released after the lock
  record->value = EscapeText(value);
  record->task = EscapeText(task);
  record->cred = EscapeText(cred);
  if (format != 0) {
    FormatValue(record);
  }
  {
    kiv::AnnotatedLock lock(dataMutex);
    // The escaped name goes into a buffer the store keeps: a record that replaces one of the
    // same name, the usual case, then allocates nothing for its key. A very long name gets a
    // string of its own, so that the buffer kept stays small.
    constexpr std::size_t kKeptNameBytes = 1024;
    std::string longKey;
    std::string& key = name.size() <= kKeptNameBytes ? keyBuffer : longKey;
    EscapeTextInto(name, &key);
    SectionMap& map = *sections[static_cast<std::size_t>(index)];
    NameIndex& names = nameIndex[index];
    const bool useIndex = kiv::ablation::on(kiv::ablation::Device::NameIndex);
    const std::size_t hash = useIndex ? NameIndex::Hash(key) : 0;
    // An entry of the same name is found through the index, or else by one walk of the tree,
    // and re-pointed in its place; otherwise the new entry goes in at the place the walk found.
    SectionMap::value_type* entry = useIndex ? names.Find(key, hash) : nullptr;
    auto at = map.end();
    if (entry == nullptr) {
      at = map.lower_bound(key);
      if (at != map.end() && at->first == key) entry = &*at;
    }
    if (entry != nullptr) {
      // A page written outside the lock may still read the record this one replaces: then it
      // is kept until no build reads. Room for it is made before anything changes.
      const bool read = recordReaders.load(std::memory_order_acquire) != 0;
      if (read && retired.size() == retired.capacity()) retired.reserve(retired.size() * 2 + 64);
      if (keptRows) NoteReplaced(entry, *record);
      entry->second.swap(record);
      if (read) {
        retired.push_back(std::move(record));
      } else {
        oldRecords.swap(retired);  // released after the lock, with the replaced record
      }
    } else {
      // Room in the index first: if the index or the map cannot grow, the map is as it was.
      if (useIndex) names.Reserve();
      const auto made = map.emplace_hint(at, key, std::move(record));
      if (useIndex) names.Insert(&*made, hash);
      entryOrderValid[index] = false;
      ++orderStamp;
      storedRecords.fetch_add(1, std::memory_order_relaxed);
    }
    changed.store(true);
  }
}

void DiagnosticsData::NoteReplaced(const SectionMap::value_type* entry, const Record& record) {
  if (replacedOverflow) return;
  // More than a quarter of the rows changed, or values of more than a quarter of the page's
  // bytes: the next snapshot reads every row anyway, and the copies are not kept growing.
  constexpr std::size_t kNotedBytesAlways = 64 * 1024;
  const std::size_t bytes = replacedTexts.size() + record.value.size();
  const bool tooMany =
      replacedEntries.size() >= storedRecords.load(std::memory_order_relaxed) / 4 + 64 ||
      (bytes > kNotedBytesAlways && bytes > publishedBytes.load(std::memory_order_relaxed) / 4);
  if (!tooMany) {
    try {
      // The value is copied while the record is still in this thread's cache: a build reads
      // the copy, never the record, which this thread frees and reuses when it is replaced.
      const NotedValue value{replacedTexts.size(), record.value.size(), record.type};
      replacedTexts.append(record.value);
      replacedEntries.push_back(NotedRow{entry, value});
      return;
    } catch (...) {
      // no room to note it
    }
  }
  // Every row counts as changed until the next snapshot.
  replacedOverflow = true;
  replacedEntries.clear();
  replacedTexts.clear();
}

void DiagnosticsData::Reset() {
  kiv::AnnotatedLock lock(dataMutex);
  std::unique_ptr<std::string> spare;  // freed after the guard
  std::unique_ptr<PageRow[]> rows;
  std::string texts;
  {
    // A build under way reads keys of the maps; no new one starts while dataMutex is held.
    kiv::AnnotatedLock guard(pageGuard);
    while (buildsReading.load() != 0) buildsDone.wait(pageGuard);
    // The memory kept for builds goes back, and so does a page a reader still holds, when it
    // lets go.
    ++resetCount;
    spare = std::move(sparePage);
    rows = std::move(spareRows);
    spareRowsCapacity = 0;
    texts.swap(spareTexts);
  }
  for (const auto& map : sections) {
    map->clear();
  }
  for (NameIndex& names : nameIndex) {
    names.Clear();
  }
  for (int s = 0; s < SectionCount; ++s) {
    entryOrder[s].clear();
    entryOrderValid[s] = false;
  }
  ++orderStamp;
  keptRows.reset();
  keptIndex = EntryIndex();
  keptIndexStamp = 0;
  replacedEntries = {};
  replacedTexts = {};
  replacedOverflow = false;
  retired.clear();
  storedRecords.store(0, std::memory_order_relaxed);
  ReplacePage(nullptr);
}

std::vector<std::shared_ptr<SectionMap>> DiagnosticsData::GetData() {
  std::vector<std::shared_ptr<SectionMap>> result;
  if (!changed.load()) {
    return result;
  }
  result.reserve(SectionCount);
  kiv::AnnotatedLock lock(dataMutex);
  for (const auto& map : sections) {
    result.push_back(std::make_shared<SectionMap>(*map));
  }
  return result;
}

std::string DiagnosticsData::GetHTML() {
  if (changed.load()) {
    PageSnapshot snapshot;
    if (kiv::ablation::on(kiv::ablation::Device::RowsBeforeLock)) {
      // The rows are made, and their memory touched, before the lock: the worker does not wait
      // for the allocator or for the system to map fresh pages. A few more than now stored, for
      // records that come meanwhile; if they are still too few, the snapshot makes its own.
      constexpr std::size_t kSpareRows = 256;
      TakeRows(snapshot, storedRecords.load(std::memory_order_relaxed) + kSpareRows);
    }
    if (dataMutex.try_lock()) {
      {
        kiv::AnnotatedLock lock(dataMutex, std::adopt_lock);
        TakeSnapshot(snapshot);
        if (!kiv::ablation::on(kiv::ablation::Device::PageOutsideLock)) {
          return BuildAndPublish(snapshot);
        }
      }
      return BuildAndPublish(snapshot);
    }
    KeepRows(snapshot);
  }
  const auto page = CurrentPage();
  return page ? *page : std::string();
}

std::string DiagnosticsData::BuildAndPublish(PageSnapshot& snapshot) {
  // A snapshot that follows a page is written from it; any other from its own rows.
  const auto Write = [](PageSnapshot& taken, std::string* page, PageLayout* layout) {
    if (taken.kept) {
      BuildFollowingPage(taken, page, layout);
    } else {
      BuildPage(taken, page, layout);
    }
    layout->generation = taken.generation;
    layout->orderStamp = taken.orderStamp;
    // What a following build read goes now: the page it followed, released before the new one
    // is published, comes back as the spare there, as after any other build.
    taken.basePage.reset();
    taken.baseLayout.reset();
    taken.changed.clear();
  };
  // Ends the build on every way out: the keys are no longer read, the rows are kept.
  struct Reading {
    DiagnosticsData* store;
    PageSnapshot& snapshot;
    ~Reading() {
      {
        kiv::AnnotatedLock guard(store->pageGuard);
        // Let go under the guard: a snapshot that then finds the table held by nobody else
        // changes it in place, after everything this build read of it.
        snapshot.kept.reset();
        if (snapshot.readsRecords) store->recordReaders.fetch_sub(1, std::memory_order_release);
        if (store->buildsReading.fetch_sub(1, std::memory_order_release) == 1) {
          store->buildsDone.notify_all();
        }
      }
      store->KeepRows(snapshot);
    }
  } reading{this, snapshot};
  try {
    if (!kiv::ablation::on(kiv::ablation::Device::BuffersKept)) {
      // Built, and the caller's copy made, before the page is published: if anything throws,
      // the previous page stays.
      std::string built;
      auto layout = std::make_shared<PageLayout>();
      Write(snapshot, &built, layout.get());
      auto page = std::make_shared<const std::string>(std::move(built));
      std::string result = *page;
      // The previous page is freed there.
      PublishIfNewer(snapshot.generation, std::move(page), std::move(layout));
      return result;
    }
    // Written into the spare page when there is one. If anything throws before it is published,
    // the previous page stays.
    std::uint64_t resets = 0;
    std::unique_ptr<std::string> buffer = TakeSparePage(&resets);
    if (!buffer) buffer = std::make_unique<std::string>();
    auto layout = std::make_shared<PageLayout>();
    Write(snapshot, buffer.get(), layout.get());
    // If the control block cannot be made, the deleter is called: the buffer becomes the spare.
    std::shared_ptr<const std::string> page(buffer.release(), PageReturn{this, resets});
    // The previous page, when no reader holds it, comes back as the spare as it is released
    // there, and the copy returned is written into its memory: the copy then takes no fresh
    // block from the allocator. (Were it kept for the next build instead, this copy would take
    // one.) If the copy throws, the page shown is already the new one.
    PublishIfNewer(snapshot.generation, page, std::move(layout));
    std::string result;
    if (std::unique_ptr<std::string> spare = TakeSparePage(nullptr)) result = std::move(*spare);
    result.assign(*page);
    return result;
  } catch (...) {
    // The snapshot cleared `changed`, and no page shows it: a later call builds again. Written
    // outside dataMutex when the build ran outside it; a flag set once too often costs one more
    // build, never a record.
    changed.store(true);
    throw;
  }
}

void DiagnosticsData::PublishIfNewer(std::uint64_t generation,
                                     std::shared_ptr<const std::string> page,
                                     std::shared_ptr<const PageLayout> layout) {
  std::shared_ptr<const std::string> previous;
  std::shared_ptr<const PageLayout> previousLayout;
  {
    kiv::AnnotatedLock guard(pageGuard);
    // Two builds may overlap; the page of the older snapshot is not published over a newer one.
    if (generation > publishedGeneration) {
      publishedGeneration = generation;
      publishedBytes.store(page ? page->size() : 0, std::memory_order_relaxed);
      previous = std::exchange(cachedHTML, std::move(page));
      previousLayout = std::exchange(cachedLayout, std::move(layout));
    }
  }
  // `previous` (and `page`, when not published), maybe a large page, is released here, outside
  // the guard: its deleter takes the guard to keep it as the spare.
}

void DiagnosticsData::PageReturn::operator()(const std::string* page) const {
  // Nothing reads the page any more: its last owner let go.
  store->KeepSparePage(std::unique_ptr<std::string>(const_cast<std::string*>(page)), resets);
}

void DiagnosticsData::KeepSparePage(std::unique_ptr<std::string> page, std::uint64_t resets) {
  {
    kiv::AnnotatedLock guard(pageGuard);
    if (resets == resetCount && !sparePage) {
      sparePage = std::move(page);
    }
  }
  // Otherwise `page`, maybe a large one, is freed here, outside the guard.
}

std::unique_ptr<std::string> DiagnosticsData::TakeSparePage(std::uint64_t* resets) {
  kiv::AnnotatedLock guard(pageGuard);
  if (resets != nullptr) *resets = resetCount;
  return std::move(sparePage);
}

void DiagnosticsData::TakeRows(PageSnapshot& snapshot, std::size_t needed) {
  std::unique_ptr<PageRow[]> small;  // kept rows too few for this snapshot, freed after the guard
  if (kiv::ablation::on(kiv::ablation::Device::BuffersKept)) {
    kiv::AnnotatedLock guard(pageGuard);
    snapshot.resets = resetCount;
    snapshot.texts.swap(spareTexts);
    if (spareRowsCapacity >= needed) {
      snapshot.rows = std::move(spareRows);
      snapshot.capacity = std::exchange(spareRowsCapacity, 0);
      return;
    }
    small = std::move(spareRows);
    spareRowsCapacity = 0;
  }
  small.reset();
  snapshot.rows.reset(new PageRow[needed]());
  snapshot.capacity = needed;
}

void DiagnosticsData::KeepRows(PageSnapshot& snapshot) {
  if (!kiv::ablation::on(kiv::ablation::Device::BuffersKept)) return;
  std::unique_ptr<PageRow[]> dropped;  // freed after the guard
  std::string droppedTexts;
  kiv::AnnotatedLock guard(pageGuard);
  if (snapshot.resets != resetCount) return;
  if (snapshot.rows && snapshot.capacity > spareRowsCapacity) {
    dropped = std::exchange(spareRows, std::move(snapshot.rows));
    spareRowsCapacity = std::exchange(snapshot.capacity, 0);
  }
  if (snapshot.texts.capacity() > spareTexts.capacity()) {
    droppedTexts.swap(spareTexts);
    spareTexts.swap(snapshot.texts);
  }
}

void DiagnosticsData::ReplacePage(std::shared_ptr<const std::string> page) {
  std::shared_ptr<const std::string> previous;
  std::shared_ptr<const PageLayout> previousLayout;
  {
    kiv::AnnotatedLock guard(pageGuard);
    publishedBytes.store(page ? page->size() : 0, std::memory_order_relaxed);
    previous = std::exchange(cachedHTML, std::move(page));
    previousLayout = std::exchange(cachedLayout, nullptr);
  }
  // `previous` is released here, outside the guard, so freeing a large page never holds it.
}

std::shared_ptr<const std::string> DiagnosticsData::CurrentPage() {
  kiv::AnnotatedLock guard(pageGuard);
  return cachedHTML;
}

}  // namespace KIVDiagnostics
