/*
 * Turns 16-bit samples into floats, resamples them a block at a time and holds the result until it
 * is taken. configure() must succeed before push(), because it sizes the output buffer, and a
 * push() overwrites whatever the last one left.
 */
#include "streamresampler.h"

#include "sampleformats.h"

#include <algorithm>

StreamResampler::StreamResampler(std::size_t maxInput)
    : capacity(maxInput)
    , input(maxInput)
{
}

bool StreamResampler::configure(int inputRate, int outputRate)
{
    // Output still pending belongs to the old rates, so it is dropped even when the new pair is
    // refused.
    pendingAt = 0;
    pendingEnd = 0;
    if (!resampler.configure(inputRate, outputRate))
        return false;
    output.resize(std::size_t(resampler.maxOutputFor(int(capacity))));
    return true;
}

void StreamResampler::disable()
{
    pendingAt = 0;
    pendingEnd = 0;
    resampler.configure(0, 0);
}

void StreamResampler::push(const std::int16_t *in, std::size_t count)
{
    count = std::min(count, capacity);
    constexpr float Scale = float(1.0 / FullScale16);
    for (std::size_t i = 0; i < count; ++i)
        input[i] = { float(in[2 * i]) * Scale, float(in[2 * i + 1]) * Scale };
    pendingAt = 0;
    pendingEnd = std::size_t(resampler.process(input.data(), int(count), output.data()));
}

void StreamResampler::take(std::size_t count) { pendingAt += std::min(count, pendingCount()); }
