/*
 * Takes one command from its parameters to an exit status. RunCommandLine answers version and help
 * requests first, then prints the banner and hands over to RunPrecomp or RunDecode. Each of these
 * parses and checks its options, opens the input, and passes the coding step to WriteOutput, which
 * commits the output only after the last flush. Exceptions from the runners travel up to
 * RunCommandLine, where they become one error line and the failure status.
 */
#include "app/cli.h"

#include <cstdio>
#include <functional>
#include <new>

#include "app/arguments.h"
#include "app/endpoints.h"
#include "app/usage.h"
#include "container/container_format.h"
#include "container/pipeline.h"
#include "precompressors/builtin_precompressors.h"
#include "support/buffered_stream.h"
#include "support/text.h"

namespace zarnu {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void WriteLines(TConsoleOutput& console, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) console.Write(l);
}

// Writes straight to standard output, for text the user asked for by option. The "%s" keeps a
// percent sign in a line from being read as a format.
void PrintStdout(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
}

// Error lines do not go through the console: they are the one thing a
// script reading standard error must always see.
void ReportError(const std::string& class_name, const std::string& message) {
  // Flushing standard output first keeps earlier text ahead of the error when both go to the same
  // place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", class_name.c_str(), message.c_str());
  std::fflush(stderr);
}

// Codec counts of 2 and 1 add up to "3 streams" and are also listed by name in parentheses, which
// are left out when the list is empty.
std::string SummaryLine(const char* verb, const TRunSummary& s) {
  std::string line = std::string(verb) + ": " + FormatBytes(s.InputBytes) + " in, " +
                     FormatBytes(s.OutputBytes) + " out";
  int64_t streams = 0;
  std::string codecs;
  for (const TCodecCount& c : s.Precompressed) {
    streams += c.Streams;
    codecs += (codecs.empty() ? "" : ", ") + c.Codec + " " + std::to_string(c.Streams);
  }
  // The verb is compared as a std::string, since == on two char pointers would compare addresses.
  line += ", " + std::to_string(streams) +
          (std::string(verb) == "decode" ? " streams restored" : " streams precompressed");
  if (!codecs.empty()) line += " (" + codecs + ")";
  char secs[32];
  std::snprintf(secs, sizeof(secs), ", %.2f s", s.Seconds);
  return line + secs;
}

// Runs `command` with a buffered writer over the output named `name`; the
// output gets its name only when the command and the last write succeed.
TRunSummary WriteOutput(const std::string& name, const std::function<TRunSummary(TStream&)>& command) {
  // Declared outside the writer's block so that the writer is gone before Commit closes the
  // descriptor. If the command throws, the target's destructor removes the temporary file.
  TOutputTarget target(name);
  TRunSummary summary;
  {
    TBufferedWrite writer(std::make_unique<THandleStream>(target.Stream().Handle(), false));
    summary = command(writer);
    // An explicit flush lets a failed last write raise here, before the rename.
    writer.Flush();
  }
  target.Commit();
  return summary;
}

void RunPrecomp(const std::vector<std::string>& params, TConsoleOutput& console) {
  TEncodeCommand cmd = ParseEncodeArguments(params, ProcessorCount(), ProgramDirectory());
  // Options are checked and the input opened before WriteOutput creates anything, so a bad option
  // or a missing input leaves an existing output untouched.
  CheckEncodeOptions(cmd.Options);
  TInput input = OpenInput(cmd.Input);
  const int64_t size = input.Size;
  TBufferedRead reader(std::move(input.Stream));
  const TRunSummary summary = WriteOutput(cmd.Output, [&](TStream& writer) {
    return Encode(cmd.Options, reader, writer, CreatePrecompressors, &console, size);
  });
  if (console.IsTerminal()) console.Write(SummaryLine("precomp", summary));
}

void RunDecode(const std::vector<std::string>& params, TConsoleOutput& console) {
  TDecodeCommand cmd = ParseDecodeArguments(params, ProcessorCount());
  CheckDecodeOptions(cmd.Options);
  TInput input = OpenInput(cmd.Input);
  const int64_t size = input.Size;
  TBufferedRead reader(std::move(input.Stream));
  // The magic is checked before the output exists, so a foreign input
  // leaves no file behind.
  if (!ReadMagic(reader))
    throw EContainerError("\"" + cmd.Input + "\" is not a zarnu container");
  const TRunSummary summary = WriteOutput(cmd.Output, [&](TStream& writer) {
    return Decode(cmd.Options, reader, writer, CreatePrecompressors, &console, size);
  });
  if (console.IsTerminal()) console.Write(SummaryLine("decode", summary));
}

int UsageError(TConsoleOutput& console, const std::string& message) {
  ReportError("EArgumentError", message);
  WriteLines(console, CommandListLines());
  return kExitUsage;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& params, TConsoleOutput& console) {
  // Answered before the banner, so the version line comes without it.
  if (!params.empty() && (params[0] == "--version" || params[0] == "-V")) {
    PrintStdout({VersionLine()});
    return 0;
  }
  if (!params.empty() && (params[0] == "--help" || params[0] == "-h")) {
    PrintStdout(BannerLines());
    PrintStdout(CommandListLines());
    PrintStdout(PrecompUsageLines(BuildCodecNameTable()));
    PrintStdout(DecodeUsageLines());
    return 0;
  }
  WriteLines(console, BannerLines());
  if (params.empty()) {
    WriteLines(console, CommandListLines());
    return 0;
  }
  try {
    // Only the prefix is compared, because the method and parameter fields follow in the same
    // word, as in "precomp:method1:t4".
    if (StartsWithNoCase(params[0], "precomp")) {
      if (params.size() == 1) {
        WriteLines(console, PrecompUsageLines(BuildCodecNameTable()));
        return 0;
      }
      // One parameter asks for the usage text; two name an input without an output and count as a
      // usage error.
      if (params.size() < 3)
        return UsageError(console, "precomp needs an input and an output after \"" + params[0] + "\"");
      RunPrecomp(params, console);
      return 0;
    }
    if (StartsWithNoCase(params[0], "decode")) {
      if (params.size() == 1) {
        WriteLines(console, DecodeUsageLines());
        return 0;
      }
      if (params.size() < 3)
        return UsageError(console, "decode needs an input and an output after \"" + params[0] + "\"");
      RunDecode(params, console);
      return 0;
    }
    return UsageError(console, "unknown command \"" + params[0] + "\"");
  } catch (const Exception& e) {
    ReportError(e.ClassName(), e.Message());
  } catch (const std::bad_alloc&) {
    // Has to be caught ahead of std::exception, its base class, to be reported under its own class
    // name.
    ReportError("EOutOfMemory", "Out of memory");
  } catch (const std::exception& e) {
    ReportError("Exception", e.what());
  }
  return kExitFailure;
}

}  // namespace zarnu
