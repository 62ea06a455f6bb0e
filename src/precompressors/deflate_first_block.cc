#include "precompressors/deflate_first_block.h"

#include "precompressors/huffman_code.h"
#include "reflate/deflate_format.h"

namespace zarnu {
namespace {

using reflate::BitReader;

constexpr uint32_t kSymbolCap = 32768;

bool ReadDynamicCodes(BitReader& bits, TCode& lit, TCode& dist) {
  uint32_t hlit, hdist, hclen;
  if (!Take(bits, 5, hlit) || !Take(bits, 5, hdist) || !Take(bits, 4, hclen)) return false;
  hlit += 257;
  hdist += 1;
  hclen += 4;
  if (hlit > 286 || hdist > 30) return false;
  uint8_t clens[19] = {};
  for (uint32_t i = 0; i < hclen; ++i) {
    uint32_t v;
    if (!Take(bits, 3, v)) return false;
    clens[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
  }
  TCodeLengthCode clcode;
  if (!clcode.Build(clens, 19)) return false;
  uint8_t lens[286 + 30] = {};
  if (ReadCodeLengths(bits, clcode, static_cast<int>(hlit + hdist), lens) != TLengthsRead::kDone) return false;
  if (lens[256] == 0) return false;
  return lit.Build(lens, static_cast<int>(hlit)) && dist.Build(lens + hlit, static_cast<int>(hdist));
}

void FixedCodes(TCode& lit, TCode& dist) {
  uint8_t lens[288];
  for (int i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  lit.Build(lens, 288);
  uint8_t d[30];
  for (uint8_t& l : d) l = 5;
  dist.Build(d, 30);
}

}  // namespace

TFirstBlock ReadFirstBlock(const uint8_t* data, size_t size) {
  TFirstBlock out;
  BitReader bits(data, size);
  uint32_t final, type;
  if (!Take(bits, 1, final) || !Take(bits, 2, type) || (type != 1 && type != 2)) return out;
  TCode lit, dist;
  if (type == 1) {
    FixedCodes(lit, dist);
  } else if (!ReadDynamicCodes(bits, lit, dist)) {
    return out;
  }
  uint32_t symbols = 0;
  bool far_len3 = false;
  for (;;) {
    const int sym = lit.Decode(bits);
    if (sym < 0 || sym > 285) return out;
    if (sym == 256) break;
    if (++symbols > kSymbolCap) break;  // more than any zlib block: enough to know
    if (sym < 256) continue;
    uint32_t v;
    if (!Take(bits, reflate::kLenExtra[sym - 257], v)) return out;
    const int d = dist.Decode(bits);
    if (d < 0 || d > 29 || !Take(bits, reflate::kDistExtra[d], v)) return out;
    // Symbol 257 is length 3; distance codes from 24 on start at 4097.
    if (sym == 257 && d >= 24) far_len3 = true;
  }
  out.known = true;
  out.final = final != 0;
  out.symbols = symbols;
  out.far_len3 = far_len3;
  return out;
}

bool MemLevelFits(int mem, const TFirstBlock& block) {
  if (!block.known) return true;
  const uint32_t limit = (uint32_t{1} << (mem + 6)) - 1;  // symbols that end a zlib block
  // A final block holds fewer (zlib flushes a full one and ends the stream
  // with an empty block); equality is still let through.
  return block.final ? block.symbols <= limit : block.symbols == limit;
}

bool LevelFits(int level, const TFirstBlock& block) {
  // The lazy parser (levels 4-9) turns a length-3 match found more than
  // 4096 bytes back into a literal; the fast one (1-3) keeps it.
  return level <= 3 || !block.far_len3;
}

}  // namespace zarnu
