// The simulator's fault scenarios against the real connector: each broken
// rule of the analyzer ends the run with the matching report, and the
// harmless irregularities (foreign packets, a rate change) keep the samples
// flowing intact.

#include "e2esupport.h"
#include "metatypes.h"
#include "testhelpers.h"
#include "vexaconnectorprobe.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

namespace {

// Runs a VexaConnector inside the test process against a simulator process and waits, with the
// event loop running, for the state it reports or the internals that probe() reads. The simulator
// starts first because its control port goes into the connector's start(), and the spy is attached
// before start() so that no report is missed. One table-driven test expects the run to end in an
// error; the other two expect streaming to go on. Simulator, connector and spy are locals, so
// nothing carries over from one test to the next.
constexpr int StartupMs = 15000;
// How long the rate change test listens for a further report. A passing run spends all of it,
// since the wait ends early only when a report arrives.
constexpr int QuietMs = 500;
// A twentieth of a second at the changed rate, with 4 bytes for each sample: 200000 / 20 * 4 =
// 40000 bytes.
constexpr int ChangedBlockBytes = 200000 / 20 * 4;
// Two blocks of a twentieth of a second of client output.
constexpr qint64 ClientBytesWanted = 2 * 400000 / 20 * 12;

} // namespace

class tst_E2eAnalyzerFaults : public QObject {
    Q_OBJECT

private slots:
    // QTest calls this once before the first test, so the types are registered before a spy has to
    // store them as signal arguments.
    void initTestCase() { registerMetaTypes(); }
    void brokenRules_data();
    void brokenRules();
    void foreignPacketsAreSkipped();
    void rateChangeResizesTheBlock();
};

void tst_E2eAnalyzerFaults::brokenRules_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("report");

    // The code in the report is the one from the reply where a row sets --fail-code: the list row
    // fails command 7 with code 9 and expects 9. Malformed, broken or short replies are expected
    // as -1.
    const QString failed = QStringLiteral("Vexa command failed with code error %1");
    QTest::newRow("refused status") << QStringList { QStringLiteral("--fail-command"),
        QStringLiteral("2"), QStringLiteral("--fail-code"), QStringLiteral("-7") }
                                    << failed.arg(-7);
    // No --fail-code here: the expected code 3 equals the number of the failed command.
    QTest::newRow("refused device information")
        << QStringList { QStringLiteral("--fail-command"), QStringLiteral("3") } << failed.arg(3);
    QTest::newRow("refused list") << QStringList { QStringLiteral("--fail-command"),
        QStringLiteral("7"), QStringLiteral("--fail-code"), QStringLiteral("9") }
                                  << failed.arg(9);
    QTest::newRow("malformed status") << QStringList { QStringLiteral("--malformed-reply"),
        QStringLiteral("4") } << failed.arg(-1);
    QTest::newRow("broken device information")
        << QStringList { QStringLiteral("--broken-device-info") } << failed.arg(-1);
    QTest::newRow("short list") << QStringList { QStringLiteral("--short-list") } << failed.arg(-1);
    QTest::newRow("swapped byte order")
        << QStringList { QStringLiteral("--swap-byte-order") }
        << QStringLiteral("Unsupported stream byte order aa55 detected");
    QTest::newRow("header version 2") << QStringList { QStringLiteral("--header-version"),
        QStringLiteral("2") } << QStringLiteral("Unknown stream header version 2 detected");
    QTest::newRow("context of 48 bytes") << QStringList { QStringLiteral("--context-size"),
        QStringLiteral("48") } << QStringLiteral("Incompatible stream context size 48 detected");
    QTest::newRow("samples of 8 bytes") << QStringList { QStringLiteral("--sample-size"),
        QStringLiteral("8") } << QStringLiteral("Incompatible sample size 8 detected");
    // The expected text of this row and the next stops where the description of the socket error
    // begins.
    QTest::newRow("stream closed") << QStringList { QStringLiteral("--close-stream-after"),
        QStringLiteral("200") } << QStringLiteral("Vexa stream error: (1) ");
    QTest::newRow("control closed") << QStringList { QStringLiteral("--close-control-after"),
        QStringLiteral("200") } << QStringLiteral("Vexa connection error: ");
}

