// Restore-information format, version 3 (written), all integers
// little-endian:
//   tag 0xD4, or 0xD5 for a model that needs the encoder byte below
//   CRC-32 of the total bytes (stream + trailing bytes; 4 bytes)
//   model: a byte of level (bits 0-3), matcher (bits 4-6: 0 zlib's, 1-5
//     the second family's parsers, 6 zlib's loops with a 4-byte hash, 7
//     the 4-byte table parser, at level 1) and GNU gzip's --rsyncable
//     block ends (7); a flags byte: filtered (bit 0), GNU gzip block ends
//     (1), length 3 from the nearest candidate only (2), cost-parse mode
//     (3), preset window (4), trailing bytes (5), model fields follow (6),
//     pieces that start without the preceding 32 KiB (7); after tag 0xD5
//     the encoder byte (1: miniz's encoder, at levels 1-10, with matcher
//     0, none of the flags of bits 0-2 and 7 and none of the fields
//     below; in cost-parse mode its Huffman codes only; 2-5: the Huffman
//     codes of Go's compress/flate (and with matcher 7 its blocks of 65535
//     bytes), libdeflate, 7-Zip and zopfli; 6: 7-Zip's whole encoder at
//     the settings of its level, 1-9, with matcher 0, no flag but bit 5
//     and no field; 7: ISA-L's parser, its table size in the hash bits,
//     the level its Huffman codes (0: its built-in ones in every block,
//     3: its dynamic headers, 1 and 2: zlib's), matcher 0, none of the
//     flags of
//     bits 0-3 and 7, no pieces and a block token limit of 0; 8: the zlib
//     family's loops with Chromium's hash, matcher 0, not in cost-parse
//     mode; 9: zlib's run-length strategy, the level not used, matcher 0,
//     not in cost-parse mode); with bit 6 a byte saying which of these fields follow, in
//     this order, each one absent taking the value in parentheses: window
//     bits (15), hash bits (15), varint block token limit (0 with GNU gzip
//     block ends, else 2^(hash bits - 1) - 1), pieces (0: none; 12-30:
//     2^that bytes; 1: a varint length follows, not a power of two),
//     minimum length (3), varint length-3 distance (0), varint depth (35),
//     varint nice (65)
//   with flag bit 3: varint planner depth, varint planner nice, and a byte
//     of re-pricings (bits 0-6) and alternatives coding (bit 7)
//   with flag bit 4: varint window length (1-32768, at most the plaintext
//     length): the plaintext begins with that many bytes the encoder had
//     seen before the stream
//   with flag bit 5: varint trailing length (not 0)
//   the trailing bytes, verbatim
//   the arithmetic-coded description of the blocks (to the end), without
//   the coder's leading zero byte and ended in as few bytes as it needs
// The lengths of the stream and of its plaintext are not recorded: the
// caller keeps both anyway (a stream's record does), and rebuilding takes
// the plaintext's from the data it is given and ends the stream where the
// description does. For the short streams of archives and images they were
// about a fifth of the information.
//
// Version 2, still read: the same after tag 0xD2 or (with the encoder
// byte) 0xD3, with a varint total length (stream + trailing bytes) and a
// varint plaintext length between the tag and the CRC-32.
//
// Version 1, still read: magic 0xD1, version 1, varint total, varint
// plaintext, varint trailing, CRC-32, then level, window bits, hash bits,
// flags (bits 0-4 as above), varint block token limit, segment bits,
// minimum length, varint length-3 distance, second family, varint depth,
// varint nice, the cost-parse and window fields as above, the trailing
// bytes, and the coded description with the coder's leading zero byte and
// a five-byte end.
//
// The coded description walks the blocks in order. Per block: its type,
// then for stored blocks the padding bits and LEN, for the others one step
// per token (the model predicts the token and whether the block ends
// there), then for dynamic blocks the header, then BFINAL and, after a
// non-final block, whether another block follows. Steps where the model is
// right are not coded one by one: a run length counts them, and only the
// steps where it is wrong carry a correction. (From version 3 the first
// run starts with a bit that says whether it goes on to the end, in which
// case its length is left out: a stream predicted without a miss codes no
// count at all.) In cost-parse mode a block
// with tokens starts with its plaintext length instead, and every token
// is one step against the planned one (see CostParser). With 7-Zip's
// encoder (encoder byte 6) the description holds only that encoder's
// choices as its model meets them (see SevenZipListener): at each node of
// its trial of halving a block where it could keep the halves, whether it
// did; at each block, whether it is stored and, where a fixed-code block
// was possible, whether it is one.
#include "reflate/reflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "reflate/cost_parser.h"
#include "reflate/deflate_format.h"
#include "reflate/predictor.h"
#include "reflate/range_coder.h"
#include "reflate/sevenzip_model.h"
#include "reflate/trees.h"

