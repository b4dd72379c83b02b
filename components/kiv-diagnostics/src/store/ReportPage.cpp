// The diagnostics page: one table per non-empty section, one row per record.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "store/DiagnosticsData.h"
#include "kiv/Ablation.h"

#include "SectionTitles.h"

namespace KIVDiagnostics {

// Constant-initialised and trivially destructible: a page built while the process exits (a host
// thread still calling, an atexit handler) reads them after every destructor has run.
constexpr std::string_view StyleSheet =
    "body {font-family: Segoe UI;font-size: 6pt;} table{border-collapse: collapse;}"
    ".dSection{ word-wrap: break-word; text-align: left; vertical-align: top; font-size: 14pt; "
    "font-weight: bold; border-bottom: 1px solid black;} .dRecord { word-wrap: break-word; "
    "text-align: left; vertical-align: top; font-size: 10pt; } ";
constexpr std::string_view EvenRowColour = "#e5eeff;";
constexpr std::string_view OddRowColour = "#ffffff;";

namespace {

constexpr std::string_view kPageStart =
    "<!DOCTYPE html>"
    "\t<head><meta content=\"text/html; charset=UTF-8\" http-equiv=\"Content-Type\"/><style>";
constexpr std::string_view kHeadEnd =
    "\t</style><title> Korvel Diagnostics </title></head>"
    "\t<body>";
constexpr std::string_view kPageEnd =
    "\t</body>"
    "</html>";

constexpr std::string_view kSectionStart =
    "<table style=\"width:100%\">"
    "<tr><td><table style=\"width:100%\">"
    "<tr class=\"dSection\"><td> ";
constexpr std::string_view kTitleEnd = "</td><td/></tr>";
constexpr std::string_view kSectionEnd =
    "</table></td></tr><tr><td><br></td></tr>"
    "</table>";

constexpr std::string_view kRowStart = "<tr class=\"dRecord\" style=\"background-color:";
constexpr std::string_view kNameCell = "\"><td style=\"width:30%\">";
constexpr std::string_view kValueCell =
    "</td>"
    "<td "
    "style=\"width:70%;";
constexpr std::string_view kStyleEnd = ">";
constexpr std::string_view kRowEnd = "</td></tr>";

// Writes `piece` at `out` and returns the end of what it wrote. Inlined, the fixed pieces become
// copies of known size.
inline char* Put(char* out, std::string_view piece) {
  std::memcpy(out, piece.data(), piece.size());
  return out + piece.size();
}

// How many rows ahead the page writer prefetches the texts: enough to cover a memory access.
constexpr std::ptrdiff_t kPrefetchAhead = 8;

// The bytes of a row, its colour aside.
constexpr std::size_t kRowFixed =
    kRowStart.size() + kNameCell.size() + kValueCell.size() + kStyleEnd.size() + kRowEnd.size();

// The colour of the row at `k` in its section.
inline std::string_view RowColour(std::size_t k) {
  return k % 2 == 0 ? EvenRowColour : OddRowColour;
}

// A row's front (its start, colour, key and the value cell's opening) depends only on its key and
// its place; the tail on its record.
inline std::size_t RowFront(std::size_t k, std::size_t keyLength) {
  return kRowStart.size() + RowColour(k).size() + kNameCell.size() + keyLength + kValueCell.size();
}

inline std::size_t RowTailLength(std::string_view style, std::string_view value) {
  return style.size() + kStyleEnd.size() + value.size() + kRowEnd.size();
}

inline char* PutRowTail(char* out, std::string_view style, std::string_view value) {
  out = Put(out, style);
  out = Put(out, kStyleEnd);
  out = Put(out, value);
  return Put(out, kRowEnd);
}

inline char* PutRow(char* out, std::string_view colour, std::string_view key,
                    std::string_view style, std::string_view value) {
  out = Put(out, kRowStart);
  out = Put(out, colour);
  out = Put(out, kNameCell);
  out = Put(out, key);
  out = Put(out, kValueCell);
  return PutRowTail(out, style, value);
}

// Makes *page `size` bytes long, in its own buffer when that is large enough. Too small to
// reuse, it is let go of first rather than have the string copy it over; when buffers are kept,
// a new one gets a sixteenth more room, so that a later page a little larger (a record replaced
// by a longer one, a few more records) still fits when this one is reused for it or for the copy
// GetHTML returns. Within the capacity, only the bytes beyond the current size are filled before
// they are written over.
void SizePage(std::string& page, std::size_t size) {
  if (page.capacity() < size) {
    std::string().swap(page);
    if (kiv::ablation::on(kiv::ablation::Device::BuffersKept)) page.reserve(size + size / 16);
  }
  page.resize(size);
}

}  // namespace

std::string_view SectionTitle(int section) {
  if (section < 0 || section >= SectionCount) {
    return "Unknown";
  }
  return kSectionTitles[section];
}

std::string_view TypeStyle(RecordType type) {
  switch (type) {
    case Warning:
      return "color: orange\"";
    case Error:
      return "font-weight: bold; color: red\"";
    default:
      return "color: black\"";
  }
}

void DiagnosticsData::EntryIndex::Make(const std::vector<KeptRow>& rows) {
  unsigned int bits = 4;
  while ((std::size_t{1} << bits) < rows.size() * 2) ++bits;
  slots.assign(std::size_t{1} << bits, {nullptr, 0});
  shift = 64 - bits;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::size_t slot = SlotOf(rows[i].entry);
    while (slots[slot].first != nullptr) slot = (slot + 1) & mask;
    slots[slot] = {rows[i].entry, i};
  }
}

