/*
 * Reduces each block of 16-bit I/Q samples to a few sums and keeps the newest samples in a ring,
 * so that levels and a spectrum can be worked out later, when a caller asks. addBlock feeds both
 * stores; levels() adds up recent summaries and passes them to levelsOf, while updateSpectrum
 * transforms the ring into the running average. A new rate empties both stores, a new centre
 * frequency only the ring and the spectrum. Nothing here locks, so calls on one object must not
 * overlap.
 */
#include "signalmonitor.h"

#include "streamprotocol.h"

#include <QCoreApplication>
#include <QtEndian>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double FullScale = 32768.0;
constexpr double DecibelsPerAmplitudeDecade = 20.0;
constexpr double PercentPerShare = 100.0;
// The 8-bit output keeps a component's high byte: these are the values
// whose high byte is 127 or -128, the output's 255 and 0.
constexpr int HighestUnclipped = 32511;
constexpr int LowestUnclipped = -32512;
constexpr int LevelDecimals = 1;
constexpr int PercentDecimals = 2;
// Goes with LevelDecimals: decibelText rounds to tenths because it prints one decimal.
constexpr double TenthsPerUnit = 10.0;

// Full scale is a power of two, so the product is exact.
constexpr float PerFullScale = float(1.0 / FullScale);

// Gives values from -1.0 up to just below 1.0: -32768 becomes -1.0 and 16384 becomes 0.5. A count
// of 0 writes nothing, as happens in updateSpectrum when the oldest sample sits at index 0.
void toComplex(const uchar *samples, std::size_t count, std::complex<float> *out)
{
    for (std::size_t n = 0; n < count; ++n) {
        const uchar *sample = samples + n * StreamSampleSize;
        out[n] = { float(qFromLittleEndian<qint16>(sample)) * PerFullScale,
            float(qFromLittleEndian<qint16>(sample + 2)) * PerFullScale };
    }
}

// Must agree with the SSE2 comparison in measure, or the count would depend on which loop a sample
// falls into. 32511 passes and 32512 is clipped; -32512 passes and -32513 is clipped.
bool isClipped(int component)
{
    return component > HighestUnclipped || component < LowestUnclipped;
}

} // namespace

// Both buffers get their full size here, so the sample path need not grow them. recent counts
// bytes, transformInput whole samples.
SignalMonitor::SignalMonitor()
    : recent(std::size_t(SpectrumSize) * StreamSampleSize)
    , transformInput(std::size_t(SpectrumSize))
    , spectrum(SpectrumSize)
{
}

// SSE2 takes groups of four samples and leaves the last zero to three to the plain loop, which
// does all the work elsewhere; n carries the position over. A count of zero or less skips both
// loops and gives zero sums.
LevelSums SignalMonitor::measure(const uchar *samples, int sampleCount)
{
    LevelSums sums;
    sums.sampleCount = std::max(sampleCount, 0);
    int highest = 0;
    int lowest = 0;
    // An integer, so small terms are not rounded away. A sample adds at most 2^31, so overflow
    // would take 2^33 samples, more than an int can count.
    quint64 power = 0;
    qint64 clipped = 0;
    int n = 0;
#if defined(__SSE2__) && Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // It sees every block of the stream, four samples at a time: I and Q
    // side by side are the two 16-bit halves of a 32-bit lane.
    const __m128i above = _mm_set1_epi16(qint16(HighestUnclipped));
    const __m128i below = _mm_set1_epi16(qint16(LowestUnclipped));
    const __m128i zero = _mm_setzero_si128();
    __m128i high = zero;
    __m128i low = zero;
    __m128i powerLanes = zero;
    __m128i unclippedLanes = zero;
    constexpr int SamplesPerStep = 4;
    for (; n + SamplesPerStep <= sampleCount; n += SamplesPerStep) {
        // An unaligned load: the block may start at any address.
        const __m128i v = _mm_loadu_si128(
            reinterpret_cast<const __m128i *>(samples + std::size_t(n) * StreamSampleSize));
        high = _mm_max_epi16(high, v);
        low = _mm_min_epi16(low, v);
        // I² + Q² per sample; at most 2^31, so exact read as unsigned.
        const __m128i squares = _mm_madd_epi16(v, v);
        // Pairing each 32-bit sum with a zero widens it to 64 bits without a sign, so 2^31 stays
        // positive.
        powerLanes = _mm_add_epi64(powerLanes, _mm_unpacklo_epi32(squares, zero));
        powerLanes = _mm_add_epi64(powerLanes, _mm_unpackhi_epi32(squares, zero));
        const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(v, above), _mm_cmplt_epi16(v, below));
        // All ones where neither I nor Q is clipped: subtracting counts one.
        unclippedLanes = _mm_sub_epi32(unclippedLanes, _mm_cmpeq_epi32(outside, zero));
    }
    alignas(16) qint16 highs[8];
    alignas(16) qint16 lows[8];
    alignas(16) quint64 powers[2];
    alignas(16) qint32 unclipped[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(highs), high);
    _mm_store_si128(reinterpret_cast<__m128i *>(lows), low);
    _mm_store_si128(reinterpret_cast<__m128i *>(powers), powerLanes);
    _mm_store_si128(reinterpret_cast<__m128i *>(unclipped), unclippedLanes);
    for (int k = 0; k < 8; ++k) {
        highest = std::max<int>(highest, highs[k]);
        lowest = std::min<int>(lowest, lows[k]);
    }
    power = powers[0] + powers[1];
    // n is now the number of samples the vector loop took. With n = 8 and lanes of 2, 2, 1 and 2,
    // one sample was clipped.
    clipped = n - (qint64(unclipped[0]) + unclipped[1] + unclipped[2] + unclipped[3]);
