// The analyzer stream through the connector: packet framing and validation,
// sample blocks, forwarding to an RTL-TCP client, the client backlog cap and
// the rate meter.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "metatypes.h"
#include "rtlprotocol.h"
#include "iqsamples.h"
#include "streamprotocol.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QList>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// Upper limit for waits that are expected to succeed; they end as soon as their condition holds,
// so a large value costs time only on failure.
constexpr int WaitMs = 5000;
// Length of the silence taken as proof that nothing happens. It is always spent in full when a
// check passes, so raising it slows every such check.
constexpr int QuietMs = 200;
// Bytes in front of the samples of an I/Q packet. Tests add it to the sample bytes when they work
// out where a packet ends in the stream.
constexpr int PacketOverhead = StreamHeaderSize + StreamContextSize;

// Samples numbered from first: the high bytes of I and Q carry the number,
// the low bytes are noise that the conversion must drop.
QByteArray numberedSamples(int first, int count)
{
    QByteArray bytes;
    bytes.reserve(count * StreamSampleSize);
    for (int n = first; n < first + count; ++n) {
        bytes += char(0x5A);
        bytes += char(n & 0xFF);
        bytes += char(0xA5);
        bytes += char((n >> 8) & 0xFF);
    }
    return bytes;
}

// What the client must receive for these samples, built from the numbers.
QByteArray expectedOutput(const QByteArray &input)
{
    // Turns one little-endian 16-bit value into an unsigned byte centred on 128. Floor matters for
    // negative values: low 5A and high FF give -166, and -166 / 256 floors to -1, so the result is
    // 127. Truncation toward zero would give 128 and let the low byte change the result.
    const auto component = [](uchar low, uchar high) {
        const auto value = qint16(quint16(low | high << 8));
        return char(int(std::floor(value / 256.0)) + 128);
    };
    // Every input sample grows to 12 bytes: converted I, converted Q and ten bytes of 0x80, which
    // is the value the conversion gives for zero. The loop condition leaves out an incomplete
    // sample at the end.
    QByteArray output;
    output.reserve(input.size() / StreamSampleSize * RtlBytesPerSample);
    for (int at = 0; at + StreamSampleSize <= input.size(); at += StreamSampleSize) {
        output += component(uchar(input[at]), uchar(input[at + 1]));
        output += component(uchar(input[at + 2]), uchar(input[at + 3]));
        output += QByteArray(10, '\x80');
    }
    return output;
}

// Derives the sample count in the header from the bytes, so the header and the body agree. The
// length of samples must be a multiple of StreamSampleSize, or the division drops the remainder
// from the count.
QByteArray samplePacket(float rate, const QByteArray &samples)
{
    return FakeAnalyzer::packet(quint32(samples.size() / StreamSampleSize), rate, samples);
}

// A connector streaming from a fake analyzer, with an optional RTL-TCP client.
class StreamRig {
public:
    // Member order matters: the spies are built after the connector and before streaming starts,
    // so they record its first reports, and they are destroyed before the connector they watch.
    FakeAnalyzer analyzer;
    VexaConnector connector;
    QSignalSpy reports { &connector, &VexaConnector::onStateReport };
    QSignalSpy rates { &connector, &VexaConnector::onStreamRate };
    QTcpSocket client;
    // What the client read after the dongle header.
    QByteArray received;

    // The analyzer has to listen before the connector is told to connect. The leading :: picks the
    // free helper; without it the name would resolve to this method, which takes no arguments.
    bool startStreaming()
    {
        return analyzer.listen() && ::startStreaming(connector, analyzer);
    }

    bool connectClient()
    {
        // Call this after startStreaming(), as the tests do, because it takes the port from
        // connector.listeningPort().
        client.connectToHost(QHostAddress(QHostAddress::LocalHost), connector.listeningPort());
        if (!QTest::qWaitFor(
                [this] { return client.bytesAvailable() >= RtlDongleHeaderSize; }, WaitMs))
            return false;
        // Takes the dongle header out of the socket so that received begins with the first sample
        // byte and can be compared with expectedOutput() directly.
        client.read(RtlDongleHeaderSize);
        return probe(connector).rtlConnection() != nullptr;
    }

    void send(const QByteArray &bytes) { analyzer.sendStream(bytes); }

