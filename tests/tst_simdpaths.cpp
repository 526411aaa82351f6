// Every vector kernel this processor runs gives what the plain loop gives:
// the conversion byte for byte, the resampler within float rounding. The
// plain loops themselves are held to what the conversions are defined to
// give, written out here, and the filter kernels to a dot product.

#include "iqresampler.h"
#include "iqsamples.h"
#include "polyphasekernel.h"
#include "quantisekernel.h"
#include "simdpath.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

class TestSimdPaths : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { forceSimdPath(bestSimdPath()); }
    void consecutiveKernelMatchesDotProduct();
    void skewedKernelMatchesDotProduct_data() { addPathRows(); }
    void skewedKernelMatchesDotProduct();
    void slidingKernelMatchesDotProduct();
    void conversionMatchesScalar_data();
    void conversionMatchesScalar();
    void resamplerMatchesScalar_data();
    void resamplerMatchesScalar();
    void quantiserMatchesScalar_data();
    void quantiserMatchesScalar();
    void filterKernelsMatchDotProduct_data();
    void filterKernelsMatchDotProduct();
    void foldedRatioKernelMatchesDotProduct_data() { addPathRows(); }
    void foldedRatioKernelMatchesDotProduct();
    // The quantising kernel has no AVX-512 form: that path filters to
    // floats and quantises them, which the rows above hold to the scalar.
    void foldedRatioToRtlMatchesQuantisedFloats_data() { addPathRows(true, SimdPath::Avx2); }
    void foldedRatioToRtlMatchesQuantisedFloats();
    void shortBankKernelMatchesDotProduct_data() { addPathRows(); }
    void shortBankKernelMatchesDotProduct();

private:
    static void addPathRows(bool withScalar = true, SimdPath highest = SimdPath::Avx512);
};

namespace {

// size values drawn evenly from -range to range.
std::vector<float> randomFloats(QRandomGenerator &generator, int size, double range = 1.0)
{
    std::vector<float> values(std::size_t(size), 0.0f);
    for (float &value : values)
        value = float((generator.bounded(2.0) - 1.0) * range);
    return values;
}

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

// The zero-insertion output as defined: per analyzer sample the high bytes
// of I and Q (little-endian words) as unsigned bytes centred on 128, then
// five pairs of 128.
std::vector<unsigned char> definedConversion(const std::vector<unsigned char> &input, int count)
{
    std::vector<unsigned char> output;
    for (int k = 0; k < count; ++k) {
        const auto i = qint16(input[4 * k] | input[4 * k + 1] << 8);
        const auto q = qint16(input[4 * k + 2] | input[4 * k + 3] << 8);
        output.push_back((unsigned char)((i >> 8) + 128));
        output.push_back((unsigned char)((q >> 8) + 128));
        output.insert(output.end(), 2 * (ZeroInsertionFactor - 1), 0x80);
    }
    output.push_back(0x42);
    return output;
}

// The quantiser as defined: each component times the gain, as a 16-bit
// value v, gives v / 256 + 128 rounded half away from zero and clamped to
// 0..255, NaN giving 0; the peak is the largest magnitude after the gain
// (NaN left out) and a component beyond full scale counts as clipped.
struct DefinedQuantisation {
    std::vector<unsigned char> bytes;
    float peak = 0;
    std::int64_t clipped = 0;
};
DefinedQuantisation definedQuantisation(const float *components, int count, float gain)
{
    DefinedQuantisation result;
    for (int k = 0; k < 2 * count; ++k) {
        const float scaled = components[k] * gain;
        if (std::isnan(scaled)) {
            result.bytes.push_back(0);
            continue;
        }
        result.peak = std::max(result.peak, std::abs(scaled));
        result.clipped += std::abs(scaled) > 1.0f;
        const float rounded = std::round(scaled * 32768.0f / 256.0f);
        result.bytes.push_back((unsigned char)(std::clamp(rounded, -128.0f, 127.0f) + 128.0f));
    }
    result.bytes.push_back(0x42);
    return result;
}

// A bank of branches whose branch branches - 1 - p is branch p reversed
// (random taps otherwise; an odd count leaves a middle branch paired with
// itself), and its folded form as the folded kernels take it.
struct MirroredBank {
    std::vector<float> bank;
    std::vector<float> folded;
};
MirroredBank mirroredBank(std::vector<float> bank, int branches, int half)
{
    const int length = 2 * half;
    const int pairs = (branches + 1) / 2;
    for (int p = 0; p < pairs; ++p) {
        for (int k = 0; k < length; ++k)
            bank[std::size_t((branches - 1 - p) * length + length - 1 - k)] =
                bank[std::size_t(p * length + k)];
    }
    std::vector<float> folded(std::size_t(2 * pairs * half));
    for (int g = 0; g < pairs; ++g) {
        for (int k = 0; k < half; ++k) {
            const float older = bank[std::size_t(g * length + k)];
            const float newer = bank[std::size_t(g * length + length - 1 - k)];
            folded[std::size_t(2 * (k * pairs + g))] = (older + newer) / 2;
            folded[std::size_t(2 * (k * pairs + g) + 1)] = (older - newer) / 2;
        }
    }
    return { std::move(bank), std::move(folded) };
}

} // namespace

