// Hostile peers: an analyzer and a client that send what no well-behaved
// peer sends, as much and as fast as loopback carries. Each pattern either
// stays within a stated bound of resident memory while the bridge keeps
// reporting its rate every second, or ends the run with an error that names
// what was wrong. Memory is read from /proc and printed; nothing is timed.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "iqsamples.h"
#include "logcatcher.h"
#include "metatypes.h"
#include "soaksupport.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/socket.h>

using namespace Soak;

namespace {

constexpr qint64 MiB = 1024 * 1024;
// Growth of resident memory allowed for any pattern: the client backlog cap
// and the bounded receive buffers, with room for allocator slack.
constexpr qint64 MemoryBoundBytes = 64 * MiB;
// The connector's cap on a client's unsent output.
constexpr qint64 ClientBacklogCapBytes = 16 * MiB;
// What the patterns send: each far more than its bound, less in the
// slower sanitizer build.
constexpr qint64 StalledInputBytes = (sanitizedBuild() ? 48 : 192) * MiB;
constexpr qint64 ControlFloodBytes = 8 * MiB;
constexpr qint64 StrayFloodBytes = 8 * MiB;
constexpr qint64 CommandFloodBytes = (sanitizedBuild() ? 4 : 20) * MiB;
constexpr qint64 TinyRateInputBytes = (sanitizedBuild() ? 2 : 8) * MiB;
constexpr int ListEntriesSent = 200000;
// Rate reports that must arrive, each counting stream bytes, while a flood
// goes on.
constexpr int ReportsWhileFlooding = 3;
// A summary at most once a second: far fewer lines than commands.
constexpr int MaxFloodLogLines = 100;
// The fake analyzer lives in this process too: its send queue stays short.
constexpr qint64 SendAheadBytes = MiB;
constexpr int WaitMs = 60000;
constexpr int SettleMs = 100;
constexpr float StreamRate = 400000.0f;
constexpr int StreamPacketSamples = 4096;

class MemoryMeter {
public:
    void sample() { peak = std::max(peak, residentBytes()); }
    qint64 growth() const { return peak - baseline; }
    bool withinBound() const { return sanitizedBuild() || growth() <= MemoryBoundBytes; }
    void print(const char *pattern) const
    {
        qInfo("%s: resident %lld KiB before, peak %lld KiB, growth %lld KiB (bound %lld KiB)",
            pattern, baseline / 1024, peak / 1024, growth() / 1024, MemoryBoundBytes / 1024);
    }

private:
    qint64 baseline = residentBytes();
    qint64 peak = baseline;
};

// Queues bytes on a peer socket once its queue is short; true if it did.
bool sendWhenDrained(QTcpSocket *socket, const QByteArray &bytes)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState
        || socket->bytesToWrite() > SendAheadBytes)
        return false;
    socket->write(bytes);
    socket->flush();
    return true;
}

