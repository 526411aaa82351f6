#include "polyphasekernel.h"

#include "quantisestep.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <numeric>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
// SSE2 belongs to every x86-64 target, so the SSE2 kernels need no attribute. The wider ones carry
// a target attribute each, which lets this file build without AVX flags but means they may run
// only on a processor that has those instructions.
#define POLYPHASE_HAS_X86_PATHS 1
#endif

namespace {

// The step of the scalar and AVX2 filter loops. The AVX2 loops load eight floats for each step of
// this size, so it has to remain eight, and branch lengths have to be multiples of it: the loops
// test only the start of a block and read it whole, so a length of 12 would read 16 taps and
// samples.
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

// Both offset lists count floats: taps[n] is where output n's branch starts in the bank, data[n]
// where its window starts in the two sample arrays. The outputs are independent, so the vector
// kernels can hand over any tail by advancing taps, data and output together. A count of zero
// writes nothing.
void filterScalar(const float *bank, int length, const float *inphase, const float *quadrature,
    const int *taps, const int *data, int count, std::complex<float> *output)
{
    for (int n = 0; n < count; ++n)
        output[n] = dotScalar(bank + taps[n], inphase + data[n], quadrature + data[n], length);
}

// As filterScalar, but each tap is first moved along a straight line from its bank value by the
// output's weight. The differences share the bank's layout, so one offset finds both.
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
                // For a bank tap of 0.8, a difference of 0.4 and a weight of 0.25 the tap used is
                // 0.9; a weight of 0 gives the bank's own branch.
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
    // Keeps exact time as position plus carry / period, so a step that is not a whole number of
    // position units leaves no accumulated drift. With period 3 and carryStep 2 the carry runs 0,
    // 2, 1, 0 and adds one unit on the second and third step: two extra units in three steps, as 3
    // * 2/3 asks. One subtraction is enough only while carry and carryStep are both below period.
    time.position += clock.step;
    time.carry += clock.carryStep;
    const bool carried = time.carry >= clock.period;
    time.carry -= carried ? clock.period : 0u;
    time.position += carried ? 1u : 0u;
}

// Writes outputs for as long as a full window of ShortBankTaps inputs fits in count, and returns
// how many. The time left behind is that of the first output that did not fit, so a later call can
// go on from it. The output array must hold whatever that loop yields, as no limit is passed in.
int shortBankScalar(const float *bank, int branchBits, const std::complex<float> *samples,
    int count, const ShortBankClock &clock, ShortBankTime *time, std::complex<float> *output)
{
    // The position holds whole inputs above ShortBankTimeBits fraction bits. Shifting leaves the
    // top branchBits of the fraction at the bottom with the whole inputs above them, and the mask
    // removes the latter. With 8 branch bits, a fraction of one half selects branch 128.
    const unsigned mask = (1u << branchBits) - 1;
    ShortBankTime now = *time;
    int written = 0;
    for (; int(now.position >> ShortBankTimeBits) + ShortBankTaps <= count; ++written) {
        const unsigned branch = unsigned(now.position >> (ShortBankTimeBits - branchBits)) & mask;
        const float *taps = bank + shortBankStart(branch);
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

// Every input's outputs, one a branch, each given to put(index, value).
template <class Put>
void foldedScalar(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, Put put)
{
    // Branches g and branches - 1 - g are each other's time reverse, so two outputs share one set
    // of products. For taps a and b at k and last - k the table holds s = (a + b) / 2 and d = (a -
    // b) / 2. With a = 0.5 and b = 0.1 these are 0.3 and 0.2: s + d and s - d give branch g its
    // 0.5 and 0.1, and subtracting the odd sum gives the mirror 0.1 and 0.5.
    const int pairs = (branches + 1) / 2;
    // A window holds 2 * half samples and input n's starts at n, so count inputs read count + last
    // samples of each component.
    const int last = 2 * half - 1;
    for (int n = 0; n < count; ++n) {
        // Widened before multiplying, since the number of outputs can exceed an int when the
        // number of inputs does not.
        const std::ptrdiff_t first = std::ptrdiff_t(n) * branches;
        for (int g = 0; g < pairs; ++g) {
            float evenI = 0;
            float evenQ = 0;
            float oddI = 0;
            float oddQ = 0;
            for (int k = 0; k < half; ++k) {
                // Row k holds one sum and difference for each pair, next to each other, so a row
                // is 2 * pairs floats long. The vector kernels walk the same table.
                const float sum = folded[2 * (k * pairs + g)];
                const float difference = folded[2 * (k * pairs + g) + 1];
                evenI += sum * (inphase[n + k] + inphase[n + last - k]);
                evenQ += sum * (quadrature[n + k] + quadrature[n + last - k]);
                oddI += difference * (inphase[n + k] - inphase[n + last - k]);
                oddQ += difference * (quadrature[n + k] - quadrature[n + last - k]);
            }
            // The middle branch of an odd count pairs with itself.
            if (branches - 1 - g != g)
                put(first + branches - 1 - g, std::complex<float>(evenI - oddI, evenQ - oddQ));
            // For the middle branch this is the sole call, which matters to the RTL version: a
            // second one would count the same clipped component twice.
            put(first + g, std::complex<float>(evenI + oddI, evenQ + oddQ));
        }
    }
}

// Outputs run input by input, and branch by branch within an input. The vector kernels call this
// when there are fewer inputs than one vector holds.
void foldedRatioScalar(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, std::complex<float> *output)
{
    foldedScalar(folded, branches, half, inphase, quadrature, count,
        [output](std::ptrdiff_t index, std::complex<float> value) { output[index] = value; });
}

// The same filter, with each output going straight to two bytes instead of through a float buffer.
// The peak and clipped count continue from what the caller passes in, so one level can cover
// several calls; both have to be initialised before the first.
void foldedRatioToRtlScalar(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, unsigned char *bytes, float gain, float *peak,
    std::int64_t *clipped)
{
    // Gain and conversion to RTL steps are one multiplication. The running peak is held in the
    // same steps during the loop, which is why it is scaled here and divided back at the end.
    const float scale = gain * RtlHalfRange;
    float largest = *peak * RtlHalfRange;
    std::int64_t over = 0;
    foldedScalar(folded, branches, half, inphase, quadrature, count,
        [&](std::ptrdiff_t index, std::complex<float> value) {
            bytes[2 * index] = quantiseComponent(value.real(), scale, largest, over);
            bytes[2 * index + 1] = quantiseComponent(value.imag(), scale, largest, over);
        });
    *peak = largest / RtlHalfRange;
    *clipped += over;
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
        // low is I0 Q0 I1 Q1 and high is I2 Q2 I3 Q3. Taking elements 0 and 2 of each gives I0 to
        // I3, elements 1 and 3 give Q0 to Q3.
        const __m128 low = _mm_loadu_ps(samples + 2 * n);
        const __m128 high = _mm_loadu_ps(samples + 2 * n + 4);
        _mm_storeu_ps(inphase + n, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(quadrature + n, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // Zero to three samples remain, and going through them singly keeps the vector loop from
    // reading or writing beyond count.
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
        // Each output has its own branch and window, anywhere in the arrays, so the four are
        // addressed separately and all later loads are unaligned ones.
        for (int k = 0; k < 4; ++k) {
            t[k] = bank + taps[n + k];
            i[k] = inphase + data[n + k];
            q[k] = quadrature + data[n + k];
        }
        __m128 sumI[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
        __m128 sumQ[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
        // A step of four is enough here, because a length that is a multiple of Lanes is one of
        // four too.
        for (int j = 0; j < length; j += 4) {
            for (int k = 0; k < 4; ++k) {
                const __m128 tap = _mm_loadu_ps(t[k] + j);
                sumI[k] = _mm_add_ps(sumI[k], _mm_mul_ps(tap, _mm_loadu_ps(i[k] + j)));
                sumQ[k] = _mm_add_ps(sumQ[k], _mm_mul_ps(tap, _mm_loadu_ps(q[k] + j)));
            }
        }
        // Before the transpose row k holds four partial sums of output k; after it, row r holds
        // partial sum r of all four outputs. Adding the rows then gives one total a lane.
        _MM_TRANSPOSE4_PS(sumI[0], sumI[1], sumI[2], sumI[3]);
        _MM_TRANSPOSE4_PS(sumQ[0], sumQ[1], sumQ[2], sumQ[3]);
        const __m128 totalI =
            _mm_add_ps(_mm_add_ps(sumI[0], sumI[1]), _mm_add_ps(sumI[2], sumI[3]));
        const __m128 totalQ =
            _mm_add_ps(_mm_add_ps(sumQ[0], sumQ[1]), _mm_add_ps(sumQ[2], sumQ[3]));
        auto *out = reinterpret_cast<float *>(output + n);
        // The totals are I0 to I3 and Q0 to Q3. Unpacking the low parts gives I0 Q0 I1 Q1, the
        // high parts I2 Q2 I3 Q3, the memory order of std::complex<float>.
        _mm_storeu_ps(out, _mm_unpacklo_ps(totalI, totalQ));
        _mm_storeu_ps(out + 4, _mm_unpackhi_ps(totalI, totalQ));
    }
    filterScalar(bank, length, inphase, quadrature, taps + n, data + n, count - n, output + n);
}

// filterSse2's batch of four outputs with eight taps a step and fused multiply-adds. The eight
// running sums keep separate registers, so successive additions to one sum are eight operations
// apart.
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
        // In one 128-bit half the inner additions give I2 I2' Q2 Q2' and I3 I3' Q3 Q3', two
        // partial sums each, and the outer one reduces them to I2 Q2 I3 Q3.
        const __m256 pairs23 =
            _mm256_hadd_ps(_mm256_hadd_ps(sumI2, sumQ2), _mm256_hadd_ps(sumI3, sumQ3));
        // Selector 0x20 joins the low halves of both vectors and 0x31 the high halves. Both
        // results have the outputs in the order 0, 1, 2, 3, so one addition completes the sums and
        // no further shuffle is needed.
        const __m256 total = _mm256_add_ps(_mm256_permute2f128_ps(pairs01, pairs23, 0x20),
            _mm256_permute2f128_ps(pairs01, pairs23, 0x31));
        _mm256_storeu_ps(reinterpret_cast<float *>(output + n), total);
    }
    // Up to three outputs are left. They are rounded as the scalar kernel does it, so an output's
    // last bits can depend on where in a batch it falls.
    filterScalar(bank, length, inphase, quadrature, taps + n, data + n, count - n, output + n);
}

// Eight outputs' I and Q, interleaved into output.
__attribute__((target("avx2"))) inline void storeInterleavedAvx2(
    __m256 i, __m256 q, std::complex<float> *output)
{
    // Interleaved within each half: outputs 0, 1, 4, 5 and 2, 3, 6, 7.
    const __m256 low = _mm256_unpacklo_ps(i, q);
    const __m256 high = _mm256_unpackhi_ps(i, q);
    auto *out = reinterpret_cast<float *>(output);
    // The low halves of the two vectors hold outputs 0, 1 and 2, 3, the high halves 4, 5 and 6, 7,
    // so joining like halves restores the order.
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

// Eight outputs a lane each: every input is broadcast once and multiplies
// the taps of all eight.
__attribute__((target("avx2,fma"))) void skewedAvx2(const float *taps, int steps,
    const float *inphase, const float *quadrature, std::complex<float> *output)
{
    // Row u of the table holds, for each of the eight outputs, its tap for input u. All eight run
    // over the same inputs, so an output whose window does not reach an input needs a zero there.
    // The rows are read with aligned loads, which fault unless taps lies on a 32-byte boundary.
    constexpr int Width = 8;
    // Four sums per component, a step each in turn: enough independent
    // chains to hide the multiply-add's latency.
    constexpr int Chains = 4;
    __m256 sumI[Chains];
    __m256 sumQ[Chains];
#pragma GCC unroll 4
    for (int c = 0; c < Chains; ++c) {
        sumI[c] = _mm256_setzero_ps();
        sumQ[c] = _mm256_setzero_ps();
    }
    int u = 0;
    for (; u + Chains <= steps; u += Chains) {
#pragma GCC unroll 4
        for (int c = 0; c < Chains; ++c) {
            const __m256 tap = _mm256_load_ps(taps + (u + c) * Width);
            sumI[c] = _mm256_fmadd_ps(tap, _mm256_broadcast_ss(inphase + u + c), sumI[c]);
            sumQ[c] = _mm256_fmadd_ps(tap, _mm256_broadcast_ss(quadrature + u + c), sumQ[c]);
        }
    }
    // One to three steps can remain, and they all go to the first chain. With 10 steps the loop
    // above takes two rounds of four, and this one takes steps 8 and 9.
    for (; u < steps; ++u) {
        const __m256 tap = _mm256_load_ps(taps + u * Width);
        sumI[0] = _mm256_fmadd_ps(tap, _mm256_broadcast_ss(inphase + u), sumI[0]);
        sumQ[0] = _mm256_fmadd_ps(tap, _mm256_broadcast_ss(quadrature + u), sumQ[0]);
    }
    // All four chains are added even when steps is below four; the unused ones are still zero.
    const __m256 totalI =
        _mm256_add_ps(_mm256_add_ps(sumI[0], sumI[1]), _mm256_add_ps(sumI[2], sumI[3]));
    const __m256 totalQ =
        _mm256_add_ps(_mm256_add_ps(sumQ[0], sumQ[1]), _mm256_add_ps(sumQ[2], sumQ[3]));
    storeInterleavedAvx2(totalI, totalQ, output);
}

// skewedAvx2 over sixteen lanes, two vectors a step: each input's
// broadcasts serve twice the outputs, which halves their loads.
__attribute__((target("avx2,fma"))) void wideSkewedAvx2(const float *taps, int steps,
    const float *inphase, const float *quadrature, std::complex<float> *output)
{
    // A row is sixteen taps here, outputs 0 to 7 and then 8 to 15, so a table laid out for
    // skewedAvx2 does not fit this kernel. The 32-byte alignment it needs is the same.
    constexpr int Width = 16;
    constexpr int Half = 8;
    // Two sums per component and half, a step each in turn.
    __m256 sumI[2][2];
    // Two chains by two halves by two components make eight sums, as many as skewedAvx2 keeps with
    // four chains. More would press on the sixteen vector registers, which also hold the
    // broadcasts and the tap.
    __m256 sumQ[2][2];
#pragma GCC unroll 2
    for (int c = 0; c < 2; ++c) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            sumI[c][h] = _mm256_setzero_ps();
            sumQ[c][h] = _mm256_setzero_ps();
        }
    }
    int u = 0;
    for (; u + 2 <= steps; u += 2) {
#pragma GCC unroll 2
        for (int c = 0; c < 2; ++c) {
            const __m256 i = _mm256_broadcast_ss(inphase + u + c);
            const __m256 q = _mm256_broadcast_ss(quadrature + u + c);
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m256 tap = _mm256_load_ps(taps + (u + c) * Width + h * Half);
                sumI[c][h] = _mm256_fmadd_ps(tap, i, sumI[c][h]);
                sumQ[c][h] = _mm256_fmadd_ps(tap, q, sumQ[c][h]);
            }
        }
    }
    // With two steps a round at most one is left over, and it joins the first chain.
    if (u < steps) {
        const __m256 i = _mm256_broadcast_ss(inphase + u);
        const __m256 q = _mm256_broadcast_ss(quadrature + u);
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m256 tap = _mm256_load_ps(taps + u * Width + h * Half);
            sumI[0][h] = _mm256_fmadd_ps(tap, i, sumI[0][h]);
            sumQ[0][h] = _mm256_fmadd_ps(tap, q, sumQ[0][h]);
        }
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        storeInterleavedAvx2(_mm256_add_ps(sumI[0][h], sumI[1][h]),
            _mm256_add_ps(sumQ[0][h], sumQ[1][h]), output + h * Half);
    }
}

