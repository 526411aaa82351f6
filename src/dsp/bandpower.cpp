#include "bandpower.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double Pi = 3.14159265358979323846;

// Blackman-Harris: sidelobes near -92 dB, so a strong carrier does not
// raise the noise floor around it.
constexpr double WindowA0 = 0.35875;
constexpr double WindowA1 = 0.48829;
constexpr double WindowA2 = 0.14128;
constexpr double WindowA3 = 0.01168;

// Below this a bin's power is taken as nothing.
constexpr float TinyPower = 1e-20f;
constexpr float DecibelsPerPowerDecade = 10.0f;

struct FftwFree {
    void operator()(void *p) const { fftwf_free(p); }
};

int powerOfTwoAtMost(int size)
{
    int power = BandPower::MinSize;
    while (power * 2 <= size)
        power *= 2;
    return power;
}

} // namespace

struct BandPower::Private {
    int size = 0;
    std::unique_ptr<fftwf_complex[], FftwFree> input;
    std::unique_ptr<fftwf_complex[], FftwFree> output;
    fftwf_plan plan = nullptr;
    std::vector<float> window;
    std::vector<float> average;
    bool empty = true;
    float smoothing = DefaultSmoothing;
};

BandPower::BandPower(int size)
    : d(std::make_unique<Private>())
{
    d->size = powerOfTwoAtMost(std::clamp(size, MinSize, MaxSize));
    const auto bytes = sizeof(fftwf_complex) * std::size_t(d->size);
    d->input.reset(static_cast<fftwf_complex *>(fftwf_malloc(bytes)));
    d->output.reset(static_cast<fftwf_complex *>(fftwf_malloc(bytes)));
    // Estimated rather than measured: planning stays instant, and a
    // transform of this size costs microseconds either way.
    d->plan = fftwf_plan_dft_1d(
        d->size, d->input.get(), d->output.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    d->window.resize(std::size_t(d->size));
    double windowSum = 0;
    for (int n = 0; n < d->size; ++n) {
        const double x = 2 * Pi * n / d->size;
        const double w = WindowA0 - WindowA1 * std::cos(x) + WindowA2 * std::cos(2 * x)
            - WindowA3 * std::cos(3 * x);
        d->window[std::size_t(n)] = float(w);
        windowSum += w;
    }
    // Scaled by the window's sum, so that a tone's bin reads its amplitude.
    for (float &w : d->window)
        w = float(w / windowSum);
    d->average.assign(std::size_t(d->size), 0.0f);
}

BandPower::~BandPower()
{
    if (d->plan)
        fftwf_destroy_plan(d->plan);
}

int BandPower::size() const { return d->size; }

void BandPower::add(const std::complex<float> *samples)
{
    const int size = d->size;
    fftwf_complex *in = d->input.get();
    for (int n = 0; n < size; ++n) {
        const float w = d->window[std::size_t(n)];
        in[n][0] = samples[n].real() * w;
        in[n][1] = samples[n].imag() * w;
    }
    fftwf_execute(d->plan);
    const fftwf_complex *out = d->output.get();
    const float weight = d->empty ? 1.0f : d->smoothing;
    const int half = size / 2;
    // Stored from the lowest frequency up: bin k of the transform is the
    // positive frequency k for k < half and the negative one k - size above.
    for (int k = 0; k < size; ++k) {
        const int bin = (k + half) % size;
        const float power = out[bin][0] * out[bin][0] + out[bin][1] * out[bin][1];
        float &average = d->average[std::size_t(k)];
        average += weight * (power - average);
    }
    d->empty = false;
}

void BandPower::reset()
{
    std::fill(d->average.begin(), d->average.end(), 0.0f);
    d->empty = true;
}

bool BandPower::isEmpty() const { return d->empty; }

void BandPower::setSmoothing(float weight) { d->smoothing = std::clamp(weight, 0.0f, 1.0f); }

float BandPower::decibels(float power)
{
    return power > TinyPower ? DecibelsPerPowerDecade * std::log10(power) : FloorDb;
}

void BandPower::averagedDb(float *out) const
{
    for (int k = 0; k < d->size; ++k)
        out[k] = decibels(d->average[std::size_t(k)]);
}

void BandPower::averagedPower(float *out) const
{
    std::copy(d->average.begin(), d->average.end(), out);
}
