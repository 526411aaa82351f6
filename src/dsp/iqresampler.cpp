#include "iqresampler.h"

#include "iqsamples.h"
#include "simdpath.h"

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define IQRESAMPLER_HAS_AVX2_PATH 1
#endif

namespace {

// The filter: flat to 40 % of the narrower rate, stopped from its Nyquist
// edge on, so no tone in either band can image or alias into the other.
constexpr double PassbandEdge = 0.4;
constexpr double StopbandEdge = 0.5;
constexpr float StopbandAttenuationDb = 70.0f;
// Filters in liquid-dsp's arbitrary-rate bank: images fall about 12 dB
// per fourfold increase; 256 left them at -58 dB, 1024 puts them near -72.
constexpr unsigned ArbitraryBranches = 1024;
// liquid-dsp designs that bank in a stack array; beyond this it could
// overflow a thread's stack, so such ratios (arbitrary and below about a
// third) are refused.
constexpr std::size_t MaxArbitraryBankBytes = 512 * 1024;
// Input handled per inner pass; bounds the history buffer, not the caller.
constexpr int ChunkSamples = 4096;
// Taps per branch are padded to a whole number of 8-float vectors.
constexpr int VectorFloats = 8;

// A Kaiser-windowed low-pass at interpolation * inputRate, tapsPerBranch * interpolation
// long, scaled so that each polyphase branch passes DC with unity gain.
std::vector<float> designPrototype(int interpolation, double narrowFraction, int *tapsPerBranch)
{
    // narrowFraction is the narrower rate over the prototype's rate.
    const auto transition = float((StopbandEdge - PassbandEdge) * narrowFraction);
    const auto cutoff = float((StopbandEdge + PassbandEdge) / 2 * narrowFraction);
    const unsigned length = estimate_req_filter_len(transition, StopbandAttenuationDb);
    // An even count per branch: liquid-dsp's rational resampler wants 2 m.
    int perBranch = int((length + unsigned(interpolation) - 1) / unsigned(interpolation));
    perBranch += perBranch % 2;
    std::vector<float> taps(std::size_t(perBranch) * std::size_t(interpolation));
    liquid_firdes_kaiser(unsigned(taps.size()), cutoff, StopbandAttenuationDb, 0.0f, taps.data());
    const float sum = std::accumulate(taps.begin(), taps.end(), 0.0f);
    for (float &tap : taps)
        tap *= float(interpolation) / sum;
    *tapsPerBranch = perBranch;
    return taps;
}

struct Engine {
    virtual ~Engine() = default;
    virtual int maxOutputFor(int inputCount) const = 0;
    virtual int process(
        const std::complex<float> *input, int count, std::complex<float> *output) = 0;
    virtual void reset() = 0;
    virtual double groupDelay() const = 0;
};

// --- Our rational polyphase filter -----------------------------------------

using DotFunction = void (*)(const float *taps, const float *inphase, const float *quadrature,
    int length, std::complex<float> *output);

void dotScalar(const float *taps, const float *inphase, const float *quadrature, int length,
    std::complex<float> *output)
{
    float sumI[VectorFloats] = {};
    float sumQ[VectorFloats] = {};
    for (int j = 0; j < length; j += VectorFloats) {
        for (int lane = 0; lane < VectorFloats; ++lane) {
            sumI[lane] += taps[j + lane] * inphase[j + lane];
            sumQ[lane] += taps[j + lane] * quadrature[j + lane];
        }
    }
    *output = { std::accumulate(sumI, sumI + VectorFloats, 0.0f),
        std::accumulate(sumQ, sumQ + VectorFloats, 0.0f) };
}

#ifdef IQRESAMPLER_HAS_AVX2_PATH
__attribute__((target("avx2,fma"))) void dotAvx2(const float *taps, const float *inphase,
    const float *quadrature, int length, std::complex<float> *output)
{
    __m256 sumI = _mm256_setzero_ps();
    __m256 sumQ = _mm256_setzero_ps();
    for (int j = 0; j < length; j += VectorFloats) {
        const __m256 tap = _mm256_loadu_ps(taps + j);
        sumI = _mm256_fmadd_ps(tap, _mm256_loadu_ps(inphase + j), sumI);
        sumQ = _mm256_fmadd_ps(tap, _mm256_loadu_ps(quadrature + j), sumQ);
    }
    // Pairwise sums leave I in lane 0 and Q in lane 1.
    const __m256 pairs = _mm256_hadd_ps(sumI, sumQ);
    __m128 sums = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
    sums = _mm_hadd_ps(sums, sums);
    _mm_storel_pi(reinterpret_cast<__m64 *>(output), sums);
}
#endif

DotFunction bestDot()
{
#ifdef IQRESAMPLER_HAS_AVX2_PATH
    if (simdPath() == SimdPath::Avx2)
        return dotAvx2;
#endif
    return dotScalar;
}

class PolyphaseEngine final : public Engine {
public:
    PolyphaseEngine(
        int interpolation, int decimation, const std::vector<float> &prototype, int tapsPerBranch)
        : interp(interpolation)
        , decim(decimation)
        , length((tapsPerBranch + VectorFloats - 1) / VectorFloats * VectorFloats)
        , prototypeLength(int(prototype.size()))
        , branches(std::size_t(interpolation) * std::size_t(length))
        , inphase(std::size_t(length + ChunkSamples))
        , quadrature(std::size_t(length + ChunkSamples))
        , dot(bestDot())
    {
        // Branch p holds taps p, p + P, p + 2P, ... newest sample last, so
        // each output is a forward dot product over the history; padding
        // zeros sit at the oldest end.
        for (int p = 0; p < interp; ++p) {
            float *branch = &branches[std::size_t(p) * std::size_t(length)];
            for (int k = 0; k < tapsPerBranch; ++k)
                branch[length - 1 - k] = prototype[std::size_t(k) * std::size_t(interp) + p];
        }
        reset();
    }

