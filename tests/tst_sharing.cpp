// Several RTL-TCP clients on one analyzer, over loopback sockets with the
// fake analyzer: the same exact bytes for all, the client limit, who
// controls the tuning, each client's own rate in the resampled mode, and
// the newest-wins session when only one client is allowed.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "logcatcher.h"
#include "metatypes.h"
#include "rtlprotocol.h"
#include "tonelevels.h"
#include "iqsamples.h"
#include "streamprotocol.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <memory>
#include <vector>

namespace {

// connectClient takes these 12 bytes off each new client in the zero-insertion mode, so the byte
// counts in the tests below cover samples alone.
const QByteArray DongleHeader = QByteArray::fromHex("52544c300000000000000000");
// Blocks of 1000 samples, 12000 bytes for a zero-insertion client.
constexpr float BlockRate = 20000.0f;
// At BlockRate this is 1000 / 20000 = 50 ms of signal. The tests send whole multiples of it, so
// that no remainder waits in the connector for a block to fill.
constexpr int BlockSamples = 1000;
constexpr int BlockOutputBytes = BlockSamples * RtlBytesPerSample;
// Packets that do not line up with blocks.
constexpr int PacketSamples = 700;
constexpr int WaitMs = 5000;

// Test data that depends on the position in the whole stream, so separate calls for adjoining
// ranges give one continuous stream. The pattern runs 0, 131, 11 and so on and repeats after 251
// bytes; a lost, doubled or swapped block therefore shows up in the comparison.
QByteArray sampleBytes(qint64 first, int count)
{
    QByteArray bytes(count * StreamSampleSize, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((first * StreamSampleSize + i) * 131 % 251);
    return bytes;
}

// The expected output, made with the same convertSamples from the library headers: the tests check
// that bytes arrive complete and in order, not the conversion itself. The input must be whole
// samples, as the division drops a partial one.
QByteArray converted(const QByteArray &samples)
{
    QByteArray bytes(samples.size() / StreamSampleSize * RtlBytesPerSample, '\0');
    convertSamples(reinterpret_cast<const uchar *>(samples.constData()),
        samples.size() / StreamSampleSize, reinterpret_cast<uchar *>(bytes.data()));
    return bytes;
}

// One command byte, then the value as four bytes in big-endian order, whatever the byte order of
// the machine.
QByteArray setFrequency(quint32 hz)
{
    uchar command[RtlCommandSize] = { RtlSetFrequency };
    qToBigEndian<quint32>(hz, command + 1);
    return QByteArray(reinterpret_cast<const char *>(command), RtlCommandSize);
}

QByteArray setSampleRate(quint32 rate)
{
    uchar command[RtlCommandSize] = { 0x02 };
    qToBigEndian<quint32>(rate, command + 1);
    return QByteArray(reinterpret_cast<const char *>(command), RtlCommandSize);
}

// The client's local end is what the connector sees as its peer, so this text matches
// RtlClientInfo::peer and the log lines. The socket must be bound or connected at the time of the
// call.
QString peerOf(const QTcpSocket &client)
{
    return formatEndpoint(client.localAddress(), client.localPort());
}

// The exact line the analyzer must receive: 150000000 gives "IQSTREAM_FCENT 150000000;" and a line
// feed.
QByteArray fcent(quint32 hz) { return "IQSTREAM_FCENT " + QByteArray::number(hz) + ";\n"; }

// One analyzer, one connector and their clients. The constructor starts the run, streaming() must
// then carry it through the start-up, and after that connectClient and sendSamples can be used in
// any order.
class Rig {
public:
    explicit Rig(int limit)
    {
        // Set before the start, so the limit holds from the first connection on.
        connector.rtlSessions()->setClientLimit(limit);
        analyzer.listen();
        startAgainst(connector, analyzer);
    }

    bool streaming()
    {
        return runToReady(connector, analyzer);
    }

    // A new client, once the connector serves it and its header has come
    // (and been taken); null when it is not served.
    QTcpSocket *connectClient()
    {
        // Held by pointer, so the raw pointers given to the tests stay valid when the vector
        // grows.
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *client = clients.back().get();
        client->connectToHost(QHostAddress::LocalHost, connector.listeningPort());
        // Waits for both signs, since they come separately: the header in the client's buffer and
        // the entry in the hub's list. Later calls of infoOf rely on the entry.
        const bool served = QTest::qWaitFor([this, client] {
            return client->bytesAvailable() >= DongleHeader.size()
                && !infoOf(*client).peer.isEmpty();
        });
        // The resampled output announces its gain table.
        const QByteArray header =
            connector.rtlSessions()->outputMode() == RtlOutputMode::Resampled
            ? QByteArray(RtlDongleHeaderWithGains, RtlDongleHeaderSize)
            : DongleHeader;
        // The read removes the header as a side effect. A timeout and a wrong header both give
        // null, so callers must check the result before using it.
        return served && client->read(header.size()) == header ? client : nullptr;
    }

    RtlClientInfo infoOf(const QTcpSocket &client) const
    {
        for (const RtlClientInfo &info : connector.rtlSessions()->clients()) {
            if (info.peer == peerOf(client))
                return info;
        }
        // An empty peer means that the client is not served; connectClient tests for just that.
        return {};
    }

    // Sends the samples in packets that straddle the blocks; returns them.
    QByteArray sendSamples(qint64 first, int count, float rate = BlockRate)
    {
        const QByteArray samples = sampleBytes(first, count);
        // 2000 samples go out as 700, 700 and 600: the first block ends inside the second packet,
        // so the connector has to join and split packets. The last packet takes whatever is left.
        for (int at = 0; at < count; at += PacketSamples) {
            const int n = qMin(PacketSamples, count - at);
            analyzer.sendStream(FakeAnalyzer::packet(
                quint32(n), rate, samples.mid(at * StreamSampleSize, n * StreamSampleSize)));
        }
        return samples;
    }

    // Members are destroyed in reverse order: the client sockets go first, then the connector, and
    // the analyzer last.
    FakeAnalyzer analyzer;
    VexaConnector connector;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
};

} // namespace

class tst_Sharing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void clientsGetTheSameExactBytes();
    void clientBeyondLimitClosed();
    void onlyControllerRetunes();
    void eachClientAtItsOwnRate();
    void oneClientNewestWins_data();
    void oneClientNewestWins();
};