#endif
    for (; n < sampleCount; ++n) {
        const uchar *sample = samples + std::size_t(n) * StreamSampleSize;
        const int i = qFromLittleEndian<qint16>(sample);
        const int q = qFromLittleEndian<qint16>(sample + 2);
        highest = std::max(highest, std::max(i, q));
        lowest = std::min(lowest, std::min(i, q));
        // Each square fits an int, but two of -32768 add up to 2^31, one too many, so they are
        // widened before the addition.
        power += quint64(i * i) + quint64(q * q);
        clipped += (isClipped(i) || isClipped(q)) ? 1 : 0;
    }
    sums.peak = std::max(highest, -lowest);
    sums.power = double(power);
    sums.clipped = clipped;
    return sums;
}

SignalLevels SignalMonitor::levelsOf(const LevelSums &sums)
{
    SignalLevels levels;
    levels.sampleCount = sums.sampleCount;
    if (sums.sampleCount <= 0)
        return levels;
    levels.clippedPercent = PercentPerShare * double(sums.clipped) / double(sums.sampleCount);
    if (sums.peak > 0)
        levels.peakDbfs = DecibelsPerAmplitudeDecade * std::log10(sums.peak / FullScale);
    if (sums.power > 0) {
        // This is the rms of the complex magnitude, while the peak is of one component: a steady I
        // = Q = 32767 reads about +3 dBFS here and 0 as peak.
        const double rms = std::sqrt(sums.power / double(sums.sampleCount));
        levels.rmsDbfs = DecibelsPerAmplitudeDecade * std::log10(rms / FullScale);
    }
    // Clipping goes first, since a clipped signal also has a high peak and would pass as good. The
    // test for silence must precede the weak one, which reads the optional's value.
    if (levels.clippedPercent > ClippingPercent)
        levels.verdict = SignalLevels::Verdict::Clipping;
    else if (!levels.peakDbfs)
        levels.verdict = SignalLevels::Verdict::NoSignal;
    else if (*levels.peakDbfs < WeakPeakDbfs)
        levels.verdict = SignalLevels::Verdict::Weak;
    else
        levels.verdict = SignalLevels::Verdict::Good;
    return levels;
}

QString SignalMonitor::levelHint(const SignalLevels &levels)
{
    switch (levels.verdict) {
    case SignalLevels::Verdict::Clipping:
        return QCoreApplication::translate(
            "SignalMonitor", "Clipping: choose a higher reference level or more attenuation.");
    case SignalLevels::Verdict::Weak:
        return QCoreApplication::translate("SignalMonitor",
            "Weak signal: the output uses fewer than three bits; choose a lower reference level.");
    case SignalLevels::Verdict::NoSignal:
    case SignalLevels::Verdict::Good:
        break;
    }
    return {};
}

