// The check every fuzz target stops on.

#ifndef FUZZCHECK_H
#define FUZZCHECK_H

#include <cstdio>
#include <cstdlib>

// A fuzz finding that is not a sanitizer report: the harness stops the same
// way, so libFuzzer saves the input and the replay test fails.
inline void fuzzCheck(bool condition, const char *what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

#endif // FUZZCHECK_H
