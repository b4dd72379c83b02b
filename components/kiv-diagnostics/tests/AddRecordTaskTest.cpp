#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "engine/AddRecordTask.h"

namespace {

using namespace KIVDiagnostics;

// The calling thread's chunk holds a reference to the store of its last task; a task for
// another store moves it on.
void LetGoOfTheThreadsChunk() {
  AddRecordTask::Create(std::make_shared<DiagnosticsData>(), Info, Proxy, "n", "v", 0, "", "");
}

TEST(AddRecordTaskTest, IsNamedAfterItsClass) {
  auto task = AddRecordTask::Create(std::make_shared<DiagnosticsData>(), Info, Discovery, "n", "v",
                                    0, "", "");
  EXPECT_EQ(task->getName(), "KIVDiagnostics::AddRecordTask");
}

TEST(AddRecordTaskTest, KeepsItsOwnCopiesOfEveryTextWhateverTheirBytes) {
  // The third row gives explicit lengths because a plain literal would end at its NUL. The fourth
  // has lengths 15, 16 and 17, around the 15 characters that libstdc++ keeps inside a std::string.
  const std::string cases[][4] = {
      {"name", "value", "task", "cred"},
      {"", "", "", ""},
      {std::string("n\0m", 3), std::string(1 << 20, 'v'), std::string("\xff\xfe", 2), "\t"},
      {std::string(16, 'a'), std::string(15, 'b'), std::string(17, 'c'), std::string(1, 'd')},
  };
  for (const auto& texts : cases) {
    // The sum identifies the row: 9, 0, 1048579 or 31.
    SCOPED_TRACE(texts[0].size() + texts[1].size());
    std::string name = texts[0], value = texts[1], taskText = texts[2], cred = texts[3];
    auto task = AddRecordTask::Create(std::make_shared<DiagnosticsData>(), Warning, Proxy, name,
                                      value, Form, taskText, cred);
    // Changing the sources after Create exposes a task that merely refers to them: its name would
    // now read as 40 x's.
    name.assign(40, 'x');
    value.clear();
    taskText.assign(3, 'y');
    cred.assign(100, 'z');
    EXPECT_EQ(task->Name(), texts[0]);
    EXPECT_EQ(task->Value(), texts[1]);
    EXPECT_EQ(task->TaskText(), texts[2]);
    EXPECT_EQ(task->Cred(), texts[3]);
  }
}

TEST(AddRecordTaskTest, RunHandsTheRecordToTheStoreInArgumentOrder) {
  auto store = std::make_shared<DiagnosticsData>();
  auto task =
      AddRecordTask::Create(store, Error, DNSRecords, "srv <a>", "https://h/p", Form, "t&", "c\"");
  task->run();
  const auto data = store->GetData();
  ASSERT_EQ(data.size(), static_cast<std::size_t>(SectionCount));
  // Keys are stored escaped, so the raw name would not be found. Asserted, because at() below
  // throws on a missing key.
  ASSERT_EQ(data[DNSRecords]->count("srv &lt;a&gt;"), 1u);
  const Record& record = *data[DNSRecords]->at("srv &lt;a&gt;");
  EXPECT_EQ(record.type, Error);
  EXPECT_EQ(record.format, static_cast<unsigned int>(Form));
  EXPECT_EQ(record.task, "t&amp;");
  EXPECT_EQ(record.cred, "c&quot;");
  EXPECT_NE(record.value.find("action = \"https://h/p\""), std::string::npos);
}

TEST(AddRecordTaskTest, ATaskWhoseRecordIsDroppedRunsAndLetsGoOfTheStore) {
  auto store = std::make_shared<DiagnosticsData>();
  for (int section : {-1, 12}) {
    auto task =
        AddRecordTask::Create(store, Info, static_cast<SectionID>(section), "n", "v", 0, "", "");
    task->run();
  }
  auto emptyName = AddRecordTask::Create(store, Info, Proxy, "", "v", 0, "", "");
  emptyName->run();
  emptyName.reset();
  LetGoOfTheThreadsChunk();
  EXPECT_EQ(store.use_count(), 1);
  for (const auto& section : store->GetData()) EXPECT_TRUE(section->empty());
}

// Tasks are made on one thread and freed on another, as in the engine, so the maker carves
// later tasks from chunks whose earlier blocks the other thread is giving back (texts up to 1500
// bytes each: blocks carved and blocks too large for a chunk); every task must hold exactly its
// own texts from its making until it is freed.
TEST(AddRecordTaskTest, TasksFreedOnAnotherThreadLeaveLaterTasksTheirOwnTexts) {
  const std::uint32_t seed = std::random_device{}();
  std::cout << "AddRecordTaskTest seed: " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> length(0, 1500);
  auto store = std::make_shared<DiagnosticsData>();

  std::mutex mutex;
  std::condition_variable cv;
  // Each task with its name's length and letter, checked again as it is freed.
  std::deque<std::pair<std::shared_ptr<AddRecordTask>, std::string>> toFree;  // guarded by mutex
  bool done = false;                                                          // guarded by mutex
  int changed = 0;  // tasks whose texts changed before they were freed; guarded by mutex
  std::thread freer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return done || !toFree.empty(); });
      if (toFree.empty()) return;
      auto [task, name] = std::move(toFree.front());
      toFree.pop_front();
      lock.unlock();
      const bool same =
          task->Name() == name && task->Value().find_first_not_of('v') == std::string_view::npos;
      task.reset();
      lock.lock();
      if (!same) ++changed;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string texts[4] = {std::string(length(random), static_cast<char>('a' + i % 26)),
                                  std::string(length(random), 'v'),
                                  std::string(length(random), 't'),
                                  std::string(length(random), 'c')};
    auto task =
        AddRecordTask::Create(store, Info, Proxy, texts[0], texts[1], 0, texts[2], texts[3]);
    ASSERT_EQ(task->Name(), texts[0]);
    ASSERT_EQ(task->Value(), texts[1]);
    ASSERT_EQ(task->TaskText(), texts[2]);
    ASSERT_EQ(task->Cred(), texts[3]);
    {
      std::lock_guard<std::mutex> lock(mutex);
      toFree.emplace_back(std::move(task), texts[0]);
    }
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_one();
  freer.join();
  EXPECT_EQ(changed, 0);
  LetGoOfTheThreadsChunk();
  EXPECT_EQ(store.use_count(), 1);
}

}  // namespace