namespace zarnu::reflate {

const char* StatusText(Status s) {
  switch (s) {
    case Status::kOk: return "ok";
    case Status::kNotDeflate: return "not a deflate stream";
    case Status::kTooLarge: return "decompressed data too large";
    case Status::kUnrepresentable: return "stream much larger than its data";
    case Status::kBadInfo: return "damaged restore information";
    case Status::kBadData: return "decompressed data does not match the restore information";
    case Status::kVerifyFailed: return "rebuilt stream differs";
  }
  return "unknown";
}

namespace {

// The first byte tells the layout: kMagicV1 and a version byte 1, or a
// tag alone: version 2 or 3, each with an encoder byte (written only for
// the models that need it) or without.
constexpr uint8_t kMagicV1 = 0xD1;
constexpr uint8_t kTagV2 = 0xD2, kTagV2Encoder = 0xD3, kTagV3 = 0xD4, kTagV3Encoder = 0xD5;
// Values of the encoder byte.
constexpr uint8_t kEncoderMiniz = 1, kEncoderGoTrees = 2, kEncoderLibdeflateTrees = 3, kEncoderSevenZipTrees = 4,
                  kEncoderZopfliTrees = 5, kEncoderSevenZip = 6, kEncoderIsal = 7, kEncoderMulHash = 8,
                  kEncoderRle = 9;
constexpr uint8_t kVersion = 3;
// The level of ISA-L's parser that stands for its dynamic headers.
constexpr uint8_t kIsalHeaders = 3;
// The longest preset window: deflate's distances reach 32 KiB back.
constexpr uint64_t kMaxWindow = 32768;

// Upper bound of the rebuilt size relative to the plaintext; a stream
// beyond it is refused on analysis, and on rebuilding the recorded length
// is checked against it so that damaged information cannot ask for more.
uint64_t MaxDeflateSize(uint64_t plain, uint64_t info) { return plain * 8 + 65536 + info; }

// The analysis reads a ParsedStream whose plain vector holds the
// plaintext followed by the predictor's zero guard (see Reconstruct), so
// that the predictors of the whole stream read it in place.
uint64_t PlainSize(const ParsedStream& s) { return s.plain.size() - Predictor::kGuard; }
// The stream's own plaintext, after the preset window.
uint64_t StreamSize(const ParsedStream& s) { return PlainSize(s) - s.window; }

struct Contexts {
  BitCtx more[2], type_stored[3], type_ne[2][2], final_[2], pad_nz, slen_ne, tail_nz;
  BitCtx is_eob[2], ne_after_eob, long258, hdr_ne;
  IntCtx run, len, lendiff[4], rank[2], dist, slen, hlit, hdist, hclen;
  BitCtx a_lit_b[4], len_ne_b[4];
  BitCtx clen_tree[8];
  BitCtx len_same[2], len_tree[17][32], rle_ne, clen_ne;
  BitCtx op_tree[20][32];
  // Cost-parse mode: per token whether the planned token is wrong (by the
  // class of the plan, the margin it won by and whether the previous token
  // was wrong), then which of the planner's other choices the actual token
  // is, or else what it is.
  BitCtx k_to_end, k_miss[6][CostParser::kMargins][2], k_lit[6], k_long258;
  IntCtx k_blen, k_alt[6], k_len[6], k_rank[2], k_dist;
  // After a block that --rsyncable ended at a sum point (by whether that
  // block ended on a byte boundary): whether the empty stored block that
  // aligns the stream follows.
  BitCtx type_stored_sum[2];
  // Version 3: before the first run, whether it goes on to the end (no
  // step is wrong; its length is then not coded).
  BitCtx no_miss;
};
// Twinned emitters find a context by its offset in the struct.
static_assert(std::is_standard_layout_v<Contexts>);

// Where a block's type is coded: whether it is stored, by the previous
// block's type, or after a block that --rsyncable ended at a sum point
// (where an empty stored block follows unless that block ended on a byte
// boundary: aligned).
BitCtx& StoredContext(Contexts& c, unsigned prev_type, bool after_sum_end, bool aligned) {
  return after_sum_end ? c.type_stored_sum[aligned] : c.type_stored[prev_type];
}
// The predicted length of a stored block: the rest of the plaintext up to
// the most a block holds, or none for the block that aligns the stream
// after a --rsyncable sum point.
uint64_t StoredLength(uint64_t rest, bool after_sum_end) { return after_sum_end ? 0 : std::min<uint64_t>(65535, rest); }

// Context class of a planned token: a literal where the finder saw no
// match, a literal despite a match, or a match by its length.
unsigned PlanClass(Token plan, unsigned longest) {
  if (plan.IsLiteral()) return longest >= 3 ? 1 : 0;
  return 2 + (plan.len <= 3 ? 0 : plan.len <= 6 ? 1 : plan.len <= 32 ? 2 : 3);
}

// The code lengths a block was sent with (layout of CostParser seeds).
void BlockLengths(const Block& b, const uint16_t* ops, size_t nops, uint8_t* lens) {
  if (b.type != kDynamic) {
    FixedLengths(lens);
    return;
  }
  uint8_t all[320] = {0};
  ExpandOps(ops, nops, b.hlit + b.hdist, all);
  std::memset(lens, 0, kLensSize);
  std::memcpy(lens, all, b.hlit);
  std::memcpy(lens + 288, all + b.hlit, b.hdist);
}

// The Huffman codes of ModelParams::trees.
TreeStyle TreesStyle(uint8_t trees) {
  switch (trees) {
    case kTreesGo: return TreeStyle::kGo;
    case kTreesLibdeflate: return TreeStyle::kLibdeflate;
    case kTreesSevenZip: return TreeStyle::kSevenZip;
    case kTreesZopfli: return TreeStyle::kZopfli;
    default: return TreeStyle::kZlib;
  }
}

// How the modelled encoder builds its Huffman codes.
// ISA-L's parser: level 0 sends its built-in codes, level 3 stands for its
// own dynamic headers (the levels 1 and 2 written before it predicted
// zlib's).
TreeStyle Style(const ModelParams& p) {
  if (p.isal && p.level == 0) return TreeStyle::kIsalStatic;
  if (p.isal && p.level == kIsalHeaders) return TreeStyle::kIsal;
  return p.miniz ? TreeStyle::kMiniz : TreesStyle(p.trees);
}

// Context bucket of a predicted match length.
unsigned LenBucket(unsigned len) { return len <= 3 ? 0 : len <= 6 ? 1 : len <= 32 ? 2 : 3; }

unsigned Fold(unsigned a, unsigned p) { return a > p ? 2 * (a - p) - 1 : 2 * (p - a); }

void PutVarint(std::vector<uint8_t>& o, uint64_t v) {
  while (v >= 0x80) {
    o.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  o.push_back(uint8_t(v));
}
bool GetVarint(const uint8_t* d, size_t n, size_t& pos, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= n) return false;
    const uint8_t b = d[pos++];
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

uint32_t Crc(const uint8_t* d, size_t n) {
  uLong c = crc32(0, nullptr, 0);
  while (n > 0) {
    const uInt k = uInt(std::min<size_t>(n, 1u << 30));
    c = crc32(c, d, k);
    d += k;
    n -= k;
  }
  return uint32_t(c);
}

struct InfoHeader {
  uint8_t version = kVersion;  // of the layout read; Write always writes kVersion
  // Lengths of the stream (with trailing bytes) and of its plaintext (with
  // any window). Versions 1 and 2 record them (sizes set); rebuilding
  // information of version 3 takes the plaintext's from its caller.
  uint64_t total = 0, plain = 0, trailing = 0;
  bool sizes = false;
  uint32_t crc = 0;
  ModelParams params;
  // Blocks with tokens are described against a minimum-cost parse instead
  // of the replay model.
  bool cost_mode = false;
  CostParams cost;
  // Plaintext bytes before the stream's own (a preset window).
  uint64_t window = 0;
  // The stream is described as 7-Zip's encoder plans it, at the 7-Zip
  // level params.level (see SevenZipLevel); no other model field is set.
  bool sevenzip = false;
  size_t body = 0;  // offset of the trailing bytes; the coded part follows them
};

// Whether the model's encoder byte names a replay of its own (miniz's,
// ISA-L's, Chromium's hash, zlib's runs): that byte then has no room for
// another encoder's Huffman codes, and the cost-parse mode no use for it.
bool OwnReplay(const ModelParams& p) { return p.miniz || p.isal || p.mul_hash || p.rle; }

// The values of the model fields (see the field mask below) that a
// header leaves out: zlib's defaults, its token limit following
// p's block ending and hash size. The other members are not fields.
ModelParams DefaultFields(const ModelParams& p) {
  ModelParams d;
  d.block_limit = p.split != kSplitLimit || p.miniz || p.isal ? 0 : (uint32_t{1} << (p.hash_bits - 1)) - 1;
  return d;
}

// Bits of the field mask, in the order the fields follow it.
enum : uint8_t {
  kFieldWindowBits = 1,
  kFieldHashBits = 2,
  kFieldBlockLimit = 4,
  kFieldSegment = 8,
  kFieldMinLen = 16,
  kFieldLen3Dist = 32,
  kFieldDepth = 64,
  kFieldNice = 128,
};
// Pieces of 2^12 to 2^30 bytes: the piece field holds the exponent of a
// power of two, or kSegmentLength and then the length. (Shorter pieces
// would let damaged information prime the chains anew every few bytes.)
constexpr unsigned kMinSegmentBits = 12, kMaxSegmentBits = 30;
constexpr uint8_t kSegmentLength = 1;
// The bit of the level byte (level in bits 0-3, the matcher in
// 4-6) that selects --rsyncable block ends, and the matcher value of the
// 4-byte hash (after the second family's parsers).
constexpr uint8_t kLevelRsyncable = 128;
constexpr uint8_t kMatcherHash4 = 6, kMatcherTable = 7;
static_assert(kMatcherHash4 > kLdLazy2);
static_assert(kEncoderZopfliTrees - kEncoderGoTrees == kTreesZopfli - kTreesGo);
// Bits of the flags byte.
enum : uint8_t {
  kFlagFiltered = 1,
  kFlagSplit = 2,
  kFlagLen3Nearest = 4,
  kFlagCostMode = 8,
  kFlagWindow = 16,
  kFlagTrailing = 32,
  kFlagFields = 64,
  kFlagUnprimed = 128,
};

void WriteHeader(std::vector<uint8_t>& o, const InfoHeader& h) {
  const ModelParams& p = h.params;
  const ModelParams d = DefaultFields(p);
  const uint8_t mask = uint8_t((p.window_bits != d.window_bits ? kFieldWindowBits : 0) |
                               (p.hash_bits != d.hash_bits ? kFieldHashBits : 0) |
                               (p.block_limit != d.block_limit ? kFieldBlockLimit : 0) |
                               (p.segment != d.segment ? kFieldSegment : 0) |
                               (p.min_len != d.min_len ? kFieldMinLen : 0) |
                               (p.len3_dist != d.len3_dist ? kFieldLen3Dist : 0) |
                               (p.ld_depth != d.ld_depth ? kFieldDepth : 0) |
                               (p.ld_nice != d.ld_nice ? kFieldNice : 0));
  o.push_back(OwnReplay(p) || p.trees || h.sevenzip ? kTagV3Encoder : kTagV3);
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(h.crc >> (8 * i)));
  const uint8_t matcher = p.hash4 == kHash4Table ? kMatcherTable : p.hash4 ? kMatcherHash4 : p.ld_family;
  o.push_back(uint8_t(p.level | matcher << 4 | (p.rsyncable ? kLevelRsyncable : 0)));
  o.push_back(uint8_t((p.filtered ? kFlagFiltered : 0) | (p.split ? kFlagSplit : 0) |
                      (p.len3_nearest ? kFlagLen3Nearest : 0) | (h.cost_mode ? kFlagCostMode : 0) |
                      (h.window ? kFlagWindow : 0) | (h.trailing ? kFlagTrailing : 0) | (mask ? kFlagFields : 0) |
                      (p.unprimed ? kFlagUnprimed : 0)));
  if (h.sevenzip) {
    o.push_back(kEncoderSevenZip);
  } else if (p.miniz) {
    o.push_back(kEncoderMiniz);
  } else if (p.isal) {
    o.push_back(kEncoderIsal);
  } else if (p.mul_hash) {
    o.push_back(kEncoderMulHash);
  } else if (p.rle) {
    o.push_back(kEncoderRle);
  } else if (p.trees) {
    o.push_back(uint8_t(kEncoderGoTrees + (p.trees - kTreesGo)));
  }
  if (mask) {
    o.push_back(mask);
    if (mask & kFieldWindowBits) o.push_back(p.window_bits);
    if (mask & kFieldHashBits) o.push_back(p.hash_bits);
    if (mask & kFieldBlockLimit) PutVarint(o, p.block_limit);
    if (mask & kFieldSegment) {
      // A power of two by its exponent, any other length in full.
      const unsigned bits = unsigned(__builtin_ctz(p.segment));
      if (p.segment == uint32_t{1} << bits && bits >= kMinSegmentBits) {
        o.push_back(uint8_t(bits));
      } else {
        o.push_back(kSegmentLength);
        PutVarint(o, p.segment);
      }
    }
    if (mask & kFieldMinLen) o.push_back(p.min_len);
    if (mask & kFieldLen3Dist) PutVarint(o, p.len3_dist);
    if (mask & kFieldDepth) PutVarint(o, p.ld_depth);
    if (mask & kFieldNice) PutVarint(o, p.ld_nice);
  }
  if (h.cost_mode) {
    PutVarint(o, h.cost.depth);
    PutVarint(o, h.cost.nice);
    o.push_back(uint8_t(h.cost.passes | h.cost.alternatives << 7));
  }
  if (h.window) PutVarint(o, h.window);
  if (h.trailing) PutVarint(o, h.trailing);
}

// The fields of either layout that ReadHeader validates after reading.
struct RawFields {
  uint64_t block_limit = 0, len3_dist = 0, depth = 0, nice = 0;
  bool has_window = false, has_trailing = false;
  // Pieces: 0, an exponent, or kSegmentLength and the length.
  uint8_t segment = 0;
  uint64_t segment_len = 0;
};

bool ReadHeaderV1(const uint8_t* d, size_t n, InfoHeader& h, RawFields& f) {
  size_t pos = 2;
  if (!GetVarint(d, n, pos, h.total) || !GetVarint(d, n, pos, h.plain) || !GetVarint(d, n, pos, h.trailing))
    return false;
  if (pos + 8 > n) return false;
  h.crc = uint32_t(d[pos]) | uint32_t(d[pos + 1]) << 8 | uint32_t(d[pos + 2]) << 16 | uint32_t(d[pos + 3]) << 24;
  pos += 4;
  h.params.level = d[pos++];
  h.params.window_bits = d[pos++];
  h.params.hash_bits = d[pos++];
  h.params.filtered = d[pos] & 1;
  h.params.split = uint8_t((d[pos] >> 1) & 1);
  h.params.len3_nearest = uint8_t((d[pos] >> 2) & 1);
  h.cost_mode = (d[pos] >> 3) & 1;
  f.has_window = (d[pos] >> 4) & 1;
  if (d[pos++] >> 5) return false;
  if (!GetVarint(d, n, pos, f.block_limit) || pos >= n) return false;
  f.segment = d[pos++];
  if (f.segment == kSegmentLength) return false;
  if (pos >= n) return false;
  h.params.min_len = d[pos++];
  if (!GetVarint(d, n, pos, f.len3_dist) || pos >= n) return false;
  h.params.ld_family = d[pos++];
  if (!GetVarint(d, n, pos, f.depth) || !GetVarint(d, n, pos, f.nice)) return false;
  h.body = pos;
  return true;
}

// Versions 2 and 3, after the tag: with the lengths (version 2) and with
// the encoder byte as the tag says.
bool ReadHeaderV2(const uint8_t* d, size_t n, InfoHeader& h, RawFields& f, bool encoder) {
  size_t pos = 1;
  if (h.sizes && (!GetVarint(d, n, pos, h.total) || !GetVarint(d, n, pos, h.plain))) return false;
  if (pos + 6 > n) return false;
  h.crc = uint32_t(d[pos]) | uint32_t(d[pos + 1]) << 8 | uint32_t(d[pos + 2]) << 16 | uint32_t(d[pos + 3]) << 24;
  pos += 4;
  h.params.rsyncable = d[pos] & kLevelRsyncable ? 1 : 0;
  h.params.level = d[pos] & 15;
  h.params.ld_family = (d[pos++] >> 4) & 7;
  if (h.params.ld_family == kMatcherHash4 || h.params.ld_family == kMatcherTable) {
    h.params.hash4 = h.params.ld_family == kMatcherHash4 ? kHash4Chains : kHash4Table;
    h.params.ld_family = 0;
  }
  const uint8_t flags = d[pos++];
  h.params.unprimed = flags & kFlagUnprimed ? 1 : 0;
  h.params.filtered = flags & kFlagFiltered ? 1 : 0;
  h.params.split = flags & kFlagSplit ? 1 : 0;
  h.params.len3_nearest = flags & kFlagLen3Nearest ? 1 : 0;
  h.cost_mode = flags & kFlagCostMode;
  f.has_window = flags & kFlagWindow;
  f.has_trailing = flags & kFlagTrailing;
  if (encoder) {
    if (pos >= n) return false;
    switch (d[pos++]) {
      case kEncoderMiniz: h.params.miniz = 1; break;
      case kEncoderGoTrees: h.params.trees = kTreesGo; break;
      case kEncoderLibdeflateTrees: h.params.trees = kTreesLibdeflate; break;
      case kEncoderSevenZipTrees: h.params.trees = kTreesSevenZip; break;
      case kEncoderZopfliTrees: h.params.trees = kTreesZopfli; break;
      case kEncoderSevenZip: h.sevenzip = true; break;
      case kEncoderIsal: h.params.isal = 1; break;
      case kEncoderMulHash: h.params.mul_hash = 1; break;
      case kEncoderRle: h.params.rle = 1; break;
      default: return false;
    }
  }
  uint8_t mask = 0;
  if (flags & kFlagFields) {
    if (pos >= n) return false;
    mask = d[pos++];
    if (mask == 0) return false;
  }
  auto byte = [&](uint8_t bit, uint8_t& v) {
    if (!(mask & bit)) return true;
    if (pos >= n) return false;
    v = d[pos++];
    return true;
  };
  auto varint = [&](uint8_t bit, uint64_t& v) { return !(mask & bit) || GetVarint(d, n, pos, v); };
  // Absent fields take their defaults, which depend on the hash size
  // (checked here already, as the default token limit is computed from it).
  if (!byte(kFieldWindowBits, h.params.window_bits) || !byte(kFieldHashBits, h.params.hash_bits)) return false;
  if (h.params.hash_bits < 8 || h.params.hash_bits > 16) return false;
  const ModelParams def = DefaultFields(h.params);
  f.block_limit = def.block_limit;
  f.len3_dist = def.len3_dist;
  f.depth = def.ld_depth;
  f.nice = def.ld_nice;
  h.params.min_len = def.min_len;
  if (!varint(kFieldBlockLimit, f.block_limit) || !byte(kFieldSegment, f.segment) ||
      (f.segment == kSegmentLength && !GetVarint(d, n, pos, f.segment_len)) ||
      !byte(kFieldMinLen, h.params.min_len) || !varint(kFieldLen3Dist, f.len3_dist) ||
      !varint(kFieldDepth, f.depth) || !varint(kFieldNice, f.nice))
    return false;
  h.body = pos;
  return true;
}

bool ReadHeader(const uint8_t* d, size_t n, InfoHeader& h) {
  RawFields f;
  if (n >= 2 && d[0] == kMagicV1 && d[1] == 1) {
    h.version = 1;
    h.sizes = true;
    if (!ReadHeaderV1(d, n, h, f)) return false;
  } else if (n >= 1 && d[0] >= kTagV2 && d[0] <= kTagV3Encoder) {
    h.version = d[0] >= kTagV3 ? 3 : 2;
    h.sizes = h.version == 2;
    h.trailing = 0;  // unless the flags say that a length follows
    if (!ReadHeaderV2(d, n, h, f, d[0] == kTagV2Encoder || d[0] == kTagV3Encoder)) return false;
  } else {
    return false;
  }
  size_t pos = h.body;
  if (h.params.level > (h.params.miniz ? 10 : 9) || h.params.window_bits < 9 || h.params.window_bits > 15 ||
      h.params.hash_bits < 8 || h.params.hash_bits > 16 || f.block_limit > (uint64_t(1) << 32) - 1)
    return false;
  h.params.block_limit = uint32_t(f.block_limit);
  if (f.segment == kSegmentLength) {
    const uint64_t len = f.segment_len;
    if (len < (uint64_t(1) << kMinSegmentBits) || len > (uint64_t(1) << kMaxSegmentBits) || (len & (len - 1)) == 0)
      return false;
    h.params.segment = uint32_t(len);
  } else if (f.segment != 0) {
    if (f.segment < kMinSegmentBits || f.segment > kMaxSegmentBits) return false;
    h.params.segment = uint32_t{1} << f.segment;
  }
  if (f.len3_dist > 32768 || h.params.min_len < 3) return false;
  h.params.len3_dist = uint16_t(f.len3_dist == 32768 ? 32767 : f.len3_dist);
  if (h.params.ld_family > kLdLazy2 || f.depth > 4096 || f.nice < 3 || f.nice > 258) return false;
  // --rsyncable block ends belong to GNU gzip's rules and the replay model.
  if (h.params.rsyncable && (h.params.split != kSplitGzip || h.params.ld_family || h.cost_mode)) return false;
  h.params.ld_depth = uint16_t(f.depth);
  h.params.ld_nice = uint16_t(f.nice);
  // miniz's model has its levels, hash, window and block ends.
  if (h.params.miniz &&
      (h.params.level == 0 || h.params.ld_family || h.params.hash4 || h.params.split || h.params.segment ||
       h.params.unprimed || h.params.filtered || h.params.len3_nearest || h.params.window_bits != 15 ||
       h.params.hash_bits != 15 || h.params.block_limit || h.params.min_len != 3 || h.params.len3_dist))
    return false;
  // ISA-L's parser has its table size alone, the zlib family's block ends,
  // and its levels for its Huffman codes.
  if (h.params.isal &&
      (h.params.level > kIsalHeaders || h.params.ld_family || h.params.hash4 || h.params.split || h.params.segment ||
       h.params.unprimed || h.params.filtered || h.params.len3_nearest || h.params.block_limit || h.cost_mode))
    return false;
  // Chromium's hash belongs to the zlib family's matcher and replay, and
  // so do zlib's runs.
  if ((h.params.mul_hash || h.params.rle) && (h.params.ld_family || h.params.hash4 || h.cost_mode)) return false;
  // 7-Zip's encoder has its own settings, by its level.
  if (h.sevenzip) {
    ModelParams own;
    own.level = h.params.level;
    if (h.params.level == 0 || !(h.params == own) || h.cost_mode || f.has_window) return false;
  }
  if (h.cost_mode) {
    uint64_t depth, nice;
    if (!GetVarint(d, n, pos, depth) || !GetVarint(d, n, pos, nice) || pos >= n) return false;
    const uint8_t passes = d[pos] & 0x7F;
    h.cost.alternatives = d[pos++] >> 7;
    if (depth < 1 || depth > 4096 || nice < 3 || nice > 258 || passes > 4) return false;
    h.cost.depth = uint16_t(depth);
    h.cost.nice = uint16_t(nice);
    h.cost.passes = passes;
  }
  h.window = 0;
  if (f.has_window && (!GetVarint(d, n, pos, h.window) || h.window == 0 || h.window > kMaxWindow ||
                       (h.sizes && h.window > h.plain)))
    return false;
  if (f.has_trailing && (!GetVarint(d, n, pos, h.trailing) || h.trailing == 0)) return false;
  if (h.trailing > n - pos || (h.sizes && h.trailing > h.total)) return false;
  h.body = pos;
  return true;
}

// ---------------------------------------------------------------------------
// Analysis: the walk records the coding decisions in decoding order; run
// lengths are filled in once known; then everything goes to the coder.

class Emitter {
 public:
  explicit Emitter(std::vector<uint8_t>& out) : enc_(out) {}
  // A twin writes a second description that makes the same decisions as
  // this one, in its own contexts, except where Only() picks one side:
  // two codings of one walk cost one walk. Placeholders are not twinned.
  void Twin(Emitter& twin, const Contexts& mine, Contexts& its) {
    twin_ = &twin;
    mine_ = reinterpret_cast<const char*>(&mine);
    its_ = reinterpret_cast<char*>(&its);
  }
  bool HasTwin() const { return twin_ != nullptr; }
  // Which side records from now on: 0 this one, 1 the twin, -1 both.
  void Only(int side) { only_ = side; }
  void Bit(BitCtx& c, unsigned b) {
    if (only_ != 1) syms_.push_back({0, 0, &c, nullptr, b});
    if (twin_ && only_ != 0) twin_->Bit(Mirror(c), b);
  }
  void Int(IntCtx& c, uint64_t v) {
    if (only_ != 1) syms_.push_back({1, 0, nullptr, &c, v});
    if (twin_ && only_ != 0) twin_->Int(Mirror(c), v);
  }
  void Raw(uint64_t v, unsigned n) {
    if (only_ != 1) syms_.push_back({2, uint8_t(n), nullptr, nullptr, v});
    if (twin_ && only_ != 0) twin_->Raw(v, n);
  }
  size_t Placeholder(IntCtx& c) {
    Int(c, 0);
    return syms_.size() - 1;
  }
  size_t Placeholder(BitCtx& c) {
    Bit(c, 0);
    return syms_.size() - 1;
  }
  void Set(size_t i, uint64_t v) { syms_[i].v = v; }
  // Leaves placeholder i out of the code.
  void Drop(size_t i) { syms_[i].kind = kDropped; }
  // Codes everything recorded so far; no placeholder may be pending.
  void Flush() {
    for (const Sym& s : syms_) {
      if (s.kind == 0) enc_.Bit(*s.bit, unsigned(s.v));
      else if (s.kind == 1) enc_.Int(*s.num, s.v);
      else if (s.kind == 2) enc_.Raw(s.v, s.n);
    }
    syms_.clear();
    if (twin_) twin_->Flush();
  }
  void Finish() {
    Flush();
    enc_.Finish();
    if (twin_) twin_->Finish();
  }

