// How a run fails and what the user is told: a silent analyzer or a stalled
// stream ends the run with one error naming what was awaited, and every
// failure carries a hint with the place and the likely cause.

#include "connectorrig.h"
#include "failurehint.h"
#include "fakeanalyzer.h"
#include "frontendrules.h"
#include "metatypes.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// Shorter than the product's waits; the stream's is the longer one, so
// that a silent control reply while streaming is the first cause.
constexpr int ControlTimeoutMs = 1000;
// The messages give waits in whole seconds, rounded down: the 1500 ms here is expected as "within
// 1 s" in stalledStream, just like the 1000 ms of the control wait. Raising either to 2000 changes
// the expected texts.
constexpr int StreamTimeoutMs = 1500;
// Longest a failure may take: the stall is seen at the rate timer's
// second after the last data, plus room for a loaded machine.
constexpr int FailureBoundMs = 5000;
// Long enough for a second report to show if there were one.
constexpr int QuietMs = 1500;
// Must stay well below StreamTimeoutMs: seven packets fit into one wait of 1500 ms, so a few late
// timer ticks are not taken for a stall.
constexpr int PacketIntervalMs = 200;
constexpr int StreamRate = 400000;
// At 400000 samples a second this is 2.5 ms of signal, sent every 200 ms. The stream is thus far
// slower than its stated rate, and the run must go on all the same.
constexpr int PacketSamples = 1000;

using Cause = FailureSituation::Cause;
using Phase = FailureSituation::Phase;
using Channel = FailureSituation::Channel;

// The errors among the reports.
QStringList errorsIn(const QSignalSpy &reports)
{
    // Keeps the order of the reports and any duplicates, so comparing the result with a list of
    // one entry also shows that no second error has come so far.
    QStringList errors;
    for (const QList<QVariant> &report : reports) {
        if (reportedState(report.at(0)) == VexaConnector::StateError)
            errors << report.at(1).toString();
    }
    return errors;
}

} // namespace

// Each test that needs a connector builds its own, with its own analyzer or port, so no run leaves
// anything behind for the next test.
class tst_RunFailures : public QObject {
    Q_OBJECT

private slots:
    // Runs ahead of the tests because QSignalSpy can record a signal's argument only when its type
    // is known to the meta-type system.
    void initTestCase() { registerMetaTypes(); }
    void hintTexts_data();
    void hintTexts();
    void binaryBytes_data();
    void binaryBytes();
    void silentReply_data();
    void silentReply();
    void stalledStream();
    void flowingStreamKeepsRunning();
    void binaryOnControl();
    void refusedControlPort();
};

