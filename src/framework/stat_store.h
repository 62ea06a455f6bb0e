// TStatStore: for one codec, a window of the options that recently reproduced
// a stream, and a ranking of the codec's options by how often they occur in
// it. Shared by all workers; every operation takes the store's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zarnu {

class TStatStore {
 public:
  TStatStore(const std::vector<uint8_t>& values, uint8_t range);
  // Records that a stream was reproduced with `value` (ignored when `value`
  // is not one of the store's values).
  void Add(uint8_t value);
  // All values, most frequent in the window first; ties in reverse of the
  // order given to the constructor.
  std::vector<uint8_t> Mode();
  // For tests: the window and the next write position.
  std::vector<int16_t> Window();
  uint8_t WindowIndex();

 private:
  void Rank(std::vector<int16_t>& values_out, std::vector<int16_t>& counts_out);
  uint8_t index_ = 0;
  std::vector<int16_t> data_;
  std::vector<int16_t> values_;
  std::vector<int16_t> temp_;   // counts by position in values_
  std::vector<int16_t> order_;  // positions, ranked
  // The first position of each value in values_, or -1.
  std::array<int16_t, 256> first_index_;
  std::mutex sync_;
};

}  // namespace zarnu