    int maxOutputFor(int inputCount) const override
    {
        return clampToInt((std::int64_t(inputCount) * interp + decim - 1) / decim);
    }

    int process(const std::complex<float> *input, int count, std::complex<float> *output) override
    {
        const int baseStep = decim / interp;
        const int phaseStep = decim % interp;
        int written = 0;
        while (count > 0) {
            const int chunk = std::min(count, ChunkSamples);
            for (int i = 0; i < chunk; ++i) {
                inphase[std::size_t(length + i)] = input[i].real();
                quadrature[std::size_t(length + i)] = input[i].imag();
            }
            // History index length + i holds input i of this chunk; output
            // base reads the length samples that end there.
            for (; base < chunk; ++written) {
                dot(&branches[std::size_t(phase) * std::size_t(length)],
                    &inphase[std::size_t(base + 1)], &quadrature[std::size_t(base + 1)], length,
                    output + written);
                base += baseStep;
                phase += phaseStep;
                if (phase >= interp) {
                    phase -= interp;
                    ++base;
                }
            }
            base -= chunk;
            std::memmove(
                inphase.data(), inphase.data() + chunk, sizeof(float) * std::size_t(length));
            std::memmove(
                quadrature.data(), quadrature.data() + chunk, sizeof(float) * std::size_t(length));
            input += chunk;
            count -= chunk;
        }
        return written;
    }

    void reset() override
    {
        std::fill(inphase.begin(), inphase.end(), 0.0f);
        std::fill(quadrature.begin(), quadrature.end(), 0.0f);
        base = 0;
        phase = 0;
    }

    double groupDelay() const override { return (prototypeLength - 1) / (2.0 * interp); }

private:
    const int interp;
    const int decim;
    const int length; // taps per branch after padding
    const int prototypeLength;
    std::vector<float> branches;
    std::vector<float> inphase;
    std::vector<float> quadrature;
    const DotFunction dot;
    int base = 0; // input index of the next output, relative to the chunk
    int phase = 0; // its polyphase branch
};

// --- liquid-dsp's resamplers -----------------------------------------------

struct RationalDeleter {
    void operator()(rresamp_crcf object) const { rresamp_crcf_destroy(object); }
};
struct ArbitraryDeleter {
    void operator()(resamp_crcf object) const { resamp_crcf_destroy(object); }
};
using RationalHandle = std::unique_ptr<rresamp_crcf_s, RationalDeleter>;
using ArbitraryHandle = std::unique_ptr<resamp_crcf_s, ArbitraryDeleter>;

// rresamp takes exactly Q samples a call; the rest wait for the next call.
class LiquidRationalEngine final : public Engine {
public:
    LiquidRationalEngine(
        int interpolation, int decimation, std::vector<float> prototype, int tapsPerBranch)
        : interp(interpolation)
        , decim(decimation)
        , prototypeLength(int(prototype.size()))
        , pending(std::size_t(decimation))
        , handle(rresamp_crcf_create(unsigned(interpolation), unsigned(decimation),
              unsigned(tapsPerBranch / 2), prototype.data()))
    {
        rresamp_crcf_set_scale(handle.get(), 1.0f);
    }

    int maxOutputFor(int inputCount) const override
    {
        return clampToInt((std::int64_t(inputCount) + pendingCount) / decim * interp);
    }

    int process(const std::complex<float> *input, int count, std::complex<float> *output) override
    {
        int written = 0;
        while (count > 0) {
            const int take = std::min(count, decim - pendingCount);
            std::copy(input, input + take, pending.begin() + pendingCount);
            pendingCount += take;
            input += take;
            count -= take;
            if (pendingCount == decim) {
                rresamp_crcf_execute(handle.get(), pending.data(), output + written);
                written += interp;
                pendingCount = 0;
            }
        }
        return written;
    }

    void reset() override
    {
        rresamp_crcf_reset(handle.get());
        pendingCount = 0;
    }

