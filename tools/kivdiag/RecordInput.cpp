#include "RecordInput.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace kivdiag {

namespace {

using nlohmann::json;

const char* const kSectionNames[KIVDiagnostics::SectionCount] = {"Discovery",
                                                                 "Zarvi",
                                                                 "YEL",
                                                                 "TQNSummary",
                                                                 "TQNConfiguration",
                                                                 "Voicemail",
                                                                 "CertificateValidation",
                                                                 "ActiveDirectory",
                                                                 "Meetings",
                                                                 "Proxy",
                                                                 "DNSRecords",
                                                                 "PresenceServer"};

const char* const kSectionTitles[KIVDiagnostics::SectionCount] = {"Discovery",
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
                                                                  "Presence Server"};

const char* const kKnownFields = "type, section, name, value, format, task, cred";

// The value as JSON text for a message, cut short so a huge value does not flood the terminal.
std::string Shown(const json& value) {
  constexpr std::size_t kMaxShown = 60;
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxShown) {
    text.resize(kMaxShown);
    text += "...";
  }
  return text;
}

// An integer from min to max. JSON numbers with a fraction or an exponent, and integers too large
// for 64 bits (which the parser keeps as floating point), are refused.
std::int64_t Integer(const std::string& field, const json& value, std::int64_t min,
                     std::int64_t max, const std::string& expected) {
  const std::string range = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(max)) {
      throw FieldError(field, Shown(value) + " is out of range (expected " + range + ")");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < min || number > max) {
      throw FieldError(field, Shown(value) + " is out of range (expected " + range + ")");
    }
    return number;
  }
  if (value.is_number()) {
    throw FieldError(field, Shown(value) + " is not " + range);
  }
  throw FieldError(field, "must be " + expected + ", not " + Shown(value));
}

KIVDiagnostics::RecordType ParseType(const json& value) {
  static const char* const kExpected = "\"Info\", \"Warning\", \"Error\" or an integer";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "Info") return KIVDiagnostics::Info;
    if (text == "Warning") return KIVDiagnostics::Warning;
    if (text == "Error") return KIVDiagnostics::Error;
    throw FieldError("type", "unknown type " + Shown(value) + " (expected " + kExpected + ")");
  }
  return static_cast<KIVDiagnostics::RecordType>(Integer(
      "type", value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), kExpected));
}

KIVDiagnostics::SectionID ParseSection(const json& value) {
  static const char* const kExpected =
      "a section name such as \"TQNSummary\", a title such as \"TQN Summary\", or 0 to 11";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (int i = 0; i < KIVDiagnostics::SectionCount; ++i) {
      if (text == kSectionNames[i] || text == kSectionTitles[i]) {
        return static_cast<KIVDiagnostics::SectionID>(i);
      }
    }
    throw FieldError("section",
                     "unknown section " + Shown(value) + " (expected " + kExpected + ")");
  }
  // The library drops a record whose section is outside 0 to 11; refuse it here instead of
  // losing it without a word.
  return static_cast<KIVDiagnostics::SectionID>(
      Integer("section", value, 0, KIVDiagnostics::SectionCount - 1, kExpected));
}

unsigned int ParseFormat(const json& value) {
  static const char* const kExpected =
      "an integer from 0 to 4294967295 or a list of \"list\", \"link\", \"form\"";
  if (!value.is_array()) {
    return static_cast<unsigned int>(
        Integer("format", value, 0, std::numeric_limits<unsigned int>::max(), kExpected));
  }
  unsigned int format = 0;
  for (const auto& item : value) {
    const std::string text = item.is_string() ? item.get<std::string>() : std::string();
    if (text == "list") {
      format |= KIVDiagnostics::List;
    } else if (text == "link") {
      format |= KIVDiagnostics::Link;
    } else if (text == "form") {
      format |= KIVDiagnostics::Form;
    } else {
      throw FieldError(
          "format", "unknown format " + Shown(item) + " (expected \"list\", \"link\" or \"form\")");
    }
  }
  return format;
}