std::size_t DiagnosticsData::EntryIndex::SlotOf(const SectionMap::value_type* entry) const {
  // Fibonacci hashing of the address: its top bits, after a multiplication that mixes in the
  // low ones.
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entry));
  return shift >= 64 ? 0 : static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> shift);
}

std::size_t DiagnosticsData::EntryIndex::Find(const SectionMap::value_type* entry,
                                              std::size_t slot) const {
  if (slots.empty()) return SIZE_MAX;
  const std::size_t mask = slots.size() - 1;
  for (;; slot = (slot + 1) & mask) {
    if (slots[slot].first == entry) return slots[slot].second;
    if (slots[slot].first == nullptr) return SIZE_MAX;
  }
}

bool DiagnosticsData::TakeFollowingSnapshot(PageSnapshot& snapshot, std::uint64_t generation) {
  if (!keptRows || keptRows->orderStamp != orderStamp || replacedOverflow) return false;
  std::shared_ptr<const std::string> page;
  std::shared_ptr<const PageLayout> layout;
  {
    kiv::AnnotatedLock guard(pageGuard);
    page = cachedHTML;
    layout = cachedLayout;
  }
  if (!page || !layout || layout->orderStamp != orderStamp) return false;
  const bool tableShared = KeptRowsHeld();
  try {
    std::vector<KeptRow>* rows = &keptRows->rows;
    if (!replacedEntries.empty() && keptIndexStamp != orderStamp) {
      // Made once for each set of keys, by the first snapshot that has a replaced entry to find.
      keptIndexStamp = 0;
      keptIndex.Make(*rows);
      keptIndexStamp = orderStamp;
    }
    // The row of each replaced entry, in the order noted. The slots are scattered: all are
    // asked for before the first is read.
    const std::size_t notedCount = replacedEntries.size();
    std::vector<std::size_t> noted(notedCount);
    for (std::size_t k = 0; k < notedCount; ++k) {
      noted[k] = keptIndex.SlotOf(replacedEntries[k].entry);
#if defined(__GNUC__)
      __builtin_prefetch(&keptIndex.slots[noted[k]]);
#endif
    }
    for (std::size_t k = 0; k < notedCount; ++k) {
      noted[k] = keptIndex.Find(replacedEntries[k].entry, noted[k]);
      if (noted[k] >= rows->size()) return false;  // not a kept row: a full snapshot
    }
    auto& changed = snapshot.changed;
    auto& texts = snapshot.texts;
    changed.clear();
    texts.clear();
    // Following the page of the last snapshot, the rows changed since are those replaced since.
    const bool followsLast = layout->generation == snapshots;
    if (followsLast) changed.reserve(notedCount);
    if (tableShared) {
      // A build still reads this table: the changes go into a copy.
      keptRows = std::make_shared<KeptRows>(*keptRows);
      rows = &keptRows->rows;
    }
    // From here on nothing throws until the table is up to date. A row replaced twice gets the
    // later record; the build puts the rows in order and keeps each one's last.
    for (std::size_t k = 0; k < notedCount; ++k) {
      (*rows)[noted[k]].version = generation;
      if (followsLast) changed.push_back(ChangedRow{noted[k], replacedEntries[k].value});
    }
    replacedEntries.clear();
    // The worker's copies of the values go with the snapshot; the worker notes the next ones into
    // the snapshot's own buffer, emptied above.
    if (followsLast) texts.swap(replacedTexts);
    replacedTexts.clear();
    if (!followsLast) {
      // An older page: every row changed since it is written again, its value copied here. With
      // more than a quarter of the rows to write, copying the rest saves little.
      const auto newer = [&](const KeptRow& row) { return row.version > layout->generation; };
      const auto count = static_cast<std::size_t>(std::count_if(rows->begin(), rows->end(), newer));
      if (count > rows->size() / 4 + 64) return false;
      // The lists may grow (and throw) here: the table is up to date, and a full snapshot follows.
      changed.reserve(count);
      for (std::size_t i = 0; i < rows->size(); ++i) {
        if (!newer((*rows)[i])) continue;
        const Record& record = *(*rows)[i].entry->second;
        changed.push_back(ChangedRow{i, {texts.size(), record.value.size(), record.type}});
        texts.append(record.value);
      }
    }
  } catch (...) {
    // No room for the lists: the kept rows are as consistent as before, and a full snapshot
    // follows.
    snapshot.changed.clear();
    snapshot.texts.clear();
    return false;
  }
  snapshot.kept = keptRows;
  snapshot.basePage = std::move(page);
  snapshot.baseLayout = std::move(layout);
  std::copy(std::begin(keptRows->counts), std::end(keptRows->counts), std::begin(snapshot.counts));
  snapshot.rowCount = keptRows->rows.size();
  snapshot.readsRecords = false;
  return true;
}

