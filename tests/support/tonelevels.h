// Measuring tones in I/Q samples for tests: the windowed amplitude of the
// component at one frequency, and tones to feed in.

#ifndef TONELEVELS_H
#define TONELEVELS_H

#include <QByteArray>
#include <QtEndian>

#include <cmath>
#include <complex>
#include <vector>

namespace Spectrum {

constexpr double Pi = 3.14159265358979323846;

inline double decibels(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// Blackman-Harris: sidelobes near -92 dB, so leakage stays far below the
// levels under test.
inline double blackmanHarris(int n, int size)
{
    const double x = 2 * Pi * n / size;
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

// The amplitude of the component at exactly offsetHz (a tone of amplitude
// A gives A), free of scalloping.
inline double amplitudeAt(
    const std::vector<std::complex<double>> &samples, double offsetHz, int rate)
{
    const int size = int(samples.size());
    std::complex<double> sum;
    double windowSum = 0;
    for (int n = 0; n < size; ++n) {
        const double w = blackmanHarris(n, size);
        const double angle = -2 * Pi * std::fmod(offsetHz * n / rate, 1.0);
        sum += samples[std::size_t(n)] * std::polar(w, angle);
        windowSum += w;
    }
    return std::abs(sum) / windowSum;
}

// Unsigned 8-bit I/Q pairs (128 is zero) as complex values, full scale 1.
inline std::vector<std::complex<double>> fromRtlBytes(const QByteArray &bytes)
{
    std::vector<std::complex<double>> samples(std::size_t(bytes.size() / 2));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double re = (uchar(bytes[int(2 * i)]) - 127.5) / 128.0;
        const double im = (uchar(bytes[int(2 * i + 1)]) - 127.5) / 128.0;
        samples[i] = { re, im };
    }
    return samples;
}

// count analyzer samples (16-bit little-endian I then Q) of the sum of
// tones at the given offsets, each of the given amplitude (full scale 1),
// starting at sample index first so that consecutive calls continue.
inline QByteArray analyzerTones(
    const std::vector<double> &offsetsHz, double amplitude, int rate, qint64 first, int count)
{
    QByteArray bytes(count * 4, '\0');
    uchar *out = reinterpret_cast<uchar *>(bytes.data());
    for (int n = 0; n < count; ++n) {
        std::complex<double> value;
        for (double offset : offsetsHz)
            value +=
                std::polar(amplitude, 2 * Pi * std::fmod(offset * double(first + n) / rate, 1.0));
        qToLittleEndian<qint16>(qint16(std::lround(value.real() * 32767)), out + 4 * n);
        qToLittleEndian<qint16>(qint16(std::lround(value.imag() * 32767)), out + 4 * n + 2);
    }
    return bytes;
}

} // namespace Spectrum

#endif // TONELEVELS_H
