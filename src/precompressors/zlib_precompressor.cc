#include "precompressors/zlib_precompressor.h"

#include <algorithm>
#include <cstring>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "codecs/reflate_dll.h"
#include "codecs/zlib_dll.h"
#include "precompressors/deflate_first_block.h"
#include "precompressors/huffman_code.h"
#include "precompressors/precompressor_errors.h"
#include "reflate/reflate.h"
#include "reflate/zlib_screen.h"
#include "support/checksum.h"
#include "support/text.h"

namespace zarnu {

namespace {

constexpr uint32_t kPiece = 65536;
constexpr uint32_t kFirstPart = 4096;
constexpr uint32_t kTrialBytes = 32;
// The plaintext over which a zlib setting's tokens are screened, and the
// shortest stream screened (below, a trial costs little more).
constexpr uint32_t kScreenPrefix = 16384;
constexpr uint32_t kScreenFrom = 8192;
// Deflate's largest distance: the history a resumed piece needs.
constexpr uint32_t kWindowSize = 32768;

// zlib-ng parses differently from zlib: the first block's shape rules out
// no level there.
bool ClassicZlibParser() {
  static const bool classic = std::strstr(zlibVersion(), "ng") == nullptr;
  return classic;
}

// Deflates z's input with Z_FINISH and compares what it writes with the n
// bytes at `original`: the first 4 KiB first, so that a wrong setting fails
// early, then `piece` bytes at a time through `buf`. Returns how many bytes
// matched, stopping at the first difference, at the end of the output
// (then `ended` is set) or once `stop` bytes matched.
uint64_t MatchedOutput(z_stream* z, const uint8_t* original, uint64_t n, uint64_t stop, uint8_t* buf, uInt piece,
                       bool& ended) {
  ended = false;
  uint64_t done = 0;
  for (uInt window = kFirstPart; done < stop; window = piece) {
    z->next_out = buf;
    z->avail_out = window;
    const int r = deflate(z, Z_FINISH);
    if (r < 0 && r != Z_BUF_ERROR) break;
    const uint64_t out = window - z->avail_out;
    if ((out == 0 && r != Z_STREAM_END) || done + out > n || std::memcmp(buf, original + done, out) != 0) break;
    done += out;
    if (r == Z_STREAM_END) {
      ended = true;
      break;
    }
  }
  return done;
}

// 10 x level + memory level: 11..99 without multiples of 10.
std::vector<uint8_t> ZlibOptions() {
  std::vector<uint8_t> v;
  for (int l = 1; l <= 9; ++l)
    for (int m = 1; m <= 9; ++m) v.push_back(static_cast<uint8_t>(10 * l + m));
  return v;
}

// The wide option values (100..225, listed in the header) reach the
// streams PNG encoders write: a zlib header's window size and Z_FILTERED.
constexpr int kWideBase = 100;
constexpr int kWideMemLevel = 8;

struct TZlibSetting {
  int level = 0, mem = 0, window_bits = 15, strategy = Z_DEFAULT_STRATEGY;
};

bool DecodeZlibOption(int option, TZlibSetting& s) {
  if (option < kWideBase) {
    s = {option / 10, option % 10, 15, Z_DEFAULT_STRATEGY};
    return s.level >= 1 && s.level <= 9 && s.mem != 0;
  }
  const int i = option - kWideBase;
  s = {i % 9 + 1, kWideMemLevel, i / 18 + 9, (i / 9) % 2 ? Z_FILTERED : Z_DEFAULT_STRATEGY};
  return s.window_bits <= 15;
}

uint8_t WideOption(int level, int window_bits, bool filtered) {
  return static_cast<uint8_t>(kWideBase + ((window_bits - 9) * 2 + (filtered ? 1 : 0)) * 9 + level - 1);
}

bool ValidZlibOption(int option) {
  TZlibSetting s;
  return DecodeZlibOption(option, s);
}

void EnsureSize(TMemoryStream& s, int64_t size) {
  if (s.Size() < size) s.SetSize(size);
}

// Grows `s` in steps of 64 KiB until at least `size` bytes long.
void GrowInSteps(TMemoryStream& s, int64_t size) {
  int64_t n = s.Size();
  if (n >= size) return;
  while (n < size) n += kPiece;
  s.SetSize(n);
}

// The option order of a codec: its statistics' ranking when the driver
// handed one, else the codec's options in ascending order.
std::vector<uint8_t> CandidateOrder(const TStatStores& stats, uint8_t id, uint8_t codec,
                                    const std::vector<uint8_t>& fallback) {
  if (id < stats.size() && codec < stats[id].size() && stats[id][codec]) return stats[id][codec]->Mode();
  return fallback;
}

// ---------------------------------------------------------------------------
// Pre-check of a dynamic block header, replaying what zlib's inflate checks
// while it reads the header.

// Kraft sum of `n` lengths in units of 2^-15; also the longest length.
uint32_t KraftSum(const uint8_t* lens, int n, int& max_len, int& ones) {
  uint32_t sum = 0;
  max_len = 0;
  ones = 0;
  for (int i = 0; i < n; ++i) {
    if (lens[i] == 0) continue;
    sum += 32768u >> lens[i];
    max_len = std::max<int>(max_len, lens[i]);
    ones += lens[i] == 1;
  }
  return sum;
}

// What zlib's table builder accepts for literal/length and distance codes:
// complete codes, no codes at all (distances only; literal/length codes
// always hold the end-of-block code here), or a single code of length one.
bool AcceptableCode(const uint8_t* lens, int n) {
  int max_len, ones;
  const uint32_t sum = KraftSum(lens, n, max_len, ones);
  return sum == 32768 || max_len == 0 || (max_len == 1 && ones == 1);
}

// Kraft sums (in units of 2^-7) of four 3-bit code lengths at once.
struct TKraftTable {
  uint16_t sum[4096];
  constexpr TKraftTable() : sum() {
    for (uint32_t v = 0; v < 4096; ++v) {
      uint32_t t = 0;
      for (int i = 0; i < 4; ++i) {
        const uint32_t len = (v >> (3 * i)) & 7;
        if (len != 0) t += 128u >> len;
      }
      sum[v] = static_cast<uint16_t>(t);
    }
  }
};
constexpr TKraftTable kKraft;

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts
}

// The part of the check that rejects almost every offset, small enough to
// inline in the search loop: at most 286 literal/length and 30 distance
// codes, and a code-length code that zlib accepts: complete, or with no
// codes at all (every symbol then reads as a zero length).
inline bool CodeCountsAndCodeLengthCodeOk(const uint8_t* data) {
  // Bits 0-2: BFINAL and BTYPE (dynamic, checked by the caller); 3-7 HLIT,
  // 8-12 HDIST, 13-16 HCLEN, then the 3-bit code-length code lengths.
  const uint64_t head = Load64(data);
  const uint32_t hlit = (head >> 3) & 31, hdist = (head >> 8) & 31, hclen = (head >> 13) & 15;
  if (hlit > 29 || hdist > 29) return false;
  const uint64_t lengths = (Load64(data + 2) >> 1) & ((uint64_t{1} << (3 * (hclen + 4))) - 1);
  const uint32_t kraft = kKraft.sum[lengths & 4095] + kKraft.sum[(lengths >> 12) & 4095] +
                         kKraft.sum[(lengths >> 24) & 4095] + kKraft.sum[(lengths >> 36) & 4095] +
                         kKraft.sum[(lengths >> 48) & 4095];
  return kraft == 0 || kraft == 128;
}

}  // namespace

