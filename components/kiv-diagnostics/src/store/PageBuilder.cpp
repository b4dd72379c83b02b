// The diagnostics page, one table per non-empty section and one row per record, built whole from
// the maps or as the page that follows a published one.
#include "store/PageBuilder.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace KIVDiagnostics {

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

// The bytes of the page around its section blocks, and of a section block around its rows.
constexpr std::size_t kPageFixed =
    kPageStart.size() + StyleSheet.size() + kHeadEnd.size() + kPageEnd.size();
inline std::size_t SectionFixed(int s) {
  return kSectionStart.size() + SectionTitle(s).size() + kTitleEnd.size() + kSectionEnd.size();
}

// Row ends are kept in 32 bits: a page of 4 GiB or more keeps none and is not followed.
constexpr std::size_t kFollowableBytes = std::numeric_limits<std::uint32_t>::max();

// One row of a page to write.
struct PageRow {
  std::string_view key;
  std::string_view style;
  std::string_view value;
};

#if defined(__GNUC__)
#define KIV_PREFETCH(address) __builtin_prefetch(address)
#else
#define KIV_PREFETCH(address) ((void)0)
#endif

}  // namespace

std::shared_ptr<const ReportPage> BuildWholePage(
    const std::vector<std::shared_ptr<SectionMap>>& sections) {
  auto page = std::make_shared<ReportPage>();
  std::size_t rowCount = 0;
  for (int s = 0; s < SectionCount; ++s) {
    page->counts[s] = sections[static_cast<std::size_t>(s)]->size();
    rowCount += page->counts[s];
  }
  // The rows first, so that the page is sized before it is written into one allocation.
  std::vector<PageRow> rows(rowCount);
  std::size_t size = kPageFixed;
  std::size_t r = 0;
  for (int s = 0; s < SectionCount; ++s) {
    const std::size_t count = page->counts[s];
    if (count == 0) continue;
    size += SectionFixed(s) + count * kRowFixed + (count + 1) / 2 * EvenRowColour.size() +
            count / 2 * OddRowColour.size();
    for (const auto& [key, record] : *sections[static_cast<std::size_t>(s)]) {
      rows[r] = PageRow{key, TypeStyle(record->type), record->value};
      size += key.size() + rows[r].style.size() + rows[r].value.size();
      ++r;
    }
  }
  page->followable = size <= kFollowableBytes;
  if (page->followable) page->rowEnds.resize(rowCount);

  std::string& bytes = page->bytes;
  bytes.resize(size);
  char* const begin = &bytes[0];
  char* out = Put(begin, kPageStart);
  out = Put(out, StyleSheet);
  out = Put(out, kHeadEnd);
  const PageRow* row = rows.data();
  const PageRow* const rowsEnd = row + rowCount;
  r = 0;
  for (int s = 0; s < SectionCount; ++s) {
    const std::size_t count = page->counts[s];
    if (count == 0) continue;
    out = Put(out, kSectionStart);
    out = Put(out, SectionTitle(s));
    out = Put(out, kTitleEnd);
    for (std::size_t k = 0; k < count; ++k, ++row, ++r) {  // k restarts in every section
      // The texts are scattered on the heap; those of a later row are asked for ahead of time.
      if (rowsEnd - row > kPrefetchAhead) {
        KIV_PREFETCH(row[kPrefetchAhead].key.data());
        KIV_PREFETCH(row[kPrefetchAhead].value.data());
      }
      out = PutRow(out, RowColour(k), row->key, row->style, row->value);
      if (page->followable) page->rowEnds[r] = static_cast<std::uint32_t>(out - begin);
    }
    out = Put(out, kSectionEnd);
  }
  out = Put(out, kPageEnd);
  assert(out == begin + size);
  return page;
}

namespace {

// Where the rows of a published page lie: a row starts where the one before it in its section
// ends, the first row of a section after its title.
class RowPlaces {
 public:
  explicit RowPlaces(const ReportPage& page) : page(page) {
    std::size_t at = kPageStart.size() + StyleSheet.size() + kHeadEnd.size();
    std::size_t row = 0;
    for (int s = 0; s < SectionCount; ++s) {
      firstRow[s] = row;
      const std::size_t count = page.counts[s];
      if (count == 0) continue;
      firstStart[s] = at + kSectionStart.size() + SectionTitle(s).size() + kTitleEnd.size();
      row += count;
      at = page.rowEnds[row - 1] + kSectionEnd.size();
    }
    firstRow[SectionCount] = row;
  }
  std::size_t First(int s) const { return firstRow[s]; }
  std::size_t End(int s) const { return firstRow[s + 1]; }
  std::size_t Start(int s, std::size_t row) const {
    return row == firstRow[s] ? firstStart[s] : page.rowEnds[row - 1];
  }
  // The row's key, as the page shows it. An escaped key holds no '<', so it ends at the first.
  std::string_view Key(int s, std::size_t row) const {
    const std::size_t from = Start(s, row) + RowFront(row - firstRow[s], 0) - kValueCell.size();
    const char* const key = page.bytes.data() + from;
    const void* const end = std::memchr(key, '<', page.bytes.size() - from);
    return std::string_view(key, static_cast<std::size_t>(static_cast<const char*>(end) - key));
  }

