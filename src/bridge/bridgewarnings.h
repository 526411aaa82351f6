// Warnings the console bridge logs without -v: what it does not follow of
// a client's requests, and input levels that need another setting. Each
// kind is logged at most once a minute per client, so that a client that
// repeats a request, or a signal that keeps clipping, costs one line.

#ifndef BRIDGEWARNINGS_H
#define BRIDGEWARNINGS_H

#include "signalmonitor.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

enum class BridgeWarning {
    RefusedRate,
    ZeroInsertionRate,
    IgnoredTuning,
    ReplacedClient,
    Clipping,
    WeakSignal,
};

class WarningLimiter {
public:
    static constexpr qint64 IntervalMs = 60 * 1000;
    // Clients remembered at most; past it the oldest entries go first.
    static constexpr int MaxEntries = 1024;

    // Milliseconds from any fixed point; a monotonic clock by default.
    using Clock = std::function<qint64()>;
    explicit WarningLimiter(Clock clock = {});

    // Whether a warning of this kind about this client (an address, or
    // empty for the analyzer's stream) may be logged now; if so, the next
    // one waits a minute.
    bool allow(BridgeWarning kind, const QString &client);

private:
    Clock now;
    QHash<QPair<int, QString>, qint64> lastLogged;
};

// The address of "address:port" or "[v6 address]:port", as the limiter
// counts a client: the same program reconnecting from another port is the
// same client.
QString clientAddressOf(const QString &peer);

// The console's warning about the last second's levels, empty when they
// are fine: the window's hint, the measured level, and the listed reference
// level that would help when one would. listed in any order; current is
// the level in force, if known.
QString levelWarning(
    const SignalLevels &levels, const std::vector<float> &listed, std::optional<float> current);

#endif // BRIDGEWARNINGS_H