 private:
  // The twin's context at the place of c in this side's contexts.
  template <class Ctx>
  Ctx& Mirror(Ctx& c) const {
    return *reinterpret_cast<Ctx*>(its_ + (reinterpret_cast<const char*>(&c) - mine_));
  }
  Emitter* twin_ = nullptr;
  const char* mine_ = nullptr;
  char* its_ = nullptr;
  int only_ = -1;
  static constexpr uint8_t kDropped = 3;
  struct Sym {
    uint8_t kind, n;  // kind: 0 bit, 1 integer, 2 raw bits, kDropped
    BitCtx* bit;
    IntCtx* num;
    uint64_t v;
  };
  RangeEncoder enc_;
  std::vector<Sym> syms_;
};

// Code-length code lengths as a 3-bit binary tree, operations as a 5-bit
// tree in the context of the previous operation.
template <class Coder>
void TreeBits(Coder& c, BitCtx* tree, unsigned bits, unsigned value) {
  unsigned node = 1;
  for (unsigned i = bits; i-- > 0;) {
    const unsigned b = (value >> i) & 1;
    c.Bit(tree[node], b);
    node = node * 2 + b;
  }
}

// The predicted length of header symbol i (literal/length symbols first,
// then distance symbols) of block b.
unsigned PredLen(const uint8_t* lp, const Block& pb, bool has_pred, const Block& b, unsigned i) {
  if (!has_pred) return 0;
  if (i < b.hlit) return i < pb.hlit ? lp[i] : 0;
  const unsigned d = i - b.hlit;
  return d < pb.hdist ? lp[pb.hlit + d] : 0;
}

// The predictor side of the trials. A trial's calls into its predictor
// depend only on the stream and the prefix (its bound only cuts them
// short), and models that differ only in how blocks end have predictors
// that behave alike. So such trials share one predictor run: the outcome
// of every call is recorded in call order, a later trial replays the
// record and the run goes on only past its end.
class TrialRuns {
 public:
  // What a recorded call gave: a token's miss and the predictor's
  // InLazyStep() after it; at a block's end, a literal prediction.
  static constexpr uint8_t kMiss = 1, kLazy = 2, kEndLiteral = 4;
  // What a description codes for a mispredicted token besides the token:
  // the prediction, and the rank of a match among the chain's candidates.
  struct Detail {
    Token pred;
    int rank;
  };
  // The most mispredicted tokens whose details a whole run keeps; a model
  // with more on its prefix is not described from its run.
  static constexpr size_t kKeptMisses = 64;

  struct Run {
    Run(const ParsedStream& s, const ModelParams& k, uint64_t size, bool w)
        : key(k), n(size), whole(w), pred(s.plain.data(), size, k, Predictor::Search::kIndexed, size == PlainSize(s)) {
      pred.StartAfter(s.window);
    }
    const ModelParams key;
    const uint64_t n;
    // A run over all of the plaintext. It predicts where blocks end, as a
    // description does, so that a description can take it over (see
    // Take). A zlib-family run is always whole: its predictions on a
    // prefix are those of a run over the prefix and the 258 bytes after
    // it (no match reaches further), so it serves trials on every prefix.
    const bool whole;
    Predictor pred;
    std::vector<uint8_t> results;
    // The details of the mispredicted tokens in order, while all of them
    // are kept (see kKeptMisses).
    std::vector<Detail> details;
    bool kept = whole;
  };

  explicit TrialRuns(const ParsedStream& s) : s_(s) {}

  class Cursor {
   public:
    // The predictor's plaintext: the trial's prefix and more.
    uint64_t Size() const { return r_.n; }
    void Advance(size_t len) {
      if (i_++ == r_.results.size()) {
        r_.pred.Advance(len);
        r_.results.push_back(0);
      }
    }
    void BlockStart() {
      if (i_++ == r_.results.size()) {
        r_.pred.BlockStart();
        r_.results.push_back(0);
      }
    }
    // Where a block ends before the plaintext does, a description asks
    // for the prediction there (it codes an unforeseen end by its kind);
    // a whole run does the same.
    void BlockEnd() {
      if (!r_.whole) return;
      if (i_++ == r_.results.size()) r_.results.push_back(r_.pred.Predict().IsLiteral() ? kEndLiteral : 0);
    }
    // Whether the model mispredicts the actual token A, then moves over A;
    // lazy: the predictor's InLazyStep() after A.
    bool Miss(Token A, bool& lazy) {
      if (i_ < r_.results.size()) {
        const uint8_t v = r_.results[i_++];
        lazy = (v & kLazy) != 0;
        return (v & kMiss) != 0;
      }
      const Token P = r_.pred.Predict();
      const bool miss = !(P == A);
      if (miss && r_.kept) {
        // The rank is asked before A moves the predictor on, as a
        // description asks it.
        r_.kept = r_.details.size() < kKeptMisses;
        if (r_.kept) r_.details.push_back({P, A.IsLiteral() ? -1 : r_.pred.Rank(A.Length(), A.dist)});
      }
      r_.pred.Apply(A);
      lazy = r_.pred.InLazyStep();
      r_.results.push_back(uint8_t((miss ? kMiss : 0) | (lazy ? kLazy : 0)));
      ++i_;
      return miss;
    }

   private:
    friend class TrialRuns;
    explicit Cursor(Run& r) : r_(r) {}
    Run& r_;
    size_t i_ = 0;
  };

  // A cursor at the first call of the run shared by p over the first n
  // plaintext bytes (the window included), or over all of them.
  Cursor Start(const ModelParams& p, uint64_t n) {
    const ModelParams key = PredictorKey(p, n - s_.window);
    // (The second family's predictions near a prefix's end depend on where
    // it ends, so only a run over all of the plaintext is whole there.)
    const bool whole = p.ld_family == 0 || n >= PlainSize(s_);
    const uint64_t size = whole ? PlainSize(s_) : n;
    for (const auto& r : runs_)
      if (r->n == size && r->key == key) return Cursor(*r);
    // Trials of one model family are mostly next to each other, so a few
    // runs keep nearly all the sharing at little memory. The one dropped
    // has the shortest record: it is the cheapest to make again, and a
    // long one may be the chosen model's, for its description. (The
    // dropped run's tables serve the new one, through the thread's pool.)
    if (runs_.size() == 4)
      runs_.erase(std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
        return a->results.size() < b->results.size();
      }));
    runs_.push_back(std::make_unique<Run>(s_, key, size, whole));
    return Cursor(*runs_.back());
  }

  // The whole run of p's predictor if it kept the details of all its
  // mispredicted tokens: a description with p makes the same calls in the
  // same order, so it can read their outcomes from the record and go on
  // with the run's predictor where the record ends. Else null.
  std::unique_ptr<Run> Take(const ModelParams& p) {
    const ModelParams key = PredictorKey(p, PlainSize(s_) - s_.window);
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
      Run& r = **it;
      if (r.whole && r.key == key && r.kept) {
        std::unique_ptr<Run> taken = std::move(*it);
        runs_.erase(it);
        return taken;
      }
    }
    return nullptr;
  }

  void Clear() { runs_.clear(); }

 private:
  // The parameters the predictor reads: block ending is the BlockEnder's
  // alone, and pieces larger than the stream's plaintext (n) never restart.
  static ModelParams PredictorKey(ModelParams p, uint64_t n) {
    p.split = 0;
    p.block_limit = 0;
    p.rsyncable = 0;
    p.trees = 0;
    // The table parser has one level.
    if (p.hash4 == kHash4Table) p.level = 1;
    // The greedy levels keep short matches whatever the strategy.
    if (p.level <= 3) p.filtered = 0;
    if (p.segment && n < p.segment) p.segment = 0;
    if (!p.segment) p.unprimed = 0;
    return p;
  }
  const ParsedStream& s_;
  std::vector<std::unique_ptr<Run>> runs_;
};

class Analyzer {
 public:
  // cost: the cost-parse mode's settings, or null for the replay model.
  // store: plans shared with other descriptions of s, or null.
  // run: for the replay model, the estimation's whole run of p's
  // predictor (see TrialRuns::Take), or null for a fresh one.
  Analyzer(const ParsedStream& s, const ModelParams& p, const CostParams* cost, Contexts& c, Emitter& e,
           std::shared_ptr<CostParser::Store> store, std::unique_ptr<TrialRuns::Run> run = nullptr)
      : s_(s), params_(p), c_(c), e_(e) {
    if (!cost) {
      run_ = run ? std::move(run) : std::make_unique<TrialRuns::Run>(s, p, PlainSize(s), false);
      pred_ = &run_->pred;
      replay_end_ = run_->results.size();
    } else {
      cp_ = std::make_unique<CostParser>(s.plain.data(), PlainSize(s), *cost, std::move(store));
      alternatives_ = cost->alternatives;
      FixedLengths(seed_);
    }
  }

  // Describes the blocks in order; stops after the first block that
  // reaches stop bytes of the stream's plaintext (a trial on a prefix).
  void Run(uint64_t stop = UINT64_MAX) {
    const uint64_t n = PlainSize(s_);
    uint64_t pos = s_.window;
    unsigned prev_type = 2;
    bool sum_end = false;  // the previous block ended at a --rsyncable sum point
    BlockEnder ender(params_, s_.plain.data(), PlainSize(s_));
    for (size_t bi = 0; bi < s_.blocks.size() && pos - s_.window < stop; ++bi) {
      const Block& b = s_.blocks[bi];
      e_.Bit(StoredContext(c_, prev_type, sum_end, bi > 0 && s_.blocks[bi - 1].end_bits == 0), b.type == kStored);
      const bool after_sum_end = sum_end;
      sum_end = false;
      if (b.type == kStored) {
        if (b.pad_count) {
          e_.Bit(c_.pad_nz, b.pad_bits != 0);
          if (b.pad_bits) e_.Raw(b.pad_bits, b.pad_count);
        }
        const uint64_t pl = StoredLength(n - pos, after_sum_end);
        e_.Bit(c_.slen_ne, b.stored_len != pl);
        if (b.stored_len != pl) e_.Int(c_.slen, b.stored_len);
        if (!cp_ && !Replayed()) pred_->Advance(b.stored_len);
        pos += b.stored_len;
      } else if (cp_) {
        CostTokens(b, pos);
        Header(b, prev_type);
        BlockLengths(b, s_.ops.data() + b.op_begin, b.op_end - b.op_begin, seed_);
        e_.Flush();
      } else {
        if (!Replayed()) pred_->BlockStart();
        ender.Begin(pos);
        uint32_t k = b.token_begin;
        for (;;) {
          if (pos == n) break;
          const bool eob = k == b.token_end;
          const Token A = eob ? Token{} : s_.tokens[k];
          Token P;
          const TrialRuns::Detail* d = nullptr;  // a replayed miss's details
          uint8_t v = 0;
          const bool replayed = Replayed(&v);
          if (!replayed) {
            P = pred_->Predict();
          } else if (eob) {
            // Only the kind of the prediction is coded here (see Detail).
            if (!(v & TrialRuns::kEndLiteral)) P = Token{3, 1};
          } else if (v & TrialRuns::kMiss) {
            d = &run_->details[details_read_++];
            P = d->pred;
          } else {
            P = A;
          }
          const bool pred_eob = ender.End();
          const bool ok = eob == pred_eob && (eob || A == P);
          Step(ok);
          if (!ok) Detail(pred_eob, eob, P, A, d);
          if (eob) break;
          bool lazy = (v & TrialRuns::kLazy) != 0;
          if (!replayed) {
            pred_->Apply(A);
            lazy = pred_->InLazyStep();
          }
          ender.Add(A, pos, !lazy);
          pos += A.Length();
          ++k;
        }
        sum_end = ender.SumPoint();
        Header(b, prev_type);
      }
      e_.Bit(c_.final_[pos == n], b.final);
      if (!b.final) e_.Bit(c_.more[pos == n], bi + 1 < s_.blocks.size());
      prev_type = b.type;
    }
    if (s_.tail_count) {
      e_.Bit(c_.tail_nz, s_.tail_bits != 0);
      if (s_.tail_bits) e_.Raw(s_.tail_bits, s_.tail_count);
    }
    if (run_open_) {
      if (!missed_) {
        // The first run reaches the end: no step was wrong.
        e_.Set(no_miss_idx_, 1);
        e_.Drop(run_idx_);
      } else {
        e_.Set(run_idx_, run_count_);
      }
    }
  }

