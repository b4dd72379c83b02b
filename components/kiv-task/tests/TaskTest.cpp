/*
 * Checks the names that tasks derive from their dynamic class and the way a blocking wrapper
 * treats the task inside it. Small task classes in several namespaces supply the kinds of type
 * name that need care: a struct, a template and a namespace that begins with a keyword. The
 * wrapper is run directly on the test's thread, without a pool, to show that it runs its inner
 * task once, lets its exception out and gives up its reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "kiv/Task.h"

namespace standin {
// A qualified name like the engine's task type, in a namespace of its own so that it never
// clashes with the engine's class.
class AddRecordTask : public kiv::Task {
 public:
  void run() override {}
};
}  // namespace standin

namespace demo {
// A struct, because some compilers put that keyword before the type's name, and it must not appear
// in the result.
struct PlainStruct : kiv::Task {
  void run() override {}
};

template <typename T>
class Holder : public kiv::Task {
 public:
  void run() override {}
};
}  // namespace demo

namespace classes {
// Its name starts with "class" but not with "class " and stays whole.
class Job : public kiv::Task {
 public:
  void run() override {}
};
}  // namespace classes

namespace {

class CountingTask : public kiv::Task {
 public:
  void run() override { ++runs; }
  // A plain int is enough, since the task runs on the thread that reads it.
  int runs = 0;
};

class ThrowingTask : public kiv::Task {
 public:
  void run() override { throw std::runtime_error("task failed"); }
};

TEST(TaskTest, GetNameGivesTheQualifiedNameOfTheDynamicClass) {
  auto engineTask = std::make_shared<standin::AddRecordTask>();
  // Held as base pointers, so the name has to come from the object's real class. Each wrapper adds
  // one "BT-", so wrapping twice gives "BT-BT-".
  const std::pair<std::shared_ptr<kiv::Task>, std::string> cases[] = {
      {engineTask, "standin::AddRecordTask"},
      {std::make_shared<demo::PlainStruct>(), "demo::PlainStruct"},
      {std::make_shared<demo::Holder<int>>(), "demo::Holder<int>"},
      {std::make_shared<classes::Job>(), "classes::Job"},
      {std::make_shared<kiv::BlockingTask>(engineTask), "BT-standin::AddRecordTask"},
      {std::make_shared<kiv::BlockingTask>(std::make_shared<kiv::BlockingTask>(engineTask)),
       "BT-BT-standin::AddRecordTask"},
  };
  for (const auto& [task, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(task->getName(), expected);
    EXPECT_EQ(task->getName(), expected) << "second call, from the cache";
  }
}

TEST(TaskTest, GetNameIsTheSameOnEveryThreadAtOnce) {
  // The threads only count mismatches, and the test checks the sum after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // New objects in each round, so first calls for a name keep meeting on several threads,
        // not just repeated calls on one object.
        standin::AddRecordTask engineTask;
        demo::Holder<long> holder;
        if (engineTask.getName() != "standin::AddRecordTask" ||
            holder.getName() != "demo::Holder<long>") {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
}

TEST(TaskTest, BlockingTaskRunsItsInnerTaskOnce) {
  auto inner = std::make_shared<CountingTask>();
  kiv::BlockingTask wrapper(inner);
  wrapper.run();
  EXPECT_EQ(inner->runs, 1);
}

TEST(TaskTest, BlockingTaskPassesOnTheExceptionOfItsInnerTask) {
  kiv::BlockingTask wrapper(std::make_shared<ThrowingTask>());
  EXPECT_THROW(wrapper.run(), std::runtime_error);
}

TEST(TaskTest, BlockingTaskReleasesTheLastReferenceToItsInnerTask) {
  auto inner = std::make_shared<CountingTask>();
  std::weak_ptr<CountingTask> watch = inner;
  {
    // The move leaves the wrapper with the only strong reference. The weak pointer therefore
    // expires only if nothing still holds the task once the wrapper is gone.
    kiv::BlockingTask wrapper(std::move(inner));
    wrapper.run();
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