// Each row is one situation with its complete hint. The address is fixed in hintTexts and the
// stream port is derived there, which is why rows with control port 4000 expect 4001 wherever the
// stream is meant.
void tst_RunFailures::hintTexts_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("cause");
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("repliesSeen");
    QTest::addColumn<int>("controlPort");
    QTest::addColumn<QString>("hint");

    // The columns hold plain ints, but the lambda takes the enum types, so a cause and a phase in
    // the wrong order do not compile. The casts back are in hintTexts.
    const auto row = [](const char *name, Channel channel, Cause cause, Phase phase, bool replies,
                         int port, const char *hint) {
        QTest::newRow(name) << int(channel) << int(cause) << int(phase) << replies << port
                            << QString::fromUtf8(hint);
    };
    row("nothing listening", Channel::Control, Cause::Refused, Phase::Connecting, false, 4000,
        "Nothing is listening at 10.0.0.7:4000. Is the analyzer on, and is this its control "
        "port?");
    row("closed at once", Channel::Control, Cause::Closed, Phase::StartingUp, false, 4000,
        "The analyzer at 10.0.0.7:4000 closed the connection before its first reply: another "
        "program may be using the analyzer.");
    // Differs from the row above in repliesSeen alone: once a reply has come, the analyzer was
    // ours for a while, so the wording changes from "using" to "taken".
    row("closed during start-up", Channel::Control, Cause::Closed, Phase::StartingUp, true, 4000,
        "The analyzer at 10.0.0.7:4000 closed the connection during start-up: another program "
        "may have taken it.");
    // Same situation as "closed at once" except for the port: 55556 must win over the general
    // wording for a closed connection.
    row("stream port as control port, closed", Channel::Control, Cause::Closed, Phase::StartingUp,
        false, 55556,
        "Port 55556 is the stream port of an analyzer whose control port is 55555: give the "
        "control port.");
    // The port also wins over the wording for silence; compare "silent from the start", which
    // differs only in having port 4000.
    row("stream port as control port, silent", Channel::Control, Cause::ReplyTimeout,
        Phase::StartingUp, false, 55556,
        "Port 55556 is the stream port of an analyzer whose control port is 55555: give the "
        "control port.");
    row("binary on control", Channel::Control, Cause::BinaryOnControl, Phase::StartingUp, false,
        4000,
        "Binary data came from 10.0.0.7:4000 on the control connection: this looks like the "
        "analyzer's stream port. Give its control port (55555 unless changed).");
    row("control lost while streaming", Channel::Control, Cause::Closed, Phase::Streaming, true,
        4000,
        "The connection to 10.0.0.7:4000 was lost while streaming: the analyzer may have been "
        "switched off or restarted, or another program may have taken it.");
    // The wording matches the row above, but the place must be the stream's port 4001, not the
    // control port.
    row("stream lost while streaming", Channel::Stream, Cause::SocketError, Phase::Streaming, true,
        4000,
        "The connection to 10.0.0.7:4001 was lost while streaming: the analyzer may have been "
        "switched off or restarted, or another program may have taken it.");
    // Names both ports, since the control connection at 4000 worked and the one at 4001 did not.
    row("stream refused", Channel::Stream, Cause::Refused, Phase::StreamConnecting, true, 4000,
        "The analyzer at 10.0.0.7:4000 accepted commands but refused its stream connection at "
        "10.0.0.7:4001: another program may be using the analyzer.");
    row("unreachable", Channel::Control, Cause::SocketError, Phase::Connecting, false, 4000,
        "10.0.0.7:4000 cannot be reached: check the address, the network and that the analyzer "
        "is on.");
    // hintTexts passes no waiting time in the situation, so the 5 s in the text is not taken from
    // the test's data.
    row("no answer to connecting", Channel::Control, Cause::ConnectTimeout, Phase::Connecting,
        false, 4000,
        "No answer from 10.0.0.7:4000 within 5 s: check the address, the network and that the "
        "analyzer is on.");
    row("silent from the start", Channel::Control, Cause::ReplyTimeout, Phase::StartingUp, false,
        4000,
        "Something accepts connections at 10.0.0.7:4000 but sends no reply: the analyzer may be "
        "busy or hung, or this may not be its control port.");
    // After earlier replies the port is no longer in doubt, so the hint blames the analyzer's
    // state or another program instead.
    row("silent later", Channel::Control, Cause::ReplyTimeout, Phase::Streaming, true, 4000,
        "The analyzer at 10.0.0.7:4000 stopped replying: it may be busy or hung, or another "
        "program may have taken it.");
    row("stalled stream", Channel::Stream, Cause::StreamStalled, Phase::Streaming, true, 4000,
        "The analyzer keeps the stream connection 10.0.0.7:4001 open but sends no samples: it "
        "may have stopped streaming, or another program may have taken it.");
    // For a protocol failure the hint gives just the place and guesses at no cause.
    row("failed command", Channel::Control, Cause::Protocol, Phase::StartingUp, true, 4000,
        "At the analyzer's control port 10.0.0.7:4000.");
    row("bad stream header", Channel::Stream, Cause::Protocol, Phase::Streaming, true, 4000,
        "At the analyzer's stream port 10.0.0.7:4001.");
}

void tst_RunFailures::hintTexts()
{
    QFETCH(int, channel);
    QFETCH(int, cause);
    QFETCH(int, phase);
    QFETCH(bool, repliesSeen);
    QFETCH(int, controlPort);
    QFETCH(QString, hint);

    FailureSituation situation;
    situation.address = QHostAddress(QStringLiteral("10.0.0.7"));
    situation.controlPort = quint16(controlPort);
    // Derived with the connector's own rule instead of a column of its own, so the table also
    // checks that rule: 4000 must give 4001.
    situation.streamPort = VexaControl::streamPortFor(quint16(controlPort));
    situation.channel = Channel(channel);
    situation.cause = Cause(cause);
    situation.phase = Phase(phase);
    situation.repliesSeen = repliesSeen;
    QCOMPARE(failureHint(situation), hint);
}

