// The analyzer's bandwidth through the window: in the automatic choice,
// rtl_433 at 2.4 MS/s makes the simulator stream at 2.5 MHz, and a tone
// 800 kHz from the centre reaches it at its offset.

#include "e2esupport.h"
#include "metatypes.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int StartupMs = 15000;
constexpr int ClientMs = 30000;
// Inside the resampled passband of a 2.4 MS/s client (80 % of it), outside
// the usual 400 kHz bandwidth.
constexpr int ToneOffsetHz = 800000;
constexpr int ClientRate = 2400000;
// Two seconds: the spectrum is taken from the end, long after the
// bandwidth has followed the client's rate.
constexpr qint64 ClientSamples = 2 * ClientRate;
constexpr int Points = 1 << 15;

} // namespace

class tst_E2eBandwidth : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void automaticChoiceShowsWideTone();
};

void tst_E2eBandwidth::automaticChoiceShowsWideTone()
{
    QTemporaryDir tempDir;
    QVERIFY(tempDir.isValid());
    SimulatorProcess simulator({ QStringLiteral("--tone-offset"), QString::number(ToneOffsetHz) });
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeWindow bridge;
    QComboBox *mode = bridge.combo("rtlOutputMode");
    mode->setCurrentIndex(mode->findData(int(RtlOutputMode::Resampled)));
    bridge.start(simulator.controlPort());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.status(), StreamingStatus, StartupMs);
    // Until the user chooses, the usual bandwidth.
    QVERIFY(simulator.waitForOutput("IQSTREAM_RBW 400000; -> 0", StartupMs));
    QComboBox *bandwidth = bridge.combo("vexaBandwidth");
    QCOMPARE(bandwidth->itemText(0), QStringLiteral("Automatic (client's rate)"));
    bandwidth->setCurrentIndex(0);

    Rtl433Run client(bridge.listenPort, QStringLiteral("100M"), ClientSamples,
        tempDir.filePath(QStringLiteral("wide.cu8")), QStringLiteral("2400k"));
    QVERIFY(client.start());
    QVERIFY(client.waitForFinished(ClientMs));
    QString why;
    QVERIFY2(client.succeeded(&why), qPrintable(why));
    QVERIFY2(
        simulator.output().contains("IQSTREAM_RBW 2500000; -> 0"), simulator.output().constData());
    QCOMPARE(bridge.connector()->streamSampleRate(), 2500000);

    const QByteArray bytes = client.samples();
    QVERIFY(bytes.size() >= 2 * Points);
    const QString fault = wideToneFault(bytes, Points, ClientRate, ToneOffsetHz);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

QTEST_MAIN(tst_E2eBandwidth)
#include "tst_e2e_bandwidth.moc"
