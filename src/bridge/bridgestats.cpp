/*
 * Builds one status line from a filled BridgeStats without touching any other state. Each client
 * becomes a part of its own, the stream, clipping and reference level texts are prepared next, and
 * a final format joins them, with dashes for unmeasured figures.
 */
#include "bridgestats.h"

#include "rtlclientinfo.h"

#include <QStringList>

QString formatStatsLine(const BridgeStats &stats)
{
    auto rate = [](qint64 bytesPerSecond) {
        return bytesPerSecond < 0 ? QStringLiteral("-")
                                  : QStringLiteral("%1 B/s").arg(bytesPerSecond);
    };
    const QString mode =
        stats.resampled ? QStringLiteral("resampled") : QStringLiteral("zero insertion");
    const QString clientPart =
        QStringLiteral("client %1, output %2 S/s %3, delivered %4, dropped %5 blocks");
    QStringList parts;
    for (const BridgeClientStats &client : stats.clients) {
        // One arg() call fills all five places in a single pass, so a percent sign in the peer's
        // text, as in an IPv6 zone, is not taken for a place.
        QString part = clientPart.arg(client.peer, QString::number(client.outputRate), mode,
            rate(client.deliveredRate), QString::number(client.droppedBlocks));
        // Zero insertion applies no gain.
        if (stats.resampled)
            part += QStringLiteral(", gain ") + formatGain(client.gainAutomatic, client.gainDb);
        parts << part;
    }
    if (parts.isEmpty()) {
        // Without clients the total of dropped blocks still shows, under the name none.
        parts << clientPart.arg(QStringLiteral("none"), QStringLiteral("0"), mode, rate(-1),
            QString::number(stats.droppedBlocks));
    }
    const QString stream = stats.sampleRate > 0
        ? QStringLiteral("%1 at %2 S/s").arg(rate(stats.streamRate)).arg(stats.sampleRate)
        : rate(stats.streamRate);
    const QString clipped = stats.levels.sampleCount > 0
        ? SignalMonitor::percentText(stats.levels.clippedPercent)
        : QStringLiteral("-");
    // Two clients read as "2", or as "2, refused 3" when refusals are counted.
    const QString clientCount = stats.refusedClients < 0
        ? QString::number(stats.clients.size())
        : QStringLiteral("%1, refused %2").arg(stats.clients.size()).arg(stats.refusedClients);
    // Only once the analyzer has confirmed a level.
    QString referenceLevel;
    if (stats.referenceLevel) {
        referenceLevel =
            QStringLiteral(", reference level %1 dBm%2")
                .arg(QString::number(double(*stats.referenceLevel)),
                    stats.automaticReferenceLevel ? QStringLiteral(" (auto)") : QString());
    }
    // In "%%5" the first percent sign is printed and %5 takes the reference level, which brings
    // its own comma or is empty.
    return QStringLiteral(
        "Stats: stream %1, peak %2 dBFS, rms %3 dBFS, clipped %4 %%5, clients %6, %7")
        .arg(stream, SignalMonitor::decibelText(stats.levels.peakDbfs),
            SignalMonitor::decibelText(stats.levels.rmsDbfs), clipped, referenceLevel, clientCount,
            parts.join(QStringLiteral("; ")));
}
