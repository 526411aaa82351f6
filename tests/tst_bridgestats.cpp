// The console bridge's status line: its figures as the user reads them,
// the input levels among them.

#include "bridgerunner.h"

#include <QTest>

// Lets a BridgeStats travel in a QVariant, as the data column and QFETCH require.
Q_DECLARE_METATYPE(BridgeStats)

class tst_BridgeStats : public QObject {
    Q_OBJECT

private slots:
    void statsLine_data();
    void statsLine();
};

// Later rows start as copies of `streaming` or `clipping`, so a change to either of these shows in
// the expected text of the rows built on it.
void tst_BridgeStats::statsLine_data()
{
    QTest::addColumn<BridgeStats>("stats");
    QTest::addColumn<QString>("line");

    // Left at its defaults: a figure not yet measured prints as a dash, while counts and the
    // output rate print as 0.
    BridgeStats idle;
    QTest::newRow("before the stream")
        << idle
        << QStringLiteral(
               "Stats: stream -, peak - dBFS, rms - dBFS, clipped - %, clients 0, "
               "client none, output 0 S/s zero insertion, delivered -, dropped 0 blocks");

    BridgeClientStats first;
    first.peer = QStringLiteral("127.0.0.1:51234");
    first.outputRate = 2400000;
    // Two bytes for each output sample: 2 x 2400000.
    first.deliveredRate = 4800000;
    BridgeStats streaming;
    streaming.streamRate = 1600640;
    streaming.clients = { first };
    // The values are the sample count, the peak, the sum of squares and the clipped count. The sum
    // divided by 400000 gives 32767 squared, so peak and rms both reach 0.0 dBFS. Six clipped
    // samples are 0.0015 %, which rounds to 0.00.
    streaming.levels = SignalMonitor::levelsOf({ 400000, 32767, 400000.0 * 32767 * 32767, 6 });
    QTest::newRow("full scale")
        << streaming
        << QStringLiteral("Stats: stream 1600640 B/s, peak 0.0 dBFS, rms 0.0 dBFS, clipped 0.00 %, "
                          "clients 1, client 127.0.0.1:51234, output 2400000 S/s zero insertion, "
                          "delivered 4800000 B/s, dropped 0 blocks");

    BridgeStats silent = streaming;
    // A peak of zero has no finite level in decibels, hence the dashes. The clipped share is still
    // a number because samples were counted.
    silent.levels = SignalMonitor::levelsOf({ 400000, 0, 0.0, 0 });
    QTest::newRow("silence")
        << silent
        << QStringLiteral("Stats: stream 1600640 B/s, peak - dBFS, rms - dBFS, clipped 0.00 %, "
                          "clients 1, client 127.0.0.1:51234, output 2400000 S/s zero insertion, "
                          "delivered 4800000 B/s, dropped 0 blocks");

    // 328 of 32767 is -40.0 dB, an rms of 200 is -44.3 dB, and 1234 of 400000 samples are 0.31 %.
    // Resampled output also adds the gain to the line.
    BridgeStats clipping = streaming;
    clipping.resampled = true;
    clipping.levels = SignalMonitor::levelsOf({ 400000, 328, 400000.0 * 200 * 200, 1234 });
    QTest::newRow("weak but clipping")
        << clipping
        << QStringLiteral("Stats: stream 1600640 B/s, peak -40.0 dBFS, rms -44.3 dBFS, "
                          "clipped 0.31 %, clients 1, client 127.0.0.1:51234, output 2400000 "
                          "S/s resampled, delivered 4800000 B/s, dropped 0 blocks, gain 0.0 dB");

    // The level in force once the analyzer has confirmed one.
    BridgeStats leveled = streaming;
    // A whole level prints without decimals, so -20.0 becomes "-20"; the -7.5 of the next row
    // keeps its decimal.
    leveled.referenceLevel = -20.0f;
    leveled.automaticReferenceLevel = true;
    QTest::newRow("automatic reference level")
        << leveled
        << QStringLiteral("Stats: stream 1600640 B/s, peak 0.0 dBFS, rms 0.0 dBFS, clipped 0.00 %, "
                          "reference level -20 dBm (auto), clients 1, client 127.0.0.1:51234, "
                          "output 2400000 S/s zero insertion, delivered 4800000 B/s, dropped 0 "
                          "blocks");
    // The row above already holds its own copy, so the object can be changed and used again.
    leveled.referenceLevel = -7.5f;
    leveled.automaticReferenceLevel = false;
    QTest::newRow("manual reference level")
        << leveled
        << QStringLiteral("Stats: stream 1600640 B/s, peak 0.0 dBFS, rms 0.0 dBFS, clipped 0.00 %, "
                          "reference level -7.5 dBm, clients 1, client 127.0.0.1:51234, "
                          "output 2400000 S/s zero insertion, delivered 4800000 B/s, dropped 0 "
                          "blocks");

    // Every client has its own figures and gain; one that just came has no
    // rate yet.
    BridgeClientStats second;
    // Its delivered rate stays unset and prints as a dash. An automatic gain is rounded to whole
    // decibels, 33.6 to 34, while the first client's manual gain shows one decimal.
    second.peer = QStringLiteral("[::1]:40000");
    second.outputRate = 2048000;
    second.droppedBlocks = 3;
    second.gainAutomatic = true;
    second.gainDb = 33.6f;
    BridgeStats shared = clipping;
    shared.clients = { first, second };
    QTest::newRow("two clients")
        << shared
        << QStringLiteral("Stats: stream 1600640 B/s, peak -40.0 dBFS, rms -44.3 dBFS, "
                          "clipped 0.31 %, clients 2, client 127.0.0.1:51234, output 2400000 "
                          "S/s resampled, delivered 4800000 B/s, dropped 0 blocks, gain 0.0 dB; "
                          "client [::1]:40000, output 2048000 S/s resampled, delivered -, "
                          "dropped 3 blocks, gain auto, 34 dB");
}

void tst_BridgeStats::statsLine()
{
    // The expected text is not fetched here; QTEST takes it from the row's column "line".
    QFETCH(BridgeStats, stats);
    QTEST(formatStatsLine(stats), "line");
}

QTEST_GUILESS_MAIN(tst_BridgeStats)
#include "tst_bridgestats.moc"