    double groupDelay() const override { return (prototypeLength - 1) / (2.0 * interp); }

private:
    const int interp;
    const int decim;
    const int prototypeLength;
    std::vector<std::complex<float>> pending;
    int pendingCount = 0;
    RationalHandle handle;
};

// Its rate is a float, off by at most a few tenths of a ppm: far inside the
// 10 ppm a client's time axis tolerates, so no drift correction is needed.
class LiquidArbitraryEngine final : public Engine {
public:
    // The filter's semi-length in input samples for this ratio.
    static unsigned semiLengthFor(double rate)
    {
        const double narrowFraction = std::min(1.0, rate);
        const auto transition = float((StopbandEdge - PassbandEdge) * narrowFraction);
        return (estimate_req_filter_len(transition, StopbandAttenuationDb) + 1) / 2;
    }

    static bool fits(double rate)
    {
        return (2 * std::size_t(semiLengthFor(rate)) + 1) * ArbitraryBranches * sizeof(float)
            <= MaxArbitraryBankBytes;
    }

    LiquidArbitraryEngine(int inputRate, int outputRate)
        : rate(double(outputRate) / inputRate)
        , delay(semiLengthFor(rate))
    {
        const auto cutoff = float((StopbandEdge + PassbandEdge) / 2 * std::min(1.0, rate));
        handle.reset(resamp_crcf_create(
            float(rate), semiLengthFor(rate), cutoff, StopbandAttenuationDb, ArbitraryBranches));
    }

    int maxOutputFor(int inputCount) const override
    {
        return clampToInt(std::int64_t(std::ceil(inputCount * rate)) + 2);
    }

    int process(const std::complex<float> *input, int count, std::complex<float> *output) override
    {
        unsigned written = 0;
        resamp_crcf_execute_block(handle.get(), const_cast<std::complex<float> *>(input),
            unsigned(count), output, &written);
        return int(written);
    }

    void reset() override { resamp_crcf_reset(handle.get()); }
    double groupDelay() const override { return delay; }

private:
    const double rate;
    const double delay;
    ArbitraryHandle handle;
};

} // namespace

struct IqResampler::Private {
    int inputRate = 0;
    int outputRate = 0;
    int interpolation = 0;
    int decimation = 0;
    std::unique_ptr<Engine> engine;
};

IqResampler::IqResampler()
    : d(std::make_unique<Private>())
{
}

IqResampler::~IqResampler() = default;

bool IqResampler::canResample(int inputRate, int outputRate)
{
    if (inputRate <= 0 || outputRate <= 0 || inputRate > MaxResampledRate
        || outputRate > MaxResampledRate)
        return false;
    if (std::int64_t(inputRate) > std::int64_t(outputRate) * MaxResampleRatio
        || std::int64_t(outputRate) > std::int64_t(inputRate) * MaxResampleRatio)
        return false;
    const int divisor = std::gcd(inputRate, outputRate);
    if (outputRate / divisor <= MaxRationalFactor && inputRate / divisor <= MaxRationalFactor)
        return true;
    return LiquidArbitraryEngine::fits(double(outputRate) / inputRate);
}

bool IqResampler::configure(int inputRate, int outputRate, Kernel kernel)
{
    *d = Private();
    if (!canResample(inputRate, outputRate))
        return false;

    const int divisor = std::gcd(inputRate, outputRate);
    const int interpolation = outputRate / divisor;
    const int decimation = inputRate / divisor;
    if (interpolation <= MaxRationalFactor && decimation <= MaxRationalFactor) {
        const double narrowFraction =
            double(std::min(inputRate, outputRate)) / (double(interpolation) * inputRate);
        int tapsPerBranch = 0;
        std::vector<float> prototype =
            designPrototype(interpolation, narrowFraction, &tapsPerBranch);
        if (kernel == Kernel::Liquid)
            d->engine = std::make_unique<LiquidRationalEngine>(
                interpolation, decimation, std::move(prototype), tapsPerBranch);
        else
            d->engine = std::make_unique<PolyphaseEngine>(
                interpolation, decimation, prototype, tapsPerBranch);
        d->interpolation = interpolation;
        d->decimation = decimation;
    } else {
        d->engine = std::make_unique<LiquidArbitraryEngine>(inputRate, outputRate);
    }
    d->inputRate = inputRate;
    d->outputRate = outputRate;
    return true;
}

bool IqResampler::isConfigured() const { return d->engine != nullptr; }
int IqResampler::inputRate() const { return d->inputRate; }
int IqResampler::outputRate() const { return d->outputRate; }
int IqResampler::interpolation() const { return d->interpolation; }
int IqResampler::decimation() const { return d->decimation; }

double IqResampler::groupDelay() const { return d->engine ? d->engine->groupDelay() : 0.0; }

int IqResampler::maxOutputFor(int inputCount) const
{
    return d->engine && inputCount > 0 ? d->engine->maxOutputFor(inputCount) : 0;
}

int IqResampler::process(const std::complex<float> *input, int count, std::complex<float> *output)
{
    return d->engine && count > 0 ? d->engine->process(input, count, output) : 0;
}

void IqResampler::reset()
{
    if (d->engine)
        d->engine->reset();
}