bool DynamicBlockHeaderPlausible(const uint8_t* data, size_t size) {
  if (!CodeCountsAndCodeLengthCodeOk(data)) return false;
  const uint64_t head = Load64(data);
  const uint32_t hlit = (head >> 3) & 31, hdist = (head >> 8) & 31;
  const int ncode = static_cast<int>((head >> 13) & 15) + 4;
  const uint64_t lengths = (Load64(data + 2) >> 1) & ((uint64_t{1} << (3 * ncode)) - 1);
  const int nlen = 257 + static_cast<int>(hlit), total = nlen + 1 + static_cast<int>(hdist);
  reflate::BitReader in(data, size);
  in.Skip(17 + 3 * static_cast<uint32_t>(ncode));
  // No code-length codes: zlib reads every length as zero from one bit, and
  // fails at the end of the lengths for want of an end-of-block code.
  if (lengths == 0) {
    in.Skip(static_cast<unsigned>(total));
    return in.Overrun();
  }

  uint8_t cl[19] = {};
  for (int i = 0; i < ncode; ++i) cl[kCodeLengthOrder[i]] = static_cast<uint8_t>((lengths >> (3 * i)) & 7);
  TCodeLengthCode code;
  code.Build(cl, 19);  // complete (checked above): every symbol decodes
  uint8_t lens[320] = {};
  const TLengthsRead read = ReadCodeLengths(in, code, total, lens);
  // Where the bytes end first, zlib would wait for more input: undecided.
  if (read != TLengthsRead::kDone) return read == TLengthsRead::kCut;
  if (lens[256] == 0) return false;  // no end-of-block code
  return AcceptableCode(lens, nlen) && AcceptableCode(lens + nlen, total - nlen);
}

namespace {

// A byte that can start a first block with dynamic Huffman codes (final or
// not) and, with the next, has at most 286 literal/length and 30 distance
// codes: bits 1-2 are 10, HLIT (bits 3-7) <= 29, HDIST (next byte's low
// five bits) <= 29.
inline bool QuickHeaderBits(const uint8_t* d) { return (d[0] & 6) == 4 && d[0] < 240 && (d[1] & 31) < 30; }

}  // namespace

uint32_t NextCandidate(const uint8_t* base, uint32_t p, uint32_t avail, uint32_t total, bool precheck) {
  if (total < kTrialBytes) return avail;
  const uint32_t last = std::min(avail, total - kTrialBytes + 1);  // offsets with 32 bytes behind them
  if (!precheck) {
    for (; p < last; ++p)
      if ((base[p] & 6) == 4) return p;
    return avail;
  }
#ifdef __SSE2__
  // Sixteen offsets at a time: the bit tests as a mask, then the full
  // check on the few offsets that pass them.
  const __m128i six = _mm_set1_epi8(6), four = _mm_set1_epi8(4), b239 = _mm_set1_epi8(static_cast<char>(239));
  const __m128i m31 = _mm_set1_epi8(31), m29 = _mm_set1_epi8(29);
  for (; p + 16 <= last; p += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p + 1));
    const __m128i type = _mm_cmpeq_epi8(_mm_and_si128(b0, six), four);
    const __m128i lit = _mm_cmpeq_epi8(_mm_min_epu8(b0, b239), b0);
    const __m128i d = _mm_and_si128(b1, m31);
    const __m128i dist = _mm_cmpeq_epi8(_mm_min_epu8(d, m29), d);
    uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(type, _mm_and_si128(lit, dist))));
    while (mask != 0) {
      const uint32_t q = p + static_cast<uint32_t>(__builtin_ctz(mask));
      if (CodeCountsAndCodeLengthCodeOk(base + q) && DynamicBlockHeaderPlausible(base + q, total - q)) return q;
      mask &= mask - 1;
    }
  }
#endif
  for (; p < last; ++p)
    if (QuickHeaderBits(base + p) && DynamicBlockHeaderPlausible(base + p, total - p)) return p;
  return avail;
}

uint8_t HeaderLevel(uint8_t first, uint8_t second) {
  if (first != 0x78) return 0;
  switch (second) {
    case 0x01: return 1;
    case 0x5E: return 5;
    case 0x9C: return 6;
    case 0xDA: return 9;
    default: return 0;
  }
}

bool LevelMatches(int level, uint8_t header) {
  switch (header) {
    case 0: return true;
    case 1: return level == 1;
    case 5: return level >= 2 && level <= 5;
    case 6: return level == 6;
    case 9: return level >= 7 && level <= 9;
    default: return false;
  }
}

