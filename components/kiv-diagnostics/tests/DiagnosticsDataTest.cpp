#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "store/DiagnosticsData.h"

namespace KIVDiagnostics {

// Reaches the store's lock, so a test can hold it the way the worker does while it stores.
class DiagnosticsDataTestAccess {
 public:
  static kiv::AnnotatedMutex& DataMutex(DiagnosticsData& store) { return store.dataMutex; }
};

}  // namespace KIVDiagnostics

namespace {

using KIVDiagnostics::DiagnosticsData;
using KIVDiagnostics::DiagnosticsDataTestAccess;
using KIVDiagnostics::Record;
using KIVDiagnostics::RecordType;
using KIVDiagnostics::SectionID;
using KIVDiagnostics::SectionMap;

constexpr std::size_t kEmptyPageSize = 482;
// Far above any real answer time, so a loaded machine or Wine never trips it.
constexpr std::chrono::seconds kGenerous{20};

// Holds the store's lock on a thread of its own until Release() or destruction.
class LockHolder {
 public:
  explicit LockHolder(DiagnosticsData& store) {
    std::promise<void> locked;
    std::future<void> isLocked = locked.get_future();
    thread = std::thread([this, &store, &locked] {
      std::unique_lock<kiv::AnnotatedMutex> held(DiagnosticsDataTestAccess::DataMutex(store));
      locked.set_value();
      released.pass();
    });
    isLocked.wait();
  }
  ~LockHolder() { Release(); }
  void Release() {
    released.open();
    if (thread.joinable()) {
      thread.join();
    }
  }

 private:
  kivtest::Gate released;
  std::thread thread;
};

std::size_t RecordCount(const std::vector<std::shared_ptr<SectionMap>>& data) {
  std::size_t count = 0;
  for (const auto& map : data) {
    count += map->size();
  }
  return count;
}

class DiagnosticsDataTest : public ::testing::Test {
 protected:
  void Add(int section, const std::string& name, const std::string& value, unsigned int format = 0,
           int type = 0, const std::string& task = "t", const std::string& cred = "c") {
    store.AddRecord(static_cast<RecordType>(type), static_cast<SectionID>(section), name, value,
                    format, task, cred);
  }
  // The record stored under `key` in `section`, as GetData shows it; null when there is none.
  // Calls GetData, so `changed` must be set.
  std::shared_ptr<Record> Stored(int section, const std::string& key) {
    const auto data = store.GetData();
    if (data.size() != static_cast<std::size_t>(KIVDiagnostics::SectionCount)) {
      ADD_FAILURE() << "GetData returned " << data.size() << " maps";
      return nullptr;
    }
    const auto& map = *data[static_cast<std::size_t>(section)];
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
  }
  // GetHTML on another thread while `holder` keeps the lock; fails the test instead of hanging
  // when the call does not answer in time.
  std::string AnswerWhileHeld(LockHolder& holder) {
    auto answer = std::async(std::launch::async, [this] { return store.GetHTML(); });
    if (answer.wait_for(kGenerous) != std::future_status::ready) {
      ADD_FAILURE() << "GetHTML waited for the store's lock";
      holder.Release();
      answer.wait();
      return "<no answer>";
    }
    return answer.get();
  }
  DiagnosticsData store;
};

TEST_F(DiagnosticsDataTest, NewStoreHandsOutTwelveEmptyMapsAndBuildsAPageWithoutSections) {
  const auto data = store.GetData();
  ASSERT_EQ(data.size(), 12u);
  for (const auto& map : data) {
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->empty());
  }
  EXPECT_EQ(store.GetHTML().size(), kEmptyPageSize);
}

TEST_F(DiagnosticsDataTest, RecordsOutsideTheTwelveSectionsAreDroppedWithoutATrace) {
  Add(KIVDiagnostics::Proxy, "kept", "v");
  const std::string page = store.GetHTML();  // clears `changed`
  for (const int section : {INT_MIN, -1, 12, 13, INT_MAX}) {
    SCOPED_TRACE(section);
    Add(section, "dropped", "v");
    EXPECT_TRUE(store.GetData().empty());  // `changed` stayed clear
    EXPECT_EQ(store.GetHTML(), page);
  }
}

