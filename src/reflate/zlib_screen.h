// Rules out zlib settings for a deflate stream before zlib compresses all
// of it to compare.
//
// A trial with zlib at some setting only shows a mismatch once zlib writes
// its first block; for a stream of one block that is after the whole of
// its plaintext. Yet zlib's matcher (the classic one) decides every token
// as the replay model with that setting predicts it, so a setting whose
// model mispredicts one of the stream's tokens cannot have made the
// stream. The screen checks that on the first prefix bytes of plaintext,
// which for a wrong setting usually takes a few hundred bytes.
//
// It only ever rules settings out: one it cannot judge (a stream it cannot
// parse, a setting outside zlib's ranges) is let through. With zlib-ng,
// whose matcher differs, it must not be used.
#ifndef ZARNU_REFLATE_ZLIB_SCREEN_H
#define ZARNU_REFLATE_ZLIB_SCREEN_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zarnu::reflate {

struct ParsedStream;

class ZlibScreen {
 public:
  // Parses the stream (at most plain_limit bytes of plaintext; a longer
  // one is not screened). deflate must stay valid while the screen is used.
  ZlibScreen(const uint8_t* deflate, size_t size, uint64_t plain_limit, uint64_t prefix);
  ~ZlibScreen();
  ZlibScreen(const ZlibScreen&) = delete;
  ZlibScreen& operator=(const ZlibScreen&) = delete;

  // False when zlib's deflate with these settings (level 1-9, memLevel
  // 1-9, windowBits 9-15, Z_FILTERED or the default strategy) would write
  // other tokens than the stream's within the prefix.
  bool MayHaveMade(int level, int mem_level, int window_bits, bool filtered) const;

 private:
  std::unique_ptr<ParsedStream> s_;  // null when the stream was not parsed
  uint64_t prefix_;
};

}  // namespace zarnu::reflate

#endif