namespace {

// The wide option values to try for a stream behind the zlib header
// (`cmf`, `flg`): the header's window size and the levels of its level
// field, Z_FILTERED first (it only changes levels 4..9), then the default
// strategy unless that is one of the 81 settings (a 15-bit window). Empty
// when the two bytes are not a zlib header.
bool IsZlibHeader(uint8_t cmf, uint8_t flg) {
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// The level class (as HeaderLevel) that the level field of a zlib header
// of any window size states; 0 when the bytes are no zlib header.
uint8_t AnyHeaderLevel(uint8_t cmf, uint8_t flg) {
  static constexpr uint8_t kClassOf[4] = {1, 5, 6, 9};
  return IsZlibHeader(cmf, flg) ? kClassOf[flg >> 6] : 0;
}

std::vector<uint8_t> WideOptions(uint8_t cmf, uint8_t flg) {
  std::vector<uint8_t> v;
  const uint8_t header = AnyHeaderLevel(cmf, flg);
  if (header == 0) return v;
  const int window_bits = std::max(9, (cmf >> 4) + 8);
  static constexpr int kLevels[9] = {6, 9, 8, 7, 5, 4, 3, 2, 1};
  for (const bool filtered : {true, false}) {
    if (!filtered && window_bits == 15) continue;
    for (const int level : kLevels)
      if (LevelMatches(level, header) && (!filtered || level >= 4))
        v.push_back(WideOption(level, window_bits, filtered));
  }
  return v;
}

}  // namespace

std::vector<std::string> TZlibPrecompressor::CodecNames() { return {"zlib", "reflate"}; }

TZlibPrecompressor::TZlibPrecompressor(const std::string& Methods, uint32_t UnpackLimit)
    : TPrecompressor(0), unpack_limit_(UnpackLimit) {
  if (ZLibLoaded() && inflateInit2(&FZStream2, -15) == Z_OK) FZStream2Ready = true;
  if (ReflateLoaded()) {
    FHR1 = raw2hif_Alloc();
    FHR2 = hif2raw_Alloc();
    // Every restore information that is kept is first rebuilt from the
    // stored data by VerifyHif2raw, and the level search only compares
    // sizes: the library's own rebuild check would run the same proof twice.
    if (FHR1 != nullptr) raw2hif_SetVerify(FHR1, 0);
  }
  const bool reflate = FHR1 != nullptr && FHR2 != nullptr;
  // Without raw inflate nothing can be decompressed, so neither codec is
  // usable.
  InitCodecs(Methods, {ZlibOptions(), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
             {FZStream2Ready, FZStream2Ready && reflate});
  scratch1_.resize(kPiece);
  scratch2_.resize(kPiece);
}

TZlibPrecompressor::~TZlibPrecompressor() {
  for (size_t i = 0; i < FZStream1.size(); ++i)
    if (FZReady[i]) deflateEnd(&FZStream1[i]);
  if (FZStream2Ready) inflateEnd(&FZStream2);
  if (FHR1 != nullptr) raw2hif_Free(FHR1);
  if (FHR2 != nullptr) hif2raw_Free(FHR2);
}

z_stream* TZlibPrecompressor::Deflater(int option) {
  TZlibSetting st;
  if (!DecodeZlibOption(option, st) || !ZLibLoaded()) return nullptr;
  const size_t i = option < kWideBase ? static_cast<size_t>((st.level - 1) * 9 + (st.mem - 1))
                                      : static_cast<size_t>(81 + option - kWideBase);
  if (!FZReady[i]) {
    FZStream1[i] = z_stream{};
    if (deflateInit2(&FZStream1[i], st.level, Z_DEFLATED, -st.window_bits, st.mem, st.strategy) != Z_OK)
      return nullptr;
    FZReady[i] = true;
  } else if (deflateReset(&FZStream1[i]) != Z_OK) {
    return nullptr;
  }
  return &FZStream1[i];
}

bool TZlibPrecompressor::TrialInflate(const uint8_t* data, TMemoryStream& Temp) {
  EnsureSize(Temp, kPiece);
  z_stream& z = FZStream2;
  inflateReset(&z);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = kTrialBytes;
  z.next_out = Temp.Memory();
  z.avail_out = static_cast<uInt>(std::min<int64_t>(Temp.Size(), UINT32_MAX));
  trial_result_ = inflate(&z, Z_SYNC_FLUSH);
  return (trial_result_ == Z_OK || trial_result_ == Z_STREAM_END) && z.avail_in == 0;
}

// ---------------------------------------------------------------------------
// Scanning

// Lets the stream that z decodes run on, one block at a time, through the
// `left` bytes of the view at `next`, appending its decompressed bytes to
// Output (first the `pending` bytes z already wrote to Temp; `ended`: they
// are the whole stream). It stops at the stream's end, at the end of the
// view or on an error. A stream that does not end inside the view is kept
// up to its last block boundary or, when `resume_at` is not 0, up to its
// first byte-aligned block boundary at least `resume_at` compressed bytes
// in, where the next slot can go on with the 32 KiB before it as its
// window. With `resume_early` it stops at that boundary, whether or not
// the stream would end inside the view. A stream that decompresses to more
// than `limit` bytes is kept only up to that boundary, when it comes
// before the limit.
TZlibPrecompressor::TInflateRun TZlibPrecompressor::InflateRun(const uint8_t* next, uint32_t left, uint64_t pending,
                                                             bool ended, uint64_t limit, uint64_t resume_at,
                                                             bool resume_early, TSyncMemoryStream& Output,
                                                             TMemoryStream& Temp) {
  z_stream& z = FZStream2;
  TInflateRun run;
  run.ended = ended;
  if (z.total_out > limit) return run;
  Output.WriteBuffer(Temp.Memory(), static_cast<int64_t>(pending));
  // The last block boundary reached, and the first one to resume from.
  bool have_boundary = false;
  uint64_t boundary_in = 0, boundary_out = 0, resume_in = 0, resume_out = 0;
  aligned_.clear();
  auto note_boundary = [&] {
    if ((z.data_type & 128) == 0) return;
    have_boundary = true;
    boundary_in = z.total_in;
    boundary_out = z.total_out;
    if ((z.data_type & 7) == 0 && z.total_in != 0) aligned_.push_back({z.total_in, z.total_out});
    if (resume_in == 0 && resume_at != 0 && (z.data_type & 7) == 0 && z.total_in >= resume_at) {
      resume_in = z.total_in;
      resume_out = z.total_out;
    }
  };
  if (!run.ended) note_boundary();
  z.next_in = const_cast<Bytef*>(next);
  z.avail_in = left;
  while (!run.ended) {
    z.next_out = Temp.Memory();
    z.avail_out = static_cast<uInt>(std::min<int64_t>(Temp.Size(), UINT32_MAX));
    const uint64_t out0 = z.total_out;
    const int r = inflate(&z, Z_BLOCK);
    if (r != Z_OK && r != Z_STREAM_END) {
      if (!have_boundary) return run;
      break;
    }
    // Past the limit, a stream is kept only when it can be cut before it.
    if (z.total_out > limit) {
      if (resume_in == 0) return run;
      break;
    }
    Output.WriteBuffer(Temp.Memory(), static_cast<int64_t>(z.total_out - out0));
    if (r == Z_STREAM_END) {
      run.ended = true;
    } else {
      note_boundary();
      if (resume_early && resume_in != 0) break;
    }
  }
  run.resumable = !run.ended && resume_in != 0;
  run.in = run.ended ? z.total_in : run.resumable ? resume_in : boundary_in;
  run.out = run.ended ? z.total_out : run.resumable ? resume_out : boundary_out;
  run.ok = true;
  return run;
}

// Where the next slot goes on with a stream cut at `end` (an offset in the
// view), and the last 32 KiB of the decompressed bytes before it, which
// end at `plain_end` in Output.
void TZlibPrecompressor::NoteContinuation(uint8_t ID, int64_t MemPos, uint32_t start, uint32_t end,
                                          TSyncMemoryStream& Output, int64_t plain_begin, int64_t plain_end) {
  const int64_t n = std::min<int64_t>(plain_end - plain_begin, kWindowSize);
  const uint8_t* m = Output.Memory();
  continuation_.Position = MemPos + end;
  continuation_.ID = ID;
  continuation_.History.assign(m + plain_end - n, m + plain_end);
  continuation_start_ = start;
}

// Whether one of zlib's 81 settings writes the first 256 KiB of the stream
// (`n` compressed bytes at `original`) from its decompressed bytes: far
// enough to tell zlib run on separate pieces of the input (the pieces are
// shorter) from zlib itself. Such a stream is most likely zlib's own,
// which the zlib codec reproduces whole with no restore information, so
// it is not split into pieces.
bool TZlibPrecompressor::ZlibWritesPrefix(const uint8_t* original, uint32_t n, const uint8_t* plain,
                                          uint64_t plain_size, TMemoryStream& Temp) {
  constexpr uint64_t kCompared = uint64_t{256} << 10;
  if (!ZLibLoaded() || !Available[0] || n < kCompared) return false;
  EnsureSize(Temp, kPiece);
  const TFirstBlock first = ReadFirstBlock(original, n);
  for (const uint8_t v : ZlibOptions()) {
    TZlibSetting setting;
    if (!DecodeZlibOption(v, setting) || !MemLevelFits(setting.mem, first)) continue;
    if (ClassicZlibParser() && !LevelFits(setting.level, first)) continue;
    z_stream* z = Deflater(v);
    if (z == nullptr) continue;
    z->next_in = const_cast<Bytef*>(plain);
    z->avail_in = static_cast<uInt>(std::min<uint64_t>(plain_size, UINT32_MAX));
    bool ended = false;
    if (MatchedOutput(z, original, n, kCompared, Temp.Memory(), kPiece, ended) >= kCompared) return true;
  }
  return false;
}

// The records of a stream (or of a piece going on from a cut) found at
// `p` in the view, whose decompressed bytes lie from `plain` on in the
// slot output, preceded there by `hist` bytes of window. A long one is
// split at byte-aligned block boundaries into pieces of about `piece`
// compressed bytes (0: kept whole), so that several workers describe it at
// once; a piece after the first has the 32 KiB before it as its window,
// which the output already holds just before its own bytes. Pieces start
// below `avail`, inside the chunk.
void TZlibPrecompressor::AddPieces(uint8_t ID, uint8_t codec, const uint8_t* base, uint32_t p, uint32_t avail,
                                   const TInflateRun& run, int64_t plain, uint32_t hist, uint32_t piece,
                                   TInfoStore& Info1) {
  auto add = [&](uint64_t in0, uint64_t in1, uint64_t out0, uint64_t out1) {
    const uint64_t window = std::min<uint64_t>(kWindowSize, hist + out0);
    TEncodeSI rec{};
    rec.ActualPosition = p + static_cast<uint32_t>(in0);
    rec.StorePosition = static_cast<uint32_t>(plain + static_cast<int64_t>(out0) - static_cast<int64_t>(window));
    rec.OriginalSize = static_cast<uint32_t>(in1 - in0);
    rec.UnpackedSize = static_cast<uint32_t>(window + out1 - out0);
    rec.Checksum = CRC32(base + rec.ActualPosition, rec.OriginalSize);
    rec.Reserved = static_cast<uint32_t>(window);
    rec.ID = ID;
    rec.Codec = window != 0 ? 1 : codec;
    Info1.Add(&rec);
  };
  uint64_t in0 = 0, out0 = 0;
  if (piece != 0 && Resumable()) {
    for (const auto& [in, out] : aligned_) {
      // Records start inside the chunk: the rest of a stream that runs on
      // into the look-ahead stays with the piece that reaches there.
      if (in >= run.in || p + in >= avail) break;
      if (in - in0 < piece || run.in - in < piece / 4) continue;
      add(in0, in, out0, out);
      in0 = in;
      out0 = out;
    }
  }
  add(in0, run.in, out0, run.out);
}

bool TZlibPrecompressor::Resumable() const { return Available[1]; }

uint32_t TZlibPrecompressor::PieceSize(const TInflateRun& run, const uint8_t* stream) {
  if (piece_size_ != 0) return piece_size_;
  if (stream == nullptr || !run.ended || run.in < kMinPieceSize) return kMaxPieceSize;
  if (reflate::SevenZipPlansStart(stream, run.in)) return kPlannedPieceSize;
  if (ReadFirstBlock(stream, run.in).far_len3 && !KeepRestartsOnly(stream)) return kMaxPieceSize;
  return static_cast<uint32_t>(std::clamp<uint64_t>(run.in / 8, kMinPieceSize, kMaxPieceSize));
}

bool TZlibPrecompressor::KeepRestartsOnly(const uint8_t* stream) {
  static constexpr uint8_t kSyncFlush[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::vector<std::pair<uint64_t, uint64_t>> restarts;
  for (const auto& [in, out] : aligned_)
    if (in >= 4 && out % kWindowSize == 0 && std::memcmp(stream + in - 4, kSyncFlush, 4) == 0)
      restarts.push_back({in, out});
  if (restarts.empty()) return false;
  aligned_ = std::move(restarts);
  return true;
}

void TZlibPrecompressor::Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
                               uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp,
                               TInfoStore& Info1, TInfoStore&) {
  continuation_ = TContinuation{};
  if (!AnyEnabled() || !FZStream2Ready) return;
  EnsureSize(Temp, kPiece);
  const uint8_t* base = MemInput.Memory();
  const uint32_t total = static_cast<uint32_t>(std::min<int64_t>(TotalSize, MemInput.Size()));
  const uint32_t avail = std::min(AvailSize, total);
  const uint8_t codec = Enabled[0] ? 0 : 1;
  z_stream& z = FZStream2;
  // A stream that runs beyond the view is cut where the next slot can go on
  // with it. The last chunk has no next slot.
  const bool resume = Resumable() && avail < total;

  uint32_t p = 0;
  for (;;) {
    p = NextCandidate(base, p, avail, total, precheck_);
    if (p >= avail) break;
    if (!TrialInflate(base + p, Temp)) {
      ++p;
      continue;
    }
    const int64_t start = Output.Position();
    const int64_t room = std::min<int64_t>(Output.Reservation() - start, int64_t{UINT32_MAX} - start);
    const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(0, std::min<int64_t>(unpack_limit_, room)));
    const TInflateRun run = InflateRun(base + p + kTrialBytes, total - p - kTrialBytes, z.total_out,
                                       trial_result_ == Z_STREAM_END, limit, resume ? avail - p : 0, false, Output,
                                       Temp);
    // The first stream that runs on is the one to hand on (one found later
    // lies inside it, in its stored blocks), also when it is not worth
    // storing here: later parts of it may be.
    if (run.ok && run.resumable && continuation_.Position < 0)
      NoteContinuation(ID, MemPos, p, p + static_cast<uint32_t>(run.in), Output, start,
                       start + static_cast<int64_t>(run.out));
    if (!run.ok || run.out <= run.in || run.in == 0) {
      Output.SetPosition(start);
      ++p;
      continue;
    }
    Output.SetPosition(start + static_cast<int64_t>(run.out));
    // A whole stream that zlib wrote stays one record for the zlib codec
    // (a short one is not split anyway).
    const uint32_t piece = PieceSize(run, base + p);
    const bool split = !run.ended || run.in < uint64_t{piece} ||
                       !ZlibWritesPrefix(base + p, static_cast<uint32_t>(run.in), Output.Memory() + start, run.out, Temp);
    AddPieces(ID, codec, base, p, avail, run, start, 0, split ? piece : 0, Info1);
    p += static_cast<uint32_t>(run.in);
  }
}

void TZlibPrecompressor::ScanContinuation(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos,
                                          uint32_t AvailSize, uint32_t TotalSize, TSyncMemoryStream& Output,
                                          TMemoryStream& Temp, const TContinuation& In, TInfoStore& Info1) {
  if (!Resumable() || !FZStream2Ready || In.ID != ID || In.History.size() > kWindowSize) return;
  const uint32_t total = static_cast<uint32_t>(std::min<int64_t>(TotalSize, MemInput.Size()));
  const uint32_t avail = std::min(AvailSize, total);
  if (In.Position < MemPos || In.Position >= MemPos + avail) return;
  const uint32_t q = static_cast<uint32_t>(In.Position - MemPos);
  const uint8_t* base = MemInput.Memory();
  EnsureSize(Temp, kPiece);
  z_stream& z = FZStream2;
  inflateReset(&z);
  if (!In.History.empty() &&
      inflateSetDictionary(&z, In.History.data(), static_cast<uInt>(In.History.size())) != Z_OK)
    return;
  // The piece's data: the window first, then what the piece decompresses to.
  const int64_t start = Output.Position();
  const int64_t hist = static_cast<int64_t>(In.History.size());
  const int64_t room = std::min<int64_t>(Output.Reservation() - start, int64_t{UINT32_MAX} - start) - hist;
  const uint64_t limit =
      static_cast<uint64_t>(std::max<int64_t>(0, std::min<int64_t>(int64_t{unpack_limit_} - hist, room)));
  if (room <= 0) return;
  Output.WriteBuffer(In.History.data(), hist);
  // A piece is always cut at the first point past the chunk: only the
  // reflate codec describes pieces, so keeping it whole to the stream's end
  // would gain nothing, and the next slot can start sooner.
  const TInflateRun run =
      InflateRun(base + q, total - q, 0, false, limit, avail < total ? avail - q : 0, true, Output, Temp);
  const uint64_t piece_end = q + run.in;
  if (!run.ok || run.in == 0) {
    Output.SetPosition(start);
    return;
  }
  // A piece whose bytes do not shrink (stored blocks) is not stored, but
  // the stream is still handed on past it: later parts may be worth it.
  const bool store = run.out > run.in;
  if (run.resumable)
    NoteContinuation(ID, MemPos, q, static_cast<uint32_t>(piece_end), Output, start,
                     start + hist + static_cast<int64_t>(run.out));
  if (!store) {
    Output.SetPosition(start);
    return;
  }
  Output.SetPosition(start + hist + static_cast<int64_t>(run.out));
  // Records of the scan that overlap the piece would describe its bytes a
  // second time; the piece replaces them.
  for (int i = Info1.Count() - 1; i >= 0; --i) {
    TEncodeSI r;
    Info1.Get(&r, i);
    if (r.ID == ID && r.ActualPosition < piece_end && r.ActualPosition + uint64_t{r.OriginalSize} > q) Info1.Delete(i);
  }
  AddPieces(ID, 1, base, q, avail, run, start + hist, static_cast<uint32_t>(hist), PieceSize(run, nullptr), Info1);
  if (!run.resumable && continuation_.Position >= 0 && continuation_start_ < piece_end)
    continuation_ = TContinuation{};  // that stream was one the piece replaced
}

bool TZlibPrecompressor::TakeContinuation(TContinuation& Out) {
  if (continuation_.Position < 0) return false;
  Out = std::move(continuation_);
  continuation_ = TContinuation{};
  return true;
}

void TZlibPrecompressor::Scan2(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
                               uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream&,
                               TInfoStore& Info1, TInfoStore& Info2) {
  if (!AnyAvailable() || !FZStream2Ready) return;
  const uint8_t* base = MemInput.Memory();
  const int64_t total = std::min<int64_t>(TotalSize, MemInput.Size());
  z_stream& z = FZStream2;
  for (int i = 0; i < Info2.Count(); ++i) {
    TCandidateSI c;
    if (!Info2.Get(&c, i)) break;
    const int64_t end = c.Position + static_cast<int64_t>(c.OldSize);
    const bool taken = c.ID == ID && MemPos <= c.Position && c.Position <= MemPos + AvailSize &&
                       MemPos <= end && end <= MemPos + TotalSize;
    if (!taken) {
      if (c.Position > MemPos + AvailSize) break;
      continue;
    }
    const int64_t r = c.Position - MemPos;
    if (c.Codec > 1 || c.OldSize == 0 || c.NewSize > unpack_limit_ || end - MemPos > total) continue;
    const int64_t start = Output.Position();
    if (start + static_cast<int64_t>(c.NewSize) > std::min<int64_t>(Output.Reservation(), UINT32_MAX)) continue;
    Output.Reserve(start + c.NewSize);
    inflateReset(&z);
    z.next_in = const_cast<Bytef*>(base + r);
    z.avail_in = c.OldSize;
    z.next_out = Output.Memory() + start;
    z.avail_out = c.NewSize;
    const int res = inflate(&z, Z_SYNC_FLUSH);
    if ((res != Z_OK && res != Z_STREAM_END) || z.total_out <= z.total_in) continue;
    TEncodeSI rec{};
    rec.ActualPosition = static_cast<uint32_t>(r);
    rec.StorePosition = static_cast<uint32_t>(start);
    rec.OriginalSize = static_cast<uint32_t>(z.total_in);
    rec.UnpackedSize = static_cast<uint32_t>(z.total_out);
    rec.Checksum = CRC32(base + r, rec.OriginalSize);
    rec.ID = ID;
    rec.Codec = c.Codec;
    rec.Option = c.Option;
    rec.Status = c.Status;
    Info1.Add(&rec);
    const int64_t stop = start + static_cast<int64_t>(rec.UnpackedSize);
    if (Output.Size() < stop) Output.SetSize(stop);
    Output.SetPosition(stop);
  }
}

// ---------------------------------------------------------------------------
// Verification

void TZlibPrecompressor::Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                                 TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo) {
  if (!AnyAvailable()) return;
  // The record's bytes must lie inside the buffers it names. Other workers
  // may be appending to the slot output, so its size is read under its lock.
  int64_t output_size;
  {
    TSyncLock lock(MemInput2);
    output_size = MemInput2.Size();
  }
  if (uint64_t{StreamInfo.ActualPosition} + StreamInfo.OriginalSize > static_cast<uint64_t>(MemInput1.Size()) ||
      uint64_t{StreamInfo.StorePosition} + StreamInfo.UnpackedSize > static_cast<uint64_t>(output_size) ||
      StreamInfo.OriginalSize == 0)
    return;
  // A piece that goes on from a cut has its window at the head of its data;
  // only the reflate codec describes such pieces.
  if (StreamInfo.Reserved > std::min(StreamInfo.UnpackedSize, kWindowSize)) return;
  if (StreamInfo.Reserved != 0 && StreamInfo.Codec == 0 && StreamInfo.Status < 2) {
    StreamInfo.Codec = 1;
    StreamInfo.Status = 0;
  }
  if (StreamInfo.Codec == 0) {
    if (StreamInfo.Status >= 2) return;
    ProcessZlib(StatStore, MemInput1, MemInput2, Temp, StreamInfo);
    if (StreamInfo.Status >= 2) return;
    // No zlib setting reproduces the stream: try the reflate codec.
    StreamInfo.Codec = 1;
    StreamInfo.Status = 0;
  }
  if (StreamInfo.Codec == 1) ProcessReflate(StatStore, MemInput1, MemInput2, Temp, StreamInfo);
}

