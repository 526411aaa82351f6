/*
 * Narrows the listed bandwidths to those the resampler can bring down to the client's rate and
 * leaves the pick among them to chooseBandwidth().
 */
#include "bandwidthchoice.h"

#include "iqresampler.h"


quint32 automaticBandwidth(quint32 clientRate, const QList<float> &listed)
{
    if (clientRate == 0 || clientRate > quint32(MaxResampledRate))
        return 0;
    QList<quint32> usable;
    for (const float value : listed) {
        const quint32 hz = bandwidthHertz(value);
        if (hz != 0 && hz <= quint32(MaxResampledRate)
            && IqResampler::canResample(int(hz), int(clientRate)))
            usable << hz;
    }
    return VexaControl::chooseBandwidth(clientRate, usable);
}
