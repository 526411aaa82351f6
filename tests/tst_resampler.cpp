// The resampled output path's DSP: where tones land and what else appears
// in the output spectrum, gain and flatness, delivered sample counts,
// restarts, and the conversions at both ends.

#include "iqresampler.h"
#include "iqsamples.h"
#include "simdpath.h"

#include <QByteArray>
#include <QTest>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

// Checks a sample rate converter by feeding it synthetic tones and measuring what comes out. The
// spectral tests share one route: resampledTones() builds the input, runs it through a fresh
// IqResampler in uneven calls and cuts out the settled part, which spectrum() and amplitudeAt()
// then measure. The remaining tests call the converter or the sample conversions directly and
// compare counts, delays or bytes. The forced SIMD path is state that outlives a test function, so
// cleanup() puts the best one back. The two metatype declarations let kernels and paths travel as
// QTest data columns.
Q_DECLARE_METATYPE(IqResampler::Kernel)
Q_DECLARE_METATYPE(SimdPath)

namespace {

using Complex = std::complex<float>;

constexpr double Pi = 3.14159265358979323846;
constexpr int SpectrumSize = 1 << 14;
// The issue asks for 50 dB and aims at 60; the filter is designed for 70.
constexpr double RequiredRejectionDb = 60.0;
// 0.1 dB is about 1.2 % in amplitude. That is tighter than the scalloping of a windowed spectrum,
// so gain is measured with amplitudeAt() and not read from a bin.
constexpr double MaxGainErrorDb = 0.1;
// The reference for the levels in decibels. When several tones are sent together they divide this
// amplitude between them.
constexpr float ToneAmplitude = 0.5f;
// Blackman-Harris: sidelobes near -92 dB, main lobe four bins either side.
constexpr int MainLobeBins = 5;

// Takes an amplitude ratio, hence the factor 20. The floor of 1e-12 keeps a silent bin from
// reaching log10(0): it reads as -240 dB, which still compares and prints normally.
double decibels(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// A complex tone, so a negative offset is a real frequency below the centre and has no mirror
// image. It starts at phase zero on each call: tones added together line up at sample 0, and a
// block sent twice has a phase jump at the seam.
std::vector<Complex> tone(double offsetHz, int rate, int count, float amplitude = ToneAmplitude)
{
    std::vector<Complex> samples(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        // The phase is worked out from n and not accumulated, so rounding does not build up over a
        // long input. fmod drops whole turns before the cosine: 100 kHz at 400 kS/s gives 1.25
        // turns at n = 5, which becomes 0.25. A negative offset keeps its sign and turns the other
        // way.
        const double angle = 2 * Pi * std::fmod(offsetHz * n / rate, 1.0);
        samples[std::size_t(n)] =
            Complex(float(amplitude * std::cos(angle)), float(amplitude * std::sin(angle)));
    }
    return samples;
}

// The periodic form, divided by size and not size - 1, as suits a transform of the same length.
// The weights add up to 1 in the middle of the window and nearly cancel at n = 0, leaving 0.00006.
std::vector<double> blackmanHarris(int size)
{
    std::vector<double> window(std::size_t(size), 0.0);
    for (int n = 0; n < size; ++n) {
        const double x = 2 * Pi * n / size;
        window[std::size_t(n)] =
            0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    }
    return window;
}

// Windowed magnitude spectrum scaled so that a tone of amplitude A peaks
// near A (within the window's scalloping); bin k is k * rate / size.
std::vector<double> spectrum(const Complex *samples, int size)
{
    const std::vector<double> window = blackmanHarris(size);
    // The sum of the window's weights is what a tone of amplitude 1 would collect in its own bin.
    // Dividing by it at the end undoes the window's loss, so callers can compare magnitudes with
    // input amplitudes directly.
    double windowSum = 0;
    std::vector<std::complex<double>> bins(static_cast<std::size_t>(size));
    for (int n = 0; n < size; ++n) {
        bins[std::size_t(n)] = std::complex<double>(samples[n]) * window[std::size_t(n)];
        windowSum += window[std::size_t(n)];
    }
    // j runs through the bit-reversed counterparts of i by adding one from the top bit downwards.
    // For size 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j exchanges a pair once;
    // without that test the second visit would undo the first.
    for (int i = 1, j = 0; i < size; ++i) { // bit reversal
        int bit = size >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(bins[std::size_t(i)], bins[std::size_t(j)]);
    }
    // Joins transforms of half the span into transforms of the full span, in place, which works
    // only on the bit-reversed order made above. The twiddle restarts at 1 for each group and is
    // then multiplied up, in double precision so that the error of the running product stays far
    // below the levels tested.
    for (int span = 2; span <= size; span <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * Pi / span);
        for (int start = 0; start < size; start += span) {
            std::complex<double> twiddle = 1;
            for (int k = 0; k < span / 2; ++k, twiddle *= step) {
                const std::complex<double> a = bins[std::size_t(start + k)];
                const std::complex<double> b = bins[std::size_t(start + k + span / 2)] * twiddle;
                bins[std::size_t(start + k)] = a + b;
                bins[std::size_t(start + k + span / 2)] = a - b;
            }
        }
    }
    // No factor of two is applied, as it would be for real input: a complex tone puts its whole
    // amplitude on one side of the spectrum.
    std::vector<double> magnitudes(static_cast<std::size_t>(size));
    for (int k = 0; k < size; ++k)
        magnitudes[std::size_t(k)] = std::abs(bins[std::size_t(k)]) / windowSum;
    return magnitudes;
}

// The amplitude of the component at exactly offsetHz, free of scalloping.
double amplitudeAt(const Complex *samples, int size, double offsetHz, int rate)
{
    const std::vector<double> window = blackmanHarris(size);
    std::complex<double> sum;
    double windowSum = 0;
    for (int n = 0; n < size; ++n) {
        // Turns the samples backwards at the tone's frequency, so the wanted tone stands still and
        // adds up while others keep rotating and are suppressed by the window. Only the magnitude
        // is returned, so the tone's phase, and with it the filter's delay, does not matter.
        const double angle = -2 * Pi * std::fmod(offsetHz * n / rate, 1.0);
        sum += std::complex<double>(samples[n]) * std::polar(window[std::size_t(n)], angle);
        windowSum += window[std::size_t(n)];
    }
    return std::abs(sum) / windowSum;
}

// Negative offsets live in the upper half of the spectrum. For -60 kHz at 2.048 MS/s the quotient
// is bin -480, which comes out as 15904.
int binOf(double offsetHz, int rate)
{
    const int bin = int(std::lround(offsetHz / rate * SpectrumSize));
    // The remainder of a negative number is negative in C++, so the size is added before the
    // second remainder brings the result into 0 to SpectrumSize - 1.
    return ((bin % SpectrumSize) + SpectrumSize) % SpectrumSize;
}

// Every vector path the dispatch can pick, with the prefix of its rows:
// the fastest unnamed, as the spectral tables were written for it.
std::vector<std::pair<SimdPath, QByteArray>> dispatchedPaths()
{
    std::vector<std::pair<SimdPath, QByteArray>> paths { { bestSimdPath(), QByteArray() } };
    const std::pair<SimdPath, const char *> slower[] = { { SimdPath::Avx2, "avx2: " },
        { SimdPath::Sse2, "sse2: " }, { SimdPath::Scalar, "scalar: " } };
    // The comparison relies on the SimdPath values ascending from slowest to fastest. It also
    // keeps the best path from being listed twice, since it is already the first entry.
    for (const auto &[path, prefix] : slower) {
        if (path < bestSimdPath())
            paths.emplace_back(path, prefix);
    }
    return paths;
}

// Resamples tones long enough to fill a spectrum after the filter has
// settled, in uneven calls as blocks arrive; returns the settled part.
// Several tones share the amplitude, so the sum stays at ToneAmplitude.
std::vector<Complex> resampledTones(int inputRate, int outputRate,
    const std::vector<double> &offsetsHz, IqResampler::Kernel kernel, SimdPath path)
{
    // The choice stays in force after this function returns. It is made before the resampler is
    // configured, so that setup and processing run under the same path.
    forceSimdPath(path);
    IqResampler resampler;
    // A refused configuration gives an empty result. The callers compare the size with
    // SpectrumSize first, so this shows up as a failed test and not as a read beyond the vector.
    if (!resampler.configure(inputRate, outputRate, kernel))
        return {};
    // Twice the group delay is the length of a symmetric filter. Past that many inputs, the
    // filter's window holds nothing but tone, and the silence it started from no longer colours
    // the spectrum.
    const int settleInput = int(std::ceil(2 * resampler.groupDelay())) + 1;
    // The inputs needed for SpectrumSize outputs, plus the settling part and a margin of 64. From
    // 400 kS/s to 2.4 MS/s, 16384 outputs take 2731 inputs.
    const int input =
        settleInput + int(std::ceil(double(SpectrumSize) * inputRate / outputRate)) + 64;
    std::vector<Complex> samples(static_cast<std::size_t>(input));
    for (double offsetHz : offsetsHz) {
        const std::vector<Complex> part =
            tone(offsetHz, inputRate, input, ToneAmplitude / float(offsetsHz.size()));
        for (int n = 0; n < input; ++n)
            samples[std::size_t(n)] += part[std::size_t(n)];
    }
    std::vector<Complex> output(std::size_t(resampler.maxOutputFor(input)));
    int written = 0;
    constexpr int UnevenCall = 1237;
    // The last call takes what is left. Cutting the input into pieces of 1237 means that history
    // or phase lost between calls would show up as spurs in the spectrum.
    for (int done = 0; done < input; done += UnevenCall) {
        const int count = std::min(UnevenCall, input - done);
        written +=
            resampler.process(&samples[std::size_t(done)], count, &output[std::size_t(written)]);
    }
    // The settling length converted from input to output samples: 101 inputs at six outputs per
    // input would be 606 outputs to skip. If fewer than SpectrumSize remain after that, the result
    // is empty, which the callers treat as a failure.
    const int settleOutput = int(std::ceil(double(settleInput) * outputRate / inputRate));
    if (written < settleOutput + SpectrumSize)
        return {};
    return std::vector<Complex>(
        output.begin() + settleOutput, output.begin() + settleOutput + SpectrumSize);
}

// The strongest bin away from the tone, relative to the input tone.
double strongestSpurDb(const std::vector<double> &magnitudes, int toneBin)
{
    double strongest = 0;
    for (int k = 0; k < SpectrumSize; ++k) {
        // Distance is measured around the circle, since the last bin and bin 0 are neighbours.
        // With the tone in bin 2, bin 16383 is 3 away and belongs to the main lobe, while bin
        // 16380 is 6 away and counts as a spur.
        const int distance = std::abs(k - toneBin);
        if (std::min(distance, SpectrumSize - distance) > MainLobeBins)
            strongest = std::max(strongest, magnitudes[std::size_t(k)]);
    }
    return decibels(strongest / ToneAmplitude);
}

} // namespace

