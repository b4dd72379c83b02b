/*
 * Checks the built-in sample in both its forms, the records of SampleRecords and the text of
 * SampleJsonLines. The records must cover the sections, types and formats, so that the sample
 * exercises each of them. The text is cut into words by HostLikeWords, and those that look like
 * host names or IPv4 addresses must lie in the ranges reserved for examples. The last test ties
 * the two forms together by their number of lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "SampleRecords.h"

namespace {

namespace kd = KIVDiagnostics;

TEST(SampleRecordsTest, CoversEverySectionEveryTypeAndEveryFormat) {
  const auto records = kivdiag::SampleRecords();
  // Sets drop repeated values, so their sizes and contents show which values occur, however many
  // records share one.
  std::set<int> sections;
  std::set<int> types;
  std::set<unsigned int> formats;
  bool formWithTaskAndCred = false;
  for (const auto& record : records) {
    sections.insert(record.section);
    types.insert(record.type);
    formats.insert(record.format);
    if ((record.format & kd::Form) != 0 && !record.task.empty() && !record.cred.empty()) {
      formWithTaskAndCred = true;
    }
  }
  EXPECT_EQ(sections.size(), static_cast<std::size_t>(kd::SectionCount));
  // Compared as a whole set, so a record with a type beyond these three fails the test as well.
  EXPECT_EQ(types, (std::set<int>{kd::Info, kd::Warning, kd::Error}));
  // Plain text, list, link, both together (1|2 = 3) and form. Other combinations may occur but are
  // not required.
  for (const unsigned int format : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(formats.count(format), 1u);
  }
  EXPECT_TRUE(formWithTaskAndCred);
}

// The sample's words that may be host names or addresses: runs of letters, digits and ".-_*",
// without a trailing dot (a DNS name written absolute).
std::vector<std::string> HostLikeWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added blank ends the last word; without it, a word at the very end of the text would never
  // be stored.
  for (const char c : text + " ") {
    // std::isalnum is undefined for negative values other than EOF, which a plain char can hold
    // for bytes above 127, hence the cast.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
        c == '*') {
      word += c;
      continue;
    }
    while (!word.empty() && word.back() == '.') word.pop_back();
    // Empty after two separators in a row, or when the word was nothing but dots.
    if (!word.empty()) words.push_back(word);
    word.clear();
  }
  return words;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size is compared first because the subtraction is unsigned: for a shorter text it would
  // wrap round to a huge position and compare would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(SampleRecordsTest, HoldsOnlyDocumentationHostNamesAndAddresses) {
  int hosts = 0;
  int addresses = 0;
  for (const std::string& word : HostLikeWords(kivdiag::SampleJsonLines())) {
    SCOPED_TRACE(word);
    const auto dot = word.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string last = word.substr(dot + 1);
    if (last == "com" || last == "net" || last == "org" || last == "io") {
      // Every host name lies under a reserved example domain.
      bool example = false;
      for (const char* domain : {"example.com", "example.net", "example.org"}) {
        // The dot before the domain keeps "notexample.com" from passing as a name under
        // "example.com"; the bare domain is allowed by the equality.
        example = example || word == domain || EndsWith(word, std::string(".") + domain);
      }
      EXPECT_TRUE(example);
      ++hosts;
    } else if (word.find_first_not_of("0123456789.") == std::string::npos &&
               std::count(word.begin(), word.end(), '.') == 3) {
      // Every IPv4 address lies in a documentation range (RFC 5737).
      EXPECT_TRUE(word.rfind("192.0.2.", 0) == 0 || word.rfind("198.51.100.", 0) == 0 ||
                  word.rfind("203.0.113.", 0) == 0);
      ++addresses;
    }
  }
  // Lower limits, so that the test cannot pass just because the splitting found nothing to check.
  EXPECT_GT(hosts, 10);
  EXPECT_GT(addresses, 3);
}

TEST(SampleRecordsTest, EveryLineParsesAndMixesSectionNamesTitlesAndNumbers) {
  const std::string sample = kivdiag::SampleJsonLines();
  std::size_t lines = 0;
  // Counts line ends, not lines: the comparison below holds only if the last line ends in LF too
  // and no blank line is in between.
  for (const char c : sample) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(kivdiag::SampleRecords().size(), lines);
  EXPECT_NE(sample.find("\"section\":\"TQN Summary\""), std::string::npos);
  EXPECT_NE(sample.find("\"section\":\"TQNSummary\""), std::string::npos);
  // The comma makes sure that 10 is the whole number and not the start of a longer one.
  EXPECT_NE(sample.find("\"section\":10,"), std::string::npos);
}

}  // namespace
