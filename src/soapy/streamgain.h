// The module's digital gain element "DIGITAL", 0 to 60 dB: the analyzer's
// samples multiplied on their way to the host, CS16 and CS8 saturating.
// Manual at 0 dB until the host sets a gain, and then the samples pass
// exactly as sent. The automatic gain follows the host's output level.
// The host may set the gain on one thread while it reads on another.

#ifndef STREAMGAIN_H
#define STREAMGAIN_H

#include "digitalgain.h"
#include "iqsamples.h"
#include "sampleformats.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>

class StreamGain {
public:
    static constexpr char ElementName[] = "DIGITAL";

    void setManualGain(double db);
    // Off keeps the gain in force as a manual one.
    void setAutomatic(bool on);
    bool isAutomatic() const;
    double gainDb() const;
    // A manual 0 dB: the samples pass unchanged.
    bool isUnity() const;

    // Converts count samples (CS16 values, I then Q) to format in out with
    // the gain in force, and feeds the automatic gain with the output's
    // level; its time is counted at sampleRate.
    void apply(
        const std::int16_t *in, std::size_t count, SampleFormat format, void *out, int sampleRate);
    // The same for resampled samples, full scale at 1.0.
    void apply(const std::complex<float> *in, std::size_t count, SampleFormat format, void *out,
        int sampleRate);
    // The same with a fixed factor: the output's peak (1.0 at full scale)
    // and the components beyond full scale.
    static OutputLevel convert(
        const std::int16_t *in, std::size_t count, SampleFormat format, float factor, void *out);
    static OutputLevel convert(const std::complex<float> *in, std::size_t count,
        SampleFormat format, float factor, void *out);

private:
    template <typename Sample>
    void applyTo(
        const Sample *in, std::size_t count, SampleFormat format, void *out, int sampleRate);
    // in holds 2 * count components of unit 16-bit steps each.
    template <typename Component>
    static OutputLevel convertScaled(const Component *in, std::size_t count, SampleFormat format,
        float factor, float unit, void *out);

    mutable std::mutex mutex;
    DigitalGain gain;
};

#endif // STREAMGAIN_H