    // Stream bytes the connector has read so far: the reported periods and
    // the current one.
    qint64 consumed()
    {
        // The probe's counter covers just the running period, and finished periods are found in
        // the rates spy. Clearing rates therefore loses part of the sum, and consumed() must not
        // be relied on afterwards.
        qint64 total = probe(connector).streamByteCount();
        for (const QList<QVariant> &rate : rates)
            total += rate.at(0).toInt();
        return total;
    }

    bool waitConsumed(qint64 bytes, int timeoutMs = WaitMs)
    {
        // The wait ends at the target or beyond it, and the second comparison then demands the
        // exact number. A reader that takes even one byte too many fails here instead of passing
        // as done.
        return QTest::qWaitFor([&] { return consumed() >= bytes; }, timeoutMs)
            && consumed() == bytes;
    }

    bool receive(qint64 bytes, int timeoutMs = WaitMs)
    {
        // True as soon as at least that many bytes have arrived, so surplus data also passes;
        // callers follow up with receivesNothingMore() and a comparison of received. With bytes at
        // 0 it succeeds at once, which the row that forwards nothing relies on.
        return QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return received.size() >= bytes;
            },
            timeoutMs);
    }

    // True when no further byte reaches the client for a while.
    bool receivesNothingMore()
    {
        // Data already waiting is moved into received rather than reported as a failure, so the
        // caller's comparison still sees it. The spy is created after this drain and reacts only
        // to new arrivals.
        received += client.readAll();
        QSignalSpy readyRead(&client, &QIODevice::readyRead);
        return !readyRead.wait(QuietMs) && client.bytesAvailable() == 0;
    }
};

// The connector's reader fed from a buffer, one call per feed, without an
// event loop in between.
class BufferFeed {
public:
    explicit BufferFeed(VexaConnector &target)
        : connector(target)
    {
        // The same buffer is written by feed() and read by the connector, hence ReadWrite.
        device.open(QIODevice::ReadWrite);
        probe(connector).attachStreamDevice(&device);
    }

    void feed(const QByteArray &bytes)
    {
        // QBuffer has a single position for reading and writing. It is saved, moved to the end for
        // the append and put back; otherwise the connector would continue behind the new bytes and
        // see nothing to read.
        const qint64 readPosition = device.pos();
        device.seek(device.size());
        device.write(bytes);
        device.seek(readPosition);
        // Connector and test share a thread, so the slot runs to completion before invokeMethod
        // returns and its effects can be checked right after feed(). A failing QVERIFY marks the
        // test as failed but leaves only this method; the calling test goes on.
        QVERIFY(QMetaObject::invokeMethod(&connector, "handleVexaStreamReadyRead"));
    }

    // What the reader left in the buffer: the distance from its read position to the end.
    qint64 unread() const { return device.bytesAvailable(); }

private:
    VexaConnector &connector;
    QBuffer device;
};

} // namespace

// Qt Test runs each private slot as a test and calls the matching _data slot first to build its
// rows. A test function runs once per row, so each row gets a fresh rig or connector. Q_OBJECT in
// a .cpp file is why the moc output is included at the end.
class tst_Stream : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before the first test, so the types are registered before any spy has to
    // record them.
    void initTestCase() { registerMetaTypes(); }
    void streamingActiveReport();
    void headerInSegments();
    void refusedPackets_data();
    void refusedPackets();
    void skippedPackets_data();
    void skippedPackets();
    void blockAssembly_data();
    void blockAssembly();
    void blockForwardedWithItsLastSample();
    void rateChangeAfterSteadyPackets();
    void noClient();
    void byteCountCoversEverythingRead();
    void hugeBodies_data();
    void hugeBodies();
    void rateReports();
    void stalledClientIsBounded();
};

void tst_Stream::streamingActiveReport()
{
    StreamRig rig;
    QVERIFY(rig.startStreaming());
    // The spy has been recording since before the start, so the reports of the start-up are in it;
    // only the last one has to be the running state.
    QVERIFY(!rig.reports.isEmpty());
    QCOMPARE(reportedState(rig.reports.last().at(0)), VexaConnector::StateRunning);
    QCOMPARE(rig.reports.last().at(1).toString(), QStringLiteral("Vexa streaming active."));
    QCOMPARE(probe(rig.connector).streamByteCount(), 0);
}