 private:
  const ReportPage& page;
  std::size_t firstRow[SectionCount + 1] = {};
  std::size_t firstStart[SectionCount] = {};
};

// A row the journal changed: where it is, the start of its tail (after its key) in the page
// followed, and what it shows now.
struct RewrittenRow {
  std::size_t row;
  std::size_t tailStart;
  const JournalEntry* entry;
};

}  // namespace

std::shared_ptr<const ReportPage> BuildFollowingPage(const ReportPage& base,
                                                     const Journal& journal) {
  assert(base.followable && !journal.overflowed);
  // The journal's rows in page order, each once with its last entry: sorted here rather than by
  // the worker, which only appends.
  std::vector<const JournalEntry*> order(journal.entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = &journal.entries[i];
  std::stable_sort(order.begin(), order.end(), [](const JournalEntry* a, const JournalEntry* b) {
    return a->section != b->section ? a->section < b->section : a->key < b->key;
  });
  const RowPlaces places(base);
  std::vector<RewrittenRow> rewritten;
  rewritten.reserve(order.size());
  std::size_t size = base.bytes.size();
  std::size_t from = 0;  // the rows before it are past
  for (std::size_t j = 0; j < order.size(); ++j) {
    const JournalEntry& entry = *order[j];
    if (j + 1 < order.size() && order[j + 1]->section == entry.section &&
        order[j + 1]->key == entry.key) {
      continue;  // a later entry for the same row wins
    }
    const int s = entry.section;
    // The row of its key: a binary search over its section's keys as the page shows them.
    std::size_t low = std::max(from, places.First(s));
    std::size_t high = places.End(s);
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (places.Key(s, middle) < entry.key) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low == places.End(s) || places.Key(s, low) != entry.key) return nullptr;
    const std::size_t start = places.Start(s, low);
    const std::size_t tail = start + RowFront(low - places.First(s), entry.key.size());
    rewritten.push_back(RewrittenRow{low, tail, &entry});
    size = size - (base.rowEnds[low] - tail) +
           RowTailLength(TypeStyle(entry.type), journal.ValueOf(entry));
    from = low + 1;
  }

  auto page = std::make_shared<ReportPage>();
  std::copy(std::begin(base.counts), std::end(base.counts), std::begin(page->counts));
  page->followable = size <= kFollowableBytes;
  if (page->followable) page->rowEnds.resize(base.rowEnds.size());
  std::string& bytes = page->bytes;
  bytes.resize(size);
  char* const begin = &bytes[0];
  char* out = begin;
  std::size_t copied = 0;  // the bytes of `base` up to here are written
  std::size_t row = 0;     // the row ends up to here are written
  for (const RewrittenRow& at : rewritten) {
    // Everything from the last changed row to this one's tail, section tables included, is as
    // it was; the rows between moved by what the changed rows before them grew or shrank.
    const std::ptrdiff_t shift = (out - begin) - static_cast<std::ptrdiff_t>(copied);
    out = Put(out, std::string_view(base.bytes).substr(copied, at.tailStart - copied));
    if (page->followable) {
      for (; row < at.row; ++row) {
        page->rowEnds[row] = static_cast<std::uint32_t>(base.rowEnds[row] + shift);
      }
    }
    out = PutRowTail(out, TypeStyle(at.entry->type), journal.ValueOf(*at.entry));
    if (page->followable) page->rowEnds[row] = static_cast<std::uint32_t>(out - begin);
    row = at.row + 1;
    copied = base.rowEnds[at.row];
  }
  const std::ptrdiff_t shift = (out - begin) - static_cast<std::ptrdiff_t>(copied);
  out = Put(out, std::string_view(base.bytes).substr(copied));
  if (page->followable) {
    for (; row < base.rowEnds.size(); ++row) {
      page->rowEnds[row] = static_cast<std::uint32_t>(base.rowEnds[row] + shift);
    }
  }
  assert(out == begin + size);
  return page;
}

}  // namespace KIVDiagnostics
