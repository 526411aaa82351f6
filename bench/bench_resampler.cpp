// Throughput of the resampled output path: decode the analyzer's 16-bit
// samples, resample, quantise to RTL bytes, in blocks of 20000 analyzer
// samples (a twentieth of a second at 400 kS/s) on one core.
//
// Each rate runs through our polyphase kernels, decoded and quantised
// slice by slice (the combined entry the bridge uses) and as a whole block
// afterwards, and through
// liquid-dsp's own resampler, so the figures that chose the kernel stay
// visible. The CPU share is what the nominal 400 kS/s costs at the measured
// speed, timed by this thread's CPU clock so that other load on the machine
// counts less. Each figure is the median of several measurements, each the
// best of short rounds, taken in turns over all the cases; the goals at the
// end are printed next to the figures measured on this machine before the
// kernels were reworked.

#include "common/bestround.h"
#include "iqresampler.h"
#include "iqsamples.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

constexpr int NominalInputRate = 400000;
constexpr int WideClientRate = 2400000;
constexpr int BlockSamples = 20000;
// Best of short rounds over a fixed budget: other load only slows a round.
constexpr double RoundSeconds = 0.02;
constexpr double BudgetSeconds = 0.4;
constexpr int Measurements = 5;
// Any other ratio at most this many times the CPU of 400k -> 2.4M; 10 MS/s
// to 2.4 MS/s at least this many times real time on one core.
constexpr double OtherRatioGoal = 2.0;
constexpr double WideRealTimeGoal = 30.0;
// Before the rework (one kernel per output, liquid-dsp for arbitrary
// ratios, the plain conversion afterwards), measured here in a
// RelWithDebInfo build: % of a core at 400 kS/s in, and times real time.
constexpr double Today6Over1 = 2.54;
constexpr double TodayArbitrary = 6.27;
constexpr double Today9Over2 = 2.23;
constexpr double TodayWideRealTime = 12.9;

volatile unsigned char sink;

struct Figures {
    double inputPerSecond;
    double outputPerSecond;
};

enum class Path {
    Combined, // our kernels, decoded and quantised slice by slice, as the bridge runs them
    Separate, // decoded, our kernels, then the plain conversion of the whole block
    Liquid, // liquid-dsp's resamplers, then the plain conversion
};

Figures measureOnce(int inputRate, int outputRate, Path path)
{
    IqResampler resampler;
    if (!resampler.configure(inputRate, outputRate,
            path == Path::Liquid ? IqResampler::Kernel::Liquid : IqResampler::Kernel::Fastest))
        return { 0, 0 };
    const std::vector<unsigned char> block =
        noiseBytes(std::size_t(BlockSamples) * StreamSampleSize);
    std::vector<std::complex<float>> decoded(BlockSamples);
    std::vector<std::complex<float>> resampled(std::size_t(resampler.maxOutputFor(BlockSamples)));
    std::vector<unsigned char> output(resampled.size() * RtlSampleBytes);
    long outputSamples = 0;
    long passes = 0;
    float peak = 0;
    std::int64_t clipped = 0;
    const auto pass = [&] {
        int count = 0;
        if (path == Path::Combined) {
            count = resampler.processAnalyzerToRtl(
                block.data(), BlockSamples, output.data(), 1.0f, &peak, &clipped);
        } else {
            decodeAnalyzerSamples(block.data(), BlockSamples, decoded.data());
            count = resampler.process(decoded.data(), BlockSamples, resampled.data());
            quantiseToRtl(resampled.data(), count, output.data());
        }
        sink = output[0];
        outputSamples += count;
        ++passes;
    };
    const double best = bestSecondsPerPass<ThreadCpuClock>(pass, RoundSeconds, BudgetSeconds);
    const double ratio = double(outputSamples) / (double(passes) * BlockSamples);
    return { BlockSamples / best, BlockSamples / best * ratio };
}

// A rate pair and which of the three paths run it.
struct Case {
    const char *name;
    int inputRate;
    int outputRate;
    bool allPaths; // or only the combined one
};

constexpr Path Paths[] = { Path::Combined, Path::Separate, Path::Liquid };
constexpr int PathCount = int(std::size(Paths));

// Each case's figures per path, the median of Measurements: the passes go
// round every case in turn, so that a spell of other load on the machine
// slows all cases a little rather than a few of them much, which would
// skew the ratios the goals compare.
std::vector<std::array<Figures, PathCount>> measureAll(const std::vector<Case> &cases)
{
    std::vector<std::array<std::vector<Figures>, PathCount>> runs(cases.size());
    for (int pass = 0; pass < Measurements; ++pass) {
        for (std::size_t c = 0; c < cases.size(); ++c) {
            for (int p = 0; p < (cases[c].allPaths ? PathCount : 1); ++p) {
                runs[c][std::size_t(p)].push_back(
                    measureOnce(cases[c].inputRate, cases[c].outputRate, Paths[p]));
            }
        }
    }
    std::vector<std::array<Figures, PathCount>> medians(cases.size());
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (std::size_t p = 0; p < std::size_t(PathCount); ++p) {
            std::vector<Figures> &figures = runs[c][p];
            if (figures.empty())
                continue;
            std::sort(figures.begin(), figures.end(), [](const Figures &a, const Figures &b) {
                return a.inputPerSecond < b.inputPerSecond;
            });
            medians[c][p] = figures[figures.size() / 2];
        }
    }
    return medians;
}