void TestSimdPaths::addPathRows(bool withScalar, SimdPath highest)
{
    QTest::addColumn<int>("path");
    const SimdPath top = std::min(highest, bestSimdPath());
    if (withScalar)
        QTest::newRow("scalar") << int(SimdPath::Scalar);
    if (top >= SimdPath::Sse2)
        QTest::newRow("sse2") << int(SimdPath::Sse2);
    if (top >= SimdPath::Avx2)
        QTest::newRow("avx2") << int(SimdPath::Avx2);
    if (top >= SimdPath::Avx512)
        QTest::newRow("avx512") << int(SimdPath::Avx512);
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
        // The plain loop as defined, each vector path as the plain loop.
        if (SimdPath(path) == SimdPath::Scalar) {
            expected = definedConversion(input, count);
        } else {
            QCOMPARE(forceSimdPath(SimdPath::Scalar), SimdPath::Scalar);
            convertSamples(input.data(), count, expected.data());
        }
        QCOMPARE(int(forceSimdPath(SimdPath(path))), path);
        convertSamples(input.data(), count, actual.data());
        QVERIFY2(actual == expected, qPrintable(QStringLiteral("%1 samples").arg(count)));
        // Nothing written past the output.
        QCOMPARE(actual.back(), (unsigned char)0x42);
    }
}

// The plain loops are held to a dot product in filterKernelsMatchDotProduct.
void TestSimdPaths::resamplerMatchesScalar_data() { addPathRows(false); }

