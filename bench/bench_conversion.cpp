// Throughput of the sample conversion, next to memset of the same output
// bytes in the same run: memset is the speed of light for writing them.
//
// Two cases: a realistic block (20000 samples, a twentieth of a second at
// 400 kS/s) converted through a 4092-byte scratch area as the connector does,
// and one large buffer converted in a single call.

#include "common/bestround.h"
#include "iqsamples.h"
#include "streamprotocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr int BlockSamples = 20000;
constexpr int LargeSamples = 1 << 22;
// Short rounds over a fixed budget: on a busy machine some rounds still run
// undisturbed, and the best of them shows the code's own speed.
constexpr double RoundSeconds = 0.001;
constexpr double BudgetSeconds = 2.0;

// Called through a pointer the compiler cannot see through, like the
// conversion that lives in another translation unit.
void *(*volatile fillBytes)(void *, int, std::size_t) = std::memset;
volatile unsigned char sink;

std::vector<uchar> noiseSamples(int sampleCount)
{
    return noiseBytes(std::size_t(sampleCount) * StreamSampleSize);
}

// One pass over the block in chunks, as the connector forwards it.
void convertBlockInChunks(const uchar *input, uchar *scratch)
{
    for (int done = 0; done < BlockSamples;) {
        const int chunk = std::min(BlockSamples - done, RtlChunkSamples);
        convertSamples(input + std::size_t(done) * StreamSampleSize, chunk, scratch);
        sink = scratch[chunk * RtlBytesPerSample - 1];
        done += chunk;
    }
}

void fillBlockInChunks(uchar *scratch)
{
    for (int done = 0; done < BlockSamples;) {
        const int chunk = std::min(BlockSamples - done, RtlChunkSamples);
        fillBytes(scratch, 0x80, std::size_t(chunk) * RtlBytesPerSample);
        sink = scratch[chunk * RtlBytesPerSample - 1];
        done += chunk;
    }
}

// Seconds per pass of each of two passes, timed in alternating rounds so
// that both see the same machine; the best round counts, as other load only
// ever slows a round down.
template <typename PassA, typename PassB>
std::pair<double, double> secondsPerPass(PassA passA, PassB passB)
{
    passA(); // warm caches and pages
    passB();
    std::pair<double, double> best { 1e30, 1e30 };
    const BenchClock::time_point start = BenchClock::now();
    while (secondsSince(start) < BudgetSeconds) {
        best.first = std::min(best.first, secondsPerPassInRound(passA, RoundSeconds));
        best.second = std::min(best.second, secondsPerPassInRound(passB, RoundSeconds));
    }
    return best;
}

void report(const char *name, long samplesPerPass, double convertSeconds, double memsetSeconds)
{
    const double outputBytes = double(samplesPerPass) * RtlBytesPerSample;
    const double convertGBps = outputBytes / convertSeconds / 1e9;
    const double memsetGBps = outputBytes / memsetSeconds / 1e9;
    std::printf("%-34s %10.1f %12.2f %12.2f %8.2f\n", name,
        double(samplesPerPass) / convertSeconds / 1e6, convertGBps, memsetGBps,
        convertGBps / memsetGBps);
}

} // namespace

int main()
{
    std::printf(
        "%-34s %10s %12s %12s %8s\n", "case", "MS/s in", "convert GB/s", "memset GB/s", "ratio");

    const std::vector<uchar> block = noiseSamples(BlockSamples);
    std::vector<uchar> scratch(RtlChunkBytes);
    const auto blockSeconds =
        secondsPerPass([&] { convertBlockInChunks(block.data(), scratch.data()); },
            [&] { fillBlockInChunks(scratch.data()); });
    report("block of 20000 via 4092-byte chunks", BlockSamples, blockSeconds.first,
        blockSeconds.second);

    const std::vector<uchar> large = noiseSamples(LargeSamples);
    std::vector<uchar> output(std::size_t(LargeSamples) * RtlBytesPerSample);
    const auto largeSeconds = secondsPerPass(
        [&] {
            convertSamples(large.data(), LargeSamples, output.data());
            sink = output.back();
        },
        [&] {
            fillBytes(output.data(), 0x80, output.size());
            sink = output.back();
        });
    report("one call over 4 Mi samples (48 MiB)", LargeSamples, largeSeconds.first,
        largeSeconds.second);
    return 0;
}
