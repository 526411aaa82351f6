// The digital gain: the automatic rule's next gain for what the output
// measured, its hold between bursts, the manual gain's bounds, and the
// quantisation that applies the gain and measures the output.

#include "digitalgain.h"
#include "iqsamples.h"

#include <QTest>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace {

// At 1000 samples a second one sample lasts a millisecond, so the rows' blocks of 0.001 s are a
// single sample. Anything shorter would be cut to zero samples.
constexpr int Rate = 1000;

// One block the output measured: its peak in dB of full scale, clipped
// components, and its length in seconds.
struct Block {
    // The level after the gain was applied, as the output sees it. Each block of a row therefore
    // states its own measured peak, whatever the gain did before it.
    float peakDb;
    int clipped;
    double seconds;
};
using Blocks = std::vector<Block>;

// Amplitude decibels: 20 dB is a factor of 10 and 60 dB a factor of 1000.
float fromDb(float db) { return std::pow(10.0f, db / 20.0f); }

} // namespace

Q_DECLARE_METATYPE(Blocks)

class TestDigitalGain : public QObject {
    Q_OBJECT

private slots:
    void automaticRule_data();
    void automaticRule();
    void burstsAreClippedOnce();
    void manualGain_data();
    void manualGain();
    void unityGainKeepsBytes();
    void quantiseMeasures_data();
    void quantiseMeasures();
};

// Drops take effect in full whatever the length of the block, while rises grow with its length.
// That is why the rows for drops get by with one sample and the rows for rises last half a second
// or more.
void TestDigitalGain::automaticRule_data()
{
    QTest::addColumn<float>("startDb");
    QTest::addColumn<Blocks>("blocks");
    QTest::addColumn<float>("expectedDb");

    constexpr float T = DigitalGain::TargetPeakDb;
    constexpr float Silence = -200.0f;
    QTest::newRow("peak at target holds") << 30.0f << Blocks { { T, 0, 1 } } << 30.0f;
    QTest::newRow("peak in holding band rises to the target")
        << 30.0f << Blocks { { T - 5, 0, 10 } } << 35.0f;
    QTest::newRow("peak above target drops by the excess")
        << 30.0f << Blocks { { T + 3, 0, 0.001 } } << 27.0f;
    // The measured peak lies 20 dB above full scale, so the gain drops by that excess plus the
    // distance from full scale to the target.
    QTest::newRow("clipped peak drops by the measured excess")
        << 40.0f << Blocks { { 20.0f, 500, 0.001 } } << 40.0f - (20.0f - T);
    // Here the peak only just reaches full scale, and the backoff sets the least drop that a
    // clipped block causes.
    QTest::newRow("clipped at full scale drops at least the backoff")
        << 40.0f << Blocks { { 0.0f, 1, 0.001 } } << 40.0f - DigitalGain::ClipBackoffDb;
    // By its peak alone this block would call for a rise. The clipped components take precedence.
    QTest::newRow("clipped but peak unknown drops the backoff")
        << 40.0f << Blocks { { T - 20, 3, 0.001 } } << 40.0f - DigitalGain::ClipBackoffDb;
    QTest::newRow("drop stops at the bottom") << 10.0f << Blocks { { 30.0f, 9, 0.001 } } << 0.0f;
    // Half a second gives half of the rate per second. A peak 30 dB below the target uses the fast
    // rate, and one 8 dB below it the slow rate.
    QTest::newRow("far below rises fast")
        << 10.0f << Blocks { { T - 30, 0, 0.5 } } << 10.0f + DigitalGain::FastRiseDbPerSecond / 2;
    QTest::newRow("near the target rises slowly")
        << 10.0f << Blocks { { T - 8, 0, 0.5 } } << 10.0f + DigitalGain::RiseDbPerSecond / 2;
    QTest::newRow("rise stops at the top") << 58.0f << Blocks { { Silence, 0, 1 } } << 60.0f;
    // The block would allow a longer rise, but only 8 dB are missing: 20 + 8 = 28.
    QTest::newRow("rise stops where the peak meets the target")
        << 20.0f << Blocks { { T - 8, 0, 5 } } << 28.0f;
    QTest::newRow("a drop holds the gain through silence")
        << 40.0f << Blocks { { T + 10, 0, 0.001 }, { Silence, 0, 119 } } << 30.0f;
    QTest::newRow("a fitting signal holds the gain through silence")
        << 40.0f << Blocks { { T, 0, 0.05 }, { Silence, 0, 119 } } << 40.0f;
    // The silence comes in two blocks because the first one, exactly as long as the hold, must not
    // raise the gain at all. The second then rises for its full second.
    QTest::newRow("after the hold the gain rises")
        << 40.0f
        << Blocks { { T, 0, 0.05 }, { Silence, 0, DigitalGain::HoldSeconds }, { Silence, 0, 1 } }
        << 40.0f + DigitalGain::FastRiseDbPerSecond;
}