void TestSimdPaths::resamplerMatchesScalar()
{
    QFETCH(int, path);
    constexpr int Count = 4000;
    const std::vector<unsigned char> bytes = randomSamples(Count);
    std::vector<std::complex<float>> input(Count);
    decodeAnalyzerSamples(bytes.data(), Count, input.data());

    // Interpolating, decimating (by groups whose windows lie one apart or
    // several, and some a step past a whole block), and arbitrary (two
    // branches an output).
    for (const auto &[inputRate, outputRate] :
        { std::pair(400000, 2400000), std::pair(400000, 250000), std::pair(2500000, 2400000),
            std::pair(10000000, 2400000), std::pair(400000, 2400001) }) {
        // In calls of these sizes in turn: the vector path in uneven
        // calls, so that groups of outputs straddle many calls' ends.
        const auto run = [&, inputRate = inputRate, outputRate = outputRate](
                             SimdPath chosen, std::vector<int> calls) {
            forceSimdPath(chosen);
            IqResampler resampler;
            resampler.configure(inputRate, outputRate);
            std::vector<std::complex<float>> output;
            std::vector<std::complex<float>> part(std::size_t(resampler.maxOutputFor(Count)));
            for (int done = 0, call = 0; done < Count; ++call) {
                const int size = std::min(calls[std::size_t(call) % calls.size()], Count - done);
                const int written = resampler.process(input.data() + done, size, part.data());
                output.insert(output.end(), part.begin(), part.begin() + written);
                done += size;
            }
            return output;
        };
        const std::vector<std::complex<float>> expected = run(SimdPath::Scalar, { Count });
        const std::vector<std::complex<float>> actual = run(SimdPath(path), { 331, 89, 1024, 7 });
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
            if (SimdPath(path) == SimdPath::Scalar) {
                // The plain loop as defined.
                const DefinedQuantisation defined = definedQuantisation(values.data(), count, gain);
                expected = defined.bytes;
                expectedPeak = defined.peak;
                expectedClipped = defined.clipped;
            } else {
                quantiseKernel(SimdPath::Scalar)(
                    samples, count, expected.data(), gain, &expectedPeak, &expectedClipped);
            }
            quantiseKernel(SimdPath(path))(
                samples, count, actual.data(), gain, &actualPeak, &actualClipped);
            const QString where = QStringLiteral("gain %1, %2 samples").arg(gain).arg(count);
            QVERIFY2(actual == expected, qPrintable(where));
            QVERIFY2(actualPeak == expectedPeak, qPrintable(where));
            QVERIFY2(actualClipped == expectedClipped, qPrintable(where));
        }
    }
}

void TestSimdPaths::filterKernelsMatchDotProduct_data() { addPathRows(); }

// Both filter kernels against the products they are defined to form, summed
// in double, at branch lengths of one and several vectors and at counts
// around the kernels' groups of four outputs.
void TestSimdPaths::filterKernelsMatchDotProduct()
{
    QFETCH(int, path);
    constexpr int Branches = 5;
    constexpr int History = 300;
    QRandomGenerator generator(2024);
    for (const int length : { 8, 16, 40, 64 }) {
        const std::vector<float> bank = randomFloats(generator, Branches * length);
        const std::vector<float> differences = randomFloats(generator, Branches * length);
        const std::vector<float> inphase = randomFloats(generator, History + length);
        const std::vector<float> quadrature = randomFloats(generator, History + length);
        for (const int count : { 1, 3, 4, 7, 37 }) {
            std::vector<int> taps;
            std::vector<int> data;
            std::vector<float> weights;
            for (int n = 0; n < count; ++n) {
                taps.push_back(length * int(generator.bounded(Branches)));
                data.push_back(int(generator.bounded(History)));
                weights.push_back(float(generator.bounded(1.0)));
            }
            std::vector<std::complex<float>> filtered(static_cast<std::size_t>(count));
            std::vector<std::complex<float>> blended(static_cast<std::size_t>(count));
            polyphaseKernel(SimdPath(path))(bank.data(), length, inphase.data(), quadrature.data(),
                taps.data(), data.data(), count, filtered.data());
            interpolatingKernel(SimdPath(path))(bank.data(), differences.data(), length,
                inphase.data(), quadrature.data(), taps.data(), data.data(), weights.data(), count,
                blended.data());
            for (int n = 0; n < count; ++n) {
                std::complex<double> plain;
                std::complex<double> between;
                for (int j = 0; j < length; ++j) {
                    const double tap = bank[std::size_t(taps[n] + j)];
                    const double blend = tap
                        + double(weights[std::size_t(n)]) * differences[std::size_t(taps[n] + j)];
                    const std::complex<double> sample(
                        inphase[std::size_t(data[n] + j)], quadrature[std::size_t(data[n] + j)]);
                    plain += tap * sample;
                    between += blend * sample;
                }
                const QString where =
                    QStringLiteral("length %1, output %2 of %3").arg(length).arg(n).arg(count);
                const double tolerance = 1e-5 * length;
                QVERIFY2(
                    std::abs(std::complex<double>(filtered[std::size_t(n)]) - plain) < tolerance,
                    qPrintable(where));
                QVERIFY2(
                    std::abs(std::complex<double>(blended[std::size_t(n)]) - between) < tolerance,
                    qPrintable(where));
            }
        }
    }
}

