// Peers that vanish mid-transfer: the analyzer closing or resetting either
// connection in the middle of a reply, a packet or a sample block, and an
// RTL-TCP client resetting while the bridge writes to it.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "metatypes.h"
#include "soaksupport.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QSignalSpy>
#include <QTest>

using namespace Soak;

// Breaks a TCP connection around a running connector and checks what is left of the session
// afterwards. One data-driven test plays the analyzer: it brings the connector to a chosen point,
// sends a cut reply or packet, ends the control or stream connection, then expects one error
// report, an idle connector and a second run that serves the same client. The other plays the
// RTL-TCP client and expects no report at all, with streaming carrying on for the next client.
// Both run the fake analyzer, connector and clients in one process, so waiting must keep the event
// loop turning.
class tst_PeerFaults : public QObject {
    Q_OBJECT

public:
    // The order matters: analyzerVanishes() treats each value up to ControlMidListReply as a
    // startup fault, so a new startup fault goes before that one and a streaming fault after it.
    enum Fault {
        ControlMidStatusReply,
        ControlMidDeviceInfo,
        ControlMidListReply,
        ControlMidTuningReply,
        ControlWhileStreamMidPacket,
        StreamMidHeader,
        StreamMidContext,
        StreamMidBlock,
        StreamMidSkippedPacket,
    };
    // Q_ENUM also makes the type known to the meta-type system, which addColumn and QFETCH need to
    // carry it through the data table.
    Q_ENUM(Fault)

    enum ClientFault { ClientResetWhileWritten, ClientResetMidCommand, ClientClosedMidCommand };
    Q_ENUM(ClientFault)

private slots:
    // QtTest runs this once, before the first test function and so before a QSignalSpy has to
    // store the report arguments as QVariants.
    void initTestCase() { registerMetaTypes(); }
    void analyzerVanishes_data();
    void analyzerVanishes();
    void clientVanishes_data();
    void clientVanishes();
};

namespace {

// How long the tests watch for a report that must not come. A passing row waits the full time, so
// raising it slows each row.
constexpr int SettleMs = 100;

// disconnectFromHost() sends what is still buffered before closing, whereas abort() drops it.
// After a reset the connector may therefore see less of the cut data than the test wrote.
void endConnection(QTcpSocket *socket, bool reset)
{
    if (reset)
        socket->abort();
    else
        socket->disconnectFromHost();
}

} // namespace

void tst_PeerFaults::analyzerVanishes_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("expectedText");

    // Only these prefixes are compared, since the reason that follows them varies with how the
    // connection ended.
    const QString control = QStringLiteral("Vexa connection error: ");
    const QString stream = QStringLiteral("Vexa stream error: (1) ");
    QTest::newRow("control closed mid status reply") << ControlMidStatusReply << false << control;
    QTest::newRow("control reset mid status reply") << ControlMidStatusReply << true << control;
    QTest::newRow("control closed mid device info") << ControlMidDeviceInfo << false << control;
    QTest::newRow("control closed mid list reply") << ControlMidListReply << false << control;
    QTest::newRow("control closed mid tuning reply") << ControlMidTuningReply << false << control;
    QTest::newRow("control reset mid tuning reply") << ControlMidTuningReply << true << control;
    // Both connections are affected here, but the one that ended is control, so its text is
    // expected.
    QTest::newRow("control closed while a packet is half sent")
        << ControlWhileStreamMidPacket << false << control;
    QTest::newRow("stream closed mid header") << StreamMidHeader << false << stream;
    QTest::newRow("stream closed mid context") << StreamMidContext << false << stream;
    QTest::newRow("stream closed mid block") << StreamMidBlock << false << stream;
    QTest::newRow("stream reset mid block") << StreamMidBlock << true << stream;
    QTest::newRow("stream closed mid skipped packet") << StreamMidSkippedPacket << false << stream;
}

