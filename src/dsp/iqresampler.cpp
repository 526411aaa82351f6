#include "iqresampler.h"

#include "iqsamples.h"
#include "polyphasekernel.h"
#include "quantisekernel.h"
#include "simdpath.h"

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace {

// The filter: flat to 40 % of the narrower rate, stopped from its Nyquist
// edge on, so no tone in either band can image or alias into the other.
constexpr double PassbandEdge = 0.4;
constexpr double StopbandEdge = 0.5;
constexpr double Pi = 3.14159265358979323846;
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
// Taps per branch are padded to a whole number of vectors.
constexpr int VectorFloats = PolyphaseVectorFloats;
// Branches of our arbitrary-rate bank, as a power of two. Outputs
// interpolate linearly between two, whose error falls 12 dB per doubling;
// 256 leave it far below the stopband.
constexpr int OwnArbitraryBranchBits = 8;
// Ratios of at least this resample in two stages: by this first, then by
// the rest with a short filter, as the signal then fills at most half the
// band. A first stage by the whole part of the ratio would narrow that
// band further, but costs more per output than it saves the short filter
// (400 kS/s to 2400001 cost a fifth more by 6 first than by 2).
constexpr int MinTwoStageRatio = 2;
// The short filter's branches, as a power of two. Each output takes the
// branch nearest its time, whose error falls 6 dB per doubling; 2048 put
// it near -80 dB after the first stage by 2.
constexpr int SecondStageBranchBits = 11;

// The equiripple design: passband ripple may be this many times the
// stopband's, which puts the passband within +-0.07 dB and leaves the
// taps to the stopband.
constexpr double RippleWeight = 32.0;
// The band from DC to this fraction of the passband edge is held this much
// closer to unity, which costs the stopband a fraction of a decibel.
constexpr double DcHoldFraction = 0.02;
constexpr double DcHoldWeight = 100.0;
constexpr double MaxPassbandDeviation = 0.008; // 0.07 dB
// The stopband the coarse design must reach: interpolating it to the
// prototype's rate costs up to about a decibel.
constexpr double CoarseStopbandLevel = 2.8e-4; // -71 dB
// The prototype's span in input samples times its transition band's width
// over the input rate: equiripple designs at the ripples above need about 3.
constexpr double SpanPerTransition = 3.0;
// Longer designs are tried, each a sixteenth longer and at least a vector,
// until one meets the levels above; this bounds the search before the
// Kaiser design is used.
constexpr int DesignAttempts = 4;
constexpr int DesignGrowth = 16;
// Coarse designs keep the passband below this fraction of their rate, so
// that a short interpolator passes it flat and stops its images.
constexpr double CoarsePassbandLimit = 0.125;
// And their stopband edge below this, so that the interpolator's stopband
// covers the transition band's mirror about their Nyquist edge.
constexpr double CoarseStopbandLimit = 0.25;
// Long decimating filters are designed below the input rate, at most this
// many times below, which divides every branch length.
constexpr int MaxCoarseDivisor = VectorFloats;
// The interpolator: a Kaiser-windowed sinc over this many coarse taps
// either side; about 90 dB of image rejection for the limit above.
constexpr int InterpolatorHalfWidth = 8;
constexpr double InterpolatorBeta = 9.0;
// Points per 1 / length on the grid the coarse design is checked on.
constexpr int CheckGridDensity = 16;

int paddedLength(int tapsPerBranch)
{
    return (tapsPerBranch + VectorFloats - 1) / VectorFloats * VectorFloats;
}

// A Kaiser-windowed low-pass at interpolation * inputRate, tapsPerBranch * interpolation
// long, scaled so that each polyphase branch passes DC with unity gain;
// the edges are fractions of the input rate.
std::vector<float> designKaiserPrototype(
    int interpolation, double passEdge, double stopEdge, int *tapsPerBranch)
{
    const auto transition = float((stopEdge - passEdge) / interpolation);
    const auto cutoff = float((stopEdge + passEdge) / 2 / interpolation);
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

// The zero-phase amplitude of a symmetric filter at frequency f (cycles
// per tap), by the cosine recurrence.
double amplitudeOf(const std::vector<float> &taps, double f)
{
    const double centre = (double(taps.size()) - 1) / 2;
    const double step = 2 * std::cos(2 * Pi * f);
    // cos of the angle at the first tap and one tap earlier.
    double current = std::cos(2 * Pi * f * -centre);
    double previous = std::cos(2 * Pi * f * (-centre - 1));
    double sum = 0;
    for (const float tap : taps) {
        sum += double(tap) * current;
        const double next = step * current - previous;
        previous = current;
        current = next;
    }
    return sum;
}

// Whether a low-pass with unity passband gain to passEdge and a stopband
// from stopEdge (cycles per tap) stays within the levels the equiripple
// design aims for.
bool meetsLevels(const std::vector<float> &taps, double passEdge, double stopEdge)
{
    const int points = CheckGridDensity * int(taps.size());
    const int passPoints = std::max(2, int(points * passEdge * 2));
    for (int i = 0; i <= passPoints; ++i) {
        if (std::abs(amplitudeOf(taps, passEdge * i / passPoints) - 1) > MaxPassbandDeviation)
            return false;
    }
    const int stopPoints = std::max(2, int(points * (0.5 - stopEdge) * 2));
    for (int i = 0; i <= stopPoints; ++i) {
        const double f = stopEdge + (0.5 - stopEdge) * i / stopPoints;
        if (std::abs(amplitudeOf(taps, f)) > CoarseStopbandLevel)
            return false;
    }
    return true;
}

struct CoarseBands {
    double passEdge; // cycles per coarse tap
};

// The exchange's target and weight at a frequency: the stopband's ripple
// RippleWeight times smaller than the passband's, and the lowest
// frequencies held to unity gain so that DC passes exactly.
int coarseResponse(double frequency, void *bands, double *desired, double *weight)
{
    const double passEdge = static_cast<const CoarseBands *>(bands)->passEdge;
    if (frequency <= passEdge) {
        *desired = 1.0;
        *weight = frequency <= DcHoldFraction * passEdge ? DcHoldWeight : 1.0;
    } else {
        *desired = 0.0;
        *weight = RippleWeight;
    }
    return LIQUID_OK;
}

struct ExchangeDeleter {
    void operator()(firdespm object) const { firdespm_destroy(object); }
};

// The rate of a coarse design: multiple / divisor times the input rate.
struct CoarseRate {
    int multiple = 1;
    int divisor = 1;
    double ofInput() const { return double(multiple) / divisor; }
};

// An equiripple low-pass at the coarse rate, perBranch input samples long,
// passing to passEdge and stopping from stopEdge (fractions of the input
// rate). Empty when the exchange fails or misses the levels.
std::vector<float> designCoarse(CoarseRate coarse, int perBranch, double passEdge, double stopEdge)
{
    std::vector<float> taps(std::size_t(coarse.multiple * perBranch / coarse.divisor));
    const double scale = 1.0 / coarse.ofInput();
    CoarseBands edges { passEdge * scale };
    float bands[] = { 0.0f, float(passEdge * scale), float(stopEdge * scale), 0.5f };
    const std::unique_ptr<firdespm_s, ExchangeDeleter> exchange(firdespm_create_callback(
        unsigned(taps.size()), 2, bands, LIQUID_FIRDESPM_BANDPASS, coarseResponse, &edges));
    if (!exchange || firdespm_execute(exchange.get(), taps.data()) != LIQUID_OK)
        return {};
    if (!meetsLevels(taps, passEdge * scale, stopEdge * scale))
        return {};
    return taps;
}

// The coarse design at interpolation times the input rate, over the same
// span: each tap is the coarse response between its neighbours, by a
// windowed sinc. Its image bands lie beyond the coarse passband's
// images, which the sinc stops.
std::vector<float> interpolateDesign(
    const std::vector<float> &coarseTaps, CoarseRate coarse, int interpolation, int perBranch)
{
    const int length = interpolation * perBranch;
    if (coarse.divisor == 1 && coarse.multiple == interpolation)
        return coarseTaps;
    // With the coarse rate K / D, tap n sits at coarse position
    // (2 n K + K - D P) / 2 D P, both designs centred alike; the fraction
    // repeats, so each one's weights are computed once.
    const std::int64_t denominator = 2 * std::int64_t(coarse.divisor) * interpolation;
    std::vector<float> kernels(std::size_t(denominator) * 2 * InterpolatorHalfWidth);
    std::vector<bool> ready(std::size_t(denominator), false);
    const double windowScale = 1.0 / std::cyl_bessel_i(0.0, InterpolatorBeta);
    const int coarseLength = int(coarseTaps.size());
    std::vector<float> taps(std::size_t(length), 0.0f);
    for (int n = 0; n < length; ++n) {
        const std::int64_t numerator = 2 * std::int64_t(n) * coarse.multiple + coarse.multiple
            - std::int64_t(coarse.divisor) * interpolation;
        // Floor division, as the numerator may be negative.
        std::int64_t whole = numerator / denominator;
        if (numerator % denominator < 0)
            --whole;
        const std::int64_t phase = numerator - whole * denominator;
        float *kernel = &kernels[std::size_t(phase) * 2 * InterpolatorHalfWidth];
        if (!ready[std::size_t(phase)]) {
            const double fraction = double(phase) / double(denominator);
            for (int j = 0; j < 2 * InterpolatorHalfWidth; ++j) {
                // Coarse tap whole - W + 1 + j, at distance x from the position.
                const double x = fraction + InterpolatorHalfWidth - 1 - j;
                const double sinc = x == 0 ? 1.0 : std::sin(Pi * x) / (Pi * x);
                const double r = x / InterpolatorHalfWidth;
                const double window =
                    std::cyl_bessel_i(0.0, InterpolatorBeta * std::sqrt(std::max(0.0, 1 - r * r)))
                    * windowScale;
                kernel[j] = float(sinc * window);
            }
            ready[std::size_t(phase)] = true;
        }
        double sum = 0;
        for (int j = 0; j < 2 * InterpolatorHalfWidth; ++j) {
            const std::int64_t k = whole - InterpolatorHalfWidth + 1 + j;
            if (k >= 0 && k < coarseLength)
                sum += double(kernel[j]) * double(coarseTaps[std::size_t(k)]);
        }
        taps[std::size_t(n)] = float(sum);
    }
    return taps;
}

// The prototype at interpolation * inputRate, tapsPerBranch * interpolation
// long, passing to passEdge and stopping from stopEdge (fractions of the
// input rate), each polyphase branch passing DC with unity gain (within the
// ripple). An equiripple design with the shortest branches, in whole
// vectors, that meets the levels above; long prototypes are designed at a
// coarser rate and interpolated, which keeps the exchange short and fast.
std::vector<float> designPrototype(
    int interpolation, double passEdge, double stopEdge, int *tapsPerBranch)
{
    // The slowest coarse rate whose passband the interpolator passes flat,
    // and whose transition band the interpolator stops where it mirrors.
    const double slowest = std::max(passEdge / CoarsePassbandLimit, stopEdge / CoarseStopbandLimit);
    CoarseRate coarse;
    if (slowest > 1)
        coarse.multiple = std::min(interpolation, int(std::ceil(slowest - 1e-9)));
    while (coarse.divisor < MaxCoarseDivisor && 2 * coarse.divisor * slowest <= 1)
        coarse.divisor *= 2;
    int perBranch = paddedLength(int(std::ceil(SpanPerTransition / (stopEdge - passEdge))));
    for (int attempt = 0; attempt < DesignAttempts;
         ++attempt, perBranch = paddedLength(perBranch + 1 + perBranch / DesignGrowth)) {
        const std::vector<float> coarseTaps = designCoarse(coarse, perBranch, passEdge, stopEdge);
        if (coarseTaps.empty())
            continue;
        std::vector<float> taps = interpolateDesign(coarseTaps, coarse, interpolation, perBranch);
        // Each branch passes DC with unity gain, as the taps sum to the
        // branch count (each branch within the stopband's ripple).
        const double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
        for (float &tap : taps)
            tap = float(tap * interpolation / sum);
        *tapsPerBranch = perBranch;
        return taps;
    }
    return designKaiserPrototype(interpolation, passEdge, stopEdge, tapsPerBranch);
}

// The band a design for these rates passes and the edge it stops from, as
// fractions of the input rate: 80 % of the narrower band, and its edge.
double passEdgeFor(int inputRate, int outputRate)
{
    return PassbandEdge * std::min(inputRate, outputRate) / inputRate;
}

double stopEdgeFor(int inputRate, int outputRate)
{
    return StopbandEdge * std::min(inputRate, outputRate) / inputRate;
}

struct Engine {
    virtual ~Engine() = default;
    virtual int maxOutputFor(int inputCount) const = 0;
    virtual int process(
        const std::complex<float> *input, int count, std::complex<float> *output) = 0;
    // Analyzer samples, decoded as the history takes them; engines without
    // that return -1 and are given decoded samples instead.
    virtual int processAnalyzer(const unsigned char *, int, std::complex<float> *) { return -1; }
    virtual void reset() = 0;
    virtual double groupDelay() const = 0;
    // Whether processToRtl() quantises the outputs as it filters them;
    // other engines leave that to the caller, a slice at a time.
    virtual bool filtersToRtl() const { return false; }
    // Resamples as process() does, each output times gain written as RTL
    // bytes; see IqResampler::processToRtl.
    virtual int processToRtl(const std::complex<float> * /*input*/, int /*count*/,
        unsigned char * /*bytes*/, float /*gain*/, float * /*peak*/, std::int64_t * /*clipped*/)
    {
        return 0;
    }
    // The same from analyzer samples.
    virtual int processAnalyzerToRtl(const unsigned char * /*samples*/, int /*count*/,
        unsigned char * /*bytes*/, float /*gain*/, float * /*peak*/, std::int64_t * /*clipped*/)
    {
        return 0;
    }
};

// --- Our polyphase filters --------------------------------------------------

// The input history both filters read: planar I and Q, the last length
// samples of the previous chunk followed by the current one, after lead
// unused samples that let a filter address it from a point before its
// start.
class History {
public:
    explicit History(int keptSamples, int leadSamples = 0)
        : length(keptSamples)
        , lead(leadSamples)
        , inphase(std::size_t(lead + length + ChunkSamples + ConsecutiveLanes))
        , quadrature(std::size_t(lead + length + ChunkSamples + ConsecutiveLanes))
        , split(splitKernel(simdPath()))
    {
    }

    // Appends count (at most ChunkSamples) samples after the kept ones.
    void append(const std::complex<float> *input, int count)
    {
        split(input, count, inphase.data() + lead + length, quadrature.data() + lead + length);
    }
    // The same from analyzer samples.
    void append(const unsigned char *samples, int count)
    {
        decodeAnalyzerSamples(
            samples, count, inphase.data() + lead + length, quadrature.data() + lead + length);
    }

    // Keeps the last length samples of a chunk of count.
    void shift(int count)
    {
        float *i = inphase.data() + lead;
        float *q = quadrature.data() + lead;
        std::memmove(i, i + count, sizeof(float) * std::size_t(length));
        std::memmove(q, q + count, sizeof(float) * std::size_t(length));
    }

    void clear()
    {
        std::fill(inphase.begin(), inphase.end(), 0.0f);
        std::fill(quadrature.begin(), quadrature.end(), 0.0f);
    }

    // Index length + i holds input i of the chunk, so an output whose
    // newest input is i reads the length samples from index i + 1.
    const float *inphaseAt(int index) const { return inphase.data() + lead + index; }
    const float *quadratureAt(int index) const { return quadrature.data() + lead + index; }

    const int length;

private:
    const int lead;
    std::vector<float> inphase;
    std::vector<float> quadrature;
    const SplitKernel split;
};

// Lays out branches 0 .. count - 1 of a prototype at branchCount times the
// input rate, each padded to length: branch p holds taps p, p + branchCount,
// ... newest sample last, so each output is a forward dot product over the
// history; padding zeros sit at the oldest end. Taps past the prototype's
// end are zero.
std::vector<float> layOutBank(
    const std::vector<float> &prototype, int branchCount, int count, int length)
{
    std::vector<float> bank(std::size_t(count) * std::size_t(length));
    for (int p = 0; p < count; ++p) {
        float *branch = &bank[std::size_t(p) * std::size_t(length)];
        for (int k = 0; k < length; ++k) {
            const std::size_t index = std::size_t(k) * std::size_t(branchCount) + std::size_t(p);
            if (index < prototype.size())
                branch[length - 1 - k] = prototype[index];
        }
    }
    return bank;
}

// A table whose vectors of sixteen start on cache lines: a vector load that
// straddles two lines costs two.
template <typename T> class CacheLineTable {
public:
    CacheLineTable() = default;
    explicit CacheLineTable(std::size_t size)
        : storage(size + Alignment / sizeof(T))
        , offset((Alignment - reinterpret_cast<std::uintptr_t>(storage.data()) % Alignment)
              % Alignment / sizeof(T))
        , count(size)
    {
    }
    explicit CacheLineTable(const std::vector<T> &values)
        : CacheLineTable(values.size())
    {
        std::copy(values.begin(), values.end(), data());
    }
    // Moving keeps the storage, and with it the offset.
    T *data() { return storage.data() + offset; }
    const T *data() const { return storage.data() + offset; }
    T *at(std::size_t index) { return data() + index; }
    const T *at(std::size_t index) const { return data() + index; }
    const T &operator[](std::size_t index) const { return data()[index]; }
    std::size_t size() const { return count; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + count; }

private:
    static constexpr std::size_t Alignment = 64;
    std::vector<T> storage;
    std::size_t offset = 0;
    std::size_t count = 0;
};

// Branches that differ from another's reverse by at most this fraction of
// the largest tap are taken as its mirror: rounding of the design, some
// 100 dB below the signal.
constexpr float MirrorTolerance = 1e-5f;

// Outputs are scheduled in batches of this many, then filtered together.
constexpr int BatchOutputs = 64;
// The group kernels' tables: the bank's taps once per group of outputs in
// the schedule's repeat, which must stay in the cache.
constexpr std::size_t MaxGroupTableBytes = 256 * 1024;
// The wide sliding kernel's, which must stay in the first-level cache: where
// they do not (10 MS/s to 2.4 MS/s, 88 KB), it measured a third slower than
// the narrow one, whose tables do.
constexpr std::size_t MaxWideSlidingTableBytes = 32 * 1024;
// Groups whose span adds more than the branch length again keep the plain
// kernel: the skewed one would spend more than twice the multiplications.
constexpr int MaxSkewedSpanPerTap = 1;
// What the group kernels cost an output on AVX-512, relative, as measured at
// 32 taps a branch: the window kernel a tap, the skewed kernel a step (an
// input a group spans) over sixteen outputs and over thirty-two. On AVX2,
// which has no window kernel, the skewed kernels over eight and sixteen
// outputs measured in the same proportion (0.74 to 0.83).
constexpr double WindowCostPerTap = 1.0;
constexpr double SkewedCostPerStep = 0.99;
constexpr double WideSkewedCostPerStep = 0.77;
// The sliding kernel (AVX-512, decimating ratios) measured 0.73 a step in
// that measure, so it beats the others wherever it serves. Its steps past
// the last whole block of sixteen cost more, as each reads two windows that
// straddle cache lines: a group with more of them than this takes zero
// taps to the next whole block instead.
constexpr int MaxSlidingTailSteps = 4;

// Rational ratios P/Q with both at most MaxRationalFactor: output m reads
// branch (m Q) mod P over the inputs up to (m Q) / P.
class PolyphaseEngine final : public Engine {
public:
    PolyphaseEngine(
        int interpolation, int decimation, const std::vector<float> &prototype, int tapsPerBranch)
        : interp(interpolation)
        , decim(decimation)
        , length(paddedLength(tapsPerBranch))
        , prototypeLength(int(prototype.size()))
        , bank(layOutBank(prototype, interpolation, interpolation, length))
        , history(length, int(std::int64_t(interpolation - 1) * decimation / interpolation))
        , filter(polyphaseKernel(simdPath()))
    {
        // Whole ratios of a linear-phase bank filter branch pairs at once.
        if (decimation == 1 && isMirrored()) {
            const int pairs = (interp + 1) / 2;
            const int half = length / 2;
            folded.resize(std::size_t(2 * pairs * half));
            for (int g = 0; g < pairs; ++g) {
                const float *branch = &bank[std::size_t(g) * std::size_t(length)];
                for (int k = 0; k < half; ++k) {
                    const float older = branch[k];
                    const float newer = branch[length - 1 - k];
                    folded[std::size_t(2 * (k * pairs + g))] = (older + newer) / 2;
                    folded[std::size_t(2 * (k * pairs + g) + 1)] = (older - newer) / 2;
                }
            }
            foldedRatio = foldedRatioKernel(simdPath());
            foldedRatioToRtl = fasterFoldedRatioToRtlKernel(simdPath(), interp);
        } else {
            planGroups();
        }
        // The schedule repeats every P outputs: output j of a cycle reads
        // branch (j Q) mod P over the inputs up to (j Q) / P from the
        // cycle's first. Unrolled a batch past the cycle's end, a batch
        // from any place reads its taps and inputs straight from here.
        for (int j = 0; j <= interp + BatchOutputs; ++j) {
            const std::int64_t position = std::int64_t(j) * decim;
            cycleTaps.push_back(int(position % interp) * length);
            cycleNewest.push_back(int(position / interp));
        }
        reset();
    }

    int maxOutputFor(int inputCount) const override
    {
        return clampToInt((std::int64_t(inputCount) * interp + decim - 1) / decim);
    }

    int process(const std::complex<float> *input, int count, std::complex<float> *output) override
    {
        return run(input, count, output);
    }

    int processAnalyzer(
        const unsigned char *samples, int count, std::complex<float> *output) override
    {
        return run(samples, count, output);
    }

    void reset() override
    {
        history.clear();
        base = 0;
        cycle = 0;
        repeatPosition = 0;
    }

    double groupDelay() const override { return (prototypeLength - 1) / (2.0 * interp); }

    bool filtersToRtl() const override { return foldedRatioToRtl != nullptr; }

    int processToRtl(const std::complex<float> *input, int count, unsigned char *bytes, float gain,
        float *peak, std::int64_t *clipped) override
    {
        return runToRtl(input, count, bytes, gain, peak, clipped);
    }

    int processAnalyzerToRtl(const unsigned char *samples, int count, unsigned char *bytes,
        float gain, float *peak, std::int64_t *clipped) override
    {
        return runToRtl(samples, count, bytes, gain, peak, clipped);
    }

private:
    // Samples after the input at one, a chunk at a time.
    static const std::complex<float> *after(const std::complex<float> *input, int count)
    {
        return input + count;
    }
    static const unsigned char *after(const unsigned char *samples, int count)
    {
        return samples + std::size_t(count) * StreamSampleSize;
    }

    template <typename Input>
    int runToRtl(Input input, int count, unsigned char *bytes, float gain, float *peak,
        std::int64_t *clipped)
    {
        return eachFoldedChunk(input, count, [&](int chunk, int written) {
            foldedRatioToRtl(folded.data(), interp, length / 2, history.inphaseAt(1),
                history.quadratureAt(1), chunk, bytes + std::ptrdiff_t(written) * RtlSampleBytes,
                gain, peak, clipped);
        });
    }

    template <typename Input> int run(Input input, int count, std::complex<float> *output)
    {
        if (foldedRatio)
            return processFolded(input, count, output);
        int written = 0;
        while (count > 0) {
            const int chunk = std::min(count, ChunkSamples);
            history.append(input, chunk);
            while (base < chunk) {
                int limit = BatchOutputs;
                if (groupLanes > 0) {
                    const int lane = repeatPosition % groupLanes;
                    if (lane == 0) {
                        const int filtered = filterGroups(chunk, output + written);
                        if (filtered > 0) {
                            written += filtered;
                            continue;
                        }
                    }
                    // Up to the next group, or what this chunk holds of it.
                    limit = groupLanes - lane;
                }
                // Offsets from the cycle's first input: the history is
                // addressed from that input, which lies at most Q - 1
                // inputs back, within the history's lead.
                const int *const newest = cycleNewest.data() + cycle;
                const int first = newest[0];
                // The outputs whose newest input lies in this chunk.
                const int batch =
                    int(std::lower_bound(newest, newest + limit, chunk - base + first) - newest);
                filter(bank.data(), length, history.inphaseAt(base + 1 - first),
                    history.quadratureAt(base + 1 - first), cycleTaps.data() + cycle, newest, batch,
                    output + written);
                written += batch;
                base += newest[batch] - first;
                advance(batch);
            }
            base -= chunk;
            history.shift(chunk);
            input = after(input, chunk);
            count -= chunk;
        }
        return written;
    }

    // Whole groups from the one that starts at the next output, while their
    // newest inputs lie in this chunk; returns the outputs written.
    int filterGroups(int chunk, std::complex<float> *output)
    {
        const int count = int(groups.size());
        int next = repeatPosition / groupLanes;
        int written = 0;
        while (base + groups[std::size_t(next)].lastNewest < chunk) {
            const OutputGroup &group = groups[std::size_t(next)];
            const float *const inphase = history.inphaseAt(base + 1);
            const float *const quadrature = history.quadratureAt(base + 1);
            if (group.steps > 0) {
                stepped(
                    groupTaps.at(group.taps), group.steps, inphase, quadrature, output + written);
            } else {
                windows(groupTaps.at(group.taps), groupIndexes.at(group.indexes), length, inphase,
                    quadrature, output + written);
            }
            written += groupLanes;
            base += group.advance;
            if (++next == count)
                next = 0;
        }
        // One division a run of groups, not one a group.
        repeatPosition = next * groupLanes;
        cycle = repeatPosition % interp;
        return written;
    }

    void advance(int outputs)
    {
        cycle = (cycle + outputs) % interp;
        if (groupLanes > 0)
            repeatPosition = (repeatPosition + outputs) % repeatOutputs;
    }

    // Groups of consecutive outputs, one a lane, where this path has group
    // kernels: the schedule repeats every lcm(P, lanes) outputs, and each
    // group of that repeat gets its own table. Decimating ratios slide
    // where the path can; otherwise, where two vectors of outputs span few
    // inputs (interpolation), the wide skewed kernel serves;
    // otherwise groups within the window kernel's reach take it, and the
    // others the skewed kernel, a step per input the group spans. Ratios
    // whose groups span more than a branch again keep the plain kernel.
    void planGroups()
    {
        int lanes = 0;
        const SkewedKernel skewedFound = skewedKernel(simdPath(), &lanes);
        if (!skewedFound)
            return;
        // Decimating ratios: every window starts at least as far on as its
        // lane, which the sliding kernels need, and they beat the others.
        // The wide one shares its alignments between two halves, but spends
        // a multiplication a step on each lane: it serves where its steps
        // an output are no more than the narrow one's, and its tables fit
        // the first-level cache.
        const SlidingKernel slidingFound = slidingKernel(simdPath());
        if (slidingFound && decim >= interp && lanes == SlidingLanes) {
            const SlidingKernel wideFound = wideSlidingKernel(simdPath());
            const auto stepsPerOutput = [this](int outputs) {
                const double lastNewest = (outputs - 1) * double(decim) / interp;
                return slidingSteps(int(std::ceil(lastNewest)), outputs) / double(outputs);
            };
            if (wideFound && stepsPerOutput(WideSlidingLanes) <= stepsPerOutput(SlidingLanes)
                && planGroupsOf(WideSlidingLanes, nullptr, nullptr, wideFound,
                    MaxWideSlidingTableBytes))
                return;
            if (planGroupsOf(SlidingLanes, nullptr, nullptr, slidingFound))
                return;
        }
        const ConsecutiveKernel windowsFound =
            lanes == ConsecutiveLanes && length % ConsecutiveLanes == 0
            ? consecutiveKernel(simdPath())
            : nullptr;
        int wideLanes = 0;
        const SkewedKernel wideFound = wideSkewedKernel(simdPath(), &wideLanes);
        if (wideFound) {
            // Inputs a group spans, on average.
            const auto span = [this](
                                  int outputs) { return (outputs - 1) * double(decim) / interp; };
            const double windowCost = windowsFound && span(lanes) <= ConsecutiveLanes
                ? WindowCostPerTap * length
                : std::numeric_limits<double>::infinity();
            const double skewedCost = SkewedCostPerStep * (length + span(lanes));
            // Where its groups span too much, the narrower ones may not.
            if (WideSkewedCostPerStep * (length + span(wideLanes))
                    < std::min(windowCost, skewedCost)
                && planGroupsOf(wideLanes, wideFound, nullptr))
                return;
        }
        planGroupsOf(lanes, skewedFound, windowsFound);
    }

    // Steps of a sliding kernel for a group of lanes outputs whose last
    // output's newest input lies lastNewest after its first's: the branch,
    // and each input skipped between lanes, rounded up to a whole block of
    // sixteen where the tail would be long.
    int slidingSteps(int lastNewest, int lanes) const
    {
        const int steps = length + lastNewest - (lanes - 1);
        const int tail = steps % SlidingLanes;
        return tail > MaxSlidingTailSteps ? steps - tail + SlidingLanes : steps;
    }

    // The plan for groups of lanes outputs by these kernels; false, and no
    // plan, where a group spans more than the kernels reach or the tables
    // would grow too large.
    bool planGroupsOf(int lanes, SkewedKernel skewedFound, ConsecutiveKernel windowsFound,
        SlidingKernel slidingFound = nullptr, std::size_t maxTableBytes = MaxGroupTableBytes)
    {
        const std::int64_t repeat = std::lcm(std::int64_t(interp), std::int64_t(lanes));
        const auto newestOf = [this](std::int64_t output) { return output * decim / interp; };
        std::vector<OutputGroup> planned(std::size_t(repeat / lanes));
        std::size_t tapFloats = 0;
        std::size_t indexCount = 0;
        for (std::size_t g = 0; g < planned.size(); ++g) {
            OutputGroup &group = planned[g];
            const std::int64_t first = std::int64_t(g) * lanes;
            group.lastNewest = int(newestOf(first + lanes - 1) - newestOf(first));
            group.advance = int(newestOf(first + lanes) - newestOf(first));
            // A sliding kernel's lanes take the lanes' own spread for free.
            const int span = slidingFound ? group.lastNewest - (lanes - 1) : group.lastNewest;
            if (span > MaxSkewedSpanPerTap * length)
                return false;
            // Measured on AVX-512: the window kernel is the faster wherever it
            // reaches, by 10 to 20 % where groups span a few inputs and by
            // half where they span sixteen.
            const bool useWindows = windowsFound && group.lastNewest <= ConsecutiveLanes;
            group.taps = tapFloats;
            if (slidingFound) {
                group.steps = slidingSteps(group.lastNewest, lanes);
                tapFloats += std::size_t(group.steps) * std::size_t(lanes);
            } else if (useWindows) {
                group.indexes = indexCount;
                indexCount += std::size_t(ConsecutiveLanes) * ConsecutiveLanes;
                tapFloats += std::size_t(length) * std::size_t(lanes);
            } else {
                group.steps = length + group.lastNewest;
                tapFloats += std::size_t(group.steps) * std::size_t(lanes);
            }
            if (tapFloats * sizeof(float) > maxTableBytes)
                return false;
        }
        CacheLineTable<float> taps(tapFloats);
        CacheLineTable<int> indexes(indexCount);
        for (std::size_t g = 0; g < planned.size(); ++g) {
            const OutputGroup &group = planned[g];
            const std::int64_t first = std::int64_t(g) * lanes;
            for (int lane = 0; lane < lanes; ++lane) {
                const std::int64_t output = first + lane;
                const int offset = int(newestOf(output) - newestOf(first));
                const float *branch =
                    &bank[std::size_t(output * decim % interp) * std::size_t(length)];
                if (slidingFound) {
                    // Tap k of the branch meets the lane's window at step offset - lane + k.
                    for (int k = 0; k < length; ++k)
                        *taps.at(group.taps
                            + std::size_t((offset - lane + k) * lanes + lane)) = branch[k];
                    continue;
                }
                if (group.steps > 0) {
                    // Tap k of the branch meets the input at offset + k.
                    for (int k = 0; k < length; ++k)
                        *taps.at(group.taps + std::size_t((offset + k) * lanes + lane)) = branch[k];
                    continue;
                }
                for (int k = 0; k < length; ++k)
                    *taps.at(group.taps + std::size_t(k * lanes + lane)) = branch[k];
                for (int s = 0; s < ConsecutiveLanes; ++s)
                    *indexes.at(group.indexes + std::size_t(s * ConsecutiveLanes + lane)) =
                        offset + s;
            }
        }
        groupTaps = std::move(taps);
        groupIndexes = std::move(indexes);
        groups = std::move(planned);
        repeatOutputs = int(repeat);
        groupLanes = lanes;
        stepped = slidingFound ? slidingFound : skewedFound;
        windows = windowsFound;
        return true;
    }

    // Ratios P/1 of a mirrored bank: each input gives all P outputs, one a
    // branch, over the window it ends; nothing is left for the next call.
    template <typename Input> int processFolded(Input input, int count, std::complex<float> *output)
    {
        return eachFoldedChunk(input, count, [&](int chunk, int written) {
            foldedRatio(folded.data(), interp, length / 2, history.inphaseAt(1),
                history.quadratureAt(1), chunk, output + written);
        });
    }

    // Takes the input a chunk at a time into the history, where
    // filterChunk(chunk, written) filters it; returns the outputs.
    template <typename Input, class FilterChunk>
    int eachFoldedChunk(Input input, int count, FilterChunk filterChunk)
    {
        int written = 0;
        while (count > 0) {
            const int chunk = std::min(count, ChunkSamples);
            history.append(input, chunk);
            filterChunk(chunk, written);
            written += chunk * interp;
            history.shift(chunk);
            input = after(input, chunk);
            count -= chunk;
        }
        return written;
    }

    // Whether branch P - 1 - p is branch p reversed, to within float
    // rounding of the design, for every p: a prototype of P whole
    // branches, symmetric. Padding breaks it.
    bool isMirrored() const
    {
        float largest = 0;
        for (const float tap : bank)
            largest = std::max(largest, std::abs(tap));
        for (int p = 0; p < interp; ++p) {
            const float *branch = &bank[std::size_t(p) * std::size_t(length)];
            const float *mirror = &bank[std::size_t(interp - 1 - p) * std::size_t(length)];
            for (int k = 0; k < length; ++k) {
                if (std::abs(branch[k] - mirror[length - 1 - k]) > MirrorTolerance * largest)
                    return false;
            }
        }
        return true;
    }

    const int interp;
    const int decim;
    const int length; // taps per branch after padding
    const int prototypeLength;
    const CacheLineTable<float> bank;
    History history;
    const PolyphaseKernel filter;
    FoldedRatioKernel foldedRatio = nullptr; // for P/1 of a mirrored bank
    FoldedRatioToRtlKernel foldedRatioToRtl = nullptr; // the same, quantising, where faster
    std::vector<float> folded; // its pairs' halved sums and differences
    std::vector<int> cycleTaps; // offset of output j's branch in the bank
    std::vector<int> cycleNewest; // output j's newest input from the cycle's first
    int base = 0; // input index of the next output, relative to the chunk
    int cycle = 0; // its place in the schedule
    // Groups of consecutive outputs, when a group kernel serves this ratio.
    struct OutputGroup {
        std::size_t taps = 0; // its table's first float in groupTaps
        std::size_t indexes = 0; // its window indexes' first in groupIndexes
        int steps = 0; // steps of the stepped kernel; 0: the window kernel
        int advance = 0; // newest input of the next group's first output less its first's
        int lastNewest = 0; // newest input of its last output less its first's
    };
    int groupLanes = 0; // outputs a group; 0 when no group kernel serves
    // The kernel of groups with steps: the sliding kernel where it serves,
    // the skewed one otherwise (the two take the same arguments).
    SkewedKernel stepped = nullptr;
    ConsecutiveKernel windows = nullptr;
    std::vector<OutputGroup> groups;
    CacheLineTable<float> groupTaps;
    CacheLineTable<int> groupIndexes;
    int repeatOutputs = 0; // outputs before the groups repeat
    int repeatPosition = 0; // the next output's place in that repeat
};

// Ratios P/Q too large for a bank of P branches: a bank of 2^bits
// branches, each output interpolated linearly between the two branches
// either side of its exact time. The time steps by Q/P input samples in
// integers, so the rate is exact and nothing drifts.
class ArbitraryPolyphaseEngine final : public Engine {
public:
    // The filter passes to passEdge and stops from stopEdge, fractions of
    // the input rate.
    ArbitraryPolyphaseEngine(
        int interpolation, int decimation, int branchBits, double passEdge, double stopEdge)
        : interp(interpolation)
        , decim(decimation)
        , bits(unsigned(branchBits))
        , branches(1u << bits)
    {
        int tapsPerBranch = 0;
        const std::vector<float> prototype =
            designPrototype(int(branches), passEdge, stopEdge, &tapsPerBranch);
        length = paddedLength(tapsPerBranch);
        prototypeLength = int(prototype.size());
        // One more branch, the first one a sample later, so that every
        // branch has a next one to take the difference to.
        const std::vector<float> laidOut =
            layOutBank(prototype, int(branches), int(branches) + 1, length);
        const std::size_t size = std::size_t(branches) * std::size_t(length);
        bank.assign(laidOut.begin(), laidOut.begin() + std::ptrdiff_t(size));
        differences.resize(size);
        for (std::size_t k = 0; k < size; ++k)
            differences[k] = laidOut[k + std::size_t(length)] - laidOut[k];
        history = std::make_unique<History>(length);
        filter = interpolatingKernel(simdPath());
        reset();
    }

    int maxOutputFor(int inputCount) const override
    {
        return clampToInt((std::int64_t(inputCount) * interp + decim - 1) / decim + 1);
    }

    int process(const std::complex<float> *input, int count, std::complex<float> *output) override
    {
        // Each output lies Q / P inputs after the previous one: in branches
        // of 1 / M input, whole branches plus a remainder in 1 / P branch.
        const std::int64_t step = std::int64_t(decim) << bits;
        const int branchStep = int(step / interp);
        const int remainderStep = int(step % interp);
        const unsigned interpolation = unsigned(interp);
        const unsigned shift = bits;
        const unsigned mask = branches - 1;
        const float remainderScale = 1.0f / float(interp);
        int written = 0;
        while (count > 0) {
            const int chunk = std::min(count, ChunkSamples);
            history->append(input, chunk);
            while (base < chunk) {
                // Locals, so the compiler need not reload them after each
                // store.
                int next = base;
                unsigned at = unsigned(branch);
                unsigned past = unsigned(remainder);
                int batch = 0;
                for (; batch < BatchOutputs && next < chunk; ++batch) {
                    weights[batch] = float(int(past)) * remainderScale;
                    taps[batch] = int(at) * length;
                    data[batch] = next + 1;
                    at += unsigned(branchStep);
                    past += unsigned(remainderStep);
                    if (past >= interpolation) {
                        past -= interpolation;
                        ++at;
                    }
                    // A wide step may cross several inputs.
                    next += int(at >> shift);
                    at &= mask;
                }
                base = next;
                branch = int(at);
                remainder = int(past);
                filter(bank.data(), differences.data(), length, history->inphaseAt(0),
                    history->quadratureAt(0), taps, data, weights, batch, output + written);
                written += batch;
            }
            base -= chunk;
            history->shift(chunk);
            input += chunk;
            count -= chunk;
        }
        return written;
    }

    void reset() override
    {
        history->clear();
        base = 0;
        branch = 0;
        remainder = 0;
    }

    double groupDelay() const override { return (prototypeLength - 1) / (2.0 * branches); }

private:
    const int interp;
    const int decim;
    const unsigned bits;
    const unsigned branches;
    int length = 0;
    int prototypeLength = 0;
    std::vector<float> bank;
    std::vector<float> differences; // from each branch to the next
    std::unique_ptr<History> history;
    InterpolatingKernel filter = nullptr;
    int base = 0; // input index of the next output, relative to the chunk
    int branch = 0; // its time past that input, in 1 / M input
    int remainder = 0; // and in 1 / P of that
    int taps[BatchOutputs] = {};
    int data[BatchOutputs] = {};
    float weights[BatchOutputs] = {};
};

// Stage-one outputs handed to the second stage at a time: they stay in the
// first-level cache.
constexpr int StageSamples = 2048;
// Arbitrary ratios P/Q of at least K = MinTwoStageRatio: K/1 by the
// rational engine (its folded kernel), then K Q -> P by a short bank of
// 2^SecondStageBranchBits branches, each output by the branch nearest its
// time. After the first stage the signal fills only 1 / K of the band, and
// the first stage has stopped its images, so the second only passes that
// and stops its own images from one input less half the band: a wide
// transition, one vector of taps. It reads the first stage's interleaved
// output where that stage wrote it, after the samples the last window
// kept. The time steps by K Q / P in integers, so the rate is exact.
class TwoStageEngine final : public Engine {
public:
    TwoStageEngine(int interpolation, int decimation)
        : interp(interpolation)
        , decim(decimation * FirstRatio)
        , sliceInputs(StageSamples / FirstRatio)
        , first(makeFirst())
        , between(std::size_t(Kept + first->maxOutputFor(sliceInputs)))
        , kernel(shortBankKernel(simdPath()))
    {
        constexpr unsigned branches = 1u << SecondStageBranchBits;
        int tapsPerBranch = 0;
        const std::vector<float> prototype = designPrototype(int(branches),
            PassbandEdge / FirstRatio, 1.0 - StopbandEdge / FirstRatio, &tapsPerBranch);
        secondLength = int(prototype.size());
        // A design longer than the kernel's vector would be cut short.
        designFits = tapsPerBranch <= ShortBankTaps;
        const std::vector<float> laidOut =
            layOutBank(prototype, int(branches), int(branches), ShortBankTaps);
        // Each branch, its taps doubled for I and Q, fills one cache line.
        CacheLineTable<float> doubled(shortBankStart(branches));
        for (unsigned b = 0; b < branches; ++b) {
            for (int k = 0; k < ShortBankFloats; ++k)
                *doubled.at(shortBankStart(b) + std::size_t(k)) =
                    laidOut[b * ShortBankTaps + unsigned(k) / 2];
        }
        bank = std::move(doubled);
        // Each output lies K Q / P inputs after the previous one.
        const std::uint64_t step = std::uint64_t(decim) << ShortBankTimeBits;
        clock = { step / std::uint64_t(interp), std::uint32_t(step % std::uint64_t(interp)),
            std::uint32_t(interp) };
        reset();
    }

    // Whether the second stage's design fits the short bank; if not, the
    // single-stage engine serves the ratio.
    bool fits() const { return designFits; }

    int maxOutputFor(int inputCount) const override
    {
        const std::int64_t middle = std::int64_t(inputCount) * FirstRatio;
        return clampToInt((middle * interp + decim - 1) / decim + 1);
    }

    int process(const std::complex<float> *input, int count, std::complex<float> *output) override
    {
        int written = 0;
        for (int done = 0; done < count; done += sliceInputs) {
            const int made = first->process(
                input + done, std::min(sliceInputs, count - done), between.data() + Kept);
            written += kernel(bank.data(), SecondStageBranchBits, between.data(), Kept + made,
                clock, &time, output + written);
            time.position -= std::uint64_t(made) << ShortBankTimeBits;
            std::copy(between.begin() + made, between.begin() + made + Kept, between.begin());
        }
        return written;
    }

    void reset() override
    {
        first->reset();
        std::fill(between.begin(), between.end(), std::complex<float>());
        // Half a branch ahead, so that the branch the time falls in is the
        // nearest.
        time = { std::uint64_t(1) << (ShortBankTimeBits - SecondStageBranchBits - 1), 0 };
    }

    double groupDelay() const override
    {
        constexpr double branches = 1 << SecondStageBranchBits;
        return first->groupDelay() + (secondLength - 1) / (2.0 * branches) / FirstRatio;
    }

private:
    // K, the first stage's ratio.
    static constexpr int FirstRatio = MinTwoStageRatio;
    // The samples before the newest that a window reads.
    static constexpr int Kept = ShortBankTaps - 1;

    static std::unique_ptr<PolyphaseEngine> makeFirst()
    {
        int tapsPerBranch = 0;
        const std::vector<float> prototype =
            designPrototype(FirstRatio, PassbandEdge, StopbandEdge, &tapsPerBranch);
        return std::make_unique<PolyphaseEngine>(FirstRatio, 1, prototype, tapsPerBranch);
    }

    const int interp; // P
    const int decim; // K Q
    const int sliceInputs;
    const std::unique_ptr<PolyphaseEngine> first;
    std::vector<std::complex<float>> between; // kept samples, then the first stage's output
    const ShortBankKernel kernel;
    CacheLineTable<float> bank;
    int secondLength = 0; // the second prototype's taps
    bool designFits = false;
    ShortBankClock clock {};
    ShortBankTime time {}; // of the next output, its input counted from between's start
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

    // Also bounds our own arbitrary-rate bank, so both kernels take the
    // same ratios.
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

// Outputs the combined entry resamples before quantising them: they stay
// in the first-level cache.
constexpr int QuantiseSliceOutputs = 4096;

struct IqResampler::Private {
    int inputRate = 0;
    int outputRate = 0;
    int interpolation = 0;
    int decimation = 0;
    std::unique_ptr<Engine> engine;
    std::vector<std::complex<float>> slice; // resampled, not yet quantised
    std::vector<std::complex<float>> decoded; // a slice's input, for engines that take it so
    int sliceInputs = 0; // inputs whose outputs fit in slice
    QuantiseKernel quantise = nullptr;

    template <typename Filter>
    int quantiseSlices(int count, unsigned char *bytes, float gain, float *peak,
        std::int64_t *clipped, Filter filter);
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
        int tapsPerBranch = 0;
        std::vector<float> prototype = designPrototype(interpolation,
            passEdgeFor(inputRate, outputRate), stopEdgeFor(inputRate, outputRate), &tapsPerBranch);
        if (kernel == Kernel::Liquid)
            d->engine = std::make_unique<LiquidRationalEngine>(
                interpolation, decimation, std::move(prototype), tapsPerBranch);
        else
            d->engine = std::make_unique<PolyphaseEngine>(
                interpolation, decimation, prototype, tapsPerBranch);
        d->interpolation = interpolation;
        d->decimation = decimation;
    } else if (kernel == Kernel::Liquid) {
        d->engine = std::make_unique<LiquidArbitraryEngine>(inputRate, outputRate);
    } else if (auto twoStage = outputRate / inputRate >= MinTwoStageRatio
                   ? std::make_unique<TwoStageEngine>(interpolation, decimation)
                   : nullptr;
               twoStage && twoStage->fits()) {
        d->engine = std::move(twoStage);
    } else {
        d->engine = std::make_unique<ArbitraryPolyphaseEngine>(interpolation, decimation,
            OwnArbitraryBranchBits, passEdgeFor(inputRate, outputRate),
            stopEdgeFor(inputRate, outputRate));
    }
    d->inputRate = inputRate;
    d->outputRate = outputRate;
    // maxOutputFor() rounds up and may add one; liquid-dsp's rational
    // resampler may also hold up to a block of P outputs.
    d->sliceInputs =
        std::max(1, int(std::int64_t(QuantiseSliceOutputs - 2) * inputRate / outputRate));
    d->slice.resize(std::size_t(QuantiseSliceOutputs) + 2 * std::size_t(d->interpolation));
    d->decoded.resize(std::size_t(d->sliceInputs));
    d->quantise = quantiseKernel(simdPath());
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

// Quantises the outputs of filter(done, count), which resamples count
// inputs from input done into slice, a slice at a time while they are in
// cache; returns the outputs written.
template <typename Filter>
int IqResampler::Private::quantiseSlices(
    int count, unsigned char *bytes, float gain, float *peak, std::int64_t *clipped, Filter filter)
{
    int written = 0;
    for (int done = 0; done < count; done += sliceInputs) {
        const int produced = filter(done, std::min(sliceInputs, count - done));
        quantise(slice.data(), produced, bytes + std::size_t(written) * RtlSampleBytes, gain, peak,
            clipped);
        written += produced;
    }
    return written;
}

int IqResampler::processToRtl(const std::complex<float> *input, int count, unsigned char *bytes,
    float gain, float *peak, std::int64_t *clipped)
{
    if (!d->engine || count <= 0)
        return 0;
    if (d->engine->filtersToRtl())
        return d->engine->processToRtl(input, count, bytes, gain, peak, clipped);
    return d->quantiseSlices(count, bytes, gain, peak, clipped, [this, input](int done, int slice) {
        return d->engine->process(input + done, slice, d->slice.data());
    });
}

int IqResampler::processAnalyzerToRtl(const unsigned char *samples, int count, unsigned char *bytes,
    float gain, float *peak, std::int64_t *clipped)
{
    if (!d->engine || count <= 0)
        return 0;
    if (d->engine->filtersToRtl())
        return d->engine->processAnalyzerToRtl(samples, count, bytes, gain, peak, clipped);
    return d->quantiseSlices(
        count, bytes, gain, peak, clipped, [this, samples](int done, int slice) {
            const unsigned char *input = samples + std::size_t(done) * StreamSampleSize;
            const int produced = d->engine->processAnalyzer(input, slice, d->slice.data());
            if (produced >= 0)
                return produced;
            decodeAnalyzerSamples(input, slice, d->decoded.data());
            return d->engine->process(d->decoded.data(), slice, d->slice.data());
        });
}

void IqResampler::reset()
{
    if (d->engine)
        d->engine->reset();
}