void TZlibPrecompressor::ProcessZlib(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                                     TSyncMemoryStream& MemInput2, TMemoryStream& Temp,
                                     TEncodeSI& StreamInfo) {
  if (!ZLibLoaded()) return;
  const uint8_t* original = MemInput1.Memory() + StreamInfo.ActualPosition;
  const uint8_t* data = MemInput2.Memory() + StreamInfo.StorePosition;
  const uint32_t n = StreamInfo.OriginalSize;
  const uint8_t* m = MemInput1.Memory();
  const uint8_t h = StreamInfo.ActualPosition >= 2
                        ? HeaderLevel(m[StreamInfo.ActualPosition - 2], m[StreamInfo.ActualPosition - 1])
                        : 0;
  EnsureSize(Temp, kPiece);
  const uInt temp_size = static_cast<uInt>(std::min<int64_t>(Temp.Size(), UINT32_MAX));
  std::vector<uint8_t> order = CandidateOrder(StatStore, StreamInfo.ID, 0, Options[0]);
  // Behind a zlib header with a smaller window (PNG encoders size it to
  // the image) the level field restricts the 81 settings all the same, and
  // the wide values with that window follow them.
  uint8_t levels = h;
  if (StreamInfo.ActualPosition >= 2) {
    const uint8_t cmf = m[StreamInfo.ActualPosition - 2], flg = m[StreamInfo.ActualPosition - 1];
    if (levels == 0) levels = AnyHeaderLevel(cmf, flg);
    const std::vector<uint8_t> wide = WideOptions(cmf, flg);
    order.insert(order.end(), wide.begin(), wide.end());
  }
  // The size of the first block rules out most memory levels before any
  // trial compresses a byte, and a far length-3 match in it the lazy
  // levels (zlib-ng parses differently: there it rules out nothing).
  const TFirstBlock first = ReadFirstBlock(original, n);
  const bool classic_parser = ClassicZlibParser();
  // A stream of one block is compressed whole by every trial before its
  // first byte can be compared. Once the first trial has failed, the
  // others are screened by their tokens on the plaintext's start, where a
  // wrong setting usually shows within a few hundred bytes.
  const bool screened = classic_parser && first.known && first.final && StreamInfo.UnpackedSize >= kScreenFrom;
  std::unique_ptr<reflate::ZlibScreen> screen;
  bool tried = false;
  for (const uint8_t v : order) {
    if (StreamInfo.Status == 1 && v != StreamInfo.Option) continue;
    TZlibSetting setting;
    if (!DecodeZlibOption(v, setting) || !MemLevelFits(setting.mem, first)) continue;
    if (classic_parser && !LevelFits(setting.level, first)) continue;
    if (v < kWideBase && !LevelMatches(setting.level, levels)) continue;
    if (screened && tried) {
      if (!screen) screen = std::make_unique<reflate::ZlibScreen>(original, n, StreamInfo.UnpackedSize, kScreenPrefix);
      if (!screen->MayHaveMade(setting.level, setting.mem, setting.window_bits, setting.strategy == Z_FILTERED))
        continue;
    }
    tried = true;
    z_stream* z = Deflater(v);
    if (z == nullptr) continue;
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = StreamInfo.UnpackedSize;
    bool ended = false;
    const uint64_t done = MatchedOutput(z, original, n, UINT64_MAX, Temp.Memory(), temp_size, ended);
    if (ended && done == n) {
      StreamInfo.Option = v;
      StreamInfo.Status = 3;
      return;
    }
  }
}

