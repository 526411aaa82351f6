#include "polyphasekernel.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define POLYPHASE_HAS_X86_PATHS 1
#endif

namespace {

constexpr int Lanes = PolyphaseVectorFloats;

std::complex<float> dotScalar(
    const float *taps, const float *inphase, const float *quadrature, int length)
{
    float sumI[Lanes] = {};
    float sumQ[Lanes] = {};
    for (int j = 0; j < length; j += Lanes) {
        for (int lane = 0; lane < Lanes; ++lane) {
            sumI[lane] += taps[j + lane] * inphase[j + lane];
            sumQ[lane] += taps[j + lane] * quadrature[j + lane];
        }
    }
    return { std::accumulate(sumI, sumI + Lanes, 0.0f), std::accumulate(sumQ, sumQ + Lanes, 0.0f) };
}

void filterScalar(const float *bank, int length, const float *inphase, const float *quadrature,
    const int *taps, const int *data, int count, std::complex<float> *output)
{
    for (int n = 0; n < count; ++n)
        output[n] = dotScalar(bank + taps[n], inphase + data[n], quadrature + data[n], length);
}

void interpolateScalar(const float *bank, const float *differences, int length,
    const float *inphase, const float *quadrature, const int *taps, const int *data,
    const float *weights, int count, std::complex<float> *output)
{
    for (int n = 0; n < count; ++n) {
        const float *branch = bank + taps[n];
        const float *difference = differences + taps[n];
        const float *i = inphase + data[n];
        const float *q = quadrature + data[n];
        float sumI[Lanes] = {};
        float sumQ[Lanes] = {};
        for (int j = 0; j < length; j += Lanes) {
            for (int lane = 0; lane < Lanes; ++lane) {
                const float tap = branch[j + lane] + weights[n] * difference[j + lane];
                sumI[lane] += tap * i[j + lane];
                sumQ[lane] += tap * q[j + lane];
            }
        }
        output[n] = { std::accumulate(sumI, sumI + Lanes, 0.0f),
            std::accumulate(sumQ, sumQ + Lanes, 0.0f) };
    }
}

// The next output's time on a short bank's clock.
inline void advance(const ShortBankClock &clock, ShortBankTime &time)
{
    time.position += clock.step;
    time.carry += clock.carryStep;
    const bool carried = time.carry >= clock.period;
    time.carry -= carried ? clock.period : 0u;
    time.position += carried ? 1u : 0u;
}

int shortBankScalar(const float *bank, int branchBits, const std::complex<float> *samples,
    int count, const ShortBankClock &clock, ShortBankTime *time, std::complex<float> *output)
{
    const unsigned mask = (1u << branchBits) - 1;
    ShortBankTime now = *time;
    int written = 0;
    for (; int(now.position >> ShortBankTimeBits) + ShortBankTaps <= count; ++written) {
        const unsigned branch = unsigned(now.position >> (ShortBankTimeBits - branchBits)) & mask;
        const float *taps = bank + std::size_t(branch) * ShortBankFloats;
        const auto *x =
            reinterpret_cast<const float *>(samples + (now.position >> ShortBankTimeBits));
        float sum[2] = {};
        for (int k = 0; k < ShortBankFloats; ++k)
            sum[k % 2] += taps[k] * x[k];
        output[written] = { sum[0], sum[1] };
        advance(clock, now);
    }
    *time = now;
    return written;
}

void foldedRatioScalar(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, std::complex<float> *output)
{
    const int pairs = (branches + 1) / 2;
    const int last = 2 * half - 1;
    for (int n = 0; n < count; ++n) {
        for (int g = 0; g < pairs; ++g) {
            float evenI = 0;
            float evenQ = 0;
            float oddI = 0;
            float oddQ = 0;
            for (int k = 0; k < half; ++k) {
                const float sum = folded[2 * (k * pairs + g)];
                const float difference = folded[2 * (k * pairs + g) + 1];
                evenI += sum * (inphase[n + k] + inphase[n + last - k]);
                evenQ += sum * (quadrature[n + k] + quadrature[n + last - k]);
                oddI += difference * (inphase[n + k] - inphase[n + last - k]);
                oddQ += difference * (quadrature[n + k] - quadrature[n + last - k]);
            }
            // The middle branch of an odd count pairs with itself.
            if (branches - 1 - g != g)
                output[n * branches + branches - 1 - g] = { evenI - oddI, evenQ - oddQ };
            output[n * branches + g] = { evenI + oddI, evenQ + oddQ };
        }
    }
}

// Pairs are filtered in groups of at most this many: four sums each, and
// the sums and differences of the samples, fill the vector registers.
constexpr int MaxFoldedGroup = 3;

void splitScalar(const std::complex<float> *input, int count, float *inphase, float *quadrature)
{
    for (int n = 0; n < count; ++n) {
        inphase[n] = input[n].real();
        quadrature[n] = input[n].imag();
    }
}

#ifdef POLYPHASE_HAS_X86_PATHS
// Four samples at a time: two loads, one shuffle for each component.
void splitSse2(const std::complex<float> *input, int count, float *inphase, float *quadrature)
{
    const auto *samples = reinterpret_cast<const float *>(input);
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        const __m128 low = _mm_loadu_ps(samples + 2 * n);
        const __m128 high = _mm_loadu_ps(samples + 2 * n + 4);
        _mm_storeu_ps(inphase + n, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(quadrature + n, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    splitScalar(input + n, count - n, inphase + n, quadrature + n);
}

// Four outputs at a time: eight independent sums hide the multiply-add
// latency, and one transposing reduction serves all four.
void filterSse2(const float *bank, int length, const float *inphase, const float *quadrature,
    const int *taps, const int *data, int count, std::complex<float> *output)
{
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        const float *t[4];
        const float *i[4];
        const float *q[4];
        for (int k = 0; k < 4; ++k) {
            t[k] = bank + taps[n + k];
            i[k] = inphase + data[n + k];
            q[k] = quadrature + data[n + k];
        }
        __m128 sumI[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
        __m128 sumQ[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
        for (int j = 0; j < length; j += 4) {
            for (int k = 0; k < 4; ++k) {
                const __m128 tap = _mm_loadu_ps(t[k] + j);
                sumI[k] = _mm_add_ps(sumI[k], _mm_mul_ps(tap, _mm_loadu_ps(i[k] + j)));
                sumQ[k] = _mm_add_ps(sumQ[k], _mm_mul_ps(tap, _mm_loadu_ps(q[k] + j)));
            }
        }
        _MM_TRANSPOSE4_PS(sumI[0], sumI[1], sumI[2], sumI[3]);
        _MM_TRANSPOSE4_PS(sumQ[0], sumQ[1], sumQ[2], sumQ[3]);
        const __m128 totalI =
            _mm_add_ps(_mm_add_ps(sumI[0], sumI[1]), _mm_add_ps(sumI[2], sumI[3]));
        const __m128 totalQ =
            _mm_add_ps(_mm_add_ps(sumQ[0], sumQ[1]), _mm_add_ps(sumQ[2], sumQ[3]));
        auto *out = reinterpret_cast<float *>(output + n);
        _mm_storeu_ps(out, _mm_unpacklo_ps(totalI, totalQ));
        _mm_storeu_ps(out + 4, _mm_unpackhi_ps(totalI, totalQ));
    }
    filterScalar(bank, length, inphase, quadrature, taps + n, data + n, count - n, output + n);
}

__attribute__((target("avx2,fma"))) void filterAvx2(const float *bank, int length,
    const float *inphase, const float *quadrature, const int *taps, const int *data, int count,
    std::complex<float> *output)
{
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        const float *t0 = bank + taps[n], *t1 = bank + taps[n + 1], *t2 = bank + taps[n + 2],
                    *t3 = bank + taps[n + 3];
        const float *i0 = inphase + data[n], *i1 = inphase + data[n + 1],
                    *i2 = inphase + data[n + 2], *i3 = inphase + data[n + 3];
        const float *q0 = quadrature + data[n], *q1 = quadrature + data[n + 1],
                    *q2 = quadrature + data[n + 2], *q3 = quadrature + data[n + 3];
        __m256 sumI0 = _mm256_setzero_ps(), sumQ0 = _mm256_setzero_ps();
        __m256 sumI1 = _mm256_setzero_ps(), sumQ1 = _mm256_setzero_ps();
        __m256 sumI2 = _mm256_setzero_ps(), sumQ2 = _mm256_setzero_ps();
        __m256 sumI3 = _mm256_setzero_ps(), sumQ3 = _mm256_setzero_ps();
        for (int j = 0; j < length; j += Lanes) {
            __m256 tap = _mm256_loadu_ps(t0 + j);
            sumI0 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(i0 + j), sumI0);
            sumQ0 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(q0 + j), sumQ0);
            tap = _mm256_loadu_ps(t1 + j);
            sumI1 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(i1 + j), sumI1);
            sumQ1 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(q1 + j), sumQ1);
            tap = _mm256_loadu_ps(t2 + j);
            sumI2 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(i2 + j), sumI2);
            sumQ2 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(q2 + j), sumQ2);
            tap = _mm256_loadu_ps(t3 + j);
            sumI3 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(i3 + j), sumI3);
            sumQ3 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(q3 + j), sumQ3);
        }
        // Pairwise sums within each 128-bit half leave, for every output,
        // I then Q of the low half and of the high half; adding the halves
        // gives the four outputs interleaved, as they are stored.
        const __m256 pairs01 =
            _mm256_hadd_ps(_mm256_hadd_ps(sumI0, sumQ0), _mm256_hadd_ps(sumI1, sumQ1));
        const __m256 pairs23 =
            _mm256_hadd_ps(_mm256_hadd_ps(sumI2, sumQ2), _mm256_hadd_ps(sumI3, sumQ3));
        const __m256 total = _mm256_add_ps(_mm256_permute2f128_ps(pairs01, pairs23, 0x20),
            _mm256_permute2f128_ps(pairs01, pairs23, 0x31));
        _mm256_storeu_ps(reinterpret_cast<float *>(output + n), total);
    }
    filterScalar(bank, length, inphase, quadrature, taps + n, data + n, count - n, output + n);
}

