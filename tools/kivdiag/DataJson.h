#ifndef KIVDIAG_DATAJSON_H
#define KIVDIAG_DATAJSON_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace kivdiag {

using SectionVector = std::vector<std::shared_ptr<KIVDiagnostics::SectionMap>>;

// The sections as JSON text: an array of the 12 sections in SectionID order, each
//   {"section": N, "title": "...", "records": [{"name", "type", "format", "value", "task",
//   "cred"}, ...]}
// with the records in their map's order and the texts as stored, indented by two spaces. A
// section missing from the vector (or a null map) is written with no records. Throws
// nlohmann::json::type_error if a text is not valid UTF-8.
std::string SectionsToJson(const SectionVector& sections);

// The same text handed to write piece by piece (a few per record), so that no second copy of
// all the records is ever held. On a throw, write has had the text up to the faulty record.
void WriteSectionsJson(const SectionVector& sections,
                       const std::function<void(const std::string&)>& write);

// The number of records in all the maps.
std::size_t CountRecords(const SectionVector& sections);

}  // namespace kivdiag

#endif  // KIVDIAG_DATAJSON_H
