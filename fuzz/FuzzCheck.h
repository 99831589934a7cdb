#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant: report it and abort, so that libFuzzer keeps the input as a crash.
#define TESSARY_FUZZ_CHECK(condition, what)                                                                  \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", what, __FILE__, __LINE__);           \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)
