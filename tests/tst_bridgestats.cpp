// The console bridge's status line: its figures as the user reads them,
// the input levels among them.

#include "bridgerunner.h"

#include <QTest>

Q_DECLARE_METATYPE(BridgeStats)

class tst_BridgeStats : public QObject {
    Q_OBJECT

private slots:
    void statsLine_data();
    void statsLine();
};

void tst_BridgeStats::statsLine_data()
{
    QTest::addColumn<BridgeStats>("stats");
    QTest::addColumn<QString>("line");

    BridgeStats idle;
    QTest::newRow("before the stream")
        << idle
        << QStringLiteral("Stats: stream -, clients 0, client none, output 0 S/s zero insertion, "
                          "delivered -, dropped 0 blocks, peak - dBFS, rms - dBFS, clipped - %");

    BridgeStats streaming;
    streaming.streamRate = 1600640;
    streaming.clients = 1;
    streaming.client = QStringLiteral("127.0.0.1:51234");
    streaming.outputRate = 2400000;
    streaming.deliveredRate = 4800000;
    streaming.levels = SignalMonitor::levelsOf({ 400000, 32767, 400000.0 * 32767 * 32767, 6 });
    QTest::newRow("full scale")
        << streaming
        << QStringLiteral("Stats: stream 1600640 B/s, clients 1, client 127.0.0.1:51234, output "
                          "2400000 S/s zero insertion, delivered 4800000 B/s, dropped 0 blocks, "
                          "peak 0.0 dBFS, rms 0.0 dBFS, clipped 0.00 %");

    BridgeStats silent = streaming;
    silent.levels = SignalMonitor::levelsOf({ 400000, 0, 0.0, 0 });
    QTest::newRow("silence") << silent
                             << QStringLiteral("Stats: stream 1600640 B/s, clients 1, client "
                                               "127.0.0.1:51234, output 2400000 S/s zero "
                                               "insertion, delivered 4800000 B/s, dropped 0 "
                                               "blocks, peak - dBFS, rms - dBFS, clipped 0.00 %");

    BridgeStats clipping = streaming;
    clipping.resampled = true;
    clipping.levels = SignalMonitor::levelsOf({ 400000, 328, 400000.0 * 200 * 200, 1234 });
    QTest::newRow("weak but clipping")
        << clipping
        << QStringLiteral("Stats: stream 1600640 B/s, clients 1, client 127.0.0.1:51234, output "
                          "2400000 S/s resampled, delivered 4800000 B/s, dropped 0 blocks, "
                          "peak -40.0 dBFS, rms -44.3 dBFS, clipped 0.31 %");
}

void tst_BridgeStats::statsLine()
{
    QFETCH(BridgeStats, stats);
    QTEST(formatStatsLine(stats), "line");
}

QTEST_GUILESS_MAIN(tst_BridgeStats)
#include "tst_bridgestats.moc"
