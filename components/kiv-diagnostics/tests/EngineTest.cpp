// The engine through its exported functions. The engine is process-wide, and ctest runs every
// test below in a process of its own, so each starts from a library nobody has initialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/KivLogControl.h"
#include "kivlogger/kivlogger.h"

namespace {

using namespace KIVDiagnostics;

// Upper bound for each wait in these tests: a worker that stops serving makes a test fail after a
// minute instead of hanging.
constexpr unsigned int kGenerousMs = 60000;

using kivtest::LogLine;

// Collects every line the engine writes while the fixture lives.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lowest threshold is set before the capture starts, so no engine line is filtered out;
    // the value it replaces is kept for TearDown.
    previousThreshold = KIVLog_setThreshold(KIVLOG_LEVEL_TRACE);
    log.start();
  }
  void TearDown() override {
    // Undoes SetUp in reverse, so the capture has ended before the threshold changes back.
    log.stop();
    KIVLog_setThreshold(previousThreshold);
  }

  std::vector<LogLine> capturedLines() { return log.lines(); }

  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
  // calling test runs on and its later checks may fail as well.
  static void waitStored() { ASSERT_TRUE(WaitForPendingRecords(kGenerousMs)); }

  static std::string page() {
    return DiagnosticsWrapper::GetDiagnosticsHTML(DiagnosticsTypeDefault);
  }

  int previousThreshold = KIVLOG_DEFAULT_THRESHOLD;
  kivtest::LogCapture log;
};

// The calls made too early must leave nothing behind: no page, data or log line now, and no late
// delivery of the record once the engine is initialised.
TEST_F(EngineTest, DoesNothingBeforeInitialise) {
  DiagnosticsWrapper::AddRecord(Error, Discovery, "early", "lost", 0, "", "");
  DiagnosticsWrapper::Reset();
  EXPECT_EQ(page(), "");
  EXPECT_TRUE(DiagnosticsWrapper::GetDiagnosticsData().empty());
  // A limit of zero still succeeds, because no record is pending.
  EXPECT_TRUE(WaitForPendingRecords(0));
  EXPECT_TRUE(capturedLines().empty());

  DiagnosticsWrapper::Initialise();
  waitStored();
  const auto data = DiagnosticsWrapper::GetDiagnosticsData();
  // An initialised engine with nothing stored returns one empty map per section, whereas before
  // Initialise the outer vector itself was empty. Size therefore tells the two states apart.
  ASSERT_EQ(data.size(), static_cast<std::size_t>(SectionCount));
  for (const auto& section : data) EXPECT_TRUE(section->empty());
}

TEST_F(EngineTest, InitialiseOnceFromManyThreadsMakesOneWorkerAndOneStore) {
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    // The threads spin until all eight have been created, so that their Initialise calls overlap
    // as much as possible.
    threads.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      DiagnosticsWrapper::Initialise();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  DiagnosticsWrapper::AddRecord(Info, Proxy, "kept", "across Initialise", 0, "", "");
  waitStored();
  // This ninth call comes after a record was stored. If it made a new store, the page would no
  // longer show that record.
  DiagnosticsWrapper::Initialise();

  const auto logged = capturedLines();
  // Nine calls were made in all, and only the one that does the work may write this message.
  const auto initialising = std::count_if(
      logged.begin(), logged.end(), [](const LogLine& l) { return l.message == "Initialising."; });
  EXPECT_EQ(initialising, 1);
  EXPECT_NE(page().find(">kept<"), std::string::npos);
#if defined(__linux__)
  // The worker takes the pool's name back right after its last task, which may be a moment
  // after that task let waitStored() return.
  EXPECT_TRUE(kivtest::waitUntil([] { return kivtest::threadsNamed("kiv-diagnostic") == 1; }));
  EXPECT_EQ(kivtest::threadsNamed("kiv-diagnostic"), 1u);
#endif
}