void tst_Sharing::clientsGetTheSameExactBytes()
{
    Rig rig(3);
    QVERIFY(rig.streaming());
    QTcpSocket *first = rig.connectClient();
    QTcpSocket *second = rig.connectClient();
    QVERIFY(first && second);
    QByteArray sent = rig.sendSamples(0, 2 * BlockSamples);
    // Nothing is read until the end of the test, so the count keeps growing: two blocks here, five
    // after the second batch.
    QTRY_COMPARE(first->bytesAvailable(), qint64(2 * BlockOutputBytes));
    QTRY_COMPARE(second->bytesAvailable(), qint64(2 * BlockOutputBytes));

    // A client arriving mid-stream starts at the next whole block.
    QTcpSocket *late = rig.connectClient();
    QVERIFY(late);
    // Continues at sample 2000, where the first batch ended, so "sent" stays one continuous stream
    // of 5000 samples.
    sent += rig.sendSamples(2 * BlockSamples, 3 * BlockSamples);
    QTRY_COMPARE(late->bytesAvailable(), qint64(3 * BlockOutputBytes));
    QTRY_COMPARE(first->bytesAvailable(), qint64(5 * BlockOutputBytes));
    QTRY_COMPARE(second->bytesAvailable(), qint64(5 * BlockOutputBytes));
    const QByteArray expected = converted(sent);
    QCOMPARE(first->readAll(), expected);
    QCOMPARE(second->readAll(), expected);
    // The late client missed two blocks, so its data must equal the others' from byte 24000 on.
    QCOMPARE(late->readAll(), expected.mid(2 * BlockOutputBytes));
    QCOMPARE(probe(rig.connector).droppedBlockCount(), qint64(0));
}