// Sends from the raw client without blocking the event loop of this thread,
// which the bridge needs to read; returns the bytes the kernel took.
qint64 sendSome(RawClient &client, const char *bytes, qint64 size)
{
    const ssize_t sent =
        ::send(client.descriptor(), bytes, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? qint64(sent) : 0;
}

// What the bridge has read from its stream: the seconds reported and the
// current one.
qint64 streamBytesRead(VexaConnector &connector, const QSignalSpy &rates)
{
    qint64 read = probe(connector).streamByteCount();
    for (const QList<QVariant> &rate : rates)
        read += rate.at(0).toInt();
    return read;
}

// The error reports among the state reports.
QStringList errorTexts(const QSignalSpy &reports)
{
    QStringList texts;
    for (const QList<QVariant> &report : reports) {
        if (reportedState(report.at(0)) == VexaConnector::StateError)
            texts << report.at(1).toString();
    }
    return texts;
}

// Rate reports seen since the flood began, and whether each counted bytes.
class RateWatch {
public:
    explicit RateWatch(const QSignalSpy &spy)
        : rates(spy)
        , first(spy.count())
    {
        sinceReport.start();
    }

    // Call once per loop turn: notes the gap since the last report.
    void poll()
    {
        if (rates.count() == seen + first)
            return;
        seen = rates.count() - first;
        longestGapMs = std::max(longestGapMs, sinceReport.restart());
    }
    int reports() const { return seen; }
    bool everyReportCounted() const
    {
        for (int i = first; i < rates.count(); ++i) {
            if (rates.at(i).at(0).toInt() <= 0)
                return false;
        }
        return true;
    }
    qint64 longestGap() const { return longestGapMs; }

private:
    const QSignalSpy &rates;
    int first = 0;
    int seen = 0;
    QElapsedTimer sinceReport;
    qint64 longestGapMs = 0;
};

// One IQ packet of zero samples whose body is longer than an int counts,
// made up as it is read.
class LongPacket : public QIODevice {
public:
    LongPacket(quint32 sampleCount, float sampleRate)
        : head(FakeAnalyzer::packetHeader(1, StreamContextSize, sampleCount, StreamSampleSize)
            + FakeAnalyzer::contextBlock(StreamSampleFormatIQ16, sampleRate))
        , total(head.size() + qint64(sampleCount) * StreamSampleSize)
    {
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return total - served + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 size = std::min(maxSize, total - served);
        for (qint64 done = 0; done < size;) {
            if (served < head.size()) {
                const qint64 take = std::min<qint64>(size - done, head.size() - served);
                std::memcpy(data + done, head.constData() + served, size_t(take));
                done += take;
                served += take;
                continue;
            }
            std::memset(data + done, 0, size_t(size - done));
            served += size - done;
            done = size;
        }
        return size;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray head;
    qint64 total = 0;
    qint64 served = 0;
};

// The stream reader is a protected slot; the test calls it as readyRead
// would.
class ReadableConnector : public VexaConnector {
public:
    using VexaConnector::handleVexaStreamReadyRead;
};

} // namespace

class tst_HostilePeers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void stalledClientAtHugeRate_data();
    void stalledClientAtHugeRate();
    void controlReplyWithoutLineFeed();
    void listAnnouncingIntMaxEntries();
    void strayLinesWhileStreaming_data();
    void strayLinesWhileStreaming();
    void clientCommandFlood();
    void tinyRateAtFullSpeed();
    void byteCountSaturates();
};

void tst_HostilePeers::stalledClientAtHugeRate_data()
{
    QTest::addColumn<float>("rate");
    QTest::newRow("1e8") << 1e8f;
    QTest::newRow("2.1e9") << 2.1e9f;
}

// A client that never reads costs at most the backlog cap whatever rate the
// analyzer announces, and a block is never larger than the largest one.
void tst_HostilePeers::stalledClientAtHugeRate()
{
    QFETCH(float, rate);
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    QSignalSpy rates(&connector, &VexaConnector::onStreamRate);
    RawClient client;
    QVERIFY(client.connectTo(connector.listeningPort(), 4096));
    QTRY_VERIFY(probe(connector).rtlConnection());
    const QByteArray packet = FakeAnalyzer::packet(MaxBlockSamples, rate);

    MemoryMeter memory;
    qint64 sent = 0;
    while (sent < StalledInputBytes) {
        if (sendWhenDrained(analyzer.stream(), packet))
            sent += packet.size();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        memory.sample();
    }
    QTRY_VERIFY_WITH_TIMEOUT(streamBytesRead(connector, rates) == sent, WaitMs);
    memory.sample();

    const QTcpSocket *session = probe(connector).rtlConnection();
    QVERIFY(session);
    const qint64 blockOutputBytes = qint64(MaxBlockSamples) * RtlBytesPerSample;
    memory.print(QTest::currentDataTag());
    qInfo("%lld MiB in, %lld blocks dropped, %lld KiB queued (cap %lld KiB + a block)", sent / MiB,
        probe(connector).droppedBlockCount(), session->bytesToWrite() / 1024,
        ClientBacklogCapBytes / 1024);
    QCOMPARE(probe(connector).sampleBlockSize(), MaxBlockSamples * StreamSampleSize);
    QVERIFY(probe(connector).droppedBlockCount() > 0);
    QVERIFY(session->bytesToWrite() <= ClientBacklogCapBytes + blockOutputBytes);
    QVERIFY(memory.withinBound());
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqReady);
}

// A reply that never ends fills the bounded receive buffer and ends the run.
void tst_HostilePeers::controlReplyWithoutLineFeed()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    startAgainst(connector, analyzer);
    QVERIFY(analyzer.waitForControl());
    QCOMPARE(analyzer.nextCommand(), QByteArray("REMOTE_NEWLINE LF;\n"));

    const QByteArray chunk(64 * 1024, '0');
    MemoryMeter memory;
    qint64 sent = 0;
    while (sent < ControlFloodBytes && probe(connector).sequenceState() != VexaConnector::SeqIdle) {
        if (sendWhenDrained(analyzer.control(), chunk))
            sent += chunk.size();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        memory.sample();
    }
    QTRY_COMPARE(errorTexts(reports).size(), 1);
    memory.print("reply without line feed");
    qInfo("%lld KiB sent before the run ended", sent / 1024);
    QCOMPARE(
        errorTexts(reports).first(), QStringLiteral("Vexa reply line longer than 65536 bytes"));
    QVERIFY(!reports.wait(SettleMs));
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
    QVERIFY(memory.withinBound());
}