// Lane j of i and q as the complex sample at + j * stride floats.
__attribute__((target("avx2"))) inline void storeLanesAvx2(
    float *at, std::ptrdiff_t stride, __m256 i, __m256 q)
{
    // The unpacked pairs hold lanes 0, 1, 4, 5 and 2, 3, 6, 7.
    const __m256 low = _mm256_unpacklo_ps(i, q);
    const __m256 high = _mm256_unpackhi_ps(i, q);
    // From here each 128-bit part holds two finished samples, in lane order low0, high0, low1,
    // high1.
    const __m128 low0 = _mm256_castps256_ps128(low);
    const __m128 high0 = _mm256_castps256_ps128(high);
    const __m128 low1 = _mm256_extractf128_ps(low, 1);
    const __m128 high1 = _mm256_extractf128_ps(high, 1);
    // Each store writes exactly one sample of eight bytes. The gaps between them belong to the
    // other branches, which may have been stored already, so a wider store would overwrite their
    // outputs.
    _mm_storel_pi(reinterpret_cast<__m64 *>(at), low0);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(at + stride), low0);
    _mm_storel_pi(reinterpret_cast<__m64 *>(at + 2 * stride), high0);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(at + 3 * stride), high0);
    _mm_storel_pi(reinterpret_cast<__m64 *>(at + 4 * stride), low1);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(at + 5 * stride), low1);
    _mm_storel_pi(reinterpret_cast<__m64 *>(at + 6 * stride), high1);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(at + 7 * stride), high1);
}

// Where the outputs of a vector of inputs go: complex floats, or RTL bytes
// after the gain along with the level of what was quantised. from() gives
// the place of input n's first output; lanes below counted hold inputs an
// overlapping vector did before, rewritten alike but not counted again.
struct FloatOutputs {
    // Each input yields one output for every branch, stored together, so this array needs count *
    // branches elements.
    std::complex<float> *output;

    // The unnamed argument is the number of lanes done before. It has no use here, since writing
    // the same float twice changes nothing.
    FloatOutputs from(std::ptrdiff_t n, int branches, int) const
    {
        return { output + n * branches };
    }
};

struct RtlOutputs {
    unsigned char *bytes;
    float scale; // the gain times RtlHalfRange
    float *largest; // a vector: the largest magnitude per lane, in RTL steps
    std::int32_t *over; // a vector: components beyond full scale per lane
    // The first lane whose clipped components count. It is 0 for a full step and above 0 only for
    // the overlapping vector at the end.
    int counted;

    RtlOutputs from(std::ptrdiff_t n, int branches, int countedFrom) const
    {
        // An output takes two bytes, so with six branches input 10 starts at byte 120. The level
        // pointers are passed on unchanged, and every group of every vector adds to the same
        // per-lane totals.
        return { bytes + 2 * n * branches, scale, largest, over, countedFrom };
    }
};

// Stores lane j of a branch's I and Q as that branch's output of input j;
// finish() ends a group's stores.
class FloatLanesSse2 {
public:
    using Outputs = FloatOutputs;

    // Lane j is input j, whose outputs lie a whole set of branches further on than those of input
    // j - 1. With six branches that is six samples, or 12 floats.
    FloatLanesSse2(const Outputs &outputs, int branches)
        : out(reinterpret_cast<float *>(outputs.output))
        , stride(2 * std::ptrdiff_t(branches))
    {
    }

    void store(int branch, __m128 i, __m128 q) const
    {
        float *at = out + 2 * branch;
        const __m128 low = _mm_unpacklo_ps(i, q);
        const __m128 high = _mm_unpackhi_ps(i, q);
        _mm_storel_pi(reinterpret_cast<__m64 *>(at), low);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(at + stride), low);
        _mm_storel_pi(reinterpret_cast<__m64 *>(at + 2 * stride), high);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(at + 3 * stride), high);
    }

    void finish() const { }

private:
    float *const out;
    const std::ptrdiff_t stride;
};

// Two bytes, I then Q, from the low and high byte of a word.
inline void storeRtlSample(unsigned char *at, int word)
{
    // x86 is little-endian, so the low byte, I, lands first. The copy through memcpy lets the
    // sample lie at any address and leaves no aliasing question.
    const auto sample = static_cast<std::uint16_t>(word);
    std::memcpy(at, &sample, sizeof sample);
}

// The quantiser's steps on vectors, each output written as its two bytes.
// minps returns its second operand when either is NaN, so NaN passes the
// upper clamp and converts, as everything below the range does, to the
// lowest integer; the saturating packs then clamp to the lowest byte,
// which is where the plain quantiser's lower clamp puts NaN. maxps keeps
// NaN out of the largest magnitude the same way.
class RtlLanesSse2 {
public:
    using Outputs = RtlOutputs;

    // The largest magnitudes are loaded so that they go on from earlier groups. The clipped counts
    // start at zero instead, because finish() masks them before it adds them to the total.
    RtlLanesSse2(const Outputs &outputs, int branches)
        : target(outputs)
        , stride(2 * std::ptrdiff_t(branches))
        , scale(_mm_set1_ps(outputs.scale))
        , largest(_mm_loadu_ps(outputs.largest))
        , over(_mm_setzero_si128())
    {
    }

