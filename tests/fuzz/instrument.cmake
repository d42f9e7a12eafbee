# The fuzz configuration (-DKIV_BUILD_FUZZERS=ON, clang only): everything the module is made of is
# compiled with libFuzzer's coverage hooks and ASan + UBSan, so the harnesses under tests/fuzz see
# coverage of, and sanitizer reports from, the real code. Included before any target is defined.
option(KIV_BUILD_FUZZERS "Build the libFuzzer harnesses under tests/fuzz (clang only)" OFF)
if(NOT KIV_BUILD_FUZZERS)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KIV_BUILD_FUZZERS needs clang (-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19)")
endif()
if(KIV_SANITIZE)
  message(FATAL_ERROR "KIV_BUILD_FUZZERS brings its own sanitizers; leave KIV_SANITIZE empty")
endif()
set(KIV_FUZZ_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${KIV_FUZZ_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
add_link_options(-fsanitize=${KIV_FUZZ_SANITIZERS})
add_compile_definitions(KIV_SANITIZER_BUILD=1)
