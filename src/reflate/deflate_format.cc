// Deflate parser and writer. The parser mirrors zlib's inflater in what it
// accepts (incomplete codes with a single 1-bit code, empty distance codes,
// length 258 sent as code 284, any padding bits) and records every choice;
// the writer replays those choices.
#include "reflate/deflate_format.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "reflate/bits.h"

namespace zarnu::reflate {

// Turns raw deflate bits into a ParsedStream and turns such a record back into the same bits. For
// reading, ParseDeflate runs a Parser that takes one block at a time: ParseBlock reads the header
// and builds decoding tables, then Tokens fills the plaintext and token arrays. A block that fails
// is rolled back, so the record ends at a block boundary. For writing, WriteDeflate hands the
// blocks in order to StreamWriter, which rebuilds the codes from the recorded lengths. Both sides
// share the base and extra-bit tables, CanonicalCodes and kClenOrder, so a change to one of these
// affects both directions.
const uint8_t kClenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Indexed by symbol minus 257. Symbol 266 gives index 9: base 13 with one extra bit, so lengths 13
// and 14.
const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Index 27 reaches 227 + 31 = 258, the length that index 28 also gives without extra bits. That
// overlap is why a token must remember which form was used.
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The last entry with its 13 extra bits ends at 24577 + 8191 = 32768, which still fits the
// uint16_t of Token::dist.
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

namespace {

struct LenCodeTable {
  uint8_t code[259];
  LenCodeTable() {
    // The bound l < 258 keeps code 27 from claiming length 258, which is entered separately as
    // code 28.
    for (unsigned c = 0; c < 28; ++c)
      for (unsigned l = kLenBase[c]; l < kLenBase[c] + (1u << kLenExtra[c]) && l < 258; ++l) code[l] = uint8_t(c);
    code[258] = 28;
    code[0] = code[1] = code[2] = 0;
  }
};
const LenCodeTable kLenCodes;

// Reverses the low n bits: v = 6 (110) with n = 3 becomes 3 (011). Canonical codes are defined
// from their first bit down, while the stream is read from the low bit up.
unsigned ReverseBits(unsigned v, unsigned n) {
  unsigned r = 0;
  for (unsigned i = 0; i < n; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

// Canonical codes (bit-reversed, ready for LSB-first output) for lengths.
void CanonicalCodes(const uint8_t* lens, unsigned n, uint16_t* codes) {
  // Lengths index this array directly, so they must be at most 15. For lengths {2, 1, 3, 3} the
  // first codes are 0 for length 1, 10 for length 2 and 110 for length 3; the four symbols get 10,
  // 0, 110 and 111, stored reversed as 1, 0, 3 and 7.
  unsigned count[16] = {0};
  for (unsigned i = 0; i < n; ++i) count[lens[i]]++;
  // Symbols of length 0 have no code; counting them would shift the first code of length 1 and all
  // longer ones.
  count[0] = 0;
  unsigned next[16] = {0};
  unsigned code = 0;
  for (unsigned b = 1; b < 16; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  for (unsigned i = 0; i < n; ++i) {
    // The increment gives symbols of equal length consecutive codes in symbol order, as the
    // canonical rule requires.
    codes[i] = lens[i] ? uint16_t(ReverseBits(next[lens[i]]++, lens[i])) : 0;
  }
}

// Two-level decoding table. The first level is indexed by the next
// root bits of input (at most kRootBits, so that it stays in the L1
// cache); codes longer than that continue in a second-level table, indexed
// by the following bits up to the longest code length. Entry: symbol |
// length << 9, kSub | offset for a second-level table, 0 for a bit pattern
// that is not a code.
struct DecodeTable {
  static constexpr unsigned kRootBits = 10;
  static constexpr uint32_t kSub = 1u << 31;
  std::vector<uint32_t> entries;
  unsigned bits = 1;       // longest code length (at least 1)
  unsigned root = 1;       // first-level index bits
  void Build(const uint8_t* lens, unsigned n) {
    unsigned maxlen = 0;
    for (unsigned i = 0; i < n; ++i) maxlen = std::max<unsigned>(maxlen, lens[i]);
    // With no codes at all the table still gets two zero entries, so a lookup stays in bounds and
    // reports an invalid code.
    bits = std::max(1u, maxlen);
    root = std::min(bits, kRootBits);
    const size_t root_size = size_t(1) << root;
    // Second-level tables share one size, set by the longest code, so that Decode needs no size
    // per table.
    const size_t sub_size = size_t(1) << (bits - root);
    entries.assign(root_size, 0);
    uint16_t codes[320];
    CanonicalCodes(lens, n, codes);
    for (unsigned s = 0; s < n; ++s) {
      const unsigned len = lens[s];
      if (!len) continue;
      // The length is at least 1 here, so a real entry is never 0, the mark for an invalid
      // pattern. Nine bits for the symbol cover the largest alphabet built here, 288.
      const uint32_t e = uint32_t(s | (len << 9));
      if (len <= root) {
        // A short code must match whatever bits follow it, so its entry is repeated at each step
        // of 1 << len. Code 3 of length 3 in a 16-entry table fills indexes 3 and 11.
        for (size_t k = codes[s]; k < root_size; k += size_t(1) << len) entries[k] = e;
        continue;
      }
      // Since codes are bit-reversed, the low root bits are the ones read first. Long codes that
      // share them share one second-level table.
      const size_t prefix = codes[s] & (root_size - 1);
      if (!(entries[prefix] & kSub)) {
        // The offset is the size before the resize, which is where the new table starts. Access
        // goes by index because the resize may move the array.
        entries[prefix] = kSub | uint32_t(entries.size());
        entries.resize(entries.size() + sub_size, 0);
      }
      const size_t base = entries[prefix] & ~kSub;
      // The same repetition on the bits left after the root: with bits 12 and root 10, an 11-bit
      // code fills two of the four entries.
      for (size_t k = size_t(codes[s]) >> root; k < sub_size; k += size_t(1) << (len - root)) entries[base + k] = e;
    }
  }
  // Returns the symbol, or -1 for an invalid code.
  int Decode(BitReader& br) const {
    const uint32_t v = br.Peek(bits);
    uint32_t e = entries[v & ((1u << root) - 1)];
    if (e & kSub) e = entries[(e & ~kSub) + (v >> root)];
    if (e == 0) return -1;
    // Peek looked at the longest code's width; only the matched code's own length is consumed. An
    // invalid pattern returns earlier and consumes nothing.
    br.Skip(e >> 9);
    return int(e & 511);
  }
};

// Asks for huge pages for a large buffer not yet touched: its first
// writes then fault in 2 MiB at a time instead of 4 KiB.
void HugePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t(1) << 21;
  // Rounds the start up and the end down so that only whole 2 MiB pages inside the buffer are
  // advised. A 6 MiB buffer at address 3 MiB gives the range 4 to 8 MiB.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  // A small buffer may hold no whole huge page, and then e is not above a. The result is ignored
  // because this is only a hint.
  if (e > a) madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// Parses one stream into the caller's ParsedStream. It keeps pointers to the input and window, so
// both must outlive Run. Run owns the block loop and the rollback, ParseBlock the headers and code
// tables, Tokens the symbol loop.
class Parser {
 public:
  // The caller's limit covers the stream's own plaintext, but positions in plain include the
  // window, so the window size is added. The sum is held at UINT64_MAX to keep a huge limit from
  // wrapping to a small one.
  Parser(const uint8_t* data, size_t size, ParsedStream& out, uint64_t limit, const uint8_t* window,
         size_t window_size)
      : br_(data, size),
        data_(data),
        size_(size),
        out_(out),
        limit_(limit > UINT64_MAX - window_size ? UINT64_MAX : limit + window_size),
        window_(window),
        window_size_(window_size) {}

  ParseResult Run() {
    // Drops what out held before. The window must therefore not point into the old out.plain, as
    // it is copied from further down.
    out_ = ParsedStream();
    // Room for a typical expansion up front (only touched pages cost
    // memory), so that growing does not copy the data again and again;
    // capped, as the input may run far past the stream.
    out_.plain.reserve(
        size_t(std::min<uint64_t>({limit_, uint64_t(size_) * 8 + 65536 + 258 + window_size_, uint64_t(1) << 28})));
    out_.tokens.reserve(size_t(std::min<uint64_t>({limit_, uint64_t(size_) * 2, uint64_t(1) << 26})));
    HugePages(out_.plain.data(), out_.plain.capacity());
    HugePages(out_.tokens.data(), out_.tokens.capacity() * sizeof(Token));
    // The window comes first: distances reach back into it as into the
    // stream's own plaintext.
    if (window_size_) {
      out_.plain.assign(window_, window_ + window_size_);
      out_.window = window_size_;
    }
    for (;;) {
      const uint64_t bit0 = br_.BitPos();
      // With bit0, these sizes are the state to return to if the block turns out invalid or cut.
      const size_t tok0 = out_.tokens.size(), ops0 = out_.ops.size(), plain0 = out_.plain.size();
      Block b;
      b.final = br_.Get(1) != 0;
      b.type = uint8_t(br_.Get(2));
      b.token_begin = uint32_t(tok0);
      b.op_begin = uint32_t(ops0);
      b.plain_begin = plain0;
      int r = ParseBlock(b);
      // This exit does no rollback: out may keep data of the unfinished block, and consumed and
      // the tail fields are not set.
      if (r == 2) return ParseResult::kTooLarge;
      // Reads past the end yield zeros, which can look like valid data, so the overrun is tested
      // even after a block that parsed.
      if (r != 0 || br_.Overrun()) {
        // Going back to the block's first bit also makes the end position computed after the loop
        // that of the last whole block.
        br_.SetBitPos(bit0);
        out_.tokens.resize(tok0);
        out_.ops.resize(ops0);
        out_.plain.resize(plain0);
        break;
      }
      b.token_end = uint32_t(out_.tokens.size());
      b.op_end = uint32_t(out_.ops.size());
      b.plain_end = out_.plain.size();
      b.end_bits = uint8_t(br_.BitPos() & 7);
      // Stored blocks do not pass through Tokens, so the tallies may still be those of an earlier
      // block and must not be merged.
      if (b.type != kStored) {
        if (b.token_end - b.token_begin >= ParsedStream::kCountedTokens) {
          b.counts = uint32_t(out_.counts.size());
          out_.counts.push_back(counts_);
        }
        // Merged only once the block is accepted, so a block that was rolled back leaves no trace
        // in the stream's totals.
        out_.max_dist = std::max(out_.max_dist, max_dist_);
        out_.max_dist3 = std::max(out_.max_dist3, max_dist3_);
        out_.min_len = std::min(out_.min_len, min_len_);
      }
      out_.blocks.push_back(b);
      if (b.final) {
        out_.complete = true;
        break;
      }
    }
    if (out_.blocks.empty()) return ParseResult::kEmpty;
    const uint64_t end = br_.BitPos();
    // Rounds up to whole bytes. If the last block ends at bit 83, consumed is 11, tail_count is 88
    // - 83 = 5, and those five bits are kept so the last byte can be rebuilt.
    out_.consumed = (end + 7) / 8;
    out_.tail_count = uint8_t(out_.consumed * 8 - end);
    out_.tail_bits = uint8_t(br_.Peek(out_.tail_count));
    return ParseResult::kOk;
  }

 private:
  // 0 ok, 1 invalid or truncated, 2 too large.
  int ParseBlock(Block& b) {
    if (b.type == kStored) {
      // The outer mask turns 8 into 0 when the header already ends on a byte boundary. At bit 3 of
      // a byte, five padding bits follow.
      b.pad_count = uint8_t((8 - (br_.BitPos() & 7)) & 7);
      b.pad_bits = uint8_t(br_.Get(b.pad_count));
      const uint32_t len = br_.Get(16), nlen = br_.Get(16);
      // The second field must be the one's complement of the first: length 5 needs 0xFFFA.
      if (br_.Overrun() || len != (~nlen & 0xFFFFu)) return 1;
      // Padding plus two 16-bit fields leave the reader on a byte boundary, so the shift loses
      // nothing and the data can be copied as bytes.
      const uint64_t byte = br_.BitPos() >> 3;
      if (byte + len > size_) return 1;
      if (out_.plain.size() + len > limit_) return 2;
      b.stored_len = uint16_t(len);
      out_.plain.insert(out_.plain.end(), data_ + byte, data_ + byte + len);
      br_.Skip(len * 8);
      return 0;
    }
    if (b.type == kFixed) {
      // The fixed codes do not change, so their tables are built at the first fixed block and kept
      // for the later ones.
      if (!fixed_built_) {
        uint8_t l[288], d[32];
        for (int i = 0; i < 144; ++i) l[i] = 8;
        for (int i = 144; i < 256; ++i) l[i] = 9;
        for (int i = 256; i < 280; ++i) l[i] = 7;
        for (int i = 280; i < 288; ++i) l[i] = 8;
        for (int i = 0; i < 32; ++i) d[i] = 5;
        fixed_lit_.Build(l, 288);
        // Distance codes 30 and 31 take part in the 5-bit code, so they decode, and Tokens then
        // rejects them as it does literal/length symbols 286 and 287.
        fixed_dist_.Build(d, 32);
        fixed_built_ = true;
      }
      return Tokens(fixed_lit_, fixed_dist_);
    }
    if (b.type != kDynamic) return 1;
    b.hlit = uint16_t(br_.Get(5) + 257);
    b.hdist = uint16_t(br_.Get(5) + 1);
    b.hclen = uint8_t(br_.Get(4) + 4);
    // The 5-bit fields can express up to 288 and 32 codes, more than the 286 and 30 accepted. The
    // bound also keeps the total at 316, within lens.
    if (b.hlit > 286 || b.hdist > 30) return 1;
    // Lengths beyond hclen are not sent and count as 0. They arrive in kClenOrder, not in symbol
    // order.
    b.clen_lens.fill(0);
    for (unsigned i = 0; i < b.hclen; ++i) b.clen_lens[kClenOrder[i]] = uint8_t(br_.Get(3));
    if (!CodeLengthsValid(b.clen_lens.data(), 19, 0)) return 1;
    clen_.Build(b.clen_lens.data(), 19);
    uint8_t lens[320] = {0};
    const unsigned total = b.hlit + b.hdist;
    unsigned n = 0;
    // Literal/length and distance lengths form one sequence, so a repeat may begin in the first
    // set and end in the second.
    while (n < total) {
      const int sym = clen_.Decode(br_);
      if (sym < 0 || br_.Overrun()) return 1;
      if (sym < 16) {
        lens[n++] = uint8_t(sym);
        // The operation is recorded as well as its result, since one set of lengths can be written
        // with different runs.
        out_.ops.push_back(MakeOp(sym, 0));
        continue;
      }
      unsigned extra, rep;
      uint8_t val = 0;
      if (sym == 16) {
        // Symbol 16 repeats the previous length, so it cannot come first.
        if (n == 0) return 1;
        extra = br_.Get(2);
        rep = 3 + extra;
        val = lens[n - 1];
      } else if (sym == 17) {
        extra = br_.Get(3);
        rep = 3 + extra;
      } else {
        extra = br_.Get(7);
        rep = 11 + extra;
      }
      // Tested before the fill: a run past the declared total is invalid and could otherwise write
      // beyond lens.
      if (n + rep > total) return 1;
      std::fill(lens + n, lens + n + rep, val);
      n += rep;
      out_.ops.push_back(MakeOp(unsigned(sym), extra));
    }
    // Without a code for symbol 256 the block could never end.
    if (lens[256] == 0) return 1;
    if (!CodeLengthsValid(lens, b.hlit, 1) || !CodeLengthsValid(lens + b.hlit, b.hdist, 1)) return 1;
    lit_.Build(lens, b.hlit);
    dist_.Build(lens + b.hlit, b.hdist);
    return Tokens(lit_, dist_);
  }

  // Decodes a block's symbols. Away from the end of the input a token is
  // read from one 64-bit load (its codes and extra bits take at most 48
  // bits); near the end the bit reader reads zeros past the end and tells
  // an overrun. The plaintext and the tokens grow in steps and are cut to
  // their lengths on return. The loop keeps its positions in locals: every
  // byte it stores could otherwise alias the vectors' and the reader's
  // members, which the compiler would then reload on every token.
  int Tokens(const DecodeTable& lit, const DecodeTable& dist) {
    std::vector<uint8_t>& plain = out_.plain;
    std::vector<Token>& tokens = out_.tokens;
    // n and nt are the true lengths, while proom and troom are the current vector sizes, which run
    // ahead of them. Exits go through done, which cuts the vectors back and returns the bit
    // position to br_.
    size_t n = plain.size(), nt = tokens.size();
    uint8_t* pd = plain.data();
    size_t proom = plain.size();
    Token* td = tokens.data();
    size_t troom = tokens.size();
    uint64_t bp = br_.BitPos();
    const auto done = [&](int r) {
      br_.SetBitPos(bp);
      plain.resize(n);
      tokens.resize(nt);
      return r;
    };
    const uint32_t* const le = lit.entries.data();
    const uint32_t* const de = dist.entries.data();
    const unsigned lroot_bits = lit.root, droot_bits = dist.root;
    const uint64_t lroot = (uint64_t(1) << lit.root) - 1, lbits = (uint64_t(1) << lit.bits) - 1;
    const uint64_t droot = (uint64_t(1) << dist.root) - 1, dbits = (uint64_t(1) << dist.bits) - 1;
    const uint8_t* const data = data_;
    const size_t size = size_;
    const uint64_t limit = limit_;
    // The block's tallies (see ParsedStream), kept only if it is whole.
    uint32_t lc[288] = {0}, dc[30] = {0};
    unsigned max_dist = 0, max_dist3 = 0, min_len = 259;
    const auto tallied = [&](int r) {
      // lc has two entries more than counts_.lit, and the copy stops at 286. Nothing is lost, as
      // symbols 286 and 287 are refused before they are counted.
      std::memcpy(counts_.lit, lc, sizeof counts_.lit);
      std::memcpy(counts_.dist, dc, sizeof counts_.dist);
      max_dist_ = max_dist;
      max_dist3_ = max_dist3;
      min_len_ = min_len;
      return done(r);
    };
    for (;;) {
      // Leaves room for the longest match, 258 bytes, at o, so the writes below need no check of
      // their own. The resize may move the data, hence the refreshed pointer.
      if (proom < n + 258) {
        plain.resize(n + 258 + 65536);
        pd = plain.data();
        proom = plain.size();
      }
      if (troom == nt) {
        tokens.resize(nt + 16384);
        td = tokens.data();
        troom = tokens.size();
      }
      uint8_t* const o = pd + n;
      Token t;
      unsigned len = 1, lcode = 0, dcode = 0;
      // With 16 bytes left, the 8-byte load stays inside the input and one token cannot run past
      // its end. A shift of up to 7 bits leaves at least 57, enough for the 48 a token may take.
      if ((bp >> 3) + 16 <= size) {
        uint64_t w;
        std::memcpy(&w, data + (bp >> 3), 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        // Deflate packs bits from the low end of the first byte, so the word must have
        // little-endian order.
        w = __builtin_bswap64(w);
#endif
        w >>= bp & 7;
        uint32_t e = le[w & lroot];
        if (e & DecodeTable::kSub) e = le[(e & ~DecodeTable::kSub) + ((w & lbits) >> lroot_bits)];
        if (e == 0) return done(1);
        unsigned used = e >> 9;
        const unsigned sym = e & 511;
        w >>= used;
        if (sym < 256) {
          bp += used;
          *o = uint8_t(sym);
          ++lc[sym];
          // t still has its default length 0, which marks a literal; its value is the byte just
          // stored in plain.
          td[nt++] = t;
          // Tested after the store, which is in bounds thanks to the room made above. Exactly
          // limit bytes are accepted.
          if (++n > limit) return done(2);
          // A literal that follows is read from the same word (at least
          // 42 of its bits are left, a code takes at most 15), which
          // spares the load on the bit position's chain.
          if (nt < troom) {
            uint32_t e2 = le[w & lroot];
            if (e2 & DecodeTable::kSub) e2 = le[(e2 & ~DecodeTable::kSub) + ((w & lbits) >> lroot_bits)];
            const unsigned sym2 = e2 & 511;
            // Anything but a literal is left unconsumed, and the next round decodes it again with
            // the full checks.
            if (e2 != 0 && sym2 < 256) {
              bp += e2 >> 9;
              o[1] = uint8_t(sym2);
              ++lc[sym2];
              td[nt++] = t;
              if (++n > limit) return done(2);
            }
          }
          continue;
        }
        if (sym == 256) {
          bp += used;
          return tallied(0);
        }
        const unsigned li = sym - 257;
        // Symbols 286 and 287 have no length assigned and would index past kLenBase.
        if (li >= 29) return done(1);
        lcode = li;
        // The mask picks the extra bits that follow the code: for symbol 266 with extra bit 1, 13
        // + 1 = 14.
        len = kLenBase[li] + unsigned(w & ((1u << kLenExtra[li]) - 1));
        w >>= kLenExtra[li];
        used += kLenExtra[li];
        uint32_t f = de[w & droot];
        if (f & DecodeTable::kSub) f = de[(f & ~DecodeTable::kSub) + ((w & dbits) >> droot_bits)];
        if (f == 0) return done(1);
        const unsigned ds = f & 511;
        if (ds >= 30) return done(1);
        w >>= f >> 9;
        used += (f >> 9) + kDistExtra[ds];
        // Distance symbol 10 has base 33 and four extra bits; a value of 5 gives distance 38.
        t.dist = uint16_t(kDistBase[ds] + unsigned(w & ((1u << kDistExtra[ds]) - 1)));
        dcode = ds;
        bp += used;
      } else {
        // The fast path moves only bp, so the reader must be set to it before it is used.
        br_.SetBitPos(bp);
        const int sym = lit.Decode(br_);
        bp = br_.BitPos();
        if (sym < 0) return done(1);
        if (sym < 256) {
          *o = uint8_t(sym);
          ++lc[sym];
          ++n;
          td[nt++] = t;
          // Zeros read past the end can decode as a literal, so the symbol counts only if its bits
          // were really there.
          if (br_.Overrun()) return done(1);
          if (n > limit) return done(2);
          continue;
        }
        if (sym == 256) return br_.Overrun() ? done(1) : tallied(0);
        const unsigned li = unsigned(sym) - 257;
        if (li >= 29) return done(1);
        lcode = li;
        len = kLenBase[li] + br_.Get(kLenExtra[li]);
        const int ds = dist.Decode(br_);
        bp = br_.BitPos();
        if (ds < 0 || ds >= 30) return done(1);
        t.dist = uint16_t(kDistBase[ds] + br_.Get(kDistExtra[ds]));
        dcode = unsigned(ds);
        bp = br_.BitPos();
      }
      const unsigned d = t.dist;
      // n includes the window, so a match may reach back into it but not before its first byte.
      if (d > n) return done(1);
      t.len = uint16_t(len);
      // Code 27 with extra bits 31 also means 258. The special length records this form, so the
      // writer does not choose code 28 instead.
      if (lcode == 27 && len == 258) t.len = kLen258Long;
      ++lc[257 + lcode];
      ++dc[dcode];
      max_dist = std::max(max_dist, d);
      min_len = std::min(min_len, len);
      if (len == 3) max_dist3 = std::max(max_dist3, d);
      // Tested before the copy, so a match that would pass the limit is not written.
      if (n + len > limit) return done(2);
      const uint8_t* const from = o - d;
      // memcpy needs separate ranges, which holds when the distance is at least the length.
      // Otherwise bytes just written are read again: distance 2 and length 5 after "ab" give
      // "ababa".
      if (d >= len) {
        std::memcpy(o, from, len);
      } else {
        for (unsigned i = 0; i < len; ++i) o[i] = from[i];  // overlapping: repeats the last d bytes
      }
      n += len;
      td[nt++] = t;
      // Near the end, a match's codes or extra bits may have been read past the input; such a
      // token ends the block as invalid.
      if (bp > uint64_t(size) * 8) return done(1);
      if (n > limit) return done(2);
    }
  }

  BitReader br_;
  const uint8_t* data_;
  size_t size_;
  ParsedStream& out_;
  uint64_t limit_;  // counts the window too
  const uint8_t* window_;
  size_t window_size_;
  bool fixed_built_ = false;
  // The last three are rebuilt for each dynamic block. The fixed pair is kept apart so that a
  // dynamic block does not overwrite it.
  DecodeTable fixed_lit_, fixed_dist_, clen_, lit_, dist_;
  // The tallies of the block parsed last.
  SymbolCounts counts_;
  unsigned max_dist_ = 0, max_dist3_ = 0, min_len_ = 259;
};

}  // namespace

// kLen258Long is 259, one past the table's last index, so it must be handled before the lookup.
unsigned LenCode(unsigned len) { return len == kLen258Long ? 27u : kLenCodes.code[len]; }

// Counts the unused codes at each length. For lengths {1, 2, 3, 3}, left goes 1, 1, 0 and the code
// is complete. Lengths above 15 are refused first, as they would index past count.
bool CodeLengthsValid(const uint8_t* lens, unsigned n, int kind) {
  unsigned count[16] = {0};
  for (unsigned i = 0; i < n; ++i) {
    if (lens[i] > 15) return false;
    count[lens[i]]++;
  }
  unsigned max = 15;
  while (max > 0 && count[max] == 0) --max;
  // A set without any code is accepted for both kinds.
  if (max == 0) return true;
  int left = 1;
  for (unsigned b = 1; b <= 15; ++b) {
    left <<= 1;
    left -= int(count[b]);
    // More codes of this length than free patterns: some pattern would have two meanings.
    if (left < 0) return false;
  }
  // If the longest length is 1 and a pattern is left over, there is exactly one code, the single
  // incomplete form that kind 1 allows.
  if (left > 0 && (kind == 0 || max != 1)) return false;
  return true;
}

// Applies the same run rules as ParseBlock, but to operations supplied by the caller, so it checks
// the extra values too. lens must have room for total entries and may be partly filled when the
// result is false.
bool ExpandOps(const uint16_t* ops, size_t nops, unsigned total, uint8_t* lens) {
  unsigned n = 0;
  for (size_t i = 0; i < nops; ++i) {
    const unsigned sym = OpSym(ops[i]), extra = OpExtra(ops[i]);
    // Operations left over once the lengths are complete are an error, not ignored.
    if (n >= total) return false;
    if (sym < 16) {
      if (extra) return false;
      lens[n++] = uint8_t(sym);
      continue;
    }
    unsigned rep;
    uint8_t val = 0;
    if (sym == 16) {
      if (n == 0 || extra > 3) return false;
      rep = 3 + extra;
      val = lens[n - 1];
    } else if (sym == 17) {
      if (extra > 7) return false;
      rep = 3 + extra;
    } else if (sym == 18) {
      if (extra > 127) return false;
      rep = 11 + extra;
    } else {
      return false;
    }
    if (n + rep > total) return false;
    std::fill(lens + n, lens + n + rep, val);
    n += rep;
  }
  // Too few operations fail here, since the remaining lengths would be undefined.
  return n == total;
}

ParseResult ParseDeflate(const uint8_t* data, size_t size, ParsedStream& out, uint64_t plain_limit,
                         const uint8_t* window, size_t window_size) {
  Parser p(data, size, out, plain_limit, window, window_size);
  return p.Run();
}

// ---------------------------------------------------------------------------

void StreamWriter::FixedCodes() {
  if (fixed_ready_) return;
  // Thirty distance codes are enough here, though the parser builds 32: with equal lengths the
  // codes are numbered in symbol order, so the last two do not affect the others.
  uint8_t l[288], d[30];
  for (int i = 0; i < 144; ++i) l[i] = 8;
  for (int i = 144; i < 256; ++i) l[i] = 9;
  for (int i = 256; i < 280; ++i) l[i] = 7;
  for (int i = 280; i < 288; ++i) l[i] = 8;
  for (int i = 0; i < 30; ++i) d[i] = 5;
  std::copy(l, l + 288, fixed_lit_len_.begin());
  std::copy(d, d + 30, fixed_dist_len_.begin());
  CanonicalCodes(l, 288, fixed_lit_code_.data());
  CanonicalCodes(d, 30, fixed_dist_code_.data());
  fixed_ready_ = true;
}

// The ranges in b index the whole stream's arrays, so the pointers must be to their starts. Bits
// go out as the block is worked through, so after a false result the output may hold part of a
// block.
bool StreamWriter::WriteBlock(const Block& b, const Token* tokens, const uint16_t* ops, const uint8_t* plain) {
  BitWriter& w = bw_;
  w.Put(b.final ? 1 : 0, 1);
  w.Put(b.type, 2);
  if (b.type == kStored) {
    // The padding depends on where the output stands within a byte. A recorded block can be
    // replayed only at the same bit offset.
    if (b.pad_count != w.PadCount()) return false;
    w.Put(b.pad_bits, b.pad_count);
    w.Put(b.stored_len, 16);
    w.Put(~unsigned(b.stored_len) & 0xFFFF, 16);
    w.Bytes(plain + b.plain_begin, b.stored_len);
    return true;
  }
  const uint8_t* lit_len;
  const uint16_t* lit_code;
  const uint8_t* dist_len;
  const uint16_t* dist_code;
  if (b.type == kFixed) {
    FixedCodes();
    lit_len = fixed_lit_len_.data();
    lit_code = fixed_lit_code_.data();
    dist_len = fixed_dist_len_.data();
    dist_code = fixed_dist_code_.data();
  } else {
    uint8_t lens[320] = {0};
    const unsigned total = b.hlit + b.hdist;
    // Expanding first rejects bad operations before the dynamic header is written, and supplies
    // the lengths from which the block's codes are made.
    if (!ExpandOps(ops + b.op_begin, b.op_end - b.op_begin, total, lens)) return false;
    uint16_t clen_code[19];
    CanonicalCodes(b.clen_lens.data(), 19, clen_code);
    w.Put(b.hlit - 257u, 5);
    w.Put(b.hdist - 1u, 5);
    w.Put(b.hclen - 4u, 4);
    for (unsigned i = 0; i < b.hclen; ++i) w.Put(b.clen_lens[kClenOrder[i]], 3);
    for (uint32_t i = b.op_begin; i < b.op_end; ++i) {
      const unsigned sym = OpSym(ops[i]);
      // Length 0 means the symbol has no code in this block, so the operation cannot be expressed.
      if (!b.clen_lens[sym]) return false;
      w.Put(clen_code[sym], b.clen_lens[sym]);
      if (sym == 16) w.Put(OpExtra(ops[i]), 2);
      if (sym == 17) w.Put(OpExtra(ops[i]), 3);
      if (sym == 18) w.Put(OpExtra(ops[i]), 7);
    }
    // An earlier block may have had more symbols. Its leftover lengths would enter the count in
    // CanonicalCodes and change the codes.
    std::fill(dyn_lit_len_.begin(), dyn_lit_len_.end(), 0);
    std::fill(dyn_dist_len_.begin(), dyn_dist_len_.end(), 0);
    std::copy(lens, lens + b.hlit, dyn_lit_len_.begin());
    std::copy(lens + b.hlit, lens + total, dyn_dist_len_.begin());
    CanonicalCodes(dyn_lit_len_.data(), 288, dyn_lit_code_.data());
    CanonicalCodes(dyn_dist_len_.data(), 30, dyn_dist_code_.data());
    lit_len = dyn_lit_len_.data();
    lit_code = dyn_lit_code_.data();
    dist_len = dyn_dist_len_.data();
    dist_code = dyn_dist_code_.data();
  }
  // Walks the plaintext in step with the tokens: one byte for a literal, Length() for a match. It
  // counts from the start of plain, window included.
  uint64_t pos = b.plain_begin;
  for (uint32_t i = b.token_begin; i < b.token_end; ++i) {
    const Token t = tokens[i];
    if (t.IsLiteral()) {
      const unsigned c = plain[pos];
      if (!lit_len[c]) return false;
      w.Put(lit_code[c], lit_len[c]);
      pos += 1;
      continue;
    }
    // LenCode takes the raw length so that kLen258Long selects code 27; Length() then gives 258,
    // and 258 - 227 restores the extra bits 31.
    const unsigned lc = LenCode(t.len);
    const unsigned len = t.Length();
    const unsigned ll = lit_len[257 + lc];
    if (!ll) return false;
    // Each code with its extra bits in one write: at most 15 + 5 and
    // 15 + 13 bits. A code is cut to its length, as a write of its own
    // would cut it (a crafted tree can give codes that do not fit).
    w.Put((lit_code[257 + lc] & ((1u << ll) - 1)) | (len - kLenBase[lc]) << ll, ll + kLenExtra[lc]);
    // For distance 38, x is 37 and its top bit is bit 5. The next bit is 0, so the code is 10, and
    // 38 - 33 = 5 goes into four extra bits.
    const unsigned dc = DistCode(t.dist);
    const unsigned dl = dist_len[dc];
    if (!dl) return false;
    w.Put((dist_code[dc] & ((1u << dl) - 1)) | (t.dist - kDistBase[dc]) << dl, dl + kDistExtra[dc]);
    pos += len;
  }
  if (!lit_len[256]) return false;
  w.Put(lit_code[256], lit_len[256]);
  // The tokens must cover exactly the block's plaintext range; otherwise the description
  // contradicts itself.
  return pos == b.plain_end;
}

// Call once, after the last block: the recorded tail bits complete the final byte before the
// flush.
void StreamWriter::Finish(unsigned tail_count, unsigned tail_bits) {
  bw_.Put(tail_bits, tail_count);
  bw_.Flush();
}

std::vector<uint8_t> WriteDeflate(const ParsedStream& s) {
  std::vector<uint8_t> out;
  StreamWriter w(out);
  for (const Block& b : s.blocks) {
    // A block that fails discards the bytes written so far, so the caller gets an empty vector and
    // not a partial stream.
    if (!w.WriteBlock(b, s.tokens.data(), s.ops.data(), s.plain.data())) return {};
  }
  w.Finish(s.tail_count, s.tail_bits);
  return out;
}

}  // namespace zarnu::reflate
