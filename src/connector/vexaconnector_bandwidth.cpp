// The analyzer's I/Q bandwidth: the user's choice, and the automatic one that
// follows the controlling client's sample rate.

#include "controlprotocol.h"
#include "vexaconnector.h"

void VexaConnector::setBandwidthChoice(const BandwidthChoice &choice)
{
    bandwidthSetting = choice;
    switch (choice.kind) {
    case BandwidthChoice::Default:
        // Back to the usual bandwidth only when another one was sent.
        if (rbwSent != 0)
            requestBandwidth(VexaControl::DefaultRbw);
        break;
    case BandwidthChoice::Listed:
        requestBandwidth(bandwidthHertz(choice.value));
        break;
    case BandwidthChoice::Automatic:
        bandwidthFollowTimer.stop();
        bandwidthFollowClock.invalidate();
        followClientRate();
        break;
    }
}

quint32 VexaConnector::automaticBandwidthNow() const
{
    if (rtlHub.outputMode() != RtlOutputMode::Resampled)
        return 0;
    QList<float> values;
    values.reserve(rbwList.size());
    for (const RBWEntry &entry : rbwList)
        values << entry.value;
    return automaticBandwidth(followedClientRate, values);
}

quint32 VexaConnector::startupBandwidth() const
{
    quint32 hz = 0;
    if (bandwidthSetting.kind == BandwidthChoice::Listed)
        hz = bandwidthHertz(bandwidthSetting.value);
    else if (bandwidthSetting.kind == BandwidthChoice::Automatic)
        hz = automaticBandwidthNow();
    return hz != 0 ? hz : VexaControl::DefaultRbw;
}

void VexaConnector::requestBandwidth(quint32 hz)
{
    // Before the start-up sequence sends its bandwidth, the choice alone
    // decides what it sends.
    if (hz == 0 || rbwSent == 0)
        return;
    const quint32 target = rbwPending ? rbwValue : rbwSent;
    if (hz == target)
        return;
    if (hz == rbwSent) {
        // Back to the bandwidth in force before the change went out.
        rbwPending = false;
        return;
    }
    rbwPending = true;
    rbwValue = hz;
    sendPendingTuning();
}

void VexaConnector::followClientRate()
{
    if (bandwidthSetting.kind != BandwidthChoice::Automatic || rbwSent == 0)
        return;
    const quint32 hz = automaticBandwidthNow();
    const quint32 target = rbwPending ? rbwValue : rbwSent;
    if (hz == 0 || hz == target)
        return;
    // A client that sweeps through rates retunes the analyzer once a
    // second at most, to the latest rate.
    if (bandwidthFollowClock.isValid()
        && bandwidthFollowClock.elapsed() < BandwidthFollowIntervalMs) {
        if (!bandwidthFollowTimer.isActive())
            bandwidthFollowTimer.start(
                int(BandwidthFollowIntervalMs - bandwidthFollowClock.elapsed()));
        return;
    }
    bandwidthFollowClock.start();
    requestBandwidth(hz);
}