TEST_F(DiagnosticsDataTest, EmptyNameOrValueIsDroppedButEmptyTaskAndCredAreStored) {
  const std::string page = store.GetHTML();
  Add(0, "", "v");
  Add(0, "n", "");
  EXPECT_TRUE(store.GetData().empty());
  EXPECT_EQ(store.GetHTML(), page);

  Add(0, "n", "u", KIVDiagnostics::Form, 0, "", "");
  const auto record = Stored(0, "n");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->task, "");
  EXPECT_EQ(record->cred, "");
  EXPECT_NE(record->value.find("name=\"task\" value=\"\""), std::string::npos);
}

TEST_F(DiagnosticsDataTest, StoresEscapedTextsUnderTheEscapedName) {
  Add(1, "a&b", "x<y", 0, 0, "t\"1", "c'2");
  const auto data = store.GetData();
  ASSERT_EQ(data.size(), 12u);
  EXPECT_EQ(data[1]->count("a&b"), 0u);
  ASSERT_EQ(data[1]->count("a&amp;b"), 1u);
  const auto& record = *data[1]->at("a&amp;b");
  EXPECT_EQ(record.value, "x&lt;y");
  EXPECT_EQ(record.task, "t&quot;1");
  EXPECT_EQ(record.cred, "c&#39;2");
}

TEST_F(DiagnosticsDataTest, TypeAndFormatAreStoredUnchangedAndOnlyNonZeroFormatsRender) {
  struct Row {
    int type;
    unsigned int format;
    std::string value;
  };
  const Row rows[] = {
      {0, 0, "a&lt;b;c"},
      {7, 0, "a&lt;b;c"},
      {INT_MIN, KIVDiagnostics::List, "a&lt;b<br>c"},
      {-1, 8, "a&lt;b;c"},
      {2, 0xFFFFFFFFu, "<form action = \"a&lt;b;c\""},  // Form wins
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(row.format));
    Add(4, "n", "a<b;c", row.format, row.type);
    const auto record = Stored(4, "n");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->type, static_cast<RecordType>(row.type));
    EXPECT_EQ(record->format, row.format);
    EXPECT_EQ(record->value.substr(0, row.value.size()), row.value);
  }
}

TEST_F(DiagnosticsDataTest, SameNameReplacesInPlaceWhileSectionsAndLetterCaseKeepRecordsApart) {
  Add(2, "a", "1");
  Add(2, "m", "first");
  Add(2, "z", "1");
  const auto before = Stored(2, "m");
  Add(2, "m", "second");
  Add(3, "m", "other section");
  Add(2, "M", "upper case");

  const auto data = store.GetData();
  ASSERT_EQ(data.size(), 12u);
  std::vector<std::string> keys;
  for (const auto& entry : *data[2]) {
    keys.push_back(entry.first);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"M", "a", "m", "z"}));
  EXPECT_EQ(data[2]->at("m")->value, "second");
  EXPECT_EQ(data[3]->at("m")->value, "other section");
  EXPECT_EQ(before->value, "first");  // a handed-out record is never modified
}

