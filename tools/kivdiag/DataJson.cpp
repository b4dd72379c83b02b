#include "DataJson.h"

#include <nlohmann/json.hpp>

#include "RecordInput.h"

namespace kivdiag {

std::string SectionsToJson(const SectionVector& sections) {
  // ordered_json keeps the fields in the order written, which reads better than sorted keys.
  nlohmann::ordered_json document = nlohmann::ordered_json::array();
  for (int i = 0; i < KIVDiagnostics::SectionCount; ++i) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    const auto index = static_cast<std::size_t>(i);
    if (index < sections.size() && sections[index]) {
      for (const auto& [name, record] : *sections[index]) {
        if (!record) continue;
        records.push_back({{"name", name},
                           {"type", static_cast<int>(record->type)},
                           {"format", record->format},
                           {"value", record->value},
                           {"task", record->task},
                           {"cred", record->cred}});
      }
    }
    document.push_back(
        {{"section", i}, {"title", SectionTitle(i)}, {"records", std::move(records)}});
  }
  return document.dump(2) + "\n";
}

std::size_t CountRecords(const SectionVector& sections) {
  std::size_t count = 0;
  for (const auto& section : sections) {
    if (section) count += section->size();
  }
  return count;
}

}  // namespace kivdiag
