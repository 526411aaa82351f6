/*
 * Picks from a list of bandwidths the one that suits a client's sample rate. Entries that do not
 * round to a valid number of hertz, or that the resampler cannot convert, are passed over; 0 means
 * that no choice was possible.
 */
#include "bandwidthchoice.h"

#include "iqresampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

quint32 bandwidthHertz(float value)
{
    constexpr double Largest = double(std::numeric_limits<quint32>::max());
    const double rounded = std::round(double(value));
    if (!std::isfinite(rounded) || rounded < 1.0 || rounded > Largest)
        return 0;
    return quint32(rounded);
}

quint32 automaticBandwidth(quint32 clientRate, const QList<float> &listed)
{
    if (clientRate == 0 || clientRate > quint32(MaxResampledRate))
        return 0;
    quint32 smallestWideEnough = 0;
    quint32 widest = 0;
    for (const float value : listed) {
        const quint32 hz = bandwidthHertz(value);
        if (hz == 0 || hz > quint32(MaxResampledRate)
            || !IqResampler::canResample(int(hz), int(clientRate)))
            continue;
        if (hz >= clientRate && (smallestWideEnough == 0 || hz < smallestWideEnough))
            smallestWideEnough = hz;
        widest = std::max(widest, hz);
    }
    // If 200000, 300000 and 600000 are all usable, a client rate of 250000 gets 300000; 700000
    // gets the widest, 600000.
    return smallestWideEnough != 0 ? smallestWideEnough : widest;
}