// Thousands of names over all sections, stored again and again in shuffled orders, with a Reset
// between two passes: after every pass the store holds exactly the last record of each section
// and escaped name, the names that need escaping included.
TEST_F(DiagnosticsDataTest, ManyNamesStoredAgainReplaceTheirOwnRecordsAcrossAReset) {
  std::mt19937 random(7);
  std::vector<std::pair<int, std::string>> names;
  for (int i = 0; i < 4000; ++i) {
    names.emplace_back(i % KIVDiagnostics::SectionCount,
                       (i % 7 == 0 ? "a<b>&" : "p0.dns.srv.") + std::to_string(i / 3));
  }
  std::map<std::pair<int, std::string>, std::string> model;  // section and escaped name
  // All names; all again; after a Reset, half of them; all (half replaced, half new).
  const std::size_t counts[] = {names.size(), names.size(), names.size() / 2, names.size()};
  for (int pass = 0; pass < 4; ++pass) {
    if (pass == 2) {
      store.Reset();
      model.clear();
    }
    std::shuffle(names.begin(), names.end(), random);
    for (std::size_t i = 0; i < counts[pass]; ++i) {
      const std::string value = "v" + std::to_string(pass) + "." + std::to_string(i);
      Add(names[i].first, names[i].second, value);
      model[{names[i].first, DiagnosticsData::EscapeText(names[i].second)}] = value;
    }
    const auto data = store.GetData();
    ASSERT_EQ(data.size(), static_cast<std::size_t>(KIVDiagnostics::SectionCount));
    EXPECT_EQ(RecordCount(data), model.size()) << "pass " << pass;
    for (const auto& [key, value] : model) {
      const auto& map = *data[static_cast<std::size_t>(key.first)];
      const auto found = map.find(key.second);
      ASSERT_NE(found, map.end()) << "pass " << pass << ": " << key.second;
      EXPECT_EQ(found->second->value, value) << "pass " << pass << ": " << key.second;
    }
  }
}

TEST_F(DiagnosticsDataTest, ChangedFlagAndReadersFollowTheStateTable) {
  // What GetData and GetHTML return after each event. GetData is empty exactly when `changed`
  // is clear; it is asked before GetHTML, which may clear it.
  enum class Page { Empty, WithoutSections, WithRecord, Unchanged };
  struct Step {
    const char* event;
    std::function<void()> run;
    std::size_t dataRecords;  // SIZE_MAX: GetData returns an empty vector
    Page page;
  };
  std::string lastPage;
  const std::size_t none = SIZE_MAX;
  const Step steps[] = {
      {"construction", [] {}, 0, Page::WithoutSections},
      {"nothing stored since the build", [] {}, none, Page::Unchanged},
      {"dropped record", [this] { Add(12, "n", "v"); }, none, Page::Unchanged},
      {"reset after a build", [this] { store.Reset(); }, none, Page::Empty},
      {"stored record", [this] { Add(5, "n", "v"); }, 1, Page::WithRecord},
      {"second record", [this] { Add(6, "n", "v"); }, 2, Page::WithRecord},
      {"record, then reset before a build",
       [this] {
         Add(7, "n", "v");
         store.Reset();
       },
       0, Page::WithoutSections},
      {"reset with nothing stored since", [this] { store.Reset(); }, none, Page::Empty},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.event);
    step.run();
    const auto data = store.GetData();
    if (step.dataRecords == none) {
      EXPECT_TRUE(data.empty());
    } else {
      ASSERT_EQ(data.size(), 12u);
      EXPECT_EQ(RecordCount(data), step.dataRecords);
      EXPECT_EQ(RecordCount(store.GetData()), step.dataRecords);  // repeated: the same again
    }
    const std::string page = store.GetHTML();
    switch (step.page) {
      case Page::Empty:
        EXPECT_EQ(page, "");
        break;
      case Page::WithoutSections:
        EXPECT_EQ(page.size(), kEmptyPageSize);
        break;
      case Page::WithRecord:
        EXPECT_GT(page.size(), kEmptyPageSize);
        EXPECT_NE(page.find("<td style=\"width:30%\">n</td>"), std::string::npos);
        break;
      case Page::Unchanged:
        EXPECT_EQ(page, lastPage);
        break;
    }
    // Every GetHTML above found the lock free, so `changed` is clear now.
    EXPECT_TRUE(store.GetData().empty());
    lastPage = page;
  }
}

TEST_F(DiagnosticsDataTest, HandedOutDataKeepsTheEntriesAsTheyStoodAtTheCall) {
  Add(8, "a", "1");
  Add(8, "b", "2");
  const auto data = store.GetData();
  const auto again = store.GetData();
  ASSERT_EQ(data.size(), 12u);
  ASSERT_EQ(again.size(), 12u);
  EXPECT_NE(data[8], again[8]);                    // each call has maps of its own
  EXPECT_EQ(data[8]->at("a"), again[8]->at("a"));  // sharing the stored records

  Add(8, "a", "replaced");
  Add(8, "c", "3");
  store.Reset();
  ASSERT_EQ(data[8]->size(), 2u);
  EXPECT_EQ(data[8]->at("a")->value, "1");
  EXPECT_EQ(data[8]->at("b")->value, "2");
}