bool DiagnosticsData::KeptRowsHeld() {
  kiv::AnnotatedLock guard(pageGuard);
  return keptRows.use_count() > 1;
}

void DiagnosticsData::KeepAllRows(const PageSnapshot& snapshot, std::uint64_t generation) {
  try {
    // A table no build holds is written over; otherwise, or when there is none, a new one.
    if (!keptRows || KeptRowsHeld()) keptRows = std::make_shared<KeptRows>();
    KeptRows& kept = *keptRows;
    kept.rows.resize(snapshot.rowCount);
    std::size_t r = 0;
    for (int s = 0; s < SectionCount; ++s) {
      for (const SectionMap::value_type* entry : entryOrder[s]) {
        kept.rows[r++] = KeptRow{entry, entry->first.size(), generation};
      }
    }
    std::copy(std::begin(snapshot.counts), std::end(snapshot.counts), std::begin(kept.counts));
    kept.orderStamp = orderStamp;
  } catch (...) {
    keptRows.reset();  // no room: the replaced entries are not noted until a later snapshot
  }
  replacedEntries.clear();
  replacedTexts.clear();
  replacedOverflow = false;
}

void DiagnosticsData::TakeSnapshot(PageSnapshot& snapshot) {
  const std::uint64_t generation = snapshots + 1;
  const bool reuse = kiv::ablation::on(kiv::ablation::Device::RowsReused) &&
                     kiv::ablation::on(kiv::ablation::Device::EntryOrder);
  if (!reuse || !TakeFollowingSnapshot(snapshot, generation)) {
    TakeFullSnapshot(snapshot);
    if (reuse) KeepAllRows(snapshot, generation);
  }
  // From here on nothing throws.
  snapshot.orderStamp = orderStamp;
  snapshot.generation = ++snapshots;
  {
    kiv::AnnotatedLock guard(pageGuard);
    // AddRecord reads both under dataMutex.
    buildsReading.fetch_add(1, std::memory_order_relaxed);
    if (snapshot.readsRecords) recordReaders.fetch_add(1, std::memory_order_relaxed);
    snapshot.resets = resetCount;
  }
  changed.store(false);
}