// Lane j of i and q as the complex sample at + j * stride floats.
__attribute__((target("avx2"))) inline void storeLanesAvx2(
    float *at, std::ptrdiff_t stride, __m256 i, __m256 q)
{
    // The unpacked pairs hold lanes 0, 1, 4, 5 and 2, 3, 6, 7.
    const __m256 low = _mm256_unpacklo_ps(i, q);
    const __m256 high = _mm256_unpackhi_ps(i, q);
    const __m128 low0 = _mm256_castps256_ps128(low);
    const __m128 high0 = _mm256_castps256_ps128(high);
    const __m128 low1 = _mm256_extractf128_ps(low, 1);
    const __m128 high1 = _mm256_extractf128_ps(high, 1);
    _mm_storel_pi(reinterpret_cast<__m64 *>(at), low0);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(at + stride), low0);
    _mm_storel_pi(reinterpret_cast<__m64 *>(at + 2 * stride), high0);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(at + 3 * stride), high0);
    _mm_storel_pi(reinterpret_cast<__m64 *>(at + 4 * stride), low1);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(at + 5 * stride), low1);
    _mm_storel_pi(reinterpret_cast<__m64 *>(at + 6 * stride), high1);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(at + 7 * stride), high1);
}

// Vectors over consecutive inputs: each tap, broadcast, multiplies the
// windows of every input in the vector at once, so no sum is reduced
// across lanes, and the pairs of a group share every load of the samples.
// Lane j of each sum belongs to input j.
template <int Group>
void foldedGroupSse2(const float *folded, int branches, int first, int half, const float *inphase,
    const float *quadrature, std::complex<float> *output)
{
    const int pairs = (branches + 1) / 2;
    const int last = 2 * half - 1;
    __m128 evenI[Group];
    __m128 evenQ[Group];
    __m128 oddI[Group];
    __m128 oddQ[Group];
#pragma GCC unroll 8
    for (int g = 0; g < Group; ++g) {
        evenI[g] = _mm_setzero_ps();
        evenQ[g] = _mm_setzero_ps();
        oddI[g] = _mm_setzero_ps();
        oddQ[g] = _mm_setzero_ps();
    }
    const float *taps = folded + 2 * first;
    for (int k = 0; k < half; ++k, taps += 2 * pairs) {
        const __m128 newerI = _mm_loadu_ps(inphase + last - k);
        const __m128 olderI = _mm_loadu_ps(inphase + k);
        const __m128 newerQ = _mm_loadu_ps(quadrature + last - k);
        const __m128 olderQ = _mm_loadu_ps(quadrature + k);
        const __m128 sumI = _mm_add_ps(olderI, newerI);
        const __m128 differenceI = _mm_sub_ps(olderI, newerI);
        const __m128 sumQ = _mm_add_ps(olderQ, newerQ);
        const __m128 differenceQ = _mm_sub_ps(olderQ, newerQ);
#pragma GCC unroll 8
        for (int g = 0; g < Group; ++g) {
            const __m128 even = _mm_set1_ps(taps[2 * g]);
            const __m128 odd = _mm_set1_ps(taps[2 * g + 1]);
            evenI[g] = _mm_add_ps(evenI[g], _mm_mul_ps(even, sumI));
            evenQ[g] = _mm_add_ps(evenQ[g], _mm_mul_ps(even, sumQ));
            oddI[g] = _mm_add_ps(oddI[g], _mm_mul_ps(odd, differenceI));
            oddQ[g] = _mm_add_ps(oddQ[g], _mm_mul_ps(odd, differenceQ));
        }
    }
    auto *out = reinterpret_cast<float *>(output);
    const std::ptrdiff_t stride = 2 * std::ptrdiff_t(branches);
    const auto store = [stride](float *at, __m128 i, __m128 q) {
        const __m128 low = _mm_unpacklo_ps(i, q);
        const __m128 high = _mm_unpackhi_ps(i, q);
        _mm_storel_pi(reinterpret_cast<__m64 *>(at), low);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(at + stride), low);
        _mm_storel_pi(reinterpret_cast<__m64 *>(at + 2 * stride), high);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(at + 3 * stride), high);
    };