TEST_F(DiagnosticsDataTest, GetHTMLAnswersTheCachedPageAtOnceWhileTheLockIsHeld) {
  {
    // No page built yet: the cached page is empty, and `changed` stays set.
    LockHolder holder(store);
    EXPECT_EQ(AnswerWhileHeld(holder), "");
  }
  Add(9, "first", "v");
  const std::string first = store.GetHTML();
  ASSERT_NE(first.find(">first<"), std::string::npos);

  Add(9, "second", "v");
  {
    LockHolder holder(store);
    EXPECT_EQ(AnswerWhileHeld(holder), first);
    EXPECT_EQ(AnswerWhileHeld(holder), first);
  }
  const std::string next = store.GetHTML();  // the lock is free again: rebuilt
  EXPECT_NE(next.find(">second<"), std::string::npos);
}

TEST_F(DiagnosticsDataTest, LargeAndOddValuesAreStoredWhole) {
  using namespace std::string_literals;
  std::string items;
  for (int i = 0; i < 100000; ++i) {
    items += std::to_string(i) + ";";
  }
  const std::string big(10u * 1024 * 1024, '\xE2');
  Add(10, "items", items, KIVDiagnostics::List);
  Add(10, "big", big);
  Add(10, "n\0ul"s, "\0\x01\xFF\xC3("s);
  const auto data = store.GetData();
  ASSERT_EQ(data.size(), 12u);
  const std::string& list = data[10]->at("items")->value;
  EXPECT_EQ(list.substr(0, 9), "0<br>1<br");
  EXPECT_EQ(list.substr(list.size() - 9), "<br>99999");
  EXPECT_EQ(data[10]->at("big")->value, big);
  EXPECT_EQ(data[10]->at("n\0ul"s)->value, "\0\x01\xFF\xC3("s);
}

