/*
 * Renders the section maps as JSON by hand, piece by piece, and counts their records. The writer
 * walks the section numbers, not the vector, and passes finished text to a callback. The string
 * version is the same writer with a callback that appends, so both give identical text.
 */
#include "DataJson.h"

#include <nlohmann/json.hpp>

#include "RecordInput.h"

namespace kivdiag {

namespace {

// A JSON string, escaped as the parser's own writer does.
std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

// Writes what nlohmann::ordered_json's dump(2) writes for the document, one record at a time.
void WriteSectionsJson(const SectionVector& sections,
                       const std::function<void(const std::string&)>& write) {
  write("[\n");
  for (int i = 0; i < KIVDiagnostics::SectionCount; ++i) {
    const auto index = static_cast<std::size_t>(i);
    // The size test comes before the subscript, so a vector shorter than SectionCount reads as
    // null maps here, not past its end.
    const KIVDiagnostics::SectionMap* map =
        index < sections.size() && sections[index] ? sections[index].get() : nullptr;
    // This opening text waits in the buffer and leaves with the first record: two records make
    // three writes, no records make one.
    std::string text = "  {\n    \"section\": " + std::to_string(i) +
                       ",\n    \"title\": " + Quoted(SectionTitle(i)) + ",\n    \"records\": [";
    bool first = true;
    if (map != nullptr) {
      for (const auto& [name, record] : *map) {
        if (!record) continue;
        text += first ? "\n" : ",\n";
        first = false;
        text += "      {\n        \"name\": " + Quoted(name) +
                ",\n        \"type\": " + std::to_string(static_cast<int>(record->type)) +
                ",\n        \"format\": " + std::to_string(record->format) +
                ",\n        \"value\": " + Quoted(record->value) +
                ",\n        \"task\": " + Quoted(record->task) +
                ",\n        \"cred\": " + Quoted(record->cred) + "\n      }";
        write(text);
        text.clear();
      }
    }
    // Without records the bracket closes on the same line, giving [] as dump(2) writes an empty
    // array.
    text += first ? "]" : "\n    ]";
    text += i + 1 < KIVDiagnostics::SectionCount ? "\n  },\n" : "\n  }\n";
    write(text);
  }
  write("]\n");
}

std::string SectionsToJson(const SectionVector& sections) {
  std::string text;
  WriteSectionsJson(sections, [&text](const std::string& piece) { text += piece; });
  return text;
}

std::size_t CountRecords(const SectionVector& sections) {
  std::size_t count = 0;
  for (const auto& section : sections) {
    if (section) count += section->size();
  }
  return count;
}

}  // namespace kivdiag