#pragma GCC unroll 8
    for (int g = 0; g < Group; ++g) {
        const int p = first + g;
        const int mirror = branches - 1 - p;
        if (mirror != p)
            store(out + 2 * mirror, _mm_sub_ps(evenI[g], oddI[g]), _mm_sub_ps(evenQ[g], oddQ[g]));
        store(out + 2 * p, _mm_add_ps(evenI[g], oddI[g]), _mm_add_ps(evenQ[g], oddQ[g]));
    }
}

template <int Group>
__attribute__((target("avx2,fma"))) void foldedGroupAvx2(const float *folded, int branches,
    int first, int half, const float *inphase, const float *quadrature, std::complex<float> *output)
{
    const int pairs = (branches + 1) / 2;
    const int last = 2 * half - 1;
    __m256 evenI[Group];
    __m256 evenQ[Group];
    __m256 oddI[Group];
    __m256 oddQ[Group];
#pragma GCC unroll 8
    for (int g = 0; g < Group; ++g) {
        evenI[g] = _mm256_setzero_ps();
        evenQ[g] = _mm256_setzero_ps();
        oddI[g] = _mm256_setzero_ps();
        oddQ[g] = _mm256_setzero_ps();
    }
    const float *taps = folded + 2 * first;
#pragma GCC unroll 2
    for (int k = 0; k < half; ++k, taps += 2 * pairs) {
        const __m256 newerI = _mm256_loadu_ps(inphase + last - k);
        const __m256 olderI = _mm256_loadu_ps(inphase + k);
        const __m256 newerQ = _mm256_loadu_ps(quadrature + last - k);
        const __m256 olderQ = _mm256_loadu_ps(quadrature + k);
        const __m256 sumI = _mm256_add_ps(olderI, newerI);
        const __m256 differenceI = _mm256_sub_ps(olderI, newerI);
        const __m256 sumQ = _mm256_add_ps(olderQ, newerQ);
        const __m256 differenceQ = _mm256_sub_ps(olderQ, newerQ);
#pragma GCC unroll 8
        for (int g = 0; g < Group; ++g) {
            const __m256 even = _mm256_broadcast_ss(taps + 2 * g);
            evenI[g] = _mm256_fmadd_ps(even, sumI, evenI[g]);
            evenQ[g] = _mm256_fmadd_ps(even, sumQ, evenQ[g]);
            const __m256 odd = _mm256_broadcast_ss(taps + 2 * g + 1);
            oddI[g] = _mm256_fmadd_ps(odd, differenceI, oddI[g]);
            oddQ[g] = _mm256_fmadd_ps(odd, differenceQ, oddQ[g]);
        }
    }
    auto *out = reinterpret_cast<float *>(output);
    const std::ptrdiff_t stride = 2 * std::ptrdiff_t(branches);
#pragma GCC unroll 8
    for (int g = 0; g < Group; ++g) {
        const int p = first + g;
        const int mirror = branches - 1 - p;
        if (mirror != p)
            storeLanesAvx2(out + 2 * mirror, stride, _mm256_sub_ps(evenI[g], oddI[g]),
                _mm256_sub_ps(evenQ[g], oddQ[g]));
        storeLanesAvx2(out + 2 * p, stride, _mm256_add_ps(evenI[g], oddI[g]),
            _mm256_add_ps(evenQ[g], oddQ[g]));
    }
}

