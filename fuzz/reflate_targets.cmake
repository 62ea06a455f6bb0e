# Fuzz targets of the reflate library.
set(ZARNU_REFLATE_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/src/reflate/cost_parser.cc
  ${PROJECT_SOURCE_DIR}/src/reflate/deflate_format.cc
  ${PROJECT_SOURCE_DIR}/src/reflate/predictor.cc
  ${PROJECT_SOURCE_DIR}/src/reflate/predictor_isal.cc
  ${PROJECT_SOURCE_DIR}/src/reflate/reflate.cc
  ${PROJECT_SOURCE_DIR}/src/reflate/sevenzip_model.cc
  ${PROJECT_SOURCE_DIR}/src/reflate/trees.cc
)
foreach(target reflate_rebuild reflate_reconstruct)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cc ${ZARNU_REFLATE_FUZZ_SOURCES})
  target_include_directories(fuzz_${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/testutil)
  target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${target} PRIVATE ZLIB::ZLIB)
endforeach()