// Qt Test runs the private slots in turn and repeats a test for the rows of the _data slot of the
// same name. The tests create their own resamplers, so filter history does not pass from one to
// the next.
class tst_Resampler : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each data row, a failed one included. Tests without a path column,
    // such as delayAsReported(), depend on it to run on the best path whatever ran before them.
    void cleanup() { forceSimdPath(bestSimdPath()); }
    void toneLandsAlone_data();
    void toneLandsAlone();
    void outOfBandToneRemoved_data();
    void outOfBandToneRemoved();
    void passbandFlat_data();
    void passbandFlat();
    void delayAsReported_data();
    void delayAsReported();
    void deliveredCount_data();
    void deliveredCount();
    void quantisedWithGain_data();
    void quantisedWithGain();
    void restartsFromSilence_data();
    void restartsFromSilence();
    void refusesRates_data();
    void refusesRates();
    void conversion_data();
    void conversion();
    void decodesEveryWord();
    void analyzerSamplesGiveSameBytes_data();
    void analyzerSamplesGiveSameBytes();
    void quantiseClamps_data();
    void quantiseClamps();
};

// The offsets lie within 40 % of the narrower of the two rates, the band whose flatness
// passbandFlat() checks. A new row must keep to that, or the gain limit of 0.1 dB no longer
// applies to it. From 400 kS/s upwards the edge is 160 kHz, hence the rows at 159.9 kHz.
void tst_Resampler::toneLandsAlone_data()
{
    QTest::addColumn<int>("inputRate");
    QTest::addColumn<int>("outputRate");
    QTest::addColumn<double>("offsetHz");
    QTest::addColumn<IqResampler::Kernel>("kernel");
    QTest::addColumn<SimdPath>("path");
    const auto ours = IqResampler::Kernel::Fastest;
    const auto liquid = IqResampler::Kernel::Liquid;
    for (const auto &[path, prefix] : dispatchedPaths()) {
        // An empty QByteArray still returns a valid empty string here, so the rows of the best
        // path simply have no prefix. The pointer is good for this pass of the loop, as long as
        // the list of paths lives.
        const char *p = prefix.constData();
        QTest::addRow("%sto 2.4M, +100k", p) << 400000 << 2400000 << 100000.0 << ours << path;
        QTest::addRow("%sto 2.4M, -157k", p) << 400000 << 2400000 << -157000.0 << ours << path;
        QTest::addRow("%sto 2.048M, +123.4k", p) << 400000 << 2048000 << 123400.0 << ours << path;
        QTest::addRow("%sto 2.048M, -60k", p) << 400000 << 2048000 << -60000.0 << ours << path;
        QTest::addRow("%sto 1.8M, +150k", p) << 400000 << 1800000 << 150000.0 << ours << path;
        QTest::addRow("%s1M to 2.4M, -390k", p) << 1000000 << 2400000 << -390000.0 << ours << path;
        QTest::addRow("%sto 250k, +90k", p) << 400000 << 250000 << 90000.0 << ours << path;
        QTest::addRow("%sto 250k, -33.3k", p) << 400000 << 250000 << -33300.0 << ours << path;
        // 2400001 and 400000 have no common factor, so the ratio cannot be reduced to a small
        // fraction as 6/1 or 5/8 can. These rows cover the arbitrary-ratio conversion, which
        // deliveredCount() tells apart by interpolation() being zero.
        QTest::addRow("%sto 2400001, +100k", p) << 400000 << 2400001 << 100000.0 << ours << path;
        QTest::addRow("%sto 2400001, -157k", p) << 400000 << 2400001 << -157000.0 << ours << path;
        QTest::addRow("%sto 800001, +159.9k", p) << 400000 << 800001 << 159900.0 << ours << path;
        QTest::addRow("%sto 1190001, -159.9k", p) << 400000 << 1190001 << -159900.0 << ours << path;
        QTest::addRow("%sto 1333337, +150k", p) << 400000 << 1333337 << 150000.0 << ours << path;
        QTest::addRow("%sto 2048001, +159.9k", p) << 400000 << 2048001 << 159900.0 << ours << path;
        QTest::addRow("%sto 9999999, -150k", p) << 400000 << 9999999 << -150000.0 << ours << path;
        QTest::addRow("%s399999 to 250k, -80k", p) << 399999 << 250000 << -80000.0 << ours << path;
        QTest::addRow("%s10M to 2.4M, +900k", p) << 10000000 << 2400000 << 900000.0 << ours << path;
        QTest::addRow("%sto 1.2M, +150k", p) << 400000 << 1200000 << 150000.0 << ours << path;
        QTest::addRow("%sto 10M, -150k", p) << 400000 << 10000000 << -150000.0 << ours << path;
        QTest::addRow("%s2.5M to 2.4M, -950k", p)
            << 2500000 << 2400000 << -950000.0 << ours << path;
        QTest::addRow("%s2.048M to 100k, +30k", p) << 2048000 << 100000 << 30000.0 << ours << path;
        QTest::addRow("%s10M to 160k, -60k", p) << 10000000 << 160000 << -60000.0 << ours << path;
    }
    // The Liquid kernel is run under the best path only, with one row going up, one going down and
    // one at an arbitrary ratio.
    const SimdPath best = bestSimdPath();
    QTest::newRow("liquid to 2.4M, +100k") << 400000 << 2400000 << 100000.0 << liquid << best;
    QTest::newRow("liquid to 250k, +90k") << 400000 << 250000 << 90000.0 << liquid << best;
    QTest::newRow("liquid to 2400001, +100k") << 400000 << 2400001 << 100000.0 << liquid << best;
}

