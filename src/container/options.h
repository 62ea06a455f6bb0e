// Options of the two commands, as the pipelines receive them. The command
// line front end fills them (src/app/arguments.h).
#pragma once

#include <cstdint>
#include <string>

namespace zarnu {

inline constexpr int64_t kDefaultChunkSize = int64_t{16} << 20;
// Chunk views span two chunks and stored offsets are 32-bit, so a chunk
// stays below 2 GiB.
inline constexpr int64_t kMaxChunkSize = (int64_t{2} << 30) - 1;
inline constexpr uint32_t kMaxThreads = 256;
inline constexpr uint32_t kMaxHistorySize = uint32_t{1} << 30;

struct TEncodeOptions {
  std::string Method;
  uint32_t ChunkSize = static_cast<uint32_t>(kDefaultChunkSize);
  uint32_t Threads = 1;
  uint32_t HistorySize = 0;
  std::string HistoryFile;
  float DiffTolerance = 0.3f;
};

// How much the threaded decoder may buffer ahead, per worker thread: the
// payload and gap bytes of the blocks it has read but not yet written.
inline constexpr int64_t kReadAheadBytesPerThread = int64_t{64} << 20;

struct TDecodeOptions {
  uint32_t Threads = 1;
  // 0 or less: kReadAheadBytesPerThread. Tests lower it to reach the bound
  // with small containers.
  int64_t ReadAheadBytesPerThread = kReadAheadBytesPerThread;
};

// Bytes the encoder holds for its chunks: (Threads + 1) x ChunkSize.
int64_t EncodeChunkMemory(const TEncodeOptions& options);

// Raises EArgumentError when the options cannot run on this machine: a chunk
// of 2 GiB or more, a thread count outside 1..256, or chunk memory beyond the
// machine's physical memory. `physical_memory` < 0 asks the system.
void CheckEncodeOptions(const TEncodeOptions& options, int64_t physical_memory = -1);
void CheckDecodeOptions(const TDecodeOptions& options);

// Worker threads when t# is not given: half the processors, at least 1.
uint32_t DefaultThreads();

}  // namespace zarnu
