/*
 * Checks the JSON text that SectionsToJson makes of the stored sections. The tests build the
 * sections by hand, without feeding a record through the library, so the strings stand for text
 * that has already been escaped and rendered. Two tests parse the result and look at its
 * structure; the last compares it byte for byte with one dump of the same document built in
 * memory. Twelve sections must come out whatever the length of the vector, which is why an empty
 * one is among the inputs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "DataJson.h"
#include "RecordInput.h"

namespace {

namespace kd = KIVDiagnostics;
using kivdiag::SectionVector;

// Gives each section a map of its own, because the tests store records through sections[...]: a
// null pointer could not be written through, and a shared map would show its records in several
// sections.
SectionVector TwelveEmpty() {
  SectionVector sections;
  for (int i = 0; i < kd::SectionCount; ++i) {
    sections.push_back(std::make_shared<kd::SectionMap>());
  }
  return sections;
}

TEST(DataJsonTest, WritesTheTwelveSectionsInOrderWithTheirTitlesEvenWhenEmpty) {
  const char* const titles[] = {"Discovery",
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
  // An empty vector and twelve empty maps must read the same.
  for (const SectionVector& sections : {SectionVector(), TwelveEmpty()}) {
    SCOPED_TRACE(sections.size());
    const auto document = nlohmann::json::parse(kivdiag::SectionsToJson(sections));
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), 12u);
    for (int i = 0; i < 12; ++i) {
      const auto& section = document[static_cast<std::size_t>(i)];
      EXPECT_EQ(section.at("section"), i);
      EXPECT_EQ(section.at("title"), titles[i]);
      EXPECT_TRUE(section.at("records").empty());
    }
  }
}

// The entities in the strings must come out unchanged, so escaping them once more would fail here.
// "Auto" is expected before "b&amp;c" although it is inserted later, as the map's order counts.
// Type 7 and format 4294967295 must survive as plain numbers; through a signed int the format
// would turn negative.
TEST(DataJsonTest, WritesEveryRecordWithItsKeyAndFieldsAsStoredInMapOrder) {
  SectionVector sections = TwelveEmpty();
  (*sections[kd::Proxy])["b&amp;c"] =
      std::make_shared<kd::Record>(kd::Warning, "x&lt;y", 0u, "", "");
  (*sections[kd::Proxy])["Auto"] = std::make_shared<kd::Record>(
      static_cast<kd::RecordType>(7), "<form action = \"u\">", 4u, "t&quot;", "c");
  (*sections[kd::PresenceServer])["Z\xC3\xBCrich"] =
      std::make_shared<kd::Record>(kd::Error, "v", 4294967295u, "", "");

  const std::string text = kivdiag::SectionsToJson(sections);
  const auto document = nlohmann::json::parse(text);
  const auto& proxy = document.at(9).at("records");
  ASSERT_EQ(proxy.size(), 2u);
  EXPECT_EQ(proxy[0], nlohmann::json({{"name", "Auto"},
                                      {"type", 7},
                                      {"format", 4},
                                      {"value", "<form action = \"u\">"},
                                      {"task", "t&quot;"},
                                      {"cred", "c"}}));
  EXPECT_EQ(proxy[1].at("name"), "b&amp;c");
  EXPECT_EQ(proxy[1].at("type"), 1);
  EXPECT_EQ(proxy[1].at("value"), "x&lt;y");
  const auto& presence = document.at(11).at("records");
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0].at("name"), "Z\xC3\xBCrich");
  EXPECT_EQ(presence[0].at("format"), 4294967295u);
  EXPECT_EQ(kivdiag::CountRecords(sections), 3u);

  // The fields appear in the order of a record's description, not sorted.
  const auto name = text.find("\"name\": \"Auto\"");
  // The order can be seen only in the text, since nlohmann::json sorts the keys of an object when
  // it parses.
  const auto type = text.find("\"type\": 7");
  const auto cred = text.find("\"cred\": \"c\"");
  ASSERT_NE(name, std::string::npos);
  EXPECT_LT(name, type);
  EXPECT_LT(type, cred);
}

// The text is written a record at a time; it must be byte for byte what one dump of the whole
// document gives, which is what kivdiag --data wrote before.
TEST(DataJsonTest, WritesExactlyWhatADumpOfTheWholeDocumentGives) {
  // The strings need JSON escapes for a quote, a backslash, a line end and the byte 0x01, while
  // 0x7F and the two-byte UTF-8 letter stay as they are in a default dump.
  SectionVector sections = TwelveEmpty();
  (*sections[kd::Discovery])["a"] = std::make_shared<kd::Record>(kd::Info, "1", 0u, "", "");
  (*sections[kd::Discovery])["b\"\\\n"] =
      std::make_shared<kd::Record>(kd::Error, "\x01\x7f", 7u, "t", "c");
  (*sections[kd::PresenceServer])["Z\xC3\xBCrich"] =
      std::make_shared<kd::Record>(kd::Warning, "v", 4294967295u, "", "");
  for (const SectionVector& input : {sections, SectionVector(), TwelveEmpty()}) {
    SCOPED_TRACE(input.size());
    // ordered_json keeps the keys in the order given; plain json would sort them and the
    // comparison would fail.
    nlohmann::ordered_json document = nlohmann::ordered_json::array();
    for (int i = 0; i < kd::SectionCount; ++i) {
      nlohmann::ordered_json records = nlohmann::ordered_json::array();
      const auto index = static_cast<std::size_t>(i);
      // A section beyond the end of a short vector still gets its entry, with an empty list of
      // records.
      if (index < input.size()) {
        for (const auto& [name, record] : *input[index]) {
          records.push_back({{"name", name},
                             {"type", static_cast<int>(record->type)},
                             {"format", record->format},
                             {"value", record->value},
                             {"task", record->task},
                             {"cred", record->cred}});
        }
      }
      document.push_back(
          {{"section", i}, {"title", kivdiag::SectionTitle(i)}, {"records", std::move(records)}});
    }
    // The indentation of two blanks and the single line end after the last bracket are part of the
    // expected format.
    EXPECT_EQ(kivdiag::SectionsToJson(input), document.dump(2) + "\n");
  }
}

}  // namespace
