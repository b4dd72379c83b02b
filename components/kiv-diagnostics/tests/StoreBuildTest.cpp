// The store's builds, over its copy with the devices' switches and the build pause: a build held
// open while other threads read, store and reset; builds that fail at each allocation; and
// every page equal to a fresh store's page with each device off.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(KIV_TEST_FAILING_ALLOCATOR)
#include "FailingAllocator.h"
#endif
#include "TestSupport.h"
#include "store/DiagnosticsData.h"
#include "store/StoreDevices.h"

namespace {

using KIVDiagnostics::DiagnosticsData;
using KIVDiagnostics::Record;
using KIVDiagnostics::RecordType;
using KIVDiagnostics::SectionID;
using KIVDiagnostics::StoreDevice;

constexpr std::chrono::seconds kGenerous{20};

void Add(DiagnosticsData& store, int section, const std::string& name, const std::string& value,
         int type = 0) {
  store.AddRecord(static_cast<RecordType>(type), static_cast<SectionID>(section), name, value, 0,
                  "t", "c");
}

// What a store holds, to feed a fresh store with for the page it must show.
using Model = std::map<std::pair<int, std::string>, std::pair<std::string, int>>;

std::string FreshPage(const Model& model) {
  DiagnosticsData fresh;
  for (const auto& [key, record] : model) {
    Add(fresh, key.first, key.second, record.first, record.second);
  }
  return fresh.GetHTML();
}

// A GetHTML on a thread of its own whose build of a following page stops at the pause until
// Release(); the pause throws std::bad_alloc when `fail` is set.
class HeldBuild {
 public:
  HeldBuild(DiagnosticsData& store, bool fail = false) : store(store) {
    store.SetBuildPause([this, fail] {
      reached.open();
      released.pass();
      if (fail) throw std::bad_alloc();
    });
    answer = std::async(std::launch::async, [&store]() -> std::string {
      try {
        return store.GetHTML();
      } catch (const std::bad_alloc&) {
        return "<failed>";
      }
    });
    EXPECT_TRUE(reached.passWithin(kGenerous)) << "the build did not reach its pause";
  }
  ~HeldBuild() { Release(); }
  // Lets the build go on and returns what its GetHTML returned.
  std::string Release() {
    released.open();
    if (answer.valid()) {
      result = answer.get();
      store.SetBuildPause(nullptr);
    }
    return result;
  }

