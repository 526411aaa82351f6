#include "bandwidthfollow.h"

#include "controlprotocol.h"

#include <utility>

BandwidthFollow::BandwidthFollow(AutomaticRule automaticRule, QObject *parent)
    : QObject(parent)
    , rule(std::move(automaticRule))
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &BandwidthFollow::follow);
}

void BandwidthFollow::setChoice(const BandwidthChoice &choice)
{
    setting = choice;
    switch (choice.kind) {
    case BandwidthChoice::Default:
        // Back to the usual bandwidth only when another one was sent.
        if (sent != 0)
            request(VexaControl::DefaultRbw);
        break;
    case BandwidthChoice::Listed:
        request(bandwidthHertz(choice.value));
        break;
    case BandwidthChoice::Automatic:
        timer.stop();
        clock.invalidate();
        follow();
        break;
    }
}

void BandwidthFollow::setClientRate(quint32 rate)
{
    clientRate = rate;
    follow();
}

quint32 BandwidthFollow::automaticNow() const { return rule(clientRate); }

void BandwidthFollow::startRun()
{
    pending = false;
    sent = 0;
    timer.stop();
    clock.invalidate();
}

void BandwidthFollow::stopRun() { timer.stop(); }

quint32 BandwidthFollow::takeStartupBandwidth()
{
    quint32 hz = 0;
    if (setting.kind == BandwidthChoice::Listed)
        hz = bandwidthHertz(setting.value);
    else if (setting.kind == BandwidthChoice::Automatic)
        hz = automaticNow();
    sent = hz != 0 ? hz : VexaControl::DefaultRbw;
    pending = false;
    return sent;
}

quint32 BandwidthFollow::takePending()
{
    pending = false;
    sent = pendingValue;
    return sent;
}

void BandwidthFollow::request(quint32 hz)
{
    // Before the start-up sequence sends its bandwidth, the choice alone
    // decides what it sends.
    if (hz == 0 || sent == 0)
        return;
    const quint32 target = pending ? pendingValue : sent;
    if (hz == target)
        return;
    if (hz == sent) {
        // Back to the bandwidth in force before the change went out.
        pending = false;
        return;
    }
    pending = true;
    pendingValue = hz;
    emit changePending();
}

void BandwidthFollow::follow()
{
    if (setting.kind != BandwidthChoice::Automatic || sent == 0)
        return;
    const quint32 hz = automaticNow();
    const quint32 target = pending ? pendingValue : sent;
    if (hz == 0 || hz == target)
        return;
    // A client that sweeps through rates retunes the analyzer once a
    // second at most, to the latest rate.
    if (clock.isValid() && clock.elapsed() < IntervalMs) {
        if (!timer.isActive())
            timer.start(int(IntervalMs - clock.elapsed()));
        return;
    }
    clock.start();
    request(hz);
}
