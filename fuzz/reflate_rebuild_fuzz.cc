// Rebuilding from damaged restore information: must end in an error or in
// the exact original stream, never crash, hang or allocate without bound.
// The first input byte picks the mode: raw bytes as restore information, or
// a valid restore information (of the replay or the cost-parse mode, or of
// a stream after a preset window), possibly turned over to miniz's model at
// some level, to another encoder's Huffman codes, to 7-Zip's encoder model
// or to ISA-L's parser, with the input's bytes written over it.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reflate/reflate.h"
#include "zlib_bytes.h"

namespace {

struct Seed {
  std::vector<uint8_t> plain, stream, info, cost_info;
  // The last part of plain compressed after the rest as zlib's preset
  // dictionary, described with that as its window: window_plain is the
  // window and the part.
  std::vector<uint8_t> window_plain, window_info;
  Seed() {
    for (uint32_t i = 0; plain.size() < 40000; ++i) {
      const char* w[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
      for (const char* c = w[(i * 7 + i / 5) % 5]; *c; ++c) plain.push_back(uint8_t(*c));
      if (i % 13 == 0) plain.push_back(uint8_t(i));
    }
    stream = zarnu::testutil::ZlibCompress(plain, 6);
    zarnu::reflate::ReconstructResult r;
    if (zarnu::reflate::Reconstruct(stream.data(), stream.size(), {}, r) != zarnu::reflate::Status::kOk) abort();
    info = r.info;
    zarnu::reflate::ReconstructOptions o;
    o.model = zarnu::reflate::ReconstructOptions::Model::kCostParse;
    if (zarnu::reflate::Reconstruct(stream.data(), stream.size(), o, r) != zarnu::reflate::Status::kOk) abort();
    cost_info = r.info;
    const size_t w = 20000;
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
        deflateSetDictionary(&z, plain.data(), uInt(w)) != Z_OK)
      abort();
    std::vector<uint8_t> part(deflateBound(&z, uLong(plain.size() - w)) + 64);
    z.next_in = plain.data() + w;
    z.avail_in = uInt(plain.size() - w);
    z.next_out = part.data();
    z.avail_out = uInt(part.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
    part.resize(z.total_out);
    deflateEnd(&z);
    zarnu::reflate::ReconstructOptions wo;
    wo.window = plain.data();
    wo.window_size = w;
    if (zarnu::reflate::Reconstruct(part.data(), part.size(), wo, r) != zarnu::reflate::Status::kOk) abort();
    window_plain = r.plain;
    window_info = r.info;
  }
};

// The information with the encoder byte of tag 0xD5 after its flags: 1
// (miniz's model, at the level), another encoder's Huffman codes (2-4), 6
// (7-Zip's encoder, at the level; the coded part then gives its choices),
// 7 (ISA-L's parser), 8 (Chromium's hash) or 9 (zlib's runs). (Rebuilding
// then mostly fails, walking that model until the decisions stop fitting.)
std::vector<uint8_t> WithEncoder(std::vector<uint8_t> info, uint8_t encoder, uint8_t level) {
  const size_t pos = 1 + 4;  // after the tag and the CRC-32
  if (pos + 2 > info.size()) return info;
  info[0] = 0xD5;
  if (encoder == 1 || encoder == 6) info[pos] = level;
  info.insert(info.begin() + long(pos + 2), encoder);
  return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Seed seed;
  if (size < 1) return 0;
  std::vector<uint8_t> info;
  const std::vector<uint8_t>* plain = &seed.plain;
  if (data[0] & 1) {
    info.assign(data + 1, data + size);
  } else {
    info = data[0] & 4 ? seed.cost_info : seed.info;
    if ((data[0] & 0x84) == 0x80) {
      info = seed.window_info;
      plain = &seed.window_plain;
    }
    // The encoder from bits 3-5, the level from the second byte.
    if (data[0] & 0x40) {
      const uint8_t pick = (data[0] >> 3) & 3;
      info = data[0] & 0x20 ? WithEncoder(info, uint8_t(6 + pick), uint8_t(size > 1 ? 5 + data[1] % 5 : 9))
                            : WithEncoder(info, uint8_t(1 + pick), uint8_t(size > 1 ? data[1] % 10 + 1 : 6));
    }
    // Pairs of (offset, value) overwrite the valid information; the high
    // bits of the value extend the offset past 255.
    for (size_t i = 1; i + 1 < size; i += 2)
      info[(data[i] | size_t(data[i + 1] & 0xF0) << 4) % info.size()] = data[i + 1];
    if (data[0] & 2) info.resize(info.size() - (data[0] >> 3) % info.size());
  }
  std::vector<uint8_t> out;
  const auto st = zarnu::reflate::Rebuild(plain->data(), plain->size(), info.data(), info.size(), out);
  if (st == zarnu::reflate::Status::kOk) {
    // Success passed the CRC check; only a CRC collision could differ.
    if (out.size() > plain->size() * 8 + 65536 + info.size()) abort();
  } else if (!out.empty()) {
    abort();
  }
  return 0;
}