// A list longer than any analyzer's ends the run at its count line.
void tst_HostilePeers::listAnnouncingIntMaxEntries()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    QSignalSpy lists(&connector, &VexaConnector::onRBWList);
    startAgainst(connector, analyzer);
    QVERIFY(analyzer.waitForControl());
    QVERIFY(answerStartupUntil(analyzer, "IQSTREAM_RBW_LIST"));

    MemoryMeter memory;
    analyzer.reply("2147483647,\n");
    constexpr int EntriesPerWrite = 4096;
    const QByteArray entries = QByteArray("\"400 kHz\",400000,\n").repeated(EntriesPerWrite);
    int sent = 0;
    while (sent < ListEntriesSent && probe(connector).sequenceState() != VexaConnector::SeqIdle) {
        if (sendWhenDrained(analyzer.control(), entries))
            sent += EntriesPerWrite;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        memory.sample();
    }
    QTRY_COMPARE(errorTexts(reports).size(), 1);
    memory.print("list of 2147483647 entries");
    QCOMPARE(errorTexts(reports).first(),
        QStringLiteral("Vexa list reply announces 2147483647 entries, more than 1024"));
    QVERIFY(!reports.wait(SettleMs));
    QCOMPARE(lists.count(), 0);
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
    QVERIFY(memory.withinBound());
}

void tst_HostilePeers::strayLinesWhileStreaming_data()
{
    QTest::addColumn<int>("lineBytes");
    QTest::addColumn<QString>("expectedError");
    // A line feed every so often: each line is dropped in one pass and the
    // stream goes on. Without one, the receive buffer fills and the run ends.
    QTest::newRow("lines filling the buffer") << VexaConnector::ControlReadBufferSize << QString();
    QTest::newRow("one line of 8 MiB")
        << int(StrayFloodBytes) << QStringLiteral("Vexa reply line longer than 65536 bytes");
}

void tst_HostilePeers::strayLinesWhileStreaming()
{
    QFETCH(int, lineBytes);
    QFETCH(QString, expectedError);
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    QSignalSpy rates(&connector, &VexaConnector::onStreamRate);
    const QByteArray packet = FakeAnalyzer::packet(StreamPacketSamples, StreamRate);
    const QByteArray line = QByteArray(lineBytes - 1, 'x') + '\n';
    constexpr int ChunkBytes = 64 * 1024;

    MemoryMeter memory;
    RateWatch watch(rates);
    qint64 sent = 0;
    const auto flooding = [&] {
        if (probe(connector).sequenceState() == VexaConnector::SeqIdle)
            return false;
        return sent < StrayFloodBytes
            || (expectedError.isEmpty() && watch.reports() < ReportsWhileFlooding);
    };
    QDeadlineTimer deadline(WaitMs);
    while (flooding() && !deadline.hasExpired()) {
        if (sendWhenDrained(analyzer.control(), line.mid(int(sent % line.size()), ChunkBytes)))
            sent += std::min<qint64>(ChunkBytes, line.size() - sent % line.size());
        sendWhenDrained(analyzer.stream(), packet);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        watch.poll();
        memory.sample();
    }
    memory.print(QTest::currentDataTag());
    qInfo("%lld KiB of stray lines, %d rate reports, longest gap %lld ms", sent / 1024,
        watch.reports(), watch.longestGap());
    QVERIFY(memory.withinBound());
    if (!expectedError.isEmpty()) {
        QTRY_COMPARE(errorTexts(reports), QStringList(expectedError));
        QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
        return;
    }
    QVERIFY(!deadline.hasExpired());
    QVERIFY(errorTexts(reports).isEmpty());
    QVERIFY(watch.everyReportCounted());
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqReady);
    // The stray lines were dropped, not taken for the reply to the next
    // command.
    connector.setAttenuation(10);
    QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_ATT 10.000000;\n"));
    analyzer.reply("0;\n");
    QTRY_COMPARE(probe(connector).sequenceState(), VexaConnector::SeqReady);
}