// The tone keeps its offset from the centre and its level, and nothing
// else in the output band comes near it: no image, no alias.
void tst_Resampler::toneLandsAlone()
{
    QFETCH(int, inputRate);
    QFETCH(int, outputRate);
    QFETCH(double, offsetHz);
    QFETCH(IqResampler::Kernel, kernel);
    QFETCH(SimdPath, path);

    const std::vector<Complex> output =
        resampledTones(inputRate, outputRate, { offsetHz }, kernel, path);
    // Must come before the spectrum: resampledTones() reports failure by an empty vector, and
    // spectrum() reads SpectrumSize samples without asking. QCOMPARE leaves the function when it
    // fails.
    QCOMPARE(int(output.size()), SpectrumSize);
    const std::vector<double> magnitudes = spectrum(output.data(), SpectrumSize);
    const int toneBin = binOf(offsetHz, outputRate);
    const auto peak = std::max_element(magnitudes.begin(), magnitudes.end()) - magnitudes.begin();
    // One bin of tolerance, because a tone about halfway between two bins can peak in either. The
    // exact level is therefore measured separately at the tone's own frequency.
    QVERIFY2(std::abs(int(peak) - toneBin) <= 1,
        qPrintable(QStringLiteral("peak in bin %1, tone in bin %2").arg(peak).arg(toneBin)));
    const double gainDb =
        decibels(amplitudeAt(output.data(), SpectrumSize, offsetHz, outputRate) / ToneAmplitude);
    QVERIFY2(std::abs(gainDb) < MaxGainErrorDb, qPrintable(QString::number(gainDb)));
    // Spurs are taken relative to the input amplitude and not to the measured peak. The gain check
    // just above has already tied the two together within 0.1 dB.
    const double spurDb = strongestSpurDb(magnitudes, toneBin);
    QVERIFY2(spurDb < -RequiredRejectionDb, qPrintable(QString::number(spurDb)));
}

