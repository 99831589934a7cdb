# libFuzzer builds (TESSARY_FUZZ): every library is instrumented for coverage and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz targets link the fuzzer's main.
# Clang 16 or later: older AddressSanitizer miscompiles coroutine frames, and g++ has no libFuzzer.
if(NOT TESSARY_FUZZ)
    return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR
        "TESSARY_FUZZ needs clang 16 or later as the C++ compiler (found ${CMAKE_CXX_COMPILER_ID} "
        "${CMAKE_CXX_COMPILER_VERSION}). Configure a separate tree, e.g.\n"
        "  CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DTESSARY_FUZZ=ON\n"
        "or run scripts/fuzz.")
endif()
if(TESSARY_SANITIZE)
    message(FATAL_ERROR "TESSARY_FUZZ brings its own sanitizers: leave TESSARY_SANITIZE off in a fuzz tree.")
endif()

# UB stops the run at once so that libFuzzer keeps the input.
set(TESSARY_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
add_compile_options(-fsanitize=fuzzer-no-link ${TESSARY_FUZZ_SANITIZERS} -fno-omit-frame-pointer -gline-tables-only)
add_link_options(${TESSARY_FUZZ_SANITIZERS})