 private:
  // A block's tokens against the minimum-cost plan: its length, then per
  // token whether the plan is wrong and, if so, the actual token.
  void CostTokens(const Block& b, uint64_t& pos) {
    const uint64_t n = PlainSize(s_);
    e_.Bit(c_.k_to_end, b.plain_end == n);
    if (b.plain_end != n) e_.Int(c_.k_blen, b.plain_end - pos);
    cp_->BeginBlock(pos, b.plain_end, seed_);
    bool prev_miss = false;
    for (uint32_t k = b.token_begin; k < b.token_end; ++k) {
      const Token A = s_.tokens[k];
      const Token P = cp_->Choice(pos);
      const unsigned longest = P.IsLiteral() ? cp_->Longest(pos) : P.len;
      const unsigned cls = PlanClass(P, longest);
      const bool miss = !(A == P);
      e_.Bit(c_.k_miss[cls][cp_->Margin(pos)][prev_miss], miss);
      if (miss) CostDetail(P, A, cls, longest, pos);
      prev_miss = miss;
      pos += A.Length();
    }
  }

  void CostDetail(Token P, Token A, unsigned cls, unsigned longest, uint64_t pos) {
    if (e_.HasTwin()) {
      // This side codes the token as an alternative, the twin by its parts.
      e_.Only(0);
      CostDetail(P, A, cls, longest, pos, true);
      e_.Only(1);
      CostDetail(P, A, cls, longest, pos, false);
      e_.Only(-1);
      return;
    }
    CostDetail(P, A, cls, longest, pos, alternatives_);
  }
  void CostDetail(Token P, Token A, unsigned cls, unsigned longest, uint64_t pos, bool alternatives) {
    if (alternatives) {
      const Token plain_len = A.len == kLen258Long ? Token{258, A.dist} : A;
      const int alt = cp_->AltRank(pos, plain_len);
      e_.Int(c_.k_alt[cls], uint64_t(alt + 1));
      if (alt >= 0) {
        if (plain_len.len == 258) e_.Bit(c_.k_long258, A.len == kLen258Long);
        return;
      }
    }
    if (!P.IsLiteral()) {
      e_.Bit(c_.k_lit[cls], A.IsLiteral());
      if (A.IsLiteral()) return;
    }
    const unsigned len = A.Length();
    e_.Int(c_.k_len[cls], Fold(len, std::max(3u, longest)));
    if (len == 258) e_.Bit(c_.k_long258, A.len == kLen258Long);
    const int r = cp_->Rank(pos, len, A.dist);
    e_.Int(c_.k_rank[!P.IsLiteral() && len == P.len], uint64_t(r + 1));
    if (r < 0) e_.Int(c_.k_dist, A.dist - 1u);
  }

  void Step(bool ok) {
    if (!run_open_) {
      if (!missed_) no_miss_idx_ = e_.Placeholder(c_.no_miss);
      run_idx_ = e_.Placeholder(c_.run);
      run_open_ = true;
      run_count_ = 0;
    }
    if (ok) {
      ++run_count_;
    } else {
      e_.Set(run_idx_, run_count_);
      run_open_ = false;
      missed_ = true;
      // Everything recorded so far is final: code it, so that the record
      // only ever holds the decisions since the last misprediction.
      e_.Flush();
    }
  }

  // recorded: the details of a replayed token, or null.
  void Detail(bool pred_eob, bool eob, Token P, Token A, const TrialRuns::Detail* recorded) {
    if (!pred_eob) e_.Bit(c_.is_eob[P.IsLiteral()], eob);
    if (eob) return;
    if (pred_eob) {
      e_.Bit(c_.ne_after_eob, !(A == P));
      if (A == P) return;
    }
    if (!P.IsLiteral()) {
      e_.Bit(c_.a_lit_b[LenBucket(P.Length())], A.IsLiteral());
      if (A.IsLiteral()) return;
    }
    const unsigned len = A.Length();
    if (!P.IsLiteral()) {
      e_.Bit(c_.len_ne_b[LenBucket(P.Length())], len != P.Length());
      if (len != P.Length()) e_.Int(c_.lendiff[LenBucket(P.Length())], Fold(len, P.Length()));
    } else {
      e_.Int(c_.len, len - 3);
    }
    if (len == 258) e_.Bit(c_.long258, A.len == kLen258Long);
    const int r = recorded ? recorded->rank : pred_->Rank(len, A.dist);
    e_.Int(c_.rank[!P.IsLiteral() && len == P.Length()], uint64_t(r + 1));
    if (r < 0) e_.Int(c_.dist, A.dist - 1u);
  }

  // The type of a block with tokens (fixed or dynamic, predicted by the
  // cost rule), then a dynamic block's header.
  void Header(const Block& b, unsigned prev_type) {
    Block pb;
    std::vector<uint16_t> pops;
    bool fixed = false;
    const bool has_pred =
        b.counts != kNoCounts
            ? PredictHeader(Style(params_), s_.counts[b.counts], b.plain_end - b.plain_begin, pb, pops, &fixed)
            : PredictHeader(Style(params_), s_.tokens.data() + b.token_begin, b.token_end - b.token_begin,
                            s_.plain.data() + b.plain_begin, pb, pops, &fixed);
    e_.Bit(c_.type_ne[prev_type == kFixed][fixed], (b.type == kFixed) != fixed);
    if (b.type == kFixed) return;
    if (has_pred) {
      const bool same = pb.hlit == b.hlit && pb.hdist == b.hdist && pb.hclen == b.hclen &&
                        pb.clen_lens == b.clen_lens &&
                        std::equal(pops.begin(), pops.end(), s_.ops.begin() + b.op_begin, s_.ops.begin() + b.op_end);
      e_.Bit(c_.hdr_ne, !same);
      if (same) return;
    }
    // Lengths against the predicted ones, then the operations and the
    // code-length code against what zlib would send for those lengths.
    uint8_t la[320] = {0}, lp[320] = {0};
    ExpandOps(s_.ops.data() + b.op_begin, b.op_end - b.op_begin, b.hlit + b.hdist, la);
    if (has_pred) ExpandOps(pops.data(), pops.size(), pb.hlit + pb.hdist, lp);
    e_.Int(c_.hlit, b.hlit - 257u);
    e_.Int(c_.hdist, b.hdist - 1u);
    for (unsigned i = 0; i < unsigned(b.hlit + b.hdist); ++i) {
      const unsigned pv = PredLen(lp, pb, has_pred, b, i);
      e_.Bit(c_.len_same[pv != 0], la[i] != pv);
      if (la[i] != pv) TreeBits(e_, c_.len_tree[pv], 4, la[i]);
    }
    std::vector<uint16_t> std_ops;
    StandardOps(Style(params_), la, b.hlit, b.hdist, std_ops);
    const bool ops_std = std::equal(std_ops.begin(), std_ops.end(), s_.ops.begin() + b.op_begin, s_.ops.begin() + b.op_end);
    e_.Bit(c_.rle_ne, !ops_std);
    if (!ops_std) {
      unsigned prev = 19;
      for (uint32_t i = b.op_begin; i < b.op_end; ++i) {
        const unsigned sym = OpSym(s_.ops[i]);
        TreeBits(e_, c_.op_tree[prev], 5, sym);
        if (sym == 16) e_.Raw(OpExtra(s_.ops[i]), 2);
        if (sym == 17) e_.Raw(OpExtra(s_.ops[i]), 3);
        if (sym == 18) e_.Raw(OpExtra(s_.ops[i]), 7);
        prev = sym;
      }
    }
    uint8_t std_hclen;
    std::array<uint8_t, 19> std_clen;
    StandardClen(Style(params_), std::vector<uint16_t>(s_.ops.begin() + b.op_begin, s_.ops.begin() + b.op_end),
                 std_hclen, std_clen);
    const bool clen_std = std_hclen == b.hclen && std_clen == b.clen_lens;
    e_.Bit(c_.clen_ne, !clen_std);
    if (!clen_std) {
      e_.Int(c_.hclen, b.hclen - 4u);
      for (unsigned i = 0; i < b.hclen; ++i) TreeBits(e_, c_.clen_tree, 3, b.clen_lens[kClenOrder[i]]);
    }
  }

  // The next recorded call of the run, read into v, if the record goes
  // that far. Its calls are the ones this walk makes.
  bool Replayed(uint8_t* v = nullptr) {
    if (replayed_ == replay_end_) return false;
    const uint8_t r = run_->results[replayed_++];
    if (v) *v = r;
    return true;
  }

  const ParsedStream& s_;
  const ModelParams params_;
  Contexts& c_;
  Emitter& e_;
  std::unique_ptr<TrialRuns::Run> run_;  // the replay model's predictor and record
  Predictor* pred_ = nullptr;
  size_t replayed_ = 0, replay_end_ = 0, details_read_ = 0;
  std::unique_ptr<CostParser> cp_;
  bool alternatives_ = false;
  uint8_t seed_[kLensSize];
  bool run_open_ = false;
  bool missed_ = false;  // a step so far was wrong (the first run has ended)
  size_t no_miss_idx_ = 0, run_idx_ = 0;
  uint64_t run_count_ = 0;
};

// ---------------------------------------------------------------------------
// Rebuilding: the same walk, reading the decisions.

unsigned ReadTree(RangeDecoder& d, BitCtx* tree, unsigned bits) {
  unsigned node = 1;
  for (unsigned i = 0; i < bits; ++i) node = node * 2 + d.Bit(tree[node]);
  return node - (1u << bits);
}

class Rebuilder {
 public:
  // max_bytes: the most the stream may take (damaged information ends in
  // an error there).
  Rebuilder(const uint8_t* plain, size_t n, const InfoHeader& h, const uint8_t* body, size_t body_size,
            uint64_t max_bytes, std::vector<uint8_t>& out)
      : max_bytes_(max_bytes),
        plain_(plain),
        n_(n),
        h_(h),
        dec_(body, body_size, h.version == 1),
        writer_(out),
        pred_(plain, h.cost_mode ? 0 : n, h.params) {
    if (!h.cost_mode) pred_.StartAfter(size_t(h.window));
    if (h.cost_mode) {
      cp_ = std::make_unique<CostParser>(plain, n, h.cost);
      FixedLengths(seed_);
    }
  }

  bool Run() {
    const uint64_t max_bits = max_bytes_ * 8;
    uint64_t pos = h_.window;
    unsigned prev_type = 2;
    bool sum_end = false;  // the previous block ended at a --rsyncable sum point
    BlockEnder ender(h_.params, plain_, n_);
    for (;;) {
      Block b;
      b.type = dec_.Bit(StoredContext(c_, prev_type, sum_end, writer_.PadCount() == 0)) ? kStored : kFixed;
      const bool after_sum_end = sum_end;
      sum_end = false;
      b.plain_begin = pos;
      tokens_.clear();
      ops_.clear();
      if (b.type == kStored) {
        b.pad_count = uint8_t((writer_.PadCount() + 5) & 7);
        if (b.pad_count && dec_.Bit(c_.pad_nz)) b.pad_bits = uint8_t(dec_.Raw(b.pad_count));
        const uint64_t pl = StoredLength(n_ - pos, after_sum_end);
        uint64_t len = pl;
        if (dec_.Bit(c_.slen_ne)) len = dec_.Int(c_.slen);
        if (len > 65535 || len > n_ - pos) return false;
        b.stored_len = uint16_t(len);
        if (!cp_) pred_.Advance(len);
        pos += len;
      } else if (cp_) {
        if (!CostTokens(pos)) return false;
        if (!Header(b, prev_type, tokens_.data(), tokens_.size(), plain_ + b.plain_begin)) return false;
        BlockLengths(b, ops_.data(), ops_.size(), seed_);
      } else {
        pred_.BlockStart();
        ender.Begin(pos);
        for (;;) {
          if (pos == n_) break;
          if (dec_.Overrun()) return false;
          const Token P = pred_.Predict();
          const bool pred_eob = ender.End();
          if (!run_open_) {
            run_to_end_ = h_.version >= 3 && !missed_ && dec_.Bit(c_.no_miss);
            run_left_ = run_to_end_ ? 0 : dec_.Int(c_.run);
            run_open_ = true;
          }
          bool eob;
          Token A;
          if (run_to_end_ || run_left_ > 0) {
            if (!run_to_end_) --run_left_;
            eob = pred_eob;
            A = P;
          } else {
            run_open_ = false;
            missed_ = true;
            if (!Detail(pred_eob, P, pos, eob, A)) return false;
          }
          if (eob) break;
          if (A.Length() > n_ - pos) return false;
          // A predicted token taken over as it is must be a valid deflate
          // match too: damaged information can steer the predictor anywhere.
          if (!A.IsLiteral() && (A.Length() < 3 || A.Length() > 258 || A.dist == 0 || A.dist > 32768 ||
                                 A.dist > pos))
            return false;
          tokens_.push_back(A);
          pred_.Apply(A);
          ender.Add(A, pos, !pred_.InLazyStep());
          pos += A.Length();
        }
        sum_end = ender.SumPoint();
        if (!Header(b, prev_type, tokens_.data(), tokens_.size(), plain_ + b.plain_begin)) return false;
      }
      b.plain_end = pos;
      b.token_begin = 0;
      b.token_end = uint32_t(tokens_.size());
      b.op_begin = 0;
      b.op_end = uint32_t(ops_.size());
      b.final = dec_.Bit(c_.final_[pos == n_]) != 0;
      if (!writer_.WriteBlock(b, tokens_.data(), ops_.data(), plain_)) return false;
      if (writer_.BitCount() > max_bits || dec_.Overrun()) return false;
      prev_type = b.type;
      if (b.final || !dec_.Bit(c_.more[pos == n_])) break;
    }
    if (pos != n_) return false;
    const unsigned tail_count = writer_.PadCount();
    unsigned tail_bits = 0;
    if (tail_count && dec_.Bit(c_.tail_nz)) tail_bits = unsigned(dec_.Raw(tail_count));
    writer_.Finish(tail_count, tail_bits);
    return !dec_.Overrun();
  }