void TestDigitalGain::automaticRule()
{
    QFETCH(float, startDb);
    QFETCH(Blocks, blocks);
    QFETCH(float, expectedDb);

    DigitalGain gain(Rate);
    // Switching to automatic keeps the gain that was set, which lets each row choose its own
    // starting point.
    gain.setManualGain(startDb);
    gain.setAutomatic();
    for (const Block &block : blocks)
        gain.observe(fromDb(block.peakDb), block.clipped, std::int64_t(block.seconds * Rate));
    QVERIFY(gain.isAutomatic());
    QVERIFY2(std::abs(gain.gainDb() - expectedDb) < 0.01f,
        qPrintable(QString::number(double(gain.gainDb()))));
    // The tolerance is relative, as the factor runs from 1 at 0 dB to 1000 at 60 dB.
    QVERIFY(std::abs(gain.factor() - fromDb(expectedDb)) < 1e-3f * fromDb(expectedDb));
}

// A sensor sending 50 ms every minute, 40 dB above a noise floor at
// -60 dB of full scale: only the first burst's first block clips.
void TestDigitalGain::burstsAreClippedOnce()
{
    constexpr float NoiseDb = -60.0f;
    constexpr float BurstDb = NoiseDb + 40.0f;
    // Ten samples, or 10 ms, make 100 blocks a second, and a burst of 50 ms fills the first five
    // of them.
    constexpr int BlockSamples = Rate / 100;
    DigitalGain gain(Rate);
    gain.setAutomatic();
    int clippedBlocks = 0;
    for (int second = 0; second < 600; ++second) {
        // The first minute is noise alone, which gives the gain time to rise above the 20 dB at
        // which a burst clips. Bursts follow at seconds 60 to 540, nine in all.
        const bool burstSecond = second >= 60 && second % 60 == 0;
        for (int block = 0; block < Rate / BlockSamples; ++block) {
            const bool burst = burstSecond && block < 5;
            // The input level is fixed, but the peak depends on the gain left by the block before.
            // This closes the loop between the rule and the output.
            const float peak = fromDb(burst ? BurstDb : NoiseDb) * gain.factor();
            const bool clips = peak > 1.0f;
            clippedBlocks += clips ? 1 : 0;
            gain.observe(peak, clips ? 1 : 0, BlockSamples);
        }
    }
    QCOMPARE(clippedBlocks, 1);
    // Bursts peak at -20 dB, so the final gain is the target plus 20 dB. The noise between bursts
    // must not have moved it.
    QVERIFY(std::abs(gain.gainDb() - (DigitalGain::TargetPeakDb - BurstDb)) < 0.01f);
}

void TestDigitalGain::manualGain_data()
{
    QTest::addColumn<float>("requested");
    QTest::addColumn<float>("expected");
    QTest::newRow("in range") << 20.7f << 20.7f;
    QTest::newRow("below") << -3.0f << 0.0f;
    QTest::newRow("above") << 75.0f << 60.0f;
    // A NaN compares false with both bounds, so a clamp made of plain comparisons could let it
    // through. It has to end up as 0 dB.
    QTest::newRow("NaN") << std::nanf("") << 0.0f;
}

void TestDigitalGain::manualGain()
{
    QFETCH(float, requested);
    QFETCH(float, expected);
    DigitalGain gain(Rate);
    gain.setAutomatic();
    gain.setManualGain(requested);
    QVERIFY(!gain.isAutomatic());
    QCOMPARE(gain.gainDb(), expected);
    // The automatic rule leaves a manual gain alone, even when it clips.
    gain.observe(4.0f, 100, Rate);
    QCOMPARE(gain.gainDb(), expected);
}

