// What the SoapySDR module's digital gain costs: one MTU of the analyzer's
// samples handed to the host in each format as sent (the path without a
// gain), and through the gain (as CS16 first, then scaled and saturated).

#include "common/bestround.h"
#include "sampleformats.h"
#include "streamgain.h"
#include "streamprotocol.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t MtuSamples = 16384;
constexpr double RoundSeconds = 0.001;
constexpr double BudgetSeconds = 1.0;
constexpr float GainDb = 20.0f;

volatile unsigned char sink;

} // namespace

int main()
{
    const std::vector<unsigned char> wire = noiseBytes(MtuSamples * StreamSampleSize);
    std::vector<std::int16_t> cs16(MtuSamples * 2);
    std::vector<unsigned char> out(MtuSamples * 2 * sizeof(float));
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
                convertSamples(wire.data(), MtuSamples, SampleFormat::CS16, cs16.data());
                StreamGain::convert(cs16.data(), MtuSamples, format.format, factor, out.data());
                sink = out[0];
            },
            RoundSeconds, BudgetSeconds);
        std::printf("%-5s as sent %8.1f MS/s, with %.0f dB gain %8.1f MS/s (%.2f x the time)\n",
            format.name, MtuSamples / plain / 1e6, double(GainDb), MtuSamples / gained / 1e6,
            gained / plain);
    }
    return 0;
}
