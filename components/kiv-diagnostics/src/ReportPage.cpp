// The diagnostics page: one table per non-empty section, one row per record.
#include <cstddef>

#include "DiagnosticsData.h"

namespace KIVDiagnostics {

const std::string StyleSheet =
    "body {font-family: Segoe UI;font-size: 6pt;} table{border-collapse: collapse;}"
    ".dSection{ word-wrap: break-word; text-align: left; vertical-align: top; font-size: 14pt; "
    "font-weight: bold; border-bottom: 1px solid black;} .dRecord { word-wrap: break-word; "
    "text-align: left; vertical-align: top; font-size: 10pt; } ";
const std::string EvenRowColour = "#e5eeff;";
const std::string OddRowColour = "#ffffff;";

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

inline void Append(std::string& out, std::string_view piece) {
  out.append(piece.data(), piece.size());
}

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
  // One pass to size the page, so it is written with a single allocation.
  std::size_t size = kPageStart.size() + StyleSheet.size() + kHeadEnd.size() + kPageEnd.size();
  for (int s = 0; s < SectionCount; ++s) {
    const SectionMap& map = *sections[static_cast<std::size_t>(s)];
    if (map.empty()) {
      continue;
    }
    size += kSectionStart.size() + SectionTitle(s).size() + kTitleEnd.size() + kSectionEnd.size();
    bool even = true;
    for (const auto& [key, record] : map) {
      size += kRowStart.size() + (even ? EvenRowColour : OddRowColour).size() + kNameCell.size() +
              key.size() + kValueCell.size() + TypeStyle(record->type).size() + kStyleEnd.size() +
              record->value.size() + kRowEnd.size();
      even = !even;
    }
  }

  std::string page;
  page.reserve(size);
  Append(page, kPageStart);
  Append(page, StyleSheet);
  Append(page, kHeadEnd);
  for (int s = 0; s < SectionCount; ++s) {
    const SectionMap& map = *sections[static_cast<std::size_t>(s)];
    if (map.empty()) {
      continue;
    }
    Append(page, kSectionStart);
    Append(page, SectionTitle(s));
    Append(page, kTitleEnd);
    bool even = true;  // the row count restarts in every section
    for (const auto& [key, record] : map) {
      Append(page, kRowStart);
      Append(page, even ? EvenRowColour : OddRowColour);
      Append(page, kNameCell);
      Append(page, key);
      Append(page, kValueCell);
      Append(page, TypeStyle(record->type));
      Append(page, kStyleEnd);
      Append(page, record->value);
      Append(page, kRowEnd);
      even = !even;
    }
    Append(page, kSectionEnd);
  }
  Append(page, kPageEnd);
  return page;
}

}  // namespace KIVDiagnostics
