// Speed of the level meter that sees every block of the stream: level sums
// of a realistic block (20000 samples, a twentieth of a second at 400 kS/s),
// next to a plain read of the same bytes in the same run.

#include "signalmonitor.h"
#include "streamprotocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BlockSamples = 20000;
// Short rounds over a fixed budget; the best round shows the code's own
// speed on a busy machine.
constexpr double RoundSeconds = 0.001;
constexpr double BudgetSeconds = 2.0;

volatile qint64 sink;

template <typename Pass> double bestSecondsPerPass(Pass pass)
{
    pass(); // warm caches and pages
    double best = 1e30;
    const Clock::time_point start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < BudgetSeconds) {
        long passes = 0;
        const Clock::time_point roundStart = Clock::now();
        double elapsed = 0;
        do {
            pass();
            ++passes;
            elapsed = std::chrono::duration<double>(Clock::now() - roundStart).count();
        } while (elapsed < RoundSeconds);
        best = std::min(best, elapsed / double(passes));
    }
    return best;
}

} // namespace

int main()
{
    std::vector<uchar> block(std::size_t(BlockSamples) * StreamSampleSize);
    unsigned state = 12345;
    for (uchar &byte : block) {
        state = state * 1664525u + 1013904223u;
        byte = uchar(state >> 24);
    }
    const double measureSeconds = bestSecondsPerPass([&] {
        const LevelSums sums = SignalMonitor::measure(block.data(), BlockSamples);
        sink = sums.clipped + sums.peak;
    });
    const double readSeconds =
        bestSecondsPerPass([&] { sink = std::accumulate(block.begin(), block.end(), qint64(0)); });
    std::printf("%-30s %10s %14s\n", "case", "MS/s", "ns per sample");
    std::printf("%-30s %10.1f %14.3f\n", "level sums of a block",
        BlockSamples / measureSeconds / 1e6, measureSeconds / BlockSamples * 1e9);
    std::printf("%-30s %10.1f %14.3f\n", "summing its bytes (reference)",
        BlockSamples / readSeconds / 1e6, readSeconds / BlockSamples * 1e9);
    std::printf("At 400 kS/s the level sums take %.3f %% of a core.\n",
        measureSeconds / BlockSamples * 400000 * 100);
    return 0;
}
