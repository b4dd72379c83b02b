#ifndef KIVDIAGNOSTICS_PAGEBUILDER_H
#define KIVDIAGNOSTICS_PAGEBUILDER_H

#include <memory>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "store/Records.h"
#include "store/ReportPage.h"

namespace KIVDiagnostics {

// The page of the twelve maps (indexed by SectionID). Throws std::bad_alloc.
std::shared_ptr<const ReportPage> BuildWholePage(
    const std::vector<std::shared_ptr<SectionMap>>& sections);

// The page that follows `base` after the changes of `journal` (not overflowed): the rows it
// names written anew, every other byte copied. Null when the journal names a row `base` does
// not have. Throws std::bad_alloc.
std::shared_ptr<const ReportPage> BuildFollowingPage(const ReportPage& base,
                                                     const Journal& journal);

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_PAGEBUILDER_H