using FoldedGroup = void (*)(const float *folded, int branches, int first, int half,
    const float *inphase, const float *quadrature, std::complex<float> *output);

template <int Width, template <int> class Groups>
void foldedRatioVector(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, std::complex<float> *output)
{
    static constexpr FoldedGroup byGroup[MaxFoldedGroup + 1] = { nullptr, Groups<1>::run,
        Groups<2>::run, Groups<3>::run };
    const int pairs = (branches + 1) / 2;
    const int groups = (pairs + MaxFoldedGroup - 1) / MaxFoldedGroup;
    const int group = (pairs + groups - 1) / groups;
    const auto inputs = [&](int n) {
        for (int first = 0; first < pairs; first += group) {
            byGroup[std::min(group, pairs - first)](folded, branches, first, half, inphase + n,
                quadrature + n, output + std::ptrdiff_t(n) * branches);
        }
    };
    if (count < Width) {
        foldedRatioScalar(folded, branches, half, inphase, quadrature, count, output);
        return;
    }
    int n = 0;
    for (; n + Width <= count; n += Width)
        inputs(n);
    // The last inputs again, overlapping some done: the same outputs,
    // rewritten, and no read past the last window.
    if (n < count)
        inputs(count - Width);
}

template <int Group> struct FoldedRatioSse2 {
    static constexpr FoldedGroup run = foldedGroupSse2<Group>;
};
template <int Group> struct FoldedRatioAvx2 {
    static constexpr FoldedGroup run = foldedGroupAvx2<Group>;
};

