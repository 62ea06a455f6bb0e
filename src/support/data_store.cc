#include "support/data_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zarnu {

TDataStore::TDataStore(TStream& input, bool dynamic, int slots, int64_t size)
    : input_(input), dynamic_(dynamic), slots_(slots), size_(size) {
  if (slots <= 0 || size <= 0) throw EArgumentError("Chunked input needs slots and a chunk size");
  const int64_t regions = dynamic ? int64_t{slots} + 1 : int64_t{slots};
  if (size > INT64_MAX / regions) throw EOutOfMemory("Out of memory");
  const int64_t area = regions * size;
  // Left uninitialised: pages are touched only as input arrives.
  mem_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(area)]);
  if (!mem_) throw EOutOfMemory("Out of memory");
  mem_stm_ = std::make_unique<TMemoryStreamEx>(mem_.get(), area);
  mem_stm_->SetSize(area);
  views_.reserve(static_cast<size_t>(slots));
  positions_.resize(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i) {
    views_.push_back(std::make_unique<TMemoryStreamEx>(mem_.get() + i * size, dynamic ? 2 * size : size));
    positions_[static_cast<size_t>(i)] = (int64_t{i} - slots) * size;
  }
}

TDataStore::~TDataStore() = default;

// Reads until the fill level reaches `target` or the input ends.
void TDataStore::Fill(int64_t target) {
  int64_t pos = mem_stm_->Position();
  while (pos < target && !last_read_) {
    const int64_t want = std::min(target - pos, kReadPiece);
    const int64_t got = input_.Read(mem_.get() + pos, want);
    if (got <= 0) {
      last_read_ = true;
      break;
    }
    // A stream that claims more than asked would overrun the area.
    if (got > want) throw EReadError(kStreamReadError);
    pos += got;
  }
  mem_stm_->SetPosition(pos);
}

// Moves the look-ahead read into the last region to region 0, where it
// becomes slot 0's chunk of the new batch.
void TDataStore::Carry() {
  const int64_t level = mem_stm_->Position();
  const int64_t carry = std::clamp<int64_t>(level - slots_ * size_, 0, size_);
  if (carry > 0) std::memmove(mem_.get(), mem_.get() + slots_ * size_, static_cast<size_t>(carry));
  mem_stm_->SetPosition(carry);
}

void TDataStore::SetView(int i, int64_t max) {
  const int64_t level = mem_stm_->Position();
  TMemoryStreamEx& v = *views_[static_cast<size_t>(i)];
  v.SetSize(std::clamp<int64_t>(level - i * size_, 0, max));
  v.SetPosition(0);
}

void TDataStore::Load() {
  for (int64_t& p : positions_) p += slots_ * size_;
  if (dynamic_) {
    if (first_read_) {
      mem_stm_->SetPosition(0);
      first_read_ = false;
    } else {
      Carry();
    }
  } else {
    mem_stm_->SetPosition(0);
  }
  Fill(mem_stm_->Size());
  for (int i = 0; i < slots_; ++i) SetView(i, dynamic_ ? 2 * size_ : size_);
  done_ = views_[0]->Size() == 0;
}

void TDataStore::LoadEx() {
  positions_[static_cast<size_t>(index_)] += slots_ * size_;
  if (dynamic_) {
    if (index_ == 0) Carry();
    // Reads region index_ + 1: the look-ahead half of this slot; its chunk
    // half came with the previous call (or the carry).
    Fill(mem_stm_->Position() + size_);
    SetView(index_, 2 * size_);
  } else {
    mem_stm_->SetPosition(index_ * size_);
    Fill(index_ * size_ + size_);
    SetView(index_, size_);
  }
  index_ = index_ + 1 == slots_ ? 0 : index_ + 1;
  done_ = views_[0]->Size() == 0;
}

}  // namespace zarnu
