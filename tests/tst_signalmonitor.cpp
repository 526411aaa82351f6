// The stream's levels and spectrum: levels of known signals, the window of
// the last second, the strongest bin at a tone's frequency, and the centre
// frequency taken from the analyzer's acknowledgement.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "metatypes.h"
#include "signalmonitor.h"
#include "tonelevels.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

constexpr int Rate = 400000;
// One block of the reader at Rate.
constexpr int BlockSamples = Rate / 20;
constexpr double LevelToleranceDb = 0.2;

QByteArray constantSamples(qint16 i, qint16 q, int count, bool alternate = false)
{
    QByteArray bytes(count * StreamSampleSize, '\0');
    uchar *out = reinterpret_cast<uchar *>(bytes.data());
    for (int n = 0; n < count; ++n) {
        const int sign = alternate && (n % 2) ? -1 : 1;
        qToLittleEndian<qint16>(qint16(sign * i), out + StreamSampleSize * n);
        qToLittleEndian<qint16>(qint16(sign * q), out + StreamSampleSize * n + 2);
    }
    return bytes;
}

QByteArray tone(double offsetHz, double amplitude, int count, qint64 first = 0)
{
    return Spectrum::analyzerTones({ offsetHz }, amplitude, Rate, first, count);
}

double amplitudeOfDb(double db) { return std::pow(10.0, db / 20.0); }

void feed(SignalMonitor &monitor, const QByteArray &samples)
{
    monitor.addBlock(
        reinterpret_cast<const uchar *>(samples.constData()), samples.size() / StreamSampleSize);
}

// The frequency of the monitor's strongest bin.
double strongestFrequency(const SignalMonitor &monitor)
{
    std::vector<float> db(std::size_t(SignalMonitor::SpectrumSize));
    monitor.spectrumDb(db.data());
    const auto bin = int(std::max_element(db.begin(), db.end()) - db.begin());
    return double(monitor.centerFrequency()) - monitor.sampleRate() / 2.0
        + double(bin) * monitor.sampleRate() / SignalMonitor::SpectrumSize;
}

} // namespace

Q_DECLARE_METATYPE(SignalLevels::Verdict)

class tst_SignalMonitor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void levels_data();
    void levels();
    void sumsOfAnyLength();
    void decibelText_data();
    void decibelText();
    void levelsCoverTheLastSecond();
    void strongestBinAtTone_data();
    void strongestBinAtTone();
    void spectrumNeedsNewSamples();
    void connectorFollowsTheAnalyzer();
};

void tst_SignalMonitor::levels_data()
{
    QTest::addColumn<QByteArray>("samples");
    // NaN: no level in decibels.
    QTest::addColumn<double>("peak");
    QTest::addColumn<double>("rms");
    // Negative: only "more than 0.1 %" is checked.
    QTest::addColumn<double>("clipped");
    QTest::addColumn<SignalLevels::Verdict>("verdict");

    using V = SignalLevels::Verdict;
    const double none = std::nan("");
    // Components swinging to +-32767: 0.0 dBFS on both; they spend a share
    // of each turn on the output's ends.
    QTest::newRow("full-scale tone") << tone(12345, 1.0, Rate) << 0.0 << 0.0 << -1.0 << V::Clipping;
    QTest::newRow("-20 dBFS tone")
        << tone(-3000, amplitudeOfDb(-20), Rate) << -20.0 << -20.0 << 0.0 << V::Good;
    QTest::newRow("-29 dBFS tone")
        << tone(700, amplitudeOfDb(-29), Rate) << -29.0 << -29.0 << 0.0 << V::Good;
    QTest::newRow("-31 dBFS tone")
        << tone(700, amplitudeOfDb(-31), Rate) << -31.0 << -31.0 << 0.0 << V::Weak;
    // I and Q both at an end: RMS is 3 dB above a single component's peak.
    QTest::newRow("full-scale square")
        << constantSamples(32767, 32767, Rate, true) << 0.0 << 3.0103 << 100.0 << V::Clipping;
    QTest::newRow("most negative value")
        << constantSamples(-32768, 0, Rate) << 0.0 << 0.0 << 100.0 << V::Clipping;
    // High bytes 126 and -127: the output's 254 and 1, not its ends.
    QTest::newRow("just below the ends")
        << constantSamples(32511, -32512, Rate) << -0.1 << 2.9 << 0.0 << V::Good;
    QTest::newRow("silence") << constantSamples(0, 0, Rate) << none << none << 0.0 << V::NoSignal;
    QTest::newRow("no samples") << QByteArray() << none << none << 0.0 << V::NoSignal;
}