namespace {

// The window at the head of a resumed piece's data (Reserved bytes long).
const uint8_t* WindowOf(TSyncMemoryStream& Output, const TEncodeSI& StreamInfo) {
  return Output.Memory() + StreamInfo.StorePosition;
}

}  // namespace

uint32_t TZlibPrecompressor::RunRaw2hif(int level, const uint8_t* data, uint32_t size, uint32_t unpacked,
                                        TMemoryStream& Temp, bool keep, const uint8_t* window, uint32_t window_size) {
  if (raw2hif_observer_) raw2hif_observer_(level, size, keep);
  void* h = FHR1;
  raw2hif_Init(h, level);
  if (window_size != 0) raw2hif_SetWindow(h, window, static_cast<int32_t>(window_size));
  uint64_t consumed = 0, s = 0, u = 0;
  bool input_ended = false;
  int idle = 0;
  for (;;) {
    const uint64_t before = consumed + s + u;
    const int32_t r = raw2hif_Loop(h);
    if (r < 0) return 0;
    if (r == 0 || r == 2 || r > 3) {
      const int32_t k = raw2hif_getoutlen(h);
      if (k > 0) s += static_cast<uint32_t>(k);
      if (s > UINT32_MAX - 2 * int64_t{kPiece}) return 0;
      if (r != 0) {
        if (keep) {
          GrowInSteps(Temp, static_cast<int64_t>(s) + kPiece);
          raw2hif_addbuf(h, Temp.Memory() + s, kPiece);
        } else {
          raw2hif_addbuf(h, Temp.Memory(), static_cast<int32_t>(std::min<int64_t>(Temp.Size(), INT32_MAX)));
        }
      }
    }
    if (r == 3 || r == 0) {
      const int32_t k = raw2hif_getou2len(h);
      if (k > 0) u += static_cast<uint32_t>(k);
      if (r == 3) raw2hif_addbuf(h, scratch1_.data(), kPiece);
    }
    if (r == 0) break;
    if (r == 1) {
      // Asked for input again after its end: the library cannot go on.
      if (input_ended) return 0;
      const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size - consumed, kPiece));
      raw2hif_addbuf(h, const_cast<uint8_t*>(data + consumed), static_cast<int32_t>(piece));
      consumed += piece;
      input_ended = piece == 0;
    }
    // Guard against a library that keeps asking without progress.
    idle = consumed + s + u == before ? idle + 1 : 0;
    if (idle > 64) return 0;
  }
  if (keep && (consumed != size || u != unpacked)) return 0;
  return static_cast<uint32_t>(s);
}

