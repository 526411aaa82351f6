#ifndef IQSAMPLES_H
#define IQSAMPLES_H

#include <complex>

// Conversions at the two ends of the resampled output path. The analyzer
// sends I and Q as signed 16-bit little-endian words, four bytes a sample;
// the RTL-TCP client takes unsigned 8-bit I/Q pairs centred on 128.
//
// Samples in between are complex floats scaled so that the analyzer's full
// scale is 1.0 (a 16-bit value v becomes v / 32768).

constexpr int AnalyzerSampleBytes = 4;
constexpr int RtlSampleBytes = 2;

// Decodes count analyzer samples from bytes (count * AnalyzerSampleBytes).
void decodeAnalyzerSamples(const unsigned char *bytes, int count, std::complex<float> *samples);

// Writes count samples as RTL bytes (count * RtlSampleBytes): v / 256 + 128
// for a 16-bit value v, as the zero-insertion output maps its high byte.
// Rounds half away from zero, so 128 / 256 gives 129 and -128 / 256 gives
// 127, and clamps to 0..255; NaN gives 0.
void quantiseToRtl(const std::complex<float> *samples, int count, unsigned char *bytes);

#endif // IQSAMPLES_H