// A page and the copy GetHTML returns hold no more buffer than about their size, also when a
// large page is followed by a small one (its records replaced by short ones, or new names).
TEST_F(DiagnosticsDataTest, APageHoldsNoBufferFarAboveItsSize) {
  const std::string big(1 << 20, 'B');
  for (int i = 0; i < 20; ++i) Add(i % 12, "big." + std::to_string(i), big);
  ASSERT_GT(store.GetHTML().size(), 20u << 20);
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"every record replaced by a short one",
       [this] {
         for (int i = 0; i < 20; ++i) Add(i % 12, "big." + std::to_string(i), "s");
       }},
      {"a new name", [this] { Add(3, "new", "n"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::string page = store.GetHTML();
    ASSERT_LT(page.size(), 10000u);
    EXPECT_LE(page.capacity(), 2 * page.size());
    EXPECT_LE(store.CurrentPage()->capacity(), 2 * page.size());
  }
}

TEST(DiagnosticsDataLifetimeTest, APageHandedOutOutlivesItsStore) {
  auto store = std::make_unique<DiagnosticsData>();
  store->AddRecord(KIVDiagnostics::Info, KIVDiagnostics::Proxy, "n", "v", 0, "", "");
  const std::string copy = store->GetHTML();
  const std::shared_ptr<const std::string> page = store->CurrentPage();
  store.reset();
  EXPECT_EQ(*page, copy);
}

// Pages built after pages larger or smaller than themselves, held by a reader or let go. Each step
// changes the store, then its page must equal that of a fresh store fed the same records, and
// every page returned before must be unchanged.
TEST_F(DiagnosticsDataTest, PagesBuiltIntoMemoryOfEarlierPagesEqualAFreshStoresPage) {
  struct Op {
    int section;
    std::string name;
    std::string value;
  };
  std::vector<Op> live;  // the records fed since the last Reset, in order
  std::shared_ptr<const std::string> held;
  auto feed = [&](int section, const std::string& name, const std::string& value) {
    Add(section, name, value);
    live.push_back({section, name, value});
  };
  auto many = [&](int count, const std::string& value) {
    for (int i = 0; i < count; ++i) feed(i % 12, "record." + std::to_string(i), value);
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a store of 3,000 records", [&] { many(3000, "value"); }},
      {"nothing changed", [] {}},
      {"one record replaced by a longer one", [&] { feed(0, "record.0", std::string(200, 'L')); }},
      {"the page held by a reader while a record is added", [&] {
         held = store.CurrentPage();
         feed(1, "extra", "x");
       }},
      // The held page, larger than the next one, is what the next build writes into.
      {"the held page let go, one record made shorter", [&] {
         held.reset();
         feed(0, "record.0", "s");
       }},
      {"every record replaced by a shorter one", [&] { many(3000, "v"); }},
      {"twice as many records", [&] { many(6000, "value"); }},
      {"a record far larger than the page", [&] { feed(5, "big", std::string(1 << 20, 'B')); }},
      {"Reset, then a small store", [&] {
         store.Reset();
         live.clear();
         many(10, "after");
       }},
      {"back to a large store", [&] { many(3000, "value"); }},
  };
  std::vector<std::pair<std::string, std::string>> returned;  // each page and a copy made apart
  for (const auto& step : steps) {
    step.change();
    // Two calls in a row: the second is answered from the cache.
    for (int call = 0; call < 2; ++call) {
      std::string page = store.GetHTML();
      DiagnosticsData fresh;
      for (const Op& op : live) {
        fresh.AddRecord(static_cast<RecordType>(0), static_cast<SectionID>(op.section), op.name,
                        op.value, 0, "t", "c");
      }
      ASSERT_EQ(page, fresh.GetHTML()) << step.what << ", call " << call;
      std::string copy(page.data(), page.size());
      returned.emplace_back(std::move(page), std::move(copy));
    }
    for (const auto& [page, copy] : returned) {
      ASSERT_EQ(page, copy) << "a page returned before changed at: " << step.what;
    }
  }
}

// A page that follows an earlier one copies that page's unchanged rows and writes the others
// anew. Random changes between calls (records replaced by longer, shorter or other-typed ones, a
// row replaced twice, neighbouring rows, the first and the last, many at once, a new key, Reset,
// a page held by a reader) must give the page a fresh store builds from the same records.
TEST_F(DiagnosticsDataTest, PagesThatFollowAnEarlierPageEqualAFreshStoresPage) {
  const std::uint32_t seed = std::random_device{}();
  std::cout << "PagesThatFollowAnEarlierPageEqualAFreshStoresPage seed: " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

  struct Stored {
    std::string value;
    int type;
    unsigned int format;
  };
  std::map<std::pair<int, std::string>, Stored> live;  // what the store holds
  const auto put = [&](int section, const std::string& name, const Stored& record) {
    Add(section, name, record.value, record.format, record.type);
    live[{section, name}] = record;
  };
  const auto anyValue = [&] {
    static const char* const kPieces[] = {"v", "<&>", "a;b", "http://x.example/p", "\"q\"", ""};
    std::string value = std::string(1, static_cast<char>('a' + below(26)));
    for (int n = below(4); n > 0; --n) value += kPieces[below(6)];
    if (below(20) == 0) value += std::string(static_cast<std::size_t>(below(3000)), 'L');
    return value;
  };
  const auto anyRecord = [&] {
    return Stored{anyValue(), below(4), below(5) == 0 ? static_cast<unsigned>(below(8)) : 0u};
  };
  constexpr int kNames = 40;  // per section
  const auto name = [](int n) { return "name." + std::to_string(n); };
  const auto fill = [&] {
    for (int section = 0; section < 12; ++section) {
      if (section == 4) continue;  // a section left empty
      for (int n = 0; n < kNames; ++n) put(section, name(n), anyRecord());
    }
  };
  // Replaces `count` stored records chosen at random (a record may be chosen twice).
  const auto replaceSome = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto at = live.begin();
      std::advance(at, below(static_cast<int>(live.size())));
      put(at->first.first, at->first.second, anyRecord());
    }
  };
  const struct {
    const char* what;
    int weight;
    std::function<void()> change;
  } changes[] = {
      {"a few records replaced", 8, [&] { replaceSome(1 + below(5)); }},
      {"one record replaced twice", 2,
       [&] {
         auto at = live.begin();
         std::advance(at, below(static_cast<int>(live.size())));
         const auto key = at->first;
         put(key.first, key.second, anyRecord());
         put(key.first, key.second, anyRecord());
       }},
      {"neighbours, the first and the last row replaced", 2,
       [&] {
         const int section = below(12) == 0 ? 0 : 11;
         put(section, name(0), anyRecord());
         put(section, name(1), anyRecord());
         put(section, name(kNames - 1), anyRecord());
       }},
      {"many records replaced", 1, [&] { replaceSome(static_cast<int>(live.size())); }},
      {"two records replaced by values of 40,000 bytes", 1,
       [&] {
         // More bytes of replaced values than the store notes while the page is small: the next
         // page is built from every row; once the page is large, it follows the last one.
         for (int k = 0; k < 2; ++k) {
           auto at = live.begin();
           std::advance(at, below(static_cast<int>(live.size())));
           Stored record = anyRecord();
           record.value += std::string(40000, static_cast<char>('M' + k));
           put(at->first.first, at->first.second, record);
         }
       }},
      {"nothing", 1, [] {}},
      {"a record with a new name", 1,
       [&] { put(below(12), "new." + std::to_string(below(1000)), anyRecord()); }},
      {"Reset and a new store", 1,
       [&] {
         store.Reset();
         live.clear();
         fill();
       }},
  };
  int totalWeight = 0;
  for (const auto& change : changes) totalWeight += change.weight;

  fill();
  std::shared_ptr<const std::string> held;
  for (int step = 0; step < 300; ++step) {
    int pick = below(totalWeight);
    std::size_t c = 0;
    while (pick >= changes[c].weight) pick -= changes[c++].weight;
    changes[c].change();
    if (below(6) == 0) held = store.CurrentPage();
    if (below(6) == 0) held.reset();
    DiagnosticsData fresh;
    for (const auto& [key, record] : live) {
      fresh.AddRecord(static_cast<RecordType>(record.type), static_cast<SectionID>(key.first),
                      key.second, record.value, record.format, "t", "c");
    }
    const std::string expected = fresh.GetHTML();
    ASSERT_EQ(store.GetHTML(), expected) << "step " << step << ": " << changes[c].what;
    ASSERT_EQ(store.GetHTML(), expected) << "step " << step << ", again";
  }
}