void tst_SignalMonitor::levels()
{
    QFETCH(QByteArray, samples);
    QFETCH(double, peak);
    QFETCH(double, rms);
    QFETCH(double, clipped);
    QFETCH(SignalLevels::Verdict, verdict);

    SignalMonitor monitor;
    monitor.setSampleRate(Rate);
    for (int at = 0; at < samples.size(); at += BlockSamples * StreamSampleSize)
        feed(monitor, samples.mid(at, BlockSamples * StreamSampleSize));
    const SignalLevels levels = monitor.levels();

    QCOMPARE(levels.sampleCount, qint64(samples.size() / StreamSampleSize));
    QCOMPARE(bool(levels.peakDbfs), !std::isnan(peak));
    QCOMPARE(bool(levels.rmsDbfs), !std::isnan(rms));
    if (levels.peakDbfs) {
        QVERIFY2(std::abs(*levels.peakDbfs - peak) <= LevelToleranceDb,
            qPrintable(QString::number(*levels.peakDbfs)));
        QVERIFY2(std::abs(*levels.rmsDbfs - rms) <= LevelToleranceDb,
            qPrintable(QString::number(*levels.rmsDbfs)));
    }
    if (clipped < 0)
        QVERIFY(levels.clippedPercent > SignalMonitor::ClippingPercent);
    else
        QCOMPARE(levels.clippedPercent, clipped);
    QCOMPARE(levels.verdict, verdict);
    QVERIFY(std::isfinite(levels.clippedPercent));
}

// The sums match a plain sample-by-sample count for every length (whole
// vector steps and the samples left over), with full-scale values, clipped
// ones in I only or Q only, and the values just inside the unclipped range.
void tst_SignalMonitor::sumsOfAnyLength()
{
    const qint16 special[] = { -32768, 32767, -32512, 32511, -32513, 32512, 0, -1, 1 };
    std::vector<qint16> components;
    unsigned state = 1;
    for (int k = 0; k < 2 * 1031; ++k) {
        state = state * 1664525u + 1013904223u;
        components.push_back(
            k % 7 == 0 ? special[(state >> 8) % std::size(special)] : qint16(state >> 16));
    }
    QByteArray bytes(int(components.size()) * 2, '\0');
    for (std::size_t k = 0; k < components.size(); ++k)
        qToLittleEndian(components[k], bytes.data() + 2 * k);
    for (int count : { 0, 1, 3, 4, 5, 8, 11, 1031 }) {
        int peak = 0;
        double power = 0;
        qint64 clipped = 0;
        for (int n = 0; n < count; ++n) {
            const int i = components[std::size_t(2 * n)];
            const int q = components[std::size_t(2 * n + 1)];
            peak = std::max({ peak, std::abs(i), std::abs(q) });
            power += double(i) * i + double(q) * q;
            clipped += (i > 32511 || i < -32512 || q > 32511 || q < -32512) ? 1 : 0;
        }
        const LevelSums sums =
            SignalMonitor::measure(reinterpret_cast<const uchar *>(bytes.constData()), count);
        QCOMPARE(sums.sampleCount, qint64(count));
        QCOMPARE(sums.peak, peak);
        QCOMPARE(sums.power, power);
        QCOMPARE(sums.clipped, clipped);
    }
}