bool TZlibPrecompressor::VerifyHif2raw(int level, const uint8_t* data, uint32_t data_size, const uint8_t* info,
                                       uint32_t info_size, const uint8_t* original, uint32_t original_size) {
  void* h = FHR2;
  hif2raw_Init(h, level);
  uint64_t compared = 0;
  uint32_t info_pos = 0, data_pos = 0;
  bool info_ended = false, data_ended = false;
  int idle = 0;
  for (;;) {
    const uint64_t before = compared + info_pos + data_pos;
    const int32_t r = hif2raw_Loop(h);
    if (r < 0) return false;
    if (r == 0 || r == 2 || r > 3) {
      const int32_t k = hif2raw_getoutlen(h);
      if (k > 0) {
        if (compared + static_cast<uint32_t>(k) > original_size ||
            std::memcmp(scratch2_.data(), original + compared, static_cast<size_t>(k)) != 0)
          return false;
        compared += static_cast<uint32_t>(k);
      }
      if (r == 0) break;
      hif2raw_addbuf(h, scratch2_.data(), kPiece);
    } else if (r == 1) {
      if (info_ended) return false;
      const uint32_t piece = std::min(info_size - info_pos, kPiece);
      hif2raw_addbuf(h, const_cast<uint8_t*>(info + info_pos), static_cast<int32_t>(piece));
      info_pos += piece;
      info_ended = piece == 0;
    } else {  // 3
      if (data_ended) return false;
      const uint32_t piece = std::min(data_size - data_pos, kPiece);
      hif2raw_addbuf(h, const_cast<uint8_t*>(data + data_pos), static_cast<int32_t>(piece));
      data_pos += piece;
      data_ended = piece == 0;
    }
    idle = compared + info_pos + data_pos == before ? idle + 1 : 0;
    if (idle > 64) return false;
  }
  return compared == original_size;
}

