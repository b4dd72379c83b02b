// The README's table of the twelve sections against the tables the code uses: the library's
// titles, which the page shows and kivdiag accepts, and kivdiag's enumerator names, which must be
// the public header's own.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "RecordInput.h"
#include "SectionTitles.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace {

struct Row {
  int value;
  std::string enumerator;
  std::string title;
};

// The cells of a table row "| a | b | c |" without their blanks; empty for another line.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return cells;
  std::size_t at = 1;
  for (std::size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
    const std::size_t first = line.find_first_not_of(' ', at);
    const std::size_t last = line.find_last_not_of(' ', bar - 1);
    cells.push_back(first < bar ? line.substr(first, last - first + 1) : std::string());
  }
  return cells;
}

// The rows of the table under "## The twelve sections", such as "| 3 | `TQNSummary` | TQN
// Summary |" (the header and its rule left out).
std::vector<Row> ReadmeSectionRows(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<Row> rows;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## The twelve sections";
    const std::vector<std::string> cells = Cells(line);
    if (!inside || cells.size() != 3 || cells[0].empty() ||
        cells[0].find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string& name = cells[1];
    const bool quoted = name.size() > 2 && name.front() == '`' && name.back() == '`';
    rows.push_back(
        {std::stoi(cells[0]), quoted ? name.substr(1, name.size() - 2) : name, cells[2]});
  }
  return rows;
}

// Each enumerator with its name as the compiler spells it.
#define KIV_ENUMERATOR(name) \
  std::pair<KIVDiagnostics::SectionID, const char*> { KIVDiagnostics::name, #name }
const std::pair<KIVDiagnostics::SectionID, const char*> kEnumerators[] = {
    KIV_ENUMERATOR(Discovery),
    KIV_ENUMERATOR(Zarvi),
    KIV_ENUMERATOR(YEL),
    KIV_ENUMERATOR(TQNSummary),
    KIV_ENUMERATOR(TQNConfiguration),
    KIV_ENUMERATOR(Voicemail),
    KIV_ENUMERATOR(CertificateValidation),
    KIV_ENUMERATOR(ActiveDirectory),
    KIV_ENUMERATOR(Meetings),
    KIV_ENUMERATOR(Proxy),
    KIV_ENUMERATOR(DNSRecords),
    KIV_ENUMERATOR(PresenceServer),
};
#undef KIV_ENUMERATOR

}  // namespace

TEST(SectionTableTest, ReadmeTableIsTheOneThePageAndKivdiagUse) {
  const std::vector<Row> rows = ReadmeSectionRows(KIV_README);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(KIVDiagnostics::SectionCount));
  for (int i = 0; i < KIVDiagnostics::SectionCount; ++i) {
    SCOPED_TRACE(rows[i].enumerator);
    EXPECT_EQ(rows[i].value, i);
    EXPECT_EQ(rows[i].enumerator, kivdiag::SectionName(i));
    EXPECT_EQ(rows[i].title, KIVDiagnostics::kSectionTitles[i]);
    EXPECT_EQ(kivdiag::SectionTitle(i), KIVDiagnostics::kSectionTitles[i]);
  }
}

TEST(SectionTableTest, KivdiagNamesEverySectionAsThePublicHeaderDoes) {
  ASSERT_EQ(std::size(kEnumerators), static_cast<std::size_t>(KIVDiagnostics::SectionCount));
  for (const auto& [section, name] : kEnumerators) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(kivdiag::SectionName(section), name);
  }
}
