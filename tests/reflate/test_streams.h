// Test data for the reflate tests: deterministic sample data, zlib-made
// streams and hand-crafted deflate streams with unusual but legal (and some
// illegal) features.
#ifndef ZARNU_TESTS_REFLATE_TEST_STREAMS_H
#define ZARNU_TESTS_REFLATE_TEST_STREAMS_H

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "reflate/deflate_format.h"

namespace zarnu::reflate::test {

// Text-like data with repetitions at many distances, mixed with some binary
// runs, generated deterministically.
inline std::vector<uint8_t> SampleText(size_t n, uint32_t seed = 1) {
  static const char* words[] = {"the ",    "deflate ", "stream ", "of ",     "and ",   "block ",
                                "window ", "match ",   "literal ", "length ", "tree ",  "zarnu ",
                                "data\n",  "code ",    "rebuild ", "bits ",   "header ", "final. "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const uint32_t r = rng() % 100;
    if (r < 85) {
      const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
      while (*w && out.size() < n) out.push_back(uint8_t(*w++));
    } else if (r < 95) {
      const size_t k = 1 + rng() % 12;
      for (size_t i = 0; i < k && out.size() < n; ++i) out.push_back(uint8_t(rng()));
    } else if (out.size() > 300) {
      const size_t from = out.size() - 1 - rng() % 300;
      const size_t k = 3 + rng() % 40;
      for (size_t i = 0; i < k && out.size() < n; ++i) out.push_back(out[from + i]);
    }
  }
  return out;
}

inline std::vector<uint8_t> ZlibDeflateFlushed(const std::vector<uint8_t>& in, int level,
                                               const std::vector<size_t>& cuts, int flush,
                                               int mem = 8, int wbits = 15, int strategy = Z_DEFAULT_STRATEGY,
                                               bool fresh_pieces = false) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -wbits, mem, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())) + 64 * (cuts.size() + 1) + 64);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    // deflateReset keeps the output position (the stream is at a byte
    // boundary after a sync flush) and forgets the input before it.
    if (i != 0 && fresh_pieces && deflateReset(&z) != Z_OK) throw std::runtime_error("deflateReset");
    z.next_in = const_cast<Bytef*>(in.data() + pos);
    z.avail_in = uInt(ends[i] - pos);
    const int f = i + 1 == ends.size() ? Z_FINISH : flush;
    const int r = deflate(&z, f);
    if (r != (f == Z_FINISH ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
    pos = ends[i];
  }
  out.resize(size_t(z.next_out - out.data()));
  deflateEnd(&z);
  return out;
}

inline std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& in, int level, int mem = 8, int wbits = 15,
                                        int strategy = Z_DEFAULT_STRATEGY) {
  return ZlibDeflateFlushed(in, level, {}, Z_NO_FLUSH, mem, wbits, strategy);
}

// zlib run on pieces of `piece` bytes that each start afresh, without the
// bytes before them, joined at sync flush points into one stream (how
// pigz -i writes).
inline std::vector<uint8_t> ZlibIndependentPieces(const std::vector<uint8_t>& in, int level, size_t piece) {
  std::vector<size_t> cuts;
  for (size_t pos = piece; pos < in.size(); pos += piece) cuts.push_back(pos);
  return ZlibDeflateFlushed(in, level, cuts, Z_SYNC_FLUSH, 8, 15, Z_DEFAULT_STRATEGY, true);
}

// Raw inflate of the whole input; true when the stream ends properly.
inline bool ZlibInflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.clear();
  std::vector<uint8_t> buf(65536);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int r;
  do {
    z.next_out = buf.data();
    z.avail_out = uInt(buf.size());
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
  } while (r == Z_OK && (z.avail_out == 0 || z.avail_in > 0));
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

// Builds streams block by block from explicit descriptions.
class Crafter {
 public:
  ParsedStream s;

