# Included by the top-level CMakeLists.txt before any library when KESTRUNE_BUILD_FUZZ is on:
# libFuzzer comes with clang only, and every object the fuzz programs link must be instrumented
# for its coverage, so the flag goes on every target. The fuzz programs themselves add
# -fsanitize=fuzzer at link time (fuzz/CMakeLists.txt); the other programs need nothing more.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR
    "KESTRUNE_BUILD_FUZZ needs clang (libFuzzer), but the C++ compiler is "
    "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER}; configure with e.g. "
    "-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 in a fresh build folder")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
add_link_options(-fsanitize=fuzzer-no-link)
