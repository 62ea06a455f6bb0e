#include "framework/stat_store.h"

#include <algorithm>

namespace zarnu {

TStatStore::TStatStore(const std::vector<uint8_t>& values, uint8_t range)
    : data_(range, -1), values_(values.begin(), values.end()), temp_(values.size()) {}

// Counts every window entry at the first position of its value, then lists
// the positions by count from high to low; among equal counts the later
// position comes first. Caller holds sync_.
void TStatStore::Rank(std::vector<int16_t>& values_out, std::vector<int16_t>& counts_out) {
  std::fill(temp_.begin(), temp_.end(), 0);
  for (int16_t entry : data_) {
    if (entry < 0) continue;
    const auto it = std::find(values_.begin(), values_.end(), entry);
    if (it != values_.end()) ++temp_[static_cast<size_t>(it - values_.begin())];
  }
  values_out.clear();
  counts_out.clear();
  for (size_t r = 0; r < temp_.size(); ++r) {
    size_t best = temp_.size();
    for (size_t k = 0; k < temp_.size(); ++k)
      if (temp_[k] >= 0 && (best == temp_.size() || temp_[k] >= temp_[best])) best = k;
    values_out.push_back(values_[best]);
    counts_out.push_back(temp_[best]);
    temp_[best] = -1;
  }
}

std::vector<uint8_t> TStatStore::Mode() {
  std::vector<int16_t> values, counts;
  {
    std::lock_guard<std::mutex> lock(sync_);
    Rank(values, counts);
  }
  return std::vector<uint8_t>(values.begin(), values.end());
}

void TStatStore::Add(uint8_t value) {
  // values_ never changes after construction, so no lock is needed here.
  if (std::find(values_.begin(), values_.end(), value) == values_.end()) return;
  std::lock_guard<std::mutex> lock(sync_);
  if (data_.empty()) return;
  std::vector<int16_t> values, counts;
  Rank(values, counts);
  // The leader already fills 0.6 of the option count: recording it again
  // would only push out the memory of the other options. Compared in
  // integers: count / n >= 0.6  <=>  5 * count >= 3 * n.
  if (values[0] == value && 5 * static_cast<int>(counts[0]) >= 3 * static_cast<int>(values_.size()))
    return;
  const size_t range = data_.size();
  const uint8_t start = index_;
  const int16_t previous = data_[start];
  auto put = [&] {
    data_[index_] = value;
    index_ = static_cast<uint8_t>((index_ + 1) % range);
  };
  put();
  // When the entry just replaced already held this value, the whole window
  // is given to it.
  if (previous == value)
    while (index_ != start) put();
}

std::vector<int16_t> TStatStore::Window() {
  std::lock_guard<std::mutex> lock(sync_);
  return data_;
}

uint8_t TStatStore::WindowIndex() {
  std::lock_guard<std::mutex> lock(sync_);
  return index_;
}

}  // namespace zarnu
