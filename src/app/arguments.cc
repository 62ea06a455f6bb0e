/*
 * Turns the words of the command line into TEncodeCommand and TDecodeCommand values. Both parsers
 * call Endpoints for the file names and the colon-separated fields, set a default thread count,
 * then let the comma-separated items overwrite the defaults one at a time. Sizes and counts go
 * through strict number parsers, so a malformed value raises EConvertError instead of being cut
 * short. Nothing is kept between calls; the processor count and program directory come in as
 * arguments.
 */
#include "app/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "support/errors.h"
#include "support/text.h"

namespace zarnu {

namespace {

// std::from_chars accepts no leading plus, so one is skipped by hand. The whole text must be used
// up: "12x" stops at the x and raises, as do empty text and values beyond 64 bits.
int64_t ParseInteger(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (first == last || ec != std::errc() || ptr != last)
    throw EConvertError("'" + text + "' is not a valid integer value");
  return v;
}

double ParseFloat(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which isfinite turns away before they reach the
  // scaling.
  if (first == last || ec != std::errc() || ptr != last || !std::isfinite(v))
    throw EConvertError("'" + text + "' is not a valid floating point value");
  return v;
}

// Rounds to the nearest integer, ties to even (the default rounding mode).
int64_t RoundToInt64(double v, const std::string& text) {
  const double r = std::nearbyint(v);
  // Casting a double outside the int64_t range is undefined, so the limit sits a little under 2^63
  // (about 9.223e18). The negated test also refuses NaN.
  if (!(r >= -9.2e18 && r <= 9.2e18)) throw EConvertError("'" + text + "' is out of range");
  return static_cast<int64_t>(r);
}

std::string Tail(const std::string& item, size_t n) { return item.substr(n); }

std::vector<std::string> ParameterItems(const std::string& field) { return SplitText(field, ','); }

// Half of 7 processors gives 3; a single one gives 0, which max raises to 1.
uint32_t DefaultThreadCount(uint32_t cpus) { return std::max<uint32_t>(1, cpus / 2); }

// Takes the input and output names; returns the command field's parts.
std::vector<std::string> Endpoints(const std::vector<std::string>& params, const char* command,
                                   std::string& input, std::string& output) {
  if (params.size() < 3)
    throw EArgumentError(std::string(command) + " needs a command field, an input and an output");
  input = params[1];
  output = params[2];
  // Only the command field loses its blanks; file names keep theirs.
  return SplitText(RemoveBlanks(params[0]), ':');
}

}  // namespace

int64_t ParseSize(const std::string& text) {
  const std::string t = LowerCase(text);
  static const char* const kTwo[] = {"kb", "mb", "gb"};
  static const char* const kOne[] = {"k", "m", "g"};
  // The two-letter units go first, because "16mb" also contains "m" and cutting one character
  // would leave "16m", which is no number. "1.5gb" matches at i = 2, giving 1.5 * 1024^3 =
  // 1610612736. A unit in the middle, as in "1kb5", leaves "1k" and raises.
  for (int i = 0; i < 3; ++i) {
    if (t.find(kTwo[i]) != std::string::npos) {
      const double v = ParseFloat(t.substr(0, t.size() - 2));
      return RoundToInt64(v * std::pow(1024.0, i + 1), text);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (t.find(kOne[i]) != std::string::npos) {
      const double v = ParseFloat(t.substr(0, t.size() - 1));
      return RoundToInt64(v * std::pow(1024.0, i + 1), text);
    }
  }
  return ParseInteger(t);
}

uint32_t ParseCount(const std::string& text, uint32_t cpus) {
  int64_t n;
  if (text.find('p') != std::string::npos || text.find('P') != std::string::npos ||
      text.find('%') != std::string::npos) {
    // Drops the last character and reads the rest as a whole number, so "12.5%" raises. "25%" of 6
    // processors is 1.5 and becomes 2; of 10 it is 2.5 and also becomes 2.
    const int64_t percent = ParseInteger(text.substr(0, text.empty() ? 0 : text.size() - 1));
    n = RoundToInt64(static_cast<double>(percent) * cpus / 100.0, text);
  } else {
    n = ParseInteger(text);
  }
  if (n < 1) n = 1;
  if (n > kMaxThreads) n = kMaxThreads;
  return static_cast<uint32_t>(n);
}

uint32_t ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

TEncodeCommand ParseEncodeArguments(const std::vector<std::string>& params, uint32_t cpus,
                                    const std::string& program_dir) {
  TEncodeCommand cmd;
  const std::vector<std::string> fields = Endpoints(params, "precomp", cmd.Input, cmd.Output);
  cmd.Options.Threads = DefaultThreadCount(cpus);
  if (fields.size() > 1) cmd.Options.Method = fields[1];
  if (fields.size() > 2) {
    for (const std::string& item : ParameterItems(fields[2])) {
      if (item.empty()) continue;
      if (StartsWithNoCase(item, "hs")) {
        const int64_t v = ParseSize(Tail(item, 2));
        cmd.Options.HistorySize =
            static_cast<uint32_t>(std::clamp<int64_t>(v, 0, int64_t{kMaxHistorySize}));
      } else if (StartsWithNoCase(item, "hf")) {
        const std::string name = Tail(item, 2);
        if (name.empty()) {
          // A bare "hf" cancels a file named by an earlier item.
          cmd.Options.HistoryFile.clear();
        } else if (name.find('/') != std::string::npos) {
          // A name with a directory is taken as written.
          cmd.Options.HistoryFile = name;
        } else {
          cmd.Options.HistoryFile = program_dir + name;
        }
      } else if (StartsWithNoCase(item, "dt")) {
        const double v = ParseFloat(Tail(item, 2));
        cmd.Options.DiffTolerance = static_cast<float>(std::clamp(v, 0.0, 1.0));
      } else if (StartsWithNoCase(item, "c")) {
        const int64_t v = ParseSize(Tail(item, 1));
        // An oversized chunk is an error, whereas an oversized history is clamped. Anything up to
        // kDefaultChunkSize, zero and negatives included, becomes kDefaultChunkSize.
        if (v >= kMaxChunkSize + 1)
          throw EArgumentError("chunk size " + Tail(item, 1) + " is too large: c# must be below 2 GiB");
        cmd.Options.ChunkSize = static_cast<uint32_t>(v <= kDefaultChunkSize ? kDefaultChunkSize : v);
      } else if (StartsWithNoCase(item, "t")) {
        cmd.Options.Threads = ParseCount(Tail(item, 1), cpus);
      }
    }
  }
  return cmd;
}

TDecodeCommand ParseDecodeArguments(const std::vector<std::string>& params, uint32_t cpus) {
  TDecodeCommand cmd;
  const std::vector<std::string> fields = Endpoints(params, "decode", cmd.Input, cmd.Output);
  cmd.Options.Threads = DefaultThreadCount(cpus);
  if (fields.size() > 1) {
    for (const std::string& item : ParameterItems(fields[1])) {
      if (!item.empty() && StartsWithNoCase(item, "t"))
        cmd.Options.Threads = ParseCount(Tail(item, 1), cpus);
    }
  }
  return cmd;
}

}  // namespace zarnu
