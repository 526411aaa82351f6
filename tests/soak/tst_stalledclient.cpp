// A client that connects and then stops reading for a long stretch of
// streaming: the bridge's memory stays within its backlog cap, the blocks
// it cannot queue are counted, and the client, once it reads again, gets
// whole blocks of aligned 12-byte groups. Among several clients, the one
// that stops reading loses only its own blocks.

#include "fakeanalyzer.h"
#include "metatypes.h"
#include "soaksupport.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QSignalSpy>
#include <QTest>

#include <sys/socket.h>

using namespace Soak;

class tst_StalledClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void stalledThenResumed();
    void stalledAmongOthers();
};

namespace {

constexpr int WarmUpBlocks = 40;
// A minute of stream at the pattern's rate.
constexpr int StalledBlocks = 60 * BlocksPerSecond;
constexpr int BlocksPerBatch = 10;
constexpr int ResumedBlocks = 10;
// Allocator slack, socket buffers of the fake analyzer and the stream
// connection's receive buffer on top of the backlog itself.
constexpr qint64 MemoryMarginBytes = 8 * 1024 * 1024;
constexpr int WaitMs = 30000;
// Enough to fill a stalled client's backlog and the kernel's buffers.
constexpr int SharedBlocks = 150;
constexpr int StalledReceiveBuffer = 4096;

// Streams whole blocks of the pattern and keeps count of what was sent and
// of what the bridge says it read.
class BlockStreamer {
public:
    BlockStreamer(FakeAnalyzer &fakeAnalyzer, VexaConnector &bridge)
        : analyzer(fakeAnalyzer)
        , connector(bridge)
        , rates(&bridge, &VexaConnector::onStreamRate)
    {
    }

    // Sends count blocks, never more than a batch ahead of the socket, and
    // calls during() while the bridge works.
    template <typename During> void send(int count, During during)
    {
        for (int sent = 0; sent < count;) {
            if (analyzer.stream()->bytesToWrite() == 0) {
                const int batch = qMin(BlocksPerBatch, count - sent);
                const QByteArray bytes = patternBlocks(nextBlock, batch);
                analyzer.sendStream(bytes);
                sentBytes += bytes.size();
                nextBlock += quint64(batch);
                sent += batch;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            during();
        }
    }

    // True once the bridge has read every byte sent.
    bool allRead() const
    {
        qint64 read = probe(connector).streamByteCount();
        for (const QList<QVariant> &rate : rates)
            read += rate.at(0).toInt();
        return read == sentBytes;
    }

private:
    FakeAnalyzer &analyzer;
    VexaConnector &connector;
    QSignalSpy rates;
    qint64 sentBytes = 0;
    quint64 nextBlock = 0;
};

// The connector's socket for a raw client, found by its port.
QTcpSocket *sessionOf(VexaConnector &connector, const RawClient &client)
{
    sockaddr_in local {};
    socklen_t length = sizeof local;
    if (::getsockname(client.descriptor(), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return nullptr;
    for (QTcpSocket *socket : connector.findChildren<QTcpSocket *>()) {
        if (socket->peerPort() == ntohs(local.sin_port))
            return socket;
    }
    return nullptr;
}

} // namespace

void tst_StalledClient::stalledThenResumed()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    BlockStreamer streamer(analyzer, connector);

    // Without a client every buffer the path needs is sized once.
    streamer.send(WarmUpBlocks, [] {});
    QTRY_VERIFY_WITH_TIMEOUT(streamer.allRead(), WaitMs);
    QCOMPARE(probe(connector).droppedBlockCount(), qint64(0));

    RawClient client;
    QVERIFY(client.connectTo(connector.listeningPort()));
    QTRY_VERIFY(probe(connector).rtlConnection());
    const qint64 baseline = residentBytes();
    qint64 peak = baseline;
    streamer.send(StalledBlocks, [&] { peak = qMax(peak, residentBytes()); });
    QTRY_VERIFY_WITH_TIMEOUT(streamer.allRead(), WaitMs);
    peak = qMax(peak, residentBytes());
    const qint64 dropped = probe(connector).droppedBlockCount();
    const QTcpSocket *session = probe(connector).rtlConnection();
    QVERIFY(session);
    const qint64 queued = session->bytesToWrite();

    qInfo("stalled for %d blocks: %lld dropped, %lld bytes queued (cap %lld)", StalledBlocks,
        dropped, queued, BacklogCapBytes);
    qInfo("resident: %lld KiB before, peak %lld KiB, growth %lld KiB (cap %lld KiB + margin "
          "%lld KiB)",
        baseline / 1024, peak / 1024, (peak - baseline) / 1024, BacklogCapBytes / 1024,
        MemoryMarginBytes / 1024);
    QVERIFY(dropped > 0);
    QVERIFY(queued <= BacklogCapBytes + BlockOutputBytes);
    if (!sanitizedBuild())
        QVERIFY(peak - baseline <= BacklogCapBytes + MemoryMarginBytes);

    // Reading again, the client gets the header and whole blocks, and every
    // block is either delivered or counted as dropped.
    BlockChecker received;
    QVERIFY2(pumpClient(
                 client, received,
                 [&] { return received.wholeBlocks() + dropped == StalledBlocks; }, WaitMs),
        qPrintable(received.failure()));
    QVERIFY(received.atBlockBoundary());

    // Once it keeps up, nothing more is dropped.
    streamer.send(ResumedBlocks, [&] { received.feed(client.readAvailable()); });
    QVERIFY2(pumpClient(
                 client, received,
                 [&] { return received.wholeBlocks() + dropped == StalledBlocks + ResumedBlocks; },
                 WaitMs),
        qPrintable(received.failure()));
    QCOMPARE(probe(connector).droppedBlockCount(), dropped);
    QVERIFY(!pumpClient(
        client, received, [] { return false; }, 100));
    QVERIFY2(received.failure().isEmpty(), qPrintable(received.failure()));
    QCOMPARE(received.wholeBlocks() + dropped, qint64(StalledBlocks + ResumedBlocks));
    QVERIFY(received.atBlockBoundary());
}

void tst_StalledClient::stalledAmongOthers()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    connector.rtlSessions()->setClientLimit(3);
    QVERIFY(startStreaming(connector, analyzer));
    BlockStreamer streamer(analyzer, connector);

