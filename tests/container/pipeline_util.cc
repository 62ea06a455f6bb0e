/*
 * Runs the pipelines over strings held in memory and takes the resulting container apart with a
 * separate reader. Input is written to a memory stream, passed through Encode or Decode with the
 * mark set, and copied out as a string. ParseContainer walks the same bytes with a bounds-checked
 * cursor until the negative count. The remaining helpers build expected bytes and repeatable input
 * to compare against.
 */
#include "pipeline_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "container/container_format.h"
#include "mark_precompressor.h"
#include "support/checksum.h"
#include "support/memory_stream.h"

namespace zarnu::test {

TEncodeOptions SmallOptions(uint32_t threads, uint32_t chunk, const std::string& method) {
  TEncodeOptions o;
  o.Threads = threads;
  o.ChunkSize = chunk;
  o.Method = method;
  return o;
}

std::string EncodeString(const std::string& input, const TEncodeOptions& options) {
  TMemoryStream in;
  in.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
  // Writing leaves the position at the end, so without this rewind the encoder would find nothing
  // to read.
  in.SetPosition(0);
  TMemoryStream out;
  Encode(options, in, out, CreateMarkSet);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
}

std::string DecodeString(const std::string& container, uint32_t threads) {
  TMemoryStream in;
  in.WriteBuffer(container.data(), static_cast<int64_t>(container.size()));
  in.SetPosition(0);
  // Decode gets the stream as ReadMagic leaves it, with no rewind between the two.
  if (!ReadMagic(in)) throw EContainerError("not a container");
  TMemoryStream out;
  TDecodeOptions options;
  options.Threads = threads;
  Decode(options, in, out, CreateMarkSet);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
}

namespace {
struct TCursor {
  // Held by reference, so the string must outlive the cursor.
  const std::string& s;
  size_t pos = 0;
  std::string Take(size_t n) {
    if (pos + n > s.size()) throw std::runtime_error("container ends early");
    std::string r = s.substr(pos, n);
    pos += n;
    return r;
  }
  uint32_t U32() {
    const std::string b = Take(4);
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
  }
  uint64_t U64() {
    const std::string b = Take(8);
    uint64_t v;
    std::memcpy(&v, b.data(), 8);
    return v;
  }
};
}  // namespace

std::vector<TParsedBlock> ParseContainer(const std::string& container, std::string* after) {
  TCursor c{container};
  if (c.Take(4) != "ZRN0") throw std::runtime_error("no magic");
  std::vector<TParsedBlock> blocks;
  for (;;) {
    TParsedBlock b;
    b.count = static_cast<int32_t>(c.U32());
    // The negative count ends the list and is not stored as a block.
    if (b.count < 0) break;
    // A zero count has neither total nor entries, and the tail length follows at once.
    if (b.count > 0) {
      const uint64_t total = c.U64();
      uint64_t sum = 0;
      for (int32_t i = 0; i < b.count; ++i) {
        b.payload_sizes.push_back(c.U32());
        const std::string rest = c.Take(4);
        b.nibbles.push_back(static_cast<uint8_t>(rest[0]));
        b.options.push_back(static_cast<uint8_t>(rest[1]));
        sum += b.payload_sizes.back();
      }
      // The total covers payload bytes alone: sizes 10 and 5 need a total of 15.
      if (sum != total) throw std::runtime_error("total mismatch");
      // Payloads lie back to back after the whole entry table, so their sizes must be collected
      // first. Gaps instead carry their own length.
      for (uint32_t size : b.payload_sizes) b.payloads.push_back(c.Take(size));
      for (int32_t i = 0; i < b.count; ++i) b.gaps.push_back(c.Take(c.U32()));
    }
    b.tail = c.Take(c.U32());
    blocks.push_back(b);
  }
  if (after != nullptr) *after = container.substr(c.pos);
  return blocks;
}

std::string LE32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string LE64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

std::string TrailerFor(const std::string& input) {
  Hash64 h;
  h.Update(input.data(), input.size());
  // Tag, input length and hash of the original input make 4 + 8 + 8 = 20 bytes.
  return "ZRNT" + LE64(input.size()) + LE64(h.Digest());
}

std::string Filler(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The added 1 keeps seed 0 from starting the shifts at zero, where x would stay zero and yield
  // only 'a'.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>('a' + x % 26);
  }
  return s;
}

}  // namespace zarnu::test