void tst_Stream::headerInSegments()
{
    StreamRig rig;
    QVERIFY(rig.startStreaming());
    QVERIFY(rig.connectClient());
    const QByteArray samples = numberedSamples(0, 1000);
    const QByteArray packet = samplePacket(20000, samples);
    rig.reports.clear();

    // Nothing is read until the header's 32nd byte is there.
    int sent = 0;
    // The cuts at 1, 17 and 31 bytes send pieces of 1, 16 and 14 bytes. The quiet wait after each
    // one runs the event loop, giving the connector the chance to read too early before consumed()
    // is checked.
    for (int end : { 1, 17, StreamHeaderSize - 1 }) {
        rig.send(packet.mid(sent, end - sent));
        sent = end;
        QVERIFY(!rig.reports.wait(QuietMs));
        QCOMPARE(rig.consumed(), 0);
    }
    rig.send(packet.mid(sent, 1));
    // The exact count shows that the header is taken as soon as it is complete, while the context
    // has not been sent yet.
    QVERIFY(rig.waitConsumed(StreamHeaderSize));
    rig.send(packet.mid(StreamHeaderSize));
    QVERIFY(rig.waitConsumed(packet.size()));
    QVERIFY(rig.receive(expectedOutput(samples).size()));
    QVERIFY(rig.receivesNothingMore());
    QCOMPARE(rig.received, expectedOutput(samples));
    QCOMPARE(rig.reports.count(), 0);
}

void tst_Stream::refusedPackets_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("text");

    using F = FakeAnalyzer;
    // After the samples, the arguments of F::packet are type, context size, sample size, sample
    // format, byte order and header version. These rows start from values that are accepted
    // elsewhere (1, 52, 4, 2, 0x55AA) and change one of them.
    const QByteArray samples = numberedSamples(0, 1000);
    QTest::newRow("byte order 55 aa") << F::packet(1000, 20000, samples, 1, 52, 4, 2,
        0xAA55) << QStringLiteral("Unsupported stream byte order aa55 detected");
    QTest::newRow("byte order 00 00") << F::packet(1000, 20000, samples, 1, 52, 4, 2,
        0) << QStringLiteral("Unsupported stream byte order 0000 detected");
    QTest::newRow("header version 2") << F::packet(1000, 20000, samples, 1, 52, 4, 2, 0x55AA, 2)
                                      << QStringLiteral("Unknown stream header version 2 detected");
    QTest::newRow("header version 65535") << F::packet(1000, 20000, samples, 1, 52, 4, 2, 0x55AA,
        0xFFFF) << QStringLiteral("Unknown stream header version 65535 detected");
    QTest::newRow("context size 48") << F::packet(1000, 20000, samples, 1,
        48) << QStringLiteral("Incompatible stream context size 48 detected");
    // Only a header is sent here, so the refusal has to come from the header alone, without
    // waiting for a context that will never arrive. The text also shows that the size is printed
    // as unsigned.
    QTest::newRow("context size 2^32-1") << F::packetHeader(1, 0xFFFFFFFF, 1000,
        4) << QStringLiteral("Incompatible stream context size 4294967295 detected");
    // 500 samples of 8 bytes fill the same 4000 bytes as 1000 samples of 4, so the body length
    // agrees with the header and the sample size is the only thing to object to.
    QTest::newRow("sample size 8") << F::packet(500, 20000, samples, 1, 52, 8)
                                   << QStringLiteral("Incompatible sample size 8 detected");
    QTest::newRow("sample size 2^32-1") << F::packet(0, 20000, {}, 1, 52,
        0xFFFFFFFF) << QStringLiteral("Incompatible sample size 4294967295 detected");

    // Builds a packet that is valid except for its rate. The shown argument is the rate as it must
    // appear in the message, with at most six significant digits.
    const auto rateRow = [&](const char *name, float rate, const char *shown) {
        QTest::newRow(name)
            << F::packet(1000, rate, samples)
            << QStringLiteral("Unsupported stream sample rate %1").arg(QLatin1String(shown));
    };
    constexpr float infinity = std::numeric_limits<float>::infinity();
    rateRow("rate below 20", 19.5f, "19.5");
    rateRow("rate 0", 0.0f, "0");
    rateRow("negative rate", -400000.0f, "-400000");
    // Every ordered comparison with NaN is false, so a test of the form rate < 20 does not catch
    // it. It needs a row of its own.
    rateRow("NaN rate", std::numeric_limits<float>::quiet_NaN(), "nan");
    rateRow("infinite rate", infinity, "inf");
    rateRow("minus infinite rate", -infinity, "-inf");
    // 2^31 is one more than the largest 32-bit signed integer, 2147483647, so this rate cannot be
    // converted to int.
    rateRow("rate 2^31", 2147483648.0f, "2.14748e+09");
}

