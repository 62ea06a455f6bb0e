// The command line grammar of precomp and decode.
//
// The command field (parameter 0) loses every blank and is split at ":".
// precomp: field 1 is the method list, field 2 the parameter list; decode:
// field 1 is the parameter list. Parameters are split at ","; each is known
// by its first letters (c, t, hs, hf, dt); unknown and empty items are
// ignored; a later item overrides an earlier one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/options.h"

namespace zarnu {

// "16mb", "1.5gb", "512k", "4096": kb/mb/gb (or k/m/g) scale by 1024^n,
// rounding to the nearest integer, ties to even; otherwise a 64-bit
// integer. Raises EConvertError.
int64_t ParseSize(const std::string& text);
// "4", "50p", "50%" (percent of `cpus`, rounded, ties to even); clamped to
// 1..256. Raises EConvertError.
uint32_t ParseCount(const std::string& text, uint32_t cpus);

struct TEncodeCommand {
  TEncodeOptions Options;
  std::string Input;
  std::string Output;
};

struct TDecodeCommand {
  TDecodeOptions Options;
  std::string Input;
  std::string Output;
};

// `params`: command field, input, output (raises EArgumentError when fewer).
// `program_dir` ends in '/': where a bare history file name is put.
TEncodeCommand ParseEncodeArguments(const std::vector<std::string>& params, uint32_t cpus,
                                    const std::string& program_dir);
TDecodeCommand ParseDecodeArguments(const std::vector<std::string>& params, uint32_t cpus);

uint32_t ProcessorCount();

}  // namespace zarnu
