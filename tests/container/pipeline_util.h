// Helpers shared by the container tests: run the pipelines over byte
// strings with the test precompressor set, and split a container into its
// blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/options.h"
#include "container/pipeline.h"

namespace zarnu::test {

TEncodeOptions SmallOptions(uint32_t threads, uint32_t chunk, const std::string& method = "mark,markinfo");

std::string EncodeString(const std::string& input, const TEncodeOptions& options);
// Checks the magic, then decodes.
std::string DecodeString(const std::string& container, uint32_t threads);

struct TParsedBlock {
  int32_t count = 0;
  std::vector<uint32_t> payload_sizes;
  std::vector<uint8_t> nibbles;  // byte 4 of each entry
  std::vector<uint8_t> options;
  std::vector<std::string> payloads;
  std::vector<std::string> gaps;
  std::string tail;
};

// Splits a container by the layout's own rules (an independent reader, so
// that layout tests do not test the writer with itself).
std::vector<TParsedBlock> ParseContainer(const std::string& container, std::string* after = nullptr);

std::string LE32(uint32_t v);
std::string LE64(uint64_t v);
// The trailer the encoder appends for `input`.
std::string TrailerFor(const std::string& input);
// A deterministic byte string with no "<<" in it.
std::string Filler(size_t n, uint32_t seed);

}  // namespace zarnu::test
