// The RTL-TCP server: the dongle header, one client session at a time, the
// client's 5-byte commands over real sockets, and their pure decoding.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "logcatcher.h"
#include "metatypes.h"
#include "repeatedlinelog.h"
#include "rtlgainsetting.h"
#include "rtlprotocol.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

// Drives the RTL-TCP server of a VexaConnector with real loopback sockets, and the command
// decoder, gain setting and repeated-line log directly. Each test gets a new FakeAnalyzer and a
// new connector from init(), and cleanup() takes them down. The socket tests start the connector
// first, then let connectClient() wait until the server's session is the test's own client, and
// after that write commands or read bytes. Results are seen in what the client receives, in caught
// log lines, in the connector's state through probe(), or in what the analyzer is sent.
const QByteArray DongleHeader = QByteArray::fromHex("52544c300000000000000000");

// One block at this rate is 1000 samples, 12000 bytes for the client.
constexpr float BlockRate = 20000.0f;
constexpr int BlockSamples = 1000;
constexpr int BlockOutputBytes = BlockSamples * 12;

} // namespace

class tst_RtlServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // The same rows feed the pure decoder here and the socket test further down, so both paths
    // must agree on each command.
    void decodeAndFormat_data() { addCommandRows(); }
    void decodeAndFormat();

    void header_data() { addAddressRows(); }
    void header();
    void headerPerMode_data();
    void headerPerMode();
    void gainCommands_data();
    void gainCommands();
    void eachClientHasItsGain();
    void newestClientWins_data() { addAddressRows(); }
    void newestClientWins();
    void disconnectEndsSession_data() { addAddressRows(); }
    void disconnectEndsSession();
    void stopKeepsClientButRefusesNewOnes_data() { addAddressRows(); }
    void stopKeepsClientButRefusesNewOnes();

    void commandOverSocket_data() { addCommandRows(); }
    void commandOverSocket();
    void commandSplitAcrossSegments();
    void commandsInOneSegment_data();
    void commandsInOneSegment();
    void repeatsSummarisedUntilSessionEnds();
    void repeatedLineLog_data();
    void repeatedLineLog();
    void frequencyWrittenWhileStreaming();
    void clientKeptAcrossRuns();

private:
    // The helpers stay out of the private slots, since Qt Test would run those as tests of their
    // own.
    static void addAddressRows();
    static void addCommandRows();
    bool usable(const QHostAddress &address) const;
    bool startConnector(const QHostAddress &address, quint16 listenPort = 0);
    bool connectClient(QTcpSocket &client, const QHostAddress &address);
    bool runToReady();

    // Found out once in initTestCase() and then read by usable().
    bool ipv6Loopback = false;
    std::unique_ptr<FakeAnalyzer> analyzer;
    std::unique_ptr<VexaConnector> connector;
};

void tst_RtlServer::initTestCase()
{
    registerMetaTypes();
    QTcpServer probe;
    // Listening on ::1 is the test for IPv6 itself: it fails on a machine without that loopback,
    // and the IPv6 rows are then skipped instead of failing.
    ipv6Loopback = probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// Runs before each row, so no client, pending frequency or output mode carries over from one row
// to the next.
void tst_RtlServer::init()
{
    analyzer = std::make_unique<FakeAnalyzer>();
    QVERIFY(analyzer->listen());
    connector = std::make_unique<VexaConnector>();
}

void tst_RtlServer::cleanup()
{
    // The connector goes first, while the analyzer it may still be connected to exists.
    connector.reset();
    analyzer.reset();
}

void tst_RtlServer::addAddressRows()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("IPv4") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6") << QStringLiteral("::1");
}