// The offsets lie beyond half the output rate but within half the input rate, so the input can
// carry the tone and the output cannot. Without filtering, 60 kHz would appear at -40 kHz in a 100
// kS/s output, and -126 kHz at +124 kHz in a 250 kS/s one.
void tst_Resampler::outOfBandToneRemoved_data()
{
    QTest::addColumn<int>("inputRate");
    QTest::addColumn<int>("outputRate");
    QTest::addColumn<double>("offsetHz");
    QTest::addColumn<SimdPath>("path");
    for (const auto &[path, prefix] : dispatchedPaths()) {
        const char *p = prefix.constData();
        QTest::addRow("%s150k to 250k", p) << 400000 << 250000 << 150000.0 << path;
        QTest::addRow("%sjust past the edge", p) << 400000 << 250000 << -126000.0 << path;
        QTest::addRow("%snear input Nyquist", p) << 400000 << 250000 << 199000.0 << path;
        QTest::addRow("%s150k to 250001", p) << 400000 << 250001 << 150000.0 << path;
        QTest::addRow("%s100k to 160k", p) << 400000 << 160000 << 100000.0 << path;
        QTest::addRow("%s2M, 10M to 2.4M", p) << 10000000 << 2400000 << 2000000.0 << path;
        QTest::addRow("%s1.21M, 2.5M to 2.4M", p) << 2500000 << 2400000 << 1210000.0 << path;
        QTest::addRow("%s60k, 2.048M to 100k", p) << 2048000 << 100000 << 60000.0 << path;
    }
}

// A tone beyond the output's band must not fold back into it.
void tst_Resampler::outOfBandToneRemoved()
{
    QFETCH(int, inputRate);
    QFETCH(int, outputRate);
    QFETCH(double, offsetHz);
    QFETCH(SimdPath, path);

    const std::vector<Complex> output =
        resampledTones(inputRate, outputRate, { offsetHz }, IqResampler::Kernel::Fastest, path);
    QCOMPARE(int(output.size()), SpectrumSize);
    const std::vector<double> magnitudes = spectrum(output.data(), SpectrumSize);
    // The whole band is searched with no bins left out, since no part of this tone may remain
    // wherever it would fold to.
    const double strongestDb =
        decibels(*std::max_element(magnitudes.begin(), magnitudes.end()) / ToneAmplitude);
    QVERIFY2(strongestDb < -RequiredRejectionDb, qPrintable(QString::number(strongestDb)));
}

void tst_Resampler::passbandFlat_data()
{
    QTest::addColumn<int>("inputRate");
    QTest::addColumn<int>("outputRate");
    QTest::addColumn<SimdPath>("path");
    for (const auto &[path, prefix] : dispatchedPaths()) {
        const char *p = prefix.constData();
        QTest::addRow("%sto 2.4M", p) << 400000 << 2400000 << path;
        QTest::addRow("%sto 2.048M", p) << 400000 << 2048000 << path;
        QTest::addRow("%sto 250k", p) << 400000 << 250000 << path;
        QTest::addRow("%sto 2400001", p) << 400000 << 2400001 << path;
        QTest::addRow("%sto 800001", p) << 400000 << 800001 << path;
        QTest::addRow("%sto 1333337", p) << 400000 << 1333337 << path;
        QTest::addRow("%s399999 to 250k", p) << 399999 << 250000 << path;
        QTest::addRow("%s10M to 2.4M", p) << 10000000 << 2400000 << path;
        QTest::addRow("%sto 1.2M", p) << 400000 << 1200000 << path;
        QTest::addRow("%sto 10M", p) << 400000 << 10000000 << path;
        QTest::addRow("%s2.5M to 2.4M", p) << 2500000 << 2400000 << path;
        QTest::addRow("%s2.048M to 100k", p) << 2048000 << 100000 << path;
    }
}

// Unity gain across the central 80 % of the narrower band, edges included.
void tst_Resampler::passbandFlat()
{
    QFETCH(int, inputRate);
    QFETCH(int, outputRate);
    QFETCH(SimdPath, path);

    // Tones apart by many bins, measured together in one run.
    constexpr int Steps = 8;
    // 40 % of the narrower rate to either side. From 400 to 250 kS/s that is 100 kHz, so the nine
    // tones run from -100 to +100 kHz in steps of 25 kHz.
    const double edge = 0.4 * std::min(inputRate, outputRate);
    std::vector<double> offsetsHz;
    // The loop includes Steps itself, which gives nine tones for eight steps: both edges, and the
    // centre at step 4.
    for (int step = 0; step <= Steps; ++step)
        offsetsHz.push_back(-edge + 2 * edge * step / Steps);
    const std::vector<Complex> output =
        resampledTones(inputRate, outputRate, offsetsHz, IqResampler::Kernel::Fastest, path);
    QCOMPARE(int(output.size()), SpectrumSize);
    // resampledTones() divides the amplitude by the number of tones, so each is expected at 0.5 /
    // 9, about 0.056.
    const double expected = ToneAmplitude / double(offsetsHz.size());
    for (double offsetHz : offsetsHz) {
        const double gainDb =
            decibels(amplitudeAt(output.data(), SpectrumSize, offsetHz, outputRate) / expected);
        QVERIFY2(std::abs(gainDb) < MaxGainErrorDb,
            qPrintable(QStringLiteral("%1 dB at %2 Hz").arg(gainDb).arg(offsetHz)));
    }
}

void tst_Resampler::delayAsReported_data()
{
    QTest::addColumn<int>("inputRate");
    QTest::addColumn<int>("outputRate");
    QTest::newRow("6/1") << 400000 << 2400000;
    QTest::newRow("5/8") << 400000 << 250000;
    QTest::newRow("2400001/400000, by 2 first") << 400000 << 2400001;
    QTest::newRow("1000001/400000, by 2 first") << 400000 << 1000001;
    QTest::newRow("250000/399999") << 399999 << 250000;
}