void tst_Sharing::clientBeyondLimitClosed()
{
    Rig rig(3);
    QVERIFY(rig.streaming());
    std::vector<QTcpSocket *> served;
    for (int i = 0; i < 3; ++i) {
        served.push_back(rig.connectClient());
        QVERIFY(served.back());
    }
    RtlSessionHub *status = rig.connector.rtlSessions();
    // Both spies and the log catcher start once the three clients are in, so they see just what
    // the extra client causes.
    QSignalSpy refused(status, &RtlSessionHub::clientRefused);
    QSignalSpy left(status, &RtlSessionHub::clientLeft);
    LogCatcher log;

    // Not made with connectClient, which would wait in vain for a header.
    QTcpSocket extra;
    // Bound first: a closed socket forgets its address.
    QVERIFY(extra.bind(QHostAddress(QHostAddress::LocalHost)));
    const QString extraPeer = peerOf(extra);
    extra.connectToHost(QHostAddress::LocalHost, rig.connector.listeningPort());
    QVERIFY(refused.wait());
    QTRY_COMPARE(extra.state(), QAbstractSocket::UnconnectedState);
    // The refused client gets nothing at all, not even the header.
    QCOMPARE(extra.readAll(), QByteArray());
    QCOMPARE(refused.at(0).at(0).toString(), extraPeer);
    QCOMPARE(log.lines,
        QStringList(QStringLiteral("RTL: client %1 refused, 3 clients connected").arg(extraPeer)));

    // The three stream on, undisturbed.
    const QByteArray expected = converted(rig.sendSamples(0, BlockSamples));
    for (QTcpSocket *client : served) {
        QTRY_COMPARE(client->bytesAvailable(), qint64(BlockOutputBytes));
        QCOMPARE(client->readAll(), expected);
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    }
    QCOMPARE(left.count(), 0);
    QCOMPARE(rig.connector.rtlSessions()->clients().size(), 3);

    // A place that comes free is taken by the next connection.
    served.front()->disconnectFromHost();
    // The hub must have noticed the departure first; a client connecting earlier could still find
    // all three places taken and be refused.
    QVERIFY(left.wait());
    QVERIFY(rig.connectClient());
    QCOMPARE(refused.count(), 1);
}

