#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "SampleRecords.h"

namespace {

namespace kd = KIVDiagnostics;

TEST(SampleRecordsTest, CoversEverySectionEveryTypeAndEveryFormat) {
  const auto records = kivdiag::SampleRecords();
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
  EXPECT_EQ(types, (std::set<int>{kd::Info, kd::Warning, kd::Error}));
  for (const unsigned int format : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(formats.count(format), 1u);
  }
  EXPECT_TRUE(formWithTaskAndCred);
}

TEST(SampleRecordsTest, HoldsOnlyDocumentationHostNamesAndAddresses) {
  const std::string sample = kivdiag::SampleJsonLines();
  // Every dotted host name ends in one of the reserved example domains.
  const std::regex host(R"(([A-Za-z0-9-]+\.)+(com|net|org|io)\b)");
  for (auto it = std::sregex_iterator(sample.begin(), sample.end(), host);
       it != std::sregex_iterator(); ++it) {
    const std::string name = it->str();
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_search(name, std::regex(R"((^|\.)example\.(com|net|org)$)")));
  }
  // Every IPv4 address lies in a documentation range (RFC 5737).
  const std::regex ipv4(R"(\b(\d+)\.(\d+)\.(\d+)\.\d+\b)");
  int addresses = 0;
  for (auto it = std::sregex_iterator(sample.begin(), sample.end(), ipv4);
       it != std::sregex_iterator(); ++it) {
    const std::string prefix = (*it)[1].str() + "." + (*it)[2].str() + "." + (*it)[3].str();
    SCOPED_TRACE(it->str());
    EXPECT_TRUE(prefix == "192.0.2" || prefix == "198.51.100" || prefix == "203.0.113");
    ++addresses;
  }
  EXPECT_GT(addresses, 0);
}

TEST(SampleRecordsTest, EveryLineParsesAndMixesSectionNamesTitlesAndNumbers) {
  const std::string sample = kivdiag::SampleJsonLines();
  std::size_t lines = 0;
  for (const char c : sample) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(kivdiag::SampleRecords().size(), lines);
  EXPECT_NE(sample.find("\"section\":\"TQN Summary\""), std::string::npos);
  EXPECT_NE(sample.find("\"section\":\"TQNSummary\""), std::string::npos);
  EXPECT_NE(sample.find("\"section\":10,"), std::string::npos);
}

}  // namespace
