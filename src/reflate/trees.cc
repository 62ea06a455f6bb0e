#include "reflate/trees.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zarnu::reflate {

namespace {

constexpr int kHeapSize = 2 * 286 + 1;

struct TreeBuilder {
  uint32_t freq[kHeapSize];
  uint16_t dl[kHeapSize];  // parent while building, then the length
  uint8_t depth[kHeapSize];
  int heap[kHeapSize];
  int heap_len = 0, heap_max = 0;

  bool Smaller(int n, int m) const { return freq[n] < freq[m] || (freq[n] == freq[m] && depth[n] <= depth[m]); }

  void DownHeap(int k) {
    const int v = heap[k];
    int j = k << 1;
    while (j <= heap_len) {
      if (j < heap_len && Smaller(heap[j + 1], heap[j])) ++j;
      if (Smaller(v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
      j <<= 1;
    }
    heap[k] = v;
  }

  int Build(const uint32_t* f, int elems, int max_length, uint8_t* lens) {
    std::memset(depth, 0, sizeof depth);
    heap_len = 0;
    heap_max = kHeapSize;
    int max_code = -1;
    for (int n = 0; n < elems; ++n) {
      freq[n] = f[n];
      dl[n] = 0;
      if (f[n] != 0) {
        heap[++heap_len] = max_code = n;
        depth[n] = 0;
      }
    }
    while (heap_len < 2) {
      const int node = heap[++heap_len] = (max_code < 2 ? ++max_code : 0);
      freq[node] = 1;
      depth[node] = 0;
    }
    for (int n = heap_len / 2; n >= 1; --n) DownHeap(n);
    int node = elems;
    do {
      const int n = heap[1];
      heap[1] = heap[heap_len--];
      DownHeap(1);
      const int m = heap[1];
      heap[--heap_max] = n;
      heap[--heap_max] = m;
      freq[node] = freq[n] + freq[m];
      depth[node] = uint8_t((depth[n] >= depth[m] ? depth[n] : depth[m]) + 1);
      dl[n] = dl[m] = uint16_t(node);
      heap[1] = node++;
      DownHeap(1);
    } while (heap_len >= 2);
    heap[--heap_max] = heap[1];

    // Lengths from the tree, with zlib's overflow repair.
    int bl_count[16] = {0};
    dl[heap[heap_max]] = 0;
    int overflow = 0;
    int h;
    for (h = heap_max + 1; h < kHeapSize; ++h) {
      const int n = heap[h];
      int bits = dl[dl[n]] + 1;
      if (bits > max_length) bits = max_length, ++overflow;
      dl[n] = uint16_t(bits);
      if (n > max_code) continue;
      bl_count[bits]++;
    }
    if (overflow != 0) {
      do {
        int bits = max_length - 1;
        while (bl_count[bits] == 0) --bits;
        bl_count[bits]--;
        bl_count[bits + 1] += 2;
        bl_count[max_length]--;
        overflow -= 2;
      } while (overflow > 0);
      h = kHeapSize;
      for (int bits = max_length; bits != 0; --bits) {
        int n = bl_count[bits];
        while (n != 0) {
          const int m = heap[--h];
          if (m > max_code) continue;
          dl[m] = uint16_t(bits);
          --n;
        }
      }
    }
    // Symbols outside the heap kept length 0 in dl.
    for (int n = 0; n < elems; ++n) lens[n] = uint8_t(dl[n]);
    return max_code;
  }
};

// zlib's scan of one code's lengths into run-length operations.
void ScanTree(const uint8_t* lens, int max_code, std::vector<uint16_t>& ops) {
  int prevlen = -1;
  int nextlen = lens[0];
  int count = 0;
  int max_count = 7, min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  for (int n = 0; n <= max_code; ++n) {
    const int curlen = nextlen;
    nextlen = n + 1 <= max_code ? lens[n + 1] : 0xFFFF;
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      for (int i = 0; i < count; ++i) ops.push_back(MakeOp(unsigned(curlen), 0));
    } else if (curlen != 0) {
      if (curlen != prevlen) {
        ops.push_back(MakeOp(unsigned(curlen), 0));
        --count;
      }
      ops.push_back(MakeOp(16, unsigned(count - 3)));
    } else if (count <= 10) {
      ops.push_back(MakeOp(17, unsigned(count - 3)));
    } else {
      ops.push_back(MakeOp(18, unsigned(count - 11)));
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

// miniz's code lengths, limited to limit bits: the used symbols sorted by
// count (a stable radix sort of 16-bit counts, so ties keep symbol order),
// optimal lengths computed in place over the sorted list, then its repair
// of lengths over the limit (each excess unit of the Kraft sum moves the
// longest code below the limit one level down), and the lengths dealt out
// again in sorted order: the most frequent symbols get the shortest codes.
// The arithmetic is the encoder's 16-bit arithmetic.
void MinizLengths(const uint32_t* count, int n, int limit, uint8_t* lens) {
  struct Sym {
    uint16_t key, index;
  };
  Sym a[288], b[288];
  int used = 0;
  for (int i = 0; i < n; ++i)
    if (count[i] != 0) a[used++] = {uint16_t(count[i]), uint16_t(i)};
  unsigned hist[2][256] = {};
  for (int i = 0; i < used; ++i) {
    ++hist[0][a[i].key & 0xFF];
    ++hist[1][a[i].key >> 8];
  }
  Sym* cur = a;
  Sym* other = b;
  const int passes = unsigned(used) == hist[1][0] ? 1 : 2;
  for (int pass = 0; pass < passes; ++pass) {
    unsigned offset[256], o = 0;
    for (int i = 0; i < 256; ++i) {
      offset[i] = o;
      o += hist[pass][i];
    }
    for (int i = 0; i < used; ++i) other[offset[(cur[i].key >> (8 * pass)) & 0xFF]++] = cur[i];
    std::swap(cur, other);
  }
  Sym* const s = cur;
  if (used == 1) {
    s[0].key = 1;
  } else if (used > 1) {
    s[0].key = uint16_t(s[0].key + s[1].key);
    int root = 0, leaf = 2;
    for (int next = 1; next < used - 1; ++next) {
      if (leaf >= used || s[root].key < s[leaf].key) {
        s[next].key = s[root].key;
        s[root++].key = uint16_t(next);
      } else {
        s[next].key = s[leaf++].key;
      }
      if (leaf >= used || (root < next && s[root].key < s[leaf].key)) {
        s[next].key = uint16_t(s[next].key + s[root].key);
        s[root++].key = uint16_t(next);
      } else {
        s[next].key = uint16_t(s[next].key + s[leaf++].key);
      }
    }
    s[used - 2].key = 0;
    for (int next = used - 3; next >= 0; --next) s[next].key = uint16_t(s[s[next].key].key + 1);
    int avbl = 1, nused = 0, depth = 0, root2 = used - 2, next = used - 1;
    while (avbl > 0) {
      while (root2 >= 0 && s[root2].key == depth) {
        ++nused;
        --root2;
      }
      while (avbl > nused) {
        s[next--].key = uint16_t(depth);
        --avbl;
      }
      avbl = 2 * nused;
      ++depth;
      nused = 0;
    }
  }
  // Depths reach at most used - 1.
  int num[290] = {0};
  for (int i = 0; i < used; ++i) ++num[s[i].key];
  if (used > 1) {
    for (int i = limit + 1; i < 290; ++i) num[limit] += num[i];
    uint32_t total = 0;
    for (int i = 1; i <= limit; ++i) total += uint32_t(num[i]) << (limit - i);
    for (uint32_t k = uint32_t(1) << limit; k < total; ++k) {
      --num[limit];
      for (int i = limit - 1; i >= 1; --i) {
        if (num[i] != 0) {
          --num[i];
          num[i + 1] += 2;
          break;
        }
      }
    }
  }
  std::fill(lens, lens + std::max(n, 0), uint8_t{0});
  int last = used;
  for (int len = 1; len <= limit; ++len) {
    const int first = std::max(last - num[len], 0);
    for (int i = first; i < last; ++i) lens[s[i].index] = uint8_t(len);
    last = first;
  }
}

// miniz's run-length scan over one list of lengths: a length that differs
// from the one before is sent as it is and its repeats counted, up to six
// (code 16, or the length again for fewer than three); zeros are counted up
// to 138 (codes 17 and 18, or zeros for fewer than three).
void MinizScan(const uint8_t* lens, unsigned n, std::vector<uint16_t>& ops) {
  unsigned zeros = 0, repeats = 0, prev = 0xFF;
  const auto flush_repeats = [&] {
    if (repeats == 0) return;
    if (repeats < 3) {
      for (unsigned i = 0; i < repeats; ++i) ops.push_back(MakeOp(prev, 0));
    } else {
      ops.push_back(MakeOp(16, repeats - 3));
    }
    repeats = 0;
  };
  const auto flush_zeros = [&] {
    if (zeros == 0) return;
    if (zeros < 3) {
      for (unsigned i = 0; i < zeros; ++i) ops.push_back(MakeOp(0, 0));
    } else if (zeros <= 10) {
      ops.push_back(MakeOp(17, zeros - 3));
    } else {
      ops.push_back(MakeOp(18, zeros - 11));
    }
    zeros = 0;
  };
  for (unsigned i = 0; i < n; ++i) {
    const unsigned len = lens[i];
    if (len == 0) {
      flush_repeats();
      if (++zeros == 138) flush_zeros();
    } else {
      flush_zeros();
      if (len != prev) {
        flush_repeats();
        ops.push_back(MakeOp(len, 0));
      } else if (++repeats == 6) {
        flush_repeats();
      }
    }
    prev = len;
  }
  if (repeats != 0) {
    flush_repeats();
  } else {
    flush_zeros();
  }
}

// Go's and zopfli's code lengths, limited to limit bits: the used symbols
// sorted by count, then by symbol; with one or two of them, a length of 1
// each; else how many codes of each length an optimal code within the
// limit has, dealt out in sorted order, the most frequent symbols taking
// the shortest codes. Both encoders count by a boundary package-merge that
// prefers a package to a leaf of the same weight; their two versions give
// the same lengths (compared on 400,000 sets of counts of every shape,
// limits 7 and 15), so one serves both.
template <class Count>
void PackageMergeLengths(const Count* count, int n, int limit, uint8_t* lens) {
  struct Node {
    uint32_t sym;
    int64_t freq;
  };
  Node list[290];
  int used = 0;
  for (int i = 0; i < n; ++i)
    if (count[i] != 0) list[used++] = {uint32_t(i), int64_t(count[i])};
  std::fill(lens, lens + std::max(n, 0), uint8_t{0});
  if (used <= 2) {
    for (int i = 0; i < used; ++i) lens[list[i].sym] = 1;
    return;
  }
  std::sort(list, list + used,
            [](const Node& a, const Node& b) { return a.freq != b.freq ? a.freq < b.freq : a.sym < b.sym; });
  constexpr int64_t kMax = INT32_MAX;
  list[used] = {0xFFFF, kMax};
  const int max_bits = std::min(limit, used - 1);
  struct Level {
    int32_t level;
    int64_t last_freq, next_char_freq, next_pair_freq;
    int32_t needed;
  };
  Level levels[18] = {};
  int32_t leaf_counts[18][18] = {};
  for (int level = 1; level <= max_bits; ++level) {
    levels[level] = {level, list[1].freq, list[2].freq, list[0].freq + list[1].freq, 0};
    leaf_counts[level][level] = 2;
    if (level == 1) levels[level].next_pair_freq = kMax;
  }
  levels[max_bits].needed = 2 * used - 4;
  int level = max_bits;
  // The encoder's loop ends within a bounded number of steps for every
  // count; the bound only guards against a fault in this copy of it.
  for (long guard = 0; guard < 1000000; ++guard) {
    Level& l = levels[level];
    if (l.next_pair_freq == kMax && l.next_char_freq == kMax) {
      l.needed = 0;
      if (level + 1 > max_bits) break;
      levels[level + 1].next_pair_freq = kMax;
      ++level;
      continue;
    }
    const int64_t prev_freq = l.last_freq;
    if (l.next_char_freq < l.next_pair_freq) {
      const int32_t k = leaf_counts[level][level] + 1;
      l.last_freq = l.next_char_freq;
      leaf_counts[level][level] = k;
      l.next_char_freq = list[std::min(k, used)].freq;
    } else {
      l.last_freq = l.next_pair_freq;
      std::memcpy(leaf_counts[level], leaf_counts[level - 1], sizeof(int32_t) * size_t(level));
      levels[l.level - 1].needed = 2;
    }
    if (--l.needed == 0) {
      if (l.level == max_bits) break;
      levels[l.level + 1].next_pair_freq = prev_freq + l.last_freq;
      ++level;
    } else {
      while (level > 1 && levels[level - 1].needed > 0) --level;
    }
  }
  int last = used;
  for (int lv = max_bits, bits = 1; lv > 0; --lv, ++bits) {
    const int k = std::clamp(leaf_counts[max_bits][lv] - leaf_counts[max_bits][lv - 1], 0, last);
    for (int i = last - k; i < last; ++i) lens[list[i].sym] = uint8_t(bits);
    last -= k;
  }
}

// Go's run-length scan over one list of lengths: per run of one length, a
// nonzero length is sent once and its repeats as codes 16 of up to six
// (the last one or two as the length again); zeros go as codes 18 of up to
// 138 while eleven or more are left, then one code 17 for three or more,
// then as zeros.
void GoScan(const uint8_t* lens, unsigned n, std::vector<uint16_t>& ops) {
  unsigned i = 0;
  while (i < n) {
    const unsigned len = lens[i];
    unsigned count = 1;
    while (i + count < n && lens[i + count] == len) ++count;
    i += count;
    if (len != 0) {
      ops.push_back(MakeOp(len, 0));
      --count;
      while (count >= 3) {
        const unsigned k = std::min(count, 6u);
        ops.push_back(MakeOp(16, k - 3));
        count -= k;
      }
    } else {
      while (count >= 11) {
        const unsigned k = std::min(count, 138u);
        ops.push_back(MakeOp(18, k - 11));
        count -= k;
      }
      if (count >= 3) {
        ops.push_back(MakeOp(17, count - 3));
        count = 0;
      }
    }
    for (; count > 0; --count) ops.push_back(MakeOp(len, 0));
  }
}

// libdeflate's code lengths, limited to limit bits: the used symbols
// sorted by count, then by symbol (one used symbol gets a partner: symbol
// 0, or 1 for symbol 0); a tree built in place over them, its leaves'
// depths counted from its inner nodes with each depth past the limit
// moved to the longest length below it still free, and the lengths dealt
// out from the longest, the least frequent symbols first. The arithmetic
// is the encoder's 32-bit arithmetic on counts shifted by 10 bits.
void LibdeflateLengths(const uint32_t* count, int n, int limit, uint8_t* lens) {
  constexpr unsigned kSymBits = 10;
  constexpr uint32_t kSymMask = (1u << kSymBits) - 1;
  uint32_t a[290];
  int used = 0;
  for (int i = 0; i < n; ++i)
    if (count[i] != 0) a[used++] = uint32_t(i) | (count[i] << kSymBits);
  std::stable_sort(a, a + used, [](uint32_t x, uint32_t y) { return (x >> kSymBits) < (y >> kSymBits); });
  std::fill(lens, lens + std::max(n, 0), uint8_t{0});
  if (used == 0) return;
  if (used == 1) {
    const uint32_t sym = a[0] & kSymMask;
    lens[0] = 1;
    lens[sym ? sym : 1] = 1;
    return;
  }
  // The tree: inner nodes take the array's front, each holding its
  // parent's index (or, first, its frequency) above the symbol bits.
  unsigned i = 0, b = 0, e = 0;
  const unsigned count_n = unsigned(used);
  do {
    unsigned m, k;
    if (i != count_n && (b == e || (a[i] >> kSymBits) <= (a[b] >> kSymBits))) {
      m = i++;
    } else {
      m = b++;
    }
    if (i != count_n && (b == e || (a[i] >> kSymBits) <= (a[b] >> kSymBits))) {
      k = i++;
    } else {
      k = b++;
    }
    const uint32_t freq = (a[m] & ~kSymMask) + (a[k] & ~kSymMask);
    a[m] = (a[m] & kSymMask) | (e << kSymBits);
    a[k] = (a[k] & kSymMask) | (e << kSymBits);
    a[e] = (a[e] & kSymMask) | freq;
    ++e;
  } while (count_n - e > 1);
  unsigned len_counts[17] = {0};
  len_counts[1] = 2;
  const unsigned root = count_n - 2;
  a[root] &= kSymMask;
  for (int node = int(root) - 1; node >= 0; --node) {
    const unsigned parent = a[node] >> kSymBits;
    const unsigned depth = (a[parent] >> kSymBits) + 1;
    unsigned len = depth;
    a[node] = (a[node] & kSymMask) | (depth << kSymBits);
    if (len >= unsigned(limit)) {
      len = unsigned(limit);
      do {
        --len;
      } while (len > 0 && len_counts[len] == 0);
    }
    --len_counts[len];
    len_counts[len + 1] += 2;
  }
  unsigned next = 0;
  for (int len = limit; len >= 1; --len)
    for (unsigned c = len_counts[len]; c > 0 && next < count_n; --c) lens[a[next++] & kSymMask] = uint8_t(len);
}

// libdeflate's run-length scan over one list of lengths: per run of one
// length, zeros go as codes 18 of up to 138 while eleven or more are left,
// then one code 17 of up to ten for three or more; a nonzero length
// repeated four times or more is sent once and then as codes 16 of up to
// six while three or more are left; the rest as they are.
void LibdeflateScan(const uint8_t* lens, unsigned n, std::vector<uint16_t>& ops) {
  unsigned start = 0;
  while (start < n) {
    const unsigned len = lens[start];
    unsigned end = start + 1;
    while (end < n && lens[end] == len) ++end;
    if (len == 0) {
      while (end - start >= 11) {
        const unsigned extra = std::min(end - start - 11, 0x7Fu);
        ops.push_back(MakeOp(18, extra));
        start += 11 + extra;
      }
      if (end - start >= 3) {
        const unsigned extra = std::min(end - start - 3, 7u);
        ops.push_back(MakeOp(17, extra));
        start += 3 + extra;
      }
    } else if (end - start >= 4) {
      ops.push_back(MakeOp(len, 0));
      ++start;
      do {
        const unsigned extra = std::min(end - start - 3, 3u);
        ops.push_back(MakeOp(16, extra));
        start += 3 + extra;
      } while (end - start >= 3);
    }
    for (; start < end; ++start) ops.push_back(MakeOp(len, 0));
  }
}

// zopfli's smoothing of counts for its run-length scan: runs already long
// enough are kept, and other stretches of nearly equal counts of four or
// more (or three zeros) take their average.
void ZopfliSmooth(int length, uint64_t* counts) {
  for (; length >= 0; --length) {
    if (length == 0) return;
    if (counts[length - 1] != 0) break;
  }
  std::vector<char> good(size_t(length), 0);
  uint64_t symbol = counts[0];
  int stride = 0;
  for (int i = 0; i < length + 1; ++i) {
    if (i == length || counts[i] != symbol) {
      if ((symbol == 0 && stride >= 5) || (symbol != 0 && stride >= 7))
        for (int k = 0; k < stride; ++k) good[size_t(i - k - 1)] = 1;
      stride = 1;
      if (i != length) symbol = counts[i];
    } else {
      ++stride;
    }
  }
  stride = 0;
  uint64_t limit = counts[0], sum = 0;
  for (int i = 0; i < length + 1; ++i) {
    const bool far = i != length && (counts[i] > limit ? counts[i] - limit : limit - counts[i]) >= 4;
    if (i == length || good[size_t(i)] || far) {
      if (stride >= 4 || (stride >= 3 && sum == 0)) {
        int64_t c = int64_t((sum + uint64_t(stride) / 2) / uint64_t(stride));
        if (c < 1) c = 1;
        if (sum == 0) c = 0;
        for (int k = 0; k < stride; ++k) counts[i - k - 1] = uint64_t(c);
      }
      stride = 0;
      sum = 0;
      if (i < length - 3) {
        limit = (counts[i] + counts[i + 1] + counts[i + 2] + counts[i + 3] + 2) / 4;
      } else if (i < length) {
        limit = counts[i];
      } else {
        limit = 0;
      }
    }
    ++stride;
    if (i != length) sum += counts[i];
  }
}

// At least two distance codes, for old decoders: code 0 and 1 get a
// length of 1 where none is used, the other of them where one is.
void ZopfliPatchDistances(uint8_t* d) {
  int used = 0;
  for (int i = 0; i < 30; ++i) {
    if (d[i]) ++used;
    if (used >= 2) return;
  }
  if (used == 0) {
    d[0] = d[1] = 1;
  } else {
    d[d[0] ? 1 : 0] = 1;
  }
}

// zopfli's scan of both codes' lengths with or without codes 16, 17 and
// 18 (flags bits 0, 1, 2); ops, hlit, hdist, hclen and clen_lens of the
// header, and its size in bits.
uint64_t ZopfliScan(const uint8_t* ll, const uint8_t* d, unsigned flags, std::vector<uint16_t>& ops, Block& b) {
  const bool use16 = flags & 1, use17 = flags & 2, use18 = flags & 4;
  unsigned hlit = 29, hdist = 29;
  while (hlit > 0 && ll[257 + hlit - 1] == 0) --hlit;
  while (hdist > 0 && d[1 + hdist - 1] == 0) --hdist;
  const unsigned hlit2 = hlit + 257, total = hlit2 + hdist + 1;
  const auto at = [&](unsigned i) { return i < hlit2 ? ll[i] : d[i - hlit2]; };
  ops.clear();
  uint64_t clcounts[19] = {0};
  for (unsigned i = 0; i < total; ++i) {
    const unsigned symbol = at(i);
    unsigned count = 1;
    if (use16 || (symbol == 0 && (use17 || use18)))
      for (unsigned j = i + 1; j < total && at(j) == symbol; ++j) ++count;
    i += count - 1;
    // Repeat code sym for runs of lo to hi while lo or more are left.
    const auto repeats = [&](unsigned sym, unsigned lo, unsigned hi) {
      while (count >= lo) {
        const unsigned c2 = std::min(count, hi);
        ops.push_back(MakeOp(sym, c2 - lo));
        ++clcounts[sym];
        count -= c2;
      }
    };
    if (symbol == 0 && count >= 3) {
      if (use18) repeats(18, 11, 138);
      if (use17) repeats(17, 3, 10);
    }
    if (use16 && count >= 4) {
      --count;
      ++clcounts[symbol];
      ops.push_back(MakeOp(symbol, 0));
      repeats(16, 3, 6);
    }
    clcounts[symbol] += count;
    for (; count > 0; --count) ops.push_back(MakeOp(symbol, 0));
  }
  uint8_t clcl[19];
  PackageMergeLengths(clcounts, 19, 7, clcl);
  unsigned hclen = 15;
  while (hclen > 0 && clcounts[kClenOrder[hclen + 4 - 1]] == 0) --hclen;
  b.hlit = uint16_t(hlit2);
  b.hdist = uint16_t(hdist + 1);
  b.hclen = uint8_t(hclen + 4);
  for (int i = 0; i < 19; ++i) b.clen_lens[size_t(i)] = clcl[i];
  uint64_t size = 14 + 3 * uint64_t(hclen + 4);
  for (int i = 0; i < 19; ++i) size += clcl[i] * clcounts[i];
  return size + clcounts[16] * 2 + clcounts[17] * 3 + clcounts[18] * 7;
}

// The cheapest of the eight scans (the first of equal ones).
uint64_t ZopfliTree(const uint8_t* ll, const uint8_t* d, std::vector<uint16_t>& ops, Block& b) {
  uint64_t best = 0;
  unsigned best_flags = 0;
  std::vector<uint16_t> scratch;
  Block sb;
  for (unsigned f = 0; f < 8; ++f) {
    const uint64_t size = ZopfliScan(ll, d, f, scratch, sb);
    if (best == 0 || size < best) {
      best = size;
      best_flags = f;
    }
  }
  ZopfliScan(ll, d, best_flags, ops, b);
  return best;
}

// The code-length code of a style: lengths of at most 7 bits for the
// operations' symbols, and HCLEN from the last one used in sending order.
void ClenFor(TreeStyle style, const std::vector<uint16_t>& ops, uint8_t& hclen, std::array<uint8_t, 19>& clen_lens) {
  uint32_t bf[19] = {0};
  for (uint16_t op : ops) bf[OpSym(op)]++;
  uint8_t bl[19];
  if (style == TreeStyle::kMiniz || style == TreeStyle::kIsal) {
    MinizLengths(bf, 19, 7, bl);
  } else if (style == TreeStyle::kGo || style == TreeStyle::kZopfli) {
    PackageMergeLengths(bf, 19, 7, bl);
  } else if (style == TreeStyle::kLibdeflate || style == TreeStyle::kSevenZip) {
    LibdeflateLengths(bf, 19, 7, bl);
  } else {
    BuildLengths(bf, 19, 7, bl);
  }
  int max_blindex;
  for (max_blindex = 18; max_blindex >= 3; --max_blindex)
    if (bl[kClenOrder[max_blindex]] != 0) break;
  hclen = uint8_t(max_blindex + 1);
  for (int i = 0; i < 19; ++i) clen_lens[size_t(i)] = bl[i];
}

}  // namespace

void SevenZipCodeLengths(const uint32_t* freq, int n, int limit, uint8_t* lens) {
  LibdeflateLengths(freq, n, limit, lens);
  if (std::none_of(freq, freq + n, [](uint32_t f) { return f != 0; })) lens[0] = lens[1] = 1;
}

int BuildLengths(const uint32_t* freq, int n, int max_bits, uint8_t* lens) {
  TreeBuilder tb;
  return tb.Build(freq, n, max_bits, lens);
}

bool PredictHeader(TreeStyle style, const Token* tokens, size_t n, const uint8_t* plain, Block& b,
                   std::vector<uint16_t>& ops, bool* fixed_cheaper) {
  SymbolCounts c = {};
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    const Token t = tokens[i];
    if (t.IsLiteral()) {
      c.lit[plain[pos]]++;
      pos += 1;
    } else {
      c.lit[257 + LenCode(t.len)]++;
      c.dist[DistCode(t.dist)]++;
      pos += t.Length();
    }
  }
  return PredictHeader(style, c, pos, b, ops, fixed_cheaper);
}

namespace {

// The header for code lengths lens (hlit literal/length lengths, room for
// the hdist distance lengths dl after them): joined, scanned and coded as
// the style's encoder does.
void HeaderFromLengths(TreeStyle style, uint8_t* lens, unsigned hlit, const uint8_t* dl, unsigned hdist, Block& b,
                       std::vector<uint16_t>& ops) {
  std::memcpy(lens + hlit, dl, hdist);
  StandardOps(style, lens, hlit, hdist, ops);
  ClenFor(style, ops, b.hclen, b.clen_lens);
  b.hlit = uint16_t(hlit);
  b.hdist = uint16_t(hdist);
}

// The header of code lengths built as miniz builds them (the end-of-block
// code counted once, at most 15 bits), sent as the style codes them.
void MinizBuiltHeader(TreeStyle style, const SymbolCounts& counts, Block& b, std::vector<uint16_t>& ops) {
  uint32_t lf[288] = {0}, df[32] = {0};
  std::memcpy(lf, counts.lit, sizeof counts.lit);
  std::memcpy(df, counts.dist, sizeof counts.dist);
  lf[256] = 1;
  uint8_t lens[288 + 32];
  MinizLengths(lf, 288, 15, lens);
  uint8_t dlens[32];
  MinizLengths(df, 32, 15, dlens);
  unsigned hlit = 286, hdist = 30;
  while (hlit > 257 && lens[hlit - 1] == 0) --hlit;
  while (hdist > 1 && dlens[hdist - 1] == 0) --hdist;
  HeaderFromLengths(style, lens, hlit, dlens, hdist, b, ops);
}

// ISA-L's dynamic header: miniz's code lengths, libdeflate's run-length
// coding; an empty block goes as a fixed-code one.
bool PredictIsalHeader(const SymbolCounts& counts, uint64_t plain_len, Block& b, std::vector<uint16_t>& ops,
                       bool* fixed_cheaper) {
  MinizBuiltHeader(TreeStyle::kIsal, counts, b, ops);
  if (fixed_cheaper) *fixed_cheaper = plain_len == 0;
  return true;
}

bool PredictMinizHeader(const SymbolCounts& counts, uint64_t plain_len, Block& b, std::vector<uint16_t>& ops,
                        bool* fixed_cheaper) {
  MinizBuiltHeader(TreeStyle::kMiniz, counts, b, ops);
  if (fixed_cheaper) *fixed_cheaper = plain_len < 48;
  return true;
}

// A block's size in bits with a dynamic code (lengths ll and dl, sent by
// the header's operations and code-length code) and with the fixed code,
// the block type's bits and what both sizes share left out, for the
// encoders whose block-type rule compares the two (lf and df: the block's
// symbol counts as the encoder takes them, the end-of-block code counted).
struct BlockBits {
  uint64_t dynamic, fixed;
};
BlockBits CountBits(const uint32_t* lf, const uint32_t* df, const uint8_t* ll, const uint8_t* dl,
                    const std::vector<uint16_t>& ops, const Block& b) {
  BlockBits bits{5 + 5 + 4 + 3 * uint64_t(b.hclen), 0};
  for (uint16_t op : ops) {
    const unsigned sym = OpSym(op);
    bits.dynamic += b.clen_lens[sym] + (sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0);
  }
  for (unsigned i = 0; i < 286; ++i) {
    bits.dynamic += uint64_t(lf[i]) * ll[i];
    bits.fixed += uint64_t(lf[i]) * (i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
  }
  for (unsigned i = 0; i < 30; ++i) {
    bits.dynamic += uint64_t(df[i]) * dl[i];
    bits.fixed += uint64_t(df[i]) * 5;
  }
  return bits;
}

// Go's header. Without distances its encoder counts one of code 0. Its
// block-type rule: dynamic only where that is smaller than fixed, both
// sizes in bits as it counts them.
bool PredictGoHeader(const SymbolCounts& counts, Block& b, std::vector<uint16_t>& ops, bool* fixed_cheaper) {
  uint32_t lf[286], df[30];
  std::memcpy(lf, counts.lit, sizeof lf);
  std::memcpy(df, counts.dist, sizeof df);
  lf[256] = 1;
  unsigned hlit = 286, hdist = 30;
  while (hlit > 257 && lf[hlit - 1] == 0) --hlit;
  while (hdist > 0 && df[hdist - 1] == 0) --hdist;
  if (hdist == 0) {
    df[0] = 1;
    hdist = 1;
  }
  uint8_t lens[286 + 30];
  PackageMergeLengths(lf, 286, 15, lens);
  uint8_t dlens[30];
  PackageMergeLengths(df, 30, 15, dlens);
  HeaderFromLengths(TreeStyle::kGo, lens, hlit, dlens, hdist, b, ops);
  if (fixed_cheaper) {
    const BlockBits bits = CountBits(lf, df, lens, dlens, ops, b);
    *fixed_cheaper = !(bits.dynamic < bits.fixed);
  }
  return true;
}

// The header of an in-place tree's 288 literal/length and 32 distance
// lengths: HLIT and HDIST cut to the last used codes (at least 257 and 1),
// then joined, scanned and coded. False when they need codes deflate does
// not have.
bool InPlaceTreeHeader(TreeStyle style, const uint8_t* lit, const uint8_t* dist, Block& b,
                       std::vector<uint16_t>& ops) {
  uint8_t lens[288 + 32];
  std::memcpy(lens, lit, 288);
  unsigned hlit = 288, hdist = 32;
  while (hlit > 257 && lens[hlit - 1] == 0) --hlit;
  while (hdist > 1 && dist[hdist - 1] == 0) --hdist;
  if (hlit > 286 || hdist > 30) return false;
  HeaderFromLengths(style, lens, hlit, dist, hdist, b, ops);
  return true;
}

// The headers of libdeflate and 7-Zip: libdeflate's lengths (its
// construction comes from 7-Zip) over 288 and 32 symbols, literal/length
// codes of at most 14 bits and distance codes of 15 in libdeflate's, codes
// of 9 to 12 bits by the block's number of tokens in 7-Zip's; the lengths
// scanned as one list by libdeflate's scan, or each code's by zlib's. Their
// block-type rule: dynamic only where that costs fewer bits than fixed.
bool PredictInPlaceTreeHeader(TreeStyle style, const SymbolCounts& counts, Block& b, std::vector<uint16_t>& ops,
                              bool* fixed_cheaper) {
  uint32_t lf[288] = {0}, df[32] = {0};
  std::memcpy(lf, counts.lit, sizeof counts.lit);
  std::memcpy(df, counts.dist, sizeof counts.dist);
  lf[256] = 1;
  int lit_limit = 14, dist_limit = 15;
  if (style == TreeStyle::kSevenZip) {
    uint64_t tokens = 0;
    for (unsigned i = 0; i < 286; ++i)
      if (i != 256) tokens += lf[i];
    lit_limit = dist_limit = tokens > 18000 ? 12 : tokens > 7000 ? 11 : tokens > 2000 ? 10 : 9;
  }
  uint8_t lens[288], dlens[32];
  LibdeflateLengths(lf, 288, lit_limit, lens);
  LibdeflateLengths(df, 32, dist_limit, dlens);
  if (!InPlaceTreeHeader(style, lens, dlens, b, ops)) return false;
  if (fixed_cheaper) {
    const BlockBits bits = CountBits(lf, df, lens, dlens, ops, b);
    *fixed_cheaper = !(bits.dynamic < bits.fixed);
  }
  return true;
}

// zopfli's header: lengths from the counts, or from the smoothed counts
// where those cost fewer bits (tree and data), and the cheapest scan. Its
// block-type rule: fixed where that costs fewer bits than dynamic.
bool PredictZopfliHeader(const SymbolCounts& counts, Block& b, std::vector<uint16_t>& ops, bool* fixed_cheaper) {
  uint64_t lc[288] = {0}, dc[32] = {0};
  for (int i = 0; i < 286; ++i) lc[i] = counts.lit[i];
  for (int i = 0; i < 30; ++i) dc[i] = counts.dist[i];
  lc[256] = 1;
  const auto data_bits = [&](const uint8_t* ll, const uint8_t* d) {
    uint64_t bits = 0;
    for (int i = 0; i < 286; ++i) bits += lc[i] * (ll[i] + (i >= 257 ? kLenExtra[i - 257] : 0));
    for (int i = 0; i < 30; ++i) bits += dc[i] * (d[i] + kDistExtra[i]);
    return bits;
  };
  uint8_t ll[288], d[32], ll2[288], d2[32];
  PackageMergeLengths(lc, 288, 15, ll);
  PackageMergeLengths(dc, 32, 15, d);
  ZopfliPatchDistances(d);
  std::vector<uint16_t> scratch;
  Block sb;
  const uint64_t size1 = ZopfliTree(ll, d, scratch, sb) + data_bits(ll, d);
  uint64_t lc2[288], dc2[32];
  std::copy(lc, lc + 288, lc2);
  std::copy(dc, dc + 32, dc2);
  ZopfliSmooth(288, lc2);
  ZopfliSmooth(32, dc2);
  PackageMergeLengths(lc2, 288, 15, ll2);
  PackageMergeLengths(dc2, 32, 15, d2);
  ZopfliPatchDistances(d2);
  const uint64_t size2 = ZopfliTree(ll2, d2, scratch, sb) + data_bits(ll2, d2);
  const bool smoothed = size2 < size1;
  const uint8_t* const lens = smoothed ? ll2 : ll;
  const uint8_t* const dlens = smoothed ? d2 : d;
  const uint64_t dyn = ZopfliTree(lens, dlens, ops, b) + data_bits(lens, dlens);
  if (fixed_cheaper) {
    uint64_t fix = 0;
    for (unsigned i = 0; i < 286; ++i)
      fix += lc[i] * ((i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8) + (i >= 257 ? kLenExtra[i - 257] : 0));
    for (unsigned i = 0; i < 30; ++i) fix += dc[i] * (5u + kDistExtra[i]);
    *fixed_cheaper = fix < dyn;
  }
  return b.hlit <= 286 && b.hdist <= 30;
}

}  // namespace

bool SevenZipHeader(const uint8_t* lit, const uint8_t* dist, Block& b, std::vector<uint16_t>& ops) {
  return InPlaceTreeHeader(TreeStyle::kSevenZip, lit, dist, b, ops);
}

namespace {

// ISA-L's built-in header (its level 0's, in every block): all 286
// literal/length and 30 distance codes, the lengths sent one by one but
// for runs of a repeated length (code 16), all 19 code-length codes; the
// operations as symbol | extra bits << 5. An empty block goes as a
// fixed-code one.
constexpr uint8_t kIsalStaticClen[19] = {0, 0, 6, 7, 6, 4, 4, 4, 4, 3, 2, 2, 7, 7, 0, 7, 4, 0, 0};
constexpr uint16_t kIsalStaticOps[] = {
    6, 8, 9, 8, 8, 9, 48, 7, 9, 9, 8, 9, 9, 9, 10, 10, 10, 10, 11, 11,
    11, 10, 11, 11, 11, 10, 11, 10, 9, 5, 10, 9, 10, 10, 10, 10, 9, 9, 9, 10,
    10, 7, 8, 8, 10, 8, 8, 8, 9, 112, 9, 9, 10, 10, 9, 9, 9, 8, 8, 9,
    112, 10, 10, 9, 48, 10, 9, 9, 9, 10, 48, 11, 10, 10, 11, 11, 10, 10, 6, 8,
    7, 7, 6, 8, 8, 7, 6, 10, 9, 7, 7, 7, 6, 7, 10, 6, 6, 7, 7, 9,
    8, 9, 8, 10, 11, 10, 11, 10, 10, 9, 11, 112, 11, 11, 11, 10, 11, 11, 11, 10,
    10, 11, 112, 112, 11, 11, 10, 11, 11, 11, 10, 11, 10, 11, 112, 11, 11, 10, 11, 11,
    11, 10, 11, 112, 11, 10, 11, 11, 9, 10, 9, 9, 11, 11, 11, 10, 11, 112, 10, 10,
    11, 112, 112, 11, 11, 9, 11, 11, 10, 11, 11, 11, 10, 10, 11, 112, 9, 10, 11, 10,
    11, 11, 11, 11, 10, 10, 11, 11, 10, 10, 9, 8, 15, 15, 2, 4, 4, 5, 6, 7,
    7, 5, 8, 8, 8, 8, 9, 10, 80, 11, 12, 13, 13, 12, 13, 15, 15, 11, 8, 9,
    8, 9, 8, 7, 7, 6, 6, 6, 5, 5, 5, 5, 4, 4, 4, 5, 4, 5, 4, 5,
    3, 5, 4, 5, 4, 5, 5, 6};
static_assert(std::size(kIsalStaticOps) == 248);

bool PredictIsalStaticHeader(uint64_t plain_len, Block& b, std::vector<uint16_t>& ops, bool* fixed_cheaper) {
  b.hlit = 286;
  b.hdist = 30;
  b.hclen = 19;
  std::copy(std::begin(kIsalStaticClen), std::end(kIsalStaticClen), b.clen_lens.begin());
  ops.assign(std::begin(kIsalStaticOps), std::end(kIsalStaticOps));
  if (fixed_cheaper) *fixed_cheaper = plain_len == 0;
  return true;
}

}  // namespace

bool PredictHeader(TreeStyle style, const SymbolCounts& counts, uint64_t plain_len, Block& b,
                   std::vector<uint16_t>& ops, bool* fixed_cheaper) {
  if (style == TreeStyle::kIsalStatic) return PredictIsalStaticHeader(plain_len, b, ops, fixed_cheaper);
  if (style == TreeStyle::kIsal) return PredictIsalHeader(counts, plain_len, b, ops, fixed_cheaper);
  if (style == TreeStyle::kMiniz) return PredictMinizHeader(counts, plain_len, b, ops, fixed_cheaper);
  if (style == TreeStyle::kGo) return PredictGoHeader(counts, b, ops, fixed_cheaper);
  if (style == TreeStyle::kLibdeflate || style == TreeStyle::kSevenZip)
    return PredictInPlaceTreeHeader(style, counts, b, ops, fixed_cheaper);
  if (style == TreeStyle::kZopfli) return PredictZopfliHeader(counts, b, ops, fixed_cheaper);
  uint32_t lf[286], df[30];
  std::memcpy(lf, counts.lit, sizeof lf);
  std::memcpy(df, counts.dist, sizeof df);
  lf[256] = 1;
  uint8_t ll[286], dlens[30];
  TreeBuilder tb;
  const int lmax = tb.Build(lf, 286, 15, ll);
  const int dmax = tb.Build(df, 30, 15, dlens);
  ops.clear();
  ScanTree(ll, lmax, ops);
  ScanTree(dlens, dmax, ops);
  uint32_t bf[19] = {0};
  for (uint16_t op : ops) bf[OpSym(op)]++;
  uint8_t bl[19];
  tb.Build(bf, 19, 7, bl);
  int max_blindex;
  for (max_blindex = 18; max_blindex >= 3; --max_blindex)
    if (bl[kClenOrder[max_blindex]] != 0) break;
  if (fixed_cheaper) {
    // The block-type rule: dynamic and fixed costs in bits, as the encoder
    // counts them (codes forced by the two-codes rule cost one bit less).
    uint64_t dyn = 0, fix = 0;
    for (int i = 0; i < 286; ++i) {
      const unsigned x = i >= 257 ? kLenExtra[i - 257] : 0;
      const unsigned fl = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      if (lf[i]) {
        dyn += uint64_t(lf[i]) * (ll[i] + x);
        fix += uint64_t(lf[i]) * (fl + x);
      } else if (ll[i]) {
        dyn += ll[i] - 1u;
      }
    }
    for (int i = 0; i < 30; ++i) {
      if (df[i]) {
        dyn += uint64_t(df[i]) * (dlens[i] + kDistExtra[i]);
        fix += uint64_t(df[i]) * (5u + kDistExtra[i]);
      } else if (dlens[i]) {
        dyn += dlens[i] - 1u;
      }
    }
    dyn += 3u * unsigned(max_blindex + 1) + 14;
    for (uint16_t op : ops) {
      const unsigned sym = OpSym(op);
      dyn += bl[sym] + (sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0);
    }
    *fixed_cheaper = ((fix + 3 + 7) >> 3) <= ((dyn + 3 + 7) >> 3);
  }
  b.hlit = uint16_t(lmax + 1);
  b.hdist = uint16_t(dmax + 1);
  b.hclen = uint8_t(max_blindex + 1);
  for (int i = 0; i < 19; ++i) b.clen_lens[size_t(i)] = bl[i];
  return b.hlit >= 257 && b.hlit <= 286 && b.hdist <= 30;
}

void StandardOps(TreeStyle style, const uint8_t* lens, unsigned hlit, unsigned hdist, std::vector<uint16_t>& ops) {
  ops.clear();
  if (style == TreeStyle::kMiniz) {
    MinizScan(lens, hlit + hdist, ops);
    return;
  }
  if (style == TreeStyle::kGo) {
    GoScan(lens, hlit + hdist, ops);
    return;
  }
  if (style == TreeStyle::kLibdeflate || style == TreeStyle::kIsal) {
    LibdeflateScan(lens, hlit + hdist, ops);
    return;
  }
  if (style == TreeStyle::kZopfli) {
    uint8_t ll[288] = {0}, d[32] = {0};
    std::copy(lens, lens + std::min(hlit, 288u), ll);
    std::copy(lens + hlit, lens + hlit + std::min(hdist, 32u), d);
    Block b;
    ZopfliTree(ll, d, ops, b);
    return;
  }
  ScanTree(lens, int(hlit) - 1, ops);
  ScanTree(lens + hlit, int(hdist) - 1, ops);
}

void StandardClen(TreeStyle style, const std::vector<uint16_t>& ops, uint8_t& hclen,
                  std::array<uint8_t, 19>& clen_lens) {
  ClenFor(style, ops, hclen, clen_lens);
}

}  // namespace zarnu::reflate
