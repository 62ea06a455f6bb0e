// The bundled format-scanner plug-in.
//
// LZ4, LZO and Zstandard data carry no signature the built-in precompressors
// could search for; deflate streams that begin with a stored or fixed-code
// block, or that are shorter than 32 bytes, escape the deflate search. This
// plug-in parses the container formats that hold such data and announces
// each stream it finds as a TCandidateSI for the built-in precompressor of
// its codec:
//
//   Zstandard frames (magic 28 B5 2F FD)  -> "zstd"; the sizes come from
//       the frame header, or by walking the blocks and decompressing
//   LZ4 frames (magic 04 22 4D 18)        -> each block of an independent-
//       block frame as "lz4"
//   LZ4 legacy frames (magic 02 21 4C 18) -> each block as "lz4" or "lz4hc"
//   lzop files                            -> each compressed block as
//       "lzo1x", with the method and level of the file header as option
//   gzip members, zip local headers, zlib headers (78 xx with a valid check
//       value: git loose and pack objects, PDF streams, PNG data)
//                                         -> the deflate stream, for "zlib"
//       (or "reflate"), when the deflate search would miss it
//
// Only the codecs named in the method text are announced. The plug-in has
// no codecs of its own and exports only the three required functions, so it
// never produces a stream itself: everything it reports is decompressed and
// verified exactly by the built-in precompressors.
//
// Every instance reads the same configuration, written by Zarnu_Init on the
// main thread before any scan runs; scans keep their state on the stack and
// in per-thread scratch buffers, so concurrent scans do not interfere.
#include <lz4.h>
#include <lzo/lzo1x.h>
#include <xxhash.h>
#include <zarnu/plugin.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A candidate may not claim more decompressed bytes than this; the built-in
// precompressors refuse larger ones anyway.
constexpr uint64_t kMaxNewSize = uint64_t{256} << 20;

// Option values of the built-in precompressors that the lzop header names.
constexpr uint8_t kLZO1X_1 = 21;     // lzo1x_1_compress (lzop -2..-6)
constexpr uint8_t kLZO1X_1_15 = 24;  // lzo1x_1_15_compress (lzop -1)
constexpr uint8_t kLZO999Optimized = 10;  // + level: 999 at that level, then optimize
constexpr uint8_t kLZ4LegacyFast = 129;   // LZ4_compress_default of the whole block

struct TTarget {
  bool on = false;
  uint8_t id = 0;
  uint8_t codec = 0;
};

