// The console bridge's run in this process against the scripted analyzer:
// a silent analyzer and a stalled stream each end the run with one error
// and its hint, and --reconnect brings a new run; requests the bridge does
// not follow are warned about once.

#include "bridgerunner.h"
#include "fakeanalyzer.h"
#include "metatypes.h"
#include "rtlprotocol.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <csignal>

namespace {

// The bound for a silent analyzer to end a run.
constexpr int FailureBoundMs = 10000;
// The test for a new run compares the text "Starting a new run in 1 s", so a change here needs
// that literal changed too.
constexpr int ReconnectSeconds = 1;
// Has to cover the reconnect pause of 1 s and the connection after it.
constexpr int NewRunBoundMs = 5000;
// That a warning does not come cannot be waited for as a condition, so the tests let this much
// time pass before they look at the log.
constexpr int QuietMs = 500;
// The expected warnings quote this rate and the output rate made from it, 6 x 400000 = 2400000
// S/s; a new value must be carried into those texts.
constexpr int StreamRate = 400000;
// At 400000 S/s one packet holds 10 ms of signal.
constexpr int PacketSamples = 4000;

struct LogLine {
    QtMsgType type;
    QString text;
};

// Keeps every message while it lives.
class LogRecorder {
public:
    // The handler goes in before `current` is set, so a message arriving between the two steps is
    // dropped by the null check in `handle`. One recorder may live at a time, because `current` is
    // shared by the class.
    LogRecorder()
        : previous(qInstallMessageHandler(&LogRecorder::handle))
    {
        current = this;
    }
    // Puts the earlier handler back first, so that no message reaches `handle` once the recorder
    // is gone.
    ~LogRecorder()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    // Keeps the order of arrival, which lets the tests compare whole lists and so catch an extra,
    // repeated or misplaced message.
    QStringList of(QtMsgType type) const
    {
        QStringList texts;
        for (const LogLine &line : lines) {
            if (line.type == type)
                texts << line.text;
        }
        return texts;
    }
    // The whole message must match, not a part of it.
    bool has(QtMsgType type, const QString &text) const { return of(type).contains(text); }
    // For messages whose tail varies, such as one that ends in an address.
    int countStarting(QtMsgType type, const QString &start) const
    {
        int count = 0;
        for (const QString &text : of(type))
            count += text.startsWith(start) ? 1 : 0;
        return count;
    }
    QString all() const
    {
        QStringList texts;
        for (const LogLine &line : lines)
            texts << QString::number(int(line.type)) + QLatin1Char(' ') + line.text;
        return texts.join(QLatin1Char('\n'));
    }

    QList<LogLine> lines;

private:
    // Static because Qt takes a plain function pointer as handler; `current` leads back to the
    // instance. Messages are kept but not passed on to `previous`.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (current)
            current->lines.append({ type, text });
    }
    static inline LogRecorder *current = nullptr;
    QtMessageHandler previous;
};

// The analyzer must be listening before this is called, since its control port is read here.
BridgeOptions optionsFor(const FakeAnalyzer &analyzer)
{
    BridgeOptions options;
    options.outcome = BridgeOptions::Run;
    options.vexaHost = QStringLiteral("127.0.0.1");
    options.vexaPort = analyzer.controlPort();
    // Port 0 lets the system pick a free one; the tests ask the connector for it with
    // `listeningPort()`.
    options.listenPort = 0;
    options.reconnectSeconds = ReconnectSeconds;
    return options;
}

// One code byte, then the parameter with its highest byte first: 1000000 is 0x000F4240 and goes
// out as 00 0F 42 40.
QByteArray rtlCommand(quint8 code, quint32 parameter)
{
    QByteArray bytes(RtlCommandSize, '\0');
    bytes[0] = char(code);
    qToBigEndian(parameter, bytes.data() + 1);
    return bytes;
}

// The bridge names a client by the remote end it sees, which on loopback is the client's own local
// port. Call it once the socket is connected, as the port is not settled before.
QString peerOf(const QTcpSocket &client)
{
    return QStringLiteral("127.0.0.1:%1").arg(client.localPort());
}

} // namespace

