#ifndef KIVDIAGNOSTICS_REPORTPAGE_H
#define KIVDIAGNOSTICS_REPORTPAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "store/Records.h"

namespace KIVDiagnostics {

// The page's style sheet and the two row backgrounds (each with its closing ';', as they are
// written straight into a style attribute).
extern const std::string_view StyleSheet;
extern const std::string_view EvenRowColour;
extern const std::string_view OddRowColour;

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

// The page of the twelve maps (indexed by SectionID). Throws std::bad_alloc.
std::shared_ptr<const ReportPage> BuildWholePage(
    const std::vector<std::shared_ptr<SectionMap>>& sections);

// The page that follows `base` after the changes of `journal` (not overflowed): the rows it
// names written anew, every other byte copied. Null when the journal names a row `base` does
// not have. Throws std::bad_alloc.
std::shared_ptr<const ReportPage> BuildFollowingPage(const ReportPage& base,
                                                     const Journal& journal);

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_REPORTPAGE_H
