#include "iqsamples.h"

#include "quantisekernel.h"
#include "simdpath.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace {

constexpr float FullScale16 = 32768.0f;
constexpr float RtlHalfRange = 128.0f;
constexpr int RtlCentre = 128;

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// Eight samples make 96 output bytes, three 32-byte vectors. Each vector
// first gathers the samples it needs into the right 128-bit lane (the byte
// shuffle does not cross lanes), then moves their high bytes into place and
// zeroes the rest; returns how many samples it converted.
__attribute__((target("avx2"))) int convertSamplesAvx2(
    const unsigned char *input, int sampleCount, unsigned char *output)
{
    constexpr int GroupSamples = 8;
    constexpr char Z = char(0x80); // as a shuffle index: a zero byte
    const __m256i fill = _mm256_set1_epi8(char(0x80));
    const __m256i gather[3] = { _mm256_setr_epi32(0, 1, 0, 0, 2, 0, 0, 0),
        _mm256_setr_epi32(3, 0, 0, 0, 4, 5, 0, 0), _mm256_setr_epi32(6, 0, 0, 0, 7, 0, 0, 0) };
    const __m256i place[3] = { _mm256_setr_epi8(1, 3, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 5, 7, Z, Z, //
                                   Z, Z, Z, Z, Z, Z, Z, Z, 1, 3, Z, Z, Z, Z, Z, Z),
        _mm256_setr_epi8(Z, Z, Z, Z, 1, 3, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, //
            1, 3, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 5, 7, Z, Z),
        _mm256_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, 1, 3, Z, Z, Z, Z, Z, Z, //
            Z, Z, Z, Z, 1, 3, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z) };
    int done = 0;
    for (; done + GroupSamples <= sampleCount; done += GroupSamples) {
        const __m256i samples = _mm256_loadu_si256(
            reinterpret_cast<const __m256i *>(input + std::size_t(done) * StreamSampleSize));
        auto *out = reinterpret_cast<__m256i *>(output + std::size_t(done) * RtlBytesPerSample);
        for (int part = 0; part < 3; ++part) {
            const __m256i lanes = _mm256_permutevar8x32_epi32(samples, gather[part]);
            _mm256_storeu_si256(
                out + part, _mm256_xor_si256(_mm256_shuffle_epi8(lanes, place[part]), fill));
        }
    }
    return done;
}
#endif

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which it then warns about once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// Sixteen 16-bit words from words, sign-extended and scaled to floats.
__attribute__((target("avx512f"))) inline __m512 decodeWordsAvx512(const unsigned char *words)
{
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(
                             _mm256_loadu_si256(reinterpret_cast<const __m256i *>(words)))),
        _mm512_set1_ps(1.0f / FullScale16));
}

// Eight samples at a time, as they come; returns how many it decoded.
__attribute__((target("avx512f"))) int decodeInterleavedAvx512(
    const unsigned char *bytes, int count, float *out)
{
    constexpr int GroupSamples = 8;
    int n = 0;
    for (; n + GroupSamples <= count; n += GroupSamples)
        _mm512_storeu_ps(out + 2 * n, decodeWordsAvx512(bytes + std::size_t(n) * StreamSampleSize));
    return n;
}

// Sixteen samples at a time: each word sign-extended to 32 bits, then the
// I and the Q of both halves gathered; returns how many it decoded.
__attribute__((target("avx512f"))) int decodePlanarAvx512(
    const unsigned char *bytes, int count, float *inphase, float *quadrature)
{
    constexpr int GroupSamples = 16;
    const __m512i evens =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds =
        _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    int n = 0;
    for (; n + GroupSamples <= count; n += GroupSamples) {
        const unsigned char *group = bytes + std::size_t(n) * StreamSampleSize;
        const __m512 low = decodeWordsAvx512(group);
        const __m512 high = decodeWordsAvx512(group + 32);
        _mm512_storeu_ps(inphase + n, _mm512_permutex2var_ps(low, evens, high));
        _mm512_storeu_ps(quadrature + n, _mm512_permutex2var_ps(low, odds, high));
    }
    return n;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#if defined(__SSE2__) || defined(_M_X64)
// Four samples make 48 output bytes, three vectors of eight 16-bit words;
// sample k's I/Q pair lands in word 6k, every other byte is 0x80.
int convertSamplesSse2(const unsigned char *input, int sampleCount, unsigned char *output)
{
    constexpr int GroupSamples = 4;
    int done = 0;
    const __m128i fill = _mm_set1_epi8(char(0x80));
    const __m128i keepFirst = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, -1, 0);
    const __m128i keepSecond = _mm_setr_epi16(0, 0, 0, 0, -1, 0, 0, 0);
    const __m128i keepThird = _mm_setr_epi16(0, 0, -1, 0, 0, 0, 0, 0);
    for (; done + GroupSamples <= sampleCount; done += GroupSamples) {
        const __m128i samples = _mm_loadu_si128(
            reinterpret_cast<const __m128i *>(input + std::size_t(done) * StreamSampleSize));
        // The high bytes of I and Q side by side: words p0 p1 p2 p3 twice.
        const __m128i high = _mm_srli_epi16(samples, 8);
        const __m128i pairs = _mm_packus_epi16(high, high);
        // p0 stays in word 0; p2 goes to word 4 and p1 to word 6 of one
        // vector, p3 to word 2 of another.
        const __m128i upper = _mm_shufflehi_epi16(pairs, _MM_SHUFFLE(3, 1, 3, 2));
        const __m128i lower = _mm_shufflelo_epi16(pairs, _MM_SHUFFLE(3, 3, 3, 3));
        // The XOR flips the top bit of the kept bytes and turns the zeros into 0x80.
        auto *out = reinterpret_cast<__m128i *>(output + std::size_t(done) * RtlBytesPerSample);
        _mm_storeu_si128(out, _mm_xor_si128(_mm_and_si128(upper, keepFirst), fill));
        _mm_storeu_si128(out + 1, _mm_xor_si128(_mm_and_si128(upper, keepSecond), fill));
        _mm_storeu_si128(out + 2, _mm_xor_si128(_mm_and_si128(lower, keepThird), fill));
    }
    return done;
}
#endif

} // namespace

