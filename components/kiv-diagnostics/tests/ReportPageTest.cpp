/*
 * Checks the text that GetHTML returns for records put in through AddRecord, from the fixed bytes
 * around the sections down to single cells. Most tests add a few records, take the page, strip its
 * head and tail with Body and then search the rest for cells, titles or colours. Names and values
 * go in raw and are expected back escaped, since the store does that work before the page is
 * written. Expected strings are spelled out in full, so a change of even one byte in the page's
 * markup has to be repeated here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "store/DiagnosticsData.h"

namespace {

using KIVDiagnostics::DiagnosticsData;
using KIVDiagnostics::RecordType;
using KIVDiagnostics::SectionID;

// With kTail this is the complete page of an empty store: 467 bytes here and 15 there make 482.
// The style text inside it must agree with StyleSheet, which ModuleConstantsHoldTheirExactBytes
// checks.
const std::string kHead =
    "<!DOCTYPE html>\t<head><meta content=\"text/html; charset=UTF-8\" "
    "http-equiv=\"Content-Type\"/><style>body {font-family: Segoe UI;font-size: 6pt;} "
    "table{border-collapse: collapse;}.dSection{ word-wrap: break-word; text-align: left; "
    "vertical-align: top; font-size: 14pt; font-weight: bold; border-bottom: 1px solid black;} "
    ".dRecord { word-wrap: break-word; text-align: left; vertical-align: top; font-size: 10pt; "
    "} \t</style><title> Korvel Diagnostics </title></head>\t<body>";
const std::string kTail = "\t</body></html>";

// The part of a page between "<body>" and "</body>".
std::string Body(const std::string& page) {
  // The size test comes first because the subtraction for the tail would wrap around on a page
  // shorter than kTail. A mismatch is recorded as a failure but does not stop the test, so the
  // caller goes on with an empty body.
  if (page.size() < kHead.size() + kTail.size() || page.compare(0, kHead.size(), kHead) != 0 ||
      page.compare(page.size() - kTail.size(), kTail.size(), kTail) != 0) {
    ADD_FAILURE() << "not a page: " << page.substr(0, 80);
    return std::string();
  }
  return page.substr(kHead.size(), page.size() - kHead.size() - kTail.size());
}

// Positions of every occurrence of `needle`, in order.
std::vector<std::size_t> Find(const std::string& text, const std::string& needle) {
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found in "aaa" at 0 and 1.
  std::vector<std::size_t> found;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    found.push_back(at);
  }
  return found;
}

// The key must be passed in its escaped form, as nothing is escaped here: the name "n<" is looked
// up as "n&lt;".
std::string NameCell(const std::string& key) { return "<td style=\"width:30%\">" + key + "</td>"; }

// GoogleTest creates a new fixture object for each test, so every test begins with an empty store.
class ReportPageTest : public ::testing::Test {
 protected:
  void Add(SectionID section, const std::string& name, const std::string& value,
           RecordType type = KIVDiagnostics::Info) {
    store.AddRecord(type, section, name, value, 0, "", "");
  }
  DiagnosticsData store;
};

TEST_F(ReportPageTest, EmptyStoreGivesThe482BytePageWithoutSections) {
  const std::string page = store.GetHTML();
  EXPECT_EQ(page.size(), 482u);
  EXPECT_EQ(page, kHead + kTail);
}

TEST_F(ReportPageTest, ModuleConstantsHoldTheirExactBytes) {
  EXPECT_EQ(KIVDiagnostics::StyleSheet.size(), 312u);
  // Ties the copy of the style sheet in kHead to the constant itself, including the tab that
  // follows it.
  EXPECT_NE(kHead.find("<style>" + std::string(KIVDiagnostics::StyleSheet) + "\t</style>"), std::string::npos);
  EXPECT_EQ(KIVDiagnostics::EvenRowColour, "#e5eeff;");
  EXPECT_EQ(KIVDiagnostics::OddRowColour, "#ffffff;");
}

TEST_F(ReportPageTest, OneWarningInTqnSummaryIsWrittenByteForByte) {
  Add(KIVDiagnostics::TQNSummary, "a", "b", KIVDiagnostics::Warning);
  EXPECT_EQ(Body(store.GetHTML()),
            "<table style=\"width:100%\"><tr><td><table style=\"width:100%\"><tr "
            "class=\"dSection\"><td> TQN Summary</td><td/></tr><tr class=\"dRecord\" "
            "style=\"background-color:#e5eeff;\"><td style=\"width:30%\">a</td><td "
            "style=\"width:70%;color: orange\">b</td></tr></table></td></tr><tr><td><br></td></"
            "tr></table>");
}

TEST_F(ReportPageTest, RowColoursRestartInEverySection) {
  // Three rows, an odd number, end on the even-row colour. If the colours ran on into the next
  // section, its first row would be "#ffffff;" and not "#e5eeff;".
  for (const char* name : {"r1", "r2", "r3"}) {
    Add(KIVDiagnostics::Zarvi, name, "v");
  }
  for (const char* name : {"s1", "s2"}) {
    Add(KIVDiagnostics::YEL, name, "v");
  }
  const std::string body = Body(store.GetHTML());
  std::vector<std::string> colours;
  for (const std::size_t at : Find(body, "background-color:")) {
    // "background-color:" is 17 characters long, and the 8 after it are the colour with its
    // semicolon.
    colours.push_back(body.substr(at + 17, 8));
  }
  const std::vector<std::string> expected = {"#e5eeff;", "#ffffff;", "#e5eeff;", "#e5eeff;",
                                             "#ffffff;"};
  EXPECT_EQ(colours, expected);
  EXPECT_LT(body.find("> Zarvi<"), body.find("> YEL<"));
}

TEST_F(ReportPageTest, SectionsComeInIdOrderAndEmptyOnesLeaveNoTrace) {
  // Added with the higher id first, so the page order cannot come from the order of insertion.
  Add(KIVDiagnostics::PresenceServer, "p", "v");
  Add(KIVDiagnostics::Discovery, "d", "v");
  const std::string body = Body(store.GetHTML());
  EXPECT_EQ(Find(body, "<tr class=\"dSection\">").size(), 2u);
  const std::size_t discovery = body.find("<td> Discovery</td>");
  const std::size_t presence = body.find("<td> Presence Server</td>");
  ASSERT_NE(discovery, std::string::npos);
  ASSERT_NE(presence, std::string::npos);
  EXPECT_LT(discovery, presence);
  // The Discovery row must come before the next section's title, which shows that rows stay under
  // their own heading.
  EXPECT_LT(body.find(NameCell("d")), presence);
}

TEST_F(ReportPageTest, EverySectionHasItsTitle) {
  const char* titles[] = {"Discovery",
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
  // One record per section is needed for the titles to appear at all, since a section without rows
  // is left out of the page.
  for (int s = 0; s < KIVDiagnostics::SectionCount; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(KIVDiagnostics::SectionTitle(s), titles[s]);
    Add(static_cast<SectionID>(s), "n", "v");
  }
  const std::string body = Body(store.GetHTML());
  std::size_t previous = 0;
  for (const char* title : titles) {
    SCOPED_TRACE(title);
    const std::size_t at = body.find(std::string("<td> ") + title + "</td><td/></tr>");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, previous);
    previous = at;
  }
  // -1 and 12 are the nearest ids outside the valid 0 to 11; the two extremes cover values far
  // from any table index.
  for (const int outside : {INT_MIN, -1, 12, INT_MAX}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(KIVDiagnostics::SectionTitle(outside), "Unknown");
  }
}

TEST_F(ReportPageTest, ValueCellIsStyledBySeverityAndOtherTypesLookLikeInfo) {
  // Each style ends with the quote that closes the cell's style attribute, because TypeStyle
  // returns it that way. Only 1 and 2 have a look of their own; negative and large numbers fall
  // back to black.
  const std::pair<int, std::string> types[] = {
      {0, "color: black\""},       {1, "color: orange\""}, {2, "font-weight: bold; color: red\""},
      {3, "color: black\""},       {7, "color: black\""},  {-1, "color: black\""},
      {INT_MIN, "color: black\""},
  };
  for (const auto& [type, style] : types) {
    SCOPED_TRACE(type);
    DiagnosticsData one;
    one.AddRecord(static_cast<RecordType>(type), KIVDiagnostics::Proxy, "n", "v", 0, "", "");
    EXPECT_EQ(KIVDiagnostics::TypeStyle(static_cast<RecordType>(type)), style);
    EXPECT_NE(one.GetHTML().find(NameCell("n") + "<td style=\"width:70%;" + style + ">v</td></tr>"),
              std::string::npos);
  }
}

TEST_F(ReportPageTest, RowsFollowTheByteOrderOfTheEscapedNames) {
  struct Order {
    std::vector<std::string> names;
    std::vector<std::string> keysInPageOrder;
  };
  // Upper case comes before lower case ('B' is 0x42, 'a' is 0x61) and a prefix before the longer
  // name. Unescaped, "a<" would follow "a0", since '<' is 0x3C. The UTF-8 name comes last because
  // its first byte, 0xC3, is compared as unsigned.
  const Order orders[] = {
      {{"b", "a", "B", "ab"}, {"B", "a", "ab", "b"}},
      {{"a0", "a<"}, {"a&lt;", "a0"}},   // '&' (0x26) sorts below '0' (0x30)
      {{"a(", "a'"}, {"a&#39;", "a("}},  // an apostrophe sorts as its entity's '&'
      {{"\xC3\xBC", "z", "Z"}, {"Z", "z", "\xC3\xBC"}},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.keysInPageOrder.front());
    DiagnosticsData one;
    for (const std::string& name : order.names) {
      one.AddRecord(KIVDiagnostics::Info, KIVDiagnostics::Meetings, name, "v", 0, "", "");
    }
    const std::string page = one.GetHTML();
    std::vector<std::size_t> positions;
    for (const std::string& key : order.keysInPageOrder) {
      positions.push_back(page.find(NameCell(key)));
      // Checked separately because npos is the largest position: a missing last key would still
      // leave the list sorted.
      EXPECT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  }
}

TEST_F(ReportPageTest, StoredValuesAreWrittenAsStoredWithoutEscapingAgain) {
  // In the List format the semicolon in the raw value becomes "<br>", while the one in "&amp;"
  // does not. Escaping a second time would show as "&amp;amp;" and "&lt;br&gt;".
  store.AddRecord(KIVDiagnostics::Info, KIVDiagnostics::DNSRecords, "n<", "x&y;z",
                  KIVDiagnostics::List, "", "");
  const std::string body = Body(store.GetHTML());
  EXPECT_NE(body.find(NameCell("n&lt;") + "<td style=\"width:70%;color: black\">x&amp;y<br>z</td>"),
            std::string::npos);
}

TEST_F(ReportPageTest, PageIsOneLineWithOnlyItsFourTabs) {
  Add(KIVDiagnostics::Voicemail, "n", "v");
  Add(KIVDiagnostics::Proxy, "m", "w", KIVDiagnostics::Error);
  const std::string page = store.GetHTML();
  // Three of the tabs are in kHead and one is in kTail, so sections and rows must add none.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\t'), 4);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 0);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\r'), 0);
}

TEST_F(ReportPageTest, UnchangedStoreAnswersTheSameTextAgain) {
  Add(KIVDiagnostics::Meetings, "n", "v");
  // This call builds the page and clears the store's mark of a change; the next one finds nothing
  // new to write.
  const std::string first = store.GetHTML();
  EXPECT_EQ(store.GetHTML(), first);
  // The second call built nothing, so the data reader sees no change either.
  EXPECT_TRUE(store.GetData().empty());
}

TEST_F(ReportPageTest, NulBytesAndLargeValuesReachThePageUnchanged) {
  using namespace std::string_literals;
  const std::string big(10u * 1024 * 1024, 'q');
  // The s suffix keeps the full length of the literals. As plain C strings they would end at the
  // NUL and the test would store just "n" and "v".
  Add(KIVDiagnostics::Proxy, "n\0ul"s, "v\0al"s);
  Add(KIVDiagnostics::Proxy, "big", big);
  const std::string page = store.GetHTML();
  EXPECT_NE(page.find(NameCell("n\0ul"s) + "<td style=\"width:70%;color: black\">v\0al</td>"s),
            std::string::npos);
  // Searching with the cell's closing tags on both sides of the 10 MiB value makes sure it was
  // neither cut short nor split.
  EXPECT_NE(page.find(">" + big + "</td></tr>"), std::string::npos);
}

}  // namespace