void foldedRatioSse2(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, std::complex<float> *output)
{
    foldedRatioVector<4, FoldedRatioSse2>(
        folded, branches, half, inphase, quadrature, count, output);
}

void foldedRatioAvx2(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, std::complex<float> *output)
{
    foldedRatioVector<8, FoldedRatioAvx2>(
        folded, branches, half, inphase, quadrature, count, output);
}

void interpolateSse2(const float *bank, const float *differences, int length, const float *inphase,
    const float *quadrature, const int *taps, const int *data, const float *weights, int count,
    std::complex<float> *output)
{
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        __m128 sumI[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
        __m128 sumQ[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
        for (int j = 0; j < length; j += 4) {
            for (int k = 0; k < 4; ++k) {
                const __m128 tap = _mm_add_ps(_mm_loadu_ps(bank + taps[n + k] + j),
                    _mm_mul_ps(
                        _mm_set1_ps(weights[n + k]), _mm_loadu_ps(differences + taps[n + k] + j)));
                sumI[k] =
                    _mm_add_ps(sumI[k], _mm_mul_ps(tap, _mm_loadu_ps(inphase + data[n + k] + j)));
                sumQ[k] = _mm_add_ps(
                    sumQ[k], _mm_mul_ps(tap, _mm_loadu_ps(quadrature + data[n + k] + j)));
            }
        }
        _MM_TRANSPOSE4_PS(sumI[0], sumI[1], sumI[2], sumI[3]);
        _MM_TRANSPOSE4_PS(sumQ[0], sumQ[1], sumQ[2], sumQ[3]);
        const __m128 totalI =
            _mm_add_ps(_mm_add_ps(sumI[0], sumI[1]), _mm_add_ps(sumI[2], sumI[3]));
        const __m128 totalQ =
            _mm_add_ps(_mm_add_ps(sumQ[0], sumQ[1]), _mm_add_ps(sumQ[2], sumQ[3]));
        auto *out = reinterpret_cast<float *>(output + n);
        _mm_storeu_ps(out, _mm_unpacklo_ps(totalI, totalQ));
        _mm_storeu_ps(out + 4, _mm_unpackhi_ps(totalI, totalQ));
    }
    interpolateScalar(bank, differences, length, inphase, quadrature, taps + n, data + n,
        weights + n, count - n, output + n);
}

__attribute__((target("avx2,fma"))) void interpolateAvx2(const float *bank,
    const float *differences, int length, const float *inphase, const float *quadrature,
    const int *taps, const int *data, const float *weights, int count, std::complex<float> *output)
{
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        const float *t0 = bank + taps[n], *t1 = bank + taps[n + 1], *t2 = bank + taps[n + 2],
                    *t3 = bank + taps[n + 3];
        const float *d0 = differences + taps[n], *d1 = differences + taps[n + 1],
                    *d2 = differences + taps[n + 2], *d3 = differences + taps[n + 3];
        const __m256 w0 = _mm256_set1_ps(weights[n]), w1 = _mm256_set1_ps(weights[n + 1]),
                     w2 = _mm256_set1_ps(weights[n + 2]), w3 = _mm256_set1_ps(weights[n + 3]);
        const float *i0 = inphase + data[n], *i1 = inphase + data[n + 1],
                    *i2 = inphase + data[n + 2], *i3 = inphase + data[n + 3];
        const float *q0 = quadrature + data[n], *q1 = quadrature + data[n + 1],
                    *q2 = quadrature + data[n + 2], *q3 = quadrature + data[n + 3];
        __m256 sumI0 = _mm256_setzero_ps(), sumQ0 = _mm256_setzero_ps();
        __m256 sumI1 = _mm256_setzero_ps(), sumQ1 = _mm256_setzero_ps();
        __m256 sumI2 = _mm256_setzero_ps(), sumQ2 = _mm256_setzero_ps();
        __m256 sumI3 = _mm256_setzero_ps(), sumQ3 = _mm256_setzero_ps();
        for (int j = 0; j < length; j += Lanes) {
            __m256 tap = _mm256_fmadd_ps(w0, _mm256_loadu_ps(d0 + j), _mm256_loadu_ps(t0 + j));
            sumI0 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(i0 + j), sumI0);
            sumQ0 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(q0 + j), sumQ0);
            tap = _mm256_fmadd_ps(w1, _mm256_loadu_ps(d1 + j), _mm256_loadu_ps(t1 + j));
            sumI1 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(i1 + j), sumI1);
            sumQ1 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(q1 + j), sumQ1);
            tap = _mm256_fmadd_ps(w2, _mm256_loadu_ps(d2 + j), _mm256_loadu_ps(t2 + j));
            sumI2 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(i2 + j), sumI2);
            sumQ2 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(q2 + j), sumQ2);
            tap = _mm256_fmadd_ps(w3, _mm256_loadu_ps(d3 + j), _mm256_loadu_ps(t3 + j));
            sumI3 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(i3 + j), sumI3);
            sumQ3 = _mm256_fmadd_ps(tap, _mm256_loadu_ps(q3 + j), sumQ3);
        }
        // The reduction of filterAvx2.
        const __m256 pairs01 =
            _mm256_hadd_ps(_mm256_hadd_ps(sumI0, sumQ0), _mm256_hadd_ps(sumI1, sumQ1));
        const __m256 pairs23 =
            _mm256_hadd_ps(_mm256_hadd_ps(sumI2, sumQ2), _mm256_hadd_ps(sumI3, sumQ3));
        const __m256 total = _mm256_add_ps(_mm256_permute2f128_ps(pairs01, pairs23, 0x20),
            _mm256_permute2f128_ps(pairs01, pairs23, 0x31));
        _mm256_storeu_ps(reinterpret_cast<float *>(output + n), total);
    }
    interpolateScalar(bank, differences, length, inphase, quadrature, taps + n, data + n,
        weights + n, count - n, output + n);
}