 private:
  DiagnosticsData& store;
  kivtest::Gate reached;
  kivtest::Gate released;
  std::future<std::string> answer;
  std::string result;
};

// GetHTML on another thread; fails the test instead of hanging when it does not answer in time.
std::string AnswerAtOnce(DiagnosticsData& store) {
  auto answer = std::async(std::launch::async, [&store] { return store.GetHTML(); });
  if (answer.wait_for(kGenerous) != std::future_status::ready) {
    ADD_FAILURE() << "GetHTML waited for a build under way";
  }
  return answer.get();
}

class StoreBuildTest : public ::testing::Test {
 protected:
  // 60 records over three sections, and their page built.
  void Fill() {
    for (int i = 0; i < 60; ++i) Put(i % 3, "name." + std::to_string(i), "v" + std::to_string(i));
    firstPage = store.GetHTML();
    ASSERT_EQ(firstPage, FreshPage(model));
  }
  void Put(int section, const std::string& name, const std::string& value, int type = 0) {
    Add(store, section, name, value, type);
    model[{section, name}] = {value, type};
  }
  std::size_t StoredCount() {
    std::size_t count = 0;
    for (const auto& map : store.GetData()) count += map->size();
    return count;
  }
  DiagnosticsData store;
  Model model;
  std::string firstPage;
};

TEST_F(StoreBuildTest, ABuildUnderWayLeavesChangedSetUntilItsPageIsPublished) {
  Fill();
  Put(1, "name.1", "replaced");
  HeldBuild build(store);
  // Held open with the lock free: the data is the maps', the page the one published last.
  const auto data = store.GetData();
  ASSERT_EQ(data.size(), 12u);
  EXPECT_EQ(data[1]->at("name.1")->value, "replaced");
  EXPECT_EQ(AnswerAtOnce(store), firstPage);
  EXPECT_EQ(*store.CurrentPage(), firstPage);
  EXPECT_EQ(store.GetData().size(), 12u);

  const std::string built = build.Release();
  EXPECT_EQ(built, FreshPage(model));
  EXPECT_TRUE(store.GetData().empty());
  EXPECT_EQ(store.GetHTML(), built);
}

TEST_F(StoreBuildTest, ARecordStoredDuringABuildKeepsChangedSetAndReachesTheNextPage) {
  Fill();
  Put(0, "name.0", "first change");
  HeldBuild build(store);
  Put(2, "name.2", "stored while the build runs");
  const std::string built = build.Release();
  EXPECT_NE(built.find(">first change<"), std::string::npos);
  EXPECT_EQ(built.find(">stored while the build runs<"), std::string::npos);
  EXPECT_EQ(StoredCount(), 60u);  // `changed` is still set
  EXPECT_EQ(store.GetHTML(), FreshPage(model));
  EXPECT_TRUE(store.GetData().empty());
}

TEST_F(StoreBuildTest, AFailedBuildLeavesThePageAndChangedAndTheNextCallCatchesUp) {
  Fill();
  Put(0, "name.3", "x");
  {
    HeldBuild build(store, /*fail=*/true);
    Put(1, "name.4", "y");
    EXPECT_EQ(AnswerAtOnce(store), firstPage);  // the build under way is the only one
    EXPECT_EQ(build.Release(), "<failed>");
  }
  EXPECT_EQ(*store.CurrentPage(), firstPage);
  EXPECT_EQ(StoredCount(), 60u);
  const std::string page = store.GetHTML();
  EXPECT_EQ(page, FreshPage(model));
  EXPECT_TRUE(store.GetData().empty());
  EXPECT_EQ(store.GetHTML(), page);
}

TEST_F(StoreBuildTest, RecordsReplacedDuringABuildAreFreedAtOnce) {
  // 100 names of 20 KB values, each replaced three times while a build is held open.
  const std::string big(20000, 'b');
  for (int i = 0; i < 100; ++i) Put(5, "big." + std::to_string(i), big);
  store.GetHTML();
  Put(5, "big.0", big + "0");
  HeldBuild build(store);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::weak_ptr<Record>> replaced;
    {
      const auto data = store.GetData();
      for (const auto& [key, record] : *data[5]) replaced.push_back(record);
    }
    for (int i = 0; i < 100; ++i) Put(5, "big." + std::to_string(i), big + std::to_string(round));
    for (const auto& record : replaced) EXPECT_TRUE(record.expired());
  }
  build.Release();
  EXPECT_EQ(store.GetHTML(), FreshPage(model));
}

TEST_F(StoreBuildTest, ResetDuringABuildEmptiesTheStoreAfterIt) {
  Fill();
  Put(0, "name.0", "changed");
  HeldBuild build(store);
  auto reset = std::async(std::launch::async, [this] { store.Reset(); });
  EXPECT_EQ(build.Release(), FreshPage(model));
  ASSERT_EQ(reset.wait_for(kGenerous), std::future_status::ready) << "Reset did not end";
  // Reset came while `changed` was set, either before the build's end cleared it (then it stays
  // set, and the next page has no sections) or after (then the page is empty).
  const auto data = store.GetData();
  std::size_t stored = 0;
  for (const auto& map : data) stored += map->size();
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(store.GetHTML(), data.empty() ? std::string() : FreshPage({}));
}