// After a raw2hif run: whether the level search could find less than this
// run's level on what it compares. Either the library proves that every
// other level gives the same information, or its model predicted the
// stream without a miss (its first 160 KiB, which hold the first block
// that the trials compare, unless that block is longer): another level
// then only ties, but for a byte or two of header.
bool TZlibPrecompressor::SearchCannotGain() const {
  return raw2hif_LevelMatters(FHR1) == 0 || raw2hif_Missed(FHR1) == 0;
}

int TZlibPrecompressor::ReflateLevelSearch(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                                           TSyncMemoryStream& MemInput2, TMemoryStream& Temp,
                                           const TEncodeSI& StreamInfo) {
  search_info_level_ = 0;
  const uint8_t* m = MemInput1.Memory();
  const uint8_t* original = m + StreamInfo.ActualPosition;
  const uint8_t h = StreamInfo.ActualPosition >= 2
                        ? HeaderLevel(m[StreamInfo.ActualPosition - 2], m[StreamInfo.ActualPosition - 1])
                        : 0;
  int pref = h;
  if (pref == 0) {
    const std::vector<uint8_t> mode = CandidateOrder(StatStore, StreamInfo.ID, 1, Options[1]);
    pref = mode.empty() ? 6 : mode.front();
  }
  if (pref < 1 || pref > 9) pref = 6;

  // Length of the first deflate block: inflate until the first block
  // boundary (or the end of a one-block stream).
  const uint8_t* window = WindowOf(MemInput2, StreamInfo);
  z_stream& z = FZStream2;
  inflateReset(&z);
  if (StreamInfo.Reserved != 0 && inflateSetDictionary(&z, window, StreamInfo.Reserved) != Z_OK) return pref;
  z.next_in = const_cast<Bytef*>(original);
  z.avail_in = StreamInfo.OriginalSize;
  uint32_t n = 0;
  for (;;) {
    z.next_out = scratch2_.data();
    z.avail_out = kPiece;
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END || (r == Z_OK && (z.data_type & 128))) {
      n = static_cast<uint32_t>(z.total_in);
      break;
    }
    if (r != Z_OK) break;
  }
  if (n == 0) return pref;

  EnsureSize(Temp, 2 * int64_t{kPiece});
  // When the first block is the whole stream, each trial is already the
  // final run at its level: the best one's information is kept, so that
  // ProcessReflate does not compute it again.
  const bool whole = n == StreamInfo.OriginalSize;
  const std::vector<int> order = SearchOrder(pref, 1, 9);
  const int first = order.front();
  // A stream of several blocks is described whole at the first level
  // before the search: where the library then shows that the search could
  // not find less, that run is the result and the trials on the first
  // block are not needed. Otherwise it is kept for the case that the
  // search ends at the first level.
  if (!whole) {
    const uint32_t s = RunRaw2hif(first, original, StreamInfo.OriginalSize, StreamInfo.UnpackedSize, Temp, true,
                                  window, StreamInfo.Reserved);
    if (s == 0) return 0;
    search_info_.assign(Temp.Memory(), Temp.Memory() + s);
    search_info_level_ = first;
    if (SearchCannotGain()) return first;
  }
  bool up_closed = first == 9, down_closed = first == 1;
  int best_level = first;
  uint32_t best = 0;
  for (const int level : order) {
    if ((level > first && up_closed) || (level < first && down_closed)) continue;
    const uint32_t s = RunRaw2hif(level, original, n, whole ? StreamInfo.UnpackedSize : 0, Temp, whole, window,
                                  StreamInfo.Reserved);
    if (s == 0) break;
    const bool better = level == first || s < best;
    if (better && whole) {
      search_info_.assign(Temp.Memory(), Temp.Memory() + s);
      search_info_level_ = level;
    }
    if (level == first) {
      best = s;
      if (SearchCannotGain()) break;
      continue;
    }
    if (!better) {
      (level > first ? up_closed : down_closed) = true;
    } else {
      best = s;
      best_level = level;
    }
    if (up_closed && down_closed) break;
  }
  return best_level;
}

void TZlibPrecompressor::ProcessReflate(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                                        TSyncMemoryStream& MemInput2, TMemoryStream& Temp,
                                        TEncodeSI& StreamInfo) {
  if (!Available[1]) return;
  // A stream known not to reproduce stays raw. One known to reproduce must
  // get its restore information anew (it is not kept between runs): until
  // that succeeds it is only a stream whose level is known.
  if (StreamInfo.Status == 2) return;
  if (StreamInfo.Status == 3) StreamInfo.Status = 1;
  try {
    EnsureSize(Temp, 2 * int64_t{kPiece});
    search_info_level_ = 0;
    const int level = StreamInfo.Status == 1 && StreamInfo.Option >= 1 && StreamInfo.Option <= 9
                          ? StreamInfo.Option
                          : ReflateLevelSearch(StatStore, MemInput1, MemInput2, Temp, StreamInfo);
    if (level == 0) return;
    const uint8_t* original = MemInput1.Memory() + StreamInfo.ActualPosition;
    const uint8_t* data = MemInput2.Memory() + StreamInfo.StorePosition;
    uint32_t s;
    if (search_info_level_ == level) {
      s = static_cast<uint32_t>(search_info_.size());
      EnsureSize(Temp, int64_t{s});
      std::memcpy(Temp.Memory(), search_info_.data(), s);
    } else {
      s = RunRaw2hif(level, original, StreamInfo.OriginalSize, StreamInfo.UnpackedSize, Temp, true,
                     WindowOf(MemInput2, StreamInfo), StreamInfo.Reserved);
    }
    if (s == 0) return;
    // Only what hif2raw provably rebuilds from the stored data is kept.
    if (!VerifyHif2raw(level, data, StreamInfo.UnpackedSize, Temp.Memory(), s, original,
                       StreamInfo.OriginalSize))
      return;
    {
      TSyncLock lock(MemInput2);
      const int64_t pos = MemInput2.Position();
      if (pos + int64_t{s} > std::min<int64_t>(MemInput2.Reservation(), UINT32_MAX)) return;
      MemInput2.WriteBuffer(Temp.Memory(), s);
      StreamInfo.InfoPosition = static_cast<uint32_t>(pos);
      StreamInfo.InfoSize = s;
    }
    StreamInfo.Option = static_cast<uint8_t>(level);
    StreamInfo.Status = 3;
  } catch (const std::exception&) {
    // The stream stays raw.
  }
}