// Every input's outputs, one a branch, of a bank whose branches pair up
// as each other's reverse, given to the kernel folded; odd branch counts
// leave a middle branch (any taps) paired with itself. Group sizes are
// filled and left short, vectors of inputs filled and left over; the
// samples end where the last window does, so a read past it shows under
// the address sanitizer.
void TestSimdPaths::foldedRatioKernelMatchesDotProduct()
{
    QFETCH(int, path);
    QRandomGenerator generator(2027);
    for (const int branches : { 1, 2, 5, 6, 7, 25 }) {
        for (const int half : { 4, 8, 20 }) {
            const int length = 2 * half;
            const auto [bank, folded] =
                mirroredBank(randomFloats(generator, branches * length), branches, half);
            for (const int count : { 1, 7, 8, 9, 16, 17, 37 }) {
                const std::vector<float> inphase = randomFloats(generator, count + length - 1);
                const std::vector<float> quadrature = randomFloats(generator, count + length - 1);
                std::vector<std::complex<float>> output(std::size_t(count * branches));
                foldedRatioKernel(SimdPath(path))(folded.data(), branches, half, inphase.data(),
                    quadrature.data(), count, output.data());
                for (int n = 0; n < count; ++n) {
                    for (int p = 0; p < branches; ++p) {
                        std::complex<double> expected;
                        for (int k = 0; k < length; ++k) {
                            expected += double(bank[std::size_t(p * length + k)])
                                * std::complex<double>(
                                    inphase[std::size_t(n + k)], quadrature[std::size_t(n + k)]);
                        }
                        const std::complex<double> actual(output[std::size_t(n * branches + p)]);
                        QVERIFY2(std::abs(actual - expected) < 1e-5 * length,
                            qPrintable(QStringLiteral("%1 branches, length %2, input %3 of %4, "
                                                      "branch %5")
                                           .arg(branches)
                                           .arg(length)
                                           .arg(n)
                                           .arg(count)
                                           .arg(p)));
                    }
                }
            }
        }
    }
}

// A group's outputs whose windows start at rising offsets, from all alike to
// a branch apart, laid out skewed as the resampler lays them out, against
// the products they are defined to form; the samples end where the last
// window does, so a read past it shows under the address sanitizer.
void TestSimdPaths::skewedKernelMatchesDotProduct()
{
    QFETCH(int, path);
    int narrowLanes = 0;
    int wideLanes = 0;
    const SkewedKernel narrow = skewedKernel(SimdPath(path), &narrowLanes);
    const SkewedKernel wide = wideSkewedKernel(SimdPath(path), &wideLanes);
    if (!narrow)
        QSKIP("this path has no skewed kernel");
    QRandomGenerator generator(2033);
    const auto randomFloat = [&generator] { return float(generator.bounded(2.0) - 1.0); };
    std::vector<std::pair<SkewedKernel, int>> kernels { { narrow, narrowLanes } };
    if (wide)
        kernels.emplace_back(wide, wideLanes);
    for (const auto &[kernel, lanes] : kernels)
        for (const int length : { 8, 32, 40 }) {
            // Each lane's offset from the first: per lane, 0, 1 or 5.
            for (const int step : { 0, 1, 5 }) {
                const int span = step * (lanes - 1);
                const int steps = length + span;
                // A cache line's start, as the kernel loads whole vectors there.
                std::vector<float> storage(std::size_t(steps * lanes) + 16, 0.0f);
                float *taps = storage.data()
                    + (16 - reinterpret_cast<std::uintptr_t>(storage.data()) / sizeof(float) % 16)
                        % 16;
                std::vector<std::vector<float>> branches(static_cast<std::size_t>(lanes));
                for (int lane = 0; lane < lanes; ++lane) {
                    for (int k = 0; k < length; ++k) {
                        branches[std::size_t(lane)].push_back(randomFloat());
                        taps[(step * lane + k) * lanes + lane] = branches[std::size_t(lane)].back();
                    }
                }
                std::vector<float> inphase(static_cast<std::size_t>(steps));
                std::vector<float> quadrature(static_cast<std::size_t>(steps));
                for (int u = 0; u < steps; ++u) {
                    inphase[std::size_t(u)] = randomFloat();
                    quadrature[std::size_t(u)] = randomFloat();
                }
                std::vector<std::complex<float>> output(static_cast<std::size_t>(lanes));
                kernel(taps, steps, inphase.data(), quadrature.data(), output.data());
                for (int lane = 0; lane < lanes; ++lane) {
                    std::complex<double> expected;
                    for (int k = 0; k < length; ++k) {
                        const std::size_t at = std::size_t(step * lane + k);
                        expected += double(branches[std::size_t(lane)][std::size_t(k)])
                            * std::complex<double>(inphase[at], quadrature[at]);
                    }
                    QVERIFY2(std::abs(std::complex<double>(output[std::size_t(lane)]) - expected)
                            < 1e-5 * length,
                        qPrintable(QStringLiteral("%1 lanes, length %2, offsets %3 apart, lane %4")
                                       .arg(lanes)
                                       .arg(length)
                                       .arg(step)
                                       .arg(lane)));
                }
            }
        }
}

