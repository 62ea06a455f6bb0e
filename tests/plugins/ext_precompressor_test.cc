// TExtPrecompressor against the test plug-ins of test_plugin.c: the call
// order, the forwarding of every export, the host's checks of what a
// plug-in reports, and a plug-in with only the required exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <string>
#include <vector>

#include "precompressors/builtin_precompressors.h"
#include "precompressors/external_precompressor.h"
#include "precompressors/precompressor_errors.h"
#include "support/checksum.h"
#include "plugin_test_util.h"

namespace zarnu {
namespace {

class TTestPlugin {
 public:
  explicit TTestPlugin(const char* path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    entry_ = ResolvePluginExports(handle_);
    log_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "TestPlugin_Log"));
    clear_ = reinterpret_cast<void (*)()>(dlsym(handle_, "TestPlugin_ClearLog"));
    mode_ = reinterpret_cast<void (*)(const char*)>(dlsym(handle_, "TestPlugin_SetMode"));
    TExtPrecompressor::Connect(&entry_);
    clear_();
  }
  ~TTestPlugin() {
    TExtPrecompressor::Connect(nullptr);
    TExtPrecompressor::SetCodecTable({});
    if (handle_) dlclose(handle_);
  }
  bool Loaded() const { return handle_ && log_ && clear_ && mode_; }
  const TPluginEntryPoints& Entries() const { return entry_; }
  std::string TakeLog() {
    std::string s = log_();
    clear_();
    return s;
  }
  void SetMode(const char* m) { mode_(m); }

 private:
  void* handle_ = nullptr;
  TPluginEntryPoints entry_;
  const char* (*log_)() = nullptr;
  void (*clear_)() = nullptr;
  void (*mode_)(const char*) = nullptr;
};

std::vector<uint8_t> CopyStream(const std::string& payload) {
  std::vector<uint8_t> s = {'T', 'C', 'P', 'Y'};
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(n >> (8 * i)));
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// One slot's buffers, as the encoder hands them to the scans.
struct TSlot {
  TMemoryStream chunk;
  TSyncMemoryStream output{int64_t{64} << 20};
  TMemoryStream temp;
  TInfoStore info1{sizeof(TEncodeSI)};
  TInfoStore info2{sizeof(TCandidateSI)};

  explicit TSlot(const std::vector<uint8_t>& bytes) { chunk.WriteBuffer(bytes.data(), bytes.size()); }
  uint32_t Size() { return static_cast<uint32_t>(chunk.Size()); }
  std::vector<TEncodeSI> Records() {
    std::vector<TEncodeSI> v(info1.Count());
    for (int i = 0; i < info1.Count(); ++i) info1.Get(&v[i], i);
    return v;
  }
  std::vector<TCandidateSI> Candidates() {
    std::vector<TCandidateSI> v(info2.Count());
    for (int i = 0; i < info2.Count(); ++i) info2.Get(&v[i], i);
    return v;
  }
};

// Restores a verified record from its decompressed data, as the decoder
// does with a block buffer that holds just this stream.
std::vector<uint8_t> RestoreRecord(TExtPrecompressor& p, TSlot& slot, const TEncodeSI& r) {
  TMemoryStream block;
  block.WriteBuffer(slot.output.Memory() + r.StorePosition, r.UnpackedSize);
  TMemoryStream out, temp;
  TDecodeSI d{0, r.UnpackedSize, r.ID, r.Codec, r.Option, 0};
  p.Restore(&out, block, temp, d);
  EXPECT_EQ(d.Size, out.Size());
  return std::vector<uint8_t>(out.Memory(), out.Memory() + out.Size());
}

class ExtPrecompressorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plugin_.Loaded()) << dlerror(); }
  TTestPlugin plugin_{TEST_PLUGIN_FULL};
};

