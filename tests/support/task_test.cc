#include "support/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace zarnu {
namespace {

TEST(TaskTest, RunsProcedureWithIdAndIsReusable) {
  TTask task(7);
  std::atomic<int> sum{0};
  for (int run = 1; run <= 50; ++run) {
    task.Perform([&, run](int id) { sum += id * run; });
    task.Start();
    task.Wait();
    ASSERT_EQ(task.Status(), TThreadStatus::tsReady);
  }
  EXPECT_EQ(sum.load(), 7 * (50 * 51 / 2));
  EXPECT_TRUE(task.Started());
}

TEST(TaskTest, WaitOnNeverStartedTaskReturnsAndDestroyIsClean) {
  auto task = std::make_unique<TTask>(0);
  task->Wait();
  EXPECT_EQ(task->Status(), TThreadStatus::tsReady);
  EXPECT_FALSE(task->Started());
  task.reset();  // must not hang
}

TEST(TaskTest, ResultsOfTheRunAreVisibleAfterWait) {
  // Plain (non-atomic) data written by the procedure must be visible to the
  // controlling thread once Wait returns.
  TTask task(1);
  std::vector<int> out;
  for (int run = 0; run < 100; ++run) {
    task.Perform([&](int) { out.assign(1000, run); });
    task.Start();
    task.Wait();
    ASSERT_EQ(out.size(), 1000u);
    ASSERT_EQ(out.back(), run);
  }
}

struct ErrorCase {
  const char* name;
  std::function<void()> thrower;
  const char* message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class TaskErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TaskErrorTest, FailureIsKeptAndRaisedOnce) {
  TTask task(3);
  task.Perform([](int) { GetParam().thrower(); });
  task.Start();
  task.Wait();
  EXPECT_EQ(task.Status(), TThreadStatus::tsErrored);
  EXPECT_TRUE(AnyTaskErrored({&task}));
  try {
    task.RaiseLastError();
    FAIL() << "RaiseLastError did not raise";
  } catch (const EThreadException& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
    EXPECT_STREQ(e.ClassName(), "EThreadException");
  }
  EXPECT_NO_THROW(task.RaiseLastError());  // raised once only
  EXPECT_EQ(task.Status(), TThreadStatus::tsErrored);

  // An errored task runs again on the next Start.
  bool ran = false;
  task.Perform([&](int) { ran = true; });
  task.Start();
  task.Wait();
  EXPECT_TRUE(ran);
  EXPECT_EQ(task.Status(), TThreadStatus::tsReady);
  EXPECT_FALSE(AnyTaskErrored({&task}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TaskErrorTest,
    ::testing::Values(
        ErrorCase{"ZarnuException", [] { throw EReadError("Stream read error"); }, "Stream read error"},
        ErrorCase{"EmptyMessage", [] { throw Exception(""); }, "Unknown error"},
        ErrorCase{"StdException", [] { throw std::runtime_error("boom"); }, "boom"},
        ErrorCase{"NonStdObject", [] { throw 42; }, "Unknown error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskTest, ArrayHelpers) {
  EXPECT_FALSE(AnyTaskErrored({}));
  WaitForTasks({});

  std::vector<std::unique_ptr<TTask>> tasks;
  std::vector<TTask*> ptrs;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(std::make_unique<TTask>(i));
    ptrs.push_back(tasks.back().get());
  }
  std::atomic<int> done{0};
  for (TTask* t : ptrs) {
    t->Perform([&](int id) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * id));
      if (id == 2) throw EOutOfMemory("slot 2 failed");
      ++done;
    });
    t->Start();
  }
  WaitForTasks(ptrs);
  for (TTask* t : ptrs) EXPECT_NE(t->Status(), TThreadStatus::tsRunning);
  EXPECT_EQ(done.load(), 3);
  EXPECT_TRUE(AnyTaskErrored(ptrs));
  EXPECT_THROW(ptrs[2]->RaiseLastError(), EThreadException);
  EXPECT_NO_THROW(ptrs[0]->RaiseLastError());
}

TEST(TaskTest, StartTwiceCreatesOneThread) {
  // Two Starts without a Wait between them: the second only sets the status,
  // so the procedure runs once or twice but never on two threads at a time.
  TTask task(0);
  std::atomic<int> inside{0}, overlap{0}, runs{0};
  task.Perform([&](int) {
    if (inside.fetch_add(1) != 0) ++overlap;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside.fetch_sub(1);
    ++runs;
  });
  task.Start();
  task.Start();
  task.Wait();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GE(runs.load(), 1);
}

TEST(TaskTest, DestroyWhileRunningWaitsForTheProcedure) {
  // A driver that unwinds on an error may destroy a task mid-run: the
  // destructor must wait for the procedure instead of hanging or leaving it
  // running on freed state.
  std::atomic<bool> entered{false}, finished{false};
  {
    TTask task(0);
    task.Perform([&](int) {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
    task.Start();
    while (!entered) std::this_thread::yield();
  }
  EXPECT_TRUE(finished.load());
}

TEST(TaskEventsTest, WaitUntilWakesOnTaskStatusChange) {
  std::vector<std::unique_ptr<TTask>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(std::make_unique<TTask>(i));
  for (int round = 0; round < 30; ++round) {
    for (auto& t : tasks) {
      t->Perform([](int id) {
        if (id == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
      t->Start();
    }
    // Waits for slot 1 specifically through the shared event.
    TaskEvents::WaitUntil([&] { return tasks[1]->Status() != TThreadStatus::tsRunning; });
    EXPECT_EQ(tasks[1]->Status(), TThreadStatus::tsReady);
    for (auto& t : tasks) t->Wait();
  }
}

TEST(TaskEventsTest, WaitUntilWakesOnConditionOfTheCaller) {
  // A condition that is not a task status: whoever changes it notifies.
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> flag{false};
    std::thread t([&] {
      flag.store(true, std::memory_order_release);
      TaskEvents::Notify();
    });
    TaskEvents::WaitUntil([&] { return flag.load(std::memory_order_acquire); });
    t.join();
  }
  TaskEvents::Notify();  // with nobody waiting
}

}  // namespace
}  // namespace zarnu
