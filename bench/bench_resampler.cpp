// Throughput of the resampled output path: decode the analyzer's 16-bit
// samples, resample, quantise to RTL bytes, in blocks of 20000 analyzer
// samples (a twentieth of a second at 400 kS/s) on one core.
//
// Each rate runs through our polyphase kernel and through liquid-dsp's own
// resampler, so the figures that chose the kernel stay visible. The CPU
// share is what the nominal 400 kS/s costs at the measured speed.

#include "iqresampler.h"
#include "iqsamples.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int NominalInputRate = 400000;
constexpr int WideClientRate = 2400000;
constexpr double RealTimeGoal = 2.0;
constexpr int BlockSamples = 20000;
// Best of short rounds over a fixed budget: other load only slows a round.
constexpr double RoundSeconds = 0.02;
constexpr double BudgetSeconds = 1.0;

volatile unsigned char sink;

std::vector<unsigned char> noiseBytes(int sampleCount)
{
    std::vector<unsigned char> bytes(std::size_t(sampleCount) * StreamSampleSize);
    unsigned state = 12345;
    for (unsigned char &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

struct Figures {
    double inputPerSecond;
    double outputPerSecond;
};

Figures measure(int inputRate, int outputRate, IqResampler::Kernel kernel)
{
    IqResampler resampler;
    if (!resampler.configure(inputRate, outputRate, kernel))
        return { 0, 0 };
    const std::vector<unsigned char> block = noiseBytes(BlockSamples);
    std::vector<std::complex<float>> decoded(BlockSamples);
    std::vector<std::complex<float>> resampled(std::size_t(resampler.maxOutputFor(BlockSamples)));
    std::vector<unsigned char> output(resampled.size() * RtlSampleBytes);
    long outputSamples = 0;
    const auto pass = [&] {
        decodeAnalyzerSamples(block.data(), BlockSamples, decoded.data());
        const int count = resampler.process(decoded.data(), BlockSamples, resampled.data());
        quantiseToRtl(resampled.data(), count, output.data());
        sink = output[0];
        outputSamples += count;
    };
    pass(); // warm caches and pages
    double best = 1e30;
    double bestRatio = 0;
    const Clock::time_point start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < BudgetSeconds) {
        long passes = 0;
        outputSamples = 0;
        const Clock::time_point roundStart = Clock::now();
        double elapsed = 0;
        do {
            pass();
            ++passes;
            elapsed = std::chrono::duration<double>(Clock::now() - roundStart).count();
        } while (elapsed < RoundSeconds);
        if (elapsed / double(passes) < best) {
            best = elapsed / double(passes);
            bestRatio = double(outputSamples) / (double(passes) * BlockSamples);
        }
    }
    return { BlockSamples / best, BlockSamples / best * bestRatio };
}

void report(const char *name, int inputRate, int outputRate)
{
    const Figures ours = measure(inputRate, outputRate, IqResampler::Kernel::Fastest);
    const Figures liquid = measure(inputRate, outputRate, IqResampler::Kernel::Liquid);
    const auto share = [inputRate](
                           const Figures &f) { return 100.0 * inputRate / f.inputPerSecond; };
    std::printf("%-24s %9.2f %9.2f %7.2f %% %9.2f %9.2f %7.2f %%\n", name,
        ours.inputPerSecond / 1e6, ours.outputPerSecond / 1e6, share(ours),
        liquid.inputPerSecond / 1e6, liquid.outputPerSecond / 1e6, share(liquid));
}

} // namespace

int main()
{
    std::printf(
        "%-24s %29s   %29s\n", "", "----- default kernel -----", "------ liquid-dsp only ------");
    std::printf("%-24s %9s %9s %9s %9s %9s %9s\n", "case", "MS/s in", "MS/s out", "CPU", "MS/s in",
        "MS/s out", "CPU");
    report("400k -> 2.4M (6/1)", NominalInputRate, 2400000);
    report("400k -> 2.048M (128/25)", NominalInputRate, 2048000);
    report("400k -> 250k (5/8)", NominalInputRate, 250000);
    report("400k -> 2400001 (arb.)", NominalInputRate, 2400001);
    // The costliest rates a client may ask for: the CPU column is the share
    // of a core at that output rate.
    report("400k -> 3.2M (8/1)", NominalInputRate, 3200000);
    report("400k -> 10M (25/1)", NominalInputRate, 10000000);
    report("400k -> 9999999 (arb.)", NominalInputRate, 9999999);
    // A wider bandwidth chosen for a 2.4 MS/s client: the CPU column is the
    // share of a core at that input rate.
    std::printf("\nWider analyzer bandwidths to a 2.4 MS/s client (goal: at least %.0f times "
                "real time at 10 MS/s):\n",
        RealTimeGoal);
    for (const int inputRate : { 10000000, 5000000, 2500000, 1000000 }) {
        const Figures ours = measure(inputRate, WideClientRate, IqResampler::Kernel::Fastest);
        std::printf("  %5.1f MS/s -> 2.4 MS/s: %7.2f M input samples/s on one core, "
                    "%5.2f times real time, %5.1f %% of a core\n",
            inputRate / 1e6, ours.inputPerSecond / 1e6, ours.inputPerSecond / inputRate,
            100.0 * inputRate / ours.inputPerSecond);
    }
    return 0;
}
