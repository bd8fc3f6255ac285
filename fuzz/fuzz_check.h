#pragma once

#include <cstdio>
#include <cstdlib>

// A property every input must keep. A broken one is a finding: the message says which, and the
// abort makes libFuzzer keep the input that broke it.
#define FUZZ_CHECK(condition, what)                                                                      \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, what,     \
                         #condition);                                                                    \
            std::abort();                                                                                \
        }                                                                                                \
    } while (false)
