// What the kernel benchmarks share: noise-like input, and the best of many
// short rounds over a fixed budget. On a busy machine some rounds still run
// undisturbed, and other load only ever slows a round down, so the best
// one shows the code's own speed.

#ifndef BESTROUND_H
#define BESTROUND_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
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

// The CPU time of the calling thread: on a machine shared with other work
// it leaves out the time other processes held the core.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;
    static time_point now()
    {
        timespec time {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return time_point(duration(rep(time.tv_sec) * 1000000000 + time.tv_nsec));
    }
};

template <typename Clock = BenchClock> double secondsSince(typename Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds per call of pass over one round of at least roundSeconds.
template <typename Clock = BenchClock, typename Pass>
double secondsPerPassInRound(Pass &pass, double roundSeconds)
{
    long passes = 0;
    const typename Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
        pass();
        ++passes;
        elapsed = secondsSince<Clock>(start);
    } while (elapsed < roundSeconds);
    return elapsed / double(passes);
}

// Seconds per call of pass in the fastest round; pass runs once first to
// warm caches and pages. The budget is wall time; rounds are timed by Clock.
template <typename Clock = BenchClock, typename Pass>
double bestSecondsPerPass(Pass pass, double roundSeconds, double budgetSeconds)
{
    pass();
    double best = 1e30;
    const BenchClock::time_point start = BenchClock::now();
    while (secondsSince(start) < budgetSeconds)
        best = std::min(best, secondsPerPassInRound<Clock>(pass, roundSeconds));
    return best;
}

#endif // BESTROUND_H