// The rows mark the border between text and binary: line ends, tabs and bytes above 0x7f count as
// text, while NUL, DEL and a packet header count as binary.
void tst_RunFailures::binaryBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("binary");
    QTest::newRow("status line") << QByteArray("0;\r\n") << false;
    QTest::newRow("tab in a list entry") << QByteArray("400000\t400 kHz\n") << false;
    // The escape \xb5 ends at the G, which is no hex digit; a letter from A to F in its place
    // would be drawn into the escape.
    QTest::newRow("UTF-8 name") << QByteArray("Vexa \xc2\xb5G;\n") << false;
    QTest::newRow("stream header") << FakeAnalyzer::packetHeader(1, 52, 100, 4) << true;
    // The explicit size 2 takes in the literal's terminating NUL. Without it the array would end
    // after the "0" and hold plain text.
    QTest::newRow("NUL") << QByteArray("0", 2) << true;
    QTest::newRow("DEL") << QByteArray("0\x7f") << true;
}

void tst_RunFailures::binaryBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, binary);
    QCOMPARE(looksBinary(bytes), binary);
}

void tst_RunFailures::silentReply_data()
{
    // How many commands get a reply before the analyzer goes silent; -1 means that the whole
    // start-up is answered and the silence begins while streaming.
    QTest::addColumn<int>("answered");
    QTest::addColumn<QString>("error");
    // Only the beginning of the hint, with %1 for the control port, which is not known until the
    // analyzer listens.
    QTest::addColumn<QString>("hint");
    QTest::newRow("first command") << 0
                                   << QStringLiteral("Vexa did not reply to \"REMOTE_NEWLINE LF\" "
                                                     "within 1 s")
                                   << QStringLiteral("Something accepts connections at "
                                                     "127.0.0.1:%1 but sends no reply");
    // Two commands are answered, so the third, DEV_INFO?, is the one the error must name. Replies
    // were seen, hence "stopped replying".
    QTest::newRow("device information")
        << 2 << QStringLiteral("Vexa did not reply to \"DEV_INFO?\" within 1 s")
        << QStringLiteral("The analyzer at 127.0.0.1:%1 stopped replying");
    // Streaming, the first tuning command is not answered.
    QTest::newRow("tuning while streaming")
        << -1 << QStringLiteral("Vexa did not reply to \"IQSTREAM_FCENT 100000000\" within 1 s")
        << QStringLiteral("The analyzer at 127.0.0.1:%1 stopped replying");
}

