#include "plugin_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "codecs/codec_libraries.h"
#include "precompressors/builtin_precompressors.h"

namespace zarnu {
namespace {

// The codec libraries, bound as at program start, from an empty program
// directory: no plug-in is found there, the tests connect the scanner
// themselves.
class TCodecLibraries : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zarnu-progdir-XXXXXX";
    dir_ = mkdtemp(tmpl);
    LoadCodecLibraries(dir_ + "/", "zarnu");
  }
  void TearDown() override {
    ReleaseCodecLibraries();
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
};
const auto* const kCodecLibraries = ::testing::AddGlobalTestEnvironment(new TCodecLibraries);

}  // namespace

TPluginEntryPoints ResolvePluginExports(void* handle) {
  TPluginEntryPoints e;
  e.Init = dlsym(handle, "Zarnu_Init");
  e.Free = dlsym(handle, "Zarnu_Free");
  e.Codecs = dlsym(handle, "Zarnu_Codecs");
  e.Scan1 = dlsym(handle, "Zarnu_Scan1");
  e.Scan2 = dlsym(handle, "Zarnu_Scan2");
  e.Process = dlsym(handle, "Zarnu_Process");
  e.Restore = dlsym(handle, "Zarnu_Restore");
  return e;
}

// One chunk through a worker's precompressor set, as the encoder runs it:
// Scan1, sort of the candidates, Scan2 for every precompressor in ID order;
// then Process of every record; then Restore of every verified record from
// its decompressed data, compared with the original bytes.
TRunResult RunChunk(const std::string& methods, const Bytes& input, int64_t mem_pos,
                    uint32_t avail, uint32_t total) {
  TRunResult result;
  TPrecompressorSet set = CreatePrecompressors(methods);
  TMemoryStream chunk;
  chunk.WriteBuffer(input.data(), total);
  TSyncMemoryStream output(int64_t{512} << 20);
  TMemoryStream temp;
  TInfoStore info1(sizeof(TEncodeSI)), info2(sizeof(TCandidateSI));
  for (size_t id = 0; id < set.size(); ++id) {
    try {
      set[id]->Scan1(static_cast<uint8_t>(id), chunk, mem_pos, avail, total, output, temp, info1, info2);
      info2.Sort64();
      set[id]->Scan2(static_cast<uint8_t>(id), chunk, mem_pos, avail, total, output, temp, info1, info2);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "scan of precompressor " << id << ": " << e.what();
    }
    if (id == 0)
      for (int i = 0; i < info2.Count(); ++i) {
        TCandidateSI c;
        info2.Get(&c, i);
        result.candidates.push_back(c);
      }
  }
  info1.Sort();
  TStatStores stats(set.size());
  for (size_t id = 0; id < set.size(); ++id)
    for (const auto& options : set[id]->Options)
      stats[id].push_back(std::make_unique<TStatStore>(options, kStatRange));
  for (int i = 0; i < info1.Count(); ++i) {
    TEncodeSI r;
    info1.Get(&r, i);
    set[r.ID]->Process(stats, chunk, output, temp, r);
    result.records.push_back(r);
    if (r.Status != ZARNU_STATUS_REPRODUCED) continue;
    ++result.verified;
    EXPECT_EQ(r.InfoSize, 0u);
    TMemoryStream block, out;
    block.WriteBuffer(output.Memory() + r.StorePosition, r.UnpackedSize);
    TDecodeSI d{0, r.UnpackedSize, r.ID, r.Codec, r.Option, 0};
    set[r.ID]->Restore(&out, block, temp, d);
    const Bytes original(input.begin() + r.ActualPosition,
                         input.begin() + r.ActualPosition + r.OriginalSize);
    EXPECT_EQ(Bytes(out.Memory(), out.Memory() + out.Size()), original)
        << "stream at " << r.ActualPosition << " (ID " << int(r.ID) << ")";
  }
  return result;
}

}  // namespace zarnu