void tst_Stream::refusedPackets()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, text);
    StreamRig rig;
    QVERIFY(rig.startStreaming());
    QVERIFY(rig.connectClient());
    // A QPointer, since the socket may be deleted once the connection closes. The check further
    // down accepts either a deleted or an unconnected socket.
    QPointer<QTcpSocket> analyzerStream = rig.analyzer.stream();
    // Drops the reports of the start-up so that the count of 1 below covers the refusal alone.
    rig.reports.clear();

    rig.send(stream);
    QVERIFY(rig.reports.wait(WaitMs));
    QCOMPARE(rig.reports.count(), 1);
    QCOMPARE(reportedState(rig.reports.at(0).at(0)), VexaConnector::StateError);
    QCOMPARE(rig.reports.at(0).at(1).toString(), text);
    QCOMPARE(probe(rig.connector).sequenceState(), VexaConnector::SeqIdle);
    QTRY_VERIFY(!analyzerStream || analyzerStream->state() == QAbstractSocket::UnconnectedState);
    // The client stays and gets nothing from the refused packet.
    QVERIFY(rig.receivesNothingMore());
    QVERIFY(rig.received.isEmpty());
    QCOMPARE(rig.client.state(), QAbstractSocket::ConnectedState);
}

void tst_Stream::skippedPackets_data()
{
    QTest::addColumn<QByteArray>("skipped");

    using F = FakeAnalyzer;
    // The arguments are type, context size, sample count and sample size: 10 + 3 * 2 gives the 16
    // bytes that must be skipped.
    QTest::newRow("type 7, 16-byte body") << F::nonIQPacket(7, 10, 3, 2);
    QTest::newRow("type 0, no body") << F::nonIQPacket(0, 0, 0, 0);
    QTest::newRow("type 2, longer than a skip piece") << F::nonIQPacket(2, 52, 1000, 4);
    // These samples start at 9000 while the good packet carries 0 to 999, so they would stand out
    // if they were forwarded.
    QTest::newRow("sample format 1")
        << F::packet(100, 20000, numberedSamples(9000, 100), 1, 52, 4, 1);
    // The NaN rate and the sample size 8 are each refused in an I/Q packet. Here the sample format
    // has to be looked at first, so that the packet is skipped and the stream stays up.
    QTest::newRow("sample format 1, NaN rate, sample size 8")
        << F::packet(10, std::numeric_limits<float>::quiet_NaN(), {}, 1, 52, 8, 1);
    QTest::newRow("sample count 0") << F::packet(0, 20000);
    // The skipped kinds follow one another without a good packet in between. The last one is empty
    // and has another rate than the packet that follows, which must still produce its block.
    QTest::newRow("all of them") << F::nonIQPacket(7, 10, 3, 2) + F::nonIQPacket(0, 0, 0, 0)
            + F::packet(100, 20000, numberedSamples(9000, 100), 1, 52, 4, 1) + F::packet(0, 400000);
}

void tst_Stream::skippedPackets()
{
    QFETCH(QByteArray, skipped);
    StreamRig rig;
    QVERIFY(rig.startStreaming());
    QVERIFY(rig.connectClient());
    rig.reports.clear();

    // A reader that skipped one byte too many or too few would misread
    // the header that follows.
    const QByteArray samples = numberedSamples(0, 1000);
    // Both parts travel in one write, so the good header directly follows the skipped bytes.
    const QByteArray stream = skipped + samplePacket(20000, samples);
    rig.send(stream);
    QVERIFY(rig.waitConsumed(stream.size()));
    QVERIFY(rig.receive(expectedOutput(samples).size()));
    QVERIFY(rig.receivesNothingMore());
    QCOMPARE(rig.received, expectedOutput(samples));
    QCOMPARE(rig.reports.count(), 0);
}