struct TConfig {
  const ZarnuHost* host = nullptr;
  TTarget deflate;  // "zlib", else "reflate"
  TTarget lz4;      // "lz4"
  TTarget lz4hc;    // "lz4hc"
  TTarget lzo1x;    // "lzo1x"
  TTarget zstd;     // "zstd"
};
TConfig g_config;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The precompressor ID and codec index of `name`: from the program's codec
// table when it has one, else the fixed order of the built-in set.
TTarget Lookup(const ZarnuCodecTable* table, const char* name) {
  TTarget t;
  if (table && table->count > 0) {
    for (uint32_t i = 1; i < table->count && i < 16; ++i)
      for (uint32_t j = 0; j < table->entries[i].count && j < 16; ++j)
        if (Lower(table->entries[i].names[j]) == name) {
          t.id = static_cast<uint8_t>(i);
          t.codec = static_cast<uint8_t>(j);
          return t;
        }
    return t;
  }
  static const struct {
    const char* name;
    uint8_t id, codec;
  } kBuiltin[] = {{"zlib", 1, 0}, {"reflate", 1, 1}, {"lz4", 2, 0},  {"lz4hc", 2, 1},
                  {"lzo1c", 3, 0}, {"lzo1x", 3, 1},  {"lzo2a", 3, 2}, {"zstd", 4, 0}};
  for (const auto& b : kBuiltin)
    if (std::strcmp(b.name, name) == 0) {
      t.id = b.id;
      t.codec = b.codec;
    }
  return t;
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

std::vector<uint8_t>& Scratch(size_t size) {
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer;
}

// One scan of one chunk.
class TScan {
 public:
  TScan(const uint8_t* data, int64_t mem_pos, uint32_t avail, uint32_t total, ZarnuInfoStore* info2)
      : d_(data), mem_pos_(mem_pos), avail_(avail), total_(total), info2_(info2) {}
  ~TScan() {
    if (inflate_ready_) inflateEnd(&z_);
  }
  TScan(const TScan&) = delete;
  TScan& operator=(const TScan&) = delete;

  int Run() {
    // The first bytes of the signatures below; every other byte is passed
    // over at once.
    bool first[256] = {};
    for (int b : {0x28, 0x04, 0x02, 0x89, int{'P'}, 0x1F, 0x78}) first[b] = true;
    uint32_t p = 0;
    while (p < avail_ && status_ == ZARNU_OK) {
      if (!first[d_[p]]) {
        ++p;
        continue;
      }
      const uint32_t next = At(p);
      p = next > p ? next : p + 1;
    }
    // A chunk that is not the input's first may begin in the middle of an
    // LZ4 frame or lzop file whose header lay in an earlier chunk. Blocks
    // found through a header above keep what the header told about them.
    if (mem_pos_ > 0 && status_ == ZARNU_OK) {
      if (g_config.lz4.on || g_config.lz4hc.on) ResyncLz4Frame();
      if (g_config.lzo1x.on) ResyncLzop();
    }
    return status_;
  }

 private:
  // Tries every format that may begin at p; returns where scanning goes on
  // (past what was recognised), or p when nothing was.
  uint32_t At(uint32_t p) {
    const uint32_t left = total_ - p;
    if (left < 4) return p;
    switch (d_[p]) {
      case 0x28:
        if (g_config.zstd.on && Le32(d_ + p) == 0xFD2FB528u) return Zstd(p);
        break;
      case 0x04:
        if ((g_config.lz4.on || g_config.lz4hc.on) && Le32(d_ + p) == 0x184D2204u) return Claim(p, Lz4Frame(p));
        break;
      case 0x02:
        if ((g_config.lz4.on || g_config.lz4hc.on) && Le32(d_ + p) == 0x184C2102u) return Claim(p, Lz4Legacy(p));
        break;
      case 0x89:
        if (g_config.lzo1x.on && left >= 9 && std::memcmp(d_ + p, "\x89LZO\0\r\n\x1a\n", 9) == 0)
          return Claim(p, Lzop(p));
        break;
      case 'P':
        if (g_config.deflate.on && std::memcmp(d_ + p, "PK\3\4", 4) == 0) return Zip(p);
        break;
      case 0x1F:
        if (g_config.deflate.on && d_[p + 1] == 0x8B && d_[p + 2] == 8) return Gzip(p);
        break;
      case 0x78:
        if (g_config.deflate.on && (0x7800u | d_[p + 1]) % 31 == 0 && !(d_[p + 1] & 0x20))
          return Zlib(p);
        break;
    }
    return p;
  }

  // A candidate at chunk offset `pos`; false when the chunk cannot take it.
  bool Announce(const TTarget& t, uint32_t pos, uint64_t old_size, uint64_t new_size, uint8_t option,
                uint8_t status) {
    if (!t.on || pos >= avail_ || old_size == 0 || old_size > total_ - pos) return false;
    if (new_size <= old_size || new_size > kMaxNewSize) return false;
    if (!announced_.insert(pos).second) return false;  // found twice (resync and header)
    TCandidateSI c;
    std::memset(&c, 0, sizeof c);
    c.Position = mem_pos_ + pos;
    c.OldSize = static_cast<uint32_t>(old_size);
    c.NewSize = static_cast<uint32_t>(new_size);
    c.ID = t.id;
    c.Codec = t.codec;
    c.Option = option;
    c.Status = status;
    const int rc = g_config.host->add_record(info2_, &c, sizeof c);
    if (rc != ZARNU_OK) status_ = rc;
    return rc == ZARNU_OK;
  }

  // --- Zstandard -----------------------------------------------------------

  uint32_t Zstd(uint32_t p) {
    const uint8_t* src = d_ + p;
    const size_t left = total_ - p;
    const size_t csize = ZSTD_findFrameCompressedSize(src, left);
    if (ZSTD_isError(csize) || ZSTD_getDictID_fromFrame(src, left) != 0) return p;
    uint64_t usize = ZSTD_getFrameContentSize(src, left);
    if (usize == ZSTD_CONTENTSIZE_ERROR) return p;
    if (usize == ZSTD_CONTENTSIZE_UNKNOWN) usize = ZstdCountOutput(src, csize);
    if (usize != 0) Announce(g_config.zstd, p, csize, usize, 0, ZARNU_STATUS_FOUND);
    return p + static_cast<uint32_t>(csize);
  }

  // The decompressed size of a frame without a content size; 0 when it does
  // not decompress or exceeds the cap.
  static uint64_t ZstdCountOutput(const uint8_t* src, size_t csize) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) return 0;
    std::vector<uint8_t>& buf = Scratch(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{src, csize, 0};
    uint64_t total = 0;
    size_t rc = 1;
    while (rc != 0 && total <= kMaxNewSize) {
      ZSTD_outBuffer out{buf.data(), buf.size(), 0};
      rc = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(rc) || (out.pos == 0 && in.pos == in.size && rc != 0)) {
        total = 0;
        break;
      }
      total += out.pos;
    }
    ZSTD_freeDCtx(dctx);
    return rc == 0 && total <= kMaxNewSize ? total : 0;
  }

  // --- LZ4 ------------------------------------------------------------------

  // The decompressed size of a raw block, or -1.
  static int Lz4BlockSize(const uint8_t* src, uint32_t size, uint32_t max_out) {
    std::vector<uint8_t>& buf = Scratch(max_out);
    return LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(buf.data()),
                               static_cast<int>(size), static_cast<int>(max_out));
  }

  const TTarget& Lz4Target() const { return g_config.lz4.on ? g_config.lz4 : g_config.lz4hc; }

  uint32_t Lz4Frame(uint32_t p) {
    const uint32_t left = total_ - p;
    if (left < 7) return p;
    const uint8_t flg = d_[p + 4], bd = d_[p + 5];
    if ((flg >> 6) != 1 || (flg & 0x02) || (bd & 0x8F) || ((bd >> 4) & 7) < 4) return p;
    const uint32_t desc = 2 + ((flg & 0x08) ? 8 : 0) + ((flg & 0x01) ? 4 : 0);
    if (left < 4 + desc + 1) return p;
    if (((XXH32(d_ + p + 4, desc, 0) >> 8) & 0xFF) != d_[p + 4 + desc]) return p;
    const bool independent = flg & 0x20, block_sum = flg & 0x10, content_sum = flg & 0x04;
    const bool dictionary = flg & 0x01;
    const uint32_t max_block = 1u << (8 + 2 * ((bd >> 4) & 7));
    uint32_t q = p + 4 + desc + 1;
    for (;;) {
      if (total_ - q < 4) return q;
      const uint32_t word = Le32(d_ + q);
      if (word == 0) return q + 4 + (content_sum ? 4 : 0);  // end mark
      const uint32_t size = word & 0x7FFFFFFFu;
      const uint32_t data = q + 4;
      if (size > max_block || size > total_ - data) return q;
      // Linked blocks refer to their predecessors; even the first block of
      // such a frame is compressed differently from a standalone block, so
      // none of them can be rebuilt.
      if (!(word & 0x80000000u) && !dictionary && independent && data < avail_) {
        const int r = Lz4BlockSize(d_ + data, size, max_block);
        if (r > 0) Announce(Lz4Target(), data, size, static_cast<uint32_t>(r), 0, ZARNU_STATUS_FOUND);
      }
      q = data + size + (block_sum ? 4 : 0);
      if (q >= avail_ || q > total_) return std::min(q, total_);
    }
  }

  uint32_t Lz4Legacy(uint32_t p) {
    constexpr uint32_t kLegacyBlock = 8u << 20;
    uint32_t q = p + 4;
    while (total_ - q >= 4 && q < avail_) {
      const uint32_t size = Le32(d_ + q);
      if (size == 0x184C2102u) {  // a further legacy frame follows
        q += 4;
        continue;
      }
      const uint32_t data = q + 4;
      if (size == 0 || size > static_cast<uint32_t>(LZ4_compressBound(kLegacyBlock)) ||
          size > total_ - data)
        break;
      const int r = Lz4BlockSize(d_ + data, size, kLegacyBlock);
      if (r <= 0) break;
      AnnounceLegacyBlock(data, size, static_cast<uint32_t>(r));
      q = data + size;
    }
    return q;
  }

  // Legacy blocks hold up to 8 MiB and were made by the fast compressor
  // (levels below 3) or by the HC one: a trial with the fast compressor,
  // which costs little next to verification, tells which codec to name.
  void AnnounceLegacyBlock(uint32_t data, uint32_t size, uint32_t usize) {
    const TConfig& c = g_config;
    if (c.lz4.on) {
      // The block's decompressed bytes are still in the scratch buffer.
      const std::vector<uint8_t>& buf = Scratch(0);
      const int bound = LZ4_compressBound(static_cast<int>(usize));
      thread_local std::vector<uint8_t> packed;
      if (packed.size() < static_cast<size_t>(bound)) packed.resize(static_cast<size_t>(bound));
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(buf.data()),
                                         reinterpret_cast<char*>(packed.data()),
                                         static_cast<int>(usize), bound);
      if (n == static_cast<int>(size) && std::memcmp(packed.data(), d_ + data, size) == 0) {
        Announce(c.lz4, data, size, usize, kLZ4LegacyFast, ZARNU_STATUS_OPTION_KNOWN);
        return;
      }
    }
    Announce(c.lz4hc.on ? c.lz4hc : c.lz4, data, size, usize, 0, ZARNU_STATUS_FOUND);
  }

  // --- lzop -----------------------------------------------------------------

  uint32_t Lzop(uint32_t p) {
    // The header, from the version field on; every step checks that the
    // bytes it reads are there.
    const uint64_t start = uint64_t{p} + 9;
    uint64_t i = start;
    auto have = [&](uint64_t n) { return i <= total_ && n <= total_ - i; };
    if (!have(4)) return p;
    const uint16_t version = Be16(d_ + i);
    i += 4;                             // version, library version
    if (version >= 0x0940) i += 2;      // version needed to extract
    if (!have(2)) return p;
    const uint8_t method = d_[i++];
    const uint8_t level = version >= 0x0940 ? d_[i++] : 0;
    if (!have(4)) return p;
    const uint32_t flags = Be32(d_ + i);
    i += 4;
    if (flags & 0x800) i += 4;                 // filter
    i += 4 + 4 + (version >= 0x0940 ? 4 : 0);  // mode, mtime
    if (!have(1)) return p;
    i += 1 + d_[i];  // name
    if (!have(4)) return p;
    const uint32_t header_len = static_cast<uint32_t>(i - start);
    const uint32_t want = (flags & 0x1000) ? static_cast<uint32_t>(crc32(0, d_ + start, header_len))
                                           : static_cast<uint32_t>(adler32(1, d_ + start, header_len));
    if (Be32(d_ + i) != want) return p;
    i += 4;
    if (flags & 0x40) {  // extra field: length, data, checksum
      if (!have(4)) return p;
      i += 4 + uint64_t{Be32(d_ + i)} + 4;
      if (!have(0)) return p;
    }

    TTarget target = g_config.lzo1x;
    uint8_t option = 0, status = ZARNU_STATUS_FOUND;
    if (method == 1) {
      option = kLZO1X_1, status = ZARNU_STATUS_OPTION_KNOWN;
    } else if (method == 2) {
      option = kLZO1X_1_15, status = ZARNU_STATUS_OPTION_KNOWN;
    } else if (method == 3) {
      if (level >= 1 && level <= 9) option = kLZO999Optimized + level, status = ZARNU_STATUS_OPTION_KNOWN;
    } else {
      target.on = false;  // not an LZO1X method
    }

    uint32_t q = static_cast<uint32_t>(i);
    while (total_ - q >= 4) {
      const uint32_t dst_len = Be32(d_ + q);
      if (dst_len == 0) return q + 4;
      if (total_ - q < 8 || dst_len > (64u << 20)) return q;
      const uint32_t src_len = Be32(d_ + q + 4);
      if (src_len == 0 || src_len > dst_len) return q;
      uint32_t data = q + 8;
      data += ((flags & 0x001) ? 4 : 0) + ((flags & 0x100) ? 4 : 0);
      if (src_len < dst_len) data += ((flags & 0x002) ? 4 : 0) + ((flags & 0x200) ? 4 : 0);
      if (data > total_ || src_len > total_ - data) return q;
      if (data >= avail_) return q;
      if (src_len < dst_len) Announce(target, data, src_len, dst_len, option, status);
      q = data + src_len;
    }
    return q;
  }

  // --- deflate containers -----------------------------------------------------

  // Measures the raw deflate stream at `pos` and announces it when the
  // deflate precompressor's own search would not find it: its first block is
  // stored or uses fixed codes, or the whole stream is shorter than 32
  // bytes. Returns the end of the stream (or pos when there is none, or it
  // was not measured).
  uint32_t Deflate(uint32_t pos) {
    if (pos >= avail_ || pos >= total_ || budget_ <= 0) return pos;
    const bool dynamic = ((d_[pos] >> 1) & 3) == 2;
    // One inflate state per scan, reset for every trial.
    if (!inflate_ready_) {
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit2(&z_, -15) != Z_OK) return pos;
      inflate_ready_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
      return pos;
    }
    z_stream& z = z_;
    std::vector<uint8_t>& buf = Scratch(64 * 1024);
    z.next_in = const_cast<Bytef*>(d_ + pos);
    // A dynamic stream of 32 bytes or more is the deflate search's: feed
    // only 32 bytes to see whether the stream ends before them.
    const uint32_t left = total_ - pos;
    z.avail_in = dynamic ? std::min<uint32_t>(left, 32) : left;
    int rc = Z_OK;
    uint64_t produced = 0;
    while (rc == Z_OK && produced <= kMaxNewSize) {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      produced += buf.size() - z.avail_out;
      if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input exhausted
    }
    const uint64_t consumed = z.total_in;
    if (rc != Z_STREAM_END) {
      Spend(consumed + produced);
      return pos;
    }
    Announce(g_config.deflate, pos, consumed, produced, 0, ZARNU_STATUS_FOUND);
    return pos + static_cast<uint32_t>(consumed);
  }

  uint32_t Zlib(uint32_t p) {
    const uint32_t end = Deflate(p + 2);
    return end > p + 2 ? end + 4 : p;  // the Adler-32 trailer follows
  }

  uint32_t Gzip(uint32_t p) {
    const uint32_t left = total_ - p;
    if (left < 10) return p;
    const uint8_t flags = d_[p + 3];
    if (flags & 0xE0) return p;
    uint32_t q = p + 10;
    if (flags & 0x04) {  // extra field
      if (total_ - q < 2) return p;
      q += 2 + Le16(d_ + q);
    }
    for (uint8_t bit : {0x08, 0x10}) {  // name, comment: zero-terminated
      if (!(flags & bit)) continue;
      while (q < total_ && d_[q] != 0) ++q;
      ++q;
    }
    if (flags & 0x02) q += 2;  // header CRC
    if (q >= total_) return p;
    const uint32_t end = Deflate(q);
    return end > q ? end + 8 : p;  // CRC-32 and size follow
  }

  uint32_t Zip(uint32_t p) {
    if (total_ - p < 30) return p;
    const uint16_t flags = Le16(d_ + p + 6), method = Le16(d_ + p + 8);
    const uint32_t q = p + 30 + Le16(d_ + p + 26) + Le16(d_ + p + 28);
    if (q >= total_) return p;
    if (method != 8 || (flags & 1)) return q;  // stored or encrypted: look inside
    const uint32_t end = Deflate(q);
    return end > q ? end : q;
  }

  // --- streams continued from an earlier chunk ------------------------------
  //
  // Without the header, a run of blocks is recognised by its block headers:
  // a chain of sizes each pointing to the next header, and a first block
  // that decompresses to a full block. The header that follows the block
  // that crosses into this chunk lies within one largest block of its start.

  // Marks [p, end) as parsed from a header: resynchronisation leaves the
  // blocks there alone, whatever the header said about them.
  uint32_t Claim(uint32_t p, uint32_t end) {
    if (end > p) claimed_.emplace_back(p, end);
    return end;
  }
  bool Claimed(uint32_t q) const {
    for (const auto& [start, end] : claimed_)
      if (q >= start && q < end) return true;
    return false;
  }

  // Bytes that the trials of a frame's tail, when no chain of block headers
  // shows, may decompress in one chunk: enough for the real blocks and a
  // few others.
  static constexpr int64_t kTailBudget = int64_t{32} << 20;

  // Block layout of a resynchronised LZ4 frame: bytes after each block.
  bool Lz4Chain(uint32_t q, uint32_t sum_size) const {
    uint64_t pos = q;
    for (int links = 0; links < 4; ++links) {
      if (pos + 4 > total_) return false;
      const uint32_t word = Le32(d_ + pos);
      if (word == 0) return links >= 2;  // end mark after at least two blocks
      const uint32_t size = word & 0x7FFFFFFFu;
      if (size == 0 || size > (4u << 20)) return false;
      pos += 4 + uint64_t{size} + sum_size;
    }
    return true;
  }

  void ResyncLz4Frame() {
    const uint32_t limit = std::min<uint32_t>(avail_, (4u << 20) + 12);
    for (uint32_t q = 0; q + 4 <= limit; ++q) {
      const uint32_t word = Le32(d_ + q);
      if (word & 0x80000000u || word == 0 || word > (4u << 20) || Claimed(q)) continue;
      for (uint32_t sum_size : {0u, 4u}) {
        if (!Lz4Chain(q, sum_size)) continue;
        // A block before the last holds a full block: 64 KiB to 4 MiB.
        if (budget_ <= 0) return;
        const int r = Lz4BlockSize(d_ + q + 4, word, 4u << 20);
        if (r <= 0 || (r & (r - 1)) != 0 || r < (64 << 10)) {
          Spend(word + (r > 0 ? r : 0));
          continue;
        }
        Lz4Blocks(q, sum_size, static_cast<uint32_t>(r));
        return;
      }
    }
    // No chain of two blocks: the chunk may hold only the frame's last
    // block, which the end mark follows. That signature is weak (zeros
    // after a small number, common in binaries), so the block must
    // decompress exactly to at least 64 KiB, from at least 256 bytes (the
    // least that can), which garbage does not; a shorter last block stays
    // as it is. The trials have a budget of their own, enough for the real
    // block and a few others, so that they cannot use up the scan's.
    int64_t left = kTailBudget;
    for (uint32_t q = 0; q + 4 <= limit && left > 0; ++q) {
      const uint32_t word = Le32(d_ + q);
      if (word & 0x80000000u || word < 256 || word > (4u << 20) || Claimed(q)) continue;
      for (uint32_t sum_size : {0u, 4u}) {
        const uint64_t end = uint64_t{q} + 4 + word + sum_size;
        if (end + 4 > total_ || Le32(d_ + end) != 0) continue;
        const int r = Lz4BlockSize(d_ + q + 4, word, 4u << 20);
        if (r >= (64 << 10)) {
          Announce(Lz4Target(), q + 4, word, static_cast<uint32_t>(r), 0, ZARNU_STATUS_FOUND);
          return;
        }
        left -= word + (r > 0 ? r : 0);
      }
    }
  }

  // Announces the independent blocks from the header at q on.
  void Lz4Blocks(uint32_t q, uint32_t sum_size, uint32_t max_block) {
    while (total_ - q >= 4 && q < avail_) {
      const uint32_t word = Le32(d_ + q);
      if (word == 0) return;
      const uint32_t size = word & 0x7FFFFFFFu;
      const uint32_t data = q + 4;
      if (size > max_block || size > total_ - data) return;
      if (!(word & 0x80000000u)) {
        const int r = Lz4BlockSize(d_ + data, size, max_block);
        if (r <= 0) return;
        Announce(Lz4Target(), data, size, static_cast<uint32_t>(r), 0, ZARNU_STATUS_FOUND);
      }
      if (uint64_t{data} + size + sum_size > total_) return;
      q = data + size + sum_size;
    }
  }

  // lzop blocks hold 256 KiB but the last. `d_sum` and `c_sum` are the
  // checksum bytes after the sizes of every block and after those of a
  // compressed block.
  static constexpr uint32_t kLzopBlock = 256u << 10;

  bool LzopChain(uint32_t q, uint32_t d_sum, uint32_t c_sum) const {
    uint64_t pos = q;
    for (int links = 0; links < 3; ++links) {
      if (pos + 8 > total_) return false;
      const uint32_t dst = Be32(d_ + pos), src = Be32(d_ + pos + 4);
      if (dst == 0) return links >= 2;
      if (links < 2 && dst != kLzopBlock) return false;
      if (src == 0 || src > dst) return false;
      pos += 8 + d_sum + (src < dst ? c_sum : 0) + src;
    }
    return true;
  }

  void ResyncLzop() {
    const uint32_t limit = std::min<uint32_t>(avail_, kLzopBlock + 64);
    for (uint32_t q = 0; q + 8 <= limit; ++q) {
      if (Be32(d_ + q) != kLzopBlock || Claimed(q)) continue;
      for (uint32_t d_sum : {4u, 0u, 8u})
        for (uint32_t c_sum : {4u, 0u, 8u}) {
          if (!LzopChain(q, d_sum, c_sum)) continue;
          // The method is in the header, which this chunk does not hold.
          while (total_ - q >= 8 && q < avail_) {
            const uint32_t dst = Be32(d_ + q), src = Be32(d_ + q + 4);
            if (dst == 0 || dst > kLzopBlock || src == 0 || src > dst) return;
            const uint64_t data = uint64_t{q} + 8 + d_sum + (src < dst ? c_sum : 0);
            if (data + src > total_) return;
            if (src < dst)
              Announce(g_config.lzo1x, static_cast<uint32_t>(data), src, dst, 0, ZARNU_STATUS_FOUND);
            q = static_cast<uint32_t>(data + src);
          }
          return;
        }
    }
    LzopTail(limit);
  }

  // No chain of two full blocks: the chunk may hold only the file's last
  // block, or a full block and the last, which the end mark follows. Small
  // sizes before zeros are common in binaries, so every compressed block of
  // such a tail must decompress to exactly its size, and the tail to at
  // least 64 KiB; the trials have a budget of their own, as for LZ4 frames.
  // Block headers are looked for below limit, as by the chain search.
  void LzopTail(uint32_t limit) {
    int64_t left = kTailBudget;
    struct TBlock {
      uint64_t data;
      uint32_t src, dst;
    };
    for (uint32_t q = 0; q + 8 <= limit && left > 0; ++q) {
      const uint32_t dst = Be32(d_ + q), src = Be32(d_ + q + 4);
      if (dst == 0 || dst > kLzopBlock || src == 0 || src > dst || Claimed(q)) continue;
      // A last block alone must make the 64 KiB, from at least 256 bytes.
      if (dst < kLzopBlock && (dst < (64u << 10) || src < 256)) continue;
      for (uint32_t d_sum : {4u, 0u, 8u})
        for (uint32_t c_sum : {4u, 0u, 8u}) {
          // The blocks up to the end mark: a full one may come first.
          TBlock blocks[2];
          int n = 0;
          uint64_t pos = q;
          bool ended = false;
          for (; pos + 4 <= total_; ++n) {
            const uint32_t b_dst = Be32(d_ + pos);
            if (b_dst == 0) {
              ended = n > 0;
              break;
            }
            if (n == 2 || (n == 1 && blocks[0].dst != kLzopBlock) || pos + 8 > total_) break;
            const uint32_t b_src = Be32(d_ + pos + 4);
            if (b_dst > kLzopBlock || b_src == 0 || b_src > b_dst) break;
            const uint64_t data = pos + 8 + d_sum + (b_src < b_dst ? c_sum : 0);
            if (data + b_src > total_) break;
            blocks[n] = {data, b_src, b_dst};
            pos = data + b_src;
          }
          if (!ended) continue;
          // Stored blocks prove nothing: at least one must decompress.
          bool exact = true;
          int compressed = 0;
          for (int i = 0; i < n && exact; ++i) {
            if (blocks[i].src == blocks[i].dst) continue;
            ++compressed;
            lzo_uint got = blocks[i].dst;
            exact = lzo1x_decompress_safe(d_ + blocks[i].data, blocks[i].src, Scratch(kLzopBlock).data(), &got,
                                          nullptr) == LZO_E_OK &&
                    got == blocks[i].dst;
            // A failed trial reports how far it wrote.
            left -= blocks[i].src + std::min<int64_t>(got, blocks[i].dst);
          }
          if (!exact || compressed == 0) continue;
          for (int i = 0; i < n; ++i)
            if (blocks[i].src < blocks[i].dst && blocks[i].data < avail_)
              Announce(g_config.lzo1x, static_cast<uint32_t>(blocks[i].data), blocks[i].src, blocks[i].dst, 0,
                       ZARNU_STATUS_FOUND);
          return;
        }
    }
  }

  const uint8_t* d_;
  int64_t mem_pos_;
  uint32_t avail_, total_;
  ZarnuInfoStore* info2_;
  int status_ = ZARNU_OK;
  std::set<uint32_t> announced_;
  z_stream z_;
  bool inflate_ready_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> claimed_;
  // Bytes that trials which found nothing may still read and write: a
  // crafted chunk full of near-streams costs a bounded multiple of its size,
  // never time quadratic in it.
  int64_t budget_ = 4 * int64_t{total_} + (int64_t{64} << 20);
  void Spend(uint64_t bytes) { budget_ -= static_cast<int64_t>(bytes); }
};

}  // namespace

