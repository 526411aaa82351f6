// The inner loops of the polyphase resampler: many outputs of a bank of
// filter branches over a history of planar I and Q samples. Pure functions,
// one per vector path, so tests and benchmarks can call each directly.

#ifndef POLYPHASEKERNEL_H
#define POLYPHASEKERNEL_H

#include "simdpath.h"

#include <complex>
#include <cstdint>

// Branch lengths are padded to a whole number of these floats (one AVX
// vector), with zero taps at the oldest end.
constexpr int PolyphaseVectorFloats = 8;

// Output n is the dot product of the length taps at bank + taps[n] with the
// length samples at inphase + data[n] (its real part) and quadrature +
// data[n] (its imaginary part). length is a multiple of
// PolyphaseVectorFloats; nothing is read outside those ranges.
using PolyphaseKernel = void (*)(const float *bank, int length, const float *inphase,
    const float *quadrature, const int *taps, const int *data, int count,
    std::complex<float> *output);

// The kernel of a vector path; a path this build lacks falls back to a
// slower one.
PolyphaseKernel polyphaseKernel(SimdPath path);

// Outputs between two branches: output n is the dot product, as above, of
// the taps at bank + taps[n] plus weights[n] times the differences at
// differences + taps[n] (the next branch less this one) with the samples at
// data[n]; the taps are blended as they are read.
using InterpolatingKernel = void (*)(const float *bank, const float *differences, int length,
    const float *inphase, const float *quadrature, const int *taps, const int *data,
    const float *weights, int count, std::complex<float> *output);

InterpolatingKernel interpolatingKernel(SimdPath path);

// Integer interpolation by a bank whose branch branches - 1 - p is branch p
// reversed, as a linear-phase prototype gives: each pair of branches
// filters the sums and the differences of the window's samples taken from
// both ends, at half the multiplications. For pair g (branch g, and branch
// branches - 1 - g) and k below half, folded[2 * (k * pairs + g)] is half
// the sum of branch g's taps k and 2 * half - 1 - k, and the next float
// half their difference; pairs is (branches + 1) / 2. Output n * branches
// + p is the dot product of branch p with the 2 * half samples at inphase
// + n (its real part) and quadrature + n (its imaginary part), for n below
// count. Nothing is read outside those ranges.
using FoldedRatioKernel = void (*)(const float *folded, int branches, int half,
    const float *inphase, const float *quadrature, int count, std::complex<float> *output);

FoldedRatioKernel foldedRatioKernel(SimdPath path);

// The same outputs, each times gain written as two RTL bytes as the
// quantiser in quantisekernel.h writes them: output m at bytes + 2 * m.
// Raises *peak to the largest |I| or |Q| after the gain and before
// clamping (1.0 is full scale) and adds to *clipped the components beyond
// full scale, each output counted once; NaN counts in neither.
using FoldedRatioToRtlKernel = void (*)(const float *folded, int branches, int half,
    const float *inphase, const float *quadrature, int count, unsigned char *bytes, float gain,
    float *peak, std::int64_t *clipped);

FoldedRatioToRtlKernel foldedRatioToRtlKernel(SimdPath path);
// That kernel where it beats the float kernel followed by the quantiser
// for this many branches, as measured; null where it does not.
FoldedRatioToRtlKernel fasterFoldedRatioToRtlKernel(SimdPath path, int branches);

// Splits count interleaved samples into planar I and Q, as the history the
// kernels above read holds them.
using SplitKernel = void (*)(
    const std::complex<float> *input, int count, float *inphase, float *quadrature);

SplitKernel splitKernel(SimdPath path);

#endif // POLYPHASEKERNEL_H