// A slow tone comes out late by groupDelay() input samples, as its phase
// against the output's exact times shows: callers settle and align by it.
void tst_Resampler::delayAsReported()
{
    QFETCH(int, inputRate);
    QFETCH(int, outputRate);

    // A delay read from a phase is unambiguous only within half a turn. At 1 kHz and 400 kS/s a
    // turn is 400 input samples, so delays up to 200 can be measured; a faster tone would shorten
    // that range.
    constexpr double OffsetHz = 1000.0;
    constexpr int Count = 40000;
    constexpr double MaxErrorInputs = 0.01;
    IqResampler resampler;
    QVERIFY(resampler.configure(inputRate, outputRate));
    const std::vector<Complex> input = tone(OffsetHz, inputRate, Count);
    std::vector<Complex> output(std::size_t(resampler.maxOutputFor(Count)));
    const int written = resampler.process(input.data(), Count, output.data());
    std::complex<double> sum;
    // Only the second half is used, well after the filter has filled. Each output is turned back
    // by the phase the tone has at that output's exact time, so what remains is the same small
    // angle throughout, and summing averages out the error.
    for (int m = written / 2; m < written; ++m) {
        const double inputTime = double(m) * inputRate / outputRate;
        sum += std::complex<double>(output[std::size_t(m)])
            * std::polar(1.0, -2 * Pi * std::fmod(OffsetHz * inputTime / inputRate, 1.0));
    }
    // A late tone lags, so the angle is negative and the sign is turned. At 400 kS/s a delay of 20
    // inputs gives 2 * Pi * 1000 * 20 / 400000, about 0.314 radians, and dividing by the phase per
    // input sample returns 20.
    const double delay = -std::arg(sum) / (2 * Pi * OffsetHz / inputRate);
    QVERIFY2(std::abs(delay - resampler.groupDelay()) < MaxErrorInputs,
        qPrintable(
            QStringLiteral("%1 measured, %2 reported").arg(delay).arg(resampler.groupDelay())));
}

void tst_Resampler::deliveredCount_data()
{
    QTest::addColumn<int>("inputRate");
    QTest::addColumn<int>("outputRate");
    QTest::addColumn<bool>("rational");
    QTest::addColumn<int>("seconds");
    // Exact counts show in a few seconds; drift needs the whole minute.
    QTest::newRow("6/1") << 400000 << 2400000 << true << 2;
    QTest::newRow("128/25") << 400000 << 2048000 << true << 2;
    QTest::newRow("5/8") << 400000 << 250000 << true << 2;
    QTest::newRow("2400001/400000") << 400000 << 2400001 << false << 60;
    QTest::newRow("1190001/400000") << 400000 << 1190001 << false << 60;
    QTest::newRow("250000/399999") << 399999 << 250000 << false << 60;
}

// Blocks of about the connector's size, uneven so that the filter's phase
// carries over between calls: rational ratios deliver the exact count,
// others stay within 10 ppm over a minute; no call exceeds its bound.
void tst_Resampler::deliveredCount()
{
    QFETCH(int, inputRate);
    QFETCH(int, outputRate);
    QFETCH(bool, rational);
    QFETCH(int, seconds);

    constexpr int BlocksPerSecond = 20;
    constexpr int Uneven = 7;
    constexpr double MaxDriftPpm = 10.0;
    IqResampler resampler;
    QVERIFY(resampler.configure(inputRate, outputRate));
    // interpolation() is zero for an arbitrary ratio. This makes sure a row exercises the kind of
    // conversion whose count it is about to judge.
    QCOMPARE(resampler.interpolation() != 0, rational);
    // 400000 / 20 + 7 is 20007, which is a multiple of neither 8 nor 25. Calls therefore end in
    // the middle of a 5/8 or 128/25 cycle, and the position must be carried into the next one.
    const int block = inputRate / BlocksPerSecond + Uneven;
    // The same block is sent over and over. The phase jump at each seam does not matter here, as
    // only the number of outputs is looked at.
    const std::vector<Complex> input = tone(1000.0, inputRate, block);
    std::vector<Complex> output(std::size_t(resampler.maxOutputFor(block)));
    std::int64_t consumed = 0;
    std::int64_t delivered = 0;
    for (int call = 0; call < seconds * BlocksPerSecond; ++call) {
        const int written = resampler.process(input.data(), block, output.data());
        QVERIFY(written <= int(output.size()));
        consumed += block;
        delivered += written;
    }
    const double expected = double(consumed) * outputRate / inputRate;
    // Outputs fall at multiples of inputRate / outputRate starting from time zero, so a partly
    // covered step already yields one: 800280 inputs at 128/25 make 4097433.6, and 4097434 are
    // delivered. QCOMPARE is fuzzy for doubles, but far finer than one sample at these counts.
    if (rational)
        QCOMPARE(double(delivered), std::ceil(expected));
    else
        QVERIFY2(std::abs(delivered - expected) / expected * 1e6 < MaxDriftPpm,
            qPrintable(QStringLiteral("%1 delivered, %2 expected").arg(delivered).arg(expected)));
}

void tst_Resampler::quantisedWithGain_data()
{
    QTest::addColumn<int>("outputRate");
    QTest::addColumn<float>("gain");
    QTest::addColumn<SimdPath>("path");
    QTest::addColumn<bool>("spikes");
    for (const auto &[path, prefix] : dispatchedPaths()) {
        const char *p = prefix.constData();
        QTest::addRow("%s6/1, gain 1", p) << 2400000 << 1.0f << path << false;
        QTest::addRow("%s6/1, gain 4, clipping", p) << 2400000 << 4.0f << path << false;
        QTest::addRow("%s6/1, gain 3, infinite, NaN and huge samples", p)
            << 2400000 << 3.0f << path << true;
        QTest::addRow("%s5/8, gain 0.3", p) << 250000 << 0.3f << path << false;
        QTest::addRow("%sarbitrary, gain 1", p) << 2400001 << 1.0f << path << false;
        QTest::addRow("%sarbitrary by 2.975, gain 1", p) << 1190001 << 1.0f << path << false;
    }
}