    // The stalled client came first and controls the tuning: that does not
    // make the others wait for it.
    RawClient stalled;
    QVERIFY(stalled.connectTo(connector.listeningPort(), StalledReceiveBuffer));
    QTRY_COMPARE(connector.rtlSessions()->clients().size(), 1);
    RawClient readers[2];
    BlockChecker received[2];
    for (RawClient &reader : readers)
        QVERIFY(reader.connectTo(connector.listeningPort()));
    QTRY_COMPARE(connector.rtlSessions()->clients().size(), 3);
    QTcpSocket *stalledSession = sessionOf(connector, stalled);
    QVERIFY(stalledSession);
    QCOMPARE(stalledSession, probe(connector).rtlConnection());

    // Each batch is read by the two readers before the next is sent, so
    // they never fall behind: every block must reach them.
    const auto readersHave = [&](qint64 blocks) {
        for (int i = 0; i < 2; ++i) {
            if (!pumpClient(
                    readers[i], received[i], [&] { return received[i].wholeBlocks() == blocks; },
                    WaitMs))
                return false;
        }
        return true;
    };
    qint64 peakQueued = 0;
    for (int sent = 0; sent < SharedBlocks; sent += BlocksPerBatch) {
        streamer.send(BlocksPerBatch, [] {});
        QVERIFY2(readersHave(sent + BlocksPerBatch),
            qPrintable(received[0].failure() + received[1].failure()));
        peakQueued = qMax(peakQueued, stalledSession->bytesToWrite());
    }
    QTRY_VERIFY_WITH_TIMEOUT(streamer.allRead(), WaitMs);

    const QList<RtlClientInfo> clients = connector.rtlSessions()->clients();
    QCOMPARE(clients.size(), 3);
    qInfo("stalled client: %lld blocks dropped, at most %lld bytes queued (cap %lld)",
        clients.at(0).droppedBlocks, peakQueued, BacklogCapBytes);
    QVERIFY(clients.at(0).droppedBlocks > 0);
    QCOMPARE(clients.at(1).droppedBlocks, qint64(0));
    QCOMPARE(clients.at(2).droppedBlocks, qint64(0));
    QCOMPARE(probe(connector).droppedBlockCount(), clients.at(0).droppedBlocks);
    QVERIFY(
        peakQueued <= qMin(BacklogCapBytes, RtlOutputStage::MaxBacklogBytes) + BlockOutputBytes);
    for (const BlockChecker &checker : received) {
        QCOMPARE(checker.skippedBlocks(), qint64(0));
        QVERIFY(checker.atBlockBoundary());
    }

    // Its reset ends its session alone.
    stalled.reset();
    QTRY_COMPARE(connector.rtlSessions()->clients().size(), 2);
    streamer.send(BlocksPerBatch, [] {});
    QVERIFY2(readersHave(SharedBlocks + BlocksPerBatch),
        qPrintable(received[0].failure() + received[1].failure()));
    QCOMPARE(probe(connector).droppedBlockCount(), clients.at(0).droppedBlocks);
}

QTEST_GUILESS_MAIN(tst_StalledClient)
#include "tst_stalledclient.moc"
