// Every vector kernel this processor runs gives what the plain loop gives:
// the conversion byte for byte, the resampler within float rounding.

#include "iqresampler.h"
#include "iqsamples.h"
#include "quantisekernel.h"
#include "simdpath.h"

#include <QRandomGenerator>
#include <QTest>

#include <complex>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

class TestSimdPaths : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { forceSimdPath(bestSimdPath()); }
    void conversionMatchesScalar_data();
    void conversionMatchesScalar();
    void resamplerMatchesScalar_data();
    void resamplerMatchesScalar();
    void quantiserMatchesScalar_data();
    void quantiserMatchesScalar();

private:
    static void addPathRows();
};

namespace {

std::vector<unsigned char> randomSamples(int count)
{
    std::vector<unsigned char> bytes(std::size_t(count) * StreamSampleSize);
    QRandomGenerator generator(12345);
    for (unsigned char &byte : bytes)
        byte = static_cast<unsigned char>(generator.bounded(256));
    // The extremes, where a signed/unsigned mix-up would show.
    const unsigned char edges[] = { 0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0xff, 0xff };
    for (std::size_t i = 0; i < sizeof edges && i < bytes.size(); ++i)
        bytes[i] = edges[i];
    return bytes;
}

} // namespace

void TestSimdPaths::addPathRows()
{
    QTest::addColumn<int>("path");
    QTest::newRow("scalar") << int(SimdPath::Scalar);
    if (bestSimdPath() >= SimdPath::Sse2)
        QTest::newRow("sse2") << int(SimdPath::Sse2);
    if (bestSimdPath() >= SimdPath::Avx2)
        QTest::newRow("avx2") << int(SimdPath::Avx2);
}

void TestSimdPaths::conversionMatchesScalar_data() { addPathRows(); }

void TestSimdPaths::conversionMatchesScalar()
{
    QFETCH(int, path);
    // Counts around the kernels' groups of four and eight samples.
    for (int count : { 0, 1, 3, 4, 7, 8, 9, 15, 17, 1000, 1003 }) {
        const std::vector<unsigned char> input = randomSamples(count);
        std::vector<unsigned char> expected(std::size_t(count) * RtlBytesPerSample + 1, 0x42);
        std::vector<unsigned char> actual(expected.size(), 0x42);
        QCOMPARE(forceSimdPath(SimdPath::Scalar), SimdPath::Scalar);
        convertSamples(input.data(), count, expected.data());
        QCOMPARE(int(forceSimdPath(SimdPath(path))), path);
        convertSamples(input.data(), count, actual.data());
        QVERIFY2(actual == expected, qPrintable(QStringLiteral("%1 samples").arg(count)));
        // Nothing written past the output.
        QCOMPARE(actual.back(), (unsigned char)0x42);
    }
}

void TestSimdPaths::resamplerMatchesScalar_data() { addPathRows(); }

void TestSimdPaths::resamplerMatchesScalar()
{
    QFETCH(int, path);
    constexpr int Count = 4000;
    const std::vector<unsigned char> bytes = randomSamples(Count);
    std::vector<std::complex<float>> input(Count);
    decodeAnalyzerSamples(bytes.data(), Count, input.data());

    // Interpolating, decimating, and arbitrary (two branches an output).
    for (const auto &[inputRate, outputRate] :
        { std::pair(400000, 2400000), std::pair(400000, 250000), std::pair(400000, 2400001) }) {
        const auto run = [&, inputRate = inputRate, outputRate = outputRate](SimdPath chosen) {
            forceSimdPath(chosen);
            IqResampler resampler;
            resampler.configure(inputRate, outputRate);
            std::vector<std::complex<float>> output(std::size_t(resampler.maxOutputFor(Count)));
            output.resize(std::size_t(resampler.process(input.data(), Count, output.data())));
            return output;
        };
        const std::vector<std::complex<float>> expected = run(SimdPath::Scalar);
        const std::vector<std::complex<float>> actual = run(SimdPath(path));
        QCOMPARE(actual.size(), expected.size());
        QVERIFY(!expected.empty());
        for (std::size_t i = 0; i < expected.size(); ++i)
            QVERIFY2(std::abs(actual[i] - expected[i]) < 1e-5f,
                qPrintable(QStringLiteral("%1 Hz, output %2").arg(outputRate).arg(i)));
    }
}

void TestSimdPaths::quantiserMatchesScalar_data() { addPathRows(); }

// Bytes, peak and clipped count alike, for the values where rounding,
// clamping and NaN handling could part ways, at gains below, at and above 1.
void TestSimdPaths::quantiserMatchesScalar()
{
    QFETCH(int, path);
    const float specials[] = { 0.0f, -0.0f, 0.5f / 128, -0.5f / 128, 1.5f / 128, 127.5f / 128,
        -1.0f, 1.0f, 1.0001f, -1.2f, 1e30f, std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() };
    QRandomGenerator generator(777);
    std::vector<float> values(std::begin(specials), std::end(specials));
    while (values.size() < 2 * 1003)
        values.push_back(float(generator.bounded(3.0) - 1.5));
    const auto *samples = reinterpret_cast<const std::complex<float> *>(values.data());
    for (const float gain : { 1.0f, 0.25f, 3.7f }) {
        // Counts around the kernels' groups of two and four samples.
        for (const int count : { 0, 1, 2, 3, 5, 7, 1003 }) {
            std::vector<unsigned char> expected(std::size_t(2 * count) + 1, 0x42);
            std::vector<unsigned char> actual(expected.size(), 0x42);
            float expectedPeak = 0;
            float actualPeak = 0;
            std::int64_t expectedClipped = 0;
            std::int64_t actualClipped = 0;
            quantiseKernel(SimdPath::Scalar)(
                samples, count, expected.data(), gain, &expectedPeak, &expectedClipped);
            quantiseKernel(SimdPath(path))(
                samples, count, actual.data(), gain, &actualPeak, &actualClipped);
            const QString where = QStringLiteral("gain %1, %2 samples").arg(gain).arg(count);
            QVERIFY2(actual == expected, qPrintable(where));
            QVERIFY2(actualPeak == expectedPeak, qPrintable(where));
            QVERIFY2(actualClipped == expectedClipped, qPrintable(where));
        }
    }
}

QTEST_GUILESS_MAIN(TestSimdPaths)
#include "tst_simdpaths.moc"
