/*
 * Builds what the rest of the program needs to know of the compression families: the set of
 * precompressors, each given the same method string, and a table of their codec names. The two
 * lists are made independently and are indexed differently.
 */
#include "precompressors/builtin_precompressors.h"

#include <memory>

#include "precompressors/external_precompressor.h"
#include "precompressors/lz4_precompressor.h"
#include "precompressors/lzo_precompressor.h"
#include "precompressors/oodle_precompressor.h"
#include "precompressors/zlib_precompressor.h"
#include "precompressors/zstd_precompressor.h"

namespace zarnu {

TPrecompressorSet CreatePrecompressors(const std::string& Method) {
  TPrecompressorSet set;
  // The order of these calls assigns the IDs, from kExtID to kOodleID, so a new family must go at
  // the end with its own constant.
  set.push_back(std::make_unique<TExtPrecompressor>(Method));
  set.push_back(std::make_unique<TZlibPrecompressor>(Method));
  set.push_back(std::make_unique<TLZ4Precompressor>(Method));
  set.push_back(std::make_unique<TLZOPrecompressor>(Method));
  set.push_back(std::make_unique<TZSTDPrecompressor>(Method));
  set.push_back(std::make_unique<TOodlePrecompressor>(Method));
  return set;
}

std::vector<std::vector<std::string>> BuildCodecNameTable() {
  std::vector<std::vector<std::string>> table;
  // Without a plug-in its row is left out, so a row number is not an ID: deflate is then row 0,
  // while kZlibID stays 1.
  if (TExtPrecompressor::LibraryLoaded()) table.push_back(TExtPrecompressor("").Codecs());
  table.push_back(TZlibPrecompressor::CodecNames());
  table.push_back(TLZ4Precompressor::CodecNames());
  table.push_back(TLZOPrecompressor::CodecNames());
  table.push_back(TZSTDPrecompressor::CodecNames());
  table.push_back(TOodlePrecompressor::CodecNames());
  return table;
}

}  // namespace zarnu
