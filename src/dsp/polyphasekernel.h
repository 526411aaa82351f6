// The inner loops of the polyphase resampler: many outputs of a bank of
// filter branches over a history of planar I and Q samples. Pure functions,
// one per vector path, so tests and benchmarks can call each directly.

#ifndef POLYPHASEKERNEL_H
#define POLYPHASEKERNEL_H

#include "simdpath.h"

#include <complex>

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

// Integer interpolation by branches: every input gives one output per
// branch, all read over the same window. Output n * branches + p is the
// dot product of branch p with the length samples at inphase + n (its real
// part) and quadrature + n (its imaginary part), for n below count. Tap k
// of branch p lies at columns[k * branches + p], so the taps the branches
// take at one sample lie together. Nothing is read outside those ranges.
using WholeRatioKernel = void (*)(const float *columns, int branches, int length,
    const float *inphase, const float *quadrature, int count, std::complex<float> *output);

WholeRatioKernel wholeRatioKernel(SimdPath path);

// Splits count interleaved samples into planar I and Q, as the history the
// kernels above read holds them.
using SplitKernel = void (*)(
    const std::complex<float> *input, int count, float *inphase, float *quadrature);

SplitKernel splitKernel(SimdPath path);

#endif // POLYPHASEKERNEL_H
