// Throughput of the resampled output path: decode the analyzer's 16-bit
// samples, resample, quantise to RTL bytes, in blocks of 20000 analyzer
// samples (a twentieth of a second at 400 kS/s) on one core.
//
// Each rate runs through our polyphase kernel and through liquid-dsp's own
// resampler, so the figures that chose the kernel stay visible. The CPU
// share is what the nominal 400 kS/s costs at the measured speed.

#include "common/bestround.h"
#include "iqresampler.h"
#include "iqsamples.h"

#include <cstdio>
#include <vector>

namespace {

constexpr int NominalInputRate = 400000;
constexpr int WideClientRate = 2400000;
constexpr double RealTimeGoal = 2.0;
constexpr int BlockSamples = 20000;
// Best of short rounds over a fixed budget: other load only slows a round.
constexpr double RoundSeconds = 0.02;
constexpr double BudgetSeconds = 1.0;

volatile unsigned char sink;

struct Figures {
    double inputPerSecond;
    double outputPerSecond;
};

Figures measure(int inputRate, int outputRate, IqResampler::Kernel kernel)
{
    IqResampler resampler;
    if (!resampler.configure(inputRate, outputRate, kernel))
        return { 0, 0 };
    const std::vector<unsigned char> block =
        noiseBytes(std::size_t(BlockSamples) * StreamSampleSize);
    std::vector<std::complex<float>> decoded(BlockSamples);
    std::vector<std::complex<float>> resampled(std::size_t(resampler.maxOutputFor(BlockSamples)));
    std::vector<unsigned char> output(resampled.size() * RtlSampleBytes);
    long outputSamples = 0;
    long passes = 0;
    const auto pass = [&] {
        decodeAnalyzerSamples(block.data(), BlockSamples, decoded.data());
        const int count = resampler.process(decoded.data(), BlockSamples, resampled.data());
        quantiseToRtl(resampled.data(), count, output.data());
        sink = output[0];
        outputSamples += count;
        ++passes;
    };
    const double best = bestSecondsPerPass(pass, RoundSeconds, BudgetSeconds);
    const double ratio = double(outputSamples) / (double(passes) * BlockSamples);
    return { BlockSamples / best, BlockSamples / best * ratio };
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
