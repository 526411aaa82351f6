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

// Taps per branch of a short bank, and the floats a branch takes in it.
constexpr int ShortBankTaps = PolyphaseVectorFloats;
constexpr int ShortBankFloats = 2 * ShortBankTaps;
// Times of a short bank's outputs are in 2^-ShortBankTimeBits of an input,
// and a carry in 1 / period of that, so that they step exactly: each
// output lies step and carryStep / period after the one before (in all
// less than one input).
constexpr int ShortBankTimeBits = 32;
struct ShortBankClock {
    std::uint64_t step;
    std::uint32_t carryStep;
    std::uint32_t period;
};
struct ShortBankTime {
    std::uint64_t position;
    std::uint32_t carry;
};

// Outputs of a bank of 2^branchBits branches one vector long over
// interleaved samples. Branch b holds its taps newest last, each twice (for
// I and Q), at bank + ShortBankFloats * b. An output at position reads the
// window from its whole inputs t with the branch its fraction falls in, b:
// while t + ShortBankTaps is at most count, the output is the sum over k
// below ShortBankTaps of branch b's tap k times samples[t + k]. Starts at
// *time, advances it past the outputs written and returns their count.
// Nothing is read outside those ranges.
using ShortBankKernel = int (*)(const float *bank, int branchBits,
    const std::complex<float> *samples, int count, const ShortBankClock &clock, ShortBankTime *time,
    std::complex<float> *output);

ShortBankKernel shortBankKernel(SimdPath path);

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
