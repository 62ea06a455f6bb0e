// Inputs shared by the micro-benchmarks: real text from the system (C
// headers and licences, as every build machine has them), its machine
// code, deterministic noise, and deflate streams made by zlib in-process
// or by the command-line tools (gzip, libdeflate-gzip, zopfli) when they
// are installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarnu::bench {

using Bytes = std::vector<uint8_t>;

// `size` bytes of real text: files under /usr/include and
// /usr/share/common-licenses in name order, repeated when they run out.
// Synthetic words when neither directory has anything readable.
Bytes RealText(size_t size);
// `size` bytes of machine code: the files under /usr/lib/x86_64-linux-gnu,
// then /usr/bin, in name order (as an installer or a disk image holds
// them); noise where they run out.
Bytes MachineCode(size_t size);
Bytes Noise(size_t size, uint32_t seed);

// zlib deflate with an explicit setting; window_bits 15 gives a zlib
// stream, -15 raw deflate.
Bytes ZlibDeflate(const Bytes& data, int level, int mem_level, int window_bits);
// Raw inflate of a whole stream; empty on any error.
Bytes ZlibInflate(const Bytes& stream);

// The raw deflate body of `data` compressed by a command-line gzip-format
// tool ("gzip -6", "libdeflate-gzip -12", "zopfli --i5"); empty when the
// tool is missing or fails.
Bytes ToolDeflate(const Bytes& data, const std::string& command);

}  // namespace zarnu::bench
