// What the kernel benchmarks share: noise-like input, and the best of many
// short rounds over a fixed budget. On a busy machine some rounds still run
// undisturbed, and other load only ever slows a round down, so the best
// one shows the code's own speed.

#ifndef BESTROUND_H
#define BESTROUND_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

// Bytes from a fixed linear congruential sequence: the same in every run.
inline std::vector<unsigned char> noiseBytes(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    unsigned state = 12345;
    for (unsigned char &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

using BenchClock = std::chrono::steady_clock;

inline double secondsSince(BenchClock::time_point start)
{
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Seconds per call of pass over one round of at least roundSeconds.
template <typename Pass> double secondsPerPassInRound(Pass &pass, double roundSeconds)
{
    long passes = 0;
    const BenchClock::time_point start = BenchClock::now();
    double elapsed = 0;
    do {
        pass();
        ++passes;
        elapsed = secondsSince(start);
    } while (elapsed < roundSeconds);
    return elapsed / double(passes);
}

// Seconds per call of pass in the fastest round; pass runs once first to
// warm caches and pages.
template <typename Pass>
double bestSecondsPerPass(Pass pass, double roundSeconds, double budgetSeconds)
{
    pass();
    double best = 1e30;
    const BenchClock::time_point start = BenchClock::now();
    while (secondsSince(start) < budgetSeconds)
        best = std::min(best, secondsPerPassInRound(pass, roundSeconds));
    return best;
}

#endif // BESTROUND_H
