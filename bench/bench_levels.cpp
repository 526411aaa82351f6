// Speed of the level meter that sees every block of the stream: level sums
// of a realistic block (20000 samples, a twentieth of a second at 400 kS/s),
// next to a plain read of the same bytes in the same run.

#include "common/bestround.h"
#include "signalmonitor.h"
#include "streamprotocol.h"

#include <cstdio>
#include <numeric>
#include <vector>

namespace {

constexpr int BlockSamples = 20000;
constexpr double RoundSeconds = 0.001;
constexpr double BudgetSeconds = 2.0;

volatile qint64 sink;

} // namespace

int main()
{
    const std::vector<uchar> block = noiseBytes(std::size_t(BlockSamples) * StreamSampleSize);
    const double measureSeconds = bestSecondsPerPass(
        [&] {
            const LevelSums sums = SignalMonitor::measure(block.data(), BlockSamples);
            sink = sums.clipped + sums.peak;
        },
        RoundSeconds, BudgetSeconds);
    const double readSeconds =
        bestSecondsPerPass([&] { sink = std::accumulate(block.begin(), block.end(), qint64(0)); },
            RoundSeconds, BudgetSeconds);
    std::printf("%-30s %10s %14s\n", "case", "MS/s", "ns per sample");
    std::printf("%-30s %10.1f %14.3f\n", "level sums of a block",
        BlockSamples / measureSeconds / 1e6, measureSeconds / BlockSamples * 1e9);
    std::printf("%-30s %10.1f %14.3f\n", "summing its bytes (reference)",
        BlockSamples / readSeconds / 1e6, readSeconds / BlockSamples * 1e9);
    std::printf("At 400 kS/s the level sums take %.3f %% of a core.\n",
        measureSeconds / BlockSamples * 400000 * 100);
    return 0;
}