// Each fault ends the run with one error report and leaves the connector
// idle; the client stays connected, and the next run serves it again.
void tst_PeerFaults::analyzerVanishes()
{
    QFETCH(Fault, fault);
    QFETCH(bool, reset);
    QFETCH(QString, expectedText);

    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    RawClient client;
    BlockChecker received;
    qint64 nextBlock = 0;

    const bool duringStartup = fault <= ControlMidListReply;
    if (duringStartup) {
        startAgainst(connector, analyzer);
        QVERIFY(client.connectTo(connector.listeningPort()));
        QVERIFY(analyzer.waitForControl());
    } else {
        QVERIFY(startStreaming(connector, analyzer));
        QVERIFY(client.connectTo(connector.listeningPort()));
        // connectTo() can return before the connector's event loop has taken the client in; a
        // block sent earlier would find no session to go to.
        QTRY_VERIFY(probe(connector).rtlConnection());
        // The path works before the fault.
        analyzer.sendStream(patternBlocks(nextBlock++, 1));
        QVERIFY2(pumpClient(
                     client, received, [&] { return received.wholeBlocks() == 1; }, 5000),
            qPrintable(received.failure()));
    }
    // Taken after the start, so that reports from starting up are not counted as the fault's.
    const int reportsBefore = reports.count();

    switch (fault) {
    case ControlMidStatusReply:
        QCOMPARE(analyzer.nextCommand(), QByteArray("REMOTE_NEWLINE LF;\n"));
        analyzer.reply("0");
        endConnection(analyzer.control(), reset);
        break;
    case ControlMidDeviceInfo:
        QVERIFY(answerStartupUntil(analyzer, "DEV_INFO"));
        analyzer.reply(FakeAnalyzer::defaultDeviceInfo().left(12));
        endConnection(analyzer.control(), reset);
        break;
    // The list breaks off inside the quoted name of its second entry, after one complete entry.
    case ControlMidListReply:
        QVERIFY(answerStartupUntil(analyzer, "IQSTREAM_RBW_LIST"));
        analyzer.reply("2,\n\"400 kHz\",400000,\n\"1 M");
        endConnection(analyzer.control(), reset);
        break;
    // Changing the attenuation makes the running connector send a command, and taking it from the
    // queue first ensures that the cut reply answers that command.
    case ControlMidTuningReply:
        connector.setAttenuation(10);
        QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_ATT 10.000000;\n"));
        analyzer.reply("0");
        endConnection(analyzer.control(), reset);
        break;
    case ControlWhileStreamMidPacket: {
        const QByteArray packets = patternBlocks(nextBlock, 1);
        analyzer.sendStream(packets.left(packets.size() / 2 + 7));
        QTRY_VERIFY(probe(connector).streamByteCount() > 0);
        endConnection(analyzer.control(), reset);
        break;
    }
    // The length of the prefix picks the stage reached: 20 bytes end within the header,
    // StreamHeaderSize + 30 within the context, and just over half of the bytes within the
    // samples.
    case StreamMidHeader:
        analyzer.sendStream(patternBlocks(nextBlock, 1).left(20));
        endConnection(analyzer.stream(), reset);
        break;
    case StreamMidContext:
        analyzer.sendStream(patternBlocks(nextBlock, 1).left(StreamHeaderSize + 30));
        endConnection(analyzer.stream(), reset);
        break;
    case StreamMidBlock: {
        const QByteArray packets = patternBlocks(nextBlock, 1);
        analyzer.sendStream(packets.left(packets.size() / 2 + 7));
        endConnection(analyzer.stream(), reset);
        break;
    }
    case StreamMidSkippedPacket:
        analyzer.sendStream(FakeAnalyzer::nonIQPacket(7, 10, 5000, 4).left(3000));
        endConnection(analyzer.stream(), reset);
        break;
    }

    QTRY_COMPARE(reports.count(), reportsBefore + 1);
    QCOMPARE(reportedState(reports.last().at(0)), VexaConnector::StateError);
    const QString text = reports.last().at(1).toString();
    // The size check demands that a reason follows the prefix.
    QVERIFY2(text.startsWith(expectedText) && text.size() > expectedText.size(), qPrintable(text));
    // The comparison above passes as soon as the first report arrives; this wait catches a second
    // one, for instance from the other connection being torn down.
    QVERIFY(!reports.wait(SettleMs));
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
    // Listening stops with the run, yet the session already accepted outlives it.
    QVERIFY(!connector.isListening());
    QVERIFY(probe(connector).rtlConnection());
    // Nothing of a half-filled block reaches the client.
    received.feed(client.readAvailable());
    QVERIFY(!client.peerClosed);
    QVERIFY2(received.failure().isEmpty(), qPrintable(received.failure()));
    QVERIFY(received.atBlockBoundary());

    // The next run starts from the beginning and serves the same client,
    // without a second dongle header.
    QVERIFY(startStreaming(connector, analyzer));
    const qint64 blocksBefore = received.wholeBlocks();
    // The number of the cut block is left out. After the warm-up nextBlock is 1, the cut fell in
    // block 1, and blocks 2 and 3 go out here, so lastBlock() must be 3. In the startup rows
    // nextBlock is 0 and blocks 1 and 2 are sent.
    analyzer.sendStream(patternBlocks(nextBlock + 1, 2));
    QVERIFY2(
        pumpClient(
            client, received, [&] { return received.wholeBlocks() == blocksBefore + 2; }, 5000),
        qPrintable(received.failure()));
    QCOMPARE(received.lastBlock(), nextBlock + 2);
    QCOMPARE(reportedState(reports.last().at(0)), VexaConnector::StateRunning);
}