TEST_F(EngineTest, LogLinesCarryTheirPlaceAndOnlyTheMaskedName) {
  DiagnosticsWrapper::Initialise();
  const std::string name = "user alice@example.com at 192.0.2.17";
  const std::string dropped[][2] = {{"", "value"}, {"empty value", ""}};
  DiagnosticsWrapper::AddRecord(Warning, Voicemail, name, "secret-value", Form, "secret-task",
                                "secret-cred");
  for (const auto& d : dropped)
    DiagnosticsWrapper::AddRecord(Info, Meetings, d[0], d[1], 0, "", "");
  DiagnosticsWrapper::AddRecord(Info, static_cast<SectionID>(12), "bad section", "v", 0, "", "");
  waitStored();

  const auto logged = capturedLines();
  ASSERT_EQ(logged.size(), 5u);
  const LogLine& init = logged[0];
  EXPECT_EQ(init.level, 4);
  EXPECT_EQ(init.logger, "kiv.diagnostics");
  EXPECT_EQ(init.line, 32);
  EXPECT_EQ(init.function, "KIVDiagnostics::DiagnosticsImpl::Initialise");
  EXPECT_EQ(init.message, "Initialising.");
  const std::string suffix = "src/engine/DiagnosticsImpl.cpp";
  ASSERT_GE(init.file.size(), suffix.size());
  EXPECT_EQ(init.file.substr(init.file.size() - suffix.size()), suffix);

  const std::string expectedNames[] = {KIVLogger_replacePIIData(name), "", "empty value",
                                       "bad section"};
  EXPECT_NE(expectedNames[0], name) << "the sample name should hold something to mask";
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const LogLine& add = logged[i + 1];
    EXPECT_EQ(add.level, 4);
    EXPECT_EQ(add.logger, "kiv.diagnostics");
    EXPECT_EQ(add.file, init.file);
    EXPECT_EQ(add.line, 57);
    EXPECT_EQ(add.function, "KIVDiagnostics::DiagnosticsImpl::AddRecord");
    EXPECT_EQ(add.message, "Add record task enqueued: " + expectedNames[i]);
  }
  for (const auto& l : logged) {
    for (const char* secret : {"secret-value", "secret-task", "secret-cred", "alice@example.com"}) {
      EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
    }
  }
  // Only the record with a name, a value and a real section was stored.
  const std::string html = page();
  EXPECT_NE(html.find("Voicemail"), std::string::npos);
  EXPECT_EQ(html.find("Meetings"), std::string::npos);
  EXPECT_EQ(html.find("bad section"), std::string::npos);
}

TEST_F(EngineTest, AFormatSpecifierInANameIsLoggedAsText) {
  DiagnosticsWrapper::Initialise();
  DiagnosticsWrapper::AddRecord(Info, Proxy, "%s%n%x", "v", 0, "", "");
  waitStored();
  const auto logged = capturedLines();
  ASSERT_EQ(logged.size(), 2u);
  // Were the name used as a printf format, its specifiers would be expanded and %n would write
  // through an argument nobody passed. The expected text goes through the same masking as the real
  // one.
  EXPECT_EQ(logged[1].message, "Add record task enqueued: " + KIVLogger_replacePIIData("%s%n%x"));
}

// Two kinds of key are mixed: private names used once, which show a lost record as a missing
// entry, and shared names written by every thread, which show a wrong processing order as a wrong
// value.
TEST_F(EngineTest, RecordsFromManyThreadsAreAllStoredAndTheLastQueuedWins) {
  DiagnosticsWrapper::Initialise();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  constexpr int kSharedKeys = 16;
  // The test's own lock around AddRecord fixes the queue order, so the expected winner of each
  // shared key is known; the private keys check that nothing is lost.
  std::mutex orderMutex;
  std::map<std::string, std::string> expected;  // guarded by orderMutex
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and index make the name unique, for example "t3-17", so no private record can
        // replace another.
        const std::string privateName = "t" + std::to_string(t) + "-" + std::to_string(i);
        DiagnosticsWrapper::AddRecord(Info, DNSRecords, privateName, "v", 0, "", "");
        // With 400 rounds and 16 keys each thread writes each key 25 times; round 17, for
        // instance, writes "shared-1".
        const std::string shared = "shared-" + std::to_string(i % kSharedKeys);
        const std::string value = "from " + std::to_string(t) + " #" + std::to_string(i);
        // The lock must cover both AddRecord and the map update. Otherwise another thread could
        // queue a newer value in between, and the map would name the wrong winner. The private
        // record above stays outside it, so the threads still compete inside the library.
        std::lock_guard<std::mutex> lock(orderMutex);
        DiagnosticsWrapper::AddRecord(Warning, Proxy, shared, value, 0, "", "");
        expected[shared] = value;
      }
    });
  }
  // All threads must have finished queuing before the wait, which vouches only for records queued
  // before it.
  for (auto& th : threads) th.join();
  waitStored();

  const auto data = DiagnosticsWrapper::GetDiagnosticsData();
  ASSERT_EQ(data.size(), static_cast<std::size_t>(SectionCount));
  // 8 * 400 = 3200 distinct names, none lost.
  EXPECT_EQ(data[DNSRecords]->size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The 3200 shared records collapse to 16 entries, as a later record replaces an earlier one of
  // the same name.
  ASSERT_EQ(data[Proxy]->size(), expected.size());
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_EQ(data[Proxy]->count(key), 1u);
    EXPECT_EQ(data[Proxy]->at(key)->value, value);
  }
}

