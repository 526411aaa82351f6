// The digital gain on the resampled output: what it adds to the path that
// decodes, resamples and quantises a block (goal: at most 2 %), and how the
// automatic gain reacts to a sensor's short burst 40 dB above the noise.

#include "common/bestround.h"
#include "digitalgain.h"
#include "iqresampler.h"
#include "iqsamples.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int NominalInputRate = 400000;
constexpr int BlockSamples = 20000;
constexpr double RoundSeconds = 0.02;
constexpr double BudgetSeconds = 1.5;
constexpr double OverheadGoalPercent = 2.0;

volatile unsigned char sink;

// Seconds per block through the whole resampled path, with the plain
// quantisation or with a gain and its automatic rule.
double secondsPerBlock(int outputRate, bool withGain)
{
    IqResampler resampler;
    if (!resampler.configure(NominalInputRate, outputRate))
        return 0;
    const std::vector<unsigned char> block =
        noiseBytes(std::size_t(BlockSamples) * StreamSampleSize);
    std::vector<std::complex<float>> decoded(BlockSamples);
    std::vector<std::complex<float>> resampled(std::size_t(resampler.maxOutputFor(BlockSamples)));
    std::vector<unsigned char> output(resampled.size() * RtlSampleBytes);
    DigitalGain gain(outputRate);
    gain.setManualGain(20.0f);
    gain.setAutomatic();
    const auto pass = [&] {
        decodeAnalyzerSamples(block.data(), BlockSamples, decoded.data());
        const int count = resampler.process(decoded.data(), BlockSamples, resampled.data());
        if (withGain) {
            const OutputLevel level =
                quantiseToRtl(resampled.data(), count, output.data(), gain.factor());
            gain.observe(level.peak, level.clipped, count);
        } else {
            quantiseToRtl(resampled.data(), count, output.data());
        }
        sink = output[0];
    };
    return bestSecondsPerPass(pass, RoundSeconds, BudgetSeconds);
}

void reportCost(const char *name, int outputRate)
{
    // Alternated, so that a slower spell of the machine hits both.
    double plain = 1e9;
    double gained = 1e9;
    for (int round = 0; round < 3; ++round) {
        plain = std::min(plain, secondsPerBlock(outputRate, false));
        gained = std::min(gained, secondsPerBlock(outputRate, true));
    }
    const double overhead = 100.0 * (gained - plain) / plain;
    std::printf("%-22s %10.1f %10.1f %8.2f %%   %s\n", name, plain * 1e6, gained * 1e6, overhead,
        overhead <= OverheadGoalPercent ? "within goal" : "ABOVE GOAL");
}

// A client at 250 kS/s watching noise at -60 dB of full scale (its peaks
// about 10 dB higher) and a sensor whose 50 ms burst comes every minute,
// 40 dB above the noise, for ten minutes, in blocks of 4096 samples.
void reportBursts()
{
    constexpr int Rate = 250000;
    constexpr int Block = 4096;
    constexpr double NoiseDb = -60.0;
    constexpr double BurstAboveNoiseDb = 40.0;
    constexpr double BurstSeconds = 0.05;
    constexpr int PeriodSeconds = 60;
    constexpr int Bursts = 10;
    const float noiseSigma = float(std::pow(10.0, NoiseDb / 20.0));
    const float burstAmplitude = float(std::pow(10.0, (NoiseDb + BurstAboveNoiseDb) / 20.0));

    std::mt19937 random(1);
    std::normal_distribution<float> gauss(0.0f, noiseSigma);
    std::vector<std::complex<float>> samples(Block);
    std::vector<unsigned char> bytes(std::size_t(Block) * RtlSampleBytes);
    DigitalGain gain(Rate);
    gain.setAutomatic();

    const qint64 period = qint64(Rate) * PeriodSeconds;
    const qint64 burstLength = qint64(BurstSeconds * Rate);
    // The first burst comes after a minute of noise, when the gain has
    // settled on the noise.
    const qint64 total = period * (Bursts + 1);
    std::printf("\nAutomatic gain, burst of %.0f ms every %d s, %.0f dB above noise at %.0f dBFS "
                "(%d samples a block at %d S/s):\n",
        BurstSeconds * 1000, PeriodSeconds, BurstAboveNoiseDb, NoiseDb, Block, Rate);
    std::printf("%6s %12s %14s %14s %14s\n", "burst", "gain before", "clipped comp.", "clean after",
        "gain after");
    double phase = 0;
    int burst = 0;
    long clipped = 0;
    qint64 cleanAfter = -1;
    float before = 0;
    bool inBurst = false;
    qint64 burstStart = 0;
    for (qint64 at = 0; at < total; at += Block) {
        bool burstBlock = false;
        for (int n = 0; n < Block; ++n) {
            const qint64 t = at + n;
            const bool on = t >= period && t % period < burstLength;
            std::complex<float> s(gauss(random), gauss(random));
            if (on) {
                phase += 0.1;
                s += std::polar(burstAmplitude, float(phase));
            }
            burstBlock = burstBlock || on;
            samples[std::size_t(n)] = s;
        }
        if (burstBlock && !inBurst) {
            ++burst;
            burstStart = (at + Block) / period * period;
            before = gain.gainDb();
            clipped = 0;
            cleanAfter = -1;
        }
        const OutputLevel level = quantiseToRtl(samples.data(), Block, bytes.data(), gain.factor());
        gain.observe(level.peak, level.clipped, Block);
        if (burstBlock) {
            clipped += long(level.clipped);
            // Clean from the first block of the burst that does not clip.
            if (cleanAfter < 0 && level.clipped == 0)
                cleanAfter = std::max<qint64>(at - burstStart, 0);
        } else if (inBurst) {
            std::printf("%6d %9.1f dB %14ld %11.1f ms %11.1f dB\n", burst, double(before), clipped,
                cleanAfter < 0 ? -1.0 : 1000.0 * double(cleanAfter) / Rate, double(gain.gainDb()));
        }
        inBurst = burstBlock;
    }
}

} // namespace

int main()
{
    std::printf("Resampled path per block of %d analyzer samples at %d S/s (best rounds):\n",
        BlockSamples, NominalInputRate);
    std::printf("%-22s %10s %10s %10s\n", "case", "plain us", "gain us", "added");
    reportCost("400k -> 2.4M", 2400000);
    reportCost("400k -> 2.048M", 2048000);
    reportCost("400k -> 250k", 250000);
    reportBursts();
    return 0;
}