// Every 16-bit value quantises to the same byte with a gain of 1.0 as
// without a gain.
void TestDigitalGain::unityGainKeepsBytes()
{
    // 32768 complex samples have 65536 components, one for each 16-bit value.
    constexpr int Count = 1 << 15;
    std::vector<unsigned char> words(std::size_t(Count) * StreamSampleSize);
    for (int n = 0; n < 2 * Count; ++n) {
        // Each value is stored with its low byte first: for n = 258 the bytes are 2 and 1.
        words[std::size_t(2 * n)] = uchar(n & 0xFF);
        words[std::size_t(2 * n + 1)] = uchar((n >> 8) & 0xFF);
    }
    std::vector<std::complex<float>> samples(Count);
    decodeAnalyzerSamples(words.data(), Count, samples.data());
    std::vector<unsigned char> plain(std::size_t(Count) * RtlSampleBytes);
    std::vector<unsigned char> gained(plain.size());
    quantiseToRtl(samples.data(), Count, plain.data());
    const OutputLevel level = quantiseToRtl(samples.data(), Count, gained.data(), 1.0f);
    QVERIFY(plain == gained);
    // A component exactly at full scale sets the peak to 1.0 without counting as clipped.
    QCOMPARE(level.peak, 1.0f);
    QCOMPARE(level.clipped, std::int64_t(0));
}

// The bytes follow from value times gain times 128, plus 128, rounded and held within 0 to 255.
// The first row gives 0.1 * 128 + 128 = 140.8, which rounds to 141.
void TestDigitalGain::quantiseMeasures_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<float>("gain");
    QTest::addColumn<int>("byte");
    QTest::addColumn<float>("peak");
    QTest::addColumn<int>("clippedPerSample");

    QTest::newRow("weak raised 40 dB") << 0.001f << 100.0f << 141 << 0.1f << 0;
    QTest::newRow("gain 2") << 0.25f << 2.0f << 192 << 0.5f << 0;
    QTest::newRow("rounds to the top, unclipped")
        << 127.4f / 256 << 2.0f << 255 << 127.4f / 128 << 0;
    // The result 255.9 rounds to 256 and is held at 255. It still does not count as clipped,
    // because the amplitude itself stays below 1.0.
    QTest::newRow("rounds past the top, unclipped")
        << 127.9f / 256 << 2.0f << 255 << 127.9f / 128 << 0;
    // Both components of a sample carry the same value, so a clipped sample counts twice.
    QTest::newRow("just past full scale") << 128.1f / 256 << 2.0f << 255 << 128.1f / 128 << 2;
    QTest::newRow("bottom, unclipped") << -0.5f << 2.0f << 0 << 1.0f << 0;
    QTest::newRow("clipped, peak before clamping") << 0.5f << 8.0f << 255 << 4.0f << 2;
    // A NaN gives byte 0 and adds neither to the peak nor to the clipped count.
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 2.0f << 0 << 0.0f << 0;
}

// The gain applies before the rounding and the clamp; the peak is measured
// before the clamp, so it says by how much the output overshot.
void TestDigitalGain::quantiseMeasures()
{
    QFETCH(float, value);
    QFETCH(float, gain);
    QFETCH(int, byte);
    QFETCH(float, peak);
    QFETCH(int, clippedPerSample);

    // The count is odd, so a loop that works in groups of samples has a remainder to handle, and
    // the check of each byte covers it.
    constexpr int Count = 37;
    const std::vector<std::complex<float>> samples(Count, { value, value });
    std::vector<unsigned char> bytes(std::size_t(Count) * RtlSampleBytes);
    const OutputLevel level = quantiseToRtl(samples.data(), Count, bytes.data(), gain);
    for (unsigned char b : bytes)
        QCOMPARE(int(b), byte);
    QVERIFY2(std::abs(level.peak - peak) < 1e-4f, qPrintable(QString::number(double(level.peak))));
    QCOMPARE(level.clipped, std::int64_t(clippedPerSample) * Count);
}

QTEST_APPLESS_MAIN(TestDigitalGain)
#include "tst_digitalgain.moc"