TEST_F(ExtPrecompressorTest, CallOrderAtStartUpAndPerWorker) {
  // An encoding run with four workers. Before the first worker's Init the
  // codec table is built, the plug-in's entry first: the plug-in sees Init
  // with an empty method text and an empty table, Codecs and Free.
  {
    std::vector<std::unique_ptr<TExtPrecompressor>> workers;
    for (int i = 0; i < 4; ++i) workers.push_back(std::make_unique<TExtPrecompressor>("tcopy,lz4"));
  }
  const std::string init = "Init(tcopy,lz4,6,lz4hc);";
  EXPECT_EQ(plugin_.TakeLog(), "Init(,0,-);Codecs;Free;" + init + init + init + init +
                                   "Free;Free;Free;Free;");
  const auto table = BuildCodecNameTable();
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[0], std::vector<std::string>{"tcopy"});
  plugin_.TakeLog();

  // A decoding run with one worker.
  { TExtPrecompressor decoder(""); }
  EXPECT_EQ(plugin_.TakeLog(), "Init(,6,lz4hc);Free;");

  // An instance whose Init fails is inert and never freed.
  {
    TExtPrecompressor rejected("reject");
    TSlot slot(CopyStream("never looked at, never stored"));
    rejected.Scan1(0, slot.chunk, 0, slot.Size(), slot.Size(), slot.output, slot.temp, slot.info1,
                   slot.info2);
    EXPECT_EQ(slot.info1.Count(), 0);
    EXPECT_TRUE(rejected.Codecs().empty());
  }
  EXPECT_EQ(plugin_.TakeLog(), "Init(reject,6,lz4hc);");
}

TEST_F(ExtPrecompressorTest, OwnCodecScanProcessRestoreRoundTrip) {
  const std::string payload(300, 'a');
  std::vector<uint8_t> bytes(50, 0x11);
  const auto stream = CopyStream(payload);
  bytes.insert(bytes.end(), stream.begin(), stream.end());
  bytes.resize(bytes.size() + 40, 0x22);
  TSlot slot(bytes);
  TExtPrecompressor p("tcopy");
  plugin_.TakeLog();
  const int64_t mem_pos = int64_t{5} << 32;  // a chunk far into a large input
  p.Scan1(0, slot.chunk, mem_pos, slot.Size() - 40, slot.Size(), slot.output, slot.temp, slot.info1,
          slot.info2);
  p.Scan2(0, slot.chunk, mem_pos, slot.Size() - 40, slot.Size(), slot.output, slot.temp, slot.info1,
          slot.info2);
  EXPECT_EQ(plugin_.TakeLog(), "Scan1(0,21474836480,358,398);Scan2(0,21474836480,0);");

  auto records = slot.Records();
  ASSERT_EQ(records.size(), 1u);
  TEncodeSI r = records[0];
  EXPECT_EQ(r.ActualPosition, 50u);
  EXPECT_EQ(r.OriginalSize, stream.size());
  EXPECT_EQ(r.UnpackedSize, payload.size());
  EXPECT_EQ(slot.output.Position(), int64_t(payload.size()));

  TStatStores none;
  TMemoryStream temp;
  p.Process(none, slot.chunk, slot.output, temp, r);
  EXPECT_EQ(r.Status, ZARNU_STATUS_REPRODUCED);
  EXPECT_EQ(r.Option, 7);
  EXPECT_EQ(RestoreRecord(p, slot, r), stream);

  // In place the rebuilt stream (longer than the stored data) cannot fit:
  // the host refuses the result instead of letting it run past the stream.
  TMemoryStream block;
  block.WriteBuffer(slot.output.Memory() + r.StorePosition, r.UnpackedSize);
  TDecodeSI d{0, r.UnpackedSize, 0, 0, 7, 0};
  EXPECT_THROW(p.Restore(nullptr, block, temp, d), ERestoreError);
  EXPECT_EQ(d.Size, r.UnpackedSize);
  // A plug-in error in Restore stops the decode with the plug-in's message.
  TDecodeSI unknown{0, r.UnpackedSize, 0, 0, 8, 0};
  TMemoryStream out;
  try {
    p.Restore(&out, block, temp, unknown);
    ADD_FAILURE() << "no error";
  } catch (const ERestoreError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown option"), std::string::npos) << e.what();
  }
}

