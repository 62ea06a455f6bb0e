// reflate: turns a deflate stream (RFC 1951) into its plaintext plus a small
// restore information, and turns the two back into the identical stream.
//
// The restore information is an exact description of the stream in which
// everything the plaintext and a replay model of the encoder can predict is
// left out: the model is re-run over the plaintext in both directions and
// only its mistakes are arithmetic-coded. Any valid stream is representable;
// a stream the model does not know only costs more bytes. Reconstruct
// checks its result by rebuilding, so it never hands out information that
// does not reproduce the input.
//
// Thread safety: the functions keep no global state; distinct calls may run
// in parallel.
#ifndef ZARNU_REFLATE_REFLATE_H
#define ZARNU_REFLATE_REFLATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarnu::reflate {

enum class Status {
  kOk = 0,
  kNotDeflate,       // no valid deflate block at the start of the input
  kTooLarge,         // plaintext beyond the configured limit
  kUnrepresentable,  // the stream is far larger than its plaintext
  kBadInfo,          // restore information damaged, truncated or of an unknown version
  kBadData,          // plaintext does not belong to the restore information
  kVerifyFailed,     // internal error: the rebuilt stream differs (never returned as success)
};

const char* StatusText(Status s);

struct ReconstructOptions {
  // Encoder level to try first (1-9); 0 lets the estimator decide alone.
  int level_hint = 0;
  // Keep the bytes after the end of the deflate stream verbatim in the
  // restore information, so that rebuilding returns the whole input.
  bool include_trailing = false;
  uint64_t max_plain = uint64_t(1) << 31;
  bool verify = true;
  // How tokens are described: kAuto replays the estimated encoder and,
  // for streams it describes poorly, also tries a minimum-cost parse of
  // every block (encoders with near-optimal parsing), keeping the smaller;
  // the others use one of the two only.
  enum class Model { kAuto, kReplay, kCostParse };
  Model model = Model::kAuto;
  // A preset window: the plaintext the encoder had already seen before the
  // stream's first byte (a piece cut from a longer stream at a block
  // boundary, with the bytes before it), at most 32768 bytes (more is
  // refused with kBadData). The stream's distances may reach up to
  // window_size bytes back before its own plaintext. The result's plain
  // then begins with the window, and the restore information records its
  // length: Rebuild takes the same layout.
  const uint8_t* window = nullptr;
  size_t window_size = 0;
};

struct ReconstructResult {
  // The plaintext, after the preset window's bytes when one was given.
  std::vector<uint8_t> plain;
  std::vector<uint8_t> info;
  uint64_t consumed = 0;   // input bytes described (stream, plus trailing bytes if kept)
  bool complete = false;   // the stream ended with a final block
  // Every level_hint (0-9) gives this same result: a caller that tries
  // several hints to keep the smallest information can stop. Where
  // no_miss holds it is mostly not worked out (false): such a caller can
  // stop on no_miss as well.
  bool hint_free = false;
  // The model predicted every token and block end of the stream's first
  // 160 KiB of plaintext (all of a shorter stream). On that part another
  // hint can then only lead to another model without a miss, whose
  // description codes the same steps and differs in a byte or two of the
  // header's model fields.
  bool no_miss = false;
};

// Splits deflate bytes into plaintext and restore information. The stream
// may be cut after any block; bytes after its end are left out unless
// options.include_trailing is set.
Status Reconstruct(const uint8_t* deflate, size_t size, const ReconstructOptions& options,
                   ReconstructResult& out);

// Rebuilds the exact bytes described by info from the plaintext (for
// information made with a preset window: the window followed by the
// stream's plaintext, as Reconstruct hands it out). plain_size must be
// the plaintext's exact length: the information leaves it to the caller.
// Never produces more than the length recorded in older information, or
// else than 8 bytes per plaintext byte plus 64 KiB plus info_size, and
// checks the result against the recorded CRC-32.
Status Rebuild(const uint8_t* plain, size_t plain_size, const uint8_t* info, size_t info_size,
               std::vector<uint8_t>& out);

// The lengths that restore information of an older version records
// (rebuilt bytes, plaintext including any preset window). False for
// damaged information, and for information as Reconstruct writes it now,
// which leaves both lengths to the caller.
bool InfoSizes(const uint8_t* info, size_t info_size, uint64_t& deflate_size, uint64_t& plain_size);

// Whether 7-Zip's encoder model plans the first 32 KiB of the stream's
// plaintext exactly (at one of its levels' settings). Such a stream is
// described in a few bytes whole, but not in pieces cut from it (the
// encoder's state at a cut is not known). Reads at most 192 KiB.
bool SevenZipPlansStart(const uint8_t* deflate, size_t size);

}  // namespace zarnu::reflate

#endif