// A group of a decimating ratio's outputs, whose windows start from one
// apart to a branch apart, laid out as the resampler lays them out for the
// sliding kernels, against the products they are defined to form, at step
// counts below a block, of whole blocks and with a tail; the samples end
// where the kernel may read, so a read past it shows under the address
// sanitizer.
void TestSimdPaths::slidingKernelMatchesDotProduct()
{
    const SlidingKernel narrow = slidingKernel(bestSimdPath());
    if (!narrow)
        QSKIP("this processor has no sliding kernel");
    const std::pair<SlidingKernel, int> kernels[] = { { narrow, SlidingLanes },
        { wideSlidingKernel(bestSimdPath()), WideSlidingLanes } };
    QRandomGenerator generator(2037);
    // Offset of lane l: one apart, one input skipped (2.5 MS/s to 2.4),
    // two apart, a burst of skips.
    const std::pair<const char *, int (*)(int)> spreads[] = {
        { "one apart", [](int lane) { return lane; } },
        { "one skip", [](int lane) { return lane + (lane >= 9 ? 1 : 0); } },
        { "two apart", [](int lane) { return 2 * lane; } },
        { "skips", [](int lane) { return lane + (lane >= 1 ? 3 : 0); } },
    };
    for (const auto &[kernel, lanes] : kernels) {
        QVERIFY(kernel);
        for (const int length : { 8, 32, 40 }) {
            for (const auto &[name, offsetOf] : spreads) {
                // Steps as the offsets need them, and padded to whole blocks.
                const int needed = length + offsetOf(lanes - 1) - (lanes - 1);
                for (const int steps : { needed, (needed + 15) / 16 * 16 }) {
                    std::vector<float> storage(std::size_t(steps * lanes) + 16, 0.0f);
                    float *taps = storage.data()
                        + (16
                              - reinterpret_cast<std::uintptr_t>(storage.data()) / sizeof(float)
                                  % 16)
                            % 16;
                    const std::vector<float> branches = randomFloats(generator, length * lanes);
                    for (int lane = 0; lane < lanes; ++lane) {
                        for (int k = 0; k < length; ++k)
                            taps[(offsetOf(lane) - lane + k) * lanes + lane] =
                                branches[std::size_t(lane * length + k)];
                    }
                    const std::vector<float> inphase = randomFloats(generator, steps + lanes);
                    const std::vector<float> quadrature = randomFloats(generator, steps + lanes);
                    std::vector<std::complex<float>> output(static_cast<std::size_t>(lanes));
                    kernel(taps, steps, inphase.data(), quadrature.data(), output.data());
                    for (int lane = 0; lane < lanes; ++lane) {
                        std::complex<double> expected;
                        for (int k = 0; k < length; ++k) {
                            const std::size_t at = std::size_t(offsetOf(lane) + k);
                            expected += double(branches[std::size_t(lane * length + k)])
                                * std::complex<double>(inphase[at], quadrature[at]);
                        }
                        QVERIFY2(
                            std::abs(std::complex<double>(output[std::size_t(lane)]) - expected)
                                < 1e-5 * length,
                            qPrintable(QStringLiteral("%1 lanes, %2, length %3, %4 steps, lane %5")
                                           .arg(lanes)
                                           .arg(QLatin1String(name))
                                           .arg(length)
                                           .arg(steps)
                                           .arg(lane)));
                    }
                }
            }
        }
    }
}

