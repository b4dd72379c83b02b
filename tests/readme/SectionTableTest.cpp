// The README's table of the twelve sections against the tables the code uses: the library's
// titles, which the page shows and kivdiag accepts, and kivdiag's enumerator names, which must be
// the public header's own.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <regex>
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

// The rows of the table under "## The twelve sections", such as "| 3 | `TQNSummary` | TQN
// Summary |".
std::vector<Row> ReadmeSectionRows(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  const std::regex row(R"(^\| ([0-9]+) \| `([A-Za-z]+)` \| ([^|]*[^| ]) \|$)");
  std::vector<Row> rows;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## The twelve sections";
    std::smatch match;
    if (inside && std::regex_match(line, match, row)) {
      rows.push_back({std::stoi(match[1]), match[2], match[3]});
    }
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