int shortBankSse2(const float *bank, int branchBits, const std::complex<float> *samples, int count,
    const ShortBankClock &clock, ShortBankTime *time, std::complex<float> *output)
{
    ShortBankTime now = *time;
    const auto *x = reinterpret_cast<const float *>(samples);
    const unsigned mask = (1u << branchBits) - 1;
    const int branchShift = ShortBankTimeBits - branchBits;
    // Two partial sums of the output, each a complex pair.
    const auto one = [&]() {
        const unsigned branch = unsigned(now.position >> branchShift) & mask;
        const float *taps = bank + std::size_t(branch) * ShortBankFloats;
        const float *window = x + 2 * (now.position >> ShortBankTimeBits);
        __m128 sum = _mm_mul_ps(_mm_loadu_ps(taps), _mm_loadu_ps(window));
        for (int k = 4; k < ShortBankFloats; k += 4)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(taps + k), _mm_loadu_ps(window + k)));
        advance(clock, now);
        return sum;
    };
    int written = 0;
    // Each output lies less than one input after the one before.
    while (int(now.position >> ShortBankTimeBits) + 1 + ShortBankTaps <= count) {
        const __m128 a = one();
        const __m128 b = one();
        _mm_storeu_ps(reinterpret_cast<float *>(output + written),
            _mm_add_ps(_mm_movelh_ps(a, b), _mm_movehl_ps(b, a)));
        written += 2;
    }
    *time = now;
    return written
        + shortBankScalar(bank, branchBits, samples, count, clock, time, output + written);
}