void tst_PeerFaults::clientVanishes_data()
{
    QTest::addColumn<ClientFault>("fault");
    QTest::newRow("reset while the bridge writes") << ClientResetWhileWritten;
    QTest::newRow("reset mid command") << ClientResetMidCommand;
    QTest::newRow("closed mid command") << ClientClosedMidCommand;
}

// The session ends without a word to the window; streaming goes on, and the
// next client is served from a fresh header.
void tst_PeerFaults::clientVanishes()
{
    QFETCH(ClientFault, fault);

    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    // Created once streaming runs, so the spy starts empty and any report it holds later is a
    // failure.
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);

    RawClient client;
    // A small receive window, so that the bridge still has output queued
    // when the client goes.
    QVERIFY(client.connectTo(connector.listeningPort(), 4096));
    QTRY_VERIFY(probe(connector).rtlConnection());
    // QPointer turns null when the socket is destroyed, which lets the test tell deletion from
    // mere detachment without holding a dangling pointer.
    QPointer<QTcpSocket> session = probe(connector).rtlConnection();
    qint64 nextBlock = 0;

    switch (fault) {
    case ClientResetWhileWritten:
        // More than the kernel buffers hold, less than the backlog cap.
        analyzer.sendStream(patternBlocks(nextBlock, 20));
        nextBlock += 20;
        QTRY_VERIFY(session && session->bytesToWrite() > 0);
        client.reset();
        // More blocks go to the reset connection.
        analyzer.sendStream(patternBlocks(nextBlock, 3));
        nextBlock += 3;
        break;
    // An RTL-TCP command is five bytes, one for the command and four for its value, so these three
    // leave the value half sent.
    case ClientResetMidCommand:
        QVERIFY(client.send(QByteArray::fromHex("0105f5")));
        client.reset();
        break;
    case ClientClosedMidCommand:
        QVERIFY(client.send(QByteArray::fromHex("0105f5")));
        client.close();
        break;
    }

    QTRY_VERIFY(!probe(connector).rtlConnection());
    QTRY_VERIFY(session.isNull());
    QVERIFY(!reports.wait(SettleMs));
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqReady);
    // A cut command is never decoded.
    QCOMPARE(probe(connector).pendingFCenter(), 100000000u);

    RawClient next;
    BlockChecker received;
    QVERIFY(next.connectTo(connector.listeningPort()));
    QTRY_VERIFY(probe(connector).rtlConnection());
    // Numbering carries on from what was already streamed: the new client starts at block 23 after
    // the write fault and at block 0 after a cut command.
    analyzer.sendStream(patternBlocks(nextBlock, 2));
    QVERIFY2(pumpClient(
                 next, received, [&] { return received.wholeBlocks() == 2; }, 5000),
        qPrintable(received.failure()));
    QVERIFY(reports.isEmpty());
}

// The guiless main supplies a QCoreApplication, whose event loop the sockets need, without
// requiring a display.
QTEST_GUILESS_MAIN(tst_PeerFaults)
#include "tst_peerfaults.moc"