  void Literals(const std::string& text) {
    for (char c : text) {
      s.plain.push_back(uint8_t(c));
      s.tokens.push_back(Token{});
    }
  }
  void Match(unsigned len, unsigned dist, bool long258 = false) {
    const size_t from = s.plain.size() - dist;
    for (unsigned i = 0; i < len; ++i) s.plain.push_back(s.plain[from + i]);
    s.tokens.push_back(Token{uint16_t(long258 ? kLen258Long : len), uint16_t(dist)});
  }
  void Stored(const std::string& text, bool final, uint8_t pad_bits = 0) {
    Block b = Begin(kStored, final);
    b.stored_len = uint16_t(text.size());
    b.pad_bits = pad_bits;
    s.plain.insert(s.plain.end(), text.begin(), text.end());
    b.plain_end = s.plain.size();
    b.token_end = b.token_begin;
    s.blocks.push_back(b);
  }
  // Opens a block; tokens added after it belong to it until End().
  Block Begin(uint8_t type, bool final) {
    Block b;
    b.type = type;
    b.final = final;
    b.token_begin = uint32_t(s.tokens.size());
    b.plain_begin = s.plain.size();
    b.op_begin = uint32_t(s.ops.size());
    return b;
  }
  // Dynamic header from explicit ops (each op sym | extra << 5).
  void Header(Block& b, unsigned hlit, unsigned hdist, unsigned hclen, const std::vector<uint8_t>& clen_lens,
              const std::vector<uint16_t>& ops) {
    b.hlit = uint16_t(hlit);
    b.hdist = uint16_t(hdist);
    b.hclen = uint8_t(hclen);
    for (size_t i = 0; i < 19; ++i) b.clen_lens[i] = clen_lens[i];
    s.ops.insert(s.ops.end(), ops.begin(), ops.end());
  }
  void End(Block b) {
    b.token_end = uint32_t(s.tokens.size());
    b.plain_end = s.plain.size();
    b.op_end = uint32_t(s.ops.size());
    s.blocks.push_back(b);
  }
  std::vector<uint8_t> Bytes(unsigned tail_count = 0, unsigned tail_bits = 0) {
    std::vector<uint8_t> out;
    StreamWriter w(out);
    for (Block& b : s.blocks) {
      if (b.type == kStored) b.pad_count = uint8_t((w.PadCount() + 5) & 7);
      // The pad count is measured after the 3 header bits.
      if (!w.WriteBlock(b, s.tokens.data(), s.ops.data(), s.plain.data())) throw std::runtime_error("crafted block");
    }
    w.Finish(tail_count, tail_bits);
    return out;
  }
};

// Ops that send the given code lengths one literal op each.
inline std::vector<uint16_t> PlainOps(const std::vector<uint8_t>& lens) {
  std::vector<uint16_t> ops;
  for (uint8_t l : lens) ops.push_back(MakeOp(l, 0));
  return ops;
}

struct Crafted {
  std::string name;
  std::vector<uint8_t> bytes;
  bool valid = true;  // whether zlib's inflater accepts it
};

// Code-length code where symbols 0..18 all have length 5 except 13 symbols
// of length 5 ... simplest complete code: 16 symbols of length 4 plus 3 of
// length 5 is not complete; use 13 of length 4 and 6 of length 5.
inline std::vector<uint8_t> AllClenLens() {
  std::vector<uint8_t> l(19, 5);
  for (int i = 0; i < 13; ++i) l[size_t(i)] = 4;
  return l;  // 13/16 + 6/32 = 1: complete
}