void tst_Sharing::onlyControllerRetunes()
{
    Rig rig(3);
    QVERIFY(rig.streaming());
    // Created before the first client, because that client takes control as soon as it connects.
    QSignalSpy taken(rig.connector.rtlSessions(), &RtlSessionHub::controlTaken);
    QTcpSocket *first = rig.connectClient();
    QTcpSocket *second = rig.connectClient();
    QTcpSocket *third = rig.connectClient();
    QVERIFY(first && second && third);
    QCOMPARE(taken.count(), 1);
    QCOMPARE(taken.at(0).at(0).toString(), peerOf(*first));
    QVERIFY(rig.infoOf(*first).controlling);
    LogCatcher log;
    QSignalSpy logged(&log, &LogCatcher::logged);
    const auto ignoredLine = [](quint32 hz, const QTcpSocket &client) {
        return QStringLiteral(
            "RTL: set freq %1 from %2 ignored, another client controls the tuning")
            .arg(hz)
            .arg(peerOf(client));
    };

    // The others' requests are logged and kept, not sent; the latest counts.
    second->write(setFrequency(200000000));
    // Two commands in one write: the connector must split them and log both, and the second one
    // becomes the client's latest request.
    third->write(setFrequency(300000000) + setFrequency(310000000));
    // The two clients' data may arrive in either order, so the checks below look for each line
    // without regard to its place.
    QTRY_COMPARE(log.lines.size(), 3);
    QVERIFY(log.lines.contains(ignoredLine(200000000, *second)));
    QVERIFY(log.lines.contains(ignoredLine(300000000, *third)));
    QVERIFY(log.lines.contains(ignoredLine(310000000, *third)));
    QVERIFY(rig.analyzer.noCommandWithin(100));
    first->write(setFrequency(150000000));
    QCOMPARE(rig.analyzer.nextCommand(), fcent(150000000));
    // Answers the retune, so that no command is left waiting for a reply when the next one is due.
    rig.analyzer.reply("0;\n");
    second->write(setFrequency(250000000));
    // Makes sure that the request has been taken in before the first client leaves; otherwise the
    // takeover could still use 200000000.
    QTRY_VERIFY(log.lines.contains(ignoredLine(250000000, *second)));

    // The longest-connected client takes over with its latest request.
    first->disconnectFromHost();
    QVERIFY(taken.wait());
    QCOMPARE(taken.last().at(0).toString(), peerOf(*second));
    // The takeover itself sends the kept request, without a new one from the client: 250000000,
    // not the earlier 200000000.
    QCOMPARE(rig.analyzer.nextCommand(), fcent(250000000));
    rig.analyzer.reply("0;\n");
    QVERIFY(rig.infoOf(*second).controlling);
    QVERIFY(!rig.infoOf(*third).controlling);
    second->write(setFrequency(260000000));
    QCOMPARE(rig.analyzer.nextCommand(), fcent(260000000));
    rig.analyzer.reply("0;\n");
    logged.clear();
    third->write(setFrequency(320000000));
    // The log line proves that the request was read, so the silence that follows means it was held
    // back and is not still on its way.
    QVERIFY(logged.wait());
    QVERIFY(rig.analyzer.noCommandWithin(100));

    second->disconnectFromHost();
    QVERIFY(taken.wait());
    QCOMPARE(taken.last().at(0).toString(), peerOf(*third));
    QCOMPARE(rig.analyzer.nextCommand(), fcent(320000000));
    rig.analyzer.reply("0;\n");
    QCOMPARE(taken.count(), 3);
    // A client that never asked for a frequency takes over without a retune.
    QTcpSocket *fourth = rig.connectClient();
    QVERIFY(fourth);
    third->disconnectFromHost();
    QVERIFY(taken.wait());
    QCOMPARE(taken.last().at(0).toString(), peerOf(*fourth));
    QVERIFY(rig.analyzer.noCommandWithin(100));
}

