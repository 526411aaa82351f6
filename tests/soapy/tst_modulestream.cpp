// The SoapySDR module's stream reader fed from memory: what the host reads
// after a change of rate, around packets it must skip, and once the stream
// is stopped.

#include "streamprotocol.h"
#include "vexasamplestreamprobe.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Logger.h>

#include <QElapsedTimer>
#include <QtTest>

namespace {

constexpr int PacketSamples = 250;
constexpr quint16 ForeignPacketType = 3;
constexpr quint16 ForeignSampleFormat = 3;
// Samples the reader must never hand over carry these values.
constexpr qint16 SkippedValue = 30000;
constexpr int ReadChunk = 300;
constexpr int StoppedWaitUs = 50000;

// A packet of count samples; sample n of the stream is I = n, Q = -n, and
// with first < 0 every sample is (SkippedValue, SkippedValue).
QByteArray packet(float rate, int first, int count = PacketSamples,
    quint16 type = StreamPacketTypeIQ, quint16 format = StreamSampleFormatIQ16)
{
    StreamPacketHeader header;
    header.byteOrder = StreamByteOrderMark;
    header.headerVersion = StreamHeaderVersion;
    header.packetType = type;
    header.contextSize = StreamContextSize;
    header.sampleCount = quint32(count);
    header.sampleSize = StreamSampleSize;
    StreamContext context;
    context.sampleFormat = format;
    context.sampleRate = rate;
    QByteArray bytes(StreamHeaderSize + StreamContextSize + count * StreamSampleSize, '\0');
    auto *at = reinterpret_cast<uchar *>(bytes.data());
    encodeStreamPacketHeader(header, at);
    encodeStreamContext(context, at + StreamHeaderSize);
    at += StreamHeaderSize + StreamContextSize;
    for (int n = 0; n < count; ++n, at += StreamSampleSize) {
        const bool skipped = first < 0;
        qToLittleEndian<qint16>(skipped ? SkippedValue : qint16(first + n), at);
        qToLittleEndian<qint16>(skipped ? SkippedValue : qint16(-(first + n)), at + 2);
    }
    return bytes;
}

// Feeds bytes in pieces of at most segment bytes (0: all at once).
void feed(VexaSampleStreamProbe &probe, const QByteArray &bytes, int segment = 0)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const int step = segment > 0 ? segment : int(bytes.size());
    for (int at = 0; at < bytes.size(); at += step) {
        const std::size_t end = std::size_t(std::min<int>(bytes.size(), at + step));
        for (std::size_t taken = std::size_t(at); taken < end;) {
            const std::size_t used = probe.take(data + taken, end - taken);
            QVERIFY2(used > 0, "the reader failed");
            taken += used;
        }
    }
}

// What the host has read, as runs of sample numbers: "0-999" for
// consecutive samples, "," where the numbers jump with no word of it, "|"
// where the reader reports an overflow.
class HostReads {
public:
    // Reads all the stream has now.
    void readAll(VexaSampleStream &stream)
    {
        qint16 out[2 * ReadChunk];
        for (;;) {
            const int got = stream.read(out, ReadChunk, SampleFormat::CS16, 0);
            if (got == SOAPY_SDR_OVERFLOW) {
                endRun(QStringLiteral("|"));
                continue;
            }
            if (got <= 0)
                return;
            for (int i = 0; i < got; ++i) {
                const int n = out[2 * i];
                if (out[2 * i + 1] != -n)
                    text += QStringLiteral("(broken sample %1, %2)").arg(n).arg(out[2 * i + 1]);
                if (runStart >= 0 && n != previous + 1)
                    endRun(QStringLiteral(","));
                if (runStart < 0)
                    runStart = n;
                previous = n;
            }
        }
    }
    QString description()
    {
        endRun(QString());
        return text;
    }

private:
    void endRun(const QString &mark)
    {
        if (runStart >= 0)
            text += QStringLiteral("%1-%2").arg(runStart).arg(previous);
        text += mark;
        runStart = -1;
    }

    QString text;
    int runStart = -1;
    int previous = -1;
};

} // namespace

class TestModuleStream : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SoapySDR_setLogLevel(SOAPY_SDR_FATAL); }

    void rateChangeKeepsUnreadSamples_data();
    void rateChangeKeepsUnreadSamples();
    void foreignPacketsSkipped_data();
    void foreignPacketsSkipped();
    void stoppedStreamTimesOut();
};

