#pragma once

#include <cstdio>
#include <cstdlib>

// A broken promise of the code under test counts as a crash: libFuzzer keeps
// the input, the replay test fails.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)
