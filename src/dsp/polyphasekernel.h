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

// Where branch b of a short bank starts, in floats: a spare branch's room
// follows every ShortBankSkew branches, so that branches a power of two
// apart, which some ratios take in turn, do not crowd into a few of the
// cache's sets. A bank of n branches takes shortBankStart(n) floats.
constexpr int ShortBankSkew = 64;
constexpr std::size_t shortBankStart(unsigned branch)
{
    return std::size_t(branch + branch / ShortBankSkew) * ShortBankFloats;
}

// Outputs of a bank of 2^branchBits branches one vector long over
// interleaved samples. Branch b holds its taps newest last, each twice (for
// I and Q), at bank + shortBankStart(b). An output at position reads the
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

// Sixteen consecutive outputs of a rational ratio at once, one a lane:
// output l is the dot product of the length taps at taps + l, taps + 16 + l,
// ... (tap k of every output side by side) with the length samples at
// inphase + offsets[l] (its real part) and quadrature + offsets[l] (its
// imaginary part), where offsets rise from 0 to at most 16. length is a
// multiple of 16; the samples are read up to inphase + length + 15, so
// that much must be readable (what lies past the last window only is not
// used). indexes holds, for each s below 16, offsets[l] + s in lane l.
using ConsecutiveKernel = void (*)(const float *taps, const int *indexes, int length,
    const float *inphase, const float *quadrature, std::complex<float> *output);

// Lanes in a consecutive group.
constexpr int ConsecutiveLanes = 16;

// The kernel of a vector path, or nullptr where the path has none: only
// AVX-512 picks a window for every lane from two vectors in one step.
ConsecutiveKernel consecutiveKernel(SimdPath path);

// Sixteen consecutive outputs of a decimating ratio, one a lane, each
// window starting at least as far on as its lane: output l is the sum, over
// u below steps, of taps[u * 16 + l] times the sample at u + l (inphase for
// its real part, quadrature for its imaginary part). Lane l of tap vector u
// holds tap u - (offset_l - l) of its output's branch, zero outside the
// branch, so a group whose windows lie one apart costs a branch's length,
// and each skipped input one step more. Reads the samples below steps + 16;
// taps start on a cache line.
using SlidingKernel = void (*)(const float *taps, int steps, const float *inphase,
    const float *quadrature, std::complex<float> *output);

constexpr int SlidingLanes = 16;

// The kernel of a vector path, or nullptr where the path has none: only
// AVX-512 shifts a window across sixteen lanes in one step.
SlidingKernel slidingKernel(SimdPath path);
// The same over thirty-two outputs (taps[u * 32 + l] for output l; it
// reads the samples below steps + 32), or nullptr.
SlidingKernel wideSlidingKernel(SimdPath path);
constexpr int WideSlidingLanes = 2 * SlidingLanes;

// Consecutive outputs side by side, one a lane, each summed over the inputs
// the group's windows cover: output l is the sum, over u below steps, of
// taps[u * lanes + l] times the sample at u (inphase for its real part,
// quadrature for its imaginary part). Lane l of tap vector u holds tap u -
// offset_l of its output's branch, zero outside the branch, so windows at
// any offsets cost only the steps their span adds. Reads the samples below
// steps only; taps start on a cache line.
using SkewedKernel = void (*)(const float *taps, int steps, const float *inphase,
    const float *quadrature, std::complex<float> *output);

// The kernel of a vector path and its lanes (16 for AVX-512, 8 for AVX2),
// or nullptr and 0 where the path has none.
SkewedKernel skewedKernel(SimdPath path, int *lanes);
// The same over two vectors of outputs a step (32 lanes on AVX-512, 16 on
// AVX2), or nullptr and 0 where the path has none.
SkewedKernel wideSkewedKernel(SimdPath path, int *lanes);

// Splits count interleaved samples into planar I and Q, as the history the
// kernels above read holds them.
using SplitKernel = void (*)(
    const std::complex<float> *input, int count, float *inphase, float *quadrature);

SplitKernel splitKernel(SimdPath path);

#endif // POLYPHASEKERNEL_H