void TestModuleStream::rateChangeKeepsUnreadSamples_data()
{
    // Packets of 250 samples, numbered on, at these rates, while the host
    // reads nothing; then the host reads all, and one more packet comes. The
    // ring holds a second at the stream's rate, at least one packet.
    QTest::addColumn<QList<int>>("rates");
    QTest::addColumn<QString>("read");
    QTest::newRow("rate rises") << QList<int> { 1000, 1000, 1000, 4000 }
                                << QStringLiteral("0-1249");
    QTest::newRow("rate falls, unread samples fit")
        << QList<int> { 4000, 4000, 4000, 1000 } << QStringLiteral("0-1249");
    // The ring of 1000 samples keeps the oldest; the packet at the new rate
    // finds it full.
    const QList<int> sixPacketsThenFall { 4000, 4000, 4000, 4000, 4000, 4000, 1000 };
    QTest::newRow("rate falls, too many unread")
        << sixPacketsThenFall << QStringLiteral("0-999|1750-1999");
    // A gap already marked further on moves to where the smaller ring ends.
    QTest::newRow("rate falls behind an earlier gap")
        << QList<int> { 1000, 1000, 1000, 1000, 1000, 20 } << QStringLiteral("0-249|1500-1749");
}

void TestModuleStream::rateChangeKeepsUnreadSamples()
{
    QFETCH(QList<int>, rates);
    QFETCH(QString, read);
    VexaSampleStream stream;
    VexaSampleStreamProbe probe(stream);
    probe.begin();
    int next = 0;
    for (const int rate : rates) {
        feed(probe, packet(float(rate), next));
        next += PacketSamples;
    }
    QCOMPARE(stream.reportedRate(), double(rates.last()));
    HostReads host;
    host.readAll(stream);
    feed(probe, packet(float(rates.last()), next));
    host.readAll(stream);
    QCOMPARE(host.description(), read);
}

void TestModuleStream::foreignPacketsSkipped_data()
{
    QTest::addColumn<int>("segment");
    QTest::newRow("whole") << 0;
    QTest::newRow("segments of 7 bytes") << 7;
}

void TestModuleStream::foreignPacketsSkipped()
{
    // Between the I/Q packets: a packet of another type, and an I/Q packet
    // in a sample format the module does not read, at another rate. Neither
    // gives samples, moves the rate or resizes the ring.
    QFETCH(int, segment);
    VexaSampleStream stream;
    VexaSampleStreamProbe probe(stream);
    probe.begin();
    const QByteArray bytes = packet(400000.0f, 0)
        + packet(1000.0f, -1, PacketSamples, ForeignPacketType) + packet(400000.0f, PacketSamples)
        + packet(20.0f, -1, 3 * PacketSamples, StreamPacketTypeIQ, ForeignSampleFormat)
        + packet(400000.0f, 2 * PacketSamples);
    feed(probe, bytes, segment);
    QCOMPARE(stream.reportedRate(), 400000.0);
    HostReads host;
    host.readAll(stream);
    QCOMPARE(host.description(), QStringLiteral("0-749"));
}

void TestModuleStream::stoppedStreamTimesOut()
{
    VexaSampleStream stream;
    VexaSampleStreamProbe probe(stream);
    probe.begin();
    feed(probe, packet(400000.0f, 0));
    stream.stop();
    // The host keeps reading after deactivating: each read waits its time.
    qint16 out[2 * ReadChunk];
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(stream.read(out, ReadChunk, SampleFormat::CS16, StoppedWaitUs), SOAPY_SDR_TIMEOUT);
    QVERIFY(waited.elapsed() >= StoppedWaitUs / 1000 - 5);
    QCOMPARE(stream.read(out, ReadChunk, SampleFormat::CS16, 0), SOAPY_SDR_TIMEOUT);

    // A failed stream reports its error until it is stopped, then times out.
    probe.begin();
    QByteArray broken = packet(400000.0f, 0);
    qToLittleEndian<quint16>(StreamHeaderVersion + 1, broken.data() + 2);
    QCOMPARE(probe.take(reinterpret_cast<const uchar *>(broken.constData()), broken.size()),
        std::size_t(0));
    QCOMPARE(stream.read(out, ReadChunk, SampleFormat::CS16, 0), SOAPY_SDR_STREAM_ERROR);
    stream.stop();
    QCOMPARE(stream.read(out, ReadChunk, SampleFormat::CS16, 0), SOAPY_SDR_TIMEOUT);

    // Started again, it reads the new stream.
    probe.begin();
    feed(probe, packet(400000.0f, 0));
    HostReads host;
    host.readAll(stream);
    QCOMPARE(host.description(), QStringLiteral("0-249"));
}

QTEST_GUILESS_MAIN(TestModuleStream)
#include "tst_modulestream.moc"
