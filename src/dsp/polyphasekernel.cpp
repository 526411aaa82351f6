#include "polyphasekernel.h"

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

void interpolateScalar(const float *bank, int length, const float *inphase, const float *quadrature,
    const int *taps, const int *data, const float *weights, int count, std::complex<float> *output)
{
    for (int n = 0; n < count; ++n) {
        const std::complex<float> a =
            dotScalar(bank + taps[2 * n], inphase + data[n], quadrature + data[n], length);
        const std::complex<float> b =
            dotScalar(bank + taps[2 * n + 1], inphase + data[n], quadrature + data[n], length);
        output[n] = a + weights[n] * (b - a);
    }
}

#ifdef POLYPHASE_HAS_X86_PATHS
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

// Two outputs, four branches, at a time: each vector of samples feeds two.
void interpolateSse2(const float *bank, int length, const float *inphase, const float *quadrature,
    const int *taps, const int *data, const float *weights, int count, std::complex<float> *output)
{
    int n = 0;
    for (; n + 2 <= count; n += 2) {
        const float *t[4];
        for (int k = 0; k < 4; ++k)
            t[k] = bank + taps[2 * n + k];
        const float *i[2] = { inphase + data[n], inphase + data[n + 1] };
        const float *q[2] = { quadrature + data[n], quadrature + data[n + 1] };
        __m128 sumI[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
        __m128 sumQ[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
        for (int j = 0; j < length; j += 4) {
            for (int m = 0; m < 2; ++m) {
                const __m128 inI = _mm_loadu_ps(i[m] + j);
                const __m128 inQ = _mm_loadu_ps(q[m] + j);
                for (int k = 2 * m; k < 2 * m + 2; ++k) {
                    const __m128 tap = _mm_loadu_ps(t[k] + j);
                    sumI[k] = _mm_add_ps(sumI[k], _mm_mul_ps(tap, inI));
                    sumQ[k] = _mm_add_ps(sumQ[k], _mm_mul_ps(tap, inQ));
                }
            }
        }
        _MM_TRANSPOSE4_PS(sumI[0], sumI[1], sumI[2], sumI[3]);
        _MM_TRANSPOSE4_PS(sumQ[0], sumQ[1], sumQ[2], sumQ[3]);
        float totalI[4];
        float totalQ[4];
        _mm_storeu_ps(
            totalI, _mm_add_ps(_mm_add_ps(sumI[0], sumI[1]), _mm_add_ps(sumI[2], sumI[3])));
        _mm_storeu_ps(
            totalQ, _mm_add_ps(_mm_add_ps(sumQ[0], sumQ[1]), _mm_add_ps(sumQ[2], sumQ[3])));
        for (int m = 0; m < 2; ++m) {
            const std::complex<float> a(totalI[2 * m], totalQ[2 * m]);
            const std::complex<float> b(totalI[2 * m + 1], totalQ[2 * m + 1]);
            output[n + m] = a + weights[n + m] * (b - a);
        }
    }
    interpolateScalar(bank, length, inphase, quadrature, taps + 2 * n, data + n, weights + n,
        count - n, output + n);
}

__attribute__((target("avx2,fma"))) void interpolateAvx2(const float *bank, int length,
    const float *inphase, const float *quadrature, const int *taps, const int *data,
    const float *weights, int count, std::complex<float> *output)
{
    int n = 0;
    for (; n + 2 <= count; n += 2) {
        const float *t0 = bank + taps[2 * n], *t1 = bank + taps[2 * n + 1],
                    *t2 = bank + taps[2 * n + 2], *t3 = bank + taps[2 * n + 3];
        const float *i0 = inphase + data[n], *i1 = inphase + data[n + 1];
        const float *q0 = quadrature + data[n], *q1 = quadrature + data[n + 1];
        __m256 sumI0 = _mm256_setzero_ps(), sumQ0 = _mm256_setzero_ps();
        __m256 sumI1 = _mm256_setzero_ps(), sumQ1 = _mm256_setzero_ps();
        __m256 sumI2 = _mm256_setzero_ps(), sumQ2 = _mm256_setzero_ps();
        __m256 sumI3 = _mm256_setzero_ps(), sumQ3 = _mm256_setzero_ps();
        for (int j = 0; j < length; j += Lanes) {
            const __m256 inI0 = _mm256_loadu_ps(i0 + j), inQ0 = _mm256_loadu_ps(q0 + j);
            const __m256 inI1 = _mm256_loadu_ps(i1 + j), inQ1 = _mm256_loadu_ps(q1 + j);
            __m256 tap = _mm256_loadu_ps(t0 + j);
            sumI0 = _mm256_fmadd_ps(tap, inI0, sumI0);
            sumQ0 = _mm256_fmadd_ps(tap, inQ0, sumQ0);
            tap = _mm256_loadu_ps(t1 + j);
            sumI1 = _mm256_fmadd_ps(tap, inI0, sumI1);
            sumQ1 = _mm256_fmadd_ps(tap, inQ0, sumQ1);
            tap = _mm256_loadu_ps(t2 + j);
            sumI2 = _mm256_fmadd_ps(tap, inI1, sumI2);
            sumQ2 = _mm256_fmadd_ps(tap, inQ1, sumQ2);
            tap = _mm256_loadu_ps(t3 + j);
            sumI3 = _mm256_fmadd_ps(tap, inI1, sumI3);
            sumQ3 = _mm256_fmadd_ps(tap, inQ1, sumQ3);
        }
        // As in filterAvx2: a0 b0 a1 b1 interleaved, then a + w (b - a).
        const __m256 pairs01 =
            _mm256_hadd_ps(_mm256_hadd_ps(sumI0, sumQ0), _mm256_hadd_ps(sumI1, sumQ1));
        const __m256 pairs23 =
            _mm256_hadd_ps(_mm256_hadd_ps(sumI2, sumQ2), _mm256_hadd_ps(sumI3, sumQ3));
        const __m256 total = _mm256_add_ps(_mm256_permute2f128_ps(pairs01, pairs23, 0x20),
            _mm256_permute2f128_ps(pairs01, pairs23, 0x31));
        const __m128 low = _mm256_castps256_ps128(total); // a0 b0
        const __m128 high = _mm256_extractf128_ps(total, 1); // a1 b1
        const __m128 a = _mm_movelh_ps(low, high);
        const __m128 b = _mm_movehl_ps(high, low);
        const __m128 weight = _mm_setr_ps(weights[n], weights[n], weights[n + 1], weights[n + 1]);
        _mm_storeu_ps(reinterpret_cast<float *>(output + n),
            _mm_add_ps(a, _mm_mul_ps(weight, _mm_sub_ps(b, a))));
    }
    interpolateScalar(bank, length, inphase, quadrature, taps + 2 * n, data + n, weights + n,
        count - n, output + n);
}
#endif

} // namespace

PolyphaseKernel polyphaseKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    if (path == SimdPath::Avx2 && bestSimdPath() == SimdPath::Avx2)
        return filterAvx2;
    if (path >= SimdPath::Sse2)
        return filterSse2;
#else
    (void)path;
#endif
    return filterScalar;
}

InterpolatingKernel interpolatingKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    if (path == SimdPath::Avx2 && bestSimdPath() == SimdPath::Avx2)
        return interpolateAvx2;
    if (path >= SimdPath::Sse2)
        return interpolateSse2;
#else
    (void)path;
#endif
    return interpolateScalar;
}