 private:
  bool CostTokens(uint64_t& pos) {
    uint64_t end = n_;
    if (!dec_.Bit(c_.k_to_end)) {
      const uint64_t len = dec_.Int(c_.k_blen);
      if (len > n_ - pos) return false;
      end = pos + len;
    }
    cp_->BeginBlock(pos, end, seed_);
    bool prev_miss = false;
    while (pos < end) {
      if (dec_.Overrun()) return false;
      Token A = cp_->Choice(pos);
      const unsigned longest = A.IsLiteral() ? cp_->Longest(pos) : A.len;
      const unsigned cls = PlanClass(A, longest);
      const bool miss = dec_.Bit(c_.k_miss[cls][cp_->Margin(pos)][prev_miss]) != 0;
      if (miss && !CostDetail(cls, longest, pos, end, A)) return false;
      if (A.Length() > end - pos) return false;
      if (!A.IsLiteral() && (A.Length() < 3 || A.Length() > 258 || A.dist == 0 || A.dist > 32768 || A.dist > pos))
        return false;
      tokens_.push_back(A);
      pos += A.Length();
      prev_miss = miss;
    }
    return true;
  }

  // A is the planned token on entry and the actual one on return.
  bool CostDetail(unsigned cls, unsigned longest, uint64_t pos, uint64_t end, Token& A) {
    const Token P = A;
    const uint64_t alt = h_.cost.alternatives ? dec_.Int(c_.k_alt[cls]) : 0;
    if (alt > 0) {
      bool found = false;
      if (alt > 65536) return false;
      A = cp_->FromAltRank(size_t(pos), unsigned(alt - 1), found);
      if (!found) return false;
      if (A.len == 258 && dec_.Bit(c_.k_long258)) A.len = kLen258Long;
      return true;
    }
    if (!P.IsLiteral() && dec_.Bit(c_.k_lit[cls])) {
      A = Token{};
      return true;
    }
    const uint64_t v = dec_.Int(c_.k_len[cls]);
    const uint64_t ref = std::max(3u, longest);
    const uint64_t len = (v & 1) ? ref + (v + 1) / 2 : ref - std::min<uint64_t>(v / 2, ref);
    if (len < 3 || len > 258 || len > end - pos) return false;
    A.len = uint16_t(len);
    if (len == 258 && dec_.Bit(c_.k_long258)) A.len = kLen258Long;
    const uint64_t r = dec_.Int(c_.k_rank[!P.IsLiteral() && len == P.len]);
    uint64_t dist;
    if (r == 0) {
      dist = dec_.Int(c_.k_dist) + 1;
    } else {
      if (r > 65536) return false;
      dist = cp_->FromRank(size_t(pos), unsigned(len), unsigned(r - 1));
    }
    if (dist == 0 || dist > 32768 || dist > pos) return false;
    A.dist = uint16_t(dist);
    return true;
  }

  bool Detail(bool pred_eob, Token P, uint64_t pos, bool& eob, Token& A) {
    eob = pred_eob ? false : dec_.Bit(c_.is_eob[P.IsLiteral()]) != 0;
    if (eob) return true;
    if (pred_eob && !dec_.Bit(c_.ne_after_eob)) {
      A = P;
      return true;
    }
    if (!P.IsLiteral() && dec_.Bit(c_.a_lit_b[LenBucket(P.Length())])) {
      A = Token{};
      return true;
    }
    uint64_t len;
    if (!P.IsLiteral()) {
      len = P.Length();
      if (dec_.Bit(c_.len_ne_b[LenBucket(P.Length())])) {
        const uint64_t v = dec_.Int(c_.lendiff[LenBucket(P.Length())]);
        len = (v & 1) ? P.Length() + (v + 1) / 2 : uint64_t(P.Length()) - std::min<uint64_t>(v / 2, P.Length());
      }
    } else {
      len = dec_.Int(c_.len) + 3;
    }
    if (len < 3 || len > 258 || len > n_ - pos) return false;
    A.len = uint16_t(len);
    if (len == 258 && dec_.Bit(c_.long258)) A.len = kLen258Long;
    const uint64_t r = dec_.Int(c_.rank[!P.IsLiteral() && len == P.Length()]);
    uint64_t dist;
    if (r == 0) {
      dist = dec_.Int(c_.dist) + 1;
    } else {
      if (r > 65536) return false;
      dist = pred_.FromRank(unsigned(len), unsigned(r - 1));
    }
    if (dist == 0 || dist > 32768 || dist > pos) return false;
    A.dist = uint16_t(dist);
    return true;
  }

  bool Header(Block& b, unsigned prev_type, const Token* tokens, size_t ntok, const uint8_t* plain) {
    Block pb;
    std::vector<uint16_t> pops;
    bool fixed = false;
    const bool has_pred = PredictHeader(Style(h_.params), tokens, ntok, plain, pb, pops, &fixed);
    const bool is_fixed = fixed != (dec_.Bit(c_.type_ne[prev_type == kFixed][fixed]) != 0);
    b.type = is_fixed ? kFixed : kDynamic;
    if (is_fixed) return true;
    if (has_pred && !dec_.Bit(c_.hdr_ne)) {
      b.hlit = pb.hlit;
      b.hdist = pb.hdist;
      b.hclen = pb.hclen;
      b.clen_lens = pb.clen_lens;
      ops_ = pops;
      return true;
    }
    uint8_t lp[320] = {0}, la[320] = {0};
    if (has_pred) ExpandOps(pops.data(), pops.size(), pb.hlit + pb.hdist, lp);
    const uint64_t hlit = dec_.Int(c_.hlit) + 257, hdist = dec_.Int(c_.hdist) + 1;
    if (hlit > 286 || hdist > 30) return false;
    b.hlit = uint16_t(hlit);
    b.hdist = uint16_t(hdist);
    const unsigned total = b.hlit + b.hdist;
    for (unsigned i = 0; i < total; ++i) {
      const unsigned pv = PredLen(lp, pb, has_pred, b, i);
      la[i] = uint8_t(pv);
      if (dec_.Bit(c_.len_same[pv != 0])) la[i] = uint8_t(ReadTree(dec_, c_.len_tree[pv], 4));
    }
    if (la[256] == 0 || !CodeLengthsValid(la, b.hlit, 1) || !CodeLengthsValid(la + b.hlit, b.hdist, 1)) return false;
    if (!dec_.Bit(c_.rle_ne)) {
      StandardOps(Style(h_.params), la, b.hlit, b.hdist, ops_);
    } else {
      unsigned filled = 0, prev = 19;
      while (filled < total) {
        if (dec_.Overrun()) return false;
        const unsigned sym = ReadTree(dec_, c_.op_tree[prev], 5);
        unsigned extra = 0, rep = 1;
        if (sym > 18) return false;
        if (sym == 16) {
          if (filled == 0) return false;
          extra = unsigned(dec_.Raw(2));
          rep = 3 + extra;
        } else if (sym == 17) {
          extra = unsigned(dec_.Raw(3));
          rep = 3 + extra;
        } else if (sym == 18) {
          extra = unsigned(dec_.Raw(7));
          rep = 11 + extra;
        }
        if (filled + rep > total) return false;
        filled += rep;
        ops_.push_back(MakeOp(sym, extra));
        prev = sym;
      }
      uint8_t check[320];
      if (!ExpandOps(ops_.data(), ops_.size(), total, check) || !std::equal(check, check + total, la)) return false;
    }
    if (!dec_.Bit(c_.clen_ne)) {
      StandardClen(Style(h_.params), ops_, b.hclen, b.clen_lens);
    } else {
      const uint64_t hclen = dec_.Int(c_.hclen) + 4;
      if (hclen > 19) return false;
      b.hclen = uint8_t(hclen);
      b.clen_lens.fill(0);
      for (unsigned i = 0; i < hclen; ++i) b.clen_lens[kClenOrder[i]] = uint8_t(ReadTree(dec_, c_.clen_tree, 3));
    }
    if (!CodeLengthsValid(b.clen_lens.data(), 19, 0)) return false;
    for (uint16_t op : ops_)
      if (!b.clen_lens[OpSym(op)]) return false;
    return true;
  }

  const uint64_t max_bytes_;
  const uint8_t* plain_;
  const size_t n_;
  const InfoHeader& h_;
  RangeDecoder dec_;
  StreamWriter writer_;
  Predictor pred_;
  std::unique_ptr<CostParser> cp_;
  uint8_t seed_[kLensSize];
  Contexts c_;
  std::vector<Token> tokens_;
  std::vector<uint16_t> ops_;
  bool run_open_ = false, run_to_end_ = false;
  bool missed_ = false;  // a run has ended at a miss
  uint64_t run_left_ = 0;
};

// ---------------------------------------------------------------------------
// Parameter estimation.

ModelParams EstimateShape(const ParsedStream& s) {
  ModelParams p;
  // The parser's tallies over all matches.
  const unsigned max_dist = s.max_dist, max_dist3 = s.max_dist3, min_len = std::min(s.min_len, 258u);
  const bool any_match = s.min_len <= 258;
  p.min_len = uint8_t(std::min(min_len, 4u));
  // Used by the nearest-candidate family only.
  p.len3_dist = max_dist3 > 4096 ? (max_dist3 <= 8192 ? 8192 : 32767) : 0;
  p.window_bits = 15;
  for (unsigned wb = 9; wb <= 15; ++wb) {
    if (WindowReach(wb) >= max_dist) {
      p.window_bits = uint8_t(wb);
      break;
    }
  }
  // Where all of the plaintext lies within that window's reach, the
  // window's size decides nothing, and the default needs no header field.
  if (PlainSize(s) <= WindowReach(p.window_bits)) p.window_bits = 15;
  uint32_t max_count = 0;
  for (size_t i = 0; i + 1 < s.blocks.size(); ++i) {
    if (s.blocks[i].type == kStored) continue;
    max_count = std::max(max_count, s.blocks[i].token_end - s.blocks[i].token_begin);
  }
  p.block_limit = 16383;
  p.hash_bits = 15;
  if (max_count > 0) {
    p.block_limit = max_count;
    for (unsigned k = 7; k <= 15; ++k) {
      if (max_count + 1 == (1u << k)) {
        p.hash_bits = uint8_t(k + 1);  // memLevel k - 6, hash bits memLevel + 7
        break;
      }
    }
  }
  p.level = any_match ? 6 : 0;
  return p;
}

// Whether a match reaches back from one piece of the stream's plaintext
// (piece bytes long, counted from the end of a preset window) into an
// earlier one.
bool MatchCrossesPieces(const ParsedStream& s, uint64_t piece) {
  for (const Block& b : s.blocks) {
    uint64_t pos = b.plain_begin - s.window;
    for (uint32_t k = b.token_begin; k < b.token_end; ++k) {
      const Token t = s.tokens[k];
      if (!t.IsLiteral() && (t.dist > pos || (pos - t.dist) / piece != pos / piece)) return true;
      pos += t.Length();
    }
  }
  return false;
}

// Whether block i of the stream is not stored and is followed by an empty
// stored block, as a sync or full flush ends a block (and --rsyncable one
// that does not end on a byte boundary).
bool EndsAtFlushMarker(const ParsedStream& s, size_t i) {
  const Block& b = s.blocks[i];
  const Block& next = s.blocks[i + 1];
  return b.type != kStored && next.type == kStored && next.stored_len == 0;
}

// The length of the pieces of a stream whose writer flushed it every so
// many plaintext bytes (a sync or a full flush: a block end and an empty
// stored block), counted from the end of a preset window; 0 when its
// flush points are not all at multiples of the first one's (or at the
// end), or that is no piece length the model takes (see ReadHeader).
uint64_t FlushInterval(const ParsedStream& s) {
  uint64_t piece = 0;
  for (size_t i = 0; i + 1 < s.blocks.size(); ++i) {
    if (!EndsAtFlushMarker(s, i)) continue;
    const uint64_t at = s.blocks[i].plain_end - s.window;
    if (piece == 0) piece = at;
    if (piece == 0 || (at % piece != 0 && at != StreamSize(s))) return 0;
  }
  return piece >= (uint64_t(1) << kMinSegmentBits) && piece <= (uint64_t(1) << kMaxSegmentBits) ? piece : 0;
}

// Whether a block of the stream ends the way GNU gzip's --rsyncable ends
// one: with a token over a sum point (see BlockEnder), followed by the
// empty stored block that aligns the stream. Looks at the first 16 blocks
// followed by an empty stored block.
bool ShowsRsyncableEnds(const ParsedStream& s) {
  unsigned looked = 0;
  for (size_t i = 0; i + 1 < s.blocks.size() && looked < 16; ++i) {
    const Block& b = s.blocks[i];
    if (!EndsAtFlushMarker(s, i) || b.token_begin == b.token_end) continue;
    ++looked;
    ModelParams p;
    p.split = kSplitGzip;
    p.rsyncable = 1;
    const Token last = s.tokens[b.token_end - 1];
    const uint64_t last_pos = b.plain_end - last.Length();
    BlockEnder ender(p, s.plain.data(), PlainSize(s));
    ender.Begin(last_pos);
    ender.Add(last, last_pos);
    if (ender.SumPoint()) return true;
  }
  return false;
}

// Whether at most one match in 32 among the stream's first 65536 tokens is
// of length 3: a hash of four bytes finds such a match only where two
// hashes collide, zlib's of three wherever one lies within reach.
bool FewLength3(const ParsedStream& s) {
  const size_t n = std::min<size_t>(s.tokens.size(), 65536);
  size_t matches = 0, len3 = 0;
  for (size_t i = 0; i < n; ++i) {
    const Token t = s.tokens[i];
    if (t.IsLiteral()) continue;
    ++matches;
    len3 += t.Length() == 3;
  }
  return len3 * 32 <= matches;
}

