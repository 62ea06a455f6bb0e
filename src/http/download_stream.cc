// TDownloadStream over libcurl.
//
// One easy handle and one multi handle live as long as the stream; the multi
// handle keeps the connection cache, so consecutive range requests reuse the
// same keep-alive connection.
//
// Length: learned by a plain GET whose write callback aborts the transfer at
// the first body byte (the status and Content-Length come from the headers,
// so no HEAD support is needed from the server). A 2xx answer is required.
//
// Reads: served from an internal buffer that a range request fills ahead of
// the reader. The first range asks for 1 MiB; each range that continues where
// the previous one ended doubles the size, up to 8 MiB, so a long sequential
// read costs a request per 8 MiB. The next range is asked for as soon as one
// has arrived, while the reader still takes the buffered bytes (at most two
// ranges are buffered). A seek elsewhere starts again at 1 MiB.
// Each range answer must be 206 with a Content-Range that starts at the asked
// offset and names the length learned at the start, or 200 (below); anything
// else is an error, never data. So is an answer whose ETag or Last-Modified differs
// from the length probe's: the resource changed, and mixing its versions
// would corrupt the input.
//
// A server that ignores Range answers 200 with the whole resource: the bytes
// before the wanted offset are skipped and the rest is streamed through a
// bounded buffer (the transfer is paused while the buffer is full). Later
// requests then ask for the whole resource straight away. A resource without
// a known length is read the same way, sequentially to its end.
//
// Certificates are verified against the system's store, or the file named
// by CURL_CA_BUNDLE or SSL_CERT_FILE (and the directory SSL_CERT_DIR);
// proxies come from the usual environment variables, as libcurl reads them.
// Redirects are followed (at most 10), to http and https URLs only.
//
// Transient failures (connection, timeouts, cut transfers, 5xx, 408, 429)
// are retried with growing pauses; every error message names the URL (with
// any user:password@ removed) and the cause.
#include "http/download_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zarnu {

namespace {

constexpr int64_t kFirstRange = int64_t{1} << 20;  // 1 MiB
constexpr int64_t kMaxRange = int64_t{8} << 20;    // 8 MiB
// Most bytes kept waiting while a whole-resource transfer runs ahead.
constexpr size_t kStreamBound = size_t{8} << 20;
constexpr int kMaxRetries = 4;
constexpr int kFirstBackoffMs = 100;
constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than kLowSpeedBytes per second for kLowSpeedSeconds fails
// (and is retried).
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithNoCase(const char* text, size_t len, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (len < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

const char* EnvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Removes "user:password@" from the authority of a URL so that messages
// never show credentials.
std::string RedactUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t begin = scheme + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string::npos) end = url.size();
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < begin) return url;
  return url.substr(0, begin) + url.substr(at + 1);
}

}  // namespace

struct TDownloadStream::Impl {
  enum class Kind { Probe, Range, Whole };

  std::string url;
  std::string shown_url;  // url without credentials
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  int64_t size = -1;  // -1: unknown
  int64_t position = 0;
  bool ranges_ok = true;
  int64_t next_range = kFirstRange;
  int64_t last_range_end = -1;

  // Received bytes not yet delivered: buffer[head, buffer.size()) holds the
  // resource's bytes from buffer_offset on.
  std::vector<uint8_t> buffer;
  size_t head = 0;
  int64_t buffer_offset = 0;

  // The running transfer.
  bool active = false;
  bool paused = false;
  Kind kind = Kind::Probe;
  int64_t asked_from = 0;    // first offset the request asked for
  int64_t want_from = 0;     // first offset the transfer is meant to deliver
  int64_t want_end = -1;     // offset after the last one asked for (-1: to the end)
  int64_t body_offset = 0;   // resource offset of the next body byte received
  bool checked = false;      // status and headers of the answer validated
  bool received = false;     // at least one byte was stored
  long status = 0;
  std::string reason;
  int64_t range_start = -1, range_last = -1, range_total = -1;
  // Validators of the current answer and of the length probe's answer: a
  // later answer with different ones comes from a changed resource.
  std::string etag, last_modified;
  std::string probe_etag, probe_last_modified;
  bool range_total_unknown = false;
  // Outcome of the last finished transfer.
  bool failed = false;
  bool retryable = false;
  bool reached_end = false;  // a whole-resource transfer ran to its end
  std::string failure;

  size_t Available() const { return buffer.size() - head; }
  int64_t BufferEnd() const { return buffer_offset + static_cast<int64_t>(Available()); }

  [[noreturn]] void Fail(const std::string& cause) const {
    throw ENetHTTPClientException(shown_url + ": " + cause);
  }