// Each row holds the five bytes in hex, the code and parameter they decode to, and the log line.
// An empty log line marks set-frequency, which the tests treat as the one command that is not
// logged.
void tst_RtlServer::addCommandRows()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("code");
    QTest::addColumn<uint>("parameter");
    QTest::addColumn<QString>("log");
    const auto row = [](const char *name, const char *hex, int code, uint parameter,
                         const char *log) {
        QTest::newRow(name) << QByteArray::fromHex(hex) << code << parameter
                            << QString::fromLatin1(log);
    };
    row("set frequency", "0105f5e100", 0x01, 100000000u, "");
    row("sample rate", "02001e8480", 0x02, 2000000u, "RTL: set sample rate 2000000");
    row("gain mode", "0300000001", 0x03, 1u, "RTL: set gain mode 1");
    row("gain", "040000012c", 0x04, 300u, "RTL: set gain 300");
    // The parameter is logged as unsigned, so ffffffff reads 4294967295 and not -1.
    row("freq correction unsigned", "05ffffffff", 0x05, 4294967295u,
        "RTL: set freq correction 4294967295");
    // This parameter holds two numbers: the upper 16 bits are the stage, the lower 16 a signed
    // gain. 0001ff9c gives stage 1 and ff9c, which is -100.
    row("if stage negative gain", "060001ff9c", 0x06, 0x0001FF9Cu, "RTL: set if stage 1 gain -100");
    // The stage is unsigned and the gain signed: ffff reads 65535 in the upper half, while 7fff is
    // the largest gain, 32767.
    row("if stage extremes", "06ffff7fff", 0x06, 0xFFFF7FFFu, "RTL: set if stage 65535 gain 32767");
    row("test mode", "0700000001", 0x07, 1u, "RTL: set test mode 1");
    row("agc mode", "0800000001", 0x08, 1u, "RTL: set agc mode 1");
    row("direct sampling", "0900000002", 0x09, 2u, "RTL: set direct sampling 2");
    row("offset tuning", "0a00000001", 0x0A, 1u, "RTL: set offset tuning 1");
    row("rtl xtal", "0b01b77400", 0x0B, 28800000u, "RTL: set rtl xtal 28800000");
    row("tuner xtal", "0c01b77400", 0x0C, 28800000u, "RTL: set tuner xtal 28800000");
    row("tuner gain by index", "0d0000000a", 0x0D, 10u, "RTL: set tuner gain by index 10");
    // An unknown code is logged as two hex digits, without its parameter.
    row("unknown 00", "0000000000", 0x00, 0u, "RTL: received unknown command 00");
    row("unknown 0e", "0e12345678", 0x0E, 0x12345678u, "RTL: received unknown command 0e");
    row("unknown ff", "ff00000001", 0xFF, 1u, "RTL: received unknown command ff");
}

// IPv4 addresses pass without a check. An IPv6 one passes if the loopback probe succeeded.
bool tst_RtlServer::usable(const QHostAddress &address) const
{
    return address.protocol() != QAbstractSocket::IPv6Protocol || ipv6Loopback;
}

// A listen port of 0 leaves the choice to the system, and listeningPort() then tells which one it
// is. The result covers the listening side alone, as the analyzer's start-up is played separately.
bool tst_RtlServer::startConnector(const QHostAddress &address, quint16 listenPort)
{
    connector->start(analyzer->address(), analyzer->controlPort(), address, listenPort);
    return connector->isListening();
}

// Connects and waits until the connector serves this client.
bool tst_RtlServer::connectClient(QTcpSocket &client, const QHostAddress &address)
{
    client.connectToHost(address, connector->listeningPort());
    // Being connected is not enough, since the system accepts a connection before the server has
    // dealt with it. Comparing the ports also keeps an earlier client's session from being taken
    // for this one.
    return QTest::qWaitFor([&] {
        const QTcpSocket *session = probe(*connector).rtlConnection();
        return client.state() == QAbstractSocket::ConnectedState && session
            && session->peerPort() == client.localPort();
    });
}

bool tst_RtlServer::runToReady()
{
    // The leading colons call the free function; without them this method would hide it.
    return ::runToReady(*connector, *analyzer);
}

void tst_RtlServer::decodeAndFormat()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, code);
    QFETCH(uint, parameter);
    QFETCH(QString, log);
    QCOMPARE(bytes.size(), RtlCommandSize);
    const RtlCommand command = decodeRtlCommand(reinterpret_cast<const uchar *>(bytes.constData()));
    QCOMPARE(int(command.code), code);
    QCOMPARE(uint(command.parameter), parameter);
    char text[RtlLogTextSize] = {};
    // The return value tells whether there is a line to log, so it must be false for set-frequency
    // and true for the other rows.
    QCOMPARE(formatRtlCommandLog(command, text, sizeof text), !log.isEmpty());
    if (!log.isEmpty())
        QCOMPARE(QString::fromLatin1(text), log);
}

