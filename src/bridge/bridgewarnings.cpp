/*
 * Limits how often a console warning is repeated and words the warning about input levels. The
 * limiter keeps the time of the last allowed warning for each pair of kind and client, in a table
 * that holds at most MaxEntries. The level text starts with the monitor's hint, adds the measured
 * peak and, when the reference level is known, ends with what to change or with the note that the
 * lowest listed level is in use.
 */
#include "bridgewarnings.h"

#include "autoreferencelevel.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <memory>

namespace {

QString tr(const char *text) { return QCoreApplication::translate("BridgeWarnings", text); }

QString levelText(float level) { return QString::number(double(level), 'g', 6); }

} // namespace

WarningLimiter::WarningLimiter(Clock clock)
    : now(std::move(clock))
{
    // The lambda shares ownership of the timer, so copies of the clock count from the same start.
    if (!now) {
        auto started = std::make_shared<QElapsedTimer>();
        started->start();
        now = [started] { return started->elapsed(); };
    }
}

bool WarningLimiter::allow(BridgeWarning kind, const QString &client)
{
    const qint64 time = now();
    const QPair<int, QString> key(int(kind), client);
    const auto found = lastLogged.constFind(key);
    // A refused call leaves the stored time alone, so steady repeats cannot postpone the next
    // line: logged at 0 ms, refused at 59999, allowed at 60000.
    if (found != lastLogged.constEnd() && time - *found < IntervalMs)
        return false;
    // A known key only has its time overwritten, so room is made for new keys alone.
    if (found == lastLogged.constEnd() && lastLogged.size() >= MaxEntries) {
        // Many clients: those quiet for a minute are forgotten, and if
        // that is not enough, the one logged longest ago.
        for (auto it = lastLogged.begin(); it != lastLogged.end();) {
            if (time - *it >= IntervalMs)
                it = lastLogged.erase(it);
            else
                ++it;
        }
        // QHash iterators dereference to the value, so the smallest element is the oldest time.
        if (lastLogged.size() >= MaxEntries)
            lastLogged.erase(std::min_element(lastLogged.begin(), lastLogged.end()));
    }
    lastLogged.insert(key, time);
    return true;
}

QString clientAddressOf(const QString &peer)
{
    // The last colon is the one before the port, as a v6 address has its own: "[::1]:5000" gives
    // "[::1]", then "::1".
    const int colon = peer.lastIndexOf(QLatin1Char(':'));
    QString address = colon < 0 ? peer : peer.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    return address;
}

QString levelWarning(
    const SignalLevels &levels, const std::vector<float> &listed, std::optional<float> current)
{
    const QString hint = SignalMonitor::levelHint(levels);
    if (hint.isEmpty())
        return {};
    QString measured = levels.verdict == SignalLevels::Verdict::Clipping
        ? tr("Peak %1 dBFS, %2 % clipped")
              .arg(SignalMonitor::decibelText(levels.peakDbfs),
                  SignalMonitor::percentText(levels.clippedPercent))
        : tr("Peak %1 dBFS").arg(SignalMonitor::decibelText(levels.peakDbfs));
    if (!current)
        return hint + QLatin1Char(' ') + measured + QLatin1Char('.');
    measured += tr(" at reference level %1 dBm").arg(levelText(*current));
    if (const std::optional<float> better = AutoReferenceLevel::nextLevel(listed, *current, levels))
        return hint + QLatin1Char(' ') + measured
            + tr(": try --reference-level %1.").arg(levelText(*better));
    if (levels.verdict == SignalLevels::Verdict::Clipping)
        return hint + QLatin1Char(' ') + measured
            + tr(", the highest listed: add attenuation (--attenuation).");
    return hint + QLatin1Char(' ') + measured + tr(", the lowest listed.");
}
