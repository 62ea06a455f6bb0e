#include "support/info_store.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zarnu {

static_assert(std::endian::native == std::endian::little,
              "record keys are read as little-endian integers");

namespace {

inline uint64_t Key32(const uint8_t* rec) {
  uint32_t k;
  std::memcpy(&k, rec, sizeof(k));
  return k;
}

inline uint64_t Key64(const uint8_t* rec) {
  uint64_t k;
  std::memcpy(&k, rec, sizeof(k));
  return k;
}

// True when record i is out of order with a neighbour.
template <uint64_t (*Key)(const uint8_t*)>
bool OutOfOrder(const uint8_t* mem, int size, int count, int i) {
  auto key = [&](int j) { return Key(mem + static_cast<size_t>(j) * size); };
  if (i == 0) return key(0) > key(1);
  if (i == count - 1) return key(i - 1) > key(i);
  return key(i - 1) > key(i) || key(i) > key(i + 1);
}

// Selection sort: for each position p, the first (lowest index) record with
// the smallest key among p..n-1 is exchanged with record p. The order this
// gives to equal keys is relied upon, so it is reproduced exactly, but the
// minimum search uses a tournament tree over (key, index) so that n records
// cost O(n log n) comparisons instead of O(n^2).
void SelectionSort(uint8_t* mem, int size, int count, uint8_t* scratch, bool wide) {
  if (count < 2) return;
  const size_t n = static_cast<size_t>(count);
  const size_t rsize = static_cast<size_t>(size);
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = wide ? Key64(mem + i * rsize) : Key32(mem + i * rsize);

  size_t leaves = 1;
  while (leaves < n) leaves <<= 1;
  // tree[leaves + i] = i for live records; inner nodes hold the winner.
  // kNone marks an empty subtree.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> tree(2 * leaves, kNone);
  auto better = [&](uint32_t a, uint32_t b) {
    if (a == kNone) return b;
    if (b == kNone) return a;
    if (keys[a] != keys[b]) return keys[a] < keys[b] ? a : b;
    return a < b ? a : b;
  };
  for (size_t i = 0; i < n; ++i) tree[leaves + i] = static_cast<uint32_t>(i);
  for (size_t v = leaves - 1; v >= 1; --v) tree[v] = better(tree[2 * v], tree[2 * v + 1]);
  auto refresh = [&](size_t i) {
    for (size_t v = (leaves + i) >> 1; v >= 1; v >>= 1) tree[v] = better(tree[2 * v], tree[2 * v + 1]);
  };

  for (size_t p = 0; p + 1 < n; ++p) {
    // Records below p are no longer leaves, so the root is the minimum of p..n-1.
    const size_t m = tree[1];
    if (m != p) {
      uint8_t* a = mem + p * rsize;
      uint8_t* b = mem + m * rsize;
      std::memcpy(scratch, a, rsize);
      std::memcpy(a, b, rsize);
      std::memcpy(b, scratch, rsize);
      std::swap(keys[p], keys[m]);
      refresh(m);  // m now holds the record that was at p
    }
    tree[leaves + p] = kNone;
    refresh(p);
  }
}

}  // namespace

TInfoStore::TInfoStore(int size, TMemoryStream* own_stream)
    : info_(own_stream), buff_(static_cast<size_t>(size > 0 ? size : 0)), size_(size) {
  if (info_ == nullptr) {
    owned_ = std::make_unique<TMemoryStream>();
    info_ = owned_.get();
  }
}

TInfoStore::~TInfoStore() = default;

uint8_t* TInfoStore::Memory() const { return info_->Memory(); }

void TInfoStore::Add() {
  std::memset(buff_.data(), 0, buff_.size());
  Add(buff_.data());
}

void TInfoStore::Add(const void* data) {
  // A record copied from the store itself would dangle if the append moves
  // the memory: take it through the scratch record first.
  const auto* p = static_cast<const uint8_t*>(data);
  const uint8_t* mem = Memory();
  if (mem != nullptr && p >= mem && p < mem + info_->Capacity() && p != buff_.data()) {
    std::memcpy(buff_.data(), p, buff_.size());
    p = buff_.data();
  }
  info_->SetPosition(static_cast<int64_t>(count_) * size_);
  info_->WriteBuffer(p, size_);
  index_ = 0;
  ++count_;
  CheckOrder(count_ - 1);
}

int TInfoStore::Get(void* data) {
  if (!Valid(index_)) return -1;
  const int i = index_++;
  std::memcpy(data, Memory() + static_cast<size_t>(i) * size_, static_cast<size_t>(size_));
  return i;
}

bool TInfoStore::Get(void* data, int index) const {
  if (!Valid(index)) return false;
  std::memcpy(data, Memory() + static_cast<size_t>(index) * size_, static_cast<size_t>(size_));
  return true;
}

int TInfoStore::Update(const void* data) {
  if (!Valid(index_)) return -1;
  const int i = index_++;
  std::memmove(Memory() + static_cast<size_t>(i) * size_, data, static_cast<size_t>(size_));
  if (i != count_ - 1) CheckOrder(i);
  return i;
}

bool TInfoStore::Update(const void* data, int index) {
  if (!Valid(index)) return false;
  uint8_t* rec = Memory() + static_cast<size_t>(index) * size_;
  const auto* in = static_cast<const uint8_t*>(data);
  // Unchanged key bytes are left alone: other workers may be reading them
  // for their own order checks at this moment.
  const size_t key = static_cast<size_t>(std::min(size_, 8));
  if (std::memcmp(rec, in, key) == 0)
    std::memmove(rec + key, in + key, static_cast<size_t>(size_) - key);
  else
    std::memmove(rec, in, static_cast<size_t>(size_));
  CheckOrder(index);
  return true;
}

bool TInfoStore::Delete() {
  if (count_ == 0) return false;
  --count_;
  if (index_ == count_) --index_;
  return true;
}

bool TInfoStore::Delete(int index) {
  if (!Valid(index)) return false;
  uint8_t* at = Memory() + static_cast<size_t>(index) * size_;
  std::memmove(at, at + size_, static_cast<size_t>(count_ - 1 - index) * size_);
  --count_;
  if (index_ > index) --index_;
  return true;
}

void TInfoStore::SetCount(int count) {
  if (count < 0) count = 0;
  const int64_t bytes = static_cast<int64_t>(count) * size_;
  const bool grows = info_->Size() < bytes;
  if (grows) info_->SetSize(bytes);
  need_sort_.store(grows, std::memory_order_relaxed);
  need_sort64_.store(grows, std::memory_order_relaxed);
  count_ = count;
}

void TInfoStore::CheckOrder(int index) {
  if (count_ < 2) return;
  const uint8_t* mem = Memory();
  if (size_ >= 4 && !NeedSort() && OutOfOrder<Key32>(mem, size_, count_, index))
    need_sort_.store(true, std::memory_order_relaxed);
  if (size_ >= 8 && !NeedSort64() && OutOfOrder<Key64>(mem, size_, count_, index))
    need_sort64_.store(true, std::memory_order_relaxed);
}

void TInfoStore::Sort(bool force) {
  if (!force && (!NeedSort() || size_ < 4)) return;
  if (size_ >= 4) SelectionSort(Memory(), size_, count_, buff_.data(), false);
  need_sort_.store(false, std::memory_order_relaxed);
}

void TInfoStore::Sort64(bool force) {
  if (!force && (!NeedSort64() || size_ < 8)) return;
  if (size_ >= 8) SelectionSort(Memory(), size_, count_, buff_.data(), true);
  need_sort64_.store(false, std::memory_order_relaxed);
}

}  // namespace zarnu