// Whether the stream's first dynamic blocks (up to 16 of them, at least
// one) all have the header an encoder of the style would send for their
// tokens. (miniz's and libdeflate's headers mostly agree: both can show.)
// Each style is looked at once, when first asked for.
class ShownTrees {
 public:
  explicit ShownTrees(const ParsedStream& s) : s_(s) {}
  bool Shows(TreeStyle style) {
    int8_t& known = shows_[size_t(style)];
    if (known < 0) known = Look(style) ? 1 : 0;
    return known != 0;
  }
  // Roughly how much of those blocks' headers the style's prediction
  // leaves to code: per header it does not give, one, the code lengths it
  // gets wrong, and the operations and code-length code where they are
  // not the style's own for the actual lengths.
  uint64_t Misfit(TreeStyle style) const;

 private:
  bool Look(TreeStyle style) const;
  // The header the style predicts for dynamic block b in pb and pops;
  // whether it is b's own.
  bool Predicts(TreeStyle style, const Block& b, Block& pb, std::vector<uint16_t>& pops) const;
  const ParsedStream& s_;
  int8_t shows_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};
static_assert(size_t(TreeStyle::kIsal) == 7);

bool ShownTrees::Predicts(TreeStyle style, const Block& b, Block& pb, std::vector<uint16_t>& pops) const {
  const ParsedStream& s = s_;
  if (b.counts != kNoCounts) {
    PredictHeader(style, s.counts[b.counts], b.plain_end - b.plain_begin, pb, pops);
  } else {
    PredictHeader(style, s.tokens.data() + b.token_begin, b.token_end - b.token_begin, s.plain.data() + b.plain_begin,
                  pb, pops);
  }
  return pb.hlit == b.hlit && pb.hdist == b.hdist && pb.hclen == b.hclen && pb.clen_lens == b.clen_lens &&
         std::equal(pops.begin(), pops.end(), s.ops.begin() + b.op_begin, s.ops.begin() + b.op_end);
}

bool ShownTrees::Look(TreeStyle style) const {
  unsigned looked = 0;
  for (const Block& b : s_.blocks) {
    if (b.type != kDynamic) continue;
    Block pb;
    std::vector<uint16_t> pops;
    if (!Predicts(style, b, pb, pops)) return false;
    if (++looked == 16) break;
  }
  return looked > 0;
}

uint64_t ShownTrees::Misfit(TreeStyle style) const {
  unsigned looked = 0;
  uint64_t misfit = 0;
  for (const Block& b : s_.blocks) {
    if (b.type != kDynamic) continue;
    Block pb;
    std::vector<uint16_t> pops;
    if (!Predicts(style, b, pb, pops)) {
      const std::vector<uint16_t> ops(s_.ops.begin() + b.op_begin, s_.ops.begin() + b.op_end);
      uint8_t la[320] = {0}, lp[320] = {0};
      ExpandOps(ops.data(), ops.size(), b.hlit + b.hdist, la);
      ExpandOps(pops.data(), pops.size(), pb.hlit + pb.hdist, lp);
      misfit += 1;
      for (unsigned i = 0; i < 320; ++i) misfit += la[i] != lp[i];
      std::vector<uint16_t> own;
      StandardOps(style, la, b.hlit, b.hdist, own);
      if (own != ops) misfit += ops.size();
      uint8_t hclen;
      std::array<uint8_t, 19> clen;
      StandardClen(style, ops, hclen, clen);
      if (hclen != b.hclen || clen != b.clen_lens) misfit += b.hclen;
    }
    if (++looked == 16) break;
  }
  return misfit;
}

// miniz's encoder at its default level (6).
ModelParams MinizModel() {
  ModelParams m;
  m.miniz = 1;
  m.block_limit = 0;
  return m;
}

// The Huffman codes to predict for the stream with model p: the model's
// encoder's own where the stream's first blocks show them (zlib's for the
// zlib family and the cost-parse mode, Go's for its matchers, libdeflate's
// for the second family), else the first of zlib's, libdeflate's, 7-Zip's,
// zopfli's and Go's that they show. p with them; miniz's model keeps its
// own, and ISA-L's parser, Chromium's zlib and zlib's runs zlib's (the
// encoder byte that names them has no room for another's).
ModelParams WithShownTrees(ShownTrees& shown, ModelParams p, bool cost_mode) {
  if (OwnReplay(p)) return p;
  p.trees = cost_mode || (!p.hash4 && !p.ld_family) ? kTreesZlib : p.hash4 ? kTreesGo : kTreesLibdeflate;
  if (shown.Shows(TreesStyle(p.trees))) return p;
  for (const uint8_t t : {kTreesZlib, kTreesLibdeflate, kTreesSevenZip, kTreesZopfli, kTreesGo}) {
    if (shown.Shows(TreesStyle(t))) {
      p.trees = t;
      return p;
    }
  }
  return p;
}

// Mispredicted tokens of a model over a prefix of the stream.
// Stops counting once the cost reaches bound (a candidate already beaten).
uint64_t TrialCost(TrialRuns& runs, const ParsedStream& s, const ModelParams& p, uint64_t prefix,
                   uint64_t bound = UINT64_MAX) {
  // Positions and the prefix count from the end of the window.
  const uint64_t w = s.window;
  TrialRuns::Cursor pred = runs.Start(p, std::min<uint64_t>(PlainSize(s), w + prefix + 258));
  const uint64_t n = pred.Size();
  prefix += w;
  uint64_t pos = w, cost = 0;
  BlockEnder ender(p, s.plain.data(), PlainSize(s));
  for (const Block& b : s.blocks) {
    if (b.plain_begin >= prefix) break;
    if (b.type == kStored) {
      pred.Advance(std::min<uint64_t>(b.stored_len, n - pos));
      pos += b.stored_len;
      continue;
    }
    pred.BlockStart();
    ender.Begin(pos);
    for (uint32_t k = b.token_begin; k < b.token_end && pos < prefix && pos < n; ++k) {
      const Token A = s.tokens[k];
      if (A.Length() > n - pos) return cost;
      bool lazy;
      if (pred.Miss(A, lazy)) ++cost;
      if (ender.End()) cost += 2;
      if (cost >= bound) return cost;
      ender.Add(A, pos, !lazy);
      pos += A.Length();
    }
    if (pos < prefix && pos < n) {
      pred.BlockEnd();
      if (!ender.End()) cost += 2;
    }
  }
  return cost;
}

// A candidate of the estimation at level l (0-9) of its family: miniz's
// encoder has levels 1-10, its 10 in the place of level 0.
// ISA-L's parser has no levels of the zlib family's: its own stay; zlib's
// runs have none.
void SetLevel(ModelParams& p, int l) {
  if (!p.isal && !p.rle) p.level = uint8_t(p.miniz && l == 0 ? 10 : l);
}

// The prefix on which the estimation counts the chosen model's misses,
// and the one on which it tells apart models without a miss there.
constexpr uint64_t kMissPrefix = 160 * 1024;
constexpr uint64_t kTiePrefix = 1024 * 1024;