TEST_F(DiagnosticsDataTest, ReadersAndResetsStaySafeWhileAWriterStores) {
  constexpr int kRecords = 20000;
  std::atomic<bool> start{false};
  std::atomic<bool> writerDone{false};
  std::atomic<int> badPages{0};
  std::atomic<int> badData{0};

  auto waitForStart = [&start] {
    while (!start.load()) {
      std::this_thread::yield();
    }
  };
  std::thread writer([&] {
    waitForStart();
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = std::to_string(i % 500);
      store.AddRecord(KIVDiagnostics::Warning, static_cast<SectionID>(i % 12), "name" + id,
                      "value" + id + ";&", KIVDiagnostics::List, "t", "c");
    }
    writerDone.store(true);
  });
  auto pageReader = [&] {
    waitForStart();
    while (!writerDone.load()) {
      const std::string page = store.GetHTML();
      const bool whole = page.empty() || (page.compare(0, 15, "<!DOCTYPE html>") == 0 &&
                                          page.size() >= kEmptyPageSize &&
                                          page.compare(page.size() - 7, 7, "</html>") == 0);
      if (!whole) {
        ++badPages;
      }
    }
  };
  auto dataReader = [&] {
    waitForStart();
    while (!writerDone.load()) {
      const auto data = store.GetData();
      if (!data.empty() && data.size() != 12u) {
        ++badData;
      }
      for (const auto& map : data) {
        for (const auto& [key, record] : *map) {
          if (record == nullptr ||
              record->value != key.substr(4).insert(0, "value") + "<br>&amp;") {
            ++badData;
          }
        }
      }
    }
  };
  std::thread readers[] = {std::thread(pageReader), std::thread(pageReader),
                           std::thread(dataReader)};
  std::thread resetter([&] {
    waitForStart();
    while (!writerDone.load()) {
      store.Reset();
      std::this_thread::yield();
    }
  });
  start.store(true);
  writer.join();
  for (auto& reader : readers) {
    reader.join();
  }
  resetter.join();

  EXPECT_EQ(badPages.load(), 0);
  EXPECT_EQ(badData.load(), 0);
  // After the writer's last record nothing else runs, so a final build shows a consistent store.
  Add(0, "final", "v");
  EXPECT_NE(store.GetHTML().find(">final<"), std::string::npos);
}