// The combined entry gives the bytes of process() then quantiseToRtl() of
// the output times the gain, in uneven calls, and reports the level of what
// it quantised.
void tst_Resampler::quantisedWithGain()
{
    QFETCH(int, outputRate);
    QFETCH(float, gain);
    QFETCH(SimdPath, path);
    QFETCH(bool, spikes);

    constexpr int InputRate = 400000;
    constexpr int Count = 30011;
    constexpr int UnevenCall = 7919;
    // The two tones add up to at most 0.77. Gains of 0.3 and 1 thus stay below full scale while 3
    // and 4 clip, which the last check of this test relies on.
    std::vector<Complex> input = tone(43000.0, InputRate, Count, 0.7f);
    const std::vector<Complex> second = tone(-151000.0, InputRate, Count, 0.07f);
    for (int n = 0; n < Count; ++n)
        input[std::size_t(n)] += second[std::size_t(n)];
    // A corrupt or overdriven input: each spike spoils the outputs of the
    // windows it falls in (NaN after an infinity), and no more.
    if (spikes) {
        // The spikes fall in different places with regard to the calls: sample 7919 is the first
        // of the second call, so its NaN must be handled right at a seam. The value of -3e38 is
        // still finite, but overflows once multiplied by a gain of 3.
        constexpr float Infinity = std::numeric_limits<float>::infinity();
        input[100] = Complex(Infinity, 0.0f);
        input[7919] = Complex(0.0f, std::numeric_limits<float>::quiet_NaN());
        input[12000] = Complex(1e30f, -1e30f);
        input[20000] = Complex(-3e38f, -Infinity);
    }
    forceSimdPath(path);
    IqResampler plain;
    IqResampler combined;
    QVERIFY(plain.configure(InputRate, outputRate));
    QVERIFY(combined.configure(InputRate, outputRate));
    std::vector<Complex> output(std::size_t(plain.maxOutputFor(Count)));
    const int produced = plain.process(input.data(), Count, output.data());
    float expectedPeak = 0;
    std::int64_t expectedClipped = 0;
    // Covers the whole vector and not just the produced part. Entries beyond it are still zero and
    // change neither the peak nor the count.
    for (Complex &sample : output) {
        sample *= gain;
        // The running peak comes first in the list, and a comparison with NaN is false, so a NaN
        // sample never replaces it. NaN is not counted as clipped either, while an infinity raises
        // the peak to infinity and counts.
        expectedPeak = std::max({ expectedPeak, std::abs(sample.real()), std::abs(sample.imag()) });
        expectedClipped += (std::abs(sample.real()) > 1.0f) + (std::abs(sample.imag()) > 1.0f);
    }
    std::vector<unsigned char> expected(std::size_t(produced) * RtlSampleBytes);
    quantiseToRtl(output.data(), produced, expected.data());

    std::vector<unsigned char> actual(
        std::size_t(combined.maxOutputFor(Count)) * RtlSampleBytes + UnevenCall * 12);
    float peak = 0;
    // Set to zero once, before the calls, and compared with totals for the whole input.
    // processToRtl() must therefore add to the count and raise the peak, not overwrite them on
    // each call.
    std::int64_t clipped = 0;
    int written = 0;
    for (int done = 0; done < Count; done += UnevenCall) {
        written +=
            combined.processToRtl(&input[std::size_t(done)], std::min(UnevenCall, Count - done),
                &actual[std::size_t(written) * RtlSampleBytes], gain, &peak, &clipped);
    }
    QCOMPARE(written, produced);
    actual.resize(expected.size());
    QVERIFY(actual == expected);
    // The equality test is needed for the row with infinite samples: infinity minus infinity is
    // NaN, and the tolerance alone would then fail although both peaks agree.
    QVERIFY2(peak == expectedPeak || std::abs(peak - expectedPeak) <= 1e-6f * expectedPeak,
        qPrintable(QStringLiteral("%1, expected %2").arg(peak).arg(expectedPeak)));
    QCOMPARE(clipped, expectedClipped);
    QCOMPARE(clipped > 0, gain > 2.0f);
}

// A second rate of 0 stands for calling reset() and keeping the ratio.
void tst_Resampler::restartsFromSilence_data()
{
    QTest::addColumn<int>("firstOutputRate");
    QTest::addColumn<int>("secondOutputRate");
    QTest::newRow("6/1 to 128/25") << 2400000 << 2048000;
    QTest::newRow("128/25 to 5/8") << 2048000 << 250000;
    QTest::newRow("6/1 to arbitrary") << 2400000 << 2400001;
    QTest::newRow("arbitrary to 6/1") << 2400001 << 2400000;
    QTest::newRow("reset at 6/1") << 2400000 << 0;
}

// Midway through a full-scale tone the ratio changes (or reset() is
// called): the new output starts from silence, and never overshoots the
// tone by more than the filter's ringing.
void tst_Resampler::restartsFromSilence()
{
    QFETCH(int, firstOutputRate);
    QFETCH(int, secondOutputRate);

    constexpr int InputRate = 400000;
    constexpr int Block = 20000;
    constexpr float FullScale = 1.0f;
    constexpr float MaxOvershoot = 1.15f;
    constexpr float Silence = 0.01f;
    const std::vector<Complex> input = tone(43000.0, InputRate, Block, FullScale);
    IqResampler resampler;
    QVERIFY(resampler.configure(InputRate, firstOutputRate));
    std::vector<Complex> output(std::size_t(resampler.maxOutputFor(Block)));
    // Leaves the filter's history full of a full-scale tone. If that history survived the change,
    // the first output below would be loud instead of near zero.
    resampler.process(input.data(), Block / 2, output.data()); // stopped mid-tone
    if (secondOutputRate == 0) {
        resampler.reset();
    } else {
        QVERIFY(resampler.configure(InputRate, secondOutputRate));
        output.resize(std::size_t(resampler.maxOutputFor(Block)));
    }
    const int written = resampler.process(input.data(), Block, output.data());
    QVERIFY(written > 0);
    // With an empty history the first output sees a single input sample through the very edge of
    // the filter, where the weight is small.
    QVERIFY2(std::abs(output[0]) < Silence, qPrintable(QString::number(std::abs(output[0]))));
    float loudest = 0;
    for (int n = 0; n < written; ++n)
        loudest = std::max(loudest, std::abs(output[std::size_t(n)]));
    QVERIFY2(loudest < FullScale * MaxOvershoot, qPrintable(QString::number(loudest)));
    // The tone must have come back to at least 1 / 1.15, about 0.87, by the end. Without this
    // check a resampler that stayed silent would pass.
    QVERIFY(std::abs(output[std::size_t(written - 1)]) > FullScale / MaxOvershoot);
}

