// The stream framer and the start-up table that both of the analyzer's
// drivers walk: records found whatever the feeds' sizes, faults that stop
// the stream, and the start-up commands' texts.

#include "fakeanalyzer.h"
#include "startupsequence.h"
#include "streamframer.h"

#include <QByteArray>
#include <QTest>

namespace {

// The defaults give a header that passes the checks, so a test can spoil one argument and leave
// the rest valid. The sample size is not a parameter: a test that needs another one has to patch
// the finished bytes.
QByteArray headerBytes(quint16 packetType, quint32 sampleCount, quint32 contextSize = 52,
    quint16 byteOrder = StreamByteOrderMark, quint16 version = StreamHeaderVersion)
{
    return FakeAnalyzer::packetHeader(
        packetType, contextSize, sampleCount, StreamSampleSize, byteOrder, version);
}

// Sample bytes that differ from packet to packet, so a run taken from the
// wrong place shows.
QByteArray sampleBytes(int samples, char first)
{
    QByteArray bytes;
    // With 4-byte samples, sampleBytes(5, 'a') yields 20 bytes running from 'a' to 't'.
    for (int i = 0; i < samples * StreamSampleSize; ++i)
        bytes += char(first + i);
    return bytes;
}

QString header(StreamCheck verdict) { return QStringLiteral("H%1").arg(int(verdict)); }
QString context(StreamCheck verdict) { return QStringLiteral("C%1").arg(int(verdict)); }

// What a stream came to, in a form that does not depend on the feed size. A run or a skipped
// stretch may arrive in several frames, so samples are joined and skipped counts bytes rather than
// events.
struct Walk {
    QStringList records; // "H<verdict>", "C<verdict>" in order
    QByteArray samples; // every sample run, joined
    qint64 skipped = 0;
    bool stopped = false;
};

// Feeds the stream in pieces of at most chunk bytes, each piece until used up.
Walk walk(const QByteArray &stream, int chunk)
{
    Walk result;
    StreamFramer framer;
    framer.reset();
    const auto *bytes = reinterpret_cast<const uchar *>(stream.constData());
    for (int at = 0; at < stream.size();) {
        // The last piece may be shorter than chunk; a chunk larger than the stream feeds it whole.
        const int piece = std::min(chunk, int(stream.size()) - at);
        int taken = 0;
        while (taken < piece) {
            // The framer sees no further than the end of the piece, so a record that crosses into
            // the next piece has to be carried inside the framer between calls.
            const StreamFramer::Frame frame = framer.next(bytes + at + taken, piece - taken);
            if (frame.event == StreamFramer::Event::Stopped) {
                result.stopped = true;
                return result;
            }
            // An event that matches none of these branches leaves no trace in the result, but its
            // used bytes still move the walk on.
            if (frame.event == StreamFramer::Event::Header)
                result.records << header(frame.verdict);
            else if (frame.event == StreamFramer::Event::Context)
                result.records << context(frame.verdict);
            else if (frame.event == StreamFramer::Event::Samples)
                result.samples.append(reinterpret_cast<const char *>(frame.samples), frame.used);
            else if (frame.event == StreamFramer::Event::Skipped)
                result.skipped += qint64(frame.used);
            if (frame.used == 0)
                return result; // would spin: the framer must take what it is given
            taken += int(frame.used);
        }
        at += piece;
    }
    return result;
}

} // namespace

// Qt Test runs the private slots as tests, once for each row that the slot's _data partner adds.
// The class has Q_OBJECT in a source file, which is why the .moc file is included at the end.
class tst_StreamFramer : public QObject {
    Q_OBJECT

private slots:
    void anyFeedSize_data();
    void anyFeedSize();
    void faultsStop_data();
    void faultsStop();
    void bytesNeeded();
    void startupCommands_data();
    void startupCommands();
};

void tst_StreamFramer::anyFeedSize_data()
{
    // A feed of 85 bytes ends one byte into the first sample run, after a 32-byte header and a
    // 52-byte context. The largest chunk exceeds the 468-byte stream, so everything arrives at
    // once.
    QTest::addColumn<int>("chunk");
    // One byte at a time splits every record; the others split headers,
    // contexts and runs at every kind of place.
    for (const int chunk : { 1, 3, 31, 32, 33, 52, 85, 100, 1 << 20 })
        QTest::addRow("%d bytes", chunk) << chunk;
}