// Tries the encoder families and levels on a prefix and keeps the model
// with the fewest mispredictions (levels in the order of the hint first),
// the trials' predictor runs in runs;
// misses: how many it has on the first 160 KiB. hint_free: every hint
// (0-9) provably leads to the same model and misses; false when a tie or a
// bound that depends on the trial order may have decided, and where a
// model without a miss was found (not worked out: see no_miss_outcome).
// shown: which encoders' Huffman codes the stream's blocks show.
ModelParams Estimate(const ParsedStream& s, int hint, ShownTrees& shown, TrialRuns& runs, uint64_t& misses,
                     bool& hint_free) {
  misses = 0;
  hint_free = true;
  const ModelParams shape = EstimateShape(s);
  if (shape.level == 0) return shape;
  const bool miniz_trees = shown.Shows(TreeStyle::kMiniz);
  // libdeflate's show and zlib's do not.
  const bool second_trees = !shown.Shows(TreeStyle::kZlib) && shown.Shows(TreeStyle::kLibdeflate);
  // zlib, GNU gzip, and zlib run on 128 KiB pieces (pigz); the family is
  // chosen at the hinted level on a prefix that spans a piece boundary,
  // then the level within the family.
  // A fourth family: encoders that take length-3 matches only from the
  // nearest candidate (libdeflate-like).
  ModelParams zshape = shape;
  zshape.len3_dist = 0;
  // A fifth, where no match is shorter than 6: zlib with Z_FILTERED (its
  // lazy levels drop every match of up to 5 bytes; PNG encoders use it).
  std::vector<ModelParams> families = {zshape, zshape, zshape, shape};
  families[1].split = kSplitGzip;
  families[1].hash_bits = 15;
  families[1].block_limit = 0;
  families[2].segment = 1u << 17;
  families[3].len3_nearest = 1;
  families[3].hash_bits = 15;
  if (s.min_len >= 6 && s.min_len <= 258) {
    families.push_back(zshape);
    families.back().filtered = 1;
    families.back().min_len = 3;
  }
  // zlib's loops with the 4-byte hash, and the same encoder's table
  // parser, where no match is shorter than 4.
  if (s.min_len >= 4 && s.min_len <= 258) {
    families.push_back(zshape);
    families.back().hash4 = kHash4Chains;
    families.back().hash_bits = 15;
    families.back().min_len = 3;
    families.push_back(families.back());
    families.back().hash4 = kHash4Table;
  }
  // ISA-L's igzip at its levels 1 and 2 (tables of 2^13 and 2^15), which
  // take no match shorter than 4 either, with the prediction of its own
  // Huffman codes or zlib's, whichever fits its first blocks better;
  // level 0 parses as level 1 does, and sends its built-in codes in every
  // block, where those show.
  if (s.min_len >= 4 && s.min_len <= 258) {
    const bool own_codes = shown.Misfit(TreeStyle::kIsal) <= shown.Misfit(TreeStyle::kZlib);
    for (const uint8_t bits : {13, 15}) {
      families.push_back(zshape);
      ModelParams& f = families.back();
      f.isal = 1;
      f.level = bits == 13 && shown.Shows(TreeStyle::kIsalStatic) ? 0 : own_codes ? kIsalHeaders : bits == 13 ? 1 : 2;
      f.hash_bits = bits;
      f.block_limit = 0;
      f.min_len = 3;
    }
  }
  // Chromium's zlib: zlib's loops with its own hash into at least 2^15
  // heads (the block token limit stays that of its memory level), where
  // matches of 3 are rare; with Z_FILTERED alone where no match is
  // shorter than 6.
  ModelParams chromium = zshape;
  chromium.mul_hash = 1;
  chromium.hash_bits = std::max<uint8_t>(zshape.hash_bits, 15);
  const bool chromium_filtered = s.min_len >= 6 && s.min_len <= 258;
  const bool chromium_tried = chromium_filtered || (s.min_len <= 258 && FewLength3(s));
  if (chromium_filtered) {
    chromium.filtered = 1;
    chromium.min_len = 3;
  }
  if (chromium_tried) families.push_back(chromium);
  // zlib's run-length strategy, where every match reaches one back (its
  // window is not seen then, and the default needs no header field).
  if (s.max_dist == 1) {
    families.push_back(zshape);
    families.back().rle = 1;
    families.back().window_bits = 15;
  }
  // GNU gzip with --rsyncable, where a block ends as it would.
  if (ShowsRsyncableEnds(s)) {
    families.push_back(families[1]);
    families.back().rsyncable = 1;
  }
  // And zlib on 128 KiB pieces that start afresh (pigz -i), where the
  // stream has more than one piece and no match reaches into an earlier one.
  if (StreamSize(s) > (uint64_t(1) << 17) && !MatchCrossesPieces(s, uint64_t(1) << 17)) {
    families.push_back(families[2]);
    families.back().unprimed = 1;
  }
  // zlib flushed every so many bytes, where the flush points say so: on
  // pieces primed with what came before (a sync flush), or, where no match
  // reaches into an earlier piece, starting afresh (a full flush).
  // (Chromium's zlib flushed so too: Node.js's flush() is a full one.)
  if (const uint64_t piece = FlushInterval(s); piece != 0 && piece != (uint64_t(1) << 17)) {
    const bool fresh = !MatchCrossesPieces(s, piece);
    for (const bool chromium_pieces : {false, true}) {
      if (chromium_pieces && !chromium_tried) break;
      families.push_back(chromium_pieces ? chromium : families[2]);
      families.back().segment = uint32_t(piece);
      if (fresh) {
        families.push_back(families.back());
        families.back().unprimed = 1;
      }
    }
  }
  // miniz's encoder, where its Huffman codes show.
  if (miniz_trees) families.push_back(MinizModel());
  // Blocks of 32767 tokens are GNU gzip's as well as zlib's at memLevel 9,
  // and gzip is by far the commoner: its family comes first there. (zlib's
  // with the 16-bit hash parses the same for long stretches and, tried
  // first, would replay much of a gzip stream before its first miss.)
  if (shape.hash_bits == 16) std::swap(families[0], families[1]);
  // Every family at every level, the hinted level first so that a good
  // bound is found early and hopeless candidates stop after a few errors;
  // candidates that tie (common when the first bytes are easy) are told
  // apart on a longer prefix.
  const int first = hint >= 1 && hint <= 9 ? hint : 6;
  int order[10] = {first};
  int k = 1;
  for (int l : {9, 6, 1, 8, 7, 5, 4, 3, 2, 0})
    if (l != first) order[k++] = l;
  // A quick pass on a short prefix ranks all candidates; the best few
  // (with everything tied with them) are compared on a longer one.
  struct Scored {
    uint64_t cost;
    int order;
    ModelParams p;
    bool exact;  // not cut short by its bound
  };
  std::vector<Scored> scored;
  constexpr uint64_t kShortPrefix = 32 * 1024;
  uint64_t best = UINT64_MAX;
  // The six lowest costs so far: a candidate above the sixth is beyond
  // the cut whatever its cost, so its trial stops there too. (Costs up to
  // the sixth come out as without that bound, so does everything that
  // follows from them.)
  uint64_t lowest[6];
  std::fill(std::begin(lowest), std::end(lowest), UINT64_MAX);
  const auto second = [&](uint8_t family, uint16_t depth, uint16_t nice) {
    ModelParams f = shape;
    f.level = 6;
    f.ld_family = family;
    f.ld_depth = depth;
    f.ld_nice = nice;
    return f;
  };
  const uint16_t first_settings[][2] = {{16, 30}, {35, 65}, {100, 100}};
  const uint16_t exact_settings[][3] = {
      {kLdLazy, 35, 65},   {kLdLazy, 16, 30},   {kLdLazy, 100, 130}, {kLdLazy2, 300, 258}, {kLdLazy2, 600, 258},
      {kLdGreedy, 6, 10},  {kLdGreedy, 12, 14}, {kLdGreedy, 16, 30}, {kLdFastest, 2, 32}};
  // Where a prefix holds the whole stream, a candidate without a miss on
  // all of it decides the search below, whatever the other costs (nothing
  // beats no miss): the outcome is the first such candidate in trial
  // order, on the short prefix for a stream shorter than that, else on
  // the longer prefix among the first 16 without a miss on the short one
  // (those come first in its ranking). So that candidate is looked for
  // first, each trial stopping at its first miss, and where it shows it
  // is the outcome. Whether another hint would put first another level
  // without a miss is not worked out: that takes a trial of every family
  // at every later level, several times the work of the rest, and a
  // caller that tries several hints can stop on no_miss anyway (another
  // level then differs in a byte or two of the header at most).
  const bool whole = StreamSize(s) < kShortPrefix;
  const bool measured = StreamSize(s) <= kMissPrefix;
  bool any_no_miss = false;  // a candidate without a miss on the short prefix
  const auto no_miss_outcome = [&](ModelParams& out) {
    unsigned no_miss_short = 0;
    for (size_t i = 0; i < std::size(order); ++i) {
      for (ModelParams f : families) {
        SetLevel(f, order[i]);
        if (TrialCost(runs, s, f, kShortPrefix, 1) != 0) continue;
        any_no_miss = true;
        if (!measured || (!whole && ++no_miss_short > 16)) return false;
        if (!whole && TrialCost(runs, s, f, kMissPrefix, 1) != 0) continue;
        out = f;
        hint_free = false;
        return true;
      }
    }
    return false;
  };
  // Where miniz's Huffman codes show, a level of its model without a miss
  // is the outcome, before any other family: the trials count mispredicted
  // tokens only, and another family that parses the same way (as zlib's
  // lazy levels do on short streams) would send the headers as
  // corrections. The first such level in the order of the hint. (Whether
  // another hint would find another level is not worked out, as for
  // no_miss_outcome.)
  if (miniz_trees) {
    for (const int l : order) {
      ModelParams f = MinizModel();
      SetLevel(f, l);
      if (TrialCost(runs, s, f, kShortPrefix, 1) != 0 || (!whole && TrialCost(runs, s, f, kMissPrefix, 1) != 0))
        continue;
      hint_free = false;
      return f;
    }
  }
  // An exact replay of the second family without a miss on the longer
  // prefix: the outcome is then the first approximate setting without a
  // miss, else that replay (each comes before the next in the full
  // search). No level takes part, so every hint leads to it.
  const auto second_outcome = [&](ModelParams& out) {
    for (const auto& st : exact_settings) {
      const ModelParams f = second(uint8_t(st[0]), st[1], st[2]);
      if (TrialCost(runs, s, f, kMissPrefix, 1) != 0) continue;
      out = f;
      for (const auto& fs : first_settings) {
        const ModelParams g = second(kLdFirst, fs[0], fs[1]);
        if (TrialCost(runs, s, g, kMissPrefix, 1) == 0) {
          out = g;
          break;
        }
      }
      return true;
    }
    return false;
  };
  ModelParams outcome;
  // Where libdeflate's Huffman codes show and zlib's do not, the second
  // family is tried first: the first family's levels rarely parse such a
  // stream without a miss, and finding that out takes dozens of trials.
  // (Where one of them would also have none, either outcome codes the same
  // steps.)
  if (second_trees && second_outcome(outcome)) return outcome;
  if (no_miss_outcome(outcome)) return outcome;
  // Where every candidate misses on the short prefix, none is without a
  // miss on the longer one either (its predictions there are the same).
  // An exact replay of the second family without a miss on the longer
  // prefix then decides the search whatever the ranking, for every hint
  // (any positive cost loses to none).
  if (!any_no_miss && !second_trees && second_outcome(outcome)) return outcome;
  // The ties of the longer prefix, with their short-prefix costs (their
  // order: that cost, then the order of the hint), and whether the hint
  // provably made no difference to them.
  std::vector<ModelParams> ties;
  std::vector<uint64_t> tie_short;
  bool first_free = false;
  // A stream longer than the longer prefix where some candidate predicts
  // the short prefix without a miss: the ranking puts those candidates
  // first, in trial order, and only they can be without a miss on the
  // longer prefix (the others' predictions there are the same). Where one
  // of the first 16 of them is, the ties are the ones of those 16 without
  // a miss, whatever the other candidates cost; so they are looked for
  // first, each trial stopping at its first miss, and the ranking is not
  // needed. Whether another hint would tie the same is then not worked out.
  // Where the first of them misses on the longer prefix (a model that is
  // close, not exact: pigz's pieces, say), the ranking is likely needed
  // after all, and is done at once. Where the first of them has no miss
  // on the prefix that tells ties apart either, it is the outcome: the
  // others could only tie with it there, and it comes first.
  if (!measured && any_no_miss) {
    unsigned clean = 0;  // candidates so far without a miss on the short prefix
    bool close_only = false;
    for (int l : order) {
      for (ModelParams f : families) {
        SetLevel(f, l);
        if (close_only || clean == 16 || TrialCost(runs, s, f, kShortPrefix, 1) != 0) continue;
        ++clean;
        if (TrialCost(runs, s, f, kMissPrefix, 1) == 0) {
          if (ties.empty() && TrialCost(runs, s, f, kTiePrefix, 1) == 0) {
            hint_free = false;
            return f;
          }
          ties.push_back(f);
          tie_short.push_back(0);
        } else if (clean == 1) {
          close_only = true;
        }
      }
    }
    if (!ties.empty()) best = 0;
  }
  if (ties.empty()) {
    int n = 0;
    for (int l : order) {
      for (ModelParams f : families) {
        SetLevel(f, l);
        uint64_t bound = best == UINT64_MAX ? best : 4 * best + 16;
        if (lowest[5] != UINT64_MAX) bound = std::min(bound, lowest[5] + 1);
        const uint64_t c = TrialCost(runs, s, f, kShortPrefix, bound);
        best = std::min(best, c);
        if (c < lowest[5]) {
          lowest[5] = c;
          std::sort(std::begin(lowest), std::end(lowest));
        }
        scored.push_back({c, n++, f, c < bound});
      }
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.cost < b.cost; });
    const uint64_t cut = scored[std::min<size_t>(5, scored.size() - 1)].cost;
    // The order of the hint shows in the outcome only through the bounds
    // and through ties. Without the bound of the sixth (which changes
    // nothing here) every bound is at least 4 * least + 16, so costs below
    // that are exact in every order, and so are the cut and the set
    // of candidates within it; the first 16 of that set are a set of their
    // own unless a tie straddles the 16th place.
    const uint64_t least = scored.front().cost;
    first_free = cut < 4 * least + 16;
    const size_t within =
        size_t(std::count_if(scored.begin(), scored.end(), [&](const Scored& x) { return x.cost <= cut; }));
    if (within > 16 && scored[15].cost == scored[16].cost) first_free = false;
    best = UINT64_MAX;
    // A stream shorter than the short prefix is measured whole by both, so
    // a cost not cut short is the one the longer prefix would find.
    for (size_t i = 0; i < scored.size() && i < 16 && scored[i].cost <= cut; ++i) {
      const uint64_t c =
          whole && scored[i].exact
              ? scored[i].cost
              : TrialCost(runs, s, scored[i].p, kMissPrefix, best == UINT64_MAX ? best : best + 1);
      if (c < best) {
        best = c;
        ties.clear();
        tie_short.clear();
      }
      if (c == best) {
        ties.push_back(scored[i].p);
        tie_short.push_back(scored[i].cost);
      }
    }
  }
  ModelParams best_p = ties.front();
  // Every tie costs the same on the common prefix; the second family is
  // measured against that cost.
  const uint64_t tie_cost = best;
  if (ties.size() > 1 && StreamSize(s) > kMissPrefix) {
    best = UINT64_MAX;
    size_t chosen = 0;
    std::vector<uint64_t> costs(ties.size());
    for (size_t i = 0; i < ties.size(); ++i) {
      costs[i] = TrialCost(runs, s, ties[i], kTiePrefix, best);
      if (costs[i] < best) {
        best = costs[i];
        best_p = ties[i];
        chosen = i;
      }
    }
    // Another tie that may cost as little and comes as early in the
    // short-prefix order could come first under another hint, unless it
    // is of the same level: the hint orders levels, and the families of
    // a level always come in the same order.
    for (size_t i = 0; i < ties.size(); ++i)
      if (i != chosen && costs[i] <= best && tie_short[i] == tie_short[chosen] && ties[i].level != best_p.level)
        first_free = false;
  } else {
    for (size_t i = 1; i < ties.size() && tie_short[i] == tie_short[0]; ++i)
      if (ties[i].level != ties[0].level) first_free = false;
  }
  // Whether the model chosen so far is returned; the rest is the same for
  // every hint.
  bool from_first = true;
  const auto done = [&](const ModelParams& p) {
    hint_free = first_free || !from_first;
    return p;
  };
  // The second match-finder family: the first, approximate model at three
  // depth/nice settings against the best of the first family on a common
  // prefix, as before the exact replays existed; then the exact replays at
  // their levels' settings (level 6 first). Nothing beats a model without
  // a miss.
  if (tie_cost == 0) return done(best_p);
  best = tie_cost;
  for (const auto& st : first_settings) {
    const ModelParams f = second(kLdFirst, st[0], st[1]);
    const uint64_t c = TrialCost(runs, s, f, kMissPrefix, best);
    if (c < best) {
      best = c;
      best_p = f;
      from_first = false;
    }
  }
  if (best == 0) {
    misses = 0;
    return done(best_p);
  }
  const ModelParams before = best_p;
  const uint64_t before_cost = best;
  // An exact replay that misses not even half as rarely as the model
  // chosen before replays no encoder either (near-optimal parsers), and
  // fewer misses need not code smaller there: what a miss costs depends
  // on how near the prediction was. The earlier choice stays. So only
  // replays with at most half its misses count, and each trial stops at
  // that bound (or at the best replay's cost, once there is one).
  const uint64_t half = before_cost / 2;
  best = half + 1;
  bool exact = false;
  for (const auto& st : exact_settings) {
    const ModelParams f = second(uint8_t(st[0]), st[1], st[2]);
    const uint64_t c = TrialCost(runs, s, f, kMissPrefix, best);
    if (c < best) {
      best = c;
      best_p = f;
      exact = true;
      from_first = false;
      if (best == 0) break;
    }
  }
  if (!exact) {
    misses = before_cost;
    return done(before);
  }
  misses = best;
  return done(best_p);
}

// A stream that 7-Zip's encoder model plans exactly, block for block and
// token for token, is described by the encoder's choices alone: at each
// node of its trial of halving a block whether it kept the halves, and the
// type of each block it sent. Everything else (tokens, Huffman codes,
// zero padding) follows from the plan.
struct SevenZipContexts {
  BitCtx split[16], stored[2], fixed;
};

// Codes the choices of s while checking that every block is the one
// planned; stops the plan at the first one that is not.
class SevenZipAnalysis : public SevenZipListener {
 public:
  // stop: the plan stops after the first block that reaches this
  // plaintext position (Reached then tells).
  SevenZipAnalysis(const ParsedStream& s, RangeEncoder& enc, uint64_t stop = UINT64_MAX)
      : s_(s), enc_(enc), stop_(stop) {}

  bool Choose(uint64_t begin, uint64_t end, unsigned depth, bool can_split, bool can_fix, bool& split,
              uint8_t& type) override {
    if (next_ == s_.blocks.size()) return false;
    const Block& b = s_.blocks[next_];
    if (b.plain_begin != begin || b.plain_end > end) return false;
    split = b.plain_end < end;
    type = b.type;
    if ((split && !can_split) || (!split && type == kFixed && !can_fix)) return false;
    if (can_split) enc_.Bit(c_.split[depth], split);
    if (!split) {
      enc_.Bit(c_.stored[can_fix], type == kStored);
      if (type != kStored && can_fix) enc_.Bit(c_.fixed, type == kFixed);
    }
    return true;
  }

  // Checks each token as it is planned against the stream's block at its
  // position, so that a stream of another encoder stops the plan early.
  bool Planned(uint64_t pos, Token t) override {
    if (next_ == s_.blocks.size()) return false;
    const Block& b = s_.blocks[next_];
    if (b.type == kStored) return true;
    if (pos == b.plain_begin) {
      at_ = b.token_begin;
      at_pos_ = pos;
    }
    if (pos != at_pos_ || at_ >= b.token_end || !(s_.tokens[at_] == t)) return false;
    at_pos_ += t.Length();
    ++at_;
    return true;
  }

  bool Emit(const PlannedBlock& p, const Token* tokens, size_t n) override {
    const Block& b = s_.blocks[next_++];
    if (!Same(b, p, tokens, n)) return false;
    if (b.plain_end < stop_) return true;
    reached_ = true;
    return false;
  }

  // Every block of the stream was planned.
  bool AllPlanned() const { return next_ == s_.blocks.size(); }
  bool Reached() const { return reached_; }

 private:
  // The stream's block b is the planned one (with zero padding, and the
  // header 7-Zip sends for its code lengths).
  bool Same(const Block& b, const PlannedBlock& p, const Token* tokens, size_t n) {
    if (b.final != p.final) return false;
    if (b.type == kStored) return b.pad_bits == 0;
    if (b.token_end - b.token_begin != n || !std::equal(tokens, tokens + n, s_.tokens.begin() + b.token_begin))
      return false;
    if (b.type == kFixed) return true;
    Block pb;
    if (!SevenZipHeader(p.lit_lens, p.dist_lens, pb, ops_)) return false;
    return pb.hlit == b.hlit && pb.hdist == b.hdist && pb.hclen == b.hclen && pb.clen_lens == b.clen_lens &&
           std::equal(ops_.begin(), ops_.end(), s_.ops.begin() + b.op_begin, s_.ops.begin() + b.op_end);
  }

