#include "iqsamples.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float FullScale16 = 32768.0f;
constexpr float RtlHalfRange = 128.0f;
constexpr int RtlCentre = 128;
} // namespace

// Both loops work on plain float arrays so the compiler can vectorise them.
void decodeAnalyzerSamples(const unsigned char *bytes, int count, std::complex<float> *samples)
{
    constexpr float Scale = 1.0f / FullScale16;
    auto *out = reinterpret_cast<float *>(samples); // complex<float> is float[2] by the standard
    for (int i = 0; i < 2 * count; ++i) {
        const auto word = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        out[i] = float(word) * Scale;
    }
}

void quantiseToRtl(const std::complex<float> *samples, int count, unsigned char *bytes)
{
    constexpr float Lowest = -RtlHalfRange;
    constexpr float Highest = RtlHalfRange - 1.0f;
    const auto *in = reinterpret_cast<const float *>(samples);
    for (int i = 0; i < 2 * count; ++i) {
        const float scaled = std::max(Lowest, std::min(in[i] * RtlHalfRange, Highest));
        // The conversion truncates towards zero, so adding a signed half rounds half away.
        const int rounded = int(scaled + std::copysign(0.5f, scaled));
        bytes[i] = static_cast<unsigned char>(rounded + RtlCentre);
    }
}
