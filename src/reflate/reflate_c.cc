// The C entry points over the C++ API. raw2hif collects the whole deflate
// input, reconstructs it (the bytes after the stream's end are kept
// verbatim, so rebuilding returns exactly the input handed in), then hands
// out the plaintext and the restore information through the caller's
// buffers. hif2raw collects the restore information and the plaintext, then
// rebuilds and hands out the stream. Everything a handle needs is copied,
// so callers may reuse their buffers after each Loop call, except a preset
// window, which raw2hif reads in place while it reconstructs.
#include "reflate/reflate_c.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "reflate/reflate.h"

namespace {

using zarnu::reflate::ReconstructOptions;
using zarnu::reflate::ReconstructResult;
using zarnu::reflate::Status;

// A caller-supplied output buffer.
struct OutBuf {
  uint8_t* data = nullptr;
  int32_t cap = 0;
  int32_t len = 0;
  bool given = false;
  void Set(void* p, int32_t n) {
    data = static_cast<uint8_t*>(p);
    cap = n > 0 && p ? n : 0;
    len = 0;
    given = true;
  }
  bool Full() const { return !given || len >= cap; }
  // Copies as much of src[pos..) as fits; advances pos.
  void Fill(const std::vector<uint8_t>& src, size_t& pos) {
    const size_t k = std::min<size_t>(size_t(cap - len), src.size() - pos);
    if (k) std::memcpy(data + len, src.data() + pos, k);
    len += int32_t(k);
    pos += k;
  }
};

enum class Phase { kIn, kOut1, kOut2, kDone, kError };

struct Raw2Hif {
  int32_t level = 6;
  bool verify = true;
  Phase phase = Phase::kDone;
  int32_t last = 0;
  bool input_done = false;
  std::vector<uint8_t> input;
  ReconstructResult result;
  size_t data_pos = 0, info_pos = 0;
  OutBuf info, data;
  // The preset window of the next stream (the caller's bytes), and whether
  // the one asked for is unusable.
  const uint8_t* window = nullptr;
  size_t window_size = 0;
  bool window_bad = false;

  void Init(int32_t lv) {
    level = lv;
    window = nullptr;
    window_size = 0;
    window_bad = false;
    phase = Phase::kIn;
    last = 0;
    input_done = false;
    input.clear();
    input.shrink_to_fit();
    result = ReconstructResult();
    data_pos = info_pos = 0;
    info = OutBuf();
    data = OutBuf();
  }

  int32_t Loop() {
    switch (phase) {
      case Phase::kIn: {
        if (window_bad) return Fail();
        if (!input_done) return last = 1;
        ReconstructOptions o;
        o.window = window;
        o.window_size = window_size;
        o.level_hint = level >= 1 && level <= 9 ? level : 0;
        o.include_trailing = true;
        o.verify = verify;
        if (zarnu::reflate::Reconstruct(input.data(), input.size(), o, result) != Status::kOk ||
            result.consumed != input.size()) {
          phase = Phase::kError;
          return last = -1;
        }
        input.clear();
        input.shrink_to_fit();
        phase = Phase::kOut1;
        [[fallthrough]];
      }
      case Phase::kOut1:
        while (data_pos < result.plain.size()) {
          if (data.given && data.cap == 0) return Fail();
          if (data.Full()) return last = 3;
          data.Fill(result.plain, data_pos);
        }
        phase = Phase::kOut2;
        [[fallthrough]];
      case Phase::kOut2:
        while (info_pos < result.info.size()) {
          if (info.given && info.cap == 0) return Fail();
          if (info.Full()) return last = 2;
          info.Fill(result.info, info_pos);
        }
        phase = Phase::kDone;
        return last = 0;
      case Phase::kDone:
        return last = 0;
      case Phase::kError:
        break;
    }
    return last = -1;
  }
  int32_t Fail() {
    phase = Phase::kError;
    return last = -1;
  }

  void SetWindow(const void* p, int32_t n) {
    window_bad = n < 0 || n > 32768 || (n > 0 && !p);
    window = window_bad ? nullptr : static_cast<const uint8_t*>(p);
    window_size = window_bad ? 0 : size_t(n);
  }

  void AddBuf(void* p, int32_t n) {
    if (phase == Phase::kDone || phase == Phase::kError) return;
    if (last == 1) {
      if (n <= 0 || !p) {
        input_done = true;
      } else {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        input.insert(input.end(), b, b + n);
      }
    } else if (last == 3) {
      data.Set(p, n);
    } else if (last == 2 || last > 3) {
      info.Set(p, n);
    }
  }
};

// The most decompressed data hif2raw takes for one stream where the
// information does not record its length: the 32-bit sizes of a stream's
// record bound it.
constexpr uint64_t kMaxData = uint64_t(1) << 32;

struct Hif2Raw {
  Phase phase = Phase::kDone;
  int32_t last = 0;
  bool info_done = false, data_done = false;
  // plain_size: the data's length when the information records it
  // (sized), else the most it may be.
  bool sized = false;
  uint64_t total = 0, plain_size = 0;
  std::vector<uint8_t> info, data, out;
  size_t out_pos = 0;
  OutBuf buf;

  void Init() {
    phase = Phase::kIn;
    last = 0;
    info_done = data_done = false;
    sized = false;
    total = plain_size = 0;
    info.clear();
    data.clear();
    out.clear();
    info.shrink_to_fit();
    data.shrink_to_fit();
    out.shrink_to_fit();
    out_pos = 0;
    buf = OutBuf();
  }

