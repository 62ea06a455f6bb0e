// Binding of the Oodle library, loaded from the program directory: the
// first of "liboo2core*.so*", "oo2core*.so*" that loads; only when none
// does, the first of "liboodle*.so*", "oodle*.so*", "oodle.so". Each entry
// point is looked up by its plain name, then by the decorated names
// "_<name>@N" for N = 0, 2, ..., 64. C calling convention.
#pragma once

#include <cstdint>
#include <string>

namespace zarnu {

// (compressor number, source, source length, destination, level, 0, 0, 0)
// -> compressed size.
using TOodleLZ_Compress = intptr_t (*)(int32_t compressor, const void* source, intptr_t source_size,
                                       void* destination, int32_t level, const void* options,
                                       const void* dictionary_base, const void* long_range_matcher);
// (source, source length, destination, expected decompressed length, then
// nine zero arguments, then 3) -> bytes produced.
using TOodleLZ_Decompress = intptr_t (*)(const void* source, intptr_t source_size,
                                         void* destination, intptr_t destination_size,
                                         int32_t fuzz_safe, int32_t check_crc, int32_t verbosity,
                                         void* decode_base, intptr_t decode_base_size,
                                         void* callback, void* callback_data, void* decoder_memory,
                                         intptr_t decoder_memory_size, int32_t thread_phase);

void LoadOodleLibrary(const std::string& program_dir);
void ReleaseOodleLibrary();

bool OodleLoaded();
// Null when the library is not loaded.
TOodleLZ_Compress OodleLZ_CompressEntry();
TOodleLZ_Decompress OodleLZ_DecompressEntry();
const std::string& OodleLibraryPath();

}  // namespace zarnu