void DiagnosticsData::TakeFullSnapshot(PageSnapshot& snapshot) {
  // The sections whose keys changed since the last snapshot are walked again. The walk is
  // memory-bound: each step of a tree waits for a node. Their trees are walked side by side,
  // one step each in turn, so the waits overlap.
  const bool keepOrder = kiv::ablation::on(kiv::ablation::Device::EntryOrder);
  SectionMap::const_iterator next[SectionCount];
  SectionMap::const_iterator end[SectionCount];
  int open = 0;
  int walking[SectionCount];
  for (int s = 0; s < SectionCount; ++s) {
    const SectionMap& map = *sections[static_cast<std::size_t>(s)];
    if (entryOrderValid[s] && keepOrder) continue;
    entryOrderValid[s] = false;
    entryOrder[s].clear();
    entryOrder[s].reserve(map.size());  // may throw: then this section is walked next time
    next[s] = map.begin();
    end[s] = map.end();
    if (!map.empty()) {
      walking[open++] = s;
    }
  }
  while (open > 0) {
    for (int w = 0; w < open;) {
      const int s = walking[w];
      entryOrder[s].push_back(&*next[s]);  // within the room reserved
      if (++next[s] == end[s]) {
        walking[w] = walking[--open];
      } else {
        ++w;
      }
    }
  }
  std::size_t rowCount = 0;
  for (int s = 0; s < SectionCount; ++s) {
    entryOrderValid[s] = true;
    snapshot.counts[s] = entryOrder[s].size();
    rowCount += snapshot.counts[s];
  }
  if (rowCount > snapshot.capacity) {
    // Too few rows were made before the lock (or none): they are made here.
    snapshot.rows.reset(new PageRow[rowCount]);
    snapshot.capacity = rowCount;
  }
  snapshot.rowCount = rowCount;
  PageRow* row = snapshot.rows.get();
  for (int s = 0; s < SectionCount; ++s) {
    const auto& entries = entryOrder[s];
    const std::size_t count = entries.size();
    for (std::size_t i = 0; i < count; ++i, ++row) {
#if defined(__GNUC__)
      // The entries are scattered on the heap; each is asked for ahead of time.
      if (i + static_cast<std::size_t>(kPrefetchAhead) < count) {
        __builtin_prefetch(&entries[i + static_cast<std::size_t>(kPrefetchAhead)]->second);
      }
#endif
      row->key = &entries[i]->first;
      row->record = entries[i]->second.get();
    }
  }
}

void DiagnosticsData::BuildPage(PageSnapshot& snapshot, std::string* pageOut, PageLayout* layout) {
  // The page is sized first, so it is written into a single allocation.
  std::size_t size = kPageStart.size() + StyleSheet.size() + kHeadEnd.size() + kPageEnd.size();
  for (int s = 0; s < SectionCount; ++s) {
    const std::size_t count = snapshot.counts[s];
    if (count != 0) {
      size += kSectionStart.size() + SectionTitle(s).size() + kTitleEnd.size() +
              kSectionEnd.size() + count * kRowFixed;
      size += (count + 1) / 2 * EvenRowColour.size() + count / 2 * OddRowColour.size();
    }
  }
  // The records are scattered on the heap; each is asked for ahead of time.
  PageRow* const rows = snapshot.rows.get();
  const std::size_t rowCount = snapshot.rowCount;
  for (std::size_t i = 0; i < rowCount; ++i) {
#if defined(__GNUC__)
    if (i + static_cast<std::size_t>(kPrefetchAhead) < rowCount) {
      __builtin_prefetch(rows[i + kPrefetchAhead].record);
    }
#endif
    PageRow& row = rows[i];
    row.value = row.record->value;
    row.style = TypeStyle(row.record->type);
    size += row.key->size() + row.value.size() + row.style.size();
  }

  std::string& page = *pageOut;
  SizePage(page, size);
  layout->rowStart.resize(rowCount);
  layout->rowEnd.resize(rowCount);
  char* const begin = &page[0];
  char* out = begin;
  out = Put(out, kPageStart);
  out = Put(out, StyleSheet);
  out = Put(out, kHeadEnd);
  const PageRow* row = rows;
  const PageRow* const rowsEnd = rows + rowCount;
  std::size_t r = 0;
  for (int s = 0; s < SectionCount; ++s) {
    const std::size_t count = snapshot.counts[s];
    if (count == 0) {
      continue;
    }
    out = Put(out, kSectionStart);
    out = Put(out, SectionTitle(s));
    out = Put(out, kTitleEnd);
    for (std::size_t k = 0; k < count; ++k, ++row, ++r) {  // k restarts in every section
#if defined(__GNUC__)
      // The texts are scattered on the heap; ask for those of a later row ahead of time.
      if (rowsEnd - row > kPrefetchAhead) {
        __builtin_prefetch(row[kPrefetchAhead].key->data());
        __builtin_prefetch(row[kPrefetchAhead].value.data());
      }
#endif
      layout->rowStart[r] = static_cast<std::size_t>(out - begin);
      out = PutRow(out, RowColour(k), *row->key, row->style, row->value);
      layout->rowEnd[r] = static_cast<std::size_t>(out - begin);
    }
    out = Put(out, kSectionEnd);
  }
  out = Put(out, kPageEnd);
  assert(out == page.data() + page.size());
}