double coreShare(const Figures &f, int inputRate) { return 100.0 * inputRate / f.inputPerSecond; }

const char *verdict(bool met) { return met ? "met" : "NOT met"; }

// Our kernels' CPU shares, combined and separate.
struct Shares {
    double combined;
    double separate;
};

Shares report(const Case &c, const std::array<Figures, PathCount> &figures)
{
    const Figures &combined = figures[0];
    const Figures &separate = figures[1];
    const Figures &liquid = figures[2];
    std::printf("%-24s %9.2f %9.2f %7.2f %% %7.2f %% %9.2f %7.2f %%\n", c.name,
        combined.inputPerSecond / 1e6, combined.outputPerSecond / 1e6,
        coreShare(combined, c.inputRate), coreShare(separate, c.inputRate),
        liquid.outputPerSecond / 1e6, coreShare(liquid, c.inputRate));
    return { coreShare(combined, c.inputRate), coreShare(separate, c.inputRate) };
}

} // namespace

int main()
{
    std::printf("CPU time of this thread; each figure the median of %d measurements taken in "
                "turns over all the cases, each the best of %.0f ms rounds.\n",
        Measurements, RoundSeconds * 1000);
    std::fflush(stdout);
    std::printf("%-24s %31s %9s   %19s\n", "", "---- default kernel, combined ----", "separate",
        "--- liquid-dsp ---");
    std::printf("%-24s %9s %9s %9s %9s %9s %9s\n", "case", "MS/s in", "MS/s out", "CPU", "CPU",
        "MS/s out", "CPU");
    // 6/1 first, then the other ratios up to the same output rate (for the
    // goal below), then the costliest rates a client may ask for, where the
    // CPU column is the share of a core at that output rate.
    constexpr int OtherCount = 5;
    const std::vector<Case> table { { "400k -> 2.4M (6/1)", NominalInputRate, 2400000, true },
        { "400k -> 2.048M (128/25)", NominalInputRate, 2048000, true },
        { "400k -> 1.8M (9/2)", NominalInputRate, 1800000, true },
        { "400k -> 250k (5/8)", NominalInputRate, 250000, true },
        { "400k -> 2400001 (arb.)", NominalInputRate, 2400001, true },
        { "400k -> 1000001 (arb.)", NominalInputRate, 1000001, true },
        { "400k -> 3.2M (8/1)", NominalInputRate, 3200000, true },
        { "400k -> 10M (25/1)", NominalInputRate, 10000000, true },
        { "400k -> 9999999 (arb.)", NominalInputRate, 9999999, true } };
    // A wider bandwidth chosen for a 2.4 MS/s client: the CPU column is the
    // share of a core at that input rate.
    const std::vector<Case> wide { { "10 MS/s", 10000000, WideClientRate, false },
        { "5 MS/s", 5000000, WideClientRate, false },
        { "2.5 MS/s", 2500000, WideClientRate, false },
        { "1 MS/s", 1000000, WideClientRate, false } };
    std::vector<Case> all = table;
    all.insert(all.end(), wide.begin(), wide.end());
    const std::vector<std::array<Figures, PathCount>> figures = measureAll(all);

    const Shares sixToOne = report(table[0], figures[0]);
    std::vector<Shares> others;
    for (std::size_t c = 1; c < table.size(); ++c) {
        const Shares shares = report(table[c], figures[c]);
        if (c <= OtherCount)
            others.push_back(shares);
    }
    std::printf("\nWider analyzer bandwidths to a 2.4 MS/s client (combined):\n");
    double wideRealTime = 0;
    for (std::size_t c = 0; c < wide.size(); ++c) {
        const Figures &ours = figures[table.size() + c][0];
        const int inputRate = wide[c].inputRate;
        std::printf("  %5.1f MS/s -> 2.4 MS/s: %7.2f M input samples/s on one core, "
                    "%5.2f times real time, %5.1f %% of a core\n",
            inputRate / 1e6, ours.inputPerSecond / 1e6, ours.inputPerSecond / inputRate,
            coreShare(ours, inputRate));
        if (wideRealTime == 0)
            wideRealTime = ours.inputPerSecond / inputRate;
    }

    double worstCombined = 0;
    double worstSeparate = 0;
    for (const Shares &other : others) {
        worstCombined = std::max(worstCombined, other.combined);
        worstSeparate = std::max(worstSeparate, other.separate);
    }
    std::printf("\nGoals (before the rework, same measurement: 6/1 %.2f %%, 9/2 %.2f %%, "
                "arbitrary %.2f %% of a core; 10 MS/s %.1f times real time):\n",
        Today6Over1, Today9Over2, TodayArbitrary, TodayWideRealTime);
    const double ratio = worstCombined / sixToOne.combined;
    std::printf("  goal 3, any other ratio at most %.0f times the CPU of 6/1: worst %.2f %% / "
                "%.2f %% = %.2f, separate %.2f (before %.2f), %s\n",
        OtherRatioGoal, worstCombined, sixToOne.combined, ratio, worstSeparate / sixToOne.separate,
        TodayArbitrary / Today6Over1, verdict(ratio <= OtherRatioGoal));
    std::printf("  goal 4, 10 MS/s -> 2.4 MS/s at least %.0f times real time: %.1f (before %.1f),"
                " %s\n",
        WideRealTimeGoal, wideRealTime, TodayWideRealTime,
        verdict(wideRealTime >= WideRealTimeGoal));
    return 0;
}
