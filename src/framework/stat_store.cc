#include "framework/stat_store.h"

#include <algorithm>

namespace zarnu {

TStatStore::TStatStore(const std::vector<uint8_t>& values, uint8_t range)
    : data_(range, -1), values_(values.begin(), values.end()), temp_(values.size()), order_(values.size()) {
  first_index_.fill(-1);
  for (size_t k = values.size(); k-- > 0;) first_index_[values[k]] = static_cast<int16_t>(k);
}

// Counts every window entry at the first position of its value, then lists
// the positions by count from high to low; among equal counts the later
// position comes first. Caller holds sync_.
void TStatStore::Rank(std::vector<int16_t>& values_out, std::vector<int16_t>& counts_out) {
  std::fill(temp_.begin(), temp_.end(), 0);
  for (int16_t entry : data_) {
    if (entry < 0) continue;
    const int16_t k = first_index_[static_cast<uint8_t>(entry)];
    if (k >= 0) ++temp_[static_cast<size_t>(k)];
  }
  for (size_t k = 0; k < order_.size(); ++k) order_[k] = static_cast<int16_t>(k);
  std::sort(order_.begin(), order_.end(), [this](int16_t a, int16_t b) {
    return temp_[static_cast<size_t>(a)] != temp_[static_cast<size_t>(b)]
               ? temp_[static_cast<size_t>(a)] > temp_[static_cast<size_t>(b)]
               : a > b;
  });
  values_out.clear();
  counts_out.clear();
  for (const int16_t k : order_) {
    values_out.push_back(values_[static_cast<size_t>(k)]);
    counts_out.push_back(temp_[static_cast<size_t>(k)]);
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
  if (first_index_[value] < 0) return;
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