void DiagnosticsData::BuildFollowingPage(PageSnapshot& snapshot, std::string* pageOut,
                                         PageLayout* layout) {
  // The changed rows in order, each once with the last record it got: sorted here rather than
  // under the store's lock.
  auto& changed = snapshot.changed;
  std::stable_sort(changed.begin(), changed.end(),
                   [](const ChangedRow& a, const ChangedRow& b) { return a.row < b.row; });
  auto kept = changed.begin();
  for (auto at = changed.begin(); at != changed.end(); ++at) {
    if (at + 1 != changed.end() && (at + 1)->row == at->row) continue;
    if (kept != at) *kept = std::move(*at);
    ++kept;
  }
  changed.erase(kept, changed.end());
  const std::string& base = *snapshot.basePage;
  const PageLayout& from = *snapshot.baseLayout;
  const std::vector<KeptRow>& rows = snapshot.kept->rows;
  const std::size_t changedCount = changed.size();
  const std::string_view texts(snapshot.texts);
  const auto valueOf = [&](const ChangedRow& row) {
    return texts.substr(row.value.offset, row.value.length);
  };
  // Each changed row's front (what it has in common with the row it replaces: the keys and their
  // places are those of the page followed) and its new length.
  struct Written {
    std::size_t front;
    std::size_t length;
  };
  std::vector<Written> written(changedCount);
  std::size_t size = base.size();
  {
    int s = 0;
    std::size_t sectionStart = 0;
    for (std::size_t j = 0; j < changedCount; ++j) {
      const std::size_t i = changed[j].row;
      while (i >= sectionStart + snapshot.counts[s]) sectionStart += snapshot.counts[s++];
      written[j].front = RowFront(i - sectionStart, rows[i].keyLength);
      written[j].length =
          written[j].front + RowTailLength(TypeStyle(changed[j].value.type), valueOf(changed[j]));
      size = size - (from.rowEnd[i] - from.rowStart[i]) + written[j].length;
    }
  }
  std::string& page = *pageOut;
  SizePage(page, size);
  char* const begin = &page[0];
  char* out = begin;
  std::size_t copied = 0;  // the base page's bytes up to here are written
  for (std::size_t j = 0; j < changedCount; ++j) {
    const std::size_t i = changed[j].row;
    // Everything between the last changed row and this one's tail, section tables included, is
    // as it was.
    const std::size_t tail = from.rowStart[i] + written[j].front;
    out = Put(out, std::string_view(base).substr(copied, tail - copied));
    out = PutRowTail(out, TypeStyle(changed[j].value.type), valueOf(changed[j]));
    copied = from.rowEnd[i];
  }
  out = Put(out, std::string_view(base).substr(copied));
  assert(out == page.data() + page.size());

  // The rows after a changed one moved by what it grew or shrank.
  const std::size_t rowCount = rows.size();
  layout->rowStart.resize(rowCount);
  layout->rowEnd.resize(rowCount);
  std::size_t shift = 0;  // modulo 2^64: a shrinking row moves the rest back
  std::size_t j = 0;
  for (std::size_t i = 0; i < rowCount; ++i) {
    layout->rowStart[i] = from.rowStart[i] + shift;
    if (j < changedCount && changed[j].row == i) {
      layout->rowEnd[i] = layout->rowStart[i] + written[j].length;
      shift += written[j].length - (from.rowEnd[i] - from.rowStart[i]);
      ++j;
    } else {
      layout->rowEnd[i] = from.rowEnd[i] + shift;
    }
  }
}

}  // namespace KIVDiagnostics