// Each test builds the analyzer, then the recorder, then the runner. They are destroyed in
// reverse, so the runner goes while its log and its peer still exist. Bridge, analyzer and clients
// share one thread, and the waits in the tests run the event loop that moves them all.
class tst_BridgeRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void silentAnalyzerStartsNewRun_data();
    void silentAnalyzerStartsNewRun();
    void unfollowedRequestsWarnedOnce();
    void replacedClientWarnedOnce();

private:
    bool streamWith(BridgeRunner &runner, FakeAnalyzer &analyzer, LogRecorder &log);
};

// Brings a new runner to a live stream. It reports failure as a result rather than with QVERIFY,
// which would return from this helper alone and let the test go on.
bool tst_BridgeRunner::streamWith(BridgeRunner &runner, FakeAnalyzer &analyzer, LogRecorder &log)
{
    runner.start();
    if (!analyzer.runStartup())
        return false;
    // A single packet is enough to become active. None follows it, and that is the silence the
    // stalled row needs.
    analyzer.sendStream(FakeAnalyzer::packet(PacketSamples, StreamRate));
    // The log line alone is not enough: the later warnings quote the analyzer's rate, so the
    // connector must know it too.
    return QTest::qWaitFor([&] {
        return log.has(QtInfoMsg, QStringLiteral("Running: Vexa streaming active."))
            && runner.connector()->streamSampleRate() == StreamRate;
    });
}

// The ports are not known when the rows are built, so %1 stands for the control port and %2 for
// the stream port. The test replaces them by name, because QString::arg would put the first value
// into the lowest marker present, here a lone %2 in the second row.
void tst_BridgeRunner::silentAnalyzerStartsNewRun_data()
{
    QTest::addColumn<bool>("streaming");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("hint");
    QTest::newRow("silent reply")
        << false << QStringLiteral("Vexa did not reply to \"REMOTE_NEWLINE LF\" within 5 s")
        << QStringLiteral("Something accepts connections at 127.0.0.1:%1 but sends no reply: the "
                          "analyzer may be busy or hung, or this may not be its control port.");
    QTest::newRow("stalled stream")
        << true << QStringLiteral("Vexa stream stalled: no stream packet within 5 s")
        << QStringLiteral("The analyzer keeps the stream connection 127.0.0.1:%2 open but sends "
                          "no samples: it may have stopped streaming, or another program may "
                          "have taken it.");
}

void tst_BridgeRunner::silentAnalyzerStartsNewRun()
{
    QFETCH(bool, streaming);
    QFETCH(QString, error);
    QFETCH(QString, hint);

    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    LogRecorder log;
    BridgeRunner runner(optionsFor(analyzer));
    QSignalSpy finished(&runner, &BridgeRunner::finished);
    if (streaming) {
        QVERIFY(streamWith(runner, analyzer, log));
    } else {
        // The connection is accepted but no command is answered, so the first one runs into its
        // time limit.
        runner.start();
        QVERIFY(analyzer.waitForControl());
    }
    // Started after the setup, so that the bound measures the silence and not the startup.
    QElapsedTimer silence;
    silence.start();
    // Kept to tell the next connection from this one by its address; it is not dereferenced.
    const QTcpSocket *firstControl = analyzer.control();

    QTRY_VERIFY_WITH_TIMEOUT(!log.of(QtCriticalMsg).isEmpty(), FailureBoundMs);
    QVERIFY2(silence.elapsed() < FailureBoundMs, qPrintable(QString::number(silence.elapsed())));
    // The error, then its place and likely cause; the level word alone
    // says "error".
    QCOMPARE(log.of(QtCriticalMsg),
        QStringList({ error,
            QString(hint)
                .replace(QLatin1String("%1"), QString::number(analyzer.controlPort()))
                .replace(QLatin1String("%2"), QString::number(analyzer.streamPort())) }));
    // Checked without a wait: the announcement must be in the log as soon as the error is.
    QVERIFY(log.has(QtInfoMsg, QStringLiteral("Starting a new run in 1 s")));

    // A new run, and one error only for the old one.
    QVERIFY(QTest::qWaitFor(
        [&] { return analyzer.control() && analyzer.control() != firstControl; }, NewRunBoundMs));
    // One such line from the first run and one from the new run.
    QCOMPARE(log.countStarting(QtInfoMsg, QStringLiteral("Running: Connecting to Vexa at ")), 2);
    QCOMPARE(log.of(QtCriticalMsg).size(), 2);
    // With a reconnect time set, a failed run does not end the runner.
    QCOMPARE(finished.count(), 0);
    // Called directly with the signal's number; no signal is raised in the test process.
    runner.stopOnSignal(SIGTERM);
}

