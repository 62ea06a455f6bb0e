// TTask: a reusable worker thread that runs a procedure taking the task id
// (the slot number) once per Start(). A failure inside the procedure is kept
// as a message and raised on the controlling thread by RaiseLastError() as
// EThreadException. Waiting uses a condition variable, not polling.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.h"

namespace zarnu {

ZARNU_DECLARE_EXCEPTION(EThreadException, Exception);

enum class TThreadStatus : uint8_t { tsReady = 0, tsRunning = 1, tsErrored = 2, tsTerminated = 3 };

class TTask {
 public:
  explicit TTask(int id);
  ~TTask();  // sets tsTerminated and joins
  TTask(const TTask&) = delete;
  TTask& operator=(const TTask&) = delete;

  void Perform(std::function<void(int)> proc);
  void Start();  // the thread is created on the first Start only
  void Wait();   // returns once the status is not tsRunning
  void RaiseLastError();
  TThreadStatus Status() const { return status_.load(std::memory_order_acquire); }
  int Id() const { return id_; }
  bool Started() const { return started_; }

 private:
  void Execute();

  std::string error_msg_;
  std::atomic<TThreadStatus> status_{TThreadStatus::tsReady};
  std::function<void(int)> proc_;
  int id_;
  bool started_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
};

void WaitForTasks(const std::vector<TTask*>& tasks);
bool AnyTaskErrored(const std::vector<TTask*>& tasks);

// A process-wide signal that a task changed status; drivers that wait on a
// condition of their own (a slot finished, a payload arrived) wait on it so
// that they wake when any task ends or fails.
class TaskEvents {
 public:
  static void Notify();
  // Waits until pred() is true. pred is evaluated under the event lock.
  static void WaitUntil(const std::function<bool()>& pred);
};

}  // namespace zarnu
