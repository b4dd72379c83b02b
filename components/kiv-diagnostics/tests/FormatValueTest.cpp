#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/DiagnosticsData.h"

namespace {

using KIVDiagnostics::DiagnosticsData;
using KIVDiagnostics::Record;
using KIVDiagnostics::RecordType;

// Copies as unsigned int, the type Render and Case take, so they combine with each other and with
// unknown bits such as 8.
constexpr unsigned int kList = KIVDiagnostics::List;
constexpr unsigned int kLink = KIVDiagnostics::Link;
constexpr unsigned int kForm = KIVDiagnostics::Form;

// Renders a raw value the way the store does: escaped first, then formatted.
std::string Render(const std::string& rawValue, unsigned int format, const std::string& task = "",
                   const std::string& cred = "") {
  // FormatValue rewrites the value inside the shared record, so the result is read from the record
  // afterwards. Task and cred are escaped here too, since a form writes them into double-quoted
  // attributes.
  auto record = std::make_shared<Record>(
      KIVDiagnostics::Info, DiagnosticsData::EscapeHTML(rawValue), format,
      DiagnosticsData::EscapeHTML(task), DiagnosticsData::EscapeHTML(cred));
  DiagnosticsData::FormatValue(record);
  return record->value;
}

std::string Anchor(const std::string& address) {
  return "<a href=\"" + address + "\" target=\"blank\"> " + address + "</a>";
}

// Expects escaped arguments. Both hidden fields are written even when task and cred are empty.
std::string PostForm(const std::string& action, const std::string& task, const std::string& cred) {
  return "<form action = \"" + action +
         "\" method=\"post\"><input type=\"hidden\" name=\"cmd\" value=\"execute\">"
         "<input type=\"hidden\" name=\"task\" value=\"" +
         task + "\"><input type=\"hidden\" name=\"cred\" value=\"" + cred +
         "\"><input type=\"submit\" value=\"Show content\"></form>";
}

struct Case {
  const char* raw;
  unsigned int format;
  std::string expected;
};

// A separator is written before each item but the first, and a ';' at the very end opens no
// further item. So "a;;b" has three items and two separators, while ";" has one empty item and
// none.
TEST(FormatValueTest, SplitsListsAtSemicolonsWithTheirEdgeRules) {
  const Case cases[] = {
      {"a;b;c", kList, "a<br>b<br>c"},
      {"a;;b", kList, "a<br><br>b"},  // the empty middle item is written
      {"a;b;", kList, "a<br>b"},      // no empty item after the last ';'
      {";", kList, ""},               // one empty item, no separator
      {";a", kList, "<br>a"},         // a leading ';' gives an empty first item
      {"a", kList, "a"},
      {" a ; b ", kList, " a <br> b "},  // items are not trimmed
      {"x;y", kList | kLink, Anchor("x") + "<br>" + Anchor("y")},
      {"p;q", kLink, Anchor("p;q")},  // without List the ';' stays inside the one item
      {"p;q", 8, "p;q"},              // no known bit: unchanged
      {"p;q", 8 | kList, "p<br>q"},   // unknown bits are ignored
      {"a<b", 0x80000000u, "a&lt;b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " format " + std::to_string(c.format));
    EXPECT_EQ(Render(c.raw, c.format), c.expected);
  }
}

// "a<b;c" reaches the formatter as "a&lt;b;c": the first ';' belongs to the entity and stays, the
// second cuts. Cutting at both would give three items, "a&lt", "b" and "c".
TEST(FormatValueTest, ListSplitsOnlyAtTheRawValuesOwnSemicolons) {
  // The ';' that closes an entity written by the escaping never cuts an item.
  const Case cases[] = {
      {"a&b", kList, "a&amp;b"},
      {"a<b;c", kList, "a&lt;b<br>c"},
      {"\"q\";'s'", kList, "&quot;q&quot;<br>&#39;s&#39;"},
      {"<>;&", kList, "&lt;&gt;<br>&amp;"},
      {"&amp;;b", kList, "&amp;amp<br><br>b"},  // raw "&amp;" is the item "&amp" and a ';'
      {"&;;&", kList, "&amp;<br><br>&amp;"},
      {"a&b;", kList, "a&amp;b"},
      {"https://h/p?a=1&b=2;https://h/q", kList | kLink,
       Anchor("https://h/p?a=1&amp;b=2") + "<br>" + Anchor("https://h/q")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " format " + std::to_string(c.format));
    EXPECT_EQ(Render(c.raw, c.format), c.expected);
  }
}

TEST(FormatValueTest, FormWinsOverListAndLinkAndCarriesTaskAndCred) {
  EXPECT_EQ(Render("u", kForm | kList | kLink, "t", "c"), PostForm("u", "t", "c"));
  EXPECT_EQ(Render("u;v", kForm, "", ""), PostForm("u;v", "", ""));
  EXPECT_EQ(Render("https://h/x?a=1&b=\"2\"", kForm, "t<1>", "c'2'"),
            PostForm("https://h/x?a=1&amp;b=&quot;2&quot;", "t&lt;1&gt;", "c&#39;2&#39;"));
}

TEST(FormatValueTest, LinksAndFormsAreWrittenOnlyForSafeSchemes) {
  struct Address {
    // A std::string, unlike Case::raw, because one entry begins with a NUL. Its length of 13 (the
    // NUL, ten letters, ':' and 'x') is passed explicitly; without it the text would end before
    // its first byte.
    std::string raw;
    bool safe;
  };
  // The scheme is compared as a whole and in any letter case: "httpx" is refused although it
  // begins with "http". A text without a scheme is accepted, the empty one included.
  const Address addresses[] = {
      {"http://h/x", true},
      {"HTTPS://h/x", true},
      {"ftp://h/x", true},
      {"mailto:a@h", true},
      {"tel:+41", true},
      {"sip:a@h", true},
      {"SipS:a@h", true},
      {"relative/path", true},
      {"/abs:olute", true},     // starts with '/': no scheme
      {"1http:x", true},        // a scheme starts with a letter
      {"a b:c", true},          // a blank ends the scheme before ':'
      {"java&script:x", true},  // '&' (escaped "&amp;") is no scheme character
      {"", true},
      {"javascript:alert(1)", false},
      {"JaVaScRiPt:alert(1)", false},
      {"vbscript:x", false},
      {"data:text/html,x", false},
      {"file:///etc/passwd", false},
      {"httpx://h", false},
      {"a+b.c-d:x", false},
      {" \x01\x1Fjavascript:x", false},  // leading control bytes and blanks are ignored
      {"java\tscr\nipt\r:x", false},     // tabs and line breaks are ignored everywhere
      {std::string("\0javascript:x", 13), false},
      {"averyveryverylongscheme:x", false},
  };
  for (const auto& a : addresses) {
    SCOPED_TRACE(a.raw);
    const std::string escaped = DiagnosticsData::EscapeHTML(a.raw);
    // A refused address is not dropped: its escaped text comes out alone, for Link and Form alike,
    // and in the form's case without task and cred.
    EXPECT_EQ(Render(a.raw, kLink), a.safe ? Anchor(escaped) : escaped);
    EXPECT_EQ(Render(a.raw, kForm, "t", "c"), a.safe ? PostForm(escaped, "t", "c") : escaped);
  }
}

TEST(FormatValueTest, UnsafeListItemsAreWrittenAsTextBetweenTheirSeparators) {
  // Each item is judged by itself, so the refused middle one becomes text while its neighbours
  // stay links.
  EXPECT_EQ(Render("http://a;javascript:b;c", kList | kLink),
            Anchor("http://a") + "<br>javascript:b<br>" + Anchor("c"));
  EXPECT_EQ(Render("javascript:x<y>", kList | kLink), "javascript:x&lt;y&gt;");
}

TEST(FormatValueTest, ChangesOnlyTheValue) {
  // Built without Render so that the other fields can be read back. Type 7 and bit 8 lie outside
  // the known ones and must survive formatting.
  auto record = std::make_shared<Record>(static_cast<RecordType>(7), "a;b", kList | 8, "t", "c");
  DiagnosticsData::FormatValue(record);
  EXPECT_EQ(record->value, "a<br>b");
  EXPECT_EQ(record->type, static_cast<RecordType>(7));
  EXPECT_EQ(record->format, kList | 8);
  EXPECT_EQ(record->task, "t");
  EXPECT_EQ(record->cred, "c");
}

TEST(FormatValueTest, HundredThousandListItemsAreAllWritten) {
  std::string raw;
  std::string expectedList;
  std::string expectedLinks;
  for (int i = 0; i < 100000; ++i) {
    // Every seventh item, from i0 on, gets an '&', so raw "i0&x;" is escaped to "i0&amp;x;", with
    // an entity's ';' just before the separating one.
    const std::string item = "i" + std::to_string(i) + (i % 7 == 0 ? "&x" : "");
    const std::string escaped = DiagnosticsData::EscapeHTML(item);
    raw += item + ";";
    // Separators stand only between items, 99999 for 100000 items, although raw also ends in ';'.
    if (i != 0) {
      expectedList += "<br>";
      expectedLinks += "<br>";
    }
    expectedList += escaped;
    expectedLinks += Anchor(escaped);
  }
  EXPECT_EQ(Render(raw, kList), expectedList);
  EXPECT_EQ(Render(raw, kList | kLink), expectedLinks);
}

TEST(FormatValueTest, TenMegabyteLinkIsWrittenWhole) {
  // With no ';' and nothing to escape, the raw text is also the expected address. The anchor holds
  // it twice, so the result exceeds 20 MB.
  const std::string raw = "https://h/" + std::string(10u * 1024 * 1024, 'p');
  EXPECT_EQ(Render(raw, kLink | kList), Anchor(raw));
}

}  // namespace
