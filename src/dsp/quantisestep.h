// The quantiser's step for one component, shared by the plain quantiser and
// the kernels that quantise as they filter, so every path rounds alike.

#ifndef QUANTISESTEP_H
#define QUANTISESTEP_H

#include <algorithm>
#include <cmath>
#include <cstdint>

// Full scale in RTL steps: a 16-bit value v becomes v / 256 + 128.
constexpr float RtlHalfRange = 128.0f;
constexpr float RtlLowest = -RtlHalfRange;
constexpr float RtlHighest = RtlHalfRange - 1.0f;
constexpr int RtlCentre = 128;

// value times scale (the gain times RtlHalfRange) as an RTL byte, rounded
// half away from zero and clamped, NaN giving 0. Raises largest to the
// magnitude before clamping and counts it in over beyond full scale; NaN
// counts in neither.
inline unsigned char quantiseComponent(float value, float scale, float &largest, std::int64_t &over)
{
    const float unclamped = value * scale;
    largest = std::max(largest, std::abs(unclamped));
    over += std::abs(unclamped) > RtlHalfRange;
    const float scaled = std::max(RtlLowest, std::min(unclamped, RtlHighest));
    // The conversion truncates towards zero, so adding a signed half rounds half away.
    const int rounded = int(scaled + std::copysign(0.5f, scaled));
    return static_cast<unsigned char>(rounded + RtlCentre);
}

#endif // QUANTISESTEP_H