void tst_BridgeRunner::unfollowedRequestsWarnedOnce()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    LogRecorder log;
    BridgeOptions options = optionsFor(analyzer);
    // Room for both clients, so that the second joins the first instead of replacing it.
    options.clients = 2;
    options.resample = true;
    BridgeRunner runner(options);
    QVERIFY(streamWith(runner, analyzer, log));
    const quint16 port = runner.connector()->listeningPort();

    QTcpSocket controlling;
    controlling.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(controlling.waitForConnected());
    // The first client must be registered before the second connects, since the expected text
    // depends on which of them controls the tuning.
    QVERIFY(
        QTest::qWaitFor([&] { return runner.connector()->rtlSessions()->clients().size() == 1; }));
    QTcpSocket listening;
    listening.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(listening.waitForConnected());
    QVERIFY(
        QTest::qWaitFor([&] { return runner.connector()->rtlSessions()->clients().size() == 2; }));

    // Each request twice; each warning once.
    const quint32 tooHigh = 20000000;
    for (int round = 0; round < 2; ++round) {
        listening.write(rtlCommand(RtlSetFrequency, 433920000));
        listening.write(rtlCommand(RtlSetSampleRate, tooHigh));
        listening.flush();
        QTest::qWait(QuietMs);
    }
    const QStringList expected {
        QStringLiteral("Tuning to 433920000 Hz from %1 ignored: %2 controls the tuning")
            .arg(peerOf(listening), peerOf(controlling)),
        QStringLiteral("Sample rate 20000000 S/s from %1 refused: the resampler cannot make it "
                       "from the analyzer's 400000 S/s; the output stays at 2400000 S/s")
            .arg(peerOf(listening)),
    };
    QCOMPARE(log.of(QtWarningMsg), expected);
    runner.stopOnSignal(SIGTERM);
}

void tst_BridgeRunner::replacedClientWarnedOnce()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    LogRecorder log;
    BridgeOptions options = optionsFor(analyzer);
    options.resample = false;
    BridgeRunner runner(options);
    QVERIFY(streamWith(runner, analyzer, log));
    const quint16 port = runner.connector()->listeningPort();

    // Each newcomer replaces the one before; the warning says so once.
    QTcpSocket clients[3];
    QStringList peers;
    for (QTcpSocket &client : clients) {
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected());
        const QString peer = peerOf(client);
        peers << peer;
        // A size of 1 holds already while the old client is there, so the peer is compared as
        // well.
        QVERIFY(QTest::qWaitFor([&] {
            const QList<RtlClientInfo> now = runner.connector()->rtlSessions()->clients();
            return now.size() == 1 && now.first().peer == peer;
        }));
        // A zero-insertion client asking for what it does not get.
        client.write(rtlCommand(RtlSetSampleRate, 1000000));
        client.flush();
        QTest::qWait(QuietMs);
    }
    const QStringList expected {
        QStringLiteral("Sample rate 1000000 S/s from %1 not followed: zero insertion delivers "
                       "2400000 S/s, six times the analyzer's 400000 S/s; set the client to "
                       "2400000 S/s or use the resampled output")
            .arg(peers[0]),
        QStringLiteral("Client left: %1, replaced by %2").arg(peers[0], peers[1]),
    };
    QCOMPARE(log.of(QtWarningMsg), expected);
    // Within the minute, a replaced client leaves as any other does.
    QVERIFY(log.has(QtInfoMsg, QStringLiteral("Client left: %1").arg(peers[1])));
    runner.stopOnSignal(SIGTERM);
}

// Runs with a core application, so no display is needed.
QTEST_GUILESS_MAIN(tst_BridgeRunner)
#include "tst_bridgerunner.moc"