// The limit rows sit one step past a bound, so they also fail if a limit is loosened. The last row
// has rates and a ratio that are acceptable in themselves and is refused for the length of the
// filter it would need.
void tst_Resampler::refusesRates_data()
{
    QTest::addColumn<int>("inputRate");
    QTest::addColumn<int>("outputRate");
    QTest::newRow("zero output") << 400000 << 0;
    QTest::newRow("negative output") << 400000 << -2400000;
    QTest::newRow("zero input") << 0 << 2400000;
    QTest::newRow("output beyond the limit") << 400000 << MaxResampledRate + 1;
    QTest::newRow("input beyond the limit") << MaxResampledRate + 1 << 2400000;
    QTest::newRow("ratio too high") << 100000 << 100000 * MaxResampleRatio + 1;
    QTest::newRow("ratio too low") << 400000 << 400000 / MaxResampleRatio - 1;
    QTest::newRow("arbitrary, filter too long") << 400000 << 100003;
}

void tst_Resampler::refusesRates()
{
    QFETCH(int, inputRate);
    QFETCH(int, outputRate);

    IqResampler resampler;
    // A valid setup comes first on purpose: a refused configure() must leave the resampler
    // unconfigured, not running on at the earlier rates. After that, it has to report room for no
    // output and produce none.
    QVERIFY(resampler.configure(400000, 2400000));
    QVERIFY(!resampler.configure(inputRate, outputRate));
    QVERIFY(!resampler.isConfigured());
    const Complex sample(0.5f, 0.5f);
    Complex output;
    QCOMPARE(resampler.maxOutputFor(1), 0);
    QCOMPARE(resampler.process(&sample, 1, &output), 0);
}

void tst_Resampler::conversion_data()
{
    QTest::addColumn<QByteArray>("analyzer");
    QTest::addColumn<QByteArray>("rtl");
    // Analyzer samples are I then Q, each s16 little-endian.
    QTest::newRow("zero") << QByteArray::fromHex("00000000") << QByteArray::fromHex("8080");
    // The ends of the range: -32768 gives exactly 0, while 32767 gives 255.996, which would round
    // to 256 and is held at 255.
    QTest::newRow("full scale") << QByteArray::fromHex("0080ff7f") << QByteArray::fromHex("00ff");
    QTest::newRow("byte order") << QByteArray::fromHex("00010001") << QByteArray::fromHex("8181");
    QTest::newRow("127 rounds down")
        << QByteArray::fromHex("7f0081ff") << QByteArray::fromHex("8080");
    // 128 is half an output step and goes to 129, -128 goes to 127. Rounding half to even would
    // give 128 for both, so this row pins down the rounding rule, which the row for 1.5 cannot do
    // alone.
    QTest::newRow("half rounds away")
        << QByteArray::fromHex("800080ff") << QByteArray::fromHex("817f");
    QTest::newRow("past half") << QByteArray::fromHex("810080ff") << QByteArray::fromHex("817f");
    QTest::newRow("1.5 and -1.5") << QByteArray::fromHex("800180fe") << QByteArray::fromHex("827e");
    QTest::newRow("one step") << QByteArray::fromHex("000100ff") << QByteArray::fromHex("817f");
    QTest::newRow("-32767") << QByteArray::fromHex("018001ff") << QByteArray::fromHex("007f");
}

// A 16-bit value v comes out as v / 256 + 128, rounded half away from zero.
void tst_Resampler::conversion()
{
    QFETCH(QByteArray, analyzer);
    QFETCH(QByteArray, rtl);

    Complex sample;
    decodeAnalyzerSamples(
        reinterpret_cast<const unsigned char *>(analyzer.constData()), 1, &sample);
    QByteArray output(RtlSampleBytes, '\0');
    quantiseToRtl(&sample, 1, reinterpret_cast<unsigned char *>(output.data()));
    QCOMPARE(output.toHex(), rtl.toHex());
}

// Every 16-bit word, little-endian, in the vector loop and its tail alike.
void tst_Resampler::decodesEveryWord()
{
    constexpr int Words = 1 << 16;
    constexpr int Tail = 3; // words past the last group of eight
    std::vector<unsigned char> bytes(std::size_t(Words + Tail) * 2);
    // Words past 65535 start again from 0, as only the low sixteen bits are stored. The cast to a
    // 16-bit integer in the check below follows the same wrap.
    for (int n = 0; n < Words + Tail; ++n) {
        bytes[std::size_t(2 * n)] = static_cast<unsigned char>(n & 0xff);
        bytes[std::size_t(2 * n + 1)] = static_cast<unsigned char>((n >> 8) & 0xff);
    }
    // Whole samples only, so the last, odd word is not read.
    const int samples = (Words + Tail) / 2;
    std::vector<Complex> decoded(static_cast<std::size_t>(samples));
    decodeAnalyzerSamples(bytes.data(), samples, decoded.data());
    const auto *values = reinterpret_cast<const float *>(decoded.data());
    // The planar form, as the filters take it, from an odd sample on.
    std::vector<float> inphase(static_cast<std::size_t>(samples));
    std::vector<float> quadrature(static_cast<std::size_t>(samples));
    // The first sample is decoded alone and the rest from four bytes further on, so the second
    // call starts with source and destination one sample off from the start of their buffers.
    decodeAnalyzerSamples(bytes.data(), 1, inphase.data(), quadrature.data());
    decodeAnalyzerSamples(bytes.data() + 4, samples - 1, inphase.data() + 1, quadrature.data() + 1);
    for (int n = 0; n < 2 * samples; ++n) {
        // Division by 32768 is exact in a float for a 16-bit value, so the results can be compared
        // without a tolerance. The range is from -1 to just under 1.
        const float expected = float(static_cast<std::int16_t>(n & 0xffff)) / 32768.0f;
        if (values[n] != expected)
            QFAIL(qPrintable(QStringLiteral("word %1 gives %2").arg(n).arg(values[n])));
        const float planar = (n % 2 == 0 ? inphase : quadrature)[std::size_t(n / 2)];
        if (planar != expected)
            QFAIL(qPrintable(QStringLiteral("word %1 gives %2 planar").arg(n).arg(planar)));
    }
}

