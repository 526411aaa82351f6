// The output stage without sockets: zero insertion stays exact, resampled
// output has the 8-bit scale, the client's rate and its refusals, formats
// are shared, and a client that does not keep up loses whole blocks alone.

#include "iqresampler.h"
#include "rtloutputstage.h"
#include "iqsamples.h"
#include "streamprotocol.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

namespace {

constexpr int AnalyzerRate = 400000;
constexpr int BlockSamples = AnalyzerRate / SampleBlocksPerSecond;

// A sink whose unsent backlog the test sets.
class Sink : public QBuffer {
public:
    Sink() { open(QIODevice::WriteOnly); }
    qint64 bytesToWrite() const override { return backlog; }
    qint64 backlog = 0;
};

QByteArray randomSamples(int count)
{
    QByteArray bytes(count * StreamSampleSize, '\0');
    QRandomGenerator generator(7);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

QByteArray constantSamples(int count, qint16 i, qint16 q)
{
    QByteArray bytes(count * StreamSampleSize, '\0');
    uchar *out = reinterpret_cast<uchar *>(bytes.data());
    for (int n = 0; n < count; ++n) {
        qToLittleEndian<qint16>(i, out + 4 * n);
        qToLittleEndian<qint16>(q, out + 4 * n + 2);
    }
    return bytes;
}

// Resampled output bytes for a whole number of output samples.
int outputBytes(int inputSamples, int outputRate, int inputRate = AnalyzerRate)
{
    return int(qint64(inputSamples) * outputRate / inputRate * 2);
}

void writeBlock(RtlOutputStage &stage, const QByteArray &samples)
{
    stage.writeBlock(reinterpret_cast<const uchar *>(samples.constData()),
        int(samples.size() / StreamSampleSize));
}

} // namespace

class tst_OutputStage : public QObject {
    Q_OBJECT

private slots:
    void zeroInsertionIsExactForEverySink();
    void resampledScale_data();
    void resampledScale();
    void rateRequests_data();
    void rateRequests();
    void clientRateSetsOutputCount();
    void rateChangesAtMostOnceASecond();
    void sinksAtOneRateShareTheirBytes();
    void eachSinkAtItsGain();
    void slowSinkLosesWholeBlocksAlone();
    void backlogBoundHoldsAtAnyRate();
    void inputRateChangeRestartsCleanly();
};

void tst_OutputStage::zeroInsertionIsExactForEverySink()
{
    RtlOutputStage stage;
    Sink first;
    Sink second;
    stage.addSink(&first);
    stage.setInputRate(AnalyzerRate);
    stage.addSink(&second);
    // More than one chunk, and a count that does not fill the last one.
    const QByteArray samples = randomSamples(1000);
    writeBlock(stage, samples);
    QByteArray expected(1000 * RtlBytesPerSample, '\0');
    convertSamples(reinterpret_cast<const uchar *>(samples.constData()), 1000,
        reinterpret_cast<uchar *>(expected.data()));
    QCOMPARE(first.data(), expected);
    QCOMPARE(second.data(), expected);
    QCOMPARE(stage.outputRate(&first), 6 * AnalyzerRate);
    // In this mode a rate request is recorded, and changes nothing.
    QVERIFY(stage.requestRate(&first, 2048000));
    QCOMPARE(stage.requestedRate(&first), 2048000u);
    QCOMPARE(stage.outputRate(&first), 6 * AnalyzerRate);
}

void tst_OutputStage::resampledScale_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");
    // v / 256 + 128, rounded to nearest and clamped.
    QTest::newRow("zero") << 0 << 128;
    QTest::newRow("100 rounds down") << 100 << 128;
    QTest::newRow("200 rounds up") << 200 << 129;
    QTest::newRow("-200 rounds down") << -200 << 127;
    QTest::newRow("2560") << 2560 << 138;
    QTest::newRow("-2560") << -2560 << 118;
    QTest::newRow("largest clamps") << 32767 << 255;
    QTest::newRow("smallest") << -32768 << 0;
}

void tst_OutputStage::resampledScale()
{
    QFETCH(int, value);
    QFETCH(int, expected);
    RtlOutputStage stage;
    stage.setMode(RtlOutputMode::Resampled);
    Sink sink;
    stage.addSink(&sink);
    stage.setInputRate(AnalyzerRate);
    // A constant input: once the filter has filled, every output is the
    // same value; Q carries the negated value.
    writeBlock(stage, constantSamples(BlockSamples, qint16(value), qint16(-1 - value)));
    const QByteArray output = sink.data();
    QCOMPARE(output.size(), BlockSamples * 6 * 2);
    const int expectedQ = std::clamp(int(std::lround((-1 - value) / 256.0 + 128)), 0, 255);
    for (int at = output.size() / 2; at < output.size(); at += 2) {
        QCOMPARE(int(uchar(output[at])), expected);
        QCOMPARE(int(uchar(output[at + 1])), expectedQ);
    }
}

