/*
 * Multiplies I/Q samples by a digital gain while converting them to the host's format, and
 * measures how loud the result is. Both apply() overloads go through applyTo(), which converts a
 * block with the gain's current factor and then reports peak and clipping back to the gain, so an
 * automatic gain acts on later blocks only. Both convert() overloads end in convertScaled(), which
 * counts in 16-bit steps whatever the input type. One mutex covers the gain, so a thread that
 * changes it waits for the block in progress.
 */
#include "streamgain.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr std::size_t ComponentsPerSample = 2;
constexpr float FullScale = float(FullScale16);
constexpr float Int16Lowest = -32768.0f;
constexpr float Int16Highest = 32767.0f;
constexpr float Half = 0.5f;
constexpr float Int8Lowest = -128.0f;
constexpr float Int8Highest = 127.0f;
// CS8 keeps the high byte of the 16-bit value.
constexpr float Int8Step = 256.0f;

} // namespace

void StreamGain::setManualGain(double db)
{
    std::lock_guard<std::mutex> lock(mutex);
    gain.setManualGain(float(db));
}

void StreamGain::setAutomatic(bool on)
{
    // Turning off acts only when the automatic gain is on, so a repeated "off" leaves a manual
    // gain as it was.
    std::lock_guard<std::mutex> lock(mutex);
    if (on)
        gain.setAutomatic();
    else if (gain.isAutomatic())
        gain.setManualGain(gain.gainDb());
}

bool StreamGain::isAutomatic() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return gain.isAutomatic();
}

double StreamGain::gainDb() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return double(gain.gainDb());
}

bool StreamGain::isUnity() const
{
    // An automatic gain that stands at 0 dB is not unity: its samples must still pass through
    // apply(), or it would see no levels to follow.
    std::lock_guard<std::mutex> lock(mutex);
    return !gain.isAutomatic() && gain.gainDb() == DigitalGain::MinGainDb;
}

template <typename Sample>
void StreamGain::applyTo(
    const Sample *in, std::size_t count, SampleFormat format, void *out, int sampleRate)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The factor is read before observe() can move it, so one block has one gain throughout. The
    // rate is brought up to date in between, because observe() is given a sample count and not a
    // time.
    const OutputLevel level = convert(in, count, format, gain.factor(), out);
    if (gain.sampleRate() != sampleRate)
        gain.setSampleRate(sampleRate);
    gain.observe(level.peak, level.clipped, std::int64_t(count));
}

void StreamGain::apply(
    const std::int16_t *in, std::size_t count, SampleFormat format, void *out, int sampleRate)
{
    applyTo(in, count, format, out, sampleRate);
}

void StreamGain::apply(const std::complex<float> *in, std::size_t count, SampleFormat format,
    void *out, int sampleRate)
{
    applyTo(in, count, format, out, sampleRate);
}

OutputLevel StreamGain::convert(
    const std::int16_t *in, std::size_t count, SampleFormat format, float factor, void *out)
{
    return convertScaled(in, count, format, factor, 1.0f, out);
}

OutputLevel StreamGain::convert(
    const std::complex<float> *in, std::size_t count, SampleFormat format, float factor, void *out)
{
    // Full scale is 1.0 here: in 16-bit steps, the same rules apply.
    return convertScaled(
        reinterpret_cast<const float *>(in), count, format, factor, FullScale, out);
}

template <typename Component>
OutputLevel StreamGain::convertScaled(const Component *in, std::size_t count, SampleFormat format,
    float factor, float unit, void *out)
{
    const std::size_t components = count * ComponentsPerSample;
    // In 16-bit steps; a unit of 1 leaves 16-bit input exact.
    const float stepFactor = factor * unit;
    // Tracks the input, not the output; the return statement scales it once for the whole block.
    float largest = 0.0f;
    std::int64_t clipped = 0;
    switch (format) {
    case SampleFormat::CS16: {
        // Clamped before the conversion, and rounded without a library call,
        // so that the loop vectorises; rounding at the top is no clipping.
        auto *values = static_cast<std::int16_t *>(out);
        for (std::size_t i = 0; i < components; ++i) {
            largest = std::max(largest, std::fabs(float(in[i])));
            const float v = float(in[i]) * stepFactor;
            // The half step on either side is what rounding absorbs: 32767.4 is clamped to 32767
            // and not counted, 32768 is counted.
            clipped += (v < Int16Lowest - Half || v > Int16Highest + Half) ? 1 : 0;
            const float c = std::clamp(v, Int16Lowest, Int16Highest);
            // Adds a half away from zero and truncates: 2.5 becomes 3 and -2.5 becomes -3. At the
            // limits 32767.5 and -32768.5 truncate back into range.
            values[i] = std::int16_t(int(c + std::copysign(Half, c)));
        }
        break;
    }
    case SampleFormat::CF32: {
        // Floats do not saturate; beyond 1.0 still counts as clipping.
        auto *values = static_cast<float *>(out);
        const float scale = stepFactor / FullScale;
        for (std::size_t i = 0; i < components; ++i) {
            largest = std::max(largest, std::fabs(float(in[i])));
            values[i] = float(in[i]) * scale;
            clipped += std::fabs(values[i]) > 1.0f ? 1 : 0;
        }
        break;
    }
    case SampleFormat::CS8: {
        // Rounded down like the high byte, so that 0 dB gives the same bytes.
        auto *values = static_cast<std::int8_t *>(out);
        const float scale = stepFactor / Int8Step;
        for (std::size_t i = 0; i < components; ++i) {
            largest = std::max(largest, std::fabs(float(in[i])));
            const float v = float(in[i]) * scale;
            // Values from 127 up to just below 128 are not clipped, since their floor is 127
            // anyway: 32767 / 256 is about 127.996 and gives 127.
            clipped += (v < Int8Lowest || v >= Int8Highest + 1.0f) ? 1 : 0;
            const float c = std::clamp(v, Int8Lowest, Int8Highest);
            // Truncation, one less below zero: the floor.
            const int truncated = int(c);
            // For -1.5 the cast gives -1, which is greater, so 1 is taken off and the result is
            // -2.
            values[i] = std::int8_t(truncated - (float(truncated) > c ? 1 : 0));
        }
        break;
    }
    }
    // The peak is the level before clamping, so it shows how far an overdriven block went beyond
    // full scale.
    return { largest * stepFactor / FullScale, clipped };
}
