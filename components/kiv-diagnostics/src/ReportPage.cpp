// The diagnostics page: one table per non-empty section, one row per record.
#include <cassert>
#include <cstddef>
#include <cstring>
#include <vector>

#include "DiagnosticsData.h"
#include "kiv/Ablation.h"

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

constexpr std::string_view kTitles[SectionCount] = {
    "Discovery",
    "Zarvi",
    "YEL",
    "TQN Summary",
    "TQN Configuration",
    "Voicemail",
    "Certificate Validation",
    "Active Directory",
    "Meetings",
    "Proxy",
    "DNS Records",
    "Presence Server",
};

// Writes `piece` at `out` and returns the end of what it wrote. Inlined, the fixed pieces become
// copies of known size.
inline char* Put(char* out, std::string_view piece) {
  std::memcpy(out, piece.data(), piece.size());
  return out + piece.size();
}

// How many rows ahead the page writer prefetches the texts: enough to cover a memory access.
constexpr std::ptrdiff_t kPrefetchAhead = 8;

}  // namespace

std::string_view SectionTitle(int section) {
  if (section < 0 || section >= SectionCount) {
    return "Unknown";
  }
  return kTitles[section];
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

void DiagnosticsData::TakeSnapshot(PageSnapshot& snapshot) {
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
  // Nothing above changed the store; from here on nothing throws.
  snapshot.generation = ++snapshots;
  {
    kiv::AnnotatedLock guard(pageGuard);
    buildsReading.fetch_add(1, std::memory_order_relaxed);  // AddRecord reads it under dataMutex
    snapshot.resets = resetCount;
  }
  changed.store(false);
}

void DiagnosticsData::BuildPage(PageSnapshot& snapshot, std::string* pageOut) {
  // The page is sized first, so it is written into a single allocation.
  std::size_t size = kPageStart.size() + StyleSheet.size() + kHeadEnd.size() + kPageEnd.size();
  for (int s = 0; s < SectionCount; ++s) {
    const std::size_t count = snapshot.counts[s];
    if (count != 0) {
      size += kSectionStart.size() + SectionTitle(s).size() + kTitleEnd.size() +
              kSectionEnd.size() +
              count * (kRowStart.size() + kNameCell.size() + kValueCell.size() + kStyleEnd.size() +
                       kRowEnd.size());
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
  if (page.capacity() < size) {
    // Too small to reuse: let go of it first rather than have the string copy it over. When
    // buffers are kept, a new one gets a sixteenth more room, so that a later page a little
    // larger (a record replaced by a longer one, a few more records) still fits when this one
    // is reused for it or for the copy GetHTML returns.
    std::string().swap(page);
    if (kiv::ablation::on(kiv::ablation::Device::BuffersKept)) page.reserve(size + size / 16);
  }
  // Within the capacity, only the bytes beyond the current size are filled before they are
  // written over.
  page.resize(size);
  char* out = &page[0];
  out = Put(out, kPageStart);
  out = Put(out, StyleSheet);
  out = Put(out, kHeadEnd);
  const PageRow* row = rows;
  const PageRow* const rowsEnd = rows + rowCount;
  for (int s = 0; s < SectionCount; ++s) {
    const std::size_t count = snapshot.counts[s];
    if (count == 0) {
      continue;
    }
    out = Put(out, kSectionStart);
    out = Put(out, SectionTitle(s));
    out = Put(out, kTitleEnd);
    for (std::size_t k = 0; k < count; ++k, ++row) {  // k restarts in every section
#if defined(__GNUC__)
      // The texts are scattered on the heap; ask for those of a later row ahead of time.
      if (rowsEnd - row > kPrefetchAhead) {
        __builtin_prefetch(row[kPrefetchAhead].key->data());
        __builtin_prefetch(row[kPrefetchAhead].value.data());
      }
#endif
      out = Put(out, kRowStart);
      out = Put(out, k % 2 == 0 ? EvenRowColour : OddRowColour);
      out = Put(out, kNameCell);
      out = Put(out, *row->key);
      out = Put(out, kValueCell);
      out = Put(out, row->style);
      out = Put(out, kStyleEnd);
      out = Put(out, row->value);
      out = Put(out, kRowEnd);
    }
    out = Put(out, kSectionEnd);
  }
  out = Put(out, kPageEnd);
  assert(out == page.data() + page.size());
}

}  // namespace KIVDiagnostics