void tst_RtlServer::header()
{
    QFETCH(QString, address);
    const QHostAddress host(address);
    if (!usable(host))
        QSKIP("This machine has no IPv6 loopback");
    QVERIFY(startConnector(host));
    QTcpSocket client;
    QVERIFY(connectClient(client, host));
    QTRY_COMPARE(client.bytesAvailable(), qint64(DongleHeader.size()));
    QCOMPARE(client.readAll(), DongleHeader);
    // The header has been read in full, so further data within 100 ms would mean that the server
    // sent more than the header before a stream began.
    QSignalSpy more(&client, &QIODevice::readyRead);
    QVERIFY(!more.wait(100));
}

void tst_RtlServer::headerPerMode_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("zero insertion") << int(RtlOutputMode::ZeroInsertion) << DongleHeader;
    // Tuner type 5 with its 29 gains.
    QTest::newRow("resampled") << int(RtlOutputMode::Resampled)
                               << QByteArray::fromHex("52544c30000000050000001d");
}

void tst_RtlServer::headerPerMode()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, header);
    // Set before the client connects, because the header it receives on arrival already depends on
    // the mode.
    connector->rtlSessions()->setOutputMode(RtlOutputMode(mode));
    QVERIFY(startConnector(QHostAddress::LocalHost));
    QTcpSocket client;
    QVERIFY(connectClient(client, QHostAddress::LocalHost));
    QTRY_COMPARE(client.bytesAvailable(), qint64(RtlDongleHeaderSize));
    QCOMPARE(client.readAll().toHex(), header.toHex());
}

// Each row is a run of commands laid end to end, followed by the state they must leave. The manual
// gain is kept separately from the automatic flag, so a row can expect both.
void tst_RtlServer::gainCommands_data()
{
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<float>("manualDb");
    QTest::newRow("none") << QByteArray() << false << 0.0f;
    // Parameter 0 of the gain mode command means automatic, and 1 means manual.
    QTest::newRow("gain mode automatic") << QByteArray::fromHex("0300000000") << true << 0.0f;
    // The gain is given in tenths of a dB: cf is 207, so 20.7 dB.
    QTest::newRow("manual, 20.7 dB") << QByteArray::fromHex("0300000001"
                                                            "04000000cf")
                                     << false << 20.7f;
    QTest::newRow("gain while automatic waits for manual mode") << QByteArray::fromHex("0300000000"
                                                                                       "04000000cf")
                                                                << true << 20.7f;
    // c8 is 200, or 20.0 dB, which is not a step of the table. 19.7 is 0.3 away and 20.7 is 0.7
    // away, so 19.7 wins.
    QTest::newRow("tenths to the nearest step") << QByteArray::fromHex("0300000001"
                                                                       "04000000c8")
                                                << false << 19.7f;
    // 258 in hex is 600, or 60.0 dB, which is held at the top step of 49.6.
    QTest::newRow("beyond the table") << QByteArray::fromHex("0400000258") << false << 49.6f;
    // ffffff9c is -100 as a signed number and ends at the lowest step. Read as unsigned it would
    // land on the highest.
    QTest::newRow("negative") << QByteArray::fromHex("04ffffff9c") << false << 0.0f;
    // Choosing by index ends the automatic mode set just before it. Index 0a is 10, the step of
    // 16.6 dB.
    QTest::newRow("by index is manual") << QByteArray::fromHex("0300000000"
                                                               "0d0000000a")
                                        << false << 16.6f;
    // Index 255 is past the 29 gains and is held at the last one.
    QTest::newRow("index beyond the table") << QByteArray::fromHex("0d000000ff") << false << 49.6f;
    // Switching the AGC on makes the gain automatic although manual mode was chosen first.
    QTest::newRow("AGC on") << QByteArray::fromHex("0300000001"
                                                   "0800000001")
                            << true << 0.0f;
    QTest::newRow("AGC off, manual") << QByteArray::fromHex("0800000001"
                                                            "0800000000"
                                                            "0d00000001")
                                     << false << 0.9f;
}