  const ParsedStream& s_;
  RangeEncoder& enc_;
  const uint64_t stop_;
  bool reached_ = false;
  SevenZipContexts c_;
  size_t next_ = 0;
  // The stream's token that the next planned one must be, and its position.
  uint32_t at_ = 0;
  uint64_t at_pos_ = UINT64_MAX;
  std::vector<uint16_t> ops_;
};

// Writes the stream from the choices decoded from the description.
class SevenZipRebuilder : public SevenZipListener {
 public:
  SevenZipRebuilder(const uint8_t* plain, const uint8_t* body, size_t body_size, uint64_t max_bytes,
                    std::vector<uint8_t>& out)
      : plain_(plain), dec_(body, body_size), writer_(out), max_bits_(max_bytes * 8) {}

  bool Choose(uint64_t, uint64_t, unsigned depth, bool can_split, bool can_fix, bool& split,
              uint8_t& type) override {
    split = can_split && dec_.Bit(c_.split[depth]);
    if (!split) type = dec_.Bit(c_.stored[can_fix]) ? kStored : can_fix && dec_.Bit(c_.fixed) ? kFixed : kDynamic;
    return !dec_.Overrun();
  }

  bool Emit(const PlannedBlock& p, const Token* tokens, size_t n) override {
    Block b;
    b.type = p.type;
    b.final = p.final;
    b.plain_begin = p.begin;
    b.plain_end = p.end;
    ops_.clear();
    if (b.type == kStored) {
      b.pad_count = uint8_t((writer_.PadCount() + 5) & 7);
      b.stored_len = uint16_t(p.end - p.begin);
    } else {
      b.token_end = uint32_t(n);
      if (b.type == kDynamic && !SevenZipHeader(p.lit_lens, p.dist_lens, b, ops_)) return false;
      b.op_end = uint32_t(ops_.size());
    }
    return writer_.WriteBlock(b, tokens, ops_.data(), plain_) && writer_.BitCount() <= max_bits_;
  }

  bool Finish() {
    writer_.Finish(writer_.PadCount(), 0);
    return !dec_.Overrun();
  }

 private:
  const uint8_t* plain_;
  RangeDecoder dec_;
  StreamWriter writer_;
  const uint64_t max_bits_;
  SevenZipContexts c_;
  std::vector<uint16_t> ops_;
};

// The settings of 7-Zip's levels (levels 1-4, 5-6, 7-8 share theirs): the
// default first, then those whose trial fails soonest on another's stream
// (the parse that gives a block its tokens comes first in them).
constexpr int kSevenZipLevels[] = {5, 1, 9, 7};

// Describes s as 7-Zip's encoder at one of its levels' settings planned
// it, when one of them plans every block exactly (with zero padding).
bool DescribeSevenZip(const ParsedStream& s, InfoHeader& h, const uint8_t* trailing, std::vector<uint8_t>& info) {
  if (s.window || !s.complete || s.tail_bits) return false;
  for (const int level : kSevenZipLevels) {
    std::vector<uint8_t> body;
    RangeEncoder enc(body);
    SevenZipAnalysis a(s, enc);
    if (!PlanSevenZip(s.plain.data(), PlainSize(s), SevenZipLevel(level), a) || !a.AllPlanned()) continue;
    enc.Finish();
    h.sevenzip = true;
    h.cost_mode = false;
    h.params = ModelParams{};
    h.params.level = uint8_t(level);
    info.clear();
    WriteHeader(info, h);
    info.insert(info.end(), trailing, trailing + h.trailing);
    info.insert(info.end(), body.begin(), body.end());
    return true;
  }
  return false;
}

// Writes the restore information of s: header, trailing bytes, and the
// coded blocks (only those up to the first that reaches stop). store:
// cost-parse plans shared with other descriptions of s, or null. run: see
// Analyzer.
void Describe(const ParsedStream& s, const InfoHeader& h, const uint8_t* trailing, std::vector<uint8_t>& info,
              uint64_t stop = UINT64_MAX, std::shared_ptr<CostParser::Store> store = nullptr,
              std::unique_ptr<TrialRuns::Run> run = nullptr) {
  info.clear();
  WriteHeader(info, h);
  info.insert(info.end(), trailing, trailing + h.trailing);
  auto c = std::make_unique<Contexts>();
  Emitter e(info);
  Analyzer a(s, h.params, h.cost_mode ? &h.cost : nullptr, *c, e, std::move(store), std::move(run));
  a.Run(stop);
  e.Finish();
}

// Describe in the cost-parse mode h (mispredicted tokens coded as
// alternatives) into info and, from the same walk of the planner, with
// them coded by their parts (h_parts) into info_parts.
void DescribeCostBoth(const ParsedStream& s, const InfoHeader& h, const InfoHeader& h_parts, const uint8_t* trailing,
                      std::vector<uint8_t>& info, std::vector<uint8_t>& info_parts, uint64_t stop = UINT64_MAX,
                      std::shared_ptr<CostParser::Store> store = nullptr) {
  info.clear();
  info_parts.clear();
  WriteHeader(info, h);
  WriteHeader(info_parts, h_parts);
  info.insert(info.end(), trailing, trailing + h.trailing);
  info_parts.insert(info_parts.end(), trailing, trailing + h_parts.trailing);
  auto c = std::make_unique<Contexts>();
  auto c_parts = std::make_unique<Contexts>();
  Emitter e(info), e_parts(info_parts);
  e.Twin(e_parts, *c, *c_parts);
  Analyzer a(s, h.params, &h.cost, *c, e, std::move(store));
  a.Run(stop);
  e.Finish();
}

}  // namespace

bool SevenZipPlansStart(const uint8_t* deflate, size_t size) {
  // The encoder's blocks hold less than 64 KiB of plaintext each.
  constexpr size_t kRead = size_t(192) << 10;
  constexpr uint64_t kPlanned = 32768;
  ParsedStream s;
  if (ParseDeflate(deflate, std::min(size, kRead), s, uint64_t(1) << 24) != ParseResult::kOk) return false;
  // Another encoder's Huffman codes rule the model out before any plan.
  if (!ShownTrees(s).Shows(TreeStyle::kSevenZip)) return false;
  s.plain.resize(s.plain.size() + Predictor::kGuard, 0);
  for (const int level : kSevenZipLevels) {
    std::vector<uint8_t> unused;
    RangeEncoder enc(unused);
    SevenZipAnalysis a(s, enc, kPlanned);
    PlanSevenZip(s.plain.data(), PlainSize(s), SevenZipLevel(level), a);
    if (a.Reached()) return true;
  }
  return false;
}

bool InfoSizes(const uint8_t* info, size_t info_size, uint64_t& deflate_size, uint64_t& plain_size) {
  InfoHeader h;
  if (!ReadHeader(info, info_size, h) || !h.sizes) return false;
  deflate_size = h.total;
  plain_size = h.plain;
  return true;
}

Status Rebuild(const uint8_t* plain, size_t plain_size, const uint8_t* info, size_t info_size,
               std::vector<uint8_t>& out) {
  out.clear();
  InfoHeader h;
  if (!ReadHeader(info, info_size, h)) return Status::kBadInfo;
  if (h.sizes) {
    if (h.plain != plain_size) return Status::kBadData;
    if (h.total > MaxDeflateSize(h.plain, info_size) || h.total < h.trailing) return Status::kBadInfo;
  } else {
    if (h.window > plain_size) return Status::kBadData;
    h.plain = plain_size;
  }
  // The stream is mostly shorter than its plaintext.
  out.reserve(size_t(std::min<uint64_t>(h.sizes ? h.total : plain_size, uint64_t(1) << 26)));
  const uint8_t* trailing = info + h.body;
  const uint8_t* body = trailing + h.trailing;
  const size_t body_size = info_size - h.body - size_t(h.trailing);
  {
    // Without a recorded length, the bound that analysis keeps to.
    const uint64_t max_bytes = h.sizes ? h.total - h.trailing : MaxDeflateSize(plain_size, info_size);
    bool ok;
    if (h.sevenzip) {
      SevenZipRebuilder r(plain, body, body_size, max_bytes, out);
      ok = PlanSevenZip(plain, plain_size, SevenZipLevel(h.params.level), r) && r.Finish();
    } else {
      Rebuilder r(plain, plain_size, h, body, body_size, max_bytes, out);
      ok = r.Run();
    }
    if (!ok) {
      out.clear();
      return Status::kBadInfo;
    }
  }
  if (h.sizes && out.size() + h.trailing != h.total) {
    out.clear();
    return Status::kBadInfo;
  }
  out.insert(out.end(), trailing, trailing + h.trailing);
  if (Crc(out.data(), out.size()) != h.crc) {
    out.clear();
    return Status::kBadData;
  }
  return Status::kOk;
}

Status Reconstruct(const uint8_t* deflate, size_t size, const ReconstructOptions& options, ReconstructResult& out) {
  out = ReconstructResult();
  if (options.window_size > kMaxWindow || (options.window_size && !options.window)) return Status::kBadData;
  ParsedStream s;
  const ParseResult pr = ParseDeflate(deflate, size, s, options.max_plain, options.window, options.window_size);
  if (pr == ParseResult::kEmpty) return Status::kNotDeflate;
  if (pr == ParseResult::kTooLarge) return Status::kTooLarge;
  const size_t plain_size = s.plain.size();
  s.plain.resize(plain_size + Predictor::kGuard, 0);
  InfoHeader h;
  h.trailing = options.include_trailing ? size - s.consumed : 0;
  h.total = s.consumed + h.trailing;
  h.plain = plain_size;
  h.window = s.window;
  if (h.total > MaxDeflateSize(h.plain, 0)) return Status::kUnrepresentable;
  h.crc = Crc(deflate, size_t(h.total));
  using Model = ReconstructOptions::Model;
  uint64_t misses = 0;
  bool hint_free = true;
  TrialRuns runs(s);
  ShownTrees shown(s);
  // A stream that 7-Zip's encoder model plans exactly needs no other model.
  const bool sevenzip = options.model == Model::kAuto && shown.Shows(TreeStyle::kSevenZip) &&
                        DescribeSevenZip(s, h, deflate + s.consumed, out.info);
  if (!sevenzip) {
    const bool miniz_trees = shown.Shows(TreeStyle::kMiniz);
    // The cost-parse mode predicts only the blocks' headers from its model:
    // p (the stream's shape, or as the alternative to the replay model the
    // estimated model) where zlib's Huffman codes show; else the shape with
    // the first other encoder's codes that show, or miniz's model where only
    // its codes do. (A replay of its own starts from the shape: see
    // OwnReplay.)
    const auto cost_model = [&](const ModelParams& p) {
      const ModelParams m = WithShownTrees(shown, OwnReplay(p) ? EstimateShape(s) : p, true);
      if (m.trees != kTreesZlib) {
        ModelParams c = EstimateShape(s);
        c.trees = m.trees;
        return c;
      }
      return !miniz_trees || shown.Shows(TreeStyle::kZlib) ? m : MinizModel();
    };
    h.params = options.model == Model::kCostParse
                   ? cost_model(EstimateShape(s))
                   : WithShownTrees(shown, Estimate(s, options.level_hint, shown, runs, misses, hint_free), false);
    // The table parser has one level (the trials share one run whatever
    // level they name).
    if (h.params.hash4 == kHash4Table) h.params.level = 1;
    h.cost_mode = options.model == Model::kCostParse;
    const uint8_t* trailing = deflate + s.consumed;
    // Streams the replay model predicts poorly (more than one miss in 512
    // bytes of the estimation prefix) may come from an encoder that parses
    // by cost, and are described both ways, keeping the smaller. A long
    // stream is compared on a prefix, and described in full only the
    // chosen way.
    constexpr uint64_t kPrefix = uint64_t(1) << 19;
    const uint64_t own = StreamSize(s);
    // The first description with the replay model goes on from the
    // estimation's run of the chosen model, where that run can serve; the
    // other runs go first.
    std::unique_ptr<TrialRuns::Run> run = h.cost_mode ? nullptr : runs.Take(h.params);
    runs.Clear();
    if (options.model == Model::kAuto && misses * 512 > std::min<uint64_t>(own, kMissPrefix)) {
      // The cost-parse mode with either coding of mispredicted tokens.
      InfoHeader modes[3] = {h, h, h};
      modes[1].cost_mode = modes[2].cost_mode = true;
      // Block ends are coded, not predicted, in the cost-parse mode.
      modes[1].params.rsyncable = modes[2].params.rsyncable = 0;
      modes[1].params = modes[2].params = cost_model(modes[1].params);
      modes[2].cost.alternatives = 0;
      const bool prefix = own > 2 * kPrefix;
      const uint64_t stop = prefix ? kPrefix : UINT64_MAX;
      // Both cost-parse codings come from one walk of the planner; a long
      // stream keeps that walk's plans for its final description.
      const std::shared_ptr<CostParser::Store> plans = prefix ? CostParser::NewStore(s.window + kPrefix) : nullptr;
      std::vector<uint8_t> trials[3];
      Describe(s, modes[0], trailing, trials[0], stop, nullptr, std::move(run));
      DescribeCostBoth(s, modes[1], modes[2], trailing, trials[1], trials[2], stop, plans);
      size_t best = SIZE_MAX;
      for (int i = 0; i < 3; ++i) {
        if (trials[i].size() < best) {
          best = trials[i].size();
          h = modes[i];
          if (!prefix) out.info.swap(trials[i]);
        }
      }
      if (prefix) Describe(s, h, trailing, out.info, UINT64_MAX, plans);
    } else {
      Describe(s, h, trailing, out.info, UINT64_MAX, nullptr, std::move(run));
    }
  }
  out.consumed = h.total;
  out.complete = s.complete;
  out.hint_free = hint_free;
  // misses counts the estimation's longer prefix.
  out.no_miss = options.model != Model::kCostParse && misses == 0;
  out.plain = std::move(s.plain);
  out.plain.resize(plain_size);
  if (options.verify) {
    std::vector<uint8_t> check;
    const Status st = Rebuild(out.plain.data(), out.plain.size(), out.info.data(), out.info.size(), check);
    if (st != Status::kOk || check.size() != h.total || !std::equal(check.begin(), check.end(), deflate)) {
      out = ReconstructResult();
      return Status::kVerifyFailed;
    }
  }
  return Status::kOk;
}

}  // namespace zarnu::reflate
