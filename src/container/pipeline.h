// The two commands' drivers.
//
// Encode reads `input` one batch at a time (one chunk per worker slot, with
// look-ahead), lets each worker scan its chunk with every precompressor of
// its set, lets all workers verify the streams found (lowest slot first),
// and writes one container block per slot, in input order.
//
// Decode reads a container (already past the magic), restores each stored
// stream with the precompressor its entry names (on the workers, in place,
// while later payload bytes still arrive, when there is more than one
// thread) and writes gaps and streams in order. When the container carries
// an integrity trailer the restored length and checksum must match it.
//
// Both take the precompressor factory, so the program passes its built-in
// set and tests pass their own. Both raise on failure: worker failures as
// EThreadException with the worker's message. Neither flushes `output`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/options.h"
#include "framework/precompressor.h"
#include "support/console_output.h"
#include "support/stream.h"

namespace zarnu {

struct TCodecCount {
  std::string Codec;
  int64_t Streams = 0;
};

struct TRunSummary {
  int64_t InputBytes = 0;   // bytes read (precomp) or container bytes read (decode)
  int64_t OutputBytes = 0;  // bytes written
  int64_t StreamsFound = 0;  // precomp: records the scans produced
  std::vector<TCodecCount> Precompressed;  // streams stored decompressed, per codec
  double Seconds = 0;
};

// `input_size`: the input's length when known (for the progress line), or -1.
// `console`: progress is drawn there when it is a terminal; may be null.
TRunSummary Encode(const TEncodeOptions& options, TStream& input, TStream& output,
                   const TPrecompressorFactory& factory, TConsoleOutput* console = nullptr,
                   int64_t input_size = -1);

TRunSummary Decode(const TDecodeOptions& options, TStream& reader, TStream& output,
                   const TPrecompressorFactory& factory, TConsoleOutput* console = nullptr,
                   int64_t input_size = -1);

// "12.3 MiB", "512 B": sizes for people.
std::string FormatBytes(int64_t bytes);

}  // namespace zarnu
