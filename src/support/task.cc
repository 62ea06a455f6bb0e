#include "support/task.h"

#include <exception>

namespace zarnu {

namespace {

constexpr const char* kUnknownError = "Unknown error";

// The process-wide event. `waiters` lets Notify skip the lock and the
// wake-up when nobody waits; the two seq_cst fences (one in WaitUntil after
// announcing the waiter, one in Notify after the caller changed its
// condition) guarantee that either the waiter sees the new condition or the
// notifier sees the waiter, so no wake-up is lost.
struct EventState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> waiters{0};
};

EventState& Events() {
  static EventState state;
  return state;
}

}  // namespace

void TaskEvents::Notify() {
  EventState& e = Events();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (e.waiters.load(std::memory_order_relaxed) == 0) return;
  // Taking the lock orders this wake-up after any waiter that has evaluated
  // its predicate but not yet blocked.
  { std::lock_guard<std::mutex> lock(e.mu); }
  e.cv.notify_all();
}

void TaskEvents::WaitUntil(const std::function<bool()>& pred) {
  EventState& e = Events();
  e.waiters.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  struct Leave {
    EventState& e;
    ~Leave() { e.waiters.fetch_sub(1, std::memory_order_relaxed); }
  } leave{e};
  std::unique_lock<std::mutex> lock(e.mu);
  e.cv.wait(lock, pred);
}

TTask::TTask(int id) : id_(id) {}

TTask::~TTask() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.store(TThreadStatus::tsTerminated, std::memory_order_release);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TTask::Perform(std::function<void(int)> proc) { proc_ = std::move(proc); }

void TTask::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.store(TThreadStatus::tsRunning, std::memory_order_release);
  }
  if (!started_) {
    try {
      thread_ = std::thread([this] { Execute(); });
    } catch (...) {
      // No thread: leave the task idle so that Wait cannot block forever.
      status_.store(TThreadStatus::tsReady, std::memory_order_release);
      throw;
    }
    started_ = true;
  } else {
    cv_.notify_all();
  }
  TaskEvents::Notify();
}

void TTask::Wait() {
  if (Status() != TThreadStatus::tsRunning) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return Status() != TThreadStatus::tsRunning; });
}

void TTask::RaiseLastError() {
  if (error_msg_.empty()) return;
  std::string msg = std::move(error_msg_);
  error_msg_.clear();
  throw EThreadException(msg);
}

void TTask::Execute() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] {
        const TThreadStatus s = Status();
        return s == TThreadStatus::tsRunning || s == TThreadStatus::tsTerminated;
      });
      if (Status() == TThreadStatus::tsTerminated) return;
    }
    TThreadStatus result = TThreadStatus::tsReady;
    try {
      if (proc_) proc_(id_);
    } catch (const std::exception& e) {
      error_msg_ = e.what();
      if (error_msg_.empty()) error_msg_ = kUnknownError;
      result = TThreadStatus::tsErrored;
    } catch (...) {
      error_msg_ = kUnknownError;
      result = TThreadStatus::tsErrored;
    }
    bool terminated = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A destructor that ran during the procedure keeps tsTerminated, so the
      // loop ends instead of idling forever.
      terminated = Status() == TThreadStatus::tsTerminated;
      if (!terminated) status_.store(result, std::memory_order_release);
    }
    cv_.notify_all();
    TaskEvents::Notify();
    if (terminated) return;
  }
}

void WaitForTasks(const std::vector<TTask*>& tasks) {
  for (TTask* t : tasks) t->Wait();
}

bool AnyTaskErrored(const std::vector<TTask*>& tasks) {
  for (TTask* t : tasks)
    if (t->Status() == TThreadStatus::tsErrored) return true;
  return false;
}

}  // namespace zarnu
