// A client that connects and then stops reading for a long stretch of
// streaming: the bridge's memory stays within its backlog cap, the blocks
// it cannot queue are counted, and the client, once it reads again, gets
// whole blocks of aligned 12-byte groups.

#include "fakeanalyzer.h"
#include "metatypes.h"
#include "soaksupport.h"
#include "testhelpers.h"
#include "vexaconnector.h"

#include <QSignalSpy>
#include <QTest>

using namespace Soak;

class tst_StalledClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void stalledThenResumed();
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
        qint64 read = connector.currentStreamByteCount();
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
    QCOMPARE(connector.droppedBlockCount(), qint64(0));

    RawClient client;
    QVERIFY(client.connectTo(connector.listeningPort()));
    QTRY_VERIFY(connector.currentRTLConnection());
    const qint64 baseline = residentBytes();
    qint64 peak = baseline;
    streamer.send(StalledBlocks, [&] { peak = qMax(peak, residentBytes()); });
    QTRY_VERIFY_WITH_TIMEOUT(streamer.allRead(), WaitMs);
    peak = qMax(peak, residentBytes());
    const qint64 dropped = connector.droppedBlockCount();
    const QTcpSocket *session = connector.currentRTLConnection();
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
    QCOMPARE(connector.droppedBlockCount(), dropped);
    QVERIFY(!pumpClient(
        client, received, [] { return false; }, 100));
    QVERIFY2(received.failure().isEmpty(), qPrintable(received.failure()));
    QCOMPARE(received.wholeBlocks() + dropped, qint64(StalledBlocks + ResumedBlocks));
    QVERIFY(received.atBlockBoundary());
}

QTEST_GUILESS_MAIN(tst_StalledClient)
#include "tst_stalledclient.moc"
