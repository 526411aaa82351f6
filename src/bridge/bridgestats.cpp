#include "bridgestats.h"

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
        parts << clientPart.arg(client.peer, QString::number(client.outputRate), mode,
            rate(client.deliveredRate), QString::number(client.droppedBlocks));
    }
    if (parts.isEmpty()) {
        parts << clientPart.arg(QStringLiteral("none"), QStringLiteral("0"), mode, rate(-1),
            QString::number(stats.droppedBlocks));
    }
    const QString stream = stats.sampleRate > 0
        ? QStringLiteral("%1 at %2 S/s").arg(rate(stats.streamRate)).arg(stats.sampleRate)
        : rate(stats.streamRate);
    const QString clipped = stats.levels.sampleCount > 0
        ? SignalMonitor::percentText(stats.levels.clippedPercent)
        : QStringLiteral("-");
    return QStringLiteral(
        "Stats: stream %1, peak %2 dBFS, rms %3 dBFS, clipped %4 %, clients %5, %6")
        .arg(stream, SignalMonitor::decibelText(stats.levels.peakDbfs),
            SignalMonitor::decibelText(stats.levels.rmsDbfs), clipped,
            QString::number(stats.clients.size()), parts.join(QStringLiteral("; ")));
}