    void store(int branch, __m128 i, __m128 q)
    {
        // I of the four lanes, then Q, as words, then as bytes twice over.
        const __m128i words = _mm_packs_epi32(quantise(i), quantise(q));
        // The saturating packs take anything outside a byte's range to -128 or 127. With the
        // centre at 128 the xor flips the top bit, which is the same as adding 128: -128 becomes
        // 0, 0 becomes 128 and 127 becomes 255.
        const __m128i bytes =
            _mm_xor_si128(_mm_packs_epi16(words, words), _mm_set1_epi8(char(RtlCentre)));
        // The bytes are I0 to I3, then Q0 to Q3. Shifting by four brings Q to the bottom, and the
        // interleave makes words of I0 Q0, I1 Q1 and so on, each a complete sample.
        const __m128i samples = _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 4));
        unsigned char *at = target.bytes + 2 * branch;
        storeRtlSample(at, _mm_extract_epi16(samples, 0));
        storeRtlSample(at + stride, _mm_extract_epi16(samples, 1));
        storeRtlSample(at + 2 * stride, _mm_extract_epi16(samples, 2));
        storeRtlSample(at + 3 * stride, _mm_extract_epi16(samples, 3));
    }

    void finish() const
    {
        // Lanes that repeat earlier inputs may stay in the maximum, since taking the same value
        // again leaves it as it was. A count has no such property, hence the mask below.
        _mm_storeu_ps(target.largest, largest);
        // True in the lanes from counted upwards. With counted 3, lane numbers 0 to 3 are compared
        // with 2 and just lane 3 passes; with 0 all four do.
        const __m128i counted =
            _mm_cmpgt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(target.counted - 1));
        auto *total = reinterpret_cast<__m128i *>(target.over);
        _mm_storeu_si128(
            total, _mm_add_epi32(_mm_loadu_si128(total), _mm_and_si128(over, counted)));
    }

private:
    // Rounded but not yet clamped below, nor centred.
    __m128i quantise(__m128 values)
    {
        const __m128 sign = _mm_set1_ps(-0.0f);
        const __m128 unclamped = _mm_mul_ps(values, scale);
        const __m128 magnitude = _mm_andnot_ps(sign, unclamped);
        // The order of operands matters: with the running maximum second, a NaN magnitude returns
        // that maximum instead of replacing it for good.
        largest = _mm_max_ps(magnitude, largest);
        // A true comparison is all ones, the integer -1, so subtracting it adds one. NaN compares
        // false and is not counted as clipped, and a magnitude of exactly RtlHalfRange is not
        // either.
        over = _mm_sub_epi32(
            over, _mm_castps_si128(_mm_cmpgt_ps(magnitude, _mm_set1_ps(RtlHalfRange))));
        // The upper clamp has to come before the conversion. Too large a float converts to the
        // lowest integer whatever its sign, so a strong positive sample would otherwise end up as
        // the lowest byte.
        const __m128 clamped = _mm_min_ps(_mm_set1_ps(RtlHighest), unclamped);
        // Adds a half that carries the value's own sign and then truncates, which rounds halves
        // away from zero: 2.5 becomes 3.0 and gives 3, -2.5 becomes -3.0 and gives -3. The result
        // does not depend on the processor's rounding mode for conversions.
        return _mm_cvttps_epi32(
            _mm_add_ps(clamped, _mm_or_ps(_mm_and_ps(clamped, sign), _mm_set1_ps(0.5f))));
    }

    const RtlOutputs target;
    const std::ptrdiff_t stride;
    const __m128 scale;
    __m128 largest;
    __m128i over;
};

class FloatLanesAvx2 {
public:
    using Outputs = FloatOutputs;

    FloatLanesAvx2(const Outputs &outputs, int branches)
        : out(reinterpret_cast<float *>(outputs.output))
        , stride(2 * std::ptrdiff_t(branches))
    {
    }

    __attribute__((target("avx2"))) void store(int branch, __m256 i, __m256 q) const
    {
        storeLanesAvx2(out + 2 * branch, stride, i, q);
    }

    void finish() const { }

private:
    float *const out;
    const std::ptrdiff_t stride;
};

// The steps of RtlLanesSse2 on eight lanes.
class RtlLanesAvx2 {
public:
    using Outputs = RtlOutputs;

    // The initialisers already use 256-bit intrinsics, so the constructor needs the target
    // attribute as much as the methods do.
    __attribute__((target("avx2"))) RtlLanesAvx2(const Outputs &outputs, int branches)
        : target(outputs)
        , stride(2 * std::ptrdiff_t(branches))
        , scale(_mm256_set1_ps(outputs.scale))
        , largest(_mm256_loadu_ps(outputs.largest))
        , over(_mm256_setzero_si256())
    {
    }

    __attribute__((target("avx2"))) void store(int branch, __m256 i, __m256 q)
    {
        // After this, word j of the low half is the sample of lane j and word j of the high half
        // that of lane 4 + j. The two halves are taken apart because words are extracted from
        // 128-bit registers.
        const __m256i samples = samplesOf(i, q);
        const __m128i low = _mm256_castsi256_si128(samples);
        const __m128i high = _mm256_extracti128_si256(samples, 1);
        unsigned char *at = target.bytes + 2 * branch;
        storeRtlSample(at, _mm_extract_epi16(low, 0));
        storeRtlSample(at + stride, _mm_extract_epi16(low, 1));
        storeRtlSample(at + 2 * stride, _mm_extract_epi16(low, 2));
        storeRtlSample(at + 3 * stride, _mm_extract_epi16(low, 3));
        storeRtlSample(at + 4 * stride, _mm_extract_epi16(high, 0));
        storeRtlSample(at + 5 * stride, _mm_extract_epi16(high, 1));
        storeRtlSample(at + 6 * stride, _mm_extract_epi16(high, 2));
        storeRtlSample(at + 7 * stride, _mm_extract_epi16(high, 3));
    }

    __attribute__((target("avx2"))) void finish() const
    {
        _mm256_storeu_ps(target.largest, largest);
        // The lane mask of RtlLanesSse2 for eight lanes: it leaves out the inputs that an
        // overlapping last vector did before.
        const __m256i counted = _mm256_cmpgt_epi32(
            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(target.counted - 1));
        auto *total = reinterpret_cast<__m256i *>(target.over);
        _mm256_storeu_si256(
            total, _mm256_add_epi32(_mm256_loadu_si256(total), _mm256_and_si256(over, counted)));
    }

protected:
    // The samples of eight lanes as words, those of lanes 0 to 3 in the
    // low four words of the low half, those of lanes 4 to 7 in the high.
    __attribute__((target("avx2"))) __m256i samplesOf(__m256 i, __m256 q)
    {
        // Each half: I of its four lanes, then Q, as words, then as bytes
        // twice over, then as the byte pairs of its four samples.
        const __m256i words = _mm256_packs_epi32(quantise(i), quantise(q));
        // The 256-bit packs work within each half, so lanes 0 to 3 stay in the low one and lanes 4
        // to 7 in the high one through both steps. Packing against itself merely fills the upper
        // eight bytes of each half, which are not used as samples.
        const __m256i bytes =
            _mm256_xor_si256(_mm256_packs_epi16(words, words), _mm256_set1_epi8(char(RtlCentre)));
        return _mm256_shuffle_epi8(bytes,
            _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6,
                3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
    }

    __attribute__((target("avx2"))) __m256i quantise(__m256 values)
    {
        const __m256 sign = _mm256_set1_ps(-0.0f);
        const __m256 unclamped = _mm256_mul_ps(values, scale);
        const __m256 magnitude = _mm256_andnot_ps(sign, unclamped);
        // The running maximum stays the second operand, and the upper clamp below stays second
        // too, for the same treatment of NaN as in RtlLanesSse2. Swapping either pair would change
        // the result for NaN alone, so ordinary samples would not reveal it.
        largest = _mm256_max_ps(magnitude, largest);
        over = _mm256_sub_epi32(over,
            _mm256_castps_si256(
                _mm256_cmp_ps(magnitude, _mm256_set1_ps(RtlHalfRange), _CMP_GT_OQ)));
        const __m256 clamped = _mm256_min_ps(_mm256_set1_ps(RtlHighest), unclamped);
        return _mm256_cvttps_epi32(_mm256_add_ps(
            clamped, _mm256_or_ps(_mm256_and_ps(clamped, sign), _mm256_set1_ps(0.5f))));
    }

    const RtlOutputs target;
    const std::ptrdiff_t stride;
    const __m256 scale;
    __m256 largest;
    __m256i over;
};

// Six branches, the ratio 6/1 that 400 kS/s to 2.4 MS/s takes: the eight
// inputs' 48 samples are contiguous, so they are gathered in registers and
// written as three vectors rather than one by one. All six branches are
// stored before finish(), as one group of three pairs does.
class RtlSixLanesAvx2 : private RtlLanesAvx2 {
public:
    using Outputs = RtlOutputs;
    // Fixed by the byte layout in finish(): 8 inputs of 6 two-byte samples are 96 bytes, exactly
    // three vectors. foldedRatioToRtlAvx2 selects this class for that branch count alone.
    static constexpr int Branches = 6;

    __attribute__((target("avx2"))) RtlSixLanesAvx2(const Outputs &outputs, int branches)
        : RtlLanesAvx2(outputs, branches)
    {
    }

    // Quantises at once but keeps the bytes back, because a vector of the output mixes samples of
    // all six branches.
    __attribute__((target("avx2"))) void store(int branch, __m256 i, __m256 q)
    {
        // The three pairs of one group store branches 5, 0, 4, 1, 3 and 2, so every element has
        // been set when finish() reads them. A smaller MaxFoldedGroup would split the pairs over
        // two objects and break this.
        held[branch] = samplesOf(i, q);
    }

