# The fuzz targets that drive the program's libraries, shared by the libFuzzer
# build (fuzz/CMakeLists.txt) and the corpus replay tests
# (tests/hardening/CMakeLists.txt).
set(ZARNU_FUZZ_TARGETS
  container_decode
  container_mutate
  history_load
  precompressor
  plugin_records
  roundtrip
)

# Sources, include paths and libraries of one target's entry function.
function(zarnu_fuzz_entry exe name)
  target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cc)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                             ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tests/testutil)
  target_link_libraries(${exe} PRIVATE zarnu_container zarnu_precompressors zarnu_codecs zarnu_support
                        PkgConfig::LZ4 PkgConfig::LZO2 PkgConfig::ZSTD ZLIB::ZLIB)
  # The scanner plug-in of the build, loaded from the build directory.
  target_compile_definitions(${exe} PRIVATE ZARNU_PLUGIN_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${exe} zarnu_scanner)
endfunction()
