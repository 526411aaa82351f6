// The analyzer's I/Q bandwidth: the user's choice, and the automatic one that
// follows the controlling client's sample rate.

#include "vexaconnector.h"

void VexaConnector::setBandwidthChoice(const BandwidthChoice &choice)
{
    bandwidthFollow.setChoice(choice);
}

quint32 VexaConnector::automaticBandwidthFor(quint32 clientRate) const
{
    if (rtlHub.outputMode() != RtlOutputMode::Resampled)
        return 0;
    QList<float> values;
    values.reserve(rbwList.size());
    for (const RBWEntry &entry : rbwList)
        values << entry.value;
    return automaticBandwidth(clientRate, values);
}