    __attribute__((target("avx2"))) void finish()
    {
        // Per half, dword j of a, b, c: the samples of branches 0 and 1,
        // 2 and 3, 4 and 5 of its input j, which go out as a0 b0 c0 a1,
        // b1 c1 a2 b2, c2 a3 b3 c3.
        const __m256i a = _mm256_unpacklo_epi16(held[0], held[1]);
        const __m256i b = _mm256_unpacklo_epi16(held[2], held[3]);
        const __m256i c = _mm256_unpacklo_epi16(held[4], held[5]);
        constexpr int Second = 0x22; // dword 1 of each half
        constexpr int Third = 0x44; // dword 2 of each half
        // The first shuffle already places a0 and, at the end, a1. The blends then put b0 in dword
        // 1 and c0 in dword 2. The next two vectors are made the same way from the sources turned
        // by one.
        const __m256i first =
            _mm256_blend_epi32(_mm256_blend_epi32(_mm256_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 0, 0)),
                                   _mm256_shuffle_epi32(b, _MM_SHUFFLE(0, 0, 0, 0)), Second),
                _mm256_shuffle_epi32(c, _MM_SHUFFLE(0, 0, 0, 0)), Third);
        const __m256i second =
            _mm256_blend_epi32(_mm256_blend_epi32(_mm256_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 1, 1)),
                                   _mm256_shuffle_epi32(c, _MM_SHUFFLE(1, 1, 1, 1)), Second),
                _mm256_shuffle_epi32(a, _MM_SHUFFLE(2, 2, 2, 2)), Third);
        const __m256i third =
            _mm256_blend_epi32(_mm256_blend_epi32(_mm256_shuffle_epi32(c, _MM_SHUFFLE(3, 2, 2, 2)),
                                   _mm256_shuffle_epi32(a, _MM_SHUFFLE(3, 3, 3, 3)), Second),
                _mm256_shuffle_epi32(b, _MM_SHUFFLE(3, 3, 3, 3)), Third);
        // Inputs 0 to 3 from the low halves, then 4 to 7 from the high.
        auto *out = reinterpret_cast<__m256i *>(target.bytes);
        // Each half of first, second and third is 16 bytes, and the output is the three low halves
        // followed by the three high ones. The stores therefore take first and second low, then
        // third low with first high, then second and third high.
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_blend_epi32(third, first, 0xf0));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(second, third, 0x31));
        // The bytes are out, but the peak and the clipped counts gathered by quantise() still have
        // to reach the caller's arrays.
        RtlLanesAvx2::finish();
    }

private:
    __m256i held[Branches];
};

// Vectors over consecutive inputs: each tap, broadcast, multiplies the
// windows of every input in the vector at once, so no sum is reduced
// across lanes, and the pairs of a group share every load of the samples.
// Lane j of each sum belongs to input j.
template <int Group, class Lanes>
void foldedGroupSse2(const float *folded, int branches, int first, int half, const float *inphase,
    const float *quadrature, const typename Lanes::Outputs &outputs)
{
    // Computes the outputs of Group mirrored pairs, starting at pair first, for four inputs. The
    // arithmetic is foldedScalar's with its loop over inputs turned into lanes.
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
    // Skips to this group's taps in row 0. Each later row is 2 * pairs floats on, the length of
    // the whole row and not of the group.
    const float *taps = folded + 2 * first;
    for (int k = 0; k < half; ++k, taps += 2 * pairs) {
        // Lane j reads sample j + last - k, the mirror of j + k below. While k rises, the two
        // loads move towards each other. Their furthest reach is the last sample of lane 3's
        // window, so nothing beyond the four windows is read.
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
    // Created after the filtering, so that the registers it holds for scale, peak and counts are
    // not needed during the sums.
    Lanes lanes(outputs, branches);
#pragma GCC unroll 8
    for (int g = 0; g < Group; ++g) {
        const int p = first + g;
        const int mirror = branches - 1 - p;
        // Only an odd number of branches has a pair that meets itself. With five branches the
        // pairs are 0 and 4, 1 and 3, and 2 alone.
        if (mirror != p)
            lanes.store(mirror, _mm_sub_ps(evenI[g], oddI[g]), _mm_sub_ps(evenQ[g], oddQ[g]));
        lanes.store(p, _mm_add_ps(evenI[g], oddI[g]), _mm_add_ps(evenQ[g], oddQ[g]));
    }
    lanes.finish();
}

template <int Group, class Lanes>
__attribute__((target("avx2,fma"))) void foldedGroupAvx2(const float *folded, int branches,
    int first, int half, const float *inphase, const float *quadrature,
    const typename Lanes::Outputs &outputs)
{
    // foldedGroupSse2 for eight inputs, with fused multiply-adds and with the taps broadcast
    // straight from memory. The two have to keep the same table walk and the same order of sum and
    // difference.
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
        // The difference is older minus newer. Its sign belongs with the table's half differences:
        // reversing it would exchange the outputs of branches p and mirror.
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
    Lanes lanes(outputs, branches);
#pragma GCC unroll 8
    for (int g = 0; g < Group; ++g) {
        const int p = first + g;
        const int mirror = branches - 1 - p;
        if (mirror != p)
            lanes.store(mirror, _mm256_sub_ps(evenI[g], oddI[g]), _mm256_sub_ps(evenQ[g], oddQ[g]));
        lanes.store(p, _mm256_add_ps(evenI[g], oddI[g]), _mm256_add_ps(evenQ[g], oddQ[g]));
    }
    lanes.finish();
}

// One signature for all group sizes and widths, so that foldedVectors can pick the group size from
// a table at run time while each size is compiled with its loops unrolled.
template <class Outputs>
using FoldedGroup = void (*)(const float *folded, int branches, int first, int half,
    const float *inphase, const float *quadrature, const Outputs &outputs);

// Carries a function template as a type, which a template parameter can then accept: foldedVectors
// asks it for group<1> to group<3> of a given width and output form.
template <class Lanes> struct FoldedSse2 {
    using Outputs = typename Lanes::Outputs;
    template <int Group>
    static constexpr FoldedGroup<Outputs> group = foldedGroupSse2<Group, Lanes>;
};
template <class Lanes> struct FoldedAvx2 {
    using Outputs = typename Lanes::Outputs;
    template <int Group>
    static constexpr FoldedGroup<Outputs> group = foldedGroupAvx2<Group, Lanes>;
};

// All outputs of count inputs, at least Width, in vectors of Width inputs.
template <int Width, class Groups>
void foldedVectors(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, const typename Groups::Outputs &outputs)
{
    using Group = FoldedGroup<typename Groups::Outputs>;
    // Indexed by the number of pairs. Element 0 is a placeholder that is not called, since the
    // loop below runs only while at least one pair is left.
    static constexpr Group byGroup[MaxFoldedGroup + 1] = { nullptr, Groups::template group<1>,
        Groups::template group<2>, Groups::template group<3> };
    const int pairs = (branches + 1) / 2;
    // Splits the pairs into as few groups as the maximum allows and then evens out their sizes.
    // Eight branches make 4 pairs, which go as 2 and 2 instead of 3 and 1; ten branches make 5,
    // which go as 3 and 2.
    const int groups = (pairs + MaxFoldedGroup - 1) / MaxFoldedGroup;
    const int group = (pairs + groups - 1) / groups;
    // Runs all groups on one vector of inputs before moving on, so the samples they share are
    // still in the cache. Each group finds its own branches within the place that from() gives.
    const auto inputs = [&](int n, int counted) {
        const auto at = outputs.from(n, branches, counted);
        for (int first = 0; first < pairs; first += group) {
            byGroup[std::min(group, pairs - first)](
                folded, branches, first, half, inphase + n, quadrature + n, at);
        }
    };
    // With 19 inputs and a width of 8, full vectors start at 0 and 8 and three inputs remain. The
    // last vector starts at 11 and passes 5 as the lanes already counted, so inputs 11 to 15 are
    // rewritten and 16 to 18 are new. A count below Width would make that start negative, which
    // the callers rule out.
    int n = 0;
    for (; n + Width <= count; n += Width)
        inputs(n, 0);
    // The last inputs again, overlapping some done: the same outputs,
    // rewritten, and no read past the last window.
    if (n < count)
        inputs(count - Width, n - (count - Width));
}

void foldedRatioSse2(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, std::complex<float> *output)
{
    // foldedVectors needs at least one full vector of inputs, so shorter runs, an empty one
    // included, take the scalar kernel.
    if (count < 4)
        foldedRatioScalar(folded, branches, half, inphase, quadrature, count, output);
    else
        foldedVectors<4, FoldedSse2<FloatLanesSse2>>(
            folded, branches, half, inphase, quadrature, count, FloatOutputs { output });
}

void foldedRatioAvx2(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, std::complex<float> *output)
{
    if (count < 8)
        foldedRatioScalar(folded, branches, half, inphase, quadrature, count, output);
    else
        foldedVectors<8, FoldedAvx2<FloatLanesAvx2>>(
            folded, branches, half, inphase, quadrature, count, FloatOutputs { output });
}

// Inputs between additions of the per-lane clipped counts to the total,
// which keeps those counts far from overflowing.
constexpr int RtlCountInputs = 1 << 16;

// Runs the quantising lanes over any number of inputs and reduces their per-lane peaks and counts
// to the caller's two values. The work is cut into parts only to empty the 32-bit counters in
// time; the outputs do not depend on the cuts.
template <int Width, class Groups>
void foldedRatioToRtlVector(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, unsigned char *bytes, float gain, float *peak,
    std::int64_t *clipped)
{
    if (count < Width) {
        foldedRatioToRtlScalar(
            folded, branches, half, inphase, quadrature, count, bytes, gain, peak, clipped);
        return;
    }
    float largest[Width];
    // Every lane starts from the peak so far, in RTL steps, so the maximum over the lanes at the
    // end cannot be lower than what the caller passed in.
    std::fill(largest, largest + Width, *peak * RtlHalfRange);
    std::int64_t over = 0;
    for (int done = 0; done < count;) {
        // No part shorter than a vector.
        const int part = count - done < RtlCountInputs + Width ? count - done : RtlCountInputs;
        // Fresh counters for each part. At width 8 and six branches a part has at most 8193
        // vectors, each adding up to 12 components to a lane, so a lane stays below 100,000. The
        // part length is extended instead of leaving a remainder: 65,540 inputs go as one part,
        // since the 4 left over would be too few for foldedVectors.
        std::int32_t lanes[Width] = {};
        foldedVectors<Width, Groups>(folded, branches, half, inphase + done, quadrature + done,
            part,
            RtlOutputs { bytes + 2 * std::ptrdiff_t(done) * branches, gain * RtlHalfRange, largest,
                lanes, 0 });
        // The start value is 64 bits wide, and std::accumulate adds in the type of its start
        // value, so the total is not limited by the 32-bit lanes.
        over = std::accumulate(lanes, lanes + Width, over);
        done += part;
    }
    *peak = *std::max_element(largest, largest + Width) / RtlHalfRange;
    *clipped += over;
}

void foldedRatioToRtlSse2(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, unsigned char *bytes, float gain, float *peak,
    std::int64_t *clipped)
{
    foldedRatioToRtlVector<4, FoldedSse2<RtlLanesSse2>>(
        folded, branches, half, inphase, quadrature, count, bytes, gain, peak, clipped);
}

void foldedRatioToRtlAvx2(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, unsigned char *bytes, float gain, float *peak,
    std::int64_t *clipped)
{
    // Six branches allow whole-vector stores; other counts scatter each sample with its own
    // two-byte store. Both give the same bytes and level.
    if (branches == RtlSixLanesAvx2::Branches)
        foldedRatioToRtlVector<8, FoldedAvx2<RtlSixLanesAvx2>>(
            folded, branches, half, inphase, quadrature, count, bytes, gain, peak, clipped);
    else
        foldedRatioToRtlVector<8, FoldedAvx2<RtlLanesAvx2>>(
            folded, branches, half, inphase, quadrature, count, bytes, gain, peak, clipped);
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
                // Each of the four outputs has its own weight as well as its own branch, so
                // nothing of the blended tap can be shared between them.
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
    // The weights move on together with the offsets; leaving them at the start would blend the
    // last outputs with the weights of the first.
    interpolateScalar(bank, differences, length, inphase, quadrature, taps + n, data + n,
        weights + n, count - n, output + n);
}

// filterAvx2 with one more fused multiply-add for each output and step, which blends the tap from
// the bank and the differences.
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
            // Weight times difference plus bank value, rounded once. The scalar and SSE2 kernels
            // round the product as well, a further source of differences in the last bit.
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

// Follows shortBankScalar but takes outputs two at a time, so that one shuffle and addition finish
// both. It returns the total of both loops.
int shortBankSse2(const float *bank, int branchBits, const std::complex<float> *samples, int count,
    const ShortBankClock &clock, ShortBankTime *time, std::complex<float> *output)
{
    ShortBankTime now = *time;
    const auto *x = reinterpret_cast<const float *>(samples);
    const unsigned mask = (1u << branchBits) - 1;
    const int branchShift = ShortBankTimeBits - branchBits;
    // Two partial sums of the output, each a complex pair.
    const auto one = [&]() {
        // Branch and window both come from the current time, so they have to be read before the
        // clock advances. Every call moves the shared time on by one output.
        const unsigned branch = unsigned(now.position >> branchShift) & mask;
        const float *taps = bank + shortBankStart(branch);
        const float *window = x + 2 * (now.position >> ShortBankTimeBits);
        __m128 sum = _mm_mul_ps(_mm_loadu_ps(taps), _mm_loadu_ps(window));
        for (int k = 4; k < ShortBankFloats; k += 4)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(taps + k), _mm_loadu_ps(window + k)));
        advance(clock, now);
        return sum;
    };
    // The loop admits a pair only if a window one input later than the current one fits. That
    // covers the second output provided the clock's step stays below one input.
    int written = 0;
    // Each output lies less than one input after the one before.
    while (int(now.position >> ShortBankTimeBits) + 1 + ShortBankTaps <= count) {
        // Two separate statements fix the order of the calls, and with it which output is which.
        const __m128 a = one();
        const __m128 b = one();
        // a and b each hold two partial I, Q pairs. The first operand collects the low pair of
        // both and the second the high pair of both, so the sum is output a followed by output b.
        _mm_storeu_ps(reinterpret_cast<float *>(output + written),
            _mm_add_ps(_mm_movelh_ps(a, b), _mm_movehl_ps(b, a)));
        written += 2;
    }
    *time = now;
    // The scalar kernel reads the time stored just above, so the store must come first. It writes
    // what the pair loop's cautious test turned away, and then leaves the final time.
    return written
        + shortBankScalar(bank, branchBits, samples, count, clock, time, output + written);
}

