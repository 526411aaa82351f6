// What the SoapySDR module's digital gain costs: one MTU of the analyzer's
// samples handed to the host in each format as sent (the path without a
// gain), and through the gain (as CS16 first, then scaled and saturated).
// Then the path of a rate the analyzer does not list: resampled, then
// through the gain, in analyzer samples per second.

#include "common/bestround.h"
#include "sampleformats.h"
#include "streamgain.h"
#include "streamprotocol.h"
#include "streamresampler.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t MtuSamples = 16384;
constexpr double RoundSeconds = 0.001;
constexpr double BudgetSeconds = 1.0;
constexpr float GainDb = 20.0f;

// Each timed pass stores one output byte here; the volatile write is a visible effect the
// optimiser must keep.
volatile unsigned char sink;

} // namespace

int main()
{
    const std::vector<unsigned char> wire = noiseBytes(MtuSamples * StreamSampleSize);
    std::vector<std::int16_t> cs16(MtuSamples * 2);
    // Sized for the widest format, CF32, at two floats or 8 bytes a sample: 16384 samples need
    // 131072 bytes. CS16 and CS8 fill only the front of it.
    std::vector<unsigned char> out(MtuSamples * 2 * sizeof(float));
    // Decibels of amplitude, hence the division by 20: 20 dB gives a factor of 10. Computed once,
    // outside the timed passes.
    const float factor = std::pow(10.0f, GainDb / 20.0f);
    const struct {
        const char *name;
        SampleFormat format;
    } formats[] = { { "CS16", SampleFormat::CS16 }, { "CF32", SampleFormat::CF32 },
        { "CS8", SampleFormat::CS8 } };
    std::printf("module output, %zu samples a call, best of %.0f ms rounds\n", MtuSamples,
        RoundSeconds * 1e3);
    for (const auto &format : formats) {
        const double plain = bestSecondsPerPass(
            [&] {
                convertSamples(wire.data(), MtuSamples, format.format, out.data());
                sink = out[0];
            },
            RoundSeconds, BudgetSeconds);
        const double gained = bestSecondsPerPass(
            [&] {
                // The conversion to CS16 is timed too, so the printed ratio compares two complete
                // paths from the same wire bytes, even when the host format is CS16 itself.
                convertSamples(wire.data(), MtuSamples, SampleFormat::CS16, cs16.data());
                StreamGain::convert(cs16.data(), MtuSamples, format.format, factor, out.data());
                sink = out[0];
            },
            RoundSeconds, BudgetSeconds);
        std::printf("%-5s as sent %8.1f MS/s, with %.0f dB gain %8.1f MS/s (%.2f x the time)\n",
            format.name, MtuSamples / plain / 1e6, double(GainDb), MtuSamples / gained / 1e6,
            gained / plain);
    }
    const struct {
        int analyzerRate;
        int hostRate;
    } rates[] = { { 400000, 250000 }, { 2500000, 2048000 }, { 10000000, 6000000 } };
    StreamResampler resampler(MtuSamples);
    // Filled before the timing starts, so the resampled figures leave out the decoding of the wire
    // bytes, unlike the gain figures above.
    convertSamples(wire.data(), MtuSamples, SampleFormat::CS16, cs16.data());
    std::vector<unsigned char> resampledOut;
    for (const auto &rate : rates) {
        if (!resampler.configure(rate.analyzerRate, rate.hostRate))
            return 1;
        // The output bound depends on the rate pair, so this has to follow configure; two floats a
        // sample, as the pass below writes CF32.
        resampledOut.resize(resampler.maxOutput() * 2 * sizeof(float));
        const double seconds = bestSecondsPerPass(
            [&] {
                resampler.push(cs16.data(), MtuSamples);
                StreamGain::convert(resampler.pending(), resampler.pendingCount(),
                    SampleFormat::CF32, factor, resampledOut.data());
                // Takes all that is pending, so output does not pile up from pass to pass beyond
                // what resampledOut was sized for.
                resampler.take(resampler.pendingCount());
                sink = resampledOut[0];
            },
            RoundSeconds, BudgetSeconds);
        // Speed counts analyzer samples, not host samples. At 400000 S/s one call carries 40.96 ms
        // of signal, so a pass of 0.5 ms would print as 81.9 times real time.
        std::printf("CF32 resampled %8d to %8d S/s with %.0f dB gain: %8.1f MS/s in "
                    "(%.1f x real time)\n",
            rate.analyzerRate, rate.hostRate, double(GainDb), MtuSamples / seconds / 1e6,
            MtuSamples / seconds / rate.analyzerRate);
    }
    return 0;
}