void tst_SignalMonitor::decibelText_data()
{
    QTest::addColumn<double>("dbfs");
    QTest::addColumn<QString>("text");
    // 32767 / 32768 is -0.0003 dB: it must read as a plain zero.
    QTest::newRow("just below zero") << -0.000265 << QStringLiteral("0.0");
    QTest::newRow("rounds to zero") << -0.049 << QStringLiteral("0.0");
    QTest::newRow("rounds away") << -0.05 << QStringLiteral("-0.1");
    QTest::newRow("above zero") << 3.0103 << QStringLiteral("3.0");
    QTest::newRow("weak") << -42.26 << QStringLiteral("-42.3");
    QTest::newRow("none") << std::nan("") << QStringLiteral("-");
}

void tst_SignalMonitor::decibelText()
{
    QFETCH(double, dbfs);
    QFETCH(QString, text);
    const std::optional<double> level =
        std::isnan(dbfs) ? std::nullopt : std::optional<double>(dbfs);
    QCOMPARE(SignalMonitor::decibelText(level), text);
}

void tst_SignalMonitor::levelsCoverTheLastSecond()
{
    SignalMonitor monitor;
    monitor.setSampleRate(Rate);
    const QByteArray loud = constantSamples(32767, 32767, BlockSamples);
    const QByteArray quiet = tone(1000, amplitudeOfDb(-20), BlockSamples);
    for (int block = 0; block < 20; ++block)
        feed(monitor, loud);
    // Half a second later, half the samples of the last second clip.
    for (int block = 0; block < 10; ++block)
        feed(monitor, quiet);
    QCOMPARE(monitor.levels().sampleCount, qint64(Rate));
    QCOMPARE(monitor.levels().clippedPercent, 50.0);
    // A second later the loud part is forgotten.
    for (int block = 0; block < 10; ++block)
        feed(monitor, quiet);
    const SignalLevels levels = monitor.levels();
    QCOMPARE(levels.clippedPercent, 0.0);
    QVERIFY(std::abs(*levels.peakDbfs + 20.0) <= LevelToleranceDb);

    // A new rate starts the levels afresh.
    monitor.setSampleRate(Rate / 2);
    QCOMPARE(monitor.levels().sampleCount, qint64(0));
}

void tst_SignalMonitor::strongestBinAtTone_data()
{
    QTest::addColumn<double>("offsetHz");
    QTest::addColumn<int>("blockSamples");
    QTest::newRow("above the centre") << 50000.0 << BlockSamples;
    QTest::newRow("below the centre") << -123456.0 << BlockSamples;
    QTest::newRow("near the lower edge") << -195000.0 << BlockSamples;
    // Blocks shorter than a transform: the ring joins them.
    QTest::newRow("short blocks") << 80000.0 << 1000;
}

void tst_SignalMonitor::strongestBinAtTone()
{
    QFETCH(double, offsetHz);
    QFETCH(int, blockSamples);
    SignalMonitor monitor;
    monitor.setSampleRate(Rate);
    monitor.setCenterFrequency(433920000);
    qint64 first = 0;
    for (; first < SignalMonitor::SpectrumSize; first += blockSamples)
        feed(monitor, tone(offsetHz, amplitudeOfDb(-10), blockSamples, first));
    QVERIFY(monitor.updateSpectrum());
    const double binWidth = double(Rate) / SignalMonitor::SpectrumSize;
    QVERIFY2(std::abs(strongestFrequency(monitor) - (433920000 + offsetHz)) <= binWidth,
        qPrintable(QString::number(strongestFrequency(monitor), 'f', 0)));
    // A tone on a bin reads its level there.
    std::vector<float> db(std::size_t(SignalMonitor::SpectrumSize));
    monitor.spectrumDb(db.data());
    QVERIFY(*std::max_element(db.begin(), db.end()) > -10.0f - 2.0f);
    QVERIFY(*std::max_element(db.begin(), db.end()) < -10.0f + LevelToleranceDb);
}