void tst_Resampler::analyzerSamplesGiveSameBytes_data()
{
    QTest::addColumn<int>("inputRate");
    QTest::addColumn<int>("outputRate");
    QTest::addColumn<IqResampler::Kernel>("kernel");
    const auto ours = IqResampler::Kernel::Fastest;
    QTest::newRow("6/1") << 400000 << 2400000 << ours;
    QTest::newRow("24/25") << 2500000 << 2400000 << ours;
    QTest::newRow("5/8") << 400000 << 250000 << ours;
    QTest::newRow("arbitrary") << 400000 << 2400001 << ours;
    QTest::newRow("liquid-dsp") << 400000 << 2400000 << IqResampler::Kernel::Liquid;
}

// Analyzer samples given as they arrive, in uneven calls, give the bytes,
// peak and clipped count of the same samples decoded first.
void tst_Resampler::analyzerSamplesGiveSameBytes()
{
    QFETCH(int, inputRate);
    QFETCH(int, outputRate);
    QFETCH(IqResampler::Kernel, kernel);

    constexpr int Count = 20011;
    constexpr int UnevenCall = 4999;
    constexpr float Gain = 1.5f; // some clipping
    std::vector<unsigned char> words(std::size_t(Count) * 4);
    // A fixed seed gives the same words on each run, and unsigned overflow wraps by definition.
    // The top byte is used because the low bits of such a generator repeat after short periods.
    std::uint32_t state = 12345;
    for (unsigned char &byte : words) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    std::vector<Complex> decoded(static_cast<std::size_t>(Count));
    decodeAnalyzerSamples(words.data(), Count, decoded.data());

    IqResampler fromDecoded;
    IqResampler fromWords;
    QVERIFY(fromDecoded.configure(inputRate, outputRate, kernel));
    QVERIFY(fromWords.configure(inputRate, outputRate, kernel));
    const std::size_t room =
        std::size_t(fromDecoded.maxOutputFor(Count) + outputRate / inputRate + 2) * RtlSampleBytes;
    std::vector<unsigned char> expected(room);
    std::vector<unsigned char> actual(room);
    float expectedPeak = 0;
    float actualPeak = 0;
    std::int64_t expectedClipped = 0;
    std::int64_t actualClipped = 0;
    int expectedCount = 0;
    int actualCount = 0;
    // Four calls of 4999 samples leave 15 for the last, so a very short call is covered too. Both
    // resamplers get the same cuts, and each keeps its own write position, peak and count.
    for (int done = 0; done < Count; done += UnevenCall) {
        const int count = std::min(UnevenCall, Count - done);
        expectedCount += fromDecoded.processToRtl(&decoded[std::size_t(done)], count,
            &expected[std::size_t(expectedCount) * RtlSampleBytes], Gain, &expectedPeak,
            &expectedClipped);
        actualCount += fromWords.processAnalyzerToRtl(&words[std::size_t(done) * 4], count,
            &actual[std::size_t(actualCount) * RtlSampleBytes], Gain, &actualPeak, &actualClipped);
    }
    QVERIFY(expectedCount > 0);
    QCOMPARE(actualCount, expectedCount);
    // Compares the buffers in full. Both began as zeros, so bytes written past the delivered count
    // by only one of the two would show as well.
    QVERIFY(expected == actual);
    QCOMPARE(actualPeak, expectedPeak);
    QCOMPARE(actualClipped, expectedClipped);
    // Guards the comparison of the counts: two zeros would agree without showing that clipping is
    // counted at all.
    QVERIFY(expectedClipped > 0);
}

void tst_Resampler::quantiseClamps_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<int>("byte");
    QTest::newRow("overshoot") << 1.2f << 255;
    // Within the range, but 127.6 rounds to 128 and would come out as 256, so clamping before
    // rounding is not enough.
    QTest::newRow("just under full scale") << 127.6f / 128 << 255;
    QTest::newRow("undershoot") << -1.2f << 0;
    QTest::newRow("far out") << 1e30f << 255;
    QTest::newRow("infinite") << -std::numeric_limits<float>::infinity() << 0;
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 0;
}

// Filter ringing can exceed full scale; the output saturates, never wraps.
void tst_Resampler::quantiseClamps()
{
    QFETCH(float, value);
    QFETCH(int, byte);

    // Long enough for the vectorised loop, with the value in every position.
    constexpr int Count = 37;
    // Q carries the negated value, so one row tests both ends of the range.
    const std::vector<Complex> samples(Count, Complex(value, -value));
    std::vector<unsigned char> output(std::size_t(Count) * RtlSampleBytes);
    quantiseToRtl(samples.data(), Count, output.data());
    for (int n = 0; n < Count; ++n) {
        QCOMPARE(int(output[std::size_t(2 * n)]), byte);
        // The negative of NaN is still NaN and gives 0 on both channels, so the mirrored
        // expectation of 255 - byte does not hold for it.
        if (!std::isnan(value))
            QCOMPARE(int(output[std::size_t(2 * n + 1)]), 255 - byte);
    }
}

// Runs with a QCoreApplication and needs no display. The moc output is included after it because
// the class with Q_OBJECT is declared in this source and not in a header.
QTEST_GUILESS_MAIN(tst_Resampler)
#include "tst_resampler.moc"
