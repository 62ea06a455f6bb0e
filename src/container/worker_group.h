// The worker tasks of one pipeline run, and a stop flag that every wait of
// the run watches besides its own condition, so that a failure anywhere (in
// a worker or on the driver) ends all waits.
#pragma once

#include <atomic>
#include <vector>

#include "support/task.h"

namespace zarnu {

class TWorkerGroup {
 public:
  void Add(TTask* task) { tasks_.push_back(task); }
  void Clear() { tasks_.clear(); }
  const std::vector<TTask*>& Tasks() const { return tasks_; }

  bool AnyErrored() const { return AnyTaskErrored(tasks_); }
  // True once the run is being stopped or some worker has failed; waits
  // give up and workers return.
  bool Stopping() const { return stop_.load() || AnyTaskErrored(tasks_); }
  void Wait() { WaitForTasks(tasks_); }

  // Ends every worker's waits and waits until every worker has returned.
  void Stop() {
    stop_ = true;
    TaskEvents::Notify();
    WaitForTasks(tasks_);
    stop_ = false;
  }

  // Stops every worker, then raises the first stored failure as
  // EThreadException.
  [[noreturn]] void Fail() {
    Stop();
    for (TTask* t : tasks_) t->RaiseLastError();
    throw EThreadException("Unknown error");
  }

 private:
  std::vector<TTask*> tasks_;
  std::atomic<bool> stop_{false};
};

}  // namespace zarnu