void tst_RtlServer::gainCommands()
{
    QFETCH(QByteArray, commands);
    QFETCH(bool, automatic);
    QFETCH(float, manualDb);
    RtlGainSetting gain;
    // Walks through the bytes one whole command at a time. With no bytes the loop does not run,
    // and the row checks the state a new setting starts with.
    for (int at = 0; at + RtlCommandSize <= commands.size(); at += RtlCommandSize)
        QVERIFY(gain.apply(
            decodeRtlCommand(reinterpret_cast<const uchar *>(commands.constData()) + at)));
    QCOMPARE(gain.automatic(), automatic);
    // QCOMPARE allows floats a relative tolerance, so 20.7f need not match to the last bit, while
    // an expected 0.0f is met by zero alone.
    QCOMPARE(gain.manualDb(), manualDb);
    // apply() returns false for a command that has nothing to do with gain, which leaves the
    // caller to handle it.
    QVERIFY(!gain.apply(RtlCommand { RtlSetSampleRate, 2000000 }));
}

// Two clients sharing the analyzer: each one's commands set its own gain,
// which the clients' list shows, and the commands are logged as before.
void tst_RtlServer::eachClientHasItsGain()
{
    RtlSessionHub *hub = connector->rtlSessions();
    hub->setOutputMode(RtlOutputMode::Resampled);
    // With a limit of one the second client would replace the first, as newestClientWins() shows.
    hub->setClientLimit(2);
    QVERIFY(startConnector(QHostAddress::LocalHost));
    QTcpSocket first;
    QTcpSocket second;
    for (QTcpSocket *client : { &first, &second }) {
        client->connectToHost(QHostAddress::LocalHost, connector->listeningPort());
        // This wait covers the client's side only. The hub learns of the two connections once
        // events run, which is why the list is polled below.
        QVERIFY(client->waitForConnected());
    }
    QTRY_COMPARE(hub->clients().size(), 2);
    LogCatcher log;
    first.write(QByteArray::fromHex("0300000001"
                                    "04000000cf"));
    second.write(QByteArray::fromHex("0300000000"));
    // Finds a client by the port at the end of its peer text. The colon belongs to the match:
    // without it, port 5000 would also fit a peer ending in 15000. If there is no match, a default
    // entry lets the polling go on.
    const auto clientOf = [hub](const QTcpSocket &client) {
        for (const RtlClientInfo &info : hub->clients()) {
            if (info.peer.endsWith(QLatin1Char(':') + QString::number(client.localPort())))
                return info;
        }
        return RtlClientInfo();
    };
    QTRY_COMPARE(clientOf(first).gainDb, 20.7f);
    QTRY_VERIFY(clientOf(second).gainAutomatic);
    // Checked after both commands have taken effect, so a gain shared between the sessions would
    // show up here.
    QVERIFY(!clientOf(first).gainAutomatic);
    QCOMPARE(clientOf(second).gainDb, 0.0f);
    // The log keeps the raw tenths, 207. The order of lines from two sockets is not fixed, so the
    // test looks for this one among them.
    QTRY_VERIFY(log.lines.contains(QStringLiteral("RTL: set gain 207")));
}

// With the default limit of one, a second connection gets its own header and the first is closed.
void tst_RtlServer::newestClientWins()
{
    QFETCH(QString, address);
    const QHostAddress host(address);
    if (!usable(host))
        QSKIP("This machine has no IPv6 loopback");
    QVERIFY(startConnector(host));
    QTcpSocket first;
    QVERIFY(connectClient(first, host));
    QTRY_COMPARE(first.bytesAvailable(), qint64(DongleHeader.size()));
    first.readAll();
    QSignalSpy firstClosed(&first, &QAbstractSocket::disconnected);

    QTcpSocket second;
    QVERIFY(connectClient(second, host));
    QTRY_COMPARE(second.bytesAvailable(), qint64(DongleHeader.size()));
    QCOMPARE(second.readAll(), DongleHeader);
    // The signal may have come during the waits above, and wait() would then look for another one.
    // The count is therefore checked first.
    QVERIFY(firstClosed.count() || firstClosed.wait());
    QCOMPARE(first.bytesAvailable(), qint64(0));
}