TEST_F(ExtPrecompressorTest, BadResultsOfProcessAndRestoreAreRefused) {
  const auto stream = CopyStream(std::string(100, 'q'));
  TSlot slot(stream);
  TExtPrecompressor p("tcopy");
  p.Scan1(0, slot.chunk, 0, slot.Size(), slot.Size(), slot.output, slot.temp, slot.info1, slot.info2);
  ASSERT_EQ(slot.info1.Count(), 1);
  TEncodeSI r = slot.Records()[0];
  const TEncodeSI before = r;
  TStatStores none;
  TMemoryStream temp;

  plugin_.SetMode("badproc");  // changes UnpackedSize while reporting success
  p.Process(none, slot.chunk, slot.output, temp, r);
  EXPECT_EQ(r.Status, ZARNU_STATUS_FAILED);
  EXPECT_EQ(r.UnpackedSize, before.UnpackedSize);

  plugin_.SetMode("badrest");  // reports one byte more than it wrote
  r = before;
  plugin_.SetMode("copy");
  p.Process(none, slot.chunk, slot.output, temp, r);
  ASSERT_EQ(r.Status, ZARNU_STATUS_REPRODUCED);
  plugin_.SetMode("badrest");
  EXPECT_THROW(RestoreRecord(p, slot, r), ERestoreError);
  plugin_.SetMode("copy");
  EXPECT_EQ(RestoreRecord(p, slot, r), stream);
}

// What the plug-in announces for ID 2 in Scan1 is decompressed by the LZ4
// precompressor in the same chunk, verified and rebuilt; the plug-in's own
// streams of the same chunk go their own way through Process and Restore.
TEST_F(ExtPrecompressorTest, CandidatesForLZ4TakenInTheSameChunk) {
  plugin_.SetMode("lz4");
  const Bytes text = MakeText(20000, 4);
  Bytes block(LZ4_compressBound(static_cast<int>(text.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(text.data()),
                                     reinterpret_cast<char*>(block.data()),
                                     static_cast<int>(text.size()), static_cast<int>(block.size()));
  ASSERT_GT(n, 0);
  block.resize(n);
  Bytes input = MakeText(333, 1);
  const uint32_t header = static_cast<uint32_t>(input.size());
  input.insert(input.end(), {'L', 'Z', '4', 'B'});
  for (uint32_t v : {static_cast<uint32_t>(n), static_cast<uint32_t>(text.size())})
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(v >> (8 * i)));
  input.insert(input.end(), block.begin(), block.end());
  const auto own = CopyStream("the plug-in's own stream");
  input.insert(input.end(), own.begin(), own.end());

  const int64_t mem_pos = 1 << 20;
  const uint32_t size = static_cast<uint32_t>(input.size());
  const TRunResult r = RunChunk("lz4,tcopy", input, mem_pos, size, size);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].Position, mem_pos + header + 12);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].ID, 2);
  EXPECT_EQ(r.records[0].ActualPosition, header + 12);
  EXPECT_EQ(r.records[0].UnpackedSize, text.size());
  EXPECT_EQ(r.records[1].ID, 0);
  EXPECT_EQ(r.verified, 2);  // and RunChunk restored both byte for byte
}

TEST_F(ExtPrecompressorTest, RecordsOutsideChunkOrOutputAreDropped) {
  plugin_.SetMode("bad");
  std::vector<uint8_t> bytes = CopyStream(std::string(64, 'z'));
  bytes.resize(200, 0x33);
  TSlot slot(bytes);
  TExtPrecompressor p("tcopy");
  const int64_t mem_pos = 1000;
  p.Scan1(0, slot.chunk, mem_pos, 100, slot.Size(), slot.output, slot.temp, slot.info1, slot.info2);

  // Of the nine records only the sound one is left, of the seven
  // candidates only the sound one.
  const auto records = slot.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ActualPosition, 0u);
  EXPECT_EQ(records[0].UnpackedSize, 64u);
  EXPECT_EQ(records[0].Checksum, CRC32(bytes.data(), 72));
  const auto candidates = slot.Candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].Position, mem_pos);
  EXPECT_EQ(candidates[0].ID, 2);
  EXPECT_EQ(candidates[0].Status, 0);
  EXPECT_EQ(slot.output.Position(), 64);

  plugin_.SetMode("copy");
  TEncodeSI r = records[0];
  TStatStores none;
  TMemoryStream temp;
  p.Process(none, slot.chunk, slot.output, temp, r);
  ASSERT_EQ(r.Status, ZARNU_STATUS_REPRODUCED);
  EXPECT_EQ(RestoreRecord(p, slot, r), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 72));
}

