/*
 * Converts interleaved complex float samples to unsigned bytes, applying a gain and tracking the
 * peak and the number of clipped components on the way. There is one kernel per vector path, and
 * quantiseKernel hands out the one to use. Each vector kernel works through whole vectors, writes
 * its peak and clip count back, then passes the leftover samples to the next narrower kernel, down
 * to the scalar one. Peak and count are read and updated in place, so they accumulate along that
 * chain and from call to call.
 */
#include "quantisekernel.h"

#include "quantisestep.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define QUANTISE_HAS_X86_PATHS 1
#endif

namespace {

constexpr float HalfRange = RtlHalfRange;
constexpr float Lowest = RtlLowest;
// One step short of HalfRange: a component at exactly +1.0 after the gain scales to 128 and is
// stored as 255, yet is not counted as clipped, because the count compares with HalfRange.
constexpr float Highest = RtlHighest;
constexpr int Centre = RtlCentre;

// The reference, and the tail of the vector kernels.
void quantiseScalar(const std::complex<float> *samples, int count, unsigned char *bytes, float gain,
    float *peak, std::int64_t *clipped)
{
    const float scale = gain * HalfRange;
    const auto *in = reinterpret_cast<const float *>(samples);
    // The running peak is kept in byte steps inside the loop and divided back at the end. Scaling
    // by 128, a power of two, does not round it in the normal float range.
    float largest = *peak * HalfRange;
    std::int64_t over = 0;
    for (int i = 0; i < 2 * count; ++i)
        bytes[i] = quantiseComponent(in[i], scale, largest, over);
    *peak = largest / HalfRange;
    *clipped += over;
}

#ifdef QUANTISE_HAS_X86_PATHS
// The same steps four components at a time. minps and maxps return their
// second operand when either is NaN, so the operand order makes NaN clamp
// to the lowest value as std::min and std::max do above, and keeps it out
// of the peak.
void quantiseSse2(const std::complex<float> *samples, int count, unsigned char *bytes, float gain,
    float *peak, std::int64_t *clipped)
{
    const auto *in = reinterpret_cast<const float *>(samples);
    const __m128 scale = _mm_set1_ps(gain * HalfRange);
    const __m128 lowest = _mm_set1_ps(Lowest);
    const __m128 highest = _mm_set1_ps(Highest);
    const __m128 full = _mm_set1_ps(HalfRange);
    const __m128 half = _mm_set1_ps(0.5f);
    // Only the sign bit is set: andnot with it gives the magnitude, and with it the sign of a
    // value.
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128i centre = _mm_set1_epi16(Centre);
    __m128 largest = _mm_set1_ps(*peak * HalfRange);
    std::int64_t over = 0;
    int i = 0;
    // Stops before a partial vector, so nothing past 2 * count is read or written.
    for (; i + 4 <= 2 * count; i += 4) {
        const __m128 unclamped = _mm_mul_ps(_mm_loadu_ps(in + i), scale);
        const __m128 magnitude = _mm_andnot_ps(sign, unclamped);
        largest = _mm_max_ps(magnitude, largest);
        over += __builtin_popcount(unsigned(_mm_movemask_ps(_mm_cmpgt_ps(magnitude, full))));
        // Clamping has to come before the conversion to integers, which turns any value out of int
        // range, even a large positive one, into the most negative int.
        const __m128 scaled = _mm_max_ps(_mm_min_ps(highest, unclamped), lowest);
        // The half takes the sign of the value before truncation: -2.5 becomes -3.0 and then byte
        // 125, while 127 becomes 127.5 and truncates back to 127.
        const __m128i rounded =
            _mm_cvttps_epi32(_mm_add_ps(scaled, _mm_or_ps(_mm_and_ps(scaled, sign), half)));
        // After the centre is added the words lie in 0 to 255, so the unsigned pack below changes
        // none of them.
        const __m128i words = _mm_add_epi16(_mm_packs_epi32(rounded, rounded), centre);
        const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(bytes + i, &packed, sizeof packed);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, largest);
    *peak = *std::max_element(lanes, lanes + 4) / HalfRange;
    *clipped += over;
    // The peak must be stored before this call, which starts from it. i is a multiple of 4, so i /
    // 2 is a whole sample and at most one is left: with count 7, i ends at 12 and sample 6
    // remains.
    quantiseScalar(samples + i / 2, count - i / 2, bytes + i, gain, peak, clipped);
}

// The target attribute allows AVX2 instructions in this function alone, so it may run only where
// the processor has them; pickSimdKernel checks that.
__attribute__((target("avx2"))) void quantiseAvx2(const std::complex<float> *samples, int count,
    unsigned char *bytes, float gain, float *peak, std::int64_t *clipped)
{
    const auto *in = reinterpret_cast<const float *>(samples);
    const __m256 scale = _mm256_set1_ps(gain * HalfRange);
    const __m256 lowest = _mm256_set1_ps(Lowest);
    const __m256 highest = _mm256_set1_ps(Highest);
    const __m256 full = _mm256_set1_ps(HalfRange);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m128i centre = _mm_set1_epi16(Centre);
    __m256 largest = _mm256_set1_ps(*peak * HalfRange);
    std::int64_t over = 0;
    int i = 0;
    for (; i + 8 <= 2 * count; i += 8) {
        const __m256 unclamped = _mm256_mul_ps(_mm256_loadu_ps(in + i), scale);
        const __m256 magnitude = _mm256_andnot_ps(sign, unclamped);
        largest = _mm256_max_ps(magnitude, largest);
        over += __builtin_popcount(
            unsigned(_mm256_movemask_ps(_mm256_cmp_ps(magnitude, full, _CMP_GT_OQ))));
        const __m256 scaled = _mm256_max_ps(_mm256_min_ps(highest, unclamped), lowest);
        const __m256i rounded = _mm256_cvttps_epi32(
            _mm256_add_ps(scaled, _mm256_or_ps(_mm256_and_ps(scaled, sign), half)));
        // The halves are packed as two 128-bit vectors because the 256-bit pack works within each
        // half and would leave the components out of order.
        const __m128i words = _mm_add_epi16(
            _mm_packs_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1)),
            centre);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(bytes + i), _mm_packus_epi16(words, words));
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, largest);
    *peak = *std::max_element(lanes, lanes + 8) / HalfRange;
    *clipped += over;
    // At most three samples remain: one SSE2 step takes two and the scalar kernel the last.
    quantiseSse2(samples + i / 2, count - i / 2, bytes + i, gain, peak, clipped);
}

// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which it then warns about once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// Sixteen components a step; the rounded values, within -128 to 127, are
// narrowed to bytes by truncation, and the top bit flipped adds 128.
__attribute__((target("avx512f"))) void quantiseAvx512(const std::complex<float> *samples,
    int count, unsigned char *bytes, float gain, float *peak, std::int64_t *clipped)
{
    const auto *in = reinterpret_cast<const float *>(samples);
    const __m512 scale = _mm512_set1_ps(gain * HalfRange);
    const __m512 lowest = _mm512_set1_ps(Lowest);
    const __m512 highest = _mm512_set1_ps(Highest);
    const __m512 full = _mm512_set1_ps(HalfRange);
    // The sign work is done on integer vectors because the AVX-512 foundation has no bitwise
    // operations on floats.
    const __m512i half = _mm512_castps_si512(_mm512_set1_ps(0.5f));
    const __m512i sign = _mm512_castps_si512(_mm512_set1_ps(-0.0f));
    const __m128i centre = _mm_set1_epi8(char(0x80));
    __m512 largest = _mm512_set1_ps(*peak * HalfRange);
    std::int64_t over = 0;
    int i = 0;
    for (; i + 16 <= 2 * count; i += 16) {
        const __m512 unclamped = _mm512_mul_ps(_mm512_loadu_ps(in + i), scale);
        const __m512 magnitude =
            _mm512_castsi512_ps(_mm512_andnot_si512(sign, _mm512_castps_si512(unclamped)));
        largest = _mm512_max_ps(magnitude, largest);
        over += __builtin_popcount(unsigned(_mm512_cmp_ps_mask(magnitude, full, _CMP_GT_OQ)));
        const __m512 scaled = _mm512_max_ps(_mm512_min_ps(highest, unclamped), lowest);
        const __m512i signedHalf =
            _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(scaled), sign), half);
        const __m512i rounded =
            _mm512_cvttps_epi32(_mm512_add_ps(scaled, _mm512_castsi512_ps(signedHalf)));
        // For example, 3 is 0x03 and becomes 0x83, or 131; -3 is 0xFD and becomes 0x7D, or 125.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + i),
            _mm_xor_si128(_mm512_cvtepi32_epi8(rounded), centre));
    }
    *peak = std::max(*peak, _mm512_reduce_max_ps(largest) / HalfRange);
    *clipped += over;
    // Up to seven samples remain, taken as four, two and one by the narrower kernels. AVX2 is
    // available here, since detectSimdPath reports AVX-512 only along with it.
    quantiseAvx2(samples + i / 2, count - i / 2, bytes + i, gain, peak, clipped);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

} // namespace

QuantiseKernel quantiseKernel(SimdPath path)
{
#ifdef QUANTISE_HAS_X86_PATHS
    return pickSimdKernel(path, quantiseAvx512, quantiseAvx2, quantiseSse2, quantiseScalar);
#else
    // With the scalar kernel in every place, whatever path is asked for gives the same function.
    return pickSimdKernel(path, quantiseScalar, quantiseScalar, quantiseScalar);
#endif
}
