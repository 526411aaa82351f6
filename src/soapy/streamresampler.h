// The module's samples at a rate the analyzer does not list: the analyzer
// streams the next listed rate up, and this resamples its 16-bit samples to
// the rate the host asked for, with the bridge's resampler. The output is
// complex floats with full scale at 1.0, for the digital gain to convert.
//
// Used on the host's reading thread only. configure() sizes every buffer;
// push() and take() allocate nothing.

#ifndef STREAMRESAMPLER_H
#define STREAMRESAMPLER_H

#include "iqresampler.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

class StreamResampler {
public:
    // maxInput: the most input samples a push() takes.
    explicit StreamResampler(std::size_t maxInput);

    // false, leaving the resampler off, when the pair cannot be resampled.
    bool configure(int inputRate, int outputRate);
    void disable();
    bool isActive() const { return resampler.isConfigured(); }
    int inputRate() const { return resampler.inputRate(); }
    int outputRate() const { return resampler.outputRate(); }
    // The most samples one push() leaves pending.
    std::size_t maxOutput() const { return output.size(); }

    // Resamples count samples (CS16 values, I then Q, count at most the
    // capacity) after those pending, which must all have been taken.
    void push(const std::int16_t *in, std::size_t count);
    std::size_t pendingCount() const { return pendingEnd - pendingAt; }
    const std::complex<float> *pending() const { return output.data() + pendingAt; }
    void take(std::size_t count);

private:
    IqResampler resampler;
    std::size_t capacity;
    std::vector<std::complex<float>> input;
    std::vector<std::complex<float>> output;
    std::size_t pendingAt = 0;
    std::size_t pendingEnd = 0;
};

#endif // STREAMRESAMPLER_H
