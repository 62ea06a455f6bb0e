#include "reflate/zlib_screen.h"

#include "reflate/deflate_format.h"
#include "reflate/predictor.h"

namespace zarnu::reflate {

ZlibScreen::ZlibScreen(const uint8_t* deflate, size_t size, uint64_t plain_limit, uint64_t prefix)
    : prefix_(prefix) {
  auto s = std::make_unique<ParsedStream>();
  if (ParseDeflate(deflate, size, *s, plain_limit) != ParseResult::kOk) return;
  // The predictor reads its zero guard in place.
  s->plain.resize(s->plain.size() + Predictor::kGuard, 0);
  s_ = std::move(s);
}

ZlibScreen::~ZlibScreen() = default;

bool ZlibScreen::MayHaveMade(int level, int mem_level, int window_bits, bool filtered) const {
  if (!s_ || level < 1 || level > 9 || mem_level < 1 || mem_level > 9 || window_bits < 9 || window_bits > 15)
    return true;
  ModelParams p;
  p.level = uint8_t(level);
  p.hash_bits = uint8_t(mem_level + 7);
  p.window_bits = uint8_t(window_bits);
  p.filtered = filtered ? 1 : 0;
  // Where blocks end does not change zlib's tokens.
  p.block_limit = 0;
  const size_t n = s_->plain.size() - Predictor::kGuard;
  Predictor pred(s_->plain.data(), n, p, Predictor::Search::kIndexed, true);
  uint64_t pos = 0;
  for (const Block& b : s_->blocks) {
    if (pos >= prefix_) break;
    if (b.type == kStored) {
      // zlib stores a block of its own tokens where coding them would not
      // pay; the model replays them.
      pred.Advance(b.stored_len);
      pos += b.stored_len;
      continue;
    }
    pred.BlockStart();
    for (uint32_t k = b.token_begin; k < b.token_end && pos < prefix_; ++k) {
      const Token t = s_->tokens[k];
      if (!(pred.Predict() == t)) return false;
      pred.Apply(t);
      pos += t.Length();
    }
  }
  return true;
}

}  // namespace zarnu::reflate
