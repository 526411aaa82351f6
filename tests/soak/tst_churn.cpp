// Churn while streaming: a thousand RTL-TCP clients coming and going, and a
// hundred runs started and ended under one client. Nothing may crash, pile
// up or stop serving the newest client.

#include "fakeanalyzer.h"
#include "metatypes.h"
#include "soaksupport.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Soak;

class tst_Churn : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void clientChurn();
    void runChurn();
};

namespace {

constexpr int ClientCycles = 1000;
constexpr int RunCycles = 100;
constexpr int PacketSamples = 1000;
constexpr int PacketsPerBlock = BlockSamples / PacketSamples;
// Every so many client cycles the newest client must get a whole block.
constexpr int ServedCheckEvery = 50;
constexpr int WaitMs = 5000;

// Feeds the pattern packet by packet, so that blocks complete while clients
// come and go.
class PacketFeeder {
public:
    explicit PacketFeeder(FakeAnalyzer &fakeAnalyzer)
        : analyzer(fakeAnalyzer)
    {
    }
    void feed(int packets)
    {
        QByteArray bytes;
        for (int i = 0; i < packets; ++i, nextSample += PacketSamples)
            bytes += FakeAnalyzer::packet(
                PacketSamples, float(SampleRate), patternSamples(nextSample, PacketSamples));
        analyzer.sendStream(bytes);
    }

private:
    FakeAnalyzer &analyzer;
    quint64 nextSample = 0;
};

QTcpSocket *onlyClientSocket(const VexaConnector &connector, int *count)
{
    // The client sockets live in the connector's session hub.
    const QList<QTcpSocket *> sockets = connector.findChildren<QTcpSocket *>();
    *count = sockets.size();
    return sockets.value(0);
}

} // namespace

// Clients replace each other, close or reset, in turn. Each new client gets
// the dongle header, the newest one gets samples, replaced ones are closed,
// and neither sockets nor descriptors pile up.
void tst_Churn::clientChurn()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    PacketFeeder feeder(analyzer);
    const quint16 port = connector.listeningPort();

    std::unique_ptr<RawClient> current;
    std::unique_ptr<BlockChecker> currentReceived;
    int descriptorsAfterFirst = -1;
    qint64 servedBlocks = 0;

    for (int cycle = 0; cycle < ClientCycles; ++cycle) {
        std::unique_ptr<RawClient> replaced;
        if (current) {
            switch (cycle % 3) {
            case 0:
                replaced = std::move(current);
                break;
            case 1:
                current->close();
                break;
            case 2:
                current->reset();
                break;
            }
        }
        current = std::make_unique<RawClient>();
        currentReceived = std::make_unique<BlockChecker>();
        QVERIFY2(current->connectTo(port), qPrintable(QString::number(cycle)));
        feeder.feed(1);
        QVERIFY2(pumpClient(
                     *current, *currentReceived,
                     [&] { return currentReceived->received() >= RtlDongleHeaderSize; }, WaitMs),
            qPrintable(QStringLiteral("cycle %1: %2").arg(cycle).arg(currentReceived->failure())));

        if (replaced) {
            // The bridge closes the replaced client at once.
            QDeadlineTimer deadline(WaitMs);
            while (!replaced->peerClosed && !deadline.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                replaced->readAvailable();
            }
            QVERIFY2(replaced->peerClosed, qPrintable(QString::number(cycle)));
        }
        if (cycle % ServedCheckEvery == ServedCheckEvery - 1) {
            feeder.feed(PacketsPerBlock);
            QVERIFY2(pumpClient(
                         *current, *currentReceived,
                         [&] { return currentReceived->wholeBlocks() >= 1; }, WaitMs),
                qPrintable(
                    QStringLiteral("cycle %1: %2").arg(cycle).arg(currentReceived->failure())));
            ++servedBlocks;
        }
        if (cycle == 0) {
            QTest::qWait(10);
            descriptorsAfterFirst = openDescriptorCount();
        }
    }

    QCOMPARE(servedBlocks, qint64(ClientCycles / ServedCheckEvery));
    QVERIFY(reports.isEmpty());
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqReady);
    // Ended sessions are deleted once the event loop gets to them.
    QTest::qWait(10);
    int sockets = 0;
    QTcpSocket *session = onlyClientSocket(connector, &sockets);
    QCOMPARE(sockets, 1);
    QCOMPARE(session, probe(connector).rtlConnection());
    const int descriptors = openDescriptorCount();
    qInfo("open descriptors: %d after the first client, %d after %d", descriptorsAfterFirst,
        descriptors, ClientCycles);
    QVERIFY(descriptors <= descriptorsAfterFirst);
}

// Runs end by stop, by a new start and by the analyzer dropping the stream,
// each while a block is half delivered. The one client stays connected
// throughout and receives every whole block of every run, and only those.
void tst_Churn::runChurn()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    RawClient client;
    BlockChecker received;
    int descriptorsAfterFirst = -1;

    for (int cycle = 0; cycle < RunCycles; ++cycle) {
        QVERIFY2(startStreaming(connector, analyzer), qPrintable(QString::number(cycle)));
        if (cycle == 0) {
            QVERIFY(client.connectTo(connector.listeningPort()));
            QTRY_VERIFY(probe(connector).rtlConnection());
        }
        if (cycle == 1)
            descriptorsAfterFirst = openDescriptorCount();

        // Block 2c whole, then half of block 2c + 1, which the run's end cuts.
        const QByteArray blocks = patternBlocks(2 * quint64(cycle), 2);
        analyzer.sendStream(blocks.left(blocks.size() * 3 / 4));
        QVERIFY2(pumpClient(
                     client, received, [&] { return received.wholeBlocks() == cycle + 1; }, WaitMs),
            qPrintable(QStringLiteral("cycle %1: %2").arg(cycle).arg(received.failure())));

        reports.clear();
        switch (cycle % 3) {
        case 0:
            connector.stop();
            QCOMPARE(reportedState(reports.last().at(0)), VexaConnector::StateIdle);
            break;
        case 1:
            // The next cycle's start replaces this run.
            break;
        case 2:
            analyzer.stream()->disconnectFromHost();
            QTRY_VERIFY(!reports.isEmpty());
            QCOMPARE(reportedState(reports.last().at(0)), VexaConnector::StateError);
            QVERIFY(reports.last().at(1).toString().startsWith(
                QStringLiteral("Vexa stream error: (1) ")));
            break;
        }
    }

    // No cut block reaches the client, not even after the last run.
    connector.stop();
    QVERIFY(!pumpClient(
        client, received, [] { return false; }, 200));
    QVERIFY2(received.failure().isEmpty(), qPrintable(received.failure()));
    QCOMPARE(received.wholeBlocks(), qint64(RunCycles));
    QCOMPARE(received.skippedBlocks(), qint64(RunCycles - 1));
    QVERIFY(received.atBlockBoundary());
    QVERIFY(!client.peerClosed);

    int sockets = 0;
    onlyClientSocket(connector, &sockets);
    QCOMPARE(sockets, 1);
    const int descriptors = openDescriptorCount();
    qInfo("open descriptors: %d in the second run, %d after %d runs", descriptorsAfterFirst,
        descriptors, RunCycles);
    QVERIFY(descriptors <= descriptorsAfterFirst);
}

QTEST_GUILESS_MAIN(tst_Churn)
#include "tst_churn.moc"