void tst_StreamFramer::anyFeedSize()
{
    QFETCH(int, chunk);
    const QByteArray first = sampleBytes(5, 'a');
    const QByteArray last = sampleBytes(2, 'A');
    // Five packets back to back. If a skipped length were wrong by even one byte, the next header
    // would be read from the wrong place and the records after it would no longer match.
    const QByteArray stream = headerBytes(StreamPacketTypeIQ, 5)
        + FakeAnalyzer::contextBlock(StreamSampleFormatIQ16, 400000.0f)
        + first
        // another packet type: its context and samples are skipped
        + headerBytes(7, 3)
        + QByteArray(52 + 3 * 4, 'x')
        // another sample format: its samples are skipped
        + headerBytes(StreamPacketTypeIQ, 2) + FakeAnalyzer::contextBlock(9, 400000.0f)
        + QByteArray(2 * 4, 'y')
        // no samples at all: the next header follows the context
        + headerBytes(StreamPacketTypeIQ, 0)
        + FakeAnalyzer::contextBlock(StreamSampleFormatIQ16, 400000.0f)
        + headerBytes(StreamPacketTypeIQ, 2)
        + FakeAnalyzer::contextBlock(StreamSampleFormatIQ16, 400000.0f) + last;

    const Walk result = walk(stream, chunk);
    QVERIFY(!result.stopped);
    // Nine records for five packets: the type 7 packet has no context entry, because its 52
    // context bytes are passed over without being judged. The packet of unknown format does have
    // one, since its format is known only from the context.
    QCOMPARE(result.records,
        QStringList({ header(StreamCheck::Accept), context(StreamCheck::Accept),
            header(StreamCheck::Skip), header(StreamCheck::Accept), context(StreamCheck::Skip),
            header(StreamCheck::Accept), context(StreamCheck::Accept), header(StreamCheck::Accept),
            context(StreamCheck::Accept) }));
    QCOMPARE(result.samples, first + last);
    // 52 + 12 bytes after the type 7 header and 8 sample bytes of the other format make 72.
    QCOMPARE(result.skipped, qint64(52 + 3 * 4 + 2 * 4));
}

void tst_StreamFramer::faultsStop_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("verdict");

    const QByteArray context = FakeAnalyzer::contextBlock(StreamSampleFormatIQ16, 400000.0f);
    // 0xAA55 is the byte order mark with its two bytes exchanged.
    QTest::newRow("byte order") << headerBytes(1, 1, 52, 0xAA55) + context
                                << int(StreamCheck::BadByteOrder);
    QTest::newRow("version") << headerBytes(1, 1, 52, StreamByteOrderMark, 2) + context
                             << int(StreamCheck::BadVersion);
    QTest::newRow("context size") << headerBytes(1, 1, 51) + context
                                  << int(StreamCheck::BadContextSize);
    QByteArray wideSamples = headerBytes(1, 1);
    // Byte 24 is the low byte of the little-endian sample size, so this turns 4 into 8. The header
    // still passes; the fault is found when the context is judged, so this row needs the context
    // bytes behind it.
    wideSamples[24] = 8;
    QTest::newRow("sample size") << wideSamples + context << int(StreamCheck::BadSampleSize);
}

void tst_StreamFramer::faultsStop()
{
    QFETCH(QByteArray, packet);
    QFETCH(int, verdict);

    // A valid packet follows the faulty one, so a framer that carried on after the fault would
    // find something to accept.
    const QByteArray good = headerBytes(StreamPacketTypeIQ, 1)
        + FakeAnalyzer::contextBlock(StreamSampleFormatIQ16, 400000.0f) + sampleBytes(1, 'a');
    const QByteArray stream = packet + good;
    StreamFramer framer;
    framer.reset();
    const auto *bytes = reinterpret_cast<const uchar *>(stream.constData());
    std::size_t at = 0;
    StreamFramer::Frame frame;
    // The loop runs until a verdict other than Accept. In the sample size row that takes a second
    // record, as the header is accepted first.
    do {
        frame = framer.next(bytes + at, std::size_t(stream.size()) - at);
        at += frame.used;
    } while (frame.verdict == StreamCheck::Accept && at < std::size_t(stream.size()));
    QCOMPARE(int(frame.verdict), verdict);
    // Nothing after the fault is read until the framer starts anew.
    QCOMPARE(int(framer.next(bytes + at, std::size_t(stream.size()) - at).event),
        int(StreamFramer::Event::Stopped));
    // A reset lifts the stop. The good packet is then fed from its own first byte, and the verdict
    // is that of its header.
    framer.reset();
    const auto *goodBytes = reinterpret_cast<const uchar *>(good.constData());
    QCOMPARE(
        int(framer.next(goodBytes, std::size_t(good.size())).verdict), int(StreamCheck::Accept));
}

