#ifndef KIVDIAGNOSTICS_REPORTPAGE_H
#define KIVDIAGNOSTICS_REPORTPAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace KIVDiagnostics {

// The page's style sheet and the two row backgrounds (each with its closing ';', as they are
// written straight into a style attribute). Constant-initialised and trivially destructible: a
// page built while the process exits (a host thread still calling, an atexit handler) reads them
// after every destructor has run.
inline constexpr std::string_view StyleSheet =
    "body {font-family: Segoe UI;font-size: 6pt;} table{border-collapse: collapse;}"
    ".dSection{ word-wrap: break-word; text-align: left; vertical-align: top; font-size: 14pt; "
    "font-weight: bold; border-bottom: 1px solid black;} .dRecord { word-wrap: break-word; "
    "text-align: left; vertical-align: top; font-size: 10pt; } ";
inline constexpr std::string_view EvenRowColour = "#e5eeff;";
inline constexpr std::string_view OddRowColour = "#ffffff;";

// The title of a section on the page; "Unknown" for a value outside 0 to 11.
std::string_view SectionTitle(int section);

// The style of a value cell by severity, ending with the '"' that closes the style attribute.
// Values other than Warning and Error are shown like Info.
std::string_view TypeStyle(RecordType type);

// A page as built: its bytes, where each row ends in them (rows in page order: sections by
// SectionID, each in key order) and how many rows each section has. Never modified once built,
// so any number of threads may read it; the store publishes it whole behind a shared pointer.
struct ReportPage {
  std::string bytes;
  std::vector<std::uint32_t> rowEnds;
  std::size_t counts[SectionCount] = {};
  // False when rowEnds is left empty (a page of 4 GiB or more): no page can follow it.
  bool followable = false;
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_REPORTPAGE_H