// ---------------------------------------------------------------------------
// Restoring

void TZlibPrecompressor::Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
                                 TDecodeSI& StreamInfo) {
  if (uint64_t{StreamInfo.Position} + StreamInfo.Size > static_cast<uint64_t>(MemInput.Size()))
    throw ERestoreError("deflate stream lies outside its block");
  if (StreamInfo.Codec == 0 && ZLibLoaded()) return RestoreZlib(Output, MemInput, Temp, StreamInfo);
  if (StreamInfo.Codec == 1 && FHR2 != nullptr) return RestoreReflate(Output, MemInput, Temp, StreamInfo);
  throw ERestoreError(UnsupportedCodecMessage(CodecNames(), StreamInfo.Codec));
}

void TZlibPrecompressor::RestoreZlib(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
                                     TDecodeSI& StreamInfo) {
  EnsureSize(Temp, kPiece);
  z_stream* z = Deflater(StreamInfo.Option);
  if (z == nullptr) RaiseZCompressionError(ValidZlibOption(StreamInfo.Option) ? Z_MEM_ERROR : Z_STREAM_ERROR);
  uint8_t* stored = MemInput.Memory() + StreamInfo.Position;
  const uint32_t size = StreamInfo.Size;
  uint64_t written = 0, pending = 0;  // in place: bytes moved back, bytes waiting in Temp

  // One deflate call into Temp; with Output the bytes go out at once.
  auto run = [&](int flush) {
    if (Output == nullptr) GrowInSteps(Temp, static_cast<int64_t>(pending) + kPiece);
    const uint64_t at = Output ? 0 : pending;
    z->next_out = Temp.Memory() + at;
    z->avail_out = static_cast<uInt>(std::min<int64_t>(Temp.Size() - static_cast<int64_t>(at), UINT32_MAX));
    const uInt room = z->avail_out;
    const int r = deflate(z, flush);
    if (r < 0) RaiseZCompressionError(r);
    const uint64_t out = room - z->avail_out;
    if (Output) {
      Output->WriteBuffer(Temp.Memory(), static_cast<int64_t>(out));
    } else {
      pending += out;
    }
    return r;
  };
  auto move_back = [&] {
    std::memmove(stored + written, Temp.Memory(), pending);
    written += pending;
    pending = 0;
  };

  uint32_t consumed = 0;
  while (consumed < size) {
    const uint32_t piece = std::min(size - consumed, kPiece);
    z->next_in = stored + consumed;
    z->avail_in = piece;
    do {
      run(Z_NO_FLUSH);
    } while (z->avail_in > 0 || z->avail_out == 0);
    consumed += piece;
    // Bytes deflate has consumed are free to be overwritten.
    if (Output == nullptr && consumed >= written + pending) move_back();
  }
  while (run(Z_FINISH) != Z_STREAM_END) {
  }
  if (Output == nullptr) {
    if (written + pending > size) throw ERestoreError("restored deflate stream does not fit in place");
    move_back();
  }
  StreamInfo.Size = static_cast<uint32_t>(z->total_out);
}

void TZlibPrecompressor::RestoreReflate(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
                                        TDecodeSI& StreamInfo) {
  EnsureSize(Temp, kPiece);
  uint8_t* stored = MemInput.Memory() + StreamInfo.Position;
  const uint32_t size = StreamInfo.Size;
  if (size < 4) throw ERestoreError("damaged reflate stream: no data length");
  uint32_t c;
  std::memcpy(&c, stored, 4);
  if (c > size - 4) throw ERestoreError("damaged reflate stream: data length beyond its end");
  const uint8_t* data = stored + 4;
  const uint8_t* info = data + c;
  const uint32_t info_size = size - 4 - c;

  void* h = FHR2;
  hif2raw_Init(h, StreamInfo.Option);
  uint64_t written = 0, pending = 0, limit = 4;
  uint32_t info_pos = 0, data_pos = 0;
  bool info_ended = false, data_ended = false;
  int idle = 0;
  auto fail = [] { throw EZCompressionError("data error"); };
  for (;;) {
    const uint64_t before = written + pending + info_pos + data_pos;
    const int32_t r = hif2raw_Loop(h);
    if (r < 0) fail();
    if (r == 0 || r == 2 || r > 3) {
      const int32_t got = hif2raw_getoutlen(h);
      const uint64_t k = got > 0 ? static_cast<uint64_t>(got) : 0;
      if (Output) {
        if (k > 0) Output->WriteBuffer(Temp.Memory(), static_cast<int64_t>(k));
        written += k;
        if (r == 0) break;
        hif2raw_addbuf(h, Temp.Memory(), kPiece);
      } else {
        pending += k;
        // Output may only cover stored bytes that have been consumed.
        if (limit - written > pending) {
          std::memmove(stored + written, Temp.Memory(), pending);
          written += pending;
          pending = 0;
        }
        if (r == 0) break;
        GrowInSteps(Temp, static_cast<int64_t>(pending) + kPiece);
        hif2raw_addbuf(h, Temp.Memory() + pending, kPiece);
      }
    } else if (r == 1) {
      if (info_ended) fail();
      const uint32_t piece = std::min(info_size - info_pos, kPiece);
      hif2raw_addbuf(h, const_cast<uint8_t*>(info + info_pos), static_cast<int32_t>(piece));
      info_pos += piece;
      info_ended = piece == 0;
    } else {  // 3
      if (data_ended) fail();
      const uint32_t piece = std::min(c - data_pos, kPiece);
      hif2raw_addbuf(h, const_cast<uint8_t*>(data + data_pos), static_cast<int32_t>(piece));
      data_pos += piece;
      limit += piece;
      data_ended = piece == 0;
    }
    idle = written + pending + info_pos + data_pos == before ? idle + 1 : 0;
    if (idle > 64) fail();
  }
  if (Output == nullptr && pending > 0) {
    if (written + pending > size) throw ERestoreError("restored deflate stream does not fit in place");
    std::memmove(stored + written, Temp.Memory(), pending);
    written += pending;
  }
  if (written > UINT32_MAX) fail();
  StreamInfo.Size = static_cast<uint32_t>(written);
}

}  // namespace zarnu
