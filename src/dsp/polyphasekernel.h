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

// The time of an output of a short bank (below) in its input: the window's
// oldest sample, plus branch / 2^shift of an input and remainder /
// (interpolation 2^shift). Each output lies branchStep branches and
// remainderStep / interpolation of one after the one before, together less
// than one input, so a ratio above one.
struct ShortBankClock {
    unsigned branchStep;
    unsigned remainderStep;
    unsigned interpolation;
    unsigned shift;
};
struct ShortBankTime {
    int input;
    unsigned branch;
    unsigned remainder;
};

// Taps per branch of a short bank, and the floats a branch takes in it.
constexpr int ShortBankTaps = PolyphaseVectorFloats;
constexpr int ShortBankFloats = 2 * ShortBankTaps;

// Outputs between two branches of a bank one vector long, over interleaved
// samples. Branch b holds its taps newest last, each twice (for I and Q),
// at bank + ShortBankFloats * b, and the next branch less it at
// differences + ShortBankFloats * b. From *time on, while the window ends
// within count samples, output n is the sum over k below ShortBankTaps of
// (bank tap k + weight differences tap k) times samples[input + k], the
// weight being remainder / interpolation. Advances *time past the outputs
// written and returns their count. Nothing is read outside those ranges.
using ShortInterpolatingKernel = int (*)(const float *bank, const float *differences,
    const std::complex<float> *samples, int count, const ShortBankClock &clock, ShortBankTime *time,
    std::complex<float> *output);

ShortInterpolatingKernel shortInterpolatingKernel(SimdPath path);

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

// Splits count interleaved samples into planar I and Q, as the history the
// kernels above read holds them.
using SplitKernel = void (*)(
    const std::complex<float> *input, int count, float *inphase, float *quadrature);

SplitKernel splitKernel(SimdPath path);

#endif // POLYPHASEKERNEL_H
