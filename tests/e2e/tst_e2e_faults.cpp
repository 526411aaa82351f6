// A refused command end to end: the simulator refuses rtl_433's retune, the
// window reports it, rtl_433 stays connected, and a new start serves it
// again.

#include "e2esupport.h"
#include "metatypes.h"
#include "vexaconnectorprobe.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int StartupMs = 15000;
constexpr int ClientMs = 30000;
// Enough output that rtl_433 is still waiting for samples after the error.
constexpr qint64 ClientSamples = 2400000;
// Nine start-up commands; the tenth is the first retune.
// Streaming starts with three tuning commands (frequency, reference level,
// attenuation); the client's retune is the next one.
constexpr int ClientTuningCommand = 13;
constexpr int RefusalCode = 3;
// One block of a twentieth of a second, as the client receives it.
constexpr qint64 BlockOutputBytes = 400000 / 20 * 12;
constexpr int QuietMs = 200;

} // namespace

class tst_E2eFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void refusedRetuneKeepsTheClient();
};

void tst_E2eFaults::refusedRetuneKeepsTheClient()
{
    QTemporaryDir tempDir;
    QVERIFY(tempDir.isValid());
    SimulatorProcess simulator({ QStringLiteral("--mode"), QStringLiteral("sequence"),
        QStringLiteral("--fail-command"), QString::number(ClientTuningCommand),
        QStringLiteral("--fail-code"), QString::number(RefusalCode) });
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeWindow bridge;
    bridge.useZeroInsertion();
    ModalBoxCloser boxes;
    bridge.start(simulator.controlPort());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.status(), StreamingStatus, StartupMs);
    QVERIFY(simulator.waitForOutput("#12 IQSTREAM_ATT 0.000000; -> 0", StartupMs));

    Rtl433Run client(bridge.listenPort, QStringLiteral("100M"), ClientSamples,
        tempDir.filePath(QStringLiteral("fault.cu8")));
    QVERIFY(client.start());
    const QString error = QStringLiteral("Error: Vexa command failed with code error 3");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts, QStringList { error }, StartupMs);
    QCOMPARE(boxes.titles, QStringList { QStringLiteral("Vexa Connector Error") });
    QCOMPARE(bridge.status(), error);
    QVERIFY(!bridge.window.findChild<QPushButton *>(QStringLiteral("startButton"))->isChecked());
    QVERIFY(simulator.output().contains("#13 IQSTREAM_FCENT 100000000; -> 3"));

    // The client stays connected, and waits without samples.
    QVERIFY(!client.waitForFinished(QuietMs));
    QVERIFY(probe(*bridge.connector()).rtlConnection() != nullptr);

    bridge.start(simulator.controlPort());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.status(), StreamingStatus, StartupMs);
    QVERIFY(client.waitForFinished(ClientMs));
    QString why;
    QVERIFY2(client.succeeded(&why), qPrintable(why));
    QCOMPARE(boxes.texts.size(), 1);

    // The samples of the second run follow the sequence to the end.
    const QByteArray samples = client.samples();
    const SequenceAlignment alignment = alignOnSequence(samples, samples.size() - BlockOutputBytes);
    QVERIFY(alignment.offset >= 0);
    QCOMPARE(firstSequenceMismatch(samples, alignment), -1);
}

QTEST_MAIN(tst_E2eFaults)
#include "tst_e2e_faults.moc"