TEST_F(ExtPrecompressorTest, FailingScanRaisesAndKeepsWhatItAdded) {
  plugin_.SetMode("fail");
  const auto stream = CopyStream(std::string(40, 'k'));
  TSlot slot(stream);
  TExtPrecompressor p("");
  EXPECT_THROW(p.Scan1(0, slot.chunk, 0, slot.Size(), slot.Size(), slot.output, slot.temp,
                       slot.info1, slot.info2),
               EPluginError);
  ASSERT_EQ(slot.info1.Count(), 1);
  EXPECT_EQ(slot.info2.Count(), 1);
  EXPECT_EQ(slot.output.Position(), 40);
  plugin_.SetMode("copy");
  TEncodeSI r = slot.Records()[0];
  TStatStores none;
  TMemoryStream temp;
  p.Process(none, slot.chunk, slot.output, temp, r);
  ASSERT_EQ(r.Status, ZARNU_STATUS_REPRODUCED);
  EXPECT_EQ(RestoreRecord(p, slot, r), stream);
}

TEST(ExtPrecompressorMinimalTest, OnlyRequiredExportsAnnounceCandidates) {
  TTestPlugin plugin(TEST_PLUGIN_MINIMAL);
  ASSERT_TRUE(plugin.Loaded()) << dlerror();
  EXPECT_EQ(plugin.Entries().Free, nullptr);
  EXPECT_EQ(plugin.Entries().Scan2, nullptr);
  EXPECT_EQ(plugin.Entries().Process, nullptr);
  EXPECT_EQ(plugin.Entries().Restore, nullptr);
  plugin.SetMode("lz4");
  std::vector<uint8_t> bytes = {'L', 'Z', '4', 'B', 9, 0, 0, 0, 20, 0, 0, 0};
  bytes.resize(40, 0);
  TSlot slot(bytes);
  {
    TExtPrecompressor p("lz4");
    EXPECT_EQ(plugin.TakeLog(), "Init(,0,-);Codecs;Init(lz4,6,lz4hc);");
    EXPECT_EQ(p.Codecs(), std::vector<std::string>{"tcopy"});
    p.Scan1(0, slot.chunk, 77, slot.Size(), slot.Size(), slot.output, slot.temp, slot.info1,
            slot.info2);
    p.Scan2(0, slot.chunk, 77, slot.Size(), slot.Size(), slot.output, slot.temp, slot.info1,
            slot.info2);
    ASSERT_EQ(slot.info2.Count(), 1);
    EXPECT_EQ(slot.Candidates()[0].Position, 77 + 12);
    // Without Zarnu_Restore a stored plug-in stream cannot be rebuilt: that
    // is an error, never a silent copy of the stored bytes.
    TMemoryStream block, out, temp;
    block.WriteBuffer("abcd", 4);
    TDecodeSI d{0, 4, 0, 0, 1, 0};
    EXPECT_THROW(p.Restore(&out, block, temp, d), ERestoreError);
    EXPECT_EQ(out.Size(), 0);
  }
  // No Free: the export is missing.
  EXPECT_EQ(plugin.TakeLog(), "Codecs;Scan1(0,77,40,40);");
}

TEST(ExtPrecompressorAbsentTest, WithoutPluginNothingHappens) {
  TPluginEntryPoints none;
  TExtPrecompressor::Connect(&none);
  EXPECT_FALSE(TExtPrecompressor::LibraryLoaded());
  TExtPrecompressor p("tcopy");
  EXPECT_TRUE(p.Codecs().empty());
  TSlot slot(CopyStream("abc"));
  p.Scan1(0, slot.chunk, 0, slot.Size(), slot.Size(), slot.output, slot.temp, slot.info1, slot.info2);
  EXPECT_EQ(slot.info1.Count(), 0);
  TMemoryStream out, temp;
  TDecodeSI d{0, 3, 0, 0, 1, 0};
  EXPECT_THROW(p.Restore(&out, slot.chunk, temp, d), ERestoreError);
  TExtPrecompressor::Connect(nullptr);
}

}  // namespace
}  // namespace zarnu