void tst_RtlServer::disconnectEndsSession()
{
    QFETCH(QString, address);
    const QHostAddress host(address);
    if (!usable(host))
        QSKIP("This machine has no IPv6 loopback");
    QVERIFY(startConnector(host));
    QTcpSocket first;
    QVERIFY(connectClient(first, host));
    // A QPointer turns null when the socket is deleted, so it can be watched after the session has
    // let go of it.
    QPointer<QTcpSocket> session = probe(*connector).rtlConnection();
    first.disconnectFromHost();
    QTRY_VERIFY(!probe(*connector).rtlConnection());
    // The ended session's socket goes away without waiting for the connector.
    QTRY_VERIFY(session.isNull());

    QTcpSocket second;
    QVERIFY(connectClient(second, host));
    QTRY_COMPARE(second.bytesAvailable(), qint64(DongleHeader.size()));
    QCOMPARE(second.readAll(), DongleHeader);
}

void tst_RtlServer::stopKeepsClientButRefusesNewOnes()
{
    QFETCH(QString, address);
    const QHostAddress host(address);
    if (!usable(host))
        QSKIP("This machine has no IPv6 loopback");
    QVERIFY(startConnector(host));
    // Remembered while the server still listens, so that the late client can try the same port
    // after the stop.
    const quint16 port = connector->listeningPort();
    QTcpSocket client;
    QVERIFY(connectClient(client, host));
    QTRY_COMPARE(client.bytesAvailable(), qint64(DongleHeader.size()));
    client.readAll();
    QSignalSpy clientClosed(&client, &QAbstractSocket::disconnected);

    connector->stop();
    QTcpSocket late;
    QSignalSpy lateError(&late, &QAbstractSocket::errorOccurred);
    late.connectToHost(host, port);
    QVERIFY(lateError.wait());
    // Refused, rather than timed out, shows that nothing listens on the port any more.
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);

    // The kept client is still served: its commands are decoded.
    LogCatcher log;
    QSignalSpy logged(&log, &LogCatcher::logged);
    // Five zero bytes make a complete command with the unknown code 00, whose log line is the sign
    // that the session still reads.
    client.write(QByteArray(RtlCommandSize, '\0'));
    QVERIFY(logged.wait());
    QCOMPARE(log.lines, QStringList { QStringLiteral("RTL: received unknown command 00") });
    QCOMPARE(clientClosed.count(), 0);

    // Starting again on the same port must work although the kept client's connection still uses
    // it.
    QVERIFY(startConnector(host, port));
    QTcpSocket next;
    QVERIFY(connectClient(next, host));
    QTRY_COMPARE(next.bytesAvailable(), qint64(DongleHeader.size()));
    QCOMPARE(next.readAll(), DongleHeader);
}

void tst_RtlServer::commandOverSocket()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint, parameter);
    QFETCH(QString, log);
    const QHostAddress host(QHostAddress::LocalHost);
    QVERIFY(startConnector(host));
    QTcpSocket client;
    QVERIFY(connectClient(client, host));
    // Installed once the client is served, so lines logged while connecting stay out of the
    // comparison.
    LogCatcher catcher;
    QSignalSpy logged(&catcher, &LogCatcher::logged);
    client.write(bytes);
    if (log.isEmpty()) {
        // Set-frequency is recorded for the control channel, not logged.
        QTRY_VERIFY(probe(*connector).isFCenterPending());
        QCOMPARE(probe(*connector).pendingFCenter(), parameter);
        // Nothing may be logged for 100 ms after the frequency is known to be pending.
        QVERIFY(!logged.wait(100));
    } else {
        QVERIFY(logged.wait());
        QCOMPARE(catcher.lines, QStringList { log });
        // The other commands must leave the pending frequency alone.
        QVERIFY(!probe(*connector).isFCenterPending());
    }
}

// A command cut after three bytes must wait for its last two and then be logged exactly once.
void tst_RtlServer::commandSplitAcrossSegments()
{
    const QHostAddress host(QHostAddress::LocalHost);
    QVERIFY(startConnector(host));
    QTcpSocket client;
    QVERIFY(connectClient(client, host));
    LogCatcher catcher;
    QSignalSpy logged(&catcher, &LogCatcher::logged);
    const QByteArray command = QByteArray::fromHex("060001ff9c");
    client.write(command.left(3));
    // Pushes the first part out on its own; otherwise both writes could leave together and the
    // split would not be tested.
    client.flush();
    QVERIFY(!logged.wait(100));
    client.write(command.mid(3));
    QVERIFY(logged.wait());
    QVERIFY(!logged.wait(100));
    QCOMPARE(catcher.lines, QStringList { QStringLiteral("RTL: set if stage 1 gain -100") });
    // The line carries no source location, and it is logged under the default category.
    QVERIFY(catcher.locationEmpty);
    QCOMPARE(catcher.categories, QByteArrayList { "default" });
}

