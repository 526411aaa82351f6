#ifndef IQRESAMPLER_H
#define IQRESAMPLER_H

#include <complex>
#include <cstdint>
#include <memory>

// The fastest output rate we resample to, and the fastest input rate we
// accept. Cost grows with the faster of the two rates; see
// bench/bench_resampler.cpp for the figures behind the limit.
constexpr int MaxResampledRate = 10000000;
// Neither rate may exceed the other by more than this factor: the filter
// grows with the ratio, and no client needs more.
constexpr int MaxResampleRatio = 64;
// Ratios out/in that reduce to P/Q with both at most this are resampled
// exactly by a rational polyphase filter; others by an arbitrary-rate one.
constexpr int MaxRationalFactor = 1024;

// Band-limited resampling of complex samples from one integer rate to
// another. The filter passes the central 80 % of the narrower band flat
// (within 0.08 dB, unity gain at DC), stops everything beyond that band's
// edge by 70 dB, and has linear phase. It is an equiripple design with the
// fewest taps, in whole vectors per branch, that reach those levels.
//
// Nothing is allocated by process(); configure() sizes every buffer, and
// process() takes any count of input samples.
class IqResampler {
public:
    enum class Kernel {
        Fastest, // our SIMD polyphase filters, exact for every ratio
        Liquid, // liquid-dsp's own resamplers throughout, for comparison
    };

    IqResampler();
    ~IqResampler();
    IqResampler(const IqResampler &) = delete;
    IqResampler &operator=(const IqResampler &) = delete;

    // Returns false, leaving the resampler unconfigured, when a rate is not
    // positive, exceeds MaxResampledRate, or the ratio exceeds
    // MaxResampleRatio. Starts from silence, as reset() does.
    bool configure(int inputRate, int outputRate, Kernel kernel = Kernel::Fastest);
    // Whether configure() would succeed, without designing the filter.
    static bool canResample(int inputRate, int outputRate);
    bool isConfigured() const;
    int inputRate() const;
    int outputRate() const;
    // The reduced ratio out/in as P/Q, or 0/0 when the arbitrary-rate path runs.
    int interpolation() const;
    int decimation() const;
    // Input samples between a sample going in and its centre coming out.
    double groupDelay() const;

    // An upper bound on what process() writes for inputCount samples.
    int maxOutputFor(int inputCount) const;
    // Resamples count samples into output (room for maxOutputFor(count)),
    // returns how many it wrote. Returns 0 when not configured.
    int process(const std::complex<float> *input, int count, std::complex<float> *output);
    // Resamples as process() does and writes each output sample times gain
    // as RTL bytes (room for RtlSampleBytes * maxOutputFor(count)), as
    // quantiseToRtl does: as it filters, where that is faster (some whole
    // ratios), otherwise in slices while they are in cache. Raises
    // *peak to the largest |I| or |Q| after the gain and before clamping
    // (1.0 is full scale) and adds the components beyond full scale to
    // *clipped. Returns the samples written; 0 when not configured.
    int processToRtl(const std::complex<float> *input, int count, unsigned char *bytes, float gain,
        float *peak, std::int64_t *clipped);
    // As processToRtl(), from count analyzer samples (StreamSampleSize bytes
    // each, as decodeAnalyzerSamples() reads them): the same bytes, with the
    // decoding done where the filter splits its input anyway.
    int processAnalyzerToRtl(const unsigned char *samples, int count, unsigned char *bytes,
        float gain, float *peak, std::int64_t *clipped);
    // Forgets past input; the next output starts from silence.
    void reset();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif // IQRESAMPLER_H
