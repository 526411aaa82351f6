// Out of the box: rtl_433 with its own defaults (automatic gain, its usual
// frequency and rate) decodes the simulator's packet burst, strong or weak,
// through the console program without output options and through the
// window's first-run settings.

#include "e2esupport.h"
#include "metatypes.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

constexpr int StartupMs = 15000;
constexpr int PollMs = 20;
constexpr int StopMs = 5000;
// rtl_433 runs this long; the simulator sends one burst a second.
constexpr int ClientSeconds = 12;
constexpr int ClientBoundMs = (ClientSeconds + 20) * 1000;
// The flex decoder for the simulator's burst, and what it reads.
const QString BurstDecoder = QStringLiteral("n=burst,m=OOK_PWM,s=400,l=800,r=2000,bits=32");
const QByteArray BurstCode = "{32}b53c9a61";

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(StopMs);
}

} // namespace

class tst_E2eGain : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void decodesBurst_data();
    void decodesBurst();
};

void tst_E2eGain::decodesBurst_data()
{
    QTest::addColumn<bool>("window");
    QTest::addColumn<int>("levelDb");
    // Bursts decoded of the ClientSeconds sent: at full scale every one
    // but the first two (which may come before rtl_433 has tuned), so none
    // is lost to clipping; a weak one once the gain has risen (40 dB down
    // it still stands 25 dB above the scene's noise, and all but the first
    // three are decoded on a quiet machine).
    QTest::addColumn<int>("minimumDecoded");
    for (const bool window : { false, true }) {
        const char *path = window ? "window" : "console";
        QTest::addRow("%s, full scale", path) << window << 0 << ClientSeconds - 2;
        QTest::addRow("%s, -30 dB", path) << window << -30 << ClientSeconds / 2;
        QTest::addRow("%s, -40 dB", path) << window << -40 << ClientSeconds / 2;
    }
}

void tst_E2eGain::decodesBurst()
{
    QFETCH(bool, window);
    QFETCH(int, levelDb);
    QFETCH(int, minimumDecoded);

    SimulatorProcess simulator({ QStringLiteral("--burst=%1").arg(levelDb) });
    QVERIFY2(simulator.start(), simulator.output().constData());

    // Either way with the defaults only: the window as on its first run,
    // the console program without output options.
    std::unique_ptr<BridgeWindow> bridgeWindow;
    QProcess console;
    QByteArray consoleLog;
    quint16 listenPort = 0;
    if (window) {
        bridgeWindow = std::make_unique<BridgeWindow>();
        bridgeWindow->start(simulator.controlPort());
        QTRY_COMPARE_WITH_TIMEOUT(bridgeWindow->status(), StreamingStatus, StartupMs);
        listenPort = bridgeWindow->listenPort;
    } else {
        console.start(QStringLiteral(VEXA_BRIDGE_PATH),
            { QStringLiteral("--vexa"), QStringLiteral("127.0.0.1:%1").arg(simulator.controlPort()),
                QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("--stats"),
                QStringLiteral("1") });
        const QRegularExpression listening(
            QStringLiteral("Listening for RTL-TCP clients on 127\\.0\\.0\\.1:(\\d+)"));
        QDeadlineTimer deadline(StartupMs);
        while (!consoleLog.contains("Vexa streaming active") && !deadline.hasExpired()
            && console.state() != QProcess::NotRunning) {
            console.waitForReadyRead(PollMs);
            consoleLog += console.readAllStandardError();
        }
        listenPort = quint16(listening.match(QString::fromUtf8(consoleLog)).captured(1).toUInt());
        QVERIFY2(listenPort != 0 && consoleLog.contains("Vexa streaming active"),
            consoleLog.constData());
    }

    QProcess rtl433;
    rtl433.setProcessChannelMode(QProcess::MergedChannels);
    rtl433.start(QStringLiteral(RTL_433_PATH),
        { QStringLiteral("-d"), QStringLiteral("rtl_tcp:127.0.0.1:%1").arg(listenPort),
            QStringLiteral("-X"), BurstDecoder, QStringLiteral("-F"), QStringLiteral("kv"),
            QStringLiteral("-T"), QString::number(ClientSeconds) });
    QVERIFY(rtl433.waitForStarted(StartupMs));
    // The window's bridge runs in this event loop, so wait in it.
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    QSignalSpy finished(&rtl433, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    QVERIFY(finished.wait(ClientBoundMs) || rtl433.state() == QProcess::NotRunning);
    const QByteArray output = rtl433.readAll();
    if (!window) {
        consoleLog += console.readAllStandardError();
        stop(console);
    }

    const int decoded = int(output.count(BurstCode));
    const int codes = int(output.count("codes     :"));
    const QByteArray report = "decoded " + QByteArray::number(decoded) + " bursts, "
        + QByteArray::number(codes - decoded) + " wrong codes\n" + output + consoleLog;
    QVERIFY2(output.contains("Tuner gain set to Auto"), report.constData());
    QVERIFY2(decoded >= minimumDecoded, report.constData());
    QVERIFY2(codes == decoded, report.constData());
    qInfo("%d dB: %d bursts decoded in %d s", levelDb, decoded, ClientSeconds);
}

QTEST_MAIN(tst_E2eGain)
#include "tst_e2e_gain.moc"