// As shortBankSse2 with four outputs a round. A branch of sixteen floats takes two vectors, so one
// multiplication and one fused multiply-add make an output's products.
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
        // The lambda is a function of its own, which is why it repeats the target attribute of the
        // one around it.
        const unsigned branch = unsigned(now.position >> branchShift) & mask;
        const float *taps = bank + shortBankStart(branch);
        const float *window = x + 2 * (now.position >> ShortBankTimeBits);
        advance(clock, now);
        return _mm256_fmadd_ps(_mm256_loadu_ps(taps + 8), _mm256_loadu_ps(window + 8),
            _mm256_mul_ps(_mm256_loadu_ps(taps), _mm256_loadu_ps(window)));
    };
    // The loop's test allows three inputs beyond the current window, for the three outputs that
    // follow the first. Outputs it turns away near the end go to shortBankScalar.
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
        // The sums stand as a, c, b, d. Selector 0xd8 takes elements 0, 2, 1, 3 and so puts them
        // in the order of time.
        _mm256_storeu_ps(reinterpret_cast<float *>(output + written),
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sums), 0xd8)));
        written += 4;
    }
    *time = now;
    return written
        + shortBankScalar(bank, branchBits, samples, count, clock, time, output + written);
}

// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which it then warns about once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// The two halves of a sum added.
__attribute__((target("avx512f"))) inline __m256 foldHalves(__m512 sum)
{
    // The upper half is extracted as doubles, because the float form of that instruction needs
    // AVX-512DQ, while this function asks for AVX-512F alone. The casts change no bits.
    return _mm256_add_ps(_mm512_castps512_ps256(sum),
        _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sum), 1)));
}

// filterAvx2 at twice the width, for branches of whole sixteens: half the
// multiply-adds and loads; the sums fold to eight lanes first.
__attribute__((target("avx512f,avx2,fma"))) void filterAvx512(const float *bank, int length,
    const float *inphase, const float *quadrature, const int *taps, const int *data, int count,
    std::complex<float> *output)
{
    // Lengths are multiples of eight, so 24 can occur, and sixteen at a time would run past such a
    // branch. The AVX2 kernel takes the whole call then.
    if (length % 16 != 0) {
        filterAvx2(bank, length, inphase, quadrature, taps, data, count, output);
        return;
    }
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        const float *t0 = bank + taps[n], *t1 = bank + taps[n + 1], *t2 = bank + taps[n + 2],
                    *t3 = bank + taps[n + 3];
        const float *i0 = inphase + data[n], *i1 = inphase + data[n + 1],
                    *i2 = inphase + data[n + 2], *i3 = inphase + data[n + 3];
        const float *q0 = quadrature + data[n], *q1 = quadrature + data[n + 1],
                    *q2 = quadrature + data[n + 2], *q3 = quadrature + data[n + 3];
        __m512 sumI0 = _mm512_setzero_ps(), sumQ0 = _mm512_setzero_ps();
        __m512 sumI1 = _mm512_setzero_ps(), sumQ1 = _mm512_setzero_ps();
        __m512 sumI2 = _mm512_setzero_ps(), sumQ2 = _mm512_setzero_ps();
        __m512 sumI3 = _mm512_setzero_ps(), sumQ3 = _mm512_setzero_ps();
        for (int j = 0; j < length; j += 16) {
            __m512 tap = _mm512_loadu_ps(t0 + j);
            sumI0 = _mm512_fmadd_ps(tap, _mm512_loadu_ps(i0 + j), sumI0);
            sumQ0 = _mm512_fmadd_ps(tap, _mm512_loadu_ps(q0 + j), sumQ0);
            tap = _mm512_loadu_ps(t1 + j);
            sumI1 = _mm512_fmadd_ps(tap, _mm512_loadu_ps(i1 + j), sumI1);
            sumQ1 = _mm512_fmadd_ps(tap, _mm512_loadu_ps(q1 + j), sumQ1);
            tap = _mm512_loadu_ps(t2 + j);
            sumI2 = _mm512_fmadd_ps(tap, _mm512_loadu_ps(i2 + j), sumI2);
            sumQ2 = _mm512_fmadd_ps(tap, _mm512_loadu_ps(q2 + j), sumQ2);
            tap = _mm512_loadu_ps(t3 + j);
            sumI3 = _mm512_fmadd_ps(tap, _mm512_loadu_ps(i3 + j), sumI3);
            sumQ3 = _mm512_fmadd_ps(tap, _mm512_loadu_ps(q3 + j), sumQ3);
        }
        // The reduction of filterAvx2.
        const __m256 pairs01 = _mm256_hadd_ps(_mm256_hadd_ps(foldHalves(sumI0), foldHalves(sumQ0)),
            _mm256_hadd_ps(foldHalves(sumI1), foldHalves(sumQ1)));
        // Once the halves are folded, each sum has eight lanes and the rest matches the 256-bit
        // kernel step for step.
        const __m256 pairs23 = _mm256_hadd_ps(_mm256_hadd_ps(foldHalves(sumI2), foldHalves(sumQ2)),
            _mm256_hadd_ps(foldHalves(sumI3), foldHalves(sumQ3)));
        const __m256 total = _mm256_add_ps(_mm256_permute2f128_ps(pairs01, pairs23, 0x20),
            _mm256_permute2f128_ps(pairs01, pairs23, 0x31));
        _mm256_storeu_ps(reinterpret_cast<float *>(output + n), total);
    }
    filterScalar(bank, length, inphase, quadrature, taps + n, data + n, count - n, output + n);
}