void tst_E2eAnalyzerFaults::brokenRules()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, report);
    SimulatorProcess simulator(
        QStringList { QStringLiteral("--mode"), QStringLiteral("sequence") } + flags);
    QVERIFY2(simulator.start(), simulator.output().constData());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    // No client connects in this test, so port 0 leaves the choice of the listen port to the
    // system.
    connector.start(QHostAddress(QHostAddress::LocalHost), simulator.controlPort(),
        QHostAddress(QHostAddress::LocalHost), 0);

    // The last report counts, so a Running report before the fault does no harm. The isEmpty()
    // test has to come first, because last() needs a non-empty list.
    QTRY_VERIFY_WITH_TIMEOUT(
        !reports.isEmpty() && reportedState(reports.last().at(0)) == VexaConnector::StateError,
        StartupMs);
    const QString text = reports.last().at(1).toString();
    // A prefix is enough, because the socket error rows leave the end of the text open. On failure
    // the simulator's output is printed along with the report.
    QVERIFY2(text.startsWith(report),
        qPrintable(text + QLatin1Char('\n') + QString::fromUtf8(simulator.output())));
    // Read without a further wait: by the time the error is seen, the start-up sequence must be
    // back at idle.
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
}

void tst_E2eAnalyzerFaults::foreignPacketsAreSkipped()
{
    SimulatorProcess simulator(
        { QStringLiteral("--mode"), QStringLiteral("sequence"), QStringLiteral("--interleave") });
    QVERIFY2(simulator.start(), simulator.output().constData());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    // The client below has to know the port, so port 0 will not do here.
    const quint16 listenPort = freePort();
    connector.start(QHostAddress(QHostAddress::LocalHost), simulator.controlPort(),
        QHostAddress(QHostAddress::LocalHost), listenPort);
    QTRY_COMPARE_WITH_TIMEOUT(probe(connector).sequenceState(), VexaConnector::SeqReady, StartupMs);

    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), listenPort);
    QByteArray received;
    // The macro evaluates the condition again and again, and each time it appends what has arrived
    // since. It ends at 2 * 400000 / 20 * 12 = 480000 bytes.
    QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll()).size() >= ClientBytesWanted, StartupMs);
    // Past the dongle header, every byte is the sequence's conversion.
    const QByteArray samples = received.mid(12);
    const SequenceAlignment alignment = alignOnSequence(samples, 0);
    // Offset 0 means the very first sample already fits the sequence, and -1 below means no byte
    // after it differs. Bytes of a foreign packet among the samples would break one or the other.
    QCOMPARE(alignment.offset, 0);
    QCOMPARE(firstSequenceMismatch(samples, alignment), -1);
    for (const QList<QVariant> &report : reports)
        QVERIFY(reportedState(report.at(0)) == VexaConnector::StateRunning);
}

void tst_E2eAnalyzerFaults::rateChangeResizesTheBlock()
{
    SimulatorProcess simulator({ QStringLiteral("--mode"), QStringLiteral("sequence"),
        QStringLiteral("--rate-change-after"), QStringLiteral("100"),
        QStringLiteral("--changed-rate"), QStringLiteral("200000") });
    QVERIFY2(simulator.start(), simulator.output().constData());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    connector.start(QHostAddress(QHostAddress::LocalHost), simulator.controlPort(),
        QHostAddress(QHostAddress::LocalHost), 0);
    // The new block size is the sign that the rate change has been handled, so the reports are
    // counted from here on.
    QTRY_COMPARE_WITH_TIMEOUT(probe(connector).sampleBlockSize(), ChangedBlockBytes, StartupMs);
    const int streamReports = reports.size();
    // wait() returns false when no report comes in the time given. The count is then compared as
    // well, and the sequence must still be ready: the change neither restarts nor ends the run.
    QVERIFY(!reports.wait(QuietMs));
    QCOMPARE(reports.size(), streamReports);
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqReady);
}

QTEST_MAIN(tst_E2eAnalyzerFaults)
#include "tst_e2e_analyzerfaults.moc"