void tst_Stream::blockAssembly_data()
{
    QTest::addColumn<QList<float>>("rates");
    QTest::addColumn<QList<int>>("sampleCounts");
    QTest::addColumn<int>("firstForwarded");
    QTest::addColumn<int>("forwardedCount");

    // Samples are numbered across packets; the expected output is the run of
    // samples [firstForwarded, firstForwarded + forwardedCount).
    QTest::newRow("one block of 20 kS/s")
        << QList<float> { 20000 } << QList<int> { 1000 } << 0 << 1000;
    QTest::newRow("two blocks in one packet")
        << QList<float> { 20000 } << QList<int> { 2000 } << 0 << 2000;
    QTest::newRow("partial block waits")
        << QList<float> { 20000 } << QList<int> { 1500 } << 0 << 1000;
    QTest::newRow("same rate continues the block")
        << QList<float> { 200000, 200000 } << QList<int> { 3000, 7000 } << 0 << 10000;
    QTest::newRow("empty packet keeps the partial block")
        << QList<float> { 20000, 20000, 20000 } << QList<int> { 600, 0, 400 } << 0 << 1000;
    // 10000 samples are half a block at 400 kS/s but a whole one at 200 kS/s. The first half is
    // lost, so the output starts at sample 10000.
    QTest::newRow("rate change drops the partial block")
        << QList<float> { 400000, 200000 } << QList<int> { 10000, 10000 } << 10000 << 10000;
    QTest::newRow("fractional rate, whole block in one packet")
        << QList<float> { 20000.5f } << QList<int> { 1000 } << 0 << 1000;
    // 600 + 600 samples would complete a block of 1000 if the second packet continued the first.
    // Since each packet starts over, neither gets there and nothing is forwarded.
    QTest::newRow("fractional rate starts a block with every packet")
        << QList<float> { 20000.5f, 20000.5f } << QList<int> { 600, 600 } << 0 << 0;
}

void tst_Stream::blockAssembly()
{
    QFETCH(QList<float>, rates);
    QFETCH(QList<int>, sampleCounts);
    QFETCH(int, firstForwarded);
    QFETCH(int, forwardedCount);
    StreamRig rig;
    QVERIFY(rig.startStreaming());
    QVERIFY(rig.connectClient());

    QByteArray stream;
    int next = 0;
    for (int i = 0; i < rates.size(); ++i) {
        stream += samplePacket(rates.at(i), numberedSamples(next, sampleCounts.at(i)));
        next += sampleCounts.at(i);
    }
    rig.send(stream);
    // All input has to be read before the silence below means anything, above all in the row that
    // expects no output.
    QVERIFY(rig.waitConsumed(stream.size()));
    const QByteArray expected = expectedOutput(numberedSamples(firstForwarded, forwardedCount));
    QVERIFY(rig.receive(expected.size()));
    QVERIFY(rig.receivesNothingMore());
    // Comparing the sizes first makes a failure show both numbers; the content check after it
    // reports only true or false.
    QCOMPARE(rig.received.size(), expected.size());
    QVERIFY(rig.received == expected);
}

void tst_Stream::blockForwardedWithItsLastSample()
{
    StreamRig rig;
    QVERIFY(rig.startStreaming());
    QVERIFY(rig.connectClient());

    // At 400 kS/s a block is 20000 samples: twenty packets of 1000.
    constexpr int packetSamples = 1000;
    constexpr int packets = 20;
    QByteArray stream;
    for (int i = 0; i < packets; ++i)
        stream += samplePacket(400000, numberedSamples(i * packetSamples, packetSamples));
    // The length of the first nineteen packets with their headers and contexts, so the cut falls
    // exactly on a packet boundary.
    const int nineteen = (packets - 1) * (PacketOverhead + packetSamples * StreamSampleSize);
    rig.send(stream.left(nineteen));
    QVERIFY(rig.waitConsumed(nineteen));
    QVERIFY(rig.receivesNothingMore());
    QVERIFY(rig.received.isEmpty());

    // Sends the twentieth packet without its last sample. The block now has 19999 of its 20000
    // samples and must still be held back.
    rig.send(stream.mid(nineteen, stream.size() - nineteen - StreamSampleSize));
    QVERIFY(rig.waitConsumed(stream.size() - StreamSampleSize));
    QVERIFY(rig.receivesNothingMore());
    QVERIFY(rig.received.isEmpty());

    rig.send(stream.right(StreamSampleSize));
    const QByteArray expected = expectedOutput(numberedSamples(0, packets * packetSamples));
    // 20000 samples at 12 bytes each. The fixed number guards against expectedOutput() itself
    // yielding too little, which would weaken the checks that follow.
    QCOMPARE(expected.size(), 240000);
    QVERIFY(rig.receive(expected.size()));
    QVERIFY(rig.receivesNothingMore());
    QVERIFY(rig.received == expected);
}

