// Vector kernels that quantise resampled samples to RTL bytes with a gain,
// for the resampler's combined entry. They give exactly the bytes of the
// plain conversion in iqsamples.h: v / 256 + 128 for a 16-bit value v after
// the gain, rounded half away from zero, clamped to 0..255, NaN to 0.

#ifndef QUANTISEKERNEL_H
#define QUANTISEKERNEL_H

#include "simdpath.h"

#include <complex>
#include <cstdint>

// Writes count samples times gain as 2 * count bytes. Raises *peak to the
// largest |I| or |Q| after the gain and before clamping (1.0 is full scale),
// and adds to *clipped the components beyond full scale; NaN counts in
// neither.
using QuantiseKernel = void (*)(const std::complex<float> *samples, int count, unsigned char *bytes,
    float gain, float *peak, std::int64_t *clipped);

// The kernel of a vector path; a path this build lacks falls back to a
// slower one.
QuantiseKernel quantiseKernel(SimdPath path);

#endif // QUANTISEKERNEL_H