// The value shown in the first row of the section titled `title`; -1 when the page has no such
// section. The rows' values are numbers.
long long FirstValueOf(const std::string& page, const std::string& title) {
  const std::size_t section = page.find("<td> " + title + "</td>");
  if (section == std::string::npos) return -1;
  const std::string cell = "color: black\">";
  const std::size_t from = page.find(cell, section);
  if (from == std::string::npos) return -2;
  const std::size_t start = from + cell.size();
  const std::size_t end = page.find("</td>", start);
  if (end == std::string::npos) return -2;
  return std::stoll(page.substr(start, end - start));
}

TEST_F(DiagnosticsDataTest, EveryPageShowsOneStateOfTheStoreWhileRecordsFloodIn) {
  // The writer stores step n first in the first section, then in the last one, so in every
  // state the store passes through the first section's value is the last one's or one ahead.
  // A page written from the maps while they change could show the last section ahead of the
  // first. Resets in between empty both (after one, the last section may be alone for a step);
  // the key of every row must stay readable throughout.
  constexpr long long kSteps = 5000;
  std::atomic<bool> start{false};
  std::atomic<bool> writerDone{false};
  std::atomic<int> inconsistent{0};
  std::atomic<int> broken{0};
  std::atomic<long long> pagesWithBoth{0};
  auto waitForStart = [&start] {
    while (!start.load()) std::this_thread::yield();
  };
  std::thread writer([&] {
    waitForStart();
    for (long long n = 1; n <= kSteps; ++n) {
      Add(0, "step", std::to_string(n));
      Add(11, "step", std::to_string(n));
    }
    writerDone.store(true);
  });
  auto pageReader = [&] {
    waitForStart();
    while (!writerDone.load()) {
      const std::string page = store.GetHTML();
      if (page.empty()) continue;
      if (page.compare(page.size() - 7, 7, "</html>") != 0) ++broken;
      const long long first = FirstValueOf(page, "Discovery");
      const long long last = FirstValueOf(page, "Presence Server");
      if (first == -2 || last == -2) ++broken;
      if (first > 0 && last > 0) {
        ++pagesWithBoth;
        if (first != last && first != last + 1) ++inconsistent;
      }
    }
  };
  std::thread readers[] = {std::thread(pageReader), std::thread(pageReader)};
  std::thread resetter([&] {
    waitForStart();
    int n = 0;
    while (!writerDone.load()) {
      if (++n % 64 == 0) store.Reset();
      std::this_thread::yield();
    }
  });
  start.store(true);
  writer.join();
  for (auto& reader : readers) reader.join();
  resetter.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  std::printf("pages that showed both sections: %lld\n", pagesWithBoth.load());

  // Quiet again: one build shows the last step in both sections, and the next call returns the
  // same page without building.
  Add(0, "step", std::to_string(kSteps + 1));
  Add(11, "step", std::to_string(kSteps + 1));
  const std::string page = store.GetHTML();
  EXPECT_EQ(FirstValueOf(page, "Discovery"), kSteps + 1);
  EXPECT_EQ(FirstValueOf(page, "Presence Server"), kSteps + 1);
  EXPECT_TRUE(store.GetData().empty());
  EXPECT_EQ(store.GetHTML(), page);
}

}  // namespace
