// Escaping and value rendering on any bytes and any format bits.
//
// Input: byte 0 the task's length, byte 1 the cred's length, bytes 2-5 the format (little
// endian), then the task, the cred, and the rest is the value.
//
// Invariants:
// - the escaped value holds none of " & ' < > raw (an '&' only as the start of one of the five
//   entities) and unescaping it gives the input back;
// - a List rendering holds one "<br>" fewer than the value has items (none for no item);
// - every href and form action written is a safe address; an unsafe one is written as text;
// - the whole rendering equals the one built from the rules in FuzzOracle.h.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzOracle.h"
#include "store/DiagnosticsData.h"

namespace {

using KIVDiagnostics::DiagnosticsData;
using KIVDiagnostics::Record;
using KIVDiagnostics::RecordType;

void CheckEscaping(const std::string& raw, const std::string& escaped) {
  kivfuzz::Check(escaped.find_first_of("\"'<>") == std::string::npos,
                 "escaped text holds a raw markup character", escaped);
  std::string back;
  kivfuzz::Check(kivfuzz::Unescape(escaped, &back),
                 "escaped text holds an '&' that begins no entity", escaped);
  kivfuzz::Check(back == raw, "unescaping the escaped text does not give the input back", raw);
}

void CheckRendering(const std::string& rawValue, unsigned int format, const std::string& rawTask,
                    const std::string& rawCred) {
  const std::string value = DiagnosticsData::EscapeHTML(rawValue);
  auto record = std::make_shared<Record>(RecordType::Info, value, format,
                                         DiagnosticsData::EscapeHTML(rawTask),
                                         DiagnosticsData::EscapeHTML(rawCred));
  DiagnosticsData::FormatValue(record);
  const std::string& out = record->value;

  const bool form = (format & KIVDiagnostics::Form) != 0;
  const bool list = (format & KIVDiagnostics::List) != 0;
  if (!form && list) {
    const std::size_t items = kivfuzz::ListItems(rawValue).size();
    kivfuzz::Check(kivfuzz::CountOf(out, "<br>") == (items == 0 ? 0 : items - 1),
                   "a List rendering does not hold one <br> fewer than its items", rawValue);
  }
  for (const std::string_view href : kivfuzz::AttributeValues(out, "<a href=\"")) {
    kivfuzz::Check(kivfuzz::IsSafeAddress(href), "an unsafe address is written as href", href);
  }
  for (const std::string_view action : kivfuzz::AttributeValues(out, "<form action = \"")) {
    kivfuzz::Check(kivfuzz::IsSafeAddress(action), "an unsafe address is written as action",
                   action);
  }
  kivfuzz::Check(out == kivfuzz::ExpectedRendering(rawValue, format, rawTask, rawCred),
                 "the rendering differs from the one its rules give", out);
  // Only the value changes.
  kivfuzz::Check(record->format == format, "FormatValue changed the format");
  kivfuzz::Check(record->task == DiagnosticsData::EscapeHTML(rawTask), "FormatValue changed task");
  kivfuzz::Check(record->cred == DiagnosticsData::EscapeHTML(rawCred), "FormatValue changed cred");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  std::size_t taskLength = data[0];
  std::size_t credLength = data[1];
  const unsigned int format =
      static_cast<unsigned int>(data[2]) | static_cast<unsigned int>(data[3]) << 8 |
      static_cast<unsigned int>(data[4]) << 16 | static_cast<unsigned int>(data[5]) << 24;
  std::size_t at = 6;
  taskLength = std::min(taskLength, size - at);
  const std::string task(bytes + at, taskLength);
  at += taskLength;
  credLength = std::min(credLength, size - at);
  const std::string cred(bytes + at, credLength);
  at += credLength;
  const std::string value(bytes + at, size - at);

  CheckEscaping(value, DiagnosticsData::EscapeHTML(value));
  CheckEscaping(task, DiagnosticsData::EscapeHTML(task));
  CheckRendering(value, format, task, cred);
  return 0;
}