  int32_t Fail() {
    phase = Phase::kError;
    return last = -1;
  }

  int32_t Loop() {
    switch (phase) {
      case Phase::kIn:
        if (!info_done) return last = 1;
        // Information as written now leaves the data's length to the
        // caller, who ends the data with an empty buffer; older
        // information records it. (Damaged information fails to rebuild.)
        sized = zarnu::reflate::InfoSizes(info.data(), info.size(), total, plain_size);
        if (!sized) plain_size = kMaxData;
        phase = Phase::kOut1;
        [[fallthrough]];
      case Phase::kOut1:
        if (data.size() > plain_size) return Fail();
        if (sized ? data.size() < plain_size : !data_done) {
          if (data_done) return Fail();
          return last = 3;
        }
        if (zarnu::reflate::Rebuild(data.data(), data.size(), info.data(), info.size(), out) != Status::kOk)
          return Fail();
        data.clear();
        data.shrink_to_fit();
        info.clear();
        info.shrink_to_fit();
        phase = Phase::kOut2;
        [[fallthrough]];
      case Phase::kOut2:
        while (out_pos < out.size()) {
          if (buf.given && buf.cap == 0) return Fail();
          if (buf.Full()) return last = 2;
          buf.Fill(out, out_pos);
        }
        phase = Phase::kDone;
        return last = 0;
      case Phase::kDone:
        return last = 0;
      case Phase::kError:
        break;
    }
    return last = -1;
  }

  void AddBuf(void* p, int32_t n) {
    if (phase == Phase::kDone || phase == Phase::kError) return;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (last == 1) {
      if (n <= 0 || !p) info_done = true;
      else info.insert(info.end(), b, b + n);
    } else if (last == 3) {
      if (n <= 0 || !p) {
        data_done = true;
      } else if (data.size() + size_t(n) > plain_size) {
        phase = Phase::kError;
      } else {
        data.insert(data.end(), b, b + n);
      }
    } else if (last == 2 || last > 3) {
      buf.Set(p, n);
    }
  }
};

template <class T, class F>
auto Guard(void* h, F f, decltype(f(*static_cast<T*>(h))) fallback) {
  if (!h) return fallback;
  try {
    return f(*static_cast<T*>(h));
  } catch (...) {
    return fallback;
  }
}

// Loop and addbuf of either direction: an exception inside the library
// fails the handle (later loops return -1) and never crosses the C boundary.
template <class H>
int32_t LoopEntry(void* handle) {
  return Guard<H>(handle, [](H& h) {
    try {
      return h.Loop();
    } catch (...) {
      return h.Fail();
    }
  }, -1);
}

template <class H>
void AddBufEntry(void* handle, void* buffer, int32_t length) {
  Guard<H>(handle, [&](H& h) {
    try {
      h.AddBuf(buffer, length);
    } catch (...) {
      h.Fail();
    }
    return 0;
  }, 0);
}

}  // namespace

extern "C" {

void* raw2hif_Alloc(void) { return new (std::nothrow) Raw2Hif(); }
void raw2hif_Free(void* handle) { delete static_cast<Raw2Hif*>(handle); }
void raw2hif_Init(void* handle, int32_t level) {
  if (handle) static_cast<Raw2Hif*>(handle)->Init(level);
}
void raw2hif_SetWindow(void* handle, const void* window, int32_t length) {
  Guard<Raw2Hif>(handle, [&](Raw2Hif& h) {
    h.SetWindow(window, length);
    return 0;
  }, 0);
}
void raw2hif_SetVerify(void* handle, int32_t verify) {
  if (handle) static_cast<Raw2Hif*>(handle)->verify = verify != 0;
}
int32_t raw2hif_LevelMatters(void* handle) {
  return Guard<Raw2Hif>(handle, [](Raw2Hif& h) { return h.phase == Phase::kDone && h.result.hint_free ? 0 : 1; }, 1);
}

int32_t raw2hif_Missed(void* handle) {
  return Guard<Raw2Hif>(handle, [](Raw2Hif& h) { return h.phase == Phase::kDone && h.result.no_miss ? 0 : 1; }, 1);
}
int32_t raw2hif_Loop(void* handle) { return LoopEntry<Raw2Hif>(handle); }
int32_t raw2hif_getoutlen(void* handle) {
  return Guard<Raw2Hif>(handle, [](Raw2Hif& h) { return h.info.len; }, 0);
}
int32_t raw2hif_getou2len(void* handle) {
  return Guard<Raw2Hif>(handle, [](Raw2Hif& h) { return h.data.len; }, 0);
}
void raw2hif_addbuf(void* handle, void* buffer, int32_t length) { AddBufEntry<Raw2Hif>(handle, buffer, length); }

void* hif2raw_Alloc(void) { return new (std::nothrow) Hif2Raw(); }
void hif2raw_Free(void* handle) { delete static_cast<Hif2Raw*>(handle); }
void hif2raw_Init(void* handle, int32_t /*level: rebuilding needs nothing but the information*/) {
  if (handle) static_cast<Hif2Raw*>(handle)->Init();
}
int32_t hif2raw_Loop(void* handle) { return LoopEntry<Hif2Raw>(handle); }
int32_t hif2raw_getoutlen(void* handle) {
  return Guard<Hif2Raw>(handle, [](Hif2Raw& h) { return h.buf.len; }, 0);
}
void hif2raw_addbuf(void* handle, void* buffer, int32_t length) { AddBufEntry<Hif2Raw>(handle, buffer, length); }

}  // extern "C"
