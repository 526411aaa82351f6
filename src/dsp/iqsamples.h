#ifndef IQSAMPLES_H
#define IQSAMPLES_H

#include "streamprotocol.h"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>

// Conversions at the two ends of the resampled output path. The analyzer
// sends I and Q as signed 16-bit little-endian words, four bytes a sample;
// the RTL-TCP client takes unsigned 8-bit I/Q pairs centred on 128.
//
// Samples in between are complex floats scaled so that the analyzer's full
// scale is 1.0 (a 16-bit value v becomes v / 32768).

constexpr int RtlSampleBytes = 2;

// The zero-insertion output: each analyzer sample becomes one converted I/Q
// pair and five zero pairs.
constexpr int ZeroInsertionFactor = 6;
constexpr int RtlBytesPerSample = ZeroInsertionFactor * RtlSampleBytes;
// Output of one write to the client: 341 samples, 4092 bytes.
constexpr int RtlChunkSamples = 341;
constexpr int RtlChunkBytes = RtlChunkSamples * RtlBytesPerSample;

// Sample and byte counts formed in 64 bits, saturated to an int.
inline int clampToInt(std::int64_t value)
{
    return int(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
}

// Converts sampleCount analyzer samples into RtlBytesPerSample bytes each:
// the high bytes of I and Q with the top bit flipped, then ten bytes 0x80.
void convertSamples(const unsigned char *input, int sampleCount, unsigned char *output);

// Decodes count analyzer samples from bytes (count * StreamSampleSize).
void decodeAnalyzerSamples(const unsigned char *bytes, int count, std::complex<float> *samples);
// The same into planar I and Q, as the resampler's filters read them.
void decodeAnalyzerSamples(const unsigned char *bytes, int count, float *inphase, float *quadrature);

// Writes count samples as RTL bytes (count * RtlSampleBytes): v / 256 + 128
// for a 16-bit value v, as the zero-insertion output maps its high byte.
// Rounds half away from zero, so 128 / 256 gives 129 and -128 / 256 gives
// 127, and clamps to 0..255; NaN gives 0.
void quantiseToRtl(const std::complex<float> *samples, int count, unsigned char *bytes);

// What a quantisation met: the largest |I| or |Q| after the gain and before
// clamping (1.0 being full scale), and the components clamped.
struct OutputLevel {
    float peak = 0.0f;
    std::int64_t clipped = 0;
};

// As above, with each sample multiplied by gain first; a gain of 1.0 gives
// the same bytes. A component clips when it exceeds full scale.
OutputLevel quantiseToRtl(
    const std::complex<float> *samples, int count, unsigned char *bytes, float gain);

#endif // IQSAMPLES_H