// Sixteen outputs, lane l of i and q, stored in order as complex samples.
__attribute__((target("avx512f"))) inline void storeInterleavedAvx512(
    __m512 i, __m512 q, std::complex<float> *output)
{
    // Interleaved within each 128-bit quarter: outputs 0, 1 | 4, 5 | ...
    // in low and 2, 3 | 6, 7 | ... in high; the quarters put back in order.
    const __m512 low = _mm512_unpacklo_ps(i, q);
    const __m512 high = _mm512_unpackhi_ps(i, q);
    // This gives the quarters 0, 1 | 4, 5 | 2, 3 | 6, 7, and second the same for outputs 8 to 15.
    // The shuffle at the store exchanges the middle two quarters.
    const __m512 first = _mm512_shuffle_f32x4(low, high, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 second = _mm512_shuffle_f32x4(low, high, _MM_SHUFFLE(3, 2, 3, 2));
    auto *out = reinterpret_cast<float *>(output);
    _mm512_storeu_ps(out, _mm512_shuffle_f32x4(first, first, _MM_SHUFFLE(3, 1, 2, 0)));
    _mm512_storeu_ps(out + 16, _mm512_shuffle_f32x4(second, second, _MM_SHUFFLE(3, 1, 2, 0)));
}

// The sums of four chains per component, stored as storeInterleavedAvx512
// stores one.
__attribute__((target("avx512f"))) inline void storeChainSumsAvx512(
    const __m512 (&sumI)[4], const __m512 (&sumQ)[4], std::complex<float> *output)
{
    storeInterleavedAvx512(
        _mm512_add_ps(_mm512_add_ps(sumI[0], sumI[1]), _mm512_add_ps(sumI[2], sumI[3])),
        _mm512_add_ps(_mm512_add_ps(sumQ[0], sumQ[1]), _mm512_add_ps(sumQ[2], sumQ[3])), output);
}

// Lane l of each window reads the samples offsets[l] + k: two vectors hold
// the sixteen samples from k and the sixteen after, and one two-source
// permutation picks every lane's sample, so each sample is loaded once for
// all sixteen outputs, and no reduction across lanes is needed.
__attribute__((target("avx512f"))) void consecutiveAvx512(const float *taps, const int *indexes,
    int length, const float *inphase, const float *quadrature, std::complex<float> *output)
{
    // The index and tap rows are sixteen wide, one vector each, so this constant cannot change
    // without the code. Length has to be a multiple of it, because each round takes sixteen taps
    // of every output.
    constexpr int Width = ConsecutiveLanes;
    // Two sums per component, for even and odd taps: independent chains.
    __m512 evenI = _mm512_setzero_ps();
    __m512 evenQ = _mm512_setzero_ps();
    __m512 oddI = _mm512_setzero_ps();
    __m512 oddQ = _mm512_setzero_ps();
    // low and high together are a view of 32 samples that moves on by sixteen a round. Each index
    // selects one of the 32, so offsets[l] + s must stay below 32: a lane with offset 3 reads
    // index 17 at tap 14, the second sample of high.
    __m512 lowI = _mm512_loadu_ps(inphase);
    __m512 lowQ = _mm512_loadu_ps(quadrature);
    for (int k = 0; k < length; k += Width, taps += Width * Width) {
        // The last round still loads a full vector here, so the kernel reads length + 16 samples
        // of each component even if the offsets are small.
        const __m512 highI = _mm512_loadu_ps(inphase + k + Width);
        const __m512 highQ = _mm512_loadu_ps(quadrature + k + Width);
#pragma GCC unroll 16
        for (int s = 0; s < Width; s += 2) {
            // The index rows are the same for every block of sixteen taps, because the view has
            // moved with the block. Only the taps pointer advances, by sixteen rows of sixteen.
            const __m512i even = _mm512_loadu_si512(indexes + s * Width);
            const __m512i odd = _mm512_loadu_si512(indexes + (s + 1) * Width);
            const __m512 evenTaps = _mm512_loadu_ps(taps + s * Width);
            const __m512 oddTaps = _mm512_loadu_ps(taps + (s + 1) * Width);
            evenI = _mm512_fmadd_ps(evenTaps, _mm512_permutex2var_ps(lowI, even, highI), evenI);
            evenQ = _mm512_fmadd_ps(evenTaps, _mm512_permutex2var_ps(lowQ, even, highQ), evenQ);
            oddI = _mm512_fmadd_ps(oddTaps, _mm512_permutex2var_ps(lowI, odd, highI), oddI);
            oddQ = _mm512_fmadd_ps(oddTaps, _mm512_permutex2var_ps(lowQ, odd, highQ), oddQ);
        }
        // The upper vector becomes the next round's lower one, which saves loading it again.
        lowI = highI;
        lowQ = highQ;
    }
    storeInterleavedAvx512(_mm512_add_ps(evenI, oddI), _mm512_add_ps(evenQ, oddQ), output);
}

// The window of lane l at step u starts at input u + l: two vectors hold
// the sixteen inputs from a multiple of sixteen and the sixteen after, and
// one alignment (cheaper than a two-source permutation, and needing no
// index vector) shifts them to any step of that block. Steps past the last
// whole block read their windows straight from memory.
__attribute__((target("avx512f"))) inline __m512 alignedWindow(__m512 high, __m512 low, int shift)
{
    // shift is a constant once the caller's loop is unrolled.
    switch (shift) {
#define VEXA_ALIGN_CASE(n)                                                                         \
    case n:                                                                                        \
        return _mm512_castsi512_ps(                                                                \
            _mm512_alignr_epi32(_mm512_castps_si512(high), _mm512_castps_si512(low), n));
        VEXA_ALIGN_CASE(1)
        VEXA_ALIGN_CASE(2)
        VEXA_ALIGN_CASE(3)
        VEXA_ALIGN_CASE(4)
        VEXA_ALIGN_CASE(5)
        VEXA_ALIGN_CASE(6)
        VEXA_ALIGN_CASE(7)
        VEXA_ALIGN_CASE(8)
        VEXA_ALIGN_CASE(9)
        VEXA_ALIGN_CASE(10)
        VEXA_ALIGN_CASE(11)
        VEXA_ALIGN_CASE(12)
        VEXA_ALIGN_CASE(13)
        VEXA_ALIGN_CASE(14)
        VEXA_ALIGN_CASE(15)
#undef VEXA_ALIGN_CASE
    default:
        return low;
    }
}

// One step of a sliding kernel: the taps at row times the windows.
__attribute__((target("avx512f"))) inline void slideStep(
    const float *row, __m512 windowI, __m512 windowQ, __m512 &sumI, __m512 &sumQ)
{
    const __m512 tap = _mm512_load_ps(row);
    sumI = _mm512_fmadd_ps(tap, windowI, sumI);
    sumQ = _mm512_fmadd_ps(tap, windowQ, sumQ);
}

__attribute__((target("avx512f"))) void slidingAvx512(const float *taps, int steps,
    const float *inphase, const float *quadrature, std::complex<float> *output)
{
    constexpr int Width = SlidingLanes;
    // Four sums per component, a step each in turn, as in skewedAvx512.
    constexpr int Chains = 4;
    __m512 sumI[Chains];
    __m512 sumQ[Chains];
#pragma GCC unroll 4
    for (int c = 0; c < Chains; ++c) {
        sumI[c] = _mm512_setzero_ps();
        sumQ[c] = _mm512_setzero_ps();
    }
    int q = 0;
    if (steps >= Width) {
        __m512 lowI = _mm512_loadu_ps(inphase);
        __m512 lowQ = _mm512_loadu_ps(quadrature);
        for (; q + Width <= steps; q += Width) {
            const __m512 highI = _mm512_loadu_ps(inphase + q + Width);
            const __m512 highQ = _mm512_loadu_ps(quadrature + q + Width);
            const float *const block = taps + std::ptrdiff_t(q) * Width;
#pragma GCC unroll 16
            for (int r = 0; r < Width; ++r)
                slideStep(block + r * Width, alignedWindow(highI, lowI, r),
                    alignedWindow(highQ, lowQ, r), sumI[r % Chains], sumQ[r % Chains]);
            lowI = highI;
            lowQ = highQ;
        }
    }
    for (; q < steps; ++q)
        slideStep(taps + std::ptrdiff_t(q) * Width, _mm512_loadu_ps(inphase + q),
            _mm512_loadu_ps(quadrature + q), sumI[0], sumQ[0]);
    storeChainSumsAvx512(sumI, sumQ, output);
}

// slidingAvx512 over thirty-two outputs: the second sixteen lanes' window
// at a step is the first sixteen's sixteen steps on, so each alignment
// serves both halves, and a group of thirty-two takes about as many
// alignments as one of sixteen.
__attribute__((target("avx512f"))) void wideSlidingAvx512(const float *taps, int steps,
    const float *inphase, const float *quadrature, std::complex<float> *output)
{
    constexpr int Width = SlidingLanes;
    constexpr int Row = 2 * Width;
    // Two sums per component and half, a step each in turn.
    __m512 firstI[2] = { _mm512_setzero_ps(), _mm512_setzero_ps() };
    __m512 firstQ[2] = { _mm512_setzero_ps(), _mm512_setzero_ps() };
    __m512 secondI[2] = { _mm512_setzero_ps(), _mm512_setzero_ps() };
    __m512 secondQ[2] = { _mm512_setzero_ps(), _mm512_setzero_ps() };
    // Windows 0 to whole + 15 by alignment: the first half meets step w's
    // taps at window w (below whole), the second half step w - 16's.
    const int whole = steps / Width * Width;
    if (whole > 0) {
        __m512 lowI = _mm512_loadu_ps(inphase);
        __m512 lowQ = _mm512_loadu_ps(quadrature);
        for (int q = 0; q <= whole; q += Width) {
            const __m512 highI = _mm512_loadu_ps(inphase + q + Width);
            const __m512 highQ = _mm512_loadu_ps(quadrature + q + Width);
            const float *const rows = taps + std::ptrdiff_t(q) * Row;
            if (q > 0 && q < whole) {
#pragma GCC unroll 16
                for (int r = 0; r < Width; ++r) {
                    const __m512 windowI = alignedWindow(highI, lowI, r);
                    const __m512 windowQ = alignedWindow(highQ, lowQ, r);
                    slideStep(rows + r * Row, windowI, windowQ, firstI[r % 2], firstQ[r % 2]);
                    slideStep(rows + (r - Width) * Row + Width, windowI, windowQ, secondI[r % 2],
                        secondQ[r % 2]);
                }
            } else if (q == 0) {
#pragma GCC unroll 16
                for (int r = 0; r < Width; ++r)
                    slideStep(rows + r * Row, alignedWindow(highI, lowI, r),
                        alignedWindow(highQ, lowQ, r), firstI[r % 2], firstQ[r % 2]);
            } else {
#pragma GCC unroll 16
                for (int r = 0; r < Width; ++r)
                    slideStep(rows + (r - Width) * Row + Width, alignedWindow(highI, lowI, r),
                        alignedWindow(highQ, lowQ, r), secondI[r % 2], secondQ[r % 2]);
            }
            lowI = highI;
            lowQ = highQ;
        }
    }
    for (int u = whole; u < steps; ++u) {
        const float *const row = taps + std::ptrdiff_t(u) * Row;
        slideStep(row, _mm512_loadu_ps(inphase + u), _mm512_loadu_ps(quadrature + u), firstI[0],
            firstQ[0]);
        slideStep(row + Width, _mm512_loadu_ps(inphase + u + Width),
            _mm512_loadu_ps(quadrature + u + Width), secondI[1], secondQ[1]);
    }
    storeInterleavedAvx512(
        _mm512_add_ps(firstI[0], firstI[1]), _mm512_add_ps(firstQ[0], firstQ[1]), output);
    storeInterleavedAvx512(_mm512_add_ps(secondI[0], secondI[1]),
        _mm512_add_ps(secondQ[0], secondQ[1]), output + Width);
}

// skewedAvx2 sixteen outputs at a time.
__attribute__((target("avx512f"))) void skewedAvx512(const float *taps, int steps,
    const float *inphase, const float *quadrature, std::complex<float> *output)
{
    constexpr int Width = 16;
    // Four sums per component, a step each in turn: enough independent
    // chains to hide the multiply-add's latency.
    constexpr int Chains = 4;
    __m512 sumI[Chains];
    __m512 sumQ[Chains];
#pragma GCC unroll 4
    for (int c = 0; c < Chains; ++c) {
        sumI[c] = _mm512_setzero_ps();
        sumQ[c] = _mm512_setzero_ps();
    }
    int u = 0;
    for (; u + Chains <= steps; u += Chains) {
#pragma GCC unroll 4
        for (int c = 0; c < Chains; ++c) {
            const __m512 tap = _mm512_load_ps(taps + (u + c) * Width);
            sumI[c] = _mm512_fmadd_ps(tap, _mm512_set1_ps(inphase[u + c]), sumI[c]);
            sumQ[c] = _mm512_fmadd_ps(tap, _mm512_set1_ps(quadrature[u + c]), sumQ[c]);
        }
    }
    for (; u < steps; ++u) {
        const __m512 tap = _mm512_load_ps(taps + u * Width);
        sumI[0] = _mm512_fmadd_ps(tap, _mm512_set1_ps(inphase[u]), sumI[0]);
        sumQ[0] = _mm512_fmadd_ps(tap, _mm512_set1_ps(quadrature[u]), sumQ[0]);
    }
    storeChainSumsAvx512(sumI, sumQ, output);
}

// skewedAvx512 over thirty-two outputs, two vectors a step: each input's
// broadcasts serve twice the outputs, which saves loads where groups span
// few inputs.
__attribute__((target("avx512f"))) void wideSkewedAvx512(const float *taps, int steps,
    const float *inphase, const float *quadrature, std::complex<float> *output)
{
    // A row is 32 taps, outputs 0 to 15 and then 16 to 31, each half aligned to 64 bytes.
    constexpr int Width = 32;
    constexpr int Half = 16;
    // Two sums per component and half, a step each in turn.
    __m512 sumI[2][2];
    __m512 sumQ[2][2];
#pragma GCC unroll 2
    for (int c = 0; c < 2; ++c) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            sumI[c][h] = _mm512_setzero_ps();
            sumQ[c][h] = _mm512_setzero_ps();
        }
    }
    int u = 0;
    for (; u + 2 <= steps; u += 2) {
#pragma GCC unroll 2
        for (int c = 0; c < 2; ++c) {
            const __m512 i = _mm512_set1_ps(inphase[u + c]);
            const __m512 q = _mm512_set1_ps(quadrature[u + c]);
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m512 tap = _mm512_load_ps(taps + (u + c) * Width + h * Half);
                sumI[c][h] = _mm512_fmadd_ps(tap, i, sumI[c][h]);
                sumQ[c][h] = _mm512_fmadd_ps(tap, q, sumQ[c][h]);
            }
        }
    }
    // The odd last step goes to the first sum of each half.
    if (u < steps) {
        const __m512 i = _mm512_set1_ps(inphase[u]);
        const __m512 q = _mm512_set1_ps(quadrature[u]);
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m512 tap = _mm512_load_ps(taps + u * Width + h * Half);
            sumI[0][h] = _mm512_fmadd_ps(tap, i, sumI[0][h]);
            sumQ[0][h] = _mm512_fmadd_ps(tap, q, sumQ[0][h]);
        }
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        storeInterleavedAvx512(_mm512_add_ps(sumI[0][h], sumI[1][h]),
            _mm512_add_ps(sumQ[0][h], sumQ[1][h]), output + h * Half);
    }
}

