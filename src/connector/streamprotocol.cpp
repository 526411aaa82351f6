#include "streamprotocol.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#endif

StreamPacketHeader decodeStreamPacketHeader(const uchar *bytes)
{
    StreamPacketHeader header;
    header.byteOrder = qFromLittleEndian<quint16>(bytes + 0);
    header.headerVersion = qFromLittleEndian<quint16>(bytes + 2);
    header.packetType = qFromLittleEndian<quint16>(bytes + 4);
    header.contextSize = qFromLittleEndian<quint32>(bytes + 16);
    header.sampleCount = qFromLittleEndian<quint32>(bytes + 20);
    header.sampleSize = qFromLittleEndian<quint32>(bytes + 24);
    return header;
}

StreamContext decodeStreamContext(const uchar *bytes)
{
    StreamContext context;
    context.sampleFormat = qFromLittleEndian<quint16>(bytes + 16);
    const quint32 rateBits = qFromLittleEndian<quint32>(bytes + 24);
    std::memcpy(&context.sampleRate, &rateBits, sizeof context.sampleRate);
    return context;
}

void encodeStreamPacketHeader(const StreamPacketHeader &header, uchar *bytes)
{
    std::memset(bytes, 0, StreamHeaderSize);
    qToLittleEndian<quint16>(header.byteOrder, bytes + 0);
    qToLittleEndian<quint16>(header.headerVersion, bytes + 2);
    qToLittleEndian<quint16>(header.packetType, bytes + 4);
    qToLittleEndian<quint32>(header.contextSize, bytes + 16);
    qToLittleEndian<quint32>(header.sampleCount, bytes + 20);
    qToLittleEndian<quint32>(header.sampleSize, bytes + 24);
}

void encodeStreamContext(const StreamContext &context, uchar *bytes)
{
    std::memset(bytes, 0, StreamContextSize);
    qToLittleEndian<quint16>(context.sampleFormat, bytes + 16);
    quint32 rateBits = 0;
    std::memcpy(&rateBits, &context.sampleRate, sizeof rateBits);
    qToLittleEndian<quint32>(rateBits, bytes + 24);
}

bool isUsableSampleRate(float sampleRate)
{
    // 2^31 is exactly representable; every float below it truncates into an int.
    constexpr float IntLimit = 2147483648.0f;
    return std::isfinite(sampleRate) && sampleRate >= float(SampleBlocksPerSecond)
        && sampleRate < IntLimit;
}

int sampleBlockSizeForRate(int sampleRate)
{
    const int samples =
        std::clamp(sampleRate / SampleBlocksPerSecond, MinBlockSamples, MaxBlockSamples);
    return samples * StreamSampleSize;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// Eight samples make 96 output bytes, three 32-byte vectors. Each vector
// first gathers the samples it needs into the right 128-bit lane (the byte
// shuffle does not cross lanes), then moves their high bytes into place and
// zeroes the rest; returns how many samples it converted.
__attribute__((target("avx2"))) static int convertSamplesAvx2(
    const uchar *input, int sampleCount, uchar *output)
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

void convertSamples(const uchar *input, int sampleCount, uchar *output)
{
    int done = 0;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (hasAvx2)
        done = convertSamplesAvx2(input, sampleCount, output);
#endif
#if defined(__SSE2__) || defined(_M_X64)
    // Four samples make 48 output bytes, three vectors of eight 16-bit words;
    // sample k's I/Q pair lands in word 6k, every other byte is 0x80.
    constexpr int GroupSamples = 4;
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
#endif
    for (; done < sampleCount; ++done) {
        const uchar *sample = input + std::size_t(done) * StreamSampleSize;
        uchar *out = output + std::size_t(done) * RtlBytesPerSample;
        out[0] = uchar(sample[1] ^ 0x80);
        out[1] = uchar(sample[3] ^ 0x80);
        std::memset(out + 2, 0x80, RtlBytesPerSample - 2);
    }
}