void tst_OutputStage::rateRequests_data()
{
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<bool>("served");
    QTest::newRow("zero") << 0u << false;
    QTest::newRow("2.048 MS/s") << 2048000u << true;
    QTest::newRow("250 kS/s") << 250000u << true;
    QTest::newRow("64 times below") << 6250u << true;
    QTest::newRow("more than 64 times below") << 6249u << false;
    // No simple fraction of 400 kS/s, and far below it: the filter bank
    // would be too large.
    QTest::newRow("arbitrary ratio far below") << 100003u << false;
    QTest::newRow("arbitrary ratio above") << 2400001u << true;
    QTest::newRow("10 MS/s") << 10000000u << true;
    QTest::newRow("beyond 10 MS/s") << 10000001u << false;
    QTest::newRow("largest") << 0xFFFFFFFFu << false;
}

void tst_OutputStage::rateRequests()
{
    QFETCH(quint32, rate);
    QFETCH(bool, served);
    RtlOutputStage stage;
    stage.setMode(RtlOutputMode::Resampled);
    Sink sink;
    stage.addSink(&sink);
    stage.setInputRate(AnalyzerRate);
    QVERIFY(stage.requestRate(&sink, 1024000));
    QCOMPARE(stage.requestRate(&sink, rate), served);
    // A request takes effect at the next block, the latest winning; a
    // refused one leaves the previous rate.
    QCOMPARE(stage.outputRate(&sink), 6 * AnalyzerRate);
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(stage.requestedRate(&sink), served ? rate : 1024000u);
    QCOMPARE(stage.outputRate(&sink), served ? int(rate) : 1024000);
}

void tst_OutputStage::clientRateSetsOutputCount()
{
    RtlOutputStage stage;
    stage.setMode(RtlOutputMode::Resampled);
    Sink sink;
    stage.addSink(&sink);
    stage.setInputRate(AnalyzerRate);
    // Until the client asks, six times the analyzer's rate.
    QCOMPARE(stage.outputRate(&sink), 6 * AnalyzerRate);
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(sink.data().size(), BlockSamples * 6 * 2);

    // 2.048 MS/s is 128/25 of 400 kS/s: exact counts from the next block.
    QVERIFY(stage.requestRate(&sink, 2048000));
    sink.buffer().clear();
    sink.seek(0);
    for (int block = 0; block < 4; ++block)
        writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(sink.data().size(), qint64(4) * BlockSamples * 128 / 25 * 2);
}

void tst_OutputStage::rateChangesAtMostOnceASecond()
{
    RtlOutputStage stage;
    qint64 nowMs = 5000;
    stage.setClock([&nowMs] { return nowMs; });
    stage.setMode(RtlOutputMode::Resampled);
    Sink sink;
    stage.addSink(&sink);
    stage.setInputRate(AnalyzerRate);
    QVERIFY(stage.requestRate(&sink, 1024000));
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(stage.outputRate(&sink), 1024000);
    // A client flooding rate requests costs one filter design a second.
    for (quint32 rate = 1000000; rate < 1000100; ++rate)
        QVERIFY(stage.requestRate(&sink, rate));
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(stage.outputRate(&sink), 1024000);
    nowMs += RtlOutputStage::MinRateChangeIntervalMs - 1;
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(stage.outputRate(&sink), 1024000);
    nowMs += 1;
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(stage.outputRate(&sink), 1000099);
}

// Sinks of one format get their own gain before the quantisation, sinks at
// one gain the same bytes; zero insertion applies none.
void tst_OutputStage::eachSinkAtItsGain()
{
    RtlOutputStage stage;
    stage.setMode(RtlOutputMode::Resampled);
    Sink plain;
    Sink raised;
    Sink alsoRaised;
    Sink automatic;
    stage.setInputRate(AnalyzerRate);
    for (Sink *sink : { &plain, &raised, &alsoRaised, &automatic })
        stage.addSink(sink);
    stage.setGain(&raised, false, 20.0f);
    stage.setGain(&alsoRaised, false, 20.0f);
    stage.setGain(&automatic, true, 0.0f);
    // 2560 is 22 dB below full scale: at 20 dB it lands ten times as far
    // from the centre.
    const QByteArray samples = constantSamples(BlockSamples, 2560, -2560);
    constexpr int Seconds = 3;
    for (int block = 0; block < Seconds * SampleBlocksPerSecond; ++block)
        writeBlock(stage, samples);
    const QByteArray last = plain.data().right(2);
    QCOMPARE(int(uchar(last[0])), 138);
    QCOMPARE(int(uchar(raised.data().right(2)[0])), 228);
    QCOMPARE(int(uchar(raised.data().right(2)[1])), 28);
    QCOMPARE(raised.data(), alsoRaised.data());
    // Within seconds the automatic gain puts that level's peak at its
    // target.
    const DigitalGain gain = stage.gain(&automatic);
    QVERIFY(gain.isAutomatic());
    const float expectedDb = DigitalGain::TargetPeakDb - 20.0f * std::log10(2560.0f / 32768.0f);
    QVERIFY2(std::abs(gain.gainDb() - expectedDb) < 0.2f,
        qPrintable(QString::number(double(gain.gainDb()))));

    stage.setMode(RtlOutputMode::ZeroInsertion);
    raised.buffer().clear();
    raised.seek(0);
    writeBlock(stage, samples);
    QByteArray expected(BlockSamples * RtlBytesPerSample, '\0');
    convertSamples(reinterpret_cast<const uchar *>(samples.constData()), BlockSamples,
        reinterpret_cast<uchar *>(expected.data()));
    QCOMPARE(raised.data(), expected);
}

