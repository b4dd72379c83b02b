// The page built from a sequence of store operations decoded from the input.
//
// Input: a sequence of operations. Each starts with an opcode byte: 0-12 add a record, 13 asks
// for the page, 14 for the data, 15 resets (the byte is taken modulo 16). A record then takes
// six bytes (section, type, format, and the lengths of name, value and task+cred) and the texts.
// Sections decode to 0-11, 12, -1, INT_MIN and INT_MAX, types to 0-3, 7, -1, INT_MIN, INT_MAX.
// After the last operation the data and the page are always asked for.
//
// Invariants of every page built:
// - it is one line with exactly four TAB bytes of its own: every TAB, LF and CR beyond those
//   four comes from a stored name or value;
// - it holds exactly one section table per non-empty section and one row per stored key;
// - its tags are only the page's own (a fixed list, with free text only inside the attribute
//   values of links, form actions and the hidden task and cred fields);
// - and it is exactly the page the stored records give: the sections in order, the rows in
//   the byte order of the escaped names, alternating backgrounds restarting in every section.
// Besides: the data and the cached page follow the store's state table (changed flag, Reset).
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzOracle.h"
#include "store/DiagnosticsData.h"

namespace {

using KIVDiagnostics::DiagnosticsData;
using KIVDiagnostics::RecordType;
using KIVDiagnostics::SectionID;
using kivfuzz::Check;

constexpr int kSections = 12;

struct ModelRecord {
  int type;
  std::string value;  // raw
  unsigned int format;
  std::string task;  // raw
  std::string cred;  // raw
};
// Keyed by the escaped name, which is the order of the rows.
using ModelSection = std::map<std::string, ModelRecord>;

constexpr std::string_view kTitles[kSections] = {"Discovery",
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

constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\t<head><meta content=\"text/html; charset=UTF-8\" "
    "http-equiv=\"Content-Type\"/><style>"
    "body {font-family: Segoe UI;font-size: 6pt;} table{border-collapse: collapse;}.dSection{ "
    "word-wrap: break-word; text-align: left; vertical-align: top; font-size: 14pt; "
    "font-weight: bold; border-bottom: 1px solid black;} .dRecord { word-wrap: break-word; "
    "text-align: left; vertical-align: top; font-size: 10pt; } "
    "\t</style><title> Korvel Diagnostics </title></head>\t<body>";
constexpr std::string_view kPageTail = "\t</body></html>";

std::string_view StyleOf(int type) {
  if (type == 1) return "color: orange\"";
  if (type == 2) return "font-weight: bold; color: red\"";
  return "color: black\"";
}

std::string ExpectedValue(const ModelRecord& record) {
  return kivfuzz::ExpectedRendering(record.value, record.format, record.task, record.cred);
}

// Tags the page may hold, whole.
constexpr std::string_view kFixedTags[] = {
    "<!DOCTYPE html>",
    "<head>",
    "<meta content=\"text/html; charset=UTF-8\" http-equiv=\"Content-Type\"/>",
    "<style>",
    "</style>",
    "<title>",
    "</title>",
    "</head>",
    "<body>",
    "</body>",
    "</html>",
    "<table style=\"width:100%\">",
    "</table>",
    "<tr>",
    "</tr>",
    "<td>",
    "</td>",
    "<td/>",
    "<br>",
    "<tr class=\"dSection\">",
    "<td style=\"width:30%\">",
    "<td style=\"width:70%;color: black\">",
    "<td style=\"width:70%;color: orange\">",
    "<td style=\"width:70%;font-weight: bold; color: red\">",
    "<tr class=\"dRecord\" style=\"background-color:#e5eeff;\">",
    "<tr class=\"dRecord\" style=\"background-color:#ffffff;\">",
    "</a>",
    "</form>",
    "<input type=\"hidden\" name=\"cmd\" value=\"execute\">",
    "<input type=\"submit\" value=\"Show content\">",
};
// Tags with one attribute value of free (escaped) text between the two pieces.
constexpr std::pair<std::string_view, std::string_view> kOpenTags[] = {
    {"<a href=\"", "\" target=\"blank\">"},
    {"<form action = \"", "\" method=\"post\">"},
    {"<input type=\"hidden\" name=\"task\" value=\"", "\">"},
    {"<input type=\"hidden\" name=\"cred\" value=\"", "\">"},
};

bool IsPageTag(std::string_view tag) {
  for (const std::string_view fixed : kFixedTags) {
    if (tag == fixed) return true;
  }
  for (const auto& [open, close] : kOpenTags) {
    if (tag.size() >= open.size() + close.size() && tag.substr(0, open.size()) == open &&
        tag.substr(tag.size() - close.size()) == close) {
      const std::string_view inner =
          tag.substr(open.size(), tag.size() - open.size() - close.size());
      if (inner.find('"') == std::string_view::npos) return true;
    }
  }
  return false;
}

void CheckTags(std::string_view page) {
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t lt = page.find('<', at);
    const std::string_view text =
        page.substr(at, (lt == std::string_view::npos ? page.size() : lt) - at);
    Check(text.find('>') == std::string_view::npos, "a raw '>' outside any tag", text);
    if (lt == std::string_view::npos) break;
    const std::size_t gt = page.find('>', lt);
    Check(gt != std::string_view::npos, "a '<' that opens no tag", page.substr(lt));
    const std::string_view tag = page.substr(lt, gt - lt + 1);
    Check(tag.find('<', 1) == std::string_view::npos, "a raw '<' outside any tag", tag);
    Check(IsPageTag(tag), "a tag that is not one of the page's own", tag);
    at = gt + 1;
  }
}

std::size_t CountBreakBytes(std::string_view text, char which) {
  std::size_t count = 0;
  for (const char c : text) count += c == which ? 1 : 0;
  return count;
}

// Reads the page in the order it is written, against the model.
class PageReader {
 public:
  explicit PageReader(std::string_view page) : page(page) {}

