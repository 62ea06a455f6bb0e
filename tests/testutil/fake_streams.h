// Stream fakes for fault injection, shared by the test binaries.
//
// TVectorSource  reads from a byte vector. `max_per_read` caps every Read
//                (1 makes it behave like a slow pipe that delivers one byte
//                at a time); `calls` counts Reads, `requests` keeps the
//                count asked for by each.
// TVectorSink    appends everything written to `data`; `max_per_write` caps
//                what one Write accepts; `writes` keeps each accepted count;
//                `last_words` (optional) receives `data` when the sink dies,
//                to see what an owner wrote before freeing it.
// TFailingSink   accepts `limit` bytes, then refuses (Write returns 0, so
//                WriteBuffer raises EWriteError) or, with `throw_on_fail`,
//                raises EWriteError itself. `destroyed` (optional) is set
//                when the object dies, to check ownership.
// TFailingSource delivers `limit` bytes of `data`, then raises EReadError.
// TPatternSource a virtual input of `size` bytes whose byte at offset o is
//                PatternByte(o); bytes below `fill_from` are not written
//                into the caller's buffer (the caller sees whatever it held),
//                which makes inputs of many GiB cheap to stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/errors.h"
#include "support/stream.h"

namespace zarnu::testutil {

inline uint8_t PatternByte(uint64_t offset) {
  // Mixes the high bits in, so windows 4 GiB apart differ.
  const uint64_t x = offset ^ (offset >> 32) * 0x9E3779B1u;
  return static_cast<uint8_t>(x ^ (x >> 8) ^ (x >> 16));
}

inline std::vector<uint8_t> PatternBytes(uint64_t offset, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = PatternByte(offset + i);
  return v;
}

class TVectorSource : public TStream {
 public:
  explicit TVectorSource(std::vector<uint8_t> data, int64_t max_per_read = INT64_MAX,
                         bool* destroyed = nullptr)
      : data(std::move(data)), max_per_read(max_per_read), destroyed_(destroyed) {}
  ~TVectorSource() override {
    if (destroyed_) *destroyed_ = true;
  }
  int64_t Read(void* buffer, int64_t count) override {
    ++calls;
    requests.push_back(count);
    const int64_t left = static_cast<int64_t>(data.size()) - pos;
    const int64_t n = std::max<int64_t>(0, std::min({count, left, max_per_read}));
    if (n > 0) std::memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
    pos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }

  std::vector<uint8_t> data;
  int64_t max_per_read;
  int64_t pos = 0;
  int calls = 0;
  std::vector<int64_t> requests;

 private:
  bool* destroyed_;
};

class TVectorSink : public TStream {
 public:
  explicit TVectorSink(int64_t max_per_write = INT64_MAX, bool* destroyed = nullptr,
                       std::vector<uint8_t>* last_words = nullptr)
      : max_per_write(max_per_write), destroyed_(destroyed), last_words_(last_words) {}
  ~TVectorSink() override {
    if (destroyed_) *destroyed_ = true;
    if (last_words_) *last_words_ = data;
  }
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t room = limit - static_cast<int64_t>(data.size());
    if (count > room && throw_on_fail) throw EWriteError(kStreamWriteError);
    const int64_t n = std::max<int64_t>(0, std::min({count, max_per_write, room}));
    const auto* p = static_cast<const uint8_t*>(buffer);
    data.insert(data.end(), p, p + n);
    writes.push_back(n);
    return n;
  }
  int64_t Accepted() const { return static_cast<int64_t>(data.size()); }

  std::vector<uint8_t> data;
  int64_t max_per_write;
  int64_t limit = INT64_MAX;  // total bytes accepted before refusing
  bool throw_on_fail = false;
  std::vector<int64_t> writes;

 private:
  bool* destroyed_;
  std::vector<uint8_t>* last_words_;
};

class TFailingSink : public TVectorSink {
 public:
  explicit TFailingSink(int64_t limit, bool throw_on_fail = false, bool* destroyed = nullptr)
      : TVectorSink(INT64_MAX, destroyed) {
    this->limit = limit;
    this->throw_on_fail = throw_on_fail;
  }
};

class TFailingSource : public TStream {
 public:
  TFailingSource(std::vector<uint8_t> data, int64_t limit) : data(std::move(data)), limit(limit) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t left = std::min<int64_t>(static_cast<int64_t>(data.size()), limit) - pos;
    if (left <= 0) throw EReadError(kStreamReadError);
    const int64_t n = std::min(count, left);
    std::memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
    pos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }

  std::vector<uint8_t> data;
  int64_t limit;
  int64_t pos = 0;
};

class TPatternSource : public TStream {
 public:
  TPatternSource(uint64_t size, uint64_t fill_from = 0) : size(size), fill_from(fill_from) {}
  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || pos >= size) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), size - pos);
    auto* p = static_cast<uint8_t*>(buffer);
    for (uint64_t o = std::max(pos, fill_from); o < pos + n; ++o) p[o - pos] = PatternByte(o);
    pos += n;
    return static_cast<int64_t>(n);
  }
  int64_t Write(const void*, int64_t) override { return 0; }

  uint64_t size;
  uint64_t fill_from;
  uint64_t pos = 0;
};

}  // namespace zarnu::testutil
