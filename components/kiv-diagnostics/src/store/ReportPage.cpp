// The page's module constants, its section titles and its type styles.
#include "store/ReportPage.h"

namespace KIVDiagnostics {

namespace {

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

}  // namespace KIVDiagnostics
