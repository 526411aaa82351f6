#include "autoreferencelevel.h"

#include <algorithm>
#include <limits>

namespace {

// Listed values are floats read from text: these count as one level.
constexpr float SameLevelDb = 0.01f;
constexpr double PercentPerShare = 100.0;

} // namespace

std::optional<float> AutoReferenceLevel::nextLevel(
    const std::vector<float> &listed, float current, const SignalLevels &lastSecond)
{
    std::vector<float> levels = listed;
    std::sort(levels.begin(), levels.end());
    if (lastSecond.clippedPercent > ClippingPercent) {
        // How far above full scale the input went is unknown: one step.
        for (const float level : levels) {
            if (level > current + SameLevelDb)
                return level;
        }
        return std::nullopt;
    }
    // Silence has no peak and fits every level.
    const double peak = lastSecond.peakDbfs.value_or(-std::numeric_limits<double>::infinity());
    if (!(peak < StepDownBelowDbfs))
        return std::nullopt;
    // Each dB the level goes down raises the samples by one dB.
    for (const float level : levels) {
        if (level < current - SameLevelDb && peak + double(current - level) <= -HeadroomDb)
            return level;
    }
    return std::nullopt;
}

std::optional<float> AutoReferenceLevel::startingLevel(const std::vector<float> &listed)
{
    if (listed.empty())
        return std::nullopt;
    return *std::max_element(listed.begin(), listed.end());
}

void AutoReferenceLevel::setSampleRate(int samplesPerSecond)
{
    if (samplesPerSecond == rate)
        return;
    rate = samplesPerSecond;
    restartMeasuring();
}

void AutoReferenceLevel::setLevelInForce(float level)
{
    inForce = level;
    awaitingChange = false;
    restartMeasuring();
}

bool AutoReferenceLevel::confirmLevelSent()
{
    if (!sent)
        return false;
    setLevelInForce(*sent);
    sent.reset();
    return true;
}

void AutoReferenceLevel::reset()
{
    inForce.reset();
    sent.reset();
    awaitingChange = false;
    restartMeasuring();
}

void AutoReferenceLevel::restartMeasuring()
{
    sinceChange = 0;
    toSettle = rate / SettleDivisor;
    window = LevelSums();
}

std::optional<float> AutoReferenceLevel::addBlock(const LevelSums &block)
{
    if (!inForce || awaitingChange || rate <= 0 || listed.empty() || block.sampleCount <= 0)
        return std::nullopt;
    sinceChange += block.sampleCount;
    if (toSettle > 0) {
        toSettle -= block.sampleCount;
        return std::nullopt;
    }
    window.sampleCount += block.sampleCount;
    window.peak = std::max(window.peak, block.peak);
    window.power += block.power;
    window.clipped += block.clipped;
    if (sinceChange < rate)
        return std::nullopt;

    SignalLevels levels = SignalMonitor::levelsOf(window);
    // Clipping counts against a whole second's samples, so that it is
    // judged at once, before the second being measured is over.
    levels.clippedPercent = PercentPerShare * double(window.clipped)
        / double(std::max<qint64>(window.sampleCount, rate));
    const bool secondOver = window.sampleCount >= rate;
    if (levels.clippedPercent <= ClippingPercent && !secondOver)
        return std::nullopt;
    const std::optional<float> next = nextLevel(listed, *inForce, levels);
    if (secondOver)
        window = LevelSums();
    if (next)
        awaitingChange = true;
    return next;
}
