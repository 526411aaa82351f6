// Throughput soak: the simulator streams its deterministic sequence as fast
// as the connection takes it, the bridge converts it, and a client on its
// own thread checks every output byte against the sequence. Several GB go
// through; the bridge's resident memory must not grow once warmed up.

#include "metatypes.h"
#include "samplesequence.h"
#include "soaksupport.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

using namespace Soak;

class tst_Throughput : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void everyByteArrives();
};

namespace {

// Output per run: a few GB in a plain build; the sanitizer build converts
// and checks several times slower, so it moves less to stay within its
// time. VEXA_SOAK_OUTPUT_MB overrides either.
constexpr qint64 DefaultOutputMiB = 4096;
constexpr qint64 SanitizedOutputMiB = 2048;
// Every buffer on the path is bounded, so the second half of the run may
// peak no higher than the first plus this: the queue to the client swings
// between empty and its cap with the scheduling of the two sides, and the
// allocator keeps some slack.
constexpr qint64 FlatMarginBytes = BacklogCapBytes + 8 * 1024 * 1024;
constexpr int SoakTimeoutMs = 240000;
constexpr int WaitMs = 10000;
constexpr int SimulatorPacketSamples = 1024;
constexpr int PacketPrefixBytes = StreamHeaderSize + StreamContextSize;
constexpr int PacketBytes = PacketPrefixBytes + SimulatorPacketSamples * InputSampleBytes;
constexpr int ReceiveChunkBytes = 1 << 20;

// The simulator's sequence, as the block checker reads it. Its period
// shares a factor of 25 with the block length, so the first sample of a
// block names the block only among 2601 successors: more than the longest
// gap the checker accepts.
struct SimulatorSequence {
    static constexpr quint32 Period = SampleSequence::Period;
    static quint8 highI(quint64 k) { return SampleSequence::highI(k); }
    static quint8 highQ(quint64 k) { return SampleSequence::highQ(k); }
    static bool indexOf(quint8 hi, quint8 hq, quint64 *index)
    {
        if (hi == 0 || hq == 0 || hi > SampleSequence::HighByteSteps
            || hq > SampleSequence::HighByteSteps)
            return false;
        *index = SampleSequence::indexOfHighBytes(hi, hq);
        return true;
    }
};

// Runs the event loop, waking every poll period, until done() or the time
// is up; the loop sleeps between events so the bridge keeps its core.
template <typename Condition, typename Tick> bool runUntil(Condition done, int timeoutMs, Tick tick)
{
    constexpr int PollMs = 20;
    QEventLoop loop;
    QTimer poll;
    QDeadlineTimer deadline(timeoutMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        tick();
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(PollMs);
    if (!done())
        loop.exec();
    return done();
}

qint64 outputTarget()
{
    bool ok = false;
    const qint64 mib = qEnvironmentVariableIntValue("VEXA_SOAK_OUTPUT_MB", &ok);
    if (ok && mib > 0)
        return mib * 1024 * 1024;
    return (sanitizedBuild() ? SanitizedOutputMiB : DefaultOutputMiB) * 1024 * 1024;
}

// Reads on its own thread, so that checking competes with the bridge only
// for the machine, not for the event loop.
class CheckingClient {
public:
    ~CheckingClient() { finish(); }

    bool connectTo(quint16 port)
    {
        if (!client.connectTo(port))
            return false;
        thread = std::thread([this] { run(); });
        return true;
    }

    // Ends the reading; afterwards checker() may be looked at.
    void finish()
    {
        if (!thread.joinable())
            return;
        ::shutdown(client.descriptor(), SHUT_RDWR);
        thread.join();
    }

    qint64 received() const { return receivedBytes.load(); }
    bool failed() const { return checkFailed.load(); }
    const BasicBlockChecker<SimulatorSequence> &checker() const { return blockChecker; }

private:
    void run()
    {
        std::vector<char> buffer(ReceiveChunkBytes);
        for (;;) {
            const ssize_t got = ::recv(client.descriptor(), buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            if (!blockChecker.feed(buffer.data(), got)) {
                checkFailed = true;
                return;
            }
            receivedBytes += got;
        }
    }

    RawClient client;
    BasicBlockChecker<SimulatorSequence> blockChecker;
    std::atomic<qint64> receivedBytes { 0 };
    std::atomic<bool> checkFailed { false };
    std::thread thread;
};

// Whole blocks the bridge formed from the stream bytes it read: the
// simulator's packets have a fixed size, and a block is complete once
// its last sample byte has been read.
qint64 blocksFormed(qint64 streamBytes)
{
    const qint64 packets = streamBytes / PacketBytes;
    const qint64 rest = streamBytes % PacketBytes;
    const qint64 sampleBytes = packets * SimulatorPacketSamples * InputSampleBytes
        + qMax<qint64>(0, rest - PacketPrefixBytes);
    return sampleBytes / (qint64(BlockSamples) * InputSampleBytes);
}

} // namespace

void tst_Throughput::everyByteArrives()
{
    QProcess simulator;
    simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    simulator.start(QStringLiteral(VEXA_SIMULATOR_PATH),
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mode"),
            QStringLiteral("sequence"), QStringLiteral("--fast"), QStringLiteral("--rate"),
            QString::number(SampleRate), QStringLiteral("--packet-samples"),
            QString::number(SimulatorPacketSamples) });
    QVERIFY2(simulator.waitForStarted(WaitMs), qPrintable(simulator.errorString()));
    const QRegularExpression portLine(QStringLiteral("control port (\\d+)"));
    QByteArray log;
    QRegularExpressionMatch match;
    QDeadlineTimer started(WaitMs);
    while (!(match = portLine.match(QString::fromUtf8(log))).hasMatch() && !started.hasExpired()) {
        simulator.waitForReadyRead(100);
        log += simulator.readAllStandardOutput();
    }
    QVERIFY2(match.hasMatch(), log.constData());
    const quint16 controlPort = quint16(match.captured(1).toUInt());

    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    QSignalSpy rates(&connector, &VexaConnector::onStreamRate);
    connector.start(QHostAddress(QHostAddress::LocalHost), controlPort,
        QHostAddress(QHostAddress::LocalHost), 0);
    // Connected before the stream starts: every block goes to this client
    // or is counted as dropped.
    CheckingClient client;
    QVERIFY(client.connectTo(connector.listeningPort()));
    QTRY_VERIFY(probe(connector).rtlConnection());
    QTRY_COMPARE_WITH_TIMEOUT(probe(connector).sequenceState(), VexaConnector::SeqReady, WaitMs);

    const qint64 target = outputTarget();
    QElapsedTimer clock;
    clock.start();
    qint64 firstHalfPeak = 0;
    qint64 secondHalfPeak = 0;
    runUntil([&] { return client.received() >= target || client.failed(); }, SoakTimeoutMs,
        [&] {
            qint64 &peak = client.received() < target / 2 ? firstHalfPeak : secondHalfPeak;
            peak = qMax(peak, residentBytes());
        });
    const qint64 elapsedMs = qMax<qint64>(1, clock.elapsed());
    connector.stop();
    // What the bridge still had queued reaches the client.
    qint64 streamBytes = probe(connector).streamByteCount();
    for (const QList<QVariant> &rate : rates)
        streamBytes += rate.at(0).toInt();
    const qint64 formed = blocksFormed(streamBytes);
    const qint64 dropped = probe(connector).droppedBlockCount();
    const qint64 expectedBytes = RtlDongleHeaderSize + (formed - dropped) * BlockOutputBytes;
    runUntil([&] { return client.received() >= expectedBytes || client.failed(); }, WaitMs, [] {});
    // Nothing beyond the accounted blocks arrives.
    QTest::qWait(100);
    client.finish();
    simulator.kill();
    simulator.waitForFinished(WaitMs);

    const auto &checker = client.checker();
    const double seconds = double(elapsedMs) / 1000.0;
    qInfo("%lld MiB of output in %.1f s (%.0f MiB/s), %lld blocks formed, %lld dropped",
        client.received() / (1024 * 1024), seconds,
        double(client.received()) / (1024 * 1024) / seconds, formed, dropped);
    qInfo("resident peak %lld KiB in the first half, %lld KiB in the second", firstHalfPeak / 1024,
        secondHalfPeak / 1024);

    QVERIFY2(checker.failure().isEmpty(), qPrintable(checker.failure()));
    QVERIFY2(client.received() >= target, "the soak ran out of time");
    QCOMPARE(client.received(), expectedBytes);
    QVERIFY(checker.atBlockBoundary());
    QCOMPARE(checker.wholeBlocks() + dropped, formed);
    QVERIFY(checker.skippedBlocks() <= dropped);
    for (const QList<QVariant> &report : reports)
        QVERIFY(reportedState(report.at(0)) != VexaConnector::StateError);
    if (!sanitizedBuild())
        QVERIFY(secondHalfPeak - firstHalfPeak <= FlatMarginBytes);
}

QTEST_GUILESS_MAIN(tst_Throughput)
#include "tst_throughput.moc"