void tst_StreamFramer::bytesNeeded()
{
    // What a reader asks its source for: the rest of the record it is in.
    const QByteArray stream = headerBytes(StreamPacketTypeIQ, 3)
        + FakeAnalyzer::contextBlock(StreamSampleFormatIQ16, 400000.0f) + sampleBytes(3, 'a');
    const auto *bytes = reinterpret_cast<const uchar *>(stream.constData());
    StreamFramer framer;
    framer.reset();
    QCOMPARE(framer.bytesNeeded(), quint64(StreamHeaderSize));
    QCOMPARE(framer.next(bytes, 10).used, std::size_t(10));
    // A partly read header counts down: 32 - 10 leaves 22.
    QCOMPARE(framer.bytesNeeded(), quint64(StreamHeaderSize - 10));
    // One call ends at the end of a record however much it is offered: 22 bytes are taken here, so
    // the context is read from offset 32.
    QCOMPARE(int(framer.next(bytes + 10, 100).event), int(StreamFramer::Event::Header));
    QCOMPARE(int(framer.record()), int(StreamFramer::Record::Context));
    QCOMPARE(framer.bytesNeeded(), quint64(StreamContextSize));
    QCOMPARE(framer.next(bytes + 32, 52).used, std::size_t(52));
    QCOMPARE(framer.header().sampleCount, 3u);
    QCOMPARE(framer.context().sampleRate, 400000.0f);
    QCOMPARE(framer.bytesNeeded(), quint64(3 * StreamSampleSize));
    // A run may be handed out at any byte, not just between samples: 5 of its 12 bytes are one
    // sample and a quarter, and 7 remain.
    QCOMPARE(framer.next(bytes + 84, 5).used, std::size_t(5));
    QCOMPARE(framer.bytesNeeded(), quint64(3 * StreamSampleSize - 5));
    QCOMPARE(framer.next(bytes + 89, 100).used, std::size_t(3 * StreamSampleSize - 5));
    // The last sample byte completes the packet, and the framer is back to waiting for a header
    // without a reset.
    QCOMPARE(int(framer.record()), int(StreamFramer::Record::Header));
    QCOMPARE(framer.bytesNeeded(), quint64(StreamHeaderSize));
}

void tst_StreamFramer::startupCommands_data()
{
    using namespace VexaControl;
    // The command travels as an int, so the enum needs no meta-type; the test casts it back.
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("stream set-up")
        << int(StartupCommand::StreamSetup) << QByteArray("STREAM_SETUP TCP,\"\",55556;\n");
    QTest::newRow("bandwidth") << int(StartupCommand::Bandwidth)
                               << QByteArray("IQSTREAM_RBW 1250000;\n");
    QTest::newRow("fixed text") << int(StartupCommand::ReferenceLevelList)
                                << QByteArray(CommandReferenceLevelList);
}

void tst_StreamFramer::startupCommands()
{
    using namespace VexaControl;
    QFETCH(int, command);
    QFETCH(QByteArray, text);
    // Both values are set for every row, so the fixed text row also shows that they do not leak
    // into a command that takes neither.
    StartupParameters parameters;
    parameters.streamPort = 55556;
    parameters.bandwidth = 1250000;
    char buffer[CommandBufferSize];
    formatStartupCommand(buffer, sizeof buffer, StartupCommand(command), parameters);
    // QByteArray(buffer) reads up to the first zero byte, so the text must be terminated within
    // the buffer.
    QCOMPARE(QByteArray(buffer), text);
}

// The tests need no window system, so a main without a GUI application is enough.
QTEST_GUILESS_MAIN(tst_StreamFramer)
#include "tst_streamframer.moc"