void tst_SignalMonitor::spectrumNeedsNewSamples()
{
    SignalMonitor monitor;
    monitor.setSampleRate(Rate);
    // Fewer samples than a transform takes: nothing to show yet.
    feed(monitor, tone(1000, 0.5, SignalMonitor::SpectrumSize - 1));
    QVERIFY(!monitor.updateSpectrum());
    feed(monitor, tone(1000, 0.5, 1));
    QVERIFY(monitor.updateSpectrum());
    // The same samples are not transformed twice.
    QVERIFY(!monitor.updateSpectrum());
    QCOMPARE(monitor.transformCount(), qint64(1));
    // A retune forgets the old band.
    monitor.setCenterFrequency(100000000);
    QVERIFY(!monitor.hasSpectrum());
    QVERIFY(!monitor.updateSpectrum());
}

// A carrier that stays at 100.05 MHz while the analyzer retunes: its bin
// moves, its labelled frequency does not, and the new centre counts only
// once the analyzer has acknowledged it.
void tst_SignalMonitor::connectorFollowsTheAnalyzer()
{
    FakeAnalyzer analyzer;
    VexaConnector connector;
    QVERIFY(analyzer.listen());
    QVERIFY(startStreaming(connector, analyzer));
    SignalMonitor *monitor = connector.signalMonitor();
    QTRY_COMPARE(monitor->centerFrequency(), VexaConnector::DefaultCenterFrequency);

    constexpr double Carrier = 100050000.0;
    // No client is connected: the monitor sees the stream all the same.
    auto sendCarrier = [&] {
        const double offset = Carrier - monitor->centerFrequency();
        analyzer.sendStream(
            FakeAnalyzer::packet(BlockSamples, Rate, tone(offset, 0.1, BlockSamples)));
    };
    sendCarrier();
    QTRY_COMPARE(monitor->levels().sampleCount, qint64(BlockSamples));
    QVERIFY(monitor->updateSpectrum());
    QCOMPARE(monitor->sampleRate(), Rate);
    const double binWidth = double(Rate) / SignalMonitor::SpectrumSize;
    QVERIFY(std::abs(strongestFrequency(*monitor) - Carrier) <= binWidth);

    // Another tuning command's acknowledgement moves nothing.
    connector.setReferenceLevel(-20.0f);
    QVERIFY(analyzer.nextCommand().startsWith("IQSTREAM_RL "));
    analyzer.reply("0;\n");
    QTRY_COMPARE(probe(connector).sequenceState(), VexaConnector::SeqReady);
    QCOMPARE(monitor->centerFrequency(), VexaConnector::DefaultCenterFrequency);
    QVERIFY(monitor->hasSpectrum());

    connector.setFCenter(100100000);
    QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_FCENT 100100000;\n"));
    QCOMPARE(monitor->centerFrequency(), VexaConnector::DefaultCenterFrequency);
    analyzer.reply("0;\n");
    QTRY_COMPARE(monitor->centerFrequency(), quint32(100100000));
    QVERIFY(!monitor->hasSpectrum());

    sendCarrier();
    QTRY_COMPARE(monitor->levels().sampleCount, qint64(2 * BlockSamples));
    QVERIFY(monitor->updateSpectrum());
    QVERIFY(std::abs(strongestFrequency(*monitor) - Carrier) <= binWidth);
    QVERIFY(monitor->levels().peakDbfs.has_value());

    // Stopping forgets the stream.
    connector.stop();
    QVERIFY(!monitor->levels().peakDbfs.has_value());
    QVERIFY(!monitor->hasSpectrum());
}

QTEST_GUILESS_MAIN(tst_SignalMonitor)
#include "tst_signalmonitor.moc"
