// The worker tasks of one pipeline run, and a stop flag that every wait of
// the run watches besides its own condition, so that a failure anywhere (in
// a worker or on the driver) ends all waits. Also the part of a worker slot
// that both pipelines share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/pipeline.h"
#include "framework/precompressor.h"
#include "support/memory_stream.h"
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

// What every worker slot owns: its task (Id = slot number), its scratch
// stream and its own precompressor set.
struct TWorkerSlot {
  std::unique_ptr<TTask> task;
  std::unique_ptr<TMemoryStream> temp;
  TPrecompressorSet set;
};

// Makes `count` slots (Slot derives from TWorkerSlot), each with a set made
// by `factory` from `method`, and adds their tasks to `workers`.
template <typename Slot>
void MakeWorkerSlots(uint32_t count, const TPrecompressorFactory& factory, const std::string& method,
                     std::vector<std::unique_ptr<Slot>>& slots, TWorkerGroup& workers) {
  for (uint32_t s = 0; s < count; ++s) {
    auto slot = std::make_unique<Slot>();
    slot->task = std::make_unique<TTask>(static_cast<int>(s));
    slot->temp = std::make_unique<TMemoryStream>();
    slot->set = factory(method);
    slots.push_back(std::move(slot));
    workers.Add(slots.back()->task.get());
  }
}

// The codec names of every precompressor of a set, indexed by ID.
inline std::vector<std::vector<std::string>> CodecNameTable(const TPrecompressorSet& set) {
  std::vector<std::vector<std::string>> names;
  for (const auto& p : set) names.push_back(p->Codecs());
  return names;
}

// Streams per codec as the run summary lists them, in name order.
inline std::vector<TCodecCount> CodecCountList(const std::map<std::string, int64_t>& counts) {
  std::vector<TCodecCount> list;
  for (const auto& [name, n] : counts) list.push_back({name, n});
  return list;
}

}  // namespace zarnu
