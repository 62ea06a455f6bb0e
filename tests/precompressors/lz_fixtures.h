// Fixtures for the candidate-driven precompressors: sample data, files made
// by the command-line tools, the frame parsing that locates the compressed
// blocks inside them (what a scanner does in the program), and the round
// trip through Scan2 -> Process -> Restore.
#pragma once

#include <zarnu/records.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/precompressor.h"

namespace zarnu::lztest {

using Bytes = std::vector<uint8_t>;

// A compressed stream located inside a file.
struct Located {
  uint32_t offset;    // first compressed byte
  uint32_t size;      // compressed bytes
  uint32_t unpacked;  // decompressed bytes
  uint8_t codec;      // codec index in its precompressor
};

// About `size` bytes of real text followed by real machine code, so that
// the data neither compresses trivially nor resists compression.
Bytes SampleData(size_t size);

// A scratch directory for this test binary (created once).
const std::string& ScratchDir();
void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);
// Runs a shell command; fails the test when it exits non-zero.
void RunCommand(const std::string& command);
// `s` with every key of `values` replaced by its value, in one pass from
// the left: an inserted value is never searched again, so one that holds a
// key (a scratch path's random letters can spell "IN" or "OUT") stays as
// it is.
std::string ReplaceAll(const std::string& s, const std::vector<std::pair<std::string, std::string>>& values);

// Frame parsers. Each returns the compressed blocks of the file that a
// precompressor can take; stored (uncompressed) blocks are left out.
std::vector<Located> ZstdFrames(const Bytes& file);
std::vector<Located> LZ4Blocks(const Bytes& file);   // frame and legacy format
std::vector<Located> LzopBlocks(const Bytes& file);  // LZO1X blocks

struct RoundTripOptions {
  uint8_t status = ZARNU_STATUS_FOUND;  // candidate status
  uint8_t option = 0;                   // candidate option (with status 1)
  int64_t mem_pos = 5000;               // absolute position of the chunk
  uint32_t prefix = 13;                 // unrelated bytes before the file in the chunk
};

// Announces every located stream as a candidate for `id`, runs Scan2,
// Process and Restore (to a stream and in place) and checks that every
// stream is taken, verified and rebuilt byte for byte. Returns the options
// that verified, one per stream.
std::vector<uint8_t> RoundTrip(TPrecompressor& p, uint8_t id, const Bytes& file,
                               const std::vector<Located>& streams, const RoundTripOptions& opt = {});

// Statistics stores for a precompressor set position, as the driver makes them.
TStatStores MakeStats(const TPrecompressor& p, uint8_t id);

}  // namespace zarnu::lztest