// Alike packets let the reader sleep until their block can be complete; a
// packet of another rate that arrives then, and nothing after it, must
// still be read and its block forwarded.
void tst_Stream::rateChangeAfterSteadyPackets()
{
    StreamRig rig;
    QVERIFY(rig.startStreaming());
    QVERIFY(rig.connectClient());
    rig.reports.clear();

    constexpr int packetSamples = 1000;
    constexpr int steadyPackets = 3;
    QByteArray steady;
    for (int i = 0; i < steadyPackets; ++i)
        steady += samplePacket(400000, numberedSamples(i * packetSamples, packetSamples));
    rig.send(steady);
    // Waiting here lets the reader finish the 3000 samples and settle before the other rate
    // arrives. Sent together, the packets could be read in one go and the sleeping reader would
    // not be exercised.
    QVERIFY(rig.waitConsumed(steady.size()));

    // One whole block at 20 kS/s; the partial block of 400 kS/s is dropped.
    const QByteArray samples = numberedSamples(steadyPackets * packetSamples, packetSamples);
    rig.send(samplePacket(20000, samples));
    QVERIFY(rig.receive(expectedOutput(samples).size()));
    QVERIFY(rig.receivesNothingMore());
    QVERIFY(rig.received == expectedOutput(samples));
    QCOMPARE(rig.reports.count(), 0);
}

void tst_Stream::noClient()
{
    StreamRig rig;
    QVERIFY(rig.startStreaming());

    // Three full blocks with nobody to take them: read, counted, dropped.
    QByteArray stream;
    for (int i = 0; i < 3; ++i)
        stream += samplePacket(20000, numberedSamples(i * 1000, 1000));
    rig.send(stream);
    QVERIFY(rig.waitConsumed(stream.size()));
    qint64 reported = 0;
    // The bytes may be spread over several report periods, so the reports are summed until the
    // total is reached, for five reports at most. A wait is needed only when the next report has
    // not been recorded yet.
    for (int seen = 0; reported < stream.size() && seen < 5; ++seen) {
        if (rig.rates.count() <= seen)
            QVERIFY(rig.rates.wait(WaitMs));
        reported += rig.rates.at(seen).at(0).toInt();
    }
    QCOMPARE(reported, qint64(stream.size()));

    // A client that comes later gets only what arrives after it.
    QVERIFY(rig.connectClient());
    QVERIFY(rig.receivesNothingMore());
    QVERIFY(rig.received.isEmpty());
    // Numbered from 3000, so a block kept from before the connection would differ from the
    // expected one.
    const QByteArray samples = numberedSamples(3000, 1000);
    rig.send(samplePacket(20000, samples));
    QVERIFY(rig.receive(expectedOutput(samples).size()));
    QVERIFY(rig.receivesNothingMore());
    QVERIFY(rig.received == expectedOutput(samples));
}

void tst_Stream::byteCountCoversEverythingRead()
{
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    BufferFeed reader(connector);
    // Discards whatever was reported while the device was attached, so the final count of 0 covers
    // the reading alone.
    reports.clear();

    const QByteArray whole = FakeAnalyzer::nonIQPacket(7, 10, 3, 2)
        + FakeAnalyzer::packet(100, 20000, {}, 1, 52, 4, 1)
        + samplePacket(20000, numberedSamples(0, 1500)) + FakeAnalyzer::packet(0, 20000);
    const QByteArray next = FakeAnalyzer::nonIQPacket(7, 10, 3, 2);
    // One call must work through four complete packets and stop at the first 20 bytes of the fifth
    // header. No event loop runs that could call the reader again.
    reader.feed(whole + next.left(20));
    QCOMPARE(probe(connector).streamByteCount(), whole.size());
    // The partial header stays unread until it is complete.
    QCOMPARE(reader.unread(), qint64(20));
    reader.feed(next.mid(20));
    QCOMPARE(probe(connector).streamByteCount(), whole.size() + next.size());
    QCOMPARE(reader.unread(), qint64(0));
    QCOMPARE(reports.count(), 0);
}

