// The sections' titles as the page shows them, by SectionID: the one table of them. The page
// (store/ReportPage.cpp) and kivdiag, which uses nothing else of the library's insides, both
// read it, so the title kivdiag accepts and writes is always the page's. Not installed.
#ifndef KIVDIAGNOSTICS_SECTIONTITLES_H
#define KIVDIAGNOSTICS_SECTIONTITLES_H

#include <string_view>

#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace KIVDiagnostics {

// String literals, so each title's data() is also a NUL-terminated string.
inline constexpr std::string_view kSectionTitles[SectionCount] = {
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

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_SECTIONTITLES_H