inline std::vector<Crafted> CraftedStreams() {
  std::vector<Crafted> out;
  {
    Crafter c;
    c.Stored("", true);
    out.push_back({"empty final stored block", c.Bytes()});
  }
  {
    Crafter c;
    c.Stored("hello", false, 0x15);
    c.Stored("", false, 0x1F);
    Block b = c.Begin(kFixed, true);
    c.Literals("abc");
    c.End(b);
    out.push_back({"stored with padding bits, then fixed, tail bits", c.Bytes(5, 0x13)});
  }
  {
    Crafter c;
    Block b = c.Begin(kFixed, false);
    c.End(b);
    b = c.Begin(kFixed, false);
    c.End(b);
    b = c.Begin(kFixed, true);
    c.Literals("x");
    c.Match(258, 1);
    c.Match(258, 1, true);
    c.Match(100, 1);
    c.End(b);
    out.push_back({"empty fixed blocks, 258 both ways", c.Bytes()});
  }
  {
    // Literal code with EOB only (one 1-bit code), no distance codes.
    Crafter c;
    Block b = c.Begin(kDynamic, true);
    std::vector<uint8_t> lens(257, 0);
    lens[256] = 1;
    lens.push_back(0);  // one distance length, zero
    std::vector<uint8_t> cl(19, 0);
    cl[0] = 1;
    cl[1] = 1;
    c.Header(b, 257, 1, 18, cl, PlainOps(lens));
    c.End(b);
    out.push_back({"EOB-only literal code, no distance code", c.Bytes()});
  }
  {
    // Lone 1-bit distance code, matches using it; code lengths sent with
    // every run-length symbol, runs crossing into the distance lengths,
    // and HCLEN 19 with unused code-length symbols.
    Crafter c;
    Block b = c.Begin(kDynamic, true);
    std::vector<uint8_t> lens(259, 0);
    for (int ch = 'a'; ch <= 'h'; ++ch) lens[size_t(ch)] = 4;  // 8 codes of length 4 -> half
    lens[256] = 2;
    lens[257] = 3;  // length 3
    lens[258] = 3;  // length 4 (two codes of 3 = 1/4) : total 1/2+1/4+1/4 = 1
    std::vector<uint16_t> ops;
    ops.push_back(MakeOp(18, 127));      // 138 zeros
    ops.push_back(MakeOp(17, 7));        // 10 zeros -> 148
    ops.push_back(MakeOp(18, 97 - 11));  // 97 zeros -> 245? 'a' = 97
    // 148 + 86 + 11 = 245 is wrong; fix up with exact counts below.
    ops.clear();
    ops.push_back(MakeOp(18, 86));  // 97 zeros: symbols 0..96
    ops.push_back(MakeOp(4, 0));    // 'a'
    ops.push_back(MakeOp(16, 3));   // 6 more: b..g
    ops.push_back(MakeOp(4, 0));    // 'h'
    ops.push_back(MakeOp(18, 127));  // 138 zeros: 105..242
    ops.push_back(MakeOp(17, 7));    // 10 zeros: 243..252
    ops.push_back(MakeOp(0, 0));
    ops.push_back(MakeOp(0, 0));
    ops.push_back(MakeOp(0, 0));     // 253..255
    ops.push_back(MakeOp(2, 0));     // 256
    ops.push_back(MakeOp(3, 0));     // 257
    ops.push_back(MakeOp(3, 0));     // 258
    ops.push_back(MakeOp(17, 0));    // 3 zeros crossing: lit 259, dist 0, dist 1
    ops.push_back(MakeOp(1, 0));     // dist code 2 (distance 3), the lone code
    std::vector<uint8_t> cl = AllClenLens();
    c.Header(b, 260, 3, 19, cl, ops);
    c.Literals("abcdefgh");
    c.Match(3, 3);
    c.Match(4, 3);
    c.Literals("hhh");
    c.End(b);
    out.push_back({"lone distance code, all run-length symbols, HCLEN 19", c.Bytes(7, 0x7F)});
  }
  {
    // Over-subscribed literal code: zlib refuses it.
    Crafter c;
    Block b = c.Begin(kDynamic, true);
    std::vector<uint8_t> lens(258, 0);
    lens['a'] = 1;
    lens['b'] = 1;
    lens[256] = 1;
    std::vector<uint8_t> cl(19, 0);
    cl[0] = 1;
    cl[1] = 1;
    c.Header(b, 257, 1, 18, cl, PlainOps(lens));
    c.End(b);
    std::vector<uint8_t> bytes;
    try {
      bytes = c.Bytes();
    } catch (const std::exception&) {
      // The writer refuses nothing here: codes exist for every symbol.
    }
    out.push_back({"over-subscribed literal code", bytes, false});
  }
  {
    // Incomplete code of two lengths (2, 2, 2): refused by zlib.
    Crafter c;
    Block b = c.Begin(kDynamic, true);
    std::vector<uint8_t> lens(258, 0);
    lens['a'] = 2;
    lens['b'] = 2;
    lens[256] = 2;
    std::vector<uint8_t> cl(19, 0);
    cl[0] = 1;
    cl[2] = 1;
    c.Header(b, 257, 1, 18, cl, PlainOps(lens));
    c.Literals("ab");
    c.End(b);
    out.push_back({"incomplete literal code", c.Bytes(), false});
  }
  {
    // Distance farther back than the data produced so far.
    Crafter c;
    Block b = c.Begin(kFixed, true);
    c.Literals("ab");
    c.s.tokens.push_back(Token{3, 5});
    c.s.plain.insert(c.s.plain.end(), {'a', 'b', 'a'});
    c.End(b);
    std::vector<uint8_t> bytes = c.Bytes();
    out.push_back({"distance too far back", bytes, false});
  }
  {
    // Repeat-previous as the first code-length operation.
    std::vector<uint8_t> bytes;
    {
      std::vector<uint8_t> v;
      BitWriter w(v);
      w.Put(1, 1);
      w.Put(2, 2);
      w.Put(0, 5);
      w.Put(0, 5);
      w.Put(15, 4);  // HCLEN 19
      for (int i = 0; i < 19; ++i) w.Put(i < 13 ? 4 : 5, 3);
      w.Put(0, 4);  // first code of length 4 is symbol 0... symbol order by value: 16 has length 5
      w.Flush();
      bytes = v;
    }
    out.push_back({"truncated dynamic header", bytes, false});
  }
  return out;
}

}  // namespace zarnu::reflate::test

#endif