void tst_RtlServer::commandsInOneSegment_data()
{
    QTest::addColumn<uint>("count");
    QTest::newRow("ten") << 10u;
    // More than the client's read buffer and more than one pass takes: the
    // rest is read without new data arriving.
    QTest::newRow("a thousand") << 1000u;
}

// Writes all commands at once and expects each one handled in order. The rates all differ, so no
// line is folded into a repeat count.
void tst_RtlServer::commandsInOneSegment()
{
    QFETCH(uint, count);
    const QHostAddress host(QHostAddress::LocalHost);
    QVERIFY(startConnector(host));
    QTcpSocket client;
    QVERIFY(connectClient(client, host));
    LogCatcher catcher;
    // Sample rates 1 to count, two of them replaced by set-frequency
    // commands: the later frequency must be the one left pending.
    QByteArray segment;
    QStringList expected;
    for (uint i = 1; i <= count; ++i) {
        const bool frequency = i == 4 || i == 7;
        segment += char(frequency ? RtlSetFrequency : 0x02);
        // Writes the parameter as eight hex digits with leading zeros, which gives its four bytes
        // with the highest first. 7000 is 1b58, so 00001b58.
        segment += QByteArray::fromHex(
            QByteArray::number(frequency ? i * 1000 : i, 16).rightJustified(8, '0'));
        if (!frequency)
            expected << QStringLiteral("RTL: set sample rate %1").arg(i);
    }
    client.write(segment);
    // Compares the complete list, so a lost, doubled or swapped command fails. Ten commands give
    // eight lines, since the fourth and seventh set the frequency.
    QTRY_COMPARE(catcher.lines, expected);
    QCOMPARE(probe(*connector).pendingFCenter(), 7000u);
}

// A run of one command is logged once, and its count at the next other
// command and when the session ends.
void tst_RtlServer::repeatsSummarisedUntilSessionEnds()
{
    const QHostAddress host(QHostAddress::LocalHost);
    QVERIFY(startConnector(host));
    QTcpSocket client;
    QVERIFY(connectClient(client, host));
    LogCatcher catcher;
    const QByteArray gain = QByteArray::fromHex("04000001f0");
    const QByteArray mode = QByteArray::fromHex("0300000001");
    // 104 commands in one write: the first gain is logged and 99 repeats are counted, then the
    // first mode is logged and three repeats are still untold.
    client.write(gain.repeated(100) + mode.repeated(4));
    const QStringList expected = { QStringLiteral("RTL: set gain 496"),
        QStringLiteral("[last message repeated 99 times]"),
        QStringLiteral("RTL: set gain mode 1") };
    QTRY_COMPARE(catcher.lines, expected);
    client.disconnectFromHost();
    QTRY_VERIFY(!probe(*connector).rtlConnection());
    // Compared without a retry, so the last count must have been written by the time the session
    // is gone.
    QCOMPARE(
        catcher.lines, expected + QStringList(QStringLiteral("[last message repeated 3 times]")));
}

void tst_RtlServer::repeatedLineLog_data()
{
    // The script: lines to write, "<flush>", "<reset>", and "<second>" for a pause
    // longer than the summary interval.
    QTest::addColumn<QByteArrayList>("script");
    QTest::addColumn<QByteArrayList>("written");
    const QByteArray a = "a", b = "b";
    const auto repeated = [](int n) {
        return "[last message repeated " + QByteArray::number(n) + " times]";
    };
    QTest::newRow("one line") << QByteArrayList { a } << QByteArrayList { a };
    QTest::newRow("repeats counted until another line")
        << QByteArrayList { a, a, a, b } << QByteArrayList { a, repeated(2), b };
    QTest::newRow("flush tells the count")
        << QByteArrayList { a, a, "<flush>" } << QByteArrayList { a, repeated(1) };
    QTest::newRow("flush without repeats writes nothing")
        << QByteArrayList { a, "<flush>", "<flush>" } << QByteArrayList { a };
    QTest::newRow("alternating lines all written")
        << QByteArrayList { a, b, a, b } << QByteArrayList { a, b, a, b };
    // A reset first tells the count still open, then forgets the line, so the next a is written in
    // full and not counted as a repeat.
    QTest::newRow("a reset forgets the last line")
        << QByteArrayList { a, a, "<reset>", a } << QByteArrayList { a, repeated(1), a };
    // The first a is written and the second counted. After the pause the third makes the count 2
    // and, with the interval over, brings the summary. The fourth starts again at 1, which the
    // flush tells.
    QTest::newRow("count told once a second while repeating") << QByteArrayList { a, a, "<second>",
        a, a, "<flush>" } << QByteArrayList { a, repeated(2), repeated(1) };
}

