// The container reader and the decode driver on arbitrary bytes: every input
// must end in a restored output or in one of the program's own errors, never
// in a crash, a hang or an allocation the input's bytes do not back. The
// thread count follows the input length, so the in-place restore on the
// workers is reached as well as the one on the main thread.
#include <cstdint>
#include <cstdlib>

#include "fuzz_util.h"
#include "support/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnu::fuzz::LoadCodecsOnce();
  const uint32_t threads = 1 + static_cast<uint32_t>(size % 3);
  try {
    const zarnu::fuzz::Bytes out = zarnu::fuzz::DecodeBytes(data, size, threads);
    // Restores only ever grow data a bounded amount over what the container
    // carries: stored bytes are decompressed data, rebuilt into streams.
    if (out.size() > size * 2 + (1 << 20)) std::abort();
  } catch (const zarnu::Exception&) {
  }
  return 0;
}