// A client flooding one command: memory bounded, the log summarised, and
// the rate reported every second while the flood lasts.
void tst_HostilePeers::clientCommandFlood()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    QSignalSpy rates(&connector, &VexaConnector::onStreamRate);
    RawClient client;
    QVERIFY(client.connectTo(connector.listeningPort(), 4096));
    QTRY_VERIFY(probe(connector).rtlConnection());
    LogCatcher log;
    const QByteArray packet = FakeAnalyzer::packet(StreamPacketSamples, StreamRate);
    // Set gain 49.6 dB, again and again.
    const QByteArray commands = QByteArray::fromHex("04000001f0").repeated(13107);

    MemoryMeter memory;
    RateWatch watch(rates);
    qint64 sent = 0;
    QDeadlineTimer deadline(WaitMs);
    while ((sent < CommandFloodBytes || watch.reports() < ReportsWhileFlooding)
        && !deadline.hasExpired()) {
        const qint64 at = sent % commands.size();
        sent += sendSome(client, commands.constData() + at, commands.size() - at);
        sendWhenDrained(analyzer.stream(), packet);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        watch.poll();
        memory.sample();
    }
    memory.print("client command flood");
    qInfo("%lld commands sent, %d log lines, %d rate reports, longest gap %lld ms",
        sent / RtlCommandSize, int(log.lines.size()), watch.reports(), watch.longestGap());
    QVERIFY(!deadline.hasExpired());
    QVERIFY(watch.everyReportCounted());
    QVERIFY(memory.withinBound());
    QVERIFY(!log.lines.isEmpty());
    QCOMPARE(log.lines.first(), QStringLiteral("RTL: set gain 496"));
    QVERIFY2(log.lines.size() <= MaxFloodLogLines, qPrintable(QString::number(log.lines.size())));
    for (int i = 1; i < log.lines.size(); ++i)
        QVERIFY2(log.lines.at(i).startsWith(QLatin1String("[last message repeated ")),
            qPrintable(log.lines.at(i)));

    // The session's end writes the count of the repeats not yet told.
    const int linesBefore = int(log.lines.size());
    client.reset();
    QTRY_VERIFY(!probe(connector).rtlConnection());
    QVERIFY(log.lines.size() > linesBefore);
    QVERIFY(log.lines.last().startsWith(QLatin1String("[last message repeated ")));
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqReady);
}

// At an announced 20 samples/s a block holds 256 samples, not one: the
// client receives the stream in whole blocks of them.
void tst_HostilePeers::tinyRateAtFullSpeed()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    RawClient client;
    QVERIFY(client.connectTo(connector.listeningPort()));
    QTRY_VERIFY(probe(connector).rtlConnection());
    const QByteArray packet = FakeAnalyzer::packet(StreamPacketSamples, 20.0f);
    const qint64 packets = TinyRateInputBytes / packet.size();

    MemoryMeter memory;
    qint64 received = 0;
    for (qint64 sent = 0; sent < packets;) {
        if (sendWhenDrained(analyzer.stream(), packet))
            ++sent;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        received += client.readAvailable().size();
        memory.sample();
    }
    const qint64 expected =
        RtlDongleHeaderSize + packets * StreamPacketSamples * qint64(RtlBytesPerSample);
    QDeadlineTimer deadline(WaitMs);
    while (received < expected && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        received += client.readAvailable().size();
    }
    memory.print("20 samples/s at full speed");
    QCOMPARE(probe(connector).sampleBlockSize(), MinBlockSamples * StreamSampleSize);
    QCOMPARE(received, expected);
    QCOMPARE(probe(connector).droppedBlockCount(), qint64(0));
    QCOMPARE((received - RtlDongleHeaderSize) % (MinBlockSamples * RtlBytesPerSample), qint64(0));
    QVERIFY(memory.withinBound());
}

// More than an int's worth of stream bytes within one second: the count
// stops at the largest int instead of wrapping.
void tst_HostilePeers::byteCountSaturates()
{
    ReadableConnector connector;
    QSignalSpy rates(&connector, &VexaConnector::onStreamRate);
    // 2.68 GB of samples in one packet.
    LongPacket stream(0x28000000, 1e8f);
    QVERIFY(stream.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QVERIFY(stream.bytesAvailable() > qint64(INT_MAX));
    probe(connector).attachStreamDevice(&stream);
    connector.handleVexaStreamReadyRead();
    QCOMPARE(stream.bytesAvailable(), qint64(0));
    QCOMPARE(probe(connector).streamByteCount(), INT_MAX);
    QVERIFY(rates.wait());
    QCOMPARE(rates.first().at(0).toInt(), INT_MAX);
}

QTEST_GUILESS_MAIN(tst_HostilePeers)
#include "tst_hostilepeers.moc"