void tst_OutputStage::sinksAtOneRateShareTheirBytes()
{
    RtlOutputStage stage;
    stage.setMode(RtlOutputMode::Resampled);
    Sink a;
    Sink b;
    Sink c;
    stage.setInputRate(AnalyzerRate);
    for (Sink *sink : { &a, &b, &c })
        stage.addSink(sink);
    QVERIFY(stage.requestRate(&a, 1024000));
    QVERIFY(stage.requestRate(&b, 1024000));
    QVERIFY(stage.requestRate(&c, 250000));
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(a.data(), b.data());
    QCOMPARE(a.data().size(), outputBytes(BlockSamples, 1024000));
    QCOMPARE(c.data().size(), outputBytes(BlockSamples, 250000));
    // A sink that leaves does not disturb the one sharing its format.
    stage.removeSink(&a);
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(b.data().size(), 2 * outputBytes(BlockSamples, 1024000));
}

void tst_OutputStage::slowSinkLosesWholeBlocksAlone()
{
    RtlOutputStage stage;
    Sink slow;
    Sink fast;
    stage.addSink(&slow);
    stage.addSink(&fast);
    stage.setInputRate(AnalyzerRate);
    // Two seconds of output is the most a client may have unsent.
    const qint64 limit = qint64(AnalyzerRate) * RtlBytesPerSample * RtlOutputStage::BacklogSeconds;
    slow.backlog = limit;
    writeBlock(stage, randomSamples(BlockSamples));
    slow.backlog = limit + 1;
    writeBlock(stage, randomSamples(BlockSamples));
    writeBlock(stage, randomSamples(BlockSamples));
    QCOMPARE(slow.data().size(), BlockSamples * RtlBytesPerSample);
    QCOMPARE(fast.data().size(), 3 * BlockSamples * RtlBytesPerSample);
    QCOMPARE(stage.droppedBlocks(&slow), 2);
    QCOMPARE(stage.droppedBlocks(&fast), 0);
    QCOMPARE(stage.totalDroppedBlocks(), 2);
}

void tst_OutputStage::backlogBoundHoldsAtAnyRate()
{
    // Two seconds at an announced 100 MS/s would be 2.4 GB: the byte bound
    // holds instead.
    RtlOutputStage stage;
    Sink sink;
    stage.addSink(&sink);
    stage.setInputRate(100000000);
    sink.backlog = RtlOutputStage::MaxBacklogBytes + 1;
    writeBlock(stage, randomSamples(MaxBlockSamples));
    QCOMPARE(sink.data().size(), 0);
    QCOMPARE(stage.droppedBlocks(&sink), 1);
    // A rate too fast to resample at all is refused by the resampled mode.
    stage.setMode(RtlOutputMode::Resampled);
    QVERIFY(!stage.setInputRate(MaxResampledRate + 1));
    QVERIFY(stage.setInputRate(AnalyzerRate));
}

void tst_OutputStage::inputRateChangeRestartsCleanly()
{
    RtlOutputStage stage;
    stage.setMode(RtlOutputMode::Resampled);
    Sink sink;
    stage.addSink(&sink);
    stage.setInputRate(AnalyzerRate);
    QVERIFY(stage.requestRate(&sink, 2048000));
    const QByteArray loud = constantSamples(BlockSamples, 16000, -16000);
    writeBlock(stage, loud);
    // The analyzer halves its rate: the client keeps its rate, and the new
    // ratio starts from silence, rising to the level with no more than the
    // filter's own ringing (about 9 % of the step) on either side.
    stage.setInputRate(AnalyzerRate / 2);
    QCOMPARE(stage.outputRate(&sink), 2048000);
    sink.buffer().clear();
    sink.seek(0);
    writeBlock(stage, constantSamples(BlockSamples / 2, 16000, -16000));
    const QByteArray output = sink.data();
    QCOMPARE(output.size(), outputBytes(BlockSamples / 2, 2048000, AnalyzerRate / 2));
    const int level = int(std::lround(16000 / 256.0 + 128));
    constexpr int Ringing = 8;
    for (int at = 0; at < output.size(); at += 2) {
        QVERIFY2(uchar(output[at]) >= 128 - Ringing && uchar(output[at]) <= level + Ringing,
            qPrintable(QString::number(uchar(output[at]))));
    }
    QCOMPARE(int(uchar(output[output.size() - 2])), level);
}

QTEST_GUILESS_MAIN(tst_OutputStage)
#include "tst_outputstage.moc"
