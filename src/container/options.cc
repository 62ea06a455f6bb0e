/*
 * Checks encoder and decoder settings before any work starts and picks a default thread count. A
 * bad setting raises EArgumentError with a message that names the value.
 */
#include "container/options.h"

#include <unistd.h>

#include <thread>

#include "support/errors.h"

namespace zarnu {

namespace {
// Rounds down, so 1.5 MiB is shown as 1 MiB.
std::string Mib(int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }
}  // namespace

int64_t EncodeChunkMemory(const TEncodeOptions& options) {
  // One chunk per thread plus one more: 4 threads with 16 MiB chunks need 80 MiB. Widening first
  // keeps the product from wrapping at 32 bits.
  return (int64_t{options.Threads} + 1) * int64_t{options.ChunkSize};
}

void CheckEncodeOptions(const TEncodeOptions& options, int64_t physical_memory) {
  if (options.ChunkSize == 0 || int64_t{options.ChunkSize} > kMaxChunkSize)
    throw EArgumentError("chunk size " + std::to_string(options.ChunkSize) +
                         " is out of range: c# must be below 2 GiB");
  if (options.Threads < 1 || options.Threads > kMaxThreads)
    throw EArgumentError("thread count " + std::to_string(options.Threads) +
                         " is out of range: t# must be 1 to 256");
  // A negative size means the machine is asked; a caller can pass its own figure instead.
  if (physical_memory < 0) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // If either query fails the size becomes 0, which skips the memory check below.
    physical_memory = pages > 0 && page > 0 ? int64_t{pages} * page : 0;
  }
  const int64_t need = EncodeChunkMemory(options);
  if (physical_memory > 0 && need > physical_memory)
    throw EArgumentError("t" + std::to_string(options.Threads) + " with c" +
                         std::to_string(options.ChunkSize) + " needs " + Mib(need) +
                         " of chunk memory, more than this machine's " + Mib(physical_memory) +
                         "; use fewer threads or a smaller chunk");
}

void CheckDecodeOptions(const TDecodeOptions& options) {
  if (options.Threads < 1 || options.Threads > kMaxThreads)
    throw EArgumentError("thread count " + std::to_string(options.Threads) +
                         " is out of range: t# must be 1 to 256");
}

uint32_t DefaultThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  // Half the hardware threads, but at least one: 8 gives 4, while 1, or 0 for an unknown count,
  // gives 1.
  return n / 2 >= 1 ? n / 2 : 1;
}

}  // namespace zarnu
