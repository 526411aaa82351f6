#include "rtlgainsetting.h"

#include <cstdlib>

namespace {

constexpr float TenthsPerDb = 10.0f;

} // namespace

int RtlGainSetting::nearestStep(qint32 tenths)
{
    int best = 0;
    for (int i = 1; i < RtlGainCount; ++i) {
        if (std::abs(qint64(RtlGainTenths[i]) - tenths)
            < std::abs(qint64(RtlGainTenths[best]) - tenths))
            best = i;
    }
    return best;
}

float RtlGainSetting::manualDb() const { return float(RtlGainTenths[step]) / TenthsPerDb; }

bool RtlGainSetting::apply(const RtlCommand &command)
{
    switch (command.code) {
    case RtlSetGainMode:
        // 0 asks for the automatic gain, anything else for the manual one.
        manualMode = command.parameter != 0;
        return true;
    case RtlSetGain:
        // The parameter is a signed gain in tenths of a dB.
        step = nearestStep(qint32(command.parameter));
        return true;
    case RtlSetAgcMode:
        agc = command.parameter != 0;
        return true;
    case RtlSetTunerGainByIndex:
        // Choosing a step of the table is a manual gain.
        manualMode = true;
        step =
            command.parameter < quint32(RtlGainCount) ? int(command.parameter) : RtlGainCount - 1;
        return true;
    default:
        return false;
    }
}