// Sixteen outputs whose windows start at rising offsets, from all alike to
// sixteen apart, against the products they are defined to form, at branch
// lengths of one and several loads; the samples end where the kernel may
// read, so a read past it shows under the address sanitizer.
void TestSimdPaths::consecutiveKernelMatchesDotProduct()
{
    const ConsecutiveKernel kernel = consecutiveKernel(bestSimdPath());
    if (!kernel)
        QSKIP("this processor has no consecutive kernel");
    constexpr int Lanes = ConsecutiveLanes;
    QRandomGenerator generator(2031);
    // Offsets of lane l: the same window, one apart, one a skipped input,
    // a repeat of each input (interpolation by two), the widest.
    const std::vector<std::pair<const char *, std::vector<int>>> spreads {
        { "same", std::vector<int>(Lanes, 0) },
        { "one apart", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 } },
        { "one skip", { 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16 } },
        { "each twice", { 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7 } },
        { "widest", { 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 } },
    };
    for (const int length : { 16, 32, 128 }) {
        for (const auto &[name, offsets] : spreads) {
            const std::vector<float> taps = randomFloats(generator, length * Lanes);
            std::vector<int> indexes;
            for (int s = 0; s < Lanes; ++s) {
                for (const int offset : offsets)
                    indexes.push_back(offset + s);
            }
            const std::vector<float> inphase = randomFloats(generator, length + Lanes);
            const std::vector<float> quadrature = randomFloats(generator, length + Lanes);
            std::vector<std::complex<float>> output(Lanes);
            kernel(taps.data(), indexes.data(), length, inphase.data(), quadrature.data(),
                output.data());
            for (int lane = 0; lane < Lanes; ++lane) {
                std::complex<double> expected;
                for (int k = 0; k < length; ++k) {
                    const std::size_t at = std::size_t(offsets[std::size_t(lane)] + k);
                    expected += double(taps[std::size_t(k * Lanes + lane)])
                        * std::complex<double>(inphase[at], quadrature[at]);
                }
                QVERIFY2(std::abs(std::complex<double>(output[std::size_t(lane)]) - expected)
                        < 1e-5 * length,
                    qPrintable(QStringLiteral("%1, length %2, lane %3")
                                   .arg(QLatin1String(name))
                                   .arg(length)
                                   .arg(lane)));
            }
        }
    }
}