// Both loops work on plain float arrays so the compiler can vectorise them.
void decodeAnalyzerSamples(const unsigned char *bytes, int count, std::complex<float> *samples)
{
    constexpr float Scale = 1.0f / FullScale16;
    auto *out = reinterpret_cast<float *>(samples); // complex<float> is float[2] by the standard
    int i = 0;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    if (simdPath() >= SimdPath::Avx512)
        i = 2 * decodeInterleavedAvx512(bytes, count, out);
#endif
#if defined(__SSE2__) || defined(_M_X64)
    // Eight words at a time: each copied into the top half of a 32-bit lane
    // and shifted down, which extends its sign (the plain loop is not
    // vectorised at -O2).
    const __m128 scale = _mm_set1_ps(Scale);
    for (; i + 8 <= 2 * count; i += 8) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 2 * i));
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
#endif
    for (; i < 2 * count; ++i) {
        const auto word = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        out[i] = float(word) * Scale;
    }
}

void decodeAnalyzerSamples(const unsigned char *bytes, int count, float *inphase, float *quadrature)
{
    constexpr float Scale = 1.0f / FullScale16;
    int n = 0;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    if (simdPath() >= SimdPath::Avx512)
        n = decodePlanarAvx512(bytes, count, inphase, quadrature);
#endif
#if defined(__SSE2__) || defined(_M_X64)
    // Four samples at a time, decoded as above, then the I and the Q of
    // the two halves gathered.
    const __m128 scale = _mm_set1_ps(Scale);
    for (; n + 4 <= count; n += 4) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 4 * n));
        const __m128 low = _mm_mul_ps(
            _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16)), scale);
        const __m128 high = _mm_mul_ps(
            _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16)), scale);
        _mm_storeu_ps(inphase + n, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(quadrature + n, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; n < count; ++n) {
        const unsigned char *sample = bytes + std::size_t(n) * StreamSampleSize;
        inphase[n] = float(static_cast<short>(sample[0] | (sample[1] << 8))) * Scale;
        quadrature[n] = float(static_cast<short>(sample[2] | (sample[3] << 8))) * Scale;
    }
}

void quantiseToRtl(const std::complex<float> *samples, int count, unsigned char *bytes)
{
    quantiseToRtl(samples, count, bytes, 1.0f);
}

OutputLevel quantiseToRtl(
    const std::complex<float> *samples, int count, unsigned char *bytes, float gain)
{
    OutputLevel level;
    quantiseKernel(simdPath())(samples, count, bytes, gain, &level.peak, &level.clipped);
    return level;
}

void convertSamples(const unsigned char *input, int sampleCount, unsigned char *output)
{
    int done = 0;
    switch (simdPath()) {
    case SimdPath::Avx512: // no kernel of its own
    case SimdPath::Avx2:
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
        done = convertSamplesAvx2(input, sampleCount, output);
#endif
        [[fallthrough]]; // the SSE2 kernel takes what is left of a group of eight
    case SimdPath::Sse2:
#if defined(__SSE2__) || defined(_M_X64)
        done += convertSamplesSse2(input + std::size_t(done) * StreamSampleSize, sampleCount - done,
            output + std::size_t(done) * RtlBytesPerSample);
#endif
        break;
    case SimdPath::Scalar:
        break;
    }
    for (; done < sampleCount; ++done) {
        const unsigned char *sample = input + std::size_t(done) * StreamSampleSize;
        unsigned char *out = output + std::size_t(done) * RtlBytesPerSample;
        out[0] = (unsigned char)(sample[1] ^ 0x80);
        out[1] = (unsigned char)(sample[3] ^ 0x80);
        std::memset(out + 2, 0x80, RtlBytesPerSample - 2);
    }
}