void tst_RunFailures::silentReply()
{
    QFETCH(int, answered);
    QFETCH(QString, error);
    QFETCH(QString, hint);

    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    // Set before the run starts, so that its very first wait is already the short one.
    probe(connector).setTimeouts(ControlTimeoutMs, StreamTimeoutMs);
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    if (answered < 0) {
        startAgainst(connector, analyzer);
        QVERIFY(analyzer.runStartup(FakeAnalyzer::defaultDeviceInfo(), 0));
        // Takes the first tuning command and leaves it without a reply, which starts the silence
        // this row is about.
        QVERIFY(!analyzer.nextCommand().isEmpty());
    } else {
        startAgainst(connector, analyzer);
        QVERIFY(analyzer.waitForControl());
        // Takes and answers one command per round. With 2 the loop ends before the third command
        // is answered; with 0 it does not run and even the first stays open.
        for (int i = 0; i < answered; ++i) {
            QVERIFY(!analyzer.nextCommand().isEmpty());
            analyzer.reply("0;\n");
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(!errorsIn(reports).isEmpty(), FailureBoundMs);
    QCOMPARE(errorsIn(reports), QStringList { error });
    QVERIFY2(connector.lastFailureHint().startsWith(hint.arg(analyzer.controlPort())),
        qPrintable(connector.lastFailureHint()));
    // The error must also have ended the start-up sequence; otherwise the second run below could
    // not begin from a clean state.
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
    // One error: nothing more is reported once the run has ended.
    QVERIFY(!reports.wait(QuietMs));

    // A new run clears the hint and runs to streaming.
    QVERIFY(startStreaming(connector, analyzer));
    // The first run left a hint, checked above, so an empty one here shows that it was cleared and
    // not just never set.
    QVERIFY(connector.lastFailureHint().isEmpty());
}

void tst_RunFailures::stalledStream()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    probe(connector).setTimeouts(ControlTimeoutMs, StreamTimeoutMs);
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    QVERIFY(startStreaming(connector, analyzer));
    // One packet and then nothing: the stream has really flowed, so this is a stall and not a
    // stream that never began. No command is waiting for a reply, so the shorter control wait does
    // not end the run first.
    analyzer.sendStream(FakeAnalyzer::packet(PacketSamples, StreamRate));
    QTRY_VERIFY_WITH_TIMEOUT(!errorsIn(reports).isEmpty(), FailureBoundMs);
    QCOMPARE(errorsIn(reports),
        QStringList { QStringLiteral("Vexa stream stalled: no stream packet within 1 s") });
    // The hint is compared in full and must name the stream port, since the control connection is
    // not at fault.
    QCOMPARE(connector.lastFailureHint(),
        QStringLiteral("The analyzer keeps the stream connection 127.0.0.1:%1 open but sends no "
                       "samples: it may have stopped streaming, or another program may have "
                       "taken it.")
            .arg(analyzer.streamPort()));
    QVERIFY(!reports.wait(QuietMs));
    // The end of the run must also close the port on which the connector serves its own clients.
    QVERIFY(!connector.isListening());
}

void tst_RunFailures::flowingStreamKeepsRunning()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    probe(connector).setTimeouts(ControlTimeoutMs, StreamTimeoutMs);
    QVERIFY(startStreaming(connector, analyzer));
    // Created after the start-up, unlike in the other tests, so the reports of a normal start do
    // not count and any later one fails the test.
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    QTimer packets;
    connect(&packets, &QTimer::timeout, &analyzer,
        [&analyzer] { analyzer.sendStream(FakeAnalyzer::packet(PacketSamples, StreamRate)); });
    // The timer fires inside the event loop that reports.wait runs below. In those 4500 ms about
    // 22 packets go out, each well within the stream's wait of 1500 ms.
    packets.start(PacketIntervalMs);
    // Well past both waits, with the control channel idle all along.
    QVERIFY(!reports.wait(StreamTimeoutMs * 3));
    QVERIFY(connector.isStreaming());
}

void tst_RunFailures::binaryOnControl()
{
    // The waits are left at their defaults here: the failure must come from the bytes received,
    // not from a timeout.
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    startAgainst(connector, analyzer);
    QVERIFY(analyzer.waitForControl());
    // Taking the first command makes sure that the connector is waiting for a reply when the
    // binary data arrives.
    QVERIFY(!analyzer.nextCommand().isEmpty());
    // What a stream port sends: packets, line feeds among them by chance.
    analyzer.reply(FakeAnalyzer::packet(PacketSamples, StreamRate) + '\n');
    QTRY_VERIFY(!errorsIn(reports).isEmpty());
    QCOMPARE(errorsIn(reports),
        QStringList { QStringLiteral("Vexa sent binary data on the control connection") });
    QVERIFY2(connector.lastFailureHint().startsWith(
                 QStringLiteral("Binary data came from 127.0.0.1:%1 on the control connection")
                     .arg(analyzer.controlPort())),
        qPrintable(connector.lastFailureHint()));
}

void tst_RunFailures::refusedControlPort()
{
    // A port nobody listens on: bound, then closed.
    quint16 port = 0;
    {
        // Listening without a port number lets the system pick a free one. The end of the block
        // destroys the server and so closes the port before the connector tries it.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        port = server.serverPort();
    }
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    // Started directly, as there is no fake analyzer to hand to startAgainst.
    connector.start(
        QHostAddress(QHostAddress::LocalHost), port, QHostAddress(QHostAddress::LocalHost), 0);
    QTRY_VERIFY(!errorsIn(reports).isEmpty());
    QCOMPARE(connector.lastFailureHint(),
        QStringLiteral("Nothing is listening at 127.0.0.1:%1. Is the analyzer on, and is this "
                       "its control port?")
            .arg(port));
}

// Supplies an application object with an event loop, which the sockets and timers need, but
// without a GUI, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_RunFailures)
#include "tst_runfailures.moc"
