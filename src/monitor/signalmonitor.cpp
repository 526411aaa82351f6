#include "signalmonitor.h"

#include "streamprotocol.h"

#include <QtEndian>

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
constexpr double TenthsPerUnit = 10.0;

// Full scale is a power of two, so the product is exact.
constexpr float PerFullScale = float(1.0 / FullScale);

void toComplex(const uchar *samples, std::size_t count, std::complex<float> *out)
{
    for (std::size_t n = 0; n < count; ++n) {
        const uchar *sample = samples + n * StreamSampleSize;
        out[n] = { float(qFromLittleEndian<qint16>(sample)) * PerFullScale,
            float(qFromLittleEndian<qint16>(sample + 2)) * PerFullScale };
    }
}

bool isClipped(int component)
{
    return component > HighestUnclipped || component < LowestUnclipped;
}

} // namespace

SignalMonitor::SignalMonitor()
    : recent(std::size_t(SpectrumSize) * StreamSampleSize)
    , transformInput(std::size_t(SpectrumSize))
    , spectrum(SpectrumSize)
{
}

LevelSums SignalMonitor::measure(const uchar *samples, int sampleCount)
{
    LevelSums sums;
    int peak = 0;
    qint64 power = 0;
    qint64 clipped = 0;
    for (int n = 0; n < sampleCount; ++n) {
        const uchar *sample = samples + std::size_t(n) * StreamSampleSize;
        const int i = qFromLittleEndian<qint16>(sample);
        const int q = qFromLittleEndian<qint16>(sample + 2);
        peak = std::max(peak, std::max(std::abs(i), std::abs(q)));
        power += qint64(i) * i + qint64(q) * q;
        clipped += (isClipped(i) || isClipped(q)) ? 1 : 0;
    }
    sums.sampleCount = sampleCount;
    sums.peak = peak;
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
        const double rms = std::sqrt(sums.power / double(sums.sampleCount));
        levels.rmsDbfs = DecibelsPerAmplitudeDecade * std::log10(rms / FullScale);
    }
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