void tst_Stream::hugeBodies_data()
{
    QTest::addColumn<QByteArray>("head");
    using F = FakeAnalyzer;

    // Bodies of 4 GiB and more: the reader must skip or forward what comes
    // and wait for the rest, whatever the 32-bit products would wrap to.
    // Only the header and context are sent: the bodies are too large to build.
    const QByteArray formatOne = F::contextBlock(1, 20000);
    const QByteArray samples = F::contextBlock(StreamSampleFormatIQ16, 20000);
    // 2^30 * 4 is 2^32, which is 0 in 32 bits. A reader using such a product would see an empty
    // body and take the bytes after it for a header.
    QTest::newRow("type 7, 2^30 samples of 4 bytes") << F::packetHeader(7, 0, 0x40000000, 4);
    // Here the sum overflows rather than the product: 2^32 - 1 bytes of context plus 1 byte of
    // samples also wrap to 0.
    QTest::newRow("type 7, context of 2^32-1 bytes") << F::packetHeader(7, 0xFFFFFFFF, 1, 1);
    QTest::newRow("sample format 1, 2^30 samples")
        << F::packetHeader(1, StreamContextSize, 0x40000000, 4) + formatOne;
    // The true length is (2^32 - 1) * 2^32 = 2^64 - 2^32. That fits into an unsigned 64-bit
    // integer but not into a signed one, where it would turn negative.
    QTest::newRow("type 7, every length at its maximum")
        << F::packetHeader(7, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    QTest::newRow("sample format 1, counts at their maximum")
        << F::packetHeader(1, StreamContextSize, 0xFFFFFFFF, 0xFFFFFFFF) + formatOne;
    // The one row whose body is forwarded rather than skipped: sample size 4 and rate 20000 are
    // valid, and the samples need 2^34 - 4 bytes.
    QTest::newRow("I/Q samples, 2^32-1 of them")
        << F::packetHeader(1, StreamContextSize, 0xFFFFFFFF, 4) + samples;
}

void tst_Stream::hugeBodies()
{
    QFETCH(QByteArray, head);
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    BufferFeed reader(connector);
    reports.clear();

    constexpr int piece = 10000;
    // A header made of 0xEE bytes would have the wrong byte order and raise an error report. A
    // reader that believes the body has ended therefore shows up in the report count.
    reader.feed(head + QByteArray(piece, '\xee'));
    QCOMPARE(reports.count(), 0);
    QCOMPARE(reader.unread(), qint64(0));
    QCOMPARE(probe(connector).streamByteCount(), head.size() + piece);
    // With nothing new the reader returns at once and waits.
    reader.feed({});
    QCOMPARE(probe(connector).streamByteCount(), head.size() + piece);
    // The state of the unfinished body must survive between calls: the new bytes belong to the
    // same body and are counted on top of the first piece.
    reader.feed(QByteArray(piece, '\xee'));
    QCOMPARE(reports.count(), 0);
    QCOMPARE(reader.unread(), qint64(0));
    QCOMPARE(probe(connector).streamByteCount(), head.size() + 2 * piece);
}

void tst_Stream::rateReports()
{
    StreamRig rig;
    QVERIFY(rig.startStreaming());

    // Headers, contexts, skipped bodies and samples all count.
    const QByteArray stream = FakeAnalyzer::nonIQPacket(7, 10, 3, 2)
        + FakeAnalyzer::packet(100, 20000, {}, 1, 52, 4, 1)
        + samplePacket(20000, numberedSamples(0, 1500));
    rig.send(stream);
    qint64 reported = 0;
    int seen = 0;
    while (reported < stream.size() && seen < 5) {
        if (rig.rates.count() <= seen)
            QVERIFY(rig.rates.wait(WaitMs));
        reported += rig.rates.at(seen++).at(0).toInt();
    }
    QCOMPARE(reported, qint64(stream.size()));

    // A stalled stream goes on reporting, with zero.
    if (rig.rates.count() <= seen)
        QVERIFY(rig.rates.wait(WaitMs));
    // The loop above stopped once every byte was accounted for, so the report at index seen
    // belongs to a period in which nothing was read.
    QCOMPARE(rig.rates.at(seen).at(0).toInt(), 0);

    rig.connector.stop();
    // Cleared after stop(), so that only reports sent after it can end the wait. The 1500 ms must
    // stay longer than one report period, or the silence proves nothing.
    rig.rates.clear();
    QVERIFY(!rig.rates.wait(1500));
}

void tst_Stream::stalledClientIsBounded()
{
    StreamRig rig;
    QVERIFY(rig.startStreaming());
    QVERIFY(rig.connectClient());
    // The connector's own end of the client connection, whose bytesToWrite() is the backlog. The
    // QPointer becomes null if the socket is deleted, and the polling below checks for that.
    QPointer<QTcpSocket> rtl = probe(rig.connector).rtlConnection();

    // The client stops reading: little fits into its buffers, and the
    // connector's queue has to take the rest.
    constexpr int smallBuffer = 4096;
    // With a limited read buffer Qt stops taking data from the system once 4096 bytes are waiting,
    // so the unread data backs up to the sending side.
    rig.client.setReadBufferSize(smallBuffer);

    constexpr float rate = 20000;
    constexpr int blockSamples = 1000;
    constexpr qint64 blockOutput = blockSamples * RtlBytesPerSample;
    // Two seconds of output: 20000 * 12 * 2 = 480000 bytes, or 40 blocks of 12000 bytes.
    constexpr qint64 backlogLimit = qint64(rate) * RtlBytesPerSample * 2;
    const QByteArray samples = numberedSamples(0, blockSamples);
    const QByteArray packet = samplePacket(rate, samples);
    constexpr int packetsPerBatch = 20;
    constexpr int maxBatches = 300;
    constexpr int enoughDrops = 40;
    qint64 sent = 0;
    qint64 blocksSent = 0;
    qint64 largestBacklog = 0;
    // The system's socket buffers differ in size, so packets are sent until 40 blocks have been
    // dropped. The limit of 300 batches, 6000 blocks or 72 MB of output, ends the loop if drops
    // never come.
    for (int batch = 0; batch < maxBatches && probe(rig.connector).droppedBlockCount() < enoughDrops;
         ++batch) {
        for (int i = 0; i < packetsPerBatch; ++i) {
            rig.send(packet);
            sent += packet.size();
            ++blocksSent;
        }
        // Each batch is read completely before the next one, so the drop counter covers every
        // block sent so far. The backlog is sampled on every poll, which makes largestBacklog a
        // lower bound for the real peak.
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (rtl)
                    largestBacklog = qMax(largestBacklog, rtl->bytesToWrite());
                return rig.consumed() >= sent;
            },
            WaitMs));
        QCOMPARE(rig.consumed(), sent);
    }
    // Without at least one drop the cap was never reached and the checks below would prove
    // nothing.
    QVERIFY2(probe(rig.connector).droppedBlockCount() > 0,
        qPrintable(QStringLiteral("backlog reached %1").arg(largestBacklog)));
    // A block is queued only while the backlog is within the limit.
    QVERIFY2(
        largestBacklog <= backlogLimit + blockOutput, qPrintable(QString::number(largestBacklog)));

    // Once the client reads again it gets every block that was not counted
    // as dropped, each one whole.
    rig.client.setReadBufferSize(0);
    const qint64 expectedBytes = (blocksSent - probe(rig.connector).droppedBlockCount()) * blockOutput;
    QVERIFY(rig.receive(expectedBytes, 30000));
    QVERIFY(rig.receivesNothingMore());
    QCOMPARE(qint64(rig.received.size()), expectedBytes);
    // Each packet carried the same samples, so each 12000-byte slice must equal this block. A
    // block dropped in part would shift the slices after it. Which of the blocks were dropped
    // cannot be told from this.
    const QByteArray expectedBlock = expectedOutput(samples);
    for (int at = 0; at < rig.received.size(); at += int(blockOutput))
        QVERIFY2(rig.received.mid(at, int(blockOutput)) == expectedBlock,
            qPrintable(QStringLiteral("block at byte %1").arg(at)));
}

// Runs the tests with a QCoreApplication: the sockets and waits need an event loop, but no
// display.
QTEST_GUILESS_MAIN(tst_Stream)
#include "tst_stream.moc"