QString SignalMonitor::decibelText(const std::optional<double> &dbfs)
{
    if (!dbfs)
        return QStringLiteral("-");
    // Rounded first and added to +0.0, so that -0.04 reads "0.0".
    const double rounded = std::round(*dbfs * TenthsPerUnit) / TenthsPerUnit + 0.0;
    return QString::number(rounded, 'f', LevelDecimals);
}

QString SignalMonitor::percentText(double percent)
{
    return QString::number(percent, 'f', PercentDecimals);
}

void SignalMonitor::addBlock(const uchar *samples, int sampleCount)
{
    if (sampleCount <= 0)
        return;
    summaries[std::size_t(summaryNext)] = measure(samples, sampleCount);
    summaryNext = (summaryNext + 1) % MaxBlockSummaries;
    summaryCount = std::min(summaryCount + 1, MaxBlockSummaries);

    // Only the latest SpectrumSize samples matter; copy them into the ring.
    const int keep = std::min(sampleCount, SpectrumSize);
    const uchar *from = samples + std::size_t(sampleCount - keep) * StreamSampleSize;
    // What fits before the ring's end; the rest wraps to its start. In a ring of 8 with recentNext
    // 6 and keep 5, two samples go to slots 6 and 7, three to 0 to 2, and recentNext becomes 3.
    const int first = std::min(keep, SpectrumSize - recentNext);
    std::memcpy(recent.data() + std::size_t(recentNext) * StreamSampleSize, from,
        std::size_t(first) * StreamSampleSize);
    std::memcpy(recent.data(), from + std::size_t(first) * StreamSampleSize,
        std::size_t(keep - first) * StreamSampleSize);
    recentNext = (recentNext + keep) % SpectrumSize;
    recentFill = std::min(recentFill + keep, SpectrumSize);
    recentChanged = true;
}

void SignalMonitor::setSampleRate(int samplesPerSecond)
{
    if (samplesPerSecond == rate)
        return;
    rate = samplesPerSecond;
    summaryCount = 0;
    summaryNext = 0;
    clearSamples();
}

void SignalMonitor::setCenterFrequency(quint32 hertz)
{
    if (hertz == centerHz)
        return;
    centerHz = hertz;
    clearSamples();
}

void SignalMonitor::reset()
{
    rate = 0;
    summaryCount = 0;
    summaryNext = 0;
    clearSamples();
}

// The old bytes stay in the ring, but a fill of 0 keeps updateSpectrum from reading them until
// SpectrumSize new samples have come.
void SignalMonitor::clearSamples()
{
    recentNext = 0;
    recentFill = 0;
    recentChanged = false;
    spectrum.reset();
}

SignalLevels SignalMonitor::levels() const
{
    // The newest summaries back to a second's worth of samples.
    LevelSums total;
    for (int k = 1; k <= summaryCount; ++k) {
        // Tested before a block is added, so whole blocks count and the total may pass a second:
        // at a rate of 1000, blocks of 300 add up to 1200. A rate of 0 sets no limit.
        if (rate > 0 && total.sampleCount >= rate)
            break;
        const int index = (summaryNext - k + MaxBlockSummaries) % MaxBlockSummaries;
        const LevelSums &block = summaries[std::size_t(index)];
        total.sampleCount += block.sampleCount;
        total.peak = std::max(total.peak, block.peak);
        total.power += block.power;
        total.clipped += block.clipped;
    }
    return levelsOf(total);
}

LevelSums SignalMonitor::latestBlock() const
{
    if (summaryCount == 0)
        return LevelSums();
    return summaries[std::size_t((summaryNext - 1 + MaxBlockSummaries) % MaxBlockSummaries)];
}

// A new block, however short, allows another transform, which may then share most of its samples
// with the one before.
bool SignalMonitor::updateSpectrum()
{
    if (!recentChanged || recentFill < SpectrumSize)
        return false;
    // recentNext is the oldest sample of a full ring: convert from there
    // to the ring's end, then from its start.
    const std::size_t older = std::size_t(SpectrumSize - recentNext);
    const uchar *oldest = recent.data() + std::size_t(recentNext) * StreamSampleSize;
    toComplex(oldest, older, transformInput.data());
    toComplex(recent.data(), std::size_t(recentNext), transformInput.data() + older);
    spectrum.add(transformInput.data());
    recentChanged = false;
    ++transforms;
    return true;
}
