// The diagnostics page: one table per non-empty section, one row per record.
#include <cassert>
#include <cstddef>
#include <cstring>
#include <vector>

#include "DiagnosticsData.h"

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

std::string DiagnosticsData::BuildPage() const {
  // One pass over the maps sizes the page and notes each row's pieces, so the page is written
  // into a single allocation from a flat list, without walking the trees a second time.
  struct Row {
    std::string_view key;
    std::string_view value;
    std::string_view style;
  };
  std::size_t rowCount = 0;
  std::size_t firstRow[SectionCount];
  for (int s = 0; s < SectionCount; ++s) {
    firstRow[s] = rowCount;
    rowCount += sections[static_cast<std::size_t>(s)]->size();
  }
  std::vector<Row> rows(rowCount);
  std::size_t size = kPageStart.size() + StyleSheet.size() + kHeadEnd.size() + kPageEnd.size();
  for (int s = 0; s < SectionCount; ++s) {
    const std::size_t count = sections[static_cast<std::size_t>(s)]->size();
    if (count != 0) {
      size += kSectionStart.size() + SectionTitle(s).size() + kTitleEnd.size() +
              kSectionEnd.size() +
              count * (kRowStart.size() + kNameCell.size() + kValueCell.size() + kStyleEnd.size() +
                       kRowEnd.size());
      size += (count + 1) / 2 * EvenRowColour.size() + count / 2 * OddRowColour.size();
    }
  }
  // The walk is memory-bound: each step of a tree waits for a node. The sections' trees are
  // walked side by side, one step each in turn, so their waits overlap.
  SectionMap::const_iterator next[SectionCount];
  SectionMap::const_iterator end[SectionCount];
  std::size_t at[SectionCount];
  int open = 0;
  int walking[SectionCount];
  for (int s = 0; s < SectionCount; ++s) {
    const SectionMap& map = *sections[static_cast<std::size_t>(s)];
    next[s] = map.begin();
    end[s] = map.end();
    at[s] = firstRow[s];
    if (!map.empty()) {
      walking[open++] = s;
    }
  }
  while (open > 0) {
    for (int w = 0; w < open;) {
      const int s = walking[w];
      const auto& [key, record] = *next[s];
      Row& row = rows[at[s]++];
      row = Row{key, record->value, TypeStyle(record->type)};
      size += row.key.size() + row.value.size() + row.style.size();
      if (++next[s] == end[s]) {
        walking[w] = walking[--open];
      } else {
        ++w;
      }
    }
  }

  std::string page;
  page.resize(size);
  char* out = &page[0];
  out = Put(out, kPageStart);
  out = Put(out, StyleSheet);
  out = Put(out, kHeadEnd);
  auto row = rows.cbegin();
  for (int s = 0; s < SectionCount; ++s) {
    const std::size_t count = sections[static_cast<std::size_t>(s)]->size();
    if (count == 0) {
      continue;
    }
    out = Put(out, kSectionStart);
    out = Put(out, SectionTitle(s));
    out = Put(out, kTitleEnd);
    for (std::size_t k = 0; k < count; ++k, ++row) {  // k restarts in every section
#if defined(__GNUC__)
      // The texts are scattered on the heap; ask for those of a later row ahead of time.
      if (rows.cend() - row > kPrefetchAhead) {
        __builtin_prefetch(row[kPrefetchAhead].key.data());
        __builtin_prefetch(row[kPrefetchAhead].value.data());
      }
#endif
      out = Put(out, kRowStart);
      out = Put(out, k % 2 == 0 ? EvenRowColour : OddRowColour);
      out = Put(out, kNameCell);
      out = Put(out, row->key);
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
  return page;
}

}  // namespace KIVDiagnostics
