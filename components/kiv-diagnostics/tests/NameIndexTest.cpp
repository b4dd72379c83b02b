#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/NameIndex.h"

namespace {

using KIVDiagnostics::NameIndex;
using KIVDiagnostics::SectionMap;

// Indexes every entry of `map` the way the store does.
void IndexAll(SectionMap& map, NameIndex& index) {
  for (auto& entry : map) {
    index.Reserve();
    index.Insert(&entry);
  }
}

// How many keys of `map` the index finds, each of them as its own entry.
std::size_t FoundOwnEntries(SectionMap& map, const NameIndex& index) {
  std::size_t found = 0;
  for (auto& entry : map) {
    const auto* got = index.Find(entry.first);
    if (got != nullptr) {
      EXPECT_EQ(got, &entry) << entry.first;
      ++found;
    }
  }
  return found;
}

SectionMap MapOf(int count, const std::string& prefix) {
  SectionMap map;
  for (int i = 0; i < count; ++i) map.emplace(prefix + std::to_string(i), nullptr);
  return map;
}

TEST(NameIndexTest, FindsEachIndexedKeyThroughEveryGrowthAndNothingElse) {
  SectionMap map = MapOf(5000, "p0.dns.srv.");
  NameIndex index;
  IndexAll(map, index);
  // Nearly every key finds a free slot near its home at a load of at most one half.
  EXPECT_GE(index.Indexed(), map.size() * 9 / 10);
  EXPECT_EQ(FoundOwnEntries(map, index), index.Indexed());
  // Keys next to stored ones: a prefix, one byte more, a NUL more, another letter case.
  for (const std::string& absent : {std::string("p0.dns.srv."), std::string("p0.dns.srv.12x"),
                                    std::string("p0.dns.srv.7\0", 13), std::string("P0.dns.srv.1"),
                                    std::string("p0.dns.srv.5000")}) {
    EXPECT_EQ(index.Find(absent), nullptr) << absent;
  }
}

TEST(NameIndexTest, KeysSharingOneHashAreIndexedUpToTheProbeLimitAndNeverTakenForEachOther) {
  SectionMap map = MapOf(200, "same-hash-");
  // Every "same-hash-" key hashes to 5, any other key to 6.
  NameIndex index([](std::string_view key) {
    return key.substr(0, 10) == "same-hash-" ? std::size_t{5} : std::size_t{6};
  });
  IndexAll(map, index);
  // Each look-up reads at most kMaxProbe + 1 slots, so no more keys than that are indexed.
  EXPECT_EQ(index.Indexed(), NameIndex::kMaxProbe + 1);
  EXPECT_EQ(FoundOwnEntries(map, index), NameIndex::kMaxProbe + 1);
  // A key of another hash still finds its slot beside the cluster.
  SectionMap other = MapOf(1, "other-");
  index.Reserve();
  index.Insert(&*other.begin());
  EXPECT_EQ(index.Find("other-0"), &*other.begin());
}

TEST(NameIndexTest, ClearForgetsEveryEntryAndTheIndexFillsAgain) {
  SectionMap map = MapOf(100, "k");
  NameIndex index;
  IndexAll(map, index);
  index.Clear();
  EXPECT_EQ(index.Indexed(), 0u);
  EXPECT_EQ(FoundOwnEntries(map, index), 0u);
  IndexAll(map, index);
  EXPECT_GE(index.Indexed(), map.size() * 9 / 10);
  EXPECT_EQ(FoundOwnEntries(map, index), index.Indexed());
}

}  // namespace