// Lane j of i and q as the complex sample at + j * stride floats.
__attribute__((target("avx512f"))) inline void storeLanesAvx512(
    float *at, std::ptrdiff_t stride, __m512 i, __m512 q)
{
    // Quarter k of the unpacked pairs holds lanes 4 k, 4 k + 1 and
    // 4 k + 2, 4 k + 3.
    const __m512 low = _mm512_unpacklo_ps(i, q);
    const __m512 high = _mm512_unpackhi_ps(i, q);
    // Writes two samples of neighbouring lanes, eight bytes each. It takes 128-bit parts and uses
    // SSE stores alone, so the lambda needs no target attribute of its own.
    const auto store = [at, stride](int lane, __m128 pairs) {
        _mm_storel_pi(reinterpret_cast<__m64 *>(at + lane * stride), pairs);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(at + (lane + 1) * stride), pairs);
    };
    store(0, _mm512_castps512_ps128(low));
    store(2, _mm512_castps512_ps128(high));
    store(4, _mm512_extractf32x4_ps(low, 1));
    store(6, _mm512_extractf32x4_ps(high, 1));
    store(8, _mm512_extractf32x4_ps(low, 2));
    store(10, _mm512_extractf32x4_ps(high, 2));
    store(12, _mm512_extractf32x4_ps(low, 3));
    store(14, _mm512_extractf32x4_ps(high, 3));
}

class FloatLanesAvx512 {
public:
    using Outputs = FloatOutputs;

    FloatLanesAvx512(const Outputs &outputs, int branches)
        : out(reinterpret_cast<float *>(outputs.output))
        , stride(2 * std::ptrdiff_t(branches))
    {
    }

    __attribute__((target("avx512f"))) void store(int branch, __m512 i, __m512 q) const
    {
        storeLanesAvx512(out + 2 * branch, stride, i, q);
    }

    void finish() const { }

private:
    float *const out;
    const std::ptrdiff_t stride;
};

// foldedGroupAvx2 sixteen inputs at a time.
template <int Group, class Lanes>
__attribute__((target("avx512f"))) void foldedGroupAvx512(const float *folded, int branches,
    int first, int half, const float *inphase, const float *quadrature,
    const typename Lanes::Outputs &outputs)
{
    // The table walk, the mirrored loads and the rebuilding of two branches from even and odd sums
    // are those of the AVX2 version, and a change to one has to be made in all three widths and in
    // foldedScalar.
    const int pairs = (branches + 1) / 2;
    const int last = 2 * half - 1;
    __m512 evenI[Group];
    __m512 evenQ[Group];
    __m512 oddI[Group];
    __m512 oddQ[Group];
#pragma GCC unroll 8
    for (int g = 0; g < Group; ++g) {
        evenI[g] = _mm512_setzero_ps();
        evenQ[g] = _mm512_setzero_ps();
        oddI[g] = _mm512_setzero_ps();
        oddQ[g] = _mm512_setzero_ps();
    }
    const float *taps = folded + 2 * first;
#pragma GCC unroll 2
    for (int k = 0; k < half; ++k, taps += 2 * pairs) {
        const __m512 newerI = _mm512_loadu_ps(inphase + last - k);
        const __m512 olderI = _mm512_loadu_ps(inphase + k);
        const __m512 newerQ = _mm512_loadu_ps(quadrature + last - k);
        const __m512 olderQ = _mm512_loadu_ps(quadrature + k);
        const __m512 sumI = _mm512_add_ps(olderI, newerI);
        const __m512 differenceI = _mm512_sub_ps(olderI, newerI);
        const __m512 sumQ = _mm512_add_ps(olderQ, newerQ);
        const __m512 differenceQ = _mm512_sub_ps(olderQ, newerQ);
#pragma GCC unroll 8
        for (int g = 0; g < Group; ++g) {
            const __m512 even = _mm512_set1_ps(taps[2 * g]);
            evenI[g] = _mm512_fmadd_ps(even, sumI, evenI[g]);
            evenQ[g] = _mm512_fmadd_ps(even, sumQ, evenQ[g]);
            const __m512 odd = _mm512_set1_ps(taps[2 * g + 1]);
            oddI[g] = _mm512_fmadd_ps(odd, differenceI, oddI[g]);
            oddQ[g] = _mm512_fmadd_ps(odd, differenceQ, oddQ[g]);
        }
    }
    // FloatLanesAvx512 is the only lanes class at this width; it scatters sixteen samples for each
    // branch.
    Lanes lanes(outputs, branches);
#pragma GCC unroll 8
    for (int g = 0; g < Group; ++g) {
        const int p = first + g;
        const int mirror = branches - 1 - p;
        if (mirror != p)
            lanes.store(mirror, _mm512_sub_ps(evenI[g], oddI[g]), _mm512_sub_ps(evenQ[g], oddQ[g]));
        lanes.store(p, _mm512_add_ps(evenI[g], oddI[g]), _mm512_add_ps(evenQ[g], oddQ[g]));
    }
    lanes.finish();
}

// The 512-bit counterpart of FoldedAvx2, used by foldedRatioAvx512.
template <class Lanes> struct FoldedAvx512 {
    using Outputs = typename Lanes::Outputs;
    template <int Group>
    static constexpr FoldedGroup<Outputs> group = foldedGroupAvx512<Group, Lanes>;
};

void foldedRatioAvx512(const float *folded, int branches, int half, const float *inphase,
    const float *quadrature, int count, std::complex<float> *output)
{
    // Below sixteen inputs even one overlapping vector would not fit, so the scalar kernel does
    // them all.
    if (count < 16)
        foldedRatioScalar(folded, branches, half, inphase, quadrature, count, output);
    else
        foldedVectors<16, FoldedAvx512<FloatLanesAvx512>>(
            folded, branches, half, inphase, quadrature, count, FloatOutputs { output });
}

// Complex pairs moved as doubles, added as floats.
__attribute__((target("avx512f"))) inline __m512d addFloats(__m512d a, __m512d b)
{
    // Treating an I, Q pair as one double lets the double shuffles move whole samples. Only the
    // addition has to see floats, and the casts around it cost no instruction.
    return _mm512_castps_pd(_mm512_add_ps(_mm512_castpd_ps(a), _mm512_castpd_ps(b)));
}