// Each configuration: every device on, then each of the store's devices off.
struct Configuration {
  const char* name;
  int off;  // a StoreDevice, or -1
};
const Configuration kConfigurations[] = {
    {"all on", -1},
    {"escaper SIMD off", static_cast<int>(StoreDevice::EscapeSimd)},
    {"every row written anew", static_cast<int>(StoreDevice::RowsReused)},
    {"names found by the tree", static_cast<int>(StoreDevice::NameIndex)},
};

void PrintTo(const Configuration& configuration, std::ostream* out) { *out << configuration.name; }

class StoreOracleTest : public ::testing::TestWithParam<Configuration> {
 protected:
  void SetUp() override {
    kiv::ablation::setAllOn<StoreDevice>();
    if (GetParam().off >= 0) kiv::ablation::set(static_cast<StoreDevice>(GetParam().off), false);
  }
  void TearDown() override { kiv::ablation::setAllOn<StoreDevice>(); }
};

// Random changes (records replaced by longer, shorter or other-typed ones, new names, Reset), and
// before many pages an allocation of the call made to fail: a failed GetHTML leaves `changed`
// set and the page as it was (or, when only the copy it returns failed, the new page), and every
// page built equals a fresh store's.
TEST_P(StoreOracleTest, EveryPageEqualsAFreshStoresPageAcrossFailedBuilds) {
  const std::uint32_t seed = std::random_device{}();
  std::cout << "seed: " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  DiagnosticsData store;
  Model model;
  const auto put = [&](int section, const std::string& name) {
    std::string value = "v<&>" + std::string(static_cast<std::size_t>(below(60)), 'x');
    if (below(30) == 0) value += std::string(40000, 'L');
    const int type = below(4);
    Add(store, section, name, value, type);
    model[{section, name}] = {value, type};
  };
  const auto replaceSome = [&](int count) {
    for (int i = 0; i < count && !model.empty(); ++i) {
      auto at = model.begin();
      std::advance(at, below(static_cast<int>(model.size())));
      const auto key = at->first;
      put(key.first, key.second);
    }
  };
  for (int i = 0; i < 150; ++i) put(below(12), "n." + std::to_string(i));
  std::string shown = store.GetHTML();
  int failedBuilds = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int change = below(20);
    if (change < 14) {
      replaceSome(1 + below(4));
    } else if (change < 17) {
      replaceSome(static_cast<int>(model.size()) / 2);
    } else if (change < 19) {
      put(below(12), "new." + std::to_string(below(400)));
    } else {
      store.Reset();
      model.clear();
      shown.clear();
      for (int i = 0; i < 40; ++i) put(below(12), "n." + std::to_string(i));
    }
#if defined(KIV_TEST_FAILING_ALLOCATOR)
    if (below(2) == 0) {
      failing::failNth(static_cast<std::uint64_t>(1 + below(8)), failing::On::CallingThread);
      bool threw = false;
      std::string page;
      try {
        page = store.GetHTML();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failing::disarm();
      if (threw) {
        ++failedBuilds;
        // The page published is the one before, or the new one when only the copy returned
        // failed.
        const auto current = store.CurrentPage();
        const std::string now = current ? *current : std::string();
        if (now != shown) {
          ASSERT_EQ(now, FreshPage(model)) << "a failed build changed the page";
        }
        ASSERT_FALSE(store.GetData().empty()) << "a failed build cleared `changed`";
      } else {
        ASSERT_EQ(page, FreshPage(model));
      }
    }
#endif
    shown = store.GetHTML();
    ASSERT_EQ(shown, FreshPage(model));
    ASSERT_TRUE(store.GetData().empty());
  }
  std::cout << GetParam().name << ": " << failedBuilds << " builds failed\n";
#if defined(KIV_TEST_FAILING_ALLOCATOR)
  EXPECT_GT(failedBuilds, 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(EachDevice, StoreOracleTest, ::testing::ValuesIn(kConfigurations),
                         [](const ::testing::TestParamInfo<Configuration>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