__attribute__((target("avx2,fma"))) int shortBankAvx2(const float *bank, int branchBits,
    const std::complex<float> *samples, int count, const ShortBankClock &clock, ShortBankTime *time,
    std::complex<float> *output)
{
    ShortBankTime now = *time;
    const auto *x = reinterpret_cast<const float *>(samples);
    const unsigned mask = (1u << branchBits) - 1;
    const int branchShift = ShortBankTimeBits - branchBits;
    // Four partial sums of the output, two complex pairs a lane.
    const auto one = [&]() __attribute__((target("avx2,fma")))
    {
        const unsigned branch = unsigned(now.position >> branchShift) & mask;
        const float *taps = bank + std::size_t(branch) * ShortBankFloats;
        const float *window = x + 2 * (now.position >> ShortBankTimeBits);
        advance(clock, now);
        return _mm256_fmadd_ps(_mm256_loadu_ps(taps + 8), _mm256_loadu_ps(window + 8),
            _mm256_mul_ps(_mm256_loadu_ps(taps), _mm256_loadu_ps(window)));
    };
    int written = 0;
    // Each output lies less than one input after the one before.
    while (int(now.position >> ShortBankTimeBits) + 3 + ShortBankTaps <= count) {
        const __m256 a = one();
        const __m256 b = one();
        const __m256 c = one();
        const __m256 d = one();
        // Lanes: a's halves summed | b's; c's | d's.
        const __m256d ab = _mm256_castps_pd(
            _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31)));
        const __m256d cd = _mm256_castps_pd(
            _mm256_add_ps(_mm256_permute2f128_ps(c, d, 0x20), _mm256_permute2f128_ps(c, d, 0x31)));
        // a, c | b, d, then in order.
        const __m256 sums = _mm256_add_ps(_mm256_castpd_ps(_mm256_unpacklo_pd(ab, cd)),
            _mm256_castpd_ps(_mm256_unpackhi_pd(ab, cd)));
        _mm256_storeu_ps(reinterpret_cast<float *>(output + written),
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sums), 0xd8)));
        written += 4;
    }
    *time = now;
    return written
        + shortBankScalar(bank, branchBits, samples, count, clock, time, output + written);
}
#endif

} // namespace

ShortBankKernel shortBankKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(path, shortBankAvx2, shortBankSse2, shortBankScalar);
#else
    return pickSimdKernel(path, shortBankScalar, shortBankScalar, shortBankScalar);
#endif
}

PolyphaseKernel polyphaseKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(path, filterAvx2, filterSse2, filterScalar);
#else
    return pickSimdKernel(path, filterScalar, filterScalar, filterScalar);
#endif
}

InterpolatingKernel interpolatingKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(path, interpolateAvx2, interpolateSse2, interpolateScalar);
#else
    return pickSimdKernel(path, interpolateScalar, interpolateScalar, interpolateScalar);
#endif
}

FoldedRatioKernel foldedRatioKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(path, foldedRatioAvx2, foldedRatioSse2, foldedRatioScalar);
#else
    return pickSimdKernel(path, foldedRatioScalar, foldedRatioScalar, foldedRatioScalar);
#endif
}

SplitKernel splitKernel(SimdPath path)
{
    // The split has no AVX2 kernel of its own.
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(path, splitSse2, splitSse2, splitScalar);
#else
    return pickSimdKernel(path, splitScalar, splitScalar, splitScalar);
#endif
}
