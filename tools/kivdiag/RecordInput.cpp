#include "RecordInput.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "SectionTitles.h"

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

const char* const kKnownFields = "type, section, name, value, format, task, cred";

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there starts none
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned int lead = byte(at);
  // byte() is 0 past the end, which is never a continuation byte.
  const auto continues = [&](std::size_t i, unsigned int low, unsigned int high) {
    const unsigned int b = byte(i);
    return b >= low && b <= high;
  };
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continues(at + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned int low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned int high = lead == 0xED ? 0x9F : 0xBF;
    return continues(at + 1, low, high) && continues(at + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned int low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned int high = lead == 0xF4 ? 0x8F : 0xBF;
    return continues(at + 1, low, high) && continues(at + 2, 0x80, 0xBF) &&
                   continues(at + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Appends value as JSON-like text for a message, stopping once out holds about limit bytes. The
// parser refuses deeper nesting than kMaxNestingDepth, so the recursion is bounded.
void AppendShown(const json& value, std::string& out, std::size_t limit) {
  if (out.size() >= limit) {
    out += "...";
    return;
  }
  switch (value.type()) {
    case json::value_t::string:
      out += '"';
      out += Printable(value.get_ref<const std::string&>(), limit - out.size());
      out += '"';
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        AppendShown(item, out, limit);
        if (out.size() >= limit) break;
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out += ',';
        first = false;
        out += '"' + Printable(item.key(), limit > out.size() ? limit - out.size() : 0) + "\":";
        AppendShown(item.value(), out, limit);
        if (out.size() >= limit) break;
      }
      out += '}';
      return;
    }
    default:  // numbers, booleans and null are short
      out += value.dump();
      return;
  }
}

// The value as JSON text for a message, cut short so a huge value does not flood the terminal.
std::string Shown(const json& value) {
  constexpr std::size_t kMaxShown = 60;
  std::string text;
  AppendShown(value, text, kMaxShown);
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
      if (text == kSectionNames[i] || text == KIVDiagnostics::kSectionTitles[i]) {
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

std::string ParseText(const std::string& field, const json& value, bool required,
                      bool keepControls) {
  if (!value.is_string()) {
    throw FieldError(field, "must be a string, not " + Shown(value));
  }
  std::string text = value.get<std::string>();
  // The library passes texts to the page as they are, and "-o -" may send the page to a
  // terminal: a NUL, an ESC or another C0 control has no place in a record's text.
  for (std::size_t i = 0; i < text.size() && !keepControls; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      static const char kHex[] = "0123456789ABCDEF";
      throw FieldError(field, std::string("holds the control character U+00") + kHex[byte >> 4] +
                                  kHex[byte & 0xF] + " at byte " + std::to_string(i + 1) +
                                  " of the text (only TAB, LF and CR are allowed)");
    }
  }
  if (required && text.empty()) {
    throw FieldError(field,
                     "must not be empty (the library drops a record without a " + field + ")");
  }
  return text;
}

// Turns the parser's message "[json.exception.parse_error.101] parse error at line 1, column 5:
// syntax error ...; last read: '...'" into "at column 5: syntax error ...": the line is always 1
// here, and the caller names the input line. The text the parser last read is input of any size
// and any bytes, so it is cut and escaped; so is the whole message, which may quote input too
// (a number too large for a double keeps its text).
std::string JsonErrorDetail(const json::exception& error) {
  constexpr std::size_t kMaxLastRead = 40;
  constexpr std::size_t kMaxDetail = 300;
  std::string message = error.what();
  const auto tagEnd = message.find("] ");
  if (message.compare(0, 1, "[") == 0 && tagEnd != std::string::npos) {
    message.erase(0, tagEnd + 2);
  }
  static const std::string kLastRead = "; last read: '";
  const auto lastRead = message.find(kLastRead);
  std::string detail;
  if (lastRead == std::string::npos) {
    detail = Printable(message, kMaxDetail);
  } else {
    const auto readStart = lastRead + kLastRead.size();
    // The quoted text ends at the last quote, which only "; expected ..." may follow.
    auto readEnd = message.rfind("'; expected ");
    if (readEnd == std::string::npos || readEnd < readStart) readEnd = message.size() - 1;
    if (readEnd < readStart || message[readEnd] != '\'') readEnd = message.size();
    const std::string read = message.substr(readStart, readEnd - readStart);
    const std::string after = readEnd < message.size() ? message.substr(readEnd + 1) : "";
    detail = Printable(message.substr(0, lastRead), kMaxDetail) + "; last read: \"" +
             Printable(read, kMaxLastRead) + "\"" + Printable(after, kMaxDetail);
  }
  const auto column = detail.find("column ");
  if (detail.compare(0, 12, "parse error ") == 0 && column != std::string::npos) {
    return "not valid JSON at " + detail.substr(column);
  }
  return "not valid JSON: " + detail;
}

// Whether the valid three-byte sequence at text[at] is one of the bidirectional embedding,
// override and isolate controls: U+202A to U+202E (E2 80 AA to AE) and U+2066 to U+2069 (E2 81 A6
// to A9).
bool IsBidiControl(const std::string& text, std::size_t at) {
  const auto b1 = static_cast<unsigned char>(text[at + 1]);
  const auto b2 = static_cast<unsigned char>(text[at + 2]);
  if (static_cast<unsigned char>(text[at]) != 0xE2) return false;
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

InputError::InputError(const std::string& source, std::size_t line, const std::string& field,
                       const std::string& detail)
    : std::runtime_error(
          Printable(source, kMaxShownName) + ":" + std::to_string(line) + ": " +
          (field.empty() ? std::string() : "field \"" + Printable(field, 60) + "\": ") + detail),
      sourceName(source),
      lineNumber(line),
      fieldName(field) {}

std::string Printable(const std::string& text, std::size_t maxBytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = Utf8SequenceLength(text, at);
    std::string piece;
    if (length == 0 || byte < 0x20 || byte == 0x7F) {
      piece = std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
    } else if (byte == '\\' || byte == '"') {
      piece = std::string("\\") + static_cast<char>(byte);
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls, which a terminal may act on (U+009B starts a command).
      const auto low = static_cast<unsigned char>(text[at + 1]);
      piece = std::string("\\u00") + kHex[low >> 4] + kHex[low & 0xF];
    } else if (length == 3 && IsBidiControl(text, at)) {
      // U+202A to U+202E and U+2066 to U+2069 reorder what a terminal shows after them, so that
      // a name could seem to say something else.
      const unsigned int point = ((byte & 0x0Fu) << 12) |
                                 ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                                 (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
      piece = std::string("\\u") + kHex[point >> 12] + kHex[(point >> 8) & 0xF] +
              kHex[(point >> 4) & 0xF] + kHex[point & 0xF];
    } else {
      piece = text.substr(at, length);
    }
    if (out.size() + piece.size() > maxBytes) {
      out += "...";
      return out;
    }
    out += piece;
    at += length == 0 ? 1 : length;
  }
  return out;
}

std::string QuotedName(const std::string& name) {
  return "\"" + Printable(name, kMaxShownName) + "\"";
}

const char* SectionTitle(int section) {
  return section >= 0 && section < KIVDiagnostics::SectionCount
             ? KIVDiagnostics::kSectionTitles[section].data()
             : "Unknown";
}

const char* SectionName(int section) {
  return section >= 0 && section < KIVDiagnostics::SectionCount ? kSectionNames[section]
                                                                : "Unknown";
}

InputRecord ParseRecordLine(const std::string& line, bool keepControls) {
  // The parser keeps the last of two equal keys; catch the duplicate so that a line never means
  // something other than what it seems to say.
  std::string duplicate;
  std::set<std::string> seen;
  const json::parser_callback_t noteKeys = [&](int depth, json::parse_event_t event, json& parsed) {
    // depth counts the arrays and objects open around the one that starts; stop before building
    // a value deeper than any record needs.
    if ((event == json::parse_event_t::array_start || event == json::parse_event_t::object_start) &&
        depth >= kMaxNestingDepth) {
      throw FieldError("", "nested deeper than " + std::to_string(kMaxNestingDepth) +
                               " levels of arrays and objects");
    }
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
  record.name = ParseText("name", object.at("name"), true, keepControls);
  record.value = ParseText("value", object.at("value"), true, keepControls);
  if (object.contains("format")) record.format = ParseFormat(object.at("format"));
  if (object.contains("task")) record.task = ParseText("task", object.at("task"), false, keepControls);
  if (object.contains("cred")) record.cred = ParseText("cred", object.at("cred"), false, keepControls);
  return record;
}

namespace {

// Cuts what read() delivers into lines, parses each and hands the record to keep(record), or a
// bad line's error to bad(error): bad throws to end the reading there, or returns to go on with
// the next line (a line longer than kMaxLineBytes is then skipped to its end). read(buffer, size)
// returns the number of bytes it put into buffer, 0 at the end of the input. Returns the number
// of lines read.
template <typename Read, typename Keep, typename Bad>
std::size_t ReadLines(const Read& read, const std::string& source, LineProgress progress,
                      bool keepControls, const Keep& keep, const Bad& bad) {
  std::string line;
  std::size_t lineNumber = 0;
  bool tooLong = false;  // the line being read passed kMaxLineBytes and was reported
  const auto takeLine = [&] {
    ++lineNumber;
    if (progress != nullptr && lineNumber % kProgressStep == 0) {
      progress(lineNumber);
    }
    if (tooLong) return;
    if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      line.erase(0, 3);
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (IsBlank(line)) return;
    // The parser would take a NUL byte for the end of the text and ignore the rest of the line.
    const auto nul = line.find('\0');
    if (nul != std::string::npos) {
      bad(InputError(source, lineNumber, "",
                     "a NUL byte at column " + std::to_string(nul + 1) +
                         " (a line holds one JSON object, which never contains one)"));
      return;
    }
    InputRecord record;
    try {
      record = ParseRecordLine(line, keepControls);
    } catch (const FieldError& error) {
      bad(InputError(source, lineNumber, error.field(), error.what()));
      return;
    }
    keep(std::move(record));
  };

  std::vector<char> buffer(64 * 1024);
  bool inLine = false;  // bytes of a line without its line end yet have been read
  for (;;) {
    const std::size_t got = read(buffer.data(), buffer.size());
    if (got == 0) break;
    const char* at = buffer.data();
    const char* const end = buffer.data() + got;
    while (at < end) {
      const auto* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* const pieceEnd = newline != nullptr ? newline : end;
      const auto pieceSize = static_cast<std::size_t>(pieceEnd - at);
      if (!tooLong && line.size() + pieceSize > kMaxLineBytes) {
        bad(InputError(
            source, lineNumber + 1, "",
            "longer than " + std::to_string(kMaxLineBytes) + " bytes, the limit for one line"));
        tooLong = true;
        std::string().swap(line);
      }
      if (!tooLong) line.append(at, pieceSize);
      inLine = true;
      if (newline == nullptr) break;
      takeLine();
      line.clear();
      inLine = false;
      tooLong = false;
      at = newline + 1;
    }
  }
  if (inLine) takeLine();  // the last line may end without a line end
  return lineNumber;
}

// Reads a C stream for ReadLines; a failure to read throws ReadError with the system's reason.
struct FileReader {
  std::FILE* in;
  std::size_t operator()(char* buffer, std::size_t size) const {
    const std::size_t got = std::fread(buffer, 1, size, in);
    if (got == 0 && std::ferror(in)) {
      throw ReadError(std::strerror(errno));
    }
    return got;
  }
};

// Reads a C++ stream for ReadLines; a failure to read leaves its badbit set and ends the input.
struct StreamReader {
  std::istream& in;
  std::size_t operator()(char* buffer, std::size_t size) const {
    in.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount());
  }
};

template <typename Read>
std::vector<InputRecord> ReadAll(const Read& read, const std::string& source, LineProgress progress,
                                 bool keepControls) {
  std::vector<InputRecord> records;
  ReadLines(
      read, source, progress, keepControls,
      [&records](InputRecord&& record) { records.push_back(std::move(record)); },
      [](const InputError& error) { throw error; });
  return records;
}

template <typename Read>
std::size_t CheckAll(const Read& read, const std::string& source, const BadLine& badLine,
                     LineProgress progress, bool keepControls) {
  return ReadLines(
      read, source, progress, keepControls, [](InputRecord&&) {}, badLine);
}

}  // namespace

std::vector<InputRecord> ReadRecords(std::FILE* in, const std::string& source,
                                     LineProgress progress, bool keepControls) {
  return ReadAll(FileReader{in}, source, progress, keepControls);
}

std::vector<InputRecord> ReadRecords(std::istream& in, const std::string& source,
                                     LineProgress progress, bool keepControls) {
  return ReadAll(StreamReader{in}, source, progress, keepControls);
}

std::size_t CheckRecords(std::FILE* in, const std::string& source, const BadLine& badLine,
                         LineProgress progress, bool keepControls) {
  return CheckAll(FileReader{in}, source, badLine, progress, keepControls);
}

std::size_t CheckRecords(std::istream& in, const std::string& source, const BadLine& badLine,
                         LineProgress progress, bool keepControls) {
  return CheckAll(StreamReader{in}, source, badLine, progress, keepControls);
}

}  // namespace kivdiag