extern "C" {

ZARNU_PLUGIN_EXPORT int Zarnu_Init(const ZarnuHost* host, uint32_t abi_version, const char* methods,
                                   const ZarnuCodecTable* codec_table) {
  if (!host || !ZARNU_ABI_COMPATIBLE(abi_version, ZARNU_PLUGIN_ABI_VERSION) ||
      host->size < sizeof(ZarnuHost))
    return ZARNU_E_VERSION;
  try {
    TConfig c;
    c.host = host;
    std::vector<std::string> asked;
    std::string item;
    for (const char* s = methods ? methods : "";; ++s) {
      if (*s == ',' || *s == 0) {
        asked.push_back(Lower(item));
        item.clear();
        if (*s == 0) break;
      } else if (!std::isspace(static_cast<unsigned char>(*s))) {
        item += *s;
      }
    }
    auto target = [&](const char* name) {
      TTarget t = Lookup(codec_table, name);
      t.on = t.id != 0 && std::find(asked.begin(), asked.end(), name) != asked.end();
      return t;
    };
    c.deflate = target("zlib");
    if (!c.deflate.on) c.deflate = target("reflate");
    c.lz4 = target("lz4");
    c.lz4hc = target("lz4hc");
    c.lzo1x = target("lzo1x");
    // The lzop resynchronisation tries blocks with the library's decompressor.
    if (c.lzo1x.on && lzo_init() != LZO_E_OK) c.lzo1x.on = false;
    c.zstd = target("zstd");
    g_config = c;
    return ZARNU_OK;
  } catch (...) {
    return ZARNU_E_MEMORY;
  }
}

ZARNU_PLUGIN_EXPORT int Zarnu_Codecs(ZarnuCodecList*) { return ZARNU_OK; }

ZARNU_PLUGIN_EXPORT int Zarnu_Scan1(uint8_t, ZarnuStream* mem_input, int64_t mem_pos,
                                    uint32_t avail_size, uint32_t total_size, ZarnuStream*,
                                    ZarnuStream*, ZarnuInfoStore*, ZarnuInfoStore* info2) {
  if (!g_config.host) return ZARNU_E_FAILED;
  const TConfig& c = g_config;
  // Without a wanted codec there is nothing to announce: no need to read.
  if (!c.deflate.on && !c.lz4.on && !c.lz4hc.on && !c.lzo1x.on && !c.zstd.on) return ZARNU_OK;
  const uint8_t* data = g_config.host->memory(mem_input);
  const int64_t size = g_config.host->stream_size(mem_input);
  if (size <= 0) return ZARNU_OK;
  if (!data) return ZARNU_E_ARGUMENT;
  total_size = static_cast<uint32_t>(std::min<int64_t>(total_size, size));
  avail_size = std::min(avail_size, total_size);
  try {
    return TScan(data, mem_pos, avail_size, total_size, info2).Run();
  } catch (...) {
    return ZARNU_E_MEMORY;
  }
}

}  // extern "C"