void tst_Sharing::eachClientAtItsOwnRate()
{
    constexpr int AnalyzerRate = 400000;
    // A twentieth of a second, as with the blocks above: 20000 samples.
    constexpr int Samples = AnalyzerRate / 20;
    constexpr int Blocks = 5;
    constexpr double ToneHz = 50000;
    constexpr double ToneAmplitude = 0.4;
    Rig rig(3);
    // Must come before the clients connect, as connectClient picks the header it expects by the
    // output mode.
    rig.connector.rtlSessions()->setOutputMode(RtlOutputMode::Resampled);
    QVERIFY(rig.streaming());
    // Two clients share the slow rate, and so its resampler.
    const QList<quint32> rates = { 2048000, 250000, 250000 };
    std::vector<QTcpSocket *> clients;
    for (quint32 rate : rates) {
        clients.push_back(rig.connectClient());
        QVERIFY(clients.back());
        clients.back()->write(setSampleRate(rate));
        // Waits until the rate is known before any samples flow; the byte counts below hold only
        // if the first block already goes out at that rate.
        QTRY_COMPARE(rig.infoOf(*clients.back()).requestedRate, rate);
    }
    // Each packet's tone starts at its own sample position, so the phase runs on without a jump
    // from packet to packet.
    for (int block = 0; block < Blocks; ++block) {
        rig.analyzer.sendStream(FakeAnalyzer::packet(Samples, float(AnalyzerRate),
            Spectrum::analyzerTones(
                { ToneHz }, ToneAmplitude, AnalyzerRate, qint64(block) * Samples, Samples)));
    }
    // For 2048000 this gives 5 * 20000 * 2048000 / 400000 * 2 = 1024000 bytes, for 250000 it gives
    // 125000. The product is formed first, in 64 bits, so the division loses nothing.
    for (int i = 0; i < rates.size(); ++i) {
        // Rational ratios: a whole number of output samples for each block.
        const qint64 bytes = qint64(Blocks) * Samples * rates[i] / AnalyzerRate * 2;
        QTRY_COMPARE_WITH_TIMEOUT(clients[i]->bytesAvailable(), bytes, WaitMs);
        QCOMPARE(rig.infoOf(*clients[i]).outputRate, int(rates[i]));
    }
    const QByteArray fast = clients[0]->readAll();
    const QByteArray slow = clients[1]->readAll();
    QCOMPARE(clients[2]->readAll(), slow);
    // The tone where it belongs at each rate, past the first block where
    // the filter fills.
    for (const auto &[bytes, rate] :
        { std::make_pair(fast, rates[0]), std::make_pair(slow, rates[1]) }) {
        // The output of one block in bytes, two for each sample: 204800 at the fast rate and 25000
        // at the slow one.
        const qint64 settle = qint64(Samples) * rate / AnalyzerRate * 2;
        // Measured against the amplitude sent, so 0 dB means that the tone came through unchanged.
        const double level = Spectrum::decibels(
            Spectrum::amplitudeAt(Spectrum::fromRtlBytes(bytes.mid(int(settle))), ToneHz, int(rate))
            / ToneAmplitude);
        QVERIFY2(std::abs(level) < 1.0, qPrintable(QString::number(level)));
    }
}

void tst_Sharing::oneClientNewestWins_data()
{
    // How many clients share before the limit goes back to one.
    QTest::addColumn<int>("sharing");
    QTest::newRow("default") << 0;
    QTest::newRow("after three shared") << 3;
}

void tst_Sharing::oneClientNewestWins()
{
    QFETCH(int, sharing);
    Rig rig(sharing > 0 ? sharing : 1);
    QVERIFY(rig.streaming());
    std::vector<QTcpSocket *> earlier;
    for (int i = 0; i < qMax(sharing, 1); ++i) {
        earlier.push_back(rig.connectClient());
        QVERIFY(earlier.back());
    }
    rig.connector.rtlSessions()->setClientLimit(1);
    QSignalSpy refused(rig.connector.rtlSessions(), &RtlSessionHub::clientRefused);

    QTcpSocket *newest = rig.connectClient();
    QVERIFY(newest);
    // Checked after the newest client is in, so the test leaves open whether lowering the limit or
    // the new connection closes the earlier ones.
    for (QTcpSocket *client : earlier)
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(rig.connector.rtlSessions()->clients().size(), 1);
    QVERIFY(probe(rig.connector).rtlConnection());
    // The connection the connector holds must be the newest client's: its peer port is that
    // client's local port.
    QCOMPARE(probe(rig.connector).rtlConnection()->peerPort(), newest->localPort());
    const QByteArray expected = converted(rig.sendSamples(0, BlockSamples));
    QTRY_COMPARE(newest->bytesAvailable(), qint64(BlockOutputBytes));
    QCOMPARE(newest->readAll(), expected);
    // Their headers were taken on connecting, so empty buffers mean that no samples reached them.
    for (QTcpSocket *client : earlier)
        QCOMPARE(client->readAll(), QByteArray());
    // The newest client must have taken over the tuning as well, not just the samples.
    newest->write(setFrequency(123000000));
    QCOMPARE(rig.analyzer.nextCommand(), fcent(123000000));
    // With a limit of one, a newcomer replaces the client being served and is not refused, unlike
    // in clientBeyondLimitClosed.
    QCOMPARE(refused.count(), 0);
}

QTEST_GUILESS_MAIN(tst_Sharing)
#include "tst_sharing.moc"
