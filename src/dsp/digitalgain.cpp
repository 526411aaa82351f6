/*
 * Holds one gain in two forms, decibels and linear factor, which set() updates together so that
 * they agree. Manual calls set it directly, while observe() moves it only in automatic mode.
 * Switching modes clears the hold, but going automatic keeps the current gain.
 */
#include "digitalgain.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

float toDb(float ratio) { return 20.0f * std::log10(ratio); }

} // namespace

DigitalGain::DigitalGain(int sampleRate)
    : rate(std::max(sampleRate, 0))
{
}

void DigitalGain::setSampleRate(int newRate) { rate = std::max(newRate, 0); }

void DigitalGain::set(float newDb)
{
    // NaN is caught first, as std::clamp would pass it through.
    db = std::isnan(newDb) ? MinGainDb : std::clamp(newDb, MinGainDb, MaxGainDb);
    linear = std::pow(10.0f, db / 20.0f);
}

void DigitalGain::setManualGain(float newDb)
{
    automatic = false;
    holdLeft = 0;
    set(newDb);
}

void DigitalGain::setAutomatic()
{
    if (automatic)
        return;
    automatic = true;
    holdLeft = 0;
}

void DigitalGain::observe(float peak, std::int64_t clipped, std::int64_t samples)
{
    if (!automatic || samples <= 0)
        return;
    const std::int64_t holdSamples = std::int64_t(rate) * HoldSeconds;
    // A block of silence (or a NaN peak) reads as far below the target.
    const float peakDb = peak > 0.0f ? toDb(peak) : -std::numeric_limits<float>::infinity();
    if (clipped > 0 || peakDb > TargetPeakDb) {
        // A peak at -1 dB is 3 dB over, so a gain of 20 falls to 17, or to 14 if components
        // clipped.
        const float excess = peakDb - TargetPeakDb;
        set(db - (clipped > 0 ? std::max(excess, ClipBackoffDb) : excess));
        holdLeft = holdSamples;
        return;
    }
    const bool fits = peakDb >= TargetPeakDb - HoldMarginDb;
    if (fits)
        holdLeft = holdSamples;
    else if (holdLeft > 0) {
        holdLeft = std::max<std::int64_t>(holdLeft - samples, 0);
        return;
    }
    if (rate <= 0)
        return;
    // Rises no further than to where this block's peak would meet the target.
    const float below = TargetPeakDb - peakDb;
    const float perSecond = below > FastRiseBelowDb ? FastRiseDbPerSecond : RiseDbPerSecond;
    // At 1000 samples per second, 500 samples with a peak at -20 dB raise the gain by 10 dB.
    const float step = perSecond * float(samples) / float(rate);
    set(db + std::min(step, below));
}