  void Expect(std::string_view piece, const char* what) {
    Check(page.substr(at, piece.size()) == piece, what, page.substr(at, 200));
    at += piece.size();
  }
  std::string_view Until(std::string_view terminator, const char* what) {
    const std::size_t end = page.find(terminator, at);
    Check(end != std::string_view::npos, what, page.substr(at, 200));
    const std::string_view cell = page.substr(at, end - at);
    at = end;
    return cell;
  }
  bool AtEnd() const { return at == page.size(); }

 private:
  std::string_view page;
  std::size_t at = 0;
};

void CheckPage(const std::string& page, const ModelSection (&model)[kSections]) {
  std::size_t nonEmpty = 0;
  std::size_t keys = 0;
  std::size_t ownTabs = 4;
  std::size_t textLineFeeds = 0;
  std::size_t textReturns = 0;
  for (const ModelSection& section : model) {
    nonEmpty += section.empty() ? 0 : 1;
    keys += section.size();
    for (const auto& [key, record] : section) {
      const std::string value = ExpectedValue(record);
      ownTabs += CountBreakBytes(key, '\t') + CountBreakBytes(value, '\t');
      textLineFeeds += CountBreakBytes(key, '\n') + CountBreakBytes(value, '\n');
      textReturns += CountBreakBytes(key, '\r') + CountBreakBytes(value, '\r');
    }
  }
  Check(CountBreakBytes(page, '\t') == ownTabs, "the page's own TAB bytes are not exactly four");
  Check(CountBreakBytes(page, '\n') == textLineFeeds, "the page holds a line feed of its own");
  Check(CountBreakBytes(page, '\r') == textReturns, "the page holds a carriage return of its own");
  Check(kivfuzz::CountOf(page, "<tr class=\"dSection\">") == nonEmpty,
        "not one section table per non-empty section");
  Check(kivfuzz::CountOf(page, "<table") == 2 * nonEmpty, "tables besides the sections' own");
  Check(kivfuzz::CountOf(page, "<tr class=\"dRecord\"") == keys, "not one row per stored key");
  CheckTags(page);

  PageReader reader(page);
  reader.Expect(kPageHead, "the page does not begin with its head");
  for (int s = 0; s < kSections; ++s) {
    if (model[s].empty()) continue;
    reader.Expect(
        "<table style=\"width:100%\"><tr><td><table style=\"width:100%\">"
        "<tr class=\"dSection\"><td> ",
        "a non-empty section does not open its table here");
    reader.Expect(kTitles[s], "wrong section title or order");
    reader.Expect("</td><td/></tr>", "section title row not closed");
    bool even = true;
    for (const auto& [key, record] : model[s]) {
      reader.Expect("<tr class=\"dRecord\" style=\"background-color:", "a row is missing");
      reader.Expect(even ? "#e5eeff;" : "#ffffff;", "row backgrounds do not alternate from even");
      reader.Expect("\"><td style=\"width:30%\">", "name cell not opened");
      Check(reader.Until("</td>", "name cell not closed") == key, "wrong key or row order", key);
      reader.Expect("</td><td style=\"width:70%;", "value cell not opened");
      reader.Expect(StyleOf(record.type), "wrong style for the record's type");
      reader.Expect(">", "value cell style not closed");
      Check(reader.Until("</td></tr>", "value cell not closed") == ExpectedValue(record),
            "wrong value in the value cell", key);
      reader.Expect("</td></tr>", "row not closed");
      even = !even;
    }
    reader.Expect("</table></td></tr><tr><td><br></td></tr></table>", "section not closed");
  }
  reader.Expect(kPageTail, "the page does not end with its tail");
  Check(reader.AtEnd(), "bytes after the end of the page");
}

void CheckData(const std::vector<std::shared_ptr<KIVDiagnostics::SectionMap>>& data,
               const ModelSection (&model)[kSections]) {
  Check(data.size() == kSections, "data while changed is not twelve maps");
  for (int s = 0; s < kSections; ++s) {
    const KIVDiagnostics::SectionMap& map = *data[static_cast<std::size_t>(s)];
    Check(map.size() == model[s].size(), "a section map holds the wrong number of keys");
    auto expected = model[s].begin();
    for (const auto& [key, record] : map) {
      Check(key == expected->first, "a section map holds the wrong key", key);
      Check(record != nullptr, "a stored key points to no record", key);
      Check(static_cast<int>(record->type) == expected->second.type, "type not kept", key);
      Check(record->format == expected->second.format, "format not kept", key);
      Check(record->value == ExpectedValue(expected->second), "wrong stored value", key);
      Check(record->task == kivfuzz::RefEscape(expected->second.task), "wrong task", key);
      Check(record->cred == kivfuzz::RefEscape(expected->second.cred), "wrong cred", key);
      ++expected;
    }
  }
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
  bool Empty() const { return at >= size; }
  std::uint8_t Byte() { return at < size ? data[at++] : 0; }
  std::string Text(std::size_t length) {
    length = std::min(length, size - std::min(at, size));
    std::string text(reinterpret_cast<const char*>(data) + at, length);
    at += length;
    return text;
  }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

int DecodeSection(std::uint8_t b) {
  static constexpr int kOutside[] = {12, -1, INT_MIN, INT_MAX};
  b %= 16;
  return b < 12 ? b : kOutside[b - 12];
}

int DecodeType(std::uint8_t b) {
  static constexpr int kTypes[] = {0, 1, 2, 3, 7, -1, INT_MIN, INT_MAX};
  return kTypes[b % 8];
}

unsigned int DecodeFormat(std::uint8_t b) {
  unsigned int format = b & 0x0Fu;  // List, Link, Form and one bit without a meaning
  if ((b & 0x80u) != 0) format |= 0x80000000u;
  return format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  DiagnosticsData store;
  ModelSection model[kSections];
  bool changed = true;
  std::string cachedPage;

  auto askPage = [&] {
    const std::string page = store.GetHTML();
    if (changed) {
      CheckPage(page, model);
      cachedPage = page;
      changed = false;
    } else {
      Check(page == cachedPage, "an unchanged store did not return its cached page", page);
    }
  };
  auto askData = [&] {
    const auto result = store.GetData();
    if (changed) {
      CheckData(result, model);
    } else {
      Check(result.empty(), "data handed out though nothing was stored since the last page");
    }
  };

  while (!input.Empty()) {
    const std::uint8_t op = input.Byte() % 16;
    if (op == 13) {
      askPage();
      continue;
    }
    if (op == 14) {
      askData();
      continue;
    }
    if (op == 15) {
      store.Reset();
      for (ModelSection& section : model) section.clear();
      cachedPage.clear();
      continue;
    }
    const int section = DecodeSection(input.Byte());
    const int type = DecodeType(input.Byte());
    const unsigned int format = DecodeFormat(input.Byte());
    const std::size_t nameLength = input.Byte() % 16;
    const std::size_t valueLength = input.Byte() % 64;
    const std::uint8_t extraLengths = input.Byte();
    const std::string name = input.Text(nameLength);
    const std::string value = input.Text(valueLength);
    const std::string task = input.Text(extraLengths & 0x0Fu);
    const std::string cred = input.Text(extraLengths >> 4);
    store.AddRecord(static_cast<RecordType>(type), static_cast<SectionID>(section), name, value,
                    format, task, cred);
    if (section >= 0 && section < kSections && !name.empty() && !value.empty()) {
      model[section][kivfuzz::RefEscape(name)] = ModelRecord{type, value, format, task, cred};
      changed = true;
    }
  }
  askData();
  askPage();
  return 0;
}