std::string ParseText(const std::string& field, const json& value, bool required) {
  if (!value.is_string()) {
    throw FieldError(field, "must be a string, not " + Shown(value));
  }
  std::string text = value.get<std::string>();
  if (required && text.empty()) {
    throw FieldError(field,
                     "must not be empty (the library drops a record without a " + field + ")");
  }
  return text;
}

// Turns the parser's message "[json.exception.parse_error.101] parse error at line 1, column 5:
// syntax error ..." into "at column 5: syntax error ...": the line is always 1 here, and the
// caller names the input line. Other faults (a number too large for a double) keep their text.
std::string JsonErrorDetail(const json::exception& error) {
  std::string message = error.what();
  const auto tagEnd = message.find("] ");
  if (message.compare(0, 1, "[") == 0 && tagEnd != std::string::npos) {
    message.erase(0, tagEnd + 2);
  }
  const auto column = message.find("column ");
  if (message.compare(0, 12, "parse error ") == 0 && column != std::string::npos) {
    return "not valid JSON at " + message.substr(column);
  }
  return "not valid JSON: " + message;
}

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

InputError::InputError(const std::string& source, std::size_t line, const std::string& field,
                       const std::string& detail)
    : std::runtime_error(source + ":" + std::to_string(line) + ": " +
                         (field.empty() ? std::string() : "field \"" + field + "\": ") + detail),
      sourceName(source),
      lineNumber(line),
      fieldName(field) {}

const char* SectionTitle(int section) {
  return section >= 0 && section < KIVDiagnostics::SectionCount ? kSectionTitles[section]
                                                                : "Unknown";
}

const char* SectionName(int section) {
  return section >= 0 && section < KIVDiagnostics::SectionCount ? kSectionNames[section]
                                                                : "Unknown";
}

InputRecord ParseRecordLine(const std::string& line) {
  // The parser keeps the last of two equal keys; catch the duplicate so that a line never means
  // something other than what it seems to say.
  std::string duplicate;
  std::set<std::string> seen;
  const json::parser_callback_t noteKeys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second && duplicate.empty()) {
        duplicate = key;
      }
    }
    return true;
  };

  json object;
  try {
    object = json::parse(line, noteKeys);
  } catch (const json::exception& error) {
    throw FieldError("", JsonErrorDetail(error));
  }
  if (!object.is_object()) {
    throw FieldError("", "not a JSON object: " + Shown(object));
  }
  if (!duplicate.empty()) {
    throw FieldError(duplicate, "given twice");
  }
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (key != "type" && key != "section" && key != "name" && key != "value" && key != "format" &&
        key != "task" && key != "cred") {
      throw FieldError(key, std::string("unknown field (the fields are ") + kKnownFields + ")");
    }
  }
  for (const char* required : {"type", "section", "name", "value"}) {
    if (!object.contains(required)) {
      throw FieldError(required, "missing");
    }
  }

  InputRecord record;
  record.type = ParseType(object.at("type"));
  record.section = ParseSection(object.at("section"));
  record.name = ParseText("name", object.at("name"), true);
  record.value = ParseText("value", object.at("value"), true);
  if (object.contains("format")) record.format = ParseFormat(object.at("format"));
  if (object.contains("task")) record.task = ParseText("task", object.at("task"), false);
  if (object.contains("cred")) record.cred = ParseText("cred", object.at("cred"), false);
  return record;
}

std::vector<InputRecord> ReadRecords(std::istream& in, const std::string& source,
                                     LineProgress progress) {
  std::vector<InputRecord> records;
  std::string line;
  std::size_t lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      line.erase(0, 3);
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (progress != nullptr && lineNumber % kProgressStep == 0) {
      progress(lineNumber);
    }
    if (IsBlank(line)) {
      continue;
    }
    try {
      records.push_back(ParseRecordLine(line));
    } catch (const FieldError& error) {
      throw InputError(source, lineNumber, error.field(), error.what());
    }
  }
  return records;
}

}  // namespace kivdiag
