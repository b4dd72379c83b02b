// The page's module constants, the section titles' look-up and the type styles.
#include "store/ReportPage.h"

#include "SectionTitles.h"

namespace KIVDiagnostics {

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

}  // namespace KIVDiagnostics
