// The analyzer's I/Q bandwidth between the user's choice and the analyzer:
// what the start-up sends, which change waits to be sent while streaming,
// and the automatic choice that follows the controlling client's rate, at
// most once a second.

#ifndef BANDWIDTHFOLLOW_H
#define BANDWIDTHFOLLOW_H

#include "bandwidthchoice.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class BandwidthFollow : public QObject {
    Q_OBJECT

public:
    // The automatic bandwidth changes at most this often.
    static constexpr int IntervalMs = 1000;
    // The automatic bandwidth for a client rate now, 0 when none serves it.
    using AutomaticRule = std::function<quint32(quint32 clientRate)>;

    explicit BandwidthFollow(AutomaticRule rule, QObject *parent = nullptr);

    void setChoice(const BandwidthChoice &choice);
    BandwidthChoice choice() const { return setting; }
    // The controlling client's rate as asked; followed when automatic.
    void setClientRate(quint32 rate);
    // Follows again, after what the rule depends on has changed.
    void follow();

    // A new run: nothing sent yet, nothing waiting.
    void startRun();
    // The run has ended: no delayed change.
    void stopRun();
    // The bandwidth the start-up sends, now in force.
    quint32 takeStartupBandwidth();
    // A change waits to be sent; taking it puts it in force.
    bool isPending() const { return pending; }
    quint32 takePending();
    // The bandwidth last sent, 0 before any in this run.
    quint32 inForce() const { return sent; }

signals:
    // A change now waits to be sent.
    void changePending();

private:
    quint32 automaticNow() const;
    void request(quint32 hz);

    AutomaticRule rule;
    BandwidthChoice setting;
    // The controlling client's latest rate request, 0 before any.
    quint32 clientRate = 0;
    bool pending = false;
    quint32 pendingValue = 0;
    quint32 sent = 0;
    // The automatic bandwidth's last change, and the timer that applies a
    // later request once the interval has passed.
    QElapsedTimer clock;
    QTimer timer;
};

#endif // BANDWIDTHFOLLOW_H