TEST_F(EngineTest, StoredRecordKeepsTheTextsPassedEvenIfTheHostChangesThem) {
  DiagnosticsWrapper::Initialise();
  std::string name = "certificate chain";
  std::string value = "https://ca.example.com/chain";
  std::string task = "fetch";
  std::string cred = "token";
  DiagnosticsWrapper::AddRecord(Error, CertificateValidation, name, value, Form, task, cred);
  // The strings change straight after AddRecord returns, when the worker may not have handled the
  // record yet. Had the queue kept references, the new texts would show up in the store.
  name.assign(100, 'n');
  value.assign(100, 'v');
  task.clear();
  cred = "changed";
  waitStored();
  const auto data = DiagnosticsWrapper::GetDiagnosticsData();
  ASSERT_EQ(data.size(), static_cast<std::size_t>(SectionCount));
  const auto& section = *data[CertificateValidation];
  ASSERT_EQ(section.count("certificate chain"), 1u);
  const Record& record = *section.at("certificate chain");
  EXPECT_EQ(record.type, Error);
  EXPECT_EQ(record.format, static_cast<unsigned int>(Form));
  EXPECT_EQ(record.task, "fetch");
  EXPECT_EQ(record.cred, "token");
  // With the Form format the stored value is markup that has the passed text as its action, hence
  // a search instead of an equality check.
  EXPECT_NE(record.value.find("action = \"https://ca.example.com/chain\""), std::string::npos);
}

TEST_F(EngineTest, ReadersFollowTheStoreAndResetKeepsTheLibraryUsable) {
  DiagnosticsWrapper::Initialise();
  DiagnosticsWrapper::AddRecord(Info, Discovery, "a", "first", 0, "", "");
  waitStored();
  // Has to be read before the page is built, because building it makes the next data call return
  // nothing until another record is stored.
  EXPECT_EQ(DiagnosticsWrapper::GetDiagnosticsData().size(),
            static_cast<std::size_t>(SectionCount));
  const std::string built = page();
  EXPECT_NE(built.find("first"), std::string::npos);
  // Values outside the enumeration are included: the type does not alter the page, and repeated
  // requests return the same text.
  for (int type : {-1, 0, 1, 7, 1 << 30}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(DiagnosticsWrapper::GetDiagnosticsHTML(static_cast<DiagnosticsType>(type)), built);
  }
  // A page was built and nothing stored since: no data.
  EXPECT_TRUE(DiagnosticsWrapper::GetDiagnosticsData().empty());

  // Reset drops both the page and the records, yet the engine stays initialised: the next
  // AddRecord works without another Initialise.
  DiagnosticsWrapper::Reset();
  EXPECT_EQ(page(), "");
  DiagnosticsWrapper::AddRecord(Info, Discovery, "b", "after reset", 0, "", "");
  waitStored();
  const std::string after = page();
  EXPECT_NE(after.find("after reset"), std::string::npos);
  // The new page is built from the new record alone; the one stored before Reset does not come
  // back.
  EXPECT_EQ(after.find("first"), std::string::npos);
}

TEST_F(EngineTest, WaitForPendingRecordsCoversRecordsQueuedBeforeIt) {
  DiagnosticsWrapper::Initialise();
  // The names m0 to m1999 differ, so nothing is replaced and the final count must be exactly 2000.
  // A lower count means the wait returned before the queue was worked off, or a record was lost.
  for (int i = 0; i < 2000; ++i) {
    DiagnosticsWrapper::AddRecord(Info, Meetings, "m" + std::to_string(i), "v", 0, "", "");
  }
  ASSERT_TRUE(WaitForPendingRecords(kGenerousMs));
  const auto data = DiagnosticsWrapper::GetDiagnosticsData();
  ASSERT_EQ(data.size(), static_cast<std::size_t>(SectionCount));
  EXPECT_EQ(data[Meetings]->size(), 2000u);
}

}  // namespace