// Blocks 0 and 1 of low added, 2 and 3, then the same of high: the
// partial sums each block holds halve.
__attribute__((target("avx512f"))) inline __m512d foldBlocks(__m512d low, __m512d high)
{
    // Selector 0x88 takes blocks 0 and 2 of each operand and 0xdd blocks 1 and 3, so the result is
    // low 0 + 1, low 2 + 3, high 0 + 1, high 2 + 3.
    return addFloats(_mm512_shuffle_f64x2(low, high, 0x88), _mm512_shuffle_f64x2(low, high, 0xdd));
}

// Eight short-bank outputs at a time. The exact clock runs in eight lanes
// at once, each eight outputs ahead a step, so no output waits on the one
// before; each output's window and branch multiply in one vector, and the
// eight products fold into their sums together.
__attribute__((target("avx512f,avx2,fma"))) int shortBankAvx512(const float *bank, int branchBits,
    const std::complex<float> *samples, int count, const ShortBankClock &clock, ShortBankTime *time,
    std::complex<float> *output)
{
    constexpr int Outputs = 8;
    static_assert(ShortBankFloats == 16, "a branch fills one vector");
    // Each output lies less than one input after the one before.
    const auto batchFits = [&](std::uint64_t position) {
        return std::int64_t(position >> ShortBankTimeBits) + Outputs - 1 + ShortBankTaps <= count;
    };
    int written = 0;
    if (batchFits(time->position)) {
        alignas(64) std::uint64_t positions[Outputs];
        alignas(64) std::uint64_t carries[Outputs];
        ShortBankTime lane = *time;
        for (int j = 0; j < Outputs; ++j) {
            positions[j] = lane.position;
            carries[j] = lane.carry;
            advance(clock, lane);
        }
        const std::uint64_t carried = std::uint64_t(clock.carryStep) * Outputs;
        const __m512i step =
            _mm512_set1_epi64(std::int64_t(clock.step * Outputs + carried / clock.period));
        const __m512i carryStep = _mm512_set1_epi64(std::int64_t(carried % clock.period));
        const __m512i period = _mm512_set1_epi64(std::int64_t(clock.period));
        const __m512i one = _mm512_set1_epi64(1);
        // Byte offsets, of a window in the low half (whole inputs of eight
        // bytes) and of its branch in the high half: the fraction's top
        // bits b as shortBankStart(b) lays them out, 64 bytes a branch and
        // 64 more every ShortBankSkew.
        static_assert(ShortBankSkew == 64, "the skew is b with its low six bits cleared");
        const __m512i windowMask = _mm512_set1_epi64(0xfffffff8);
        const std::int64_t branchMask = (std::int64_t(1) << branchBits) - 1;
        const __m512i branchLines = _mm512_set1_epi64(branchMask << 38);
        const __m512i skewLines = _mm512_set1_epi64((branchMask & ~std::int64_t(63)) << 32);
        const __m128i toLines = _mm_cvtsi32_si128(branchBits + 6);
        const __m128i toSkew = _mm_cvtsi32_si128(branchBits);
        const auto *x = reinterpret_cast<const char *>(samples);
        const auto *b = reinterpret_cast<const char *>(bank);
        __m512i position = _mm512_load_si512(positions);
        __m512i carry = _mm512_load_si512(carries);
        alignas(64) std::uint64_t offsets[Outputs];
        std::uint64_t first = time->position;
        while (batchFits(first)) {
            const __m512i branchStarts =
                _mm512_add_epi64(_mm512_and_si512(_mm512_sll_epi64(position, toLines), branchLines),
                    _mm512_and_si512(_mm512_sll_epi64(position, toSkew), skewLines));
            _mm512_store_si512(offsets,
                _mm512_or_si512(_mm512_and_si512(
                                    _mm512_srli_epi64(position, ShortBankTimeBits - 3), windowMask),
                    branchStarts));
            __m512 p[Outputs];
            for (int j = 0; j < Outputs; ++j) {
                p[j] = _mm512_mul_ps(_mm512_loadu_ps(x + std::uint32_t(offsets[j])),
                    _mm512_loadu_ps(b + (offsets[j] >> 32)));
            }
            // Pairs of outputs: each 128-bit block holds one partial sum of both.
            __m512d pairs[Outputs / 2];
            for (int j = 0; j < Outputs / 2; ++j) {
                const __m512d a = _mm512_castps_pd(p[2 * j]);
                const __m512d c = _mm512_castps_pd(p[2 * j + 1]);
                pairs[j] = addFloats(_mm512_unpacklo_pd(a, c), _mm512_unpackhi_pd(a, c));
            }
            // Then four outputs with two partial sums, then all eight.
            const __m512d sums =
                foldBlocks(foldBlocks(pairs[0], pairs[1]), foldBlocks(pairs[2], pairs[3]));
            _mm512_storeu_pd(reinterpret_cast<double *>(output + written), sums);
            written += Outputs;
            position = _mm512_add_epi64(position, step);
            carry = _mm512_add_epi64(carry, carryStep);
            const __mmask8 over = _mm512_cmpge_epu64_mask(carry, period);
            carry = _mm512_mask_sub_epi64(carry, over, carry, period);
            position = _mm512_mask_add_epi64(position, over, position, one);
            first = std::uint64_t(_mm_cvtsi128_si64(_mm512_castsi512_si128(position)));
        }
        _mm512_store_si512(carries, carry);
        *time = { first, std::uint32_t(carries[0]) };
    }
    return written + shortBankAvx2(bank, branchBits, samples, count, clock, time, output + written);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#ifndef POLYPHASE_HAS_X86_PATHS
// Builds without x86 kernels have none of the AVX-512 ones.
constexpr ConsecutiveKernel consecutiveAvx512 = nullptr;
constexpr SlidingKernel slidingAvx512 = nullptr;
constexpr SlidingKernel wideSlidingAvx512 = nullptr;
#endif

} // namespace

// Kernels are listed from the widest to the scalar one. Without the x86 paths every place holds
// the scalar kernel, so a caller gets a usable one either way.
ShortBankKernel shortBankKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(path, shortBankAvx512, shortBankAvx2, shortBankSse2, shortBankScalar);
#else
    return pickSimdKernel(path, shortBankScalar, shortBankScalar, shortBankScalar);
#endif
}

PolyphaseKernel polyphaseKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(path, filterAvx512, filterAvx2, filterSse2, filterScalar);
#else
    return pickSimdKernel(path, filterScalar, filterScalar, filterScalar);
#endif
}

InterpolatingKernel interpolatingKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    // The widest version is the AVX2 one; there is no AVX-512 kernel to list.
    return pickSimdKernel(path, interpolateAvx2, interpolateSse2, interpolateScalar);
#else
    return pickSimdKernel(path, interpolateScalar, interpolateScalar, interpolateScalar);
#endif
}

FoldedRatioKernel foldedRatioKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(
        path, foldedRatioAvx512, foldedRatioAvx2, foldedRatioSse2, foldedRatioScalar);
#else
    return pickSimdKernel(path, foldedRatioScalar, foldedRatioScalar, foldedRatioScalar);
#endif
}

// Kernels only AVX-512 has: the path picks them or none.
ConsecutiveKernel consecutiveKernel(SimdPath path)
{
    return pickSimdKernel<ConsecutiveKernel>(path, consecutiveAvx512, nullptr, nullptr, nullptr);
}

SlidingKernel slidingKernel(SimdPath path)
{
    return pickSimdKernel<SlidingKernel>(path, slidingAvx512, nullptr, nullptr, nullptr);
}

SlidingKernel wideSlidingKernel(SimdPath path)
{
    return pickSimdKernel<SlidingKernel>(path, wideSlidingAvx512, nullptr, nullptr, nullptr);
}

// Also reports through lanes how many outputs a call writes, which is the row width the tap table
// must be built with; 0 goes with a null kernel. lanes is written in every case, so it must point
// to an int.
SkewedKernel skewedKernel(SimdPath path, int *lanes)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    const SkewedKernel kernel =
        pickSimdKernel<SkewedKernel>(path, skewedAvx512, skewedAvx2, nullptr, nullptr);
    *lanes = kernel == skewedAvx512 ? 16 : kernel == skewedAvx2 ? 8 : 0;
    return kernel;
#else
    (void)path;
    *lanes = 0;
    return nullptr;
#endif
}

// Unlike fasterFoldedRatioToRtlKernel, this gives a kernel for the path without regard to whether
// it is the quicker choice.
FoldedRatioToRtlKernel foldedRatioToRtlKernel(SimdPath path)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    return pickSimdKernel(path, foldedRatioToRtlAvx2, foldedRatioToRtlSse2, foldedRatioToRtlScalar);
#else
    return pickSimdKernel(
        path, foldedRatioToRtlScalar, foldedRatioToRtlScalar, foldedRatioToRtlScalar);
#endif
}

// Null means that filtering to floats and quantising afterwards is preferred, so it is an ordinary
// answer and not a failure. The choice affects speed; it rests on the branch count because only
// six branches have the whole-vector stores.
FoldedRatioToRtlKernel fasterFoldedRatioToRtlKernel(SimdPath path, int branches)
{
    // The SSE2 kernel wins at every count; the AVX2 one at six branches,
    // where it writes whole vectors, but loses elsewhere to its one store
    // per sample; the scalar one loses. Where AVX-512 runs, its float
    // kernel and quantiser beat them all.
    if (path >= SimdPath::Avx512 && bestSimdPath() >= SimdPath::Avx512)
        return nullptr;
    // The kernel that was actually picked is tested below, not the path, so the answer follows the
    // selection made in foldedRatioToRtlKernel.
    const FoldedRatioToRtlKernel kernel = foldedRatioToRtlKernel(path);
#ifdef POLYPHASE_HAS_X86_PATHS
    if (kernel == foldedRatioToRtlSse2
        || (kernel == foldedRatioToRtlAvx2 && branches == RtlSixLanesAvx2::Branches))
        return kernel;
#else
    (void)kernel;
    (void)branches;
#endif
    return nullptr;
}

// The counterpart of skewedKernel for rows twice as wide: 32 or 16 outputs a call. A table built
// for one cannot be given to the other, so kernel and lane count have to be kept together.
SkewedKernel wideSkewedKernel(SimdPath path, int *lanes)
{
#ifdef POLYPHASE_HAS_X86_PATHS
    const SkewedKernel kernel =
        pickSimdKernel<SkewedKernel>(path, wideSkewedAvx512, wideSkewedAvx2, nullptr, nullptr);
    *lanes = kernel == wideSkewedAvx512 ? 32 : kernel ? 16 : 0;
    return kernel;
#else
    (void)path;
    *lanes = 0;
    return nullptr;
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