  void SetupHandle() {
    GlobalInit();
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) Fail("cannot create an HTTP client");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "zarnu/0.1");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    // The library, unlike the command-line tool, ignores these variables.
    if (const char* ca = EnvNonEmpty("CURL_CA_BUNDLE")) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
    } else if (const char* file = EnvNonEmpty("SSL_CERT_FILE")) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    }
    if (const char* dir = EnvNonEmpty("SSL_CERT_DIR")) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  }

  ~Impl() {
    if (active) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  // ---- callbacks -------------------------------------------------------

  // No exception may cross libcurl's C frames: the callbacks turn one into
  // a failed transfer.
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * count;
    try {
      self->OnHeader(data, len);
    } catch (const std::exception& e) {
      return self->Abort(e.what(), false);
    }
    return len;
  }

  void OnHeader(const char* data, size_t len) {
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (StartsWithNoCase(line.data(), line.size(), "http/")) {
      // A new answer (after a redirect or an interim 1xx): forget the last.
      status = 0;
      reason.clear();
      range_start = range_last = range_total = -1;
      range_total_unknown = false;
      etag.clear();
      last_modified.clear();
      const size_t sp = line.find(' ');
      if (sp != std::string::npos) {
        status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
        const size_t sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string::npos) reason = line.substr(sp2 + 1);
      }
    } else if (StartsWithNoCase(line.data(), line.size(), "etag:")) {
      etag = Trimmed(line.substr(5));
    } else if (StartsWithNoCase(line.data(), line.size(), "last-modified:")) {
      last_modified = Trimmed(line.substr(14));
    } else if (StartsWithNoCase(line.data(), line.size(), "content-range:")) {
      // "bytes first-last/total" or "bytes first-last/*"
      const char* p = line.c_str() + std::strlen("content-range:");
      while (*p == ' ' || *p == '\t') ++p;
      if (!StartsWithNoCase(p, std::strlen(p), "bytes")) return;
      p += 5;
      while (*p == ' ') ++p;
      char* end = nullptr;
      const long long first = std::strtoll(p, &end, 10);
      if (end == p || *end != '-') return;
      p = end + 1;
      const long long last = std::strtoll(p, &end, 10);
      if (end == p || *end != '/') return;
      p = end + 1;
      if (*p == '*') {
        range_total_unknown = true;
      } else {
        const long long total = std::strtoll(p, &end, 10);
        if (end == p) return;
        range_total = total;
      }
      range_start = first;
      range_last = last;
    }
  }

  static size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    try {
      return self->OnBody(reinterpret_cast<const uint8_t*>(data), size * count);
    } catch (const std::exception& e) {
      return self->Abort(e.what(), false);
    }
  }

  // Marks the running transfer as failed; the callback then aborts it.
  size_t Abort(std::string cause, bool can_retry) {
    failed = true;
    retryable = can_retry;
    failure = std::move(cause);
    return 0;  // makes libcurl stop with a write error
  }

  std::string StatusText() const {
    std::string text = "server answered " + std::to_string(status);
    if (!reason.empty()) text += " " + reason;
    return text;
  }

  static bool RetryableStatus(long code) { return code >= 500 || code == 408 || code == 429; }

  // Validates the final answer's status line and headers once, at the first
  // body byte or at the end of a body-less answer. Returns false after
  // recording a failure.
  bool CheckAnswer() {
    checked = true;
    if (status < 200 || status > 299) {
      Abort(StatusText(), RetryableStatus(status));
      return false;
    }
    if (kind == Kind::Probe) return true;
    if ((!probe_etag.empty() && !etag.empty() && etag != probe_etag) ||
        (!probe_last_modified.empty() && !last_modified.empty() &&
         last_modified != probe_last_modified)) {
      Abort("the resource changed while it was read", false);
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status == 206) {
      if (range_start < 0) {
        Abort("answered 206 without a usable Content-Range", false);
        return false;
      }
      if (range_start != asked_from) {
        Abort("asked for bytes from " + std::to_string(asked_from) + ", got bytes from " +
                  std::to_string(range_start),
              false);
        return false;
      }
      if (size >= 0 && !range_total_unknown && range_total != size) {
        Abort("the resource changed while it was read (length " + std::to_string(size) +
                  ", now " + std::to_string(range_total) + ")",
              false);
        return false;
      }
      if (size < 0 && !range_total_unknown && range_total >= 0) size = range_total;
      body_offset = range_start;
      return true;
    }
    if (status == 200) {
      // The whole resource, from its first byte.
      if (size >= 0 && length >= 0 && length != size) {
        Abort("the resource changed while it was read (length " + std::to_string(size) +
                  ", now " + std::to_string(length) + ")",
              false);
        return false;
      }
      if (kind == Kind::Range) {
        ranges_ok = false;
        kind = Kind::Whole;
        want_end = -1;
      }
      body_offset = 0;
      return true;
    }
    // Other 2xx answers (204 and the like) carry no resource bytes.
    Abort(StatusText() + " instead of the resource's bytes", false);
    return false;
  }

  size_t OnBody(const uint8_t* data, size_t len) {
    if (failed) return 0;
    if (!checked && !CheckAnswer()) return 0;
    if (kind == Kind::Probe) {
      // The length is known from the headers; stop before the body travels.
      return 0;
    }
    // Bytes beyond what was asked (or beyond the announced length) are never
    // delivered; the transfer stops there.
    int64_t limit = want_end;
    if (size >= 0 && (limit < 0 || limit > size)) limit = size;
    const int64_t start = body_offset;
    const int64_t end = start + static_cast<int64_t>(len);
    const int64_t keep_from = std::max(start, want_from);
    const int64_t keep_to = limit >= 0 ? std::min(end, limit) : end;
    if (keep_to > keep_from) {
      if (want_end < 0 && Available() >= kStreamBound) {
        paused = true;
        return CURL_WRITEFUNC_PAUSE;  // the same bytes come again on resume
      }
      if (head > 0 && head >= buffer.size() / 2) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
      if (Available() == 0) buffer_offset = keep_from;
      buffer.insert(buffer.end(), data + (keep_from - start), data + (keep_to - start));
      received = true;
    }
    body_offset = end;
    if (limit >= 0 && end >= limit) {
      // Everything wanted has arrived; anything more is surplus.
      if (end > limit) return Stop();
    }
    return len;
  }

  // Ends the transfer from inside the write callback without a failure.
  size_t Stop() {
    stopped_early = true;
    return 0;
  }
  bool stopped_early = false;

  // ---- transfers -------------------------------------------------------

  void StartTransfer(Kind k, int64_t from, int64_t end) {
    kind = k;
    asked_from = from;
    want_from = from;
    want_end = end;
    body_offset = 0;
    checked = false;
    received = false;
    stopped_early = false;
    status = 0;
    reason.clear();
    failed = retryable = reached_end = false;
    failure.clear();
    error_buffer[0] = '\0';
    paused = false;
    if (headers != nullptr) {
      curl_slist_free_all(headers);
      headers = nullptr;
    }
    std::string range;
    if (k == Kind::Range) {
      range = "Range: bytes=" + std::to_string(from) + "-";
      if (end > 0) range += std::to_string(end - 1);
      headers = curl_slist_append(nullptr, range.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    const CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc != CURLM_OK) Fail(std::string("cannot start a request: ") + curl_multi_strerror(rc));
    active = true;
  }

  void StopTransfer() {
    if (!active) return;
    curl_multi_remove_handle(multi, easy);
    active = false;
    paused = false;
  }

  static bool RetryableCode(CURLcode code) {
    switch (code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_SSL_CONNECT_ERROR:
        return true;
      default:
        return false;
    }
  }

  void Finish(CURLcode code) {
    curl_multi_remove_handle(multi, easy);
    active = false;
    paused = false;
    if (failed) return;  // our own verdict from a callback
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && (kind == Kind::Probe || stopped_early))) {
      if (!checked && !CheckAnswer()) return;
      if (kind != Kind::Probe && want_end < 0 && code == CURLE_OK) {
        // An open-ended transfer that completed has reached the resource's end.
        if (size < 0) {
          size = body_offset;
          reached_end = true;
        } else if (body_offset < size) {
          failed = true;
          retryable = true;
          failure = "the transfer ended after " + std::to_string(body_offset) + " of " +
                    std::to_string(size) + " bytes";
        } else {
          reached_end = true;
        }
      }
      return;
    }
    failed = true;
    retryable = RetryableCode(code);
    // The error buffer says more (host, port, reason) than the code's text.
    failure = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    while (!failure.empty() && failure.back() == '\n') failure.pop_back();
  }

  // Runs the transfer until `want` bytes wait from `from` on, it finishes,
  // or it pauses.
  void Pump(int64_t from, int64_t want) {
    while (active && !paused) {
      if (BufferEnd() - from >= want && Available() > 0 && buffer_offset <= from) return;
      int running = 0;
      const CURLMcode rc = curl_multi_perform(multi, &running);
      if (rc != CURLM_OK) Fail(std::string("HTTP client failure: ") + curl_multi_strerror(rc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) Finish(msg->data.result);
      }
      ChainNextRange();
      if (!active || paused) return;
      if (BufferEnd() - from >= want && buffer_offset <= from && Available() > 0) return;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void Backoff(int attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kFirstBackoffMs << (attempt - 1)));
  }

  void Probe() {
    for (int attempt = 0;; ++attempt) {
      StartTransfer(Kind::Probe, 0, -1);
      Pump(0, 1);
      if (!failed) break;
      if (!retryable || attempt >= kMaxRetries) {
        Fail(attempt > 0 ? failure + " (after " + std::to_string(attempt + 1) + " attempts)"
                         : failure);
      }
      Backoff(attempt + 1);
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    size = length >= 0 ? static_cast<int64_t>(length) : -1;
    probe_etag = etag;
    probe_last_modified = last_modified;
  }

  // Drops buffered bytes before `pos`; keeps the buffer only if it (or the
  // running transfer) can still serve `pos`.
  bool CanServe(int64_t pos) {
    if (Available() > 0 && pos >= buffer_offset && pos < BufferEnd()) {
      head += static_cast<size_t>(pos - buffer_offset);
      buffer_offset = pos;
      return true;
    }
    if (!active || pos < BufferEnd() || pos < body_offset) return false;
    // Ahead of what has arrived: the running transfer reaches it if it is a
    // whole-resource transfer or a range that covers it.
    if (kind == Kind::Whole || (want_end < 0 || pos < want_end)) {
      buffer.clear();
      head = 0;
      buffer_offset = pos;
      want_from = pos;
      return true;
    }
    return false;
  }

  void StartAt(int64_t pos) {
    StopTransfer();
    buffer.clear();
    head = 0;
    buffer_offset = pos;
    if (!ranges_ok || (size < 0 && pos == 0)) {
      StartTransfer(Kind::Whole, pos, -1);
      return;
    }
    if (size < 0) {
      StartTransfer(Kind::Range, pos, -1);
      return;
    }
    StartRange(pos);
  }

  // A range that continues where the last one ended is twice as long (up
  // to kMaxRange); any other starts at kFirstRange.
  void StartRange(int64_t pos) {
    next_range = pos == last_range_end ? std::min(next_range * 2, kMaxRange) : kFirstRange;
    const int64_t end = std::min(size, pos + next_range);
    last_range_end = end;
    StartTransfer(Kind::Range, pos, end);
  }

  // After a range has fully arrived, asks for the next one at once, so that
  // its round trip overlaps with the reader taking the buffered bytes. The
  // new bytes join the buffer right behind the old ones.
  void ChainNextRange() {
    if (active || failed || kind != Kind::Range || stopped_early || size < 0) return;
    if (want_end <= 0 || body_offset != want_end || want_end >= size) return;
    if (BufferEnd() != want_end) return;
    StartRange(want_end);
  }

  // Lets a paused transfer run on once the reader has taken enough bytes.
  void Resume() {
    if (active && paused && Available() < kStreamBound / 2) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  int64_t Read(uint8_t* out, int64_t count) {
    if (count <= 0 || position < 0) return 0;
    if (size >= 0 && position >= size) return 0;
    if (size >= 0) count = std::min(count, size - position);
    int attempt = 0;
    for (;;) {
      if (!CanServe(position)) {
        if (size < 0 && reached_end && position >= size) return 0;
        StartAt(position);
      }
      Resume();
      Pump(position, count);
      if (Available() > 0 && buffer_offset == position) {
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(Available()));
        std::memcpy(out, buffer.data() + head, static_cast<size_t>(n));
        head += static_cast<size_t>(n);
        buffer_offset += n;
        position += n;
        if (Available() == 0) {
          buffer.clear();
          head = 0;
        }
        Resume();
        return n;
      }
      if (active) continue;
      // The transfer is over and nothing is there for `position`.
      if (size < 0 && reached_end && position >= size) return 0;
      if (!failed) {
        failed = true;
        retryable = true;
        failure = "no data at offset " + std::to_string(position);
      }
      if (received) attempt = 0;  // it made progress before it broke
      if (!retryable || attempt >= kMaxRetries) {
        Fail(attempt > 0 ? failure + " (after " + std::to_string(attempt + 1) + " attempts)"
                         : failure);
      }
      ++attempt;
      Backoff(attempt);
      StopTransfer();
      buffer.clear();
      head = 0;
      failed = false;
      StartAt(position);
    }
  }
};

TDownloadStream::TDownloadStream(const std::string& url) : impl_(std::make_unique<Impl>()) {
  impl_->url = url;
  impl_->shown_url = RedactUrl(url);
  impl_->SetupHandle();
  impl_->Probe();
}

TDownloadStream::~TDownloadStream() = default;

int64_t TDownloadStream::Read(void* buffer, int64_t count) {
  return impl_->Read(static_cast<uint8_t*>(buffer), count);
}

int64_t TDownloadStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case SeekOrigin::Beginning:
      break;
    case SeekOrigin::Current:
      base = impl_->position;
      break;
    case SeekOrigin::End:
      if (impl_->size < 0) {
        throw EStreamError(impl_->shown_url + ": the server announced no length");
      }
      base = impl_->size;
      break;
  }
  // The position is not limited, but it does not wrap around either.
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) {
    target = offset > 0 ? INT64_MAX : INT64_MIN;
  }
  impl_->position = target;
  return target;
}

}  // namespace zarnu