// The quantising variant gives, byte for byte, the float kernel of the
// same path quantised by the plain quantiser, with the same peak and
// clipped count, both added to what they held. Random banks and samples,
// some beyond full scale, infinite or NaN (which spread over the windows
// they fall in), at counts that leave vectors short and overlapping; and
// a bank that passes single samples, whose outputs are the values where
// rounding, clamping and NaN handling could part ways.
void TestSimdPaths::foldedRatioToRtlMatchesQuantisedFloats()
{
    QFETCH(int, path);
    QRandomGenerator generator(2031);
    const float edges[] = { 0.0f, -0.0f, 0.5f / 128, -0.5f / 128, 1.5f / 128, -1.5f / 128,
        127.5f / 128, -127.5f / 128, 128.5f / 128, -128.5f / 128, -1.0f, 1.0f, 1.0001f, -1.2f,
        1e30f, -1e30f, 3e38f, -3e38f, std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() };
    const auto check = [&](const std::vector<float> &folded, int branches, int half,
                           const std::vector<float> &inphase, const std::vector<float> &quadrature,
                           int count, const QString &where) {
        std::vector<std::complex<float>> filtered(std::size_t(count * branches));
        foldedRatioKernel(SimdPath(path))(folded.data(), branches, half, inphase.data(),
            quadrature.data(), count, filtered.data());
        for (const float gain : { 1.0f, 0.25f, 3.7f }) {
            const QString at = where + QStringLiteral(", gain %1").arg(gain);
            std::vector<unsigned char> expected(filtered.size() * 2 + 1, 0x42);
            std::vector<unsigned char> actual(expected.size(), 0x42);
            float expectedPeak = 0.5f;
            float actualPeak = 0.5f;
            std::int64_t expectedClipped = 5;
            std::int64_t actualClipped = 5;
            quantiseKernel(SimdPath::Scalar)(filtered.data(), int(filtered.size()), expected.data(),
                gain, &expectedPeak, &expectedClipped);
            foldedRatioToRtlKernel(SimdPath(path))(folded.data(), branches, half, inphase.data(),
                quadrature.data(), count, actual.data(), gain, &actualPeak, &actualClipped);
            QVERIFY2(actual == expected, qPrintable(at));
            QVERIFY2(actualPeak == expectedPeak,
                qPrintable(
                    at + QStringLiteral(": peak %1, not %2").arg(actualPeak).arg(expectedPeak)));
            QVERIFY2(actualClipped == expectedClipped,
                qPrintable(at
                    + QStringLiteral(": %1 clipped, not %2")
                          .arg(actualClipped)
                          .arg(expectedClipped)));
        }
    };

    for (const int branches : { 1, 2, 5, 6, 7, 25 }) {
        for (const int half : { 4, 20 }) {
            const int length = 2 * half;
            const MirroredBank bank =
                mirroredBank(randomFloats(generator, branches * length, 0.3), branches, half);
            for (const int count : { 1, 7, 8, 9, 37 }) {
                std::vector<float> inphase = randomFloats(generator, count + length - 1, 1.5);
                std::vector<float> quadrature = randomFloats(generator, count + length - 1, 1.5);
                // One edge value at a time, spaced so that no window holds two.
                for (std::size_t n = 0, s = 0; n < inphase.size();
                     n += 3 * std::size_t(length), ++s)
                    inphase[n] = edges[(s * 7 + std::size_t(count)) % std::size(edges)];
                check(bank.folded, branches, half, inphase, quadrature, count,
                    QStringLiteral("%1 branches, length %2, %3 inputs")
                        .arg(branches)
                        .arg(length)
                        .arg(count));
            }
        }
    }

    // Two branches of one tap each, the oldest and the newest sample of a
    // window of eight: samples eight apart come out unchanged, the
    // infinite and NaN ones as NaN over their windows.
    constexpr int Half = 4;
    std::vector<float> unit(2 * 2 * Half, 0.0f);
    unit[0] = 1.0f;
    const MirroredBank pass = mirroredBank(unit, 2, Half);
    const int count = int(std::size(edges)) * 2 * Half;
    std::vector<float> inphase(std::size_t(count + 2 * Half - 1), 0.0f);
    std::vector<float> quadrature(inphase.size(), 0.0f);
    for (std::size_t s = 0; s < std::size(edges); ++s) {
        inphase[s * 2 * Half] = edges[s];
        quadrature[s * 2 * Half] = -edges[std::size(edges) - 1 - s];
    }
    check(pass.folded, 2, Half, inphase, quadrature, count, QStringLiteral("single samples"));
}