void tst_RtlServer::repeatedLineLog()
{
    QFETCH(QByteArrayList, script);
    QFETCH(QByteArrayList, written);
    QByteArrayList lines;
    // The log hands its output to this function, which collects it in a list declared earlier and
    // so still alive when the log is destroyed.
    RepeatedLineLog log([&lines](const QByteArray &line) { lines << line; });
    for (const QByteArray &step : std::as_const(script)) {
        if (step == "<flush>")
            log.flush();
        else if (step == "<reset>")
            log.reset();
        else if (step == "<second>")
            QTest::qSleep(int(RepeatedLineLog::SummaryIntervalMs) + 50);
        else
            log.write(step);
    }
    QCOMPARE(lines, written);
}

void tst_RtlServer::frequencyWrittenWhileStreaming()
{
    const QHostAddress host(QHostAddress::LocalHost);
    QVERIFY(startConnector(host));
    QTcpSocket client;
    QVERIFY(connectClient(client, host));
    // Start-up has to be over before the client asks, so that the next command the analyzer sees
    // is the frequency.
    QVERIFY(runToReady());
    client.write(QByteArray::fromHex("0108f0d180"));
    // 08f0d180 is 150000000, which reaches the analyzer as decimal hertz.
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_FCENT 150000000;\n"));
}

// One client stays connected through three runs: one that streams and is stopped, one that fails
// in start-up, and one that streams again. It must get a single header and no stray bytes in
// between.
void tst_RtlServer::clientKeptAcrossRuns()
{
    const QHostAddress host(QHostAddress::LocalHost);
    // The block expected is 0x80 throughout, the middle of the unsigned 8-bit range.
    const QByteArray block = QByteArray(BlockOutputBytes, '\x80');
    QVERIFY(startConnector(host));
    QTcpSocket client;
    QSignalSpy clientClosed(&client, &QAbstractSocket::disconnected);
    QVERIFY(connectClient(client, host));
    QVERIFY(runToReady());
    analyzer->sendStream(FakeAnalyzer::packet(BlockSamples, BlockRate));
    // The header was left unread, so 12 and 12000 bytes add up to 12012.
    QTRY_COMPARE(client.bytesAvailable(), qint64(DongleHeader.size() + BlockOutputBytes));
    QCOMPARE(client.readAll(), DongleHeader + block);

    // A run that ends with stop, then one that fails during start-up.
    connector->stop();
    // The old control connection is remembered so that the loop below can tell the new run's
    // connection from it.
    QPointer<QTcpSocket> control = analyzer->control();
    QVERIFY(startConnector(host));
    QTRY_VERIFY(analyzer->control() != control);
    QCOMPARE(analyzer->nextCommand(), QByteArray("REMOTE_NEWLINE LF;\n"));
    analyzer->reply("5;\n");
    // Waits until the failed start-up has come to rest before the next run is started.
    QTRY_COMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);

    control = analyzer->control();
    QPointer<QTcpSocket> stream = analyzer->stream();
    QVERIFY(startConnector(host));
    // The new connection must be there first, or the start-up would be played on the one from the
    // failed run.
    QTRY_VERIFY(analyzer->control() != control);
    QVERIFY(runToReady());
    QTRY_VERIFY(analyzer->stream() != stream);
    // Neither the restarts nor the failed run may have sent the client anything, a second header
    // included.
    QCOMPARE(client.bytesAvailable(), qint64(0));
    analyzer->sendStream(FakeAnalyzer::packet(BlockSamples, BlockRate));
    QTRY_COMPARE(client.bytesAvailable(), qint64(BlockOutputBytes));
    QCOMPARE(client.readAll(), block);
    QCOMPARE(clientClosed.count(), 0);
}

// Sockets need an event loop but no widgets, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_RtlServer)
#include "tst_rtlserver.moc"
