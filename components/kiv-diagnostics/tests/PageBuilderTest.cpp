// The page builder's two functions, byte for byte, with no store: a whole page from section
// maps, and a page that follows a published one from a journal of changed rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/PageBuilder.h"

namespace {

using KIVDiagnostics::BuildFollowingPage;
using KIVDiagnostics::BuildWholePage;
using KIVDiagnostics::Journal;
using KIVDiagnostics::JournalEntry;
using KIVDiagnostics::Record;
using KIVDiagnostics::RecordType;
using KIVDiagnostics::ReportPage;
using KIVDiagnostics::SectionMap;

using Sections = std::vector<std::shared_ptr<SectionMap>>;

Sections EmptySections() {
  // Each section gets a map of its own. Pushing one shared pointer SectionCount times would make a
  // row set in one section appear in all of them.
  Sections sections;
  for (int s = 0; s < KIVDiagnostics::SectionCount; ++s) {
    sections.push_back(std::make_shared<SectionMap>());
  }
  return sections;
}

// Stores the key exactly as given, so callers pass names already escaped, such as "a&amp;b". An
// existing key gets a new Record in place of the old one; the old Record itself is not modified,
// which Copy depends on.
void Set(Sections& sections, int section, const std::string& key, const std::string& value,
         RecordType type = KIVDiagnostics::Info) {
  (*sections[static_cast<std::size_t>(section)])[key] =
      std::make_shared<Record>(type, value, 0u, "", "");
}

// The sections' maps again, so that a journal can be applied to a copy.
Sections Copy(const Sections& sections) {
  // Only the maps are duplicated; their Record pointers still lead to the same objects as the
  // source's. That is enough here because Set swaps the pointer in the copy and leaves the base
  // rows as they were.
  Sections copy;
  for (const auto& map : sections) copy.push_back(std::make_shared<SectionMap>(*map));
  return copy;
}

TEST(PageBuilderTest, AWholePageHoldsEachRowWhereItsEndSays) {
  Sections sections = EmptySections();
  Set(sections, KIVDiagnostics::TQNSummary, "a", "b", KIVDiagnostics::Warning);
  const auto page = BuildWholePage(sections);
  const std::string block =
      "<table style=\"width:100%\"><tr><td><table style=\"width:100%\"><tr "
      "class=\"dSection\"><td> TQN Summary</td><td/></tr><tr class=\"dRecord\" "
      "style=\"background-color:#e5eeff;\"><td style=\"width:30%\">a</td><td "
      "style=\"width:70%;color: orange\">b</td></tr></table></td></tr><tr><td><br></td></tr>"
      "</table>";
  const std::string empty = BuildWholePage(EmptySections())->bytes;
  // This has to be an ASSERT, since the substr calls below cut at 482 - 15 = 467 and would throw
  // on a page shorter than that. The 15 bytes are the closing "\t</body></html>", and the section
  // block belongs right before them.
  ASSERT_EQ(empty.size(), 482u);
  EXPECT_EQ(page->bytes, empty.substr(0, 482 - 15) + block + empty.substr(482 - 15));
  EXPECT_EQ(page->counts[KIVDiagnostics::TQNSummary], 1u);
  ASSERT_EQ(page->rowEnds.size(), 1u);
  // A row end is the offset just past the row's "</td></tr>", which is 10 characters long. The
  // first match is the record's row, because the section's title row ends in "<td/></tr>" instead.
  EXPECT_EQ(page->rowEnds[0], page->bytes.find("</td></tr>") + 10);
  EXPECT_TRUE(page->followable);
}

// A base page of rows in three sections; each journal below, applied to its maps, must give the
// page that BuildFollowingPage writes from the base page and the journal, row ends included.
TEST(PageBuilderTest, AFollowingPageEqualsTheWholePageOfTheChangedMaps) {
  // Sections 0 and 11 are the first and last ids and 3 lies between empty ones, so changes are
  // tried at both edges of the page and across gaps. The key "a" is also a prefix of "a&amp;b", so
  // a row lookup that matched only the beginning of a key would show up here.
  Sections base = EmptySections();
  for (const int section : {0, 3, 11}) {
    for (const char* key : {"a", "a&amp;b", "b", "c", "d"}) {
      Set(base, section, key, std::string("value of ") + key, KIVDiagnostics::Info);
    }
  }
  // Built once and used as the starting point of every case, so each journal describes changes
  // against these rows and not against the previous case's.
  const auto basePage = BuildWholePage(base);
  struct Change {
    int section;
    std::string key;
    std::string value;
    RecordType type;
  };
  // The changes stand in journal order, which need not be page order and may name a row twice. The
  // type-only case repeats the base value "value of c", so just the cell's style differs.
  const struct {
    const char* what;
    std::vector<Change> changes;
  } cases[] = {
      {"no change", {}},
      {"the first row", {{0, "a", "first", KIVDiagnostics::Info}}},
      {"the last row", {{11, "d", "last", KIVDiagnostics::Info}}},
      {"a row made longer", {{3, "b", std::string(5000, 'L'), KIVDiagnostics::Info}}},
      {"a row made empty", {{3, "b", "", KIVDiagnostics::Info}}},
      {"a row's type only", {{3, "c", "value of c", KIVDiagnostics::Error}}},
      {"one row twice: the later wins",
       {{0, "c", "earlier", KIVDiagnostics::Warning}, {0, "c", "later", KIVDiagnostics::Info}}},
      {"neighbours, out of order",
       {{3, "c", "C", KIVDiagnostics::Info},
        {3, "a&amp;b", "AB", KIVDiagnostics::Warning},
        {3, "b", "B", KIVDiagnostics::Info}}},
      {"rows of every section, sections out of order",
       {{11, "a", std::string(300, 'x'), KIVDiagnostics::Error},
        {0, "d", "", KIVDiagnostics::Info},
        {3, "a&amp;b", "y", static_cast<RecordType>(7)},
        {0, "a", "z", KIVDiagnostics::Warning}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sections changed = Copy(base);
    Journal journal;
    journal.overflowed = false;
    for (const Change& change : c.changes) {
      Set(changed, change.section, change.key, change.value, change.type);
      // The entry records where its value begins in the journal's shared text, so it must be made
      // before the value is appended below. For "earlier" then "later" the offsets are 0 and 7
      // with lengths 7 and 5, and the superseded text stays in place.
      journal.entries.push_back(JournalEntry{change.key, change.section, change.type,
                                             journal.values.size(), change.value.size()});
      journal.values += change.value;
    }
    const auto expected = BuildWholePage(changed);
    const auto page = BuildFollowingPage(*basePage, journal);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->bytes, expected->bytes);
    EXPECT_EQ(page->rowEnds, expected->rowEnds);
    EXPECT_TRUE(page->followable);
    // And a page can follow that one in turn.
    const auto again = BuildFollowingPage(*page, Journal{{}, {}, false});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->bytes, expected->bytes);
  }
}

// A following page can only replace rows that its base page already has. A new key needs a whole
// page, and the null result is how the caller learns that.
TEST(PageBuilderTest, AJournalNamingARowThePageLacksGivesNoPage) {
  Sections base = EmptySections();
  Set(base, 2, "b", "1");
  Set(base, 2, "d", "2");
  const auto basePage = BuildWholePage(base);
  const struct {
    const char* what;
    int section;
    std::string key;
  } cases[] = {
      {"a key between two rows", 2, "c"},         {"a key after the last row", 2, "e"},
      {"a key before the first row", 2, "a"},     {"a prefix of a row's key", 2, ""},
      {"a row's key in another section", 3, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Journal journal;
    journal.overflowed = false;
    // Offset 0 and length 1 match the one-byte text "x", so the entry is well formed and the
    // unknown row is the only reason for the null result.
    journal.entries.push_back(JournalEntry{c.key, c.section, KIVDiagnostics::Info, 0, 1});
    journal.values = "x";
    EXPECT_EQ(BuildFollowingPage(*basePage, journal), nullptr);
  }
}

}  // namespace