// A short bank's outputs against its taps applied in double, each output
// at its time worked out here from the first in closed form, so a slip in
// the kernel's stepping shows as well as one in its sums. Ratios near one
// and near the largest, banks of a few and of many branches, starts
// anywhere in an input, and counts around the kernels' groups; the samples
// end where the last window may, so a read past it shows under the address
// sanitizer.
void TestSimdPaths::shortBankKernelMatchesDotProduct()
{
    QFETCH(int, path);
    QRandomGenerator generator(2031);
    constexpr std::uint64_t Input = std::uint64_t(1) << ShortBankTimeBits;
    // Each output by this many inputs over this many.
    const std::pair<std::uint64_t, std::uint32_t> ratios[] = { { 2400000, 2400001 },
        { 800000, 1190001 }, { 1200000, 1333337 }, { 2, 3 } };
    for (const int branchBits : { 2, 11 }) {
        const int branches = 1 << branchBits;
        const std::vector<float> taps = randomFloats(generator, branches * ShortBankTaps);
        std::vector<float> bank(shortBankStart(unsigned(branches)));
        for (int b = 0; b < branches; ++b) {
            for (int k = 0; k < ShortBankTaps; ++k) {
                const float tap = taps[std::size_t(b * ShortBankTaps + k)];
                std::fill_n(
                    bank.begin() + std::ptrdiff_t(shortBankStart(unsigned(b))) + 2 * k, 2, tap);
            }
        }
        for (const auto &[inputs, outputs] : ratios) {
            const ShortBankClock clock { inputs * Input / outputs,
                std::uint32_t(inputs * Input % outputs), outputs };
            for (const int count : { 7, 8, 9, 11, 12, 20, 103 }) {
                const ShortBankTime start { std::uint64_t(generator.bounded(2)) * Input
                        + generator.generate(),
                    std::uint32_t(generator.bounded(outputs)) };
                const std::vector<float> samples = randomFloats(generator, 2 * count);
                const auto *interleaved =
                    reinterpret_cast<const std::complex<float> *>(samples.data());
                std::vector<std::complex<float>> output(std::size_t(2 * count + 8));
                ShortBankTime time = start;
                const int written = shortBankKernel(SimdPath(path))(
                    bank.data(), branchBits, interleaved, count, clock, &time, output.data());
                const auto timeOf = [&](int n) {
                    const std::uint64_t carries = start.carry + std::uint64_t(n) * clock.carryStep;
                    return ShortBankTime { start.position + std::uint64_t(n) * clock.step
                            + carries / outputs,
                        std::uint32_t(carries % outputs) };
                };
                int expectedCount = 0;
                for (;; ++expectedCount) {
                    const std::uint64_t at = timeOf(expectedCount).position;
                    const int input = int(at / Input);
                    if (input + ShortBankTaps > count)
                        break;
                    const int branch = int(at % Input * std::uint64_t(branches) / Input);
                    std::complex<double> expected;
                    for (int k = 0; k < ShortBankTaps; ++k) {
                        expected += double(taps[std::size_t(branch * ShortBankTaps + k)])
                            * std::complex<double>(interleaved[input + k]);
                    }
                    QVERIFY(expectedCount < written);
                    const std::complex<double> actual(output[std::size_t(expectedCount)]);
                    QVERIFY2(std::abs(actual - expected) < 1e-5 * ShortBankTaps,
                        qPrintable(QStringLiteral("%1 branches, %2/%3, %4 samples, output %5")
                                       .arg(branches)
                                       .arg(outputs)
                                       .arg(inputs)
                                       .arg(count)
                                       .arg(expectedCount)));
                }
                QCOMPARE(written, expectedCount);
                QCOMPARE(time.position, timeOf(written).position);
                QCOMPARE(time.carry, timeOf(written).carry);
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestSimdPaths)
#include "tst_simdpaths.moc"
